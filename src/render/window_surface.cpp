#include "render/window_surface.h"

#include <SDL.h>
#include <cairo.h>

#include <cstring>

namespace arvolin {

bool copy_picture_to_window(const Picture& frame, SDL_Window* window) {
    if (window == nullptr) return false;
    SDL_Surface* target = SDL_GetWindowSurface(window);
    if (target == nullptr || target->w != frame.width() || target->h != frame.height()) return false;
    cairo_surface_flush(frame.surface());
    const auto* source = static_cast<const unsigned char*>(cairo_image_surface_get_data(frame.surface()));
    const int source_pitch = cairo_image_surface_get_stride(frame.surface());
    if (SDL_MUSTLOCK(target) && SDL_LockSurface(target) != 0) return false;
    bool ok = true;
    // An opaque premultiplied frame has the same bytes as plain ARGB8888 / RGB888.
    const Uint32 format = target->format->format;
    if (format == SDL_PIXELFORMAT_ARGB8888 || format == SDL_PIXELFORMAT_RGB888) {
        auto* destination = static_cast<unsigned char*>(target->pixels);
        const std::size_t row_bytes = static_cast<std::size_t>(frame.width()) * 4;
        for (int y = 0; y < frame.height(); ++y) {
            std::memcpy(destination + static_cast<std::size_t>(y) * target->pitch,
                        source + static_cast<std::size_t>(y) * source_pitch, row_bytes);
        }
    } else {
        ok = SDL_ConvertPixels(frame.width(), frame.height(), SDL_PIXELFORMAT_ARGB8888, source, source_pitch, format,
                               target->pixels, target->pitch) == 0;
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
    const bool fits = target != nullptr && target->w == width_ && target->h == height_ && !SDL_MUSTLOCK(target) &&
                      (target->format->format == SDL_PIXELFORMAT_ARGB8888 ||
                       target->format->format == SDL_PIXELFORMAT_RGB888);
    if (!fits) {
        if (direct_) {
            picture_ = Picture(width_, height_);
            kept_ = false;
        }
        direct_ = false;
        surface_pixels_ = nullptr;
        return picture_;
    }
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

}  // namespace arvolin
