// Whole-file writes that never leave a damaged file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace arvolin {

struct AtomicWriteOptions {
    // Make the target's folder when it is missing; otherwise a missing folder is an error.
    bool create_folder = true;
    // Name the temporary sibling "<file>.tmp" (a store whose layout names it) instead of
    // "<file>.arvolin-<pid>-<counter>.tmp", which lets a later save remove what an interrupted one
    // left.
    bool plain_temporary_name = false;
    // Through a symbolic link, replace the file it names (the link stays); otherwise the link
    // itself is replaced by the new file, so a store never writes outside its folder.
    bool follow_symlink = true;
};

// Writes the bytes to a temporary sibling, syncs it and renames it over the target; a regular
// file keeps its mode.
// Throws std::system_error, whose text names the target (never the temporary), and leaves the old
// file as it was (and no sibling) on any failure.
void write_file_atomically(const std::filesystem::path& target, std::string_view text,
                           const AtomicWriteOptions& options = {});

// The streaming form, for files too large to hold whole: the bytes go in pieces into the same
// temporary sibling (named, and its stale fellows removed, as above); commit() syncs it and renames
// it over the target. Destroyed without a commit (a failure, an exception), it removes the
// temporary and the old file stays as it was. Throws std::system_error like the whole-file form.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const std::filesystem::path& target, const AtomicWriteOptions& options = {});
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    void write(std::string_view bytes);
    // The temporary's descriptor, for what a copy keeps besides the bytes (file times).
    int fd() const { return fd_; }
    void commit();

private:
    [[noreturn]] void fail(const std::string& what);

    std::filesystem::path target_;
    std::filesystem::path folder_;
    std::string temp_;
    int fd_ = -1;
    long long written_ = 0;
    long long flushing_from_ = 0;  // bytes before this are already on their way to the disk
};

// Removes "<file>.arvolin-<pid>-<counter>.tmp" siblings whose process no longer runs: only names
// this program makes (a pid the system could hand out), only regular files of this user with no
// other name, never a link.
void remove_stale_temporary_siblings(const std::filesystem::path& target);
// The same for the temporaries of every file in a folder (a store's own folder, tidied when it is
// opened or written).
void remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace arvolin
