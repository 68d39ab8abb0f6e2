/*
 * Decides for a window's loop whether a frame is drawn and whether it is then shown. Requests set
 * flags or a wake tick; draw_due takes them up, present_due compares the drawn pixels row by row
 * with a kept copy, and presented takes in how the showing went. The calls belong in that order:
 * presented sets settle_ for the next draw_due, so one more frame is drawn after a shown one.
 */
#include "render/frame_gate.h"

#include <SDL2/SDL_timer.h>
#include <cairo.h>

#include <algorithm>
#include <cstring>

namespace arvolin {

void FrameGate::note_event(const SDL_Event& event) {
    changed_ = true;
    if (event.type != SDL_WINDOWEVENT) return;
    switch (event.window.event) {
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_RESTORED:
            show_again_ = true;
            whole_due_ = true;
            break;
        default:
            break;
    }
}

// Keeps the earlier of two wanted ticks. SDL_TICKS_PASSED goes by the signed difference, so this
// still holds when the 32-bit clock wraps.
void FrameGate::wake_at(std::uint32_t tick) {
    if (!wake_ || SDL_TICKS_PASSED(*wake_, tick)) wake_ = tick;
}

bool FrameGate::draw_due() {
    bool news = changed_ || animate_ || show_again_;
    if (wake_ && SDL_TICKS_PASSED(SDL_GetTicks(), *wake_)) {
        wake_.reset();
        news = true;
    }
    // settle_ makes this frame due, but only news is handed on as the next settle_; handing on due
    // would make each frame cause another without end.
    const bool due = news || settle_;
    changed_ = animate_ = false;
    // A window may take in what happened after drawing part of its frame (widgets that handle
    // their events once drawn): the frame after one with news is drawn too.
    settle_ = news;
    if (due) ++draws_;
    return due;
}

int FrameGate::rest_ms(int limit) const {
    if (!wake_) return limit;
    const std::uint32_t now = SDL_GetTicks();
    if (SDL_TICKS_PASSED(now, *wake_)) return 0;
    // A wake 30 ms away with a limit of 16 gives 16; a negative limit counts as 0.
    return static_cast<int>(std::min<std::uint32_t>(*wake_ - now, static_cast<std::uint32_t>(std::max(0, limit))));
}

bool FrameGate::present_due(const Picture& frame) {
    const int w = frame.width();
    const int h = frame.height();
    if (w <= 0 || h <= 0) return false;
    cairo_surface_t* surface = frame.surface();
    cairo_surface_flush(surface);
    const auto* pixels = static_cast<const unsigned char*>(cairo_image_surface_get_data(surface));
    if (pixels == nullptr) return true;
    const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    int first = 0;  // the first row that differs
    if (show_again_ || w != shown_width_ || h != shown_height_) {
        shown_.assign(static_cast<std::size_t>(w) * h, 0);
        shown_width_ = w;
        shown_height_ = h;
        show_again_ = false;
    } else {
        while (first < h && std::memcmp(&shown_[static_cast<std::size_t>(first) * w],
                                        pixels + static_cast<std::size_t>(first) * stride, row_bytes) == 0) {
            ++first;
        }
        if (first == h) return false;
    }
    // Rows above first already equal the copy, so copying starts there.
    for (int y = first; y < h; ++y) {
        std::memcpy(&shown_[static_cast<std::size_t>(y) * w], pixels + static_cast<std::size_t>(y) * stride, row_bytes);
    }
    return true;
}

void FrameGate::presented(bool ok) {
    if (ok) {
        ++presents_;
    } else {
        show_again_ = true;
        whole_due_ = true;
    }
    settle_ = true;
}

std::uint32_t next_caret_flip(std::uint32_t now, std::uint32_t period_ms, std::uint32_t on_ms) {
    const std::uint32_t phase = now % period_ms;
    // With period 1000 and on_ms 500, tick 1300 gives 1500 and tick 1700 gives 2000.
    return now - phase + (phase < on_ms ? on_ms : period_ms);
}

}  // namespace arvolin
