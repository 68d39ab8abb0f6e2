/*
 * Starts a program whose standard output can be read through a pipe, on systems other than
 * Windows. The pipe is made first, then the child's descriptors, process group and signals are
 * described to posix_spawn. After the spawn the parent keeps just the reading end, which the
 * caller gets with the pid.
 */
#include "engine/piped_child.h"

#ifndef _WIN32

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace arvolin {

PipedChild start_piped_child(const std::vector<std::string>& argv, ChildErrors errors) {
    if (argv.empty()) throw std::invalid_argument("start_piped_child needs a program");
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child's program; the copies dup2 makes
    // on 1 and 2 stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot create a pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (errors == ChildErrors::merged) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 gives the child a new group numbered by its own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigset_t mask;
    // Ignored and blocked signals survive an exec, so both are reset.
    sigfillset(&defaults);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    // The parent's writing end is closed before this, or a reader would never see the end of
    // output.
    if (error != 0) {
        ::close(fds[0]);
        throw std::system_error(error, std::generic_category(), "Cannot start " + argv[0]);
    }
    return {pid, fds[0]};
}

}  // namespace arvolin

#endif
