// The plan of a batch of pictures: which pictures are reached by decoding on
// from where the decoder stands, and before which a seek to a key packet is
// cheaper. Pure: it reads the index and a cost, and changes nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "playback/FrameIndex.h"

namespace Talvix::detail {

// Where the decoder stands.
struct DecodeCursor {
  bool valid = false;              // it has decoded since its last seek
  std::int64_t next_packet = 0;    // decode position of the next packet it reads
  std::int64_t last_picture = -1;  // the last picture it put out
};

struct PlanStep {
  std::int64_t picture = 0;
  // Seek to this key (an ordinal of FrameIndex::Keys()) first; -1: decode on.
  std::int32_t seek_key = -1;
};

// `pictures` ascending and distinct. `seek_cost_packets`: what a seek costs,
// counted in packets decoded (measured by the reader). A picture is reached by
// decoding on when the decoder has not gone past it and the packets between its
// position and the picture's key are fewer than a seek costs; otherwise it is
// reached by a seek to its key. Pictures sharing a key interval therefore come
// out of one pass forward.
std::vector<PlanStep> PlanBatch(const FrameIndex& index, const std::vector<std::int64_t>& pictures,
                                DecodeCursor cursor, double seek_cost_packets);

}  // namespace Talvix::detail
