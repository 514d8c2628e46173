#include "Contenders.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#ifdef TALVIX_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#endif

#include "AllocCount.h"
#include "FFMpegFunc.h"

namespace talvix_bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}
double Ms(Clock::time_point a, Clock::time_point b) { return Seconds(a, b) * 1000.0; }

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtrs = std::vector<std::unique_ptr<AVFrame, FrameFree>>;

// The process's thread count, sampled every 2 ms on a thread of its own (which it
// leaves out of the figure) while the object lives.
class ThreadCounter {
 public:
  explicit ThreadCounter(bool on) {
    if (on) sampler_ = std::thread([this] { Sample(); });
  }
  ~ThreadCounter() { Stop(); }
  int Stop() {
    done_.store(true, std::memory_order_relaxed);
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }
  static int Now() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  }

 private:
  void Sample() {
    while (!done_.load(std::memory_order_relaxed)) {
      peak_ = std::max(peak_, Now() - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::atomic<bool> done_{false};
  int peak_ = 0;
  std::thread sampler_;
};

// Allocation window of the steady state: after the start-up pictures, and well
// before the end-of-source drain (short clips get a shorter window).
struct AllocWindow {
  int skip, length;
};
AllocWindow WindowFor(int pictures) {
  const int skip = std::min(30, std::max(2, pictures / 4));
  return {skip, std::min(200, std::max(2, (pictures - skip) / 2))};
}

// ---- output formats and scalers --------------------------------------------------
struct FormatChoice {
  const char* name;  // the tools' name
  Talvix::OutputFormat engine;
  AVPixelFormat av;  // also ffmpeg's name, by av_get_pix_fmt_name
};
const FormatChoice kFormats[] = {{"bgr24", Talvix::OutputFormat::Bgr24, AV_PIX_FMT_BGR24},
                                 {"rgb24", Talvix::OutputFormat::Rgb24, AV_PIX_FMT_RGB24},
                                 {"gray8", Talvix::OutputFormat::Gray8, AV_PIX_FMT_GRAY8},
                                 {"bgra", Talvix::OutputFormat::Bgra, AV_PIX_FMT_BGRA},
                                 {"rgba", Talvix::OutputFormat::Rgba, AV_PIX_FMT_RGBA}};
struct ScalerChoice {
  const char* name;  // the tools' name
  Talvix::Scaler engine;
  int flags;
  const char* ffmpeg;  // the scale filter's flags=
};
const ScalerChoice kScalers[] = {
    {"bicubic", Talvix::Scaler::Bicubic, SWS_BICUBIC, "bicubic"},
    {"bilinear", Talvix::Scaler::Bilinear, SWS_BILINEAR, "bilinear"},
    {"area", Talvix::Scaler::Area, SWS_AREA, "area"},
    {"fast-bilinear", Talvix::Scaler::FastBilinear, SWS_FAST_BILINEAR, "fast_bilinear"},
    {"lanczos", Talvix::Scaler::Lanczos, SWS_LANCZOS, "lanczos"}};

// The job's choices (the parent checked the names; the first entries otherwise).
const FormatChoice& FormatOf(const Job& job) {
  for (const FormatChoice& f : kFormats)
    if (job.format == f.name) return f;
  return kFormats[0];
}
const ScalerChoice& ScalerOf(const Job& job) {
  for (const ScalerChoice& c : kScalers)
    if (job.scaler == c.name) return c;
  return kScalers[0];
}

// ---- the direct libav loop ------------------------------------------------------
// The least a host can write: demux, decode with the given threads, one sws_scale
// (the job's format and scaler; bicubic BGR24 by default) into one packed buffer,
// drain at the end.
class Floor {
 public:
  ~Floor() {
    sws_freeContext(sws_);
    sws_freeContext(edge_sws_);
    av_frame_free(&last_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
  }

  // thread_type 0: the engine's choice for files (frame and slice threads).
  bool Open(const Job& job, bool convert, int thread_type = 0) {
    if (avformat_open_input(&format_, job.clip.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(format_, nullptr) < 0) return false;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream_ < 0) return false;
    const AVCodecParameters* par = format_->streams[stream_]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    codec_ = avcodec_alloc_context3(codec);
    if (!codec_ || avcodec_parameters_to_context(codec_, par) < 0) return false;
    codec_->pkt_timebase = format_->streams[stream_]->time_base;
    codec_->thread_count = job.threads;
    codec_->thread_type = thread_type ? thread_type : (FF_THREAD_FRAME | FF_THREAD_SLICE);
    if (avcodec_open2(codec_, codec, nullptr) < 0) return false;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    last_ = av_frame_alloc();
    if (!packet_ || !frame_ || !last_) return false;
    if (convert) {
      w_ = job.width > 0 ? job.width : codec_->width;
      h_ = job.height > 0 ? job.height : codec_->height;
      const AVPixelFormat out = FormatOf(job).av;
      const int flags = ScalerOf(job).flags;
      bpp_ = av_get_padded_bits_per_pixel(av_pix_fmt_desc_get(out)) / 8;
      sws_ = sws_getContext(codec_->width, codec_->height, codec_->pix_fmt, w_, h_, out, flags,
                            nullptr, nullptr, nullptr);
      if (!sws_) return false;
      picture_.resize(static_cast<std::size_t>(w_) * h_ * bpp_ + 256);
      av_image_fill_arrays(dst_, dst_stride_, picture_.data(), out, w_, h_, 1);
      // As the engine converts (core/Converter.cpp): at the source's size libswscale's
      // direct YUV-to-RGB converters leave the last pixels of rows that are no
      // multiple of 16 unwritten, so the right edge (from the last multiple of 16
      // but one) is converted again into padded rows and copied over the rows' ends;
      // a narrower picture goes through padded rows whole.
      const bool direct =
          (codec_->pix_fmt == AV_PIX_FMT_YUV420P || codec_->pix_fmt == AV_PIX_FMT_YUVJ420P ||
           codec_->pix_fmt == AV_PIX_FMT_YUV422P || codec_->pix_fmt == AV_PIX_FMT_YUVJ422P ||
           codec_->pix_fmt == AV_PIX_FMT_YUVA420P) &&
          h_ % 2 == 0 && out != AV_PIX_FMT_GRAY8;
      if (w_ == codec_->width && h_ == codec_->height && w_ % 16 != 0 && direct) {
        edge_x_ = std::max(0, (w_ / 16 - 1) * 16);
        const int edge_w = w_ - edge_x_;
        padded_stride_[0] = (edge_w + 15) / 16 * 16 * bpp_;
        padded_.resize(static_cast<std::size_t>(padded_stride_[0]) * h_ + 256);
        padded_dst_[0] = padded_.data();
        if (edge_x_ > 0) {
          edge_sws_ = sws_getContext(edge_w, h_, codec_->pix_fmt, edge_w, h_, out, flags, nullptr,
                                     nullptr, nullptr);
          if (!edge_sws_) return false;
        }
      }
    }
    return true;
  }

  // One picture into the packed buffer.
  void Convert(const AVFrame* f) {
    if (padded_dst_[0] && !edge_sws_) {
      sws_scale(sws_, f->data, f->linesize, 0, f->height, padded_dst_, padded_stride_);
      av_image_copy_plane(dst_[0], dst_stride_[0], padded_dst_[0], padded_stride_[0], w_ * bpp_,
                          h_);
      return;
    }
    sws_scale(sws_, f->data, f->linesize, 0, f->height, dst_, dst_stride_);
    if (!edge_sws_) return;
    const int chroma_x = edge_x_ / 2;  // every direct format halves the chroma width
    const std::uint8_t* edge[4] = {f->data[0] + edge_x_, f->data[1] + chroma_x,
                                   f->data[2] + chroma_x,
                                   f->data[3] ? f->data[3] + edge_x_ : nullptr};
    sws_scale(edge_sws_, edge, f->linesize, 0, f->height, padded_dst_, padded_stride_);
    av_image_copy_plane(dst_[0] + edge_x_ * bpp_, dst_stride_[0], padded_dst_[0], padded_stride_[0],
                        (w_ - edge_x_) * bpp_, h_);
  }

  // Plays to the end; on_picture(frame) after each conversion returns false to stop.
  template <class F>
  int Run(F&& on_picture) {
    int n = 0;
    bool go = true;
    auto take = [&] {
      while (go && avcodec_receive_frame(codec_, frame_) == 0) {
        if (sws_) Convert(frame_);
        ++n;
        go = on_picture(frame_);
      }
    };
    while (go && av_read_frame(format_, packet_) >= 0) {
      if (packet_->stream_index == stream_) {
        while (avcodec_send_packet(codec_, packet_) == AVERROR(EAGAIN)) take();
        take();
      }
      av_packet_unref(packet_);
    }
    if (go) {
      avcodec_send_packet(codec_, nullptr);
      take();
    }
    return n;
  }

  // Seeks to the key frame at or before ts and decodes up to the first picture at or
  // after it, converting only that one (the last picture when none is at or after
  // it). Returns the shown picture's time in seconds, NaN when nothing was shown.
  double SeekTo(double ts) {
    const AVRational tb = format_->streams[stream_]->time_base;
    // Truncated toward zero, as the engine does.
    const std::int64_t target = static_cast<std::int64_t>(ts / av_q2d(tb));
    av_seek_frame(format_, stream_, target, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(codec_);
    bool reached = false;
    bool any = false;
    // Only the picture kept is converted; the others on the way are not.
    auto receive = [&] {
      while (!reached && avcodec_receive_frame(codec_, frame_) == 0) {
        av_frame_unref(last_);
        av_frame_move_ref(last_, frame_);
        any = true;
        const std::int64_t t = last_->best_effort_timestamp;
        reached = t != AV_NOPTS_VALUE && t >= target;
      }
    };
    while (!reached && av_read_frame(format_, packet_) >= 0) {
      if (packet_->stream_index == stream_) {
        avcodec_send_packet(codec_, packet_);
        receive();
      }
      av_packet_unref(packet_);
    }
    if (!reached) {  // the end of the source: what the decoder still holds
      avcodec_send_packet(codec_, nullptr);
      receive();
    }
    if (!any) return NAN;
    Convert(last_);
    return last_->best_effort_timestamp == AV_NOPTS_VALUE
               ? NAN
               : static_cast<double>(last_->best_effort_timestamp) * av_q2d(tb);
  }

  // The container's duration as the engine reports it (read after the stream
  // information, as OpenFile does), 0 when unknown.
  double Duration() const {
    return format_->duration > 0 ? static_cast<double>(format_->duration) / AV_TIME_BASE : 0.0;
  }
  // The video stream's first time, as the engine's StreamInfo::StartTime.
  double StartTime() const {
    const AVStream* st = format_->streams[stream_];
    return st->start_time == AV_NOPTS_VALUE
               ? 0.0
               : static_cast<double>(st->start_time) * av_q2d(st->time_base);
  }
  AVRational TimeBase() const { return format_->streams[stream_]->time_base; }
  AVRational FrameRate() const { return format_->streams[stream_]->avg_frame_rate; }

  AVCodecContext* codec() { return codec_; }
  // The last converted picture: w x h pixels, packed.
  const std::uint8_t* picture() const { return picture_.data(); }
  std::size_t picture_bytes() const { return static_cast<std::size_t>(w_) * h_ * bpp_; }

 private:
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* last_ = nullptr;  // SeekTo's latest picture
  SwsContext* sws_ = nullptr;
  int stream_ = -1;
  int w_ = 0, h_ = 0, bpp_ = 0;
  std::vector<std::uint8_t> picture_;  // with the last row's spill behind it
  std::uint8_t* dst_[4] = {};
  int dst_stride_[4] = {};
  // The right edge's (or a narrow picture's) padded rows and the edge's converter.
  SwsContext* edge_sws_ = nullptr;
  int edge_x_ = 0;
  std::vector<std::uint8_t> padded_;
  std::uint8_t* padded_dst_[4] = {};
  int padded_stride_[4] = {};
};

bool RunFloor(const Job& job, bool convert, Result& out) {
  ThreadCounter threads(job.count_threads);
  Floor f;
  if (!f.Open(job, convert)) return false;
  const auto t0 = Clock::now();
  const int n = f.Run([](AVFrame*) { return true; });
  const auto t1 = Clock::now();
  out["pictures"] = n;
  out["seconds"] = Seconds(t0, t1);
  // On the steady clock, which every process shares: runs at once are aligned.
  out["t0"] = std::chrono::duration<double>(t0.time_since_epoch()).count();
  out["t1"] = std::chrono::duration<double>(t1.time_since_epoch()).count();
  if (job.count_threads) out["peak_threads"] = threads.Stop();
  return n > 0;
}

// The clip's first `count` decoded pictures, as the decoder made them (none when
// the clip cannot be opened or a copy fails): what the conversion-only rows convert.
FramePtrs FirstPictures(const Job& job, std::size_t count) {
  FramePtrs pictures;
  Floor f;
  if (!f.Open(job, false)) return pictures;
  f.Run([&](AVFrame* frame) {
    pictures.emplace_back(av_frame_clone(frame));
    return pictures.size() < count && pictures.back() != nullptr;
  });
  if (!pictures.empty() && !pictures.back()) pictures.clear();
  return pictures;
}

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The conversion alone, three ways, of the first pictures of the clip at their own
// size (the job's format and scaler), alternated in rounds: straight into tight rows
// (what libswscale leaves alone, the tails included: the engine before it wrote every
// pixel), into padded rows and packed, and straight plus the right edge converted
// again (core/Converter.cpp). Per picture, the median round's ms of each.
bool RunConversionPaths(const Job& job, Result& out) {
  constexpr int kPictures = 30, kRounds = 15;
  FramePtrs pictures = FirstPictures(job, kPictures);
  if (pictures.empty()) return false;
  const AVFrame* first = pictures.front().get();
  const int w = first->width, h = first->height;
  const auto src = static_cast<AVPixelFormat>(first->format);
  const AVPixelFormat dst = FormatOf(job).av;
  const int flags = ScalerOf(job).flags,
            bpp = av_get_padded_bits_per_pixel(av_pix_fmt_desc_get(dst)) / 8;
  const int edge_x = std::max(0, (w / 16 - 1) * 16), edge_w = w - edge_x;
  const int padded_stride = ((w + 15) / 16 * 16 * bpp + 63) / 64 * 64;
  const int edge_stride = ((edge_w + 15) / 16 * 16 * bpp + 63) / 64 * 64;
  SwsContext* whole = sws_getContext(w, h, src, w, h, dst, flags, nullptr, nullptr, nullptr);
  SwsContext* edge =
      sws_getContext(edge_w, h, src, edge_w, h, dst, flags, nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> tight(static_cast<std::size_t>(w) * h * bpp + 256),
      padded(static_cast<std::size_t>(padded_stride) * h + 256),
      edge_rows(static_cast<std::size_t>(edge_stride) * h + 256);
  std::uint8_t* tight_dst[4] = {tight.data()};
  std::uint8_t* padded_dst[4] = {padded.data()};
  std::uint8_t* edge_dst[4] = {edge_rows.data()};
  const int tight_ls[4] = {w * bpp}, padded_ls[4] = {padded_stride}, edge_ls[4] = {edge_stride};
  auto convert = [&](int way, const AVFrame* p) {
    if (way == 1) {
      sws_scale(whole, p->data, p->linesize, 0, h, padded_dst, padded_ls);
      av_image_copy_plane(tight.data(), w * bpp, padded.data(), padded_stride, w * bpp, h);
      return;
    }
    sws_scale(whole, p->data, p->linesize, 0, h, tight_dst, tight_ls);
    if (way == 0) return;
    const std::uint8_t* planes[4] = {p->data[0] + edge_x, p->data[1] + edge_x / 2,
                                     p->data[2] + edge_x / 2, nullptr};
    sws_scale(edge, planes, p->linesize, 0, h, edge_dst, edge_ls);
    av_image_copy_plane(tight.data() + edge_x * bpp, w * bpp, edge_rows.data(), edge_stride,
                        edge_w * bpp, h);
  };
  const char* names[3] = {"tight_ms", "padded_ms", "edge_ms"};
  std::vector<double> ms[3];
  for (int round = 0; round < kRounds; ++round)
    for (int i = 0; i < 3; ++i) {
      const int way = (i + round) % 3;
      const auto t0 = Clock::now();
      for (const auto& p : pictures) convert(way, p.get());
      ms[way].push_back(Ms(t0, Clock::now()) / static_cast<double>(pictures.size()));
    }
  sws_freeContext(whole);
  sws_freeContext(edge);
  for (int way = 0; way < 3; ++way) out[names[way]] = MedianOf(ms[way]);
  out["pictures"] = static_cast<double>(pictures.size());
  out["seconds"] = 1;
  return true;
}

// The conversion alone of the clip's first pictures to the job's size, with each
// scaler into BGR24 and with bicubic into each format, alternated in rounds: per
// picture, the median round's ms of each ("ms.<format>.<scaler>").
bool RunOutputCosts(const Job& job, Result& out) {
  constexpr int kPictures = 30, kRounds = 9;
  FramePtrs pictures = FirstPictures(job, kPictures);
  if (pictures.empty()) return false;
  const AVFrame* first = pictures.front().get();
  const int w = job.width > 0 ? job.width : first->width;
  const int h = job.height > 0 ? job.height : first->height;
  struct Way {
    const FormatChoice* format;
    const ScalerChoice* scaler;
    SwsContext* sws = nullptr;
    std::vector<double> ms;
  };
  std::vector<Way> ways;
  for (const ScalerChoice& c : kScalers) ways.push_back({&kFormats[0], &c, nullptr, {}});
  for (const FormatChoice& fc : kFormats)
    if (&fc != &kFormats[0]) ways.push_back({&fc, &kScalers[0], nullptr, {}});
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(w) * h * 4 + 256);
  bool ok = true;
  for (Way& way : ways) {
    way.sws = sws_getContext(first->width, first->height, static_cast<AVPixelFormat>(first->format),
                             w, h, way.format->av, way.scaler->flags, nullptr, nullptr, nullptr);
    ok = ok && way.sws;
  }
  for (int round = 0; ok && round < kRounds; ++round)
    for (std::size_t i = 0; i < ways.size(); ++i) {
      Way& way = ways[(i + round) % ways.size()];
      std::uint8_t* dst[4] = {buffer.data()};
      const int bpp = av_get_padded_bits_per_pixel(av_pix_fmt_desc_get(way.format->av)) / 8;
      const int stride[4] = {w * bpp};
      const auto t0 = Clock::now();
      for (const auto& p : pictures)
        sws_scale(way.sws, p->data, p->linesize, 0, p->height, dst, stride);
      way.ms.push_back(Ms(t0, Clock::now()) / static_cast<double>(pictures.size()));
    }
  for (Way& way : ways) {
    sws_freeContext(way.sws);
    if (way.ms.empty()) continue;
    out[std::string("ms.") + way.format->name + "." + way.scaler->name] = MedianOf(way.ms);
  }
  out["pictures"] = static_cast<double>(pictures.size());
  out["seconds"] = 1;
  return ok;
}

bool RunFloorAlloc(const Job& job, Result& out) {
  Floor f;
  if (!f.Open(job, true)) return false;
  alloc::MarkMeasuredThread();
  const AllocWindow w = WindowFor(job.expect);
  int seen = 0;
  int window = 0;
  f.Run([&](AVFrame*) {
    ++seen;
    if (seen == w.skip) alloc::Start();
    if (seen == w.skip + w.length) {
      alloc::Stop();
      window = w.length;
      return false;
    }
    return true;
  });
  alloc::Stop();
  if (window == 0) return false;
  for (int o = 0; o < alloc::kOriginCount; ++o)
    out[std::string("alloc.") + alloc::OriginName(o)] =
        static_cast<double>(alloc::Count(o)) / window;
  out["alloc_window"] = window;
  return true;
}

// ---- the engine ---------------------------------------------------------------------
struct Engine {
  Talvix::FFMpegFunc p;
  // `buffers`: the picture buffers of synchronized playback (SetPictureBuffers).
  bool Open(const Job& job, int buffers = 1) {
    p.Init();
    return p.OpenFile(job.clip.c_str()) == 0 && p.SetOutputFormat(FormatOf(job).engine) == 0 &&
           p.SetScaler(ScalerOf(job).engine) == 0 && p.SetPictureBuffers(buffers) == 0 &&
           p.StartStreaming(job.width, job.height) == 0;
  }
  // Waits on a flag until it reads `want`; the flag's store wakes us (the time-out
  // only bounds a missed wake-up, and a short one would wake the host for nothing).
  static void WaitFor(const Talvix::Flag& flag, bool want) {
    while (flag.load() != want) flag.WaitWhile(!want, 100);
  }
};

bool RunTalvixFree(const Job& job, Result& out) {
  Engine e;
  if (!e.Open(job)) return false;
  const auto t0 = Clock::now();
  if (e.p.StartThread(5000, false) != 0) return false;
  const auto t1 = Clock::now();
  Engine::WaitFor(e.p.ThreadStopped, true);
  const auto t2 = Clock::now();
  out["pictures"] = job.expect;  // a free-running host cannot count them
  out["seconds"] = Seconds(t0, t2);
  out["start_ms"] = Ms(t0, t1);
  return true;
}

// `streams` objects play the clip at once, free-running, from the first
// StartThread until the last ThreadStopped.
bool RunTalvixMulti(const Job& job, Result& out) {
  ThreadCounter threads(job.count_threads);
  std::vector<std::unique_ptr<Engine>> engines;
  for (int i = 0; i < job.streams; ++i) {
    engines.push_back(std::make_unique<Engine>());
    if (!engines.back()->Open(job)) return false;
  }
  const auto t0 = Clock::now();
  for (auto& e : engines)
    if (e->p.StartThread(5000, false) != 0) return false;
  for (auto& e : engines) Engine::WaitFor(e->p.ThreadStopped, true);
  const auto t1 = Clock::now();
  out["pictures"] = static_cast<double>(job.expect) * job.streams;
  out["seconds"] = Seconds(t0, t1);
  out["peak_threads"] = threads.Stop();
  return true;
}

// One host thread per live source, synchronized: it opens its source, sleeps until
// a picture is announced, notes its time and acknowledges at once, for as many
// pictures as `seconds` hold at 30 per second (as the ffmpeg CLI's -t). A gap of
// more than one and a half picture intervals between consecutive times counts the
// pictures missing.
bool RunTalvixLive(const Job& job, Result& out) {
  ThreadCounter threads(true);
  struct Stream {
    Engine e;
    int pictures = 0;
    int lost = 0;
    double first_s = NAN, last_s = NAN;  // steady clock of the first and last picture
  };
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < job.streams; ++i) streams.push_back(std::make_unique<Stream>());
  Talvix::FFMpegFunc().Init();
  std::vector<std::thread> hosts;
  std::atomic<bool> failed{false};
  const int wanted = 30 * job.seconds;
  for (auto& sp : streams) {
    hosts.emplace_back([&job, &failed, wanted, s = sp.get()] {
      Talvix::FFMpegFunc& p = s->e.p;
      if (!s->e.Open(job) || p.StartThread(5000, true) != 0) {
        failed = true;
        return;
      }
      const double interval = 1.0 / 30.0;
      double last = NAN;
      while (s->pictures < wanted) {
        if (!p.FrameDecoded.load()) {
          if (p.ThreadStopped.load()) break;
          p.FrameDecoded.WaitWhile(false, 100);
          continue;
        }
        const double ts = p.GetTimeStamp();
        if (!std::isnan(last) && ts - last > 1.5 * interval)
          s->lost += static_cast<int>(std::lround((ts - last) / interval)) - 1;
        last = ts;
        const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        if (s->pictures == 0) s->first_s = now;
        s->last_s = now;
        ++s->pictures;
        p.FrameDecoded = false;
      }
      p.StopThread(5000);
    });
  }
  for (auto& h : hosts) h.join();
  if (failed) return false;
  int pictures = 0, lost = 0;
  double rate = 0;
  for (auto& sp : streams) {
    pictures += sp->pictures;
    lost += sp->lost;
    if (sp->last_s > sp->first_s) rate += (sp->pictures - 1) / (sp->last_s - sp->first_s);
  }
  out["pictures"] = pictures;
  out["lost"] = lost;
  out["rate_per_source"] = rate / job.streams;
  out["seconds"] = job.seconds;
  out["peak_threads"] = threads.Stop();
  return pictures > 0;
}

// A camera's open, synchronous (OpenFile) and asynchronous (OpenFileAsync, the
// host woken by FileOpenStatus), alternated so that neither has the server warmer:
// the time from the call to the source being open (OpenFile's return; GetOpenState
// saying Open) and to the first picture (StartStreaming, StartThread synchronized,
// the first announcement). Medians of `seeks` opens of each.
bool RunOpenTimes(const Job& job, Result& out) {
  Talvix::FFMpegFunc().Init();
  std::vector<double> opened[2], first[2];
  for (int i = 0; i < 2 * job.seeks; ++i) {
    const bool async = (i % 2 == 1) == (i / 2 % 2 == 0);  // sync, async, async, sync, ...
    Talvix::FFMpegFunc p;
    const auto t0 = Clock::now();
    if (async) {
      if (p.OpenFileAsync(job.clip.c_str()) != 0) return false;
      Engine::WaitFor(p.FileOpenStatus, true);
      if (p.GetOpenState().State != Talvix::OpenState::Open) return false;
    } else if (p.OpenFile(job.clip.c_str()) != 0) {
      return false;
    }
    const auto t1 = Clock::now();
    if (p.StartStreaming(0, 0) != 0 || p.StartThread(5000, true) != 0) return false;
    Engine::WaitFor(p.FrameDecoded, true);
    const auto t2 = Clock::now();
    opened[async].push_back(Seconds(t0, t1));
    first[async].push_back(Seconds(t0, t2));
    p.StopThread(5000);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  out["sync_opened_s"] = median(opened[0]);
  out["sync_first_s"] = median(first[0]);
  out["async_opened_s"] = median(opened[1]);
  out["async_first_s"] = median(first[1]);
  out["opens"] = job.seeks;
  return true;
}

// What FFmpeg's H.264 parser holds back of a live RTSP source, in one session: the
// demuxer runs without its parser (each RTP packet handed on as it comes: a NAL
// unit or a piece of one) and the parser is run here on the same packets. For each
// picture, the time from the arrival of its last packet to the parser's release of
// it. The parser ends a picture only at the next one's first NAL unit (the RTP
// marker bit that ends a picture is not passed on), so the hold is about a frame
// interval: the age a demuxer with its parser adds to every picture.
bool RunParserHold(const Job& job, Result& out) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport", "tcp", 0);
  av_dict_set(&options, "fflags", "+noparse+nofillin", 0);
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, job.clip.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return false;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format(
      raw, [](AVFormatContext* c) { avformat_close_input(&c); });
  std::unique_ptr<AVCodecParserContext, void (*)(AVCodecParserContext*)> parser(
      av_parser_init(AV_CODEC_ID_H264), av_parser_close);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> codec(
      avcodec_alloc_context3(nullptr), [](AVCodecContext* c) { avcodec_free_context(&c); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                        [](AVPacket* p) { av_packet_free(&p); });
  if (!parser || !codec || !packet) return false;
  const int wanted = 25 * job.seconds;
  const int settle = 25;  // the first second: what piled up while the session started
  std::map<std::int64_t, Clock::time_point> last_packet;  // by the picture's time
  std::vector<double> hold_ms;
  int pictures = 0;
  while (pictures < wanted + settle && av_read_frame(format.get(), packet.get()) >= 0) {
    const auto now = Clock::now();
    last_packet[packet->pts] = now;
    const std::uint8_t* in = packet->data;
    int left = packet->size;
    while (left > 0) {
      std::uint8_t* picture = nullptr;
      int size = 0;
      const int used = av_parser_parse2(parser.get(), codec.get(), &picture, &size, in, left,
                                        packet->pts, packet->dts, packet->pos);
      in += used;
      left -= used;
      if (size == 0) continue;
      const auto it = last_packet.find(parser->pts);
      if (it != last_packet.end() && ++pictures > settle) hold_ms.push_back(Ms(it->second, now));
      last_packet.erase(last_packet.begin(), it == last_packet.end() ? it : std::next(it));
    }
    av_packet_unref(packet.get());
  }
  if (hold_ms.empty()) return false;
  std::sort(hold_ms.begin(), hold_ms.end());
  out["pictures"] = static_cast<double>(hold_ms.size());
  out["hold_min_ms"] = hold_ms.front();
  out["hold_median_ms"] = hold_ms[hold_ms.size() / 2];
  out["hold_max_ms"] = hold_ms.back();
  return true;
}

// A host that spends 50 ms on every picture of a live source. Its picture's age is
// the wall time since the source was opened (the server starts sending then)
// minus the picture's stream time since the stream's first picture: pictures the
// open itself reads ahead count as old, as they are.
constexpr auto kHostWork = std::chrono::milliseconds(50);

struct Staleness {
  Clock::time_point opened = Clock::now();
  double first_ts = NAN;
  double behind = 0;
  int pictures = 0;
  // Notes a picture of stream time ts; true while the host should go on.
  bool Note(double ts) {
    const auto now = Clock::now();
    if (std::isnan(first_ts)) first_ts = ts;
    ++pictures;
    behind = Seconds(opened, now) - (ts - first_ts);
    return Seconds(opened, now) < seconds;
  }
  void Report(Result& out) const {
    out["behind_s"] = behind;
    out["pictures"] = pictures;
    out["seconds"] = 1;
  }
  int seconds = 10;
};

bool RunStaleTalvix(const Job& job, Result& out) {
  Staleness s;
  s.seconds = job.seconds;
  Engine e;
  if (!e.Open(job)) return false;
  const bool sync = job.contender == "stale-talvix-sync";
  if (e.p.StartThread(5000, sync) != 0) return false;
  bool go = true;
  while (go && !e.p.ThreadStopped.load()) {
    if (!e.p.FrameDecoded.load()) {
      e.p.FrameDecoded.WaitWhile(false, 100);
      continue;
    }
    // Free-running: the picture in the buffer now is the newest; its time as well.
    go = s.Note(e.p.GetTimeStamp());
    e.p.FrameDecoded = false;
    std::this_thread::sleep_for(kHostWork);
  }
  e.p.StopThread(5000);
  s.Report(out);
  return s.pictures > 0;
}

// The newest whole picture, copied (CopyLatestPicture) by a free-running host.
bool RunStaleTalvixLatest(const Job& job, Result& out) {
  Staleness s;
  s.seconds = job.seconds;
  Engine e;
  if (!e.Open(job)) return false;
  Talvix::StreamInfo info;
  if (e.p.GetStreamInfo(&info) != 0 || info.OutputBytes == 0) return false;
  std::vector<std::uint8_t> picture(info.OutputBytes);
  if (e.p.StartThread(5000, false) != 0) return false;
  for (;;) {
    double ts = 0;
    const int r = e.p.CopyLatestPicture(picture.data(), picture.size(), &ts);
    if (r == Talvix::kNoPicture) {
      if (e.p.ThreadStopped.load()) break;
      e.p.WaitForPicture(100);
      continue;
    }
    if (r != 0 || !s.Note(ts)) break;
    std::this_thread::sleep_for(kHostWork);
  }
  e.p.StopThread(5000);
  s.Report(out);
  return s.pictures > 0;
}

bool RunTalvixSync(const Job& job, Result& out) {
  // The host polls FrameDecoded, as a viewer's render loop does, or sleeps on it
  // and is woken by the thread's store. The sleeping host with two buffers
  // acknowledges with AcknowledgePicture, which hands it the next picture at once
  // when that is ready in the second buffer.
  const bool sleep_on_flag = job.contender != "talvix-sync";
  const bool two_buffers = job.contender == "talvix-sync-sleep-2";
  Engine e;
  if (!e.Open(job, two_buffers ? 2 : 1)) return false;
  int n = 0;
  const auto t0 = Clock::now();
  if (e.p.StartThread(5000, true) != 0) return false;
  for (;;) {
    if (e.p.FrameDecoded.load()) {
      ++n;
      if (two_buffers)
        e.p.AcknowledgePicture();
      else
        e.p.FrameDecoded = false;
      continue;
    }
    if (e.p.ThreadStopped.load()) break;
    if (sleep_on_flag)
      e.p.FrameDecoded.WaitWhile(false, 1);
    else
      std::this_thread::yield();
  }
  const auto t1 = Clock::now();
  out["pictures"] = n;
  out["seconds"] = Seconds(t0, t1);
  return n > 0;
}

bool RunTalvixAlloc(const Job& job, Result& out) {
  Engine e;
  if (!e.Open(job)) return false;
  if (e.p.StartThread(5000, true) != 0) return false;
  const AllocWindow w = WindowFor(job.expect);
  int n = 0;
  bool done = false;
  while (!done && !e.p.ThreadStopped.load()) {
    if (!e.p.FrameDecoded.load()) {
      e.p.FrameDecoded.WaitWhile(false, 1);
      continue;
    }
    ++n;
    // The thread is held between pictures here: the window covers whole pictures.
    if (n == w.skip) alloc::Start();
    if (n == w.skip + w.length) {
      alloc::Stop();
      done = true;
    }
    e.p.FrameDecoded = false;
  }
  alloc::Stop();
  e.p.StopThread(5000);
  if (!done) return false;
  for (int o = 0; o < alloc::kOriginCount; ++o)
    out[std::string("alloc.") + alloc::OriginName(o)] =
        static_cast<double>(alloc::Count(o)) / w.length;
  out["alloc_window"] = w.length;
  return true;
}

// Random targets over the clip, on the stream's own clock (MPEG-TS starts at 1.4 s),
// the same for the engine and the floor.
std::vector<double> SeekTargets(double start, double duration, int count) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pick(0.0, std::max(0.1, duration - 1.0));
  std::vector<double> v;
  for (int i = 0; i < count; ++i) v.push_back(start + pick(rng));
  return v;
}

// Each seek's target and shown time go into the result (target.N, shown.N; shown
// NaN when nothing was shown): the parent judges them against the clip's picture
// times, read once.
void NoteSeek(Result& out, int i, double target, double shown) {
  out["target." + std::to_string(i)] = target;
  out["shown." + std::to_string(i)] = shown;
}

// Waits for the seek's picture; false when the thread ended instead (a target past
// the last picture ends the source) or nothing came within 10 s.
bool WaitForSeekPicture(Talvix::FFMpegFunc& p) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!p.FrameDecoded.load()) {
    if (p.ThreadStopped.load() || Clock::now() > until) return false;
    p.FrameDecoded.WaitWhile(false, 100);
  }
  return true;
}

// Random seeks on a started engine: the thread waits paused (synchronized) when each
// request arrives, so the time is that of the seek and its catch-up alone.
bool RunEngineSeeks(const Job& job, Engine& e, Result& out) {
  Talvix::StreamInfo info;
  if (e.p.GetStreamInfo(&info) != 0) return false;
  const double duration = e.p.GetDuration();
  // A picture announced before a stop stays announced across it (the last one
  // free-running): acknowledged here, so the first one waited for is the seek's.
  e.p.FrameDecoded = false;
  // A paused thread reads nothing until a seek: the first picture comes from this one.
  e.p.Seek(0.0);
  if (e.p.StartThread(5000, true) != 0) return false;
  e.p.Pausing = true;
  // The first picture (the seek to 0) is acknowledged; from then on a paused thread
  // shows nothing until a seek, and then exactly its target.
  if (!WaitForSeekPicture(e.p)) return false;
  e.p.FrameDecoded = false;
  auto settle = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  settle();
  double sum = 0;
  int n = 0, shown_n = 0;
  for (double ts : SeekTargets(info.StartTime, duration, job.seeks)) {
    const auto t0 = Clock::now();
    e.p.Seek(ts);
    const bool shown = WaitForSeekPicture(e.p);
    const double ms = Ms(t0, Clock::now());
    NoteSeek(out, n, ts, shown ? e.p.GetTimeStamp() : NAN);
    ++n;
    if (!shown) break;  // the thread has ended: no further seek would be served
    sum += ms;
    ++shown_n;
    e.p.FrameDecoded = false;
    settle();
  }
  e.p.StopThread(5000);
  out["seeks"] = n;
  out["seek_mean_ms"] = shown_n ? sum / shown_n : NAN;
  return n > 0;
}

bool RunTalvixLatency(const Job& job, Result& out) {
  Engine e;
  if (!e.Open(job)) return false;
  std::vector<double> start_ms, first_ms, stop_idle_ms, stop_busy_ms;
  constexpr int kCycles = 10;
  for (int i = 0; i < kCycles; ++i) {
    // Synchronized: the thread holds after its first picture and answers a stop at
    // once. The free-running run's last picture stays announced across its stop:
    // acknowledged first, so the time is that of this start's first picture.
    e.p.FrameDecoded = false;
    auto t0 = Clock::now();
    if (e.p.StartThread(5000, true) != 0) return false;
    auto t1 = Clock::now();
    Engine::WaitFor(e.p.FrameDecoded, true);
    auto t2 = Clock::now();
    start_ms.push_back(Ms(t0, t1));
    first_ms.push_back(Ms(t0, t2));
    // Long enough for the thread to have decoded ahead and sit in its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto t3 = Clock::now();
    if (e.p.StopThread(5000) != 0) return false;
    stop_idle_ms.push_back(Ms(t3, Clock::now()));
    e.p.Seek(0.0);
    // Free-running, stopped in mid-stream: the thread finishes the picture at hand.
    if (e.p.StartThread(5000, false) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t4 = Clock::now();
    if (e.p.StopThread(5000) != 0) return false;
    stop_busy_ms.push_back(Ms(t4, Clock::now()));
    e.p.Seek(0.0);
  }
  if (!RunEngineSeeks(job, e, out)) return false;
  auto max = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  out["start_ms"] = MedianOf(start_ms);
  out["start_max_ms"] = max(start_ms);
  out["first_picture_ms"] = MedianOf(first_ms);
  out["stop_idle_ms"] = MedianOf(stop_idle_ms);
  out["stop_idle_max_ms"] = max(stop_idle_ms);
  out["stop_busy_ms"] = MedianOf(stop_busy_ms);
  out["stop_busy_max_ms"] = max(stop_busy_ms);
  return true;
}

// The seeks alone (the rows by container).
bool RunTalvixSeek(const Job& job, Result& out) {
  Engine e;
  return e.Open(job) && RunEngineSeeks(job, e, out);
}

bool RunFloorSeek(const Job& job, Result& out) {
  Floor f;
  if (!f.Open(job, true)) return false;
  double sum = 0;
  int n = 0;
  for (double ts : SeekTargets(f.StartTime(), f.Duration(), job.seeks)) {
    const auto t0 = Clock::now();
    const double shown = f.SeekTo(ts);
    sum += Ms(t0, Clock::now());
    NoteSeek(out, n, ts, shown);
    ++n;
  }
  out["seeks"] = n;
  out["seek_mean_ms"] = sum / std::max(1, n);
  return n > 0;
}

// Every picture's time in stream ticks (t.N), in the order shown, with the stream's
// time base: what each seek is judged against. A picture without a time gets the
// previous one's plus one frame, as the engine gives it.
bool RunPictureTimes(const Job& job, Result& out) {
  Floor f;
  if (!f.Open(job, false)) return false;
  const AVRational tb = f.TimeBase();
  const AVRational rate = f.FrameRate();
  const std::int64_t frame = rate.num > 0 && rate.den > 0
                                 ? std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), tb))
                                 : 1;
  std::int64_t previous = AV_NOPTS_VALUE;
  int n = 0;
  f.Run([&](AVFrame* picture) {
    std::int64_t t = picture->best_effort_timestamp;
    if (t == AV_NOPTS_VALUE && previous != AV_NOPTS_VALUE) t = previous + frame;
    if (t != AV_NOPTS_VALUE) {
      out["t." + std::to_string(n++)] = static_cast<double>(t);
      previous = t;
    }
    return true;
  });
  out["pictures"] = n;
  out["tb_num"] = tb.num;
  out["tb_den"] = tb.den;
  return n > 0;
}

