// The hidden argument that starts our own executable as a child process.
#pragma once

#include <string_view>

namespace arvolin {

// The hidden first argument that turns the executable into a child process of the given kind;
// the second names the kind.
inline constexpr std::string_view CHILD_ARGUMENT = "--arvolin-child";

}  // namespace arvolin
