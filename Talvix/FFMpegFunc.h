// Talvix — a video-playback engine on FFmpeg.
//
// This is the library's only public header. It includes no FFmpeg header: the
// FFmpeg types it names are forward declarations, so a host compiles against it
// without FFmpeg's headers or macros.
//
// One FFMpegFunc object plays one source at a time. The host calls, in order:
//
//   Init();                      once per process (repeating it is harmless)
//   OpenFile(path_or_url);       source open
//   StartStreaming(fw, fh);      decoder, converter and BGR picture buffer ready
//   StartThread(timeout, sync);  the decoding thread plays
//     ... poll FrameDecoded, read GetFrameDatPtr() / GetTimeStamp(),
//         clear FrameDecoded, write Pausing / LoopSet, call Seek(ts) ...
//   StopThread(timeout); StopStreaming(); CloseFile();
//
// Every method that returns a result code returns 0 on success and a negative
// code on failure (see the constants below); no exception ever leaves the class.
// Calls made out of that order are answered with a negative code and change
// nothing; a stop, release or close with nothing to stop, release or close
// answers 0, and Seek may be called at any time (each method's comment says what
// it does then).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#define TALVIX_API __declspec(dllexport)
#else
#define TALVIX_API __attribute__((visibility("default")))
#endif

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace Talvix {

// ---- Result codes -----------------------------------------------------------
// Codes are per method: -1 means "could not open" for OpenFile but "no video
// stream" for StartStreaming and "timed out" for the thread calls.
inline constexpr int kOk = 0;
inline constexpr int kTrapped = -100;           // any method: a failure was trapped
                                                // (also: a handle the call needs is missing)
inline constexpr int kOpenFailed = -1;          // OpenFile: neither open attempt opened the source
inline constexpr int kStreamInfoFailed = -2;    // OpenFile: opened, but its stream information is unreadable
inline constexpr int kNoVideoStream = -1;       // StartStreaming: the source has no video stream
inline constexpr int kInvalidVideoSize = -2;    // StartStreaming: the stream's width or height is not positive
inline constexpr int kDecoderOpenFailed = -3;   // StartStreaming: no decoder, or it would not open
inline constexpr int kBufferSizeFailed = -4;    // StartStreaming: the output size is refused
inline constexpr int kParametersFailed = -5;    // StartStreaming: stream parameters not copyable to the decoder
inline constexpr int kBusy = -6;                // out of order: the resource is in use
                                                // (already open, pipeline prepared, thread running)
inline constexpr int kNotPrepared = -7;         // StartThread: no prepared pipeline
inline constexpr int kTimedOut = -1;            // StartThread / StopThread: no answer within timeout

// ---- Flag --------------------------------------------------------------------
// A boolean shared between the host and the decoding thread. It reads and writes
// like a bool (`p.FrameDecoded = false;`, `if (p.FrameDecoded)`), every access is
// atomic (sequentially consistent from the host's side), and a write wakes the
// library's waits at once, so acknowledging a picture costs no sleep.
class TALVIX_API Flag {
 public:
  constexpr explicit Flag(bool initial) noexcept : state_(initial ? 1u : 0u) {}
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  Flag& operator=(bool value) noexcept {
    store(value);
    return *this;
  }
  operator bool() const noexcept { return load(); }

  bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
    return state_.load(order) != 0;
  }
  void store(bool value, std::memory_order order = std::memory_order_seq_cst) noexcept {
    state_.store(value ? 1u : 0u, order);
    NotifyWaiters();
  }

  // Wakes whoever waits on this flag without changing it (used when a waiter's
  // other exit condition, such as a stop request, changed).
  void NotifyWaiters() noexcept {
    // A read-modify-write rather than a load: it is ordered after the store above
    // and against WaitWhile's increment, so either the waiter sees the new value
    // or we see the waiter.
    if (waiters_.fetch_add(0, std::memory_order_acq_rel) != 0) WakeAll();
  }

  // Blocks while the flag still reads `value`, for at most timeout_ms
  // milliseconds (spurious returns are possible; callers re-check).
  void WaitWhile(bool value, int timeout_ms) const noexcept;

 private:
  void WakeAll() noexcept;

  std::atomic<std::uint32_t> state_;
  mutable std::atomic<std::uint32_t> waiters_{0};
};

