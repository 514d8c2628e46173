// Hostile and broken network peers: loopback servers (tests/support/hostile_peer.py)
// that trickle, flood, loop redirects, declare absurd lengths, describe UDP media
// over HTTP or never end an access unit. Each case runs one host session in a child
// process (tests/support/hostile_session.cpp) through the whole lifecycle, so that
// its peak memory and CPU time, read from wait4, are the session's own. Bounds are
// generous limits for a hang or an unbounded case, not timings; the figures are
// printed as "[measured] ...".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FFMpegFunc.h"
#include "FrameReader.h"
#include "Media.h"
#include "NetServers.h"

extern char** environ;

using namespace talvix_test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Every case sets this total open time-out (SetOpenTimeout), except the one that
// checks the default of 15 s.
constexpr int kOpenTimeoutMs = 2000;
// An open given kOpenTimeoutMs that is still running after this is unbounded.
constexpr long kOpenBoundMs = 6000;
// StopThread(1000) must answer within this.
constexpr long kStopBoundMs = 1500;
// A session still running after this hangs: it is killed and the case fails.
constexpr auto kSessionBound = 40s;

// The memory target of a session whatever its peer sends, and what the sanitizers
// add to it (shadow memory, quarantine, redzones) at the same workload.
long MaxPeakRssMb() {
  const std::string sanitize = TALVIX_TEST_SANITIZE;
  if (sanitize.find("thread") != std::string::npos) return 2048;
  if (sanitize.find("address") != std::string::npos) return 1024;
  return 512;
}

bool Sanitized() { return !std::string(TALVIX_TEST_SANITIZE).empty(); }
// What a bound on a short step (an open refused early, a stop) is multiplied by in
// the sanitizer builds, whose code runs several times slower.
long SanitizerScale() { return Sanitized() ? 4 : 1; }

// ---- A session child -------------------------------------------------------------

struct SessionRun {
  bool finished = false;  // exited by itself, with status 0, after printing DONE
  bool killed = false;    // still running at kSessionBound
  double wall_s = 0;
  double cpu_s = 0;
  long peak_rss_mb = 0;
  std::map<std::string, std::vector<long>> steps;  // "OPEN" -> {code, ms}, ...
  std::string failure;                             // GetLastFailureText
  std::string output;

  std::optional<long> Step(const std::string& name, std::size_t i = 0) const {
    const auto it = steps.find(name);
    if (it == steps.end() || it->second.size() <= i) return std::nullopt;
    return it->second[i];
  }
};

SessionRun RunSession(const std::vector<std::string>& argv) {
  SessionRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return run;
  }
  // Read until the child closes its stdout or the bound passes.
  const auto deadline = t0 + kSessionBound;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      run.killed = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  run.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.peak_rss_mb = usage.ru_maxrss / 1024;  // kilobytes on Linux

  std::istringstream lines(run.output);
  std::string line;
  bool done = false;
  while (std::getline(lines, line)) {
    if (line == "DONE") done = true;
    if (line.rfind("FAILURE ", 0) == 0) {
      run.failure = line.substr(8);
      continue;
    }
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    long v;
    while (fields >> v) run.steps[name].push_back(v);
  }
  run.finished = !run.killed && WIFEXITED(status) && WEXITSTATUS(status) == 0 && done;
  return run;
}

// ---- The peers -------------------------------------------------------------------

