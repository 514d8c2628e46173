// The decoding thread: start, stop, and its turn. Every turn makes one decision
// (NextStep), in this order, and runs one named step:
//
// | Step          | Taken when                                      | Waits for                                     |
// |---------------|-------------------------------------------------|-----------------------------------------------|
// | Stop          | ThreadStop is set                               | nothing: the thread ends                      |
// | Seek          | a request (or a restart) is pending and the     | the demuxer's seek; the catch-up then runs    |
// |               | source can seek                                 | through ReadAndDecode, turn by turn           |
// | ShowQueued    | a picture is queued and not being converted     | nothing: a lane converts it into the buffer   |
// |               | ahead, no lane is announcing, the host holds    | or copies what it converted ahead (small      |
// |               | none (always so free-running) and no pause      | pictures: copied here; without lanes:         |
// |               | holds it (a seek's target is shown even paused) | converted here)                               |
// | AwaitHost     | the host holds a picture (synchronized), a lane | the lane's announcement and the oldest        |
// |               | announces one or the oldest is being converted, | picture's conversion; synchronized, then the  |
// |               | and the queue is full, or the next step needs   | host clearing FrameDecoded, a stop, a seek    |
// |               | the ack                                         | request                                       |
// | Paused        | synchronized pause, no seek being caught up     | Pausing cleared, a stop, a seek request       |
// | ReadAndDecode | otherwise, while the source gives packets       | the source's next packet (free-running pause: |
// |               |                                                 | also 10 ms per packet)                        |
// | Drain         | the source ended; the decoder holds pictures    | the decoder                                   |
// | EndOfSource   | drained, every picture shown and acknowledged   | nothing: restarts a looped source or ends     |
//
// When the oldest picture cannot be shown yet (synchronized: the host holds its
// own; free-running with several lanes: pictures pile up), the queued pictures no
// conversion lane has yet are handed to free lanes (ConvertLanes) and converted
// ahead while the turns go on.
//
// Nothing in hand is dropped by a stop: the queued pictures, a packet the decoder
// has not taken yet, a seek half caught up and a drain half done all live in
// ThreadState, and the next StartThread goes on from there. (What the lanes
// converted ahead is forgotten; the pictures themselves stay queued.)
#include <pthread.h>

#include <algorithm>

#include "FFMpegFunc.h"
#include "core/FfmpegApi.h"
#include "core/FlagWait.h"
#include "core/PlayerImpl.h"
#include "core/ResultGuard.h"
#include "playback/DecodingLoop.h"
#include "playback/Seekability.h"

