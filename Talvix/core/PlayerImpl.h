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
#include "core/Reconnect.h"
#include "core/StreamInfo.h"

namespace Talvix {

namespace detail {
enum class DecodeResult;
}

struct FFMpegFunc::Impl {
  explicit Impl(FFMpegFunc& owner) noexcept : self(owner) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The public flags live in the object itself.
  FFMpegFunc& self;

  // ---- Decoding thread (playback/VideoThread.cpp, playback/Seek.cpp) ----------------
  void RunTurn();
  bool SeekStep();
  void CarryOutSeek(std::int64_t target);
  detail::DecodeResult DecodeAndShow(const AVPacket* packet);
  bool WaitForAcknowledgement();
  bool WaitWhilePausedInSync();
  void EndOfSource();
  bool SeekPending() const noexcept;
  bool StreamHasDuration() const;
  // Raises ThreadStop and wakes the thread's waits; interrupt_io also makes a
  // blocked network call give up.
  void RequestStop(bool interrupt_io = true) noexcept;
  void JoinThread() noexcept;
  bool ShowPicture(bool honour_pause);
  void ShowFrame(const AVFrame* frame);
  bool ShowAhead();
  void DropAhead() noexcept;

  // ---- Pipeline (core/Pipeline.cpp) ---------------------------------------------
  bool ConvertToBgr(const AVFrame* frame);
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
  bool IoInterrupted() const noexcept;
  // Opens `file` into `out` as OpenFile does (as given, then as RTSP over TCP, then
  // its stream information): kOk, or kOpenFailed / kStreamInfoFailed with the
  // reason in words (without the source).
  int OpenSource(const char* file, FormatCtxPtr& out, std::string& reason);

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
  // Set by the thread when a read failed and nothing has been decoded since.
  bool LastReadFailed = false;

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
  // Synchronized playback of a file: pictures decoded while the host still holds
  // the previous one wait here, oldest first (references into the decoder's own
  // pool, nothing copied), so the decoder keeps being fed instead of running dry
  // during every hand-over. Allocated by StartStreaming; used by the thread only.
  static constexpr int kAheadDepth = 4;
  FramePtr AheadFrames[kAheadDepth];
  int AheadFirst = 0;
  int AheadCount = 0;
  // Live sources show each picture as soon as it is acknowledged: no decoding ahead.
  bool AheadEnabled = false;

  // Held by OpenFile for its whole run, by CloseFile and by the destructor, so a
  // close never works on a source still being built.
  std::mutex OpenMutex;

  std::thread Worker;
};

}  // namespace Talvix
