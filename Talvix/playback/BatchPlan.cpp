#include "playback/BatchPlan.h"

#include <algorithm>

namespace Talvix::detail {

std::vector<PlanStep> PlanBatch(const FrameIndex& index, const std::vector<std::int64_t>& pictures,
                                DecodeCursor cursor, double seek_cost_packets) {
  std::vector<PlanStep> plan;
  plan.reserve(pictures.size());
  for (const std::int64_t p : pictures) {
    const std::int32_t key = index.StartKey(p);
    const std::int64_t key_pos = index.Keys()[static_cast<std::size_t>(key)].decode_pos;
    // Decoding on reads every packet from the cursor to the picture; a seek reads
    // from the key. The difference is the packets before the key.
    const bool decode_on = cursor.valid && p > cursor.last_picture &&
                           static_cast<double>(key_pos - cursor.next_packet) <= seek_cost_packets;
    plan.push_back({p, decode_on ? -1 : key});
    const std::int64_t from = decode_on ? cursor.next_packet : key_pos;
    cursor = {true, std::max(from, index.DecodePosition(p) + 1), p};
  }
  return plan;
}

}  // namespace Talvix::detail
