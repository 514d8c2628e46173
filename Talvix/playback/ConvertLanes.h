// Conversion ahead: the pictures waiting in the queue are converted into BGR on
// lanes of their own, each picture on one lane and several pictures at once, while
// the decoding thread goes on feeding the decoder. Showing a picture is then only a
// copy of its converted form into the host's buffer, so neither the host's
// acknowledgement (synchronized) nor the decoder (free-running) waits for a
// conversion: a bicubic downscale costs about as much CPU as decoding the picture,
// and one conversion thread, or one conversion split into slices, falls behind the
// decoder's frame threads.
//
// Used by the decoding thread only (the lanes' threads aside): no call is thread-safe.
// A lane reads a queued picture in place, so the queue's pictures handed to lanes must
// not be dropped before Cancel() or their PopFront().
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/FfmpegHandles.h"
#include "playback/PictureQueue.h"

namespace Talvix::detail {

class ConvertLanes {
 public:
  static constexpr int kMaxLanes = 4;

  ConvertLanes() = default;
  ~ConvertLanes();
  ConvertLanes(const ConvertLanes&) = delete;
  ConvertLanes& operator=(const ConvertLanes&) = delete;

  // How many lanes a playback gains from: none for a live source, decoded at its
  // own pace (the lanes would only cost threads per source), nor on one core, where
  // there is nothing to overlap; otherwise a lane per four cores, as far as the
  // queue holds pictures for them.
  static int WorthwhileFor(bool live_source, int queue_capacity) noexcept;

  // A run's lanes (0: the decoding thread converts itself) and output size, packed
  // BGR24 of out_w x out_h. Nothing may be handed over.
  void Configure(int lanes, int out_w, int out_h) noexcept;
  int Count() const noexcept { return count_; }

  // Hands the queued pictures no lane has yet to free lanes, oldest first (starts
  // the lanes' threads on first use; a lane that cannot start leaves the rest to
  // the decoding thread).
  void Dispatch(PictureQueue& queue);
  // Whether the queue's oldest picture is with a lane, and converted (acquire: once
  // true, what the lane wrote is visible).
  bool FrontHandedOver() const noexcept { return dispatched_ > 0; }
  bool FrontReady() const noexcept;
  // Returns once the oldest picture handed over is converted (at once if none is).
  void WaitFront();
  // The oldest picture's converted form, once ready; nullptr when the lane could not
  // convert it (no memory, a format libswscale refuses): the caller converts itself.
  const AVFrame* Front() const noexcept;
  // The oldest picture is shown: its lane is free again.
  void PopFront() noexcept;
  // Waits for the conversions under way and forgets every picture handed over, as
  // the queue is about to be cleared, or the run ends (the pictures stay queued).
  void Cancel() noexcept;
  // Cancel(), then the lanes' threads end (a later Dispatch starts them again).
  void Stop() noexcept;
  // Stop(), and the converted buffers and converters go (the pipeline is released).
  void Release() noexcept;

 private:
  struct AvFree {
    void operator()(std::uint8_t* p) const noexcept;
  };
  struct Lane {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;       // the lane: a picture or the end
    std::condition_variable converted;  // the decoding thread: the picture is converted
    const AVFrame* picture = nullptr;   // under mutex: handed over, not converted yet
    bool quit = false;                  // under mutex
    // Release by the lane once its result is in place, acquire by the decoding
    // thread; cleared by the decoding thread when the result is taken.
    std::atomic<bool> done{false};
    bool converted_ok = false;          // the lane's result, read after done
    SwsCtxPtr converter;                // the lane's own, single-threaded
    int conv_w = 0, conv_h = 0, conv_format = -1;
    std::unique_ptr<std::uint8_t, AvFree> buffer;  // out_w x out_h packed BGR24 and a tail
    FramePtr staged;                    // describes buffer
    int staged_w = 0, staged_h = 0;
  };

  void Run(Lane& lane);
  void Convert(Lane& lane, const AVFrame* picture);
  bool EnsureStaged(Lane& lane);
  void WaitDone(Lane& lane);
  Lane& At(int offset) noexcept { return lanes_[(head_ + offset) % count_]; }
  const Lane& At(int offset) const noexcept { return lanes_[(head_ + offset) % count_]; }

  std::array<Lane, kMaxLanes> lanes_;
  int count_ = 0;
  int out_w_ = 0;
  int out_h_ = 0;
  int head_ = 0;        // the lane of the queue's oldest picture
  int dispatched_ = 0;  // the queue's oldest pictures handed to lanes
};

}  // namespace Talvix::detail
