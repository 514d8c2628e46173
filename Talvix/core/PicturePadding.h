// The margin every BGR picture buffer keeps behind its last row.
#pragma once

#include <cstddef>

namespace Talvix::detail {

// libswscale's SIMD converters store whole vector blocks, so a row that is not a
// multiple of the block is written past its end: into the next row, which is
// written afterwards, and for the last row past the buffer (yuv420p to BGR24 at
// the source's own size, 2 pixels wide, writes beyond it on AVX2). The host's
// buffer keeps this margin, untouched by the host's stride.
inline constexpr std::size_t kPictureTailPadding = 256;

}  // namespace Talvix::detail
