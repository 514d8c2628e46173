/*
 * Holds log lines under a mutex between the engine's threads and a Python one: Receive trims and
 * appends, Take swaps the whole batch out and resets the drop count.
 */
#include "LogLines.h"

#include <cstring>

namespace talvix_py {

void LogLines::Receive(void* user, int level, const char* line) noexcept {
  auto* self = static_cast<LogLines*>(user);
  try {
    std::size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    // With 256 lines held, the 257th is only counted: the oldest stay and memory is bounded.
    if (self->lines_.size() >= kMaxHeld) {
      ++self->dropped_;
    } else {
      self->lines_.emplace_back(level, std::string(line, n));
    }
    self->pending_.store(true, std::memory_order_relaxed);
  } catch (...) {
    // Out of memory: the line is lost, playback goes on.
  }
}

std::vector<std::pair<int, std::string>> LogLines::Take(std::size_t* dropped) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<int, std::string>> taken;
  taken.swap(lines_);
  *dropped = dropped_;
  dropped_ = 0;
  pending_.store(false, std::memory_order_relaxed);
  return taken;
}

}  // namespace talvix_py
