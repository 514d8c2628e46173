// FrameReader: random access to the pictures of a file.
//
// A read is planned on the index (playback/FrameIndex.h, playback/BatchPlan.h),
// then carried out with one decoder that is kept between calls: a seek to the key
// packet a picture needs, or decoding on from where the decoder stands, and every
// picture the decoder puts out identified by its reported time against the index.
// The decoder is never asked to guess: the key packet is found by its own
// timestamps after the demuxer's seek, and a demuxer that lands after it is asked
// again further back.
#include "FrameReader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/Converter.h"
#include "core/FailureLog.h"
#include "core/FfmpegApi.h"
#include "core/FfmpegHandles.h"
#include "core/GuardedOpen.h"
#include "core/NestedOpens.h"
#include "core/OpenPolicy.h"
#include "core/OutputChoice.h"
#include "core/PictureBudget.h"
#include "core/PicturePadding.h"
#include "core/ResultCodeTable.h"
#include "core/ResultGuard.h"
#include "core/Seekability.h"
#include "core/SourceTraits.h"
#include "core/StreamInfo.h"
#include "playback/BatchPlan.h"
#include "playback/FrameIndex.h"

namespace Talvix {
namespace {

using Clock = std::chrono::steady_clock;

// A failure with its code and reason, thrown inside the reader and turned into
// the method's result at its boundary.
struct ReaderFailure {
  int code;
  std::string reason;
};

// Without a reason of its own, the failure is put in the code table's words.
[[noreturn]] void Fail(int code, std::string reason = {}) {
  throw ReaderFailure{code, std::move(reason)};
}

// A seek that lands after its key is retried this much further back first, then
// twice as far each time.
constexpr double kFirstBackoffSeconds = 1.0;
constexpr int kMaxSeekAttempts = 24;
// A target missed from its key (a leading picture of the key the index could not
// tell) is looked for from up to this many keys further back.
constexpr int kMaxKeyRetries = 3;
// What a seek costs before one was measured, in packets decoded.
constexpr double kDefaultSeekCostPackets = 2.0;

std::int64_t PacketTime(std::int64_t pts, std::int64_t dts) {
  return dts != detail::kNoTimestamp ? dts : pts;
}

double ElapsedSeconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

struct FrameReader::Impl {
  // Every public method holds it: one call at a time per reader.
  std::mutex Mutex;

  // Release order: the converter and frames before the decoder, the decoder before
  // the source it was opened for.
  FormatCtxPtr pFormatCtx;
  CodecCtxPtr pCodecCtx;
  FramePtr pFrameInput;
  // Where a picture whose rows libswscale overruns is converted before it is
  // copied out, when the caller's buffer has no room behind it (see Convert);
  // made on first need.
  FramePtr pFrameOutput;
  PacketPtr pPacket;
  detail::PictureConverter pConvertCtx;
  // The output format and scaler (the colour as the stream is tagged, always).
  detail::ConversionSettings Conversion;

  detail::SourceBounds Bounds;
  // The opens the demuxer makes by itself (an HLS playlist's variants, segments,
  // keys), with the source's TLS checks and the playlist caps. A lost segment is
  // not reported: the reader has no failure log to put it in between calls.
  detail::NestedOpens Nested;
  // SetTlsCaFile's authorities (certificates are always verified).
  detail::TlsSettings Tls;
  int StreamIndex = -1;
  int OutW = 0, OutH = 0;
  StreamInfo Described;

  bool Indexed = false;
  detail::FrameIndex Index;

  // The decoder's state between calls.
  detail::DecodeCursor Cursor;
  bool PacketPending = false;                 // pPacket holds a packet the decoder has not taken
  bool SourceEnded = false;                   // the demuxer has no more packets since the last seek
  bool Drained = false;                       // the decoder was sent the end-of-stream marker
  std::int64_t Floor = detail::kNoTimestamp;  // pictures before the start key's are leading ones
  bool Identified = false;                    // a picture came out since the last seek
  // Packets shown before this time that nothing refers to are not decoded (the
  // target's time while a target is sought; none when times come from decode order).
  std::int64_t SkipBelow = detail::kNoTimestamp;
  // A call that jumps ends by draining the decoder once its last picture's packet is
  // sent (DrainAfter: that packet's decode position; -1: no drain). Frame threads
  // hold a picture back until as many packets as there are threads are in, so
  // without the drain every random picture costs up to that many more pictures
  // decoded past it, for nothing when the next call seeks anyway. A caller reading
  // on (each call's first picture one the decoder would have reached by decoding
  // on) is not drained: ReadsOn. Where the decoder stood before the drain: Drained
  // -> Undrained.
  std::int64_t DrainAfter = -1;
  bool ReadsOn = false;
  detail::DecodeCursor Undrained;
  // Which of a key's times the demuxer's seek is asked for first. MP4 and
  // Matroska search their index by presentation time: asked for a key's decode
  // time (earlier by the B-frame delay, 1024 ticks on a clip with two B-frames)
  // they land on the key before, and a whole key interval of packets is read for
  // nothing (60 on a clip with a key every 2 s). A demuxer searching by decode time
  // (MPEG-TS) may land just after the key when asked for its presentation time:
  // its first such seek turns this reader to decode times for good.
  bool SeekByPresentation = true;
  // Measured costs, for the planner.
  double SeekSeconds = 0.0;
  int Seeks = 0;
  double DecodeSeconds = 0.0;
  std::int64_t PacketsDecoded = 0;

