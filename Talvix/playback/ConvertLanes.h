// Conversion lanes: pictures are converted into BGR on threads of their own while
// the decoding thread goes on feeding the decoder.
// - A picture that can be shown at once goes to a lane that converts it straight
//   into the host's buffer and announces it (ShowNow), as long as nothing else is
//   being announced.
// - Pictures that must wait (the host holds the last one, or the last one is still
//   being converted) are converted ahead, each on a lane, several at once, into the
//   lane's own buffer (Dispatch); showing one is then a copy into the host's buffer
//   by its lane (Announce). So neither the host's acknowledgement (synchronized) nor
//   the decoder (free-running, when conversion is the slower part) waits for a
//   whole conversion.
// (A bicubic downscale costs about as much CPU as decoding the picture; one
// conversion thread, or one conversion split into slices, falls behind the
// decoder's frame threads; and a copy of each 1080p picture costs memory traffic the
// straight conversion does not, hence both ways.)
//
// Driven by the decoding thread only (no call is thread-safe). A lane reads a queued
// picture in place, so a picture handed to a lane stays queued until Announce() or
// Cancel() has taken it back.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ConvertedPicture.h"
#include "core/Converter.h"
#include "core/FfmpegHandles.h"
#include "playback/PictureQueue.h"

namespace Talvix::detail {

class ConvertLanes {
 public:
  static constexpr int kMaxLanes = 4;
  // Puts a converted picture of time `ts` into the host's buffer and announces it
  // (false: nothing announced). Runs on a lane, one picture at a time.
  using AnnounceFn = bool (*)(void* owner, const ConvertedPicture& picture, double ts);
  // Converts a decoded picture into the host's buffer and announces it; the same.
  using ShowFn = bool (*)(void* owner, const AVFrame* frame, double ts);

  ConvertLanes(AnnounceFn announce, ShowFn show, void* owner) noexcept
      : announce_(announce), show_(show), owner_(owner) {}
  ~ConvertLanes();
  ConvertLanes(const ConvertLanes&) = delete;
  ConvertLanes& operator=(const ConvertLanes&) = delete;

  // Where a playback's pictures are converted: by how many lanes (0: the decoding
  // thread converts them itself), and on what threads the decoding thread's
  // converter runs (it also serves a lane that shows a picture straight away).
  struct Placement {
    int lanes = 0;
    ConverterThreads decoding_thread = ConverterThreads::Slices;
  };
  // No lane for a live source, decoded at its own pace (the lanes would only cost
  // threads per source), nor on one core, where there is nothing to overlap, nor for
  // a file whose decoder has no threads of its own (`decoder_threaded` false) and
  // whose pictures are scaled: one thread then decodes and converts, which spends
  // the least CPU per picture. One lane for other small pictures and for pictures
  // shown at their own size; for large ones scaled, a lane per four cores, as far
  // as the queue holds pictures for them.
  static Placement PlaceFor(bool live_source, bool decoder_threaded, int queue_capacity,
                            int source_width, int source_height, int out_width,
                            int out_height) noexcept;
  // Several lanes: free-running, pictures that pile up are converted ahead too.
  bool Several() const noexcept { return count_ > 1; }

  // A run's lanes (0: the decoding thread converts itself) and output: out_w x out_h
  // as `settings` say (the lanes' converters are kept when neither changed).
  void Configure(int lanes, int out_w, int out_h, const ConversionSettings& settings) noexcept;
  // Makes the lanes' buffers, and their converters for pictures of src_w x src_h in
  // src_format and src_range (when known), now rather than with the first picture
  // converted ahead, which may come at any time: nothing is allocated while playing.
  void PrepareAhead(int src_w, int src_h, int src_format, int src_range) noexcept;

