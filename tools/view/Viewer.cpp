#include "view/Viewer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace talvix_view {
namespace {

namespace fs = std::filesystem;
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
// How long the display stays after a seek, a pause, a loop change, a mouse move
// or a notice (S).
constexpr auto kOsdShowFor = std::chrono::seconds(2);
constexpr auto kNoticeFor = kOsdShowFor;

Viewer::Clock::duration ToClock(double seconds) {
  return std::chrono::duration_cast<Viewer::Clock::duration>(Seconds(seconds));
}

std::optional<Talvix::StreamInfo> ReadStreamInfo(Talvix::FFMpegFunc& p) {
  Talvix::StreamInfo info;
  if (p.GetStreamInfo(&info) != Talvix::kOk) return std::nullopt;
  return info;
}

// "25 fps", "29.97 fps"; "" when the rate is unknown.
std::string FrameRateText(const Talvix::StreamInfo& info) {
  const double rate = info.AverageFrameRate > 0 ? info.AverageFrameRate : info.NominalFrameRate;
  if (!(rate > 0)) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%.5g fps", rate);
  return text;
}

std::string SizeText(int width, int height) {
  return std::to_string(width) + " \u00d7 " + std::to_string(height);
}

}  // namespace

std::string ShotName(const std::string& source, double seconds) {
  std::string stem;
  if (IsUrl(source)) {
    // The last part of the URL's path, or its host ("rtsp://127.0.0.1:8554/cam": cam).
    std::string rest = source.substr(source.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    const auto slash = rest.rfind('/');
    stem = slash == std::string::npos ? rest : rest.substr(slash + 1);
  } else {
    stem = fs::path(source).filename().string();
  }
  if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  for (char& c : stem) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes of UTF-8 names stay; what a shell or another system trips over goes.
    if (!(std::isalnum(u) || c == '-' || c == '_' || c == '.' || u >= 0x80)) c = '_';
  }
  if (stem.empty()) stem = "talvix-view";
  char time[32];
  std::snprintf(time, sizeof time, "-%.3f.png", std::max(0.0, seconds));
  return stem + time;
}

Viewer::Viewer(Session& session, SDL_Window* window, SDL_Renderer* renderer, SDL_Texture* texture,
               ViewerOptions options)
    : session_(session),
      p_(session.player()),
      window_(window),
      renderer_(renderer),
      texture_(texture),
      osd_(renderer, options.font_path),
      options_(std::move(options)),
      name_(DisplayName(session.source())),
      stream_(ReadStreamInfo(p_)),
      duration_(std::max(0.0, session.duration())),
      live_(stream_ ? stream_->Live : duration_ <= 0),
      // The bar maps 0..duration: without a duration there is nothing to click on.
      seekable_((stream_ ? stream_->Seekable : !live_) && duration_ > 0),
      loops_(seekable_ ? options_.loops : 1),
      picture_(session.picture_bytes()) {
  if (stream_ && !live_) {
    start_ = stream_->StartTime;
    start_known_ = true;
  } else {
    // A live source starts where we joined it: at its first picture. Started by
    // a seek, the first picture is not the start either; the stream clock's own
    // zero is the best guess then.
    start_known_ = options_.seek > 0;
  }
  info_ = InfoLines();
}

std::optional<Failure> Viewer::Start() {
  // Carried out by StartThread, before the first picture.
  if (options_.seek > 0 && seekable_) p_.Seek(start_ + options_.seek);
  p_.LoopSet = loops_ != 1;
  // Files and sources that can seek are never reopened: only a live one is asked.
  if (live_ && options_.reconnect_ms > 0) p_.SetReconnect(options_.reconnect_ms);
  // A monitor shows what the camera sees now: each picture the newest, and no
  // backlog of what piled up while opening.
  if (live_) p_.SetLiveLatency(Talvix::LiveLatency::Newest);
  known_failure_ = p_.GetLastFailureText();
  return session_.Start(true);
}