  std::string LastFailure;

  static int Interrupt(void* opaque) {
    return static_cast<Impl*>(opaque)->Bounds.ShouldInterrupt(nullptr) ? 1 : 0;
  }
  static int NestedIoOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                          AVDictionary** options) {
    return static_cast<Impl*>(s->interrupt_callback.opaque)
        ->Nested.Open(s, pb, url, flags, options);
  }
  static int NestedIoClose(AVFormatContext* s, AVIOContext* pb) {
    return static_cast<Impl*>(s->interrupt_callback.opaque)->Nested.Close(s, pb);
  }

  bool IsOpen() const noexcept { return pFormatCtx != nullptr; }
  void RequireOpen() const {
    if (!IsOpen()) Fail(kNotOpen);
  }
  const AVStream* Stream() const { return pFormatCtx->streams[StreamIndex]; }
  double Tick() const {
    const AVRational tb = Stream()->time_base;
    return static_cast<double>(tb.num) / static_cast<double>(tb.den);
  }
  std::size_t PictureBytes() const noexcept {
    return static_cast<std::size_t>(OutW) * static_cast<std::size_t>(OutH) *
           static_cast<std::size_t>(detail::BytesPerPixel(Conversion.format));
  }

  template <class Body>
  auto Guard(const char* method, Body&& body) noexcept {
    using R = decltype(body());
    std::lock_guard lock(Mutex);
    try {
      return body();
    } catch (const ReaderFailure& f) {
      Record(method, f.code, f.reason);
      return static_cast<R>(f.code);
    } catch (const std::bad_alloc&) {
      Record(method, kTrapped, "out of memory");
    } catch (const std::exception& e) {
      Record(method, kTrapped, e.what());
    } catch (...) {
      Record(method, kTrapped, {});
    }
    return static_cast<R>(kTrapped);
  }
  // An empty reason is put in the code table's words for the method's code.
  void Record(const char* method, int code, const std::string& reason) noexcept {
    try {
      LastFailure =
          std::string(method) + ": " +
          (reason.empty() ? detail::ResultCodeWords(std::string("FrameReader.") + method, code)
                          : reason);
    } catch (...) {
    }
  }

  void Open(const char* file, int width, int height);
  void ApplyConversion();
  void Close() noexcept;
  void EnsureIndex();
  void CheckNumber(std::int64_t n) const;
  std::int64_t NumberAt(double seconds, TimeRule rule);
  void ReadPictures(const std::int64_t* numbers, std::size_t count, std::uint8_t* dst,
                    std::size_t size);

