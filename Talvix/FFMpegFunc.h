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
#include <string>

#define TALVIX_API __attribute__((visibility("default")))

// The version of this header; VersionString() gives that of the loaded library.
#define TALVIX_VERSION_MAJOR 0
#define TALVIX_VERSION_MINOR 2
#define TALVIX_VERSION_PATCH 0
#define TALVIX_VERSION_STRING "0.2.0"

namespace Talvix {

// "0.2.0": the version of the library actually loaded.
TALVIX_API const char* VersionString() noexcept;
// The library's and the linked FFmpeg libraries' versions, e.g.
// "talvix 0.2.0; libavformat 59.27.100; libavcodec 59.37.100; libavutil 57.28.100;
// libswscale 6.7.100".
TALVIX_API const char* LibraryVersions() noexcept;

// ---- Result codes -----------------------------------------------------------
// Codes are per method: -1 means "could not open" for OpenFile but "no video
// stream" for StartStreaming and "timed out" for the thread calls. Each comment
// names the methods a code belongs to; a code without one is any method's.
// The table is kept as laid out: tests/result_codes_test.cpp reads it.
// clang-format off
inline constexpr int kOk = 0;                   // success
inline constexpr int kTrapped = -100;           // a failure was trapped
                                                // (also: a handle the call needs is missing)
inline constexpr int kOpenFailed = -1;          // OpenFile / OpenFileAsync / FrameReader.Open:
                                                // the source would not open (by any attempt)
inline constexpr int kStreamInfoFailed = -2;    // OpenFile / FrameReader.Open:
                                                // opened, but its stream information is unreadable
inline constexpr int kNoVideoStream = -1;       // StartStreaming: the source has no video stream
inline constexpr int kInvalidVideoSize = -2;    // StartStreaming: the stream's width or height is not positive
inline constexpr int kDecoderOpenFailed = -3;   // StartStreaming / FrameReader.Open:
                                                // no decoder, or it would not open
inline constexpr int kBufferSizeFailed = -4;    // StartStreaming: the output size is refused
inline constexpr int kParametersFailed = -5;    // StartStreaming / FrameReader.Open:
                                                // stream parameters not copyable to the decoder
inline constexpr int kBusy = -6;                // out of order: the resource is in use
                                                // (already open, pipeline prepared, thread running)
inline constexpr int kNotPrepared = -7;         // StartThread: no prepared pipeline (StartStreaming first)
inline constexpr int kTimedOut = -1;            // StartThread / StopThread / WaitForPicture:
                                                // no answer within the timeout
inline constexpr int kNoPicture = -8;           // CopyLatestPicture: no picture decoded yet
inline constexpr int kBufferTooSmall = -9;      // CopyLatestPicture / FrameReader.Read /
                                                // FrameReader.ReadAt / FrameReader.ReadBatch:
                                                // the buffer is smaller than the picture
inline constexpr int kThreadEnded = -10;        // WaitForPicture: no thread runs and no picture is announced
inline constexpr int kPictureTooLarge = -11;    // StartStreaming / FrameReader.Open:
                                                // source or output picture beyond the size limit
inline constexpr int kInvalidArgument = -12;    // an argument is out of range
                                                // (a setting's value, a null pointer)
// clang-format on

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

// ---- Beyond the core interface: types ------------------------------------------

// What the playback is doing, for hosts that show a status.
enum class PlaybackState : int {
  Stopped = 0,       // no decoding thread runs (never started, or stopped by the host)
  Playing = 1,       // the thread runs (paused or not)
  Reconnecting = 2,  // a live source failed and is being reopened (SetReconnect)
  Ended = 3,         // the source ended (or a live source failed) and the thread stopped by itself
};

// How YUV pictures become RGB (SetColorConversion).
enum class ColorConversion : int {
  // As the stream is tagged, the way ffmpeg converts it: the matrix (BT.601, BT.709,
  // BT.2020 non-constant, SMPTE 240M, FCC) and the range (limited or full, also a
  // yuv420p stream flagged full range). Untagged: BT.601, limited range (full for
  // the yuvj* formats).
  Source = 0,
  // BT.601 whatever the tags, full range only for the yuvj* formats: libswscale's
  // defaults, the answer of cv2 and of PyAV's default conversion.
  Bt601Legacy = 1,
};

// Which pictures a synchronized host is given from a live source (SetLiveLatency).
enum class LiveLatency : int {
  // Every picture, in order, each once: a host slower than the source falls
  // behind it, and the pictures it has not taken yet wait in the network's
  // buffers (a recorder wants this).
  EveryPicture = 0,
  // The newest picture decoded: while the host holds a picture the source is
  // read and decoded on, and what the host has not taken when a newer one is
  // decoded is dropped, never shown; after StartThread (and after a pause or a
  // reconnection) what arrived meanwhile is decoded and dropped, so the first
  // picture shown is the newest. A camera monitor wants this.
  Newest = 1,
};

// The picture buffer's pixel format (SetOutputFormat). Every one is packed: rows of
// OutputWidth * bytes per pixel, no bytes between them.
enum class OutputFormat : int {
  Bgr24 = 0,  // 3 bytes: blue, green, red (the default)
  Rgb24 = 1,  // 3 bytes: red, green, blue (NumPy / torch order)
  Gray8 = 2,  // 1 byte: luma, full range (as ffmpeg's gray)
  Bgra = 3,   // 4 bytes: blue, green, red, alpha (255)
  Rgba = 4,   // 4 bytes: red, green, blue, alpha (255)
};

// The scaling algorithm for an output size other than the source's (SetScaler);
// libswscale's of the same names.
enum class Scaler : int {
  Bicubic = 0,  // the default
  Bilinear = 1,
  Area = 2,
  FastBilinear = 3,
  Lanczos = 4,
};

// The picture buffer's layout while a pipeline is prepared (GetPictureLayout).
struct PictureLayout {
  OutputFormat Format = OutputFormat::Bgr24;
  int Width = 0;          // OutputWidth
  int Height = 0;         // OutputHeight
  int BytesPerPixel = 0;  // 3, 1 or 4
  int Stride = 0;         // bytes from one row to the next: Width * BytesPerPixel
  std::size_t Bytes = 0;  // Stride * Height
};

// A source's stream information (GetStreamInfo). Times are in seconds.
struct StreamInfo {
  std::string Container;  // demuxer name: "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "mpegts", ...
  std::string Codec;      // decoder name: "h264", "mpeg4", "vp9", ...
  std::string PixelFormat;  // the decoded pictures' format: "yuv420p", ...
  int BitDepth = 0;         // bits per colour component
  int Width = 0;            // the stream's picture size
  int Height = 0;
  int OutputWidth = 0;  // the picture buffer's size (after StartStreaming; 0 before)
  int OutputHeight = 0;
  std::size_t OutputBytes = 0;    // OutputWidth * OutputHeight * bytes per pixel (3 for
                                  // BGR24; GetPictureLayout tells the format's)
  double AverageFrameRate = 0.0;  // pictures per second on average; 0 when unknown
  double NominalFrameRate = 0.0;  // the stream's base rate; 0 when unknown
  std::int64_t FrameCount = 0;    // pictures, when the container says; 0 otherwise
  double StartTime = 0.0;         // time of the first picture on the clock GetTimeStamp uses
  double Duration = 0.0;          // the container's, as GetDuration
  double StreamDuration = 0.0;    // the video stream's own; 0 when it has none
  int Rotation = 0;               // the clockwise turn, in degrees (0, 90, 180 or 270), that
                                  // shows the stored pictures upright (the display matrix)
  bool Live = false;              // a live network source: plays as it arrives, cannot rewind
  bool Seekable = false;          // Seek and LoopSet take effect
  int StreamIndex = -1;           // the selected video stream
};

// The last failure an object saw (GetLastFailure).
struct Failure {
  std::string Method;  // "OpenFile", "StartStreaming", ...; from the decoding thread:
                       // "VideoThread" (a live source's read failed) or "Reconnect"
                       // (an attempt to reopen it failed)
  int Code = 0;        // that method's result code; 0: no failure recorded. For
                       // "VideoThread", FFmpeg's (negative) error code; for
                       // "Reconnect", OpenFile's or StartStreaming's code
  std::string Reason;  // in words, e.g. "Connection refused (rtsp://127.0.0.1:9/x)"
};

// What kind of failure a Failure is, whichever method recorded it: one meaning per
// value, so a host can act on it (retry on ConnectionLost, fix the path on
// NotFound) without knowing each method's codes. Grouped by where the cause lies.
enum class FailureKind : int {
  None = 0,  // no failure recorded
  // The host's use of the interface.
  InvalidArgument = 1,  // an argument out of range: a NaN time, nullptr, a bad enumeration value
  CallOutOfOrder = 2,   // the call needs another state first (StartStreaming before OpenFile)
  Busy = 3,             // the resource is in use (OpenFile while a source is open)
  // The source itself.
  NotFound = 10,          // no such file or resource (ENOENT)
  PermissionDenied = 11,  // the file or resource may not be read (EACCES, EPERM)
  InvalidData = 12,       // the bytes are not a medium FFmpeg can read (a directory, garbage)
  Unsupported = 13,       // no demuxer, decoder or protocol for what the source holds
  NoVideo = 14,           // the source has no video stream
  // The network.
  ConnectionRefused = 20,  // nothing listens at the address (ECONNREFUSED)
  HostUnreachable = 21,    // the host's name does not resolve, or no route leads to it
  ConnectionLost = 22,     // the peer closed or reset the connection, or the stream ended
  TimedOut = 23,           // a deadline passed: SetOpenTimeout's, a read time-out, a thread's stop
  TlsRefused = 24,         // a TLS connection was refused or could not be verified
  HttpError = 25,          // the server answered with an HTTP error status (4xx, 5xx)
  // The engine's bounds.
  LimitExceeded = 30,  // a cap of ours: picture size (SetMaxPictureSize), playlist bytes, units
  OutOfMemory = 31,    // an allocation failed
  // Everything else.
  Interrupted = 40,  // the call was interrupted by the host (CloseFile during OpenFileAsync)
  Internal = 41,     // a failure the engine trapped that none of the above describes
};

// GetLastFailureDetail's answer: the last failure with its kind and FFmpeg's code.
struct FailureDetail {
  std::string Method;  // as Failure::Method
  int Code = 0;        // as Failure::Code
  std::string Reason;  // as Failure::Reason
  FailureKind Kind = FailureKind::None;
  int AvError = 0;  // FFmpeg's (negative) AVERROR when one of its calls caused the
                    // failure (AVERROR(ENOENT), AVERROR_INVALIDDATA); 0 otherwise
};

// Where the object's source stands (GetOpenState).
enum class OpenState : int {
  Closed = 0,   // no source is open and none is being opened
  Opening = 1,  // OpenFileAsync's open runs, or waits to try again
  Open = 2,     // a source is open (by OpenFile or OpenFileAsync)
  Failed = 3,   // OpenFileAsync's open gave up; Code and Reason say why
};

// GetOpenState's answer.
struct OpenStatus {
  OpenState State = OpenState::Closed;
  int Code = 0;            // OpenFile's code for the last failed attempt of
                           // OpenFileAsync's open; 0 while none failed
  int FailedAttempts = 0;  // attempts of that open that failed so far
  std::string Reason;      // the last failed attempt's reason in words, e.g.
                       // "Connection refused (rtsp://127.0.0.1:8554/cam)"; empty while none failed
};

namespace detail {
struct FrameBufferDeleter;
}

// Receives FFmpeg's log lines about one object's source and decoder.
using LogCallback = void (*)(void* user, int level, const char* line);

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
  // The host asks for a pause. Synchronized: nothing is read and no further picture
  // is announced (the target of a seek requested meanwhile still is); resuming goes
  // on with the next picture. Free-running: reading goes on, one packet per 10 ms,
  // and what is decoded is discarded (the position moves on; the pictures after the
  // pause are whole). Cleared by the thread when it starts.
  Flag Pausing{false};
  // No decoding thread is running. Read only for the host.
  Flag ThreadStopped{true};
  // At the end of the source play it again from its first picture instead of
  // stopping. Read once the last picture has been shown (and, synchronized,
  // acknowledged). A source that cannot seek (a live stream, a raw elementary
  // stream) ends as if it were not looped.
  Flag LoopSet{false};
  // An OpenFile call has finished (whatever its result). Never reset.
  Flag FileOpenStatus{false};

