// What a source may make us do while it opens and plays: how long its open may
// take, which protocols it may reach, how big a packet its parsers may assemble,
// and how large a picture it may make us decode. A misbehaving server (a trickle,
// a flood, a redirect loop, a never-ending access unit) meets these bounds instead
// of holding the host's thread, its memory or a core.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "FFMpegFunc.h"

struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;
struct AVCodecParserContext;

namespace Talvix::detail {

enum class SourceKind {
  LocalPath,  // a path, or file:
  Http,       // http://, https://
  Rtsp,       // rtsp://, rtsps://, rtspt://
  Other,      // any other protocol: udp://, rtmp://, pipe:, concat:, ...
};

struct SourceClass {
  SourceKind kind = SourceKind::LocalPath;
  // Reached over the network ("scheme://", not file): the open's total deadline applies.
  bool network = false;
};
SourceClass ClassifySource(std::string_view file) noexcept;

// The protocols a source of this kind may reach, its own and every nested open
// (redirects, playlist segments and keys, SDP media): nullptr for Other (FFmpeg's
// default, every protocol).
const char* ProtocolWhitelist(SourceKind kind) noexcept;
// The same for one source: an https:// source may not be led to plain http.
const char* ProtocolWhitelist(std::string_view file, SourceKind kind) noexcept;

// An option dictionary for one open attempt, freed whatever the attempt does with it.
class OpenOptions {
 public:
  OpenOptions() = default;
  OpenOptions(const OpenOptions&) = delete;
  OpenOptions& operator=(const OpenOptions&) = delete;
  ~OpenOptions();
  void Set(const char* key, const char* value);
  AVDictionary** get() noexcept { return &dict_; }
  AVDictionary* dict() const noexcept { return dict_; }

 private:
  AVDictionary* dict_ = nullptr;
};

// The two attempts' dictionaries: 1, the demuxer probes the source; 2, the RTSP
// demuxer is forced with RTSP carried over TCP.
void FillFirstAttempt(OpenOptions& options, SourceKind kind);
void FillSecondAttempt(OpenOptions& options);

// Debian's bundle of the authorities the system trusts (package ca-certificates).
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// How a network source's transport behaves, as the host chose it (SetTlsVerify,
// SetTlsCaFile, SetReconnect), read as each open begins.
struct TransportChoice {
  bool tls_verify = true;    // the server's certificate must be valid for its name
  std::string ca_file;       // the authorities it must come from ("": the system's)
  bool resume_http = false;  // a broken HTTP read resumes at its byte (a ranged request)
  int resume_max_s = 0;      // the longest wait between two such attempts
};

// The TLS part of a TransportChoice, set from host threads at any time: a mutex,
// held only to copy it.
class TlsSettings {
 public:
  void SetVerify(bool on);
  void SetCaFile(std::string path);
  void Fill(TransportChoice& choice) const;

 private:
  mutable std::mutex mutex_;
  bool verify_ = true;
  std::string ca_file_;
};

// Adds the transport's options to an attempt's dictionary: certificate checks for
// whatever reaches TLS (https://, rtsps://) and, for http(s)://, the resumption
// of a read that broke off.
void FillTransport(OpenOptions& options, SourceKind kind, const TransportChoice& choice);

// FFmpeg's "Cannot allocate memory" is as often one of our limits refusing what a
// source declared: the words name them. "" for any other code.
std::string LimitText(bool network, int code);

// The failure of an open in words where FFmpeg's code alone would mislead: a
// refused certificate or a redirect off https comes back as "Input/output error"
// or "Invalid argument". "" when FFmpeg's words will do.
std::string TransportRefusal(std::string_view file, const TransportChoice& choice, int code);

// A source whose certificate FFmpeg would not check whatever it is given: the
// refusal in words while verification is on; "" otherwise. FFmpeg's RTSP demuxer
// opens its rtsps:// connection with no options at all, so tls_verify and
// ca_file never reach it; unverified, anyone on the path could be the camera.
std::string UnverifiableTls(std::string_view file, const TransportChoice& choice);

// An https:// source that an HTTP redirect led to plain http:// (FFmpeg's http
// follows it on the same connection object, with TCP beneath, so the protocol
// whitelist never sees it): the refusal in words; "" otherwise. Asked of the
// opened context, before anything of it is played.
std::string HttpsLeft(std::string_view file, const AVFormatContext* ctx);

// Applies the protocol whitelist to a context allocated for an attempt, before
// avformat_open_input. Throws std::bad_alloc.
void PrepareContext(AVFormatContext* ctx, std::string_view file, const SourceClass& source);

// avformat_find_stream_info's per-stream decoder options: the probing decoders
// refuse pictures beyond the object's picture limit, as the playback decoder does.
class StreamInfoOptions {
 public:
  StreamInfoOptions(const AVFormatContext* ctx, std::int64_t max_pixels);
  StreamInfoOptions(const StreamInfoOptions&) = delete;
  StreamInfoOptions& operator=(const StreamInfoOptions&) = delete;
  ~StreamInfoOptions();
  AVDictionary** get() noexcept { return dicts_.empty() ? nullptr : dicts_.data(); }