  // Hands the queued pictures no lane has yet to free lanes, oldest first (starts
  // the lanes' threads on first use; a lane that cannot start leaves its pictures to
  // the decoding thread).
  void Dispatch(PictureQueue& queue);
  // The queue's oldest picture is with a lane (converted ahead or being so).
  bool FrontHandedOver() const noexcept { return dispatched_ > 0; }
  // The queue's oldest picture is with a lane and converted (acquire: once true,
  // what the lane wrote is visible).
  bool FrontReady() const noexcept;
  // Has a lane convert `frame` (the queue's oldest, not handed over) straight into
  // the host's buffer and announce it, while the caller goes on; the lane takes over
  // the picture's references (the frame is left blank). Needs !Announcing(). False
  // (frame untouched) when no lane can: the caller shows it itself.
  bool ShowNow(AVFrame* frame, double ts);
  // Returns once the oldest picture handed over is converted (at once if none is).
  void WaitFront();
  // The oldest picture was handed over and its lane could convert it: Announce()
  // can show it. False after FrontReady(): the decoding thread converts it itself
  // (no memory, a format libswscale refuses, no lane started).
  bool FrontConverted() const noexcept;
  // The oldest picture's converted form, once FrontConverted(); valid until it is
  // dropped or announced.
  const ConvertedPicture& FrontPicture() const noexcept { return At(0).result; }
  // Has the oldest picture's lane copy it into the host's buffer and announce it
  // (time `ts`), while the caller goes on; the picture may leave the queue now.
  // Needs FrontConverted() and !Announcing().
  void Announce(double ts);
  // The oldest picture, handed over but not announced, is taken back from its lane.
  void DropFront() noexcept;
  // A picture given to Announce() is not in the host's buffer yet (acquire: once
  // false, what the announcement wrote is visible).
  bool Announcing() const noexcept;
  // Returns once the picture given to Announce() is announced.
  void WaitAnnounced();
  // The announcement under way ends, then every picture handed over is taken back
  // (its conversion awaited): the queue is about to be cleared, or the run ends (the
  // pictures then stay queued).
  void Cancel() noexcept;
  // Cancel(), then the lanes' threads end (a later Dispatch starts them again).
  void Stop() noexcept;
  // Stop(), and the converted buffers and converters go (the pipeline is released).
  void Release() noexcept;

 private:
  // Written by the decoding thread under the lane's mutex (Converting, Announcing)
  // or when it takes a lane back (Idle); by the lane with release when a job is done
  // (Converted, Idle). Read with acquire.
  enum State : int { kIdle, kConverting, kConverted, kAnnouncing, kShowing };
  struct Lane {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;  // the lane: a job or the end
    std::condition_variable done;  // the decoding thread: the job is done
    std::atomic<int> state{kIdle};
    bool quit = false;                 // under mutex
    const AVFrame* picture = nullptr;  // the job's: set with kConverting
    double ts = 0.0;                   // the job's: set with kAnnouncing / kShowing
    FramePtr shown;                    // kShowing: the picture, the lane's own
    // The lane's result, read after kConverted.
    bool converted_ok = false;
    ConvertedPicture result{};
    PictureConverter converter;  // the lane's own
    ConverterThreads threads = ConverterThreads::One;
    // out_w x out_h in the output format, rows padded, the frame owning its buffer
    // (libswscale's threaded entry point takes a reference to it).
    FramePtr staged;
    int staged_w = 0, staged_h = 0;
  };

  void Run(Lane& lane);
  void Convert(Lane& lane, const AVFrame* picture);
  bool EnsureStaged(Lane& lane);
  void Give(Lane& lane, State job) noexcept;
  static void WaitWhile(Lane& lane, State busy);
  bool StartLane(Lane& lane);
  Lane& At(int offset) noexcept { return lanes_[(head_ + offset) % count_]; }
  const Lane& At(int offset) const noexcept { return lanes_[(head_ + offset) % count_]; }

  const AnnounceFn announce_;
  const ShowFn show_;
  void* const owner_;
  std::array<Lane, kMaxLanes> lanes_;
  int count_ = 0;
  int out_w_ = 0;
  int out_h_ = 0;
  ConversionSettings settings_;
  int head_ = 0;             // the lane of the queue's oldest picture
  int dispatched_ = 0;       // the queue's oldest pictures handed to lanes
  Lane* announcer_ = nullptr;  // the lane announcing a picture, until it is done
  int last_shown_lane_ = 0;    // the lane ShowNow used last
};

}  // namespace Talvix::detail
