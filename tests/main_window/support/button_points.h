// Where a test presses one of the main window's buttons: its centre.
#pragma once

#include <SDL.h>

#include "main_window/main_layout.h"

namespace arvolin::testing {

inline SDL_Point center_of(ButtonId id) {
    const Rect r = button_spec(id).rect;
    return {r.x + r.w / 2, r.y + r.h / 2};
}

}  // namespace arvolin::testing
