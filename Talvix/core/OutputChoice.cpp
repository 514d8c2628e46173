/*
 * Converts between the public enumerations and FFmpeg's constants by array position, so an
 * enumerator's value must equal its entry's index in the table.
 */
#include "core/OutputChoice.h"

#include <algorithm>
#include <iterator>

namespace Talvix::detail {
namespace {

// In the order of the enumerations.
constexpr AVPixelFormat kOutputPixelFormats[] = {
    AV_PIX_FMT_BGR24, AV_PIX_FMT_RGB24, AV_PIX_FMT_GRAY8, AV_PIX_FMT_BGRA, AV_PIX_FMT_RGBA};
// ffmpeg's names: bicubic, bilinear, area, fast_bilinear, lanczos.
constexpr int kScalerFlags[] = {SWS_BICUBIC, SWS_BILINEAR, SWS_AREA, SWS_FAST_BILINEAR,
                                SWS_LANCZOS};

template <class T, std::size_t N, class E>
bool Lookup(const T (&table)[N], E value, T* out) noexcept {
  const int i = static_cast<int>(value);
  // With five entries, a host value of 5 or -1 cast to the enumeration returns false and leaves
  // *out untouched.
  if (i < 0 || i >= static_cast<int>(N)) return false;
  *out = table[i];
  return true;
}

}  // namespace

bool PixelFormatOf(OutputFormat format, AVPixelFormat* out) noexcept {
  return Lookup(kOutputPixelFormats, format, out);
}

bool ScalerFlagOf(Scaler scaler, int* out) noexcept { return Lookup(kScalerFlags, scaler, out); }

OutputFormat OutputFormatOf(AVPixelFormat format) noexcept {
  // The match's distance from the start is the enumerator's value: AV_PIX_FMT_GRAY8, at index 2,
  // gives the OutputFormat with value 2.
  const AVPixelFormat* at =
      std::find(std::begin(kOutputPixelFormats), std::end(kOutputPixelFormats), format);
  return at == std::end(kOutputPixelFormats)
             ? OutputFormat::Bgr24
             : static_cast<OutputFormat>(at - std::begin(kOutputPixelFormats));
}

}  // namespace Talvix::detail
