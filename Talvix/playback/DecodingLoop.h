// One run of the decoding thread: the steps of its turn (playback/VideoThread.cpp)
// and of seeking (playback/Seek.cpp). Everything that must outlive the run lives
// in ThreadState; this object only caches what a run reads on every turn.
#pragma once

#include <chrono>
#include <cstdint>

#include "FFMpegFunc.h"
#include "playback/DecodeStep.h"
#include "playback/ThreadState.h"
#include "playback/TurnDecision.h"

namespace Talvix::detail {

class Player;
class Source;
class Pipeline;

class DecodingLoop {
 public:
  // How often a wait for the host's acknowledgement also looks at a stop or a seek
  // request (a store to the flag wakes it at once).
  static constexpr int kAckPollMs = 1;

  explicit DecodingLoop(Player& player);

  // Runs turns until a stop; returns true when the run ended by itself at the
  // end of the source.
  bool Run();

 private:
  // What this turn's decision reads, in the order the reads must happen.
  TurnInputs Snapshot();
  void RunStep(Step step, const TurnInputs& in);
  // LiveLatency::Newest: whether the picture in hand may be shown, i.e. it is the
  // newest the source has delivered so far.
  bool AtLiveEdge();
  // What the source delivered meanwhile (a pause, a reconnection) is caught up
  // before the next picture is shown.
  void LeaveLiveEdge();

  // ---- Steps (playback/VideoThread.cpp) ----
  void DropQueued();
  void ShowQueued();
  void AwaitHost();
  void WaitWhilePaused();
  void ReadAndDecode();
  bool TakePacket();
  void ReadFailed(int read_error);
  // Records a read that broke off before the source's end (an I/O error, not the end).
  void RecordBrokenRead();
  void Drain();
  void EndOfSource();
  void NapWhileFreeRunningPaused();

  // ---- The show path: one function, every picture goes through it ----
  void Present(AVFrame* frame);
  bool HandOver(AVFrame* frame, double ts);
  std::int64_t PictureDuration(const AVFrame* frame) const;

  // ---- Decoding ----
  FeedResult Feed(AVPacket* packet, bool& pending);
  Offer OfferPicture(const AVFrame* frame);

  // ---- Seeking (playback/Seek.cpp) ----
  bool SeekRequested() const noexcept;
  void SeekStep();
  // Moves the demuxer to `seek_point` (at or before `landing`) and starts the
  // catch-up to `target` (host_seek: the host's Seek); false when the demuxer
  // refused: the thread's state is unchanged, the source's position may not be. A
  // refusal is recorded as the seek's failure, except that of a catch-up's step
  // back (`step_back`), which SeekEarlier takes in its stride.
  bool StartSeek(std::int64_t target, std::int64_t landing, std::int64_t seek_point, bool host_seek,
                 bool step_back = false);
  void RecordRefusedSeek(int averror, std::int64_t seek_point, bool host_seek);
  // After the host's seek was refused: back to where playback stood
  // (`dropped_waiting`: the picture of the second buffer went with the request).
  void ResumeAfterRefusedSeek(bool dropped_waiting);
  // From the first picture of the stream (a loop, a start after the end).
  bool StartFromTheStart();
  // The first key packet after landing: false when it lies after the target, in
  // which case the demuxer has been asked to land earlier.
  bool AcceptLanding(const AVPacket* key_packet);
  // The packet (read during a seek's catch-up) shows a picture before the target:
  // the decoder may skip it when no other picture refers to it.
  bool SkippedBeforeTarget(const AVPacket* packet) const noexcept;
  Offer OfferDuringCatchUp(const AVFrame* frame);
  // A jump's catch-up: true when `packet` (read, not sent) shows that every packet
  // the target can be has gone to the decoder, which is then drained instead.
  bool JumpReachedTarget(const AVPacket* packet);
  // Sends the end-of-stream marker and receives what the decoder holds: the
  // target is kept, nothing after it.
  void DrainJump();
  // After a jump's drained target: waits for the host to give it back, then has
  // playback go on from the picture after it.
  void AwaitJumpTarget();
  void SeekEarlier();
  std::int64_t StreamStart() const noexcept;
  std::int64_t BackoffTicks(double seconds) const noexcept;

  Player& player_;
  FFMpegFunc& self_;
  Source& source_;
  Pipeline& pipe_;
  ThreadState& s_;
  AVFormatContext* format_ctx_;
  AVCodecContext* codec_ctx_;
  AVPacket* packet_;
  const bool sync_;
  const bool can_seek_;
  const bool intra_only_;
  // Synchronized playback of a live source under LiveLatency::Newest.
  const bool newest_;
  // Newest: reads have waited for the source since the run began (or since the
  // last pause or reconnection), so what is decoded now is what it sends now;
  // before that, reads return what had piled up, which is decoded and dropped.
  bool at_live_edge_ = false;
  bool read_waited_ = false;  // since the last picture decoded
  int waited_in_a_row_ = 0;   // pictures decoded, each after a read that waited
  std::chrono::steady_clock::time_point edge_wait_since_{};
  bool ended_by_itself_ = false;
  // This run puts each picture into the second buffer (Player::Spare).
  bool spare_ = false;
  bool reseek_wanted_ = false;
};

}  // namespace Talvix::detail
