// Owners of the SDL and SDL_ttf handles talvix-view uses: each frees with the one
// call its library documents, so every way out of the viewer releases them.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <memory>

namespace talvix_view {

struct WindowDeleter {
  void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
struct RendererDeleter {
  void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
struct TextureDeleter {
  void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};
struct SurfaceDeleter {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
struct FontDeleter {
  void operator()(TTF_Font* f) const { TTF_CloseFont(f); }
};

using WindowPtr = std::unique_ptr<SDL_Window, WindowDeleter>;
using RendererPtr = std::unique_ptr<SDL_Renderer, RendererDeleter>;
using TexturePtr = std::unique_ptr<SDL_Texture, TextureDeleter>;
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;
using FontPtr = std::unique_ptr<TTF_Font, FontDeleter>;

// SDL_Init / SDL_Quit (video) for the scope of main.
struct SdlVideo {
  bool ok = SDL_Init(SDL_INIT_VIDEO) == 0;
  ~SdlVideo() { SDL_Quit(); }
};

// TTF_Init / TTF_Quit for the scope of main; fonts are closed before it ends.
struct TtfLibrary {
  bool ok = TTF_Init() == 0;
  ~TtfLibrary() {
    if (ok) TTF_Quit();
  }
};

}  // namespace talvix_view
