// The player: starting and stopping the decoding thread, its run, the hand-over
// of each picture to the host, and the host's waits and copies.
#include "playback/Player.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include "core/Diagnostics.h"
#include "core/FfmpegApi.h"
#include "core/FlagWait.h"
#include "core/Pipeline.h"
#include "core/Reconnect.h"
#include "core/ResultGuard.h"
#include "core/Source.h"
#include "playback/DecodingLoop.h"

namespace Talvix::detail {
namespace {

// Linux limits thread names to 15 characters.
constexpr const char* kThreadName = "FFMpegVideoThre";
constexpr int kStartStopPollMs = 10;
// Longest time StopThread lets a read finish before interrupting it.
constexpr int kGracefulStopMs = 250;
// ThreadStopped's store wakes the wait at once; the step only bounds a sleep.
constexpr int kEndingStepMs = 100;

}  // namespace

int Player::StartThread(int timeout, bool sync) {
  return GuardMethod(diag_.Failures, "StartThread", [&] {
    if (!pipeline_.PipelinePrepared) return kNotPrepared;
    if (!self_.ThreadStopped.load(std::memory_order_acquire)) return kBusy;
    // A thread that ended by itself has set ThreadStopped as its last act: the join
    // returns at once.
    JoinThread();
    WaitShowEnd.store(sync, std::memory_order_relaxed);
    ThreadStarted.store(false, std::memory_order_relaxed);
    // Set here rather than by the thread, so that a StopThread issued before a
    // late thread begins is neither lost nor answered "stopped" too early.
    ThreadStop.store(false, std::memory_order_relaxed);
    source_.AbortIo.store(false, std::memory_order_relaxed);
    Playback.ReadsLocally.store(source_.Traits.local, std::memory_order_relaxed);
    Playback.Signal.Ending.store(false, std::memory_order_relaxed);
    self_.ThreadStopped.store(false, std::memory_order_relaxed);
    try {
      Worker = std::thread(thread_body_, std::ref(self_));
    } catch (...) {
      self_.ThreadStopped.store(true, std::memory_order_release);
      throw;
    }
    return WaitForFlag(ThreadStarted, true, timeout, kStartStopPollMs) ? kOk : kTimedOut;
  });
}

int Player::SetLiveLatency(LiveLatency policy) {
  return GuardMethod(diag_.Failures, "SetLiveLatency", [&] {
    if (policy != LiveLatency::EveryPicture && policy != LiveLatency::Newest)
      return diag_.Fail("SetLiveLatency", kInvalidArgument,
                        "the live latency policy must be EveryPicture (0) or Newest (1), not " +
                            std::to_string(static_cast<int>(policy)));
    LiveLatencyPolicy.store(static_cast<int>(policy), std::memory_order_relaxed);
    return kOk;
  });
}

int Player::StopThread(int timeout) {
  return GuardMethod(diag_.Failures, "StopThread", [&] {
    // A stop seen between two reads leaves the source as it was, so a later
    // StartThread plays on; an interrupted network read may not: an RTSP-over-TCP
    // session cut mid-packet loses its framing for good. So the thread first gets
    // a quarter of the wait, at most kGracefulStopMs, to finish the read it is in
    // (a flowing stream delivers a packet every few tens of ms); only a read still
    // blocked then, on a stalled peer, is interrupted. Without a wait it is
    // interrupted now. Local reads are never interrupted (RequestStop).
    const int grace = std::clamp(timeout / 4, 0, kGracefulStopMs);
    if (grace > 0) {
      RequestStop(false);
      if (WaitForFlag(self_.ThreadStopped, true, grace, kStartStopPollMs)) return kOk;
    }
    RequestStop(true);
    return WaitForFlag(self_.ThreadStopped, true, timeout - grace, kStartStopPollMs) ? kOk
                                                                                     : kTimedOut;
  });
}

void Player::RequestStop(bool interrupt_io) noexcept {
  ThreadStop.store(true, std::memory_order_relaxed);
  // A local read finishes by itself within a moment; interrupting it would only
  // truncate the packet it was reading.
  if (interrupt_io && !Playback.ReadsLocally.load(std::memory_order_relaxed))
    source_.AbortIo.store(true, std::memory_order_relaxed);
  // The thread may sleep on either of these; let it see the request now.
  self_.FrameDecoded.NotifyWaiters();
  self_.Pausing.NotifyWaiters();
}

void Player::JoinThread() noexcept {
  if (Worker.joinable() && Worker.get_id() != std::this_thread::get_id()) Worker.join();
}

void Player::RunThread() {
  pthread_setname_np(pthread_self(), kThreadName);
  // A protocol's log lines (tcp, http) name no context of ours: this thread's are ours.
  LogThreadScope log_scope(diag_.Log);
  State.store(static_cast<int>(PlaybackState::Playing), std::memory_order_relaxed);
  bool ended_by_itself = false;
  // A failure here (a handle missing) ends the run at once.
  GuardResult(0, [&] {
    DecodingLoop loop(*this);
    ended_by_itself = loop.Run();
    return 0;
  });
  // The lanes end before the thread does; the pictures they had stay queued.
  Lanes.Stop();
  State.store(static_cast<int>(ended_by_itself ? PlaybackState::Ended : PlaybackState::Stopped),
              std::memory_order_relaxed);
  // A WaitForPicture asleep on the signal wakes and then waits for ThreadStopped.
  Playback.Signal.Ending.store(true, std::memory_order_release);
  Playback.Signal.Advance();
  // Release: the host may release every handle once it sees this. Nothing of the
  // object is touched after it but the flag's own wake-up.
  self_.ThreadStopped.store(true, std::memory_order_release);
}

bool Player::Announce(const AVFrame* frame, double ts) {
  if (Spare.Active.load(std::memory_order_relaxed)) {
    if (!pipeline_.ConvertToBgr(frame, Pipeline::Buffer::Spare)) return false;
    Park(ts, frame->width, frame->height, frame->format);
    return true;
  }
  if (!Playback.Latest.Publish(ts, [&] { return pipeline_.ConvertToBgr(frame); })) return false;
  pipeline_.ShowGeometry(frame->width, frame->height, frame->format);
  MarkAnnounced(ts);
  return true;
}

bool Player::AnnounceConverted(const ConvertedPicture& picture, double ts) {
  if (Spare.Active.load(std::memory_order_relaxed)) {
    if (!pipeline_.CopyConverted(picture, Pipeline::Buffer::Spare)) return false;
    Park(ts, picture.source_width, picture.source_height, picture.source_format);
    return true;
  }
  if (!Playback.Latest.Publish(ts, [&] { return pipeline_.CopyConverted(picture); })) return false;
  pipeline_.ShowGeometry(picture.source_width, picture.source_height, picture.source_format);
  MarkAnnounced(ts);
  return true;
}

void Player::MarkAnnounced(double ts) {
  pipeline_.PublishedTs.store(ts, std::memory_order_relaxed);
  Playback.Announced = true;
  // Release: the picture and its time are in place before the host sees the flag.
  self_.FrameDecoded.store(true, std::memory_order_release);
  Playback.Signal.Advance();
}

void Player::Park(double ts, int width, int height, int format) {
  std::lock_guard<std::mutex> lock(Spare.Lock);
  Spare.Ts = ts;
  Spare.Width = width;
  Spare.Height = height;
  Spare.Format = format;
  Spare.ShowsWhilePaused = Spare.NextShowsWhilePaused.load(std::memory_order_relaxed);
  Spare.Waiting.store(true, std::memory_order_release);
  // Acquire: an acknowledgement's earlier writes (a seek request) are seen below.
  if (!self_.FrameDecoded.load(std::memory_order_acquire) && SwapInWaiting())
    Playback.Announced = true;
}

bool Player::SwapInWaiting() {
  // A seek asked for before the acknowledgement: the target comes next, and the
  // seek drops this picture. A pause: nothing more is shown until it ends (a
  // seek's target excepted).
  if (ReqSeekTs.load(std::memory_order_relaxed) >= 0.0 ||  // NaN: none
      (self_.Pausing.load(std::memory_order_relaxed) && !Spare.ShowsWhilePaused))
    return false;
  pipeline_.SwapBuffers();
  Playback.Latest.Republish(pipeline_.pFrameBuffer.get(), Spare.Ts);
  pipeline_.ShowGeometry(Spare.Width, Spare.Height, Spare.Format);
  pipeline_.PublishedTs.store(Spare.Ts, std::memory_order_relaxed);
  Spare.Waiting.store(false, std::memory_order_release);
  // Release: the swap and the time are in place before the host sees the flag
  // (it may already be set: the host acknowledging takes the picture itself).
  self_.FrameDecoded.store(true, std::memory_order_release);
  Playback.Signal.Advance();
  return true;
}

void Player::HandOverWaiting() {
  std::lock_guard<std::mutex> lock(Spare.Lock);
  if (Spare.Waiting.load(std::memory_order_relaxed) &&
      !self_.FrameDecoded.load(std::memory_order_acquire) && SwapInWaiting())
    Playback.Announced = true;
}

void Player::DropWaiting() noexcept {
  std::lock_guard<std::mutex> lock(Spare.Lock);
  Spare.Waiting.store(false, std::memory_order_release);
}

double Player::TakeSeekRequest(bool* dropped_waiting) noexcept {
  std::lock_guard<std::mutex> lock(Spare.Lock);
  const double req = ReqSeekTs.exchange(-1.0, std::memory_order_relaxed);
  *dropped_waiting = req >= 0.0 && Spare.Waiting.load(std::memory_order_relaxed);
  if (req >= 0.0) Spare.Waiting.store(false, std::memory_order_release);
  return req;
}

int Player::AcknowledgePicture() {
  {
    std::lock_guard<std::mutex> lock(Spare.Lock);
    if (Spare.Waiting.load(std::memory_order_relaxed) &&
        self_.FrameDecoded.load(std::memory_order_acquire) && SwapInWaiting())
      return 1;  // the flag's store woke a thread waiting for the second buffer
    // Under the lock: a picture parked from now on sees the acknowledgement.
    self_.FrameDecoded.store(false, std::memory_order_seq_cst);
  }
  return 0;
}

bool Player::RecoverLiveSource(int read_error) {
  return detail::RecoverLiveSource(source_, pipeline_, diag_, ThreadStop, State, read_error);
}

void Player::RecordEndFailure(int code, std::string_view reason) noexcept {
  diag_.RecordFailure("VideoThread", code, reason, code);
}

void Player::RecordSeekFailure(int averror, std::string_view reason, FailureKind cause) noexcept {
  diag_.RecordFailure("Seek", averror, reason, averror, cause);
}

void Player::Release() noexcept {
  // The thread state first: it detaches the buffer, so no picture copy reads it.
  Lanes.Release();
  DropWaiting();
  Playback.Release();
}

void Player::RequestSeek(double ts) noexcept {
  // A NaN or infinite time asks for no seek; the host hears why nothing moved.
  if (!std::isfinite(ts))
    diag_.RecordFailure("Seek", kInvalidArgument, "the time is not a finite number");
  ReqSeekTs.store(ts, std::memory_order_relaxed);
  // A thread waiting for the host (acknowledgement, pause) ends its wait for it.
  self_.Pausing.NotifyWaiters();
  self_.FrameDecoded.NotifyWaiters();
}

int Player::CopyLatestPicture(std::uint8_t* dst, std::size_t size, double* ts,
                              std::uint64_t* serial) {
  // kNoPicture is a state the host polls for, not a failure (core/FailureLog.h).
  const int r = GuardResult(kTrapped, [&] { return Playback.Latest.Copy(dst, size, ts, serial); });
  if (r == kTrapped)
    diag_.RecordFailure("CopyLatestPicture", kTrapped,
                        "no pipeline prepared (StartStreaming first)", 0,
                        FailureKind::CallOutOfOrder);
  else if (r == kBufferTooSmall)
    diag_.RecordFailure("CopyLatestPicture", kBufferTooSmall,
                        ResultCodeWords("CopyLatestPicture", kBufferTooSmall));
  return r;
}

int Player::WaitForPicture(int timeout) {
  // kTimedOut and kThreadEnded are states the host polls for, not failures
  // (core/FailureLog.h); only a trapped failure is recorded.
  const int r = GuardResult(kTrapped, [&] {
    using Clock = std::chrono::steady_clock;
    PictureSignal& signal = Playback.Signal;
    const bool bounded = timeout >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(bounded ? timeout : 0);
    auto left_ms = [&]() -> int {
      if (!bounded) return kWaitForever;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    };
    for (;;) {
      const std::uint32_t seen = signal.Current();
      // Acquire: the picture and its time are in place when the flag reads true.
      if (self_.FrameDecoded.load(std::memory_order_acquire)) return kOk;
      if (self_.ThreadStopped.load(std::memory_order_acquire)) return kThreadEnded;
      const int left = left_ms();
      if (bounded && left == 0) return kTimedOut;
      if (signal.Ending.load(std::memory_order_acquire)) {
        // The thread announces nothing more; its last act is ThreadStopped.
        WaitForFlag(self_.ThreadStopped, true, left, kEndingStepMs);
        if (self_.FrameDecoded.load(std::memory_order_acquire)) return kOk;
        if (self_.ThreadStopped.load(std::memory_order_acquire)) return kThreadEnded;
        return kTimedOut;
      }
      signal.WaitPast(seen, left);
    }
  });
  if (r == kTrapped)
    diag_.RecordFailure("WaitForPicture", kTrapped, ResultCodeWords("WaitForPicture", kTrapped));
  return r;
}

}  // namespace Talvix::detail
