// The test process's own threads, by the names the program gives them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.h"

namespace arvolin::testing {

// True while a thread of this process carries `name` (as Linux keeps it: at most 15 bytes).
inline bool thread_running(std::string_view name) {
    const std::string kept = std::string(name.substr(0, 15)) + "\n";
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (read_text(task.path() / "comm") == kept) return true;
    }
    return false;
}

}  // namespace arvolin::testing
