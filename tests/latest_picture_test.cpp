// The latest-picture copy (never a mix of two pictures, in either mode, from any
// thread) and the picture wait (wakes on a picture, on the end, on a stop).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "FFMpegFunc.h"
#include "Media.h"
#include "PictureHost.h"

using namespace talvix_test;
using namespace std::chrono_literals;
using Talvix::FFMpegFunc;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kW = 320, kH = 240;
constexpr size_t kBytes = size_t(kW) * kH * 3;

// Every picture one flat colour, each a different one from the last: a copy mixed
// from two pictures holds two colours. Lossless, so a whole picture is exactly flat.
std::string FlatColours() {
  return MakeMedia("flat-colours.mkv",
                   "-f lavfi -i \"color=c=black:size=320x240:rate=50:duration=4,format=rgb24,"
                   "geq=r='mod(N*53,256)':g='mod(N*97+80,256)':b='mod(N*29+160,256)'\" "
                   "-c:v ffv1 -pix_fmt yuv444p");
}

// Row by row against a row of the first pixel: a per-pixel compare made the
// copiers too slow under the sanitizers to finish their copies on a busy machine.
bool Flat(const std::vector<std::uint8_t>& px) {
  const size_t row = size_t(kW) * 3;
  std::vector<std::uint8_t> first(row);
  for (size_t i = 0; i < row; i += 3) std::memcpy(&first[i], &px[0], 3);
  for (size_t off = 0; off + row <= px.size(); off += row)
    if (std::memcmp(&px[off], first.data(), row) != 0) return false;
  return true;
}

struct Player {
  FFMpegFunc p;
  explicit Player(const std::string& path) {
    p.Init();
    EXPECT_EQ(p.OpenFile(path.c_str()), 0);
    EXPECT_EQ(p.StartStreaming(kW, kH), 0);
  }
  ~Player() {
    EXPECT_EQ(p.StopThread(2000), 0);
    EXPECT_EQ(p.StopStreaming(), 0);
    EXPECT_EQ(p.CloseFile(), 0);
  }
};

class LatestPictureTest : public ::testing::TestWithParam<bool> {};

// Several host threads copy as fast as they can while the thread plays (looped,
// free-running at full speed or handed over picture by picture): every pixel of
// every copy is the copy's one colour.
TEST_P(LatestPictureTest, CopiesAreNeverTorn) {
  const bool sync = GetParam();
  Player pl(FlatColours());
  pl.p.LoopSet = true;
  ASSERT_EQ(pl.p.StartThread(2000, sync), 0);
  std::atomic<bool> done{false};
  std::thread acknowledger;
  if (sync) {
    acknowledger = std::thread([&] {
      PictureHost host(pl.p);
      while (!done) host.Next(nullptr, 100ms);
    });
  }
  constexpr int kCopiers = 3;
  constexpr int kCopiesEach = 2000;
  std::atomic<int> torn{0}, copies{0}, distinct{0};
  std::vector<std::thread> copiers;
  for (int c = 0; c < kCopiers; ++c) {
    copiers.emplace_back([&] {
      std::vector<std::uint8_t> px(kBytes);
      std::uint64_t last_serial = 0;
      const auto deadline = Clock::now() + 300s;  // a safety net, not a speed check
      for (int i = 0; i < kCopiesEach && Clock::now() < deadline;) {
        std::uint64_t serial = 0;
        double ts = -1;
        const int r = pl.p.CopyLatestPicture(px.data(), px.size(), &ts, &serial);
        if (r == Talvix::kNoPicture) continue;
        EXPECT_EQ(r, 0);
        if (r != 0) return;
        ++i;
        ++copies;
        EXPECT_GE(serial, last_serial);
        if (serial != last_serial) ++distinct;
        last_serial = serial;
        if (!Flat(px)) ++torn;
      }
    });
  }
  for (auto& t : copiers) t.join();
  done = true;
  if (acknowledger.joinable()) acknowledger.join();
  EXPECT_EQ(copies.load(), kCopiers * kCopiesEach);
  EXPECT_EQ(torn.load(), 0) << "of " << copies.load() << " copies";
  EXPECT_GT(distinct.load(), kCopiers * 10);  // the pictures did change under the copies
  std::printf("[measured] %s: %d copies, %d of new pictures, %d torn\n",
              sync ? "synchronized" : "free-running", copies.load(), distinct.load(), torn.load());
}

INSTANTIATE_TEST_SUITE_P(Modes, LatestPictureTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "Synchronized" : "FreeRunning";
});

