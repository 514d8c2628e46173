// What survives what. Each piece of state belongs to the pipeline (it ends with
// StopStreaming), the source (it ends with CloseFile) or the object (it lasts as
// long as the object): one table row per piece and per transition checks it
// across StopThread, StopStreaming, and CloseFile followed by another source.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "FFMpegFunc.h"
#include "Media.h"
#include "PictureHost.h"

using namespace talvix_test;
using namespace std::chrono_literals;
using Talvix::FFMpegFunc;
using Talvix::PlaybackState;

namespace {

constexpr int kW = 160, kH = 120;

// The first source: 5 s at 10 pictures/s; the other one: 2 s at 25.
std::string FirstSource() { return Clip10fps(); }
std::string OtherSource() { return Clip640x480(); }
constexpr double kFirstDuration = 5.0;
constexpr double kSeekTarget = 1.0;

enum class Owner { Pipeline, Source, Object };

// A player prepared on the first source, and a way back to playing.
struct Rig {
  FFMpegFunc p;
  PictureHost host{p, kW, kH};
  Rig() {
    p.Init();
    EXPECT_EQ(p.OpenFile(FirstSource().c_str()), 0);
    EXPECT_EQ(p.StartStreaming(kW, kH), 0);
  }
  ~Rig() {
    EXPECT_EQ(p.StopThread(2000), 0);
    EXPECT_EQ(p.StopStreaming(), 0);
    EXPECT_EQ(p.CloseFile(), 0);
  }
  // Prepares a pipeline when there is none, then plays synchronized.
  void Play() {
    if (!p.GetFrameDatPtr()) {
      ASSERT_EQ(p.StartStreaming(kW, kH), 0);
    }
    ASSERT_EQ(p.StartThread(2000, true), 0);
  }
};

enum class Transition { StopThread, StopStreaming, NewSource };

void Apply(Rig& r, Transition t) {
  ASSERT_EQ(r.p.StopThread(2000), 0);
  if (t == Transition::StopThread) return;
  ASSERT_EQ(r.p.StopStreaming(), 0);
  if (t == Transition::StopStreaming) return;
  ASSERT_EQ(r.p.CloseFile(), 0);
  ASSERT_EQ(r.p.OpenFile(OtherSource().c_str()), 0);
  ASSERT_EQ(r.p.StartStreaming(kW, kH), 0);
}

bool Survives(Owner owner, Transition t) {
  switch (owner) {
    case Owner::Pipeline: return t == Transition::StopThread;
    case Owner::Source: return t != Transition::NewSource;
    case Owner::Object: return true;
  }
  return false;
}

struct Piece {
  const char* name;
  Owner owner;
  void (*set)(Rig&);    // on the prepared rig
  bool (*holds)(Rig&);  // after the transition
};

const Piece kPieces[] = {
    // A picture announced and not acknowledged.
    {"Announcement", Owner::Pipeline,
     [](Rig& r) {
       r.Play();
       ASSERT_TRUE(r.host.WaitHeld());
     },
     [](Rig& r) {
       const bool announced = r.p.FrameDecoded.load();
       // Also what the waits and the copy answer: no picture of a released pipeline.
       const int wait = r.p.WaitForPicture(0);
       std::vector<std::uint8_t> copy(std::size_t(kW) * kH * 3);
       const int copied = r.p.CopyLatestPicture(copy.data(), copy.size());
       EXPECT_EQ(announced, wait == 0);
       EXPECT_EQ(announced, copied == 0) << copied;
       return announced;
     }},
    // The size of the latest picture, for the getters.
    {"PictureSize", Owner::Pipeline,
     [](Rig& r) {
       r.Play();
       ASSERT_TRUE(r.host.Next());
     },
     // The other source's pictures are 640 wide; without a pipeline: kTrapped.
     [](Rig& r) { return r.p.GetFrameWidth() == 320; }},
    // The source ended by itself.
    {"EndedState", Owner::Pipeline,
     [](Rig& r) {
       r.Play();
       r.host.PlayToEnd();
       ASSERT_TRUE(WaitFor([&] { return r.p.ThreadStopped.load(); }));
       ASSERT_EQ(r.p.GetPlaybackState(), PlaybackState::Ended);
     },
     [](Rig& r) {
       const PlaybackState s = r.p.GetPlaybackState();
       EXPECT_TRUE(s == PlaybackState::Ended || s == PlaybackState::Stopped);
       return s == PlaybackState::Ended;
     }},
    // A seek requested while no thread runs.
    {"PendingSeek", Owner::Source, [](Rig& r) { r.p.Seek(kSeekTarget); },
     [](Rig& r) {
       r.Play();
       Shown first;
       EXPECT_TRUE(r.host.Next(&first));
       EXPECT_TRUE(first.time < 0.5 || std::abs(first.time - kSeekTarget) < 1e-6) << first.time;
       return std::abs(first.time - kSeekTarget) < 1e-6;
     }},
    // What the source said of itself.
    {"Duration", Owner::Source, [](Rig&) {},
     [](Rig& r) { return std::abs(r.p.GetDuration() - kFirstDuration) < 0.05; }},
    // The last failure, of any call.
    {"LastFailure", Owner::Object,
     [](Rig& r) { ASSERT_EQ(r.p.SetReconnect(-1), Talvix::kInvalidArgument); },
     [](Rig& r) { return r.p.GetLastFailure().Method == "SetReconnect"; }},
};

struct LifecycleCase {
  const Piece* piece;
  Transition transition;
};

std::string NameOf(Transition t) {
  switch (t) {
    case Transition::StopThread: return "StopThread";
    case Transition::StopStreaming: return "StopStreaming";
    case Transition::NewSource: return "NewSource";
  }
  return "";
}

void PrintTo(const LifecycleCase& c, std::ostream* os) {
  *os << c.piece->name << "_" << NameOf(c.transition);
}

class LifecycleTest : public ::testing::TestWithParam<LifecycleCase> {};

TEST_P(LifecycleTest, StateLastsAsLongAsItsOwner) {
  const auto& [piece, transition] = GetParam();
  Rig r;
  piece->set(r);
  if (HasFatalFailure()) return;
  Apply(r, transition);
  if (HasFatalFailure()) return;
  EXPECT_EQ(piece->holds(r), Survives(piece->owner, transition));
}

std::vector<LifecycleCase> Cases() {
  std::vector<LifecycleCase> cases;
  for (const Piece& piece : kPieces)
    for (Transition t : {Transition::StopThread, Transition::StopStreaming, Transition::NewSource})
      cases.push_back({&piece, t});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(WhatSurvivesWhat, LifecycleTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) {
                           return std::string(info.param.piece->name) + "_" +
                                  NameOf(info.param.transition);
                         });

// A StartStreaming refused after its decoder was made leaves no pipeline: the
// getters answer as without one.
TEST(LifecycleTest, RefusedStartStreamingLeavesGettersTrapped) {
  FFMpegFunc p;
  p.Init();
  ASSERT_EQ(p.OpenFile(FirstSource().c_str()), 0);
  ASSERT_EQ(p.StartStreaming(9000, 9000), Talvix::kPictureTooLarge);
  EXPECT_EQ(p.GetFrameWidth(), Talvix::kTrapped);
  EXPECT_EQ(p.GetFrameHeight(), Talvix::kTrapped);
  EXPECT_EQ(p.GetLastFailure().Method, "GetFrameHeight");
  EXPECT_EQ(p.CloseFile(), 0);
}

// The picture calls record their refusals; the states a host polls for (no
// picture yet, the thread ended, a wait timed out) leave the last failure as it
// was, so it still says why the thread ended.
TEST(LifecycleTest, PictureCallsRecordRefusalsNotPolledStates) {
  FFMpegFunc p;
  p.Init();
  std::uint8_t byte = 0;
  EXPECT_EQ(p.CopyLatestPicture(&byte, 1), Talvix::kTrapped);
  EXPECT_EQ(p.GetLastFailure().Method, "CopyLatestPicture");
  EXPECT_EQ(p.GetLastFailure().Code, Talvix::kTrapped);
  EXPECT_FALSE(p.GetLastFailure().Reason.empty());

  ASSERT_EQ(p.OpenFile(FirstSource().c_str()), 0);
  ASSERT_EQ(p.StartStreaming(kW, kH), 0);
  ASSERT_EQ(p.SetReconnect(-1), Talvix::kInvalidArgument);
  EXPECT_EQ(p.CopyLatestPicture(&byte, 1), Talvix::kNoPicture);
  EXPECT_EQ(p.WaitForPicture(0), Talvix::kThreadEnded);
  EXPECT_EQ(p.GetLastFailure().Method, "SetReconnect");
  ASSERT_EQ(p.StartThread(2000, true), 0);
  ASSERT_TRUE(WaitFor([&] { return p.FrameDecoded.load(); }));
  EXPECT_EQ(p.CopyLatestPicture(&byte, 1), Talvix::kBufferTooSmall);
  EXPECT_EQ(p.GetLastFailure().Method, "CopyLatestPicture");
  EXPECT_EQ(p.GetLastFailure().Code, Talvix::kBufferTooSmall);
  EXPECT_EQ(p.StopThread(2000), 0);
  EXPECT_EQ(p.StopStreaming(), 0);
  EXPECT_EQ(p.CloseFile(), 0);
}

}  // namespace
