// Opening the source: a plain open first, then RTSP over TCP.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Source.h"

#include "FFMpegFunc.h"
#include "core/Diagnostics.h"
#include "core/FailureLog.h"
#include "core/FfmpegApi.h"
#include "core/GuardedOpen.h"
#include "core/OpenPolicy.h"
#include "core/ResultGuard.h"
#include "core/SourceTraits.h"

namespace Talvix::detail {
namespace {

constexpr int kFifoWaitMs = 5000;
// A live network source's stream information is read until its streams are
// known (codec, size, pixel format), not on to estimate a frame rate from 20 to
// 40 pictures more, nor until the stream's first time is known: for H.264 that
// waits for seven decoded pictures (FFmpeg's guess of the decoder's delay), a
// quarter of a second of a 25 fps camera before its first picture. Playback
// needs neither: the decoder finds its own delay, and live times come from the
// pictures (LiveTimeline). A source that tells its parameters late (a key frame
// every few seconds, parameter sets only in band) is still read until it has,
// within FFmpeg's usual bounds. Whether such a source seeks does not depend on
// how much was read (core/Seekability.h: a network session never does).
constexpr int kLiveFpsProbePictures = 0;
constexpr int kLiveTimestampProbePackets = 0;
// A destructor waits at most this long for a FIFO wait to notice it.
constexpr int kFifoSliceMs = 20;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// A file descriptor closed on scope exit.
struct ScopedFd {
  int fd = -1;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Local paths that would make FFmpeg's file protocol misbehave are answered
// here: a directory opens and then fails obscurely, and a FIFO with no writer
// blocks open(2) in the kernel for ever, beyond any time-out. A FIFO is waited
// for (non-blocking open, then poll) up to kFifoWaitMs, in short slices so that a
// close or the destructor (AbortIo) ends the wait at once; `hold` keeps our read
// end open while FFmpeg opens its own. Returns the reason the open must fail, or
// nullptr when FFmpeg may go on.
// `file` is a path or a file: URL (SourceKind::LocalPath).
const char* CheckLocalPath(const char* file, ScopedFd& hold, const std::atomic<bool>& abort_io) {
  std::string_view s(file);
  if (StartsWith(s, "file:")) s.remove_prefix(5);
  const std::string path(s);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;  // let FFmpeg report it
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISFIFO(st.st_mode)) return nullptr;
  hold.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (hold.fd < 0) return "the FIFO cannot be opened";
  pollfd pfd{hold.fd, POLLIN, 0};
  for (int waited = 0; waited < kFifoWaitMs; waited += kFifoSliceMs) {
    if (abort_io.load(std::memory_order_relaxed)) return "interrupted";
    const int r = ::poll(&pfd, 1, kFifoSliceMs);
    // Data waiting means a writer is connected, so FFmpeg's blocking open returns.
    if (r > 0) return (pfd.revents & POLLIN) ? nullptr : "the FIFO's writer left without writing";
    if (r < 0 && errno != EINTR) return "the FIFO cannot be waited for";
  }
  return "no writer on the FIFO within 5 s";
}

}  // namespace

int Source::InterruptCallback(void* opaque) {
  return static_cast<Source*>(opaque)->IoInterrupted() ? 1 : 0;
}

bool Source::IoInterrupted() noexcept {
  if (AbortIo.load(std::memory_order_relaxed) || OpenCancel.load(std::memory_order_relaxed))
    return true;
  switch (Reconnect.CurrentMode()) {
    case detail::IoMode::Playing: break;
    case detail::IoMode::Reopening:
      if (thread_stop_.load(std::memory_order_relaxed)) return true;
      break;
    case detail::IoMode::Discarding: return true;
  }
  // Asked on the thread doing the I/O: the opening host thread, then the decoding
  // thread, which alone reads pFormatCtx while it runs (its reopens included).
  return Bounds.ShouldInterrupt(pFormatCtx.get());
}

int Source::NestedIoOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                         AVDictionary** options) {
  return static_cast<Source*>(s->interrupt_callback.opaque)
      ->Nested.Open(s, pb, url, flags, options);
}

