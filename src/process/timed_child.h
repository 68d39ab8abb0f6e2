// A helper program with a pipe (see piped_child.h) whose output is read within deadlines: each
// wait blocks on the pipe and on the program's end at once, never in fixed steps where the system
// can say when the program ends (Linux: a process descriptor). The program is always ended with
// its group and reaped before this lets go of it.
#pragma once

#ifndef _WIN32

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "process/piped_child.h"

namespace arvolin {

class TimedChild {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the program as start_piped_child does (and throws as it does).
    TimedChild(const std::vector<std::string>& argv, ChildErrors errors);
    // A program not reaped yet is ended with its group and reaped; the pipe is closed.
    ~TimedChild();
    TimedChild(const TimedChild&) = delete;
    TimedChild& operator=(const TimedChild&) = delete;

    // data: `got` bytes read; end: the end of the output (or a read that failed); idle: the
    // deadline passed first; exited: asked for with `until_exit`, the program was seen to end
    // (before any more output is read); stopped: `take` asked to stop.
    enum class Read { data, end, idle, exited, stopped };

    // Reads at most `size` bytes that come before the deadline.
    Read read_some(char* buffer, std::size_t size, Clock::time_point deadline, std::size_t& got,
                   bool until_exit = false);
    // Reads until anything but data comes, passing each piece to `take` (false: stop there).
    Read read_until(Clock::time_point deadline, const std::function<bool(std::string_view)>& take,
                    bool until_exit = false);

    // Whether the program has ended, waiting for that until the deadline. An ended program is
    // left unreaped: its pid, and so the id of its group, cannot be taken by another process.
    bool await_end(Clock::time_point deadline);
    // The program's wait status once it has ended within the deadline, reaped; none otherwise.
    // A pid that is not our child any more counts as reaped with status 0.
    std::optional<int> wait_until(Clock::time_point deadline);
    // Waits for the program's end as long as it takes; its wait status.
    int reap();

    // Ends the group at once (SIGKILL): for a program still running, the program with it; for
    // one that has ended but is not reaped, whatever it left behind in its group. A reaped
    // program's group is left alone.
    void end_group() noexcept;

    pid_t pid() const { return pid_; }

private:
    // Polls the pipe (when asked) and the program's end until the deadline; false when it passed.
    bool wait_for_event(Clock::time_point deadline, bool pipe, bool end, bool& pipe_ready);
    bool ended_now();

    pid_t pid_ = -1;
    int output_ = -1;
    int process_fd_ = -1;  // readable once the program has ended; -1 where the system has none
    bool ended_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

// The exit code, or 128 + the signal number.
int exit_code_of(int wait_status);

}  // namespace arvolin

#endif
