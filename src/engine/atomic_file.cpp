#include "engine/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace arvolin {

void write_file_atomically(const std::filesystem::path& target, std::span<const char> bytes) {
    const std::filesystem::path absolute = std::filesystem::absolute(target);
    const std::filesystem::path folder = absolute.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);

    struct stat existing {};
    const bool keep_mode = ::stat(absolute.c_str(), &existing) == 0;

    std::random_device seed;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = absolute.string() + "." + std::to_string(seed() % 1000000) + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Cannot create a temporary file beside " + absolute.string());
    }
    auto fail = [&](const std::string& what) {
        const int code = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw std::system_error(code, std::generic_category(), what);
    };
    if (keep_mode) ::fchmod(fd, existing.st_mode & 07777);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write " + temp);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail("Cannot sync " + temp);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail("Cannot write " + temp);
    if (::rename(temp.c_str(), absolute.c_str()) != 0) fail("Cannot replace " + absolute.string());
    // The rename reaches the disk with the folder's sync; some file systems refuse to sync a
    // folder, and the file is in place by now either way.
    const std::string folder_text = folder.empty() ? std::string(".") : folder.string();
    const int folder_fd = ::open(folder_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
}

void write_file_atomically(const std::filesystem::path& target, std::string_view text) {
    write_file_atomically(target, std::span<const char>(text.data(), text.size()));
}

}  // namespace arvolin