int Source::NestedIoClose(AVFormatContext* s, AVIOContext* pb) {
  return static_cast<Source*>(s->interrupt_callback.opaque)->Nested.Close(s, pb);
}

int Source::OpenSource(const char* file, FormatCtxPtr& out, SourceTraits& source,
                       std::string& reason, std::int64_t analyze_us, bool retry) {
  const AVIOInterruptCB interrupt{&Source::InterruptCallback, this};
  const detail::OpenHooks hooks{&interrupt, log_.Token(), &Source::NestedIoOpen,
                                &Source::NestedIoClose};
  source = SourceTraits::OfName(file);
  LastOpenFault = {};
  auto fault = [&](int averror, FailureKind cause) { LastOpenFault = {averror, cause}; };
  ScopedFd fifo_hold;
  if (source.kind == SourceKind::LocalPath) {
    if (const char* refused = CheckLocalPath(file, fifo_hold, AbortIo)) {
      reason = refused;
      fault(0, AbortIo.load(std::memory_order_relaxed) ? FailureKind::Interrupted
                                                       : FailureKind::InvalidData);
      return kOpenFailed;
    }
  }
  // A network open as a whole gives up at the total deadline, whatever the peer
  // sends (so a CloseFile waiting for it on another thread is bounded too).
  const auto watch = Bounds.WatchOpen(source);
  // Why the open gave up, when it was we who stopped it.
  auto stopped_text = [&]() -> std::string {
    if (AbortIo.load(std::memory_order_relaxed) || OpenCancel.load(std::memory_order_relaxed))
      return "interrupted";
    if (Reconnect.CurrentMode() == detail::IoMode::Reopening &&
        thread_stop_.load(std::memory_order_relaxed))
      return "interrupted";
    return Bounds.StopText();
  };
  // The kind of stopped_text's reason. The stop is ours, not an FFmpeg error: its
  // AVERROR_EXIT only echoes the interrupt callback, so such a failure has AVERROR 0.
  auto stopped_kind = [&] {
    return Bounds.StopKind() == FailureKind::None ? FailureKind::Interrupted : Bounds.StopKind();
  };
  Nested.BeginOpen();
  // Read once for both attempts, so one open keeps to one choice.
  detail::TransportChoice transport;
  Tls.Fill(transport);
  const int resume_ms = Reconnect.MaxBackoffMs.load(std::memory_order_relaxed);
  transport.resume_http = resume_ms > 0;
  transport.resume_max_s = std::max(1, resume_ms / 1000);
  if (std::string refused = detail::UnverifiableTls(file, transport); !refused.empty()) {
    reason = std::move(refused);
    fault(0, FailureKind::TlsRefused);
    return kOpenFailed;
  }
  int first;
  {
    detail::OpenOptions options;
    detail::FillFirstAttempt(options, source.kind);
    detail::FillTransport(options, source.kind, transport);
    first =
        detail::OpenAttempt(out, file, nullptr, options, hooks, source, Bounds, Nested, transport);
  }
  int opened = first;
  const bool second_attempt = !(retry && source.kind == detail::SourceKind::Rtsp);
  if (opened != 0 && second_attempt && stopped_text().empty()) {
    // A URL that is not rtsp:// fails here at once.
    detail::OpenOptions options;
    detail::FillSecondAttempt(options);
    detail::FillTransport(options, detail::SourceKind::Rtsp, transport);
    opened = detail::OpenAttempt(out, file, av_find_input_format("rtsp"), options, hooks, source,
                                 Bounds, Nested, transport);
  }
  if (opened != 0) {
    if (std::string why = stopped_text(); !why.empty()) {
      reason = std::move(why);
      fault(0, stopped_kind());
      return kOpenFailed;
    }
    detail::OpenFailure failure =
        detail::DescribeOpenFailure(file, source, transport, Nested, first, opened);
    reason = std::move(failure.text);
    fault(failure.averror, failure.cause);
    return kOpenFailed;
  }
  if (std::string left = detail::HttpsLeft(file, out.get()); !left.empty()) {
    out.reset();
    reason = std::move(left);
    fault(0, FailureKind::TlsRefused);
    return kOpenFailed;
  }
  if (analyze_us > 0) out->max_analyze_duration = analyze_us;
  source.LearnOpened(out.get());
  if (source.live && !source.local) {
    out->fps_probe_size = kLiveFpsProbePictures;
    out->max_ts_probe = kLiveTimestampProbePackets;
  }
  const int info = detail::ReadStreamInfo(out.get(), Bounds);
  if (const std::string why = stopped_text(); info < 0 || !why.empty()) {
    // An interrupted stream-info read returns 0 with half the information.
    out.reset();
    if (!why.empty())
      fault(0, stopped_kind());
    else
      fault(info, Nested.Refusal().empty() ? FailureKind::None : FailureKind::TlsRefused);
    reason = detail::StreamInfoFailureText(source, Nested, why, info);
    return kStreamInfoFailed;
  }
  source.LearnStreams(out.get());
  return kOk;
}

