// Test media, made at test time by the ffmpeg CLI from its lavfi test sources.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace talvix_test {

// Folder holding generated media (TALVIX_TEST_MEDIA_DIR, set by CMake).
std::string MediaDir();

// Returns MediaDir()/name, running `ffmpeg -y -loglevel error <args> <out>` first
// unless the file exists. Safe when several test processes ask at once (the file is
// written under a temporary name and renamed). Fails the test on error.
std::string MakeMedia(const std::string& name, const std::string& ffmpeg_args);

// Runs a shell command, returns its exit status and (optionally) its stdout.
int RunCommand(const std::string& cmd, std::string* out = nullptr);

// Frequently used fixtures.
std::string Clip640x480();  // mp4 H.264, 640x480, 25 fps, 2 s, testsrc2
std::string Clip10fps();    // mp4 H.264, 320x240, time base 1/10, 5 s, no B-frames
std::string ClipBFrames();  // mp4 H.264 with B-frames, 320x240, 100 pictures
std::string ClipRedBlue();  // mkv FFV1, 64x48: top half red, bottom half blue
std::string ClipRawH264();  // raw .h264 elementary stream (no durations)
std::string Clip90s();      // mp4, 90 s, tiny
// mp4 H.264: the index of a 2 s clip (20 pictures) and none of their data: it
// opens, and no picture can be decoded. "" when ffmpeg's output has no moov box.
std::string ClipWithoutPictures();

// Picture count as ffprobe -count_frames reports it for the first video stream.
int ProbeFrameCount(const std::string& path);

// Per-picture presentation times (seconds) and md5 sums of BGR24 pictures at
// w x h, as ffmpeg's framemd5 gives them; used to identify pictures.
struct ProbedPicture {
  double time;
  std::string md5;
};
std::vector<ProbedPicture> ProbePictures(const std::string& path, int w, int h);

// Every picture a full decode gives, in the decoder's output order (none dropped
// or repeated): its best-effort time in seconds (`timed` false when the decoder
// gave none) and the md5 of its conversion at w x h, from ffprobe and ffmpeg's
// framemd5: BGR24 and bicubic, or ffmpeg's pixel format `pix_fmt` ("rgb24", "gray",
// "bgra", ...) and scale flags `flags` ("lanczos", "fast_bilinear", ...). `tick`
// receives the stream's time base in seconds.
struct DecodedPicture {
  bool timed = false;
  double time = 0.0;
  std::string md5;
};
std::vector<DecodedPicture> DecodeAll(const std::string& path, int w, int h, double* tick = nullptr,
                                      const std::string& pix_fmt = "bgr24",
                                      const std::string& flags = "bicubic");

// Writes `bytes` to MediaDir()/name and returns the path.
std::string WriteBytes(const std::string& name, const std::string& bytes);
// The whole file, or "" when it cannot be read.
std::string ReadAll(const std::string& path);
// n pseudo-random bytes, the same for the same seed.
std::string RandomBytes(std::size_t n, unsigned seed);

// Polls `cond` every millisecond; false when it is still false after `timeout`.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The id of this process's first thread named `name`, or -1.
pid_t FindThread(const std::string& name);
// CPU time (user + system) a thread of this process has used, in seconds, read
// from /proc/self/task/<tid>/stat; negative when the thread is gone.
double ThreadCpuSeconds(pid_t tid);

// md5 of a memory block, lower-case hex.
std::string Md5Hex(const std::uint8_t* data, std::size_t size);

}  // namespace talvix_test
