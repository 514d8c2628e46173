// The player: the decoding thread (start, stop, its state across runs), the
// picture queue and conversion lanes it drives, and the hand-over of each
// picture to the host. It works on the source and the pipeline it was given and
// records its failures in the object's diagnostics.
#pragma once

#include <string_view>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "FFMpegFunc.h"
#include "playback/ConvertLanes.h"
#include "playback/SparePicture.h"
#include "playback/ThreadState.h"

namespace Talvix::detail {

class Source;
class Pipeline;
struct Diagnostics;

class Player {
 public:
  // `thread_body` runs on the decoding thread (the object's VideoThread).
  using ThreadBody = void (*)(FFMpegFunc& self);
  Player(FFMpegFunc& self, Source& source, Pipeline& pipeline, Diagnostics& diag,
         ThreadBody thread_body) noexcept
      : self_(self), source_(source), pipeline_(pipeline), diag_(diag), thread_body_(thread_body) {}
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // ---- The host's calls ----------------------------------------------------------
  int StartThread(int timeout, bool sync);
  int StopThread(int timeout);
  void RequestSeek(double ts) noexcept;
  int WaitForPicture(int timeout);
  // AcknowledgePicture: 1 when a picture waiting in the second buffer is the
  // announced one now, 0 when FrameDecoded was cleared.
  int AcknowledgePicture();
  int CopyLatestPicture(std::uint8_t* dst, std::size_t size, double* ts, std::uint64_t* serial);
  // kInvalidArgument for a value that is not a LiveLatency.
  int SetLiveLatency(LiveLatency policy);
  PlaybackState CurrentState() const noexcept {
    return static_cast<PlaybackState>(State.load(std::memory_order_relaxed));
  }

  // Raises ThreadStop and wakes the thread's waits; interrupt_io also makes a
  // blocked network call give up (local reads are never interrupted).
  void RequestStop(bool interrupt_io = true) noexcept;
  void JoinThread() noexcept;
  // The thread state and the lanes go with the pipeline (no thread runs).
  void Release() noexcept;

  // ---- On the decoding thread ------------------------------------------------------
  // The thread's whole run, from its start-up to ThreadStopped.
  void RunThread();
  // A read failed for a reason other than a stop: true when reading may go on
  // (core/Reconnect.h).
  bool RecoverLiveSource(int read_error);
  // Records why the playback ended as a failure ("VideoThread", FFmpeg's code).
  void RecordEndFailure(int code, std::string_view reason) noexcept;
  // Records a seek the demuxer refused ("Seek", FFmpeg's code; core/FailureLog.h).
  void RecordSeekFailure(int averror, std::string_view reason, FailureKind cause) noexcept;
  // Converts `frame` into the buffer under the latest-picture guard, publishes `ts`
  // and announces the picture; false (nothing announced) when it cannot be
  // converted. On the decoding thread, or on a conversion lane while the decoding
  // thread converts nothing.
  bool Announce(const AVFrame* frame, double ts);
  // The same for a picture a conversion lane converted ahead: its BGR form is copied
  // into the buffer. On the lane's thread.
  bool AnnounceConverted(const ConvertedPicture& picture, double ts);
  // On the decoding thread: a picture waiting in the second buffer is announced
  // when the host holds none and nothing keeps it back (a seek request, a pause).
  void HandOverWaiting();
  // The picture waiting in the second buffer goes (a seek, a free-running run).
  void DropWaiting() noexcept;
  // The decoding thread takes the pending seek request (negative or NaN: none).
  // With it goes a picture waiting in the second buffer, in one step under the
  // hand-over lock: an acknowledgement cannot take that picture once the request
  // is no longer pending. *dropped_waiting: whether such a picture went.
  double TakeSeekRequest(bool* dropped_waiting) noexcept;

  FFMpegFunc& Self() const noexcept { return self_; }
  Source& SourcePart() const noexcept { return source_; }
  Pipeline& PipelinePart() const noexcept { return pipeline_; }

  // ---- State (writer / reader / order) --------------------------------------------
  // Set true by the thread as the last of its start-up writes (release); read by
  // StartThread (acquire).
  Flag ThreadStarted{false};
  // Stop request. Written by StopThread / StopStreaming / the destructor and by the
  // thread at the end of a non-looped source; read by the thread's loop and by the
  // FFmpeg interrupt callback. A pure request: relaxed.
  Flag ThreadStop{false};
  // Synchronized mode; written by StartThread before the thread is created (thread
  // creation orders it), read only by the thread.
  std::atomic<bool> WaitShowEnd{false};
  // SetLiveLatency's setting (a LiveLatency value); read by the thread as it
  // starts (thread creation orders a host's earlier write).
  std::atomic<int> LiveLatencyPolicy{static_cast<int>(LiveLatency::EveryPicture)};
  // Pending seek target in seconds, negative or NaN for none. Written by Seek and
  // the thread; the thread takes it with exchange(-1.0).
  std::atomic<double> ReqSeekTs{-1.0};
  // The decoding thread's state across runs: pictures decoded ahead, a packet not
  // yet sent, a seek or drain in progress, the latest-picture copy and wait.
  // Prepared and released with the pipeline.
  ThreadState Playback;
  // The queued pictures are converted ahead on this many lanes while the decoding
  // thread goes on (StartStreaming's choice; 0: the decoding thread converts).
  int LaneCount = 0;
  ConverterThreads LaneThreads = ConverterThreads::One;  // each lane's converter
  ConvertLanes Lanes{[](void* player, const ConvertedPicture& picture, double ts) {
                       return static_cast<Player*>(player)->AnnounceConverted(picture, ts);
                     },
                     [](void* player, const AVFrame* frame, double ts) {
                       return static_cast<Player*>(player)->Announce(frame, ts);
                     },
                     this};
  // A PlaybackState value: Playing written by the thread as it starts, Ended or
  // Stopped as it ends (by itself at the end of the source / by a stop),
  // Reconnecting while a live source is reopened; Stopped again when the pipeline
  // is released. Relaxed: a status, not a hand-over.
  std::atomic<int> State{0};
  // Synchronized with two buffers: the picture put into the second one while the
  // host holds its own (playback/SparePicture.h).
  SparePicture Spare;
  // Where the next pipeline on this source starts: set as a pipeline is released,
  // handed to the next one by StartStreaming, forgotten with the source. Host
  // threads only, while no thread runs.
  ResumePoint Carried;

  std::thread Worker;

 private:
  // After either announcement: the picture of time `ts` is in the buffer; the host
  // is told.
  void MarkAnnounced(double ts);
  // The picture of time `ts` (of a source picture w x h, format) is in the second
  // buffer: it waits there, or is announced at once when the host holds none.
  void Park(double ts, int width, int height, int format);
  // Under Spare.Lock, a picture waiting: the buffers are swapped and it is
  // announced, unless a seek request or a pause keeps it back (false).
  bool SwapInWaiting();

  FFMpegFunc& self_;
  Source& source_;
  Pipeline& pipeline_;
  Diagnostics& diag_;
  const ThreadBody thread_body_;
};

}  // namespace Talvix::detail
