// The environment in which tests run the real tool-window children.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/windows/child_process.h"
#include "support/eventually.h"

namespace arvolin::testing {

// Children are the built program, drawing off-screen (they render their own screenshots, and
// staying off the shared X display leaves its focus to the tests that type into windows there),
// silent, and answering the test-only commands.
inline void use_offscreen_tool_window_children() {
    set_child_executable_override(ARVOLIN_EXECUTABLE);
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ::setenv("ARVOLIN_WINDOW_TEST_HOOKS", "1", 1);
}

}  // namespace arvolin::testing
