// Finding and running the Audiveris optical music recognition program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace arvolin {

inline constexpr std::chrono::milliseconds AUDIVERIS_TIMEOUT{600000};

// A child that ran with standard error merged into standard output.
struct ProcessOutcome {
    int exit_status = 0;     // exit code, or minus the signal number that ended it
    bool timed_out = false;  // the time-out passed and the whole process group was killed
    std::string output;      // UTF-8; bytes that do not decode replaced by U+FFFD
};

// Runs argv[0] (an absolute path) with the arguments as given, never through a shell, in a
// process group of its own. On time-out every process of the group is killed and the pipe drained.
// Throws std::system_error when the program cannot be started.
ProcessOutcome run_process_merged(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// The Audiveris launcher, or no value.
std::optional<std::string> find_audiveris_executable();

// The argument list for one file (the interpreter call for a Windows batch launcher).
std::vector<std::string> audiveris_arguments(const std::string& launcher, const std::string& output_directory,
                                             const std::string& source_filename);

// Path of the MusicXML or MXL file Audiveris wrote under the output folder.
// Throws std::runtime_error with the failure text.
std::string run_audiveris_omr(const std::string& source_filename, const std::string& output_directory,
                              std::chrono::milliseconds timeout = AUDIVERIS_TIMEOUT);

// The newest ".mxl", ".xml" or ".musicxml" file anywhere under the folder (ties: the path sorting
// last), or no value.
std::optional<std::string> newest_musicxml_result(const std::string& output_directory);

}  // namespace arvolin
