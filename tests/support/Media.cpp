/*
 * Builds the test clips on demand by running ffmpeg, and gets reference answers about them from
 * ffprobe and ffmpeg, to compare a player's output against. Clips are cached by name in one media
 * directory, and they are written under a per-process name and then renamed, so test processes can
 * share it. The probing functions parse the text that RunCommand collects. The rest are helpers
 * for raw bytes, polling, thread lookup, CPU time and hashes.
 */
#include "Media.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

extern "C" {
#include <libavutil/md5.h>
}

namespace talvix_test {

std::string MediaDir() {
  const char* dir = std::getenv("TALVIX_TEST_MEDIA_DIR");
  std::string d = dir ? dir : TALVIX_TEST_MEDIA_DIR_DEFAULT;
  std::filesystem::create_directories(d);
  return d;
}

// Returns the exit code, or -1 when the pipe cannot be opened or the command did not exit
// normally, such as by a signal. Only standard output is collected, so a caller that wants error
// text adds 2>&1. Output is drained before pclose, since a child blocked on a full pipe would
// never exit.
int RunCommand(const std::string& cmd, std::string* out) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf{};
  std::string text;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The name alone is the cache key: changing the arguments of an existing clip has no effect until
// its file is deleted or the name changes. On failure the test is marked failed, but the path
// still comes back with no file behind it.
std::string MakeMedia(const std::string& name, const std::string& ffmpeg_args) {
  const std::string path = MediaDir() + "/" + name;
  if (std::filesystem::exists(path)) return path;
  const std::string ext = std::filesystem::path(name).extension().string();
  // The prefix goes in front so that the extension stays last, because ffmpeg picks the container
  // from it unless -f is given.
  const std::string tmp = MediaDir() + "/.tmp-" + std::to_string(::getpid()) + "-" + name;
  const std::string cmd =
      "ffmpeg -nostdin -y -loglevel error " + ffmpeg_args + " '" + tmp + "' 2>&1";
  std::string output;
  const int rc = RunCommand(cmd, &output);
  if (rc != 0) {
    ADD_FAILURE() << "ffmpeg failed (" << rc << "): " << cmd << "\n" << output;
    return path;
  }
  std::filesystem::rename(tmp, path);
  return path;
}

std::string Clip640x480() {
  return MakeMedia("clip640x480.mp4",
                   "-f lavfi -i testsrc2=size=640x480:rate=25:duration=2 -c:v libx264 "
                   "-pix_fmt yuv420p -g 25");
}

// With a timescale of 10, one tick is one picture: 50 pictures at exact multiples of 0.1 s, with a
// keyframe at least every second.
std::string Clip10fps() {
  return MakeMedia("clip10fps.mp4",
                   "-f lavfi -i testsrc2=size=320x240:rate=10:duration=5 -c:v libx264 "
                   "-pix_fmt yuv420p -bf 0 -g 10 -video_track_timescale 10");
}

std::string ClipBFrames() {
  return MakeMedia("bframes.mp4",
                   "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 100 -c:v libx264 "
                   "-pix_fmt yuv420p -bf 3 -g 50");
}

// Red above blue gives a 64x48 picture whose colour changes at row 24. Lossless coding without
// chroma subsampling keeps that edge sharp.
std::string ClipRedBlue() {
  return MakeMedia("redblue.mkv",
                   "-f lavfi -i color=c=red:size=64x24:rate=10:duration=1 "
                   "-f lavfi -i color=c=blue:size=64x24:rate=10:duration=1 "
                   "-filter_complex vstack -c:v ffv1 -pix_fmt yuv444p");
}

std::string ClipRawH264() {
  return MakeMedia("raw.h264",
                   "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 "
                   "-pix_fmt yuv420p -bf 0 -f h264");
}

std::string Clip90s() {
  return MakeMedia("clip90s.mp4",
                   "-f lavfi -i color=c=gray:size=64x64:rate=1:duration=90 -c:v libx264 "
                   "-pix_fmt yuv420p");
}

// Yields a file whose index still describes the pictures while their data is gone. This relies on
// +faststart, which puts moov ahead of mdat. Without a moov box the result is an empty path.
std::string ClipWithoutPictures() {
  const std::string whole =
      ReadAll(MakeMedia("nopictures-whole.mp4",
                        "-f lavfi -i testsrc2=size=160x120:rate=10:duration=2 -c:v libx264 "
                        "-pix_fmt yuv420p -bf 0 -g 10 -movflags +faststart"));
  // Top-level boxes: size (4 bytes, big-endian), type (4). Keep everything up to
  // the end of moov and the header of the mdat after it.
  std::size_t at = 0;
  while (at + 8 <= whole.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(whole.data() + at);
    const std::size_t size = (std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    // A size below 8 cannot cover the box's own header, and 0 would keep the loop on the same box
    // forever.
    if (size < 8) break;
    if (whole.compare(at + 4, 4, "moov") == 0)
      return WriteBytes("nopictures.mp4", whole.substr(0, at + size + 8));
    at += size;
  }
  return {};
}

// Gives 0 when ffprobe prints no number, so a failed probe looks like a file without pictures.
int ProbeFrameCount(const std::string& path) {
  std::string out;
  RunCommand(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=nb_read_frames -of csv=p=0 '" +
          path + "'",
      &out);
  return std::atoi(out.c_str());
}

std::vector<ProbedPicture> ProbePictures(const std::string& path, int w, int h) {
  std::string out;
  RunCommand("ffmpeg -nostdin -v error -i '" + path +
                 "' -map 0:v:0 -vf scale=" + std::to_string(w) + ":" + std::to_string(h) +
                 ":flags=bicubic -pix_fmt bgr24 -f framemd5 -",
             &out);
  std::vector<ProbedPicture> pics;
  std::istringstream lines(out);
  std::string line;
  double tb = 0;
  while (std::getline(lines, line)) {
    // The time base header comes before the picture lines and turns their ticks into seconds: with
    // 1/10, a pts of 7 becomes 0.7.
    if (line.rfind("#tb 0:", 0) == 0) {
      int num = 0, den = 1;
      std::sscanf(line.c_str(), "#tb 0: %d/%d", &num, &den);
      tb = static_cast<double>(num) / den;
    }
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash
    std::stringstream ss(line);
    std::string f[6];
    for (auto& s : f) {
      std::getline(ss, s, ',');
      s.erase(0, s.find_first_not_of(' '));
    }
    pics.push_back({std::stod(f[2]) * tb, f[5]});
  }
  return pics;
}

// Two separate runs are paired by position: times from ffprobe, hashes from ffmpeg. Passthrough
// keeps ffmpeg from duplicating or dropping pictures, which would shift every later pair. If the
// hashes run out first, the list ends there.
std::vector<DecodedPicture> DecodeAll(const std::string& path, int w, int h, double* tick,
                                      const std::string& pix_fmt, const std::string& flags) {
  std::string tb;
  RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 '" +
                 path + "'",
             &tb);
  int num = 0, den = 1;
  std::sscanf(tb.c_str(), "%d/%d", &num, &den);
  // Unreadable output leaves 0/1, so a tick becomes 0 seconds.
  const double seconds_per_tick = den != 0 ? static_cast<double>(num) / den : 0.0;
  if (tick) *tick = seconds_per_tick;
  std::string ts;
  RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp "
      "-of csv=p=0 '" +
          path + "'",
      &ts);
  std::string md5;
  RunCommand("ffmpeg -nostdin -v error -i '" + path +
                 "' -map 0:v:0 -fps_mode passthrough -vf scale=" + std::to_string(w) + ":" +
                 std::to_string(h) + ":flags=" + flags + " -pix_fmt " + pix_fmt + " -f framemd5 -",
             &md5);
  std::vector<DecodedPicture> pics;
  std::istringstream ts_lines(ts), md5_lines(md5);
  std::string t, m;
  while (std::getline(ts_lines, t)) {
    while (!t.empty() && (t.back() == ',' || t.back() == ' ' || t.back() == '\r')) t.pop_back();
    if (t.empty()) continue;  // a side-data line of the frame before
    do {
      if (!std::getline(md5_lines, m)) return pics;
    } while (m.empty() || m[0] == '#');
    DecodedPicture p;
    p.timed = t != "N/A";
    if (p.timed) p.time = static_cast<double>(std::stoll(t)) * seconds_per_tick;
    p.md5 = m.substr(m.rfind(',') + 1);
    p.md5.erase(0, p.md5.find_first_not_of(' '));
    pics.push_back(p);
  }
  return pics;
}

