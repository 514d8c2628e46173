// The object's last failure, and the words for FFmpeg's error codes.
#include "core/FailureLog.h"

#include "core/FfmpegApi.h"

namespace Talvix::detail {
namespace {

thread_local unsigned t_recorded = 0;

}  // namespace

std::string FfmpegErrorText(int errnum) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(errnum, text, sizeof text) < 0 || text[0] == '\0')
    return "error " + std::to_string(errnum);
  return text;
}

std::string SourceForReason(std::string_view source) {
  // scheme://user:password@host/...: only the authority may hold a password.
  const auto scheme_end = source.find("://");
  if (scheme_end == std::string_view::npos) return std::string(source);
  const auto authority = scheme_end + 3;
  const auto authority_end = source.find_first_of("/?#", authority);
  const auto at = source.rfind('@', authority_end);
  if (at == std::string_view::npos || at < authority) return std::string(source);
  const auto colon = source.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(source);
  std::string shown(source.substr(0, colon + 1));
  shown += "***";
  shown += source.substr(at);
  return shown;
}

void FailureLog::Record(const char* method, int code, std::string_view reason) noexcept {
  ++t_recorded;
  std::lock_guard<std::mutex> lock(mutex_);
  last_.Code = code;
  try {
    last_.Method = method;
    last_.Reason.assign(reason);
  } catch (...) {
    // The code still says what failed; the words are lost.
    last_.Reason.clear();
  }
}

Failure FailureLog::Last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

unsigned FailureLog::RecordedOnThisThread() noexcept { return t_recorded; }

Failure FailureLog::LastOrTrapped() const noexcept {
  try {
    return Last();
  } catch (...) {
    // Copying the words needs memory; without it, say at least that one failed.
    Failure failure;
    failure.Code = kTrapped;
    return failure;
  }
}

std::string FailureLog::LastText() const noexcept {
  try {
    const Failure failure = Last();
    if (failure.Code == 0) return {};
    return failure.Method + ": " + failure.Reason;
  } catch (...) {
    return {};
  }
}

}  // namespace Talvix::detail