void Viewer::WatchConnection() {
  const bool reconnecting = p_.GetPlaybackState() == Talvix::PlaybackState::Reconnecting;
  const int reconnects = p_.GetReconnectCount();
  if (reconnecting == reconnecting_ && reconnects == reconnects_) return;
  if (reconnecting && !reconnecting_) {
    Report(kProgram,
           "'" + session_.source() + "' failed (" + p_.GetLastFailure().Reason + "): reconnecting");
  }
  if (reconnects > reconnects_) {
    if (!reconnecting)
      Report(kProgram, "'" + session_.source() + "' reconnected (" + std::to_string(reconnects) +
                           (reconnects == 1 ? " time)" : " times)"));
  }
  reconnecting_ = reconnecting;
  reconnects_ = reconnects;
  if (reconnecting_)
    connection_word_ = "reconnecting";
  else if (reconnects_ > 0)
    connection_word_ = "reconnected " + std::to_string(reconnects_) + "\u00d7";
  else
    connection_word_.clear();
  Flash();
  UpdateTitle(true);
}

void Viewer::ReportStop() {
  // The thread ended by itself: at the source's end, or because the source
  // failed, which the engine has put in words.
  std::string failure = p_.GetLastFailureText();
  if (failure.empty() || failure == known_failure_) return;
  known_failure_ = failure;
  Report(kProgram, "playback stopped: " + failure);
  Notice("stopped: " + std::move(failure));
}

void Viewer::Run() {
  Render();
  if (!osd_.font_problem().empty())
    Report(kProgram, "the on-screen display has no text: " + osd_.font_problem());
  while (!quit_) {
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) Handle(ev);
    if (quit_) break;
    const double wait = Step();
    if (live_) WatchConnection();
    UpdateTitle(false);
    // The display appears and fades without a new picture (paused, a held one).
    if (needs_render_ || OsdVisible(Clock::now()) != osd_drawn_) Render();
    if (wait > 0) {
      SDL_WaitEventTimeout(nullptr, std::clamp(static_cast<int>(wait * 1000), 1, kPollMs));
    } else if (p_.FrameDecoded || p_.ThreadStopped) {
      // A picture held while paused, or the end: only the user can change anything.
      SDL_WaitEventTimeout(nullptr, kPollMs);
    } else {
      p_.WaitForPicture(kPollMs);  // sleeps until the engine announces one
    }
  }
}

