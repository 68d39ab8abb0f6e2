// Whole files as the tests compare them.
#pragma once

#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <system_error>

namespace arvolin::testing {

// The file's bytes; empty when it cannot be read, also when the reading fails on the way (as the
// /proc entry of a thread that ends meanwhile does: the stream buffer then throws).
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// Writes `text` as the file's whole content, making its folder first when it is missing.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::error_code ignored;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace arvolin::testing