 private:
  void SeekToKey(std::int32_t key);
  void ReadFromStart(std::int64_t packets);
  bool SeekAndFind(std::int64_t target, const detail::FrameIndex::Key& key);
  bool Reach(std::int64_t picture);
  bool NextPicture(std::int64_t* picture);
  void Convert(std::uint8_t* dst, std::size_t room, AVFrame* caller);
  bool DrainEnds(const std::vector<detail::PlanStep>& plan, std::int64_t first);
  double SeekCostPackets() const;
};

// ---- Open and close -------------------------------------------------------------

void FrameReader::Impl::Open(const char* file, int width, int height) {
  if (!file) Fail(kInvalidArgument, "no file named (nullptr)");
  if (IsOpen()) Fail(kBusy, "a file is already open");
  detail::SourceTraits source = detail::SourceTraits::OfName(file);
  const auto watch = Bounds.WatchOpen(source);

  // The player's guarded open (core/GuardedOpen.h), one attempt as the file is
  // named: https:// verified (against SetTlsCaFile's authorities, else the
  // system's) and never left for plain http://.
  const AVIOInterruptCB interrupt{&Impl::Interrupt, this};
  const detail::OpenHooks hooks{&interrupt, nullptr, &Impl::NestedIoOpen, &Impl::NestedIoClose};
  const std::string shown = " (" + detail::SourceForReason(file) + ")";
  detail::TransportChoice transport;
  Tls.Fill(transport);
  if (std::string refused = detail::UnverifiableTls(file, transport); !refused.empty())
    Fail(kOpenFailed, refused + shown);
  Nested.BeginOpen();
  FormatCtxPtr opened;
  detail::OpenOptions options;
  detail::FillFirstAttempt(options, source.kind);
  detail::FillTransport(options, source.kind, transport);
  if (const int r = detail::OpenAttempt(opened, file, nullptr, options, hooks, source, Bounds,
                                        Nested, transport);
      r != 0) {
    std::string why = Bounds.StopText();
    Fail(kOpenFailed,
         (why.empty() ? detail::OpenFailureText(file, source, transport, Nested, r, r) : why) +
             shown);
  }
  if (std::string left = detail::HttpsLeft(file, opened.get()); !left.empty())
    Fail(kOpenFailed, left + shown);
  pFormatCtx = std::move(opened);
  struct CloseUnlessDone {
    Impl& d;
    bool done = false;
    ~CloseUnlessDone() {
      if (!done) d.Close();
    }
  } guard{*this};

  const int info = detail::ReadStreamInfo(pFormatCtx.get(), Bounds);
  if (const std::string why = Bounds.StopText(); info < 0 || !why.empty())
    Fail(kStreamInfoFailed, detail::StreamInfoFailureText(source, Nested, why, info));
  // The stream the player takes.
  StreamIndex = detail::FirstVideoStream(pFormatCtx.get());
  if (StreamIndex < 0) Fail(kNoVideo);
  // Only the video stream's packets are read: the others are not even delivered.
  for (unsigned i = 0; i < pFormatCtx->nb_streams; ++i)
    if (static_cast<int>(i) != StreamIndex) pFormatCtx->streams[i]->discard = AVDISCARD_ALL;

  const AVCodecParameters* par = Stream()->codecpar;
  if (par->width <= 0 || par->height <= 0) Fail(kNoPictureSize);
  if (!Bounds.PictureFits(par->width, par->height))
    Fail(kPictureTooLarge, "the stream's pictures exceed " + Bounds.PictureLimitText());
  OutW = width > 0 && height > 0 ? width : par->width;
  OutH = width > 0 && height > 0 ? height : par->height;
  if (!Bounds.PictureFits(OutW, OutH))
    Fail(kPictureTooLarge, "the output size exceeds " + Bounds.PictureLimitText());

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec)
    Fail(kDecoderOpenFailed, std::string("no decoder for ") + avcodec_get_name(par->codec_id));
  pCodecCtx.reset(avcodec_alloc_context3(codec));
  detail::RequireAllocated(pCodecCtx);
  if (const int r = avcodec_parameters_to_context(pCodecCtx.get(), par); r < 0)
    Fail(kParametersFailed,
         "stream parameters not copyable to the decoder: " + detail::FfmpegErrorText(r));
  pCodecCtx->pkt_timebase = Stream()->time_base;
  // Frame and slice threads: a key interval decodes in parallel.
  pCodecCtx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  pCodecCtx->thread_count = 0;
  detail::FitDecoderThreads(pCodecCtx.get(), par->width, par->height, par->format);
  pCodecCtx->max_pixels = Bounds.MaxPicturePixels();
  if (const int r = avcodec_open2(pCodecCtx.get(), codec, nullptr); r < 0)
    Fail(kDecoderOpenFailed, std::string("the ") + codec->name +
                                 " decoder would not open: " + detail::FfmpegErrorText(r));
  pFrameInput.reset(av_frame_alloc());
  pPacket.reset(av_packet_alloc());
  detail::RequireAllocated(pFrameInput);
  detail::RequireAllocated(pPacket);
  source.LearnOpened(pFormatCtx.get());
  source.LearnStreams(pFormatCtx.get(), StreamIndex);
  Described = detail::DescribeSource(pFormatCtx.get(), StreamIndex, source);
  Described.OutputWidth = OutW;
  Described.OutputHeight = OutH;
  ApplyConversion();
  guard.done = true;
}

// The converter for the output format and scaler, and what depends on them.
void FrameReader::Impl::ApplyConversion() {
  pConvertCtx.Configure(Conversion, OutW, OutH, detail::ConverterThreads::Slices);
  pFrameOutput.reset();
  Described.OutputBytes = PictureBytes();
}

void FrameReader::Impl::Close() noexcept {
  pConvertCtx.Release();
  pFrameOutput.reset();
  pFrameInput.reset();
  pPacket.reset();
  pCodecCtx.reset();
  pFormatCtx.reset();
  StreamIndex = -1;
  OutW = OutH = 0;
  Described = StreamInfo{};
  Indexed = false;
  Index = detail::FrameIndex{};
  Cursor = {};
  Undrained = {};
  ReadsOn = false;
  DrainAfter = -1;
  PacketPending = SourceEnded = Drained = false;
  SeekByPresentation = true;
}

// ---- The index ---------------------------------------------------------------------

