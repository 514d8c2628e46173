// The decoding thread's turn: a snapshot of what the turn depends on
// (Snapshot), the step the table in playback/TurnDecision.h gives for it
// (Decide), and the step itself.
//
// When the oldest picture cannot be shown yet (synchronized: the host holds its
// own; free-running with several lanes: pictures pile up), the queued pictures no
// conversion lane has yet are handed to free lanes (ConvertLanes) and converted
// ahead while the turns go on.
//
// A live source played synchronized under LiveLatency::Newest keeps one picture
// in hand, the newest: a picture decoded while the host holds the last one
// replaces the one in hand, and ShowQueued waits until reads have waited for the
// source (so what piled up during the open, a pause or a reconnection is decoded
// and dropped first).
//
// Nothing in hand is dropped by a stop: the queued pictures, a packet the decoder
// has not taken yet, a seek half caught up and a drain half done all live in
// ThreadState, and the next StartThread goes on from there. (What the lanes
// converted ahead is forgotten; the pictures themselves stay queued.)
#include <algorithm>
#include <chrono>
#include <string>

#include "FFMpegFunc.h"
#include "core/FailureLog.h"
#include "core/FfmpegApi.h"
#include "core/FlagWait.h"
#include "core/Pipeline.h"
#include "core/ResultGuard.h"
#include "core/Source.h"
#include "core/StreamTime.h"
#include "playback/DecodingLoop.h"
#include "playback/Player.h"

