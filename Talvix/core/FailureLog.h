// The object's last failure in words (GetLastFailure), and the method guard that
// records one for every negative result, so that no method can fail silently.
// The one exception is an answer that describes a state the host polls for
// rather than a failure: WaitForPicture's kTimedOut and kThreadEnded and
// CopyLatestPicture's kNoPicture. Recording those would replace, at every poll,
// the failure that explains why the thread ended (a live source's "VideoThread").
#pragma once

#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "FFMpegFunc.h"
#include "core/ResultCodeTable.h"
#include "core/ResultGuard.h"

namespace Talvix::detail {

// FFmpeg's words for an AVERROR code ("Connection refused", "Invalid data found
// when processing input").
std::string FfmpegErrorText(int errnum);
// The source as a reason names it: a URL's password replaced by "***", so a
// camera's credentials do not end up in a host's log.
std::string SourceForReason(std::string_view source);

// The kind of `method`'s failure `code`: `cause` when the recording site knows
// what the code cannot tell (a cap of ours, a TLS refusal, a host's interruption),
// else what FFmpeg's `averror` says (AVERROR(ECONNREFUSED): ConnectionRefused),
// else what the code means for that method (StartStreaming's -1: NoVideo).
FailureKind DecideFailureKind(std::string_view method, int code, int averror,
                              FailureKind cause) noexcept;

// One object's most recent failure. Written by host threads and the decoding
// thread alike, read by any: a mutex, held only to copy the three fields.
class FailureLog {
 public:
  // Never throws: a reason that cannot be copied is dropped, the method and code kept.
  // `averror`: FFmpeg's error that caused the failure, 0 when none did; `cause`:
  // the kind, where the recording site knows it better than the code (DecideFailureKind).
  void Record(const char* method, int code, std::string_view reason, int averror = 0,
              FailureKind cause = FailureKind::None) noexcept;
  Failure Last() const;
  // GetLastFailureDetail: the last failure with its kind and AVERROR.
  FailureDetail LastDetail() const;
  FailureDetail LastDetailOrTrapped() const noexcept;
  // GetLastFailure: Last(), or a bare kTrapped when its words cannot be copied.
  Failure LastOrTrapped() const noexcept;
  // GetLastFailureText: "Method: reason", empty without a failure.
  std::string LastText() const noexcept;
  // How many failures the calling thread has recorded, on any object: lets a
  // method's guard see whether its body recorded one.
  static unsigned RecordedOnThisThread() noexcept;

 private:
  mutable std::mutex mutex_;
  FailureDetail last_;
};

// The integer methods' guard: GuardResult's catch-all, plus a recorded failure for
// every negative result: the code's meaning (core/ResultCodeTable.h) when the
// body recorded none of its own. A missing handle is recorded with what was missing, an
// allocation failure as "out of memory".
template <class F>
int GuardMethod(FailureLog& log, const char* method, F&& body) noexcept {
  const unsigned before = FailureLog::RecordedOnThisThread();
  int result;
  try {
    result = std::forward<F>(body)();
  } catch (const MissingHandle& missing) {
    log.Record(method, kTrapped, missing.what, 0, FailureKind::CallOutOfOrder);
    return kTrapped;
  } catch (const std::bad_alloc&) {
    log.Record(method, kTrapped, "out of memory", 0, FailureKind::OutOfMemory);
    return kTrapped;
  } catch (const std::exception& e) {
    log.Record(method, kTrapped, e.what());
    return kTrapped;
  } catch (...) {
    log.Record(method, kTrapped, "unexpected failure");
    return kTrapped;
  }
  if (result < 0 && FailureLog::RecordedOnThisThread() == before)
    log.Record(method, result, ResultCodeWords(method, result));
  return result;
}

}  // namespace Talvix::detail