int Source::Open(const char* file, Diagnostics& diag, Flag& finished_flag, bool retry,
                 std::string* why) {
  std::lock_guard<std::mutex> lock(OpenMutex);
  // FileOpenStatus is the last write of OpenFile, on every path (release: a
  // CloseFile that sees it also sees pFormatCtx).
  struct MarkFinished {
    Flag& flag;
    ~MarkFinished() { flag.store(true, std::memory_order_release); }
  } finished{finished_flag};

  return GuardMethod(diag.Failures, "OpenFile", [&] {
    constexpr const char* kMethod = "OpenFile";
    // Keep the open source; the host closes it first. Asked of the published
    // information, not pFormatCtx: a live source's reopen replaces that on the
    // decoding thread.
    auto refuse = [&](int code, const char* reason) {
      if (why) *why = reason;
      return diag.Fail(kMethod, code, reason);
    };
    if (diag.Info.SourceOpen()) return refuse(kBusy, "a source is already open (CloseFile first)");
    if (!file) return refuse(kOpenFailed, "no source given (nullptr)");
    const std::string shown = SourceForReason(file);
    auto fail = [&](int code, const std::string& reason, int averror = 0,
                    FailureKind cause = FailureKind::None) {
      std::string text = reason + " (" + shown + ")";
      if (why) *why = text;
      return diag.Fail(kMethod, code, text, averror, cause);
    };
    AbortIo.store(false, std::memory_order_relaxed);
    Nested.ReportTo(diag.Failures);
    // A protocol's lines (tcp, http) name no context of ours: this thread's are ours.
    LogThreadScope log_scope(diag.Log);
    std::string reason;
    if (const int r = OpenSource(file, pFormatCtx, Traits, reason, 0, retry); r != kOk)
      return fail(r, reason, LastOpenFault.averror, LastOpenFault.cause);
    try {
      diag.Info.Publish(DescribeSource(pFormatCtx.get(), -1, Traits));
      Reconnect.Source = file;
    } catch (...) {
      pFormatCtx.reset();  // an open source is always a published one
      throw;
    }
    Reconnect.Count.store(0, std::memory_order_relaxed);
    Timeline = LiveTimeline{};
    return kOk;
  });
}

int Source::SetMaxPictureSize(int width, int height, Diagnostics& diag) {
  if (Bounds.SetMaxPictureSize(width, height) == kOk) return kOk;
  return diag.Fail("SetMaxPictureSize", kInvalidArgument,
                   "width and height must be above 0 (" + std::to_string(width) + "x" +
                       std::to_string(height) + ")");
}

int Source::SetTlsCaFile(const char* path, Diagnostics& diag) {
  // Checked here, where the host can be told; FFmpeg would only fail the handshake.
  if (path && *path && ::access(path, R_OK) != 0)
    return diag.Fail(
        "SetTlsCaFile", kInvalidArgument,
        std::string("cannot read the CA file: ") + std::strerror(errno) + " (" + path + ")");
  Tls.SetCaFile(path ? path : "");
  return kOk;
}

}  // namespace Talvix::detail
