#include "playback/FrameIndex.h"

#include <algorithm>
#include <numeric>

namespace Talvix::detail {
namespace {

// Keys in decode order; a stream without a single key flag (some raw streams)
// starts from its first packet.
std::vector<FrameIndex::Key> CollectKeys(const std::vector<PacketRecord>& packets) {
  std::vector<FrameIndex::Key> keys;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (packets[i].key)
      keys.push_back({packets[i].pts, packets[i].dts, static_cast<std::int64_t>(i), 0});
  if (keys.empty() || keys.front().decode_pos != 0) {
    // Pictures before the first key are decodable only from the start.
    keys.insert(keys.begin(), {packets[0].pts, packets[0].dts, 0, 0});
  }
  return keys;
}

// The last key at or before decode position `pos`.
std::int32_t LastKeyAtOrBefore(const std::vector<FrameIndex::Key>& keys, std::int64_t pos) {
  const auto it =
      std::upper_bound(keys.begin(), keys.end(), pos,
                       [](std::int64_t p, const FrameIndex::Key& k) { return p < k.decode_pos; });
  return it == keys.begin() ? 0 : static_cast<std::int32_t>(it - keys.begin() - 1);
}

}  // namespace

FrameIndex FrameIndex::Build(const std::vector<PacketRecord>& packets, int decoder_delay) {
  FrameIndex x;
  const std::size_t n = packets.size();
  if (n == 0) return x;
  x.keys_ = CollectKeys(packets);
  x.ticks_.resize(n);
  x.decode_pos_.resize(n);
  x.start_key_.resize(n);
  x.from_dts_ = std::any_of(packets.begin(), packets.end(),
                            [](const PacketRecord& p) { return p.pts == kNoTimestamp; });
  if (!x.from_dts_) {
    // Every packet carries its presentation time: the pictures are the packets
    // sorted by it (ties keep decode order). A decode for a picture starts from the
    // last key before it in decode order that is not shown after it: the leading
    // pictures of an open GOP (decoded after their key, shown before it) need the
    // key before, because they refer to pictures of the previous interval.
    std::vector<std::int64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
      return packets[a].pts < packets[b].pts;
    });
    for (std::size_t r = 0; r < n; ++r) {
      const std::int64_t i = order[r];
      x.ticks_[r] = packets[i].pts;
      x.decode_pos_[r] = i;
      std::int32_t k = LastKeyAtOrBefore(x.keys_, i);
      while (k > 0 && x.keys_[k].pts > packets[i].pts) --k;
      x.start_key_[r] = k;
    }
    // A key's picture: the first one decoded from it (its own, shown first).
    for (std::size_t r = n; r-- > 0;)
      x.keys_[x.start_key_[r]].picture = static_cast<std::int64_t>(r);
    return x;
  }
  // Some packet has no presentation time (AVI stores B-frames in decode order with
  // frame counters only). The decoder then stamps each picture it puts out with
  // the decode time of the packet whose sending made it come out: with a delay of
  // d pictures, picture j comes out when packet j + d is sent, and the last d come
  // out of the drain with no time at all (they follow the one before).
  std::vector<std::int64_t> dts(n);
  for (std::size_t i = 0; i < n; ++i) {
    dts[i] = packets[i].dts != kNoTimestamp ? packets[i].dts : i > 0 ? dts[i - 1] + 1 : 0;
  }
  const std::size_t d =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(decoder_delay, 0)), n - 1);
  const std::int64_t step = n > 1 ? std::max<std::int64_t>(dts[n - 1] - dts[n - 2], 1) : 1;
  for (std::size_t j = 0; j < n; ++j) {
    x.ticks_[j] =
        j + d < n ? dts[j + d] : dts[n - 1] + static_cast<std::int64_t>(j + d - n + 1) * step;
    if (j > 0) x.ticks_[j] = std::max(x.ticks_[j], x.ticks_[j - 1]);
    x.decode_pos_[j] = static_cast<std::int64_t>(std::min(j + d, n - 1));
    // Which picture a key packet holds is not known: B-frames after it in decode
    // order may be shown before it (an open GOP: AVI stores "I B" for "B I"), and
    // a decode from that key drops them. A decode for picture j therefore starts
    // from the last key at or before j - d, which comes before every packet a
    // picture shown at j or later can lead.
    x.start_key_[j] =
        LastKeyAtOrBefore(x.keys_, static_cast<std::int64_t>(j) - static_cast<std::int64_t>(d));
  }
  // Its picture as far as the packets tell: shown d pictures after its place,
  // save the first, which nothing can lead.
  for (auto& k : x.keys_)
    k.picture = k.decode_pos == 0
                    ? 0
                    : std::min<std::int64_t>(k.decode_pos + static_cast<std::int64_t>(d),
                                             static_cast<std::int64_t>(n) - 1);
  return x;
}

std::int64_t FrameIndex::PictureAtTicks(std::int64_t ticks, std::int64_t after) const {
  auto [lo, hi] = std::equal_range(ticks_.begin(), ticks_.end(), ticks);
  if (lo == hi) return -1;
  const auto first_after = ticks_.begin() + std::clamp<std::int64_t>(after + 1, 0, Count());
  const auto it = std::max(lo, first_after);
  return it < hi ? it - ticks_.begin() : lo - ticks_.begin();
}

std::int64_t FrameIndex::LastAtOrBefore(double seconds, double tick) const {
  const auto it =
      std::upper_bound(ticks_.begin(), ticks_.end(), seconds,
                       [&](double s, std::int64_t t) { return s < static_cast<double>(t) * tick; });
  return (it - ticks_.begin()) - 1;
}

std::int64_t FrameIndex::FirstAtOrAfterTicks(std::int64_t ticks) const {
  return std::lower_bound(ticks_.begin(), ticks_.end(), ticks) - ticks_.begin();
}

}  // namespace Talvix::detail
