// Heap allocation counting for the benchmark: the executable defines malloc and its
// relatives, which the dynamic linker then resolves for every library of the
// process (FFmpeg's, the engine's, libstdc++'s operator new). Counting is off
// except between Start() and Stop(); while on, each allocation made on the
// measured thread is attributed to the library whose code asked for it.
#pragma once

#include <cstdint>

namespace talvix_bench::alloc {

enum Origin : int {
  kEngine,       // libtalvix itself (directly or through libavutil's helpers)
  kHost,         // the benchmark's own code (the floor loop)
  kAvformat,     // the demuxer (packet buffers)
  kAvcodec,      // the decoder
  kSwscale,      // the converter
  kAvutil,       // libavutil without any other caller found
  kOtherLib,     // anything else
  kOtherThread,  // any allocation on another thread (decoder and converter workers)
  kOriginCount
};

const char* OriginName(int origin);

// Records the address ranges of the loaded libraries; call once after they are
// loaded and before Start().
void Init();
// The calling thread is the measured one (besides threads named like the
// engine's decoding thread and its conversion lanes).
void MarkMeasuredThread();
void Start();
void Stop();
std::uint64_t Count(int origin);

}  // namespace talvix_bench::alloc
