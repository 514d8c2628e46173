// Opening and closing the source: a plain open first, then RTSP over TCP.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FFMpegFunc.h"
#include "core/PlayerImpl.h"
#include "core/FfmpegApi.h"
#include "core/FailureLog.h"
#include "core/ResultGuard.h"

namespace Talvix {
namespace {

// Network time-out of the first attempt, and RTSP socket time-out of the second.
constexpr const char* kPlainTimeoutUs = "5000000";
constexpr const char* kRtspSocketTimeoutUs = "2500000";
constexpr int kFifoWaitMs = 5000;
// A destructor waits at most this long for a FIFO wait to notice it.
constexpr int kFifoSliceMs = 20;

// An option dictionary for one attempt, freed whatever the attempt does with it.
struct OptionSet {
  AVDictionary* dict = nullptr;
  OptionSet() = default;
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;
  ~OptionSet() { av_dict_free(&dict); }
  void Set(const char* key, const char* value) { av_dict_set(&dict, key, value, 0); }
};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool IsRtspUrl(std::string_view url) {
  return StartsWith(url, "rtsp://") || StartsWith(url, "rtsps://") || StartsWith(url, "rtspt://");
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
const char* CheckLocalPath(const char* file, ScopedFd& hold, const std::atomic<bool>& abort_io) {
  std::string_view s(file);
  if (s.find("://") != std::string_view::npos) return nullptr;  // a URL: not ours to check
  if (StartsWith(s, "file:")) s.remove_prefix(5);
  else if (s.find(':') != std::string_view::npos && s.find('/') > s.find(':'))
    return nullptr;  // another protocol prefix ("pipe:", "concat:", ...)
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

// One open attempt. avformat_open_input frees a context it was given when it
// fails and nulls the pointer, so the preallocated context (needed to install the
// interrupt callback before any I/O) is handed over raw and adopted back only on
// success.
int OpenAttempt(std::unique_ptr<AVFormatContext, detail::FormatCtxDeleter>& out, const char* path,
                const AVInputFormat* format, OptionSet& options, const AVIOInterruptCB& interrupt,
                void* log_token) {
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) throw std::bad_alloc();
  ctx->interrupt_callback = interrupt;
  ctx->opaque = log_token;
  const int r = avformat_open_input(&ctx, path, format, &options.dict);
#ifndef NDEBUG
  // Entries left in the dictionary were not consumed by the protocol or demuxer.
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(options.dict, "", e, AV_DICT_IGNORE_SUFFIX)))
    av_log(nullptr, AV_LOG_DEBUG, "talvix: option %s not used for %s\n", e->key, path);
#endif
  if (r == 0) out.reset(ctx);
  return r;
}

}  // namespace

int FFMpegFunc::Impl::InterruptCallback(void* opaque) {
  return static_cast<const Impl*>(opaque)->IoInterrupted() ? 1 : 0;
}

bool FFMpegFunc::Impl::IoInterrupted() const noexcept {
  if (AbortIo.load(std::memory_order_relaxed)) return true;
  switch (Reconnect.CurrentMode()) {
    case detail::IoMode::Playing: return false;
    case detail::IoMode::Reopening: return ThreadStop.load(std::memory_order_relaxed);
    case detail::IoMode::Discarding: return true;
  }
  return false;
}

int FFMpegFunc::Impl::OpenSource(const char* file, FormatCtxPtr& out, std::string& reason,
                                 std::int64_t analyze_us) {
  const AVIOInterruptCB interrupt{&Impl::InterruptCallback, this};
  const bool rtsp = IsRtspUrl(file);
  int first;
  {
    // Attempt 1: the demuxer probes the source. "timeout" is in microseconds and,
    // on FFmpeg 5.1 (measured against local servers): for tcp, the time-out of
    // each socket read and write; http hands it to its tcp connection (a listener
    // that accepts and never answers fails the open after 5.1 s, a body that
    // stalls fails the read after 5 s); for the RTSP demuxer, its socket time-out,
    // bounding each reply and each media read (it no longer means waiting for an
    // incoming connection: that is "listen_timeout" now). A local file ignores it.
    // Without it an http:// or rtsp:// peer that stops answering blocks for ever.
    OptionSet options;
    options.Set("timeout", kPlainTimeoutUs);
    // FFmpeg 5.1 opens rtsp:// by itself here, where the older library failed
    // over to attempt 2, and takes UDP whenever the server offers it (a TCP-only
    // server answers 461 and is retried over TCP within the same open). Ask for
    // the interleaved TCP transport so the source is carried as attempt 2 intends.
    if (rtsp) options.Set("rtsp_transport", "tcp");
    first = OpenAttempt(out, file, nullptr, options, interrupt, Log.Token());
  }
  int opened = first;
  if (opened != 0 && !IoInterrupted()) {
    // Attempt 2: RTSP demuxer forced, media interleaved on the RTSP connection
    // ("rtsp_transport" = "tcp": the server sees RTP/AVP/TCP;interleaved=0-1).
    // "stimeout" is passed as listed, but FFmpeg 5.1 no longer has it: left
    // unconsumed, it would leave this attempt with no socket time-out at all (a
    // silent listener held the open past 300 s). Its successor is "timeout", the
    // RTSP socket time-out in microseconds, which restores the 2.5 s bound
    // (2.6 s measured). A URL that is not rtsp:// fails here at once.
    OptionSet options;
    options.Set("rtsp_transport", "tcp");
    options.Set("stimeout", kRtspSocketTimeoutUs);
    options.Set("timeout", kRtspSocketTimeoutUs);
    opened = OpenAttempt(out, file, av_find_input_format("rtsp"), options, interrupt, Log.Token());
  }
  if (opened != 0) {
    // The first attempt opened the source as the host named it; the forced RTSP
    // attempt's complaint about a file or an http:// URL ("Invalid data found when
    // processing input") would hide why. An rtsp:// source tried twice gives the
    // second attempt's words, the last thing its server said.
    reason = IoInterrupted() ? "interrupted" : detail::FfmpegErrorText(rtsp ? opened : first);
    return kOpenFailed;
  }
  if (analyze_us > 0) out->max_analyze_duration = analyze_us;
  const int info = avformat_find_stream_info(out.get(), nullptr);
  if (info < 0 || IoInterrupted()) {
    // An interrupted stream-info read returns 0 with half the information.
    out.reset();
    reason = "stream information unreadable: " +
             (info < 0 ? detail::FfmpegErrorText(info) : std::string("interrupted"));
    return kStreamInfoFailed;
  }
  return kOk;
}

