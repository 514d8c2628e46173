/*
 * Times FrameReader against direct libav code on the same generated H.264 clips and prints the
 * results as a Markdown table. RunReaderRows first makes the clips, then in each round opens a
 * fresh reader, a SeekLoop and a ChainFloor on one clip and gives them the same seeded picture
 * numbers. A further pair of rows opens many short files from several threads. Each timing adds
 * one entry per round to its own vector, so entries with the same index belong to the same round,
 * which MedianRatio relies on. SeekLoop and ChainFloor must be opened successfully before they are
 * asked for pictures.
 */
#include "ReaderRows.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "FrameReader.h"

namespace talvix_bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPictures = 100;
// Must be at least 2, because the spread batch divides by kBatch - 1, and no larger than the
// clip's picture count, because the consecutive batch starts somewhere in 0 to count - kBatch.
constexpr int kBatch = 64;
// The many-files row: this many short files, one clip of kClip consecutive
// pictures from each, read from kFileThreads threads.
constexpr int kFiles = 1000;
constexpr int kClip = 16;
constexpr int kFileThreads = 8;
// Must match the rate=30 that MakeFiles passes to ffmpeg: the direct loop turns picture numbers
// into timestamps with it instead of reading them from the file.
constexpr int kClipRate = 30;

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The loop a libav user writes: seek to the key frame at or before the target's
// time, decode forward to the target, convert it (BGR24, bicubic).
// The contenders' conversion: bicubic, at the picture's own size, into `bgr`.
void ConvertToBgr(const AVFrame* frame, SwsContext*& sws, std::vector<std::uint8_t>& bgr) {
  // The context is kept while size and format stay the same and replaced when they change, so the
  // pointer is passed by reference and the caller frees the last one.
  sws = sws_getCachedContext(sws, frame->width, frame->height,
                             static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                             AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  std::uint8_t* dst[1] = {bgr.data()};
  // Rows are packed without padding, so a 1920 wide picture takes 5760 bytes per row. `bgr` must
  // already hold width * height * 3 bytes, since nothing here resizes it.
  const int stride[1] = {frame->width * 3};
  sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
}

// Owns its libav objects through raw pointers, so it must not be copied: both copies would free
// them. The destructor also works after an Open that failed halfway, because these free functions
// accept null pointers.
struct SeekLoop {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  SwsContext* sws = nullptr;
  std::vector<std::uint8_t> bgr;
  int stream = -1;

  bool Open(const std::string& path) {
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(fmt, nullptr) < 0) return false;
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return false;
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar);
    // Zero lets libavcodec choose the number of threads. With frame threads a picture may come out
    // several packets after its own was sent, which is why the loops below keep feeding packets
    // until the wanted picture appears.
    dec->thread_count = 0;
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(dec, codec, nullptr) < 0) return false;
    // The size of one packed BGR24 picture. Span also uses it as the distance between pictures in
    // its output, so it must be set before Span runs.
    bgr.resize(static_cast<std::size_t>(dec->width) * dec->height * 3);
    return true;
  }
  ~SeekLoop() {
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
  bool Fetch(std::int64_t pts) {
    if (av_seek_frame(fmt, stream, pts, AVSEEK_FLAG_BACKWARD) < 0) return false;
    // After a seek the decoder still holds pictures and references from the old position. Flushing
    // drops them, and also ends the draining state that Span leaves behind, in which no new packet
    // would be accepted.
    avcodec_flush_buffers(dec);
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == stream) avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      // Taking every ready picture makes room for the next packet. Pictures come out in display
      // order even though packets arrive in decode order, so the first one at or after `pts` is
      // the one to convert.
      while (avcodec_receive_frame(dec, frame) == 0) {
        if (frame->best_effort_timestamp >= pts) {
          ConvertToBgr(frame, sws, bgr);
          av_frame_unref(frame);
          return true;
        }
        av_frame_unref(frame);
      }
    }
    return false;
  }
  // A plain sequential decode of a span: one seek to the key frame before the
  // first wanted time, then every picture decoded on to the last one, the wanted
  // ones (ascending times) converted into dst one after the other.
  bool Span(const std::vector<std::int64_t>& wanted, std::uint8_t* dst) {
    // `wanted` must not be empty, and its times must be strictly ascending, because one decoded
    // picture fills at most one slot.
    if (av_seek_frame(fmt, stream, wanted.front(), AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(dec);
    const std::size_t bytes = bgr.size();
    // Serves both as the position in `wanted` and as the output slot, so the picture for wanted[2]
    // is written at dst + 2 * bytes.
    std::size_t next = 0;
    auto take = [&]() {
      while (next < wanted.size() && frame->best_effort_timestamp > wanted[next]) ++next;
      // Pictures that lie between two wanted times are decoded, since later ones may refer to
      // them, but are dropped without the cost of a conversion.
      if (next < wanted.size() && frame->best_effort_timestamp == wanted[next]) {
        sws = sws_getCachedContext(
            sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
            frame->width, frame->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
        std::uint8_t* out[1] = {dst + next * bytes};
        const int stride[1] = {frame->width * 3};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, out, stride);
        ++next;
      }
      av_frame_unref(frame);
    };
    while (next < wanted.size() && av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == stream) avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      while (next < wanted.size() && avcodec_receive_frame(dec, frame) == 0) take();
    }
    // A null packet starts draining, which releases the last pictures still held back for
    // reordering or by frame threads. The decoder takes no further packets until the next flush,
    // which Fetch and Span both do first.
    avcodec_send_packet(dec, nullptr);
    while (next < wanted.size() && avcodec_receive_frame(dec, frame) == 0) take();
    return next == wanted.size();
  }
};