// Every picture the engine shows (synchronized) against the floor's single-threaded
// conversion of the same picture (same format and scaler), byte for byte.
bool RunVerify(const Job& job, Result& out) {
  Engine e;
  Floor f;
  if (!e.Open(job) || !f.Open(job, true)) return false;
  auto digest = [](const std::uint8_t* p, std::size_t size) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(p), size));
  };
  std::vector<std::size_t> reference;
  const std::size_t size = f.picture_bytes();
  Talvix::PictureLayout layout;
  if (e.p.GetPictureLayout(&layout) != 0 || layout.Bytes != size) {
    std::fprintf(stderr, "the engine's picture is not the floor's size (%zu bytes)\n", size);
    return false;
  }
  f.Run([&](AVFrame*) {
    reference.push_back(digest(f.picture(), size));
    return true;
  });
  const std::uint8_t* shown = e.p.GetFrameDatPtr();
  if (e.p.StartThread(5000, true) != 0) return false;
  std::size_t n = 0;
  int differing = 0;
  for (;;) {
    if (e.p.FrameDecoded.load()) {
      if (n < reference.size() && digest(shown, size) != reference[n]) ++differing;
      ++n;
      e.p.FrameDecoded = false;
      continue;
    }
    if (e.p.ThreadStopped.load()) break;
    std::this_thread::yield();
  }
  out["compared"] = static_cast<double>(std::min(n, reference.size()));
  out["differing"] = differing + static_cast<double>(n > reference.size() ? n - reference.size()
                                                                          : reference.size() - n);
  return true;
}

