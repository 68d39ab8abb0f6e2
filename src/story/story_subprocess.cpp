/*
 * Starts a helper program through TimedChild and turns its deadlines, read results and wait status
 * into the simpler calls of the class and of run_program. The class leaves the pace to its caller,
 * who reads with a fresh idle limit each time, while run_program collects the whole output under
 * one deadline. Both start the program through the same helper, so a failed start reads alike.
 */
#include "story/story_subprocess.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace arvolin {

namespace {

using Clock = TimedChild::Clock;

Clock::time_point after(double seconds) {
    // A count of seconds held in a double does not convert to clock ticks by itself; the cast
    // drops any fraction below one tick.
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::unique_ptr<TimedChild> start_output_process(const std::vector<std::string>& argv) {
    // Must come first: the handler below names argv[0], which an empty vector does not have.
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "No program to run");
    try {
        return std::make_unique<TimedChild>(argv, ChildErrors::discarded);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), argv[0]);  // the program and the system's text
    }
}

}  // namespace

OutputProcess::OutputProcess(const std::vector<std::string>& argv) : child_(start_output_process(argv)) {}

OutputProcess::ReadResult OutputProcess::read_some(char* buffer, size_t size, double idle_seconds, size_t& got) {
    switch (child_->read_some(buffer, size, after(idle_seconds), got)) {
    case TimedChild::Read::data: return ReadResult::Data;
    case TimedChild::Read::idle: return ReadResult::Idle;
    // Any other result, not just the end of the output, is reported as End.
    default: return ReadResult::End;
    }
}

void OutputProcess::kill() { child_->end_group(); }

std::optional<int> OutputProcess::wait_for(double seconds) {
    const std::optional<int> status = child_->wait_until(after(seconds));
    if (!status) return std::nullopt;
    return exit_code_of(*status);
}

ProgramOutput run_program(const std::vector<std::string>& argv, double timeout_seconds, size_t max_output) {
    const std::unique_ptr<TimedChild> process = start_output_process(argv);
    // Reading and the final wait share this deadline: after 8 of 10 seconds spent reading, 2 are
    // left for the exit.
    const auto deadline = after(timeout_seconds);
    // Always throws, so the code after a call may rely on the condition it tested. The group is
    // killed before the wait, which therefore only has to collect a dying program.
    auto fail = [&](const std::string& text) {
        process->end_group();
        process->wait_until(after(5.0));
        throw std::runtime_error(text);
    };
    const std::string timed_out = "ffmpeg timed out after " + std::to_string(int(timeout_seconds)) + " s";
    ProgramOutput result;
    const TimedChild::Read read = process->read_until(deadline, [&](std::string_view piece) {
        // A piece that would pass the cap is refused whole: with a cap of 10 and 8 bytes held, 2
        // more fit but 3 stop the read.
        if (result.output.size() + piece.size() > max_output) return false;
        result.output.append(piece);
        return true;
    });
    if (read == TimedChild::Read::stopped) fail("ffmpeg output exceeds its size limit");
    if (read != TimedChild::Read::end) fail(timed_out);
    const std::optional<int> status = process->wait_until(deadline);
    if (!status) fail(timed_out);
    result.exit_status = exit_code_of(*status);
    return result;
}

std::string ffmpeg_input_path(const std::string& path) {
    std::error_code ignored;
    // With an error code given, a failure yields an empty path instead of throwing, and the path
    // is then used as it came.
    std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    return "file:" + (absolute.empty() ? path : absolute.string());
}

}  // namespace arvolin
