// A picture converted to BGR away from the buffer (by a conversion lane), on its
// way to the host: its BGR form and its source's geometry.
#pragma once

struct AVFrame;

namespace Talvix::detail {

struct ConvertedPicture {
  const AVFrame* bgr;
  int source_width;
  int source_height;
  int source_format;
};

}  // namespace Talvix::detail
