#include "LogForwarding.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace talvix_py {
namespace {

// Kept for the life of the process (see Errors.cpp for why not a py::object).
PyObject* g_logger = nullptr;

// FFmpeg's AV_LOG_* levels to logging's.
int PythonLevel(int level) {
  if (level <= 8) return 50;   // AV_LOG_PANIC, AV_LOG_FATAL: CRITICAL
  if (level <= 16) return 40;  // AV_LOG_ERROR: ERROR
  if (level <= 24) return 30;  // AV_LOG_WARNING: WARNING
  if (level <= 32) return 20;  // AV_LOG_INFO: INFO
  return 10;                   // VERBOSE, DEBUG, TRACE: DEBUG
}

}  // namespace

void LoadLogger() {
  g_logger = py::module_::import("logging").attr("getLogger")("talvix").release().ptr();
}

void ForwardLogLines(LogLines& lines, const std::string& source) noexcept {
  if (!lines.Pending() || !g_logger || _Py_IsFinalizing()) return;
  std::size_t dropped = 0;
  try {
    const auto taken = lines.Take(&dropped);
    py::handle logger(g_logger);
    for (const auto& [level, text] : taken)
      logger.attr("log")(PythonLevel(level), "%s: %s", source, text);
    if (dropped > 0)
      logger.attr("warning")("%s: %d more FFmpeg log lines were dropped", source, dropped);
  } catch (py::error_already_set& e) {
    // A failing log handler must not fail the player's call (logging reports its
    // own handler errors; this is for what escapes it).
    e.discard_as_unraisable("talvix: forwarding FFmpeg's log lines");
  } catch (...) {
  }
}

}  // namespace talvix_py
