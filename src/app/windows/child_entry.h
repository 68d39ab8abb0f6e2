// Entry points of the processes that our own executable can become.
#pragma once

#include <optional>
#include <string_view>

namespace arvolin {

// The hidden first argument that turns the executable into a child process of the given kind.
inline constexpr std::string_view CHILD_ARGUMENT = "--arvolin-child";

// When argv names a child kind, runs that child and returns its exit code; otherwise nullopt.
// Runs before any window toolkit or synthesizer starts.
std::optional<int> run_child_entry(int argc, char** argv);

// The main window of the player.
int run_player_application();

}  // namespace arvolin
