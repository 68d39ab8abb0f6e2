// Programs and files that scripts/install-deps.sh puts on every machine (xdotool, MuseScore,
// PulseAudio, ffmpeg, the SoundFonts). A plain run skips a test that lacks one; the README's test
// command has installed them all and says so with ARVOLIN_REQUIRE_INSTALLED=1, and there the lack
// fails the test rather than hide what it checks.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace arvolin::testing {

inline bool installed_required() {
    const char* value = std::getenv("ARVOLIN_REQUIRE_INSTALLED");
    return value != nullptr && std::string_view(value) == "1";
}

// "<path> is missing" for the first path that does not exist, or "".
inline std::string missing_installed(std::initializer_list<std::string_view> paths) {
    for (std::string_view path : paths) {
        if (!std::filesystem::exists(path)) return std::string(path) + " is missing";
    }
    return "";
}

// The same, with "no X display" first when DISPLAY is unset (the test command starts a server).
inline std::string missing_for_x(std::initializer_list<std::string_view> paths) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return "no X display";
    return missing_installed(paths);
}

}  // namespace arvolin::testing

// In a test or its SetUp: skips, or under the test command fails, when `why` is not empty.
#define ARVOLIN_NEEDS_INSTALLED(why)                                                       \
    do {                                                                                  \
        if (const std::string arvolin_missing = (why); !arvolin_missing.empty()) {        \
            if (::arvolin::testing::installed_required()) GTEST_FAIL() << arvolin_missing; \
            GTEST_SKIP() << arvolin_missing;                                               \
        }                                                                                 \
    } while (false)
