/*
 * Puts finished frames on an SDL window's surface, either by copying pixels or by having the frame
 * drawn over the surface's own memory. A frame goes through `begin`, the caller's drawing, then
 * `present`; `begin` chooses between the two ways anew each time, and `present` copies only when
 * the picture is separate. The flag presented_ links one frame to the next: `begin` turns it into
 * kept_, which tells whether the picture's old contents can be built on.
 */
#include "render/window_surface.h"

#include <SDL.h>
#include <cairo.h>

#include <cstring>

namespace arvolin {

bool copy_picture_to_window(const Picture& frame, SDL_Window* window) {
    return copy_picture_areas_to_window(frame, window, {frame.rect()});
}

bool copy_picture_areas_to_window(const Picture& frame, SDL_Window* window, const std::vector<Rect>& areas) {
    if (window == nullptr) return false;
    SDL_Surface* target = SDL_GetWindowSurface(window);
    // Pixels are copied one to one without scaling, so a surface of another size is refused before
    // anything is written.
    if (target == nullptr || target->w != frame.width() || target->h != frame.height()) return false;
    // Cairo may still hold drawing back from the image memory; it has to be flushed before the
    // bytes are read.
    cairo_surface_flush(frame.surface());
    const auto* source = static_cast<const unsigned char*>(cairo_image_surface_get_data(frame.surface()));
    const int source_pitch = cairo_image_surface_get_stride(frame.surface());
    if (SDL_MUSTLOCK(target) && SDL_LockSurface(target) != 0) return false;
    bool ok = true;
    // An opaque premultiplied frame has the same bytes as plain ARGB8888 / RGB888.
    const Uint32 format = target->format->format;
    for (const Rect& wanted : areas) {
        // Clipping keeps both pointers below inside their buffers: in a frame 800 wide, an area at
        // x 790 with width 20 becomes 10 wide.
        const Rect area = wanted.intersection(frame.rect());
        if (area.empty()) continue;
        const unsigned char* from = source + static_cast<std::size_t>(area.y) * source_pitch + area.x * 4;
        auto* to = static_cast<unsigned char*>(target->pixels) + static_cast<std::size_t>(area.y) * target->pitch +
                   area.x * target->format->BytesPerPixel;
        if (format == SDL_PIXELFORMAT_ARGB8888 || format == SDL_PIXELFORMAT_RGB888) {
            const std::size_t row_bytes = static_cast<std::size_t>(area.w) * 4;
            for (int y = 0; y < area.h; ++y) {
                // Row by row, because the two pitches may differ through padding.
                std::memcpy(to + static_cast<std::size_t>(y) * target->pitch,
                            from + static_cast<std::size_t>(y) * source_pitch, row_bytes);
            }
        } else {
            // After one failed conversion the remaining areas are skipped; those already written
            // stay in the surface.
            ok = ok && SDL_ConvertPixels(area.w, area.h, SDL_PIXELFORMAT_ARGB8888, from, source_pitch, format, to,
                                         target->pitch) == 0;
        }
    }
    if (SDL_MUSTLOCK(target)) SDL_UnlockSurface(target);
    return ok;
}

WindowFrame::WindowFrame(SDL_Window* window, int width, int height)
    : window_(window), width_(width), height_(height), picture_(width, height) {}

Picture& WindowFrame::begin() {
    // Any path below that makes a new picture clears this again.
    kept_ = presented_;
    presented_ = false;
    SDL_Surface* target = window_ ? SDL_GetWindowSurface(window_) : nullptr;
    // A surface that needs locking is ruled out because drawing happens between `begin` and
    // `present`, where no lock is held.
    const bool fits = target != nullptr && target->w == width_ && target->h == height_ && !SDL_MUSTLOCK(target) &&
                      (target->format->format == SDL_PIXELFORMAT_ARGB8888 ||
                       target->format->format == SDL_PIXELFORMAT_RGB888);
    if (!fits) {
        // The direct picture lies over surface pixels that can no longer be used, so a blank one
        // replaces it. A picture that was separate already stays, and kept_ with it.
        if (direct_) {
            picture_ = Picture(width_, height_);
            kept_ = false;
        }
        direct_ = false;
        surface_pixels_ = nullptr;
        return picture_;
    }
    // SDL can hand out a new surface, for example after a resize; a changed pixel address shows
    // that the picture must be laid over it again.
    if (!direct_ || target->pixels != surface_pixels_) {
        Picture over = Picture::over_pixels(target->pixels, width_, height_, target->pitch);
        if (over.empty()) {
            if (direct_) {
                picture_ = Picture(width_, height_);
                kept_ = false;
            }
            direct_ = false;
            return picture_;
        }
        picture_ = over;
        kept_ = false;
        surface_pixels_ = target->pixels;
        direct_ = true;
    }
    return picture_;
}

bool WindowFrame::present() {
    if (!direct_ && !copy_picture_to_window(picture_, window_)) return false;
    cairo_surface_flush(picture_.surface());
    presented_ = SDL_UpdateWindowSurface(window_) == 0;
    return presented_;
}

bool WindowFrame::present(const std::vector<Rect>& changed) {
    std::vector<SDL_Rect> rects;
    rects.reserve(changed.size());
    for (const Rect& wanted : changed) {
        const Rect area = wanted.intersection(picture_.rect());
        if (!area.empty()) rects.push_back({area.x, area.y, area.w, area.h});
    }
    if (rects.empty()) {
        presented_ = true;  // nothing changed: the window shows the frame already
        return true;
    }
    // The copy clips `changed` by itself, so it covers the same pixels as `rects`.
    if (!direct_ && !copy_picture_areas_to_window(picture_, window_, changed)) return false;
    cairo_surface_flush(picture_.surface());
    presented_ = SDL_UpdateWindowSurfaceRects(window_, rects.data(), static_cast<int>(rects.size())) == 0;
    return presented_;
}

}  // namespace arvolin