  // Process-wide FFmpeg set-up: the network layer, and FFmpeg's largest single
  // allocation lowered to 256 MiB (av_max_alloc; a host wanting another value sets
  // it after Init). Returns 0; calling again is harmless.
  int Init();

  // Opens a local path or URL (UTF-8), first as given (network time-out 5 s), then,
  // if that fails, as RTSP over TCP (2.5 s socket time-out). An rtsp:// source is
  // carried over TCP in both attempts. Returns 0, kOpenFailed (also for nullptr, a
  // directory, or a FIFO nobody writes to within 5 s), kStreamInfoFailed (the source
  // was closed again) or kTrapped. With a source already open it returns kBusy and
  // keeps that source. Sets FileOpenStatus when it finishes. A network source's
  // whole open ends by SetOpenTimeout's total (15 s), and a source may reach only
  // its own protocols: http(s):// HTTP, TLS and TCP (and HLS's crypto, data), rtsp://
  // TCP and TLS, a local path files (see docs/network.md).
  int OpenFile(const char* file);

  // OpenFile on a thread of the engine's own: returns at once, and GetOpenState
  // tells how the open goes (Opening, then Open or Failed), so a host with many
  // cameras never waits for one of them. Returns 0 once the open runs, kBusy
  // while a source is open or being opened, kOpenFailed for nullptr, or kTrapped.
  // With SetReconnect on (set before, read after each failed attempt), a network
  // source that cannot be reached yet (a camera that is down, a server not up
  // yet) is tried again with a reconnection's growing waits for as long as it
  // takes: GetPlaybackState says Reconnecting meanwhile, and each failed attempt
  // is the last failure ("OpenFile"). Without it, and for a local path, one
  // attempt is made. CloseFile and the destructor end the open at once. While it
  // runs, OpenFile and StartStreaming answer kBusy; once GetOpenState says Open,
  // the host goes on as after OpenFile. FileOpenStatus is set when it ends.
  int OpenFileAsync(const char* file);
  // Where the source stands: Open after a successful OpenFile or OpenFileAsync,
  // Opening / Failed for OpenFileAsync's open, Closed otherwise (also after an
  // OpenFile that failed: it returned its code). Any thread, at any time.
  OpenStatus GetOpenState();

