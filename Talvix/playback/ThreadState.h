// The decoding thread's state that outlives one run of the thread: what it holds
// in hand (pictures decoded ahead, a packet not yet sent), where it stands (a seek
// being caught up, the end of the source being drained) and what it shares with
// the host (the latest picture, the wait signal). Prepared with the pipeline and
// released with it; between runs only the host touches it, while no thread runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "playback/LatestPicture.h"
#include "playback/PictureQueue.h"
#include "playback/PictureSignal.h"
#include "playback/TurnDecision.h"

namespace Talvix::detail {

// A seek being carried out: the demuxer was asked to land at seek_point (at or
// before target), and the decoder decodes forward to the first picture at or
// after target.
struct CatchUp {
  bool active = false;
  std::int64_t target = 0;      // ticks of the stream's time base; pictures before it are dropped
  std::int64_t landing = 0;     // a key frame after this is a late landing (the target, or
                                // the stream's start for a restart, whose target takes all)
  std::int64_t seek_point = 0;  // where the demuxer was last asked to land
  std::int64_t backoff = 0;     // how far before target the last re-seek asked
  bool awaiting_key = false;    // video packets before the first key packet are skipped
  bool first_picture_seen = false;
  bool at_start = false;   // no earlier landing exists: accept what comes first
  bool host_seek = false;  // asked for by the host (Seek), not a loop's restart or a
                           // new pipeline's resumption: its target is shown even paused
  // A jump (DecodingLoop::SeekStep): the decoder is drained as soon as every packet
  // the target can be is in, so no picture after it is decoded.
  bool jump = false;
  bool draining = false;        // the jump's end-of-stream marker went in (or is due)
  bool marker_pending = false;  // the marker is still to be sent
  // The earliest presentation time at or after target among the packets sent: the
  // target's, once a packet decoding at or after it is read.
  std::int64_t nearest = INT64_MAX;
};

// Where a new pipeline on a source that played starts: after the last picture the
// host was given (an exact seek), at the start (the source ended, or was read with
// nothing shown), or where the source stands (nothing was read yet).
struct ResumePoint {
  enum class From { Here, Ticks, Start };
  From from = From::Here;
  std::int64_t ticks = 0;  // From::Ticks: the first picture at or after it comes first
};

struct ThreadState {
  // Allocates the queue (decode-ahead depth for files, one picture for large ones
  // and for live sources, which keep a second slot for the newest-picture
  // policy) and attaches the picture buffer; resets where playback stands.
  bool Prepare(bool live, bool one_in_hand, const std::uint8_t* buffer, std::size_t bytes);
  // Drops everything held; the buffer is detached first, so no copy reads it after.
  void Release() noexcept;
  // Where a next pipeline on the same source starts, judged from this one's state;
  // `held`: the last picture announced is not acknowledged, so it comes again.
  // `spare_waiting`: the last picture shown went into the second buffer and waits
  // there (the host holds the one before it, or none).
  ResumePoint WhereToResume(bool held, bool spare_waiting = false) const noexcept;

  PictureQueue Queue;
  // A live source's pipeline: the queue has the second slot.
  bool Live = false;
  // The thread's packet (Impl::pPacket) holds a packet read and not yet taken by
  // the decoder.
  bool PacketPending = false;
  SourcePhase Phase = SourcePhase::Reading;
  bool DrainPending = false;  // the end-of-stream marker is still to be sent
  CatchUp Seek;
  bool FrontIsSeekTarget = false;  // the queue's oldest picture ends a seek (a host's seek:
                                   // shown while paused)
  bool RestartPending = false;     // the source ended unlooped: the next run starts over
  ResumePoint Resume;              // where this pipeline starts; taken like a seek
  bool Ran = false;                // a run of the thread read this pipeline's source
  bool Announced = false;          // this pipeline has announced a picture
  // The pass now playing began at the source's start (a new pipeline, a loop, a
  // start after the end), not at a host's seek, and whether the decoder has given
  // a picture since: a pass from the start that ends without one shows the source
  // has none to give, and looped it would be rewound for ever.
  bool PassFromStart = true;
  bool PassDecoded = false;
  // This pass's end is already recorded as a failure (a read that broke off).
  bool EndFailed = false;
  // The last shown picture's time in ticks (INT64_MIN: none since the last seek)
  // and its duration: a picture without a timestamp of its own is placed after it.
  std::int64_t LastShownTicks = INT64_MIN;
  std::int64_t LastShownDuration = 0;
  // The picture shown before it (INT64_MIN: none): the host's while the last one
  // waits in the second buffer.
  std::int64_t PreviousShownTicks = INT64_MIN;
  // A jump's target was shown from a drained decoder: nothing can be decoded after
  // it until playback is caught up again from its key frame.
  bool DrainedAtTarget = false;
  // Pictures shown since the last host seek's target (-1: none since the pipeline
  // began, or playback moved by other means): what tells a jump from a seek that
  // plays on.
  int ShownSinceHostTarget = -1;
  // The source's SourceTraits::local, copied by StartThread before the thread
  // exists, for stop requests from any host thread.
  std::atomic<bool> ReadsLocally{false};

  LatestPicture Latest;
  PictureSignal Signal;
};

}  // namespace Talvix::detail
