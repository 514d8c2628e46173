// The source's traits, each from its one rule.
#include "core/SourceTraits.h"

#include "core/Seekability.h"

namespace Talvix::detail {

SourceTraits SourceTraits::OfName(const char* file) noexcept {
  SourceTraits traits;
  // Only the SourceClass base is assigned, so live and seekable stay false until LearnOpened and
  // LearnStreams set them.
  static_cast<SourceClass&>(traits) = ClassifySource(file);
  traits.local = ProtocolReadsLocally(file);
  return traits;
}

void SourceTraits::LearnOpened(const AVFormatContext* ctx) noexcept { live = SourceIsLive(ctx); }

void SourceTraits::LearnStreams(const AVFormatContext* ctx, int stream_index) noexcept {
  // The same fallback as in DescribeSource, so both speak of one stream.
  seekable = SourceCanSeek(ctx, stream_index < 0 ? FirstVideoStream(ctx) : stream_index);
}

}  // namespace Talvix::detail