namespace Talvix::detail {
namespace {

constexpr int kPausePollMs = 10;
// LiveLatency::Newest: a read that waits this long has waited for the source,
// rather than returning what had piled up in the demuxer and the socket (such
// reads return within tens of microseconds, a waiting one within a frame
// interval, 16 to 40 ms).
constexpr auto kLiveEdgeReadWait = std::chrono::milliseconds(3);
// So many pictures in a row, each after a read that waited, mean the source is
// caught up: one such read alone may be this thread losing its core for a moment
// in the middle of a backlog.
constexpr int kLiveEdgePictures = 2;
// Newest: a source whose reads never wait (decoding slower than the source
// sends) still shows a picture this often.
constexpr auto kLiveEdgeGiveUp = std::chrono::milliseconds(500);
// The failure of a pass that ended without a picture.
constexpr const char* kNothingDecoded = "no picture could be decoded";

}  // namespace

DecodingLoop::DecodingLoop(Player& player)
    : player_(player),
      self_(player.Self()),
      source_(player.SourcePart()),
      pipe_(player.PipelinePart()),
      s_(player.Playback),
      format_ctx_(Require(source_.pFormatCtx).get()),
      codec_ctx_(Require(pipe_.pCodecCtx).get()),
      packet_(Require(pipe_.pPacket).get()),
      sync_(player.WaitShowEnd.load(std::memory_order_relaxed)),
      can_seek_(source_.Traits.seekable),
      intra_only_([&] {
        const AVCodecDescriptor* desc =
            avcodec_descriptor_get(format_ctx_->streams[pipe_.StreamIndex]->codecpar->codec_id);
        return desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
      }()),
      newest_(sync_ && s_.Live && !can_seek_ &&
              player.LiveLatencyPolicy.load(std::memory_order_relaxed) ==
                  static_cast<int>(LiveLatency::Newest)) {}

bool DecodingLoop::Run() {
  // A picture announced and not acknowledged before the last stop stays announced
  // (same buffer, same time), whatever the host asked for meanwhile: only the host
  // ends an announcement, so a seek's target follows its acknowledgement, as it
  // would have without the stop. A new pipeline has announced nothing; after the
  // end, the source starts over.
  if (!s_.Announced || s_.RestartPending)
    self_.FrameDecoded.store(false, std::memory_order_relaxed);
  s_.Ran = true;
  // Synchronized with two buffers, each picture goes into the one the host does not
  // hold. A free-running run shows straight into the host's buffer: a picture
  // waiting from a synchronized run is not shown.
  spare_ = sync_ && pipe_.HasSpare();
  player_.Spare.Active.store(spare_, std::memory_order_relaxed);
  if (!spare_) player_.DropWaiting();
  // Newest: the queue's second slot takes the picture decoded while the host holds
  // one; the picture in hand is then dropped for it.
  if (s_.Live) s_.Queue.SetInUse(newest_ ? 2 : 1);
  LeaveLiveEdge();
  player_.Lanes.Begin({.lanes = player_.LaneCount,
                       .lane_threads = player_.LaneThreads,
                       .out_w = pipe_.OutputWidth,
                       .out_h = pipe_.OutputHeight,
                       .settings = pipe_.pConvertCtx.Settings(),
                       .sync = sync_,
                       .turned = pipe_.Rotator.Active(),
                       .src_w = codec_ctx_->width,
                       .src_h = codec_ctx_->height,
                       .src_format = codec_ctx_->pix_fmt,
                       .src_range = codec_ctx_->color_range});
  self_.Pausing.store(false, std::memory_order_relaxed);
  // Last start-up write: StartThread returns only once the others are in place.
  player_.ThreadStarted.store(true, std::memory_order_release);
  // No flush here: after a stop the decoder still holds the next pictures (and the
  // references the following packets need); every path that moves the position
  // (a seek, the end of the source) flushes itself.
  for (;;) {
    // A picture that waited in the second buffer while the host held none (a
    // seek request, a pause, an acknowledgement that cleared FrameDecoded).
    if (spare_ && player_.Spare.Waiting.load(std::memory_order_acquire) &&
        !self_.FrameDecoded.load(std::memory_order_acquire))
      player_.HandOverWaiting();
    const TurnInputs in = Snapshot();
    const Step step = Decide(in);
    if (step == Step::Stop) break;
    // A failure trapped in a step ends that turn only.
    detail::GuardResult(0, [&] {
      RunStep(step, in);
      return 0;
    });
  }
  return ended_by_itself_;
}

TurnInputs DecodingLoop::Snapshot() {
  TurnInputs in;
  in.stop = player_.ThreadStop.load(std::memory_order_relaxed);
  in.sync = sync_;
  in.paused = self_.Pausing.load(std::memory_order_relaxed);
  // A loop's restart or a resumption is not a host seek: paused, its target waits.
  in.front_is_seek_target = s_.FrontIsSeekTarget && s_.Seek.host_seek;
  in.seek_active = s_.Seek.active;
  // The picture shown last is still being put into the buffer by its lane: the
  // buffer is not free, and synchronized, the host has not got it yet. Read before
  // FrameDecoded: a lane's announcement, once over, is then seen as held.
  in.announcing = player_.Lanes.Announcing();
  in.lane_takes_next = in.announcing && player_.Lanes.TakesNext();
  // Acquire: the host's reads of the buffer are over before we overwrite it.
  in.host_holds = sync_ && self_.FrameDecoded.load(std::memory_order_acquire);
  if (spare_) {
    // With two buffers the next picture goes into the second one: it is taken
    // while a picture waits there (also one the host has not been given yet).
    const bool waiting = player_.Spare.Waiting.load(std::memory_order_acquire);
    in.host_holds = in.host_holds || waiting;
    in.spare_free = !waiting;
  }
  // Read after the acknowledgement's acquire: a host that asks for a seek and then
  // acknowledges must not see a queued picture from before it.
  in.seek_requested = SeekRequested();
  in.front_converting = player_.Lanes.FrontConverting();
  in.ahead = player_.Lanes.ConvertsAhead();
  in.several_lanes = player_.Lanes.Several();
  in.own_size_copied_here = player_.Lanes.CopiesHere() && pipe_.OutputWidth == codec_ctx_->width &&
                            pipe_.OutputHeight == codec_ctx_->height;
  in.queued = s_.Queue.Size();
  in.queue_full = s_.Queue.Full();
  in.phase = s_.Phase;
  in.hold_back = newest_ && in.queued > 0 && !AtLiveEdge();
  return in;
}

bool DecodingLoop::AtLiveEdge() {
  // Once the source has ended nothing newer can come.
  if (at_live_edge_ || s_.Phase != SourcePhase::Reading) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now - edge_wait_since_ < kLiveEdgeGiveUp) return false;
  edge_wait_since_ = now;
  return true;
}

void DecodingLoop::LeaveLiveEdge() {
  at_live_edge_ = false;
  read_waited_ = false;
  waited_in_a_row_ = 0;
  edge_wait_since_ = std::chrono::steady_clock::now();
}

