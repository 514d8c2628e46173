// Reopening a live network source that failed (SetReconnect): the setting, the
// growing wait between attempts, the count, and the mode the FFmpeg interrupt
// callback answers while a reopen runs.
#pragma once

#include <atomic>
#include <string>

namespace Talvix {
class Flag;
}

namespace Talvix::detail {

class Source;
class Pipeline;
struct Diagnostics;

// The waits between reopen attempts: 100 ms, then twice as long each time, up to
// the longest the host allows.
class Backoff {
 public:
  static constexpr int kFirstMs = 100;
  explicit Backoff(int max_ms) noexcept : max_ms_(max_ms) {}
  // The wait before the next attempt.
  int Next() noexcept {
    const int wait = next_ms_ < max_ms_ ? next_ms_ : max_ms_;
    if (next_ms_ < max_ms_) next_ms_ = next_ms_ > max_ms_ / 2 ? max_ms_ : next_ms_ * 2;
    return wait;
  }

 private:
  int max_ms_;
  int next_ms_ = kFirstMs;
};

// How the interrupt callback treats the object's network calls.
enum class IoMode : int {
  Playing = 0,     // only a forced stop (AbortIo) interrupts: a read a graceful stop
                   // lets finish keeps the session intact
  Reopening = 1,   // any stop interrupts: a reopen has no session to keep
  Discarding = 2,  // everything is interrupted: the failed session's close must not wait
};

struct ReconnectState {
  // SetReconnect's setting: the longest wait between attempts; 0: off. Host
  // writes, the thread reads at each failure: relaxed.
  std::atomic<int> MaxBackoffMs{0};
  // Reopens since OpenFile. Written by the thread (and OpenFile), read by any.
  std::atomic<int> Count{0};
  std::atomic<int> Mode{static_cast<int>(IoMode::Playing)};
  // The source as the host named it; written by OpenFile while no thread runs,
  // read by the thread (ordered by the thread's creation).
  std::string Source;

  IoMode CurrentMode() const noexcept {
    return static_cast<IoMode>(Mode.load(std::memory_order_relaxed));
  }
  void SetMode(IoMode mode) noexcept {
    Mode.store(static_cast<int>(mode), std::memory_order_relaxed);
  }
};

// Asked by the decoding thread when a read failed (FFmpeg's `read_error`) for a
// reason other than a stop: true when reading may go on, false when the failure
// is the end. With reconnection on, a live network source is reopened, with
// growing waits, until that works (true; the source's format context, the
// decoder and the stream index may then be new: the thread reads them again) or
// `stop` is raised (true too: a stop is not the end, and the next run's first
// read fails again). `state` is the object's PlaybackState.
bool RecoverLiveSource(Source& source, Pipeline& pipeline, Diagnostics& diag, const Flag& stop,
                       std::atomic<int>& state, int read_error);
// SetReconnect.
int SetReconnect(ReconnectState& reconnect, Diagnostics& diag, int max_backoff_ms);

}  // namespace Talvix::detail