int FFMpegFunc::OpenFile(const char* file) {
  Impl& d = *d_;
  std::lock_guard<std::mutex> lock(d.OpenMutex);
  // FileOpenStatus is the last write of OpenFile, on every path (release: a
  // CloseFile that sees it also sees d.pFormatCtx).
  struct MarkFinished {
    Flag& flag;
    ~MarkFinished() { flag.store(true, std::memory_order_release); }
  } finished{FileOpenStatus};

  return detail::GuardMethod(d.Failures, "OpenFile", [&] {
    constexpr const char* kMethod = "OpenFile";
    // Keep the open source; the host closes it first. Asked of the published
    // information, not pFormatCtx: a live source's reopen replaces that on the
    // decoding thread.
    if (d.Info.SourceOpen())
      return d.Fail(kMethod, kBusy, "a source is already open (CloseFile first)");
    if (!file) return d.Fail(kMethod, kOpenFailed, "no source given (nullptr)");
    const std::string shown = detail::SourceForReason(file);
    auto fail = [&](int code, const std::string& why) {
      return d.Fail(kMethod, code, why + " (" + shown + ")");
    };
    d.AbortIo.store(false, std::memory_order_relaxed);
    // A protocol's lines (tcp, http) name no context of ours: this thread's are ours.
    detail::LogThreadScope log_scope(d.Log);
    ScopedFd fifo_hold;
    if (const char* refused = CheckLocalPath(file, fifo_hold, d.AbortIo))
      return fail(kOpenFailed, refused);
    std::string reason;
    if (const int r = d.OpenSource(file, d.pFormatCtx, reason); r != kOk) return fail(r, reason);
    try {
      d.Info.Publish(detail::DescribeSource(d.pFormatCtx.get(), -1));
      d.Reconnect.Source = file;
    } catch (...) {
      d.pFormatCtx.reset();  // an open source is always a published one
      throw;
    }
    d.Reconnect.Count.store(0, std::memory_order_relaxed);
    return kOk;
  });
}

int FFMpegFunc::CloseFile() {
  Impl& d = *d_;
  return detail::GuardMethod(d.Failures, "CloseFile", [&] {
    // An OpenFile still running on another thread holds d.OpenMutex for its whole
    // run: taking it waits for that open to finish (and answers at once when
    // nothing was ever opened).
    std::lock_guard<std::mutex> lock(d.OpenMutex);
    if (d.PipelinePrepared)
      return d.Fail("CloseFile", kBusy, "a pipeline is prepared (StopStreaming first)");
    if (!ThreadStopped.load(std::memory_order_acquire))
      return d.Fail("CloseFile", kBusy, "the decoding thread runs (StopThread first)");
    // Remains of a StartStreaming that failed part-way go with the source.
    d.ReleasePipeline();
    // Closing an RTSP session talks to the peer; a stalled one must not hold us.
    d.AbortIo.store(true, std::memory_order_relaxed);
    d.Info.Clear();
    d.pFormatCtx.reset();
    return kOk;
  });
}

double FFMpegFunc::GetDuration() {
  Impl& d = *d_;
  // Read when the source was opened: a live source's reopen replaces pFormatCtx on
  // the decoding thread.
  return detail::GuardResult(0.0, [&] { return d.Info.Duration(); });
}

}  // namespace Talvix
