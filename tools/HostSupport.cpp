#include "HostSupport.h"

#include <png.h>

#include <CLI/CLI.hpp>
#include <cctype>

extern "C" {
#include <libavutil/log.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace talvix_host {
namespace {

namespace fs = std::filesystem;

// How long a host waits for the decoding thread to answer a start or a stop. A
// network source may sit in a read for a while; the stop interrupts that read.
constexpr int kThreadTimeoutMs = 3000;

// Why a local path that the engine could not open failed, in words.
std::string LocalOpenProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "no such file";
    return std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return "is a folder, not a media file";
  if (::access(path.c_str(), R_OK) != 0) return "permission denied";
  if (S_ISFIFO(st.st_mode)) return "nothing was written to the pipe in time";
  if (S_ISREG(st.st_mode) && st.st_size == 0) return "the file is empty";
  return "not a readable media source";
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// How often a host waiting for the engine looks at the interrupt signal.
constexpr int kInterruptPollMs = 20;

// Set by the SIGINT / SIGTERM handler; lock-free, so the handler may store it.
std::atomic<int> g_interrupt_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnInterruptSignal(int signo) {
  g_interrupt_signal.store(signo, std::memory_order_relaxed);
}

// The engine's reason for its last failure, without the source it names at the
// end ("Connection refused (rtsp://...)"): our message names it already.
std::string EngineReason(Talvix::FFMpegFunc& player) {
  std::string reason = player.GetLastFailure().Reason;
  const auto open = reason.rfind(" (");
  if (!reason.empty() && reason.back() == ')' && open != std::string::npos) reason.erase(open);
  return reason.empty() ? "no answer, or not a media source" : reason;
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnInterruptSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait in progress returns early, so a stop is seen at once.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int InterruptSignal() { return g_interrupt_signal.load(std::memory_order_relaxed); }

void Report(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
}

void SetFfmpegLogging(bool verbose) { av_log_set_level(verbose ? AV_LOG_WARNING : AV_LOG_QUIET); }

std::optional<Size> ParseSize(const std::string& text) {
  const auto x = text.find_first_of("xX");
  if (x == std::string::npos) return std::nullopt;
  auto whole = [](const char* first, const char* last) -> std::optional<int> {
    int v = 0;
    const auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc{} || end != last || first == last || v <= 0) return std::nullopt;
    return v;
  };
  const char* s = text.data();
  const auto w = whole(s, s + x);
  const auto h = whole(s + x + 1, s + text.size());
  if (!w || !h) return std::nullopt;
  return Size{*w, *h};
}

std::optional<double> ParseSeconds(const std::string& text) {
  double v = 0;
  const char* s = text.data();
  const auto [end, ec] = std::from_chars(s, s + text.size(), v);
  if (ec != std::errc{} || end != s + text.size() || text.empty() || !std::isfinite(v) || v < 0)
    return std::nullopt;
  return v;
}

std::optional<long> ParseCount(const std::string& text) {
  long v = 0;
  const char* s = text.data();
  const auto [end, ec] = std::from_chars(s, s + text.size(), v);
  if (ec != std::errc{} || end != s + text.size() || text.empty() || v < 1) return std::nullopt;
  return v;
}

bool IsUrl(const std::string& source) {
  const auto p = source.find("://");
  return p != std::string::npos && p > 0 &&
         source.find_first_of("/.", 0) >= p;  // "./a://b" is a path
}

std::string DisplayName(const std::string& source) {
  if (IsUrl(source)) return source;
  const std::string name = fs::path(source).filename().string();
  return name.empty() ? source : name;
}

std::vector<std::string> SampleCandidates() {
  std::vector<std::string> paths;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) paths.push_back((exe.parent_path() / TALVIX_SAMPLE_FROM_BINDIR).lexically_normal());
  paths.emplace_back(TALVIX_SAMPLE_INSTALL_PATH);
  paths.emplace_back(TALVIX_SAMPLE_BUILD_PATH);
  return paths;
}

std::string FindSampleClip() {
  for (const auto& p : SampleCandidates()) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return {};
}

std::string FormatSeconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", seconds);
  return buf;
}

