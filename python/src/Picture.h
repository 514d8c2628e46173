// The picture handed to Python: its BGR array, its time and its index.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "Session.h"
#include "Timeline.h"

namespace talvix_py {

namespace py = pybind11;

// The base object of every NumPy array that views a session's picture buffer.
// It holds the session, so the buffer stays allocated while any view (or any
// array derived from one) exists, whatever the player does meanwhile.
struct PictureBuffer {
  std::shared_ptr<Session> session;
  ~PictureBuffer() { DropSession(session); }
};

class Picture {
 public:
  // A view of the session's buffer, current while the session's held_serial is
  // `serial`. `session` is kept alive by `array`'s base.
  Picture(py::array array, double time, std::int64_t index, const Timeline& timeline,
          const Session* session, std::uint64_t serial, const char* format = "BGR");
  // A picture with an array of its own (a copy).
  Picture(py::array array, double time, std::int64_t index, const Timeline& timeline,
          const char* format = "BGR");

  // The array; raises PictureExpiredError once a view's picture was replaced.
  const py::array& Array() const;
  double Time() const { return time_; }
  std::int64_t Index() const { return index_; }
  // Seconds from the stream's first picture, and the picture's number from it.
  double Position() const { return timeline_.Position(time_); }
  std::optional<std::int64_t> Frame() const { return timeline_.Frame(time_); }
  int Width() const;
  int Height() const;
  bool IsView() const { return session_ != nullptr; }
  bool Expired() const { return session_ && session_->held_serial != serial_; }
  py::str Repr() const;

 private:
  py::array array_;
  double time_;
  std::int64_t index_;
  Timeline timeline_;
  const Session* session_ = nullptr;
  std::uint64_t serial_ = 0;
  const char* format_;  // the channels' name in repr(): "BGR", "RGB", "GRAY", "BGRA", "RGBA"
};

// An H x W x channels uint8 array over `data` (packed rows) whose base object is
// `owner`.
py::array ViewArray(std::uint8_t* data, int width, int height, int channels, py::handle owner);

}  // namespace talvix_py
