// The library's version and those of the FFmpeg libraries it runs with.
#include <string>

#include "FFMpegFunc.h"
#include "core/FfmpegApi.h"

namespace Talvix {
namespace {

std::string Dotted(unsigned v) {
  return std::to_string(AV_VERSION_MAJOR(v)) + "." + std::to_string(AV_VERSION_MINOR(v)) + "." +
         std::to_string(AV_VERSION_MICRO(v));
}

}  // namespace

const char* VersionString() noexcept { return TALVIX_VERSION_STRING; }

const char* LibraryVersions() noexcept {
  // The versions of the libraries loaded at run time, which may be newer than
  // those we were built against. Built once, on first use (thread-safe).
  static const std::string text = [] {
    try {
      return std::string("talvix ") + TALVIX_VERSION_STRING + "; libavformat " +
             Dotted(avformat_version()) + "; libavcodec " + Dotted(avcodec_version()) +
             "; libavutil " + Dotted(avutil_version()) + "; libswscale " +
             Dotted(swscale_version());
    } catch (...) {
      return std::string();
    }
  }();
  return text.empty() ? "talvix " TALVIX_VERSION_STRING : text.c_str();
}

}  // namespace Talvix
