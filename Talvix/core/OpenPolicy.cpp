#include "core/OpenPolicy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "FFMpegFunc.h"
#include "core/FailureLog.h"
#include "core/FfmpegApi.h"

namespace Talvix::detail {
namespace {

// Network time-out of the first attempt, and RTSP socket time-out of the second.
constexpr const char* kPlainTimeoutUs = "5000000";
constexpr const char* kRtspSocketTimeoutUs = "2500000";

// Whitelists. HTTP: plain, TLS and a configured proxy, plus what HLS nests in its
// playlists (AES-128 segments through crypto, keys in data: URIs). RTSP: the
// control connection and the media interleaved on it (TCP, TLS for rtsps://);
// no udp or rtp, since both attempts ask for TCP transport. A local path: the file
// protocol and the same two nesting ones for a local HLS playlist.
constexpr const char* kHttpProtocols = "http,https,tls,tcp,httpproxy,crypto,data";
// An https:// source keeps to TLS: a redirect (or a playlist entry) naming plain
// http:// would hand the rest of the session to anyone on the path.
constexpr const char* kHttpsProtocols = "https,tls,tcp,httpproxy,crypto,data";
constexpr const char* kRtspProtocols = "tcp,tls";
constexpr const char* kLocalProtocols = "file,crypto,data";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

std::int64_t NowNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Seconds(int ms) {
  char text[32];
  if (ms % 1000 == 0)
    std::snprintf(text, sizeof text, "%d s", ms / 1000);
  else
    std::snprintf(text, sizeof text, "%.3g s", ms / 1000.0);
  return text;
}

}  // namespace

SourceClass ClassifySource(std::string_view file) noexcept {
  const auto sep = file.find("://");
  if (sep != std::string_view::npos) {
    const std::string_view scheme = file.substr(0, sep);
    if (EqualsNoCase(scheme, "file")) return {SourceKind::LocalPath, false};
    if (EqualsNoCase(scheme, "http") || EqualsNoCase(scheme, "https"))
      return {SourceKind::Http, true};
    if (EqualsNoCase(scheme, "rtsp") || EqualsNoCase(scheme, "rtsps") ||
        EqualsNoCase(scheme, "rtspt"))
      return {SourceKind::Rtsp, true};
    return {SourceKind::Other, true};
  }
  if (StartsWith(file, "file:")) return {SourceKind::LocalPath, false};
  // "pipe:", "concat:a|b", ...: a protocol prefix before any '/'.
  const auto colon = file.find(':');
  if (colon != std::string_view::npos && colon > 1 && file.find('/') > colon)
    return {SourceKind::Other, false};
  return {SourceKind::LocalPath, false};
}

const char* ProtocolWhitelist(SourceKind kind) noexcept {
  switch (kind) {
    case SourceKind::LocalPath: return kLocalProtocols;
    case SourceKind::Http: return kHttpProtocols;
    case SourceKind::Rtsp: return kRtspProtocols;
    case SourceKind::Other: break;
  }
  return nullptr;
}

const char* ProtocolWhitelist(std::string_view file, SourceKind kind) noexcept {
  if (kind == SourceKind::Http && file.size() > 6 && EqualsNoCase(file.substr(0, 6), "https:"))
    return kHttpsProtocols;
  return ProtocolWhitelist(kind);
}

void TlsSettings::SetVerify(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  verify_ = on;
}

void TlsSettings::SetCaFile(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  ca_file_ = std::move(path);
}

void TlsSettings::Fill(TransportChoice& choice) const {
  std::lock_guard<std::mutex> lock(mutex_);
  choice.tls_verify = verify_;
  choice.ca_file = ca_file_;
}

void FillTransport(OpenOptions& options, SourceKind kind, const TransportChoice& choice) {
  if (kind != SourceKind::Http && kind != SourceKind::Rtsp) return;
  // FFmpeg's TLS checks nothing unless asked ("tls_verify" is 0 by default): any
  // certificate for any name would do. Verified, the server's certificate must
  // chain to an authority of the CA file and name the host of the URL. http
  // passes both to every TLS connection it makes (redirects, reconnections).
  if (choice.tls_verify) {
    options.Set("tls_verify", "1");
    options.Set("ca_file", choice.ca_file.empty() ? kSystemCaBundle : choice.ca_file.c_str());
  }
  if (kind != SourceKind::Http) return;
  // FFmpeg's HLS demuxer would send a playlist's reloads and the next segments
  // as new requests on a connection it keeps, and it finds that connection
  // through the read function FFmpeg gave it (asserting, and aborting the
  // process, when it is another). NestedOpens counts a variant's media playlist
  // through that function, as it counts the master's, so every playlist and
  // segment gets a connection of its own (for TLS, a handshake per segment: a
  // few ms every few seconds of video).
  options.Set("http_persistent", "0");
  if (!choice.resume_http) return;
  // A read that breaks off before the announced length (a reset, a closed
  // connection) is taken up again at the byte where it broke, with a ranged
  // request, so the demuxer sees the bytes it would have seen: no picture lost or
  // repeated. FFmpeg retries at once, then after 1, 3, 7 ... s, while the wait
  // stays within reconnect_delay_max; a stop interrupts the wait. A stream that
  // cannot seek (no length, no ranges) is not resumed: it is a live one, which
  // the reconnection reopens instead.
  options.Set("reconnect", "1");
  options.Set("reconnect_delay_max", std::to_string(choice.resume_max_s).c_str());
}

std::string LimitText(bool network, int code) {
  if (code != AVERROR(ENOMEM)) return {};
  std::string text = "Cannot allocate memory, or the source declared more than a limit allows (";
  if (network)
    text += "at most " + std::to_string(SourceBounds::kNetworkMaxStreams) +
            " streams for a network source, ";
  return text + "at most " + std::to_string(kMaxSingleAllocation >> 20) + " MiB in one allocation)";
}

std::string TransportRefusal(std::string_view file, const TransportChoice& choice, int code) {
  const bool https = file.size() > 6 && EqualsNoCase(file.substr(0, 6), "https:");
  if (!https) return {};
  // FFmpeg's TLS layer answers every failed handshake, a refused certificate
  // included, with EIO; a protocol off the whitelist is EINVAL.
  if (code == AVERROR(EIO) && choice.tls_verify)
    return "TLS connection refused: the server's certificate was not accepted (not signed "
           "by a trusted authority, expired, or for another host name), or the handshake failed";
  if (code == AVERROR(EINVAL)) return "refused to leave https: a nested URL names another protocol";
  return {};
}

std::string UnverifiableTls(std::string_view file, const TransportChoice& choice) {
  if (!choice.tls_verify || !(file.size() > 8 && EqualsNoCase(file.substr(0, 8), "rtsps://")))
    return {};
  return "rtsps:// cannot be verified: FFmpeg's RTSP client gives its TLS connection no "
         "certificate checks (SetTlsVerify(false), --insecure, plays it unverified)";
}

std::string HttpsLeft(std::string_view file, const AVFormatContext* ctx) {
  if (!(file.size() > 6 && EqualsNoCase(file.substr(0, 6), "https:")) || !ctx->pb) return {};
  // The URL the http protocol ended at, after its redirects (what FFmpeg's HLS
  // demuxer reads for the same purpose).
  std::uint8_t* location = nullptr;
  if (av_opt_get(ctx->pb, "location", AV_OPT_SEARCH_CHILDREN, &location) < 0 || !location)
    return {};
  const std::string where(reinterpret_cast<const char*>(location));
  av_free(location);
  if (where.size() > 6 && EqualsNoCase(std::string_view(where).substr(0, 6), "https:")) return {};
  return "refused to leave https: redirected to " + SourceForReason(where);
}

OpenOptions::~OpenOptions() { av_dict_free(&dict_); }

void OpenOptions::Set(const char* key, const char* value) {
  if (av_dict_set(&dict_, key, value, 0) < 0) throw std::bad_alloc();
}

void FillFirstAttempt(OpenOptions& options, SourceKind kind) {
  // The demuxer probes the source. "timeout" is in microseconds and, on FFmpeg 5.1:
  // for tcp, the time-out of each socket read and write; http hands it to its tcp
  // connection (a listener that accepts and never answers fails the open, a body
  // that stalls fails the read); for the RTSP demuxer, its socket time-out,
  // bounding each reply and each media read (it no longer means waiting for an
  // incoming connection: that is "listen_timeout" now). A local file ignores it.
  // Without it an http:// or rtsp:// peer that stops answering blocks for ever. It
  // bounds each wait, not the whole open: a peer that sends a byte every few
  // seconds resets it each time, which is what the total deadline (SourceBounds)
  // is for.
  options.Set("timeout", kPlainTimeoutUs);
  // FFmpeg 5.1 opens rtsp:// by itself here, where the older library failed over
  // to attempt 2, and takes UDP whenever the server offers it (a TCP-only server
  // answers 461 and is retried over TCP within the same open). Ask for the
  // interleaved TCP transport so the source is carried as attempt 2 intends.
  if (kind == SourceKind::Rtsp) options.Set("rtsp_transport", "tcp");
}

void FillSecondAttempt(OpenOptions& options) {
  // RTSP demuxer forced, media interleaved on the RTSP connection ("rtsp_transport"
  // = "tcp": the server sees RTP/AVP/TCP;interleaved=0-1). "stimeout" is passed as
  // listed, but FFmpeg 5.1 no longer has it: left unconsumed, it would leave this
  // attempt with no socket time-out at all, so a silent listener would hold the
  // open for ever. Its successor is "timeout", the RTSP socket time-out in
  // microseconds, which restores the 2.5 s bound.
  options.Set("rtsp_transport", "tcp");
  options.Set("stimeout", kRtspSocketTimeoutUs);
  options.Set("timeout", kRtspSocketTimeoutUs);
}

void PrepareContext(AVFormatContext* ctx, std::string_view file, const SourceClass& source) {
  // Without a whitelist every nested open may use any protocol: a playlist served
  // over HTTP could name file:///home/.../clip.ts, an SDP description makes us bind
  // the UDP ports it names, a redirect could lead anywhere. The context passes
  // its list to every open it makes (segments, keys, redirects, RTP handles).
  if (const char* protocols = ProtocolWhitelist(file, source.kind)) {
    if (av_opt_set(ctx, "protocol_whitelist", protocols, 0) < 0) throw std::bad_alloc();
  }
  // A peer's SDP or playlist may declare any number of streams, each set up and
  // buffered; beyond the cap avformat_new_stream fails (ENOMEM, see LimitText).
  // One more than a source may have is let through, for the watch to see and
  // refuse in words (SourceBounds::kNetworkMaxStreams).
  if (source.network &&
      av_opt_set_int(ctx, "max_streams", SourceBounds::kNetworkMaxStreams + 1, 0) < 0)
    throw std::bad_alloc();
}

StreamInfoOptions::StreamInfoOptions(const AVFormatContext* ctx, std::int64_t max_pixels)
    : dicts_(ctx->nb_streams, nullptr) {
  const std::string pixels = std::to_string(max_pixels);
  for (auto& dict : dicts_) {
    if (av_dict_set(&dict, "max_pixels", pixels.c_str(), 0) < 0) throw std::bad_alloc();
  }
}

StreamInfoOptions::~StreamInfoOptions() {
  for (auto& dict : dicts_) av_dict_free(&dict);
}

bool NalUnitsWithinLimit(const AVPacket* packet, int codec_id) noexcept {
  if (codec_id != AV_CODEC_ID_H264 && codec_id != AV_CODEC_ID_HEVC) return true;
  const std::uint8_t* p = packet->data;
  const std::uint8_t* const end = p + packet->size;
  // Annex B (raw streams, MPEG-TS, RTP) begins with a start code; length-prefixed
  // units (MP4, Matroska) cost the decoder far less per unit.
  if (packet->size < 4 || p[0] != 0 || p[1] != 0 || (p[2] != 1 && (p[2] != 0 || p[3] != 1)))
    return true;
  int units = 0;
  // Each unit begins with 00 00 01: find the 01s, check the two bytes before.
  for (p += 2; p < end; ++p) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, 1, static_cast<std::size_t>(end - p)));
    if (!p) break;
    if (p[-1] == 0 && p[-2] == 0 && ++units > kMaxNalUnitsPerPacket) return false;
  }
  return true;
}

