// talvix-play: plays a source through the engine and prints, writes or counts
// each picture shown. Written only against the public header, as any host would be.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "FFMpegFunc.h"
#include "HostSupport.h"
#include "PicturesAt.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace talvix_host;

constexpr const char* kProgram = "talvix-play";
// How long one wait for the next picture lasts before the loop looks at the
// interrupt flag and the thread state again.
constexpr int kPollMs = 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
// The engine restarts and seeks only sources whose video stream has a duration of
// its own (not Matroska/WebM, raw streams or live ones, whose container alone may
// know it); with LoopSet such a source idles at its end instead of stopping. A
// host sees only that no picture comes: this long without one, within this much
// of the end, means the restart did not happen.
constexpr auto kRestartWait = std::chrono::seconds(2);
constexpr double kEndSlackSeconds = 1.0;
// A first picture this far before the requested time means the seek did not happen
// (a landed seek may show a picture earlier by less than one tick of the stream).
constexpr double kSeekSlackSeconds = 0.5;

struct Options {
  std::string source;
  std::string size;
  std::string seek;
  std::string frames;
  std::string loop;
  std::string dump;
  std::string frames_at;
  std::string format;
  std::string scaler;
  bool print = false;
  bool free_run = false;
  bool info = false;
  bool auto_rotate = false;
  bool reconnect = false;
  bool insecure = false;
  std::string max_backoff;  // ms; "": the default
  bool quiet = false;
  bool verbose = false;
};

// Settled option values, after they were checked.
struct Plan {
  Size size;
  double seek = 0;
  long frames = 0;  // 0: no limit
  long loops = 1;
  int reconnect_ms = 0;  // 0: off
  Talvix::OutputFormat format = Talvix::OutputFormat::Bgr24;
  Talvix::Scaler scaler = Talvix::Scaler::Bicubic;
};

// The longest wait between two reopen attempts unless --max-backoff says.
constexpr int kDefaultReconnectMs = 2000;
constexpr int kMaxReconnectMs = 3600 * 1000;

std::string PicturePath(const std::string& dir, long index) {
  char name[32];
  std::snprintf(name, sizeof name, "picture-%06ld.png", index);
  return (fs::path(dir) / name).string();
}

// A one-line progress bar on stderr, redrawn in place; only on a terminal.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  void Update(double time, double duration, long pictures, double seconds) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - last_ < kProgressEvery) return;
    last_ = now;
    const double rate = seconds > 0 ? pictures / seconds : 0;
    if (duration > 0) {
      constexpr int kWidth = 30;
      const double f = std::min(1.0, std::max(0.0, time / duration));
      const int filled = static_cast<int>(f * kWidth + 0.5);
      std::fprintf(stderr, "\r[%s%s] %s / %s s  %.1f pictures/s ",
                   std::string(static_cast<size_t>(filled), '#').c_str(),
                   std::string(static_cast<size_t>(kWidth - filled), '.').c_str(),
                   FormatSeconds(time).c_str(), FormatSeconds(duration).c_str(), rate);
    } else {
      std::fprintf(stderr, "\r%s s (live)  %.1f pictures/s ", FormatSeconds(time).c_str(), rate);
    }
    drawn_ = true;
  }
  void Clear() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  Clock::time_point last_{};
};

