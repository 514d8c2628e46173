// Failures reach Python as talvix.Error subclasses (made by talvix/_errors.py,
// which also joins them with the builtin exception of their cause) carrying the
// engine method, its result code and the reason in words.
#pragma once

#include <pybind11/pytypes.h>

#include <optional>
#include <string>

namespace Talvix {
class FFMpegFunc;
}

namespace talvix_py {

// What the engine recorded of a failure beside its words: the kind's name
// ("NotFound") and FFmpeg's error; each none when the engine recorded none for it.
struct FailureFacts {
  std::optional<std::string> kind;
  std::optional<int> averror;
};
// The facts of the engine's last failure, when it is `method`'s `code`.
FailureFacts FactsFor(Talvix::FFMpegFunc& engine, const std::string& method, int code);

enum class ErrorKind {
  Open,      // talvix.OpenError: OpenFile
  Stream,    // talvix.StreamError: StartStreaming
  Playback,  // talvix.PlaybackError: the decoding thread, its waits and controls
};

// Looks the exception factory and classes up once; called at module import.
void LoadErrorClasses();

// Sets the Python error and throws pybind11::error_already_set. `code` is the
// engine method's result (none for a failure that is not an engine result).
[[noreturn]] void RaiseError(ErrorKind kind, const std::string& method, std::optional<int> code,
                             const std::string& reason, const FailureFacts& facts = {});
[[noreturn]] inline void RaiseEngineError(ErrorKind kind, const std::string& method, int code,
                                          const std::string& reason,
                                          const FailureFacts& facts = {}) {
  RaiseError(kind, method, code, reason, facts);
}
// talvix.PictureExpiredError for a picture replaced in the buffer.
[[noreturn]] void RaisePictureExpired(long long index, const std::string& reason);

// The meaning of a result code of `method`, from the engine's table of codes.
std::string DescribeCode(const std::string& method, int code);
// That table for Python: [(code, name, methods, meaning)] (talvix._talvix._result_codes).
pybind11::list ResultCodes();
// The name of `method`'s `code` ("kOpenFailed"), none when the table has none.
std::optional<std::string> CodeName(const std::string& method, int code);

}  // namespace talvix_py
