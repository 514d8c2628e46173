/*
 * Counts live sessions, sends the engine's log lines to the session's own LogLines, and lets the
 * last reference go without the GIL.
 */
#include "Session.h"

#include <Python.h>

namespace talvix_py {
namespace {
std::atomic<long> g_live_sessions{0};
}

Session::Session() {
  g_live_sessions.fetch_add(1, std::memory_order_relaxed);
  engine.SetLogCallback(&LogLines::Receive, &log);
}

Session::~Session() { g_live_sessions.fetch_sub(1, std::memory_order_relaxed); }

long Session::LiveCount() noexcept { return g_live_sessions.load(std::memory_order_relaxed); }

GilRelease::GilRelease() noexcept {
  // `state_` stays null when nothing was released, so the destructor takes back only what was
  // given up.
  if (PyGILState_Check() && !_Py_IsFinalizing()) state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() {
  if (state_) PyEval_RestoreThread(state_);
}

void DropSession(std::shared_ptr<Session>& session) noexcept {
  if (!session) return;
  // Every reference is taken and dropped under the GIL, so use_count is stable.
  if (session.use_count() == 1) {
    GilRelease nogil;
    session.reset();
  } else {
    session.reset();
  }
}

}  // namespace talvix_py