// The floor of a random read on this decoder: the chain of pictures a picture
// needs, decoded from packets already in memory (no demuxing, no seek). From the
// key, every packet up to the target's is sent, those shown before the target
// that nothing refers to dropped by the decoder (AVDISCARD_NONREF), then the
// decoder is drained and the target converted (BGR24, bicubic). What is left of
// a read's time beside it is the reader's own (seeking, reading packets).
struct ChainFloor {
  struct Packet {
    AVPacket* packet;
    bool key;
  };
  std::vector<Packet> packets;  // in decode order
  AVCodecContext* dec = nullptr;
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  std::vector<std::uint8_t> bgr;

  bool Open(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
    const int stream = ok ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    if (stream >= 0) {
      const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
      dec = avcodec_alloc_context3(codec);
      avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar);
      dec->pkt_timebase = fmt->streams[stream]->time_base;
      dec->thread_count = 0;
      dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
      ok = avcodec_open2(dec, codec, nullptr) >= 0;
      AVPacket* pkt = av_packet_alloc();
      while (ok && av_read_frame(fmt, pkt) >= 0) {
        // The clone holds its own reference to the data, so it outlives the unref below and the
        // closing of the file. The destructor frees it.
        if (pkt->stream_index == stream)
          packets.push_back({av_packet_clone(pkt), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
      }
      av_packet_free(&pkt);
      bgr.resize(static_cast<std::size_t>(dec->width) * dec->height * 3);
    }
    avformat_close_input(&fmt);
    return ok && stream >= 0 && !packets.empty();
  }
  ~ChainFloor() {
    for (auto& p : packets) av_packet_free(&p.packet);
    sws_freeContext(sws);
    av_frame_free(&frame);
    avcodec_free_context(&dec);
  }
  // Wants a packet with exactly this timestamp, unlike SeekLoop::Fetch, which accepts the first
  // picture at or after it.
  bool Fetch(std::int64_t pts) {
    std::size_t at = packets.size();
    for (std::size_t i = 0; i < packets.size() && at == packets.size(); ++i)
      if (packets[i].packet->pts == pts) at = i;
    if (at == packets.size()) return false;
    std::size_t key = 0;
    // Keeps the last usable key up to the target in decode order. The timestamp test matters where
    // pictures stored after a key are shown before it: with keys at 0 and 60 and a target at 58
    // stored after the second, key 60 is rejected and decoding starts at 0.
    for (std::size_t i = 0; i <= at; ++i)
      if (packets[i].key && packets[i].packet->pts <= pts) key = i;
    avcodec_flush_buffers(dec);
    auto take = [&]() {
      while (avcodec_receive_frame(dec, frame) == 0) {
        // Read before the unref below, which resets the frame's fields.
        const bool hit = frame->best_effort_timestamp == pts;
        if (hit) {
          ConvertToBgr(frame, sws, bgr);
        }
        av_frame_unref(frame);
        if (hit) return true;
      }
      return false;
    };
    for (std::size_t i = key; i <= at; ++i) {
      AVPacket* p = packets[i].packet;
      // Chosen per packet. For decode order 0, 3, 1, 2 and target 2, packet 0 is kept because
      // others refer to it, 3 is decoded in full because it is not earlier than the target, and 1
      // is dropped if nothing refers to it. The target itself never gets the discard setting.
      dec->skip_frame = p->pts < pts ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      avcodec_send_packet(dec, p);
      if (take()) return true;
    }
    // Frame threads or reordering may still hold the target after its packet was sent; draining
    // brings it out.
    avcodec_send_packet(dec, nullptr);
    return take();
  }
};

// Takes its own copy to sort and needs at least one value. For an even count it returns the upper
// of the two middle values: index 2 of 4.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Per round the contender's time over the reader's, then their median.
double MedianRatio(const std::vector<double>& slow, const std::vector<double>& fast) {
  std::vector<double> r;
  for (std::size_t i = 0; i < fast.size(); ++i) r.push_back(slow[i] / fast[i]);
  return Median(r);
}

bool MakeClip(const std::string& path, const std::string& args) {
  // An existing file is reused whatever `args` says, so changed encoding options need a new file
  // name to take effect.
  if (std::filesystem::exists(path)) return true;
  // ffmpeg writes to a side file that is renamed only on success, so an interrupted encode never
  // passes for a finished clip. The side name still ends in .mp4, from which ffmpeg picks the
  // container.
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error " + args + " '" + path +
                          ".part.mp4' && mv '" + path + ".part.mp4' '" + path + "'";
  if (std::system(cmd.c_str()) == 0) return true;
  std::fprintf(stderr, "talvix-bench: cannot make %s\n", path.c_str());
  return false;
}

// Where file i's clip starts (seeded, the same for both sides).
std::int64_t ClipStart(int file, std::int64_t pictures) {
  std::mt19937 rng(static_cast<unsigned>(file) * 2654435761u + 26);
  // Both bounds are inclusive: with 120 pictures the start lies in 0 to 104, and a clip from 104
  // ends at picture 119, the last. `pictures` must be at least kClip.
  return std::uniform_int_distribution<std::int64_t>(0, pictures - kClip)(rng);
}

// Every file's clip, kFileThreads threads taking the next file until none is left;
// `clip` reads one file's into a buffer of its thread. False when a clip failed.
template <class ReadClip>
bool AllClips(const std::vector<std::string>& files, ReadClip clip) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kFileThreads; ++t)
    threads.emplace_back([&] {
      std::vector<std::uint8_t> buffer;
      // The atomic increment hands each index to exactly one thread. A failed clip only clears
      // `ok`; the remaining files are still read. `clip` runs on several threads at once, so what
      // it captures must allow that.
      for (int i = next++; i < static_cast<int>(files.size()); i = next++)
        if (!clip(i, files[static_cast<std::size_t>(i)], buffer)) ok = false;
    });
  for (auto& t : threads) t.join();
  return ok;
}

