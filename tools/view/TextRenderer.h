// UTF-8 text in one TrueType font at one pixel size, drawn through an SDL renderer.
#pragma once

#include <SDL.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "view/SdlHandles.h"

namespace talvix_view {

// Each glyph is rendered once into a texture of its own and reused, so text that
// changes with every picture (the time) costs neither font rendering nor an
// allocation once its glyphs have been seen.
class TextRenderer {
 public:
  explicit TextRenderer(SDL_Renderer* renderer) : renderer_(renderer) {}

  // (Re)opens the font file at a line height of about `pixels`; the glyphs seen
  // so far are dropped. False, with the reason in `error`, when it cannot.
  bool Open(const std::string& path, int pixels, std::string* error);
  bool ready() const { return font_ != nullptr; }
  // The height of one line of text in pixels (0 without a font).
  int height() const { return height_; }
  // The width `text` takes when drawn.
  int Width(std::string_view text);
  // Draws `text` with its top-left corner at x, y; returns the x after it.
  int Draw(std::string_view text, int x, int y, SDL_Color color);

 private:
  struct Glyph {
    TexturePtr texture;  // white on transparent; null for a blank or failed glyph
    int width = 0;
    int height = 0;
    int advance = 0;
  };
  const Glyph& Find(char32_t c);

  SDL_Renderer* renderer_;
  FontPtr font_;
  int height_ = 0;
  std::unordered_map<char32_t, Glyph> glyphs_;
};

// The next code point of UTF-8 `text` from `pos` (advanced past it); U+FFFD for
// a byte that does not start a well-formed sequence (file names may be anything).
char32_t NextCodePoint(std::string_view text, std::size_t& pos);

}  // namespace talvix_view
