// Hands a session's FFmpeg log lines to Python's logging, logger "talvix".
#pragma once

#include <string>

#include "LogLines.h"

namespace talvix_py {

// Looks the logger up once; called at module import.
void LoadLogger();

// Logs the lines waiting in `lines` (with the GIL held), each prefixed with the
// source, at the Python level matching FFmpeg's. Never raises.
void ForwardLogLines(LogLines& lines, const std::string& source) noexcept;

}  // namespace talvix_py
