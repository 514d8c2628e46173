// Flag stress: a host thread writes Pausing, LoopSet and FrameDecoded and calls
// Seek at random while the decoding thread plays, and the thread is stopped in
// the middle of it. Run under ThreadSanitizer in CI: every flag access has to be
// race-free, no wait may miss its wake-up, and the stop must come.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "FFMpegFunc.h"
#include "Media.h"

using namespace talvix_test;
using namespace std::chrono_literals;
using Talvix::FFMpegFunc;

namespace {

using Clock = std::chrono::steady_clock;

struct StressCase {
  const char* name;
  std::string (*path)();
  bool sync;
};

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

// The host's random writes: the flags a viewer's buttons drive, acknowledgements
// that come early, late or twice, and seeks to any time, absurd ones included.
void Chaos(FFMpegFunc& p, double duration, unsigned seed, const std::atomic<bool>& done) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_real_distribution<double> when(-0.5, duration * 1.2 + 0.5);
  while (!done.load(std::memory_order_relaxed)) {
    const int r = pick(rng);
    if (r < 25) {
      p.Pausing = pick(rng) < 30;
    } else if (r < 40) {
      p.LoopSet = pick(rng) < 70;
    } else if (r < 80) {
      p.FrameDecoded = pick(rng) < 10;  // mostly acknowledgements
    } else if (r < 97) {
      p.Seek(when(rng));
    } else {
      p.Seek(pick(rng) < 50 ? std::numeric_limits<double>::quiet_NaN()
                            : std::numeric_limits<double>::infinity());
    }
    if (pick(rng) < 30) std::this_thread::sleep_for(std::chrono::microseconds(pick(rng) * 20));
  }
}

class FlagStressTest : public ::testing::TestWithParam<StressCase> {};

TEST_P(FlagStressTest, RandomFlagsAndSeeksThenCleanStop) {
  const StressCase& c = GetParam();
  FFMpegFunc p;
  ASSERT_EQ(p.OpenFile(c.path().c_str()), 0);
  const double duration = p.GetDuration();
  ASSERT_EQ(p.StartStreaming(32, 24), 0);
  const std::uint8_t* buffer = p.GetFrameDatPtr();
  ASSERT_EQ(p.StartThread(5000, c.sync), 0);

  std::atomic<bool> done{false};
  std::thread chaos(Chaos, std::ref(p), duration > 0 ? duration : 2.0, 1234u, std::cref(done));
  // Meanwhile this host reads what a viewer reads (never the pixels: the chaos
  // thread's acknowledgements hand the buffer back to the decoder at any time)
  // and restarts playback whenever the source ended.
  int restarts = 0;
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    const double t = p.GetTimeStamp();
    EXPECT_TRUE(std::isfinite(t) && t >= 0.0) << t;
    EXPECT_EQ(p.GetFrameDatPtr(), buffer);
    EXPECT_GT(p.GetFrameWidth(), 0);
    if (p.ThreadStopped) {
      EXPECT_EQ(p.StartThread(5000, c.sync), 0);
      ++restarts;
    }
    std::this_thread::sleep_for(1ms);
  }
  // The stop comes while the flags are still being written.
  EXPECT_EQ(p.StopThread(5000), 0);
  EXPECT_TRUE(p.ThreadStopped);
  done = true;
  chaos.join();
  std::printf("%d restarts after the end of the source\n", restarts);

  // The object is sound afterwards: released, reopened, it plays synchronized
  // from the first picture (a source without duration cannot seek back).
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
  p.Pausing = false;
  p.LoopSet = false;
  p.Seek(-1.0);
  ASSERT_EQ(p.OpenFile(c.path().c_str()), 0);
  ASSERT_EQ(p.StartStreaming(32, 24), 0);
  ASSERT_EQ(p.StartThread(5000, true), 0);
  const auto deadline = Clock::now() + 10s;
  while (!p.FrameDecoded && !p.ThreadStopped && Clock::now() < deadline)
    std::this_thread::sleep_for(100us);
  EXPECT_TRUE(p.FrameDecoded) << "no picture after the stress";
  EXPECT_EQ(p.GetTimeStamp(), 0.0);
  EXPECT_EQ(p.StopThread(5000), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FlagStressTest,
    ::testing::Values(StressCase{"Mp4Sync", [] { return Clip10fps(); }, true},
                      StressCase{"Mp4FreeRunning", [] { return Clip10fps(); }, false},
                      StressCase{"BFramesSync", [] { return ClipBFrames(); }, true},
                      StressCase{"BFramesFreeRunning", [] { return ClipBFrames(); }, false},
                      StressCase{"RawH264Sync", [] { return ClipRawH264(); }, true},
                      StressCase{"RawH264FreeRunning", [] { return ClipRawH264(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