std::optional<Failure> CheckOptions(const Options& o, Plan& plan) {
  if (auto bad = ReadSizeOption(o.size, plan.size)) return Failure{kExitUsage, *bad};
  if (auto bad = ReadSeekOption(o.seek, plan.seek)) return Failure{kExitUsage, *bad};
  if (auto bad = ReadFormatOption(o.format, plan.format)) return Failure{kExitUsage, *bad};
  if (auto bad = ReadScalerOption(o.scaler, plan.scaler)) return Failure{kExitUsage, *bad};
  if (!o.frames_at.empty() && (!o.format.empty() || !o.scaler.empty()))
    return Failure{kExitUsage, "--format and --scaler apply to playback, not to --frames-at"};
  if (!o.frames.empty()) {
    const auto n = ParseCount(o.frames);
    if (!n) return Failure{kExitUsage, "frames " + o.frames + " is not valid (a count, 1 or more)"};
    plan.frames = *n;
  }
  if (!o.loop.empty()) {
    const auto n = ParseCount(o.loop);
    if (!n) return Failure{kExitUsage, "loop " + o.loop + " is not valid (a count, 1 or more)"};
    plan.loops = *n;
  }
  if (!o.max_backoff.empty() && !o.reconnect)
    return Failure{kExitUsage, "--max-backoff needs --reconnect"};
  if (o.reconnect) {
    plan.reconnect_ms = kDefaultReconnectMs;
    if (!o.max_backoff.empty()) {
      const auto n = ParseCount(o.max_backoff);
      if (!n || *n > kMaxReconnectMs)
        return Failure{kExitUsage, "max-backoff " + o.max_backoff +
                                       " is not valid (milliseconds, 1 to 3600000)"};
      plan.reconnect_ms = static_cast<int>(*n);
    }
  }
  if (o.free_run && !o.dump.empty())
    return Failure{kExitUsage,
                   "--dump needs synchronized playback: in --free-run the engine replaces the "
                   "picture while it is read"};
  return std::nullopt;
}

