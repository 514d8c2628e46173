/*
 * Wraps a pixel array with its time and index for Python, and builds the NumPy view over a
 * session's buffer. Array() checks a view against the session's current serial before giving out
 * pixels, while size and repr stay readable after expiry.
 */
#include "Picture.h"

#include <cstdio>
#include <string>

#include "Errors.h"

namespace talvix_py {

Picture::Picture(py::array array, double time, std::int64_t index, const Timeline& timeline,
                 const Session* session, std::uint64_t serial, const char* format)
    : array_(std::move(array)),
      time_(time),
      index_(index),
      timeline_(timeline),
      session_(session),
      serial_(serial),
      format_(format) {}

// session_ keeps its null default, so IsView() and Expired() are false and a copy never expires.
Picture::Picture(py::array array, double time, std::int64_t index, const Timeline& timeline,
                 const char* format)
    : array_(std::move(array)), time_(time), index_(index), timeline_(timeline), format_(format) {}

const py::array& Picture::Array() const {
  // Player increments held_serial on a read or seek: a view made at 4 raises once it is 5.
  // ReadView puts 4 back if the stream ended instead.
  if (Expired())
    RaisePictureExpired(index_,
                        "picture " + std::to_string(index_) +
                            " was replaced in the player's buffer when the next picture was "
                            "asked for; keep picture.array.copy() to hold on to a picture");
  return array_;
}

// Reads array_ directly, since Array() would raise on an expired view and break Repr() too.
int Picture::Width() const { return static_cast<int>(array_.shape(1)); }
int Picture::Height() const { return static_cast<int>(array_.shape(0)); }

py::str Picture::Repr() const {
  char text[200];
  const std::optional<std::int64_t> frame = Frame();
  char frame_text[32] = "";
  if (frame)
    std::snprintf(frame_text, sizeof frame_text, " frame=%lld", static_cast<long long>(*frame));
  std::snprintf(text, sizeof text, "<talvix.Picture index=%lld%s time=%.6f %dx%d %s%s>",
                static_cast<long long>(index_), frame_text, time_, Width(), Height(), format_,
                !IsView()   ? " (copy)"
                : Expired() ? " (expired)"
                            : "");
  return py::str(text);
}

py::array ViewArray(std::uint8_t* data, int width, int height, int channels, py::handle owner) {
  const auto w = static_cast<py::ssize_t>(width);
  const auto h = static_cast<py::ssize_t>(height);
  const auto c = static_cast<py::ssize_t>(channels);
  // Strides are in bytes: 640x480 with 3 channels gives 1920, 3, 1. Passing a base makes pybind11
  // reference data instead of copying it.
  return py::array(py::dtype::of<std::uint8_t>(), {h, w, c}, {w * c, c, py::ssize_t{1}}, data,
                   owner);
}

}  // namespace talvix_py
