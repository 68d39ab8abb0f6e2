// Showing a finished frame picture in a window.
#pragma once

#include <vector>

#include "render/canvas.h"

struct SDL_Window;

namespace arvolin {

// Copies an opaque frame into the window's own surface (converting the pixel format when the
// window's differs); the caller then calls SDL_UpdateWindowSurface. Cheaper than a renderer where
// there is no GPU, and as cheap where there is one. False on an SDL error or a size mismatch.
bool copy_picture_to_window(const Picture& frame, SDL_Window* window);
// The same for the parts `areas` of the frame only.
bool copy_picture_areas_to_window(const Picture& frame, SDL_Window* window, const std::vector<Rect>& areas);

// Draws a window's frames straight into its own pixels, saving the copy: holds a picture over the
// window surface while its pixel layout is 32-bit XRGB/ARGB, else a picture of its own that
// `present` copies over.
class WindowFrame {
public:
    WindowFrame(SDL_Window* window, int width, int height);
    // The picture to draw this frame into (call once per frame, before drawing).
    Picture& begin();
    // Shows what was drawn. False on an SDL error.
    bool present();
    // Shows only the parts of what was drawn that changed since the frame shown last (the rest of
    // the window must still show that frame). False on an SDL error.
    bool present(const std::vector<Rect>& changed);
    // What was drawn equals the frame shown: it is not shown again, and the picture still holds it.
    void keep_shown() { presented_ = true; }
    bool direct() const { return direct_; }
    // True when the picture `begin` gave still holds the last frame shown, so a frame may draw
    // only what changed.
    bool kept() const { return kept_; }

private:
    SDL_Window* window_;
    int width_;
    int height_;
    void* surface_pixels_ = nullptr;
    bool direct_ = false;
    bool kept_ = false;
    bool presented_ = false;
    Picture picture_;
};

}  // namespace arvolin
