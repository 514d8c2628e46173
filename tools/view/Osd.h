// talvix-view's on-screen display: a bottom panel with the time and a progress
// bar, the playback state in words, and a top panel with stream information and
// passing notices. It draws over the picture; when and what is the viewer's call.
#pragma once

#include <SDL.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view/TextRenderer.h"

namespace talvix_view {

// What one drawing of the display shows. Plain views into the viewer's state:
// drawing copies nothing and allocates nothing.
struct OsdContent {
  double position = 0;  // seconds from the start of the source
  double duration = 0;  // 0: none (a live source): no progress bar
  // State words drawn at the right of the time ("paused", "looping"), up to the
  // first empty one.
  std::array<std::string_view, 6> status{};
  // Lines of the top panel (stream information, a notice); none: no top panel.
  const std::vector<std::string>* info = nullptr;
  std::string_view notice;  // one more line in the top panel ("" for none)
};

class Osd {
 public:
  // font_path: a TrueType font file. Without a usable one the display has no
  // text (font_problem() says why) and still shows the progress bar.
  Osd(SDL_Renderer* renderer, std::string font_path);

  // Lays the display out for a drawing area of width x height pixels (the
  // renderer's output); cheap when the size has not changed.
  void Resize(int width, int height);
  void Draw(const OsdContent& content);

  // Where the window point x, y (drawing pixels) lies on the progress bar, as a
  // fraction of its length, 0 to 1; nothing when the point is not on the bar's
  // row (it is taller than the bar, so the bar is easy to hit).
  std::optional<double> BarFractionAt(int x, int y) const;
  // The fraction for x anywhere, held to 0..1 (dragging past the bar's ends).
  double BarFraction(int x) const;

  // Why the display has no text ("" when it has).
  const std::string& font_problem() const { return font_problem_; }

  // The fixed colours of the bar, for anyone reading the display back.
  static constexpr SDL_Color kBarFill{240, 240, 240, 255};
  static constexpr SDL_Color kBarTrack{90, 90, 90, 255};

 private:
  void DrawPanel(int x, int y, int w, int h);
  void DrawBottom(const OsdContent& content);
  void DrawTop(const OsdContent& content);

  SDL_Renderer* renderer_;
  const std::string font_path_;
  TextRenderer text_;
  std::string font_problem_;
  int width_ = 0, height_ = 0;
  int margin_ = 4;
  SDL_Rect bar_{};  // the drawn bar
};

// "1:05.3", "12:00.0", "1:02:03.4": minutes and seconds with tenths, hours when
// there are any. Written into `out` (no allocation); returns the text.
std::string_view FormatClock(double seconds, std::array<char, 24>& out);

}  // namespace talvix_view