void DecodingLoop::RunStep(Step step, const TurnInputs& in) {
  switch (step) {
    case Step::Stop: return;
    case Step::Seek: SeekStep(); return;
    case Step::DropQueued: DropQueued(); return;
    case Step::ShowQueued: ShowQueued(); return;
    case Step::AwaitHost:
    case Step::Paused:
    case Step::ReadAndDecode:
    case Step::Drain:
    case Step::EndOfSource: break;
  }
  // What will wait is converted ahead meanwhile.
  if (ConvertsAhead(in)) player_.Lanes.Submit(s_.Queue);
  switch (step) {
    case Step::AwaitHost: AwaitHost(); return;
    case Step::Paused: WaitWhilePaused(); return;
    case Step::ReadAndDecode: ReadAndDecode(); return;
    case Step::Drain: Drain(); return;
    case Step::EndOfSource: EndOfSource(); return;
    default: return;
  }
}

void DecodingLoop::DropQueued() {
  player_.Lanes.Cancel();
  s_.Queue.Clear();
}

void DecodingLoop::ShowQueued() {
  if (spare_)
    player_.Spare.NextShowsWhilePaused.store(s_.FrontIsSeekTarget && s_.Seek.host_seek,
                                             std::memory_order_relaxed);
  if (s_.FrontIsSeekTarget && s_.Seek.host_seek)
    s_.ShownSinceHostTarget = 0;
  else if (s_.ShownSinceHostTarget >= 0 && s_.ShownSinceHostTarget < INT32_MAX)
    ++s_.ShownSinceHostTarget;
  Present(s_.Queue.Front());
  s_.Queue.Pop();
  s_.FrontIsSeekTarget = false;
}

// Times `frame` (the queue's oldest) and puts it into the buffer, announced: its
// form converted ahead by a lane, or converted here. A picture that cannot be
// converted is skipped.
void DecodingLoop::Present(AVFrame* frame) {
  const AVStream* st = format_ctx_->streams[pipe_.StreamIndex];
  std::int64_t ticks = frame->best_effort_timestamp;
  if (ticks == AV_NOPTS_VALUE && s_.LastShownTicks != AV_NOPTS_VALUE)
    ticks = s_.LastShownTicks + s_.LastShownDuration;  // the last pictures of some AVIs
  // A picture without a time of its own keeps the last one published; a live
  // source's times go on increasing across its reopens (core/LiveTimeline.h).
  const double ts = ticks == AV_NOPTS_VALUE ? pipe_.PublishedTs.load(std::memory_order_relaxed)
                    : s_.Live ? source_.Timeline.Continue(TicksToSeconds(ticks, st->time_base),
                                                          s_.Queue.FrontBeforeBoundary())
                              : TicksToSeconds(ticks, st->time_base);
  const std::int64_t duration = PictureDuration(frame);
  if (!HandOver(frame, ts)) return;
  if (ticks != AV_NOPTS_VALUE) {
    s_.PreviousShownTicks = s_.LastShownTicks;
    s_.LastShownTicks = ticks;
    s_.LastShownDuration = duration;
  }
}

// The picture goes into the buffer, announced, by whichever way the lanes choose
// (playback/ConvertLanes.h); without lanes this thread converts it.
bool DecodingLoop::HandOver(AVFrame* frame, double ts) { return player_.Lanes.Announce(frame, ts); }

std::int64_t DecodingLoop::PictureDuration(const AVFrame* frame) const {
  if (frame->pkt_duration > 0) return frame->pkt_duration;
  const AVStream* st = format_ctx_->streams[pipe_.StreamIndex];
  const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return 0;
  return av_rescale_q(1, av_inv_q(rate), st->time_base);
}

void DecodingLoop::AwaitHost() {
  // The last picture's copy and the oldest picture's conversion first (a
  // conversion's time); free-running, that is all there is to wait for.
  player_.Lanes.WaitFront();
  if (!sync_) return;
  // Two buffers: while the second is free the next picture can go there (it waits
  // for nothing more); while a picture waits in it, the host's acknowledgement
  // takes that one and frees the buffer.
  const bool waiting = spare_ && player_.Spare.Waiting.load(std::memory_order_acquire);
  if (spare_ && !waiting && !s_.Queue.Empty() &&
      (!self_.Pausing.load(std::memory_order_relaxed) ||
       (s_.FrontIsSeekTarget && s_.Seek.host_seek)))
    return;
  detail::WaitForFlag(self_.FrameDecoded, false, detail::kWaitForever, kAckPollMs, [&] {
    return player_.ThreadStop.load(std::memory_order_relaxed) || SeekRequested() ||
           (waiting && !player_.Spare.Waiting.load(std::memory_order_acquire));
  });
}

