// talvix-view: shows a source in an SDL2 window, picture by picture, paced by the
// pictures' own times, with an on-screen display of the time, a progress bar to
// seek on, the playback state and the stream's information. Written only against
// the public header, as any host would be.
#include <SDL.h>
#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include <CLI/CLI.hpp>
#include <string>

#include "FFMpegFunc.h"
#include "HostSupport.h"
#include "view/SdlHandles.h"
#include "view/Viewer.h"

namespace {

using namespace talvix_host;
using namespace talvix_view;

constexpr const char* kProgram = "talvix-view";
// A viewer of a camera wants it back after a failure: live sources are reopened
// unless --reconnect 0 says otherwise; the engine's longest back-off at most.
constexpr int kDefaultReconnectMs = 2000;
constexpr long kMaxReconnectMs = 3600 * 1000;

constexpr const char* kFooter = R"(With no SOURCE, shows the built-in sample clip.

Keys:
  Space        pause / resume
  Left, Right  seek 5 s back / forward
  Home         back to the start
  L            looping on / off
  Tab          on-screen display (time, progress bar, state) on / off
  I            stream information (with the display) on / off
  S            save the picture on screen as PNG: NAME-SECONDS.png in the
               --shots folder (its path is printed on stdout)
  F            full screen on / off
  Q, Esc       quit (as does closing the window or Ctrl-C)

Mouse:
  move         shows the display for 2 s
  click, drag  on the progress bar: seek there
  wheel        seek 5 s forward (away from you) / back

The display also shows itself for 2 s after a seek, a pause or a loop change.
Times are seconds from the source's start. The display's font is DejaVu Sans
(TALVIX_VIEW_FONT=FILE.ttf picks another).

The window opens at the output picture size and can be resized; the picture
keeps its proportions. Pictures are shown at the pace of their times. A live
source is shown as it comes, and seeking does nothing; when it fails it is
reopened (see --reconnect), and the display says "reconnecting" meanwhile.
At the end of the source the last picture stays; Home or Left plays again.

Exit status:
  0    quit by the user
  1    the engine failed unexpectedly
  2    bad command line or option value
  3    SOURCE cannot be opened (missing, unreadable, not media, no answer)
  4    SOURCE has no video stream that can be played
  5    no window can be opened (no display?))";

