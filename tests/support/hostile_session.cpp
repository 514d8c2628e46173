// One host session against one source, run as a child process of the hostile-peer
// tests so that its peak memory and CPU time are its own (the parent reads them
// from wait4). Prints one line per step:
//
//   OPEN <code> <ms>            OpenFile's result and how long it took
//   UDP <0|1>                   (--watch-udp) whether the port was bound during the open
//   CLOSE_DURING_OPEN <code> <ms>  (--close-during-open) CloseFile from another thread
//   STREAMING <code>
//   PICTURES <n>                pictures seen while playing for --play ms
//   OUT_OF_ORDER <n>            of them, those whose time is not after the last one's
//   ENDED <0|1>                 whether the thread had ended by itself by then
//   STOP_THREAD <code> <ms>
//   STOP_STREAMING <ms>
//   CLOSE <code> <ms>
//   FAILURE <text>              GetLastFailureText: the open's or StartStreaming's
//                               failure, else the decoding thread's (before CloseFile)
//   DONE
//
//   hostile_session URL [--open-timeout MS] [--play MS] [--stop-timeout MS]
//                       [--close-during-open MS] [--watch-udp PORT]
//                       [--reconnect MAX_BACKOFF_MS] [--tls-verify 0|1] [--ca-file PATH]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "FFMpegFunc.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// True when /proc/net/udp lists a socket bound to 127.0.0.1:port or *:port.
bool UdpPortBound(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
  }
  return false;
}

void Line(const char* format, long a, long b = -1) {
  if (b >= 0)
    std::printf(format, a, b);
  else
    std::printf(format, a);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hostile_session URL [options]\n");
    return 2;
  }
  const std::string url = argv[1];
  int open_timeout = 0;  // 0: leave the object's default
  int play_ms = 0, stop_timeout = 1000, close_during_open = -1, watch_udp = 0;
  int reconnect = 0, tls_verify = 1;
  std::string ca_file;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (key == "--open-timeout")
      open_timeout = value;
    else if (key == "--reconnect")
      reconnect = value;
    else if (key == "--tls-verify")
      tls_verify = value;
    else if (key == "--ca-file")
      ca_file = argv[i + 1];
    else if (key == "--play")
      play_ms = value;
    else if (key == "--stop-timeout")
      stop_timeout = value;
    else if (key == "--close-during-open")
      close_during_open = value;
    else if (key == "--watch-udp")
      watch_udp = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }

  std::string failure;
  auto note_failure = [&](Talvix::FFMpegFunc& p) {
    if (failure.empty()) failure = p.GetLastFailureText();
  };

  Talvix::FFMpegFunc p;
  p.Init();
  if (open_timeout != 0 && p.SetOpenTimeout(open_timeout) != 0) {
    std::fprintf(stderr, "SetOpenTimeout(%d) refused\n", open_timeout);
    return 2;
  }

  if ((reconnect > 0 && p.SetReconnect(reconnect) != 0) || p.SetTlsVerify(tls_verify != 0) != 0 ||
      (!ca_file.empty() && p.SetTlsCaFile(ca_file.c_str()) != 0)) {
    std::fprintf(stderr, "a setting was refused: %s\n", p.GetLastFailureText().c_str());
    return 2;
  }

  std::atomic<bool> opening{true};
  std::atomic<bool> udp_bound{false};
  std::thread watcher;
  if (watch_udp > 0) {
    watcher = std::thread([&] {
      while (opening.load()) {
        if (UdpPortBound(watch_udp)) udp_bound.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  const auto t_open = Clock::now();
  int opened = 0;
  long open_ms = 0;
  if (close_during_open >= 0) {
    std::thread opener([&] {
      opened = p.OpenFile(url.c_str());
      open_ms = MsSince(t_open);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(close_during_open));
    const auto t_close = Clock::now();
    const int closed = p.CloseFile();
    Line("CLOSE_DURING_OPEN %ld %ld\n", closed, MsSince(t_close));
    opener.join();
  } else {
    opened = p.OpenFile(url.c_str());
    open_ms = MsSince(t_open);
  }
  opening.store(false);
  if (watcher.joinable()) watcher.join();
  Line("OPEN %ld %ld\n", opened, open_ms);
  if (watch_udp > 0) Line("UDP %ld\n", udp_bound.load() ? 1 : 0);
  if (opened != 0) note_failure(p);

  if (opened == 0 && close_during_open < 0) {
    const int streaming = p.StartStreaming(64, 48);
    Line("STREAMING %ld\n", streaming);
    if (streaming != 0) note_failure(p);
    if (streaming == 0) {
      long pictures = 0, out_of_order = 0;
      double last_time = 0;
      if (p.StartThread(5000, true) == 0) {
        const auto until = Clock::now() + std::chrono::milliseconds(play_ms);
        while (Clock::now() < until && !p.ThreadStopped) {
          if (p.FrameDecoded) {
            const double t = p.GetTimeStamp();
            if (pictures > 0 && !(t > last_time)) ++out_of_order;
            last_time = t;
            ++pictures;
            p.FrameDecoded = false;
          } else {
            p.FrameDecoded.WaitWhile(false, 20);
          }
        }
      }
      Line("PICTURES %ld\n", pictures);
      Line("OUT_OF_ORDER %ld\n", out_of_order);
      Line("ENDED %ld\n", p.ThreadStopped ? 1 : 0);
      const auto t_stop = Clock::now();
      const int stopped = p.StopThread(stop_timeout);
      Line("STOP_THREAD %ld %ld\n", stopped, MsSince(t_stop));
      const auto t_release = Clock::now();
      p.StopStreaming();
      Line("STOP_STREAMING %ld\n", MsSince(t_release));
    }
  }
  // A failure of the decoding thread (the source ended by a bound, say).
  if (failure.empty()) failure = p.GetLastFailureText();
  const auto t_close = Clock::now();
  const int closed = p.CloseFile();
  Line("CLOSE %ld %ld\n", closed, MsSince(t_close));
  if (!failure.empty()) std::printf("FAILURE %s\n", failure.c_str());
  std::printf("DONE\n");
  return 0;
}
