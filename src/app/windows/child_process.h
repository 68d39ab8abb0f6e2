// Child processes started fresh from our own executable: spawning, waiting with a time-out,
// termination, and the set-up a child does for itself.
#pragma once

#include "engine/scheduler.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace arvolin {

class ChildProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The executable that children are started from: the override when one is set, else this one
// (own_executable_path).
std::string child_executable_path();
// Tests point children at another build of the program; an empty path removes the override.
void set_child_executable_override(std::string path);

// "--arvolin-child <kind>", the hidden arguments that make our executable a child of that kind.
std::vector<std::string> child_kind_arguments(std::string_view kind);

struct ChildSpawnRequest {
    std::string executable;               // empty: child_executable_path()
    std::string argv0;                    // what the child sees as its name; empty: the executable
    std::vector<std::string> arguments;   // argv[1..]
    // (descriptor here, descriptor number in the child). Child numbers must be above 2 and
    // distinct. Every other descriptor above 2 is closed in the child.
    std::vector<std::pair<int, int>> descriptors;
};

// One child process. Move-only; the handle is internally locked, so another thread may ask
// whether it runs while the owner waits for it.
class ChildProcess {
public:
    ChildProcess();
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    // Never kills. A child that still runs is reaped later (no zombie is kept for long).
    ~ChildProcess();

    // Starts the child with posix_spawn (no fork of this process), with an empty signal mask.
    // Throws ChildProcessError when it cannot be started.
    static ChildProcess spawn(const ChildSpawnRequest& request);

    bool valid() const { return state_ != nullptr; }
    pid_t pid() const;

    // True while the child runs; a child that has ended is reaped on the way.
    bool is_running() noexcept;
    // Waits up to `timeout` for the child to end; true when it has ended (and was reaped).
    bool wait_for(std::chrono::milliseconds timeout) noexcept;
    // Ends the child at once (SIGKILL: a window toolkit turns SIGTERM into a quit request that a
    // hung window never reads). Does nothing once it was reaped.
    void terminate() noexcept;
    // Sends `signal_number` unless the child was reaped.
    void send_signal(int signal_number) noexcept;

    // After the child was reaped: its exit code when it exited (none when a signal ended it).
    std::optional<int> exit_code() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// In a child: ends this process when the process that started it ends, crash included
// (PR_SET_PDEATHSIG with SIGKILL; it follows the thread that spawned us, so children are
// started from the main thread).
void arm_parent_death_signal() noexcept;

// Thread names: set_current_thread_name and truncated_thread_name live with the scheduler.

}  // namespace arvolin
