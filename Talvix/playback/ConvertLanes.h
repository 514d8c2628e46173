// Conversion lanes: pictures are converted into BGR on threads of their own while
// the decoding thread goes on feeding the decoder.
// - A picture that can be shown at once goes to a lane that converts it straight
//   into the host's buffer and announces it. Free-running, the lane doing so takes
//   the next such picture meanwhile, and converts it as soon as the last is in.
// - Pictures that must wait (the host holds the last one, or the last one is still
//   being converted) are converted ahead, each on a lane, several at once, into the
//   lane's own buffer (Submit); showing one is then a copy into the host's buffer
//   (Announce): by its lane, or by the caller for a small picture, whose copy costs
//   less than waking the lane. So neither the host's acknowledgement (synchronized)
//   nor the decoder (free-running, when conversion is the slower part) waits for a
//   whole conversion.
// (A bicubic downscale costs about as much CPU as decoding the picture; one
// conversion thread, or one conversion split into slices, falls behind the
// decoder's frame threads; and a copy of each large picture costs memory traffic
// the straight conversion does not, hence both ways: docs/performance.md,
// "Conversion lanes".)
//
// The caller sees a queue of its own pictures and five verbs: Submit (convert the
// waiting ones ahead), Announce (show the oldest), WaitFront (until the oldest can
// be shown), Cancel (take every picture back) and Stop (end the lanes' threads).
// Every verb may be called in any state: whatever it needs first (the last
// announcement over, the oldest picture's conversion done) it waits for itself.
//
// Driven by one thread only (the decoding thread; no call is thread-safe). A lane
// reads a queued picture in place, so the caller's queue changes only by popping
// the oldest picture after Announce() and by clearing it after Cancel().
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
  // (false: nothing announced). On a lane, or on the caller's thread for a small
  // picture; one picture at a time.
  using AnnounceFn = bool (*)(void* owner, const ConvertedPicture& picture, double ts);
  // Converts a decoded picture into the host's buffer and announces it; the same.
  using ShowFn = bool (*)(void* owner, const AVFrame* frame, double ts);

  ConvertLanes(AnnounceFn announce, ShowFn show, void* owner) noexcept
      : announce_(announce), show_(show), owner_(owner) {}
  ~ConvertLanes();
  ConvertLanes(const ConvertLanes&) = delete;
  ConvertLanes& operator=(const ConvertLanes&) = delete;

  // Where a playback's pictures are converted: by how many lanes (0: the decoding
  // thread converts them itself), on what threads the decoding thread's converter
  // runs (it also serves a lane that shows a picture straight away), and on what
  // threads each lane's own converter runs.
  struct Placement {
    int lanes = 0;
    ConverterThreads decoding_thread = ConverterThreads::Slices;
    ConverterThreads lane_threads = ConverterThreads::One;
  };
  // No lane for a live source, decoded at its own pace (the lanes would only cost
  // threads per source), nor on one core, where there is nothing to overlap, nor for
  // a file whose decoder has no threads of its own (`decoder_threaded` false) and
  // whose pictures are scaled: one thread then decodes and converts, which spends
  // the least CPU per picture. Two lanes of one thread each for other small
  // pictures that are scaled, one lane on slice threads for pictures shown at their
  // own size; for large ones scaled, a lane of one thread per four cores, as far as
  // the queue holds pictures for them.
  static Placement PlaceFor(bool live_source, bool decoder_threaded, int queue_capacity,
                            int source_width, int source_height, int out_width,
                            int out_height) noexcept;

  // One run of the decoding thread.
  struct RunSetup {
    int lanes = 0;  // 0: the caller's thread converts every picture itself
    ConverterThreads lane_threads = ConverterThreads::One;  // each lane's converter
    int out_w = 0;                                          // the buffer's picture
    int out_h = 0;
    ConversionSettings settings;
    bool sync = false;  // synchronized: every picture waits for the host
    // Pictures are turned upright on their way into the buffer: each is converted
    // and turned in one go, straight into the buffer, never ahead.
    bool turned = false;
    // The decoder's pictures (src_w 0: not known yet), so that the buffers and
    // converters of the lanes that convert ahead are made now rather than with the
    // first picture converted ahead, which may come at any time: nothing is
    // allocated while playing.
    int src_w = 0, src_h = 0, src_format = -1, src_range = 0;
  };
  // Takes every picture back from the last run and sets this one up (the lanes'
  // converters are kept when the output did not change).
  void Begin(const RunSetup& run) noexcept;
  // This run's lanes convert waiting pictures ahead (Submit does something).
  bool ConvertsAhead() const noexcept { return ahead_; }
  // Several lanes: free-running, pictures that pile up are converted ahead too.
  bool Several() const noexcept { return count_ > 1; }
  // A picture converted ahead is copied into the buffer by the caller's thread.
  bool CopiesHere() const noexcept { return ahead_ && copy_here_; }

  // Hands the queued pictures no lane has yet to free lanes, oldest first, to be
  // converted ahead (starts the lanes' threads on first use; a lane that cannot
  // start leaves its picture to Announce's own conversion).
  void Submit(PictureQueue& queue);
  // Puts `front`, the queue's oldest picture, into the host's buffer and announces
  // it at time `ts`: a copy of its form converted ahead, or a conversion straight
  // into the buffer, by a lane while the caller goes on, or by the caller's thread
  // (a small copy; no lane free; a lane that could not convert it). The picture may
  // leave the queue on return (a lane converting it has taken its references; the
  // frame is then blank). False: nothing was or will be announced (a picture that
  // cannot be converted).
  bool Announce(AVFrame* front, double ts);
  // The last picture announced by a lane is not in the host's buffer yet (acquire:
  // once false, what the announcement wrote is visible).
  bool Announcing() const noexcept;
  // Free-running: the lane putting a picture straight into the buffer takes the
  // next one too, to convert as soon as it is done (Announce then hands it over
  // without waiting). Each picture on the way into the buffer is a hand-over to the
  // lane and back; when the conversion is the slower part, the lane would
  // otherwise sit idle from the end of one picture until the decoding thread,
  // itself waiting in the decoder or for the lane, wakes and gives it the next.
  bool TakesNext() const noexcept;
  // The queue's oldest picture is with a lane and not converted yet.
  bool FrontConverting() const noexcept;
  // Returns once the last announcement is in the buffer and the queue's oldest
  // picture, if a lane has it, is converted: then Announcing() and
  // FrontConverting() are false.
  void WaitFront();
  // The announcement under way ends, then every picture handed over is taken back
  // (its conversion awaited): the queue is about to be cleared, or the run ends (the
  // pictures then stay queued).
  void Cancel() noexcept;
  // Cancel(), then the lanes' threads end (a later Submit or Announce starts them
  // again).
  void Stop() noexcept;
  // Stop(), and the converted buffers and converters go (the pipeline is released).
  void Release() noexcept;

 private:
  // Written by the decoding thread under the lane's mutex (Converting, Announcing,
  // Showing) or when it takes a lane back (Idle); by the lane with release when a
  // job is done (Converted, Idle). Read with acquire.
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
    // kShowing, free-running: the picture to show right after `shown` (TakesNext),
    // and its time; under mutex. `next_given` is written under it too (by the
    // decoding thread when it gives one, by the lane when it takes it) and read
    // relaxed by TakesNext, a hint that GiveNext checks again under the mutex.
    FramePtr next;
    double next_ts = 0.0;
    std::atomic<bool> next_given{false};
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
  void PrepareAhead(const RunSetup& run) noexcept;
  void Give(Lane& lane, State job) noexcept;
  static void WaitWhile(Lane& lane, State busy);
  bool StartLane(Lane& lane);
  // A lane converts `frame` straight into the buffer and announces it; false (frame
  // untouched) when none can.
  bool ShowOnLane(AVFrame* frame, double ts);
  // The lane announcing a picture takes `frame` as its next; false (frame
  // untouched) when it has one already or is done.
  bool GiveNext(AVFrame* frame, double ts);
  // The oldest picture handed over is taken back from its lane (its conversion
  // awaited).
  void TakeBackFront() noexcept;
  void WaitAnnounced();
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
  bool ahead_ = false;
  bool chained_ = false;       // free-running: TakesNext may be true
  bool copy_here_ = false;     // a converted picture is copied by the caller's thread
  int head_ = 0;               // the lane of the queue's oldest picture
  int dispatched_ = 0;         // the queue's oldest pictures handed to lanes
  Lane* announcer_ = nullptr;  // the lane announcing a picture, until it is done
  int last_shown_lane_ = 0;    // the lane ShowOnLane used last
};

}  // namespace Talvix::detail