 private:
  std::vector<AVDictionary*> dicts_;
};

// H.264 and HEVC decoders split each packet into its NAL units and keep about 4 KB
// for every one (a 4 MB packet of small SEI units took 1 GB): a packet in Annex B
// form with more units than any picture has (slices and SEI units) is not decoded.
inline constexpr int kMaxNalUnitsPerPacket = 4096;
bool NalUnitsWithinLimit(const AVPacket* packet, int codec_id) noexcept;

// Process-wide: the largest single allocation FFmpeg may make (av_max_alloc), set
// once by the first Init.
inline constexpr std::size_t kMaxSingleAllocation = std::size_t{256} << 20;
void LimitSingleAllocations() noexcept;

// What an HLS playlist declares, counted in its bytes as they arrive: the bytes
// themselves, its variants and renditions (#EXT-X-STREAM-INF, #EXT-X-MEDIA,
// #EXT-X-I-FRAME-STREAM-INF) and its segments (#EXTINF). The caps on them are
// SourceBounds'.
struct PlaylistCount {
  std::int64_t bytes = 0;
  int variants = 0;
  int segments = 0;
  // Tags begin their lines; one cut by the end of a read is missed (an entry).
  void Add(const std::uint8_t* data, int size) noexcept;
};

// One object's settings and the watch over its open, consulted by the FFmpeg
// interrupt callback. Settings are written by host threads and read by OpenFile and
// StartStreaming (relaxed: values, no hand-over); the watch is armed and read on
// the thread that opens, cancelled from any thread.
class SourceBounds {
 public:
  static constexpr int kDefaultOpenTimeoutMs = 15000;
  static constexpr int kDefaultMaxPicture = 8192;
  // Largest packet a parser may assemble (bytes consumed since it last put out a
  // packet). During an open FFmpeg's own probing runs whatever comes out through
  // two NAL-unit splitters at about 4 KB per unit each (1 MiB of 28-byte SEI units:
  // about 300 MB), so the limits are tight there: 1 MiB for a network source, 2 MiB
  // for a local one (a crafted file is bad input, a slow disk is not a hostile
  // peer, and local high-rate streams have larger first pictures). While playing,
  // the decoding thread counts the units itself (NalUnitsWithinLimit), and the
  // limit bounds the parser's own buffer and the work it does on a packet.
  static constexpr std::int64_t kNetworkOpenPacketLimit = std::int64_t{1} << 20;
  static constexpr std::int64_t kLocalOpenPacketLimit = std::int64_t{2} << 20;
  static constexpr std::int64_t kPlayingPacketLimit = std::int64_t{8} << 20;

