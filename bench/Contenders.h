// The measured programs. Each runs in a child process of its own (the benchmark
// re-executes itself with --contender), so that peak memory is that of one
// contender and no contender warms another's caches or heap.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace talvix_bench {

// What one child is asked to do.
struct Job {
  std::string contender;  // see RunContender
  std::string clip;       // media path
  int width = 0;          // output size; 0: the source's own
  int height = 0;
  int threads = 0;                 // decoder threads: 0 automatic, 1 single
  int expect = 0;                  // pictures in the clip (for the free-running engine)
  int seeks = 20;                  // latency jobs
  int streams = 1;                 // objects (or sources) played at once by one child
  int seconds = 10;                // live jobs: how long the host plays before it measures
  bool count_threads = false;      // report the process's peak thread count
  std::string format = "bgr24";    // the output format (FormatNames), every contender's
  std::string scaler = "bicubic";  // the scaler (ScalerNames), every contender's
};

// The output formats and scalers a run may ask for, by the tools' names
// (bgr24 ... rgba; bicubic ... lanczos), and ffmpeg's names of the same (-pix_fmt,
// the scale filter's flags=).
const std::vector<std::string>& FormatNames();
const std::vector<std::string>& ScalerNames();
std::string FfmpegFormat(const std::string& format);
std::string FfmpegScaler(const std::string& scaler);

// Key/value results, printed by the child on one line ("key=value ...").
using Result = std::map<std::string, double>;

// Runs the job in this process; returns false (and prints why) on failure.
// Contenders:
//   talvix-free, talvix-sync   the engine, free-running / synchronized (a polling host)
//   talvix-sync-sleep          synchronized, the host sleeping on FrameDecoded
//   talvix-sync-sleep-2        the same with two picture buffers, acknowledged by
//                              AcknowledgePicture
//   floor, decode              the direct libav loop, with and without conversion
//   opencv                     cv::VideoCapture (+ cv::resize), when built in
//   talvix-alloc, floor-alloc  heap allocations per picture in steady state
//   conversion-paths           the conversion alone at the source's size: tight rows,
//                              padded rows packed, tight rows plus the right edge
//   output-costs               the conversion alone to the job's size, each scaler and
//                              each output format (single-threaded)
//   talvix-latency             StartThread / StopThread / Seek on the engine
//   talvix-seek                the engine's seeks alone
//   floor-seek                 the same seeks done by the direct loop
//   picture-times              every picture's time (the seeks are judged against it)
//   verify                     the engine's pictures against the floor's, byte for byte
//   threading-frame, threading-slice, threading-none
//                              decoder threading kinds on the direct loop
//   talvix-multi               `streams` objects free-running the same clip at once
//   talvix-live                `streams` objects on the live URL `clip`, synchronized,
//                              one acknowledging host thread each: pictures and gaps
//   stale-talvix-sync, stale-talvix-free, stale-talvix-latest, stale-opencv
//                              a host spending 50 ms per picture on the live URL
//                              `clip`: how far behind its pictures are after `seconds`
//   open-times                 `seeks` synchronous and as many asynchronous opens of the
//                              live URL `clip`, alternated: medians of the time to the
//                              open source and to the first picture
//   parser-hold                the live RTSP URL `clip` without the demuxer's parser, the
//                              H.264 parser run on its packets: per picture, the time from
//                              its last packet to the parser's release, over `seconds`
//   burn                       keeps `streams` cores busy until killed (the neighbour)
bool RunContender(const Job& job, Result& out);

bool HaveOpenCv();

}  // namespace talvix_bench
