// talvix-bench --reader: FrameReader's random access against a direct libav
// seek-and-decode-forward loop, and its index build speed.
#pragma once

#include <string>

namespace talvix_bench {

// Makes (once) a 1080p30 H.264 clip with a key frame every 2 s in `media`, then
// prints the rows; `rounds` paired rounds. Returns a process exit status.
int RunReaderRows(const std::string& media, int rounds);

}  // namespace talvix_bench