// Looks at the picture the engine offers and shows it when it is due. Returns
// how long until it is (0 when there is nothing to wait for).
double Viewer::Step() {
  if (!p_.FrameDecoded) {
    pending_ = false;
    const bool ended = p_.ThreadStopped;
    if (ended && queued_seek_) {
      // The seek with the engine found nothing (its target was past the end).
      after_seek_ = false;
      const double target = *queued_seek_;
      queued_seek_.reset();
      IssueSeek(target);
      return 0;
    }
    if (ended != ended_) {
      ended_ = ended;
      needs_render_ = true;
      if (ended) ReportStop();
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
bool Viewer::Accept() {
  const double t = p_.GetTimeStamp();
  const auto now = Clock::now();
  if (after_seek_) {
    if (IsStaleAfterSeek(t)) {
      p_.FrameDecoded = false;
      return false;
    }
    after_seek_ = false;
    if (queued_seek_) {
      // A newer target came meanwhile (a drag along the bar): on to that one.
      const double target = *queued_seek_;
      queued_seek_.reset();
      IssueSeek(target);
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
    const double rest = std::clamp(duration_ - Relative(shown_time_), 0.0, kMaxWaitSeconds);
    SetClock(t, shown_wall_ + ToClock(rest));
  } else if (resync_ || !have_shown_) {
    SetClock(t, now);
  } else {
    due_ = base_wall_ + ToClock(t - base_time_);
    // Further ahead than this is a jump in the source's times, not a wait.
    if (Seconds(due_ - now).count() > kMaxWaitSeconds) SetClock(t, now);
  }
  return true;
}

// The picture at `t` is due at `wall`; later ones follow at their distance.
void Viewer::SetClock(double t, Clock::time_point wall) {
  resync_ = false;
  base_time_ = t;
  base_wall_ = wall;
  due_ = wall;
}

// Exactly one picture can be on its way when a seek is asked for: the one the
// engine was converting. It continues the old position, so it is neither the
// target nor (after a restart) earlier than what was shown.
bool Viewer::IsStaleAfterSeek(double t) const {
  return have_shown_ && t >= shown_time_ &&
         std::abs(Relative(t) - seek_target_) > kSeekSlackSeconds;
}

// Shows the offered picture. It is copied while FrameDecoded is still raised: the
// engine leaves the buffer alone until it is cleared.
void Viewer::Show(double t) {
  std::memcpy(picture_.data(), p_.GetFrameDatPtr(), picture_.size());
  p_.FrameDecoded = false;
  SDL_UpdateTexture(texture_, nullptr, picture_.data(), session_.layout().Stride);
  pending_ = false;
  if (!start_known_) {
    start_ = t;
    start_known_ = true;
  }
  shown_time_ = t;
  shown_wall_ = Clock::now();
  have_shown_ = true;
  if (!after_seek_ && !queued_seek_) showing_target_ = false;
  Render();
}

void Viewer::Render() {
  const auto now = Clock::now();
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  if (have_shown_) {
    // Letterboxed when the window's proportions differ (full screen, resizing).
    const Size out = session_.output();
    const double scale =
        std::min(static_cast<double>(w) / out.width, static_cast<double>(h) / out.height);
    const int dw = static_cast<int>(std::lround(out.width * scale));
    const int dh = static_cast<int>(std::lround(out.height * scale));
    const SDL_Rect dst{(w - dw) / 2, (h - dh) / 2, dw, dh};
    SDL_RenderCopy(renderer_, texture_, nullptr, &dst);
  }
  // Laid out (and the font opened) at every size, shown or not: the bar's place
  // is known for the mouse, and a font problem is found at start.
  osd_.Resize(w, h);
  osd_drawn_ = OsdVisible(now);
  if (osd_drawn_) {
    OsdContent c;
    c.position = Position();
    c.duration = duration_;
    std::size_t n = 0;
    if (live_) c.status[n++] = "live";
    if (!connection_word_.empty()) c.status[n++] = connection_word_;
    if (paused_) c.status[n++] = "paused";
    if (p_.LoopSet) c.status[n++] = "looping";
    if (ended_) c.status[n++] = "end";
    if (info_pinned_) c.info = &info_;
    if (now < notice_until_) c.notice = notice_;
    osd_.Draw(c);
  }
  SDL_RenderPresent(renderer_);
  needs_render_ = false;
}

double Viewer::Position() const {
  if (showing_target_) return shown_target_;
  return have_shown_ ? Relative(shown_time_) : 0.0;
}

bool Viewer::OsdVisible(Clock::time_point now) const {
  return osd_pinned_ || info_pinned_ || dragging_ || reconnecting_ || now < osd_until_ ||
         now < notice_until_;
}

void Viewer::Flash() {
  osd_until_ = Clock::now() + kOsdShowFor;
  needs_render_ = true;
}

void Viewer::Notice(std::string text) {
  notice_ = std::move(text);
  notice_until_ = Clock::now() + kNoticeFor;
  needs_render_ = true;
}

void Viewer::RequestSeek(double target) {
  target = std::clamp(target, 0.0, duration_);
  shown_target_ = target;
  showing_target_ = true;
  Flash();
  if (after_seek_) {
    queued_seek_ = target;  // taken when the seek with the engine has its picture
    return;
  }
  IssueSeek(target);
}

void Viewer::IssueSeek(double target) {
  seek_target_ = target;
  // A held picture is from before the seek: let it go, or the engine waits for it.
  if (p_.FrameDecoded) p_.FrameDecoded = false;
  pending_ = false;
  p_.Seek(start_ + seek_target_);
  after_seek_ = !p_.ThreadStopped;
  if (p_.ThreadStopped) {
    // Played to the end: start again, from the target.
    pass_ = 1;
    paused_ = false;
    p_.LoopSet = loops_ != 1;
    resync_ = true;
    ended_ = false;
    if (auto f = session_.Start(true)) Report(kProgram, f->message);
  }
  UpdateTitle(true);
}

void Viewer::Handle(const SDL_Event& ev) {
  switch (ev.type) {
    case SDL_QUIT: quit_ = true; break;
    case SDL_WINDOWEVENT:
      if (ev.window.event == SDL_WINDOWEVENT_EXPOSED ||
          ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
        needs_render_ = true;
      break;
    case SDL_KEYDOWN: HandleKey(ev.key); break;
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL: HandleMouse(ev); break;
    default: break;
  }
}

void Viewer::HandleKey(const SDL_KeyboardEvent& key) {
  switch (key.keysym.sym) {
    case SDLK_q:
    case SDLK_ESCAPE: quit_ = true; break;
    case SDLK_SPACE:
      if (p_.ThreadStopped) break;
      paused_ = !paused_;
      p_.Pausing = paused_;
      if (!paused_) {
        // The clock stood still meanwhile: a held picture is due now.
        if (pending_)
          SetClock(pending_time_, Clock::now());
        else
          resync_ = true;
      }
      Flash();
      UpdateTitle(true);
      break;
    case SDLK_LEFT:
      if (seekable_) RequestSeek(Position() - kSeekStepSeconds);
      break;
    case SDLK_RIGHT:
      if (seekable_) RequestSeek(Position() + kSeekStepSeconds);
      break;
    case SDLK_HOME:
      if (seekable_) RequestSeek(0.0);
      break;
    case SDLK_l:
      if (!seekable_) break;
      // Toggled by hand, looping has no count.
      loops_ = p_.LoopSet ? 1 : 0;
      p_.LoopSet = loops_ == 0;
      Flash();
      UpdateTitle(true);
      break;
    case SDLK_TAB:
      osd_pinned_ = !osd_pinned_;
      needs_render_ = true;
      break;
    case SDLK_i:
      info_pinned_ = !info_pinned_;
      needs_render_ = true;
      break;
    case SDLK_s: SaveShot(); break;
    case SDLK_f: {
      const bool full = SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP;
      SDL_SetWindowFullscreen(window_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
      needs_render_ = true;
      break;
    }
    default: break;
  }
}

SDL_Point Viewer::ToDrawing(int x, int y) const {
  int ww = 0, wh = 0, dw = 0, dh = 0;
  SDL_GetWindowSize(window_, &ww, &wh);
  SDL_GetRendererOutputSize(renderer_, &dw, &dh);
  // Equal on X11; a high-density display draws more pixels than the window has points.
  if (ww <= 0 || wh <= 0) return SDL_Point{x, y};
  return SDL_Point{x * dw / ww, y * dh / wh};
}

void Viewer::HandleMouse(const SDL_Event& ev) {
  if (ev.type == SDL_MOUSEWHEEL) {
    if (!seekable_ || ev.wheel.y == 0) return;
    const int steps = ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -ev.wheel.y : ev.wheel.y;
    RequestSeek(Position() + steps * kSeekStepSeconds);  // away from the user: forward
    return;
  }
  if (ev.type == SDL_MOUSEMOTION) {
    // SDL reports a motion of nothing when the window gets the pointer's focus
    // (also at start): not a move of the user's.
    if (ev.motion.xrel == 0 && ev.motion.yrel == 0 && !dragging_) return;
    // Moving the pointer brings the bar back, to reach for it.
    const auto now = Clock::now();
    if (!OsdVisible(now)) needs_render_ = true;
    osd_until_ = now + kOsdShowFor;
    if (dragging_) {
      const SDL_Point at = ToDrawing(ev.motion.x, ev.motion.y);
      RequestSeek(osd_.BarFraction(at.x) * duration_);
    }
    return;
  }
  if (ev.button.button != SDL_BUTTON_LEFT) return;
  // The bar where it is now: the window may have changed since the display was drawn.
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  osd_.Resize(w, h);
  const SDL_Point at = ToDrawing(ev.button.x, ev.button.y);
  if (ev.type == SDL_MOUSEBUTTONDOWN) {
    // Only a bar the user can see takes clicks: the pointer's move shows it.
    if (!seekable_ || !OsdVisible(Clock::now())) return;
    if (const auto f = osd_.BarFractionAt(at.x, at.y)) {
      dragging_ = true;
      RequestSeek(*f * duration_);
    }
  } else if (dragging_) {
    dragging_ = false;
    RequestSeek(osd_.BarFraction(at.x) * duration_);
  }
}

void Viewer::SaveShot() {
  if (!have_shown_) {
    Notice("no picture yet");
    return;
  }
  const fs::path dir = options_.shot_dir.empty() ? fs::path(".") : fs::path(options_.shot_dir);
  const std::string name = ShotName(session_.source(), Relative(shown_time_));
  const std::string path = (dir / name).string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string error;
  if (ec) {
    error = ec.message();
  } else if (WritePng(path, picture_.data(), session_.output(), session_.layout().Format, &error)) {
    // The path on stdout, one line per picture: for scripts that collect them.
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    Notice("saved " + name);
    return;
  }
  Report(kProgram, "cannot write '" + path + "': " + error);
  Notice("cannot save: " + error);
}

std::vector<std::string> Viewer::InfoLines() {
  std::vector<std::string> lines{name_};
  const Size out = session_.output();
  if (!stream_) {  // the engine could not say: what the host knows itself
    const Size pic = session_.picture();
    std::string size = SizeText(pic.width, pic.height);
    if (out.width != pic.width || out.height != pic.height)
      size += " \u2192 " + SizeText(out.width, out.height);
    lines.push_back(size);
    lines.push_back(live_ ? std::string("live") : FormatSeconds(duration_) + " s");
    return lines;
  }
  const Talvix::StreamInfo& i = *stream_;
  const std::string dot = " \u00b7 ";
  std::string format = i.Codec.empty() ? std::string("unknown codec") : i.Codec;
  if (!i.PixelFormat.empty()) format += dot + i.PixelFormat;
  if (i.BitDepth > 0) format += dot + std::to_string(i.BitDepth) + "-bit";
  lines.push_back(format);
  std::string size = SizeText(i.Width, i.Height);
  if (out.width != i.Width || out.height != i.Height)
    size += " \u2192 " + SizeText(out.width, out.height);
  if (const std::string rate = FrameRateText(i); !rate.empty()) size += dot + rate;
  if (i.Rotation != 0) size += dot + "rotated " + std::to_string(i.Rotation) + "\u00b0";
  lines.push_back(size);
  std::string source = i.Container;
  const auto add = [&](const std::string& part) { source += (source.empty() ? "" : dot) + part; };
  if (live_) {
    add("live");
  } else if (duration_ > 0) {
    add(FormatSeconds(duration_) + " s");
    if (i.FrameCount > 0) add(std::to_string(i.FrameCount) + " pictures");
  }
  if (!seekable_ && !live_) add("cannot seek");
  if (!source.empty()) lines.push_back(source);
  return lines;
}

void Viewer::UpdateTitle(bool now) {
  const auto at = Clock::now();
  if (!now && at - title_at_ < kTitleEvery) return;
  title_at_ = at;
  // A picture shown before the stream's stated start (reordering) reads 0.
  const double t = have_shown_ ? std::max(0.0, Relative(shown_time_)) : 0.0;
  std::string title = name_ + " \u2014 " + FormatSeconds(t);
  if (live_)
    title += " s (live)";
  else if (duration_ > 0)
    title += " / " + FormatSeconds(duration_) + " s";
  else
    title += " s";
  if (!connection_word_.empty()) title += " \u2014 " + connection_word_;
  if (paused_) title += " \u2014 paused";
  if (p_.LoopSet) title += " \u2014 loop";
  if (ended_) title += " \u2014 end";
  if (title != title_) {
    title_ = title;
    SDL_SetWindowTitle(window_, title_.c_str());
  }
}

}  // namespace talvix_view
