// The object's lifetime: construction, the process-wide set-up, and a destructor
// that releases whatever the host left behind.
#include <cstdlib>
#include <mutex>

#include "FFMpegFunc.h"
#include "core/FfmpegApi.h"
#include "core/PlayerImpl.h"
#include "core/ResultGuard.h"

namespace Talvix {

FFMpegFunc::FFMpegFunc() : d_(std::make_unique<Impl>(*this)) {}

FFMpegFunc::~FFMpegFunc() {
  Impl& d = *d_;
  // An OpenFile running on another thread gives up at its next interrupt check,
  // whatever it has cleared at its start.
  d.Bounds.Abandon();
  // The thread reads every handle until it has stopped: stop and join it before
  // any reset(). AbortIo makes a network read it is blocked in give up.
  d.RequestStop();
  d.JoinThread();
  // An OpenFile still running on another thread holds OpenMutex; AbortIo cuts its
  // network waits short.
  std::lock_guard<std::mutex> lock(d.OpenMutex);
  d.ReleasePipeline();
  d.pFormatCtx.reset();
}

int FFMpegFunc::Init() {
  return detail::GuardResult(kTrapped, [] {
    // Format and codec registration is implicit since FFmpeg 4; the network
    // layer still wants its one-time set-up. Its result is deliberately ignored:
    // local files play without it.
    avformat_network_init();
    detail::LimitSingleAllocations();
    return kOk;
  });
}

void* FFMpegFunc::av_malloc(std::size_t size) noexcept { return std::malloc(size); }
void FFMpegFunc::av_free(void* ptr) noexcept { std::free(ptr); }

}  // namespace Talvix
