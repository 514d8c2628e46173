// talvix-view: shows a source in an SDL2 window, picture by picture, paced by the
// pictures' own times. Written only against the public header, as any host would be.
#include <SDL.h>
#include <langinfo.h>

#include <clocale>
#include <cstring>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "FFMpegFunc.h"
#include "HostSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using namespace talvix_host;

constexpr const char* kProgram = "talvix-view";
constexpr double kSeekStepSeconds = 5.0;
// The longest sleep of the main loop: the engine's pictures do not wake SDL's
// event wait, so the loop looks for one at least this often.
constexpr int kPollMs = 5;
// A picture due further ahead than this is a jump in the timestamps (a
// discontinuity in the source), not something to wait for.
constexpr double kMaxWaitSeconds = 5.0;
// Running this far behind the pictures' times, the clock is set anew rather than
// rushing through the backlog.
constexpr double kMaxLagSeconds = 0.5;
// The first picture after a seek lies within this of the target (the engine
// truncates the target to the stream's ticks); see IsStaleAfterSeek.
constexpr double kSeekSlackSeconds = 0.5;
constexpr auto kTitleEvery = std::chrono::milliseconds(250);

struct WindowDeleter {
  void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
struct RendererDeleter {
  void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
struct TextureDeleter {
  void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};

// SDL_Init / SDL_Quit for the scope of main.
struct SdlVideo {
  bool ok = SDL_Init(SDL_INIT_VIDEO) == 0;
  ~SdlVideo() { SDL_Quit(); }
};

class Viewer {
 public:
  // loops: 1 plays once, N > 1 plays N times, 0 loops until quit.
  Viewer(Session& session, SDL_Window* window, SDL_Renderer* renderer, SDL_Texture* texture,
         long loops)
      : session_(session),
        p_(session.player()),
        window_(window),
        renderer_(renderer),
        texture_(texture),
        name_(DisplayName(session.source())),
        duration_(session.duration()),
        live_(duration_ <= 0),
        loops_(live_ ? 1 : loops) {}

  std::optional<Failure> Start(double seek) {
    // Carried out by StartThread, before the first picture.
    if (seek > 0 && !live_) p_.Seek(seek);
    p_.LoopSet = loops_ != 1;
    return session_.Start(true);
  }

  // Runs until Q, Esc or the window is closed.
  void Run() {
    Render();
    while (!quit_) {
      SDL_Event ev;
      while (SDL_PollEvent(&ev)) Handle(ev);
      if (quit_) break;
      const double wait = Step();
      UpdateTitle(false);
      if (wait > 0) {
        SDL_WaitEventTimeout(nullptr, std::clamp(static_cast<int>(wait * 1000), 1, kPollMs));
      } else if (p_.FrameDecoded) {
        SDL_WaitEventTimeout(nullptr, kPollMs);  // a picture held while paused
      } else {
        p_.FrameDecoded.WaitWhile(false, kPollMs);
      }
    }
  }

 private:
  // Looks at the picture the engine offers and shows it when it is due. Returns
  // how long until it is (0 when there is nothing to wait for).
  double Step() {
    if (!p_.FrameDecoded) {
      pending_ = false;
      const bool ended = p_.ThreadStopped;
      if (ended != ended_) {
        ended_ = ended;
        UpdateTitle(true);
      }
      return 0;
    }
    if (!pending_ && !Accept()) return 0;
    if (paused_) return 0;  // held until resumed
    const auto now = Clock::now();
    if (now < due_) return Seconds(due_ - now).count();
    // Far behind the pictures' times (a slow display, a stalled source): the clock
    // is set anew at the next picture rather than rushing through the backlog.
    if (Seconds(now - due_).count() > kMaxLagSeconds) resync_ = true;
    Show(pending_time_);
    return 0;
  }

  // First look at a newly offered picture: when is it due? False when it was
  // dealt with at once (dropped, or shown as a seek's target while paused).
  bool Accept() {
    const double t = p_.GetTimeStamp();
    const auto now = Clock::now();
    if (after_seek_) {
      after_seek_ = false;
      if (IsStaleAfterSeek(t)) {
        p_.FrameDecoded = false;
        return false;
      }
      resync_ = true;
      if (paused_) {  // the engine shows a seek's target while paused: so do we
        Show(t);
        return false;
      }
    }
    pending_ = true;
    pending_time_ = t;
    if (live_) {
      due_ = now;  // a live source is shown as it comes
    } else if (have_shown_ && !resync_ && t <= shown_time_) {
      // The source restarted (looping). The last picture stays for the rest of
      // the source's duration.
      if (loops_ > 1 && ++pass_ >= loops_) p_.LoopSet = false;
      const double rest = std::clamp(duration_ - shown_time_, 0.0, kMaxWaitSeconds);
      SetClock(t, shown_wall_ + std::chrono::duration_cast<Clock::duration>(Seconds(rest)));
    } else if (resync_ || !have_shown_) {
      SetClock(t, now);
    } else {
      due_ = base_wall_ + std::chrono::duration_cast<Clock::duration>(Seconds(t - base_time_));
      // Further ahead than this is a jump in the source's times, not a wait.
      if (Seconds(due_ - now).count() > kMaxWaitSeconds) SetClock(t, now);
    }
    return true;
  }

