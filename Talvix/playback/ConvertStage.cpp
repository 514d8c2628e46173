#include "playback/ConvertStage.h"

#include <pthread.h>

#include "core/FfmpegApi.h"

extern "C" {
#include <libavutil/cpu.h>
}

namespace Talvix::detail {
namespace {

// Linux keeps 15 characters of a thread name.
constexpr const char* kStageThreadName = "TalvixConvert";
// On one core there is nothing to overlap: a thread more would only add hand-overs.
constexpr int kMinCores = 2;

}  // namespace

ConvertStage::~ConvertStage() { Stop(); }

bool ConvertStage::WorthwhileFor(bool live_source) noexcept {
  return !live_source && av_cpu_count() >= kMinCores;
}

bool ConvertStage::Show(AVFrame* frame, double ts) {
  WaitIdle();
  if (!slot_) {
    slot_.reset(av_frame_alloc());
    if (!slot_) return false;
  }
  if (!thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      quit_ = false;
    }
    try {
      thread_ = std::thread(&ConvertStage::Run, this);
    } catch (...) {
      return false;
    }
  }
  // The slot is ours while no picture is pending: the stage's last access to it came
  // before it cleared pending_ under the mutex.
  av_frame_move_ref(slot_.get(), frame);
  slot_ts_ = ts;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    busy_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_one();
  return true;
}

void ConvertStage::WaitIdle() {
  if (!busy_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !pending_; });
}

void ConvertStage::Stop() noexcept {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ConvertStage::Run() {
  pthread_setname_np(pthread_self(), kStageThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return pending_ || quit_; });
    if (!pending_) return;  // quit with nothing left to show
    lock.unlock();
    show_(owner_, slot_.get(), slot_ts_);
    av_frame_unref(slot_.get());
    lock.lock();
    pending_ = false;
    busy_.store(false, std::memory_order_release);
    idle_.notify_all();
  }
}

}  // namespace Talvix::detail
