// The rule for a live source's picture times across reconnections
// (core/LiveTimeline.h), on a clock the test sets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/LiveTimeline.h"

using Talvix::detail::LiveTimeline;
using namespace std::chrono_literals;

namespace {

struct Step {
  double session_ts;     // the picture's time on its session's clock
  double wall_s;         // when it is shown, seconds from the test's start
  bool restarted;        // a reopen came just before it
  bool earlier_session;  // decoded before that reopen
  double shown_ts;       // the time it must be given
};

struct TimelineCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const TimelineCase& c, std::ostream* os) { *os << c.name; }

class LiveTimelineTest : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(LiveTimelineTest, TimesNeverGoBack) {
  LiveTimeline timeline;
  const auto t0 = LiveTimeline::Clock::time_point{} + 1000s;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("picture at " + std::to_string(step.session_ts) + " s of its session");
    if (step.restarted) timeline.SessionRestarted();
    const auto wall = t0 + std::chrono::duration_cast<LiveTimeline::Clock::duration>(
                               std::chrono::duration<double>(step.wall_s));
    EXPECT_NEAR(timeline.Continue(step.session_ts, step.earlier_session, wall), step.shown_ts,
                1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveTimelineTest,
    ::testing::Values(
        // Never reopened: the source's own times, also where they do not start at 0.
        TimelineCase{"OwnTimes", {{5.0, 0.0, false, false, 5.0}, {5.04, 0.04, false, false, 5.04}}},
        // Away for 3.1 s after 12.40 s; the new session starts at 0.
        TimelineCase{"Reopened",
                     {{12.36, 0.0, false, false, 12.36},
                      {12.40, 0.04, false, false, 12.40},
                      {0.0, 3.14, true, false, 15.50},
                      {0.04, 3.18, false, false, 15.54}}},
        // A new session that starts later than the old one stood is still placed
        // by the wall clock, not by its own times.
        TimelineCase{"ReopenedAhead",
                     {{1.0, 0.0, false, false, 1.0},
                      {100.0, 2.0, true, false, 3.0},
                      {100.04, 2.04, false, false, 3.04}}},
        // The session's clock jumps back (an RTSP sender report after the first
        // pictures): placed after the last picture by the wall clock.
        TimelineCase{"JumpBack",
                     {{0.44, 0.0, true, false, 0.44},
                      {0.48, 0.04, false, false, 0.48},
                      {0.02, 0.08, false, false, 0.52},
                      {0.06, 0.12, false, false, 0.56}}},
        // Equal times (several slices of one picture) stay equal.
        // Pictures handed over in one burst: the wall clock has not moved between
        // them, and times still go forward, by a millisecond.
        TimelineCase{"ReopenedInABurst",
                     {{4.0, 0.0, false, false, 4.0}, {0.0, 0.0, true, false, 4.001}}},
        TimelineCase{"QueuedBehindTheNewSession",
                     {{4.0, 0.0, false, false, 4.0},
                      {0.0, 2.0, true, false, 6.0},
                      {3.0, 2.0, false, true, 6.001}}},
        TimelineCase{"RepeatedTime",
                     {{2.0, 0.0, false, false, 2.0}, {2.0, 0.01, false, false, 2.0}}},
        // A picture still queued from the failed session keeps that session's
        // shift; the new session's first picture continues after it.
        TimelineCase{"QueuedFromTheFailedSession",
                     {{4.0, 0.0, false, false, 4.0},
                      {0.0, 2.0, true, false, 6.0},
                      {0.04, 2.04, false, false, 6.04},
                      {0.08, 4.0, true, true, 6.08},
                      {0.0, 5.0, false, false, 7.08}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
