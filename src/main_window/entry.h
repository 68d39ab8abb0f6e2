// Entry points of the processes that our own executable can become.
#pragma once

#include <optional>

namespace arvolin {

// When argv names a child kind, runs that child and returns its exit code; otherwise nullopt.
// Runs before any window toolkit or synthesizer starts.
std::optional<int> run_child_entry(int argc, char** argv);

// The main window of the player.
int run_player_application();

}  // namespace arvolin