namespace detail {
// Each deleter calls exactly one FFmpeg (or C runtime) freer; defined in
// core/FfmpegDeleters.cpp so that this header needs no FFmpeg type.
struct TALVIX_API FormatCtxDeleter { void operator()(AVFormatContext* p) const noexcept; };
struct TALVIX_API CodecCtxDeleter { void operator()(AVCodecContext* p) const noexcept; };
struct TALVIX_API FrameDeleter { void operator()(AVFrame* p) const noexcept; };
struct TALVIX_API PacketDeleter { void operator()(AVPacket* p) const noexcept; };
struct TALVIX_API SwsCtxDeleter { void operator()(SwsContext* p) const noexcept; };
struct TALVIX_API FrameBufferDeleter { void operator()(std::uint8_t* p) const noexcept; };
enum class DecodeResult;
}  // namespace detail

class TALVIX_API FFMpegFunc {
 public:
  FFMpegFunc();
  // Releases whatever the host left: stops and joins a running decoding thread
  // first, then the pipeline, then the source.
  ~FFMpegFunc();
  FFMpegFunc(const FFMpegFunc&) = delete;
  FFMpegFunc& operator=(const FFMpegFunc&) = delete;
  FFMpegFunc(FFMpegFunc&&) = delete;
  FFMpegFunc& operator=(FFMpegFunc&&) = delete;

  // ---- Public flags -----------------------------------------------------------
  // A converted picture is in the buffer and not yet acknowledged. Written true by
  // the decoding thread after each picture; the host clears it once shown. In
  // synchronized mode the thread waits for that before touching the buffer again.
  Flag FrameDecoded{false};
  // The host asks for a pause. Synchronized: the thread stops reading. Free-running:
  // it keeps reading and discarding packets (the position moves on). Cleared by the
  // thread when it starts.
  Flag Pausing{false};
  // No decoding thread is running. Read only for the host.
  Flag ThreadStopped{true};
  // At the end of the source, play it again from the start instead of stopping.
  Flag LoopSet{false};
  // An OpenFile call has finished (whatever its result). Never reset.
  Flag FileOpenStatus{false};

  // Process-wide FFmpeg set-up (network layer). Returns 0; calling again is harmless.
  int Init();

  // Opens a local path or URL (UTF-8), first as given (network time-out 5 s), then,
  // if that fails, as RTSP over TCP (2.5 s socket time-out). An rtsp:// source is
  // carried over TCP in both attempts. Returns 0, kOpenFailed (also for nullptr, a
  // directory, or a FIFO nobody writes to within 5 s), kStreamInfoFailed (the source
  // was closed again) or kTrapped. With a source already open it returns kBusy and
  // keeps that source. Sets FileOpenStatus when it finishes.
  int OpenFile(const char* file);

  // Closes the source. Waits for an OpenFile still running on another thread, then
  // closes. Returns 0 (also when nothing was ever opened, at once) or kBusy, without
  // closing anything, while a pipeline is prepared (call StopStreaming first).
  int CloseFile();

  // The container's duration in seconds; 0.0 for a live source or without a source.
  double GetDuration();

  // Prepares the first video stream for playback at fw x fh (stretched, packed BGR24,
  // stride 3*fw). A non-positive fw or fh selects the stream's own size for both.
  // Returns 0, kNoVideoStream, kInvalidVideoSize, kParametersFailed,
  // kDecoderOpenFailed, kBufferSizeFailed, kTrapped (no source open), or kBusy when a
  // pipeline is already prepared (it is kept).
  int StartStreaming(int fw, int fh);

