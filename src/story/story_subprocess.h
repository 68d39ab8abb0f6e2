// Short-lived helper programs (ffmpeg) started with an argument vector, never through a shell:
// standard input and error on /dev/null, standard output on a pipe, each read with a time-out,
// and the program always killed and reaped before we let go of it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "process/timed_child.h"

namespace arvolin {

class OutputProcess {
public:
    // Starts argv[0] (a path, not searched) in a process group of its own. Throws
    // std::system_error with the system's text when it cannot be started.
    explicit OutputProcess(const std::vector<std::string>& argv);
    ~OutputProcess() = default;  // kills and reaps a program that still runs
    OutputProcess(const OutputProcess&) = delete;
    OutputProcess& operator=(const OutputProcess&) = delete;

    enum class ReadResult { Data, End, Idle };
    // Reads up to `size` bytes; Idle when nothing arrived within `idle_seconds`.
    ReadResult read_some(char* buffer, size_t size, double idle_seconds, size_t& got);

    // Kills the program and its group when it still runs (SIGKILL).
    void kill();
    // Waits at most `seconds` for the end; the exit status (or 128 + signal), or none on time-out.
    std::optional<int> wait_for(double seconds);
    pid_t pid() const { return child_->pid(); }

private:
    std::unique_ptr<TimedChild> child_;
};

struct ProgramOutput {
    std::string output;
    int exit_status = 0;
};

// Runs the program to its end within `timeout_seconds` (in total) and returns what it wrote on
// standard output (at most `max_output` bytes). Throws std::runtime_error on a time-out (the
// program is killed and reaped) or when the output grows past the cap, std::system_error when it
// cannot start.
ProgramOutput run_program(const std::vector<std::string>& argv, double timeout_seconds, size_t max_output);

// A path ffmpeg reads as a file whatever its folders are called ("file:" + absolute path).
std::string ffmpeg_input_path(const std::string& path);

}  // namespace arvolin