  // Closes the source. Ends an open OpenFileAsync runs (kept for ever by its
  // retries otherwise), waits for an OpenFile still running on another thread, then
  // closes. Returns 0 (also when nothing was ever opened, at once) or kBusy, without
  // closing anything, while a pipeline is prepared (call StopStreaming first).
  int CloseFile();

  // The container's duration in seconds; 0.0 for a live source or without a source.
  double GetDuration();

  // Prepares the first video stream for playback at fw x fh (stretched, packed BGR24,
  // stride 3*fw; another format after SetOutputFormat). A non-positive fw or fh selects the
  // stream's own size for both. Returns 0, kNoVideoStream, kInvalidVideoSize, kParametersFailed,
  // kDecoderOpenFailed, kBufferSizeFailed, kPictureTooLarge (the stream's or the
  // output size beyond SetMaxPictureSize), kTrapped (no source open), or kBusy when a
  // pipeline is already prepared (it is kept).
  int StartStreaming(int fw, int fh);

  // Releases the pipeline. A decoding thread still running is asked to stop and
  // joined first, so nothing is released under it. What belongs to the pipeline
  // ends with it: FrameDecoded is cleared and GetPlaybackState says Stopped. Where
  // the host was stays with the source: a next StartStreaming starts with the
  // picture after the last one acknowledged (exact seek; the one still announced
  // if none was acknowledged since), or, after the end, with the first; a source
  // that cannot seek goes on where it stands. Returns 0 (also with nothing to
  // release) or kTrapped.
  int StopStreaming();