bool WritePng(const std::string& path, const std::uint8_t* pixels, Size size,
              Talvix::OutputFormat format, std::string* error) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size.width);
  image.height = static_cast<png_uint_32>(size.height);
  int channels = 3;
  switch (format) {
    case Talvix::OutputFormat::Rgb24: image.format = PNG_FORMAT_RGB; break;
    case Talvix::OutputFormat::Gray8:
      image.format = PNG_FORMAT_GRAY;
      channels = 1;
      break;
    case Talvix::OutputFormat::Bgra:
      image.format = PNG_FORMAT_BGRA;
      channels = 4;
      break;
    case Talvix::OutputFormat::Rgba:
      image.format = PNG_FORMAT_RGBA;
      channels = 4;
      break;
    default: image.format = PNG_FORMAT_BGR; break;
  }
  if (png_image_write_to_file(&image, path.c_str(), 0, pixels, size.width * channels, nullptr))
    return true;
  *error = image.message;
  png_image_free(&image);
  return false;
}

bool WritePng(const std::string& path, const std::uint8_t* bgr, Size size, std::string* error) {
  return WritePng(path, bgr, size, Talvix::OutputFormat::Bgr24, error);
}

std::optional<Failure> Session::Open(const std::string& source, Size size) {
  source_ = source;
  player_->Init();
  // The engine opens on a thread of its own, so Ctrl-C ends the open at once (a
  // network open may wait for its peer up to the engine's total time-out, and with
  // reconnection on a camera that is down is tried until it answers): CloseFile
  // cuts it short.
  if (const int started = player_->OpenFileAsync(source.c_str()); started != Talvix::kOk)
    return Failure{kExitEngine, "cannot open " + Quoted(source) + ": the engine failed (code " +
                                    std::to_string(started) + ")"};
  bool told = false;
  Talvix::OpenStatus status = player_->GetOpenState();
  while (status.State == Talvix::OpenState::Opening) {
    if (const int sig = InterruptSignal()) {
      player_->CloseFile();
      return Failure{128 + sig, "interrupted while opening " + Quoted(source)};
    }
    if (!told && status.FailedAttempts > 0 && retry_program_) {
      Report(retry_program_,
             Quoted(source) + " cannot be reached yet (" + status.Reason + "): trying again");
      told = true;
    }
    player_->FileOpenStatus.WaitWhile(false, kInterruptPollMs);
    status = player_->GetOpenState();
  }
  if (told && status.State == Talvix::OpenState::Open)
    Report(retry_program_,
           Quoted(source) + " opened after " + std::to_string(status.FailedAttempts) +
               (status.FailedAttempts == 1 ? " failed attempt" : " failed attempts"));
  const int opened = status.State == Talvix::OpenState::Open ? Talvix::kOk : status.Code;
  if (opened != Talvix::kOk) {
    switch (opened) {
      case Talvix::kOpenFailed:
        return Failure{kExitOpen,
                       "cannot open " + Quoted(source) + ": " +
                           (IsUrl(source) ? EngineReason(*player_) : LocalOpenProblem(source))};
      case Talvix::kStreamInfoFailed:
        return Failure{kExitOpen, "cannot open " + Quoted(source) + ": " + EngineReason(*player_)};
      default:
        return Failure{kExitEngine, "cannot open " + Quoted(source) + ": the engine failed (code " +
                                        std::to_string(opened) + ")"};
    }
  }
  opened_ = true;

  const int streaming = player_->StartStreaming(size.width, size.height);
  if (streaming != Talvix::kOk) {
    const std::string name = Quoted(source);
    switch (streaming) {
      case Talvix::kNoVideoStream: return Failure{kExitNoVideo, name + " has no video stream"};
      case Talvix::kInvalidVideoSize:
        return Failure{kExitNoVideo, name + ": its video stream has no valid picture size"};
      case Talvix::kParametersFailed:
        return Failure{kExitNoVideo, name + ": its video stream does not fit the decoder"};
      case Talvix::kDecoderOpenFailed:
        return Failure{kExitNoVideo,
                       name + ": no decoder for its video stream, or it will not open"};
      case Talvix::kPictureTooLarge: {
        // The engine says which is beyond its limit: the source's picture, or the
        // output size asked for ("output size 9000x9000 exceeds the limit ...").
        const std::string why = EngineReason(*player_);
        if (why.rfind("output size", 0) == 0) return Failure{kExitUsage, why};
        return Failure{kExitNoVideo, name + ": " + why};
      }
      case Talvix::kBufferSizeFailed:
        if (size.width > 0)
          return Failure{kExitUsage, "size " + std::to_string(size.width) + "x" +
                                         std::to_string(size.height) + " is too large"};
        return Failure{kExitNoVideo, name + ": its picture size is too large"};
      default:
        return Failure{kExitEngine, name + ": the engine failed to prepare playback (code " +
                                        std::to_string(streaming) + ")"};
    }
  }
  streaming_ = true;
  // The buffer's size as the engine settled it (the source's, or upright when
  // turned), not the source picture's.
  Talvix::StreamInfo info;
  output_ = player_->GetStreamInfo(&info) == Talvix::kOk ? Size{info.OutputWidth, info.OutputHeight}
                                                         : size;
  if (player_->GetPictureLayout(&layout_) != Talvix::kOk) {
    // An engine that cannot tell has the default: packed BGR.
    layout_ = Talvix::PictureLayout{};
    layout_.Width = output_.width;
    layout_.Height = output_.height;
    layout_.BytesPerPixel = 3;
    layout_.Stride = output_.width * 3;
    layout_.Bytes =
        static_cast<std::size_t>(layout_.Stride) * static_cast<std::size_t>(output_.height);
  }
  return std::nullopt;
}

