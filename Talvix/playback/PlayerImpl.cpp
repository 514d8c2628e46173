// The calls that span parts: the object's construction and destruction, and the
// pipeline's preparation and release, which the source, the pipeline and the
// player each take part in.
#include "playback/PlayerImpl.h"

#include <mutex>
#include <new>

#include "core/FailureLog.h"
#include "core/FfmpegApi.h"
#include "core/PictureBudget.h"
#include "core/ResultGuard.h"
#include "core/StreamInfo.h"

namespace Talvix {

FFMpegFunc::Impl::Impl(FFMpegFunc& owner) noexcept
    : self(owner),
      player(owner, source, pipeline, diag, [](FFMpegFunc& f) { f.VideoThread(); }),
      source(player.ThreadStop, diag.Log),
      opener(source, diag, owner.FileOpenStatus),
      pipeline(source.Bounds, diag.Log) {}

FFMpegFunc::Impl::~Impl() {
  // OpenFileAsync's open gives up at once; its thread is joined.
  opener.Cancel();
  // An OpenFile running on another thread gives up at its next interrupt check,
  // whatever it has cleared at its start.
  source.Bounds.Abandon();
  // The thread reads every handle until it has stopped: stop and join it before
  // any reset(). AbortIo makes a network read it is blocked in give up.
  player.RequestStop();
  player.JoinThread();
  // An OpenFile still running on another thread holds OpenMutex; AbortIo cuts its
  // network waits short.
  std::lock_guard<std::mutex> lock(source.OpenMutex);
  ReleasePipeline();
  source.pFormatCtx.reset();
}

int FFMpegFunc::Impl::CloseFile() {
  return detail::GuardMethod(diag.Failures, "CloseFile", [&] {
    // An open OpenFileAsync runs would keep trying: it ends here, and what it
    // opened is closed below.
    opener.Cancel();
    // An OpenFile still running on another thread holds OpenMutex for its whole
    // run: taking it waits for that open to finish (and answers at once when
    // nothing was ever opened).
    std::lock_guard<std::mutex> lock(source.OpenMutex);
    // A thread runs only with a pipeline prepared, and StopStreaming joins it before
    // releasing that: without a pipeline no thread reads the source.
    if (pipeline.PipelinePrepared)
      return diag.Fail("CloseFile", kBusy, "a pipeline is prepared (StopStreaming first)");
    // Remains of a StartStreaming that failed part-way go with the source.
    ReleasePipeline();
    // What belongs to the source goes with it: a seek requested for it, where it
    // stood.
    player.ReqSeekTs.store(-1.0, std::memory_order_relaxed);
    player.Carried = detail::ResumePoint{};
    // Closing an RTSP session talks to the peer; a stalled one must not hold us.
    source.AbortIo.store(true, std::memory_order_relaxed);
    diag.Info.Clear();
    source.pFormatCtx.reset();
    source.Traits = {};
    return kOk;
  });
}

int FFMpegFunc::Impl::StartStreaming(int fw, int fh) {
  return detail::GuardMethod(diag.Failures, "StartStreaming", [&] {
    // Keep the prepared one. Asked first: while a thread plays, pFormatCtx is the
    // thread's to read (and a live source's reopen replaces it).
    if (pipeline.PipelinePrepared)
      return diag.Fail("StartStreaming", kBusy,
                       "a pipeline is already prepared (StopStreaming first)");
    // The open's thread writes the source until it is done.
    if (opener.Running())
      return diag.Fail("StartStreaming", kBusy, "the source is still being opened (GetOpenState)");
    AVFormatContext* format_ctx =
        detail::Require(source.pFormatCtx, "no source open (OpenFile first)").get();
    // Remains of an earlier StartStreaming that failed part-way.
    ReleasePipeline();
    const detail::SourceTraits& traits = source.Traits;
    if (const int r = pipeline.Prepare(format_ctx, traits.live, fw, fh, diag); r != kOk) return r;

    const AVCodecParameters* par = format_ctx->streams[pipeline.StreamIndex]->codecpar;
    // Pictures of 16 MiB and more are not decoded ahead: the queue alone would
    // hold four of them (400 MB at 8192 x 8192).
    const bool one_in_hand =
        traits.live || !detail::DecodeAheadFits(par->width, par->height, par->format);
    if (!player.Playback.Prepare(traits.live, one_in_hand, pipeline.pFrameBuffer.get(),
                                 pipeline.BufferBytes))
      throw std::bad_alloc{};
    // A source that played goes on from where the host was (or from the start
    // after its end), never from where the last pipeline's read-ahead left it.
    player.Playback.Resume = player.Carried;
    const detail::ConvertLanes::Placement place = detail::ConvertLanes::PlaceFor(
        traits.live, pipeline.DecoderThreaded(), player.Playback.Queue.Capacity(), par->width,
        par->height, pipeline.OutputWidth, pipeline.OutputHeight);
    player.LaneCount = place.lanes;
    player.LaneThreads = place.lane_threads;
    pipeline.ConvertOn(place.decoding_thread);
    diag.Info.Publish(detail::DescribeSource(format_ctx, pipeline.StreamIndex, traits));
    diag.Info.SetOutput(pipeline.OutputWidth, pipeline.OutputHeight,
                        detail::BytesPerPixel(pipeline.pConvertCtx.Settings().format));
    pipeline.PipelinePrepared = true;
    return kOk;
  });
}

int FFMpegFunc::Impl::StopStreaming() {
  return detail::GuardMethod(diag.Failures, "StopStreaming", [&] {
    // Never release under a running thread: ask it to stop and wait for it (also a
    // thread that StartThread created but that has not begun yet).
    if (player.Worker.joinable()) {
      player.RequestStop();
      player.JoinThread();
    }
    ReleasePipeline();
    return kOk;
  });
}

void FFMpegFunc::Impl::ReleasePipeline() noexcept {
  // No thread runs. What a pipeline held ends with it: its announcement (the
  // buffer goes), the playback state; where it stood is kept for the next one.
  if (pipeline.PipelinePrepared)
    player.Carried =
        player.Playback.WhereToResume(self.FrameDecoded.load(std::memory_order_relaxed),
                                      player.Spare.Waiting.load(std::memory_order_relaxed));
  self.FrameDecoded.store(false, std::memory_order_relaxed);
  player.State.store(static_cast<int>(PlaybackState::Stopped), std::memory_order_relaxed);
  pipeline.PipelinePrepared = false;
  diag.Info.SetOutput(0, 0, 0);
  // The player's part first: it detaches the buffer, so no picture copy reads it.
  player.Release();
  pipeline.Release();
}

}  // namespace Talvix
