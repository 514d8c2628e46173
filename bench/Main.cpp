// talvix-bench: the engine against a direct libav loop, cv::VideoCapture and the
// ffmpeg CLI, on clips made by the ffmpeg CLI. See README.md, "Performance".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "AllocCount.h"
#include "Contenders.h"
#include "ReaderRows.h"

// Measures several video-decoding programs against each other by running each in its own child
// process and writes the comparison as a Markdown report, a CSV and a chart. main has two roles:
// with --contender it runs one job through ChildMain and prints one "result key=value" line,
// otherwise it plans the rounds, starts the children and reports. ChildArgs turns a Job into a
// command line, Launch starts it, and Collect drains its pipe, reaps it and parses the result line
// into an Outcome. Figures are filed in Samples by configuration, contender and round, so that
// ratios can pair runs of the same round. Clips must exist before the configurations are built,
// and the first decode of each clip supplies the picture counts that later jobs expect.
extern char** environ;

namespace talvix_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One test clip and the recipe for making it. The file name carries the duration, so quick and
// full clips of the same material lie side by side in the media folder without replacing each
// other.
struct Clip {
  // Also what --clip selects, and the first part of Config::Key.
  std::string key;  // short name in the tables
  std::string label;
  std::string file;    // in the media folder
  // Goes unquoted into EnsureClip's shell command, so it must hold no spaces or characters special
  // to the shell.
  std::string source;  // lavfi source
  // Also unquoted in the command, here so that the shell splits it into separate ffmpeg options.
  std::string codec;   // ffmpeg output options
  // The nominal count, used as the expected number when the first decode of the clip fails to
  // report one.
  int pictures;        // 30 fps x duration
};

std::vector<Clip> Clips(bool quick) {
  // Quick clips are shorter cuts of the same material.
  const int d1080 = quick ? 3 : 20, d480 = quick ? 8 : 60, d720 = quick ? 3 : 10,
            d2160 = quick ? 1 : 5;
  // With -g 90 at 30 pictures/s key frames are at most 3 s apart, so a seek may have to decode
  // many pictures to reach its target. Up to three B-frames in a row make the decoding order
  // differ from the display order.
  const std::string h264 = "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 90";
  auto lavfi = [](const char* size, int d) {
    return std::string("testsrc2=size=") + size + ":rate=30:duration=" + std::to_string(d);
  };
  const std::string q = quick ? "-quick" : "";
  return {
      {"1080p", "1080p30 H.264 (B-frames)", "h264-1080p30-bf-" + std::to_string(d1080) + "s.mp4",
       lavfi("1920x1080", d1080), h264, 30 * d1080},
      {"480p", "480p30 H.264", "h264-480p30-" + std::to_string(d480) + "s.mp4",
       lavfi("854x480", d480), h264, 30 * d480},
      {"720p-mjpeg", "720p30 MJPEG", "mjpeg-720p30-" + std::to_string(d720) + "s.avi",
       lavfi("1280x720", d720), "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p", 30 * d720},
      {"2160p", "2160p30 H.264", "h264-2160p30-" + std::to_string(d2160) + "s.mp4",
       lavfi("3840x2160", d2160), h264, 30 * d2160},
  };
}

// Returns the status of std::system, of which callers use just one distinction: 0 is success,
// anything else is failure.
int RunShell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Makes the clip unless a file of that name exists. Existence is the whole test, so a changed
// source or codec string under an unchanged file name keeps using the old file until it is
// deleted.
bool EnsureClip(const fs::path& dir, const Clip& c) {
  const fs::path out = dir / c.file;
  if (fs::exists(out)) return true;
  std::cerr << "making " << out << " ...\n";
  // The clip is written under a temporary name and renamed when complete, so an interrupted ffmpeg
  // leaves nothing under the final name that a later run would take for the clip. The prefix goes
  // in front because ffmpeg picks the container from the extension, and the same folder keeps the
  // rename within one file system.
  const fs::path tmp = dir / (".tmp-" + c.file);
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i " + c.source + " " +
                          c.codec + " '" + tmp.string() + "'";
  if (RunShell(cmd) != 0) return false;
  fs::rename(tmp, out);
  return true;
}

// The same pictures in another container, by the ffmpeg CLI's stream copy: the
// file is named as `from` with the container's extension.
bool EnsureRemux(const fs::path& dir, const std::string& from, const std::string& to) {
  // As in EnsureClip, an existing file is taken as it is. The source file must have been made
  // already; main checks that before it calls.
  const fs::path out = dir / to;
  if (fs::exists(out)) return true;
  std::cerr << "making " << out << " ...\n";
  const fs::path tmp = dir / (".tmp-" + to);
  // Only the video streams are mapped, and copying them without re-encoding keeps the coded
  // pictures identical, so that differences in seek time come from the container.
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error -i '" + (dir / from).string() +
                          "' -map 0:v -c copy '" + tmp.string() + "'";
  if (RunShell(cmd) != 0) return false;
  fs::rename(tmp, out);
  return true;
}

// For example "h264-1080p30-bf-20s.mp4" with ".ts" becomes "h264-1080p30-bf-20s.ts".
std::string WithExtension(const std::string& file, const std::string& ext) {
  return fs::path(file).replace_extension(ext).string();
}

// ---- child processes ---------------------------------------------------------------
struct Outcome {
  // True when the child exited with status 0 and, if its output was captured, also printed a
  // result line.
  bool ok = false;
  Result values;
  // In MiB. Taken from the rusage, then replaced by the child's own figure when it reports
  // hwm_kib.
  double rss_mib = 0;  // peak resident memory of the child
  double wall = 0;     // seconds, spawn to exit
  double cpu = 0;      // user + system seconds of the child
};

// Splits on whitespace, so neither keys nor values may contain any. "pictures=600 seconds=1.5"
// gives two entries, a word without '=' is skipped, and a repeated key keeps its last value. atof
// also reads "nan", which the seek contenders use for a seek that showed nothing.
Result ParseLine(const std::string& line) {
  Result r;
  std::istringstream in(line);
  std::string kv;
  while (in >> kv) {
    const auto eq = kv.find('=');
    if (eq != std::string::npos) r[kv.substr(0, eq)] = std::atof(kv.c_str() + eq + 1);
  }
  return r;
}

// A started child: its pid and the read end of its stdout (or -1).
struct Running {
  // Stays -1 when the start failed; Collect then returns an Outcome that is not ok, so callers
  // need not check after Launch.
  pid_t pid = -1;
  int out = -1;
  // Tells Collect whether a result line is required for success.
  bool capture = false;
  // Taken just before the spawn, so the wall time includes the process's start-up.
  Clock::time_point t0;
};

