// Owning handles for every FFmpeg object the engine holds: each deleter calls
// exactly one FFmpeg (or C runtime) freer, defined in core/FfmpegDeleters.cpp.
#pragma once

#include <cstdint>
#include <memory>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace Talvix::detail {

struct FormatCtxDeleter {
  void operator()(AVFormatContext* p) const noexcept;
};
struct CodecCtxDeleter {
  void operator()(AVCodecContext* p) const noexcept;
};
struct FrameDeleter {
  void operator()(AVFrame* p) const noexcept;
};
struct PacketDeleter {
  void operator()(AVPacket* p) const noexcept;
};
struct SwsCtxDeleter {
  void operator()(SwsContext* p) const noexcept;
};
struct FrameBufferDeleter {
  void operator()(std::uint8_t* p) const noexcept;
};

}  // namespace Talvix::detail

namespace Talvix {

using FormatCtxPtr = std::unique_ptr<AVFormatContext, detail::FormatCtxDeleter>;
using CodecCtxPtr = std::unique_ptr<AVCodecContext, detail::CodecCtxDeleter>;
using FramePtr = std::unique_ptr<AVFrame, detail::FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, detail::PacketDeleter>;
using SwsCtxPtr = std::unique_ptr<SwsContext, detail::SwsCtxDeleter>;
using FrameBufferPtr = std::unique_ptr<std::uint8_t, detail::FrameBufferDeleter>;

}  // namespace Talvix