  // The source picture size (that of the latest decoded picture); kTrapped without
  // a prepared pipeline. Not the buffer's size: a source whose pictures change size
  // mid-stream is scaled to the size StartStreaming settled (GetStreamInfo's
  // OutputWidth x OutputHeight), so a host sizes its reads from that.
  int GetFrameWidth();
  int GetFrameHeight();

  // The BGR picture buffer: the same address from StartStreaming to StopStreaming,
  // nullptr otherwise. It holds OutputWidth x OutputHeight pixels (GetStreamInfo),
  // stride 3 * OutputWidth (GetPictureLayout tells another format's): the size
  // StartStreaming settled, whatever the source does later.
  uint8_t* GetFrameDatPtr();

  // Starts the decoding thread ("FFMpegVideoThre"). sync = true: after each picture
  // the thread waits until the host clears FrameDecoded (files decode a few
  // pictures ahead meanwhile). Returns 0 once the thread reports itself started,
  // kTimedOut if it has not within timeout ms (it may still start; StopThread and
  // StopStreaming remain safe), kNotPrepared without a pipeline and kBusy while a
  // thread is running; in both cases no thread is started.
  // A start after StopThread plays on exactly where playback stopped, whatever the
  // thread was doing (waiting for the host, paused, catching up a seek, giving up
  // the last pictures at the end): every picture once, in order. A picture announced
  // and not acknowledged before the stop stays announced (same buffer, same time),
  // also when a seek was requested meanwhile: its target follows the
  // acknowledgement. After a source ended by itself, a start
  // plays it again from the beginning (or from a seek requested meanwhile).
  int StartThread(int timeout, bool sync);

