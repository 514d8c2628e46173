#include "playback/ThreadState.h"

namespace Talvix::detail {
namespace {
// Synchronized playback of a file decodes this many pictures ahead of the host,
// so the decoder keeps being fed during every hand-over instead of running dry.
constexpr int kDecodeAheadDepth = 4;
}  // namespace

bool ThreadState::Prepare(bool live, bool one_in_hand, const std::uint8_t* buffer,
                          std::size_t bytes) {
  Release();
  // A live source shows each picture as soon as the host acknowledged the last:
  // one picture in hand, no decoding ahead (it would only add latency). Under
  // LiveLatency::Newest its second slot takes the next picture decoded while the
  // host holds one, which then replaces the one in hand.
  const bool ok = live ? Queue.Allocate(2, 1) : Queue.Allocate(one_in_hand ? 1 : kDecodeAheadDepth);
  if (!ok) return false;
  Live = live;
  Latest.Attach(buffer, bytes);
  return true;
}

void ThreadState::Release() noexcept {
  Latest.Attach(nullptr, 0);
  Queue.Release();
  Live = false;
  PacketPending = false;
  Phase = SourcePhase::Reading;
  DrainPending = false;
  Seek = CatchUp{};
  FrontIsSeekTarget = false;
  RestartPending = false;
  Resume = ResumePoint{};
  Ran = false;
  Announced = false;
  PassFromStart = true;
  PassDecoded = false;
  EndFailed = false;
  LastShownTicks = INT64_MIN;
  LastShownDuration = 0;
  PreviousShownTicks = INT64_MIN;
  DrainedAtTarget = false;
  ShownSinceHostTarget = -1;
}

ResumePoint ThreadState::WhereToResume(bool held, bool spare_waiting) const noexcept {
  using From = ResumePoint::From;
  // Not taken yet: this pipeline never moved the source.
  if (Resume.from != From::Here) return Resume;
  if (RestartPending) return {From::Start, 0};
  // A seek being caught up, or caught up and its target not shown yet: its target
  // (INT64_MIN: a restart, whose target is the first picture).
  if (Seek.active || FrontIsSeekTarget)
    return Seek.target == INT64_MIN ? ResumePoint{From::Start, 0}
                                    : ResumePoint{From::Ticks, Seek.target};
  // The last picture shown waits in the second buffer: the host has not seen it,
  // and holds the one before it (if any).
  if (spare_waiting && LastShownTicks != INT64_MIN)
    return held && PreviousShownTicks != INT64_MIN ? ResumePoint{From::Ticks, PreviousShownTicks}
                                                   : ResumePoint{From::Ticks, LastShownTicks};
  if (Announced && LastShownTicks != INT64_MIN)
    return {From::Ticks, held ? LastShownTicks : LastShownTicks + 1};
  // Read ahead with nothing shown: the source is somewhere no picture says.
  if (Ran) return {From::Start, 0};
  return {};
}

}  // namespace Talvix::detail
