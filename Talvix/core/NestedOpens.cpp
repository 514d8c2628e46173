#include "core/NestedOpens.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>

#include "core/FailureLog.h"
#include "core/FfmpegApi.h"

namespace Talvix::detail {
namespace {

// What a playlist's first line must be (FFmpeg's HLS demuxer refuses any other
// document as one).
constexpr std::string_view kPlaylistHead = "#EXTM3U";
// The bytes a segment's kind is told by: one MPEG-TS packet and the next one's
// sync byte.
constexpr int kMediaHeadSize = 189;

// Whether a segment begins as the media HLS carries does: MPEG-TS, fragmented
// MP4 (and its initialisation section), packed audio (ID3, ADTS AAC, MP3, AC-3),
// WebVTT. A key (16 bytes) is never asked.
bool LooksLikeMedia(const std::uint8_t* b) noexcept {
  if (b[0] == 0x47 && b[188] == 0x47) return true;  // MPEG-TS
  const std::string_view head(reinterpret_cast<const char*>(b), kMediaHeadSize);
  if (head.substr(0, 3) == "ID3" || head.substr(0, 6) == "WEBVTT" ||
      head.substr(0, 9) == "\xEF\xBB\xBFWEBVTT")
    return true;
  if (b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) return true;  // ADTS or MPEG audio frame sync
  if (b[0] == 0x0B && b[1] == 0x77) return true;           // AC-3
  static constexpr std::string_view kBoxes[] = {"ftyp", "styp", "moof", "sidx", "emsg",
                                                "prft", "moov", "mdat", "free", "skip"};
  for (const std::string_view box : kBoxes)
    if (head.substr(4, 4) == box) return true;
  return false;
}

}  // namespace

struct NestedConnection {
  enum class Kind { Unknown, Playlist, Media };
  NestedOpens* owner = nullptr;
  int (*read)(void*, std::uint8_t*, int) = nullptr;  // FFmpeg's
  std::string url;
  Kind kind = Kind::Unknown;
  // The first bytes, until there are enough to tell a playlist and then a
  // segment's media.
  std::uint8_t head[kMediaHeadSize] = {};
  int head_size = 0;
  bool media_checked = false;
  // A playlist over a cap: its document ends (AVERROR_EOF) from now on.
  bool cut = false;
  PlaylistCount count;
};

namespace {

// The object whose source's connection this thread is reading the header of
// (CountingRead has FFmpeg's opaque only).
thread_local NestedOpens* t_counting = nullptr;

// The nested connections being read through NestedRead, by their AVIOContext's
// opaque (the one thing FFmpeg hands a read function). Process-wide, as the read
// function is. An entry is added by the Open that made its connection and
// removed by its Close, both on the I/O thread that reads it, so an entry looked
// up for a read stays valid for that read.
struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, std::unique_ptr<NestedConnection>> connections;
};

Registry& Connections() {
  // Never destroyed: a host's FFmpeg context may be closed after static destruction.
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

void NestedOpens::Prepare(AVFormatContext* ctx, SourceKind kind, const TransportChoice& choice,
                          SourceBounds& bounds, IoOpen open, IoClose close) {
  counted_pb_ = nullptr;
  if (kind != SourceKind::Http) return;
  choice_ = choice;
  bounds_ = &bounds;
  // avformat_alloc_context installed FFmpeg's own (io_open_default and
  // io_close2_default), the ones every open of the context would have made.
  default_open_ = ctx->io_open;
  default_close_ = ctx->io_close2;
  if (default_open_ && default_close_) {
    ctx->io_open = open;
    ctx->io_close2 = close;
  }
}

void NestedOpens::HeaderRead(AVFormatContext* opened) noexcept {
  if (opened && counted_pb_ && opened->pb == counted_pb_) counted_pb_->read_packet = counted_read_;
  counted_pb_ = nullptr;
  t_counting = nullptr;
}

int NestedOpens::CountingRead(void* opaque, std::uint8_t* buf, int size) {
  NestedOpens* self = t_counting;
  const int r = self->counted_read_(opaque, buf, size);
  if (r > 0) self->bounds_->CountHeaderBytes(buf, r);
  return r;
}

int NestedOpens::NestedRead(void* opaque, std::uint8_t* buf, int size) {
  NestedConnection* c = nullptr;
  {
    Registry& registry = Connections();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.connections.find(opaque);
    if (it != registry.connections.end()) c = it->second.get();
  }
  if (!c) return AVERROR(EIO);  // not ours: cannot be, Open registers before wrapping
  if (c->cut) return AVERROR_EOF;
  return c->owner->Delivered(*c, buf, c->read(opaque, buf, size));
}

int NestedOpens::Delivered(NestedConnection& c, const std::uint8_t* buf, int r) noexcept {
  using Kind = NestedConnection::Kind;
  if (r < 0) {
    // The end, or a stop (a stop's or a bound's interrupt): neither is a loss.
    if (r != AVERROR_EOF && r != AVERROR_EXIT) RecordLost(c.url, Loss::BrokeOff, r);
    return r;
  }
  const int before = c.head_size;
  if (c.kind != Kind::Playlist && before < kMediaHeadSize) {
    const int take = std::min(r, kMediaHeadSize - before);
    std::memcpy(c.head + before, buf, static_cast<std::size_t>(take));
    c.head_size += take;
  }
  if (c.kind == Kind::Unknown && c.head_size >= static_cast<int>(kPlaylistHead.size())) {
    const bool playlist = std::string_view(reinterpret_cast<const char*>(c.head),
                                           kPlaylistHead.size()) == kPlaylistHead;
    c.kind = playlist ? Kind::Playlist : Kind::Media;
    // What came in earlier reads (tagless: part of the first line).
    if (playlist) c.count.bytes += before;
  }
  if (c.kind == Kind::Media && !c.media_checked && c.head_size == kMediaHeadSize) {
    c.media_checked = true;
    // FFmpeg's demuxer of the segments reads garbage through, without a picture
    // or an error (MPEG-TS resynchronises on the next segment).
    if (!LooksLikeMedia(c.head)) RecordLost(c.url, Loss::NotMedia, AVERROR_INVALIDDATA);
  }
  if (c.kind != Kind::Playlist) return r;
  const int variants = c.count.variants;
  c.count.Add(buf, r);
  nested_variants_ += c.count.variants - variants;
  // Per playlist its bytes and segments; its variants with all the other nested
  // playlists' (each variant is a playlist FFmpeg opens in turn).
  PlaylistCount held = c.count;
  held.variants = nested_variants_;
  const SourceBounds::Stop over = SourceBounds::PlaylistOverCaps(held);
  if (over == SourceBounds::Stop::None) return r;
  try {
    bounds_->RefuseNestedPlaylist(over, c.url);
  } catch (...) {
  }
  // The parse ends here, as at the end of the document, after the last whole line
  // of this read; the source gives up at its next interrupt check. A line cut in
  // two, or a read that fails, would fail FFmpeg's parse of a reload on a path
  // that loses the segments of the playlist before it (a segment URL cut short
  // fails the check of its extension).
  c.cut = true;
  const void* newline = nullptr;
  for (int at = r - 1; at >= 0 && !newline; --at)
    if (buf[at] == '\n') newline = buf + at;
  return newline ? static_cast<int>(static_cast<const std::uint8_t*>(newline) - buf) + 1
                 : AVERROR_EOF;
}

void NestedOpens::RecordLost(const std::string& url, Loss loss, int code) noexcept {
  if (!failures_ || !bounds_) return;
  try {
    // FFmpeg's HLS demuxer skips what it could not open or read and plays on
    // with the next segment; a playlist or key that failed loses the segments it
    // names too.
    std::string why;
    switch (loss) {
      case Loss::NotOpened:
        why = TransportRefusal(url, choice_, code);
        // FFmpeg refuses a protocol off the source's list (a file:// segment of an
        // http:// playlist) with EINVAL, whose words would not say so.
        if (why.empty() && code == AVERROR(EINVAL))
          why = "a protocol this source may not reach, or an invalid URL";
        if (why.empty()) why = FfmpegErrorText(code);
        break;
      case Loss::BrokeOff: why = "reading broke off: " + FfmpegErrorText(code); break;
      case Loss::NotMedia: why = "not media: it begins as no segment format does"; break;
    }
    failures_->Record(bounds_->Opening() ? "OpenFile" : "VideoThread", code,
                      "lost a segment: " + why + " (" + SourceForReason(url) + ")");
  } catch (...) {
  }
}

int NestedOpens::Open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                      AVDictionary** options) {
  // The caller's dictionary, or ours when it passed none; what the protocol did not
  // take stays in the caller's, as FFmpeg's own io_open leaves it.
  AVDictionary* local = nullptr;
  AVDictionary** dict = options ? options : &local;
  // An entry the caller set is kept (the first open carries ours already).
  if (choice_.tls_verify &&
      (av_dict_set(dict, "tls_verify", "1", AV_DICT_DONT_OVERWRITE) < 0 ||
       av_dict_set(dict, "ca_file",
                   choice_.ca_file.empty() ? kSystemCaBundle : choice_.ca_file.c_str(),
                   AV_DICT_DONT_OVERWRITE) < 0)) {
    av_dict_free(&local);
    return AVERROR(ENOMEM);
  }
  const int r = default_open_(s, pb, url, flags, dict);
  av_dict_free(&local);
  const bool nested = pb != &s->pb;
  // The source's own connection's refusal is OpenSource's to put in words.
  if (r < 0 && url && nested && choice_.tls_verify && r == AVERROR(EIO)) {
    // FFmpeg's TLS layer answers a refused certificate with EIO (see
    // TransportRefusal); the demuxer then reports only that a segment failed.
    if (std::string why = TransportRefusal(url, choice_, r); !why.empty()) {
      std::lock_guard<std::mutex> lock(refusal_mutex_);
      refusal_ = why + " (" + SourceForReason(url) + ")";
    }
  }
  if (r < 0 && url && nested && r != AVERROR_EXIT) RecordLost(url, Loss::NotOpened, r);
  // The source's own connection (avformat_open_input opens it into s->pb) is
  // counted while its header is read.
  if (r >= 0 && !nested && *pb && (*pb)->read_packet && bounds_) {
    counted_pb_ = *pb;
    counted_read_ = (*pb)->read_packet;
    (*pb)->read_packet = &NestedOpens::CountingRead;
    t_counting = this;
  }
  // A nested one is read through NestedRead for as long as it is open.
  if (r >= 0 && nested && *pb && (*pb)->read_packet && (*pb)->opaque && bounds_) {
    try {
      auto c = std::make_unique<NestedConnection>();
      c->owner = this;
      c->read = (*pb)->read_packet;
      c->url = url ? url : "";
      Registry& registry = Connections();
      std::lock_guard<std::mutex> lock(registry.mutex);
      registry.connections[(*pb)->opaque] = std::move(c);
    } catch (...) {
      // Unwatched, it would be unbounded.
      default_close_(s, *pb);
      *pb = nullptr;
      return AVERROR(ENOMEM);
    }
    (*pb)->read_packet = &NestedOpens::NestedRead;
  }
  return r;
}

int NestedOpens::Close(AVFormatContext* s, AVIOContext* pb) {
  if (pb && pb->read_packet == &NestedOpens::NestedRead) {
    Registry& registry = Connections();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.connections.erase(pb->opaque);
  }
  return default_close_(s, pb);
}

void NestedOpens::BeginOpen() {
  std::lock_guard<std::mutex> lock(refusal_mutex_);
  refusal_.clear();
  nested_variants_ = 0;
}

std::string NestedOpens::Refusal() const {
  std::lock_guard<std::mutex> lock(refusal_mutex_);
  return refusal_;
}

}  // namespace Talvix::detail
