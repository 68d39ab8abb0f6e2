// Whole-file writes that never leave a damaged file behind.
#pragma once

#include <filesystem>
#include <string_view>

namespace arvolin {

struct AtomicWriteOptions {
    // Make the target's folder when it is missing; otherwise a missing folder is an error.
    bool create_folder = true;
    // Name the temporary sibling "<file>.tmp" (a store whose layout names it) instead of
    // "<file>.<pid>-<counter>.tmp", which lets a later save remove what an interrupted one left.
    bool plain_temporary_name = false;
    // Through a symbolic link, replace the file it names (the link stays); otherwise the link
    // itself is replaced by the new file, so a store never writes outside its folder.
    bool follow_symlink = true;
};

// Writes the bytes to a temporary sibling, syncs it and renames it over the target; a regular
// file keeps its mode.
// Throws std::system_error and leaves the old file as it was (and no sibling) on any failure.
void write_file_atomically(const std::filesystem::path& target, std::string_view text,
                           const AtomicWriteOptions& options = {});

// Removes "<file>.<pid>-<counter>.tmp" siblings whose process no longer runs.
void remove_stale_temporary_siblings(const std::filesystem::path& target);

}  // namespace arvolin
