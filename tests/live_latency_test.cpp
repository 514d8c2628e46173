// Which pictures a synchronized host gets from a live camera (SetLiveLatency),
// against our RTSP server on 127.0.0.1. Its pictures are stamped: the server
// sends 25 pictures a second from the session's start, so a picture's number is
// its time times 25, and a picture's lag behind the source is how much smaller
// its number is than the count of pictures sent by the moment the host got it.
// The lag is read as "number - 25 x arrival time" (up to a constant): the same
// for every picture when each is the newest, falling by one per 40 ms a picture
// waited in a backlog.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "FFMpegFunc.h"
#include "Media.h"
#include "NetServers.h"

using namespace talvix_test;
using namespace std::chrono_literals;
using Talvix::FFMpegFunc;
using Talvix::LiveLatency;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kServerRate = 25.0;  // tests/support/rtsp_server.cpp's /live

#define REQUIRE_RTSP_SERVER()                                                           \
  do {                                                                                  \
    if (!RtspServer::Available()) GTEST_SKIP() << "the RTSP test server was not built"; \
  } while (0)

struct Shown {
  long number;    // the picture's own: its time times the server's rate
  double offset;  // number - rate x the moment the host got it: the same while fresh
};

// Opens the server's live stream synchronized under `policy`; waits `before_start`
// between the open and StartThread (the source keeps sending meanwhile).
void Open(FFMpegFunc& p, const RtspServer& server, LiveLatency policy,
          std::chrono::milliseconds before_start) {
  p.Init();
  ASSERT_EQ(p.SetLiveLatency(policy), 0);
  ASSERT_EQ(p.OpenFile(server.Url("/live").c_str()), 0) << p.GetLastFailureText();
  ASSERT_EQ(p.StartStreaming(0, 0), 0);
  std::this_thread::sleep_for(before_start);
  ASSERT_EQ(p.StartThread(2000, true), 0);
}

// Takes `count` pictures, spending `host_ms` on each before acknowledging it.
std::vector<Shown> Take(FFMpegFunc& p, int count, int host_ms) {
  std::vector<Shown> shown;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (p.WaitForPicture(5000) != 0) break;
    const double at = std::chrono::duration<double>(Clock::now() - t0).count();
    const long number = std::lround(p.GetTimeStamp() * kServerRate);
    shown.push_back({number, static_cast<double>(number) - kServerRate * at});
    std::this_thread::sleep_for(std::chrono::milliseconds(host_ms));
    p.FrameDecoded = false;
  }
  return shown;
}

std::string Numbers(const std::vector<Shown>& shown) {
  std::string s;
  for (const Shown& x : shown) s += std::to_string(x.number) + " ";
  return s;
}

double Spread(const std::vector<Shown>& shown) {
  const auto [lo, hi] =
      std::minmax_element(shown.begin(), shown.end(),
                          [](const Shown& a, const Shown& b) { return a.offset < b.offset; });
  return hi->offset - lo->offset;
}

// How far behind the freshest picture of the run the first one was, in pictures.
double FirstLag(const std::vector<Shown>& shown) {
  double best = shown.front().offset;
  for (const Shown& x : shown) best = std::max(best, x.offset);
  return best - shown.front().offset;
}

}  // namespace

TEST(LiveLatencyTest, SettingIsCheckedAndReported) {
  FFMpegFunc p;
  EXPECT_EQ(p.GetLiveLatency(), LiveLatency::EveryPicture);
  EXPECT_EQ(p.SetLiveLatency(LiveLatency::Newest), 0);
  EXPECT_EQ(p.GetLiveLatency(), LiveLatency::Newest);
  EXPECT_EQ(p.SetLiveLatency(static_cast<LiveLatency>(7)), Talvix::kInvalidArgument);
  EXPECT_NE(p.GetLastFailureText().find("EveryPicture (0) or Newest (1), not 7"), std::string::npos)
      << p.GetLastFailureText();
  EXPECT_EQ(p.GetLiveLatency(), LiveLatency::Newest);
}

// A slow host: every picture in order, falling behind; or the newest each time.
struct SlowHostCase {
  const char* name;
  LiveLatency policy;
  int host_ms;
};

void PrintTo(const SlowHostCase& c, std::ostream* os) { *os << c.name; }

class SlowHostTest : public ::testing::TestWithParam<SlowHostCase> {};

