// Programs started fresh with posix_spawn (no fork of this process): an argument vector, never a
// shell, the descriptors asked for and no other above them, an empty signal mask (POSIX only).
#pragma once

#ifndef _WIN32

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace arvolin {

struct SpawnRequest {
    std::string executable;         // a path, not searched
    std::vector<std::string> argv;  // argv[0] included
    // (descriptor here, descriptor number in the child), numbers distinct. Every descriptor above
    // the highest of them (above 2 when there are none) is closed in the child.
    std::vector<std::pair<int, int>> descriptors;
    std::vector<int> default_signals;      // set back to their default action in the child
    char* const* environment = nullptr;    // null: this process's own
};

// Starts the program and returns its pid; the caller reaps it. Throws std::system_error
// ("cannot start <executable>", or "cannot pass a descriptor to a child") with the system's error.
pid_t spawn_process(const SpawnRequest& request);

// Closes every descriptor from `first` upwards (only system calls: safe after a fork).
void close_descriptors_from(int first) noexcept;

}  // namespace arvolin

#endif