namespace Talvix {
namespace {

// Linux limits thread names to 15 characters.
constexpr const char* kThreadName = "FFMpegVideoThre";
constexpr int kStartStopPollMs = 10;
constexpr int kAckPollMs = 1;
// Converted pictures up to this size are copied into the buffer by the decoding
// thread itself (640x360: 0.7 MB, about 0.05 ms); larger ones by their lane.
constexpr long long kCopyHereBytes = 2LL << 20;
constexpr int kPausePollMs = 10;
// Longest time StopThread lets a read finish before interrupting it.
constexpr int kGracefulStopMs = 250;

}  // namespace

int FFMpegFunc::StartThread(int timeout, bool sync) {
  Impl& d = *d_;
  return detail::GuardMethod(d.Failures, "StartThread", [&] {
    if (!d.PipelinePrepared) return kNotPrepared;
    if (!ThreadStopped.load(std::memory_order_acquire)) return kBusy;
    // A thread that ended by itself has set ThreadStopped as its last act: the join
    // returns at once.
    d.JoinThread();
    d.WaitShowEnd.store(sync, std::memory_order_relaxed);
    d.ThreadStarted.store(false, std::memory_order_relaxed);
    // Set here rather than by the thread, so that a StopThread issued before a
    // late thread begins is neither lost nor answered "stopped" too early.
    d.ThreadStop.store(false, std::memory_order_relaxed);
    d.AbortIo.store(false, std::memory_order_relaxed);
    d.Playback.ReadsLocally.store(detail::SourceReadsLocally(d.pFormatCtx.get()),
                                  std::memory_order_relaxed);
    d.Playback.Signal.Ending.store(false, std::memory_order_relaxed);
    ThreadStopped.store(false, std::memory_order_relaxed);
    try {
      d.Worker = std::thread(&FFMpegFunc::VideoThread, this);
    } catch (...) {
      ThreadStopped.store(true, std::memory_order_release);
      throw;
    }
    return detail::WaitForFlag(d.ThreadStarted, true, timeout, kStartStopPollMs) ? kOk : kTimedOut;
  });
}

int FFMpegFunc::StopThread(int timeout) {
  Impl& d = *d_;
  return detail::GuardMethod(d.Failures, "StopThread", [&] {
    // A stop seen between two reads leaves the source as it was, so a later
    // StartThread plays on; an interrupted network read may not: an RTSP-over-TCP
    // session cut mid-packet loses its framing for good. So the thread first gets
    // a quarter of the wait, at most kGracefulStopMs, to finish the read it is in
    // (a flowing stream delivers a packet every few tens of ms); only a read still
    // blocked then, on a stalled peer, is interrupted. Without a wait it is
    // interrupted now. Local reads are never interrupted (RequestStop).
    const int grace = std::clamp(timeout / 4, 0, kGracefulStopMs);
    if (grace > 0) {
      d.RequestStop(false);
      if (detail::WaitForFlag(ThreadStopped, true, grace, kStartStopPollMs)) return kOk;
    }
    d.RequestStop(true);
    return detail::WaitForFlag(ThreadStopped, true, timeout - grace, kStartStopPollMs) ? kOk
                                                                                     : kTimedOut;
  });
}

void FFMpegFunc::Impl::RequestStop(bool interrupt_io) noexcept {
  ThreadStop.store(true, std::memory_order_relaxed);
  // A local read finishes by itself within a moment; interrupting it would only
  // truncate the packet it was reading.
  if (interrupt_io && !Playback.ReadsLocally.load(std::memory_order_relaxed))
    AbortIo.store(true, std::memory_order_relaxed);
  // The thread may sleep on either of these; let it see the request now.
  self.FrameDecoded.NotifyWaiters();
  self.Pausing.NotifyWaiters();
}

void FFMpegFunc::Impl::JoinThread() noexcept {
  if (Worker.joinable() && Worker.get_id() != std::this_thread::get_id()) Worker.join();
}

double FFMpegFunc::GetTimeStamp() {
  Impl& d = *d_;
  return detail::GuardResult(0.0, [&] {
    // A prepared pipeline has a source, a selected stream and its frames; asked
    // of the flag, not of pFormatCtx or StreamIndex, which a live source's reopen
    // replaces on the decoding thread.
    if (!d.PipelinePrepared) throw detail::MissingHandle{};
    return d.PublishedTs.load(std::memory_order_relaxed);
  });
}

void FFMpegFunc::VideoThread() {
  Impl& d = *d_;
  pthread_setname_np(pthread_self(), kThreadName);
  // A protocol's log lines (tcp, http) name no context of ours: this thread's are ours.
  detail::LogThreadScope log_scope(d.Log);
  d.State.store(static_cast<int>(PlaybackState::Playing), std::memory_order_relaxed);
  bool ended_by_itself = false;
  // A failure here (a handle missing) ends the run at once.
  detail::GuardResult(0, [&] {
    Impl::DecodingLoop loop(d);
    ended_by_itself = loop.Run();
    return 0;
  });
  // The lanes end before the thread does; the pictures they had stay queued.
  d.Lanes.Stop();
  d.State.store(static_cast<int>(ended_by_itself ? PlaybackState::Ended : PlaybackState::Stopped),
                std::memory_order_relaxed);
  // A WaitForPicture asleep on the signal wakes and then waits for ThreadStopped.
  d.Playback.Signal.Ending.store(true, std::memory_order_release);
  d.Playback.Signal.Advance();
  // Release: the host may release every handle once it sees this. Nothing of the
  // object is touched after it but the flag's own wake-up.
  ThreadStopped.store(true, std::memory_order_release);
}

FFMpegFunc::Impl::DecodingLoop::DecodingLoop(Impl& d)
    : d_(d),
      self_(d.self),
      s_(d.Playback),
      format_ctx_(detail::Require(d.pFormatCtx).get()),
      codec_ctx_(detail::Require(d.pCodecCtx).get()),
      packet_(detail::Require(d.pPacket).get()),
      sync_(d.WaitShowEnd.load(std::memory_order_relaxed)),
      lanes_(d.LaneCount),
      // A lane converts ahead at the buffer's size; a picture turned upright is
      // converted and turned in one go, straight into the buffer.
      ahead_(lanes_ > 0 && !d.Rotator.Active()),
      can_seek_(detail::SourceCanSeek(format_ctx_, d.StreamIndex)),
      intra_only_([&] {
        const AVCodecDescriptor* desc =
            avcodec_descriptor_get(format_ctx_->streams[d.StreamIndex]->codecpar->codec_id);
        return desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
      }()) {}

bool FFMpegFunc::Impl::DecodingLoop::Run() {
  // A picture announced and not acknowledged before the last stop stays announced
  // (same buffer, same time), unless a seek will replace it; a new pipeline has
  // announced nothing.
  if (!s_.Announced || SeekRequested()) self_.FrameDecoded.store(false, std::memory_order_relaxed);
  d_.Lanes.Configure(lanes_, d_.OutputWidth, d_.OutputHeight);
  // (Free-running, one lane never converts ahead.)
  if (ahead_ && (sync_ || d_.Lanes.Several()))
    d_.Lanes.PrepareAhead(codec_ctx_->width, codec_ctx_->height, codec_ctx_->pix_fmt);
  self_.Pausing.store(false, std::memory_order_relaxed);
  // Last start-up write: StartThread returns only once the others are in place.
  d_.ThreadStarted.store(true, std::memory_order_release);
  // No flush here: after a stop the decoder still holds the next pictures (and the
  // references the following packets need); every path that moves the position
  // (a seek, the end of the source) flushes itself.
  for (;;) {
    const Step step = NextStep();
    if (step == Step::Stop) break;
    // A failure trapped in a step ends that turn only.
    detail::GuardResult(0, [&] {
      RunStep(step);
      return 0;
    });
  }
  return ended_by_itself_;
}

detail::Step FFMpegFunc::Impl::DecodingLoop::NextStep() {
  if (d_.ThreadStop.load(std::memory_order_relaxed)) return Step::Stop;
  if (SeekRequested()) return Step::Seek;
  const bool paused = self_.Pausing.load(std::memory_order_relaxed);
  if (paused && !sync_ && !s_.FrontIsSeekTarget) {
    // A free-running pause discards what is decoded; what was queued before it
    // would only come out stale on resume.
    d_.Lanes.Cancel();
    s_.Queue.Clear();
  }
  // The picture shown last is still being put into the buffer by its lane: the
  // buffer is not free, and synchronized, the host has not got it yet. Read before
  // FrameDecoded: a lane's announcement, once over, is then seen as held.
  const bool announcing = lanes_ > 0 && d_.Lanes.Announcing();
  // Acquire: the host's reads of the buffer are over before we overwrite it.
  const bool host_holds = sync_ && self_.FrameDecoded.load(std::memory_order_acquire);
  const bool showable = !s_.Queue.Empty() && (!paused || s_.FrontIsSeekTarget);
  // While a lane converts the oldest picture ahead the thread goes on decoding; it
  // waits for the lane only when the queue is full, so a lane slow to get a core
  // does not stall the decoder.
  const bool converting =
      lanes_ > 0 && showable && d_.Lanes.FrontHandedOver() && !d_.Lanes.FrontReady();
  // Checked again after the acknowledgement's acquire: a host that asks for a seek
  // and then acknowledges must not see a queued picture from before it.
  if (showable && !host_holds && !converting && !announcing)
    return SeekRequested() ? Step::Seek : Step::ShowQueued;
  // Synchronized, what the host is not given yet is converted ahead meanwhile, so
  // its acknowledgement is followed by a copy, not a conversion. Free-running, a
  // picture is converted straight into the buffer as soon as the last one is in;
  // only with several lanes are pictures that pile up meanwhile converted ahead,
  // side by side (with one, that would only add a copy).
  if (ahead_ && !SeekRequested() && (sync_ || (d_.Lanes.Several() && s_.Queue.Size() >= 2)))
    d_.Lanes.Dispatch(s_.Queue);
  if (sync_ && paused && !s_.Seek.active) return showable ? Step::AwaitHost : Step::Paused;
  // The queue is full, or the next thing to show (after the end: the end itself,
  // which reads LoopSet) must wait for the host's acknowledgement or a lane.
  if ((host_holds || converting || announcing) &&
      (s_.Queue.Full() || s_.Phase == detail::SourcePhase::Drained))
    return Step::AwaitHost;
  switch (s_.Phase) {
    case detail::SourcePhase::Reading: return Step::ReadAndDecode;
    case detail::SourcePhase::Draining: return Step::Drain;
    case detail::SourcePhase::Drained: break;
  }
  return s_.Queue.Empty() ? Step::EndOfSource : Step::AwaitHost;
}

void FFMpegFunc::Impl::DecodingLoop::RunStep(Step step) {
  switch (step) {
    case Step::Stop: return;
    case Step::Seek: SeekStep(); return;
    case Step::ShowQueued: ShowQueued(); return;
    case Step::AwaitHost: AwaitHost(); return;
    case Step::Paused: WaitWhilePaused(); return;
    case Step::ReadAndDecode: ReadAndDecode(); return;
    case Step::Drain: Drain(); return;
    case Step::EndOfSource: EndOfSource(); return;
  }
}

void FFMpegFunc::Impl::DecodingLoop::ShowQueued() {
  Present(s_.Queue.Front());
  s_.Queue.Pop();
  s_.FrontIsSeekTarget = false;
}

// Times `frame` (the queue's oldest) and puts it into the buffer, announced: its
// form converted ahead by a lane, or converted here. A picture that cannot be
// converted is skipped.
void FFMpegFunc::Impl::DecodingLoop::Present(AVFrame* frame) {
  const AVStream* st = format_ctx_->streams[d_.StreamIndex];
  std::int64_t ticks = frame->best_effort_timestamp;
  if (ticks == AV_NOPTS_VALUE && s_.LastShownTicks != AV_NOPTS_VALUE)
    ticks = s_.LastShownTicks + s_.LastShownDuration;  // the last pictures of some AVIs
  const double ts =
      ticks == AV_NOPTS_VALUE
          ? d_.PublishedTs.load(std::memory_order_relaxed)
          : static_cast<double>(ticks) *
                (static_cast<double>(st->time_base.num) / static_cast<double>(st->time_base.den));
  const std::int64_t duration = PictureDuration(frame);
  if (!HandOver(frame, ts)) return;
  if (ticks != AV_NOPTS_VALUE) {
    s_.LastShownTicks = ticks;
    s_.LastShownDuration = duration;
  }
}

// A lane puts the picture into the buffer and announces it while this thread goes
// on: a copy of what it converted ahead, or a conversion straight into the buffer.
// Without a lane for it, this thread converts and announces it.
bool FFMpegFunc::Impl::DecodingLoop::HandOver(AVFrame* frame, double ts) {
  detail::ConvertLanes& lanes = d_.Lanes;
  if (lanes_ > 0) {
    if (lanes.FrontConverted()) {
      // A small picture is copied here: waking the lane for it would cost more than
      // the copy, and synchronized, that wake-up is one more the host waits for.
      if (3LL * d_.OutputWidth * d_.OutputHeight <= kCopyHereBytes) {
        const bool shown = d_.AnnounceConverted(lanes.FrontPicture(), ts);
        lanes.DropFront();
        return shown;
      }
      lanes.Announce(ts);
      return true;
    }
    if (lanes.FrontHandedOver()) {
      lanes.DropFront();  // its lane could not convert it
    } else if (lanes.ShowNow(frame, ts)) {
      return true;
    }
  }
  return d_.Announce(frame, ts);
}

bool FFMpegFunc::Impl::Announce(const AVFrame* frame, double ts) {
  if (!Playback.Latest.Publish(ts, [&] { return ConvertToBgr(frame); })) return false;
  MarkAnnounced(ts);
  return true;
}

bool FFMpegFunc::Impl::AnnounceConverted(const detail::ConvertedPicture& picture, double ts) {
  if (!Playback.Latest.Publish(ts, [&] { return CopyConverted(picture); })) return false;
  MarkAnnounced(ts);
  return true;
}

void FFMpegFunc::Impl::MarkAnnounced(double ts) {
  PublishedTs.store(ts, std::memory_order_relaxed);
  Playback.Announced = true;
  // Release: the picture and its time are in place before the host sees the flag.
  self.FrameDecoded.store(true, std::memory_order_release);
  Playback.Signal.Advance();
}

std::int64_t FFMpegFunc::Impl::DecodingLoop::PictureDuration(const AVFrame* frame) const {
  if (frame->pkt_duration > 0) return frame->pkt_duration;
  const AVStream* st = format_ctx_->streams[d_.StreamIndex];
  const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return 0;
  return av_rescale_q(1, av_inv_q(rate), st->time_base);
}

void FFMpegFunc::Impl::DecodingLoop::AwaitHost() {
  // The last picture's copy and the oldest picture's conversion first (a
  // conversion's time); free-running, that is all there is to wait for.
  if (lanes_ > 0) {
    d_.Lanes.WaitAnnounced();
    d_.Lanes.WaitFront();
  }
  if (!sync_) return;
  detail::WaitForFlag(self_.FrameDecoded, false, detail::kWaitForever, kAckPollMs, [&] {
    return d_.ThreadStop.load(std::memory_order_relaxed) || SeekRequested();
  });
}

void FFMpegFunc::Impl::DecodingLoop::WaitWhilePaused() {
  // A seek request ends the wait too: seeking while paused still shows the target.
  detail::WaitForFlag(self_.Pausing, false, detail::kWaitForever, kPausePollMs, [&] {
    return d_.ThreadStop.load(std::memory_order_relaxed) || SeekRequested();
  });
}

void FFMpegFunc::Impl::DecodingLoop::NapWhileFreeRunningPaused() {
  detail::WaitForFlag(self_.Pausing, false, kPausePollMs, kPausePollMs, [&] {
    return d_.ThreadStop.load(std::memory_order_relaxed) || SeekRequested();
  });
}

void FFMpegFunc::Impl::DecodingLoop::ReadAndDecode() {
  if (!s_.PacketPending) {
    const int r = av_read_frame(format_ctx_, packet_);
    if (r < 0) {
      ReadFailed(r);
      return;
    }
    // Free-running, a pause reads on (the position moves, as a live source's
    // would), one packet per 10 ms; the decoder still gets every video packet, so
    // the pictures after the pause are whole. Pictures no other picture refers to
    // are not even decoded then: nothing is shown while paused.
    const bool napping = !sync_ && !s_.Seek.active && self_.Pausing.load(std::memory_order_relaxed);
    codec_ctx_->skip_frame = napping ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    if (!TakePacket()) {
      av_packet_unref(packet_);
      if (napping) NapWhileFreeRunningPaused();
      return;
    }
    s_.PacketPending = true;  // until the decoder takes it
    Feed(packet_, s_.PacketPending);
    if (napping) NapWhileFreeRunningPaused();
    return;
  }
  Feed(packet_, s_.PacketPending);
}

// Whether the packet just read goes to the decoder.
bool FFMpegFunc::Impl::DecodingLoop::TakePacket() {
  // A packet returned by a read that a stop interrupted may be cut short; one that
  // a source bound cut (SourceBounds: a packet that never ended) is the bound's
  // excess itself.
  if (d_.AbortIo.load(std::memory_order_relaxed) ||
      d_.Bounds.Stopped() != detail::SourceBounds::Stop::None)
    return false;
  if (packet_->stream_index != d_.StreamIndex) return false;
  if (!detail::NalUnitsWithinLimit(packet_, codec_ctx_->codec_id)) return false;
  if (!s_.Seek.awaiting_key) return true;
  // After a seek the decoder starts at a key frame: a demuxer that lands between
  // two (MPEG-TS, MPEG-PS and Ogg search by time) would otherwise give pictures
  // made from missing references.
  if (!(packet_->flags & AV_PKT_FLAG_KEY)) return false;
  return AcceptLanding(packet_);
}

// A read failed: the end of the source, a network failure, or a read that a stop
// interrupted.
void FFMpegFunc::Impl::DecodingLoop::ReadFailed(int read_error) {
  // A stop, not the end: the next StartThread reads on from here.
  if (d_.ThreadStop.load(std::memory_order_relaxed) || d_.AbortIo.load(std::memory_order_relaxed))
    return;
  // A seek that landed at the very end (FLV, asked for a time at or after its last
  // packet, puts the reader there) has shown nothing yet: land earlier.
  const detail::CatchUp& c = s_.Seek;
  if (c.active && !c.first_picture_seen && !c.at_start) {
    SeekEarlier();
    return;
  }
  // A live source may come back (reconnection); otherwise the failure is the end.
  if (d_.RecoverLiveSource(read_error)) {
    // A reopen brings a new session, and a new decoder when its parameters differ.
    format_ctx_ = d_.pFormatCtx.get();
    codec_ctx_ = d_.pCodecCtx.get();
    return;
  }
  s_.Phase = detail::SourcePhase::Draining;
  s_.DrainPending = true;
}

void FFMpegFunc::Impl::DecodingLoop::Drain() {
  // The decoder still holds pictures (B-frame reordering, frame threads); each is
  // shown like any other, as queue room allows.
  if (Feed(nullptr, s_.DrainPending) == FeedResult::EndOfStream) s_.Phase = detail::SourcePhase::Drained;
}

detail::FeedResult FFMpegFunc::Impl::DecodingLoop::Feed(AVPacket* packet, bool& pending) {
  const FeedResult r = detail::FeedDecoder(codec_ctx_, packet, pending, s_.Queue,
                                   [&](const AVFrame* frame) { return OfferPicture(frame); });
  if (reseek_wanted_) {
    reseek_wanted_ = false;
    SeekEarlier();
  }
  return r;
}

detail::Offer FFMpegFunc::Impl::DecodingLoop::OfferPicture(const AVFrame* frame) {
  if (s_.Seek.active) return OfferDuringCatchUp(frame);
  // A free-running pause discards what is decoded.
  if (!sync_ && self_.Pausing.load(std::memory_order_relaxed)) return Offer::Discard;
  return Offer::Keep;
}

void FFMpegFunc::Impl::DecodingLoop::EndOfSource() {
  // Every picture is shown and, synchronized, acknowledged: LoopSet is read now.
  avcodec_flush_buffers(codec_ctx_);
  s_.Phase = detail::SourcePhase::Reading;
  s_.Seek = detail::CatchUp{};
  if (self_.LoopSet.load(std::memory_order_relaxed) && can_seek_ && StartFromTheStart()) return;
  // Not looped, or a looped source that cannot restart: the end. The next
  // StartThread starts over, unless the host asks for another position first.
  s_.RestartPending = can_seek_;
  ended_by_itself_ = true;
  d_.ThreadStop.store(true, std::memory_order_relaxed);
}

}  // namespace Talvix
