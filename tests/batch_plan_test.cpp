// The picture index built from packet lists, and the batch planner on it: pure
// functions, checked on packet patterns containers produce.
#include <gtest/gtest.h>

#include <vector>

#include "playback/BatchPlan.h"
#include "playback/FrameIndex.h"

using Talvix::detail::DecodeCursor;
using Talvix::detail::FrameIndex;
using Talvix::detail::kNoTimestamp;
using Talvix::detail::PacketRecord;
using Talvix::detail::PlanBatch;

namespace {

// `gops` intervals of `size` pictures, no reordering: pts = dts = decode position.
std::vector<PacketRecord> Intervals(int gops, int size) {
  std::vector<PacketRecord> p;
  for (int i = 0; i < gops * size; ++i) p.push_back({i, i, i % size == 0});
  return p;
}

TEST(FrameIndex, BFramesAreSortedIntoPresentationOrder) {
  // Decode order I0 P3 B1 B2 P6 B4 B5, then an open-GOP key I9 whose leading
  // B7 B8 follow it in decode order.
  const std::vector<PacketRecord> p = {{0, -1, true}, {3, 0, false}, {1, 1, false}, {2, 2, false},
                                       {6, 3, false}, {4, 4, false}, {5, 5, false}, {9, 6, true},
                                       {7, 7, false}, {8, 8, false}, {10, 9, false}};
  const FrameIndex x = FrameIndex::Build(p, 2);
  ASSERT_EQ(x.Count(), 11);
  for (int n = 0; n < 11; ++n) EXPECT_EQ(x.Ticks(n), n);
  EXPECT_FALSE(x.FromDecodeTimes());
  ASSERT_EQ(x.Keys().size(), 2u);
  EXPECT_EQ(x.Keys()[1].decode_pos, 7);
  EXPECT_EQ(x.Keys()[1].picture, 9);
  // The leading pictures 7 and 8 start from the key before; 9 and 10 from their own.
  EXPECT_EQ(x.StartKey(6), 0);
  EXPECT_EQ(x.StartKey(7), 0);
  EXPECT_EQ(x.StartKey(8), 0);
  EXPECT_EQ(x.StartKey(9), 1);
  EXPECT_EQ(x.StartKey(10), 1);
  EXPECT_EQ(x.DecodePosition(3), 1);
  EXPECT_EQ(x.PictureAtTicks(4, -1), 4);
  EXPECT_EQ(x.PictureAtTicks(42, -1), -1);
}

TEST(FrameIndex, DecodeTimesWhenPresentationTimesAreMissing) {
  // AVI with B-frames: frame counters as decode times, presentation times only on
  // some packets. The decoder stamps picture j with the time of packet j + delay.
  std::vector<PacketRecord> p;
  for (int i = 0; i < 6; ++i) p.push_back({i % 3 == 2 ? i : kNoTimestamp, i, i == 0});
  const FrameIndex x = FrameIndex::Build(p, 1);
  ASSERT_EQ(x.Count(), 6);
  EXPECT_TRUE(x.FromDecodeTimes());
  for (int n = 0; n < 5; ++n) EXPECT_EQ(x.Ticks(n), n + 1);
  EXPECT_EQ(x.Ticks(5), 6);  // drained without a time: after the one before
  // A key whose pictures could lead it is not the start of pictures shown just after it.
  p[3].key = true;
  const FrameIndex y = FrameIndex::Build(p, 1);
  EXPECT_EQ(y.StartKey(3), 0);
  EXPECT_EQ(y.StartKey(4), 1);
}

TEST(FrameIndex, TimesToPictures) {
  const FrameIndex x = FrameIndex::Build(Intervals(2, 5), 0);  // ticks 0..9
  EXPECT_EQ(x.LastAtOrBefore(3.99, 1.0), 3);
  EXPECT_EQ(x.LastAtOrBefore(4.0, 1.0), 4);
  EXPECT_EQ(x.LastAtOrBefore(-0.5, 1.0), -1);
  EXPECT_EQ(x.FirstAtOrAfterTicks(4), 4);
  EXPECT_EQ(x.FirstAtOrAfterTicks(10), 10);
  // A stream whose first packet is no key decodes from its start.
  auto p = Intervals(2, 5);
  p[0].key = false;
  EXPECT_EQ(FrameIndex::Build(p, 0).Keys().front().decode_pos, 0);
}

struct PlanCase {
  const char* name;
  std::vector<std::int64_t> pictures;
  DecodeCursor cursor;
  double seek_cost;
  std::vector<std::int32_t> seeks;  // per picture: the key sought first, -1 decode on
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class BatchPlanTest : public ::testing::TestWithParam<PlanCase> {};

// Four intervals of 10 pictures (keys at 0, 10, 20, 30).
TEST_P(BatchPlanTest, SeeksOnlyWhereCheaper) {
  const FrameIndex x = FrameIndex::Build(Intervals(4, 10), 0);
  const auto plan = PlanBatch(x, GetParam().pictures, GetParam().cursor, GetParam().seek_cost);
  ASSERT_EQ(plan.size(), GetParam().seeks.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(plan[i].picture, GetParam().pictures[i]);
    EXPECT_EQ(plan[i].seek_key, GetParam().seeks[i]) << "picture " << plan[i].picture;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, BatchPlanTest,
    ::testing::Values(
        PlanCase{"OneIntervalOnePass", {2, 3, 7}, {}, 2.0, {0, -1, -1}},
        PlanCase{"ConsecutiveAcrossKeysDecodeOn", {8, 9, 10, 11}, {}, 2.0, {0, -1, -1, -1}},
        PlanCase{"FarApartSeekToEachKey", {5, 25, 35}, {}, 2.0, {0, 2, 3}},
        PlanCase{"NearTheNextKeyDecodesOn", {8, 12}, {}, 2.0, {0, -1}},
        PlanCase{"DearSeeksDecodeOnFurther", {5, 25, 35}, {}, 100.0, {0, -1, -1}},
        PlanCase{"CursorBeforeThePictureDecodesOn", {14}, {true, 13, 12}, 2.0, {-1}},
        PlanCase{"CursorPastThePictureSeeksBack", {3}, {true, 8, 7}, 2.0, {0}},
        PlanCase{"CursorOnThePictureSeeksBack", {7}, {true, 8, 7}, 2.0, {0}},
        PlanCase{"CursorFarBehindSeeks", {31}, {true, 3, 2}, 2.0, {3}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
