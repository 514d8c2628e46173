// The memory one playback's decoder may hold in pictures. FFmpeg's frame threads
// each keep pictures of their own, and the decoded-ahead queue holds more, so the
// memory grows with the threads times the picture size, whatever the size of the
// file: at 8192 x 8192 (100 MB a picture) sixteen frame threads hold gigabytes.
// Large pictures therefore get fewer threads and no queue (the measurement:
// docs/performance.md, "Figures behind the engine's constants").
#pragma once

struct AVCodecContext;

namespace Talvix::detail {

// Pictures of all frame threads together stay near this (each frame thread holds
// two to three pictures: docs/performance.md, "Decoder threading").
inline constexpr long long kDecodedPictureBudget = 256LL << 20;

// Bytes of one decoded picture of this size and format (AVPixelFormat, or -1 when
// not known yet: 8-bit 4:2:0 is assumed).
long long PictureBytes(int width, int height, int format) noexcept;

// Caps the frame threads a codec context asks for (thread_count 0: automatic) so
// that their pictures fit the budget; below two, slice threads only.
void FitDecoderThreads(AVCodecContext* codec_ctx, int width, int height, int format) noexcept;

// Whether pictures of this size may be decoded ahead of the host: below 16 MiB
// each (3840 x 2160 is 12 MiB in 4:2:0), so a queue of a few stays small beside
// the budget.
inline constexpr long long kLargestPictureAhead = 16LL << 20;
bool DecodeAheadFits(int width, int height, int format) noexcept;

}  // namespace Talvix::detail