class Peer {
 public:
  Peer(const std::string& mode, const std::vector<std::string>& args, double lifetime_s) {
    std::vector<std::string> argv{TALVIX_TEST_PYTHON3, TALVIX_HOSTILE_PEER, mode, "--lifetime",
                                  std::to_string(lifetime_s)};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<ChildProcess>(argv);
    const std::string ready = child_->WaitLine("READY ");
    if (ready.size() > 6) port_ = std::atoi(ready.c_str() + 6);
    if (mode == "http-sdp") {
      const std::string udp = child_->WaitLine("UDP ");
      if (udp.size() > 4) udp_port_ = std::atoi(udp.c_str() + 4);
    }
  }
  int Port() const { return port_; }
  int UdpPort() const { return udp_port_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  int udp_port_ = 0;
};

// What the peer needs from the test's media.
enum class PeerMedia { None, Pictures, TsClip, HlsFolder, Mp4Clip };

// 30 pictures of raw H.264 (64x48, 25 fps): SPS, PPS, an IDR picture, then P pictures.
std::string PicturesH264() {
  return MakeMedia("peer-30.h264",
                   "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 30 -c:v libx264 -bf 0 "
                   "-g 30 -bsf:v h264_mp4toannexb -f h264");
}

std::string TsClip() {
  return MakeMedia("peer-clip.ts",
                   "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 "
                   "-c:v libx264 -bf 0 -g 25");
}

// 3 s at 25 fps (75 pictures), the index up front: playable over HTTP as it arrives.
std::string Mp4Clip() {
  return MakeMedia("peer-clip.mp4",
                   "-f lavfi -i testsrc2=size=160x120:rate=25:duration=3 "
                   "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 25 -movflags +faststart");
}

// Two HLS playlists over the same 3 s of pictures (75): plain.m3u8, and enc.m3u8,
// whose segments are AES-128 encrypted with a key served next to them.
std::string HlsFolder() {
  const std::string dir = MediaDir() + "/peer-hls";
  if (!ReadAll(dir + "/enc.m3u8").empty() && !ReadAll(dir + "/plain.m3u8").empty()) return dir;
  // Made under a name of our own and renamed: test processes run in parallel.
  const std::string tmp = dir + ".tmp" + std::to_string(::getpid());
  const std::string hls =
      " -f lavfi -i testsrc2=size=160x120:rate=25:duration=3 -c:v libx264 "
      "-bf 0 -g 25 -f hls -hls_time 1 -hls_list_size 0 -hls_segment_filename ";
  const bool ok =
      RunCommand("mkdir -p " + tmp + " && head -c 16 /dev/urandom > " + tmp + "/key.bin && " +
                 "printf 'key.bin\\n%s\\n' " + tmp + "/key.bin > " + tmp + "/keyinfo") == 0 &&
      RunCommand("ffmpeg -nostdin -y -loglevel error" + hls + tmp + "/plain%d.ts " + tmp +
                 "/plain.m3u8") == 0 &&
      RunCommand("ffmpeg -nostdin -y -loglevel error" + hls + tmp +
                 "/enc%d.ts -hls_key_info_file " + tmp + "/keyinfo " + tmp + "/enc.m3u8") == 0;
  EXPECT_TRUE(ok) << "cannot make the HLS media in " << tmp;
  // Another process may have renamed its copy first: either will do.
  RunCommand("mv -T " + tmp + " " + dir + " 2>/dev/null || rm -rf " + tmp);
  return dir;
}

// Self-signed certificates made by openssl at test time: "own" names 127.0.0.1,
// "other" another host. Returns the folder holding own.pem, own.key, other.pem,
// other.key.
std::string Certificates() {
  const std::string dir = MediaDir() + "/peer-tls";
  if (!ReadAll(dir + "/own.pem").empty() && !ReadAll(dir + "/other.pem").empty()) return dir;
  const std::string tmp = dir + ".tmp" + std::to_string(::getpid());
  auto make = [&](const std::string& name, const std::string& subject, const std::string& alt) {
    return RunCommand(
               "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
               "-days 2 -subj /CN=" +
               subject + " -addext subjectAltName=" + alt + " -keyout " + tmp + "/" + name +
               ".key -out " + tmp + "/" + name + ".pem 2>/dev/null") == 0;
  };
  const bool ok = RunCommand("mkdir -p " + tmp) == 0 && make("own", "127.0.0.1", "IP:127.0.0.1") &&
                  make("other", "other.invalid", "DNS:other.invalid");
  EXPECT_TRUE(ok) << "cannot make the certificates in " << tmp;
  RunCommand("mv -T " + tmp + " " + dir + " 2>/dev/null || rm -rf " + tmp);
  return dir;
}

// ---- The table -------------------------------------------------------------------

enum class Expect {
  FailsAtTheDeadline,  // OpenFile fails by the total time-out, not before, not much after
  FailsAtOnce,         // OpenFile fails by a cause of its own, not the deadline
  Plays,               // opens, shows pictures; StopThread(1000) answers 0 in time
  PlaysToTheEnd,       // a well-behaved source: every picture, then the thread ends
  EndsEarly,           // some pictures, not all, then the thread ends by itself
};

struct PeerCase {
  const char* name;
  const char* mode;
  const char* path;  // of the URL
  PeerMedia media = PeerMedia::None;
  std::vector<std::string> peer_args;
  Expect expect = Expect::FailsAtTheDeadline;
  std::vector<int> open_codes;  // OpenFile's answers accepted
  const char* reason = "";      // part of GetLastFailureText
  std::vector<std::string> session_args = {};
  int pictures = 0;                   // PlaysToTheEnd: how many
  long open_bound_ms = kOpenBoundMs;  // FailsAtOnce: OpenFile answers within this
                                      // (scaled for the sanitizers, SanitizerScale)
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

constexpr int kOpenFailed = -1;  // Talvix::kOpenFailed
constexpr int kStreamInfoFailed = -2;

class HostilePeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(HostilePeerTest, BoundedInTimeMemoryAndCpu) {
  const PeerCase& c = GetParam();
  std::vector<std::string> peer_args = c.peer_args;
  for (auto& a : peer_args) {
    if (a.rfind("{tls}/", 0) == 0) a = Certificates() + a.substr(5);
  }
  switch (c.media) {
    case PeerMedia::None: break;
    case PeerMedia::Pictures: peer_args.insert(peer_args.end(), {"--h264", PicturesH264()}); break;
    case PeerMedia::TsClip: peer_args.insert(peer_args.end(), {"--file", TsClip()}); break;
    case PeerMedia::HlsFolder: peer_args.insert(peer_args.end(), {"--file", HlsFolder()}); break;
    case PeerMedia::Mp4Clip: peer_args.insert(peer_args.end(), {"--file", Mp4Clip()}); break;
  }
  // "{plain}" in the peer's arguments: a plain http server of the HLS folder's files.
  std::unique_ptr<Peer> plain;
  for (auto& a : peer_args) {
    const auto at = a.find("{plain}");
    if (at == std::string::npos) continue;
    if (!plain)
      plain =
          std::make_unique<Peer>("http-files", std::vector<std::string>{"--file", HlsFolder()}, 30);
    a.replace(at, 7, "127.0.0.1:" + std::to_string(plain->Port()));
  }
  Peer peer(c.mode, peer_args, 30);
  ASSERT_GT(peer.Port(), 0) << "the peer did not start";
  const bool tls = std::find(peer_args.begin(), peer_args.end(), "--cert") != peer_args.end();
  const std::string scheme = std::string(c.mode).rfind("rtsp", 0) == 0 ? "rtsp"
                             : tls                                     ? "https"
                                                                       : "http";
  const std::string url = scheme + "://127.0.0.1:" + std::to_string(peer.Port()) + c.path;