void LimitSingleAllocations() noexcept {
  // FFmpeg allocates what a peer declares: an RTSP reply's Content-Length (2 GB
  // flooded in seconds), a parser's buffer for an access unit that never ends. Its
  // own ceiling is INT_MAX. 256 MiB still holds the largest legitimate single block
  // within the picture limit: a 16-bit plane of 8192 x 8192 (128 MiB with
  // padding), a packet of any real stream. It is process-wide (FFmpeg keeps one
  // value), so it is set once; a host that needs another calls av_max_alloc after
  // Init.
  static std::once_flag once;
  std::call_once(once, [] { av_max_alloc(kMaxSingleAllocation); });
}

// ---- SourceBounds -------------------------------------------------------------------

int SourceBounds::SetOpenTimeout(int ms) noexcept {
  open_timeout_ms_.store(ms > 0 ? ms : 0, std::memory_order_relaxed);
  return kOk;
}

int SourceBounds::SetMaxPictureSize(int width, int height) noexcept {
  if (width <= 0 || height <= 0) return kInvalidArgument;
  max_width_.store(width, std::memory_order_relaxed);
  max_height_.store(height, std::memory_order_relaxed);
  return kOk;
}

std::int64_t SourceBounds::MaxPicturePixels() const noexcept {
  // Decoders check the pixel count of the picture they allocate, with its width
  // rounded up for alignment and its height to whole coding blocks: the slack keeps
  // a source of exactly the limit playable. The per-side check is StartStreaming's.
  return (std::int64_t{MaxPictureWidth()} + 128) * (std::int64_t{MaxPictureHeight()} + 128);
}

