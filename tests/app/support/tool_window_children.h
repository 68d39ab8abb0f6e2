// The environment in which tests run the real tool-window children.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/windows/child_process.h"
#include "support/patience.h"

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

// Polls the condition until it holds (true) or the time is up (false): children answer
// asynchronously.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace arvolin::testing
