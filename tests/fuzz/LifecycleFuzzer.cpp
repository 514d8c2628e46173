// One fuzz input, one whole host lifecycle: the bytes are written as a media file
// and played the way a viewer plays it (open, stream at a small size, synchronized
// thread, a few acknowledged pictures, a seek, a few more, stop), then looped
// (synchronized, until a few pictures came or the thread ended by itself), then
// free-running with a pause, then release and close. A looped source must either
// show pictures or end by itself: one with none to give must not be rewound for
// ever.
//
// The last kControlBytes bytes of the input are not media: they choose the file
// name extension (FFmpeg's probe weighs it), the output size, the seek target and
// the number of pictures acknowledged, so the fuzzer mutates those too. The seed
// corpus appends such a trailer to every generated clip.
//
// Anything the public header does not allow (an undocumented result code, a
// missing buffer, a stop that does not come) aborts, so libFuzzer records the input.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "FFMpegFunc.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kControlBytes = 4;
constexpr const char* kExtensions[] = {".mp4",  ".mkv", ".avi",   ".ts",
                                       ".h264", ".y4m", ".mjpeg", ".bin"};
constexpr int kThreadTimeoutMs = 5000;
// Bounds of one execution: FFmpeg's own work on a hostile file (a long catch-up,
// a slow probe) is not ours to bound, libFuzzer's -timeout catches that.
constexpr int kMaxPicturesBeforeSeek = 12;
constexpr auto kPhaseTime = 1500ms;
// A looped phase ends after this many pictures (the source plays on for ever).
constexpr int kLoopedPictures = 6;
// A paused free-running phase reads on, one packet per 10 ms, for this long.
constexpr auto kPauseTime = 50ms;

std::string g_dir;
std::string g_path_base;

[[noreturn]] void Violation(const char* what, int code) {
  std::fprintf(stderr, "lifecycle violation: %s (%d)\n", what, code);
  std::abort();
}

void Expect(bool ok, const char* what, int code = 0) {
  if (!ok) Violation(what, code);
}

// The seek target the trailer asks for: most values spread from 0 to 1.5 times
// the duration (beyond the end included), the rest are the values a host gets
// wrong: NaN, infinities, negative zero, huge and negative times.
double SeekTarget(std::uint8_t selector, double duration) {
  switch (selector) {
    case 255: return std::numeric_limits<double>::quiet_NaN();
    case 254: return std::numeric_limits<double>::infinity();
    case 253: return -std::numeric_limits<double>::infinity();
    case 252: return -0.0;
    case 251: return std::numeric_limits<double>::max();
    case 250: return -1.0;
    case 249: return std::numeric_limits<double>::denorm_min();
    case 248: return 1e12;
    default: break;
  }
  const double span = duration > 0.0 ? duration : 10.0;
  return span * 1.5 * selector / 247.0;
}

