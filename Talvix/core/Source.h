// The open source: its format context, the open attempts (as given, then RTSP
// over TCP), the bounds every FFmpeg I/O call of it keeps to (open deadline,
// protocols, packet sizes, picture limit) and the reconnection setting.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "FFMpegFunc.h"
#include "core/FfmpegHandles.h"
#include "core/LiveTimeline.h"
#include "core/NestedOpens.h"
#include "core/OpenPolicy.h"
#include "core/Reconnect.h"
#include "core/SourceTraits.h"

namespace Talvix::detail {

struct Diagnostics;
class LogRoute;

class Source {
 public:
  // `thread_stop` is the decoding thread's stop request, which also ends a reopen's
  // network calls; `log` is the route the source's contexts name.
  Source(const Flag& thread_stop, LogRoute& log) noexcept : thread_stop_(thread_stop), log_(log) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // OpenFile: opens `file` into pFormatCtx and publishes its information, with the
  // failure recorded in `diag` (and its words in *why when given); `finished` is
  // set as the last write on every path. `retry`: an attempt after a failed one
  // (OpenFileAsync's), which makes a single attempt of an rtsp:// source.
  int Open(const char* file, Diagnostics& diag, Flag& finished, bool retry = false,
           std::string* why = nullptr);
  // SetMaxPictureSize.
  int SetMaxPictureSize(int width, int height, Diagnostics& diag);
  // SetTlsCaFile: kInvalidArgument, recorded in `diag`, when the file cannot be read.
  int SetTlsCaFile(const char* path, Diagnostics& diag);

  static int InterruptCallback(void* opaque);
  // The io_open of an http(s):// source's contexts (NestedOpens::Open).
  static int NestedIoOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                          AVDictionary** options);
  static int NestedIoClose(AVFormatContext* s, AVIOContext* pb);
  // The interrupt callback's answer: the object's network calls give up now.
  bool IoInterrupted() noexcept;
  // Opens `file` into `out` as OpenFile does (as given, then as RTSP over TCP, then
  // its stream information, analysed for at most analyze_us when positive, else
  // FFmpeg's default), with its traits into `traits`: kOk, or kOpenFailed /
  // kStreamInfoFailed with the reason in words (without the source). `retry` (a
  // reopen, or an open's next attempt) makes the first attempt only for an
  // rtsp:// source: both are RTSP over TCP, and a server that failed the first
  // fails the second, each failure logging a line of FFmpeg's ("Connection to
  // tcp://... failed"), two for every retry.
  int OpenSource(const char* file, FormatCtxPtr& out, SourceTraits& traits, std::string& reason,
                 std::int64_t analyze_us = 0, bool retry = false);
  // Why the last OpenSource failed beyond its words: FFmpeg's error (0 when no
  // FFmpeg call failed) and the kind where we know it better (a cap of ours, a TLS
  // refusal, an interruption). Written and read by the thread that opens.
  struct OpenFault {
    int averror = 0;
    FailureKind cause = FailureKind::None;
  };
  OpenFault LastOpenFault;

  FormatCtxPtr pFormatCtx;
  // What kind of source pFormatCtx is, decided by the OpenFile that opened it
  // (a reopen keeps them: it reopens the same source). Written only while no
  // decoding thread runs; the thread and the source's other users read them.
  SourceTraits Traits;
  // The shift that keeps a live source's picture times increasing across its
  // reopens (core/LiveTimeline.h); the decoding thread's, reset by OpenFile.
  LiveTimeline Timeline;
  // Open deadline, protocol and packet bounds, picture limit (core/OpenPolicy.h).
  SourceBounds Bounds;
  // SetTlsVerify's and SetTlsCaFile's settings (core/OpenPolicy.h).
  TlsSettings Tls;
  // The opens the demuxer makes by itself, with the source's TLS checks.
  NestedOpens Nested;
  // SetReconnect's setting, the reopen count and the interrupt callback's mode
  // (core/Reconnect.cpp).
  ReconnectState Reconnect;
  // Answered by the FFmpeg interrupt callback: raised to stop the thread or to
  // close, so a network call blocked on a stalled peer gives up. Cleared by
  // OpenFile and StartThread. A pure request: relaxed.
  std::atomic<bool> AbortIo{false};
  // Raised by CloseFile and the destructor to end OpenFileAsync's open: its
  // network calls give up and its wait between attempts ends. Cleared once that
  // open has ended. A pure request: relaxed.
  Flag OpenCancel{false};
  // Held by OpenFile for its whole run, by CloseFile and by the destructor, so a
  // close never works on a source still being built.
  std::mutex OpenMutex;

 private:
  const Flag& thread_stop_;
  LogRoute& log_;
};

}  // namespace Talvix::detail