  // Asks the thread to stop and waits up to timeout ms. A read of a local file is
  // never interrupted (it finishes by itself). A network read the thread is blocked
  // in is interrupted once a quarter of the timeout (at most 250 ms) has passed, at
  // once for a timeout of 0 or less: a read that completes in that time leaves a
  // live session intact for a later StartThread. An interrupted read is a stop, not
  // the end of the source, and a packet it returned is not decoded.
  // Returns 0 when it has stopped (also when none runs),
  // kTimedOut otherwise (the request stays; the thread ends at its next step).
  int StopThread(int timeout);

  // Time in seconds of the latest picture decoded; 0.0 before the first one and
  // without a prepared pipeline.
  double GetTimeStamp();

  // Requests playback from the first picture whose time (best-effort timestamp) is
  // at or after ts truncated toward zero to a whole tick of the stream's time base:
  // at 1/25 s, Seek(0.5) asks for tick 12, so a picture at 0.48 s qualifies. A
  // request is never lost: the running thread carries it out at its next step
  // (also while paused, or while the host holds the last picture of the source),
  // or else the next StartThread does (CloseFile forgets it); a newer request
  // replaces an older one at once, also one being carried out; a negative or NaN
  // ts cancels it. A target
  // past the last picture shows nothing and the source ends. No effect when the
  // video stream has no duration of its own and either the container has none
  // (a raw elementary stream) or the source is live (an RTSP session, a stream
  // that cannot be rewound): StreamInfo::Seekable tells. Stream times are the source's own clock:
  // on MPEG-TS the first picture may be at 1.4 s (StreamInfo::StartTime says where). On failure the
  // line "Seek error! ret = N" is logged through av_log (warning) and the failure is recorded as
  // Seek's, with FFmpeg's N as its code and AvError (a time after a finished HLS playlist's end:
  // -1, InvalidArgument); playback goes on from where the source stands.
  void Seek(double ts);

  // ---- Beyond the core interface --------------------------------------------------
  // None of these is needed to play; each answers kTrapped (or an empty value) when
  // called in a state where it has nothing to report.

  // Fills *info with the open source's stream information, read when it was
  // opened; the output fields while a pipeline is prepared (0 otherwise). With a
  // pipeline, Width / Height and PixelFormat follow the latest decoded picture, as
  // GetFrameWidth does. Any thread, at any time. Returns 0, kTrapped without an
  // open source or info.
  int GetStreamInfo(StreamInfo* info);