  // Why the watch made the source give up.
  enum class Stop : int {
    None = 0,
    Abandoned,
    Deadline,
    PacketTooLarge,
    Flood,
    PlaylistTooLarge,
    TooManyStreams,
    TooManyNalUnits,
    PlaylistTooManyVariants,
    PlaylistTooManySegments,
  };
  // Bytes of an HLS playlist FFmpeg may parse. Its parser keeps a few KB for every
  // variant and segment and never asks the interrupt callback while it builds
  // them, and its work grows with the square of their number, so a large master
  // playlist holds the open for seconds that no stop or deadline can cut
  // (docs/performance.md, "Figures behind the engine's constants"). Real playlists
  // are far smaller: 8 h of 6 s segments fit.
  static constexpr std::int64_t kPlaylistByteLimit = std::int64_t{256} << 10;
  // Entries of an HLS playlist FFmpeg may parse: variants and renditions of a
  // master playlist (#EXT-X-STREAM-INF, #EXT-X-I-FRAME-STREAM-INF, #EXT-X-MEDIA),
  // whose cost grows with the square of their number and which each become a
  // playlist FFmpeg then opens, and segments (#EXTINF) of a media playlist. A
  // bitrate ladder has a few dozen variants; 10,000 segments are over 8 h of 3 s
  // ones. Counted as the playlist is read, so the parse stops within one buffer
  // (32 KB) of either.
  static constexpr int kMaxPlaylistVariants = 256;
  static constexpr int kMaxPlaylistSegments = 10000;
  // Reads a network open may make (FFmpeg asks the interrupt callback before each
  // read and each wait, and once per packet of the stream-information read). A
  // legitimate open makes a few thousand (5 MB of probing in 1.4 KB segments:
  // 3,600); a peer that floods header lines or interleaved frames makes them as
  // fast as the loopback carries them, and would burn a core until the deadline.
  static constexpr int kOpenReadBudget = 20000;
  // Streams a network source may declare (FFmpeg's default is 1000, each costing
  // a SETUP and its buffers on RTSP). FFmpeg's max_streams is set one above it,
  // so that a source declaring more shows it (a context with one stream too many)
  // and the open is refused at its next interrupt check, before the second SETUP
  // of an RTSP session, instead of going on with the first 64 (which then wait
  // for media that never comes until the deadline).
  static constexpr int kNetworkMaxStreams = 64;

  // ---- Settings (host threads) ----
  // Total time a network open may take; <= 0: none. Always kOk.
  int SetOpenTimeout(int ms) noexcept;
  // kInvalidArgument unless both are positive.
  int SetMaxPictureSize(int width, int height) noexcept;
  int MaxPictureWidth() const noexcept { return max_width_.load(std::memory_order_relaxed); }
  int MaxPictureHeight() const noexcept { return max_height_.load(std::memory_order_relaxed); }
  std::int64_t MaxPicturePixels() const noexcept;
  bool PictureFits(int width, int height) const noexcept;
  std::string PictureLimitText() const;  // "8192x8192"

  // ---- The watch ----
  // Arms the deadline (network sources only) and clears what an earlier source left.
  void BeginOpen(const SourceClass& source) noexcept;
  // The context an open attempt opened, whose parsers the stream-information read
  // runs (a reopen's is not pFormatCtx yet).
  void WatchOpened(const AVFormatContext* ctx) noexcept;
  // The context an open attempt is reading the header of (nullptr once
  // avformat_open_input returned): an HLS playlist is bounded by its bytes.
  void WatchHeader(const AVFormatContext* ctx) noexcept;
  // Bytes the source's own connection delivered while the header was read (on the
  // opening thread, from its read function: see NestedOpens): counted as
  // playlist bytes and entries, which bound an HLS playlist.
  void CountHeaderBytes(const std::uint8_t* data, int size) noexcept;
  // The cap a playlist of this count is over (PlaylistTooLarge,
  // PlaylistTooManyVariants, PlaylistTooManySegments), or None: the one rule for
  // the source's own playlist and for those FFmpeg opens from it.
  static Stop PlaylistOverCaps(const PlaylistCount& count) noexcept;
  // A playlist FFmpeg opened on a connection of its own (a variant's media
  // playlist, a rendition's, a live playlist's reload) went over a cap: the source
  // gives up at its next interrupt check, and the stop's words name the playlist,
  // e.g. "the playlist is larger than 256 KiB: http://cdn/v1.m3u8". On the I/O
  // thread; always true.
  bool RefuseNestedPlaylist(Stop why, std::string_view url);
  // Whether an open is under way (BeginOpen to EndOpen).
  bool Opening() const noexcept { return opening_.load(std::memory_order_relaxed); }
  // An opened context's buffered bytes, read while its format was probed (up to
  // 1 MiB), are handed to the parsers of the stream-information read with no
  // interrupt check between: a run of more NAL units than a packet may have
  // (kMaxNalUnitsPerPacket) with no picture slice among them is refused before
  // (Stop::TooManyNalUnits; true then). Asked on the opening thread.
  bool RefuseBufferedUnitFlood(const AVFormatContext* ctx) noexcept;
  // The open is over, whatever its result: the deadline no longer applies.
  void EndOpen() noexcept;
  // BeginOpen now and EndOpen when the watch goes out of scope, however the open
  // ends (a result, a failure thrown, an early return):
  //   const auto watch = Bounds.WatchOpen(source);
  class OpenWatch {
   public:
    OpenWatch(SourceBounds& bounds, const SourceClass& source) noexcept : bounds_(bounds) {
      bounds_.BeginOpen(source);
    }
    ~OpenWatch() { bounds_.EndOpen(); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

   private:
    SourceBounds& bounds_;
  };
  [[nodiscard]] OpenWatch WatchOpen(const SourceClass& source) noexcept {
    return OpenWatch(*this, source);
  }
  // From any thread, for good: the object is going away, so an open still running
  // on another thread (or a read) gives up at its next interrupt check.
  void Abandon() noexcept;
  // The interrupt callback's question, asked on the thread doing the I/O; `reading`
  // is the open source whose parsers are watched while it plays (during an open,
  // the one WatchOpened named).
  // Once it answers true it keeps doing so until the next BeginOpen.
  bool ShouldInterrupt(const AVFormatContext* reading) noexcept;
  Stop Stopped() const noexcept { return static_cast<Stop>(stop_.load(std::memory_order_relaxed)); }
  // The stop in words, e.g. "total open time-out of 15 s exceeded"; "" for none.
  std::string StopText() const;
  // The kind of failure StopText describes: Interrupted, TimedOut (the deadline),
  // LimitExceeded (a cap); None when nothing stopped the source.
  FailureKind StopKind() const noexcept;

