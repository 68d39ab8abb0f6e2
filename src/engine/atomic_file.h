// Whole-file writes that never leave a damaged file behind.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace arvolin {

// Writes the bytes to a temporary sibling, syncs it and renames it over the target; the folder is
// made when missing. Throws std::system_error (or filesystem_error) and leaves the old file as
// it was on any failure.
void write_file_atomically(const std::filesystem::path& target, std::span<const char> bytes);
void write_file_atomically(const std::filesystem::path& target, std::string_view text);

}  // namespace arvolin
