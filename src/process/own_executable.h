// The running executable's own path.
#pragma once

#include <string>

namespace arvolin {

// Read from /proc/self/exe when the program starts (so that a rebuilt or replaced binary on disk
// does not change it). Empty when it cannot be read.
const std::string& own_executable_path();

}  // namespace arvolin
