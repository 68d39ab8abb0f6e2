// Short-lived helper programs: started fresh with posix_spawn, fed a text on standard input, both
// outputs captured, within a time limit when one is given.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvolin {

struct CapturedProcess {
    bool exited = false;     // ended through exit(); otherwise killed by `signal`
    int exit_status = -1;
    int signal = 0;
    bool timed_out = false;  // killed because the time limit passed
    std::string standard_output;
    std::string standard_error;
};

// Runs `executable` (a path, not searched) with `arguments` as argv[1..], writes
// `standard_input` to it and closes its input, captures both outputs and waits for it to end.
// Without a time limit it waits as long as the process runs. Descriptors above 2 are not
// inherited. Throws std::system_error when the process cannot be started.
CapturedProcess run_captured_process(const std::string& executable,
                                     const std::vector<std::string>& arguments,
                                     std::string_view standard_input,
                                     std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// "exit status 3", "killed by signal 9 (Killed)", "timed out" etc.
std::string describe_process_end(const CapturedProcess& process);

}  // namespace arvolin
