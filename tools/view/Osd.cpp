/*
 * Paints the playback overlay from SDL rectangles and cached glyphs, and maps pointer positions
 * back onto the progress bar. Resize has to run first: it opens the font at a size taken from the
 * window's height and fixes the margin and bar rectangle that painting and pointer mapping both
 * read. The bottom panel is painted before the top one, so the top one lies over it where a low
 * window makes them meet. Without a font, text widths are 0 and only the bottom panel and the bar
 * appear.
 */
#include "view/Osd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace talvix_view {
namespace {

// Behind the text and the bar: dark enough to read on any picture, light enough
// that the picture still shows through.
constexpr SDL_Color kPanel{0, 0, 0, 160};
constexpr SDL_Color kText{255, 255, 255, 255};
constexpr SDL_Color kStatus{255, 214, 102, 255};
constexpr std::string_view kWordGap = "  ";

}  // namespace

std::string_view FormatClock(double seconds, std::array<char, 24>& out) {
  // NaN would pass through std::min and leave llround without a defined result; it reads 0:00.0,
  // as do infinities and negative times.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Tenths, rounded once, so 59.96 s reads 1:00.0 and never 0:60.0.
  const long long tenths = std::llround(std::min(seconds, 1e12) * 10);
  // 3723.4 s is 37234 tenths: s is 3723, h 1 and m 2, shown as 1:02:03.4.
  const long long s = tenths / 10, h = s / 3600, m = (s / 60) % 60;
  const int n =
      h > 0 ? std::snprintf(out.data(), out.size(), "%lld:%02lld:%02lld.%lld", h, m, s % 60,
                            tenths % 10)
            : std::snprintf(out.data(), out.size(), "%lld:%02lld.%lld", m, s % 60, tenths % 10);
  // snprintf returns the length it wanted, or a negative value on failure, so the clamp keeps the
  // view inside the buffer.
  return {out.data(), static_cast<std::size_t>(std::clamp(n, 0, int(out.size()) - 1))};
}

Osd::Osd(SDL_Renderer* renderer, std::string font_path)
    : renderer_(renderer), font_path_(std::move(font_path)), text_(renderer) {}

void Osd::Resize(int width, int height) {
  // A font that failed to open is not tried again until the size changes.
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  // Text grows with the window, within what stays readable and leaves the
  // picture mostly free.
  const int pixels = std::clamp(height / 24, 11, 28);
  if (!font_path_.empty() && text_.Open(font_path_, pixels, &font_problem_)) {
    font_problem_.clear();
  } else if (font_path_.empty()) {
    font_problem_ = "no font file";
  }
  margin_ = std::max(4, pixels / 2);
  const int bar_h = std::max(4, pixels / 3);
  // At 1280 x 720 the margin is 14 and the bar 9 high, 1252 wide, at y 697. BarFraction divides by
  // the width, hence at least 1.
  bar_ = SDL_Rect{margin_, height - margin_ - bar_h, std::max(1, width - 2 * margin_), bar_h};
}

std::optional<double> Osd::BarFractionAt(int x, int y) const {
  // The bar's row reaches from a margin above it to the window's bottom edge.
  if (y < bar_.y - margin_ || y >= height_) return std::nullopt;
  // Points up to a margin past either end count too and clamp to 0 or 1.
  if (x < bar_.x - margin_ || x >= bar_.x + bar_.w + margin_) return std::nullopt;
  return BarFraction(x);
}

double Osd::BarFraction(int x) const {
  return std::clamp(static_cast<double>(x - bar_.x) / bar_.w, 0.0, 1.0);
}

void Osd::DrawPanel(int x, int y, int w, int h) {
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(renderer_, kPanel.r, kPanel.g, kPanel.b, kPanel.a);
  const SDL_Rect r{x, y, w, h};
  SDL_RenderFillRect(renderer_, &r);
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
}

void Osd::Draw(const OsdContent& content) {
  DrawBottom(content);
  DrawTop(content);
}

void Osd::DrawBottom(const OsdContent& content) {
  std::array<char, 24> now_buf{}, total_buf{};
  const std::string_view now = FormatClock(content.position, now_buf);
  const bool has_bar = content.duration > 0;
  const std::string_view total = has_bar ? FormatClock(content.duration, total_buf) : "";

  // Adds gaps just as the drawing loop does, so the last word ends a margin from the right edge.
  int status_w = 0;
  for (std::string_view word : content.status) {
    if (word.empty()) break;
    status_w += (status_w ? text_.Width(kWordGap) : 0) + text_.Width(word);
  }
  const int line = text_.height();
  const int time_w = text_.Width(now) + (has_bar ? text_.Width(" / ") + text_.Width(total) : 0);
  // The state words share the time's row when both fit; a narrow window puts
  // them on a row of their own above it.
  const bool own_row = status_w > 0 && time_w + 2 * margin_ + status_w > width_ - 2 * margin_;
  const int text_bottom = has_bar ? bar_.y - margin_ / 2 : height_ - margin_;
  const int time_y = text_bottom - line;
  const int status_y = own_row ? time_y - line : time_y;
  const int top = (status_w > 0 ? status_y : time_y) - margin_ / 2;
  DrawPanel(0, top, width_, height_ - top);

  int x = text_.Draw(now, margin_, time_y, kText);
  if (has_bar) {
    x = text_.Draw(" / ", x, time_y, kText);
    text_.Draw(total, x, time_y, kText);
  }
  x = width_ - margin_ - status_w;
  bool first = true;
  for (std::string_view word : content.status) {
    if (word.empty()) break;
    if (!first) x += text_.Width(kWordGap);
    first = false;
    x = text_.Draw(word, x, status_y, kStatus);
  }

  if (!has_bar) return;
  const double f = std::clamp(content.position / content.duration, 0.0, 1.0);
  const int fill = static_cast<int>(std::lround(f * bar_.w));
  const SDL_Rect filled{bar_.x, bar_.y, fill, bar_.h};
  // Takes what the rounded fill leaves, so the two rectangles meet without gap or overlap: 30 s of
  // 120 on 1252 pixels gives 313 and 939.
  const SDL_Rect rest{bar_.x + fill, bar_.y, bar_.w - fill, bar_.h};
  SDL_SetRenderDrawColor(renderer_, kBarTrack.r, kBarTrack.g, kBarTrack.b, kBarTrack.a);
  if (rest.w > 0) SDL_RenderFillRect(renderer_, &rest);
  SDL_SetRenderDrawColor(renderer_, kBarFill.r, kBarFill.g, kBarFill.b, kBarFill.a);
  if (filled.w > 0) SDL_RenderFillRect(renderer_, &filled);
}

void Osd::DrawTop(const OsdContent& content) {
  if (!text_.ready()) return;
  const std::size_t lines = (content.info ? content.info->size() : 0) + !content.notice.empty();
  if (lines == 0) return;
  int w = text_.Width(content.notice);
  if (content.info)
    for (const auto& l : *content.info) w = std::max(w, text_.Width(l));
  const int line = text_.height();
  // Four lines of 20 with a margin of 10 make 90, leaving half a margin above and below.
  DrawPanel(0, 0, std::min(width_, w + 2 * margin_), static_cast<int>(lines) * line + margin_);
  int y = margin_ / 2;
  if (content.info) {
    for (const auto& l : *content.info) {
      text_.Draw(l, margin_, y, kText);
      y += line;
    }
  }
  if (!content.notice.empty()) text_.Draw(content.notice, margin_, y, kStatus);
}

}  // namespace talvix_view
