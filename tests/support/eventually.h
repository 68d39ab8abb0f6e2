// Waiting for what a test checks: the program answers on its own threads and in child processes,
// so a test polls for the state it expects instead of sleeping and assuming.
#pragma once

#include <chrono>
#include <thread>

#include "support/patience.h"

namespace arvolin::testing {

// Polls `condition` every `every` until it holds (true) or `limit` has passed (false, after one
// last look).
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = PATIENCE,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace arvolin::testing
