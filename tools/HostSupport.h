// What both host programs share: reading option values, the wording of failures
// and their exit statuses, the built-in sample clip, and one player session that
// drives FFMpegFunc in the documented order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FFMpegFunc.h"

namespace CLI {
class App;
}

namespace talvix_host {

// Exit statuses, one per class of failure (listed in each tool's --help).
enum ExitStatus : int {
  kExitOk = 0,
  kExitEngine = 1,        // the engine answered something no input should cause
  kExitUsage = 2,         // bad command line or option value
  kExitOpen = 3,          // the source cannot be opened
  kExitNoVideo = 4,       // opened, but no video stream that can be played
  kExitOutput = 5,        // the output (picture folder, window) cannot be made
  kExitInterrupted = 130  // stopped by SIGINT (128 + signal number)
};

// A failure ready for the user: one line, and the status to exit with.
struct Failure {
  int status;
  std::string message;
};

// SIGINT and SIGTERM record their signal instead of ending the program, so that a
// host stops where it stands (an open in progress included: Session::Open gives
// up at once) and exits with 128 + the signal.
void InstallInterruptHandlers();
// The signal that asked the program to stop, 0 while none came.
int InterruptSignal();

// Prints "<program>: <message>" as one line on stderr.
void Report(const char* program, const std::string& message);

// Sets the help layout, adds --version and parses the command line. Returns the
// status to exit with when the program must not go on (help or the version was
// asked for, or the command line is bad: reported on stderr as one line), nothing
// otherwise.
std::optional<int> ParseCommandLine(CLI::App& app, const char* footer, int argc, char** argv,
                                    const char* program);

// FFmpeg logs through its own channel (the engine's seek warning included). A
// tool's failure is one line of its own, so FFmpeg's lines are shown only when
// asked for (verbose: warnings and above). Call before any source is opened.
void SetFfmpegLogging(bool verbose);

struct Size {
  int width = 0;
  int height = 0;
};

// "WxH" with both whole numbers above 0; nothing otherwise.
std::optional<Size> ParseSize(const std::string& text);
// A time in seconds, finite and not negative.
std::optional<double> ParseSeconds(const std::string& text);
// A whole number of at least 1.
std::optional<long> ParseCount(const std::string& text);

// The --size and --seek options of both hosts: an empty text leaves `out` as it
// is; a bad one gives the line to report.
std::optional<std::string> ReadSizeOption(const std::string& text, Size& out);
std::optional<std::string> ReadSeekOption(const std::string& text, double& out);
// The --format and --scaler options of both hosts, by the names in kFormatNames and
// kScalerNames ("rgb24", "bilinear"); an empty text leaves `out` as it is.
inline constexpr const char* kFormatNames = "bgr24|rgb24|gray8|bgra|rgba";
inline constexpr const char* kScalerNames = "bicubic|bilinear|area|fast-bilinear|lanczos";
std::optional<std::string> ReadFormatOption(const std::string& text, Talvix::OutputFormat& out);
std::optional<std::string> ReadScalerOption(const std::string& text, Talvix::Scaler& out);

// True for "scheme://..." sources: those are the engine's to reach, not files.
bool IsUrl(const std::string& source);
// The name a user recognises: a file's last path component, a URL as given.
std::string DisplayName(const std::string& source);

// The built-in sample clip: the first of SampleCandidates() that exists, or "".
std::string FindSampleClip();
// Installed copy beside the executable, the install location, the build tree.
std::vector<std::string> SampleCandidates();

// One source played through FFMpegFunc: Init, OpenFile and StartStreaming in
// Open, StartThread in Start, and StopThread, StopStreaming, CloseFile in Close
// (also run by the destructor, so every way out of a tool releases the engine).
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { Close(); }

  // Opens `source` and prepares its video at `size` (0x0: the source's own). An
  // interrupt signal (InstallInterruptHandlers) during the open ends it at once
  // with the status 128 + signal. With reconnection on (SetReconnect before), a
  // network source that cannot be reached yet is tried until it answers.
  std::optional<Failure> Open(const std::string& source, Size size);
  // Open then tells, once each, that the source cannot be reached yet and that it
  // opened after all, as "<program>: ..." lines on stderr.
  void TellRetries(const char* program) { retry_program_ = program; }
  std::optional<Failure> Start(bool sync);
  void Close();

  Talvix::FFMpegFunc& player() { return *player_; }
  const std::string& source() const { return source_; }
  // Output picture size, settled by Open.
  Size output() const { return output_; }
  // Source picture size as the engine reports it after Open.
  Size picture();
  // Container duration; 0 for a live source.
  double duration() { return player_->GetDuration(); }
  // The picture buffer's format, stride and bytes, settled by Open.
  const Talvix::PictureLayout& layout() const { return layout_; }
  std::size_t picture_bytes() const { return layout_.Bytes; }

 private:
  std::unique_ptr<Talvix::FFMpegFunc> player_ = std::make_unique<Talvix::FFMpegFunc>();
  std::string source_;
  Size output_;
  Talvix::PictureLayout layout_;
  bool opened_ = false;
  bool streaming_ = false;
  const char* retry_program_ = nullptr;
};

// Writes one packed picture of `format` (no bytes between rows) as an 8-bit PNG:
// gray for Gray8, RGB for the 3-byte formats, RGBA for the 4-byte ones (libpng
// puts blue-first pixels in the file's red-first order). Both hosts write pictures
// through this one function, so a picture saved by either is the same file. False,
// with libpng's reason in `error`, when it cannot.
bool WritePng(const std::string& path, const std::uint8_t* pixels, Size size,
              Talvix::OutputFormat format, std::string* error);
// The same for a BGR picture (stride 3 * width).
bool WritePng(const std::string& path, const std::uint8_t* bgr, Size size, std::string* error);

// "1.20" style seconds for titles and progress lines.
std::string FormatSeconds(double seconds);

}  // namespace talvix_host
