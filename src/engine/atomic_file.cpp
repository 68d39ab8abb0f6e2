#include "engine/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace arvolin {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> temp_counter{0};

// Every temporary of ours carries this between its file's name and "<pid>-<counter>.tmp", so that
// the sweep below never takes a name the user gave a file ("report.2023-11.tmp").
constexpr std::string_view TEMPORARY_MARK = ".arvolin-";
constexpr std::string_view TEMPORARY_END = ".tmp";

// A number as this program writes it: digits without a leading zero (0 alone), at most `limit`.
bool written_number(std::string_view text, unsigned long long limit, unsigned long long* value) {
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text.front() == '0')) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return parsed == std::errc() && end == text.data() + text.size() && *value <= limit;
}

// The largest pid the system hands out; no process of ours can have a larger one.
unsigned long long largest_pid() {
    static const unsigned long long largest = [] {
        unsigned long long value = 0;
        if (std::FILE* file = std::fopen("/proc/sys/kernel/pid_max", "r")) {
            if (std::fscanf(file, "%llu", &value) != 1) value = 0;
            std::fclose(file);
        }
        // The kernel's own ceiling when the setting cannot be read.
        constexpr unsigned long long PID_MAX_LIMIT = 4'194'304;
        if (value == 0 || value > PID_MAX_LIMIT) value = PID_MAX_LIMIT;
        return value;
    }();
    return largest;
}

// The pid in a temporary's name "<file>.arvolin-<pid>-<counter>.tmp" whose <file> is `file` (any
// non-empty name when `file` is empty), or 0 when this program could not have made the name.
pid_t temporary_owner(std::string_view name, std::string_view file) {
    if (!name.ends_with(TEMPORARY_END)) return 0;
    name.remove_suffix(TEMPORARY_END.size());
    const auto mark = name.rfind(TEMPORARY_MARK);
    if (mark == std::string_view::npos || mark == 0) return 0;
    if (!file.empty() && name.substr(0, mark) != file) return 0;
    const std::string_view numbers = name.substr(mark + TEMPORARY_MARK.size());
    const auto dash = numbers.find('-');
    if (dash == std::string_view::npos) return 0;
    unsigned long long pid = 0;
    unsigned long long counter = 0;
    if (!written_number(numbers.substr(0, dash), largest_pid(), &pid) || pid == 0 ||
        !written_number(numbers.substr(dash + 1), std::numeric_limits<unsigned>::max(), &counter)) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

// A temporary whose process no longer runs was left by an interrupted save and will never be
// renamed. A pid that runs again (reused, or our own) keeps its file; so does anything this
// program would not have left there: no regular file of ours, or a file with other names (a hard
// link the user made).
void remove_stale_temporaries_named(const fs::path& folder, const std::string& file) {
    std::error_code error;
    fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, error);
    if (error) return;
    for (const fs::directory_entry& entry : entries) {
        const pid_t pid = temporary_owner(entry.path().filename().native(), file);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // still runs, or not ours to judge
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
            info.st_uid != ::geteuid()) {
            continue;
        }
        ::unlink(entry.path().c_str());
    }
}

}  // namespace

void remove_stale_temporary_siblings(const fs::path& target) {
    const std::string file = target.filename().string();
    if (!file.empty()) remove_stale_temporaries_named(target.parent_path(), file);
}

void remove_stale_temporaries(const fs::path& folder) { remove_stale_temporaries_named(folder, ""); }

AtomicFileWriter::AtomicFileWriter(const fs::path& path, const AtomicWriteOptions& options) : target_(path) {
    std::error_code error;
    if (options.follow_symlink && fs::is_symlink(fs::symlink_status(target_, error))) {
        const fs::path real = fs::weakly_canonical(target_, error);
        if (!error) target_ = real;
    }
    folder_ = target_.parent_path();
    if (folder_.empty()) folder_ = ".";
    if (options.create_folder) fs::create_directories(folder_);

    struct stat existing {};
    const bool keep_mode = ::lstat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

    if (options.plain_temporary_name) {
        temp_ = target_.string() + ".tmp";
        // The name is the store's own: a link planted there is removed, never written through.
        struct stat planted {};
        if (::lstat(temp_.c_str(), &planted) == 0 && S_ISLNK(planted.st_mode)) ::unlink(temp_.c_str());
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    } else {
        remove_stale_temporary_siblings(target_);
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            temp_ = target_.string() + std::string(TEMPORARY_MARK) + std::to_string(::getpid()) + "-" +
                    std::to_string(temp_counter++) + std::string(TEMPORARY_END);
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
    }
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot create a temporary file beside " + target_.string());
    }
    if (keep_mode) ::fchmod(fd_, existing.st_mode & 07777);
}

AtomicFileWriter::~AtomicFileWriter() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(temp_.c_str());
}

void AtomicFileWriter::fail(const std::string& what) {
    const int code = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());  // only a file: a folder of that name is not ours to remove
    throw std::system_error(code, std::generic_category(), what);
}

void AtomicFileWriter::write(std::string_view bytes) {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "Cannot write " + target_.string());
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write " + target_.string());
        }
        data += n;
        left -= static_cast<std::size_t>(n);
        written_ += n;
    }
#ifdef __linux__
    // A large file starts on its way to the disk while the rest is still being made, so the
    // commit's sync waits only for its tail. Only a hint: the sync reports any failure.
    constexpr long long FLUSH_STEP = 1 << 20;
    if (written_ - flushing_from_ >= FLUSH_STEP) {
        ::sync_file_range(fd_, flushing_from_, written_ - flushing_from_, SYNC_FILE_RANGE_WRITE);
        flushing_from_ = written_;
    }
#endif
}

void AtomicFileWriter::commit() {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "Cannot write " + target_.string());
    if (::fsync(fd_) != 0) fail("Cannot write " + target_.string());
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) fail("Cannot write " + target_.string());
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail("Cannot replace " + target_.string());
    // The rename reaches the disk with the folder's sync; some file systems refuse to sync a
    // folder, and the file is in place by now either way.
    const int folder_fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
}

void write_file_atomically(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
    AtomicFileWriter writer(path, options);
    writer.write(bytes);
    writer.commit();
}

}  // namespace arvolin
