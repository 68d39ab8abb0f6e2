// How long a test waits for something the program promises before calling it lost. The machine
// that runs the suite may be busy with other builds, so this is a limit for a hang, never a
// measure of speed; sanitizer builds run several times slower still.
#pragma once

#include <chrono>

namespace arvolin::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ARVOLIN_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ARVOLIN_TEST_UNDER_SANITIZER 1
#endif
#endif

#ifdef ARVOLIN_TEST_UNDER_SANITIZER
// The one-megabyte manager window took 190 s in the address sanitizer run beside a full build.
inline constexpr std::chrono::seconds PATIENCE{600};
#else
inline constexpr std::chrono::seconds PATIENCE{60};
#endif

// For a test whose one step is work on 100,000 items (a library, a score): beside a full build
// such a step has taken over a minute in the normal build.
inline constexpr std::chrono::seconds HEAVY_PATIENCE{600};

}  // namespace arvolin::testing