  // The most recent failure of any method (or of the decoding thread) on this
  // object, with its code and reason in words; Code 0 when there was none.
  Failure GetLastFailure();
  // The same as one line, "OpenFile: Connection refused (rtsp://127.0.0.1:9/x)";
  // empty when there was none.
  std::string GetLastFailureText();
  // Sends FFmpeg's log lines about this object's source and decoder to `callback`
  // instead of FFmpeg's default (stderr); nullptr restores the default, and once it
  // returns the old callback is not called again. Each call gets one whole line
  // with its ending '\n' and FFmpeg's "[h264 @ 0x...] " prefix, and FFmpeg's level
  // (AV_LOG_ERROR = 16, ...), for lines up to FFmpeg's log level (av_log_set_level;
  // info by default). Lines come from whichever thread logs (the host's in OpenFile,
  // the decoding thread, the decoder's own threads), one at a time per object.
  // FFmpeg's log callback is process-wide: the first call installs a router that
  // sends the lines of objects without a callback, and of any other FFmpeg user in
  // the process, to FFmpeg's default callback (it replaces a callback the host set
  // with av_log_set_callback). The callback must not call back into this object;
  // what it logs through FFmpeg itself goes to FFmpeg's default callback.
  void SetLogCallback(LogCallback callback, void* user);

  // Settings: called before the step they affect; each returns 0 or kInvalidArgument.
  // Total time a network OpenFile may take, whatever the peer sends (default
  // 15000 ms; 0 or less: no total, only the per-read time-outs). Local files have none.
  // Every value is taken.
  int SetOpenTimeout(int ms);
  // Largest source or output picture StartStreaming accepts (default 8192 x 8192);
  // beyond it StartStreaming answers kPictureTooLarge instead of taking gigabytes.
  // The probing decoders of OpenFile and the playback decoder keep to the same
  // number of pixels. kInvalidArgument unless both sides are above 0.
  int SetMaxPictureSize(int width, int height);
  // Before StartStreaming: turn pictures upright by the stream's display rotation
  // (StreamInfo::Rotation; off by default). The size given to StartStreaming is then
  // the upright picture's; a source-size output of a 90 or 270 degree rotation swaps
  // the stream's width and height. GetFrameWidth / GetFrameHeight stay the stream's.
  // A mirrored display matrix is turned, not mirrored.
  int SetAutoRotate(bool on);
  // Before StartStreaming: how YUV pictures become RGB (default ColorConversion::Source:
  // as the stream is tagged, equal to ffmpeg's own conversion). 10-bit sources convert
  // with their matrix too; HDR pictures (PQ, HLG) are not tone mapped. kInvalidArgument
  // for a value not in the enumeration.
  int SetColorConversion(ColorConversion mode);
  // Before StartStreaming: the picture buffer's pixel format (default
  // OutputFormat::Bgr24). The buffer then holds OutputWidth x OutputHeight pixels of
  // that format, packed (GetPictureLayout). kInvalidArgument for a value not in the
  // enumeration.
  int SetOutputFormat(OutputFormat format);
  // Before StartStreaming: the scaling algorithm (default Scaler::Bicubic).
  // kInvalidArgument for a value not in the enumeration.
  int SetScaler(Scaler scaler);
  // The picture buffer's format, size, bytes per pixel and stride while a pipeline is
  // prepared: 0, or kTrapped without a pipeline or layout.
  int GetPictureLayout(PictureLayout* layout);
  // Live network sources reopen by themselves when they fail (server gone,
  // connection reset, read time-out, or the stream's end: a live source has none of
  // its own), waiting 100 ms, then twice as long each time up to max_backoff_ms, for
  // as long as it takes; 0 (the default) turns it off; above 3600000 or negative:
  // kInvalidArgument. Read at each failure. Files, local pipes and sources that can
  // seek are never reopened. Meanwhile GetPlaybackState says Reconnecting, each
  // failed attempt is the last failure ("Reconnect"), pictures already decoded are
  // still shown, and once reopened pictures come again by themselves. Their times go
  // on increasing: the first picture of the new session is at the last picture's
  // time plus the time that passed between the two on the wall clock (a server
  // away for 3 s after a picture at 12.40 s: the next one is at about 15.40 s),
  // and the session's later pictures keep their distances from it (so does a
  // live source's picture whose time would lie before the last one's). StopThread, StopStreaming
  // and the destructor end a wait or an attempt at once; such a stop is not the end: the next
  // StartThread goes on reconnecting.
  //
  // A seekable http(s):// source opened with reconnection on (set before OpenFile)
  // also resumes a read that broke off (a reset, a body cut short) from the byte
  // where it broke, with a ranged request: no picture is lost or repeated. Without
  // it, a read that breaks off before the source's end ends the playback with a
  // recorded failure ("VideoThread": "reading broke off before the end of the
  // source: ...").
  int SetReconnect(int max_backoff_ms);
  // Before StartThread: which pictures a synchronized playback of a live source
  // gives the host (LiveLatency; EveryPicture by default). Read as the thread
  // starts. Files and sources that can seek, and free-running playback (where
  // CopyLatestPicture always gives the newest picture), are not affected.
  // kInvalidArgument for a value that is not a LiveLatency.
  int SetLiveLatency(LiveLatency policy);
  // SetLiveLatency's setting.
  LiveLatency GetLiveLatency();
  // Any thread, at any time (a relaxed read: a status for display).
  PlaybackState GetPlaybackState();
  // How many times the live source has been reopened since OpenFile.
  int GetReconnectCount();

