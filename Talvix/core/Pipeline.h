// One playback's pipeline: the decoder, the two frames, the picture buffer and
// the converter, prepared by StartStreaming and released by StopStreaming, and
// what the getters report of the pictures it shows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/AutoRotate.h"
#include "core/ConvertedPicture.h"
#include "core/Converter.h"
#include "core/FfmpegHandles.h"

struct AVFormatContext;

namespace Talvix::detail {

struct Diagnostics;
class LogRoute;
class SourceBounds;

class Pipeline {
 public:
  // The decoders keep to `bounds`' picture limit; their contexts name `log`.
  Pipeline(const SourceBounds& bounds, LogRoute& log) noexcept : bounds_(bounds), log_(log) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // StartStreaming's part: selects the first video stream of `format_ctx`, makes
  // its decoder (threaded for a live source or a file: SourceTraits::live), the
  // frames, the packet, the fw x fh buffer and the converter. kOk, or one of
  // StartStreaming's codes with the reason recorded in `diag`. Throws
  // std::bad_alloc. Leaves PipelinePrepared as it is.
  int Prepare(const AVFormatContext* format_ctx, bool live_source, int fw, int fh,
              Diagnostics& diag);
  // Everything Prepare made; the getters then answer as without a pipeline.
  void Release() noexcept;

  // A decoder for the stream, opened, into `out` (kept there also when opening
  // fails): kOk, or kParametersFailed / kDecoderOpenFailed with the reason and
  // `averror`, the code of FFmpeg's call that failed (0 when none did: no decoder
  // in this build).
  int MakeDecoder(const AVFormatContext* format_ctx, int stream_index, bool live_source,
                  CodecCtxPtr& out, std::string& reason, int& averror);
  // The decoder decodes on threads of its own (frame or slice threads).
  bool DecoderThreaded() const noexcept;
  // The converter (ConvertToBgr's) runs on `threads` from now on (Prepare leaves it
  // on slice threads), its context rebuilt for the decoder's pictures.
  void ConvertOn(ConverterThreads threads);
  // The host's buffer (the one GetFrameDatPtr names), or the second buffer the
  // next picture is put into while the host holds its own (SetPictureBuffers).
  enum class Buffer { Host, Spare };
  // Converts `frame` into a buffer; false when it cannot be converted.
  bool ConvertToBgr(const AVFrame* frame, Buffer into = Buffer::Host);
  // Copies a picture's BGR form made by a conversion lane into a buffer.
  bool CopyConverted(const ConvertedPicture& picture, Buffer into = Buffer::Host);
  // The second buffer is allocated (SetPictureBuffers(2), not a live source).
  bool HasSpare() const noexcept { return pSpareBuffer != nullptr; }
  // The second buffer becomes the host's and the host's the second: the picture
  // put there is the host's now, and the one the host held is written next.
  void SwapBuffers() noexcept;
  // The picture just put into the buffer was of this size and format: what the
  // getters and GetStreamInfo report from now on, whichever way it was converted.
  void ShowGeometry(int width, int height, int format) noexcept {
    SourceWidth.store(width, std::memory_order_relaxed);
    SourceHeight.store(height, std::memory_order_relaxed);
    SourceFormat.store(format, std::memory_order_relaxed);
  }

  // The converter's output size: the picture buffer's, before any turn upright.
  int ScaleWidth() const noexcept { return Rotator.Active() ? Rotator.ScaleWidth() : OutputWidth; }
  int ScaleHeight() const noexcept {
    return Rotator.Active() ? Rotator.ScaleHeight() : OutputHeight;
  }

  // GetTimeStamp: the latest picture's time, 0.0 without a pipeline.
  double TimeStamp() const noexcept;
  // GetFrameWidth / GetFrameHeight.
  int FrameWidth(Diagnostics& diag);
  int FrameHeight(Diagnostics& diag);

  // StartStreaming completed; cleared when the pipeline is released. Host threads only.
  bool PipelinePrepared = false;
  // Index of the selected video stream; written by StartStreaming (and a live
  // source's reopen, on the decoding thread).
  int StreamIndex = 0;
  // Bytes of the picture buffer, without its tail padding.
  std::size_t BufferBytes = 0;

  // Latest decoded picture's time, published by the thread (relaxed: a value, not
  // a hand-over), so GetTimeStamp never reads pFrameInput.
  std::atomic<double> PublishedTs{0.0};
  // The size of the picture in the buffer (ShowGeometry), published for the getters.
  std::atomic<int> SourceWidth{0};
  std::atomic<int> SourceHeight{0};
  // Its pixel format (an AVPixelFormat; -1: none yet).
  std::atomic<int> SourceFormat{-1};

  // Output size settled by StartStreaming; the converter is rebuilt for it.
  int OutputWidth = 0;
  int OutputHeight = 0;
  // The host's conversion settings (SetColorConversion, ...), read by Prepare.
  ConversionChoice Conversion;
  // The host's buffer's first byte (GetFrameDatPtr): set by Prepare, moved by
  // SwapBuffers (release), cleared by Release. Read by host threads at any time,
  // also while the thread or a lane swaps the buffers (acquire).
  std::atomic<std::uint8_t*> HostPictureData{nullptr};
  // SetPictureBuffers(2): Prepare allocates the second buffer. A setting, read once.
  std::atomic<bool> SecondBufferWanted{false};

  // SetAutoRotate's setting and, while a pipeline is prepared, the turn it applies.
  PictureRotator Rotator;

  // Handles. Release order (StopStreaming, then CloseFile): the converter and the
  // buffer pFrameOutput points into, the frames, the packet, then the decoder; the
  // source last, since the decoder was made from its stream parameters.
  FramePtr pFrameInput;
  FramePtr pFrameOutput;  // points into pFrameBuffer
  CodecCtxPtr pCodecCtx;
  FrameBufferPtr pFrameBuffer;
  // The second buffer and its frame (SetPictureBuffers(2)); swapped with the two
  // above, under the player's hand-over lock, as each picture is handed over.
  FramePtr pSpareOutput;
  FrameBufferPtr pSpareBuffer;
  // The converter: its libswscale context for the latest pictures' geometry, built
  // by Prepare and rebuilt by the decoding thread when the pictures change.
  PictureConverter pConvertCtx;
  // The thread's one reused packet.
  PacketPtr pPacket;

 private:
  // A cleared buffer of `size` bytes (and tail padding) and the frame describing it.
  static void AllocateBuffer(FrameBufferPtr& buffer, FramePtr& frame, AVPixelFormat format, int fw,
                             int fh, int size);

  const SourceBounds& bounds_;
  LogRoute& log_;
};

}  // namespace Talvix::detail
