// Whether a process a test started (or one it started in turn) has ended.
#pragma once

#include <cerrno>
#include <fstream>
#include <string>

#include <signal.h>
#include <sys/types.h>

namespace arvolin::testing {

// Gone, or ended but not yet collected by whoever inherited it.
inline bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace arvolin::testing
