// Interim body until the score core's own lands (same contract as the header).
#include "engine/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace arvolin {

void write_file_atomically(const std::filesystem::path& target, std::span<const char> bytes) {
    static std::atomic<unsigned> counter{0};
    if (!target.parent_path().empty()) std::filesystem::create_directories(target.parent_path());
    const std::string temp = target.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot write beside " + target.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw std::system_error(code, std::generic_category(), "Cannot write " + temp);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        throw std::system_error(code, std::generic_category(), "Cannot replace " + target.string());
    }
}

void write_file_atomically(const std::filesystem::path& target, std::string_view text) {
    write_file_atomically(target, std::span<const char>(text.data(), text.size()));
}

}  // namespace arvolin