// kFiles names of one short 480p clip (hard links, made once), and its pictures.
bool MakeFiles(const std::string& media, std::vector<std::string>* files, std::int64_t* pictures) {
  namespace fs = std::filesystem;
  const std::string one = (fs::path(media) / "reader-h264-480p30-4s.mp4").string();
  if (!MakeClip(
          one,
          "-f lavfi -i testsrc2=size=854x480:rate=30:duration=4 -c:v libx264 -preset veryfast "
          "-pix_fmt yuv420p -bf 2 -g 60"))
    return false;
  const fs::path dir = fs::path(media) / "reader-files";
  fs::create_directories(dir);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "clip-%04d.mp4", i);
    const fs::path p = dir / name;
    std::error_code ec;
    // `ec` stays clear when the name already exists, so a later run reuses the links made before.
    if (!fs::exists(p)) fs::create_hard_link(one, p, ec);
    if (ec) {
      std::fprintf(stderr, "talvix-bench: cannot link %s: %s\n", p.c_str(), ec.message().c_str());
      return false;
    }
    files->push_back(p.string());
  }
  Talvix::FrameReader r;
  if (r.Open(one.c_str()) != 0) return false;
  *pictures = r.PictureCount();
  return *pictures > kClip;
}

}  // namespace

int RunReaderRows(const std::string& media, int rounds) {
  namespace fs = std::filesystem;
  fs::create_directories(media);
  const std::string clip = (fs::path(media) / "reader-h264-1080p30-key2s-20s.mp4").string();
  // At 30 pictures a second for 20 s this gives 600 pictures. The equal -g and -keyint_min, with
  // scene cut detection off, keep key frames exactly 60 pictures apart.
  if (!MakeClip(
          clip,
          "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 -c:v libx264 -preset veryfast "
          "-pix_fmt yuv420p -bf 2 -g 60 -keyint_min 60 -sc_threshold 0"))
    return 1;
  std::vector<std::string> files;
  std::int64_t file_pictures = 0;
  if (!MakeFiles(media, &files, &file_pictures)) return 1;
  std::vector<double> index_s, reader_s, loop_s, chain_s, spread_s, spread_seq_s, run_s, run_seq_s,
      files_s, files_loop_s;
  std::int64_t count = 0;
  double span = 0;
  for (int round = 0; round < rounds; ++round) {
    Talvix::FrameReader r;
    if (r.Open(clip.c_str()) != 0) {
      std::fprintf(stderr, "talvix-bench: %s\n", r.GetLastFailureText().c_str());
      return 1;
    }
    // Opening is left out of this time. PictureCount is the first query on the fresh reader, and
    // its time alone becomes the index row.
    auto t0 = Clock::now();
    count = r.PictureCount();
    index_s.push_back(Seconds(t0));
    std::vector<double> times;
    r.PictureTimes(&times);
    // Times mark where pictures start, so the last picture's own duration is added: for 600
    // pictures, 599/30 + 1/30 = 20 s.
    span = times.back() - times.front() + 1.0 / 30;
    // The fixed seed gives every round the same pictures, so rounds can be compared.
    std::mt19937 rng(26);
    std::uniform_int_distribution<std::int64_t> pick(0, count - 1);
    std::vector<std::int64_t> numbers(kPictures);
    for (auto& n : numbers) n = pick(rng);
    // The batches: 64 pictures spread evenly over the clip, and 64 consecutive ones
    // from a seeded start.
    std::vector<std::int64_t> spread, run;
    // Both ends are included: with 600 pictures the step is 599/63, about 9.51, giving 0, 10, 19
    // and so on up to 599.
    for (int i = 0; i < kBatch; ++i)
      spread.push_back(std::llround(i * static_cast<double>(count - 1) / (kBatch - 1)));
    const std::int64_t start = std::uniform_int_distribution<std::int64_t>(0, count - kBatch)(rng);
    for (int i = 0; i < kBatch; ++i) run.push_back(start + i);
    std::vector<std::uint8_t> px(r.PictureBytes());
    // Shared by ReadBatch and Span. Span places pictures loop.bgr.size() bytes apart, so
    // PictureBytes must not be smaller than that.
    std::vector<std::uint8_t> batch(r.PictureBytes() * kBatch);
    SeekLoop loop;
    if (!loop.Open(clip)) return 1;
    ChainFloor chain;
    if (!chain.Open(clip)) return 1;
    const AVRational tb = loop.fmt->streams[loop.stream]->time_base;
    // Rounding matters because Span and ChainFloor compare timestamps for equality. With a time
    // base of 1/15360, picture 1 at 0.0333 s may compute as 511.999, which must become 512 and not
    // 511.
    auto pts = [&](std::int64_t n) {
      return static_cast<std::int64_t>(
          std::llround(times[static_cast<std::size_t>(n)] * tb.den / tb.num));
    };
    auto timed = [](std::vector<double>& into, auto&& body) {
      const auto t = Clock::now();
      body();
      into.push_back(Seconds(t));
    };
    auto reader_batch = [&](const std::vector<std::int64_t>& want, std::vector<double>& into) {
      timed(into, [&] {
        if (r.ReadBatch(want.data(), want.size(), batch.data(), batch.size()) != 0)
          std::fprintf(stderr, "talvix-bench: %s\n", r.GetLastFailureText().c_str());
      });
    };
    auto span_decode = [&](const std::vector<std::int64_t>& want, std::vector<double>& into) {
      // Timestamps are worked out before the clock starts, so only seeking, decoding and
      // converting are measured.
      std::vector<std::int64_t> at;
      for (const auto n : want) at.push_back(pts(n));
      timed(into, [&] {
        if (!loop.Span(at, batch.data()))
          std::fprintf(stderr, "talvix-bench: the span decode missed pictures\n");
      });
    };
    // Each file opened, its clip read, closed: a reader per file, or the direct loop
    // with the clip's times from the known frame rate.
    auto reader_files = [&] {
      return AllClips(files, [](int i, const std::string& path, std::vector<std::uint8_t>& buffer) {
        Talvix::FrameReader f;
        if (f.Open(path.c_str()) != 0) return false;
        const std::int64_t start = ClipStart(i, f.PictureCount());
        std::int64_t want[kClip];
        for (int k = 0; k < kClip; ++k) want[k] = start + k;
        buffer.resize(f.PictureBytes() * kClip);
        return f.ReadBatch(want, kClip, buffer.data(), buffer.size()) == 0;
      });
    };
    auto loop_files = [&] {
      return AllClips(files, [&](int i, const std::string& path,
                                 std::vector<std::uint8_t>& buffer) {
        // A new SeekLoop per file puts opening, probing and decoder setup inside the measured
        // time, as the new reader does on the other side.
        SeekLoop f;
        if (!f.Open(path)) return false;
        const AVStream* st = f.fmt->streams[f.stream];
        const std::int64_t first = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
        const std::int64_t start = ClipStart(i, file_pictures);
        std::vector<std::int64_t> at;
        // Picture numbers count from the stream's first timestamp, so that offset is added.
        // Picture 10 at 30 per second is 5120 ticks in a 1/15360 time base.
        for (int k = 0; k < kClip; ++k)
          at.push_back(first + av_rescale_q(start + k, AVRational{1, kClipRate}, st->time_base));
        buffer.resize(f.bgr.size() * kClip);
        return f.Span(at, buffer.data());
      });
    };
    auto run_reader = [&] {
      timed(reader_s, [&] {
        for (const auto n : numbers) r.Read(n, px.data(), px.size());
      });
      reader_batch(spread, spread_s);
      reader_batch(run, run_s);
      timed(files_s, [&] {
        if (!reader_files())
          std::fprintf(stderr, "talvix-bench: a file's clip failed (FrameReader)\n");
      });
    };
    auto run_loop = [&] {
      timed(loop_s, [&] {
        for (const auto n : numbers) loop.Fetch(pts(n));
      });
      timed(chain_s, [&] {
        for (const auto n : numbers)
          if (!chain.Fetch(pts(n)))
            std::fprintf(stderr, "talvix-bench: the chain missed %lld\n",
                         static_cast<long long>(n));
      });
      span_decode(spread, spread_seq_s);
      span_decode(run, run_seq_s);
      timed(files_loop_s, [&] {
        if (!loop_files())
          std::fprintf(stderr, "talvix-bench: a file's clip failed (direct libav)\n");
      });
    };
    // Turns alternate between rounds.
    if (round % 2) {
      run_loop();
      run_reader();
    } else {
      run_reader();
      run_loop();
    }
  }
  std::printf("## FrameReader (1080p30 H.264, key frame every 2 s, %lld pictures; %d rounds)\n\n",
              static_cast<long long>(count), rounds);
  std::printf("| row | FrameReader | direct libav | speed-up |\n|---|---|---|---|\n");
  // The speed-up is the median of the per-round ratios, not the quotient of the two printed
  // medians. Reader times 10, 20, 30 against 30, 20, 90 print medians 20 and 30, yet the ratios 3,
  // 1, 3 give 3.00x.
  std::printf(
      "| %d random pictures vs seek + decode forward | %.1f ms/picture | %.1f ms/picture | %.2fx "
      "|\n",
      kPictures, Median(reader_s) * 1000 / kPictures, Median(loop_s) * 1000 / kPictures,
      MedianRatio(loop_s, reader_s));
  std::printf(
      "| %d random pictures vs their reference chains alone (packets in memory, drained) | %.1f "
      "ms/picture | %.1f ms/picture | %.2fx |\n",
      kPictures, Median(reader_s) * 1000 / kPictures, Median(chain_s) * 1000 / kPictures,
      MedianRatio(chain_s, reader_s));
  std::printf(
      "| %d spread pictures (ReadBatch) vs one sequential decode of the span | %.0f ms | %.0f ms | "
      "%.2fx |\n",
      kBatch, Median(spread_s) * 1000, Median(spread_seq_s) * 1000,
      MedianRatio(spread_seq_s, spread_s));
  std::printf(
      "| %d consecutive pictures (ReadBatch) vs one sequential decode | %.0f ms | %.0f ms | %.2fx "
      "|\n",
      kBatch, Median(run_s) * 1000, Median(run_seq_s) * 1000, MedianRatio(run_seq_s, run_s));
  std::printf(
      "| %d files x %d consecutive pictures (854x480), %d threads, a reader per file vs the direct "
      "span decode per file | %.2f s | %.2f s | %.2fx |\n",
      kFiles, kClip, kFileThreads, Median(files_s), Median(files_loop_s),
      MedianRatio(files_loop_s, files_s));
  std::printf(
      "| index (packets only) | %.1f ms for %.1f s: %.0fx real time, %zu bytes/picture | | |\n",
      Median(index_s) * 1000, span, span / Median(index_s), static_cast<std::size_t>(20));
  return 0;
}

}  // namespace talvix_bench