std::string Rate(double fps) {
  if (fps <= 0) return "unknown";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", fps);
  return text;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

int PrintInfo(Session& session) {
  Talvix::StreamInfo info;
  if (session.player().GetStreamInfo(&info) != Talvix::kOk) {
    Report(kProgram, "no stream information: " + session.player().GetLastFailureText());
    return kExitEngine;
  }
  std::printf("source: %s\n", session.source().c_str());
  std::printf("container: %s\n", info.Container.c_str());
  std::printf("video: stream %d, %s, %s, %d bits\n", info.StreamIndex, info.Codec.c_str(),
              info.PixelFormat.empty() ? "pixel format unknown" : info.PixelFormat.c_str(),
              info.BitDepth);
  if (info.Duration > 0)
    std::printf("duration: %s\n", Seconds(info.Duration).c_str());
  else
    std::printf("duration: live (none)\n");
  std::printf("stream duration: %s\n",
              info.StreamDuration > 0 ? Seconds(info.StreamDuration).c_str() : "none");
  std::printf("start time: %s\n", Seconds(info.StartTime).c_str());
  std::printf("frame rate: %s average, %s nominal\n", Rate(info.AverageFrameRate).c_str(),
              Rate(info.NominalFrameRate).c_str());
  if (info.FrameCount > 0)
    std::printf("frames: %lld\n", static_cast<long long>(info.FrameCount));
  else
    std::printf("frames: not stated\n");
  std::printf("rotation: %d\n", info.Rotation);
  std::printf("live: %s\n", info.Live ? "yes" : "no");
  std::printf("seekable: %s\n", info.Seekable ? "yes" : "no");
  std::printf("picture size: %dx%d\n", info.Width, info.Height);
  std::printf("output size: %dx%d\n", info.OutputWidth, info.OutputHeight);
  return kExitOk;
}

// Tells the user when a live source fails and when it is back (--reconnect).
class ReconnectReport {
 public:
  ReconnectReport(Talvix::FFMpegFunc& p, const std::string& source, bool enabled)
      : p_(p), source_(source), enabled_(enabled) {}
  void Check(Progress& progress) {
    if (!enabled_) return;
    const bool reconnecting = p_.GetPlaybackState() == Talvix::PlaybackState::Reconnecting;
    if (reconnecting == reconnecting_) return;
    reconnecting_ = reconnecting;
    progress.Clear();
    // The pictures printed so far come first, where both go to one place.
    std::fflush(stdout);
    if (reconnecting) {
      Report(kProgram,
             "'" + source_ + "' failed (" + p_.GetLastFailure().Reason + "): reconnecting");
    } else {
      const int n = p_.GetReconnectCount();
      Report(kProgram, "'" + source_ + "' reconnected (" + std::to_string(n) +
                           (n == 1 ? " time)" : " times)"));
    }
  }

 private:
  Talvix::FFMpegFunc& p_;
  const std::string& source_;
  bool enabled_;
  bool reconnecting_ = false;
};

int Play(Session& session, const Options& o, const Plan& plan) {
  Talvix::FFMpegFunc& p = session.player();
  const double duration = session.duration();
  const bool live = duration <= 0;
  if (plan.seek > 0) {
    if (live)
      Report(kProgram, "'" + o.source + "' is live: --seek is ignored");
    else
      p.Seek(plan.seek);  // carried out by StartThread, before the first picture
  }
  long loops = plan.loops;
  if (loops > 1 && live) {
    Report(kProgram, "'" + o.source + "' is live: --loop is ignored");
    loops = 1;
  }
  // Looping: LoopSet restarts the source at its end. A pass is counted when the
  // time goes back (a restart shows time 0 again, also for a one-picture source);
  // LoopSet is cleared during the last pass, so the thread ends by itself after it.
  p.LoopSet = loops > 1;

  if (!o.dump.empty()) {
    std::error_code ec;
    if (fs::exists(o.dump, ec) && !fs::is_directory(o.dump, ec)) {
      Report(kProgram, "cannot write pictures to '" + o.dump + "': not a folder");
      return kExitOutput;
    }
    fs::create_directories(o.dump, ec);
    if (ec) {
      Report(kProgram, "cannot write pictures to '" + o.dump + "': " + ec.message());
      return kExitOutput;
    }
  }

  if (auto f = session.Start(!o.free_run)) {
    Report(kProgram, f->message);
    return f->status;
  }

  Progress progress(!o.quiet && ::isatty(STDERR_FILENO));
  ReconnectReport reconnects(p, o.source, plan.reconnect_ms > 0 && !o.quiet);
  const auto started = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  long shown = 0;
  long pass = 1;
  double last_time = 0;
  auto last_picture_at = Clock::now();
  bool seek_checked = live || plan.seek <= 0;
  int status = kExitOk;

  while (!InterruptSignal()) {
    reconnects.Check(progress);
    if (!p.FrameDecoded) {
      if (p.ThreadStopped) break;
      if (p.LoopSet && shown > 0 && duration - last_time <= kEndSlackSeconds &&
          Clock::now() - last_picture_at > kRestartWait) {
        // Cleared, the engine ends the idle source by itself.
        p.LoopSet = false;
        progress.Clear();
        Report(kProgram, "'" + o.source +
                             "' does not restart at its end (its video stream has "
                             "no duration of its own): played " +
                             std::to_string(pass) + " of " + std::to_string(loops) + " times");
      }
      p.WaitForPicture(kPollMs);  // sleeps until a picture is announced or the thread ends
      continue;
    }
    last_picture_at = Clock::now();
    const double t = p.GetTimeStamp();
    if (!seek_checked) {
      seek_checked = true;
      if (t + kSeekSlackSeconds < plan.seek) {
        progress.Clear();
        Report(kProgram, "'" + o.source +
                             "' cannot seek (its video stream has no duration of its "
                             "own): playing from the start");
      }
    }
    // Free-running, the flag may be raised again for a picture already counted.
    const bool fresh = !(o.free_run && shown > 0 && t == last_time);
    if (fresh && loops > 1 && shown > 0 && t <= last_time) {
      if (++pass > loops) {
        // The thread read LoopSet before the last pass's end was acknowledged and
        // began one pass more: that pass is not ours.
        p.FrameDecoded = false;
        break;
      }
      if (pass == loops) p.LoopSet = false;
    }
    if (fresh) {
      if (o.print) std::printf("%ld %.6f\n", shown, t);
      if (!o.dump.empty()) {
        // Synchronized: the buffer stays put until FrameDecoded is cleared below.
        std::string error;
        const std::string path = PicturePath(o.dump, shown);
        if (!WritePng(path, p.GetFrameDatPtr(), session.output(), session.layout().Format,
                      &error)) {
          p.FrameDecoded = false;
          progress.Clear();
          Report(kProgram, "cannot write '" + path + "': " + error);
          status = kExitOutput;
          break;
        }
      }
      ++shown;
      last_time = t;
    }
    p.FrameDecoded = false;
    progress.Update(t, duration, shown, elapsed());
    if (plan.frames > 0 && shown >= plan.frames) break;
  }
  const double wall = elapsed();
  if (o.print) std::fflush(stdout);
  // A source that failed ends the playback by itself (a live source's failure,
  // reading broken off before the end, no picture decoded): say why.
  const Talvix::Failure failure = p.GetLastFailure();
  const bool failed =
      p.GetPlaybackState() == Talvix::PlaybackState::Ended && failure.Method == "VideoThread";
  session.Close();
  progress.Clear();
  if (failed && !InterruptSignal()) {
    Report(kProgram, "'" + o.source + "' failed: " + failure.Reason);
    if (status == kExitOk) status = kExitOpen;
  }

  const int interrupted = InterruptSignal();
  if (interrupted) status = 128 + interrupted;
  if (!o.quiet || interrupted) {
    std::fprintf(stderr, "%s: %ld %s in %.3f s, %.1f pictures/s%s\n", kProgram, shown,
                 shown == 1 ? "picture" : "pictures", wall, wall > 0 ? shown / wall : 0.0,
                 interrupted ? " (interrupted)" : "");
  }
  return status;
}

constexpr const char* kFooter =
    R"(With no SOURCE, plays the built-in sample clip (3 s of FFmpeg's testsrc2,
640x480, generated by the build).