void DecodingLoop::WaitWhilePaused() {
  // A seek request ends the wait too: seeking while paused still shows the target.
  detail::WaitForFlag(self_.Pausing, false, detail::kWaitForever, kPausePollMs, [&] {
    return player_.ThreadStop.load(std::memory_order_relaxed) || SeekRequested();
  });
  // Nothing was read meanwhile: a live source's pictures piled up.
  if (newest_) LeaveLiveEdge();
}

void DecodingLoop::NapWhileFreeRunningPaused() {
  detail::WaitForFlag(self_.Pausing, false, kPausePollMs, kPausePollMs, [&] {
    return player_.ThreadStop.load(std::memory_order_relaxed) || SeekRequested();
  });
}

void DecodingLoop::ReadAndDecode() {
  // A jump's catch-up drains the decoder at its target (playback/Seek.cpp).
  if (s_.Seek.draining) {
    DrainJump();
    return;
  }
  if (s_.DrainedAtTarget) {
    AwaitJumpTarget();
    return;
  }
  if (!s_.PacketPending) {
    const bool timed = newest_ && !at_live_edge_;
    const auto read_start =
        timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const int r = av_read_frame(format_ctx_, packet_);
    if (timed && std::chrono::steady_clock::now() - read_start >= kLiveEdgeReadWait)
      read_waited_ = true;
    if (r < 0) {
      ReadFailed(r);
      return;
    }
    // Free-running, a pause reads on (the position moves, as a live source's
    // would), one packet per 10 ms; the decoder still gets every video packet, so
    // the pictures after the pause are whole. Pictures no other picture refers to
    // are not even decoded then: nothing is shown while paused.
    const bool napping = !sync_ && !s_.Seek.active && self_.Pausing.load(std::memory_order_relaxed);
    codec_ctx_->skip_frame =
        napping || SkippedBeforeTarget(packet_) ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    if (!TakePacket()) {
      av_packet_unref(packet_);
      if (napping) NapWhileFreeRunningPaused();
      return;
    }
    if (JumpReachedTarget(packet_)) {
      // Not needed for the target; a later seek or the catch-up after the target
      // reads it again.
      av_packet_unref(packet_);
      DrainJump();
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
bool DecodingLoop::TakePacket() {
  // A packet returned by a read that a stop interrupted may be cut short; one that
  // a source bound cut (SourceBounds: a packet that never ended) is the bound's
  // excess itself.
  if (source_.AbortIo.load(std::memory_order_relaxed) ||
      source_.Bounds.Stopped() != detail::SourceBounds::Stop::None)
    return false;
  if (packet_->stream_index != pipe_.StreamIndex) return false;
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
void DecodingLoop::ReadFailed(int read_error) {
  // A stop, not the end: the next StartThread reads on from here.
  if (player_.ThreadStop.load(std::memory_order_relaxed) ||
      source_.AbortIo.load(std::memory_order_relaxed))
    return;
  // A seek that landed at the very end (FLV, asked for a time at or after its last
  // packet, puts the reader there) has shown nothing yet: land earlier.
  const detail::CatchUp& c = s_.Seek;
  if (c.active && !c.first_picture_seen && !c.at_start) {
    SeekEarlier();
    return;
  }
  // A live source may come back (reconnection); otherwise the failure is the end.
  const unsigned recorded = detail::FailureLog::RecordedOnThisThread();
  const int reopens = source_.Reconnect.Count.load(std::memory_order_relaxed);
  if (player_.RecoverLiveSource(read_error)) {
    if (source_.Reconnect.Count.load(std::memory_order_relaxed) != reopens) {
      // The new session's clock starts anew; the times shown go on from where
      // they stood, after the pictures still queued from the failed session.
      source_.Timeline.SessionRestarted();
      s_.Queue.MarkBoundary();
    }
    // A reopen brings a new session, and a new decoder when its parameters differ.
    format_ctx_ = source_.pFormatCtx.get();
    codec_ctx_ = pipe_.pCodecCtx.get();
    // The new session's probe read ahead: its pictures are caught up first.
    if (newest_) LeaveLiveEdge();
    return;
  }
  // A live source's failure is recorded as such; any other source whose reading
  // broke off (a connection reset, a body shorter than announced) ended early,
  // which the host must not take for the end of the media.
  if (detail::FailureLog::RecordedOnThisThread() == recorded) RecordBrokenRead();
  s_.EndFailed = detail::FailureLog::RecordedOnThisThread() != recorded;
  s_.Phase = detail::SourcePhase::Draining;
  s_.DrainPending = true;
}

void DecodingLoop::Drain() {
  // The decoder still holds pictures (B-frame reordering, frame threads); each is
  // shown like any other, as queue room allows.
  if (Feed(nullptr, s_.DrainPending) == FeedResult::EndOfStream)
    s_.Phase = detail::SourcePhase::Drained;
}

FeedResult DecodingLoop::Feed(AVPacket* packet, bool& pending) {
  const FeedResult r =
      detail::FeedDecoder(codec_ctx_, packet, pending, s_.Queue,
                          [&](const AVFrame* frame) { return OfferPicture(frame); });
  if (reseek_wanted_) {
    reseek_wanted_ = false;
    SeekEarlier();
  }
  return r;
}

void DecodingLoop::RecordBrokenRead() {
  // The I/O layer keeps the error that ended its reading; the demuxer's own answer
  // may be only "end of file" or "invalid data" (a sample cut short).
  const AVIOContext* pb = format_ctx_->pb;
  if (!pb || pb->error >= 0 || pb->error == AVERROR_EOF) return;
  const std::string bound = source_.Bounds.StopText();
  player_.RecordEndFailure(pb->error,
                           "reading broke off before the end of the source: " +
                               (bound.empty() ? detail::FfmpegErrorText(pb->error) : bound) + " (" +
                               detail::SourceForReason(source_.Reconnect.Source) + ")");
}

Offer DecodingLoop::OfferPicture(const AVFrame* frame) {
  if (s_.Seek.active) {
    // A picture the catch-up passes over is not one this pass gave: a looped source
    // whose pictures it always passes over (a picture without a time, after a
    // restart from the start) would otherwise be rewound for ever, showing nothing.
    const Offer offer = OfferDuringCatchUp(frame);
    if (offer == Offer::Keep) s_.PassDecoded = true;
    return offer;
  }
  // What a jump's drain gives after the target: the pictures after it are caught
  // up again, in full, should the host play on.
  if (s_.Seek.draining) return Offer::Discard;
  s_.PassDecoded = true;
  // A free-running pause discards what is decoded.
  if (!sync_ && self_.Pausing.load(std::memory_order_relaxed)) return Offer::Discard;
  if (newest_) {
    // The picture not yet shown is older than this one; it goes.
    if (!s_.Queue.Empty()) s_.Queue.Pop();
    if (!at_live_edge_) {
      waited_in_a_row_ = read_waited_ ? waited_in_a_row_ + 1 : 0;
      read_waited_ = false;
      at_live_edge_ = waited_in_a_row_ >= kLiveEdgePictures;
    }
  }
  return Offer::Keep;
}

void DecodingLoop::EndOfSource() {
  // Every picture is shown and, synchronized, acknowledged: LoopSet is read now.
  avcodec_flush_buffers(codec_ctx_);
  s_.Phase = detail::SourcePhase::Reading;
  s_.Seek = detail::CatchUp{};
  // A pass from the start that gave no picture is a failure, not an end: a host
  // would otherwise take a source with nothing decodable for a played one, and a
  // looped one would be rewound for ever.
  const bool nothing = s_.PassFromStart && !s_.PassDecoded;
  if (nothing && !s_.EndFailed)
    player_.RecordEndFailure(AVERROR_INVALIDDATA,
                             std::string(kNothingDecoded) + " (" +
                                 detail::SourceForReason(source_.Reconnect.Source) + ")");
  s_.EndFailed = false;
  if (!nothing && self_.LoopSet.load(std::memory_order_relaxed) && can_seek_ && StartFromTheStart())
    return;
  // Not looped, or a looped source that cannot restart: the end. The next
  // StartThread starts over, unless the host asks for another position first.
  s_.RestartPending = can_seek_;
  ended_by_itself_ = true;
  player_.ThreadStop.store(true, std::memory_order_relaxed);
}

}  // namespace Talvix::detail
