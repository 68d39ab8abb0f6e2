// Reading a window's event queue in a test.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/windows/message_queue.h"
#include "support/patience.h"

namespace arvolin::testing {

// The next event of this type, the others read past; none once `limit` has passed.
inline std::optional<WindowEvent> next_of_type(EventQueue& queue, const std::string& type,
                                               std::chrono::milliseconds limit = PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto event = queue.get(std::chrono::milliseconds(50)); event && event->message.type() == type) {
            return event;
        }
    }
    return std::nullopt;
}

}  // namespace arvolin::testing
