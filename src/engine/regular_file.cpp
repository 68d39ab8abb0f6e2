/*
 * Opens a path for reading and keeps the descriptor only if it proves to be a regular file;
 * otherwise the object stays closed and holds the reason. Reads then go by offset through that
 * descriptor until the destructor closes it.
 */
#include "engine/regular_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace arvolin {

RegularFile::RegularFile(const std::filesystem::path& path) {
    int fd;
    do {
        // O_NOCTTY keeps a terminal named by mistake from becoming the process's controlling one.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error_ = std::strerror(errno);
        ::close(fd);
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        refused_ = true;
        error_ = S_ISDIR(info.st_mode) ? "it is a folder"
                                       : "it is not a regular file (a pipe, device or socket)";
        ::close(fd);
        return;
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(info.st_size);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

long long RegularFile::read_at(std::uint64_t offset, void* out, std::size_t count) const {
    auto* p = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    // pread may deliver less than asked, so it is repeated until the count is met or the file
    // ends; a short result therefore means end of file.
    while (done < count) {
        const ssize_t n = ::pread(fd_, p + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

std::string refuse_non_regular_file(const std::filesystem::path& path) {
    RegularFile file(path);
    // A failed open also sets an error, so refused() decides.
    return file.refused() ? file.error() : std::string();
}

}  // namespace arvolin
