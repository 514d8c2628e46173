// The player's private state and the operations on it. Hosts see only
// FFMpegFunc's public flags and methods; everything here may change without
// touching the class layout they compiled against.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FFMpegFunc.h"
#include "core/AutoRotate.h"
#include "core/FailureLog.h"
#include "core/FfmpegHandles.h"
#include "core/LogRouting.h"
#include "core/OpenPolicy.h"
#include "core/Reconnect.h"
#include "core/StreamInfo.h"
#include "playback/ConvertLanes.h"
#include "playback/ThreadState.h"

namespace Talvix {

// Hidden: its members are the library's internals, not part of what it exports.
struct __attribute__((visibility("hidden"))) FFMpegFunc::Impl {
  explicit Impl(FFMpegFunc& owner) noexcept : self(owner) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The public flags live in the object itself.
  FFMpegFunc& self;

  // ---- Decoding thread (playback/VideoThread.cpp) -----------------------------------
  // One run of the thread (playback/DecodingLoop.h).
  class DecodingLoop;
  // Raises ThreadStop and wakes the thread's waits; interrupt_io also makes a
  // blocked network call give up (local reads are never interrupted).
  void RequestStop(bool interrupt_io = true) noexcept;
  void JoinThread() noexcept;
  // Asked by the thread when a read failed (FFmpeg's `read_error`) for a reason
  // other than a stop: true when reading may go on, false when the failure is the
  // end (core/Reconnect.cpp). With reconnection on, a live network source is
  // reopened, with growing waits, until that works (true; pFormatCtx, pCodecCtx
  // and StreamIndex may then be new: the thread reads them again) or a stop comes
  // (true too: a stop is not the end, and the next run's first read fails again).
  bool RecoverLiveSource(int read_error);
  // One reopen of the live source; kOk once the new session replaced the failed
  // one, else a code of OpenFile's or StartStreaming's with the reason.
  int ReopenSource(std::string& reason);
  // Converts `frame` into the buffer under the latest-picture guard, publishes `ts`
  // and announces the picture; false (nothing announced) when it cannot be
  // converted. On the decoding thread, or on a conversion lane while the decoding
  // thread converts nothing.
  bool Announce(const AVFrame* frame, double ts);
  // The same for a picture a conversion lane converted ahead: its BGR form is copied
  // into the buffer. On the lane's thread.
  bool AnnounceConverted(const detail::ConvertedPicture& picture, double ts);
  // After either: the picture of time `ts` is in the buffer; the host is told.
  void MarkAnnounced(double ts);

  // ---- Pipeline (core/Pipeline.cpp) ---------------------------------------------
  bool ConvertToBgr(const AVFrame* frame);
  // Copies a picture's BGR form made by a conversion lane into the buffer.
  bool CopyConverted(const detail::ConvertedPicture& picture);
  void ReleasePipeline() noexcept;
  // A decoder for the stream, opened, into `out` (kept there also when opening
  // fails): kOk, or kParametersFailed / kDecoderOpenFailed with the reason.
  int MakeDecoder(const AVFormatContext* format_ctx, int stream_index, CodecCtxPtr& out,
                  std::string& reason);
  // The converter's output size: the picture buffer's, before any turn upright.
  int ScaleWidth() const noexcept { return Rotator.Active() ? Rotator.ScaleWidth() : OutputWidth; }
  int ScaleHeight() const noexcept { return Rotator.Active() ? Rotator.ScaleHeight() : OutputHeight; }

  // ---- Source (core/Source.cpp) ---------------------------------------------------
  static int InterruptCallback(void* opaque);
  // The interrupt callback's answer: the object's network calls give up now.
  bool IoInterrupted() noexcept;
  // Opens `file` into `out` as OpenFile does (as given, then as RTSP over TCP, then
  // its stream information, analysed for at most analyze_us when positive, else
  // FFmpeg's default): kOk, or kOpenFailed / kStreamInfoFailed with the reason in
  // words (without the source).
  int OpenSource(const char* file, FormatCtxPtr& out, std::string& reason,
                 std::int64_t analyze_us = 0);
  // Open deadline, protocol and packet bounds, picture limit (core/OpenPolicy.h).
  detail::SourceBounds Bounds;

  // ---- Failures (core/FailureLog.h) -------------------------------------------------
  // Records the object's latest failure; any thread. Fail also returns the code, for
  // `return d.Fail("StartStreaming", kNoVideoStream, "...");`.
  void RecordFailure(const char* method, int code, std::string_view reason) noexcept {
    Failures.Record(method, code, reason);
  }
  int Fail(const char* method, int code, std::string_view reason) noexcept {
    Failures.Record(method, code, reason);
    return code;
  }
  detail::FailureLog Failures;