 private:
  // A stop's words, without the playlist it names.
  std::string StopWords(Stop stop) const;
  bool Trip(Stop why) noexcept;
  // Counts the NAL units a parser has assembled so far (see ShouldInterrupt);
  // true once they are more than kMaxNalUnitsPerPacket.
  bool TooManyUnitsAssembled(unsigned stream, const AVCodecParserContext* parser) noexcept;
  std::int64_t PacketLimit(bool opening, const AVStream* stream,
                           const AVCodecParserContext* parser) const noexcept;

  std::atomic<int> open_timeout_ms_{kDefaultOpenTimeoutMs};
  std::atomic<int> max_width_{kDefaultMaxPicture};
  std::atomic<int> max_height_{kDefaultMaxPicture};

  // Written by BeginOpen / EndOpen on the opening thread, read by the interrupt
  // callback on whichever thread reads (the open's, then the decoding thread's,
  // which thread creation orders after the open).
  std::atomic<bool> opening_{false};
  std::atomic<bool> network_{false};          // the source's class, kept after the open
  std::atomic<int> armed_timeout_ms_{0};      // for StopText
  std::atomic<std::int64_t> deadline_ns_{0};  // steady clock; 0: none
  std::atomic<const AVFormatContext*> watched_{nullptr};
  // Raised by Abandon from any thread; never cleared.
  std::atomic<bool> abandoned_{false};
  // The first reason to give up (a Stop); sticky until the next BeginOpen.
  std::atomic<int> stop_{0};
  std::atomic<std::int64_t> tripped_packet_limit_{0};  // for StopText
  // Opening thread only (WatchHeader, ShouldInterrupt during the open).
  const AVFormatContext* header_ctx_ = nullptr;
  // The bytes the source's own connection has delivered during the open, and the
  // playlist entries among them (CountHeaderBytes). The context's pb is never
  // read here: FFmpeg frees it before it closes the connection beneath, which
  // asks the interrupt callback again (a TLS goodbye).
  PlaylistCount header_count_;
  // The nested playlist RefuseNestedPlaylist named, for StopText: written on the
  // I/O thread, read by whichever thread puts the stop in words.
  mutable std::mutex refused_playlist_mutex_;
  std::string refused_playlist_;
  // Interrupt checks of this network open (kOpenReadBudget).
  std::atomic<int> open_reads_{0};
  // The units counted in the packet each parser is assembling, one slot per
  // stream (modulo the slots): the I/O thread only (the interrupt callback runs
  // inside its reads), cleared by BeginOpen.
  struct UnitCount {
    const AVCodecParserContext* parser = nullptr;
    int bytes = 0;  // of its buffer, counted
    int units = 0;
  };
  std::array<UnitCount, 8> unit_counts_{};
};

}  // namespace Talvix::detail
