// The public output formats and scalers (FFMpegFunc.h) and what libswscale calls
// them: one table, read by the player's setters and by FrameReader's.
#pragma once

#include "FFMpegFunc.h"
#include "core/FfmpegApi.h"

namespace Talvix::detail {

// The pixel format of an OutputFormat; false for a value not in the enumeration.
bool PixelFormatOf(OutputFormat format, AVPixelFormat* out) noexcept;
// libswscale's algorithm flag of a Scaler; false for a value not in the enumeration.
bool ScalerFlagOf(Scaler scaler, int* out) noexcept;
// The OutputFormat of a pixel format PixelFormatOf gives (Bgr24 for any other).
OutputFormat OutputFormatOf(AVPixelFormat format) noexcept;

}  // namespace Talvix::detail