// Starts argv with stdout into a pipe (or /dev/null); `pin` ("0,1") runs it on
// those CPUs only (taskset).
Running Launch(std::vector<std::string> args, bool capture, const std::string& pin = "") {
  // taskset replaces itself with the given command, so the pid, the memory and the CPU time
  // collected later are those of the contender.
  if (!pin.empty()) args.insert(args.begin(), {"taskset", "-c", pin});
  Running run;
  run.capture = capture;
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture) {
    // Close-on-exec matters when several children are started before any is collected: a later
    // child that inherited the write end would keep the pipe open and delay its end of file. The
    // descriptor duplicated onto stdout does not carry the flag and so survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  } else {
    // Raw video from the ffmpeg CLI is discarded here, which spares the measurement a reader that
    // could slow the writer down.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // The pointers refer to the strings in args, which is this function's own copy and outlives the
  // spawn call. The const_cast is needed because the POSIX interface takes pointers to non-const
  // characters.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  run.t0 = Clock::now();
  // The variant with "p" searches PATH, which "ffmpeg" and "taskset" need; the benchmark's own
  // path contains slashes and is used directly.
  const int r = posix_spawnp(&run.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (capture) {
    // The parent's copy of the write end has to go, or the read loop in Collect would never see
    // the end of the child's output.
    close(fds[1]);
    if (r == 0)
      run.out = fds[0];
    else
      close(fds[0]);
  }
  // posix_spawnp may leave the pid unspecified on failure, so it is set back to the value Collect
  // recognises.
  if (r != 0) run.pid = -1;
  return run;
}

// Waits for the child; its output, rusage and result line.
Outcome Collect(Running& run) {
  Outcome o;
  if (run.pid < 0) return o;
  std::string text;
  // The pipe is drained before waiting. A child with more output than the pipe holds would block
  // in its write, and a parent already waiting for its exit would then wait for ever.
  if (run.out >= 0) {
    char buf[4096];
    ssize_t k;
    while ((k = read(run.out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(k));
    close(run.out);
    run.out = -1;
  }
  int status = 0;
  rusage ru{};
  // wait4 gives the resource usage of this one child, which the accumulated figures of getrusage
  // for all children could not.
  wait4(run.pid, &status, 0, &ru);
  run.pid = -1;
  // Measured when this call reaps the child. When several run at once and are collected in turn, a
  // child that ended early still counts until its turn, which is why the many-streams rows use the
  // children's own start and end times.
  o.wall = std::chrono::duration<double>(Clock::now() - run.t0).count();
  o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Linux reports ru_maxrss in KiB.
  o.rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  o.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (run.capture) {
    // Takes the last occurrence, so that anything printed before the result line is ignored. The 7
    // below is the length of "result ".
    const auto pos = text.rfind("result ");
    if (pos == std::string::npos) {
      o.ok = false;
    } else {
      o.values = ParseLine(text.substr(pos + 7));
      // The child's own high-water mark: ru_maxrss would include the parent's
      // pages the child started with.
      if (o.values.count("hwm_kib")) o.rss_mib = o.values["hwm_kib"] / 1024.0;
    }
  }
  return o;
}

// Launch and Collect in one step, for measurements that run alone. Callers that need children side
// by side use the two separately.
Outcome Spawn(const std::vector<std::string>& args, bool capture, const std::string& pin = "") {
  Running run = Launch(args, capture, pin);
  return Collect(run);
}

// Resolving the link finds the running binary whatever the working directory or argv[0]. It relies
// on Linux's /proc.
std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// A child's option and its value, appended to its arguments.
void AppendOption(std::vector<std::string>& args, const char* name, std::string value) {
  args.emplace_back(name);
  args.push_back(std::move(value));
}

// The inverse of the option parsing in main. A new field of Job that a child needs must be added
// in both places, or the child silently runs with the default.
std::vector<std::string> ChildArgs(const Job& j) {
  std::vector<std::string> a = {Self()};
  AppendOption(a, "--contender", j.contender);
  AppendOption(a, "--clip", j.clip);
  // Numbers are passed even at their defaults, because many jobs set them to 0 where Job has
  // another default, as with seeks = 0 against 20.
  const std::pair<const char*, int> numbers[] = {{"--width", j.width},     {"--height", j.height},
                                                 {"--threads", j.threads}, {"--expect", j.expect},
                                                 {"--seeks", j.seeks},     {"--streams", j.streams},
                                                 {"--seconds", j.seconds}};
  for (const auto& [name, value] : numbers) AppendOption(a, name, std::to_string(value));
  if (j.count_threads) a.push_back("--count-threads");
  // Left out at their defaults, so that a child's command line shows what differs.
  if (j.format != Job{}.format) AppendOption(a, "--format", j.format);
  if (j.scaler != Job{}.scaler) AppendOption(a, "--scaler", j.scaler);
  return a;
}

// Runs one job to its end and returns its parsed results. The output is captured, so a child that
// exits with 0 but prints no result line counts as failed.
Outcome RunChild(const Job& j, const std::string& pin = "") {
  return Spawn(ChildArgs(j), true, pin);
}

// The order of the options is significant to ffmpeg: those before -i apply to the input, so
// -threads sets the decoder's threads, and those after it apply to the output, such as the scale
// filter, -t and the pixel format.
std::vector<std::string> FfmpegCliArgs(const Job& j, bool live) {
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-loglevel",
                                "error",  "-threads", std::to_string(j.threads)};
  if (live) {
    for (const char* s : {"-rtsp_transport", "tcp"}) a.push_back(s);
  }
  a.push_back("-i");
  a.push_back(j.clip);
  // A width of 0 means the source's own size, and the scale filter is then left out entirely. With
  // 640 and 360 the filter begins "scale=640:360:flags=".
  if (j.width > 0) {
    a.push_back("-vf");
    a.push_back("scale=" + std::to_string(j.width) + ":" + std::to_string(j.height) +
                ":flags=" + FfmpegScaler(j.scaler));
  }
  // A live source need not end by itself within the measured time, so -t bounds the recording.
  if (live) {
    a.push_back("-t");
    a.push_back(std::to_string(j.seconds));
  }
  for (const char* s : {"-an", "-f", "rawvideo", "-pix_fmt"}) a.push_back(s);
  a.push_back(FfmpegFormat(j.format));
  // Means stdout, which Launch points at /dev/null.
  a.push_back("-");
  return a;
}

// The CLI prints no result line, so the figures are filled in here: the picture count is the
// expected one, not a counted one, and the time is the whole wall time with start-up. With 600
// expected pictures and 2.4 s of wall time the throughput table shows 250 pictures/s.
Outcome RunFfmpegCli(const Job& j, const std::string& pin = "") {
  Outcome o = Spawn(FfmpegCliArgs(j, false), false, pin);
  o.values["pictures"] = j.expect;
  o.values["seconds"] = o.wall;
  return o;
}

// The neighbour of the rows under load: a child keeping `threads` cores busy.
class Neighbour {
 public:
  // The "burn" contender takes its number of busy cores from the streams field. Nothing is
  // captured because the child is killed and so never prints a result.
  explicit Neighbour(int threads) {
    Job j;
    j.contender = "burn";
    j.streams = threads;
    run_ = Launch(ChildArgs(j), false);
    // Its threads spinning before the measurement starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~Neighbour() {
    // Nothing to stop when the start failed.
    if (run_.pid < 0) return;
    // The child does not end by itself. Waiting for it after the kill reaps it and ensures that
    // its load is gone before the next configuration is measured.
    kill(run_.pid, SIGKILL);
    int status = 0;
    waitpid(run_.pid, &status, 0);
  }
  Neighbour(const Neighbour&) = delete;
  Neighbour& operator=(const Neighbour&) = delete;

 private:
  Running run_;
};

// The RTSP server of the test suite, serving one file at /file in real time, each
// client from its start.
class RtspServer {
 public:
  // Starts the server and blocks until it prints its first line or closes its stdout. On failure
  // the object stays usable, with ok() false and a destructor that releases just what was opened.
  RtspServer(const std::string& binary, const std::string& file) {
    // Named from the server's side: it reads from in[0] and writes to out[1], while this process
    // keeps in[1] and out[0].
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {binary, "--protocols", "tcp", "--file", file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Without the "p" there is no PATH search, so the binary has to be given as a path.
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The server's ends are closed here. As long as this process held out[1], the loop below would
    // wait for ever on a server that died before its first line.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // "READY <port>"
    std::string line;
    // Reads one byte at a time, so the loop stops exactly at the newline. End of file or a read
    // error ends it too, and the incomplete line then fails the test for "READY ".
    char c;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    // Kept open: the server reports each client on it (a closed pipe would kill it).
    stdout_ = out[0];
    // "READY 5000" gives port 5000; the 6 skips the word and its space. With any other line the
    // port stays 0 and ok() is false.
    if (line.rfind("READY ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
  }
  ~RtspServer() {
    if (stdin_ >= 0) close(stdin_);  // the server ends when its stdin does
    // Closing stdin asks the server to end and SIGTERM makes sure of it. Its stdout is closed
    // after it has been reaped, so that it does not write into a closed pipe while shutting down.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;
  // The port doubles as the success flag, since it is set by a valid READY line alone.
  bool ok() const { return port_ > 0; }
  // "/file": the clip, served in real time; "/live": the server's own camera.
  std::string Url(const char* mount = "/file") const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + mount;
  }

 private:
  pid_t pid_ = -1;
  // The write end of the server's stdin. Nothing is written to it; holding it open keeps the
  // server alive.
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
};

// Finds the line of /proc/self/status that holds the peak resident size. atof skips the padding
// and stops at the unit, so "VmHWM:   20480 kB" gives 20480, which Collect turns into 20 MiB.
// Returns 0 when there is no such line.
double VmHwmKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6);
  return 0;
}

// The child's whole life: run one contender, then print its results. The result line appears on
// success alone; a failure goes to stderr with exit status 1, and the parent sees an Outcome that
// is not ok.
int ChildMain(const Job& j) {
  av_log_set_level(AV_LOG_ERROR);
  alloc::Init();
  Result r;
  if (!RunContender(j, r)) {
    std::fprintf(stderr, "%s failed on %s\n", j.contender.c_str(), j.clip.c_str());
    return 1;
  }
  // Read after the contender has finished, so that its peak is included.
  r["hwm_kib"] = VmHwmKib();
  std::printf("result");
  // Twelve significant digits keep picture times in ticks and fractions of a second accurate on
  // the way through text. The format has to match ParseLine: pairs separated by spaces, no spaces
  // inside a key.
  for (const auto& [k, v] : r) std::printf(" %s=%.12g", k.c_str(), v);
  std::printf("\n");
  return 0;
}

// ---- statistics ----------------------------------------------------------------------
double Median(std::vector<double> v) {
  // An empty set has no median; the NaN travels through later ratios and Fmt shows it as a dash.
  if (v.empty()) return NAN;
  // Sorts the by-value copy, so the caller's samples keep their order.
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // An odd count gives the middle value and an even count the mean of the two middle ones: {1, 2,
  // 4, 10} gives 0.5 * (2 + 4) = 3.
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// ---- seeks judged against the clip's pictures ---------------------------------------
// Every picture's time in ticks of the stream's time base, in order.
struct PictureTimes {
  double tick = 0;  // seconds
  // Whole ticks rather than seconds, so that Judge compares integers exactly. Sorted and not empty
  // when it comes from ReadPictureTimes.
  std::vector<long long> ticks;
};

// Has a child decode the clip and report the time base as tb_num and tb_den and each picture as
// t.0, t.1 and so on. Returns nothing when the child fails, reports no time base or reports no
// pictures; the seeks are then timed but not judged.
std::optional<PictureTimes> ReadPictureTimes(const std::string& path) {
  Job j{"picture-times", path, 0, 0, 0, 0, 0};
  Outcome o = RunChild(j);
  // Looking up a missing key with [] yields 0, so this test also catches a child that printed no
  // time base, before the division below.
  if (!o.ok || o.values["tb_den"] <= 0) return std::nullopt;
  PictureTimes p;
  p.tick = o.values["tb_num"] / o.values["tb_den"];
  const int n = static_cast<int>(o.values["pictures"]);
  for (int i = 0; i < n; ++i) p.ticks.push_back(std::llround(o.values["t." + std::to_string(i)]));
  // Judge does a binary search on the ticks, which needs them in ascending order.
  std::sort(p.ticks.begin(), p.ticks.end());
  if (p.ticks.empty()) return std::nullopt;
  return p;
}

// Totals over as many rounds as are judged into it. The three times stay NaN until the first wrong
// seek and are worth printing only when wrong is above 0.
struct SeekVerdicts {
  int seeks = 0, wrong = 0;
  double target = NAN, shown = NAN, expected = NAN;  // the first wrong one
};

// A seek is right when it shows the first picture at or after its target truncated
// to a tick (as the engine's Seek promises), or, when no picture is at or after it,
// the last picture; showing nothing there is also right (the source ends, as
// documented). The children report each seek as target.N and shown.N (NaN: nothing).
void Judge(const PictureTimes& p, const Result& r, SeekVerdicts& v) {
  // A missing key becomes NaN, and a shown.N of NaN means that the seek showed nothing.
  auto get = [&](const std::string& k) {
    auto i = r.find(k);
    return i == r.end() ? NAN : i->second;
  };
  const int n = static_cast<int>(get("seeks"));
  for (int i = 0; i < n; ++i) {
    const double target = get("target." + std::to_string(i));
    const double shown = get("shown." + std::to_string(i));
    // The cast truncates. With ticks of 1 ms and pictures at 0, 33 and 67, a target of 0.0337 s
    // becomes tick 33, so the picture at 33 is expected although it lies slightly before the exact
    // target.
    const auto target_tick = static_cast<long long>(target / p.tick);
    const auto at = std::lower_bound(p.ticks.begin(), p.ticks.end(), target_tick);
    const bool past_end = at == p.ticks.end();
    // With the last picture at tick 967 and a target at tick 990 the search runs off the end, and
    // the expected picture is 967. Reading the last element relies on the ticks not being empty.
    const long long expected = past_end ? p.ticks.back() : *at;
    // The shown time went through decimal text and division, so it is rounded to the nearest tick
    // instead of truncated; a value a hair below 33 would otherwise become 32. Showing nothing is
    // right just when the target lies past the last picture.
    const bool right = std::isnan(shown) ? past_end : std::llround(shown / p.tick) == expected;
    ++v.seeks;
    if (right) continue;
    // The increment happens whatever the outcome, but the details are stored for the first wrong
    // seek alone.
    if (v.wrong++ == 0) {
      v.target = target;
      v.shown = shown;
      v.expected = static_cast<double>(expected) * p.tick;
    }
  }
}

// Paired seek measurements of one clip: the engine's and the direct loop's mean
// time per round, and every seek judged against the clip's pictures (when read).
struct SeekSeries {
  // A failed round adds nothing to its side, so the two lists may differ in length and equal
  // positions need not be the same round.
  std::vector<double> engine_ms, floor_ms;  // per round
  SeekVerdicts engine, floor;
  bool judged = false;
  std::optional<Outcome> last_engine;  // the last engine round that answered
  int failed = 0;                      // rounds of either side that did not answer
};

// `rounds` rounds of `engine_job` (a seeking engine contender) against the
// floor's seek of the same clip, alternated.
SeekSeries RunSeekRounds(const Job& engine_job, const std::optional<PictureTimes>& pictures,
                         int rounds) {
  // The floor's job is a copy with only the contender changed, so that clip, size and number of
  // seeks are the same on both sides. Each round runs the engine and then the floor, which exposes
  // both to the same slow drifts of the machine.
  SeekSeries s;
  s.judged = pictures.has_value();
  Job floor_job = engine_job;
  floor_job.contender = "floor-seek";
  for (int round = 0; round < rounds; ++round) {
    Outcome a = RunChild(engine_job);
    Outcome b = RunChild(floor_job);
    if (a.ok) {
      // The mean over one round's seeks; the report then takes the median over the rounds.
      s.engine_ms.push_back(a.values["seek_mean_ms"]);
      if (pictures) Judge(*pictures, a.values, s.engine);
      s.last_engine = a;
    } else {
      ++s.failed;
    }
    if (b.ok) {
      s.floor_ms.push_back(b.values["seek_mean_ms"]);
      if (pictures) Judge(*pictures, b.values, s.floor);
    } else {
      ++s.failed;
    }
  }
  return s;
}

// Contender columns of the throughput table.
const std::vector<std::string> kColumns = {
    "decode", "floor",     "talvix-free", "talvix-sync", "talvix-sync-sleep", "talvix-sync-sleep-2",
    "opencv", "ffmpeg-cli"};
// Every entry of kColumns needs a title here, because the report looks them up with at(), which
// throws on a missing key.
const std::map<std::string, std::string> kColumnTitle = {
    {"decode", "decode only"},
    {"floor", "floor"},
    {"talvix-free", "Talvix free-running"},
    {"talvix-sync", "Talvix synchronized"},
    {"talvix-sync-sleep", "Talvix synchronized, sleeping host"},
    {"talvix-sync-sleep-2", "Talvix synchronized, sleeping host, two buffers"},
    {"opencv", "cv::VideoCapture"},
    {"ffmpeg-cli", "ffmpeg CLI"}};

// One row of the throughput table: a clip, an output size and the conditions it runs under.
struct Config {
  // Points into main's vector of selected clips, which must therefore not change once the
  // configurations have been built.
  const Clip* clip;
  bool downscale;
  int threads;
  bool load = false;  // a neighbour keeps half the cores busy meanwhile
  std::string pin;    // "0,1": every contender runs on these CPUs only
  // Identifies the row in Samples, for example "1080p/640x360/auto/load" or
  // "1080p/source/auto/cpus=0,1". The report also takes the key apart: the CPU table swaps
  // "/640x360" for "/source", and the allocation table cuts it at the first slash, so changes to
  // the format have to be made there as well.
  std::string Key() const {
    return clip->key + (downscale ? "/640x360" : "/source") + (threads ? "/1" : "/auto") +
           (load ? "/load" : "") + (pin.empty() ? "" : "/cpus=" + pin);
  }
  // Automatic threads, nothing else running, every core.
  bool Plain() const { return threads == 0 && !load && pin.empty(); }
  // The text of the row's threads column. It may contain commas, so the CSV puts it in quotes.
  std::string Setting() const {
    if (load) return "auto, neighbour on half the cores";
    if (!pin.empty()) return "auto, 2 cores (" + pin + ")";
    return threads ? "1" : "auto";
  }
};

// Per configuration and contender: pictures/s per round, peak memory per round.
struct Samples {
  // Both levels are indexed alike: the outer key names the row (Config::Key or OutputRow::Key),
  // the inner one the contender. These plain lists serve the medians.
  std::map<std::string, std::map<std::string, std::vector<double>>> fps, rss;
  // Keeps the round number, so that ratios pair runs of the same round even when one contender
  // failed in another.
  std::map<std::string, std::map<std::string, std::map<int, double>>> fps_by_round;
  // CPU time (user + system, the child's rusage) per picture in ms, by round.
  std::map<std::string, std::map<std::string, std::map<int, double>>> cpu_by_round;
};

// Formats a table cell; NaN, the mark for "no figure", becomes a dash. Fmt(1.256, 2) gives "1.26".
std::string Fmt(double v, int digits = 0) {
  if (std::isnan(v)) return "–";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// Median over rounds of a / b measured in the same round.
double PairedRatio(const Samples& s, const std::string& key, const std::string& a,
                   const std::string& b) {
  // With a at 100 and 220 pictures/s and b at 50 and 100, the rounds give 2.0 and 2.2 and the
  // result is 2.1. Pairing within a round cancels what slowed both runs alike. A contender with no
  // samples under this key gives NaN.
  auto ia = s.fps_by_round.find(key);
  if (ia == s.fps_by_round.end()) return NAN;
  auto ra = ia->second.find(a), rb = ia->second.find(b);
  if (ra == ia->second.end() || rb == ia->second.end()) return NAN;
  std::vector<double> v;
  for (const auto& [round, x] : ra->second) {
    auto y = rb->second.find(round);
    // Rounds that b lacks are left out, and the comparison also rejects zero and NaN as divisors.
    if (y != rb->second.end() && y->second > 0) v.push_back(x / y->second);
  }
  return Median(v);
}

// Median over rounds of one contender's CPU per picture, and of a / b (CPU per
// picture) measured in the same round.
double MedianCpu(const Samples& s, const std::string& key, const std::string& c) {
  // In ms per picture. NaN when the row or the contender was not measured, which the table shows
  // as a dash.
  auto i = s.cpu_by_round.find(key);
  if (i == s.cpu_by_round.end() || !i->second.count(c)) return NAN;
  std::vector<double> v;
  for (const auto& [round, x] : i->second.at(c)) v.push_back(x);
  return Median(v);
}

double PairedCpuRatio(const Samples& s, const std::string& key, const std::string& a,
                      const std::string& b) {
  // The CPU counterpart of PairedRatio. Here smaller is better: 0.8 means that a spends 80% of b's
  // CPU time per picture.
  auto i = s.cpu_by_round.find(key);
  if (i == s.cpu_by_round.end() || !i->second.count(a) || !i->second.count(b)) return NAN;
  std::vector<double> v;
  for (const auto& [round, x] : i->second.at(a)) {
    auto y = i->second.at(b).find(round);
    if (y != i->second.at(b).end() && y->second > 0) v.push_back(x / y->second);
  }
  return Median(v);
}

// Serves the throughput and the memory maps alike, since both have the same shape.
double MedianOf(const std::map<std::string, std::map<std::string, std::vector<double>>>& m,
                const std::string& key, const std::string& c) {
  auto i = m.find(key);
  if (i == m.end()) return NAN;
  auto j = i->second.find(c);
  return j == i->second.end() ? NAN : Median(j->second);
}

// Describes the first wrong seek for the report. Call it only when wrong is above 0, as the times
// are NaN until then.
std::string FirstWrong(const SeekVerdicts& v) {
  return "target " + Fmt(v.target, 6) + " s, shown " +
         (std::isnan(v.shown) ? std::string("nothing") : Fmt(v.shown, 6) + " s") + ", expected " +
         Fmt(v.expected, 6) + " s";
}

// Why a contender has no figure in a column.
std::string Missing(const Config& cfg, const std::string& c) {
  // Explains an empty cell of the throughput table. The cases mirror those of Skip and the raised
  // digits refer to the notes printed under the table, so the three have to change together. The
  // plain dash covers failed runs and contenders left out of the side rows.
  if (c.rfind("talvix", 0) == 0 && cfg.threads == 1) return "n/a¹";
  if (c == "opencv" && cfg.threads == 1) return "n/a²";
  if (c == "opencv") return "n/a³";
  if (c == "decode" && cfg.downscale && cfg.threads == 1) return "as source⁴";
  return "–";
}

// Set when the run's output format is one OpenCV does not give.
bool opencv_left_out = false;

// True when a contender is not run in a configuration. It then leaves no samples, so medians and
// ratios that involve it come out as NaN, and Missing supplies the cell's text.
bool Skip(const Config& cfg, const std::string& c) {
  // Decoding alone does not depend on the output size: the downscaled rows run it
  // too, so that their ratios pair with a decode of the same round.
  if (c == "decode" && cfg.downscale && cfg.threads == 1) return true;
  // The side rows (under load, on 2 cores) leave out the CLI, whose time includes
  // its start-up, and the polling host.
  if ((cfg.load || !cfg.pin.empty()) && (c == "ffmpeg-cli" || c == "talvix-sync")) return true;
  // The engine chooses its decoder threads itself; OpenCV 4.6 uses one decoder
  // thread per online CPU and offers no setting.
  if ((c.rfind("talvix", 0) == 0 || c == "opencv") && cfg.threads == 1) return true;
  if (c == "opencv" && (!HaveOpenCv() || opencv_left_out)) return true;
  return false;
}

// ---- scalers and output formats ---------------------------------------------------
// 1080p to 640x360: each scaler in BGR24 and each output format with bicubic, the
// floor converting the same way, paired with bicubic BGR24 of the same round.
struct OutputRow {
  // One row of the scaler and format table. Its key has the form "output/bgr24/bicubic".
  std::string format, scaler;
  std::string Key() const { return "output/" + format + "/" + scaler; }
};

// Varies one setting at a time instead of crossing them. The pair bgr24 with bicubic comes from
// the first loop and is excluded from the second, so it appears once; four scalers and five
// formats would give 4 + 4 = 8 rows.
std::vector<OutputRow> OutputRows() {
  std::vector<OutputRow> rows;
  for (const auto& scaler : ScalerNames()) rows.push_back({"bgr24", scaler});
  for (const auto& format : FormatNames())
    if (format != "bgr24") rows.push_back({format, "bicubic"});
  return rows;
}

// Must include the contenders that ReportOutputRows names in its columns, or those cells turn into
// dashes.
const std::vector<std::string> kOutputColumns = {"floor", "talvix-free", "talvix-sync-sleep"};

// Fills s under the rows' keys, `runs` rounds, contenders alternated.
int RunOutputRows(const std::string& clip, int pictures, int runs, Samples& s) {
  // Counts failed runs and returns the number, which main turns into its exit status. A failed run
  // is reported and skipped, and the rest go on.
  int failures = 0;
  const std::vector<OutputRow> rows = OutputRows();
  for (int round = 0; round < runs; ++round)
    for (const auto& row : rows)
      for (size_t i = 0; i < kOutputColumns.size(); ++i) {
        // Rotates the order by one each round: round 0 starts with floor, round 1 with
        // talvix-free, round 2 with talvix-sync-sleep.
        const std::string& c = kOutputColumns[(i + round) % kOutputColumns.size()];
        Job j{c, clip, 640, 360, 0, pictures, 0};
        j.format = row.format;
        j.scaler = row.scaler;
        Outcome o = RunChild(j);
        // Nothing is stored for a failed run, so its round is simply missing when ratios are
        // paired. The test on seconds also protects the division below.
        if (!o.ok || o.values["seconds"] <= 0) {
          ++failures;
          std::cerr << "  " << row.Key() << " " << c << ": FAILED\n";
          continue;
        }
        const double fps = o.values["pictures"] / o.values["seconds"];
        s.fps[row.Key()][c].push_back(fps);
        s.fps_by_round[row.Key()][c][round] = fps;
        // CPU seconds of the whole child, spread over its pictures: 3 s for 600 pictures is 5 ms
        // each.
        s.cpu_by_round[row.Key()][c][round] = 1000.0 * o.cpu / o.values["pictures"];
        std::cerr << "  [" << round + 1 << "/" << runs << "] " << row.Key() << " " << c << ": "
                  << Fmt(fps) << " pictures/s\n";
      }
  return failures;
}

// Median over rounds of contender c in `key` against the same contender in `base`,
// by pictures/s (or CPU per picture).
double PairedAcross(const Samples& s, const std::string& key, const std::string& base,
                    const std::string& c, bool cpu = false) {
  // Unlike PairedRatio, which compares two contenders in one row, this compares one contender
  // between two rows. The base row against itself gives 1.00.
  const auto& by_round = cpu ? s.cpu_by_round : s.fps_by_round;
  auto a = by_round.find(key), b = by_round.find(base);
  if (a == by_round.end() || b == by_round.end() || !a->second.count(c) || !b->second.count(c))
    return NAN;
  std::vector<double> v;
  for (const auto& [round, x] : a->second.at(c)) {
    auto y = b->second.at(c).find(round);
    if (y != b->second.at(c).end() && y->second > 0) v.push_back(x / y->second);
  }
  return Median(v);
}

void ReportOutputRows(std::ostream& md, const std::string& label, int runs, const Samples& s) {
  // The reference row. It has to be one that OutputRows produces, or the columns against it would
  // be empty.
  const std::string base = OutputRow{"bgr24", "bicubic"}.Key();
  md << "\nScalers and output formats, " << label
     << " to 640×360, automatic threads "
        "(pictures/s, medians of "
     << runs << " round" << (runs > 1 ? "s" : "")
     << "; the floor converts with the same scaler into the same format; \"against bicubic "
        "BGR24\": the same contender's same-round ratio):\n\n"
        "| output format | scaler | floor | Talvix free-running | Talvix synchronized, "
        "sleeping host | free / floor | floor against bicubic BGR24 | free against bicubic "
        "BGR24 | Talvix free CPU ms/picture | free CPU against bicubic BGR24 |\n"
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& row : OutputRows()) {
    const std::string key = row.Key();
    md << "| " << row.format << " | " << row.scaler << " | " << Fmt(MedianOf(s.fps, key, "floor"))
       << " | " << Fmt(MedianOf(s.fps, key, "talvix-free")) << " | "
       << Fmt(MedianOf(s.fps, key, "talvix-sync-sleep")) << " | "
       << Fmt(PairedRatio(s, key, "talvix-free", "floor"), 2) << " | "
       << Fmt(PairedAcross(s, key, base, "floor"), 2) << " | "
       << Fmt(PairedAcross(s, key, base, "talvix-free"), 2) << " | "
       << Fmt(MedianCpu(s, key, "talvix-free"), 2) << " | "
       << Fmt(PairedAcross(s, key, base, "talvix-free", true), 2) << " |\n";
  }
}

}  // namespace
}  // namespace talvix_bench

// Dispatches by option: a child runs its one job and returns, --reader and --outputs run their
// rows alone, and otherwise the full series is measured and reported. The parent's full run
// returns 1 when a clip could not be made and 2 when the report was written but counted
// measurements failed. Sections run in sequence, so that measurements do not compete with each
// other except where that is intended.
int main(int argc, char** argv) {
  using namespace talvix_bench;
  CLI::App app{"talvix-bench: Talvix against a direct libav loop, cv::VideoCapture and ffmpeg"};
  bool quick = false;
  // 0 stands for "not given"; the default depends on --quick and is chosen after parsing.
  int runs = 0;
  // The macro must expand to a string literal, since it is joined with the folder name at compile
  // time.
  std::string media = TALVIX_BENCH_DEFAULT_DIR "/bench-media";
  std::string out_dir = TALVIX_BENCH_DEFAULT_DIR "/bench-results";
  std::vector<std::string> only;
  bool no_threads_single = false, no_load = false, no_streams = false, no_live = false,
       no_containers = false;
  std::string pin = "0,1";
  // Filled by the options for both roles. In the parent only format and scaler are used from it,
  // copied into the jobs it builds.
  Job job;
  app.add_flag("--quick", quick, "short clips, one round, automatic threads only (under a minute)");
  app.add_option("--runs", runs, "rounds of every measurement (default 5, quick 1)");
  app.add_option("--media", media, "folder for the generated clips (reused)");
  app.add_option("--out", out_dir, "folder for bench.md, bench.png, bench.csv");
  app.add_option("--clip", only, "only these clips (1080p, 480p, 720p-mjpeg, 2160p)");
  app.add_flag("--no-single", no_threads_single, "skip the single-threaded decoder rows");
  app.add_flag("--no-load", no_load, "skip the rows with a neighbour busy on half the cores");
  app.add_option("--pin", pin, "CPUs of the 2-core rows (taskset list; \"\" skips them)");
  app.add_flag("--no-streams", no_streams, "skip 16 objects in one process against 16 processes");
  app.add_flag("--no-live", no_live, "skip the live RTSP sources (CPU per stream, staleness)");
  app.add_flag("--no-containers", no_containers,
               "skip the seek latency of the other containers (Matroska, MPEG-TS, AVI, WebM)");
  bool reader_only = false;
  app.add_flag("--reader", reader_only,
               "only FrameReader's random-access rows (bench/ReaderRows.cpp)");
  bool outputs_only = false, no_outputs = false;
  app.add_flag("--outputs", outputs_only,
               "only the scaler and output format rows (1080p to 640x360)");
  app.add_flag("--no-outputs", no_outputs, "skip the scaler and output format rows");
  // --format and --scaler name the output of the throughput, memory, allocation and
  // verification rows for the parent, and of the one measurement for a child.
  app.add_option("--format", job.format, "output format of the throughput rows (default bgr24)")
      ->check(CLI::IsMember(FormatNames()));
  app.add_option("--scaler", job.scaler, "scaler of the throughput rows (default bicubic)")
      ->check(CLI::IsMember(ScalerNames()));
  // These options have to match the names that ChildArgs writes.
  auto* child = app.add_option_group("child", "one measurement in this process (internal)");
  child->add_option("--contender", job.contender);
  child->add_option("--width", job.width);
  child->add_option("--height", job.height);
  child->add_option("--threads", job.threads);
  child->add_option("--expect", job.expect);
  child->add_option("--seeks", job.seeks);
  child->add_option("--streams", job.streams);
  child->add_option("--seconds", job.seconds);
  child->add_flag("--count-threads", job.count_threads);
  // --clip names a clip key for the parent and a path for a child.
  CLI11_PARSE(app, argc, argv);
  // A contender name marks a child. This has to come before any of the parent's work, or each
  // child would start measuring on its own.
  if (!job.contender.empty()) {
    if (!only.empty()) job.clip = only.front();
    return ChildMain(job);
  }
  if (runs <= 0) runs = quick ? 1 : 5;
  if (reader_only) return RunReaderRows(media, runs);
  av_log_set_level(AV_LOG_ERROR);
  // OpenCV gives BGR only.
  if (job.format != Job{}.format) opencv_left_out = true;

  fs::create_directories(media);
  fs::create_directories(out_dir);
  // The scaler and output format rows play the 1080p clip.
  const Clip* output_clip = nullptr;
  // Holds the clips whatever --clip selected and must outlive output_clip, which points into it
  // until the report is written.
  const std::vector<Clip> all_clips = Clips(quick);
  for (const auto& c : all_clips)
    if (c.key == "1080p") output_clip = &c;
  if (outputs_only) {
    if (!output_clip || !EnsureClip(media, *output_clip)) {
      std::cerr << "could not make the 1080p clip\n";
      return 1;
    }
    const std::string path = (fs::path(media) / output_clip->file).string();
    // This decode is not part of the figures: it counts the real pictures and brings the file into
    // the cache. If it fails, the nominal count is used.
    Outcome o = RunChild({"decode", path, 0, 0, 0, 0, 0});
    Samples s;
    const int failures = RunOutputRows(
        path, o.ok ? static_cast<int>(o.values["pictures"]) : output_clip->pictures, runs, s);
    std::ostringstream md;
    ReportOutputRows(md, output_clip->label, runs, s);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the same text goes to stdout.
    std::ofstream(fs::path(out_dir) / "bench-outputs.md") << md.str();
    std::cout << md.str();
    return failures ? 2 : 0;
  }
  // Keeps the order of Clips, not that of the command line. A name that matches no clip selects
  // nothing, so the list may be empty, and the later sections that take the first clip check for
  // that. It must not change below, as the configurations point into it.
  std::vector<Clip> clips;
  for (const auto& c : Clips(quick))
    if (only.empty() || std::find(only.begin(), only.end(), c.key) != only.end())
      clips.push_back(c);
  for (const auto& c : clips)
    if (!EnsureClip(media, c)) {
      std::cerr << "could not make " << c.file << "\n";
      return 1;
    }

  // A full run has eight rows per clip: two sizes each for automatic threads, one thread, the busy
  // neighbour and the pinned CPUs. A quick run keeps the two automatic ones.
  std::vector<Config> configs;
  for (const auto& c : clips)
    for (int threads : {0, 1}) {
      if (threads == 1 && (no_threads_single || quick)) continue;
      for (bool down : {false, true}) configs.push_back({&c, down, threads, false, ""});
    }
  for (const auto& c : clips)
    for (bool down : {false, true}) {
      if (!no_load && !quick) configs.push_back({&c, down, 0, true, ""});
      if (!pin.empty() && !quick) configs.push_back({&c, down, 0, false, pin});
    }
  // May be 0 when the system cannot tell, which the number of neighbour threads allows for.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());

  const auto t_start = Clock::now();
  Samples s;
  std::map<std::string, int> counts;  // pictures per clip, from the floor
  // A first decode of every clip: file cache warm, picture count known.
  for (const auto& c : clips) {
    Job j{"decode", (fs::path(media) / c.file).string(), 0, 0, 0, 0, 0};
    Outcome o = RunChild(j);
    // This count becomes the expected number of pictures in later jobs. The ffmpeg CLI's
    // throughput rests on it directly, since the CLI reports none.
    counts[c.key] = o.ok ? static_cast<int>(o.values["pictures"]) : c.pictures;
  }
  // Decides the exit status. Failures in the throughput, verification, output format and container
  // rows count; those in the allocation, threading, many-streams and live sections merely leave
  // gaps in the report.
  int failures = 0;
  // The rounds form the outer loop, so each row's samples are spread over the whole run and a slow
  // change of the machine, such as heating up, does not fall on one row alone.
  for (int round = 0; round < runs; ++round) {
    for (const auto& cfg : configs) {
      // Contenders alternate, starting one further each round.
      std::vector<std::string> order;
      for (size_t i = 0; i < kColumns.size(); ++i)
        order.push_back(kColumns[(i + round) % kColumns.size()]);
      std::optional<Neighbour> neighbour;
      // Lives for one configuration in one round, and its destructor stops the child at the end of
      // this loop body. On 8 cores it occupies 4; on a single core, or when the count is unknown,
      // it occupies 1.
      if (cfg.load) neighbour.emplace(std::max(1, cores / 2));
      for (const auto& c : order) {
        if (Skip(cfg, c)) continue;
        Job j{c,
              (fs::path(media) / cfg.clip->file).string(),
              cfg.downscale ? 640 : 0,
              cfg.downscale ? 360 : 0,
              cfg.threads,
              counts[cfg.clip->key],
              0};
        j.format = job.format;
        j.scaler = job.scaler;
        Outcome o = c == "ffmpeg-cli" ? RunFfmpegCli(j, cfg.pin) : RunChild(j, cfg.pin);
        // The contenders time themselves and report seconds, which leaves out process start-up;
        // for the CLI that value is the wall time.
        const double fps =
            o.ok && o.values["seconds"] > 0 ? o.values["pictures"] / o.values["seconds"] : NAN;
        if (!o.ok) {
          ++failures;
          std::cerr << "  " << cfg.Key() << " " << c << ": FAILED\n";
          continue;
        }
        // A synchronized engine waits for its host and so should show each picture. A difference
        // is printed but the sample is kept.
        if (c.rfind("talvix-sync", 0) == 0 && static_cast<int>(o.values["pictures"]) != j.expect)
          std::cerr << "  " << cfg.Key() << " " << c << " showed " << o.values["pictures"] << " of "
                    << j.expect << " pictures\n";
        s.fps[cfg.Key()][c].push_back(fps);
        s.rss[cfg.Key()][c].push_back(o.rss_mib);
        s.fps_by_round[cfg.Key()][c][round] = fps;
        if (o.values["pictures"] > 0)
          s.cpu_by_round[cfg.Key()][c][round] = 1000.0 * o.cpu / o.values["pictures"];
        std::cerr << "  [" << round + 1 << "/" << runs << "] " << cfg.Key() << " " << c << ": "
                  << Fmt(fps) << " pictures/s, " << Fmt(o.rss_mib, 1) << " MiB\n";
      }
    }
  }

  // Allocations per picture (synchronized engine vs the floor), every clip and size.
  struct AllocRow {
    std::string key;
    Result talvix, floor;
  };
  std::vector<AllocRow> allocs;
  for (const auto& cfg : configs) {
    // One row per clip and size is enough, so the single-threaded, loaded and pinned rows are left
    // out.
    if (!cfg.Plain()) continue;
    Job j{"talvix-alloc",
          (fs::path(media) / cfg.clip->file).string(),
          cfg.downscale ? 640 : 0,
          cfg.downscale ? 360 : 0,
          0,
          counts[cfg.clip->key],
          0};
    j.format = job.format;
    j.scaler = job.scaler;
    AllocRow row{cfg.Key(), {}, {}};
    Outcome a = RunChild(j);
    // The job is reused with another contender, so that clip, size, format and scaler are the same
    // for both sides.
    j.contender = "floor-alloc";
    Outcome b = RunChild(j);
    if (a.ok) row.talvix = a.values;
    if (b.ok) row.floor = b.values;
    // Kept even if one side failed; the report then prints the other side's line alone.
    if (a.ok || b.ok) allocs.push_back(row);
  }

  // The engine's pictures against the floor's, every picture of every clip, at the
  // source's size and at 640x360.
  double verified = 0, differing = 0;
  for (const auto& c : clips)
    for (bool down : {false, true}) {
      Job j{"verify",
            (fs::path(media) / c.file).string(),
            down ? 640 : 0,
            down ? 360 : 0,
            0,
            counts[c.key],
            0};
      j.format = job.format;
      j.scaler = job.scaler;
      Outcome o = RunChild(j);
      // A failed job adds nothing to the compared pictures, so the total in the report covers just
      // the pictures that were really compared.
      if (!o.ok) {
        ++failures;
        continue;
      }
      verified += o.values["compared"];
      differing += o.values["differing"];
    }

  // Scalers and output formats, when the 1080p clip is played.
  Samples output_samples;
  bool output_rows = false;
  if (!no_outputs && !quick)
    for (const auto& c : clips)
      if (c.key == "1080p") {
        failures +=
            RunOutputRows((fs::path(media) / c.file).string(), counts[c.key], runs, output_samples);
        output_rows = true;
      }

  // Latency on the 1080p clip (the first clip when it was left out).
  // (Its start and stop times come from the last engine round that answered.)
  SeekSeries lat_seeks;
  // Between 1 and 3: the default 5 runs give 3 seek rounds, and a quick run gives 1.
  const int seek_rounds = std::max(1, std::min(runs, 3));
  if (!clips.empty()) {
    const Clip& c = clips.front();
    const Job j{"talvix-latency", (fs::path(media) / c.file).string(), 0, 0, 0, counts[c.key], 20};
    lat_seeks = RunSeekRounds(j, ReadPictureTimes(j.clip), seek_rounds);
  }
  // An alias into lat_seeks. It is empty when no engine round answered, and the report then leaves
  // the latency table out.
  const std::optional<Outcome>& lat = lat_seeks.last_engine;

  // Seek latency by container: the 1080p pictures stream-copied into other
  // containers, the MJPEG AVI and a short VP9 WebM; 20 random seeks each, the engine
  // against the direct loop, every seek judged against the clip's pictures.
  struct SeekRow {
    std::string container, label;
    SeekSeries seeks;
  };
  std::vector<SeekRow> seek_rows;
  const auto t_seek_rows = Clock::now();
  if (!no_containers) {
    // Takes the full list again, because the container rows use the 1080p and MJPEG clips even
    // when --clip excluded them. That is also why EnsureClip is called again below.
    const std::vector<Clip> all = Clips(quick);
    const Clip* base = nullptr;
    const Clip* mjpeg = nullptr;
    for (const auto& c : all) {
      if (c.key == "1080p") base = &c;
      if (c.key == "720p-mjpeg") mjpeg = &c;
    }
    // WebM does not take H.264, so this container gets material of its own and cannot be a stream
    // copy. 30 pictures/s for 5 s make the 150 pictures.
    const Clip webm{"webm",
                    "480p30 VP9",
                    "vp9-480p30-5s.webm",
                    "testsrc2=size=854x480:rate=30:duration=5",
                    "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 90 -b:v 1M -pix_fmt yuv420p",
                    150};
    struct Entry {
      std::string container, label, file;
      bool made;
    };
    std::vector<Entry> entries;
    if (base) {
      // The && below stops at a failed clip, so no remux is tried from a file that is not there.
      const bool made = EnsureClip(media, *base);
      const std::string mkv = WithExtension(base->file, ".mkv"),
                        ts = WithExtension(base->file, ".ts");
      entries.push_back({"MP4", base->label, base->file, made});
      entries.push_back(
          {"Matroska", base->label, mkv, made && EnsureRemux(media, base->file, mkv)});
      entries.push_back({"MPEG-TS", base->label, ts, made && EnsureRemux(media, base->file, ts)});
    }
    if (mjpeg) entries.push_back({"AVI", mjpeg->label, mjpeg->file, EnsureClip(media, *mjpeg)});
    entries.push_back({"WebM", webm.label, webm.file, EnsureClip(media, webm)});
    // Empty when no clip was selected, which matches no entry, so each container is then measured
    // here.
    const std::string lat_file = clips.empty() ? "" : clips.front().file;
    for (const auto& e : entries) {
      // A container that could not be made counts as a failure but does not stop the others.
      if (!e.made) {
        ++failures;
        std::cerr << "  could not make " << e.file << ": no seek row\n";
        continue;
      }
      // The latency table's clip: its seeks, already measured and judged.
      if (e.file == lat_file) {
        seek_rows.push_back({e.container, e.label, lat_seeks});
        continue;
      }
      const std::string path = (fs::path(media) / e.file).string();
      const std::optional<PictureTimes> pictures = ReadPictureTimes(path);
      SeekRow row{e.container, e.label,
                  RunSeekRounds({"talvix-seek", path, 0, 0, 0, 0, 20}, pictures, seek_rounds)};
      failures += row.seeks.failed;
      const SeekSeries& r = row.seeks;
      // The timings remain valid without the picture times, so the row is kept and its verdict
      // reads "not judged".
      if (!pictures) {
        ++failures;
        std::cerr << "  " << e.file << ": picture times not read, seeks not judged\n";
      }
      std::cerr << "  seek " << e.container << ": engine " << Fmt(Median(r.engine_ms), 1)
                << " ms, floor " << Fmt(Median(r.floor_ms), 1) << " ms; wrong: engine "
                << r.engine.wrong << "/" << r.engine.seeks << ", floor " << r.floor.wrong << "/"
                << r.floor.seeks << "\n";
      if (r.engine.wrong > 0)
        std::cerr << "    engine's first wrong seek: target " << Fmt(r.engine.target, 6)
                  << " s, shown " << Fmt(r.engine.shown, 6) << " s (– nothing), expected "
                  << Fmt(r.engine.expected, 6) << " s\n";
      seek_rows.push_back(row);
    }
  }
  // Covers making and remuxing the files as well as the seeks; printed at the end of the report.
  const double seek_rows_seconds =
      std::chrono::duration<double>(Clock::now() - t_seek_rows).count();

  // Decoder threading kinds, on the first clip at source size.
  std::map<std::string, Outcome> threading;
  if (!clips.empty()) {
    const Clip& c = clips.front();
    for (const char* kind : {"threading-none", "threading-slice", "threading-frame"}) {
      std::vector<Outcome> v;
      // Up to three rounds, like the seek measurements.
      for (int round = 0; round < std::max(1, std::min(runs, 3)); ++round) {
        Job j{kind, (fs::path(media) / c.file).string(), 0, 0, 0, counts[c.key], 0};
        Outcome o = RunChild(j);
        if (o.ok) v.push_back(o);
      }
      if (v.empty()) continue;
      // The round with the median throughput.
      std::sort(v.begin(), v.end(), [](const Outcome& a, const Outcome& b) {
        return a.values.at("pictures") / a.values.at("seconds") <
               b.values.at("pictures") / b.values.at("seconds");
      });
      threading[kind] = v[v.size() / 2];
    }
  }

  // Many streams in one process: 16 objects against 16 direct-loop processes at once,
  // on the 480p clip (the first clip when it was left out), source size.
  struct StreamsRound {
    // NaN marks a side that failed in this round.
    double engine_fps = NAN, floor_fps = NAN;
    double engine_threads = NAN, floor_threads = NAN;
  };
  constexpr int kStreams = 16;
  std::vector<StreamsRound> streams_rounds;
  const Clip* streams_clip = nullptr;
  if (!no_streams && !clips.empty()) {
    streams_clip = &clips.front();
    for (const auto& c : clips)
      if (c.key == "480p") streams_clip = &c;
    const std::string path = (fs::path(media) / streams_clip->file).string();
    const int n = counts[streams_clip->key];
    for (int round = 0; round < std::max(1, std::min(runs, 3)); ++round) {
      StreamsRound r;
      Job j{"talvix-multi", path, 0, 0, 0, n, 0};
      j.streams = kStreams;
      j.count_threads = true;
      // One child plays all the objects, so its figures are already those of the 16 streams
      // together.
      Outcome a = RunChild(j);
      if (a.ok) {
        r.engine_fps = a.values["pictures"] / a.values["seconds"];
        r.engine_threads = a.values["peak_threads"];
      }
      Job f{"floor", path, 0, 0, 0, n, 0};
      f.count_threads = true;
      std::vector<Running> running;
      // All processes are started before the first is collected, since the aim is 16 at once.
      for (int i = 0; i < kStreams; ++i) running.push_back(Launch(ChildArgs(f), true));
      // The floor's total has to be put together from the children's own times, which must come
      // from one clock shared by the processes. The infinities let the first child set both ends.
      // If 16 children with 1800 pictures each start at 10.0 s at the earliest and end at 15.0 s
      // at the latest, the rate is 28800 / 5 = 5760 pictures/s.
      double first = INFINITY, last = -INFINITY, pictures = 0, threads = 0;
      bool all = true;
      for (auto& run : running) {
        Outcome o = Collect(run);
        if (!o.ok) {
          all = false;
          // The loop goes on after a failure so that the remaining children are still drained and
          // reaped.
          continue;
        }
        first = std::min(first, o.values["t0"]);
        last = std::max(last, o.values["t1"]);
        pictures += o.values["pictures"];
        threads += o.values["peak_threads"];
      }
      // One missing child would make the sum too small, so the round gives a floor figure only
      // when all of them answered.
      if (all && last > first) {
        r.floor_fps = pictures / (last - first);
        r.floor_threads = threads;
      }
      std::cerr << "  [" << round + 1 << "] " << kStreams << " streams: engine "
                << Fmt(r.engine_fps) << " pictures/s (" << Fmt(r.engine_threads)
                << " threads), processes " << Fmt(r.floor_fps) << " (" << Fmt(r.floor_threads)
                << ")\n";
      streams_rounds.push_back(r);
    }
  }

  // Live RTSP sources: pictures/s and CPU for 1, 4 and 16 at once against as many
  // ffmpeg CLIs, and the staleness of a host spending 50 ms per picture.
  struct LiveRow {
    // One number of simultaneous sources. The CLI figures are sums over its processes, while the
    // engine is a single child.
    int sources = 0;
    Outcome engine;
    double cli_cpu = NAN, cli_wall = NAN;
    bool cli_ok = false;
  };
  std::vector<LiveRow> live_rows;
  std::map<std::string, Outcome> stale;
  Outcome open_times, parser_hold;
  // Without B-frames the pictures arrive in display order. The clip is longer than the
  // measurement, 14 s against 10 s and 6 s against 3 s in a quick run, which leaves time for the
  // open before the file ends.
  const Clip live_clip{
      "720p-live",
      "720p30 H.264 (no B-frames), RTSP over TCP",
      std::string("h264-720p30-live-") + (quick ? "6" : "14") + "s.mp4",
      std::string("testsrc2=size=1280x720:rate=30:duration=") + (quick ? "6" : "14"),
      "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 30",
      quick ? 180 : 420};
  const int live_seconds = quick ? 3 : 10;
#ifdef TALVIX_BENCH_RTSP_SERVER
  if (!no_live && EnsureClip(media, live_clip)) {
    // Lives to the end of this block and so serves all the live measurements; its destructor then
    // stops the server.
    RtspServer server(TALVIX_BENCH_RTSP_SERVER, (fs::path(media) / live_clip.file).string());
    if (!server.ok()) {
      std::cerr << "the RTSP server did not start: no live rows\n";
    } else {
      for (int sources : {1, 4, 16}) {
        LiveRow row;
        row.sources = sources;
        Job j{"talvix-live", server.Url(), 0, 0, 0, 0, 0};
        j.streams = sources;
        j.seconds = live_seconds;
        row.engine = RunChild(j);
        std::vector<Running> running;
        const auto t0 = Clock::now();
        // Not captured, so success is judged by exit status alone. All CLIs start before any is
        // collected, to run at the same time like the engine's streams.
        for (int i = 0; i < sources; ++i) running.push_back(Launch(FfmpegCliArgs(j, true), false));
        row.cli_ok = true;
        row.cli_cpu = 0;
        for (auto& run : running) {
          Outcome o = Collect(run);
          row.cli_ok = row.cli_ok && o.ok;
          // Added even for a failed process; the report shows the CLI's share only when cli_ok
          // held for all of them.
          row.cli_cpu += o.cpu;
        }
        row.cli_wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::cerr << "  live x" << sources << ": engine " << Fmt(row.engine.values["pictures"])
                  << " pictures, " << Fmt(row.engine.cpu, 2) << " s CPU; ffmpeg CLI "
                  << Fmt(row.cli_cpu, 2) << " s CPU\n";
        live_rows.push_back(row);
      }
      for (const char* c :
           {"stale-opencv", "stale-talvix-sync", "stale-talvix-free", "stale-talvix-latest"}) {
        if (std::string(c) == "stale-opencv" && !HaveOpenCv()) continue;
        Job j{c, server.Url(), 0, 0, 0, 0, 0};
        j.seconds = live_seconds;
        Outcome o = RunChild(j);
        // Failed hosts are left out, so the report lists just those that have figures to look up.
        if (o.ok) stale[c] = o;
        std::cerr << "  " << c << ": " << (o.ok ? Fmt(o.values["behind_s"], 2) : "FAILED")
                  << " s behind\n";
      }
      Job j{"open-times", server.Url("/live"), 0, 0, 0, 0, 0};
      // For this contender the field counts the opens of each kind, synchronous and asynchronous.
      j.seeks = quick ? 3 : 7;
      open_times = RunChild(j);
      std::cerr << "  open-times: " << (open_times.ok ? "done" : "FAILED") << "\n";
      j = Job{"parser-hold", server.Url("/live"), 0, 0, 0, 0, 0};
      j.seconds = live_seconds;
      parser_hold = RunChild(j);
      std::cerr << "  parser-hold: " << (parser_hold.ok ? "done" : "FAILED") << "\n";
    }
  }
#endif

  // ---- report ------------------------------------------------------------------------
  std::ostringstream md;
  // The report is gathered in memory first, so that the file and stdout receive the same text.
  md << "Pictures per second (medians of " << runs << " round" << (runs > 1 ? "s" : "")
     << ", contenders alternated; " << cores << " cores" << (quick ? "; quick clips" : "")
     << "). Ratios are medians of the same-round ratios.\n\n";
  md << "| clip | output | decoder threads |";
  for (const auto& c : kColumns) md << " " << kColumnTitle.at(c) << " |";
  md << " free / decode only | free / floor | free / OpenCV | sync / free | sleeping sync / free "
        "| sleeping sync, two buffers / free |\n|---|---|---|";
  // The alignment row needs one cell per column: three for the row's description, written above,
  // then one per contender and six ratios. A new ratio column changes the 6.
  for (size_t i = 0; i < kColumns.size() + 6; ++i) md << "---:|";
  md << "\n";
  std::ofstream csv(fs::path(out_dir) / "bench.csv");
  csv << "clip,output,threads,contender,fps_median,rss_mib_median,rounds\n";
  for (const auto& cfg : configs) {
    const std::string key = cfg.Key();
    md << "| " << cfg.clip->label << " | " << (cfg.downscale ? "640×360" : "source") << " | "
       << cfg.Setting() << " |";
    for (const auto& c : kColumns) {
      const double v = MedianOf(s.fps, key, c);
      md << " " << (std::isnan(v) ? Missing(cfg, c) : Fmt(v)) << " |";
      // The CSV holds measured cells alone; the reasons for missing ones appear in the Markdown
      // table. The setting is quoted because "auto, 2 cores (0,1)" contains commas.
      if (!std::isnan(v))
        csv << cfg.clip->key << "," << (cfg.downscale ? "640x360" : "source") << ",\""
            << cfg.Setting() << "\"," << c << "," << Fmt(v, 1) << ","
            << Fmt(MedianOf(s.rss, key, c), 1) << "," << s.fps[key][c].size() << "\n";
    }
    md << " " << Fmt(PairedRatio(s, key, "talvix-free", "decode"), 2) << " | "
       << Fmt(PairedRatio(s, key, "talvix-free", "floor"), 2) << " | "
       << Fmt(PairedRatio(s, key, "talvix-free", "opencv"), 2) << " | "
       << Fmt(PairedRatio(s, key, "talvix-sync", "talvix-free"), 2) << " | "
       << Fmt(PairedRatio(s, key, "talvix-sync-sleep", "talvix-free"), 2) << " | "
       << Fmt(PairedRatio(s, key, "talvix-sync-sleep-2", "talvix-free"), 2) << " |\n";
  }
  md << "\n¹ The engine chooses its decoder threads itself (automatic for files) and has no "
        "setting for it.  \n² OpenCV 4.6's FFmpeg back end always decodes with one thread per "
        "online CPU.  \n";
  if (!HaveOpenCv())
    md << "³ Built without OpenCV.  \n";
  else if (opencv_left_out)
    md << "³ OpenCV gives BGR only.  \n";
  if (!no_threads_single && !quick)
    md << "⁴ Decoding alone does not depend on the output size: see the source-size row.  \n";
  md << "The floor is a direct libav loop: decode, one " << job.scaler << " `sws_scale` into "
     << "one " << job.format
     << " buffer, drain. The engine is timed from `StartThread` until "
        "`ThreadStopped`; its synchronized host polls `FrameDecoded` and clears it at once (the "
        "sleeping host waits on the flag instead and is woken by the thread's store; with two "
        "buffers, `SetPictureBuffers(2)`, it acknowledges with `AcknowledgePicture`). OpenCV "
        "scales with `cv::resize` (bilinear); the ffmpeg CLI writes rawvideo "
     << FfmpegFormat(job.format) << " to /dev/null and its time includes its start-up.\n";

  md << "\nCPU time per picture (ms, user + system of the whole process, its open "
        "included; medians of the rounds; ratios: medians of the same-round ratios). The "
        "conversion's share is that of the floor's CPU the floor spends beyond decoding alone "
        "(1 - decode only / floor, same round):\n\n"
        "| clip | output | setting | decode only | floor | Talvix free-running | Talvix "
        "synchronized, sleeping host | free / floor | sleeping sync / floor | conversion's share "
        "|\n|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& cfg : configs) {
    const std::string key = cfg.Key();
    // The downscaled single-threaded rows decode in the source-size row only.
    std::string decode_key = key;
    // The 8 is the length of "/640x360", so "2160p/640x360/1" becomes "2160p/source/1", the row in
    // which the single-threaded decode was run.
    if (cfg.downscale && cfg.threads == 1)
      decode_key.replace(decode_key.find("/640x360"), 8, "/source");
    // Pairs decoding and floor by round and takes 1 minus the median ratio. With 4 ms for decoding
    // and 5 ms for the floor, the conversion's share is 1 - 0.8 = 0.20. A missing side gives NaN,
    // which survives the subtraction and prints as a dash.
    const double share = 1.0 - [&]() -> double {
      auto i = s.cpu_by_round.find(key), d = s.cpu_by_round.find(decode_key);
      if (i == s.cpu_by_round.end() || d == s.cpu_by_round.end() || !i->second.count("floor") ||
          !d->second.count("decode"))
        return NAN;
      std::vector<double> v;
      for (const auto& [round, f] : i->second.at("floor")) {
        auto y = d->second.at("decode").find(round);
        if (y != d->second.at("decode").end() && f > 0) v.push_back(y->second / f);
      }
      return Median(v);
    }();
    md << "| " << cfg.clip->label << " | " << (cfg.downscale ? "640×360" : "source") << " | "
       << cfg.Setting() << " | " << Fmt(MedianCpu(s, decode_key, "decode"), 2) << " | "
       << Fmt(MedianCpu(s, key, "floor"), 2) << " | " << Fmt(MedianCpu(s, key, "talvix-free"), 2)
       << " | " << Fmt(MedianCpu(s, key, "talvix-sync-sleep"), 2) << " | "
       << Fmt(PairedCpuRatio(s, key, "talvix-free", "floor"), 2) << " | "
       << Fmt(PairedCpuRatio(s, key, "talvix-sync-sleep", "floor"), 2) << " | " << Fmt(share, 2)
       << " |\n";
  }

  md << "\nPictures at source size and at 640×360 compared byte for byte with the floor's "
        "single-threaded conversion ("
     << job.format << ", " << job.scaler << "): " << Fmt(verified)
     << ", differing: " << Fmt(differing) << ".\n";
  // output_rows is set only when the 1080p clip was played, so output_clip is not null here.
  if (output_rows) ReportOutputRows(md, output_clip->label, runs, output_samples);

  md << "\nPeak resident memory (MiB, medians), automatic decoder threads:\n\n"
        "| clip | output | floor | Talvix free-running | Talvix / floor | cv::VideoCapture | "
        "ffmpeg CLI |\n|---|---|---:|---:|---:|---:|---:|\n";
  for (const auto& cfg : configs) {
    if (!cfg.Plain()) continue;
    const std::string key = cfg.Key();
    // When either figure is missing, the ratio becomes NaN and prints as a dash.
    const double f = MedianOf(s.rss, key, "floor"), t = MedianOf(s.rss, key, "talvix-free");
    md << "| " << cfg.clip->label << " | " << (cfg.downscale ? "640×360" : "source") << " | "
       << Fmt(f, 1) << " | " << Fmt(t, 1) << " | " << Fmt(t / f, 2) << " | "
       << Fmt(MedianOf(s.rss, key, "opencv"), 1) << " | "
       << Fmt(MedianOf(s.rss, key, "ffmpeg-cli"), 1) << " |\n";
  }

  md << "\nHeap allocations per picture in steady state (up to 200 pictures after the first "
        "30, synchronized; automatic threads). On the decoding thread, by the "
        "code that asked; \"other threads\" are the decoder's and converter's workers:\n\n"
        "| clip | output | who | engine / loop code | libavformat | libavcodec | libswscale | "
        "libavutil | other library | other threads |\n|---|---|---|---:|---:|---:|---:|---:|---:|"
        "---:|\n";
  for (const auto& row : allocs) {
    for (int which = 0; which < 2; ++which) {
      const Result& r = which == 0 ? row.talvix : row.floor;
      // This side's child failed, so it gets no line.
      if (r.empty()) continue;
      // The children report these counts under keys that start with "alloc.". The code under test
      // is called "engine" in one result and "host" in the other, so the first column picks the
      // key by side.
      auto g = [&](const char* k) {
        auto i = r.find(std::string("alloc.") + k);
        return i == r.end() ? NAN : i->second;
      };
      md << "| " << row.key.substr(0, row.key.find('/')) << " | "
         << (row.key.find("640x360") != std::string::npos ? "640×360" : "source") << " | "
         << (which == 0 ? "Talvix" : "floor") << " | "
         << Fmt(which == 0 ? g("engine") : g("host"), 2) << " | " << Fmt(g("libavformat"), 2)
         << " | " << Fmt(g("libavcodec"), 2) << " | " << Fmt(g("libswscale"), 2) << " | "
         << Fmt(g("libavutil"), 2) << " | " << Fmt(g("other_library"), 2) << " | "
         << Fmt(g("other_threads"), 2) << " |\n";
    }
  }

  if (lat) {
    // The lookups with at() throw when a key is missing, so the latency contender has to report
    // each of the names used below.
    const Result& r = lat->values;
    const double ts = Median(lat_seeks.engine_ms), fs_ = Median(lat_seeks.floor_ms);
    md << "\nLatency, " << clips.front().label << ", automatic threads, source size (ms; "
       << "start/stop: medians of 10, seek: mean of 20 random seeks, median over rounds):\n\n"
       << "| StartThread returns | first picture | StopThread, thread waiting for the host | "
          "StopThread, free-running | Seek → target shown | floor: key frame → target | "
          "ratio |\n|---:|---:|---:|---:|---:|---:|---:|\n"
       << "| " << Fmt(r.at("start_ms"), 3) << " (max " << Fmt(r.at("start_max_ms"), 3) << ") | "
       << Fmt(r.at("first_picture_ms"), 1) << " | " << Fmt(r.at("stop_idle_ms"), 3) << " (max "
       << Fmt(r.at("stop_idle_max_ms"), 3) << ") | " << Fmt(r.at("stop_busy_ms"), 2) << " (max "
       << Fmt(r.at("stop_busy_max_ms"), 2) << ") | " << Fmt(ts, 1) << " | " << Fmt(fs_, 1) << " | "
       << Fmt(ts / fs_, 2) << " |\n";
    // The verdicts add up over the rounds: three rounds of 20 seeks give "of 60".
    const SeekVerdicts& v = lat_seeks.engine;
    if (!lat_seeks.judged)
      md << "\nThe seeks were not judged (the clip's picture times could not be read).\n";
    else if (v.wrong > 0)
      md << "\n"
         << v.wrong << " of " << v.seeks
         << " seeks showed another picture than the first at or after their target; the first: "
         << FirstWrong(v) << ".\n";
  }

  if (!seek_rows.empty()) {
    md << "\nSeek latency by container (ms; mean of 20 random seeks, median of " << seek_rounds
       << " round" << (seek_rounds > 1 ? "s" : "")
       << "; the paused, synchronized engine from Seek until the target is shown, against the "
          "direct loop's seek to the key frame and decode up to the target; wrong: seeks not "
          "showing the first picture at or after the target, of all rounds' seeks, judged "
          "against the clip's decoded picture times):\n\n"
          "| container | clip | Seek → target shown | floor: key frame → target | ratio | "
          "Talvix wrong | floor wrong |\n|---|---|---:|---:|---:|---:|---:|\n";
    for (const auto& row : seek_rows) {
      const SeekSeries& r = row.seeks;
      const double e = Median(r.engine_ms), f = Median(r.floor_ms);
      // Without picture times both counters are 0, and "0 of 0" would read like a clean result, so
      // the text says that nothing was judged.
      auto wrong = [&](const SeekVerdicts& v) {
        return r.judged ? std::to_string(v.wrong) + " of " + std::to_string(v.seeks)
                        : std::string("not judged");
      };
      md << "| " << row.container << " | " << row.label << " | " << Fmt(e, 1) << " | " << Fmt(f, 1)
         << " | " << Fmt(e / f, 2) << " | " << wrong(r.engine) << " | " << wrong(r.floor) << " |\n";
    }
    for (const auto& row : seek_rows) {
      if (row.seeks.engine.wrong > 0)
        md << "\nTalvix on " << row.container
           << ", first wrong seek: " << FirstWrong(row.seeks.engine) << ".\n";
      if (row.seeks.floor.wrong > 0)
        md << "\nThe direct loop on " << row.container << " is not exact (its time there is not "
           << "that of an exact seek), first wrong seek: " << FirstWrong(row.seeks.floor) << ".\n";
    }
  }

  if (!threading.empty()) {
    md << "\nDecoder threading on the direct loop, " << clips.front().label
       << ", source size (median round):\n\n| threading | threads | pictures/s | first picture "
          "(ms, from open) | pictures held back | peak memory (MiB) |\n|---|---:|---:|---:|---:|"
          "---:|\n";
    // Must cover the kinds measured above, as the titles are looked up with at().
    const std::map<std::string, std::string> names = {
        {"threading-none", "single thread"},
        {"threading-slice", "slice threads, automatic (live sources)"},
        {"threading-frame", "frame + slice threads, automatic (files)"}};
    for (const char* kind : {"threading-none", "threading-slice", "threading-frame"}) {
      auto i = threading.find(kind);
      if (i == threading.end()) continue;
      const Result& r = i->second.values;
      md << "| " << names.at(kind) << " | " << Fmt(r.at("decoder_threads")) << " | "
         << Fmt(r.at("pictures") / r.at("seconds")) << " | " << Fmt(r.at("first_picture_ms"), 1)
         << " | " << Fmt(r.at("delay_pictures")) << " | " << Fmt(i->second.rss_mib, 1) << " |\n";
    }
  }
  if (!streams_rounds.empty()) {
    std::vector<double> ratio, ef, ff, et, ft;
    for (const auto& r : streams_rounds) {
      // NaN fails both comparisons, so only rounds in which both sides answered enter the ratio.
      if (r.engine_fps > 0 && r.floor_fps > 0) ratio.push_back(r.engine_fps / r.floor_fps);
      ef.push_back(r.engine_fps);
      ff.push_back(r.floor_fps);
      et.push_back(r.engine_threads);
      ft.push_back(r.floor_threads);
    }
    md << "\n"
       << kStreams << " streams at once, " << streams_clip->label
       << ", source size, free-running (medians of " << streams_rounds.size()
       << " paired rounds; aggregate pictures/s from the first start to the last picture):\n\n"
          "| | aggregate pictures/s | peak threads |\n|---|---:|---:|\n"
       << "| Talvix: " << kStreams << " objects in one process | " << Fmt(Median(ef)) << " | "
       << Fmt(Median(et)) << " |\n"
       << "| direct loop: " << kStreams << " processes | " << Fmt(Median(ff)) << " | "
       << Fmt(Median(ft)) << " (sum) |\n"
       << "| ratio | " << Fmt(Median(ratio), 2) << " | |\n";
  }
  if (!live_rows.empty()) {
    md << "\nLive sources, " << live_clip.label
       << ", source size, each source its own RTSP "
          "session served in real time; the engine synchronized with one host thread per "
          "source acknowledging at once, against as many `ffmpeg` CLIs writing rawvideo bgr24 "
          "(each process's whole CPU time, open included, for "
       << live_seconds * 30 << " pictures per source; `-t " << live_seconds
       << "` for the CLI):\n\n"
          "| sources | Talvix pictures/s per source | lost pictures | peak threads | Talvix "
          "CPU per source (% of a core) | ffmpeg CLI CPU per source (% of a core) | "
          "Talvix / CLI CPU |\n|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto& row : live_rows) {
      const Result& v = row.engine.values;
      const bool ok = row.engine.ok;
      // CPU seconds over source seconds: 4 s of CPU for 4 sources over 10 s is 100 * 4 / 40 = 10%
      // of a core per source.
      const double engine_pct = ok ? 100.0 * row.engine.cpu / (row.sources * live_seconds) : NAN;
      const double cli_pct = row.cli_ok ? 100.0 * row.cli_cpu / (row.sources * live_seconds) : NAN;
      md << "| " << row.sources << " | " << (ok ? Fmt(v.at("rate_per_source"), 1) : "failed")
         << " | " << (ok ? Fmt(v.at("lost")) : "–") << " | "
         << (ok ? Fmt(v.at("peak_threads")) : "–") << " | " << Fmt(engine_pct, 1) << " | "
         << Fmt(cli_pct, 1) << " | " << Fmt(engine_pct / cli_pct, 2) << " |\n";
    }
  }
  if (!stale.empty()) {
    // Needs an entry for each contender of the staleness loop above.
    const std::map<std::string, std::string> names = {
        {"stale-opencv", "cv::VideoCapture (read, work)"},
        {"stale-talvix-sync", "Talvix synchronized (wait, work, acknowledge)"},
        {"stale-talvix-free", "Talvix free-running (wait, work)"},
        {"stale-talvix-latest", "Talvix free-running, CopyLatestPicture (copy, work)"}};
    md << "\nStaleness: a host spending 50 ms on every picture of the live source above "
          "(30 pictures/s); how far its picture is behind after "
       << live_seconds
       << " s (wall time since the open minus stream time since the first "
          "picture; the pictures the open reads ahead count as old):\n\n| host | pictures seen | "
          "behind (s) |\n|---|---:|---:|\n";
    for (const auto& [c, o] : stale)
      md << "| " << names.at(c) << " | " << Fmt(o.values.at("pictures")) << " | "
         << Fmt(o.values.at("behind_s"), 2) << " |\n";
  }
  if (open_times.ok) {
    const Result& v = open_times.values;
    md << "\nA camera's open (the RTSP server's own /live, 320x240 at 25 fps; medians of "
       << Fmt(v.at("opens"))
       << " opens of each, alternated): seconds from the call to the "
          "open source and to the first picture (StartStreaming, StartThread synchronized)\n\n"
          "| open | source open (s) | first picture (s) |\n|---|---:|---:|\n"
       << "| OpenFile | " << Fmt(v.at("sync_opened_s"), 3) << " | " << Fmt(v.at("sync_first_s"), 3)
       << " |\n| OpenFileAsync, until GetOpenState says Open | " << Fmt(v.at("async_opened_s"), 3)
       << " | " << Fmt(v.at("async_first_s"), 3) << " |\n";
  }
  if (parser_hold.ok) {
    const Result& v = parser_hold.values;
    md << "\nWhat FFmpeg's H.264 parser holds back of the same camera (25 fps): from a "
          "picture's last RTP packet to the parser's release of it, over "
       << Fmt(v.at("pictures")) << " pictures: median " << Fmt(v.at("hold_median_ms"), 1) << " ms ("
       << Fmt(v.at("hold_min_ms"), 1) << "–" << Fmt(v.at("hold_max_ms"), 1)
       << "); a frame interval is 40 ms.\n";
  }
  // Counted from before the first decodes; making the selected clips came earlier and is not
  // included.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t_start).count();
  md << "\nMeasured in " << Fmt(elapsed) << " s";
  if (!seek_rows.empty()) md << " (seek latency by container: " << Fmt(seek_rows_seconds) << " s)";
  md << ".\n";

  const fs::path md_path = fs::path(out_dir) / "bench.md";
  // Written before the chart is attempted, so the report does not depend on gnuplot.
  std::ofstream(md_path) << md.str();
  std::cout << md.str();

  // Chart: pictures/s per configuration with automatic threads (top), and the
  // paired ratios of the targets on every row, plain, under load and on 2 cores
  // (bottom).
  const std::string stem =
      (fs::temp_directory_path() / ("talvix-bench-" + std::to_string(getpid()))).string();
  // The process id in the name keeps two benchmarks running at once from overwriting each other's
  // data.
  const std::string dat = stem + ".dat", rdat = stem + "-ratios.dat";
  {
    // The enclosing block closes both streams, which writes out their buffers before gnuplot reads
    // the files. The first line holds the column titles, which the script fetches with
    // columnheader, and the first column the labels of the axis.
    std::ofstream d(dat);
    d << "config";
    for (const auto& c : kColumns) d << "\t\"" << kColumnTitle.at(c) << "\"";
    d << "\n";
    for (const auto& cfg : configs) {
      if (!cfg.Plain()) continue;
      d << "\"" << cfg.clip->key << (cfg.downscale ? " 640x360" : " source") << "\"";
      for (const auto& c : kColumns) {
        const double v = MedianOf(s.fps, cfg.Key(), c);
        // "NaN" is the word that the script declares as missing data, so the bar is left out and
        // no zero reaches the logarithmic scale.
        d << "\t" << (std::isnan(v) ? std::string("NaN") : Fmt(v, 1));
      }
      d << "\n";
    }
    std::ofstream r(rdat);
    r << "config\t\"free-running / decode only\"\t\"free-running / cv::VideoCapture\"\t"
         "\"synchronized, sleeping host / free-running\"\n";
    for (const auto& cfg : configs) {
      // Unlike the upper chart this keeps the loaded and pinned rows, which also have automatic
      // threads, and drops just the single-threaded ones.
      if (cfg.threads != 0) continue;
      auto ratio = [&](const char* a, const char* b) {
        const double v = PairedRatio(s, cfg.Key(), a, b);
        return std::isnan(v) ? std::string("NaN") : Fmt(v, 3);
      };
      r << "\"" << cfg.clip->key << (cfg.downscale ? " 640x360" : " source")
        << (cfg.load ? " load" : "") << (cfg.pin.empty() ? "" : " 2 cores") << "\"\t"
        << ratio("talvix-free", "decode") << "\t" << ratio("talvix-free", "opencv") << "\t"
        << ratio("talvix-sync-sleep", "talvix-free") << "\n";
    }
  }
  const fs::path png = fs::path(out_dir) / "bench.png";
  // The script is passed to the shell inside double quotes, so it must use single quotes
  // throughout. The first plot covers columns 2 to 9 for the eight contenders, the second columns
  // 2 to 4 for the three ratios written above; a new ratio needs a wider range there.
  const std::string gp =
      "set terminal pngcairo size 1400,1100 font 'sans,10'; set output '" + png.string() +
      "'; set multiplot layout 2,1; set style data histograms; "
      "set style histogram clustered gap 1; set style fill solid 0.85 border -1; "
      "set boxwidth 0.9; set grid ytics; set key outside below horizontal; "
      "set xtics rotate by -25; set datafile missing 'NaN'; "
      "set logscale y; set ylabel 'pictures/s (log scale)'; "
      "set title 'Pictures per second, automatic decoder threads (medians)'; "
      "plot for [i=2:" +
      std::to_string(kColumns.size() + 1) + "] '" + dat +
      "' using i:xtic(1) title columnheader(i); "
      "unset logscale y; set ylabel 'paired ratio (median)'; set yrange [0:*]; "
      "set title 'Ratios of the targets (lines: 0.90, 0.95 and 1.25)'; "
      "plot for [i=2:4] '" +
      rdat +
      "' using i:xtic(1) title columnheader(i), "
      "0.9 with lines lc rgb 'black' dt 2 notitle, 0.95 with lines lc rgb 'gray30' dt 3 notitle, "
      "1.25 with lines lc rgb 'black' dt 4 notitle; unset multiplot";
  // A missing or failing gnuplot costs the chart alone and does not affect the exit status.
  if (RunShell("gnuplot -e \"" + gp + "\"") != 0) std::cerr << "gnuplot failed: no chart written\n";
  fs::remove(dat);
  fs::remove(rdat);
  std::cerr << "wrote " << md_path << " and " << png << " in " << Fmt(elapsed) << " s\n";
  return failures ? 2 : 0;
}
