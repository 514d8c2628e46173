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
  Announced = false;
  LastShownTicks = INT64_MIN;
  LastShownDuration = 0;
}

}  // namespace Talvix::detail
