// The object's last failure, and the words for FFmpeg's error codes.
#include "core/FailureLog.h"

#include <cerrno>
#include <cstring>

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

namespace {

// What FFmpeg's error says, None for one that names no kind of its own (EOF on a
// file, a generic EIO on a local read).
FailureKind KindOfAvError(int averror) noexcept {
  switch (averror) {
    case 0: return FailureKind::None;
    case AVERROR(ENOENT): return FailureKind::NotFound;
    case AVERROR(EACCES):
    case AVERROR(EPERM): return FailureKind::PermissionDenied;
    case AVERROR(EISDIR):
    case AVERROR_INVALIDDATA: return FailureKind::InvalidData;
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_PROTOCOL_NOT_FOUND:
    case AVERROR_PATCHWELCOME:
    case AVERROR(ENOSYS): return FailureKind::Unsupported;
    case AVERROR_STREAM_NOT_FOUND: return FailureKind::NoVideo;
    case AVERROR(ECONNREFUSED): return FailureKind::ConnectionRefused;
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ENETUNREACH):
    case AVERROR(EADDRNOTAVAIL): return FailureKind::HostUnreachable;
    case AVERROR(ECONNRESET):
    case AVERROR(EPIPE):
    case AVERROR(ECONNABORTED):
    case AVERROR_EOF: return FailureKind::ConnectionLost;
    case AVERROR(ETIMEDOUT): return FailureKind::TimedOut;
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR_HTTP_NOT_FOUND:
    case AVERROR_HTTP_OTHER_4XX:
    case AVERROR_HTTP_SERVER_ERROR: return FailureKind::HttpError;
    case AVERROR(ENOMEM): return FailureKind::OutOfMemory;
    case AVERROR_EXIT: return FailureKind::Interrupted;
    default: break;
  }
  // A failed name lookup comes as AVERROR(EIO) too: the open looks the name up again
  // to tell (core/HostLookup.h) and says so as its cause.
  return FailureKind::None;
}

// What the code means for its method, for a failure no FFmpeg error explains.
FailureKind KindOfCode(std::string_view method, int code) noexcept {
  const ResultCodeRow* row = FindResultCode(method, code);
  const std::string_view name = row ? row->name : "";
  if (name == "kInvalidArgument" || name == "kBufferTooSmall" || name == "kBufferSizeFailed" ||
      name == "kInvalidTime" || name == "kPictureOutOfRange")
    return FailureKind::InvalidArgument;
  if (name == "kBusy") return FailureKind::Busy;
  if (name == "kNotPrepared" || name == "kNotOpen") return FailureKind::CallOutOfOrder;
  if (name == "kNoVideoStream" || name == "kNoVideo") return FailureKind::NoVideo;
  if (name == "kInvalidVideoSize" || name == "kNoPictureSize" || name == "kStreamInfoFailed" ||
      name == "kParametersFailed" || name == "kDecodeFailed" || name == "kIndexFailed")
    return FailureKind::InvalidData;
  if (name == "kDecoderOpenFailed") return FailureKind::Unsupported;
  if (name == "kPictureTooLarge") return FailureKind::LimitExceeded;
  if (name == "kTimedOut") return FailureKind::TimedOut;
  // kOpenFailed without FFmpeg's error (no source given), kTrapped.
  if (name == "kOpenFailed") return FailureKind::InvalidArgument;
  return FailureKind::Internal;
}

}  // namespace

FailureKind DecideFailureKind(std::string_view method, int code, int averror,
                              FailureKind cause) noexcept {
  if (cause != FailureKind::None) return cause;
  if (const FailureKind kind = KindOfAvError(averror); kind != FailureKind::None) return kind;
  return KindOfCode(method, code);
}

void FailureLog::Record(const char* method, int code, std::string_view reason, int averror,
                        FailureKind cause) noexcept {
  ++t_recorded;
  const FailureKind kind = DecideFailureKind(method, code, averror, cause);
  std::lock_guard<std::mutex> lock(mutex_);
  last_.Code = code;
  last_.Kind = kind;
  last_.AvError = averror;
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
  Failure failure;
  failure.Method = last_.Method;
  failure.Code = last_.Code;
  failure.Reason = last_.Reason;
  return failure;
}

FailureDetail FailureLog::LastDetail() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

FailureDetail FailureLog::LastDetailOrTrapped() const noexcept {
  try {
    return LastDetail();
  } catch (...) {
    FailureDetail detail;
    detail.Code = kTrapped;
    detail.Kind = FailureKind::OutOfMemory;
    return detail;
  }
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