bool SourceBounds::PictureFits(int width, int height) const noexcept {
  return width <= MaxPictureWidth() && height <= MaxPictureHeight();
}

std::string SourceBounds::PictureLimitText() const {
  return std::to_string(MaxPictureWidth()) + "x" + std::to_string(MaxPictureHeight());
}

void SourceBounds::BeginOpen(const SourceClass& source) noexcept {
  stop_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(refused_playlist_mutex_);
    refused_playlist_.clear();
  }
  const int ms = source.network ? open_timeout_ms_.load(std::memory_order_relaxed) : 0;
  armed_timeout_ms_.store(ms, std::memory_order_relaxed);
  deadline_ns_.store(ms > 0 ? NowNs() + std::int64_t{ms} * 1000000 : 0, std::memory_order_relaxed);
  network_.store(source.network, std::memory_order_relaxed);
  watched_.store(nullptr, std::memory_order_relaxed);
  open_reads_.store(0, std::memory_order_relaxed);
  unit_counts_ = {};
  header_count_ = PlaylistCount{};
  opening_.store(true, std::memory_order_relaxed);
}

void SourceBounds::WatchOpened(const AVFormatContext* ctx) noexcept {
  watched_.store(ctx, std::memory_order_relaxed);
}

void SourceBounds::WatchHeader(const AVFormatContext* ctx) noexcept {
  header_ctx_ = ctx;
  header_count_ = PlaylistCount{};
}

