/*
 * Starts child processes, follows them through ChildProcess handles and ties their lives to the
 * parent. Each started handle owns a State whose mutex guards polling and signalling, and the end
 * of a child is noticed only when someone polls. Dropping a handle does not stop its child: one
 * that still runs moves to the orphan list, which is swept at each later spawn or drop so that no
 * zombies pile up. The spawned environment carries the parent's process id, which
 * arm_parent_death_signal checks on the child's side.
 */
#include "app/windows/child_process.h"

#include "process/own_executable.h"
#include "process/spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/windows/child_argument.h"

extern char** environ;

namespace arvolin {

namespace {

constexpr const char* PARENT_PID_VARIABLE = "ARVOLIN_PARENT_PID";

std::mutex override_mutex;
std::string executable_override;

// Children whose handle was dropped while they still ran; reaped whenever we spawn or drop.
std::mutex orphan_mutex;
std::vector<pid_t> orphans;

// Checks each orphan without blocking. waitpid gives 0 for one that still runs, which keeps it
// listed; a collected one, or one that is no longer our child, is removed.
void reap_orphans() noexcept {
    std::lock_guard lock(orphan_mutex);
    orphans.erase(std::remove_if(orphans.begin(), orphans.end(),
                                 [](pid_t pid) {
                                     int status = 0;
                                     const pid_t done = ::waitpid(pid, &status, WNOHANG);
                                     return done == pid || (done < 0 && errno == ECHILD);
                                 }),
                  orphans.end());
}

}  // namespace

struct ChildProcess::State {
    std::mutex mutex;
    pid_t pid = -1;
    // Once set, the process id may belong to a stranger, so it must be neither waited for nor
    // signalled again.
    bool reaped = false;
    int status = 0;
    // Stays false when the child ended but its status was collected elsewhere, so exit_code has
    // nothing to report.
    bool status_known = false;

    // Caller holds the mutex.
    bool poll_locked() noexcept {
        if (reaped) {
            return false;
        }
        int raw = 0;
        pid_t done;
        do {
            done = ::waitpid(pid, &raw, WNOHANG);
        } while (done < 0 && errno == EINTR);
        if (done == pid) {
            reaped = true;
            status = raw;
            status_known = true;
            return false;
        }
        if (done < 0) {
            reaped = true;  // someone else reaped it (or SIGCHLD is ignored): it has ended
            return false;
        }
        return true;
    }
};

// A non-empty override wins; setting it to an empty path brings back the program's own.
std::string child_executable_path() {
    {
        std::lock_guard lock(override_mutex);
        if (!executable_override.empty()) {
            return executable_override;
        }
    }
    return own_executable_path();
}

void set_child_executable_override(std::string path) {
    std::lock_guard lock(override_mutex);
    executable_override = std::move(path);
}

std::vector<std::string> child_kind_arguments(std::string_view kind) {
    return {std::string(CHILD_ARGUMENT), std::string(kind)};
}

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The old child moves into a temporary whose destructor runs at the end of this block, so
        // it gets the same treatment as any dropped handle.
        ChildProcess dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

// Moved-from and default handles have no state and need nothing. The sweep comes after the block
// because reap_orphans takes orphan_mutex itself, and locking it twice in one thread would
// deadlock.
ChildProcess::~ChildProcess() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->poll_locked()) {
            std::lock_guard orphan_lock(orphan_mutex);
            orphans.push_back(state_->pid);
        }
    }
    reap_orphans();
}

ChildProcess ChildProcess::spawn(const ChildSpawnRequest& request) {
    reap_orphans();
    const std::string executable = request.executable.empty() ? child_executable_path() : request.executable;
    if (executable.empty()) {
        throw ChildProcessError("cannot start a child process: the program's own path is unknown");
    }

    SpawnRequest spawn;
    spawn.executable = executable;
    for (const auto& descriptor : request.descriptors) {
        // Numbers 0 to 2 are the standard streams, which a passed descriptor must not replace.
        if (descriptor.second <= 2) {
            throw ChildProcessError("child descriptors must be numbered above 2");
        }
    }
    spawn.descriptors = request.descriptors;
    spawn.default_signals = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    spawn.argv.push_back(request.argv0.empty() ? executable : request.argv0);
    spawn.argv.insert(spawn.argv.end(), request.arguments.begin(), request.arguments.end());

    // The environment as it is, with the parent's process id for arm_parent_death_signal.
    const std::string parent_entry = std::string(PARENT_PID_VARIABLE) + "=" + std::to_string(::getpid());
    std::vector<char*> environment;
    const std::string prefix = std::string(PARENT_PID_VARIABLE) + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // An entry inherited from our own parent is left out, so the child sees one value. The
        // prefix includes the equals sign, so a longer name that merely starts the same is kept.
        if (std::string_view(*entry).substr(0, prefix.size()) != prefix) {
            environment.push_back(*entry);
        }
    }
    // The list holds bare pointers into environ and parent_entry, so both must stay unchanged
    // until spawn_process returns.
    environment.push_back(const_cast<char*>(parent_entry.c_str()));
    environment.push_back(nullptr);
    spawn.environment = environment.data();

    pid_t pid = -1;
    try {
        pid = spawn_process(spawn);
    } catch (const std::system_error& error) {
        throw ChildProcessError(error.what());
    }
    ChildProcess child;
    child.state_ = std::make_unique<State>();
    child.state_->pid = pid;
    return child;
}

pid_t ChildProcess::pid() const {
    return state_ ? state_->pid : -1;
}

// Polling also collects the child's exit status, so this call changes the state behind the handle.
bool ChildProcess::is_running() noexcept {
    if (!state_) {
        return false;
    }
    std::lock_guard lock(state_->mutex);
    return state_->poll_locked();
}

// Polls with growing pauses of 0.5, 1, 2, 4, 8 and then 10 ms, cut to the time left. A zero
// timeout checks once, and a handle without a child counts as ended.
bool ChildProcess::wait_for(std::chrono::milliseconds timeout) noexcept {
    if (!state_) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(500);
    while (is_running()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
    return true;
}

// Sends the signal without waiting; call wait_for or is_running afterwards to collect the child.
void ChildProcess::terminate() noexcept {
    send_signal(SIGKILL);
}

void ChildProcess::send_signal(int signal_number) noexcept {
    if (!state_) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    // An ended child keeps its process id until it is reaped, and the mutex keeps another thread
    // from reaping it through this handle between the check and the signal.
    if (!state_->reaped) {
        ::kill(state_->pid, signal_number);
    }
}

// Does not poll, so it stays empty until is_running or wait_for has seen the end. A child ended by
// a signal, as after terminate, has no exit code either.
std::optional<int> ChildProcess::exit_code() const {
    if (!state_) {
        return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    if (!state_->status_known || !WIFEXITED(state_->status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(state_->status);
}

// Meant for the child's side. The signal is armed before the parent is checked; in the other
// order, a parent dying between the two steps would go unnoticed.
void arm_parent_death_signal() noexcept {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The signal only comes for a parent that dies from now on; one that died while we were
    // starting has already left us to another parent.
    if (const char* parent = std::getenv(PARENT_PID_VARIABLE)) {
        const long expected = std::strtol(parent, nullptr, 10);
        ::unsetenv(PARENT_PID_VARIABLE);  // our own children must not compare against it
        // If the variable says 500 but getppid now gives another number, the parent has already
        // gone and the child leaves at once. Text that is not a number parses as 0 and skips the
        // check.
        if (expected > 0 && ::getppid() != static_cast<pid_t>(expected)) {
            ::_exit(1);
        }
    }
}

}  // namespace arvolin
