// Failures reach Python as talvix.Error subclasses (defined in talvix/_errors.py)
// carrying the engine method, its result code and the reason in words.
#pragma once

#include <string>

namespace talvix_py {

enum class ErrorKind {
  Open,      // talvix.OpenError: OpenFile
  Stream,    // talvix.StreamError: StartStreaming
  Playback,  // talvix.PlaybackError: the decoding thread and its controls
};

// Looks the exception classes up once; called at module import.
void LoadErrorClasses();

// Sets the Python error and throws pybind11::error_already_set.
[[noreturn]] void RaiseEngineError(ErrorKind kind, const std::string& method, int code,
                                   const std::string& reason);
// talvix.PictureExpiredError for a picture replaced in the buffer.
[[noreturn]] void RaisePictureExpired(long long index, const std::string& reason);

// The meaning of a result code of `method`, as the public header documents it.
std::string DescribeCode(const std::string& method, int code);

}  // namespace talvix_py
