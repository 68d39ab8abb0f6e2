/*
 * Turns a request into the file actions, signal attributes and argument array of one posix_spawn
 * call. The requested descriptors are first copied to high numbers; the child then moves those
 * copies onto their targets and, where supported, closes everything above. The first failing setup
 * step skips the later ones, and a single check at the end turns its error into an exception.
 */
#include "process/spawn.h"

#ifndef _WIN32

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace arvolin {

namespace {

// Keeps a descriptor out of the way of the small numbers the child expects, so that no move in
// the child overwrites another.
class HighCopy {
public:
    // The copy gets the lowest free number from 64 up, which keeps it clear of targets below 64.
    // On failure fd_ is -1 and errno tells the caller why.
    explicit HighCopy(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 64)) {}
    ~HighCopy() {
        if (fd_ >= 0) ::close(fd_);
    }
    HighCopy(const HighCopy&) = delete;
    HighCopy& operator=(const HighCopy&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

class SpawnSetup {
public:
    SpawnSetup() {
        if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
            throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_init");
        }
        if (const int error = posix_spawnattr_init(&attributes); error != 0) {
            // The destructor does not run when the constructor throws, so the half already set up
            // is released here.
            posix_spawn_file_actions_destroy(&actions);
            throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
        }
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

pid_t spawn_process(const SpawnRequest& request) {
    std::vector<std::unique_ptr<HighCopy>> copies;
    int highest_target = 2;
    for (const auto& [source, target] : request.descriptors) {
        auto copy = std::make_unique<HighCopy>(source);
        if (copy->get() < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot pass a descriptor to a child");
        }
        highest_target = std::max(highest_target, target);
        copies.push_back(std::move(copy));
    }

    SpawnSetup setup;
    int error = 0;
    for (std::size_t i = 0; i < copies.size() && error == 0; ++i) {
        error = posix_spawn_file_actions_adddup2(&setup.actions, copies[i]->get(), request.descriptors[i].second);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // File actions run in the order added, so this must follow the moves: it also closes the high
    // copies. With targets 0, 1 and 5, closing starts at 6.
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, highest_target + 1);
#endif
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so those the child needs at their default must
    // be named.
    for (int signal_number : request.default_signals) sigaddset(&defaults, signal_number);
    if (error == 0) error = posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
    if (error == 0) error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the descriptors set up above survive
#endif
    if (error == 0) error = posix_spawnattr_setflags(&setup.attributes, flags);

    std::vector<char*> argv;
    for (const std::string& argument : request.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (error == 0) {
        // Like the setup calls, posix_spawn returns its error number instead of setting errno.
        error = ::posix_spawn(&pid, request.executable.c_str(), &setup.actions, &setup.attributes, argv.data(),
                              request.environment ? request.environment : environ);
    }
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot start " + request.executable);
    }
    return pid;
}

void close_descriptors_from(int first) noexcept {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) {
        return;
    }
#endif
    // Reached when the system call is absent or refused: closes numbers up to 65535 one by one,
    // ignoring those not open.
    for (int fd = first; fd < 65536; ++fd) {
        ::close(fd);
    }
}

}  // namespace arvolin

#endif