void FrameReader::Impl::EnsureIndex() {
  RequireOpen();
  if (Indexed) return;
  // Packets only, from the start: nothing is decoded.
  if (Cursor.valid || PacketPending) Fail(kTrapped, "the index must be read before decoding");
  std::vector<detail::PacketRecord> packets;
  int r = 0;
  for (;;) {
    r = av_read_frame(pFormatCtx.get(), pPacket.get());
    if (r < 0) break;
    if (pPacket->stream_index == StreamIndex)
      packets.push_back({pPacket->pts, pPacket->dts, (pPacket->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(pPacket.get());
  }
  SourceEnded = true;  // the next read seeks
  // A file cut short ends its index where its packets end, as a full decode ends
  // its pictures there; only a file with no video packet at all has no index.
  if (packets.empty())
    Fail(kIndexFailed, "no video packet could be read: " + detail::FfmpegErrorText(r));
  Index = detail::FrameIndex::Build(packets, Stream()->codecpar->video_delay);
  Indexed = true;
  Described.FrameCount = Index.Count();
}

void FrameReader::Impl::CheckNumber(std::int64_t n) const {
  if (n < 0 || n >= Index.Count())
    Fail(kPictureOutOfRange, "picture " + std::to_string(n) + " is out of range (the file has " +
                                 std::to_string(Index.Count()) + ")");
}

std::int64_t FrameReader::Impl::NumberAt(double seconds, TimeRule rule) {
  if (!std::isfinite(seconds)) Fail(kInvalidTime);
  EnsureIndex();
  std::int64_t n = -1;
  if (rule == TimeRule::ShownAt) {
    n = Index.LastAtOrBefore(seconds, Tick());
    if (n < 0)
      Fail(kPictureOutOfRange,
           "no picture is shown at " + std::to_string(seconds) + " s (the first is at " +
               std::to_string(static_cast<double>(Index.Ticks(0)) * Tick()) + " s)");
  } else if (rule == TimeRule::FirstAtOrAfter) {
    // Truncated toward zero to a whole tick, as the player's seek.
    const double ticks = seconds / Tick();
    constexpr double kLimit = 4.0e18;
    const std::int64_t target = static_cast<std::int64_t>(std::clamp(ticks, -kLimit, kLimit));
    n = Index.FirstAtOrAfterTicks(target);
    if (n >= Index.Count())
      Fail(kPictureOutOfRange, "no picture at or after " + std::to_string(seconds) + " s");
  } else {
    Fail(kInvalidArgument, "unknown time rule");
  }
  return n;
}

// ---- Decoding ------------------------------------------------------------------------

double FrameReader::Impl::SeekCostPackets() const {
  // A seek empties the decoder: with frame threads as many packets as there are
  // threads go in again before its first picture comes out, a wait decoding on
  // never has. Without it, a batch spread over a clip would seek at every key it
  // crosses, a few packets past the last picture.
  const double refill =
      (pCodecCtx->active_thread_type & FF_THREAD_FRAME) ? pCodecCtx->thread_count : 0;
  if (Seeks == 0 || PacketsDecoded == 0) return kDefaultSeekCostPackets + refill;
  const double per_packet = DecodeSeconds / static_cast<double>(PacketsDecoded);
  return refill + (per_packet > 0 ? (SeekSeconds / Seeks) / per_packet : kDefaultSeekCostPackets);
}

// Positions the demuxer at the key packet (the next packet read is it) and
// flushes the decoder.
void FrameReader::Impl::SeekToKey(std::int32_t key_ordinal) {
  const auto start = Clock::now();
  const auto& key = Index.Keys()[static_cast<std::size_t>(key_ordinal)];
  avcodec_flush_buffers(pCodecCtx.get());
  if (PacketPending) av_packet_unref(pPacket.get());
  PacketPending = SourceEnded = Drained = false;
  Cursor = {};
  bool found = false;
  // First at the key's presentation time (see SeekByPresentation), then at its
  // decode time and further back.
  if (SeekByPresentation && key.pts != detail::kNoTimestamp &&
      !(pFormatCtx->iformat->flags & AVFMT_NOTIMESTAMPS)) {
    found = SeekAndFind(key.pts, key);
    if (!found) SeekByPresentation = false;
  }
  const std::int64_t at = PacketTime(key.pts, key.dts);
  if (!found && at != detail::kNoTimestamp && !(pFormatCtx->iformat->flags & AVFMT_NOTIMESTAMPS)) {
    const double tick = Tick();
    const std::int64_t first = PacketTime(Index.Keys()[0].pts, Index.Keys()[0].dts);
    double back = 0.0;
    for (int attempt = 0; attempt < kMaxSeekAttempts && !found; ++attempt) {
      const auto target = static_cast<std::int64_t>(static_cast<double>(at) - back / tick);
      found = SeekAndFind(target, key);
      if (target <= first) break;  // as far back as the stream goes: read from its start
      back = back == 0.0 ? kFirstBackoffSeconds : back * 2;
    }
  }
  if (!found) ReadFromStart(key.decode_pos);
  Cursor = {true, key.decode_pos, key.picture - 1};
  Floor = Index.FromDecodeTimes() ? detail::kNoTimestamp : key.pts;
  Identified = false;
  SeekSeconds += ElapsedSeconds(start);
  ++Seeks;
}

// One demuxer seek to `target` ticks or before, then packets read up to the key.
// False when the demuxer failed or landed after the key.
bool FrameReader::Impl::SeekAndFind(std::int64_t target, const detail::FrameIndex::Key& key) {
  if (av_seek_frame(pFormatCtx.get(), StreamIndex, target, AVSEEK_FLAG_BACKWARD) < 0) return false;
  const std::int64_t key_time = PacketTime(key.pts, key.dts);
  for (;;) {
    if (av_read_frame(pFormatCtx.get(), pPacket.get()) < 0) return false;
    if (pPacket->stream_index != StreamIndex) {
      av_packet_unref(pPacket.get());
      continue;
    }
    const std::int64_t t = PacketTime(pPacket->pts, pPacket->dts);
    // Right after a seek a demuxer may not know a packet's decode time yet
    // (Matroska with B-frames): the key is then told by its presentation time.
    const bool dts_matches = pPacket->dts == key.dts ||
                             (pPacket->dts == AV_NOPTS_VALUE && key.pts != detail::kNoTimestamp);
    if ((pPacket->flags & AV_PKT_FLAG_KEY) && pPacket->pts == key.pts && dts_matches) {
      PacketPending = true;  // the key itself is the first packet sent
      return true;
    }
    av_packet_unref(pPacket.get());
    if (t == detail::kNoTimestamp || t > key_time) return false;  // landed after it
  }
}

// The fallback for a demuxer whose seek cannot be trusted: from the first packet,
// counting.
void FrameReader::Impl::ReadFromStart(std::int64_t packets) {
  const auto& first = Index.Keys()[0];
  int r = -1;
  if (const std::int64_t t = PacketTime(first.pts, first.dts); t != detail::kNoTimestamp)
    r = av_seek_frame(pFormatCtx.get(), StreamIndex, t, AVSEEK_FLAG_BACKWARD);
  if (r < 0)
    r = avformat_seek_file(pFormatCtx.get(), -1, std::numeric_limits<std::int64_t>::min(), 0, 0, 0);
  if (r < 0) r = av_seek_frame(pFormatCtx.get(), -1, 0, AVSEEK_FLAG_BYTE);
  if (r < 0) Fail(kDecodeFailed, "the file cannot be rewound: " + detail::FfmpegErrorText(r));
  std::int64_t seen = 0;
  for (;;) {
    if (const int rr = av_read_frame(pFormatCtx.get(), pPacket.get()); rr < 0)
      Fail(kDecodeFailed,
           "the file's packets ended before the key packet: " + detail::FfmpegErrorText(rr));
    if (pPacket->stream_index != StreamIndex) {
      av_packet_unref(pPacket.get());
      continue;
    }
    if (seen == 0 && (pPacket->pts != first.pts || pPacket->dts != first.dts))
      Fail(kDecodeFailed, "the file does not rewind to its first packet");
    if (seen++ == packets) {
      PacketPending = true;
      return;
    }
    av_packet_unref(pPacket.get());
  }
}

// The next picture the decoder puts out, identified; false at the end of the stream.
bool FrameReader::Impl::NextPicture(std::int64_t* picture) {
  for (;;) {
    const int r = avcodec_receive_frame(pCodecCtx.get(), pFrameInput.get());
    if (r == 0) {
      const std::int64_t ts = pFrameInput->best_effort_timestamp;
      if (Floor != detail::kNoTimestamp && ts != AV_NOPTS_VALUE && ts < Floor) {
        av_frame_unref(pFrameInput.get());  // a leading picture of the start key
        continue;
      }
      std::int64_t n = -1;
      if (!Index.FromDecodeTimes()) {
        // Each picture carries its own presentation time.
        n = ts == AV_NOPTS_VALUE ? -1 : Index.PictureAtTicks(ts, Cursor.last_picture);
      } else if (!Identified) {
        // Timed by decode times: the stamp is that of the packet whose sending made
        // the picture come out, which frame threads shift at the end of the stream
        // (the drain's pictures have none). The first picture after a seek is found
        // by its stamp (or is the key's own); the ones after it follow in order.
        n = ts == AV_NOPTS_VALUE ? -1 : Index.PictureAtTicks(ts, Cursor.last_picture);
        if (n < 0) n = Cursor.last_picture + 1;
      }
      // No time, or one the index does not know: the picture after the last one.
      if (n < 0) n = Cursor.last_picture + 1;
      Identified = true;
      Cursor.last_picture = n;
      *picture = n;
      return true;
    }
    if (r == AVERROR_EOF) return false;
    if (r != AVERROR(EAGAIN)) continue;  // one picture failed; the next packet goes on
    // Input wanted.
    if (!PacketPending) {
      if (SourceEnded || (DrainAfter >= 0 && Cursor.next_packet > DrainAfter)) {
        if (Drained) return false;
        Drained = true;
        avcodec_send_packet(pCodecCtx.get(), nullptr);
        continue;
      }
      for (;;) {
        if (av_read_frame(pFormatCtx.get(), pPacket.get()) < 0) {
          SourceEnded = true;
          break;
        }
        if (pPacket->stream_index == StreamIndex) {
          PacketPending = true;
          break;
        }
        av_packet_unref(pPacket.get());
      }
      if (!PacketPending) continue;
    }
    // A picture shown before the target that no other picture refers to need not
    // be decoded at all: the decoder drops it (a B-frame, typically two of three
    // packets on the way to a random picture). Only where pictures are known by
    // their own times, so one never decoded cannot shift the ones after it.
    pCodecCtx->skip_frame = SkipBelow != detail::kNoTimestamp && pPacket->pts != AV_NOPTS_VALUE &&
                                    pPacket->pts < SkipBelow
                                ? AVDISCARD_NONREF
                                : AVDISCARD_DEFAULT;
    const int s = avcodec_send_packet(pCodecCtx.get(), pPacket.get());
    if (s == AVERROR(EAGAIN)) continue;  // receive first, then send the same packet again
    // Taken, or refused as invalid (dropped): either way it is spent.
    av_packet_unref(pPacket.get());
    PacketPending = false;
    ++Cursor.next_packet;
    ++PacketsDecoded;
  }
}

// Decodes on until `picture` comes out (it is then in pFrameInput). False when a
// later picture, or the end, came first.
bool FrameReader::Impl::Reach(std::int64_t picture) {
  const auto start = Clock::now();
  SkipBelow = Index.FromDecodeTimes() ? detail::kNoTimestamp : Index.Ticks(picture);
  bool reached = false;
  std::int64_t n = -1;
  while (NextPicture(&n)) {
    if (n == picture) {
      reached = true;
      break;
    }
    av_frame_unref(pFrameInput.get());
    if (n > picture) break;
  }
  DecodeSeconds += ElapsedSeconds(start);
  return reached;
}

// Converts the decoded picture into dst, one of the caller's pictures, with `room`
// bytes of the caller's buffer behind it (`caller` describes the caller's whole
// buffer to libswscale).
//
// libswscale stores whole blocks of 16 pixels, so at a width that is no multiple
// of 16 each row is written a little past its end: into the next row, written
// after it, and behind the last row into whatever follows the picture. The
// player's buffer keeps a margin for it (core/PicturePadding.h); here the bytes
// behind the picture are the next picture of the batch (perhaps converted
// already: pictures are converted in file order, not in the caller's) or the
// caller's spare bytes, so they are put back as they were. Where the caller's
// buffer ends behind the picture, it is converted into padded rows and copied in
// (a second pass over every byte: kReadSpareBytes avoids it).
void FrameReader::Impl::Convert(std::uint8_t* dst, std::size_t room, AVFrame* caller) {
  static_assert(kReadSpareBytes >= detail::kPictureTailPadding);
  const AVFrame* f = pFrameInput.get();
  const int row = OutW * detail::BytesPerPixel(Conversion.format);
  const bool overruns = !detail::WritesWithinRows(OutW);
  if (!overruns || room >= detail::kPictureTailPadding) {
    std::array<std::uint8_t, detail::kPictureTailPadding> behind;
    std::uint8_t* end = dst + PictureBytes();
    if (overruns) std::memcpy(behind.data(), end, behind.size());
    caller->data[0] = dst;
    caller->linesize[0] = row;
    const bool converted = pConvertCtx.Convert(f, caller);
    if (overruns) std::memcpy(end, behind.data(), behind.size());
    if (!converted) Fail(kDecodeFailed, "the picture cannot be converted");
    return;
  }
  if (!pFrameOutput) {
    pFrameOutput = detail::AllocatePaddedPicture(OutW, OutH, Conversion.format);
    detail::RequireAllocated(pFrameOutput);
  }
  if (!pConvertCtx.Convert(f, pFrameOutput.get()))
    Fail(kDecodeFailed, "the picture cannot be converted");
  av_image_copy_plane(dst, row, pFrameOutput->data[0], pFrameOutput->linesize[0], row, OutH);
}

// Whether this call ends with a drain (see DrainAfter), given its plan and its
// first picture.
bool FrameReader::Impl::DrainEnds(const std::vector<detail::PlanStep>& plan, std::int64_t first) {
  bool drain_cost_a_seek = false;
  if (Undrained.valid) {
    // The last call drained: had it not, would this one have decoded on?
    drain_cost_a_seek =
        detail::PlanBatch(Index, {first}, Undrained, SeekCostPackets()).front().seek_key < 0;
    Undrained = {};
  }
  if (drain_cost_a_seek)
    ReadsOn = true;  // the caller reads on: keep the decoder going
  else if (plan.front().seek_key >= 0)
    ReadsOn = false;  // a jump: the caller reads here and there
  // Where pictures are known only by decode order, the drain's pictures carry no
  // time: such files are never drained early.
  return !ReadsOn && !Index.FromDecodeTimes();
}

void FrameReader::Impl::ReadPictures(const std::int64_t* numbers, std::size_t count,
                                     std::uint8_t* dst, std::size_t size) {
  // The distinct pictures in file order, each with the slots that want it.
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return numbers[a] < numbers[b]; });
  std::vector<std::int64_t> pictures;
  pictures.reserve(count);
  for (const std::size_t i : order)
    if (pictures.empty() || pictures.back() != numbers[i]) pictures.push_back(numbers[i]);
  const std::size_t bytes = PictureBytes();
  const auto plan = detail::PlanBatch(Index, pictures, Cursor, SeekCostPackets());
  const bool drain = DrainEnds(plan, pictures.front());
  DrainAfter = -1;
  // The caller's buffer as a frame for the converter's threaded path; the
  // reference it holds does not own the memory.
  FramePtr caller(av_frame_alloc());
  detail::RequireAllocated(caller);
  caller->buf[0] = av_buffer_create(
      dst, size, [](void*, std::uint8_t*) {}, nullptr, 0);
  detail::RequireAllocated(caller->buf[0]);
  caller->format = Conversion.format;
  caller->width = OutW;
  caller->height = OutH;
  std::size_t next_slot = 0;
  for (const detail::PlanStep& step : plan) {
    if (drain && &step == &plan.back()) DrainAfter = Index.DecodePosition(step.picture);
    bool reached = false;
    if (step.seek_key < 0) reached = Reach(step.picture);
    // From its key, and from keys further back when the index could not tell that
    // the picture leads its key.
    for (int retry = 0; !reached && retry <= kMaxKeyRetries; ++retry) {
      const std::int32_t key =
          (step.seek_key < 0 ? Index.StartKey(step.picture) : step.seek_key) - retry;
      if (key < 0) break;
      SeekToKey(key);
      reached = Reach(step.picture);
    }
    if (!reached) {
      Cursor.valid = false;
      Fail(kDecodeFailed, "picture " + std::to_string(step.picture) + " was not decoded");
    }
    std::uint8_t* first = nullptr;
    while (next_slot < count && numbers[order[next_slot]] == step.picture) {
      std::uint8_t* slot = dst + order[next_slot] * bytes;
      if (!first) {
        Convert(slot, size - (order[next_slot] + 1) * bytes, caller.get());
        first = slot;
      } else {
        std::memcpy(slot, first, bytes);
      }
      ++next_slot;
    }
    av_frame_unref(pFrameInput.get());
  }
  if (DrainAfter >= 0 && Drained) {
    // Decoding on needs a seek now; remember where it would have gone on from.
    Undrained = Cursor;
    Cursor.valid = false;
  }
  DrainAfter = -1;
}

// ---- The public methods -----------------------------------------------------------

FrameReader::FrameReader() : d_(std::make_unique<Impl>()) {}
FrameReader::~FrameReader() {
  d_->Bounds.Abandon();
  std::lock_guard lock(d_->Mutex);
  d_->Close();
}

int FrameReader::Open(const char* file, int width, int height) {
  return d_->Guard("Open", [&] {
    d_->Open(file, width, height);
    return kOk;
  });
}

int FrameReader::Close() {
  return d_->Guard("Close", [&] {
    d_->Close();
    return kOk;
  });
}

int FrameReader::Info(StreamInfo* info) {
  return d_->Guard("Info", [&] {
    if (!info) Fail(kInvalidArgument, "no StreamInfo given (nullptr)");
    d_->RequireOpen();
    *info = d_->Described;
    return kOk;
  });
}

std::int64_t FrameReader::PictureCount() {
  return d_->Guard("PictureCount", [&] {
    d_->EnsureIndex();
    return d_->Index.Count();
  });
}

int FrameReader::PictureTimes(std::vector<double>* times) {
  return d_->Guard("PictureTimes", [&] {
    if (!times) Fail(kInvalidArgument, "no vector given (nullptr)");
    d_->EnsureIndex();
    const double tick = d_->Tick();
    times->resize(static_cast<std::size_t>(d_->Index.Count()));
    for (std::int64_t n = 0; n < d_->Index.Count(); ++n)
      (*times)[static_cast<std::size_t>(n)] = static_cast<double>(d_->Index.Ticks(n)) * tick;
    return kOk;
  });
}

int FrameReader::KeyPictures(std::vector<std::int64_t>* numbers) {
  return d_->Guard("KeyPictures", [&] {
    if (!numbers) Fail(kInvalidArgument, "no vector given (nullptr)");
    d_->EnsureIndex();
    numbers->clear();
    for (const auto& k : d_->Index.Keys())
      if (numbers->empty() || numbers->back() < k.picture) numbers->push_back(k.picture);
    return kOk;
  });
}

std::size_t FrameReader::PictureBytes() {
  std::lock_guard lock(d_->Mutex);
  return d_->IsOpen() ? d_->PictureBytes() : 0;
}

int FrameReader::SetOutputFormat(OutputFormat format) {
  return d_->Guard("SetOutputFormat", [&] {
    AVPixelFormat pixels = AV_PIX_FMT_NONE;
    if (!detail::PixelFormatOf(format, &pixels))
      Fail(kInvalidArgument, "unknown output format " + std::to_string(static_cast<int>(format)));
    d_->Conversion.format = pixels;
    if (d_->IsOpen()) d_->ApplyConversion();
    return kOk;
  });
}

int FrameReader::SetScaler(Scaler scaler) {
  return d_->Guard("SetScaler", [&] {
    int flag = 0;
    if (!detail::ScalerFlagOf(scaler, &flag))
      Fail(kInvalidArgument, "unknown scaler " + std::to_string(static_cast<int>(scaler)));
    d_->Conversion.scaler = flag;
    if (d_->IsOpen()) d_->ApplyConversion();
    return kOk;
  });
}

int FrameReader::GetPictureLayout(PictureLayout* layout) {
  return d_->Guard("GetPictureLayout", [&] {
    if (!layout) Fail(kInvalidArgument, "no PictureLayout given (nullptr)");
    d_->RequireOpen();
    layout->Format = detail::OutputFormatOf(d_->Conversion.format);
    layout->Width = d_->OutW;
    layout->Height = d_->OutH;
    layout->BytesPerPixel = detail::BytesPerPixel(d_->Conversion.format);
    layout->Stride = layout->Width * layout->BytesPerPixel;
    layout->Bytes = d_->PictureBytes();
    return kOk;
  });
}

int FrameReader::NumberAt(double seconds, TimeRule rule, std::int64_t* number) {
  return d_->Guard("NumberAt", [&] {
    if (!number) Fail(kInvalidArgument, "no number given (nullptr)");
    *number = d_->NumberAt(seconds, rule);
    return kOk;
  });
}

namespace {
void CheckBuffer(const std::uint8_t* dst, std::size_t size, std::size_t need) {
  if (!dst) Fail(kInvalidArgument, "no buffer given (nullptr)");
  if (size < need)
    Fail(kBufferTooSmall, "the buffer holds " + std::to_string(size) + " bytes, " +
                              std::to_string(need) + " needed");
}
}  // namespace

int FrameReader::Read(std::int64_t number, std::uint8_t* dst, std::size_t size) {
  return d_->Guard("Read", [&] {
    d_->EnsureIndex();
    d_->CheckNumber(number);
    CheckBuffer(dst, size, d_->PictureBytes());
    d_->ReadPictures(&number, 1, dst, size);
    return kOk;
  });
}

int FrameReader::ReadAt(double seconds, std::uint8_t* dst, std::size_t size, TimeRule rule,
                        std::int64_t* number) {
  return d_->Guard("ReadAt", [&] {
    const std::int64_t n = d_->NumberAt(seconds, rule);
    CheckBuffer(dst, size, d_->PictureBytes());
    d_->ReadPictures(&n, 1, dst, size);
    if (number) *number = n;
    return kOk;
  });
}

int FrameReader::ReadBatch(const std::int64_t* numbers, std::size_t count, std::uint8_t* dst,
                           std::size_t size) {
  return d_->Guard("ReadBatch", [&] {
    d_->EnsureIndex();
    if (count == 0) return kOk;
    if (!numbers) Fail(kInvalidArgument, "no numbers given (nullptr)");
    for (std::size_t i = 0; i < count; ++i) d_->CheckNumber(numbers[i]);
    const std::size_t bytes = d_->PictureBytes();
    if (count > std::numeric_limits<std::size_t>::max() / bytes)
      Fail(kBufferTooSmall, "the batch is larger than any buffer");
    CheckBuffer(dst, size, count * bytes);
    d_->ReadPictures(numbers, count, dst, size);
    return kOk;
  });
}

int FrameReader::SetTlsCaFile(const char* path) {
  return d_->Guard("SetTlsCaFile", [&] {
    // Checked here, where the caller can be told; FFmpeg would only fail the handshake.
    if (path && *path && ::access(path, R_OK) != 0)
      Fail(kInvalidArgument,
           std::string("cannot read the CA file: ") + std::strerror(errno) + " (" + path + ")");
    d_->Tls.SetCaFile(path ? path : "");
    return kOk;
  });
}

std::string FrameReader::GetLastFailureText() {
  std::lock_guard lock(d_->Mutex);
  return d_->LastFailure;
}

}  // namespace Talvix