std::string WriteBytes(const std::string& name, const std::string& bytes) {
  const std::string path = MediaDir() + "/" + name;
  // Written aside and renamed into place: test processes running in parallel may
  // write the same file, and a reader must never see it half written.
  const std::string aside = path + ".tmp" + std::to_string(::getpid());
  // The temporary stream closes at the end of this statement, so the bytes are flushed before the
  // rename.
  std::ofstream(aside, std::ios::binary | std::ios::trunc) << bytes;
  std::rename(aside.c_str(), path.c_str());
  return path;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout. It
// runs on the calling thread, and the timeout cannot interrupt it.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

double ThreadCpuSeconds(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return -1.0;
  // The name (field 2) may hold spaces; fields after it are plain. utime and stime
  // are fields 14 and 15, in clock ticks.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1.0;
  // Skipping the parenthesis and the space makes the first token field 3, hence the count from 3
  // below. At 100 ticks per second, 150 user and 50 system ticks give 2.0.
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> f; ++n) {
    if (n == 14) utime = std::atoll(f.c_str());
    if (n == 15) stime = std::atoll(f.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Linux keeps at most 15 characters of a thread name, so a longer one never matches. With
// duplicates, the first one listed wins.
pid_t FindThread(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  pid_t found = -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    if (std::getline(comm, n) && n == name) {
      found = static_cast<pid_t>(std::atoi(e->d_name));
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string Md5Hex(const std::uint8_t* data, std::size_t size) {
  uint8_t sum[16];
  av_md5_sum(sum, data, size);
  char hex[33];
  // Each write puts two digits and a terminator that the next one overwrites; the last ends at
  // index 32, filling the buffer exactly.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

}  // namespace talvix_test
