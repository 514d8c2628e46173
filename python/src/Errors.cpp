#include "Errors.h"

#include <pybind11/pybind11.h>

#include <Talvix/FFMpegFunc.h>

namespace py = pybind11;

namespace talvix_py {
namespace {

// Borrowed for the life of the process: the module is never unloaded, and a
// static py::object would be released after the interpreter is gone.
PyObject* g_open_error = nullptr;
PyObject* g_stream_error = nullptr;
PyObject* g_playback_error = nullptr;
PyObject* g_expired_error = nullptr;

PyObject* Class(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Open: return g_open_error;
    case ErrorKind::Stream: return g_stream_error;
    case ErrorKind::Playback: return g_playback_error;
  }
  return g_playback_error;
}

[[noreturn]] void Raise(PyObject* cls, py::object instance) {
  PyErr_SetObject(cls, instance.ptr());
  throw py::error_already_set();
}

}  // namespace

void LoadErrorClasses() {
  py::module_ errors = py::module_::import("talvix._errors");
  g_open_error = py::object(errors.attr("OpenError")).release().ptr();
  g_stream_error = py::object(errors.attr("StreamError")).release().ptr();
  g_playback_error = py::object(errors.attr("PlaybackError")).release().ptr();
  g_expired_error = py::object(errors.attr("PictureExpiredError")).release().ptr();
}

void RaiseEngineError(ErrorKind kind, const std::string& method, int code,
                      const std::string& reason) {
  PyObject* cls = Class(kind);
  Raise(cls, py::reinterpret_borrow<py::object>(cls)(method, code, reason));
}

void RaisePictureExpired(long long index, const std::string& reason) {
  Raise(g_expired_error,
        py::reinterpret_borrow<py::object>(g_expired_error)("Picture.array", index, reason));
}

std::string DescribeCode(const std::string& method, int code) {
  if (code == Talvix::kTrapped) return "the engine trapped a failure (or a handle it needs is missing)";
  if (method == "OpenFile") {
    if (code == Talvix::kOpenFailed)
      return "cannot open the source (missing, unreadable, not media, or the server did not answer)";
    if (code == Talvix::kStreamInfoFailed) return "the source opened but its stream information is unreadable";
    if (code == Talvix::kBusy) return "a source is already open";
  } else if (method == "StartStreaming") {
    if (code == Talvix::kNoVideoStream) return "the source has no video stream";
    if (code == Talvix::kInvalidVideoSize) return "the video stream's picture size is not positive";
    if (code == Talvix::kDecoderOpenFailed) return "no decoder for the video stream, or it would not open";
    if (code == Talvix::kBufferSizeFailed) return "the output picture size is refused";
    if (code == Talvix::kParametersFailed) return "the stream's parameters do not fit the decoder";
    if (code == Talvix::kBusy) return "a pipeline is already prepared";
  } else if (method == "StartThread") {
    if (code == Talvix::kTimedOut) return "the decoding thread did not start in time";
    if (code == Talvix::kNotPrepared) return "no prepared pipeline";
    if (code == Talvix::kBusy) return "a decoding thread is already running";
  } else if (method == "StopThread") {
    if (code == Talvix::kTimedOut) return "the decoding thread did not stop in time";
  }
  return "failed";
}

}  // namespace talvix_py