// Throughput, first-picture time and picture delay of one decoder threading kind.
bool RunThreading(const Job& job, int thread_type, int thread_count, Result& out) {
  Job j = job;
  j.threads = thread_count;
  Floor f;
  const auto t0 = Clock::now();
  if (!f.Open(j, true, thread_type)) return false;
  double first_ms = -1;
  const auto t1 = Clock::now();
  const int n = f.Run([&](AVFrame*) {
    if (first_ms < 0) first_ms = Ms(t0, Clock::now());
    return true;
  });
  const auto t2 = Clock::now();
  out["pictures"] = n;
  out["seconds"] = Seconds(t1, t2);
  out["first_picture_ms"] = first_ms;
  out["decoder_threads"] = f.codec()->thread_count;
  out["frame_threads"] = (f.codec()->active_thread_type & FF_THREAD_FRAME) ? 1 : 0;
  // Frame threads hold thread_count - 1 pictures back; slice threads none.
  out["delay_pictures"] =
      (f.codec()->active_thread_type & FF_THREAD_FRAME) ? f.codec()->thread_count - 1 : 0;
  return n > 0;
}

// The neighbour: `streams` threads spinning until the process is killed.
[[noreturn]] void RunBurn(const Job& job) {
  std::vector<std::thread> v;
  for (int i = 0; i < job.streams; ++i)
    v.emplace_back([] {
      volatile std::uint64_t x = 0;
      for (;;) x = x + 1;
    });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

#ifdef TALVIX_BENCH_OPENCV
bool RunStaleOpenCv(const Job& job, Result& out) {
  Staleness s;
  s.seconds = job.seconds;
  cv::VideoCapture cap(job.clip, cv::CAP_FFMPEG);
  if (!cap.isOpened()) return false;
  cv::Mat frame;
  while (cap.read(frame)) {
    if (!s.Note(cap.get(cv::CAP_PROP_POS_MSEC) / 1000.0)) break;
    std::this_thread::sleep_for(kHostWork);
  }
  s.Report(out);
  return s.pictures > 0;
}

bool RunOpenCv(const Job& job, Result& out) {
  cv::VideoCapture cap(job.clip, cv::CAP_FFMPEG);
  if (!cap.isOpened()) return false;
  cv::Mat frame, small;
  const bool scale = job.width > 0 && job.height > 0;
  int n = 0;
  const auto t0 = Clock::now();
  while (cap.read(frame)) {
    if (scale && (frame.cols != job.width || frame.rows != job.height))
      cv::resize(frame, small, cv::Size(job.width, job.height));
    ++n;
  }
  const auto t1 = Clock::now();
  out["pictures"] = n;
  out["seconds"] = Seconds(t0, t1);
  return n > 0;
}
#endif

}  // namespace

