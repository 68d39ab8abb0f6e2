#include "process/piped_child.h"

#ifndef _WIN32

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/spawn.h"

extern char** environ;

namespace arvolin {

namespace {

// The descriptors the watcher is given, moved above the ones it sets up (0 to 3) so that no
// move overwrites another.
constexpr int FIRST_FREE = 4;
// In the watcher: where the program's process reports a failed start.
constexpr int REPORT = 3;

int above_the_standard_ones(int fd) {
    if (fd < 0 || fd >= FIRST_FREE) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, FIRST_FREE);
    const int code = errno;
    ::close(fd);
    errno = code;
    return moved;
}

[[noreturn]] void report_and_exit(int code, int report = REPORT) {
    [[maybe_unused]] const ssize_t ignored = ::write(report, &code, sizeof code);
    ::_exit(127);
}

// The program's own process: every signal at its default and none blocked, then the program.
[[noreturn]] void run_program(char* const* args, pid_t watcher) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (::getppid() != watcher) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args, environ);
    report_and_exit(errno);
}

// Ends the way the program ended: its exit code, or its signal (without a core file: this
// process is a copy of the starter's memory).
[[noreturn]] void end_as(int status) {
    if (WIFSIGNALED(status)) {
        const int signal_number = WTERMSIG(status);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        ::sigaction(signal_number, &plain, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_number);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), signal_number);
        ::_exit(128 + signal_number);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// The watcher, a copy of the starter made by fork: it leads the program's process group, starts
// the program in it and ends the way the program ends; when the starter ends first, however it
// ends, the whole group is killed. Only system calls from here on (the starter may have threads).
[[noreturn]] void watch(char* const* args, int output, int report, bool merged, pid_t starter, pid_t starter_group) {
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &waited, nullptr);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &plain, nullptr);
    }
    ::setpgid(0, 0);
    // The signal comes for a starter that ends from now on; one that ended already is seen here
    // (elsewhere the once-a-second look below is all there is).
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    if (::getppid() != starter) ::_exit(127);

    const int null_in = above_the_standard_ones(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int null_out = above_the_standard_ones(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_in < 0 || null_out < 0) report_and_exit(errno, report);
    if (::dup2(null_in, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(merged ? output : null_out, 2) < 0 ||
        ::dup2(report, REPORT) < 0) {
        report_and_exit(errno, report);
    }
    ::fcntl(REPORT, F_SETFD, FD_CLOEXEC);
    close_descriptors_from(FIRST_FREE);

    const pid_t watcher = ::getpid();
    const pid_t program = ::fork();
    if (program < 0) report_and_exit(errno);
    if (program == 0) run_program(args, watcher);

    // The pipe and the report are the program's alone now: the starter sees the end of its
    // output when the program and what it started are done.
    ::close(REPORT);
    const int nothing = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(nothing, fd);
    if (nothing > 2) ::close(nothing);

    for (;;) {
        const timespec second{1, 0};
        const int got = ::sigtimedwait(&waited, nullptr, &second);
        // A missed signal is caught up with once a second.
        const bool orphaned = ::getppid() != starter;
        if (got == SIGTERM || orphaned) {
            // Asked by the starter: out of the group first, so as to collect the program after it
            // (for a starter that has gone, nobody waits for that).
            if (!orphaned) ::setpgid(0, starter_group);
            ::kill(-watcher, SIGKILL);
            int status = 0;
            while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
            }
            end_as(status);
        }
        int status = 0;
        if (::waitpid(program, &status, WNOHANG) == program) end_as(status);
    }
}

}  // namespace

PipedChild start_piped_child(const std::vector<std::string>& argv, ChildErrors errors) {
    if (argv.empty()) throw std::invalid_argument("start_piped_child needs a program");
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot create a pipe");
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int code = errno;
        ::close(output[0]);
        ::close(output[1]);
        throw std::system_error(code, std::generic_category(), "Cannot create a pipe");
    }
    for (int* fd : {&output[0], &output[1], &report[0], &report[1]}) *fd = above_the_standard_ones(*fd);
    auto close_all = [&] {
        for (int fd : {output[0], output[1], report[0], report[1]}) {
            if (fd >= 0) ::close(fd);
        }
    };
    if (output[0] < 0 || output[1] < 0 || report[0] < 0 || report[1] < 0) {
        const int code = errno;
        close_all();
        throw std::system_error(code, std::generic_category(), "Cannot create a pipe");
    }

    const pid_t starter = ::getpid();
    const pid_t starter_group = ::getpgrp();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int code = errno;
        close_all();
        throw std::system_error(code, std::generic_category(), "Cannot start " + argv[0]);
    }
    if (pid == 0) watch(args.data(), output[1], report[1], errors == ChildErrors::merged, starter, starter_group);

    ::close(output[1]);
    ::close(report[1]);
    // The end of the report means the program runs; a number is the error that stopped it.
    int code = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof code)) {
        ::close(output[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(code, std::generic_category(), "Cannot start " + argv[0]);
    }
    return {pid, output[0]};
}

void end_piped_child(pid_t pid) noexcept {
    if (pid > 0) ::kill(pid, SIGTERM);
}

}  // namespace arvolin

#endif