  // TLS (https://): by default the server's certificate must come from an
  // authority the system trusts (Debian's bundle,
  // /etc/ssl/certs/ca-certificates.crt) and name the URL's host; a refused one
  // fails OpenFile with kOpenFailed and says so. An https:// source is never led
  // to plain http:// (a redirect is refused); an HLS playlist's segments are
  // checked the same way. rtsps:// cannot be checked (FFmpeg's RTSP client takes no
  // TLS options) and is refused while this is on. Read by each OpenFile. Returns 0.
  // on = false: any certificate is taken (a test server, a camera with a
  // self-signed one); the connection is then encrypted but not authenticated.
  int SetTlsVerify(bool on);
  // The authorities to trust instead of the system's: a PEM file (a private CA,
  // a self-signed server's own certificate); nullptr or "" restores the system's.
  // kInvalidArgument when the file cannot be read (the setting is kept).
  int SetTlsCaFile(const char* path);

  // Blocks until FrameDecoded is true (0), the thread is not running and no picture
  // is announced (kThreadEnded), or timeout ms passed (kTimedOut; a negative timeout
  // waits without limit). Sleeps: no polling.
  int WaitForPicture(int timeout);
  // Copies the newest whole picture into dst (size bytes, at least OutputBytes:
  // OutputWidth * OutputHeight * bytes per pixel) with its time and a serial number
  // that grows with every picture; never a mix of two pictures, in either mode, from any thread.
  // Returns 0, kNoPicture before the first picture, kBufferTooSmall, kTrapped
  // without a pipeline.
  int CopyLatestPicture(std::uint8_t* dst, std::size_t size, double* ts = nullptr,
                        std::uint64_t* serial = nullptr);
  // GetLastFailure with the failure's kind and FFmpeg's error code; Kind None and
  // Code 0 when there was none.
  FailureDetail GetLastFailureDetail();

  // Before StartStreaming: how many picture buffers synchronized playback uses, 1
  // (the default) or 2; kInvalidArgument otherwise. With two, the decoding thread
  // puts the next picture into the second buffer while the host holds the one
  // announced, and AcknowledgePicture hands it over at once by swapping the two:
  // the host does not wait for the thread to wake, copy and announce. Every
  // picture still comes once, in order, and the host's picture stays as it is
  // until it acknowledges. GetFrameDatPtr then names the buffer of the picture
  // announced, one of the two: read it after each announcement. Live sources, and
  // free-running playback, keep to one buffer.
  int SetPictureBuffers(int count);
  // Acknowledges the picture announced, as clearing FrameDecoded does, and with two
  // buffers takes the next one when it is ready in the second: returns 1 then
  // (FrameDecoded stays set; GetFrameDatPtr and GetTimeStamp tell the new picture),
  // 0 when FrameDecoded was cleared (wait for the next announcement as usual).
  int AcknowledgePicture();

 private:
  struct Impl;
  friend struct Impl;
  friend struct detail::FrameBufferDeleter;
  // The picture buffer's allocator: the C runtime heap.
  static void* av_malloc(std::size_t size) noexcept;
  static void av_free(void* ptr) noexcept;
  // The decoding thread's body (playback/VideoThread.cpp).
  void VideoThread();

  // Every other piece of state lives behind this pointer, so that the class layout
  // hosts compiled against stays the same as the engine grows.
  std::unique_ptr<Impl> d_;
};

}  // namespace Talvix
