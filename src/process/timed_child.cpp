/*
 * Runs one child and reads its output within absolute deadlines. Reads and timed waits for the end
 * pass through wait_for_event, which polls the pipe, the process descriptor or both. Seeing the
 * end (ended_) and collecting it (reaped_) are separate states: in between, the pid stays
 * reserved, so the group can still be killed by its number; after reap nothing is signalled.
 */
#include "process/timed_child.h"

#ifndef _WIN32

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace arvolin {

namespace {

// Where the system cannot tell when the program ends, it is looked at this often.
constexpr std::chrono::milliseconds END_LOOK_INTERVAL{10};

// A descriptor that becomes readable when the process ends (close-on-exec), or -1.
int open_process_fd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    // A kernel without this call gives -1 too, and the end is then looked for at intervals.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

int milliseconds_until(TimedChild::Clock::time_point deadline) {
    const auto left = deadline - TimedChild::Clock::now();
    if (left <= TimedChild::Clock::duration::zero()) return 0;
    // Rounded up, so that a wait never ends just before the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // A wait longer than an int can hold is cut short; wait_for_event loops until the real
    // deadline.
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

TimedChild::TimedChild(const std::vector<std::string>& argv, ChildErrors errors) {
    const PipedChild child = start_piped_child(argv, errors);
    pid_ = child.pid;
    output_ = child.output;
    process_fd_ = open_process_fd(pid_);
}

TimedChild::~TimedChild() {
    if (output_ >= 0) ::close(output_);
    if (!reaped_ && pid_ > 0) {
        // The kill must come before reap, which waits without limit and gives up the pid that
        // names the group.
        end_group();
        reap();
    }
    if (process_fd_ >= 0) ::close(process_fd_);
}

bool TimedChild::ended_now() {
    if (ended_ || reaped_) return true;
    if (process_fd_ >= 0) {
        pollfd entry{process_fd_, POLLIN, 0};
        ended_ = ::poll(&entry, 1, 0) > 0;
        return ended_;
    }
    siginfo_t info{};
    // WNOWAIT leaves the ended process uncollected, so its pid stays taken. While it still runs,
    // the call returns 0 and si_pid stays 0.
    const int done = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (done < 0 && errno == ECHILD) {
        // Not our child any more: nothing to reap, and its pid may belong to another group now.
        reaped_ = true;
        status_ = 0;
        return true;
    }
    ended_ = done == 0 && info.si_pid == pid_;
    return ended_;
}

bool TimedChild::wait_for_event(Clock::time_point deadline, bool pipe, bool end, bool& pipe_ready) {
    pipe_ready = false;
    for (;;) {
        // The program's end is looked at first, so that a writer that never stops cannot hide it.
        if (end && ended_now()) return true;
        pollfd entries[2];
        nfds_t count = 0;
        if (pipe) entries[count++] = {output_, POLLIN, 0};
        const bool end_fd = end && process_fd_ >= 0;
        // Added last, so that it is entries[count - 1] with or without the pipe.
        if (end_fd) entries[count++] = {process_fd_, POLLIN, 0};
        int wait_ms = milliseconds_until(deadline);
        // Without a process descriptor, a 250 ms wait becomes steps of at most 10 ms, each
        // followed by a new look; with no pipe either, poll just sleeps.
        if (end && !end_fd) wait_ms = std::min(wait_ms, static_cast<int>(END_LOOK_INTERVAL.count()));
        const int ready = ::poll(entries, count, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            // The read that follows reports the failure as the end of the output.
            pipe_ready = pipe;
            if (pipe) return true;
        }
        if (ready > 0) {
            if (end_fd && entries[count - 1].revents != 0) {
                ended_ = true;
                return true;
            }
            // Non-zero also covers a hang-up without data, which must reach the read for it to
            // report the end.
            if (pipe && entries[0].revents != 0) {
                pipe_ready = true;
                return true;
            }
        }
        if (Clock::now() >= deadline) return end && ended_now();
    }
}

TimedChild::Read TimedChild::read_some(char* buffer, std::size_t size, Clock::time_point deadline, std::size_t& got,
                                       bool until_exit) {
    got = 0;
    for (;;) {
        bool pipe_ready = false;
        if (!wait_for_event(deadline, true, until_exit, pipe_ready)) return Read::idle;
        // Output may still be in the pipe here; a later call without until_exit can read it.
        if (!pipe_ready) return Read::exited;
        const ssize_t n = ::read(output_, buffer, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Read::end;
        got = static_cast<std::size_t>(n);
        return Read::data;
    }
}

TimedChild::Read TimedChild::read_until(Clock::time_point deadline, const std::function<bool(std::string_view)>& take,
                                        bool until_exit) {
    char buffer[65536];
    for (;;) {
        std::size_t got = 0;
        const Read read = read_some(buffer, sizeof buffer, deadline, got, until_exit);
        if (read != Read::data) return read;
        // The view points into the local buffer, so take must copy what it wants to keep.
        if (!take(std::string_view(buffer, got))) return Read::stopped;
    }
}

bool TimedChild::await_end(Clock::time_point deadline) {
    bool pipe_ready = false;
    return wait_for_event(deadline, false, true, pipe_ready);
}

std::optional<int> TimedChild::wait_until(Clock::time_point deadline) {
    if (!await_end(deadline)) return std::nullopt;
    return reap();
}

int TimedChild::reap() {
    if (reaped_ || pid_ <= 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno == EINTR) continue;
        status = 0;  // not our child any more; nothing left to reap
        break;
    }
    status_ = status;
    reaped_ = true;
    ended_ = true;
    if (process_fd_ >= 0) {
        ::close(process_fd_);
        process_fd_ = -1;
    }
    return status_;
}

void TimedChild::end_group() noexcept {
    if (reaped_ || pid_ <= 0) return;
    // Once the end was seen, no watcher is left to act on SIGTERM, so the group is killed
    // directly.
    if (ended_) {
        ::kill(-pid_, SIGKILL);
    } else {
        end_piped_child(pid_);
    }
}

int exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    // Signal 9 gives 137, as in a shell.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 0;
}

}  // namespace arvolin

#endif
