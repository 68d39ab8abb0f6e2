// Input events as the window toolkit delivers them: handed to a window's code directly, or put on
// the toolkit's own queue, as a window would receive them.
#pragma once

#include <SDL.h>

#include <cstring>

#include "render/canvas.h"

namespace arvolin::testing {

// A press of a mouse button at (x, y). `clicks` is SDL's count of quick presses near one another:
// 2 for the second press of a double click.
inline SDL_Event mouse_press(int x, int y, Uint8 button = SDL_BUTTON_LEFT, Uint8 clicks = 1) {
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = button;
    e.button.state = SDL_PRESSED;
    e.button.clicks = clicks;
    e.button.x = x;
    e.button.y = y;
    return e;
}

// The same at the middle of the rectangle.
inline SDL_Event mouse_press(const Rect& r, Uint8 button = SDL_BUTTON_LEFT, Uint8 clicks = 1) {
    return mouse_press(r.center_x(), r.center_y(), button, clicks);
}

inline SDL_Event mouse_release(int x, int y, Uint8 button = SDL_BUTTON_LEFT) {
    SDL_Event e = mouse_press(x, y, button);
    e.type = SDL_MOUSEBUTTONUP;
    e.button.state = SDL_RELEASED;
    return e;
}

inline SDL_Event mouse_motion(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

// `steps` notches of the wheel (positive: away from the user) with the pointer at (x, y).
inline SDL_Event mouse_wheel(int steps, int x = 0, int y = 0) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = steps;
    e.wheel.mouseX = x;
    e.wheel.mouseY = y;
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    return e;
}

// A press (or with SDL_KEYUP, a release) of a key.
inline SDL_Event key_press(SDL_Keycode key, Uint16 mod = KMOD_NONE, Uint32 type = SDL_KEYDOWN) {
    SDL_Event e{};
    e.type = type;
    e.key.state = type == SDL_KEYUP ? SDL_RELEASED : SDL_PRESSED;
    e.key.keysym.sym = key;
    e.key.keysym.mod = mod;
    return e;
}

// Text typed, cut to what one event holds.
inline SDL_Event text_input(const char* text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::strncpy(e.text.text, text, sizeof e.text.text - 1);
    return e;
}

inline SDL_Event window_event(Uint8 kind) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = kind;
    return e;
}

inline SDL_Event quit_event() {
    SDL_Event e{};
    e.type = SDL_QUIT;
    return e;
}

// A press of the left mouse button at the middle of the rectangle, on the queue.
inline void push_left_press(const Rect& r, Uint8 clicks = 1) {
    SDL_Event e = mouse_press(r, SDL_BUTTON_LEFT, clicks);
    SDL_PushEvent(&e);
}

// A press of a key without modifiers, on the queue.
inline void push_key_press(SDL_Keycode key) {
    SDL_Event e = key_press(key);
    SDL_PushEvent(&e);
}

}  // namespace arvolin::testing
