/*
 * Decodes UTF-8 one code point at a time and draws each through a cache of white textures that
 * Find fills on first use. Width and Draw step through text alike, so the measured width is the
 * distance Draw moves x. Open empties the cache, because its glyphs belong to the previous font
 * and size. Width and Draw return early without a font, since Find needs one.
 */
#include "view/TextRenderer.h"

#include <SDL_ttf.h>

namespace talvix_view {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// pos must be below text.size() on entry; at least one byte is consumed, so the callers' loops
// end.
char32_t NextCodePoint(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos++);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t c = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    c = lead & 0x07;
  } else {
    return kReplacement;
  }
  for (int i = 0; i < extra; ++i) {
    // The offending byte stays unread: C3 41 yields U+FFFD, then 'A'.
    if (pos >= text.size() || (byte(pos) & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (byte(pos++) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not characters.
  static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  // C0 80 decodes to 0, below 0x80, the least value that needs two bytes.
  if (c < kLeast[extra] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return kReplacement;
  return c;
}

bool TextRenderer::Open(const std::string& path, int pixels, std::string* error) {
  glyphs_.clear();
  font_.reset(TTF_OpenFont(path.c_str(), pixels));
  if (!font_) {
    *error = TTF_GetError();
    height_ = 0;
    return false;
  }
  // Light hinting keeps the shapes of a small size and stays sharp.
  TTF_SetFontHinting(font_.get(), TTF_HINTING_LIGHT);
  height_ = TTF_FontHeight(font_.get());
  return true;
}

const TextRenderer::Glyph& TextRenderer::Find(char32_t c) {
  if (auto it = glyphs_.find(c); it != glyphs_.end()) return it->second;
  // Stored before rendering, so a glyph that fails stays blank and is not tried again until Open.
  Glyph& g = glyphs_[c];
  const char32_t shown = TTF_GlyphIsProvided32(font_.get(), c) ? c : U'?';
  int minx = 0, maxx = 0, miny = 0, maxy = 0;
  if (TTF_GlyphMetrics32(font_.get(), shown, &minx, &maxx, &miny, &maxy, &g.advance) != 0)
    g.advance = 0;
  // White, because the colour modulation in Draw multiplies it into the wanted colour.
  const SDL_Color white{255, 255, 255, 255};
  const SurfacePtr surface(TTF_RenderGlyph32_Blended(font_.get(), shown, white));
  if (surface) {
    g.texture.reset(SDL_CreateTextureFromSurface(renderer_, surface.get()));
    g.width = surface->w;
    g.height = surface->h;
    if (g.texture) SDL_SetTextureBlendMode(g.texture.get(), SDL_BLENDMODE_BLEND);
  }
  return g;
}

int TextRenderer::Width(std::string_view text) {
  if (!font_) return 0;
  int w = 0;
  for (std::size_t pos = 0; pos < text.size();) w += Find(NextCodePoint(text, pos)).advance;
  return w;
}

int TextRenderer::Draw(std::string_view text, int x, int y, SDL_Color color) {
  if (!font_) return x;
  for (std::size_t pos = 0; pos < text.size();) {
    const Glyph& g = Find(NextCodePoint(text, pos));
    if (g.texture) {
      SDL_SetTextureColorMod(g.texture.get(), color.r, color.g, color.b);
      SDL_SetTextureAlphaMod(g.texture.get(), color.a);
      const SDL_Rect dst{x, y, g.width, g.height};
      SDL_RenderCopy(renderer_, g.texture.get(), nullptr, &dst);
    }
    // Moves on without a texture too, so blanks keep their width.
    x += g.advance;
  }
  return x;
}

}  // namespace talvix_view
