/*
 * Runs a program to its end, feeding it the given input and collecting its output, its error text
 * and the way it ended. Three pipes connect it to the caller, and one poll loop serves them
 * together, so neither side can block the other with a full pipe. When both outputs are closed or
 * the time is up, the child is killed if late and then reaped, and its wait status fills the
 * result. Failures of pipe, poll or waitpid are thrown as std::system_error, whereas a timeout is
 * reported in the result.
 */
#include "process/captured_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "process/spawn.h"

namespace arvolin {

namespace {

// Sole owner of a file descriptor, with -1 for none. Copying is disabled so that no number is
// closed twice, and the poll loop reads a negative `get()` as "this pipe is finished".
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }
    int get() const { return fd_; }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// Both ends are close-on-exec, so a started program keeps only what it is explicitly given. A
// child that inherited the write end of its own input would never see that input end.
void make_pipe(Descriptor& read_end, Descriptor& write_end) {
    int fds[2];
#ifdef __APPLE__
    if (::pipe(fds) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
#endif
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

// Writing to a child that already ended must give EPIPE, not kill us: SIGPIPE is blocked in
// this thread while we write, and a pending one is consumed afterwards. (macOS marks the pipe
// itself instead.)
#ifdef __APPLE__
class SigpipeBlock {};
#else
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was already waiting belongs to someone else; remembering it keeps the
        // destructor from swallowing it.
        already_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeBlock() {
        if (!already_pending_) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            const timespec zero{0, 0};
            // The zero timeout makes this return at once when nothing is pending. It has to run
            // before the old mask returns, since unblocking would deliver the signal.
            while (sigtimedwait(&set, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_{};
    bool already_pending_ = false;
};
#endif

}  // namespace

// Blocks until the child is reaped; without a time limit that may take forever. After a timeout
// the output read so far is still returned.
CapturedProcess run_captured_process(const std::string& executable,
                                     const std::vector<std::string>& arguments,
                                     std::string_view standard_input,
                                     std::optional<std::chrono::milliseconds> time_limit) {
    Descriptor in_read, in_write, out_read, out_write, err_read, err_write;
    make_pipe(in_read, in_write);
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);

    // The child starts with default signal handling and nothing blocked, whatever ours is.
    SpawnRequest request;
    request.executable = executable;
    request.argv.push_back(executable);
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.descriptors = {{in_read.get(), 0}, {out_write.get(), 1}, {err_write.get(), 2}};
    request.default_signals = {SIGPIPE, SIGINT, SIGTERM, SIGCHLD};
    const pid_t pid = spawn_process(request);
    // Our copies of the child's ends must go: while we held a write end, reading the outputs would
    // never reach end of file.
    in_read.close();
    out_write.close();
    err_write.close();

    CapturedProcess result;
    // A plain time point beside a flag: GCC cannot follow an optional one through the loops below.
    const bool limited = time_limit.has_value();
    const auto deadline = limited ? std::chrono::steady_clock::now() + *time_limit : std::chrono::steady_clock::time_point{};
    std::size_t written = 0;
    if (standard_input.empty()) {
        in_write.close();
    } else {
        // Poll promises room for some bytes, not for the whole input. A blocking write could stall
        // here while the child stalls on a full output pipe that nobody is reading.
        fcntl(in_write.get(), F_SETFL, fcntl(in_write.get(), F_GETFL) | O_NONBLOCK);
#ifdef __APPLE__
        fcntl(in_write.get(), F_SETNOSIGPIPE, 1);
#endif
    }
    {
        SigpipeBlock sigpipe_block;
        // Only the outputs keep the loop going; input still unsent when both have closed is
        // dropped.
        while (out_read.get() >= 0 || err_read.get() >= 0) {
            pollfd fds[3];
            nfds_t count = 0;
            auto watch = [&](Descriptor& fd, short events) {
                // Closed pipes are left out, so an index in `fds` does not tell which pipe it is;
                // the code below matches by descriptor instead.
                if (fd.get() >= 0) fds[count++] = pollfd{fd.get(), events, 0};
            };
            watch(in_write, POLLOUT);
            watch(out_read, POLLIN);
            watch(err_read, POLLIN);
            int timeout_ms = -1;
            if (limited) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    result.timed_out = true;
                    break;
                }
                // The cast rounds down, so 12.7 ms left becomes 12 and poll waits 13, just past
                // the deadline rather than waking early. The cap keeps the value within an int; a
                // longer limit just takes more passes.
                timeout_ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
            }
            const int ready = ::poll(fds, count, timeout_ms);
            if (ready < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                throw std::system_error(error, std::generic_category(), "poll");
            }
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0) continue;
                if (fds[i].fd == in_write.get()) {
                    const ssize_t n = ::write(in_write.get(), standard_input.data() + written,
                                              standard_input.size() - written);
                    if (n > 0) written += static_cast<std::size_t>(n);
                    // EAGAIN only means the pipe is full, so the rest waits for a later pass.
                    if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == standard_input.size()) {
                        in_write.close();  // done, or the child stopped reading
                    }
                    continue;
                }
                Descriptor& source = fds[i].fd == out_read.get() ? out_read : err_read;
                std::string& sink = fds[i].fd == out_read.get() ? result.standard_output : result.standard_error;
                char buffer[8192];
                const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
                // A hang-up also wakes poll while data may remain, so the pipe is closed only when
                // read returns 0 or a real error.
                if (n > 0) {
                    sink.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    source.close();
                }
            }
        }
        in_write.close();
    }
    // A child may close its outputs and still run: the time limit holds for the wait too.
    while (limited && !result.timed_out) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child for waitpid below, which needs its status. With WNOHANG a
        // child still running gives 0 and leaves si_pid at 0.
        const int polled = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((polled == 0 && info.si_pid == pid) || (polled < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child has not been reaped yet, so its pid cannot have passed to another process.
    if (result.timed_out) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string describe_process_end(const CapturedProcess& process) {
    // Tested first because the kill after a timeout would otherwise read as an ordinary death by
    // signal.
    if (process.timed_out) {
        return "no answer within the time limit";
    }
    if (process.exited) {
        return "exit status " + std::to_string(process.exit_status);
    }
    const char* name = ::strsignal(process.signal);
    return "killed by signal " + std::to_string(process.signal) + (name ? std::string(" (") + name + ")" : "");
}

}  // namespace arvolin
