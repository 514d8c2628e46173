#include "Errors.h"

#include <pybind11/pybind11.h>

#include <Talvix/FFMpegFunc.h>

namespace py = pybind11;

namespace talvix_py {
namespace {

// Borrowed for the life of the process: the module is never unloaded, and a
// static py::object would be released after the interpreter is gone.
PyObject* g_make_error = nullptr;
PyObject* g_expired_error = nullptr;

const char* KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Open: return "open";
    case ErrorKind::Stream: return "stream";
    case ErrorKind::Playback: return "playback";
  }
  return "playback";
}

[[noreturn]] void Raise(py::object instance) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
  throw py::error_already_set();
}

}  // namespace

void LoadErrorClasses() {
  py::module_ errors = py::module_::import("talvix._errors");
  g_make_error = py::object(errors.attr("make_error")).release().ptr();
  g_expired_error = py::object(errors.attr("PictureExpiredError")).release().ptr();
}

void RaiseError(ErrorKind kind, const std::string& method, std::optional<int> code,
                const std::string& reason) {
  py::object code_object = code ? py::object(py::int_(*code)) : py::object(py::none());
  Raise(py::reinterpret_borrow<py::object>(g_make_error)(KindName(kind), method, code_object,
                                                         reason));
}

void RaisePictureExpired(long long index, const std::string& reason) {
  Raise(py::reinterpret_borrow<py::object>(g_expired_error)("Picture.array", index, reason));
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
