// talvix-view's window: shows a session's pictures at the pace of their times,
// answers the keys and the mouse, and draws the on-screen display over them.
#pragma once

#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HostSupport.h"
#include "view/Osd.h"

namespace talvix_view {

struct ViewerOptions {
  long loops = 1;         // 1 plays once, N > 1 plays N times, 0 loops until quit
  double seek = 0;        // start at the first picture at or after this (s from the start)
  int reconnect_ms = 0;   // longest wait between reopenings of a failed live source; 0: none
  std::string shot_dir;   // where S writes its pictures ("" : the current folder)
  std::string font_path;  // the display's font file
};

class Viewer {
 public:
  using Clock = std::chrono::steady_clock;

  Viewer(talvix_host::Session& session, SDL_Window* window, SDL_Renderer* renderer,
         SDL_Texture* texture, ViewerOptions options);

  std::optional<talvix_host::Failure> Start();
  // Runs until Q, Esc or the window is closed.
  void Run();

 private:
  double Step();
  bool Accept();
  void SetClock(double t, Clock::time_point wall);
  bool IsStaleAfterSeek(double t) const;
  void Show(double t);
  void Render();
  void RequestSeek(double target);
  void IssueSeek(double target);
  void Handle(const SDL_Event& ev);
  void HandleKey(const SDL_KeyboardEvent& key);
  void HandleMouse(const SDL_Event& ev);
  void SaveShot();
  void ReportStop();
  void WatchConnection();
  void UpdateTitle(bool now);

  // Seconds from the source's start, the clock the user sees and seeks on.
  double Relative(double t) const { return t - start_; }
  // Where playback is, as shown: a requested seek's target until its picture
  // arrives, else the shown picture's time.
  double Position() const;
  bool OsdVisible(Clock::time_point now) const;
  // Shows the display for a while (after a seek, a pause, a loop change, ...).
  void Flash();
  void Notice(std::string text);
  // Window coordinates (mouse events) to drawing pixels (the display's layout).
  SDL_Point ToDrawing(int x, int y) const;
  std::vector<std::string> InfoLines();

  talvix_host::Session& session_;
  Talvix::FFMpegFunc& p_;
  SDL_Window* window_;
  SDL_Renderer* renderer_;
  SDL_Texture* texture_;
  Osd osd_;
  const ViewerOptions options_;
  const std::string name_;
  // What the engine says of the source (nothing if it could not say).
  const std::optional<Talvix::StreamInfo> stream_;
  const double duration_;  // 0: none known (live, or a raw stream): no bar
  const bool live_;        // shown as it comes, "live"
  const bool seekable_;    // seeking and looping take effect
  long loops_;
  long pass_ = 1;
  // The stream clock's time of the source's start (its first picture's): the
  // engine's word for files; for a live source its first picture shown.
  double start_ = 0;
  bool start_known_ = false;

  bool quit_ = false;
  bool paused_ = false;
  bool ended_ = false;
  bool have_shown_ = false;
  double shown_time_ = 0;
  Clock::time_point shown_wall_{};
  // The shown picture, kept for S: the engine's buffer is refilled once the
  // picture is acknowledged. Sized once.
  std::vector<std::uint8_t> picture_;
  // The offered picture (FrameDecoded raised) has been looked at: due at due_.
  bool pending_ = false;
  double pending_time_ = 0;
  Clock::time_point due_{};
  // Pacing: the picture at base_time_ was (or is to be) shown at base_wall_;
  // resync_ starts the clock anew at the next picture.
  bool resync_ = true;
  double base_time_ = 0;
  Clock::time_point base_wall_{};
  // Seeking: the next picture is the first since a seek to seek_target_
  // (seconds from the start). One seek at a time is with the engine; a request
  // meanwhile waits in queued_seek_ (the newest wins), so the first picture after
  // a seek is always told from the one before it.
  bool after_seek_ = false;
  double seek_target_ = 0;
  std::optional<double> queued_seek_;
  bool showing_target_ = false;
  double shown_target_ = 0;

  // The display: shown until osd_until_, or while pinned by Tab (bar) or I (bar
  // and stream information), or while the bar is dragged.
  Clock::time_point osd_until_{};
  bool osd_pinned_ = false;
  bool info_pinned_ = false;
  bool dragging_ = false;
  bool osd_drawn_ = false;
  bool needs_render_ = false;
  std::vector<std::string> info_;
  std::string notice_;
  Clock::time_point notice_until_{};

  std::string title_;
  Clock::time_point title_at_{};
  // The engine's last failure already reported (or there before playback began).
  std::string known_failure_;
  // A live source's connection: being reopened, and how often it was. The
  // engine's times go on across a reopen (the time it took included), so the
  // clock and the position need nothing of their own for it.
  bool reconnecting_ = false;
  int reconnects_ = 0;
  std::string connection_word_;  // "reconnecting", "reconnected 2×", or ""
};

// The file name S writes for a picture of `source` at `seconds`:
// "<source name without extension>-<seconds, 3 decimals>.png", with characters
// that do not belong in a file name replaced.
std::string ShotName(const std::string& source, double seconds);

}  // namespace talvix_view
