// Waiting for the scheduler thread to act on what a test changed (a moved counter, a seek, a
// pause) before the test looks at what it sent, or did not send.
#pragma once

#include <cstdint>

#include "engine/scheduler.h"
#include "support/eventually.h"

namespace arvolin::testing {

// True once the thread has made a whole pass that began after this call. The thread is woken
// until it has come back from its wait twice: between two returns lies one whole pass.
inline bool scheduler_caught_up(PrecisionMidiScheduler& scheduler) {
    const std::uint64_t before = scheduler.wakeup_count();
    return eventually([&] {
        scheduler.wake();
        return scheduler.wakeup_count() >= before + 2;
    });
}

}  // namespace arvolin::testing