const std::vector<std::string>& FormatNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const FormatChoice& f : kFormats) v.push_back(f.name);
    return v;
  }();
  return names;
}

const std::vector<std::string>& ScalerNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const ScalerChoice& c : kScalers) v.push_back(c.name);
    return v;
  }();
  return names;
}

std::string FfmpegFormat(const std::string& format) {
  Job j;
  j.format = format;
  return av_get_pix_fmt_name(FormatOf(j).av);
}

std::string FfmpegScaler(const std::string& scaler) {
  Job j;
  j.scaler = scaler;
  return ScalerOf(j).ffmpeg;
}

bool HaveOpenCv() {
#ifdef TALVIX_BENCH_OPENCV
  return true;
#else
  return false;
#endif
}

bool RunContender(const Job& job, Result& out) {
  const std::string& c = job.contender;
  if (c == "floor") return RunFloor(job, true, out);
  if (c == "decode") return RunFloor(job, false, out);
  if (c == "talvix-free") return RunTalvixFree(job, out);
  if (c == "talvix-sync" || c == "talvix-sync-sleep" || c == "talvix-sync-sleep-2")
    return RunTalvixSync(job, out);
  if (c == "talvix-alloc") return RunTalvixAlloc(job, out);
  if (c == "floor-alloc") return RunFloorAlloc(job, out);
  if (c == "conversion-paths") return RunConversionPaths(job, out);
  if (c == "output-costs") return RunOutputCosts(job, out);
  if (c == "talvix-latency") return RunTalvixLatency(job, out);
  if (c == "talvix-seek") return RunTalvixSeek(job, out);
  if (c == "floor-seek") return RunFloorSeek(job, out);
  if (c == "picture-times") return RunPictureTimes(job, out);
  if (c == "verify") return RunVerify(job, out);
  if (c == "threading-frame") return RunThreading(job, FF_THREAD_FRAME | FF_THREAD_SLICE, 0, out);
  if (c == "threading-slice") return RunThreading(job, FF_THREAD_SLICE, 0, out);
  if (c == "threading-none") return RunThreading(job, FF_THREAD_SLICE, 1, out);
  if (c == "talvix-multi") return RunTalvixMulti(job, out);
  if (c == "talvix-live") return RunTalvixLive(job, out);
  if (c == "open-times") return RunOpenTimes(job, out);
  if (c == "parser-hold") return RunParserHold(job, out);
  if (c == "stale-talvix-sync" || c == "stale-talvix-free") return RunStaleTalvix(job, out);
  if (c == "stale-talvix-latest") return RunStaleTalvixLatest(job, out);
  if (c == "burn") RunBurn(job);
#ifdef TALVIX_BENCH_OPENCV
  if (c == "opencv") return RunOpenCv(job, out);
  if (c == "stale-opencv") return RunStaleOpenCv(job, out);
#endif
  std::fprintf(stderr, "unknown contender %s\n", c.c_str());
  return false;
}

}  // namespace talvix_bench
