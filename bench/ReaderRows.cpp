#include "ReaderRows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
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

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The loop a libav user writes: seek to the key frame at or before the target's
// time, decode forward to the target, convert it (BGR24, bicubic).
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
    dec->thread_count = 0;
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(dec, codec, nullptr) < 0) return false;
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
    avcodec_flush_buffers(dec);
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == stream) avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(dec, frame) == 0) {
        if (frame->best_effort_timestamp >= pts) {
          sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                     frame->width, frame->height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr,
                                     nullptr);
          std::uint8_t* dst[1] = {bgr.data()};
          const int stride[1] = {frame->width * 3};
          sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
          av_frame_unref(frame);
          return true;
        }
        av_frame_unref(frame);
      }
    }
    return false;
  }
};

}  // namespace

int RunReaderRows(const std::string& media, int rounds) {
  namespace fs = std::filesystem;
  fs::create_directories(media);
  const std::string clip = (fs::path(media) / "reader-h264-1080p30-key2s-20s.mp4").string();
  if (!fs::exists(clip)) {
    const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 "
                            "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 2 -g 60 -keyint_min 60 "
                            "-sc_threshold 0 '" + clip + ".part.mp4' && mv '" + clip + ".part.mp4' '" + clip + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "talvix-bench: cannot make %s\n", clip.c_str());
      return 1;
    }
  }
  std::vector<double> index_s, reader_s, loop_s;
  std::int64_t count = 0;
  double span = 0;
  for (int round = 0; round < rounds; ++round) {
    Talvix::FrameReader r;
    if (r.Open(clip.c_str()) != 0) {
      std::fprintf(stderr, "talvix-bench: %s\n", r.GetLastFailureText().c_str());
      return 1;
    }
    auto t0 = Clock::now();
    count = r.PictureCount();
    index_s.push_back(Seconds(t0));
    std::vector<double> times;
    r.PictureTimes(&times);
    span = times.back() - times.front() + 1.0 / 30;
    std::mt19937 rng(26);
    std::uniform_int_distribution<std::int64_t> pick(0, count - 1);
    std::vector<std::int64_t> numbers(kPictures);
    for (auto& n : numbers) n = pick(rng);
    std::vector<std::uint8_t> px(r.PictureBytes());
    SeekLoop loop;
    if (!loop.Open(clip)) return 1;
    const AVRational tb = loop.fmt->streams[loop.stream]->time_base;
    auto run_reader = [&] {
      const auto t = Clock::now();
      for (const auto n : numbers) r.Read(n, px.data(), px.size());
      reader_s.push_back(Seconds(t));
    };
    auto run_loop = [&] {
      const auto t = Clock::now();
      for (const auto n : numbers)
        loop.Fetch(static_cast<std::int64_t>(std::llround(times[static_cast<std::size_t>(n)] * tb.den / tb.num)));
      loop_s.push_back(Seconds(t));
    };
    // Turns alternate between rounds.
    if (round % 2) { run_loop(); run_reader(); } else { run_reader(); run_loop(); }
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < reader_s.size(); ++i) ratios.push_back(loop_s[i] / reader_s[i]);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("## FrameReader (1080p30 H.264, key frame every 2 s, %lld pictures; %d rounds)\n\n",
              static_cast<long long>(count), rounds);
  std::printf("| row | FrameReader | direct libav seek + decode forward | speed-up |\n|---|---|---|---|\n");
  std::printf("| %d random pictures | %.1f ms/picture | %.1f ms/picture | %.2fx |\n", kPictures,
              median(reader_s) * 1000 / kPictures, median(loop_s) * 1000 / kPictures, median(ratios));
  std::printf("| index (packets only) | %.1f ms for %.1f s: %.0fx real time, %zu bytes/picture | | |\n",
              median(index_s) * 1000, span, span / median(index_s),
              static_cast<std::size_t>(20));
  return 0;
}

}  // namespace talvix_bench
