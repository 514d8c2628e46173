#include "playback/ThreadState.h"

namespace Talvix::detail {
namespace {
// Synchronized playback of a file decodes this many pictures ahead of the host,
// so the decoder keeps being fed during every hand-over instead of running dry.
constexpr int kDecodeAheadDepth = 4;
}  // namespace

bool ThreadState::Prepare(bool live, const std::uint8_t* buffer, std::size_t bytes) {
  Release();
  // A live source shows each picture as soon as the host acknowledged the last:
  // one picture in hand, no decoding ahead (it would only add latency).
  if (!Queue.Allocate(live ? 1 : kDecodeAheadDepth)) return false;
  Latest.Attach(buffer, bytes);
  return true;
}

void ThreadState::Release() noexcept {
  Latest.Attach(nullptr, 0);
  Queue.Release();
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