void SourceBounds::EndOpen() noexcept {
  opening_.store(false, std::memory_order_relaxed);
  deadline_ns_.store(0, std::memory_order_relaxed);
  watched_.store(nullptr, std::memory_order_relaxed);
}

void SourceBounds::Abandon() noexcept { abandoned_.store(true, std::memory_order_relaxed); }

bool SourceBounds::Trip(Stop why) noexcept {
  int none = 0;
  stop_.compare_exchange_strong(none, static_cast<int>(why), std::memory_order_relaxed);
  return true;
}

std::int64_t SourceBounds::PacketLimit(bool opening, const AVStream* stream,
                                       const AVCodecParserContext* parser) const noexcept {
  const bool network = network_.load(std::memory_order_relaxed);
  const std::int64_t limit = !opening  ? kPlayingPacketLimit
                             : network ? kNetworkOpenPacketLimit
                                       : kLocalOpenPacketLimit;
  if (network) return limit;
  // A local file is not a hostile peer: its pictures may be far larger than the
  // limits above (intra-only or lossless 4K: 12 MB a picture) and must still play.
  // Only NAL-unit streams cost more than their bytes (see ShouldInterrupt), and
  // there only once the parser has no picture size to go by (a stream of nothing
  // but SEI units); otherwise two raw pictures of the stream's size are allowed.
  const int codec = stream->codecpar->codec_id;
  if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) return kMaxSingleAllocation;
  const std::int64_t w = parser->coded_width > 0 ? parser->coded_width : parser->width;
  const std::int64_t h = parser->coded_height > 0 ? parser->coded_height : parser->height;
  if (w <= 0 || h <= 0 || !PictureFits(static_cast<int>(w), static_cast<int>(h))) return limit;
  return std::clamp<std::int64_t>(w * h * 3 * 2, limit,
                                  static_cast<std::int64_t>(kMaxSingleAllocation));
}

