#include "render/clipboard.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "engine/utf8.h"

extern char** environ;

namespace arvolin {

namespace detail {

namespace {

bool make_pipe(int fds[2]) {
    if (::pipe(fds) != 0) {
        return false;
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
}

// Blocks SIGPIPE on this thread while writing to a child that may have quit, and swallows a
// SIGPIPE raised meanwhile, so a dead child never kills the window process.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    }
    ~SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            int signal_number = 0;
            sigwait(&pipe_set_, &signal_number);
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_set_;
    sigset_t old_mask_;
    bool was_pending_ = false;
};

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

std::optional<std::string> run_text_command(const std::vector<std::string>& argv,
                                            const std::string& input, int timeout_ms) {
    if (argv.empty()) {
        return std::nullopt;
    }
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (!make_pipe(in_pipe)) {
        return std::nullopt;
    }
    if (!make_pipe(out_pipe)) {
        close_fd(in_pipe[0]);
        close_fd(in_pipe[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    if (spawned != 0) {
        close_fd(in_pipe[1]);
        close_fd(out_pipe[0]);
        return std::nullopt;
    }
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto remaining_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    };
    SigpipeGuard sigpipe_guard;
    std::string output;
    std::size_t written = 0;
    if (input.empty()) {
        close_fd(in_pipe[1]);
    }
    bool timed_out = false;
    while (out_pipe[0] >= 0) {
        pollfd fds[2];
        int n = 0;
        fds[n++] = {out_pipe[0], POLLIN, 0};
        if (in_pipe[1] >= 0) {
            fds[n++] = {in_pipe[1], POLLOUT, 0};
        }
        const int left = remaining_ms();
        if (left == 0) {
            timed_out = true;
            break;
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(n), left);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = (fds[1].revents & POLLOUT)
                                  ? ::write(in_pipe[1], input.data() + written, input.size() - written)
                                  : -1;
            if (w > 0) {
                written += static_cast<std::size_t>(w);
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                close_fd(in_pipe[1]);  // the child stopped reading
            } else if (written >= input.size()) {
                close_fd(in_pipe[1]);
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            const ssize_t r = ::read(out_pipe[0], buffer, sizeof buffer);
            if (r > 0) {
                output.append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                close_fd(out_pipe[0]);
            }
        }
    }
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);

    int status = 0;
    while (!timed_out) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                       ? std::optional<std::string>(output)
                       : std::nullopt;
        }
        if (done < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (remaining_ms() == 0) {
            timed_out = true;
            break;
        }
        ::usleep(2000);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

bool ensure_clipboard_facility() {
    return SDL_WasInit(SDL_INIT_VIDEO) != 0 || SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

}  // namespace

std::string clipboard_text() {
#ifdef __APPLE__
    if (auto out = detail::run_text_command({"/usr/bin/pbpaste"}, "", 2000)) {
        if (utf8_valid(*out)) {
            return *out;
        }
    }
#endif
    if (!ensure_clipboard_facility()) {
        return "";
    }
    char* text = SDL_GetClipboardText();
    if (text == nullptr) {
        return "";
    }
    std::string value(text);  // up to the first NUL
    SDL_free(text);
    return utf8_sanitize(value);
}

bool clipboard_set_text(const std::string& value) {
#ifdef __APPLE__
    if (detail::run_text_command({"/usr/bin/pbcopy"}, value, 2000)) {
        return true;
    }
#endif
    if (!ensure_clipboard_facility()) {
        return false;
    }
    return SDL_SetClipboardText(value.c_str()) == 0;
}

}  // namespace arvolin
