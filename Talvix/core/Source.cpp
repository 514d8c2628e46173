// Opening and closing the source: a plain open first, then RTSP over TCP.
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FFMpegFunc.h"
#include "core/PlayerImpl.h"
#include "core/FfmpegApi.h"
#include "core/FlagWait.h"
#include "core/ResultGuard.h"

namespace Talvix {
namespace {

// Network time-out of the first attempt, and RTSP socket time-out of the second.
constexpr const char* kPlainTimeoutUs = "5000000";
constexpr const char* kRtspSocketTimeoutUs = "2500000";
constexpr int kFifoWaitMs = 5000;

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
// for (non-blocking open, then poll) up to the open time-out; `hold` keeps our
// read end open while FFmpeg opens its own. Returns false when the open must fail.
bool CheckLocalPath(const char* file, ScopedFd& hold) {
  std::string_view s(file);
  if (s.find("://") != std::string_view::npos) return true;  // a URL: not ours to check
  if (StartsWith(s, "file:")) s.remove_prefix(5);
  else if (s.find(':') != std::string_view::npos && s.find('/') > s.find(':'))
    return true;  // another protocol prefix ("pipe:", "concat:", ...)
  const std::string path(s);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;  // let FFmpeg report it
  if (S_ISDIR(st.st_mode)) return false;
  if (!S_ISFIFO(st.st_mode)) return true;
  hold.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (hold.fd < 0) return false;
  pollfd pfd{hold.fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&pfd, 1, kFifoWaitMs);
  } while (r < 0 && errno == EINTR);
  // Data waiting means a writer is connected, so FFmpeg's blocking open returns.
  return r > 0 && (pfd.revents & POLLIN);
}

// One open attempt. avformat_open_input frees a context it was given when it
// fails and nulls the pointer, so the preallocated context (needed to install the
// interrupt callback before any I/O) is handed over raw and adopted back only on
// success.
int OpenAttempt(std::unique_ptr<AVFormatContext, detail::FormatCtxDeleter>& out, const char* path,
                const AVInputFormat* format, OptionSet& options, const AVIOInterruptCB& interrupt) {
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) throw detail::MissingHandle{};
  ctx->interrupt_callback = interrupt;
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
  return static_cast<const Impl*>(opaque)->AbortIo.load(std::memory_order_relaxed) ? 1 : 0;
}

int FFMpegFunc::OpenFile(const char* file) {
  Impl& d = *d_;
  std::lock_guard<std::mutex> lock(d.OpenMutex);
  d.OpenStarted.store(true, std::memory_order_relaxed);
  // FileOpenStatus is the last write of OpenFile, on every path (release: a
  // CloseFile that sees it also sees d.pFormatCtx).
  struct MarkFinished {
    Flag& flag;
    ~MarkFinished() { flag.store(true, std::memory_order_release); }
  } finished{FileOpenStatus};

  return detail::GuardResult(kTrapped, [&] {
    if (d.pFormatCtx) return kBusy;  // keep the open source; the host closes it first
    if (!file) return kOpenFailed;
    d.AbortIo.store(false, std::memory_order_relaxed);
    ScopedFd fifo_hold;
    if (!CheckLocalPath(file, fifo_hold)) return kOpenFailed;

    const AVIOInterruptCB interrupt{&Impl::InterruptCallback, &d};
    const bool rtsp = IsRtspUrl(file);
    int opened;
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
      opened = OpenAttempt(d.pFormatCtx, file, nullptr, options, interrupt);
    }
    if (opened != 0 && !d.AbortIo.load(std::memory_order_relaxed)) {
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
      opened = OpenAttempt(d.pFormatCtx, file, av_find_input_format("rtsp"), options, interrupt);
    }
    if (opened != 0) return kOpenFailed;
    if (avformat_find_stream_info(d.pFormatCtx.get(), nullptr) < 0 ||
        d.AbortIo.load(std::memory_order_relaxed)) {
      // An interrupted stream-info read returns 0 with half the information.
      d.pFormatCtx.reset();
      return kStreamInfoFailed;
    }
    return kOk;
  });
}

int FFMpegFunc::CloseFile() {
  Impl& d = *d_;
  return detail::GuardResult(kTrapped, [&] {
    // Nothing was ever opened: there is nothing to wait for.
    if (!d.OpenStarted.load(std::memory_order_relaxed)) return kOk;
    // The first OpenFile may still be running on another thread; later ones hold
    // d.OpenMutex, which we take next.
    detail::WaitForFlag(FileOpenStatus, true, detail::kWaitForever, 10);
    std::lock_guard<std::mutex> lock(d.OpenMutex);
    if (d.PipelinePrepared || !ThreadStopped.load(std::memory_order_acquire)) return kBusy;
    // Remains of a StartStreaming that failed part-way go with the source.
    d.ReleasePipeline();
    // Closing an RTSP session talks to the peer; a stalled one must not hold us.
    d.AbortIo.store(true, std::memory_order_relaxed);
    d.pFormatCtx.reset();
    return kOk;
  });
}

double FFMpegFunc::GetDuration() {
  Impl& d = *d_;
  return detail::GuardResult(0.0, [&] {
    const int64_t us = detail::Require(d.pFormatCtx)->duration;
    return us > 0 ? static_cast<double>(us) / 1000000.0 : 0.0;
  });
}

}  // namespace Talvix