namespace {

// The head of the buffer FFmpeg's H.264 and HEVC parsers assemble a packet in
// (ParseContext, libavcodec/parser.h, the first member of both parsers' private
// context, its layout unchanged since 2009). It is not public: it is read only for
// the libavcodec generation this is built against, and only when it agrees with
// what the public fields say.
struct AssemblyBuffer {
  std::uint8_t* buffer;
  int index;
  int last_index;
  unsigned int buffer_size;
};

const AssemblyBuffer* AssemblyOf(const AVCodecParserContext* parser) noexcept {
#if LIBAVCODEC_VERSION_MAJOR == 59
  if (!parser->parser || !parser->priv_data) return nullptr;
  const int codec = parser->parser->codec_ids[0];
  if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) return nullptr;
  const auto* pc = static_cast<const AssemblyBuffer*>(parser->priv_data);
  if (pc->index < 0 || static_cast<unsigned>(pc->index) > pc->buffer_size ||
      (pc->index > 0 && !pc->buffer))
    return nullptr;
  return pc;
#else
  (void)parser;
  return nullptr;
#endif
}

}  // namespace

bool SourceBounds::TooManyUnitsAssembled(unsigned stream,
                                         const AVCodecParserContext* parser) noexcept {
  const AssemblyBuffer* pc = AssemblyOf(parser);
  if (!pc) return false;
  UnitCount& count = unit_counts_[stream % unit_counts_.size()];
  // A new packet began (the buffer was handed out and emptied), or the slot was
  // another parser's: count afresh.
  if (parser != count.parser || pc->index < count.bytes) count = UnitCount{parser, 0, 0};
  // Fewer bytes than one start code: nothing to count (and an empty parser may
  // have no buffer at all yet).
  if (pc->index < 3) return false;
  // Each unit begins with 00 00 01: find the 01s past what was counted, with the
  // two bytes before (which may have been counted already).
  const std::uint8_t* const base = pc->buffer;
  const std::uint8_t* p = base + std::max(count.bytes, 2);
  const std::uint8_t* const end = base + pc->index;
  while (p < end) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, 1, static_cast<std::size_t>(end - p)));
    if (!p) break;
    if (p[-1] == 0 && p[-2] == 0) ++count.units;
    ++p;
  }
  count.bytes = pc->index;
  return count.units > kMaxNalUnitsPerPacket;
}

void PlaylistCount::Add(const std::uint8_t* data, int size) noexcept {
  if (size <= 0) return;
  bytes += size;
  const std::string_view text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  for (std::size_t at = text.find("#EXT"); at != std::string_view::npos;
       at = text.find("#EXT", at + 4)) {
    const std::string_view tag = text.substr(at);
    if (tag.rfind("#EXTINF:", 0) == 0)
      ++segments;
    else if (tag.rfind("#EXT-X-STREAM-INF:", 0) == 0 || tag.rfind("#EXT-X-MEDIA:", 0) == 0 ||
             tag.rfind("#EXT-X-I-FRAME-STREAM-INF:", 0) == 0)
      ++variants;
  }
}

