// Seeking: the request, the demuxer seek and the catch-up to the target picture.
//
// A seek asks the demuxer for a key frame at or before the target, flushes the
// decoder and decodes forward, turn by turn (so a stop, a pause or a newer request
// is seen between packets), discarding every picture before the target. Where the
// demuxer lands is its own choice: one that searches by time (MPEG-TS, Ogg) may
// land between two key frames, or after the target. So video packets before the
// first key packet are skipped, and a landing whose key frame (or first picture)
// comes after the target is retried further back, twice as far each time, until
// the stream's start.
//
// A jump (a host seeking again while it still holds the last seek's target)
// drains the decoder at its target instead of decoding on past it: nothing after
// the target is decoded for the next seek to throw away. Should the host play on,
// the pictures after the target are caught up from its key frame again.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "FFMpegFunc.h"
#include "core/FailureLog.h"
#include "core/FfmpegApi.h"
#include "core/FlagWait.h"
#include "core/Pipeline.h"
#include "core/Source.h"
#include "core/StreamTime.h"
#include "playback/DecodingLoop.h"
#include "playback/Player.h"

namespace Talvix::detail {
namespace {

// The first step back when a seek landed after its target.
constexpr double kFirstBackoffSeconds = 1.0;
// A host seek is a jump when at most this many pictures were shown since the last
// host seek's target: with two buffers, the one after the target waits in the
// second buffer while the host looks at the target.
constexpr int kJumpShownAtMost = 1;

}  // namespace

bool DecodingLoop::SeekRequested() const noexcept {
  if (!can_seek_) return false;  // the request stays pending and changes nothing
  return player_.ReqSeekTs.load(std::memory_order_relaxed) >= 0.0 ||
         s_.RestartPending ||  // NaN: none
         s_.Resume.from != ResumePoint::From::Here;
}

void DecodingLoop::SeekStep() {
  // Two buffers: a lane still putting a picture into the second one finishes
  // first, while the request is pending, so that picture waits (and goes with the
  // request below) instead of being announced ahead of the target.
  if (spare_) player_.Lanes.WaitFront();
  // Taken with one exchange, so a Seek landing between a load and a store is kept.
  bool dropped_waiting = false;
  const double req = player_.TakeSeekRequest(&dropped_waiting);
  const bool restart = s_.RestartPending;
  const ResumePoint resume = s_.Resume;
  // A request of the host's replaces the restart and the resumption.
  s_.RestartPending = false;
  s_.Resume = ResumePoint{};
  if (req >= 0.0) {
    const std::int64_t target =
        SecondsToTicks(req, format_ctx_->streams[pipe_.StreamIndex]->time_base);
    // A pass from a time of the host's choosing may rightly show nothing (a seek
    // beyond the last picture).
    // A jump: the host asks for another position while it still holds the last
    // seek's target, or the picture after it (a second buffer takes that one while
    // the host looks at the target). Such a host looks at one picture and seeks
    // again (a scrubbing bar, random access), so the pictures a catch-up decodes
    // past its target are thrown away by the next seek, and that seek's flush must
    // first wait for the decoder's threads to finish them (with frame threads, as
    // many packets as threads). A jump's catch-up drains the decoder once the
    // target's packet is in instead: nothing past the target is decoded, and the
    // next flush has nothing to wait for. Should the host play on, the pictures
    // after the target are caught up from its key frame again (AwaitJumpTarget).
    const bool jump =
        sync_ && s_.ShownSinceHostTarget >= 0 && s_.ShownSinceHostTarget <= kJumpShownAtMost;
    if (StartSeek(target, target, target, true)) {
      s_.PassFromStart = false;
      s_.Seek.jump = jump;
    } else {
      ResumeAfterRefusedSeek(dropped_waiting);
    }
  } else if (restart || resume.from == ResumePoint::From::Start) {
    StartFromTheStart();
  } else if (resume.from == ResumePoint::From::Ticks) {
    StartSeek(resume.ticks, resume.ticks, resume.ticks, false);
  }
}

bool DecodingLoop::StartFromTheStart() {
  // Every picture counts, whatever its time; a key frame after the stream's start
  // means the demuxer landed late.
  const std::int64_t start = StreamStart();
  if (!StartSeek(INT64_MIN, start, start, false)) return false;
  s_.PassFromStart = true;
  s_.PassDecoded = false;
  return true;
}

bool DecodingLoop::StartSeek(std::int64_t target, std::int64_t landing, std::int64_t seek_point,
                             bool host_seek, bool step_back) {
  const int r =
      avformat_seek_file(format_ctx_, pipe_.StreamIndex, INT64_MIN, seek_point, INT64_MAX, 0);
  if (r < 0) {
    // Logged as the source's, so SetLogCallback hands it to this object (and
    // av_log_set_callback sees it with the source's context). The caller decides
    // where playback goes on.
    av_log(format_ctx_, AV_LOG_WARNING, "Seek error! ret = %d\n", r);
    if (!step_back) RecordRefusedSeek(r, seek_point, host_seek);
    return false;
  }
  avcodec_flush_buffers(codec_ctx_);
  player_.Lanes.Cancel();
  s_.Queue.Clear();  // decoded before the seek
  player_.DropWaiting();
  s_.FrontIsSeekTarget = false;
  s_.DrainedAtTarget = false;
  if (s_.PacketPending) av_packet_unref(packet_);
  s_.PacketPending = false;
  s_.Phase = detail::SourcePhase::Reading;
  s_.DrainPending = false;
  s_.EndFailed = false;
  detail::CatchUp& c = s_.Seek;
  c.active = true;
  c.target = target;
  c.landing = landing;
  c.seek_point = seek_point;
  c.backoff = 0;
  c.awaiting_key = !intra_only_;
  c.first_picture_seen = false;
  c.host_seek = host_seek;
  c.jump = false;  // SeekStep and SeekEarlier say when it is one
  c.draining = false;
  c.marker_pending = false;
  c.nearest = INT64_MAX;
  // Asked for a point well before the first picture (its packet's decoding time
  // may lie a little earlier): the demuxer can only land at the beginning, so
  // whatever comes first is right.
  c.at_start = seek_point < StreamStart() - BackoffTicks(kFirstBackoffSeconds);
  return true;
}

void DecodingLoop::ResumeAfterRefusedSeek(bool dropped_waiting) {
  // libavformat empties its read-ahead before it asks the demuxer, and on a refusal
  // it tries the far end of the range too, so a refused seek may leave the source
  // anywhere: an HLS playlist past its buffered packets, a file at its last key
  // frame. Reading on from there would lose the pictures between, and a source
  // with no key frame left would end as if it had none. Playback goes on from where
  // the host was instead, with the same exact seek a new pipeline resumes with: the
  // picture after the last one shown, or the target of a seek still being caught up.
  // A picture the host holds stays its own (its buffer is not touched), so the next
  // comes after it; the one that waited in the second buffer went with the request
  // and is decoded again.
  const ResumePoint at = s_.WhereToResume(/*held=*/false, dropped_waiting);
  if (at.from == ResumePoint::From::Ticks) {
    // Refused as well: the source stays where it stands (one record is enough).
    StartSeek(at.ticks, at.ticks, at.ticks, false, /*step_back=*/true);
  } else {
    // Nothing shown yet: from the first picture, where a source never read stood.
    StartFromTheStart();
  }
}

void DecodingLoop::RecordRefusedSeek(int averror, std::int64_t seek_point, bool host_seek) {
  // FFmpeg's seek answers a bare -1 when the demuxer finds no position for the time
  // (an HLS playlist asked for a time after its end): not EPERM, whose value it
  // shares. For the host's time that time is out of the source's reach; for a
  // restart, the source cannot go back to its start.
  const bool no_position = averror == -1;
  const FailureKind cause = !no_position ? FailureKind::None
                            : host_seek  ? FailureKind::InvalidArgument
                                         : FailureKind::Unsupported;
  char where[64] = "its start";
  if (seek_point > StreamStart())
    std::snprintf(where, sizeof where, "%.3f s",
                  TicksToSeconds(seek_point, format_ctx_->streams[pipe_.StreamIndex]->time_base));
  std::string reason = std::string("the source would not seek to ") + where;
  if (!no_position) reason += ": " + detail::FfmpegErrorText(averror);
  reason += " (" + detail::SourceForReason(source_.Reconnect.Source) + ")";
  player_.RecordSeekFailure(averror, reason, cause);
}

std::int64_t DecodingLoop::BackoffTicks(double seconds) const noexcept {
  return std::max<std::int64_t>(
      SecondsToTicks(seconds, format_ctx_->streams[pipe_.StreamIndex]->time_base), 1);
}

std::int64_t DecodingLoop::StreamStart() const noexcept {
  const AVStream* st = format_ctx_->streams[pipe_.StreamIndex];
  if (st->start_time != AV_NOPTS_VALUE) return st->start_time;
  if (format_ctx_->start_time != AV_NOPTS_VALUE)
    return av_rescale_q(format_ctx_->start_time, AV_TIME_BASE_Q, st->time_base);
  return 0;
}

bool DecodingLoop::AcceptLanding(const AVPacket* key_packet) {
  detail::CatchUp& c = s_.Seek;
  c.awaiting_key = false;
  const std::int64_t t = key_packet->pts != AV_NOPTS_VALUE ? key_packet->pts : key_packet->dts;
  // A key frame shown after the target: the target picture belongs to an earlier
  // group of pictures (a closed group never shows a picture before its key frame).
  if (c.at_start || t == AV_NOPTS_VALUE || t <= c.landing) return true;
  SeekEarlier();
  return false;
}

bool DecodingLoop::SkippedBeforeTarget(const AVPacket* packet) const noexcept {
  // A seek's catch-up discards every picture before the target, and a picture no
  // other picture refers to (most B-frames) need not be decoded to be discarded:
  // the pictures from the target on are made from the same references either way
  // (B-frames between two key frames every few seconds: most of a catch-up). A
  // packet without a time may be the target: it is decoded. Only for H.264, whose
  // pictures say exactly whether any other refers to them (nal_ref_idc); an HEVC
  // "sub-layer non-reference" picture may still be a reference of a higher layer.
  const detail::CatchUp& c = s_.Seek;
  return c.active && !c.awaiting_key && codec_ctx_->codec_id == AV_CODEC_ID_H264 &&
         packet->pts != AV_NOPTS_VALUE && packet->pts < c.target;
}

Offer DecodingLoop::OfferDuringCatchUp(const AVFrame* frame) {
  detail::CatchUp& c = s_.Seek;
  const std::int64_t t = frame->best_effort_timestamp;
  if (!c.first_picture_seen) {
    c.first_picture_seen = true;
    // The first picture comes after the target (an open group's leading pictures,
    // which the decoder cannot make from this key frame, were before it).
    if (!c.at_start && t != AV_NOPTS_VALUE && t > c.landing) {
      reseek_wanted_ = true;
      return Offer::Interrupt;
    }
  }
  // Without a timestamp a picture cannot be placed: it never counts as reached.
  if (t == AV_NOPTS_VALUE || t < c.target) return Offer::Discard;
  c.active = false;
  s_.FrontIsSeekTarget = true;  // the queue was emptied by the seek: this is its front
  return Offer::Keep;
}

bool DecodingLoop::JumpReachedTarget(const AVPacket* packet) {
  detail::CatchUp& c = s_.Seek;
  if (!c.active || !c.jump) return false;
  // The target is the earliest picture presented at or after it. A packet decoded
  // later is never presented before it is decoded (pts >= dts), so once a packet's
  // decoding time reaches the earliest presentation time sent so far at or after
  // the target, no packet still to come can be the target: every one it can be
  // has been sent. A packet without both times, or presented before it is decoded,
  // cannot be placed so: this catch-up then plays through as any other.
  if (packet->pts == AV_NOPTS_VALUE || packet->dts == AV_NOPTS_VALUE || packet->pts < packet->dts) {
    c.jump = false;
    return false;
  }
  if (c.nearest != INT64_MAX && packet->dts >= c.nearest) return true;
  if (packet->pts >= c.target) c.nearest = std::min(c.nearest, packet->pts);
  return false;
}

void DecodingLoop::DrainJump() {
  detail::CatchUp& c = s_.Seek;
  if (!c.draining) {
    c.draining = true;
    c.marker_pending = true;
  }
  // The queue has room for the target: the catch-up dropped everything before it,
  // and OfferPicture drops everything after it.
  if (Feed(nullptr, c.marker_pending) != FeedResult::EndOfStream) return;
  c.draining = false;
  if (!c.active) {
    s_.DrainedAtTarget = true;
    return;
  }
  // The target did not come out (the decoder dropped a damaged picture): caught
  // up again from the key frame, played through this time.
  StartSeek(c.target, c.landing, c.seek_point, c.host_seek, /*step_back=*/true);
}

void DecodingLoop::AwaitJumpTarget() {
  // The target's announcement first (a lane may still be putting it into the
  // buffer), so the wait below is for the host's acknowledgement.
  player_.Lanes.WaitFront();
  detail::WaitForFlag(self_.FrameDecoded, false, detail::kWaitForever, kAckPollMs, [&] {
    return player_.ThreadStop.load(std::memory_order_relaxed) || SeekRequested();
  });
  // A stop or a seek request is the next turn's; the target not shown yet (still
  // queued, or waiting in the second buffer) is shown first.
  if (player_.ThreadStop.load(std::memory_order_relaxed) || SeekRequested() || !s_.Queue.Empty() ||
      self_.FrameDecoded.load(std::memory_order_acquire) ||
      (spare_ && player_.Spare.Waiting.load(std::memory_order_acquire)))
    return;
  // The host played on: from the picture after the target, exactly, as a new
  // pipeline resumes (taken at the next turn as a seek).
  s_.DrainedAtTarget = false;
  s_.Resume = ResumePoint{ResumePoint::From::Ticks, s_.LastShownTicks + 1};
}

void DecodingLoop::SeekEarlier() {
  detail::CatchUp& c = s_.Seek;
  const std::int64_t first = BackoffTicks(kFirstBackoffSeconds);
  const std::int64_t backoff =
      c.backoff <= 0
          ? first
          : (c.backoff > std::numeric_limits<std::int64_t>::max() / 2 ? c.backoff : c.backoff * 2);
  const std::int64_t landing = c.landing;
  const bool jump = c.jump;
  const std::int64_t point = landing > INT64_MIN + backoff ? landing - backoff : INT64_MIN;
  if (!StartSeek(c.target, landing, point, c.host_seek, /*step_back=*/true)) {
    // The demuxer refused to go back: take the pictures from where it stands,
    // from its next key frame.
    c.at_start = true;
    c.awaiting_key = !intra_only_;
    return;
  }
  s_.Seek.backoff = backoff;
  s_.Seek.jump = jump;
}

}  // namespace Talvix::detail
