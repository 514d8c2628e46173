// OpenFileAsync's thread: OpenFile's attempts, and with reconnection on the same
// growing waits between them as a reconnection has, each ended at once by a
// close.
#include "core/BackgroundOpen.h"

#include <pthread.h>

#include <optional>
#include <utility>

#include "core/Diagnostics.h"
#include "core/FlagWait.h"
#include "core/OpenPolicy.h"
#include "core/Reconnect.h"
#include "core/Source.h"

namespace Talvix::detail {
namespace {

// At most 15 characters (the kernel's limit), as the decoding thread's.
constexpr const char* kThreadName = "TalvixOpener";

}  // namespace

BackgroundOpen::~BackgroundOpen() { Cancel(); }

int BackgroundOpen::Start(const char* file) {
  constexpr const char* kMethod = "OpenFileAsync";
  std::lock_guard<std::mutex> lock(control_);
  if (Running()) return diag_.Fail(kMethod, kBusy, "a source is being opened (CloseFile first)");
  if (diag_.Info.SourceOpen())
    return diag_.Fail(kMethod, kBusy, "a source is already open (CloseFile first)");
  if (!file) return diag_.Fail(kMethod, kOpenFailed, "no source given (nullptr)");
  // An earlier open's thread has ended by now (its state is no longer Opening).
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> status(status_mutex_);
    last_code_ = 0;
    last_reason_.clear();
  }
  failed_attempts_.store(0, std::memory_order_relaxed);
  source_.OpenCancel.store(false, std::memory_order_relaxed);
  state_.store(static_cast<int>(OpenState::Opening), std::memory_order_release);
  try {
    worker_ = std::thread([this, path = std::string(file)] { Run(path); });
  } catch (...) {
    state_.store(static_cast<int>(OpenState::Closed), std::memory_order_release);
    throw;
  }
  return kOk;
}

void BackgroundOpen::Run(const std::string& file) {
  pthread_setname_np(pthread_self(), kThreadName);
  // Only a network source can come later; a missing file stays missing.
  const bool may_retry = ClassifySource(file).network;
  std::optional<Backoff> backoff;
  for (bool retry = false;; retry = true) {
    // FileOpenStatus is set once, when the whole open has ended.
    Flag attempt_done{false};
    std::string why;
    const int r = source_.Open(file.c_str(), diag_, attempt_done, retry, &why);
    if (r == kOk) return Finish(OpenState::Open);
    {
      std::lock_guard<std::mutex> status(status_mutex_);
      last_code_ = r;
      last_reason_ = std::move(why);
    }
    failed_attempts_.fetch_add(1, std::memory_order_relaxed);
    if (source_.OpenCancel.load(std::memory_order_relaxed)) return Finish(OpenState::Failed);
    // Read at each failure, as a reconnection does; kBusy: another open won.
    const int max_backoff_ms = source_.Reconnect.MaxBackoffMs.load(std::memory_order_relaxed);
    if (!may_retry || max_backoff_ms <= 0 || r == kBusy) return Finish(OpenState::Failed);
    if (!backoff) backoff.emplace(max_backoff_ms);
    const int wait_ms = backoff->Next();
    if (WaitForFlag(source_.OpenCancel, true, wait_ms, wait_ms)) return Finish(OpenState::Failed);
  }
}

void BackgroundOpen::Finish(OpenState state) noexcept {
  state_.store(static_cast<int>(state), std::memory_order_release);
  finished_.store(true, std::memory_order_release);
}

void BackgroundOpen::Cancel() noexcept {
  std::lock_guard<std::mutex> lock(control_);
  // Only an open of ours is cut short: an OpenFile another thread runs is waited
  // for by the caller, as ever.
  if (Running()) source_.OpenCancel.store(true, std::memory_order_relaxed);
  if (worker_.joinable()) worker_.join();
  source_.OpenCancel.store(false, std::memory_order_relaxed);
  state_.store(static_cast<int>(OpenState::Closed), std::memory_order_release);
  failed_attempts_.store(0, std::memory_order_relaxed);
  std::lock_guard<std::mutex> status(status_mutex_);
  last_code_ = 0;
  last_reason_.clear();
}

OpenStatus BackgroundOpen::Status() const {
  OpenStatus s;
  s.State = static_cast<OpenState>(state_.load(std::memory_order_acquire));
  s.FailedAttempts = failed_attempts_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> status(status_mutex_);
  s.Code = last_code_;
  s.Reason = last_reason_;
  return s;
}

}  // namespace Talvix::detail