// Waits for a picture; false when the thread ended without one or time ran out.
bool WaitPicture(Talvix::FFMpegFunc& p, Clock::time_point deadline) {
  while (!p.FrameDecoded) {
    if (p.ThreadStopped || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Reads the whole picture as a host would (ASan checks every byte is in the
// buffer), then acknowledges it.
void TakePicture(Talvix::FFMpegFunc& p, int w, int h) {
  const std::uint8_t* px = p.GetFrameDatPtr();
  Expect(px != nullptr, "no picture buffer while playing");
  unsigned sum = 0;
  for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h * 3; i < n; ++i) sum += px[i];
  // Keeps the read from being optimised away.
  asm volatile("" : : "r"(sum));
  const double t = p.GetTimeStamp();
  Expect(!std::isnan(t), "picture time is NaN");
  Expect(p.GetFrameWidth() > 0 && p.GetFrameHeight() > 0, "picture without size");
  p.FrameDecoded = false;
}

int Acknowledge(Talvix::FFMpegFunc& p, int w, int h, int max_pictures) {
  const auto deadline = Clock::now() + kPhaseTime;
  int n = 0;
  while (n < max_pictures && WaitPicture(p, deadline)) {
    TakePicture(p, w, h);
    ++n;
  }
  return n;
}

// Looped, synchronized: pictures come, or the thread ends by itself. A source
// that shows nothing is never rewound for ever: the first pass from its start
// that decodes no picture ends the playback with a recorded failure.
void LoopedPhase(Talvix::FFMpegFunc& p, int w, int h) {
  p.LoopSet = true;
  const int started = p.StartThread(kThreadTimeoutMs, true);
  Expect(started == Talvix::kOk, "StartThread (looped)", started);
  const int shown = Acknowledge(p, w, h, kLoopedPictures);
  if (shown == 0) {
    // Twice the phase: a pass from a seek, then one from the start, at the latest.
    const auto deadline = Clock::now() + kPhaseTime;
    while (!p.ThreadStopped && !p.FrameDecoded && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    Expect(p.ThreadStopped || p.FrameDecoded, "a looped source without pictures never ends");
    if (p.ThreadStopped && !p.FrameDecoded)
      Expect(p.GetPlaybackState() == Talvix::PlaybackState::Ended, "looped end not Ended");
  }
  const int stopped = p.StopThread(kThreadTimeoutMs);
  Expect(stopped == Talvix::kOk, "StopThread (looped)", stopped);
  p.LoopSet = false;
}

// Free-running, paused for a moment, then resumed: a stop still answers at once.
void FreeRunningPausedPhase(Talvix::FFMpegFunc& p) {
  const int started = p.StartThread(kThreadTimeoutMs, false);
  Expect(started == Talvix::kOk, "StartThread (free-running)", started);
  p.Pausing = true;
  std::this_thread::sleep_for(kPauseTime);
  p.Pausing = false;
  const auto deadline = Clock::now() + kPhaseTime / 3;
  while (!p.ThreadStopped && !p.FrameDecoded && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  const int stopped = p.StopThread(kThreadTimeoutMs);
  Expect(stopped == Talvix::kOk, "StopThread (free-running)", stopped);
  Expect(p.ThreadStopped, "ThreadStopped after StopThread (free-running)");
}

// At exit; libFuzzer may end the process in the middle of an input.
void RemoveDir() {
  if (g_dir.empty()) return;
  for (const char* ext : kExtensions) ::unlink((g_path_base + ext).c_str());
  ::rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Probing garbage makes FFmpeg log for every input; the log is no finding.
  av_log_set_level(AV_LOG_QUIET);
  // One folder per process: libFuzzer's -jobs / -fork run several at once.
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string templ = std::string(base) + "/talvix-fuzz-XXXXXX";
  if (!::mkdtemp(templ.data())) Violation("no temporary folder", errno);
  g_dir = templ;
  g_path_base = g_dir + "/input";
  std::atexit(RemoveDir);
  Talvix::FFMpegFunc().Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kControlBytes) return -1;  // not kept in the corpus
  const std::uint8_t* control = data + size - kControlBytes;
  const std::size_t media_size = size - kControlBytes;

  const std::string path =
      g_path_base + kExtensions[control[0] % (sizeof kExtensions / sizeof *kExtensions)];
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    const bool written = std::fwrite(data, 1, media_size, f) == media_size;
    if (std::fclose(f) != 0 || !written) Violation("cannot write the input file", errno);
  } else {
    Violation("cannot create the input file", errno);
  }
  // Small odd and even sizes, 1x1 included: the converter's edge cases.
  const int w = 1 + (control[2] & 0x3f);
  const int h = 1 + (control[2] >> 6) * 17;
  const int pictures_before = control[3] % (kMaxPicturesBeforeSeek + 1);
  const int pictures_after = 1 + (control[3] >> 6);

  {
    Talvix::FFMpegFunc p;
    const int opened = p.OpenFile(path.c_str());
    Expect(opened == Talvix::kOk || opened == Talvix::kOpenFailed ||
               opened == Talvix::kStreamInfoFailed,
           "OpenFile code", opened);
    Expect(p.FileOpenStatus, "FileOpenStatus not set");
    if (opened == Talvix::kOk) {
      const double duration = p.GetDuration();
      Expect(duration >= 0.0 && !std::isnan(duration), "duration");
      const int streaming = p.StartStreaming(w, h);
      Expect((streaming <= 0 && streaming >= Talvix::kParametersFailed) ||
                 streaming == Talvix::kPictureTooLarge,
             "StartStreaming code", streaming);
      if (streaming < 0) {
        const Talvix::Failure failure = p.GetLastFailure();
        Expect(failure.Method == "StartStreaming" && failure.Code == streaming &&
                   !failure.Reason.empty(),
               "StartStreaming failure without its reason", streaming);
      }
      if (streaming == Talvix::kOk) {
        Expect(p.GetFrameDatPtr() != nullptr, "no buffer after StartStreaming");
        const int started = p.StartThread(kThreadTimeoutMs, true);
        Expect(started == Talvix::kOk, "StartThread", started);
        Acknowledge(p, w, h, pictures_before);
        p.Seek(SeekTarget(control[1], duration));
        Acknowledge(p, w, h, pictures_after);
        const int stopped = p.StopThread(kThreadTimeoutMs);
        Expect(stopped == Talvix::kOk, "StopThread", stopped);
        Expect(p.ThreadStopped, "ThreadStopped after StopThread");
        LoopedPhase(p, w, h);
        FreeRunningPausedPhase(p);
      } else {
        Expect(p.StartThread(kThreadTimeoutMs, true) == Talvix::kNotPrepared,
               "StartThread without a pipeline");
        p.Seek(SeekTarget(control[1], duration));
      }
      const int released = p.StopStreaming();
      Expect(released == Talvix::kOk, "StopStreaming", released);
      Expect(p.GetFrameDatPtr() == nullptr, "buffer after StopStreaming");
    } else {
      Expect(p.StartStreaming(w, h) == Talvix::kTrapped, "StartStreaming without a source");
    }
    const int closed = p.CloseFile();
    Expect(closed == Talvix::kOk, "CloseFile", closed);
    Expect(p.GetDuration() == 0.0, "duration after CloseFile");
  }
  ::unlink(path.c_str());
  return 0;
}