void SourceBounds::CountHeaderBytes(const std::uint8_t* data, int size) noexcept {
  header_count_.Add(data, size);
}

SourceBounds::Stop SourceBounds::PlaylistOverCaps(const PlaylistCount& count) noexcept {
  if (count.bytes > kPlaylistByteLimit) return Stop::PlaylistTooLarge;
  if (count.variants > kMaxPlaylistVariants) return Stop::PlaylistTooManyVariants;
  if (count.segments > kMaxPlaylistSegments) return Stop::PlaylistTooManySegments;
  return Stop::None;
}

bool SourceBounds::RefuseNestedPlaylist(Stop why, std::string_view url) {
  {
    std::lock_guard<std::mutex> lock(refused_playlist_mutex_);
    if (Stopped() == Stop::None) refused_playlist_ = SourceForReason(url);
  }
  return Trip(why);
}

bool SourceBounds::RefuseBufferedUnitFlood(const AVFormatContext* ctx) noexcept {
  if (!ctx->pb || !ctx->pb->buf_ptr || ctx->pb->buf_end <= ctx->pb->buf_ptr) return false;
  bool h264 = false, hevc = false;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    h264 = h264 || ctx->streams[i]->codecpar->codec_id == AV_CODEC_ID_H264;
    hevc = hevc || ctx->streams[i]->codecpar->codec_id == AV_CODEC_ID_HEVC;
  }
  if (!h264 && !hevc) return false;
  // The units in a row that no picture's slice ends: what a parser would put in
  // one packet.
  const std::uint8_t* p = ctx->pb->buf_ptr;
  const std::uint8_t* const end = ctx->pb->buf_end;
  int in_a_row = 0;
  for (p += 2; p + 1 < end; ++p) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, 1, static_cast<std::size_t>(end - 1 - p)));
    if (!p) break;
    if (p[-1] != 0 || p[-2] != 0) continue;
    const int h264_type = p[1] & 0x1F;
    const int hevc_type = (p[1] >> 1) & 0x3F;
    const bool slice = (h264 && h264_type >= 1 && h264_type <= 5) || (hevc && hevc_type <= 31);
    in_a_row = slice ? 0 : in_a_row + 1;
    if (in_a_row > kMaxNalUnitsPerPacket) return Trip(Stop::TooManyNalUnits);
  }
  return false;
}