TEST_P(SlowHostTest, GetsWhatThePolicySays) {
  REQUIRE_RTSP_SERVER();
  const SlowHostCase& c = GetParam();
  RtspServer server(RtspServerOptions{});
  ASSERT_TRUE(server.Ready());
  FFMpegFunc p;
  ASSERT_NO_FATAL_FAILURE(Open(p, server, c.policy, 0ms));
  // The first pictures after the open settle; the rule holds from then on.
  Take(p, 3, 0);
  const std::vector<Shown> shown = Take(p, 10, c.host_ms);
  ASSERT_EQ(shown.size(), 10u);
  const double per_picture = kServerRate * c.host_ms / 1000.0;  // sent while the host works
  for (std::size_t i = 1; i < shown.size(); ++i) {
    const long step = shown[i].number - shown[i - 1].number;
    if (c.policy == LiveLatency::EveryPicture) {
      EXPECT_EQ(step, 1) << "every picture, in order: " << Numbers(shown);
    } else {
      // The newest: as many pictures on as the source sent while the host worked
      // (one or two either way: the host's sleep and the network's jitter).
      EXPECT_GE(step, std::lround(per_picture) - 2) << Numbers(shown);
      EXPECT_LE(step, std::lround(per_picture) + 2) << Numbers(shown);
    }
  }
  const double spread = Spread(shown);
  std::printf("[measured] %s: lag spread %.1f pictures over 10 (%s)\n", c.name, spread,
              Numbers(shown).c_str());
  if (c.policy == LiveLatency::Newest)
    EXPECT_LE(spread, 3.0) << "each picture the newest: the lag stays the same";
  else
    EXPECT_GE(spread, 0.5 * (per_picture - 1) * 9) << "every picture: the host falls behind";
  EXPECT_EQ(p.StopThread(2000), 0);
}

INSTANTIATE_TEST_SUITE_P(Policies, SlowHostTest,
                         ::testing::Values(SlowHostCase{"EveryPicture_200ms",
                                                        LiveLatency::EveryPicture, 200},
                                           SlowHostCase{"Newest_200ms", LiveLatency::Newest, 200},
                                           SlowHostCase{"Newest_100ms", LiveLatency::Newest, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// What piled up between the open and StartThread (the open's own read-ahead and
// a second of the stream): shown first, in a burst, or decoded and dropped.
struct StartCase {
  const char* name;
  LiveLatency policy;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class FirstPictureTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(FirstPictureTest, AfterAWaitBeforeStartThread) {
  REQUIRE_RTSP_SERVER();
  const StartCase& c = GetParam();
  RtspServer server(RtspServerOptions{});
  ASSERT_TRUE(server.Ready());
  FFMpegFunc p;
  ASSERT_NO_FATAL_FAILURE(Open(p, server, c.policy, 1000ms));
  // A host that takes pictures as fast as they come, for about two seconds.
  const std::vector<Shown> shown = Take(p, 50, 0);
  ASSERT_GE(shown.size(), 40u);
  const double lag = FirstLag(shown);
  std::printf("[measured] %s: first picture %.1f pictures behind the newest\n", c.name, lag);
  if (c.policy == LiveLatency::Newest) {
    EXPECT_LE(lag, 3.0) << Numbers(shown);
    // And from then on the pictures in order, nearly every one: a host that keeps
    // up is not made to skip. (A loaded machine may stall the host for more than
    // one picture's interval now and then; the newest then replaces the one
    // waiting, as it should: a few such skips are allowed, not a pattern.)
    long skipped = 0;
    for (std::size_t i = 1; i < shown.size(); ++i) {
      const long step = shown[i].number - shown[i - 1].number;
      EXPECT_GE(step, 1) << Numbers(shown);
      if (step > 1) skipped += step - 1;
    }
    EXPECT_LE(skipped, static_cast<long>(shown.size() / 10)) << Numbers(shown);
  } else {
    // The second waited in the network: 25 pictures, shown one after the other.
    EXPECT_GE(lag, 15.0) << Numbers(shown);
  }
  EXPECT_EQ(p.StopThread(2000), 0);
}

INSTANTIATE_TEST_SUITE_P(Policies, FirstPictureTest,
                         ::testing::Values(StartCase{"EveryPicture", LiveLatency::EveryPicture},
                                           StartCase{"Newest", LiveLatency::Newest}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file is never a live source: under Newest it still plays every picture once.
TEST(LiveLatencyTest, FilesPlayEveryPictureUnderNewest) {
  const std::string clip = Clip640x480();
  const int expected = ProbeFrameCount(clip);
  ASSERT_GT(expected, 0);
  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.SetLiveLatency(LiveLatency::Newest), 0);
  ASSERT_EQ(p.OpenFile(clip.c_str()), 0);
  ASSERT_EQ(p.StartStreaming(320, 240), 0);
  ASSERT_EQ(p.StartThread(2000, true), 0);
  int shown = 0;
  double last = -1.0;
  while (p.WaitForPicture(5000) == 0 && shown < 1000) {
    EXPECT_GT(p.GetTimeStamp(), last);
    last = p.GetTimeStamp();
    ++shown;
    std::this_thread::sleep_for(5ms);  // slower than decoding: nothing may be skipped
    p.FrameDecoded = false;
  }
  EXPECT_EQ(shown, expected);
}
