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
#include "core/OpenPolicy.h"
#include "core/ResultGuard.h"

namespace Talvix {
namespace {

constexpr int kFifoWaitMs = 5000;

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
                const AVInputFormat* format, detail::OpenOptions& options,
                const AVIOInterruptCB& interrupt, detail::SourceKind kind) {
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) throw detail::MissingHandle{};
  ctx->interrupt_callback = interrupt;
  try {
    detail::PrepareContext(ctx, kind);
  } catch (...) {
    avformat_free_context(ctx);
    throw;
  }
  const int r = avformat_open_input(&ctx, path, format, options.get());
#ifndef NDEBUG
  // Entries left in the dictionary were not consumed by the protocol or demuxer.
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(options.dict(), "", e, AV_DICT_IGNORE_SUFFIX)))
    av_log(nullptr, AV_LOG_DEBUG, "talvix: option %s not used for %s\n", e->key, path);
#endif
  if (r == 0) out.reset(ctx);
  return r;
}

}  // namespace

int FFMpegFunc::Impl::InterruptCallback(void* opaque) {
  Impl& d = *static_cast<Impl*>(opaque);
  // Asked on the thread doing the I/O: the opening host thread, then the decoding
  // thread, which alone reads pFormatCtx while it runs.
  return d.AbortIo.load(std::memory_order_relaxed) || d.Bounds.ShouldInterrupt(d.pFormatCtx.get())
             ? 1
             : 0;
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
    const detail::SourceClass source = detail::ClassifySource(file);
    // A network open as a whole gives up at the total deadline, whatever the peer
    // sends (so a CloseFile waiting for it on another thread is bounded too).
    d.Bounds.BeginOpen(source);
    struct EndWatch {
      detail::SourceBounds& bounds;
      ~EndWatch() { bounds.EndOpen(); }
    } end_watch{d.Bounds};
    auto stopped = [&] {
      return d.AbortIo.load(std::memory_order_relaxed) ||
             d.Bounds.Stopped() != detail::SourceBounds::Stop::None;
    };
    int opened;
    {
      detail::OpenOptions options;
      detail::FillFirstAttempt(options, source.kind);
      opened = OpenAttempt(d.pFormatCtx, file, nullptr, options, interrupt, source.kind);
    }
    if (opened != 0 && !stopped()) {
      // A URL that is not rtsp:// fails here at once.
      detail::OpenOptions options;
      detail::FillSecondAttempt(options);
      opened = OpenAttempt(d.pFormatCtx, file, av_find_input_format("rtsp"), options, interrupt,
                           source.kind);
    }
    if (opened != 0) return kOpenFailed;
    // The probing decoders keep to the picture limit too: a source beyond it must
    // not allocate its pictures before StartStreaming refuses it.
    detail::StreamInfoOptions info_options(d.pFormatCtx.get(), d.Bounds.MaxPicturePixels());
    if (avformat_find_stream_info(d.pFormatCtx.get(), info_options.get()) < 0 || stopped()) {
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