  // ---- Stream information (core/StreamInfo.cpp) -------------------------------------
  // What host threads learn about the source, so they never read pFormatCtx.
  detail::StreamInfoStore Info;
  // SetLogCallback's route; the source's and the decoder's contexts carry its token.
  detail::LogRoute Log;
  // SetReconnect's setting, the reopen count and the interrupt callback's mode
  // (core/Reconnect.cpp).
  detail::ReconnectState Reconnect;
  // SetAutoRotate's setting and, while a pipeline is prepared, the turn it applies.
  detail::PictureRotator Rotator;

  // ---- State (writer / reader / order) --------------------------------------------
  // Set true by the thread as the last of its start-up writes (release); read by
  // StartThread (acquire).
  Flag ThreadStarted{false};
  // Stop request. Written by StopThread / StopStreaming / the destructor and by the
  // thread at the end of a non-looped source; read by the thread's loop and by the
  // FFmpeg interrupt callback. A pure request: relaxed.
  Flag ThreadStop{false};
  // Synchronized mode; written by StartThread before the thread is created (thread
  // creation orders it), read only by the thread.
  std::atomic<bool> WaitShowEnd{false};
  // Pending seek target in seconds, negative or NaN for none. Written by Seek and
  // the thread; the thread takes it with exchange(-1.0).
  std::atomic<double> ReqSeekTs{-1.0};
  // Index of the selected video stream; written by StartStreaming only.
  int StreamIndex = 0;

  // Latest decoded picture's time, published by the thread (relaxed: a value, not
  // a hand-over), so GetTimeStamp never reads pFrameInput.
  std::atomic<double> PublishedTs{0.0};
  // Latest decoded picture's size, published by the thread for the getters.
  std::atomic<int> SourceWidth{0};
  std::atomic<int> SourceHeight{0};
  // Pixel format of the latest decoded picture (an AVPixelFormat; -1: none yet).
  std::atomic<int> SourceFormat{-1};
  // Answered by the FFmpeg interrupt callback: raised to stop the thread or to
  // close, so a network call blocked on a stalled peer gives up. Cleared by
  // OpenFile and StartThread. A pure request: relaxed.
  std::atomic<bool> AbortIo{false};
  // StartStreaming completed; cleared when the pipeline is released. Host threads only.
  bool PipelinePrepared = false;

  // Output size settled by StartStreaming; the converter is rebuilt for it.
  int OutputWidth = 0;
  int OutputHeight = 0;
  // Size and pixel format the converter was built for (-1: none yet).
  int ConvWidth = 0;
  int ConvHeight = 0;
  int ConvFormat = -1;

  // Handles. Release order (StopStreaming, then CloseFile): the converter and the
  // buffer pFrameOutput points into, the frames, the packet, then the decoder; the
  // source last, since the decoder was made from its stream parameters.
  FramePtr pFrameInput;
  FramePtr pFrameOutput;  // points into pFrameBuffer
  FormatCtxPtr pFormatCtx;
  CodecCtxPtr pCodecCtx;
  FrameBufferPtr pFrameBuffer;
  SwsCtxPtr pConvertCtx;
  // The thread's one reused packet.
  PacketPtr pPacket;
  // The decoding thread's state across runs: pictures decoded ahead, a packet not
  // yet sent, a seek or drain in progress, the latest-picture copy and wait.
  // Prepared and released with the pipeline.
  detail::ThreadState Playback;
  // The queued pictures are converted ahead on this many lanes while the decoding
  // thread goes on (StartStreaming's choice; 0: the decoding thread converts).
  int LaneCount = 0;
  detail::ConvertLanes Lanes{
      [](void* impl, const detail::ConvertedPicture& picture, double ts) {
        return static_cast<Impl*>(impl)->AnnounceConverted(picture, ts);
      },
      [](void* impl, const AVFrame* frame, double ts) {
        return static_cast<Impl*>(impl)->Announce(frame, ts);
      },
      this};
  // A PlaybackState value: Playing written by the thread as it starts, Ended or
  // Stopped as it ends (by itself at the end of the source / by a stop),
  // Reconnecting while a live source is reopened. Relaxed: a status, not a hand-over.
  std::atomic<int> State{0};

  // Held by OpenFile for its whole run, by CloseFile and by the destructor, so a
  // close never works on a source still being built.
  std::mutex OpenMutex;

  std::thread Worker;
};

}  // namespace Talvix
