// The catch-all result convention: no exception leaves a public method; a failure
// escaping the body, or a handle that is missing when the body needs it, yields the
// method's sentinel (kTrapped, 0.0 or nullptr).
#pragma once

#include <utility>

namespace Talvix::detail {

// Thrown by Require for a handle the method needs but does not have.
struct MissingHandle {};

template <class T>
T& Require(T& handle) {
  if (!handle) throw MissingHandle{};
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
