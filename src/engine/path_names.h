// Path forms shown to the user or stored: a file's own name, and the absolute, normalised path.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace arvolin {

// "song.mid" for "/music/song.mid".
inline std::string file_name_of(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// The path itself when it cannot be made absolute (no current folder).
inline std::string absolute_normal(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

// As absolute_normal, but an empty path (nothing chosen) stays empty.
inline std::string absolute_or_empty(const std::string& path) {
    return path.empty() ? path : absolute_normal(path);
}

}  // namespace arvolin