std::optional<Failure> Session::Start(bool sync) {
  const int started = player_->StartThread(kThreadTimeoutMs, sync);
  if (started == Talvix::kOk) return std::nullopt;
  return Failure{kExitEngine, Quoted(source_) + ": the decoding thread did not start (code " +
                                  std::to_string(started) + ")"};
}

Size Session::picture() { return Size{player_->GetFrameWidth(), player_->GetFrameHeight()}; }

void Session::Close() {
  if (!player_) return;  // an interrupted open took the engine with it
  // StopStreaming would also stop the thread; stopping it first, with a bound,
  // keeps the order the engine documents.
  if (!player_->ThreadStopped) player_->StopThread(kThreadTimeoutMs);
  if (streaming_) player_->StopStreaming();
  if (opened_) player_->CloseFile();
  streaming_ = opened_ = false;
}

std::optional<std::string> ReadSizeOption(const std::string& text, Size& out) {
  if (text.empty()) return std::nullopt;
  const auto s = ParseSize(text);
  if (!s) return "size " + text + " is not valid (WxH, both above 0)";
  out = *s;
  return std::nullopt;
}

std::optional<std::string> ReadSeekOption(const std::string& text, double& out) {
  if (text.empty()) return std::nullopt;
  const auto s = ParseSeconds(text);
  if (!s) return "seek " + text + " is not valid (seconds, 0 or more)";
  out = *s;
  return std::nullopt;
}

namespace {
template <typename T>
std::optional<std::string> ReadNamed(const std::string& text, const char* what, const char* names,
                                     T& out) {
  if (text.empty()) return std::nullopt;
  int index = 0;
  for (const char* begin = names;; ++index) {
    const char* end = std::strchr(begin, '|');
    const std::size_t length = end ? static_cast<std::size_t>(end - begin) : std::strlen(begin);
    if (text.size() == length && text.compare(0, length, begin, length) == 0) {
      out = static_cast<T>(index);  // the names are listed in the enumeration's order
      return std::nullopt;
    }
    if (!end) break;
    begin = end + 1;
  }
  return std::string(what) + " " + text + " is not valid (" + names + ")";
}
}  // namespace

std::optional<std::string> ReadFormatOption(const std::string& text, Talvix::OutputFormat& out) {
  return ReadNamed(text, "format", kFormatNames, out);
}

std::optional<std::string> ReadScalerOption(const std::string& text, Talvix::Scaler& out) {
  return ReadNamed(text, "scaler", kScalerNames, out);
}

std::optional<int> ParseCommandLine(CLI::App& app, const char* footer, int argc, char** argv,
                                    const char* program) {
  app.footer(footer);
  app.get_formatter()->column_width(24);
  // The tool's own release, then what it runs on: the loaded library's version and
  // those of the FFmpeg libraries it found.
  app.set_version_flag(
      "--version",
      [program] {
        return std::string(program) + " " + TALVIX_VERSION_STRING + "\n" +
               Talvix::LibraryVersions();
      },
      "Print the versions of this tool, the library and FFmpeg, then exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    if (!what.empty())
      what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    Report(program, what + " (see --help)");
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace talvix_host