  // The picture at `t` is due at `wall`; later ones follow at their distance.
  void SetClock(double t, Clock::time_point wall) {
    resync_ = false;
    base_time_ = t;
    base_wall_ = wall;
    due_ = wall;
  }

  // Exactly one picture can be on its way when a seek is asked for: the one the
  // engine was converting. It continues the old position, so it is neither the
  // target nor (after a restart) earlier than what was shown.
  bool IsStaleAfterSeek(double t) const {
    return have_shown_ && t >= shown_time_ && std::abs(t - seek_target_) > kSeekSlackSeconds;
  }

  // Shows the offered picture. The texture is filled while FrameDecoded is still
  // raised: the engine leaves the buffer alone until it is cleared.
  void Show(double t) {
    SDL_UpdateTexture(texture_, nullptr, p_.GetFrameDatPtr(), session_.output().width * 3);
    p_.FrameDecoded = false;
    pending_ = false;
    shown_time_ = t;
    shown_wall_ = Clock::now();
    have_shown_ = true;
    Render();
  }

  void Render() {
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    if (have_shown_) SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_RenderPresent(renderer_);
  }

  void RequestSeek(double target) {
    seek_target_ = std::clamp(target, 0.0, duration_);
    // A held picture is from before the seek: let it go, or the engine waits for it.
    if (p_.FrameDecoded) p_.FrameDecoded = false;
    pending_ = false;
    p_.Seek(seek_target_);
    after_seek_ = !p_.ThreadStopped;
    if (p_.ThreadStopped) {
      // Played to the end: start again, from the target.
      pass_ = 1;
      paused_ = false;
      p_.LoopSet = loops_ != 1;
      resync_ = true;
      if (auto f = session_.Start(true)) Report(kProgram, f->message);
    }
    UpdateTitle(true);
  }

