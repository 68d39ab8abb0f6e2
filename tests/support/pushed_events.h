// Input events put on the window toolkit's own queue, as a window would receive them.
#pragma once

#include <SDL.h>

#include "render/canvas.h"

namespace arvolin::testing {

// A press of the left mouse button at the middle of the rectangle. `clicks` is SDL's count of
// quick presses near one another: 2 for the second press of a double click.
inline void push_left_press(const Rect& r, Uint8 clicks = 1) {
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = SDL_PRESSED;
    e.button.clicks = clicks;
    e.button.x = r.center_x();
    e.button.y = r.center_y();
    SDL_PushEvent(&e);
}

// A press of a key without modifiers.
inline void push_key_press(SDL_Keycode key) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = key;
    e.key.keysym.mod = KMOD_NONE;
    SDL_PushEvent(&e);
}

}  // namespace arvolin::testing