Pictures are taken as fast as the engine decodes them (no pacing). In the
default synchronized mode every picture is shown; --free-run counts the
distinct pictures the host happens to see while the engine runs freely.

Output:
  --print   one line per picture: INDEX TIME (seconds)
  --dump    DIR/picture-INDEX.png (6-digit INDEX from 000000), DIR created
  --frames-at N,N,...  only those pictures, exact, read by number (0 is the first
            in presentation order) without playing: INDEX is then the number
  stderr    a progress bar on a terminal, then: N pictures in S s, R pictures/s

Exit status:
  0    done (end of source, --frames reached, or --info)
  1    the engine failed unexpectedly
  2    bad command line or option value
  3    SOURCE cannot be opened (missing, unreadable, not media, no answer), or
       failed while playing: a live SOURCE (without --reconnect), reading
       broken off before its end, or no picture could be decoded
  4    SOURCE has no video stream that can be played
  5    pictures cannot be written (--dump)
  130  interrupted (Ctrl-C); 143 for SIGTERM

Examples:
  talvix-play --frames 5 --dump pictures
  talvix-play --print --seek 1.5 clip.mp4
  talvix-play --frames-at 10,500,9000 --dump pictures clip.mp4
  talvix-play --size 320x240 --loop 3 clip.mkv
  talvix-play --format rgba --size 854x480 --scaler lanczos --dump pictures clip.mp4
  talvix-play --info rtsp://127.0.0.1:8554/cam
  talvix-play --reconnect --max-backoff 5000 --frames 1000 rtsp://127.0.0.1:8554/cam)";

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "Plays a video file or stream through the Talvix engine and prints, writes or\n"
      "counts each picture shown.",
      kProgram};
  app.add_option("SOURCE", o.source, "Path or URL (rtsp://, http://, ...) to play");
  app.add_option("--size", o.size, "Output picture size (default: the source's)")->type_name("WxH");
  app.add_option("--seek", o.seek, "Start at the first picture at or after SECONDS")
      ->type_name("SECONDS");
  app.add_option("--frames", o.frames, "Stop after N pictures")->type_name("N");
  app.add_option("--loop", o.loop, "Play the source N times (LoopSet)")->type_name("N");
  app.add_option("--format", o.format,
                 "Picture format the engine delivers (default bgr24); --dump writes it as a "
                 "gray, RGB or RGBA PNG")
      ->type_name(kFormatNames);
  app.add_option("--scaler", o.scaler,
                 "Scaling algorithm for a --size other than the source's "
                 "(default bicubic)")
      ->type_name(kScalerNames);
  app.add_flag("--free-run", o.free_run,
               "Let the engine decode freely instead of picture by picture");
  app.add_flag("--print", o.print, "Print each picture's index and time on stdout");
  app.add_option("--dump", o.dump, "Write each picture to DIR as PNG")->type_name("DIR");
  app.add_option("--frames-at", o.frames_at,
                 "Only these pictures, by number in presentation order (0 is the first), "
                 "exact, with --dump and/or --print")
      ->type_name("N,N,...");
  app.add_flag("--info", o.info,
               "Print the stream information (container, codec, times, rates, rotation, sizes), "
               "then exit");
  app.add_flag(
      "--auto-rotate", o.auto_rotate,
      "Turn pictures upright by the stream's display rotation (sizes are the upright ones)");
  app.add_flag(
      "--reconnect", o.reconnect,
      "Reopen a live network source that fails, waiting 100 ms, then twice as long each "
      "time up to --max-backoff; a network source that cannot be reached yet is tried "
      "the same way until it answers; an http(s):// file resumes a broken read at its byte");
  app.add_option("--max-backoff", o.max_backoff,
                 "Longest wait between two reopen attempts (default " +
                     std::to_string(kDefaultReconnectMs) + ")")
      ->type_name("MS");
  app.add_flag("--insecure", o.insecure,
               "https:// and rtsps://: take any server certificate (encrypted, not authenticated)");
  app.add_flag("-q,--quiet", o.quiet, "No progress bar and no summary");
  app.add_flag("-v,--verbose", o.verbose, "Also show FFmpeg's own log (warnings and errors)");
  if (auto status = ParseCommandLine(app, kFooter, argc, argv, kProgram)) return *status;

  Plan plan;
  if (auto f = CheckOptions(o, plan)) {
    Report(kProgram, f->message);
    return f->status;
  }
  std::vector<std::int64_t> pictures_at;
  if (!o.frames_at.empty()) {
    auto list = ParsePictureList(o.frames_at);
    if (!list) {
      Report(kProgram,
             "frames-at " + o.frames_at + " is not valid (picture numbers, e.g. 10,500,9000)");
      return kExitUsage;
    }
    if (o.dump.empty() && !o.print) {
      Report(kProgram, "--frames-at needs --dump DIR or --print");
      return kExitUsage;
    }
    pictures_at = std::move(*list);
  }
  if (o.source.empty()) {
    o.source = FindSampleClip();
    if (o.source.empty()) {
      Report(kProgram, "no SOURCE given and the sample clip is missing (looked for " +
                           SampleCandidates().back() + ")");
      return kExitOpen;
    }
  }

  if (!pictures_at.empty()) {
    SetFfmpegLogging(o.verbose);
    return WritePicturesAt(kProgram, o.source, pictures_at, plan.size, o.dump, o.print);
  }
  // Each picture's line leaves at once, also into a pipe: a live source's reader
  // sees it as it plays.
  if (o.print) std::setvbuf(stdout, nullptr, _IOLBF, 0);
  InstallInterruptHandlers();
  SetFfmpegLogging(o.verbose);
  Session session;
  session.player().SetAutoRotate(o.auto_rotate);
  session.player().SetOutputFormat(plan.format);
  session.player().SetScaler(plan.scaler);
  if (o.insecure) session.player().SetTlsVerify(false);
  // Before the open: an http(s):// source that can seek takes it as its transport's
  // resumption of a broken read.
  // A source that cannot be reached yet is then tried until it answers.
  if (plan.reconnect_ms > 0) session.player().SetReconnect(plan.reconnect_ms);
  if (!o.quiet) session.TellRetries(kProgram);
  if (auto f = session.Open(o.source, plan.size)) {
    Report(kProgram, f->message);
    return f->status;
  }
  if (const int sig = InterruptSignal()) return 128 + sig;  // during StartStreaming
  if (o.info) return PrintInfo(session);
  return Play(session, o, plan);
}
