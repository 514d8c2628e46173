// What an object tells about itself: its last failure (GetLastFailure), the
// published stream information (GetStreamInfo) and where its FFmpeg log lines
// go (SetLogCallback). Any thread may use each of them.
#pragma once

#include <string_view>

#include "core/FailureLog.h"
#include "core/LogRouting.h"
#include "core/StreamInfo.h"

namespace Talvix::detail {

struct Diagnostics {
  // Records the object's latest failure; any thread. Fail also returns the code, for
  // `return diag.Fail("StartStreaming", kNoVideoStream, "...");`.
  // `averror` and `cause` as FailureLog::Record's.
  void RecordFailure(const char* method, int code, std::string_view reason, int averror = 0,
                     FailureKind cause = FailureKind::None) noexcept {
    Failures.Record(method, code, reason, averror, cause);
  }
  int Fail(const char* method, int code, std::string_view reason, int averror = 0,
           FailureKind cause = FailureKind::None) noexcept {
    Failures.Record(method, code, reason, averror, cause);
    return code;
  }

  FailureLog Failures;
  // What host threads learn about the source, so they never read the format context.
  StreamInfoStore Info;
  // SetLogCallback's route; the source's and the decoder's contexts carry its token.
  LogRoute Log;
};

}  // namespace Talvix::detail
