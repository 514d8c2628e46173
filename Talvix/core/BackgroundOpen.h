// OpenFileAsync: the open of a source on a thread of the engine's own, so that a
// host with many cameras never waits for one of them, and, with reconnection
// on, the open that keeps trying until a camera that is down answers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "FFMpegFunc.h"

namespace Talvix::detail {

class Source;
struct Diagnostics;

class BackgroundOpen {
 public:
  // `finished` is FileOpenStatus, set when an open this object runs has ended.
  BackgroundOpen(Source& source, Diagnostics& diag, Flag& finished) noexcept
      : source_(source), diag_(diag), finished_(finished) {}
  // Ends a running open first (Cancel).
  ~BackgroundOpen();
  BackgroundOpen(const BackgroundOpen&) = delete;
  BackgroundOpen& operator=(const BackgroundOpen&) = delete;

  // OpenFileAsync: kOk once the open runs; kBusy while a source is open or being
  // opened, kOpenFailed without a source, each recorded in the diagnostics.
  int Start(const char* file);
  // Ends a running open at once (its network calls and its wait between
  // attempts give up) and joins its thread; what it had opened stays for the
  // caller to close. The state is Closed afterwards. Host threads only.
  void Cancel() noexcept;

  // The open runs (or waits to try again): the source's format context is its
  // thread's until this reads false (acquire), so no host call may touch it.
  bool Running() const noexcept {
    return state_.load(std::memory_order_acquire) == static_cast<int>(OpenState::Opening);
  }
  // Running, and at least one attempt has failed: a camera that is down.
  bool Retrying() const noexcept {
    return Running() && failed_attempts_.load(std::memory_order_relaxed) > 0;
  }
  // GetOpenState's answer as far as this object knows it: Opening, Failed, Open
  // (its open succeeded), or Closed (none ran since the last close).
  OpenStatus Status() const;

 private:
  void Run(const std::string& file);
  void Finish(OpenState state) noexcept;

  Source& source_;
  Diagnostics& diag_;
  Flag& finished_;
  // Serialises Start and Cancel (host threads); the open's thread never takes it.
  std::mutex control_;
  std::thread worker_;
  // An OpenState. Opening is written by Start before the thread exists; Open or
  // Failed by the thread as its last write of the source (release), read with
  // acquire by the host calls that then use the source.
  std::atomic<int> state_{static_cast<int>(OpenState::Closed)};
  std::atomic<int> failed_attempts_{0};
  // The last failed attempt's code and words, written by the thread, read by any.
  mutable std::mutex status_mutex_;
  int last_code_ = 0;
  std::string last_reason_;
};

}  // namespace Talvix::detail
