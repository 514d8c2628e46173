// The catch-all result convention: no exception leaves a public method; a failure
// escaping the body, or a handle that is missing when the body needs it, yields the
// method's sentinel (kTrapped, 0.0 or nullptr). The integer methods use
// GuardMethod (core/FailureLog.h), which also records the failure in words.
#pragma once

#include <new>
#include <utility>

namespace Talvix::detail {

// Thrown by Require for a handle the method needs but does not have: a call out
// of order (no source open, no pipeline prepared), not an allocation failure.
struct MissingHandle {
  const char* what = "a handle the call needs is missing";
};

template <class T>
T& Require(T& handle, const char* what = MissingHandle{}.what) {
  if (!handle) throw MissingHandle{what};
  return handle;
}

// For the result of an allocation: a null result is std::bad_alloc, answered as
// "out of memory", never mistaken for a call out of order.
template <class T>
T& RequireAllocated(T& handle) {
  if (!handle) throw std::bad_alloc();
  return handle;
}

template <class R, class F>
R GuardResult(R sentinel, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return sentinel;
  }
}

}  // namespace Talvix::detail
