// FFmpeg's log lines, per object (SetLogCallback). av_log_set_callback is
// process-wide, so one router is installed once; it hands each line to the object
// whose format or codec context logged it (their `opaque` names the object's
// route), or, for lines of a context that names none (a protocol's, say), to the
// object this thread is working for (an OpenFile, the decoding thread). Lines of
// no object go to FFmpeg's default callback, as before.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <mutex>

#include "FFMpegFunc.h"

namespace Talvix::detail {

class LogRoute {
 public:
  LogRoute() = default;
  LogRoute(const LogRoute&) = delete;
  LogRoute& operator=(const LogRoute&) = delete;
  // Unregisters and waits for a line being delivered.
  ~LogRoute();

  // nullptr: the object's lines go to FFmpeg's default callback again. Once this
  // returns, the previous callback is no longer called.
  void Set(LogCallback callback, void* user);
  // What a context's `opaque` holds to name this route.
  void* Token() noexcept { return this; }

  // The process-wide callback (installed by the first Set with a callback).
  static void Route(void* avcl, int level, const char* fmt, va_list args);

 private:
  // Formats one piece of a line (FFmpeg logs some lines in pieces) and hands
  // whole lines to the callback. With mutex_ held.
  void Deliver(void* avcl, int level, const char* fmt, va_list args) noexcept;

  std::mutex mutex_;  // guards everything below; held while the callback runs
  LogCallback callback_ = nullptr;
  void* user_ = nullptr;
  int print_prefix_ = 1;  // FFmpeg's "[h264 @ 0x...] " goes before each line
  int line_level_ = 0;
  std::size_t used_ = 0;
  char line_[1024] = {};
};

// Lines FFmpeg logs on this thread with a context that names no route are this
// route's while the scope lasts (nested scopes restore the outer one).
class LogThreadScope {
 public:
  explicit LogThreadScope(LogRoute& route) noexcept;
  ~LogThreadScope();
  LogThreadScope(const LogThreadScope&) = delete;
  LogThreadScope& operator=(const LogThreadScope&) = delete;

 private:
  LogRoute* outer_;
};

}  // namespace Talvix::detail
