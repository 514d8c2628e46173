// Long runs: one object through hundreds of full lifecycles over mixed sources,
// and eight objects playing at once on separate host threads. Nothing may be
// lost: open descriptors, threads and resident memory stay where they were once
// the run is warm.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FFMpegFunc.h"
#include "Media.h"
#include "PictureHost.h"

using namespace talvix_test;
using namespace std::chrono_literals;
using Talvix::FFMpegFunc;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCycles = 500;
constexpr int kParallelRounds = 10;
constexpr int kWarmUpCycles = 20;

// With several host threads and FFmpeg's workers, each thread may take a malloc
// arena of its own, and glibc cannot hand back what stays fragmented in them:
// resident memory creeps up for dozens of rounds before it levels off (it stays
// flat with one arena). One arena for the whole program, set before any thread
// starts, keeps the figure about our allocations. (The sanitizers' allocators
// ignore the setting; they are not glibc's.)
[[maybe_unused]] const bool kOneMallocArena = mallopt(M_ARENA_MAX, 1) == 1;

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

struct Resources {
  int fds;       // /proc/self/fd (the listing's own descriptor included, every time)
  int threads;   // /proc/self/task
  long rss_kib;  // /proc/self/statm, resident pages
};

Resources Measure() {
  // Freed memory glibc keeps in its arenas is no leak: hand it back first, so
  // resident memory follows what is still allocated.
  malloc_trim(0);
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task"),
          resident * (sysconf(_SC_PAGESIZE) / 1024)};
}

void Print(const char* when, const Resources& r) {
  std::printf("%-28s fds %3d  threads %3d  rss %7ld KiB\n", when, r.fds, r.threads, r.rss_kib);
  std::fflush(stdout);
}

// Descriptors and threads come back exactly; resident memory within 4 MiB (the
// noise is about 100 KiB here), which a leak of some 10 KiB per cycle crosses.
void ExpectNoGrowth(const Resources& before, const Resources& after) {
  EXPECT_EQ(after.fds, before.fds) << "descriptors leaked";
  EXPECT_EQ(after.threads, before.threads) << "threads left behind";
#ifdef TALVIX_SOAK_SANITIZED
  // Not under the sanitizers: ASan keeps freed memory in quarantine and never
  // returns it, and TSan's allocator and per-thread state take some 500 cycles to
  // level off (86 to 106 MiB, flat after that). LeakSanitizer checks leaks there.
#else
  EXPECT_LT(after.rss_kib - before.rss_kib, 4 * 1024) << "resident memory grew";
#endif
}

// The mixed fixtures: containers and codecs with different demuxer and decoder
// state (B-frames and frame threads, no durations, intra-only, lossless).
std::vector<std::string> Fixtures() {
  const char* src = "-f lavfi -i testsrc2=size=96x64:rate=10:duration=1 ";
  return {
      MakeMedia("soak-bframes.mp4", std::string(src) + "-c:v libx264 -pix_fmt yuv420p -bf 2 -g 5"),
      MakeMedia("soak.mkv", std::string(src) + "-c:v libx264 -pix_fmt yuv420p -g 5"),
      MakeMedia("soak-mjpeg.avi", std::string(src) + "-c:v mjpeg -q:v 5"),
      MakeMedia("soak.ts", std::string(src) + "-c:v mpeg2video -q:v 5"),
      MakeMedia("soak.h264", std::string(src) + "-c:v libx264 -pix_fmt yuv420p -bf 0 -f h264"),
      MakeMedia("soak-ffv1.mkv", std::string(src) + "-c:v ffv1 -pix_fmt yuv444p"),
  };
}

// Acknowledges up to n pictures; returns how many came.
int Acknowledge(FFMpegFunc& p, int n) {
  PictureHost host(p);
  const int got = static_cast<int>(host.Take(static_cast<std::size_t>(n), 10s, 10s).size());
  return got;
}

// open -> stream -> play -> seek -> play -> stop -> close; false on any failure.
bool Cycle(FFMpegFunc& p, const std::string& path, bool sync) {
  bool ok = p.OpenFile(path.c_str()) == 0;
  ok = ok && p.StartStreaming(24, 16) == 0;
  ok = ok && p.StartThread(5000, sync) == 0;
  if (ok && sync) ok = Acknowledge(p, 3) == 3;
  if (ok) {
    p.Seek(0.5);
    if (sync) ok = Acknowledge(p, 1) == 1;
  }
  const bool stopped = p.StopThread(5000) == 0;
  const bool released = p.StopStreaming() == 0;
  const bool closed = p.CloseFile() == 0;
  return ok && stopped && released && closed;
}

}  // namespace

TEST(SoakTest, OneObjectThroughManyLifecycles) {
  const auto fixtures = Fixtures();
  FFMpegFunc p;
  p.Init();
  int failures = 0;
  const auto run = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      // Mostly synchronized (pictures counted); every fourth cycle free-running.
      if (!Cycle(p, fixtures[i % fixtures.size()], i % 4 != 3)) {
        ADD_FAILURE() << "cycle " << i << " on " << fixtures[i % fixtures.size()];
        if (++failures > 5) return;
      }
    }
  };
  Print("start", Measure());
  run(0, kWarmUpCycles);
  const Resources warm = Measure();
  Print("after warm-up", warm);
  for (int from = kWarmUpCycles; from < kCycles && failures <= 5; from += 100) {
    run(from, std::min(from + 100, kCycles));
    Print(("after " + std::to_string(std::min(from + 100, kCycles)) + " cycles").c_str(),
          Measure());
  }
  ExpectNoGrowth(warm, Measure());
}

TEST(SoakTest, EightObjectsPlayingAtOnce) {
  const auto fixtures = Fixtures();
  constexpr int kObjects = 8;
  const auto round = [&](int r) {
    std::latch all_playing(kObjects);
    std::atomic<int> failures{0};
    std::vector<std::thread> hosts;
    for (int k = 0; k < kObjects; ++k) {
      hosts.emplace_back([&, k] {
        auto p = std::make_unique<FFMpegFunc>();
        const std::string& path = fixtures[(k + r) % fixtures.size()];
        bool ok = p->OpenFile(path.c_str()) == 0 && p->StartStreaming(24, 16) == 0;
        p->LoopSet = true;
        ok = ok && p->StartThread(5000, true) == 0 && Acknowledge(*p, 2) == 2;
        all_playing.count_down();
        all_playing.wait();
        // Sources without a stream duration neither seek nor loop: ten pictures
        // in all, so at most that many are asked for.
        for (int s = 0; ok && s < 2; ++s) {
          p->Seek(0.2 * s);
          ok = Acknowledge(*p, 3) == 3;
        }
        // Every other object is left playing to its destructor.
        if (k % 2 == 0) {
          ok = p->StopThread(5000) == 0 && ok;
          ok = p->StopStreaming() == 0 && p->CloseFile() == 0 && ok;
        }
        p.reset();
        if (!ok) ++failures;
      });
    }
    for (auto& h : hosts) h.join();
    EXPECT_EQ(failures.load(), 0) << "round " << r;
  };
  round(0);
  const Resources warm = Measure();
  Print("after first round", warm);
  for (int r = 1; r < kParallelRounds; ++r) round(r);
  const Resources end = Measure();
  Print(("after " + std::to_string(kParallelRounds) + " rounds").c_str(), end);
  ExpectNoGrowth(warm, end);
}
