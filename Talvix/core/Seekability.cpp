#include "core/Seekability.h"

#include <string_view>

#include "core/FfmpegApi.h"

namespace Talvix::detail {
namespace {

// A demuxer that plays a playlist of segments (HLS, DASH) over its own
// connections. The playlist's connection says nothing about seeking: what counts
// is whether the playlist states its end (HLS's #EXT-X-ENDLIST, a static DASH
// manifest). Then the demuxer knows the whole duration and seeks by segment;
// without it the playlist may still grow, and there is no duration.
bool PlaysPlaylist(const AVFormatContext* format_ctx) {
  if (!format_ctx->iformat || !format_ctx->iformat->name) return false;
  const std::string_view name(format_ctx->iformat->name);
  return name == "hls" || name == "dash";
}

}  // namespace

bool SourceIsLive(const AVFormatContext* format_ctx) {
  if (!format_ctx) return false;
  if (PlaysPlaylist(format_ctx)) return format_ctx->duration <= 0;  // AV_NOPTS_VALUE: none
  const AVIOContext* pb = format_ctx->pb;
  if (!pb) return true;  // a session-based network demuxer
  return !(pb->seekable & AVIO_SEEKABLE_NORMAL);
}

bool SourceCanSeek(const AVFormatContext* format_ctx, int stream_index) {
  if (!format_ctx || stream_index < 0 ||
      static_cast<unsigned>(stream_index) >= format_ctx->nb_streams)
    return false;
  // A network session (RTSP) plays as its server sends. A file served that way
  // announces its length, and FFmpeg gives it to the stream as its duration when
  // the probe read no picture's time: what the probe read must not decide it.
  if (!format_ctx->pb && !PlaysPlaylist(format_ctx)) return false;
  if (format_ctx->streams[stream_index]->duration > 0) return true;
  return format_ctx->duration > 0 && !SourceIsLive(format_ctx);
}

int FirstVideoStream(const AVFormatContext* format_ctx) {
  if (!format_ctx) return -1;
  for (unsigned i = 0; i < format_ctx->nb_streams; ++i) {
    const AVStream* st = format_ctx->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return static_cast<int>(i);
  }
  return -1;
}

bool ProtocolReadsLocally(const char* url) {
  if (!url) return false;
  const char* name = avio_find_protocol_name(url);
  if (!name) return false;
  const std::string_view protocol(name);
  for (std::string_view local : {"file", "pipe", "fd", "concat", "concatf", "subfile", "data"})
    if (protocol == local) return true;
  return false;
}

}  // namespace Talvix::detail