  std::vector<std::string> argv{TALVIX_HOSTILE_SESSION, url,   "--play", "1500",
                                "--stop-timeout",       "1000"};
  const bool default_timeout = std::find(c.session_args.begin(), c.session_args.end(),
                                         "--default-timeout") != c.session_args.end();
  // A case ended by a bound of its own gets the longest open the test allows: on
  // a loaded machine (a sanitizer build beside other jobs) the peer's bytes may
  // come slowly enough for a short deadline to end the open before the bound.
  const long open_timeout_ms = c.expect == Expect::FailsAtOnce ? kOpenBoundMs : kOpenTimeoutMs;
  if (!default_timeout)
    argv.insert(argv.end(), {"--open-timeout", std::to_string(open_timeout_ms)});
  for (const auto& a : c.session_args)
    if (a != "--default-timeout")
      argv.push_back(a.rfind("{tls}/", 0) == 0 ? Certificates() + a.substr(5) : a);
  if (peer.UdpPort() > 0) argv.insert(argv.end(), {"--watch-udp", std::to_string(peer.UdpPort())});

  const SessionRun run = RunSession(argv);
  std::printf(
      "[measured] %s: open %ld after %ld ms, peak RSS %ld MB, CPU %.2f s, wall %.2f s; %s\n",
      c.name, run.Step("OPEN").value_or(1), run.Step("OPEN", 1).value_or(-1), run.peak_rss_mb,
      run.cpu_s, run.wall_s, run.failure.empty() ? "no failure recorded" : run.failure.c_str());
  ASSERT_TRUE(run.finished) << (run.killed ? "the session hung: killed after 40 s\n" : "")
                            << "session output:\n"
                            << run.output;

  EXPECT_LE(run.peak_rss_mb, MaxPeakRssMb());
  // A flood or a busy loop shows as CPU time near (or above) the wall time of the
  // whole session; what a session legitimately does costs a fraction of it.
  EXPECT_LE(run.cpu_s, run.wall_s * 2 + 2);

