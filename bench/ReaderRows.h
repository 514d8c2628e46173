// talvix-bench --reader: FrameReader against the direct libav loops a user writes:
// random pictures (seek to the key frame, decode forward), batches spread over a
// clip and consecutive (one sequential decode of the span), a 16-picture clip from
// each of 1,000 short files on 8 threads; and its index build speed.
#pragma once

#include <string>

namespace talvix_bench {

// Makes (once) a 1080p30 H.264 clip with a key frame every 2 s and a short 480p
// one (linked under 1,000 names) in `media`, then prints the rows; `rounds` paired
// rounds. Returns a process exit status.
int RunReaderRows(const std::string& media, int rounds);

}  // namespace talvix_bench
