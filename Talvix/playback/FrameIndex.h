// The picture index of one video stream, built from its packets alone: how many
// pictures there are, in which order they are shown, at which times, and from
// which key packet a decode must start to reach each of them.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace Talvix::detail {

inline constexpr std::int64_t kNoTimestamp = std::numeric_limits<std::int64_t>::min();

// One packet of the video stream as the demuxer delivered it (decode order).
struct PacketRecord {
  std::int64_t pts = kNoTimestamp;
  std::int64_t dts = kNoTimestamp;
  bool key = false;
};

class FrameIndex {
 public:
  FrameIndex() = default;
  // `packets` in decode order; `decoder_delay` the pictures a decoder without
  // reordering information holds back (the stream's has_b_frames), used only when
  // some packet has no presentation time.
  static FrameIndex Build(const std::vector<PacketRecord>& packets, int decoder_delay);

  std::int64_t Count() const noexcept { return static_cast<std::int64_t>(ticks_.size()); }
  // The time of picture n in ticks, as the decoder reports it (best effort).
  std::int64_t Ticks(std::int64_t n) const { return ticks_[static_cast<std::size_t>(n)]; }
  // The decode-order position of the packet whose sending makes picture n come out
  // at the latest (the planner's distance measure).
  std::int64_t DecodePosition(std::int64_t n) const {
    return decode_pos_[static_cast<std::size_t>(n)];
  }
  // The key packet a decode for picture n starts from: its ordinal among the keys.
  std::int32_t StartKey(std::int64_t n) const { return start_key_[static_cast<std::size_t>(n)]; }

  struct Key {
    std::int64_t pts = kNoTimestamp;
    std::int64_t dts = kNoTimestamp;
    std::int64_t decode_pos = 0;  // its place among the packets
    std::int64_t picture = 0;     // the first picture whose decode starts from it
  };
  const std::vector<Key>& Keys() const noexcept { return keys_; }

  // The picture whose reported time is `ticks`, or -1 when no picture has it.
  // Pictures sharing one time are told apart by `after`: the first one after it.
  std::int64_t PictureAtTicks(std::int64_t ticks, std::int64_t after) const;
  // The last picture with Ticks(n) * tick <= seconds, -1 when none.
  std::int64_t LastAtOrBefore(double seconds, double tick) const;
  // The first picture with Ticks(n) >= ticks, Count() when none.
  std::int64_t FirstAtOrAfterTicks(std::int64_t ticks) const;

  // Whether times were derived from decode timestamps (some packet had no
  // presentation time, as in AVI with B-frames).
  bool FromDecodeTimes() const noexcept { return from_dts_; }
  // Bytes the index holds per picture (for the documentation of its memory).
  static constexpr std::size_t kBytesPerPicture =
      sizeof(std::int64_t) + sizeof(std::int64_t) + sizeof(std::int32_t);

 private:
  std::vector<std::int64_t> ticks_;       // presentation order, non-decreasing
  std::vector<std::int64_t> decode_pos_;  // per picture
  std::vector<std::int32_t> start_key_;   // per picture
  std::vector<Key> keys_;                 // decode order
  bool from_dts_ = false;
};

}  // namespace Talvix::detail