  const long open_code = run.Step("OPEN").value_or(1);
  const long open_ms = run.Step("OPEN", 1).value_or(-1);
  EXPECT_NE(std::find(c.open_codes.begin(), c.open_codes.end(), open_code), c.open_codes.end())
      << "OpenFile answered " << open_code;
  if (*c.reason) {
    EXPECT_NE(run.failure.find(c.reason), std::string::npos)
        << "the failure should say \"" << c.reason << "\": " << run.failure;
  }
  const long deadline_ms = default_timeout ? 15000 : kOpenTimeoutMs;
  switch (c.expect) {
    case Expect::FailsAtTheDeadline:
      EXPECT_GE(open_ms, deadline_ms - 100);
      EXPECT_LE(open_ms, deadline_ms + (kOpenBoundMs - kOpenTimeoutMs));
      break;
    case Expect::FailsAtOnce:
      // By a cause of its own, not the deadline (without its bound, the SDP case
      // would wait for UDP until the deadline ended it). A loaded machine may
      // deliver the peer's bytes slowly: the time is only bounded.
      EXPECT_EQ(run.failure.find("time-out"), std::string::npos) << run.failure;
      EXPECT_LE(open_ms, std::min(kOpenBoundMs, c.open_bound_ms * SanitizerScale()));
      break;
    case Expect::Plays:
      EXPECT_EQ(run.Step("STREAMING").value_or(1), 0);
      EXPECT_GE(run.Step("PICTURES").value_or(0), 1);
      EXPECT_EQ(run.Step("STOP_THREAD").value_or(1), 0);
      EXPECT_LE(run.Step("STOP_THREAD", 1).value_or(kStopBoundMs + 1), kStopBoundMs);
      break;
    case Expect::PlaysToTheEnd:
      EXPECT_EQ(run.Step("STREAMING").value_or(1), 0);
      EXPECT_EQ(run.Step("PICTURES").value_or(0), c.pictures);
      EXPECT_EQ(run.Step("OUT_OF_ORDER").value_or(1), 0) << "a picture came twice or out of order";
      EXPECT_EQ(run.Step("ENDED").value_or(0), 1);
      EXPECT_EQ(run.Step("STOP_THREAD").value_or(1), 0);
      break;
    case Expect::EndsEarly:
      EXPECT_EQ(run.Step("STREAMING").value_or(1), 0);
      EXPECT_GE(run.Step("PICTURES").value_or(0), 1);
      EXPECT_LT(run.Step("PICTURES").value_or(c.pictures), c.pictures);
      EXPECT_EQ(run.Step("ENDED").value_or(0), 1);
      break;
  }
  if (peer.UdpPort() > 0) {
    EXPECT_EQ(run.Step("UDP").value_or(1), 0) << "the host bound the UDP port the peer chose";
  }
  if (const auto closed = run.Step("CLOSE_DURING_OPEN")) {
    // CloseFile from another thread waits for the open, which the deadline bounds.
    EXPECT_EQ(*closed, 0);
    EXPECT_LE(run.Step("CLOSE_DURING_OPEN", 1).value_or(kOpenBoundMs + 1), kOpenBoundMs);
  }
  EXPECT_EQ(run.Step("CLOSE").value_or(1), 0);
}

const char* const kTimeOut = "total open time-out of 2 s exceeded";

// A row per case, its fields packed as they fit.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Peers, HostilePeerTest,
    ::testing::Values(
        // ---- HTTP ----
        // Each byte of the header resets the 5 s read time-out.
        PeerCase{"HttpHeaderOneBytePerSecond", "http-slowloris", "/clip.mp4", PeerMedia::None, {},
                 Expect::FailsAtTheDeadline, {kOpenFailed}, kTimeOut},
        PeerCase{"HttpHeaderOneBytePerSecondDefaultTimeOut", "http-slowloris", "/clip.mp4",
                 PeerMedia::None, {}, Expect::FailsAtTheDeadline, {kOpenFailed},
                 "total open time-out of 15 s exceeded", {"--default-timeout"}},
        PeerCase{"HttpHeaderTrickleThenCloseFromAnotherThread", "http-slowloris", "/clip.mp4",
                 PeerMedia::None, {}, Expect::FailsAtTheDeadline, {kOpenFailed}, kTimeOut,
                 {"--close-during-open", "500"}},
        // FFmpeg's playlist parser never asks the interrupt callback while it builds
        // its variants and segments: their count is cut at 256 variants or 10,000
        // segments (what was parsed by then is refused, in the open or in the
        // stream-information read that follows), the playlist at 256 KiB.
        PeerCase{"HttpHlsOf100000Variants", "http-hls-variants", "/master.m3u8", PeerMedia::None,
                 {}, Expect::FailsAtOnce, {kOpenFailed, kStreamInfoFailed},
                 "the playlist declares more than 256 variants and renditions", {}, 0, 1000},
        PeerCase{"HttpHlsOf100000Segments", "http-hls-segments", "/list.m3u8", PeerMedia::None, {},
                 Expect::FailsAtOnce, {kOpenFailed, kStreamInfoFailed},
                 "the playlist declares more than 10000 segments", {}, 0, 1000},
        // A variant's media playlist, which FFmpeg parses on a connection of its own,
        // keeps to the same caps: one that never ends is cut at 256 KiB.
        PeerCase{"HttpHlsEndlessVariantPlaylist", "http-hls-endless-variant", "/master.m3u8",
                 PeerMedia::None, {}, Expect::FailsAtOnce, {kOpenFailed, kStreamInfoFailed},
                 "the playlist is larger than 256 KiB: http://127.0.0.1:", {}, 0, 1000},
        // A live playlist's reload, too: one that never ends ends the source, with the
        // cap's words, after the pictures of the segments it named first (50).
        PeerCase{"HttpHlsLiveReloadPastTheCap", "http-hls-growing", "/live.m3u8",
                 PeerMedia::HlsFolder, {}, Expect::EndsEarly, {0},
                 "VideoThread: the playlist is larger than 256 KiB: http://127.0.0.1:",
                 {"--play", "20000"}, 75},
        // Header lines as fast as the loopback carries them: ended by the open's read
        // budget, not the deadline (a core busy for all of it).
        PeerCase{"HttpHeaderFlood", "http-header-flood", "/clip.mp4", PeerMedia::None, {},
                 Expect::FailsAtOnce, {kOpenFailed}, "the peer sent more than an open needs"},
        // The mov demuxer reads random boxes and seeks: a new range request each time.
        PeerCase{"HttpHugeLengthRandomBody", "http-huge-length", "/clip.mp4", PeerMedia::None, {},
                 Expect::FailsAtTheDeadline, {kOpenFailed, kStreamInfoFailed}, kTimeOut},
        // Random chunks in small pieces: ended by the open's read budget.
        PeerCase{"HttpRandomChunkedBody", "http-random-chunked", "/clip.mp4", PeerMedia::None, {},
                 Expect::FailsAtOnce, {kOpenFailed, kStreamInfoFailed},
                 "the peer sent more than an open needs"},
        // 24 MB of 24-byte SEI units: one packet that never ends; FFmpeg's probing
        // spends about 8 KB per unit of it (GBs unbounded), its parser time growing
        // with the square of their number in the sanitizer builds.
        PeerCase{"HttpRawH264OfSeiUnits", "http-sei-flood", "/stream.h264", PeerMedia::None,
                 {"--sei-size", "20"}, Expect::FailsAtOnce, {kStreamInfoFailed},
                 "a packet grew beyond 4096 NAL units without a picture boundary"},
        // The description names RTP over UDP on a port the peer chose.
        PeerCase{"HttpServingSdp", "http-sdp", "/stream.sdp", PeerMedia::None, {},
                 Expect::FailsAtOnce, {kOpenFailed}},
        PeerCase{"HttpRedirectToLocalFile", "http-redirect-file", "/clip.mp4", PeerMedia::None, {},
                 Expect::FailsAtOnce, {kOpenFailed}},
        PeerCase{"HttpPlaylistNamingLocalFile", "http-hls-local-file", "/list.m3u8",
                 PeerMedia::TsClip, {}, Expect::FailsAtOnce, {kOpenFailed}},
        // Pictures, then noise for as long as the peer lives.
        PeerCase{"HttpTsThenNoise", "http-ts-then-noise", "/clip.ts", PeerMedia::TsClip, {},
                 Expect::Plays, {0}},
        // Well-behaved: HLS works within the whitelist, AES-128 segments included.
        PeerCase{"HttpHls", "http-files", "/plain.m3u8", PeerMedia::HlsFolder, {},
                 Expect::PlaysToTheEnd, {0}, "", {"--play", "20000"}, 75},
        PeerCase{"HttpHlsAes128", "http-files", "/enc.m3u8", PeerMedia::HlsFolder, {},
                 Expect::PlaysToTheEnd, {0}, "", {"--play", "20000"}, 75},
        // The first response is reset half-way: without reconnection that is a
        // failure, not the end; with it the read resumes at the byte where it broke.
        PeerCase{"HttpMp4ResetHalfWay", "http-reset-half", "/clip.mp4", PeerMedia::Mp4Clip, {},
                 Expect::EndsEarly, {0},
                 "VideoThread: reading broke off before the end of the source: Connection reset "
                 "by peer", {"--play", "20000"}, 75},
        PeerCase{"HttpMp4ResetHalfWayResumed", "http-reset-half", "/clip.mp4", PeerMedia::Mp4Clip,
                 {}, Expect::PlaysToTheEnd, {0}, "", {"--play", "20000", "--reconnect", "2000"},
                 75},
        // ---- HTTPS ----
        // A certificate no trusted authority signed, one for another host, and a
        // redirect to plain http: refused, in words. Given the server's own
        // certificate as the authority, or with verification turned off, it plays.
        PeerCase{"HttpsSelfSigned", "http-files", "/plain0.ts", PeerMedia::HlsFolder,
                 {"--cert", "{tls}/own.pem", "--key", "{tls}/own.key"}, Expect::FailsAtOnce,
                 {kOpenFailed},
                 "TLS connection refused: the server's certificate was not accepted"},
        PeerCase{"HttpsSelfSignedGivenAsTheAuthority", "http-files", "/plain0.ts",
                 PeerMedia::HlsFolder, {"--cert", "{tls}/own.pem", "--key", "{tls}/own.key"},
                 Expect::PlaysToTheEnd, {0}, "", {"--play", "20000", "--ca-file", "{tls}/own.pem"},
                 25},
        PeerCase{"HttpsSelfSignedVerificationOff", "http-files", "/plain0.ts", PeerMedia::HlsFolder,
                 {"--cert", "{tls}/own.pem", "--key", "{tls}/own.key"}, Expect::PlaysToTheEnd, {0},
                 "", {"--play", "20000", "--tls-verify", "0"}, 25},
        PeerCase{"HttpsCertificateForAnotherHost", "http-files", "/plain0.ts", PeerMedia::HlsFolder,
                 {"--cert", "{tls}/other.pem", "--key", "{tls}/other.key"}, Expect::FailsAtOnce,
                 {kOpenFailed}, "TLS connection refused: the server's certificate was not accepted",
                 {"--ca-file", "{tls}/other.pem"}},
        // The plain server would serve the clip.
        PeerCase{"HttpsRedirectToPlainHttp", "http-redirect-plain", "/plain0.ts", PeerMedia::None,
                 {"--cert", "{tls}/own.pem", "--key", "{tls}/own.key", "--location",
                  "http://{plain}/plain0.ts"},
                 Expect::FailsAtOnce, {kOpenFailed}, "refused to leave https",
                 {"--tls-verify", "0"}},
        // ---- RTSP ----
        // Reconnection after reconnection: ended by the open's read budget.
        PeerCase{"RtspRedirectLoop", "rtsp-redirect-loop", "/hostile", PeerMedia::None, {},
                 Expect::FailsAtOnce, {kOpenFailed}, "the peer sent more than an open needs"},
        PeerCase{"RtspRedirectLoopThenCloseFromAnotherThread", "rtsp-redirect-loop", "/hostile",
                 PeerMedia::None, {}, Expect::FailsAtOnce, {kOpenFailed},
                 "the peer sent more than an open needs", {"--close-during-open", "100"}},
        PeerCase{"RtspDescribeOneBytePerSecond", "rtsp-slow-describe", "/hostile", PeerMedia::None,
                 {}, Expect::FailsAtTheDeadline, {kOpenFailed}, kTimeOut},
        // Content-Length 2,000,000,000, then a flood: beyond FFmpeg's largest allocation.
        PeerCase{"RtspHugeReplyFlood", "rtsp-huge-reply", "/hostile", PeerMedia::None, {},
                 Expect::FailsAtOnce, {kOpenFailed}},
        // 1000 streams declared: refused as the first SETUP waits for its reply,
        // not set up one by one (nor left waiting for media until the deadline).
        PeerCase{"RtspSdpOf1000Streams", "rtsp-many-streams-media", "/hostile", PeerMedia::Pictures,
                 {}, Expect::FailsAtOnce, {kOpenFailed}, "the source declares more than 64 streams",
                 {}, 0, 1000},
        // Ended by the open's read budget, well before the deadline.
        PeerCase{"RtspDollarFramesDuringOpen", "rtsp-dollar-flood", "/hostile", PeerMedia::None, {},
                 Expect::FailsAtOnce, {kOpenFailed}, "the peer sent more than an open needs"},
        PeerCase{"RtspDollarFramesThenCloseFromAnotherThread", "rtsp-dollar-flood", "/hostile",
                 PeerMedia::None, {}, Expect::FailsAtOnce, {kOpenFailed},
                 "the peer sent more than an open needs", {"--close-during-open", "100"}},
        // 30 pictures, then: SEI units only (a never-ending access unit), '$' frames on
        // a channel no stream uses, or silence; StopThread(1000) during each. Small
        // SEI units (2 MB/s) end the source by themselves once a packet holds more
        // units than a picture may have; large ones at full speed reach the packet
        // limit (8 MiB) first. Either way FFmpeg's parser is never handed a packet
        // whose units would hold the thread (4 MB of them held it for 140 s under
        // ASan, past StopThread and StopStreaming).
        PeerCase{"RtspPicturesThenSeiUnits", "rtsp-sei-media", "/hostile", PeerMedia::Pictures,
                 {"--sei-size", "20", "--rate", "2000000"}, Expect::Plays, {0},
                 "VideoThread: a packet grew beyond 4096 NAL units without a picture boundary"},
        PeerCase{"RtspPicturesThenSeiUnitsPastThePacketLimit", "rtsp-sei-media", "/hostile",
                 PeerMedia::Pictures, {"--sei-size", "60000"}, Expect::Plays, {0},
                 "VideoThread: a packet grew beyond 8 MiB without a picture boundary",
                 {"--play", "3000"}},
        // Pictures that do end, each a slice behind 4 MB of 24-byte SEI units:
        // ended as the first is assembled.
        PeerCase{"RtspPicturesMadeOfSeiUnits", "rtsp-sei-burst-media", "/hostile",
                 PeerMedia::Pictures, {"--sei-size", "20", "--bytes", "4000000"}, Expect::Plays,
                 {0},
                 "VideoThread: a packet grew beyond 4096 NAL units without a picture boundary"},
        // Each a slice behind 3,750 SEI units, fewer than the bound: decoded, each
        // costing the decoder about 4 KB per unit, as fast as the peer sends them.
        // StopThread(1000) must still answer within its time.
        PeerCase{"RtspPicturesMadeOfFewerSeiUnitsThanTheBound", "rtsp-sei-burst-media", "/hostile",
                 PeerMedia::Pictures, {"--sei-size", "20", "--bytes", "90000"}, Expect::Plays, {0}},
        PeerCase{"RtspPicturesThenDollarFrames", "rtsp-dollar-media", "/hostile",
                 PeerMedia::Pictures, {}, Expect::Plays, {0}},
        PeerCase{"RtspPicturesThenSilence", "rtsp-silent-media", "/hostile", PeerMedia::Pictures,
                 {}, Expect::Plays, {0}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace

namespace {

// ---- Beyond the table ------------------------------------------------------------

// The object's destructor cuts an open running on another thread short, whatever
// time-out is set (here none): the way a host abandons a source that hangs.
TEST(HostilePeerOpenTest, DestructorCutsAnOpenOnAnotherThread) {
  Peer peer("http-slowloris", {}, 30);
  ASSERT_GT(peer.Port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/clip.mp4";
  auto p = std::make_unique<Talvix::FFMpegFunc>();
  EXPECT_EQ(p->SetOpenTimeout(0), 0);  // no total: only the destructor ends this open
  std::atomic<int> opened{1};
  std::atomic<bool> done{false};
  Talvix::FFMpegFunc* raw = p.get();
  std::thread opener([&] {
    opened = raw->OpenFile(url.c_str());
    done = true;
  });
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(done) << "the open should still be waiting for the trickling header";
  const auto t0 = Clock::now();
  p.reset();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  opener.join();
  std::printf("[measured] destructor during a trickling open: %.3f s\n", took);
  EXPECT_EQ(opened.load(), kOpenFailed);
  EXPECT_LT(took, 1.0);
}

// A local playlist may name only local files (file, crypto, data: what FFmpeg's
// file protocol allows by default too, kept when the engine sets the list): its
// http:// segment is refused at once, though the server serves it.
TEST(HostilePeerOpenTest, LocalPlaylistMayNotReachTheNetwork) {
  Peer peer("http-files", {"--file", HlsFolder()}, 30);
  ASSERT_GT(peer.Port(), 0);
  const std::string segment = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/plain0.ts";
  Talvix::FFMpegFunc remote;
  EXPECT_EQ(remote.OpenFile(segment.c_str()), 0);
  EXPECT_EQ(remote.CloseFile(), 0);
  const std::string playlist = WriteBytes("peer-local.m3u8",
                                          "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
                                          "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\n" +
                                              segment + "\n#EXT-X-ENDLIST\n");
  Talvix::FFMpegFunc local;
  const auto t0 = Clock::now();
  EXPECT_EQ(local.OpenFile(playlist.c_str()), kOpenFailed);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0);
  EXPECT_EQ(local.CloseFile(), 0);
}

// An HLS playlist served over verified https whose segments are on another https
// server: FFmpeg's HLS demuxer opens them with only the options it copies (never
// the TLS ones), so they were fetched unverified. The engine's checks reach them:
// a segment server whose certificate names another host is refused in words, one
// whose certificate the host trusts plays every picture.
struct NestedTlsCase {
  const char* name;
  const char* segment_cert;  // of the segments' server, in Certificates()
  bool plays;
};

void PrintTo(const NestedTlsCase& c, std::ostream* os) { *os << c.name; }

class HlsSegmentTlsTest : public ::testing::TestWithParam<NestedTlsCase> {};

TEST_P(HlsSegmentTlsTest, SegmentsKeepToTheCertificateChecks) {
  const NestedTlsCase& c = GetParam();
  const std::string tls = Certificates();
  Peer segments("http-files",
                {"--file", HlsFolder(), "--cert", tls + "/" + c.segment_cert + ".pem", "--key",
                 tls + "/" + c.segment_cert + ".key"},
                30);
  ASSERT_GT(segments.Port(), 0);
  // The playlist names the segments' server by address; the folder is this case's.
  const std::string dir = MediaDir() + "/peer-tls-segments-" + c.name;
  ASSERT_EQ(RunCommand("mkdir -p " + dir), 0);
  std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (int i = 0; i < 3; ++i)
    playlist += "#EXTINF:1.0,\nhttps://127.0.0.1:" + std::to_string(segments.Port()) + "/plain" +
                std::to_string(i) + ".ts\n";
  playlist += "#EXT-X-ENDLIST\n";
  {
    std::FILE* f = std::fopen((dir + "/list.m3u8").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(playlist.data(), 1, playlist.size(), f);
    std::fclose(f);
  }
  Peer lists("http-files", {"--file", dir, "--cert", tls + "/own.pem", "--key", tls + "/own.key"},
             30);
  ASSERT_GT(lists.Port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(lists.Port()) + "/list.m3u8";
  // The playlist's server is trusted (its own certificate as the authority).
  const SessionRun run =
      RunSession({TALVIX_HOSTILE_SESSION, url, "--play", "20000", "--open-timeout",
                  std::to_string(kOpenTimeoutMs), "--ca-file", tls + "/own.pem"});
  std::printf("[measured] %s: open %ld after %ld ms, %ld pictures; %s\n", c.name,
              run.Step("OPEN").value_or(1), run.Step("OPEN", 1).value_or(-1),
              run.Step("PICTURES").value_or(0),
              run.failure.empty() ? "no failure recorded" : run.failure.c_str());
  ASSERT_TRUE(run.finished) << run.output;
  if (c.plays) {
    EXPECT_EQ(run.Step("OPEN").value_or(1), 0);
    EXPECT_EQ(run.Step("PICTURES").value_or(0), 75);
    EXPECT_EQ(run.Step("ENDED").value_or(0), 1);
  } else {
    EXPECT_NE(run.Step("OPEN").value_or(0), 0);
    EXPECT_EQ(run.Step("PICTURES").value_or(0), 0);
    // The refused URL is named: one of the segments', not the playlist's.
    const std::string segment = "https://127.0.0.1:" + std::to_string(segments.Port()) + "/plain";
    EXPECT_NE(run.failure.find("TLS connection refused: the server's certificate was not accepted"),
              std::string::npos)
        << run.failure;
    EXPECT_NE(run.failure.find(segment), std::string::npos) << run.failure;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HlsSegmentTlsTest,
    ::testing::Values(NestedTlsCase{"SegmentsWithATrustedCertificate", "own", true},
                      NestedTlsCase{"SegmentsWithACertificateForAnotherHost", "other", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The random-access reader opens a network file through the player's guarded
// open: the same playlist caps and TLS checks, refused in the same words, at
// once rather than at the open's deadline (15 s: the reader sets none of its own).
struct ReaderPeerCase {
  const char* name;
  const char* mode;
  const char* path;
  std::vector<std::string> peer_args;  // "{tls}/", "{plain}" as in PeerCase
  bool trust_own;                      // SetTlsCaFile(own.pem)
  const char* reason;
};

void PrintTo(const ReaderPeerCase& c, std::ostream* os) { *os << c.name; }

class ReaderPeerTest : public ::testing::TestWithParam<ReaderPeerCase> {};

TEST_P(ReaderPeerTest, RefusedAtOnceWithTheCapInWords) {
  const ReaderPeerCase& c = GetParam();
  const std::string tls = Certificates();
  std::vector<std::string> peer_args = c.peer_args;
  std::unique_ptr<Peer> plain;
  for (auto& a : peer_args) {
    if (a.rfind("{tls}/", 0) == 0) a = tls + a.substr(5);
    if (const auto at = a.find("{plain}"); at != std::string::npos) {
      plain =
          std::make_unique<Peer>("http-files", std::vector<std::string>{"--file", HlsFolder()}, 30);
      a.replace(at, 7, "127.0.0.1:" + std::to_string(plain->Port()));
    }
  }
  Peer peer(c.mode, peer_args, 30);
  ASSERT_GT(peer.Port(), 0) << "the peer did not start";
  const bool https = std::find(peer_args.begin(), peer_args.end(), "--cert") != peer_args.end();
  const std::string url = std::string(https ? "https" : "http") +
                          "://127.0.0.1:" + std::to_string(peer.Port()) + c.path;

  Talvix::FrameReader reader;
  if (c.trust_own) {
    ASSERT_EQ(reader.SetTlsCaFile((tls + "/own.pem").c_str()), 0);
  }
  const auto t0 = Clock::now();
  const int opened = reader.Open(url.c_str());
  const long open_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  const std::string failure = reader.GetLastFailureText();
  std::printf("[measured] reader %s: open %d after %ld ms; %s\n", c.name, opened, open_ms,
              failure.c_str());
  EXPECT_TRUE(opened == kOpenFailed || opened == kStreamInfoFailed) << "Open answered " << opened;
  EXPECT_NE(failure.find(c.reason), std::string::npos)
      << "the failure should say \"" << c.reason << "\": " << failure;
  EXPECT_EQ(failure.find("time-out"), std::string::npos) << failure;
  EXPECT_LE(open_ms, std::min(kOpenBoundMs, 1000 * SanitizerScale()));
  EXPECT_EQ(reader.PictureBytes(), 0u) << "nothing may stay open";
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ReaderPeerTest,
    ::testing::Values(
        ReaderPeerCase{"HlsOf100000Variants",
                       "http-hls-variants",
                       "/master.m3u8",
                       {},
                       false,
                       "the playlist declares more than 256 variants and renditions"},
        // A variant's media playlist that never ends, parsed on FFmpeg's own connection.
        ReaderPeerCase{"HlsEndlessVariantPlaylist",
                       "http-hls-endless-variant",
                       "/master.m3u8",
                       {},
                       false,
                       "the playlist is larger than 256 KiB: http://127.0.0.1:"},
        // The plain server would serve the segment.
        ReaderPeerCase{"HttpsRedirectToPlainHttp",
                       "http-redirect-plain",
                       "/plain0.ts",
                       {"--cert", "{tls}/own.pem", "--key", "{tls}/own.key", "--location",
                        "http://{plain}/plain0.ts"},
                       true,
                       "refused to leave https"},
        // Without its authority the same server's self-signed certificate is refused.
        ReaderPeerCase{"HttpsUntrustedCertificate",
                       "http-redirect-plain",
                       "/plain0.ts",
                       {"--cert", "{tls}/own.pem", "--key", "{tls}/own.key", "--location",
                        "http://{plain}/plain0.ts"},
                       false,
                       "TLS connection refused: the server's certificate was not accepted"}),
    [](const auto& info) { return std::string(info.param.name); });

// Through the guarded open, an HLS VOD over http still reads ffmpeg's own
// pictures, every one of them, by number.
TEST(ReaderPeerOpenTest, HlsVodReadsFfmpegsPictures) {
  const std::string dir = HlsFolder();
  const std::vector<DecodedPicture> ref = DecodeAll(dir + "/plain.m3u8", 160, 120);
  ASSERT_EQ(ref.size(), 75u);
  Peer peer("http-files", {"--file", dir}, 30);
  ASSERT_GT(peer.Port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/plain.m3u8";
  Talvix::FrameReader reader;
  ASSERT_EQ(reader.Open(url.c_str()), 0) << reader.GetLastFailureText();
  ASSERT_EQ(reader.PictureCount(), 75) << reader.GetLastFailureText();
  std::vector<std::uint8_t> px(reader.PictureBytes());
  ASSERT_EQ(px.size(), 160u * 120 * 3);
  // Backwards, so each picture past the first is reached by a seek.
  for (std::int64_t n = 74; n >= 0; n -= 7) {
    ASSERT_EQ(reader.Read(n, px.data(), px.size()), 0) << reader.GetLastFailureText();
    EXPECT_EQ(Md5Hex(px.data(), px.size()), ref[static_cast<std::size_t>(n)].md5)
        << "picture " << n;
  }
}

// FFmpeg's RTSP client opens its rtsps:// connection with no options, so no
// certificate check can reach it: with verification on (the default) such a
// source is refused before anything is sent, in words; turned off, the open goes
// ahead (here to a server that does not speak TLS, which fails otherwise).
TEST(HostilePeerOpenTest, RtspsIsRefusedWhileVerificationIsOn) {
  Peer peer("rtsp-silent-media", {"--h264", PicturesH264()}, 30);
  ASSERT_GT(peer.Port(), 0);
  const std::string url = "rtsps://127.0.0.1:" + std::to_string(peer.Port()) + "/hostile";
  Talvix::FFMpegFunc verified;
  ASSERT_EQ(verified.SetOpenTimeout(kOpenTimeoutMs), 0);
  const auto t0 = Clock::now();
  EXPECT_EQ(verified.OpenFile(url.c_str()), kOpenFailed);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0);
  EXPECT_EQ(verified.GetLastFailureText(),
            "OpenFile: rtsps:// cannot be verified: FFmpeg's RTSP client gives its TLS connection "
            "no certificate checks (SetTlsVerify(false), --insecure, plays it unverified) (" +
                url + ")");
  Talvix::FFMpegFunc unverified;
  ASSERT_EQ(unverified.SetOpenTimeout(kOpenTimeoutMs), 0);
  ASSERT_EQ(unverified.SetTlsVerify(false), 0);
  EXPECT_EQ(unverified.OpenFile(url.c_str()), kOpenFailed);
  EXPECT_EQ(unverified.GetLastFailureText().find("cannot be verified"), std::string::npos)
      << unverified.GetLastFailureText();
}

#ifdef TALVIX_PLAY_EXE
struct InterruptCase {
  const char* name;
  const char* mode;
  const char* path;
  std::vector<std::string> peer_args = {};
};

// Ctrl-C ends talvix-play within this of the signal (FFmpeg's socket waits ask
// the interrupt callback every 100 ms; a parse that never asks it must not last
// longer), with room for a loaded machine and the sanitizers (whose exit-time
// leak check alone can take most of a second there): far from the 14 s the
// open's time-out would still take.
double InterruptBoundS() { return Sanitized() ? 4.0 : 2.0; }

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class PlayInterruptTest : public ::testing::TestWithParam<InterruptCase> {};

// Ctrl-C during an open that would hang (a trickle, an endless body, a playlist
// or a header flood still coming): talvix-play gives up at once, says so, and
// exits 130.
TEST_P(PlayInterruptTest, CtrlCDuringAHangingOpenExits130) {
  const InterruptCase& c = GetParam();
  Peer peer(c.mode, c.peer_args, 30);
  ASSERT_GT(peer.Port(), 0);
  const std::string scheme = std::string(c.mode).rfind("rtsp", 0) == 0 ? "rtsp" : "http";
  const std::string url = scheme + "://127.0.0.1:" + std::to_string(peer.Port()) + c.path;
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with SIGINT at its default (a test runner may ignore it).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const char* argv[] = {TALVIX_PLAY_EXE, "-q", url.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err[1]);
  ASSERT_EQ(spawned, 0);
  std::this_thread::sleep_for(1s);  // well inside the open (15 s time-out)
  const auto t0 = Clock::now();
  ::kill(pid, SIGINT);
  int status = 0;
  bool exited = false;
  while (Clock::now() - t0 < 10s) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  std::printf("[measured] talvix-play, Ctrl-C during the open (%s): exit after %.3f s\n", c.name,
              took);
  ASSERT_TRUE(exited) << "talvix-play ignored SIGINT for 10 s";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_LT(took, InterruptBoundS());
  EXPECT_EQ(text, "talvix-play: interrupted while opening '" + url + "'\n");
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PlayInterruptTest,
    ::testing::Values(
        InterruptCase{"HttpHeaderOneBytePerSecond", "http-slowloris", "/clip.mp4"},
        InterruptCase{"HttpHugeLengthRandomBody", "http-huge-length", "/clip.mp4"},
        InterruptCase{"RtspDescribeOneBytePerSecond", "rtsp-slow-describe", "/hostile"},
        // A master playlist of 100,000 variants at 4 KB/s: the open is
        // still parsing it, 80 variants in, when the signal comes (it
        // would end by the variant cap after 3 s).
        InterruptCase{"HttpHlsOf100000VariantsSlowly",
                      "http-hls-variants",
                      "/master.m3u8",
                      {"--rate", "4096"}},
        // Header lines at 64 KB/s: ended by the deadline otherwise.
        InterruptCase{
            "HttpHeaderFloodSlowly", "http-header-flood", "/clip.mp4", {"--rate", "65536"}}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
