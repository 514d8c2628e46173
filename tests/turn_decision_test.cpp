// The decoding thread's decision for one turn, as a table: each row sets the
// inputs that make one rule of the step table (playback/TurnDecision.h) hold, in
// the table's order, and where it matters what an earlier rule would have taken
// had it been checked later.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "playback/TurnDecision.h"

using Talvix::detail::ConvertsAhead;
using Talvix::detail::Decide;
using Talvix::detail::SourcePhase;
using Talvix::detail::Step;
using Talvix::detail::TurnInputs;

namespace {
// One row of the step table. The name does double duty: the lambda at the end of the instantiation
// makes it the test's suffix, and a failed check prints it. GoogleTest therefore needs it to be
// unique within the suite and made of letters, digits and underscores only.
struct DecideCase {
  const char* name;
  TurnInputs in;
  Step want;
};

// Starts from a default TurnInputs and applies the edits from left to right, so a field that no
// edit touches keeps its default, and the later of two edits to the same field wins. An empty list
// gives the plain defaults, which ReadsWhileNothingToShow relies on.
TurnInputs Inputs(std::initializer_list<void (*)(TurnInputs&)> edits) {
  TurnInputs in;
  for (auto edit : edits) edit(in);
  return in;
}

void Stopping(TurnInputs& in) { in.stop = true; }
void SeekPending(TurnInputs& in) { in.seek_requested = true; }
void Synchronized(TurnInputs& in) { in.sync = true; }
void PausedByHost(TurnInputs& in) { in.paused = true; }
// Leaves queue_full alone, so there is still room to decode: with Synchronized and HostHolds this
// gives ReadAndDecode, while QueueFull in its place gives AwaitHost.
void OnePictureQueued(TurnInputs& in) { in.queued = 1; }
// The count and the flag are separate inputs and neither is derived from the other here, so both
// are set to keep the snapshot consistent.
void QueueFull(TurnInputs& in) {
  in.queued = 4;
  in.queue_full = true;
}
// Lets a picture through a pause: PausedByHost with OnePictureQueued expects DropQueued, and
// adding this edit turns that into ShowQueued.
void FrontIsSeekTarget(TurnInputs& in) { in.front_is_seek_target = true; }
void CatchingUpSeek(TurnInputs& in) { in.seek_active = true; }
void HostHolds(TurnInputs& in) { in.host_holds = true; }
void LaneAnnouncing(TurnInputs& in) { in.announcing = true; }
// Chains one announcement to the next: LaneAnnouncing with QueueFull expects AwaitHost, and with
// this edit added ShowQueued. A free-running pause still comes first and gives DropQueued.
void LaneTakesNext(TurnInputs& in) { in.lane_takes_next = true; }
void FrontConverting(TurnInputs& in) { in.front_converting = true; }
// Writes the same field as Drained, so a row uses one of the two at most; a row with neither keeps
// the default phase.
void Draining(TurnInputs& in) { in.phase = SourcePhase::Draining; }
void Drained(TurnInputs& in) { in.phase = SourcePhase::Drained; }
void HeldBack(TurnInputs& in) { in.hold_back = true; }
void SecondBufferFree(TurnInputs& in) { in.spare_free = true; }

// Holds no state; it only ties the parameter type to the suite name that TEST_P and the
// instantiation share.
class DecideTest : public ::testing::TestWithParam<DecideCase> {};

TEST_P(DecideTest, TakesTheFirstRuleThatHolds) {
  const DecideCase& c = GetParam();
  // EXPECT rather than ASSERT, so the repeat check below still runs when this one fails.
  EXPECT_EQ(Decide(c.in), c.want) << c.name;
  // No side effects: the same snapshot decides the same step again.
  EXPECT_EQ(Decide(c.in), Decide(c.in));
}

// Each row runs as a test of its own, so precedence is proved by rows that satisfy several rules
// at once, not by their order here. StopBeforeAnything sets stop, a seek and one queued picture
// and wants Stop; without the stop the same inputs want Seek; with the picture alone, ShowQueued.
// A row for a new rule should likewise include the inputs of a rule it must beat.
INSTANTIATE_TEST_SUITE_P(
    StepTable, DecideTest,
    ::testing::Values(
        DecideCase{"StopBeforeAnything", Inputs({Stopping, SeekPending, OnePictureQueued}),
                   Step::Stop},
        DecideCase{"SeekBeforeShowing", Inputs({SeekPending, OnePictureQueued}), Step::Seek},
        DecideCase{"FreeRunningPauseDropsQueued", Inputs({PausedByHost, OnePictureQueued}),
                   Step::DropQueued},
        DecideCase{"FreeRunningPauseEndsAnAnnouncement", Inputs({PausedByHost, LaneAnnouncing}),
                   Step::DropQueued},
        DecideCase{"ShowsQueued", Inputs({OnePictureQueued}), Step::ShowQueued},
        DecideCase{"NewestReadsOnWhileCatchingUp",
                   Inputs({Synchronized, OnePictureQueued, HeldBack}), Step::ReadAndDecode},
        DecideCase{"ShowsSeekTargetWhilePaused",
                   Inputs({PausedByHost, OnePictureQueued, FrontIsSeekTarget}), Step::ShowQueued},
        DecideCase{
            "SyncPauseAwaitsHostForSeekTarget",
            Inputs({Synchronized, PausedByHost, OnePictureQueued, FrontIsSeekTarget, HostHolds}),
            Step::AwaitHost},
        DecideCase{"SyncPauseWithNothingToShow", Inputs({Synchronized, PausedByHost, QueueFull}),
                   Step::Paused},
        DecideCase{"HeldAndFullAwaitsHost", Inputs({Synchronized, HostHolds, QueueFull}),
                   Step::AwaitHost},
        // Two buffers: the host's picture does not keep the next one from the second.
        DecideCase{"HeldShowsIntoTheSecondBuffer",
                   Inputs({Synchronized, HostHolds, SecondBufferFree, QueueFull}),
                   Step::ShowQueued},
        DecideCase{"SecondBufferPausedShowsNothing",
                   Inputs({Synchronized, PausedByHost, HostHolds, SecondBufferFree, QueueFull}),
                   Step::Paused},
        DecideCase{"SecondBufferFrontConvertingAwaitsLane",
                   Inputs({Synchronized, HostHolds, SecondBufferFree, QueueFull, FrontConverting}),
                   Step::AwaitHost},
        DecideCase{"SecondBufferHeldAtTheEndAwaitsHost",
                   Inputs({Synchronized, HostHolds, SecondBufferFree, Drained}), Step::AwaitHost},
        DecideCase{"ConvertingAndFullAwaitsLane", Inputs({QueueFull, FrontConverting}),
                   Step::AwaitHost},
        DecideCase{"AnnouncingAfterTheEndAwaitsLane", Inputs({LaneAnnouncing, Drained}),
                   Step::AwaitHost},
        DecideCase{"AnnouncingAndFullAwaitsLane", Inputs({LaneAnnouncing, QueueFull}),
                   Step::AwaitHost},
        DecideCase{"AnnouncingLaneTakesTheNext",
                   Inputs({LaneAnnouncing, LaneTakesNext, QueueFull}), Step::ShowQueued},
        DecideCase{"LaneTakingTheNextAfterTheEnd",
                   Inputs({LaneAnnouncing, LaneTakesNext, OnePictureQueued, Drained}),
                   Step::ShowQueued},
        DecideCase{"FreeRunningPauseEndsAChainedAnnouncement",
                   Inputs({PausedByHost, LaneAnnouncing, LaneTakesNext, OnePictureQueued}),
                   Step::DropQueued},
        DecideCase{"ReadsWhileNothingToShow", Inputs({}), Step::ReadAndDecode},
        DecideCase{"DecodesAheadWhileHostHolds",
                   Inputs({Synchronized, HostHolds, OnePictureQueued}), Step::ReadAndDecode},
        DecideCase{"SyncPauseCatchingUpSeekReads",
                   Inputs({Synchronized, PausedByHost, CatchingUpSeek}), Step::ReadAndDecode},
        DecideCase{"DrainsAfterTheEnd", Inputs({Draining}), Step::Drain},
        DecideCase{"EndOfSourceOnceAllShown", Inputs({Drained}), Step::EndOfSource},
        DecideCase{"DrainedWithPicturesLeftAwaits",
                   Inputs({Synchronized, PausedByHost, CatchingUpSeek, OnePictureQueued, Drained}),
                   Step::AwaitHost}),
    [](const ::testing::TestParamInfo<DecideCase>& info) { return std::string(info.param.name); });

// Has the same TurnInputs as DecideCase, so the edits above serve both tables; only the expected
// answer differs, a yes or no instead of a step.
struct AheadCase {
  const char* name;
  TurnInputs in;
  bool want;
};

class ConvertsAheadTest : public ::testing::TestWithParam<AheadCase> {};

TEST_P(ConvertsAheadTest, HandsPicturesToLanesOnlyWhenTheyWouldWait) {
  EXPECT_EQ(ConvertsAhead(GetParam().in), GetParam().want) << GetParam().name;
}

// Needed for a yes: NotWithoutLanesAhead is SynchronizedAlways without this edit, and its answer
// turns to false.
void Ahead(TurnInputs& in) { in.ahead = true; }
void SeveralLanes(TurnInputs& in) { in.several_lanes = true; }
// Sets the same field as OnePictureQueued. Free-running with several lanes, two queued pictures
// give true and one gives false; synchronized, one is enough.
void TwoQueued(TurnInputs& in) { in.queued = 2; }
void OwnSizeCopiedHere(TurnInputs& in) { in.own_size_copied_here = true; }

// Many of the false rows are a true row with one input changed, which pins the answer on that
// input: taking SeveralLanes from the free-running true row gives FreeRunningOneLaneNever, and
// adding OwnSizeCopiedHere to either true row gives false. Keep such pairs in step when a true row
// changes.
INSTANTIATE_TEST_SUITE_P(
    Lanes, ConvertsAheadTest,
    ::testing::Values(
        AheadCase{"SynchronizedAlways", Inputs({Ahead, Synchronized, OnePictureQueued}), true},
        AheadCase{"FreeRunningOnePileWithSeveralLanes", Inputs({Ahead, SeveralLanes, TwoQueued}),
                  true},
        AheadCase{"FreeRunningOneLaneNever", Inputs({Ahead, TwoQueued}), false},
        AheadCase{"FreeRunningSinglePictureNot", Inputs({Ahead, SeveralLanes, OnePictureQueued}),
                  false},
        AheadCase{"NotBeforeASeek", Inputs({Ahead, Synchronized, SeekPending}), false},
        AheadCase{"NotWithoutLanesAhead", Inputs({Synchronized, OnePictureQueued}), false},
        AheadCase{"SynchronizedNotForSmallPicturesAtOwnSize",
                  Inputs({Ahead, Synchronized, OnePictureQueued, OwnSizeCopiedHere}), false},
        AheadCase{"FreeRunningNotForSmallPicturesAtOwnSize",
                  Inputs({Ahead, SeveralLanes, TwoQueued, OwnSizeCopiedHere}), false}),
    [](const ::testing::TestParamInfo<AheadCase>& info) { return std::string(info.param.name); });

}  // namespace
