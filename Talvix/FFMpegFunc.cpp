// FFMpegFunc's methods: each hands the call to the part that owns what it
// concerns (playback/PlayerImpl.h lists them). The contract is the public
// header's.
#include "FFMpegFunc.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "core/Converter.h"
#include "core/FailureLog.h"
#include "core/FfmpegApi.h"
#include "core/OpenPolicy.h"
#include "core/OutputChoice.h"
#include "core/Reconnect.h"
#include "core/ResultGuard.h"
#include "core/StreamInfo.h"
#include "playback/PlayerImpl.h"

namespace Talvix {

FFMpegFunc::FFMpegFunc() : d_(std::make_unique<Impl>(*this)) {}

FFMpegFunc::~FFMpegFunc() = default;

int FFMpegFunc::Init() {
  return detail::GuardResult(kTrapped, [] {
    // Format and codec registration is implicit since FFmpeg 4; the network
    // layer still wants its one-time set-up. Its result is deliberately ignored:
    // local files play without it.
    avformat_network_init();
    detail::LimitSingleAllocations();
    return kOk;
  });
}

// ---- Source ----------------------------------------------------------------------

int FFMpegFunc::OpenFile(const char* file) {
  // OpenFileAsync's thread writes the source between its attempts too.
  if (d_->opener.Running()) {
    FileOpenStatus.store(true, std::memory_order_release);
    return d_->diag.Fail("OpenFile", kBusy, "a source is being opened (CloseFile first)");
  }
  return d_->source.Open(file, d_->diag, FileOpenStatus);
}

int FFMpegFunc::OpenFileAsync(const char* file) {
  return detail::GuardMethod(d_->diag.Failures, "OpenFileAsync",
                             [&] { return d_->opener.Start(file); });
}

OpenStatus FFMpegFunc::GetOpenState() {
  return detail::GuardResult(OpenStatus{}, [&] {
    OpenStatus status = d_->opener.Status();
    // A source OpenFile opened is open too; one closed since is not.
    if (status.State != OpenState::Opening) {
      if (d_->diag.Info.SourceOpen())
        status.State = OpenState::Open;
      else if (status.State == OpenState::Open)
        status.State = OpenState::Closed;
    }
    return status;
  });
}

int FFMpegFunc::CloseFile() { return d_->CloseFile(); }

double FFMpegFunc::GetDuration() {
  // Read when the source was opened: a live source's reopen replaces its format
  // context on the decoding thread.
  return detail::GuardResult(0.0, [&] { return d_->diag.Info.Duration(); });
}

int FFMpegFunc::SetOpenTimeout(int ms) { return d_->source.Bounds.SetOpenTimeout(ms); }

int FFMpegFunc::SetMaxPictureSize(int width, int height) {
  return d_->source.SetMaxPictureSize(width, height, d_->diag);
}

int FFMpegFunc::SetTlsVerify(bool on) {
  return detail::GuardMethod(d_->diag.Failures, "SetTlsVerify", [&] {
    d_->source.Tls.SetVerify(on);
    return kOk;
  });
}

int FFMpegFunc::SetTlsCaFile(const char* path) {
  return detail::GuardMethod(d_->diag.Failures, "SetTlsCaFile",
                             [&] { return d_->source.SetTlsCaFile(path, d_->diag); });
}

int FFMpegFunc::SetReconnect(int max_backoff_ms) {
  return detail::SetReconnect(d_->source.Reconnect, d_->diag, max_backoff_ms);
}

int FFMpegFunc::GetReconnectCount() {
  return d_->source.Reconnect.Count.load(std::memory_order_relaxed);
}

// ---- Pipeline --------------------------------------------------------------------

int FFMpegFunc::StartStreaming(int fw, int fh) { return d_->StartStreaming(fw, fh); }

int FFMpegFunc::StopStreaming() { return d_->StopStreaming(); }

int FFMpegFunc::GetFrameWidth() { return d_->pipeline.FrameWidth(d_->diag); }

int FFMpegFunc::GetFrameHeight() { return d_->pipeline.FrameHeight(d_->diag); }

uint8_t* FFMpegFunc::GetFrameDatPtr() {
  // With two buffers the thread may be swapping them right now (the host holds no
  // picture then, and the address it reads is the one it will be given next or the
  // one before).
  return d_->pipeline.HostPictureData.load(std::memory_order_acquire);
}

double FFMpegFunc::GetTimeStamp() { return d_->pipeline.TimeStamp(); }

int FFMpegFunc::SetAutoRotate(bool on) {
  d_->pipeline.Rotator.Enable(on);
  return kOk;
}

int FFMpegFunc::SetColorConversion(ColorConversion mode) {
  if (mode != ColorConversion::Source && mode != ColorConversion::Bt601Legacy)
    return kInvalidArgument;
  d_->pipeline.Conversion.SetSourceColour(mode == ColorConversion::Source);
  return kOk;
}

int FFMpegFunc::SetOutputFormat(OutputFormat format) {
  AVPixelFormat pixels = AV_PIX_FMT_NONE;
  if (!detail::PixelFormatOf(format, &pixels)) return kInvalidArgument;
  d_->pipeline.Conversion.SetFormat(pixels);
  return kOk;
}

int FFMpegFunc::SetScaler(Scaler scaler) {
  int flag = 0;
  if (!detail::ScalerFlagOf(scaler, &flag)) return kInvalidArgument;
  d_->pipeline.Conversion.SetScaler(flag);
  return kOk;
}

int FFMpegFunc::GetPictureLayout(PictureLayout* layout) {
  return detail::GuardMethod(d_->diag.Failures, "GetPictureLayout", [&] {
    const detail::Pipeline& pipe = d_->pipeline;
    if (!layout) throw detail::MissingHandle{"no layout to fill"};
    if (!pipe.PipelinePrepared)
      throw detail::MissingHandle{"no pipeline prepared (StartStreaming first)"};
    const AVPixelFormat format = pipe.pConvertCtx.Settings().format;
    layout->Format = detail::OutputFormatOf(format);
    layout->Width = pipe.OutputWidth;
    layout->Height = pipe.OutputHeight;
    layout->BytesPerPixel = detail::BytesPerPixel(format);
    layout->Stride = layout->Width * layout->BytesPerPixel;
    layout->Bytes =
        static_cast<std::size_t>(layout->Stride) * static_cast<std::size_t>(layout->Height);
    return kOk;
  });
}

// ---- Player ----------------------------------------------------------------------

int FFMpegFunc::StartThread(int timeout, bool sync) {
  return d_->player.StartThread(timeout, sync);
}

int FFMpegFunc::StopThread(int timeout) { return d_->player.StopThread(timeout); }

void FFMpegFunc::Seek(double ts) { d_->player.RequestSeek(ts); }

int FFMpegFunc::SetLiveLatency(LiveLatency policy) { return d_->player.SetLiveLatency(policy); }

LiveLatency FFMpegFunc::GetLiveLatency() {
  return static_cast<LiveLatency>(d_->player.LiveLatencyPolicy.load(std::memory_order_relaxed));
}

PlaybackState FFMpegFunc::GetPlaybackState() {
  // A camera that is down when OpenFileAsync starts is being reached as a
  // reconnection reaches one that went down.
  if (d_->opener.Retrying()) return PlaybackState::Reconnecting;
  return d_->player.CurrentState();
}

int FFMpegFunc::WaitForPicture(int timeout) { return d_->player.WaitForPicture(timeout); }

int FFMpegFunc::SetPictureBuffers(int count) {
  if (count != 1 && count != 2) return kInvalidArgument;
  d_->pipeline.SecondBufferWanted.store(count == 2, std::memory_order_relaxed);
  return kOk;
}

int FFMpegFunc::AcknowledgePicture() { return d_->player.AcknowledgePicture(); }

int FFMpegFunc::CopyLatestPicture(std::uint8_t* dst, std::size_t size, double* ts,
                                  std::uint64_t* serial) {
  return d_->player.CopyLatestPicture(dst, size, ts, serial);
}

void FFMpegFunc::VideoThread() { d_->player.RunThread(); }

// ---- Diagnostics -----------------------------------------------------------------

int FFMpegFunc::GetStreamInfo(StreamInfo* info) {
  return detail::ReadStreamInfo(d_->diag, d_->pipeline, info);
}

Failure FFMpegFunc::GetLastFailure() { return d_->diag.Failures.LastOrTrapped(); }

std::string FFMpegFunc::GetLastFailureText() { return d_->diag.Failures.LastText(); }

FailureDetail FFMpegFunc::GetLastFailureDetail() { return d_->diag.Failures.LastDetailOrTrapped(); }

void FFMpegFunc::SetLogCallback(LogCallback callback, void* user) {
  detail::GuardResult(0, [&] {
    d_->diag.Log.Set(callback, user);
    return 0;
  });
}

// Kept for the exported interface; picture buffers use the C heap directly.
void* FFMpegFunc::av_malloc(std::size_t size) noexcept { return std::malloc(size); }
void FFMpegFunc::av_free(void* ptr) noexcept { std::free(ptr); }

}  // namespace Talvix
