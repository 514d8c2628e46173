/*
 * Turns engine failures into Python exceptions and looks up the engine's result codes for messages
 * and for Python. LoadErrorClasses has to run first, since RaiseError and RaisePictureExpired call
 * through the two raw pointers it fills. For a failure, FactsFor gathers what the engine recorded,
 * RaiseError converts that to Python arguments, and Raise sets the instance it gets back as the
 * current error and throws. All of this except the lookups by code touches Python objects, so the
 * caller must hold the GIL.
 */
#include "Errors.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Talvix/FFMpegFunc.h>
#include <core/ResultCodeTable.h>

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

// error_already_set takes over the error that is pending when it is constructed, so
// PyErr_SetObject has to come first.
[[noreturn]] void Raise(py::object instance) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
  throw py::error_already_set();
}

}  // namespace

void LoadErrorClasses() {
  py::module_ errors = py::module_::import("talvix._errors");
  // release() gives up the reference without dropping it, so the raw pointer keeps its object
  // alive after the temporary is gone.
  g_make_error = py::object(errors.attr("make_error")).release().ptr();
  g_expired_error = py::object(errors.attr("PictureExpiredError")).release().ptr();
}

const char* FailureKindName(Talvix::FailureKind kind) {
  using K = Talvix::FailureKind;
  switch (kind) {
    case K::None: return "None";
    case K::InvalidArgument: return "InvalidArgument";
    case K::CallOutOfOrder: return "CallOutOfOrder";
    case K::Busy: return "Busy";
    case K::NotFound: return "NotFound";
    case K::PermissionDenied: return "PermissionDenied";
    case K::InvalidData: return "InvalidData";
    case K::Unsupported: return "Unsupported";
    case K::NoVideo: return "NoVideo";
    case K::ConnectionRefused: return "ConnectionRefused";
    case K::HostUnreachable: return "HostUnreachable";
    case K::ConnectionLost: return "ConnectionLost";
    case K::TimedOut: return "TimedOut";
    case K::TlsRefused: return "TlsRefused";
    case K::HttpError: return "HttpError";
    case K::LimitExceeded: return "LimitExceeded";
    case K::OutOfMemory: return "OutOfMemory";
    case K::Interrupted: return "Interrupted";
    case K::Internal: return "Internal";
  }
  // Reached only by a value outside the enumerators listed above.
  return "Internal";
}

// The engine keeps only its last failure, so both method and code must match; otherwise another
// call's kind and FFmpeg error would be attached to this one. An AvError of 0 stays empty and
// becomes None in Python.
FailureFacts FactsFor(Talvix::FFMpegFunc& engine, const std::string& method, int code) {
  const Talvix::FailureDetail detail = engine.GetLastFailureDetail();
  FailureFacts facts;
  if (detail.Method != method || detail.Code != code || detail.Kind == Talvix::FailureKind::None)
    return facts;
  facts.kind = FailureKindName(detail.Kind);
  if (detail.AvError != 0) facts.averror = detail.AvError;
  return facts;
}

void RaiseError(ErrorKind kind, const std::string& method, std::optional<int> code,
                const std::string& reason, const FailureFacts& facts) {
  // Tests presence, not value: a code of 0 becomes the int 0, and only an absent code becomes
  // None.
  py::object code_object = code ? py::object(py::int_(*code)) : py::object(py::none());
  py::object averror =
      facts.averror ? py::object(py::int_(*facts.averror)) : py::object(py::none());
  py::object failure_kind = facts.kind ? py::object(py::str(*facts.kind)) : py::object(py::none());
  // The factory returns an exception instance. These six arguments are positional, so their order
  // must match make_error's parameters.
  Raise(py::reinterpret_borrow<py::object>(g_make_error)(KindName(kind), method, code_object,
                                                         reason, averror, failure_kind));
}

void RaisePictureExpired(long long index, const std::string& reason) {
  Raise(py::reinterpret_borrow<py::object>(g_expired_error)("Picture.array", index, reason));
}

std::string DescribeCode(const std::string& method, int code) {
  return Talvix::detail::ResultCodeWords(method, code);
}

std::optional<std::string> CodeName(const std::string& method, int code) {
  const Talvix::detail::ResultCodeRow* row = Talvix::detail::FindResultCode(method, code);
  if (!row) return std::nullopt;
  return std::string(row->name);
}

py::list ResultCodes() {
  py::list rows;
  // Flattens the sets into one list, built anew on each call.
  for (const Talvix::detail::ResultCodeSet& set : Talvix::detail::kResultCodeSets)
    for (const Talvix::detail::ResultCodeRow& row : set)
      rows.append(py::make_tuple(row.code, row.name, row.methods, row.words));
  return rows;
}

}  // namespace talvix_py
