// Drawing and showing a window's frame only when something in it changed. The loop keeps its
// frame rate and tells the gate what happened; a frame is drawn when something may have changed
// it and shown only when its pixels differ from the frame shown last.
#pragma once

#include <SDL2/SDL_events.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "render/canvas.h"

namespace arvolin {

class FrameGate {
public:
    // Something the frame shows may have changed (a command, a worker's message, a new state).
    void changed() { changed_ = true; }
    // An input event. Every event may change the frame (hover, clicks, keys); the window's own
    // events (shown, exposed, resized, restored) also need the frame shown again as it is.
    void note_event(const SDL_Event& event);
    // The frame moves on its own (playback, an animated progress bar): call it every frame while
    // that lasts, and every frame is drawn.
    void animate() { animate_ = true; }
    // Draw again once the toolkit's millisecond clock reaches `tick` (a caret's next blink).
    void wake_at(std::uint32_t tick);
    // The window's pixels need showing again even where they equal the last frame shown.
    void show_again() { show_again_ = true; }

    // Whether this frame is drawn; takes up the requests made since the last call. The frame
    // after one drawn for a change, or after one that was shown, is drawn too, so that state
    // settling over a frame (input taken in after drawing, scroll limits found while drawing)
    // gets shown.
    bool draw_due();
    // After drawing: true when the frame must be shown (it differs from the last one shown, its
    // size changed, or the window asked for it); it then counts as the one shown.
    bool present_due(const Picture& frame);
    // For a frame that moves on its own (playback): it is shown without comparing, which would cost
    // more than it saves when nearly every frame differs; the next frame compared is shown anyway.
    bool present_unchecked() {
        show_again_ = true;
        return true;
    }
    // Whether showing it worked; after a failure the next frame is drawn and shown again.
    void presented(bool ok);
    // Whether the window may have lost what it showed (it was shown, exposed or resized, or
    // showing failed) since a frame was shown whole: then only a whole frame may be shown, not
    // its changed parts alone.
    bool whole_due() const { return whole_due_; }
    // A frame was shown whole.
    void presented_whole(bool ok) {
        if (ok) whole_due_ = false;
        presented(ok);
    }

    // After a frame that was not drawn: how long the loop may wait for input before the next
    // frame is due of itself (a wake-up asked for), at most `limit` milliseconds.
    int rest_ms(int limit) const;

    // Frames drawn and shown since the start.
    std::int64_t draws() const { return draws_; }
    std::int64_t presents() const { return presents_; }

private:
    bool changed_ = true;  // the first frame is drawn
    bool animate_ = false;
    bool settle_ = false;
    bool show_again_ = true;
    bool whole_due_ = true;
    std::optional<std::uint32_t> wake_;
    std::int64_t draws_ = 0;
    std::int64_t presents_ = 0;
    int shown_width_ = 0;
    int shown_height_ = 0;
    std::vector<std::uint32_t> shown_;  // the last frame shown, rows packed
};

// The next tick at which a caret that is on while (tick % period) < on_ms changes.
std::uint32_t next_caret_flip(std::uint32_t now, std::uint32_t period_ms, std::uint32_t on_ms);

}  // namespace arvolin