// The SDL texture format whose bytes in memory are those of the picture buffer:
// SDL's BGRA32 and RGBA32 name byte order (ARGB8888 and ABGR8888 on a
// little-endian machine), as the engine's 4-byte formats do.
Uint32 TextureFormat(Talvix::OutputFormat format) {
  switch (format) {
    case Talvix::OutputFormat::Rgb24: return SDL_PIXELFORMAT_RGB24;
    case Talvix::OutputFormat::Bgra: return SDL_PIXELFORMAT_BGRA32;
    case Talvix::OutputFormat::Rgba: return SDL_PIXELFORMAT_RGBA32;
    default: return SDL_PIXELFORMAT_BGR24;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string source, size_text, seek_text, loop_text, shot_dir, reconnect_text, format_text,
      scaler_text;
  bool verbose = false;
  CLI::App app{"Shows a video file or stream through the Talvix engine in a window.", kProgram};
  app.add_option("SOURCE", source, "Path or URL (rtsp://, http://, ...) to show");
  app.add_option("--size", size_text, "Output picture and window size (default: the source's)")
      ->type_name("WxH");
  app.add_option("--seek", seek_text, "Start at the first picture at or after SECONDS")
      ->type_name("SECONDS");
  app.add_option("--format", format_text,
                 "Picture format the engine delivers (default bgr24; gray8 cannot be shown)")
      ->type_name("bgr24|rgb24|bgra|rgba");
  app.add_option("--scaler", scaler_text,
                 "Scaling algorithm for a --size other than the source's (default bicubic)")
      ->type_name(kScalerNames);
  CLI::Option* loop_opt =
      app.add_option("--loop", loop_text, "Play N times; without N, loop until quit")
          ->expected(0, 1)
          ->type_name("[N]");
  app.add_option("--reconnect", reconnect_text,
                 "A live source that fails is reopened, and a network source that cannot be "
                 "reached yet is tried until it answers, waiting at most MS between attempts "
                 "(default 2000; 0: neither)")
      ->type_name("MS");
  app.add_option("--shots", shot_dir, "Folder for the pictures S saves (default: the current one)")
      ->type_name("DIR");
  bool insecure = false;
  app.add_flag("--insecure", insecure,
               "https:// and rtsps://: take any server certificate (encrypted, not authenticated)");
  app.add_flag("-v,--verbose", verbose, "Also show FFmpeg's own log (warnings and errors)");
  if (auto status = ParseCommandLine(app, kFooter, argc, argv, kProgram)) return *status;

  Size size;
  double seek = 0;
  auto bad = ReadSizeOption(size_text, size);
  if (!bad) bad = ReadSeekOption(seek_text, seek);
  Talvix::OutputFormat format = Talvix::OutputFormat::Bgr24;
  Talvix::Scaler scaler = Talvix::Scaler::Bicubic;
  if (!bad) bad = ReadFormatOption(format_text, format);
  if (!bad) bad = ReadScalerOption(scaler_text, scaler);
  // SDL's textures have no one-byte gray format a renderer takes.
  if (!bad && format == Talvix::OutputFormat::Gray8)
    bad = "format gray8 cannot be shown (bgr24, rgb24, bgra or rgba can)";
  if (bad) {
    Report(kProgram, *bad);
    return kExitUsage;
  }
  int reconnect_ms = kDefaultReconnectMs;
  if (!reconnect_text.empty()) {
    const auto n = ParseCount(reconnect_text);
    if (reconnect_text == "0") {
      reconnect_ms = 0;
    } else if (n && *n <= kMaxReconnectMs) {
      reconnect_ms = static_cast<int>(*n);
    } else {
      Report(kProgram, "reconnect " + reconnect_text + " is not valid (milliseconds, 0 to " +
                           std::to_string(kMaxReconnectMs) + ")");
      return kExitUsage;
    }
  }
  long loops = 1;
  if (loop_opt->count() > 0) {
    loops = 0;
    if (!loop_text.empty()) {
      if (const auto n = ParseCount(loop_text)) {
        loops = *n;
      } else if (source.empty()) {
        source = loop_text;  // "--loop clip.mp4": the option took the source as its value
      } else {
        Report(kProgram, "loop " + loop_text + " is not valid (a count, 1 or more)");
        return kExitUsage;
      }
    }
  }
  if (source.empty()) {
    source = FindSampleClip();
    if (source.empty()) {
      Report(kProgram, "no SOURCE given and the sample clip is missing (looked for " +
                           SampleCandidates().back() + ")");
      return kExitOpen;
    }
  }

  SetFfmpegLogging(verbose);
  Session session;
  if (insecure) session.player().SetTlsVerify(false);
  session.player().SetOutputFormat(format);
  session.player().SetScaler(scaler);
  // Before the open: an http(s):// source that can seek takes it as its transport's
  // resumption of a broken read.
  // A camera that is down when the viewer starts is waited for.
  if (reconnect_ms > 0) session.player().SetReconnect(reconnect_ms);
  session.TellRetries(kProgram);
  if (auto f = session.Open(source, size)) {
    Report(kProgram, f->message);
    return f->status;
  }

  // Titles are UTF-8 (the dash, non-ASCII file names). SDL's X11 backend converts
  // them through the C library's character type and drops a title it cannot
  // convert, so a non-UTF-8 environment (the bare "C" locale) gets C.UTF-8.
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");

  SdlVideo sdl;
  TtfLibrary ttf;
  if (!sdl.ok) {
    Report(kProgram, std::string("cannot open a window: ") + SDL_GetError());
    return kExitOutput;
  }
  // With no display SDL falls back to drivers whose windows nobody sees; only
  // someone who asked for one by name gets it.
  const std::string driver = SDL_GetCurrentVideoDriver();
  if ((driver == "offscreen" || driver == "dummy") && !SDL_getenv("SDL_VIDEODRIVER")) {
    Report(kProgram, "cannot open a window: no display (is DISPLAY or WAYLAND_DISPLAY set?)");
    return kExitOutput;
  }
  const Size out = session.output();
  WindowPtr window(SDL_CreateWindow(DisplayName(source).c_str(), SDL_WINDOWPOS_UNDEFINED,
                                    SDL_WINDOWPOS_UNDEFINED, out.width, out.height,
                                    SDL_WINDOW_RESIZABLE));
  RendererPtr renderer(window ? SDL_CreateRenderer(window.get(), -1, 0) : nullptr);
  TexturePtr texture(renderer
                         ? SDL_CreateTexture(renderer.get(), TextureFormat(session.layout().Format),
                                             SDL_TEXTUREACCESS_STREAMING, out.width, out.height)
                         : nullptr);
  if (!texture) {
    Report(kProgram, std::string("cannot open a window: ") + SDL_GetError());
    return kExitOutput;
  }
  ViewerOptions options;
  options.loops = loops;
  options.reconnect_ms = reconnect_ms;
  options.seek = seek;
  options.shot_dir = shot_dir;
  const char* font = SDL_getenv("TALVIX_VIEW_FONT");
  options.font_path = font && *font ? font : TALVIX_VIEW_FONT_PATH;
  Viewer viewer(session, window.get(), renderer.get(), texture.get(), options);
  if (auto f = viewer.Start()) {
    Report(kProgram, f->message);
    return f->status;
  }
  viewer.Run();
  // The engine stops before the window goes: nothing reads into a dead texture.
  session.Close();
  return kExitOk;
}
