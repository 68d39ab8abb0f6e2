// Path forms shown to the user or stored: a file's own name, and the absolute, normalised path.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace arvolin {

// "song.mid" for "/music/song.mid".
inline std::string file_name_of(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// True when `path` is absolute and normal as it stands (no empty, "." or ".." names, no trailing
// separator): making it absolute and normalising it gives it back unchanged. A look at the text
// spares that work, which costs far more; on Windows always false (the long way decides).
inline bool is_absolute_normal(std::string_view path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    if (path.empty() || path.front() != '/') return false;
    if (path.size() == 1) return true;
    for (std::size_t start = 1; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        start = end + 1;
    }
    return true;
#endif
}

// The path itself when it cannot be made absolute (no current folder).
inline std::string absolute_normal(const std::string& path) {
    if (is_absolute_normal(path)) return path;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

// As absolute_normal, but an empty path (nothing chosen) stays empty.
inline std::string absolute_or_empty(const std::string& path) {
    return path.empty() ? path : absolute_normal(path);
}

}  // namespace arvolin
