// FFmpeg's log lines about one session, held until a Python thread forwards them
// to the "talvix" logger. The engine delivers them from any of its threads while
// it holds its own locks, so receiving them must never wait for the GIL.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace talvix_py {

class LogLines {
 public:
  // The engine's LogCallback; `user` is the LogLines.
  static void Receive(void* user, int level, const char* line) noexcept;

  // True when lines wait (a relaxed look, for the per-picture check).
  bool Pending() const noexcept { return pending_.load(std::memory_order_relaxed); }
  // The lines received since the last call, oldest first, and how many were
  // dropped because too many came in between.
  std::vector<std::pair<int, std::string>> Take(std::size_t* dropped);

 private:
  static constexpr std::size_t kMaxHeld = 256;
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
  std::size_t dropped_ = 0;
  std::atomic<bool> pending_{false};
};

}  // namespace talvix_py