  // Releases the pipeline. A decoding thread still running is asked to stop and
  // joined first, so nothing is released under it. Returns 0 (also with nothing to
  // release) or kTrapped.
  int StopStreaming();

  // The source picture size (that of the latest decoded picture); kTrapped without
  // a prepared pipeline.
  int GetFrameWidth();
  int GetFrameHeight();

  // The BGR picture buffer: the same address from StartStreaming to StopStreaming,
  // nullptr otherwise.
  uint8_t* GetFrameDatPtr();

  // Starts the decoding thread ("FFMpegVideoThre"). sync = true: after each picture
  // the thread waits until the host clears FrameDecoded. Returns 0 once the thread
  // reports itself started, kTimedOut if it has not within timeout ms (it may still
  // start; StopThread and StopStreaming remain safe), kNotPrepared without a pipeline
  // and kBusy while a thread is running; in both cases no thread is started.
  int StartThread(int timeout, bool sync);

  // Asks the thread to stop and waits up to timeout ms. A network read it is
  // blocked in is interrupted once a quarter of the timeout (at most 250 ms) has
  // passed, at once for a timeout of 0 or less: a read that completes in that
  // time leaves a live session intact for a later StartThread.
  // Returns 0 when it has stopped (also when none runs),
  // kTimedOut otherwise (the request stays; the thread ends at its next step).
  int StopThread(int timeout);

  // Time in seconds of the latest picture decoded; 0.0 before the first one and
  // without a prepared pipeline.
  double GetTimeStamp();

  // Requests playback from the first picture at or after ts seconds. Carried out by
  // the decoding thread's next step (or by the next StartThread); a negative or NaN
  // ts cancels a pending request. No effect on a source without stream duration.
  // On failure the line "Seek error! ret = N" is logged through av_log (warning).
  void Seek(double ts);

 private:
  friend struct detail::FrameBufferDeleter;
  // The picture buffer's allocator: the C runtime heap.
  static void* av_malloc(std::size_t size) noexcept;
  static void av_free(void* ptr) noexcept;

  // Decoding thread (playback/VideoThread.cpp, playback/Seek.cpp).
  void VideoThread();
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
  bool ConvertToBgr(const AVFrame* frame);
  void ReleasePipeline() noexcept;
  static int InterruptCallback(void* opaque);

  // ---- Private state (writer / reader / order) ------------------------------------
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
  std::unique_ptr<AVFrame, detail::FrameDeleter> pFrameInput;
  std::unique_ptr<AVFrame, detail::FrameDeleter> pFrameOutput;  // points into pFrameBuffer
  std::unique_ptr<AVFormatContext, detail::FormatCtxDeleter> pFormatCtx;
  std::unique_ptr<AVCodecContext, detail::CodecCtxDeleter> pCodecCtx;
  std::unique_ptr<std::uint8_t, detail::FrameBufferDeleter> pFrameBuffer;
  std::unique_ptr<SwsContext, detail::SwsCtxDeleter> pConvertCtx;
  // The thread's one reused packet.
  std::unique_ptr<AVPacket, detail::PacketDeleter> pPacket;
  // Synchronized playback of a file: pictures decoded while the host still holds
  // the previous one wait here, oldest first (references into the decoder's own
  // pool, nothing copied), so the decoder keeps being fed instead of running dry
  // during every hand-over. Allocated by StartStreaming; used by the thread only.
  static constexpr int kAheadDepth = 4;
  std::unique_ptr<AVFrame, detail::FrameDeleter> AheadFrames[kAheadDepth];
  int AheadFirst = 0;
  int AheadCount = 0;
  // Live sources show each picture as soon as it is acknowledged: no decoding ahead.
  bool AheadEnabled = false;

  // Held by OpenFile for its whole run and by CloseFile, so a close never works on
  // a source still being built; OpenStarted tells CloseFile whether to wait at all.
  std::mutex OpenMutex;
  std::atomic<bool> OpenStarted{false};

  std::thread Worker;
};

}  // namespace Talvix
