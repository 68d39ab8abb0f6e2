// Opening a file the user named, refusing anything that is not a regular file (a FIFO, a device,
// a socket or a folder) before a single byte is read: reading a FIFO would block for ever.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace arvolin {

class RegularFile {
public:
    // Opens without blocking (O_NONBLOCK) and checks the type of the open descriptor, so the file
    // cannot be swapped between the check and the reads. On failure `error()` tells why.
    explicit RegularFile(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // True when the path exists but names something other than a regular file.
    bool refused() const { return refused_; }
    const std::string& error() const { return error_; }
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }  // at the time of opening

    // Reads up to `count` bytes at `offset`; the number read, or -1 on an error.
    long long read_at(std::uint64_t offset, void* out, std::size_t count) const;

private:
    int fd_ = -1;
    bool refused_ = false;
    std::uint64_t size_ = 0;
    std::string error_;
};

// Empty when the path can be opened as a regular file or cannot be opened at all (the caller's
// own open reports that); otherwise why it is refused.
std::string refuse_non_regular_file(const std::filesystem::path& path);

}  // namespace arvolin
