// One source opened for Python: the engine object and what serialises the calls
// that may not overlap. Shared (std::shared_ptr) by the Player, by every NumPy
// array that views the picture buffer, and by a wait in progress, so the buffer
// and the engine outlive the last of them even when the player is closed first.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <Talvix/FFMpegFunc.h>

#include "LogLines.h"

struct _ts;  // CPython's PyThreadState

namespace talvix_py {

class Session {
 public:
  Session();
  // The engine's destructor stops and joins the decoding thread, then releases the
  // pipeline and the source.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Declared before the engine, so it outlives it: the engine delivers log lines
  // to it until its destructor has unregistered them.
  LogLines log;
  Talvix::FFMpegFunc engine;
  // Held around StartThread/StopThread/Seek restarts: two Python threads (one
  // iterating, one seeking) must not start or stop the decoding thread at once,
  // and a wait that sees the thread stopped checks again under it, so a restart
  // in progress is not taken for the end of the source.
  std::mutex control;
  // Set once by close(): a wait in another Python thread ends instead of waiting
  // for a picture that will not come.
  std::atomic<bool> closed{false};
  // Serial of the picture the host holds (synchronized mode): a Picture made for
  // another serial has been replaced in the buffer. Read and written under the GIL.
  std::uint64_t held_serial = 0;

  // Sessions alive in this process (the tests watch it fall to zero).
  static long LiveCount() noexcept;
};

// Releases the GIL for its scope when this thread holds it and the interpreter is
// not finalizing (then other threads can no longer take the GIL back safely, and
// nothing else runs anyway). For teardown paths that may run from a destructor.
class GilRelease {
 public:
  GilRelease() noexcept;
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  ::_ts* state_ = nullptr;
};

// Drops one reference; when it is the last, the engine is released with the GIL
// released (it joins a thread and closes a source, which may take a few ms).
void DropSession(std::shared_ptr<Session>& session) noexcept;

}  // namespace talvix_py
