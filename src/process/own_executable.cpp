/*
 * Finds the path of the running program once, caches it in a function-local static and hands out a
 * reference to it, so a call during another file's static initialisation also gets a finished
 * value.
 */
#include "process/own_executable.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace arvolin {

namespace {

std::string read_own_executable_path() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    // With no buffer the call fails but stores the size needed, terminating null included.
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
    path.resize(std::strlen(path.c_str()));
    return path;
#else
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
#endif
}

}  // namespace

const std::string& own_executable_path() {
    static const std::string path = read_own_executable_path();
    return path;
}

namespace {
// Read when the program starts, before anything can replace the file on disk.
[[maybe_unused]] const bool OWN_EXECUTABLE_PATH_READ = !own_executable_path().empty();
}  // namespace

}  // namespace arvolin