// The copy's answers in each state, and what it copies: the announced picture
// with its time.
TEST(LatestPictureTest, AnswersAndContent) {
  FFMpegFunc p;
  p.Init();
  std::vector<std::uint8_t> px(kBytes);
  EXPECT_EQ(p.CopyLatestPicture(px.data(), px.size()), Talvix::kTrapped);
  ASSERT_EQ(p.OpenFile(FlatColours().c_str()), 0);
  EXPECT_EQ(p.CopyLatestPicture(px.data(), px.size()), Talvix::kTrapped);
  ASSERT_EQ(p.StartStreaming(kW, kH), 0);
  EXPECT_EQ(p.CopyLatestPicture(px.data(), px.size()), Talvix::kNoPicture);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  PictureHost host(p, kW, kH);
  std::uint64_t last_serial = 0;
  for (int i = 0; i < 3; ++i) {
    Shown held;
    ASSERT_TRUE(host.WaitHeld(&held));
    double ts = -1;
    std::uint64_t serial = 0;
    ASSERT_EQ(p.CopyLatestPicture(px.data(), px.size(), &ts, &serial), 0);
    EXPECT_EQ(Md5Hex(px.data(), px.size()), held.md5);
    EXPECT_EQ(ts, held.time);
    EXPECT_GT(serial, last_serial);
    last_serial = serial;
    EXPECT_EQ(p.CopyLatestPicture(px.data(), px.size() - 1), Talvix::kBufferTooSmall);
    EXPECT_EQ(p.CopyLatestPicture(nullptr, px.size()), Talvix::kBufferTooSmall);
    EXPECT_EQ(p.CopyLatestPicture(px.data(), px.size()), 0);  // without ts and serial
    EXPECT_TRUE(p.FrameDecoded);                              // a copy acknowledges nothing
    p.FrameDecoded = false;
  }
  EXPECT_EQ(p.StopThread(1000), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CopyLatestPicture(px.data(), px.size()), Talvix::kTrapped);
  EXPECT_EQ(p.CloseFile(), 0);
}

// A copy racing StopStreaming on another thread either copies a whole picture or
// answers kTrapped; it never reads a released buffer (ASan checks).
TEST(LatestPictureTest, CopyRacingStopStreamingIsSafe) {
  for (int round = 0; round < 5; ++round) {
    Player pl(FlatColours());
    ASSERT_EQ(pl.p.StartThread(2000, false), 0);
    ASSERT_TRUE(WaitFor([&] { return pl.p.FrameDecoded.load(); }));
    std::atomic<bool> released{false};
    std::thread copier([&] {
      std::vector<std::uint8_t> px(kBytes);
      for (;;) {
        const int r = pl.p.CopyLatestPicture(px.data(), px.size());
        if (r == Talvix::kTrapped) break;
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(Flat(px));
        if (released) break;
      }
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pl.p.StopStreaming(), 0);
    released = true;
    copier.join();
    ASSERT_EQ(pl.p.StartStreaming(kW, kH), 0);  // for the fixture's teardown
  }
}

// ---- WaitForPicture -----------------------------------------------------------------------

TEST(WaitForPictureTest, AnswersEachWayItCanEnd) {
  FFMpegFunc p;
  p.Init();
  EXPECT_EQ(p.WaitForPicture(0), Talvix::kThreadEnded);  // nothing runs, nothing announced
  ASSERT_EQ(p.OpenFile(Clip10fps().c_str()), 0);
  ASSERT_EQ(p.StartStreaming(32, 24), 0);
  EXPECT_EQ(p.WaitForPicture(100), Talvix::kThreadEnded);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  ASSERT_EQ(p.WaitForPicture(5000), 0);
  EXPECT_TRUE(p.FrameDecoded);
  EXPECT_EQ(p.WaitForPicture(0), 0);  // still announced
  // Paused after the acknowledgement: nothing comes.
  p.Pausing = true;
  p.FrameDecoded = false;
  std::this_thread::sleep_for(50ms);
  p.FrameDecoded = false;  // a picture prepared before the pause came
  EXPECT_EQ(p.WaitForPicture(100), Talvix::kTimedOut);
  // A stop from another thread wakes a wait without limit.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(p.StopThread(1000), 0);
  });
  EXPECT_EQ(p.WaitForPicture(-1), Talvix::kThreadEnded);
  stopper.join();
  // Resumed to the end: the last picture, then the end.
  ASSERT_EQ(p.StartThread(2000, true), 0);
  int pictures = 0;
  int r;
  while ((r = p.WaitForPicture(5000)) == 0) {
    ++pictures;
    p.FrameDecoded = false;
  }
  EXPECT_EQ(r, Talvix::kThreadEnded);
  EXPECT_GT(pictures, 10);
  EXPECT_TRUE(p.ThreadStopped);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

// The wait sleeps: a host blocked in it uses (next to) no CPU.
TEST(WaitForPictureTest, WaitingUsesNoCpu) {
  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.OpenFile(Clip10fps().c_str()), 0);
  ASSERT_EQ(p.StartStreaming(32, 24), 0);
  p.Pausing = true;
  ASSERT_EQ(p.StartThread(2000, true), 0);
  ASSERT_EQ(p.WaitForPicture(5000), 0);
  p.Pausing = true;
  p.FrameDecoded = false;
  std::atomic<pid_t> tid{0};
  std::atomic<double> cpu{-1};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(::gettid());
    const double before = ThreadCpuSeconds(tid);
    while (p.WaitForPicture(1000) == 0)
      p.FrameDecoded = false;  // the one prepared before the pause
    cpu = ThreadCpuSeconds(tid) - before;
  });
  waiter.join();
  std::printf("[measured] CPU of a host waiting 1 s: %.3f s\n", cpu.load());
  EXPECT_LT(cpu.load(), 0.1);
  EXPECT_EQ(p.StopThread(1000), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

}  // namespace