  void Handle(const SDL_Event& ev) {
    if (ev.type == SDL_QUIT) {
      quit_ = true;
      return;
    }
    if (ev.type == SDL_WINDOWEVENT) {
      if (ev.window.event == SDL_WINDOWEVENT_EXPOSED ||
          ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
        Render();
      return;
    }
    if (ev.type != SDL_KEYDOWN) return;
    const double now_at = have_shown_ ? shown_time_ : 0.0;
    switch (ev.key.keysym.sym) {
      case SDLK_q:
      case SDLK_ESCAPE:
        quit_ = true;
        break;
      case SDLK_SPACE:
        if (p_.ThreadStopped) break;
        paused_ = !paused_;
        p_.Pausing = paused_;
        if (!paused_) {
          // The clock stood still meanwhile: a held picture is due now.
          if (pending_) SetClock(pending_time_, Clock::now());
          else resync_ = true;
        }
        UpdateTitle(true);
        break;
      case SDLK_LEFT:
        if (!live_) RequestSeek(now_at - kSeekStepSeconds);
        break;
      case SDLK_RIGHT:
        if (!live_) RequestSeek(now_at + kSeekStepSeconds);
        break;
      case SDLK_HOME:
        if (!live_) RequestSeek(0.0);
        break;
      case SDLK_l:
        if (live_) break;
        // Toggled by hand, looping has no count.
        loops_ = p_.LoopSet ? 1 : 0;
        p_.LoopSet = loops_ == 0;
        UpdateTitle(true);
        break;
      case SDLK_f: {
        const bool full = SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP;
        SDL_SetWindowFullscreen(window_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
        Render();
        break;
      }
      default:
        break;
    }
  }

  void UpdateTitle(bool now) {
    const auto at = Clock::now();
    if (!now && at - title_at_ < kTitleEvery) return;
    title_at_ = at;
    const double t = have_shown_ ? shown_time_ : 0.0;
    std::string title = name_ + " \u2014 " + FormatSeconds(t);
    title += live_ ? " s (live)" : " / " + FormatSeconds(duration_) + " s";
    if (paused_) title += " \u2014 paused";
    if (p_.LoopSet) title += " \u2014 loop";
    if (ended_) title += " \u2014 end";
    if (title != title_) {
      title_ = title;
      SDL_SetWindowTitle(window_, title_.c_str());
    }
  }

  Session& session_;
  Talvix::FFMpegFunc& p_;
  SDL_Window* window_;
  SDL_Renderer* renderer_;
  SDL_Texture* texture_;
  const std::string name_;
  const double duration_;
  const bool live_;
  long loops_;
  long pass_ = 1;

  bool quit_ = false;
  bool paused_ = false;
  bool ended_ = false;
  bool have_shown_ = false;
  double shown_time_ = 0;
  Clock::time_point shown_wall_{};
  // The offered picture (FrameDecoded raised) has been looked at: due at due_.
  bool pending_ = false;
  double pending_time_ = 0;
  Clock::time_point due_{};
  // Pacing: the picture at base_time_ was (or is to be) shown at base_wall_;
  // resync_ starts the clock anew at the next picture.
  bool resync_ = true;
  double base_time_ = 0;
  Clock::time_point base_wall_{};
  // The next picture is the first since a seek to seek_target_.
  bool after_seek_ = false;
  double seek_target_ = 0;
  std::string title_;
  Clock::time_point title_at_{};
};

constexpr const char* kFooter = R"(With no SOURCE, shows the built-in sample clip.

Keys:
  Space        pause / resume
  Left, Right  seek 5 s back / forward
  Home         back to the start
  L            looping on / off
  F            full screen on / off
  Q, Esc       quit (as does closing the window or Ctrl-C)

The window opens at the output picture size and can be resized; the picture
keeps its proportions. Pictures are shown at the pace of their times. A live
source (no duration) is shown as it comes, and the seeking keys do nothing.
At the end of the source the last picture stays; Home or Left plays again.

Exit status:
  0    quit by the user
  1    the engine failed unexpectedly
  2    bad command line or option value
  3    SOURCE cannot be opened (missing, unreadable, not media, no answer)
  4    SOURCE has no video stream that can be played
  5    no window can be opened (no display?))";

}  // namespace

int main(int argc, char** argv) {
  std::string source, size_text, seek_text, loop_text;
  bool verbose = false;
  CLI::App app{"Shows a video file or stream through the Talvix engine in a window.", kProgram};
  app.add_option("SOURCE", source, "Path or URL (rtsp://, http://, ...) to show");
  app.add_option("--size", size_text, "Output picture and window size (default: the source's)")
      ->type_name("WxH");
  app.add_option("--seek", seek_text, "Start at the first picture at or after SECONDS")
      ->type_name("SECONDS");
  CLI::Option* loop_opt =
      app.add_option("--loop", loop_text, "Play N times; without N, loop until quit")
          ->expected(0, 1)
          ->type_name("[N]");
  app.add_flag("-v,--verbose", verbose, "Also show FFmpeg's own log (warnings and errors)");
  if (auto status = ParseCommandLine(app, kFooter, argc, argv, kProgram)) return *status;

  Size size;
  double seek = 0;
  auto bad = ReadSizeOption(size_text, size);
  if (!bad) bad = ReadSeekOption(seek_text, seek);
  if (bad) {
    Report(kProgram, *bad);
    return kExitUsage;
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
  std::unique_ptr<SDL_Window, WindowDeleter> window(
      SDL_CreateWindow(DisplayName(source).c_str(), SDL_WINDOWPOS_UNDEFINED,
                       SDL_WINDOWPOS_UNDEFINED, out.width, out.height, SDL_WINDOW_RESIZABLE));
  std::unique_ptr<SDL_Renderer, RendererDeleter> renderer(
      window ? SDL_CreateRenderer(window.get(), -1, 0) : nullptr);
  std::unique_ptr<SDL_Texture, TextureDeleter> texture(
      renderer ? SDL_CreateTexture(renderer.get(), SDL_PIXELFORMAT_BGR24,
                                   SDL_TEXTUREACCESS_STREAMING, out.width, out.height)
               : nullptr);
  if (!texture) {
    Report(kProgram, std::string("cannot open a window: ") + SDL_GetError());
    return kExitOutput;
  }
  // Letterboxed when the window's proportions differ (full screen, resizing).
  SDL_RenderSetLogicalSize(renderer.get(), out.width, out.height);

  Viewer viewer(session, window.get(), renderer.get(), texture.get(), loops);
  if (auto f = viewer.Start(seek)) {
    Report(kProgram, f->message);
    return f->status;
  }
  viewer.Run();
  // The engine stops before the window goes: nothing reads into a dead texture.
  session.Close();
  return kExitOk;
}