bool SourceBounds::ShouldInterrupt(const AVFormatContext* reading) noexcept {
  if (stop_.load(std::memory_order_relaxed) != 0) return true;
  if (abandoned_.load(std::memory_order_relaxed)) return Trip(Stop::Abandoned);
  const bool opening = opening_.load(std::memory_order_relaxed);
  if (opening) {
    const std::int64_t deadline = deadline_ns_.load(std::memory_order_relaxed);
    if (deadline != 0 && NowNs() >= deadline) return Trip(Stop::Deadline);
    // Asked before each buffer refill of the playlist (32 KB), so the parse stops
    // within one of the limit, with what it has parsed so far.
    const AVFormatContext* h = header_ctx_;
    if (h && h->iformat && std::strcmp(h->iformat->name, "hls") == 0) {
      if (const Stop over = PlaylistOverCaps(header_count_); over != Stop::None) return Trip(over);
    }
    const bool network = network_.load(std::memory_order_relaxed);
    if (network && open_reads_.fetch_add(1, std::memory_order_relaxed) >= kOpenReadBudget)
      return Trip(Stop::Flood);
    // Streams are declared while the header is read (an SDP's m= lines, before
    // any SETUP) and while the stream information is (MPEG-TS programs).
    const AVFormatContext* declared = h ? h : watched_.load(std::memory_order_relaxed);
    if (network && declared && declared->nb_streams > kNetworkMaxStreams)
      return Trip(Stop::TooManyStreams);
    // The playing source's parsers (a reopen's old session) do not move meanwhile.
    reading = watched_.load(std::memory_order_relaxed);
  }
  if (reading) {
    // A parser hands out a packet at each picture boundary; the bytes it has taken
    // since the last one are the packet it is assembling. A stream that never ends
    // its access unit (nothing but SEI or filler units) would grow it without end
    // (to FFmpeg's largest allocation, then start over), and what is done with the
    // packet costs per NAL unit: the H.264 parser decodes every SEI unit of it and
    // keeps their payloads, FFmpeg's decoders spend about 4 KB per unit. The
    // interrupted read then returns the packet assembled so far, which the
    // decoding thread drops.
    for (unsigned i = 0; i < reading->nb_streams; ++i) {
      const AVCodecParserContext* parser = av_stream_get_parser(reading->streams[i]);
      if (!parser) continue;
      const std::int64_t limit = PacketLimit(opening, reading->streams[i], parser);
      if (parser->cur_offset - parser->next_frame_offset > limit) {
        tripped_packet_limit_.store(limit, std::memory_order_relaxed);
        return Trip(Stop::PacketTooLarge);
      }
      // The parser's own work on a packet grows with the square of its units
      // (its SEI list grows one entry at a time, and realloc copies it where the
      // allocator cannot grow a block in place, as the sanitizers' cannot: 4 MB of
      // 20-byte SEI units held the decoding thread for 140 s under ASan), and it
      // runs inside FFmpeg, past any stop: on the packet's end, or on the flush
      // that follows an interrupted read. So the packet is ended while it is
      // being assembled, before it holds more units than a picture may have
      // (NalUnitsWithinLimit drops such packets anyway).
      if (TooManyUnitsAssembled(i, parser)) return Trip(Stop::TooManyNalUnits);
    }
  }
  return false;
}

std::string SourceBounds::StopText() const {
  const Stop stop = Stopped();
  std::string text = StopWords(stop);
  if (stop == Stop::PlaylistTooLarge || stop == Stop::PlaylistTooManyVariants ||
      stop == Stop::PlaylistTooManySegments) {
    std::lock_guard<std::mutex> lock(refused_playlist_mutex_);
    if (!refused_playlist_.empty()) text += ": " + refused_playlist_;
  }
  return text;
}

FailureKind SourceBounds::StopKind() const noexcept {
  switch (Stopped()) {
    case Stop::None: return FailureKind::None;
    case Stop::Abandoned: return FailureKind::Interrupted;
    case Stop::Deadline: return FailureKind::TimedOut;
    default: return FailureKind::LimitExceeded;
  }
}

std::string SourceBounds::StopWords(Stop stop) const {
  switch (stop) {
    case Stop::None: return {};
    case Stop::Abandoned: return "interrupted: the object is being destroyed";
    case Stop::Deadline:
      return "total open time-out of " +
             Seconds(armed_timeout_ms_.load(std::memory_order_relaxed)) + " exceeded";
    case Stop::PlaylistTooLarge:
      return "the playlist is larger than " + std::to_string(kPlaylistByteLimit >> 10) + " KiB";
    case Stop::Flood:
      return "the peer sent more than an open needs (over " + std::to_string(kOpenReadBudget) +
             " reads)";
    case Stop::TooManyStreams:
      return "the source declares more than " + std::to_string(kNetworkMaxStreams) +
             " streams, the most a network source may have";
    case Stop::PlaylistTooManyVariants:
      return "the playlist declares more than " + std::to_string(kMaxPlaylistVariants) +
             " variants and renditions";
    case Stop::PlaylistTooManySegments:
      return "the playlist declares more than " + std::to_string(kMaxPlaylistSegments) +
             " segments";
    case Stop::TooManyNalUnits:
      return "a packet grew beyond " + std::to_string(kMaxNalUnitsPerPacket) +
             " NAL units without a picture boundary";
    case Stop::PacketTooLarge:
      return "a packet grew beyond " +
             std::to_string(tripped_packet_limit_.load(std::memory_order_relaxed) >> 20) +
             " MiB without a picture boundary";
  }
  return {};
}

}  // namespace Talvix::detail
