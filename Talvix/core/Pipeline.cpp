// The decoder, the two frames, the picture buffer and the converter of one playback.
#include <string>

#include "core/Pipeline.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "FFMpegFunc.h"
#include "core/Converter.h"
#include "core/Diagnostics.h"
#include "core/FailureLog.h"
#include "core/FfmpegApi.h"
#include "core/OpenPolicy.h"
#include "core/PictureBudget.h"
#include "core/PicturePadding.h"
#include "core/ResultGuard.h"
#include "core/Seekability.h"
#include "core/StreamInfo.h"

extern "C" {
#include <libavutil/cpu.h>
}

namespace Talvix::detail {
namespace {

constexpr const char* kNoPipeline = "no pipeline prepared (StartStreaming first)";

// Up to 1280x720 a picture is "small": one core decodes such a stream many times
// faster than it plays (docs/performance.md, "Decoder threading").
constexpr std::int64_t kSmallPicturePixels = 1280 * 720;
// Frame threads for a small file: 8 decode it as fast as FFmpeg's automatic count,
// with half the threads and the memory of the pictures they hold
// (docs/performance.md, "Decoder threading").
constexpr int kSmallFileFrameThreads = 8;

void ChooseDecoderThreads(AVCodecContext* codec_ctx, bool live_source) {
  const std::int64_t pixels = static_cast<std::int64_t>(codec_ctx->width) * codec_ctx->height;
  const int cores = std::max(1, av_cpu_count());
  // Files decode with frame and slice threads: the end-of-source drain returns every
  // picture frame threading holds back. A live source gets slice threads only, which
  // add no picture of latency.
  if (live_source) {
    // A live source comes at its own pace: one thread keeps up with a small one
    // (four small cameras cost 4 threads, not 4 x 17); a bigger one gets a slice
    // thread per 720p of picture, which helps the streams coded in several slices.
    codec_ctx->thread_type = FF_THREAD_SLICE;
    codec_ctx->thread_count = static_cast<int>(std::clamp<std::int64_t>(
        (pixels + kSmallPicturePixels - 1) / kSmallPicturePixels, 1, cores));
    return;
  }
  codec_ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  // 0: FFmpeg's automatic count, one per core plus one, at most 16.
  codec_ctx->thread_count =
      pixels <= kSmallPicturePixels ? std::min(cores + 1, kSmallFileFrameThreads) : 0;
}

}  // namespace

int Pipeline::MakeDecoder(const AVFormatContext* format_ctx, int stream_index, bool live_source,
                          CodecCtxPtr& out, std::string& reason, int& averror) {
  averror = 0;
  const AVStream* stream = format_ctx->streams[stream_index];
  const AVCodecParameters* par = stream->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  out.reset(avcodec_alloc_context3(codec));
  detail::RequireAllocated(out);
  out->opaque = log_.Token();  // its log lines (and its frame threads') are ours
  if (const int r = avcodec_parameters_to_context(out.get(), par); r < 0) {
    reason = "stream parameters not copyable to the decoder: " + detail::FfmpegErrorText(r);
    averror = r;
    return kParametersFailed;
  }
  out->pkt_timebase = stream->time_base;
  ChooseDecoderThreads(out.get(), live_source);
  detail::FitDecoderThreads(out.get(), par->width, par->height, par->format);
  out->max_pixels = bounds_.MaxPicturePixels();  // also for a size change mid-stream
  // No decoder in this build: avcodec_open2 needs a codec.
  if (!codec) {
    reason =
        std::string("no decoder for ") + avcodec_get_name(par->codec_id) + " in this FFmpeg build";
    return kDecoderOpenFailed;
  }
  if (const int r = avcodec_open2(out.get(), codec, nullptr); r < 0) {
    reason = std::string("the ") + codec->name +
             " decoder would not open: " + detail::FfmpegErrorText(r);
    averror = r;
    return kDecoderOpenFailed;
  }
  return kOk;
}

int Pipeline::Prepare(const AVFormatContext* format_ctx, bool live_source, int fw, int fh,
                      Diagnostics& diag) {
  constexpr const char* kMethod = "StartStreaming";
  StreamIndex = FirstVideoStream(format_ctx);
  if (StreamIndex < 0) return diag.Fail(kMethod, kNoVideoStream, "the source has no video stream");

  const AVCodecParameters* par = format_ctx->streams[StreamIndex]->codecpar;
  if (par->width <= 0 || par->height <= 0)
    return diag.Fail(kMethod, kInvalidVideoSize,
                     "the video stream's size is " + std::to_string(par->width) + "x" +
                         std::to_string(par->height));
  if (!bounds_.PictureFits(par->width, par->height))
    return diag.Fail(kMethod, kPictureTooLarge,
                     "picture " + std::to_string(par->width) + "x" + std::to_string(par->height) +
                         " exceeds the limit " + bounds_.PictureLimitText());
  // Turned upright, a source-size output takes the stream's upright size.
  const int rotation = Rotator.Wanted() ? DisplayRotation(format_ctx->streams[StreamIndex]) : 0;
  PictureRotator::UprightOutputSize(rotation, par->width, par->height, fw, fh);

  std::string reason;
  int averror = 0;
  if (const int r = MakeDecoder(format_ctx, StreamIndex, live_source, pCodecCtx, reason, averror);
      r != kOk)
    return diag.Fail(kMethod, r, reason, averror);

  // The host's settings for this playback: read once, here.
  const ConversionSettings conversion = Conversion.Read();
  const AVPixelFormat format = conversion.format;
  const int size = av_image_get_buffer_size(format, fw, fh, 1);
  if (size < 0)
    return diag.Fail(kMethod, kBufferSizeFailed,
                     "output size " + std::to_string(fw) + "x" + std::to_string(fh) +
                         " refused: " + FfmpegErrorText(size));
  if (!bounds_.PictureFits(fw, fh))
    return diag.Fail(kMethod, kPictureTooLarge,
                     "output size " + std::to_string(fw) + "x" + std::to_string(fh) +
                         " exceeds the limit " + bounds_.PictureLimitText());

  pFrameInput.reset(av_frame_alloc());
  pPacket.reset(av_packet_alloc());
  RequireAllocated(pFrameInput);
  RequireAllocated(pPacket);
  AllocateBuffer(pFrameBuffer, pFrameOutput, format, fw, fh, size);
  // A live source's pictures are shown as they come: nothing to convert ahead.
  if (SecondBufferWanted.load(std::memory_order_relaxed) && !live_source)
    AllocateBuffer(pSpareBuffer, pSpareOutput, format, fw, fh, size);
  BufferBytes = static_cast<std::size_t>(size);
  HostPictureData.store(pFrameOutput->data[0], std::memory_order_release);

  Rotator.Prepare(rotation, fw, fh, format);
  OutputWidth = fw;
  OutputHeight = fh;
  SourceWidth.store(pCodecCtx->width, std::memory_order_relaxed);
  SourceHeight.store(pCodecCtx->height, std::memory_order_relaxed);
  SourceFormat.store(pCodecCtx->pix_fmt, std::memory_order_relaxed);
  PublishedTs.store(0.0, std::memory_order_relaxed);
  // Some streams (raw H.264 without parameter sets up front, say) tell their
  // pixel format only with the first picture: the thread builds the converter
  // then (ConvertToBgr).
  pConvertCtx.Configure(conversion, ScaleWidth(), ScaleHeight(), ConverterThreads::Slices);
  pConvertCtx.Prepare(pCodecCtx->width, pCodecCtx->height, pCodecCtx->pix_fmt,
                      pCodecCtx->color_range);
  return kOk;
}

void Pipeline::AllocateBuffer(FrameBufferPtr& buffer, FramePtr& frame, AVPixelFormat format, int fw,
                              int fh, int size) {
  frame.reset(av_frame_alloc());
  // Cleared: whatever a conversion may leave, the host never reads another
  // allocation's bytes.
  buffer.reset(static_cast<std::uint8_t*>(
      std::calloc(static_cast<std::size_t>(size) + kPictureTailPadding, 1)));
  RequireAllocated(frame);
  RequireAllocated(buffer);
  av_image_fill_arrays(frame->data, frame->linesize, buffer.get(), format, fw, fh, 1);
  // The converter's threaded path takes the output as a frame holding a reference
  // to its buffer; the reference does not own it (`buffer` does).
  frame->format = format;
  frame->width = fw;
  frame->height = fh;
  frame->buf[0] = av_buffer_create(
      buffer.get(), static_cast<std::size_t>(size), [](void*, std::uint8_t*) {}, nullptr, 0);
  RequireAllocated(frame->buf[0]);
}

void Pipeline::SwapBuffers() noexcept {
  pFrameBuffer.swap(pSpareBuffer);
  pFrameOutput.swap(pSpareOutput);
  HostPictureData.store(pFrameOutput->data[0], std::memory_order_release);
}

bool Pipeline::DecoderThreaded() const noexcept {
  return pCodecCtx && pCodecCtx->active_thread_type != 0;
}

void Pipeline::ConvertOn(ConverterThreads threads) {
  if (threads == pConvertCtx.Threads()) return;
  pConvertCtx.Configure(pConvertCtx.Settings(), ScaleWidth(), ScaleHeight(), threads);
  pConvertCtx.Prepare(pCodecCtx->width, pCodecCtx->height, pCodecCtx->pix_fmt,
                      pCodecCtx->color_range);
}

void Pipeline::Release() noexcept {
  PipelinePrepared = false;
  BufferBytes = 0;
  HostPictureData.store(nullptr, std::memory_order_release);
  SourceFormat.store(-1, std::memory_order_relaxed);
  Rotator.Release();
  // The converter and the buffer pFrameOutput describes go first, then the frames,
  // the packet and last the decoder, whose pictures the frames may reference.
  pConvertCtx.Release();
  pFrameBuffer.reset();
  pSpareBuffer.reset();
  pFrameInput.reset();
  pFrameOutput.reset();
  pSpareOutput.reset();
  pPacket.reset();
  pCodecCtx.reset();
}

bool Pipeline::ConvertToBgr(const AVFrame* frame, Buffer into) {
  AVFrame* out = into == Buffer::Spare ? pSpareOutput.get() : pFrameOutput.get();
  AVFrame* target = Rotator.Active() ? Rotator.ScaleTarget() : out;
  // A decoder that tells its format only with the first picture may still give
  // none for a broken one: nothing converted.
  if (!pConvertCtx.Convert(frame, target)) return false;
  if (Rotator.Active()) Rotator.Turn(out->data[0]);
  return true;
}

bool Pipeline::CopyConverted(const ConvertedPicture& picture, Buffer into) {
  AVFrame* out = into == Buffer::Spare ? pSpareOutput.get() : pFrameOutput.get();
  const AVFrame* converted = picture.bgr;
  if (converted->width != out->width || converted->height != out->height) return false;
  av_image_copy_plane(out->data[0], out->linesize[0], converted->data[0], converted->linesize[0],
                      out->width * BytesPerPixel(static_cast<AVPixelFormat>(out->format)),
                      out->height);
  return true;
}

double Pipeline::TimeStamp() const noexcept {
  // Asked of the flag, not of the format context or StreamIndex, which a live
  // source's reopen replaces on the decoding thread.
  return PipelinePrepared ? PublishedTs.load(std::memory_order_relaxed) : 0.0;
}

int Pipeline::FrameWidth(Diagnostics& diag) {
  return GuardMethod(diag.Failures, "GetFrameWidth", [&] {
    // Asked of the flag, not of pCodecCtx, which a StartStreaming refused part-way
    // leaves behind and a live source's reopen may replace on the decoding thread.
    if (!PipelinePrepared) throw MissingHandle{kNoPipeline};
    return SourceWidth.load(std::memory_order_relaxed);
  });
}

int Pipeline::FrameHeight(Diagnostics& diag) {
  return GuardMethod(diag.Failures, "GetFrameHeight", [&] {
    if (!PipelinePrepared) throw MissingHandle{kNoPipeline};
    return SourceHeight.load(std::memory_order_relaxed);
  });
}

}  // namespace Talvix::detail
