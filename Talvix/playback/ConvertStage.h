// The conversion stage: pictures are converted into the host's buffer on a thread of
// their own, so the decoding thread goes on feeding the decoder meanwhile instead of
// leaving its frame threads idle for the length of every conversion.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/FfmpegHandles.h"

namespace Talvix::detail {

class ConvertStage {
 public:
  // Converts and announces one picture of time `ts` (the player's own announcing
  // step); runs on the stage's thread, one picture at a time, in the order they
  // were handed over.
  using ShowFn = void (*)(void* owner, const AVFrame* frame, double ts);

  ConvertStage(ShowFn show, void* owner) noexcept : show_(show), owner_(owner) {}
  ~ConvertStage();
  ConvertStage(const ConvertStage&) = delete;
  ConvertStage& operator=(const ConvertStage&) = delete;

  // Whether a playback can gain from the stage: it needs a second core, and a live
  // source, decoded at its own pace, has no use for it (it would only cost a thread
  // per source).
  static bool WorthwhileFor(bool live_source) noexcept;

  // Takes over `frame`'s picture (the frame is left blank) once the picture handed
  // over before is shown, and returns: the stage shows it while the caller goes on.
  // Starts the stage's thread on first use. False (frame untouched) when the stage
  // cannot run (no memory, no thread): the caller shows the picture itself.
  bool Show(AVFrame* frame, double ts);
  // A picture handed over is not shown yet (acquire: once false, what the show step
  // wrote is visible).
  bool Busy() const noexcept { return busy_.load(std::memory_order_acquire); }
  // Returns once the picture handed over last is shown.
  void WaitIdle();
  // Shows what was handed over, then ends the stage's thread (a later Show starts it
  // again).
  void Stop() noexcept;

 private:
  void Run();

  const ShowFn show_;
  void* const owner_;
  std::mutex mutex_;
  std::condition_variable wake_;  // the stage: a picture or the end
  std::condition_variable idle_;  // the caller: the picture is shown
  bool pending_ = false;          // under mutex_
  bool quit_ = false;             // under mutex_
  std::atomic<bool> busy_{false};
  FramePtr slot_;                 // the picture being shown; the stage's while pending_
  double slot_ts_ = 0.0;          // and its time
  std::thread thread_;
};

}  // namespace Talvix::detail
