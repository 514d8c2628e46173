// The source's stream information, and GetStreamInfo.
#include "core/StreamInfo.h"

#include <cmath>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include "core/Diagnostics.h"
#include "core/FailureLog.h"
#include "core/FfmpegApi.h"
#include "core/Pipeline.h"
#include "core/Seekability.h"
#include "core/SourceTraits.h"
#include "core/StreamTime.h"

namespace Talvix::detail {
namespace {

// An unknown rate such as 0/0 becomes 0.0, where av_q2d alone would give NaN.
double Rate(AVRational r) { return r.num > 0 && r.den > 0 ? av_q2d(r) : 0.0; }

}  // namespace

int DisplayRotation(const AVStream* stream) {
  // FFmpeg 5.1 keeps the matrix as stream side data (9 int32 values).
  const auto* matrix = reinterpret_cast<const std::int32_t*>(
      av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return 0;
  const double counter_clockwise = av_display_rotation_get(matrix);
  // av_display_rotation_get gives NaN for a singular matrix, and std::lround has no defined result
  // for that.
  if (std::isnan(counter_clockwise)) return 0;
  // The matrix says how to turn the stored picture for display, counter-clockwise.
  const long quarter_turns = std::lround(-counter_clockwise / 90.0);
  // The remainder keeps the sign in C++, hence the added 4 and the second remainder. A matrix of
  // 90 degrees counter-clockwise gives -1 quarter turns, then 3, so 270 clockwise.
  return static_cast<int>(((quarter_turns % 4) + 4) % 4) * 90;
}

StreamInfo DescribeSource(const AVFormatContext* format_ctx, int stream_index,
                          const SourceTraits& traits) {
  StreamInfo info;
  if (format_ctx->iformat && format_ctx->iformat->name) info.Container = format_ctx->iformat->name;
  // The container's duration counts microseconds: 2500000 becomes 2.5. AV_NOPTS_VALUE is negative,
  // so an unknown duration fails the test and reads 0.0.
  info.Duration =
      format_ctx->duration > 0 ? TicksToSeconds(format_ctx->duration, AV_TIME_BASE_Q) : 0.0;
  if (stream_index < 0) stream_index = FirstVideoStream(format_ctx);
  info.Live = traits.live;
  // Without such a stream the container, duration and live flag are still returned, and
  // StreamIndex and the fields after it keep their initial values.
  if (stream_index < 0 || static_cast<unsigned>(stream_index) >= format_ctx->nb_streams)
    return info;

  const AVStream* stream = format_ctx->streams[stream_index];
  const AVCodecParameters* par = stream->codecpar;
  info.StreamIndex = stream_index;
  info.Seekable = traits.seekable;
  info.Codec = avcodec_get_name(par->codec_id);
  const auto format = static_cast<AVPixelFormat>(par->format);
  // The descriptor is null for AV_PIX_FMT_NONE, a format the stream has not told; name and depth
  // then stay unset. The depth is that of the first component, 10 for yuv420p10le.
  if (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format)) {
    info.PixelFormat = desc->name;
    info.BitDepth = desc->comp[0].depth;
  }
  info.Width = par->width;
  info.Height = par->height;
  info.AverageFrameRate = Rate(stream->avg_frame_rate);
  info.NominalFrameRate = Rate(stream->r_frame_rate);
  info.FrameCount = stream->nb_frames > 0 ? stream->nb_frames : 0;
  // No sign test here, as a stream may start below zero; an unset start reads 0.0 through
  // TicksToSeconds.
  info.StartTime = TicksToSeconds(stream->start_time, stream->time_base);
  info.StreamDuration =
      stream->duration > 0 ? TicksToSeconds(stream->duration, stream->time_base) : 0.0;
  info.Rotation = DisplayRotation(stream);
  return info;
}

// DescribeSource leaves the output fields at 0, so the whole assignment would wipe what SetOutput
// stored; they are saved around it, under one lock, so that no reader sees them missing.
void StreamInfoStore::Publish(const StreamInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int w = info_.OutputWidth, h = info_.OutputHeight;
  const std::size_t bytes = info_.OutputBytes;
  info_ = info;
  info_.OutputWidth = w;
  info_.OutputHeight = h;
  info_.OutputBytes = bytes;
  open_ = true;
}

void StreamInfoStore::SetOutput(int width, int height, int bytes_per_pixel) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  info_.OutputWidth = width;
  info_.OutputHeight = height;
  // Each factor is widened before multiplying, as the product of three ints could overflow.
  info_.OutputBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                      static_cast<std::size_t>(bytes_per_pixel);
}

// The other source fields keep their old values, hidden by open_ until Publish replaces them. The
// output fields must be zeroed here, because Publish carries them over to the next source.
void StreamInfoStore::Clear() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  info_.Duration = 0.0;
  info_.OutputWidth = info_.OutputHeight = 0;
  info_.OutputBytes = 0;
}

bool StreamInfoStore::Read(StreamInfo* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return false;
  *out = info_;
  return true;
}

double StreamInfoStore::Duration() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_ ? info_.Duration : 0.0;
}

bool StreamInfoStore::SourceOpen() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

int ReadStreamInfo(Diagnostics& diag, const Pipeline& pipeline, StreamInfo* info) {
  return GuardMethod(diag.Failures, "GetStreamInfo", [&] {
    if (!info)
      return diag.Fail("GetStreamInfo", kTrapped, "no StreamInfo given (nullptr)", 0,
                       FailureKind::InvalidArgument);
    // Changes are made to a local copy, so the caller's struct is written only on success and the
    // store keeps what was published.
    StreamInfo read;
    if (!diag.Info.Read(&read))
      return diag.Fail("GetStreamInfo", kTrapped, "no source open (OpenFile first)", 0,
                       FailureKind::CallOutOfOrder);
    // The pictures decoded so far say more than the container did: a size or
    // format that changed mid-stream, a format the stream told only with its
    // first picture.
    if (const int w = pipeline.SourceWidth.load(std::memory_order_relaxed);
        read.OutputWidth > 0 && w > 0) {
      read.Width = w;
      read.Height = pipeline.SourceHeight.load(std::memory_order_relaxed);
    }
    // A negative format leaves the published one in place. Unlike the size, this does not depend
    // on OutputWidth.
    if (const int format = pipeline.SourceFormat.load(std::memory_order_relaxed); format >= 0) {
      if (const AVPixFmtDescriptor* desc =
              av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format))) {
        read.PixelFormat = desc->name;
        read.BitDepth = desc->comp[0].depth;
      }
    }
    *info = std::move(read);
    return kOk;
  });
}

}  // namespace Talvix::detail
