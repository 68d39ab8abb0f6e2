// Input events put on the window toolkit's own queue, as a window would receive them.
#pragma once

#include <SDL.h>

#include "render/canvas.h"

namespace arvolin::testing {

// A press of the left mouse button at the middle of the rectangle.
inline void push_left_press(const Rect& r) {
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = r.center_x();
    e.button.y = r.center_y();
    SDL_PushEvent(&e);
}

}  // namespace arvolin::testing
