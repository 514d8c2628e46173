#include "playback/ConvertLanes.h"

#include <pthread.h>

#include <algorithm>

#include "core/Converter.h"
#include "core/FfmpegApi.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
}

namespace Talvix::detail {
namespace {

// Linux keeps 15 characters of a thread name.
constexpr const char* kLaneThreadName = "TalvixConvert";
// Pictures of at least this size get several lanes, a lane per kCoresPerLane cores
// (the decoder's frame threads keep most cores busy).
constexpr long long kManyLanesPixels = 1920LL * 1080 * 3 / 4;
constexpr int kCoresPerLane = 4;
// Smaller pictures, scaled: so many lanes of one thread each.
constexpr int kSmallScaledLanes = 2;
// Converted pictures up to this size are copied into the buffer by the caller's
// thread, a copy cheaper than waking the lane for it (640x360 BGR is 0.7 MB);
// larger ones by their lane.
constexpr int kCopyHereBytes = 2 << 20;

}  // namespace

ConvertLanes::~ConvertLanes() { Stop(); }

ConvertLanes::Placement ConvertLanes::PlaceFor(bool live_source, bool decoder_threaded,
                                               int queue_capacity, int source_width,
                                               int source_height, int out_width,
                                               int out_height) noexcept {
  const int cores = av_cpu_count();
  const bool scaled = out_width != source_width || out_height != source_height;
  constexpr ConverterThreads kOne = ConverterThreads::One;
  constexpr ConverterThreads kSlices = ConverterThreads::Slices;
  constexpr ConverterThreads kAnySize = ConverterThreads::AnySize;
  // A live source's picture is converted as it comes, on slice threads, which
  // shorten the time until it is shown.
  if (live_source) return {0, kSlices, kOne};
  // One core has nothing to overlap. A decoder without threads of its own (MJPEG
  // in FFmpeg 5.1) followed by a scaling lane is two threads doing one thread's
  // work: each picture is read on another core than the one that decoded it, and
  // each hand-over is a wake-up. That buys some pictures per second at a clearly
  // higher CPU cost per picture than one thread decoding and converting in turn
  // (docs/performance.md, "A decoder without threads").
  if (cores < 2 || queue_capacity < 1 || (!decoder_threaded && scaled)) return {0, kOne, kOne};
  // Without a size change the conversion is a change of format only, about a
  // twentieth of the CPU time decoding the picture takes: one lane converting each
  // picture straight into the buffer, and pictures converted ahead on further lanes
  // would only add a copy of each into the buffer (25 MB at 2160p) and their
  // wake-ups. On one thread that lane is what holds the rate at 1080p, so its
  // conversions (the decoding thread's converter shows the pictures it is given
  // straight away) run on slice threads where the rows allow.
  if (!scaled) return {1, kAnySize, kAnySize};
  // Small pictures scaled: two lanes of one thread each. The bicubic scale costs
  // about as much as decoding the picture, more than one thread can keep up with;
  // split into slices, each picture also wakes two slice threads and sleeps until
  // both are done, where two lanes side by side take turns with whole pictures
  // (more pictures per CPU second: docs/performance.md, "Small pictures scaled").
  if (static_cast<long long>(source_width) * source_height < kManyLanesPixels)
    return {std::min(kSmallScaledLanes, queue_capacity), kSlices, kOne};
  // Large pictures take several times longer to convert: a lane per four cores.
  return {std::clamp(cores / kCoresPerLane, 1, std::min(kMaxLanes, queue_capacity)), kSlices, kOne};
}

void ConvertLanes::Begin(const RunSetup& run) noexcept {
  Cancel();
  count_ = std::clamp(run.lanes, 0, kMaxLanes);
  const ConversionSettings& settings = run.settings;
  const bool same = run.out_w == out_w_ && run.out_h == out_h_ &&
                    settings.format == settings_.format && settings.scaler == settings_.scaler &&
                    settings.source_colour == settings_.source_colour;
  out_w_ = run.out_w;
  out_h_ = run.out_h;
  settings_ = settings;
  // A lane converts ahead at the buffer's size; a picture turned upright is
  // converted and turned in one go, straight into the buffer.
  ahead_ = count_ > 0 && !run.turned;
  // Synchronized, the host holds each picture until it acknowledges it: the next
  // may not go into the buffer before.
  chained_ = count_ > 0 && !run.sync;
  const int bytes = av_image_get_buffer_size(settings_.format, out_w_, out_h_, 1);
  copy_here_ = bytes > 0 && bytes <= kCopyHereBytes;
  const ConverterThreads threads = run.lane_threads;
  for (int i = 0; i < count_; ++i) {
    Lane& lane = lanes_[i];
    if (!same || lane.threads != threads) {
      lane.converter.Configure(settings_, out_w_, out_h_, threads);
      lane.threads = threads;
    }
  }
  // Free-running, one lane never converts ahead: it converts straight into the buffer.
  if (ahead_ && (run.sync || Several())) PrepareAhead(run);
}

void ConvertLanes::PrepareAhead(const RunSetup& run) noexcept {
  // No lane runs a job now (Begin took every one back).
  for (int i = 0; i < count_; ++i) {
    Lane& lane = lanes_[i];
    EnsureStaged(lane);
    if (run.src_w > 0 && run.src_h > 0 && run.src_format >= 0)
      lane.converter.Prepare(run.src_w, run.src_h, run.src_format, run.src_range);
  }
}

bool ConvertLanes::StartLane(Lane& lane) {
  if (lane.thread.joinable()) return true;
  {
    std::lock_guard lock(lane.mutex);
    lane.quit = false;
  }
  try {
    lane.thread = std::thread(&ConvertLanes::Run, this, std::ref(lane));
  } catch (...) {
    return false;
  }
  return true;
}

void ConvertLanes::Give(Lane& lane, State job) noexcept {
  {
    std::lock_guard lock(lane.mutex);
    lane.state.store(job, std::memory_order_relaxed);
  }
  lane.wake.notify_one();
}

void ConvertLanes::WaitWhile(Lane& lane, State busy) {
  if (lane.state.load(std::memory_order_acquire) != busy) return;
  std::unique_lock lock(lane.mutex);
  lane.done.wait(lock, [&] { return lane.state.load(std::memory_order_relaxed) != busy; });
}

void ConvertLanes::Submit(PictureQueue& queue) {
  if (!ahead_) return;
  while (dispatched_ < count_ && dispatched_ < queue.Size()) {
    Lane& lane = At(dispatched_);
    // Still copying the picture it showed last: it takes the next one later.
    if (lane.state.load(std::memory_order_acquire) != kIdle) return;
    if (!StartLane(lane)) {
      // Announce converts the picture itself.
      lane.converted_ok = false;
      lane.state.store(kConverted, std::memory_order_relaxed);
    } else {
      lane.picture = queue.At(dispatched_);
      Give(lane, kConverting);
    }
    ++dispatched_;
  }
}

bool ConvertLanes::FrontConverting() const noexcept {
  return dispatched_ > 0 && At(0).state.load(std::memory_order_acquire) == kConverting;
}

void ConvertLanes::WaitFront() {
  WaitAnnounced();
  if (dispatched_ > 0) WaitWhile(At(0), kConverting);
}

bool ConvertLanes::Announce(AVFrame* front, double ts) {
  if (dispatched_ == 0 && GiveNext(front, ts)) return true;
  // The buffer holds one picture: the last announcement ends first.
  WaitAnnounced();
  if (dispatched_ > 0) {
    Lane& lane = At(0);
    WaitWhile(lane, kConverting);
    if (lane.converted_ok) {
      if (copy_here_) {
        // A small picture is copied here: waking the lane for it would cost more
        // than the copy, and synchronized, that wake-up is one more the host waits
        // for.
        const bool shown = announce_(owner_, lane.result, ts);
        TakeBackFront();
        return shown;
      }
      lane.ts = ts;
      announcer_ = &lane;
      head_ = (head_ + 1) % count_;
      --dispatched_;
      Give(lane, kAnnouncing);
      return true;
    }
    // Its lane could not convert it (no memory, a format libswscale refuses, no
    // thread): converted here, which records why when it fails too.
    TakeBackFront();
  } else if (ShowOnLane(front, ts)) {
    return true;
  }
  return show_(owner_, front, ts);
}

bool ConvertLanes::ShowOnLane(AVFrame* frame, double ts) {
  if (count_ == 0) return false;
  // With nothing handed over any lane may take it: the one that showed the last
  // picture, whose thread is most likely still awake and its caches warm.
  head_ = last_shown_lane_ % count_;
  Lane& lane = At(0);
  if (lane.state.load(std::memory_order_acquire) != kIdle || !StartLane(lane)) return false;
  if (!lane.shown) {
    lane.shown.reset(av_frame_alloc());
    if (!lane.shown) return false;
  }
  av_frame_move_ref(lane.shown.get(), frame);
  lane.ts = ts;
  announcer_ = &lane;
  last_shown_lane_ = head_;
  head_ = (head_ + 1) % count_;
  Give(lane, kShowing);
  return true;
}

bool ConvertLanes::TakesNext() const noexcept {
  if (!chained_ || !announcer_ || dispatched_ > 0) return false;
  // Relaxed: a hint for the turn's decision; GiveNext decides under the lane's mutex.
  return announcer_->state.load(std::memory_order_relaxed) == kShowing &&
         !announcer_->next_given.load(std::memory_order_relaxed);
}

bool ConvertLanes::GiveNext(AVFrame* frame, double ts) {
  if (!TakesNext()) return false;
  Lane& lane = *announcer_;
  // The lane swaps `next` with the picture it showed: touched under its mutex only.
  std::lock_guard lock(lane.mutex);
  // Done meanwhile (the picture is then shown the usual way), or given one already.
  if (lane.state.load(std::memory_order_relaxed) != kShowing ||
      lane.next_given.load(std::memory_order_relaxed))
    return false;
  if (!lane.next) lane.next.reset(av_frame_alloc());  // once per lane
  if (!lane.next) return false;
  av_frame_move_ref(lane.next.get(), frame);
  lane.next_ts = ts;
  lane.next_given.store(true, std::memory_order_relaxed);
  return true;
}

void ConvertLanes::TakeBackFront() noexcept {
  if (dispatched_ == 0) return;
  Lane& lane = At(0);
  WaitWhile(lane, kConverting);
  lane.state.store(kIdle, std::memory_order_relaxed);
  head_ = (head_ + 1) % count_;
  --dispatched_;
}

bool ConvertLanes::Announcing() const noexcept {
  if (!announcer_) return false;
  const int s = announcer_->state.load(std::memory_order_acquire);
  return s == kAnnouncing || s == kShowing;
}

void ConvertLanes::WaitAnnounced() {
  if (!announcer_) return;
  Lane& lane = *announcer_;
  if (Announcing()) {
    std::unique_lock lock(lane.mutex);
    lane.done.wait(lock, [&] { return lane.state.load(std::memory_order_relaxed) == kIdle; });
  }
  announcer_ = nullptr;
}

void ConvertLanes::Cancel() noexcept {
  WaitAnnounced();
  while (dispatched_ > 0) TakeBackFront();
  head_ = 0;
}

void ConvertLanes::Stop() noexcept {
  Cancel();
  for (Lane& lane : lanes_) {
    if (!lane.thread.joinable()) continue;
    {
      std::lock_guard lock(lane.mutex);
      lane.quit = true;
    }
    lane.wake.notify_one();
    lane.thread.join();
  }
}

void ConvertLanes::Release() noexcept {
  Stop();
  for (Lane& lane : lanes_) {
    lane.shown.reset();
    lane.next.reset();
    lane.converter.Release();
    lane.staged.reset();
    lane.staged_w = lane.staged_h = 0;
  }
}

void ConvertLanes::Run(Lane& lane) {
  pthread_setname_np(pthread_self(), kLaneThreadName);
  std::unique_lock lock(lane.mutex);
  for (;;) {
    lane.wake.wait(lock, [&] {
      const int s = lane.state.load(std::memory_order_relaxed);
      return s == kConverting || s == kAnnouncing || s == kShowing || lane.quit;
    });
    const int job = lane.state.load(std::memory_order_relaxed);
    if (job != kConverting && job != kAnnouncing && job != kShowing) return;  // quit, no job
    lock.unlock();
    switch (job) {
      case kConverting: Convert(lane, lane.picture); break;
      case kAnnouncing: announce_(owner_, lane.result, lane.ts); break;
      case kShowing:
        show_(owner_, lane.shown.get(), lane.ts);
        av_frame_unref(lane.shown.get());
        break;
    }
    lock.lock();
    if (job == kShowing && lane.next_given.load(std::memory_order_relaxed)) {
      // The next picture was given meanwhile: shown now, still announcing.
      std::swap(lane.shown, lane.next);
      lane.ts = lane.next_ts;
      lane.next_given.store(false, std::memory_order_relaxed);
      continue;
    }
    lane.state.store(job == kConverting ? kConverted : kIdle, std::memory_order_release);
    lane.done.notify_one();
  }
}

void ConvertLanes::Convert(Lane& lane, const AVFrame* picture) {
  lane.converted_ok = false;
  if (!EnsureStaged(lane)) return;
  AVFrame* staged = lane.staged.get();
  if (!lane.converter.Convert(picture, staged)) return;
  lane.result = {staged, picture->width, picture->height, picture->format};
  lane.converted_ok = true;
}

bool ConvertLanes::EnsureStaged(Lane& lane) {
  if (lane.staged && lane.staged_w == out_w_ && lane.staged_h == out_h_ &&
      lane.staged->format == settings_.format)
    return true;
  lane.staged.reset();
  lane.staged_w = lane.staged_h = 0;
  // Padded rows: the converter writes every pixel in place, and the copy into the
  // host's buffer packs them.
  lane.staged = AllocatePaddedPicture(out_w_, out_h_, settings_.format);
  if (!lane.staged) return false;
  lane.staged_w = out_w_;
  lane.staged_h = out_h_;
  return true;
}

}  // namespace Talvix::detail
