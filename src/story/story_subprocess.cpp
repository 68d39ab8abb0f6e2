#include "story/story_subprocess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/piped_child.h"

namespace arvolin {

OutputProcess::OutputProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "No program to run");
    try {
        const PipedChild child = start_piped_child(argv, ChildErrors::discarded);
        pid_ = child.pid;
        output_ = child.output;
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), argv[0]);  // the program and the system's text
    }
}

OutputProcess::~OutputProcess() {
    if (output_ >= 0) close(output_);
    if (!reaped_ && pid_ > 0) {
        kill();
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
    }
}

OutputProcess::ReadResult OutputProcess::read_some(char* buffer, size_t size, double idle_seconds, size_t& got) {
    got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(idle_seconds);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return ReadResult::Idle;
        pollfd entry{output_, POLLIN, 0};
        int ready = poll(&entry, 1, int(std::min<long long>(left.count() + 1, 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return ReadResult::End;
        if (ready == 0) continue;
        ssize_t n = read(output_, buffer, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return ReadResult::End;
        got = size_t(n);
        return ReadResult::Data;
    }
}

void OutputProcess::kill() {
    if (reaped_ || pid_ <= 0) return;
    end_piped_child(pid_);
}

std::optional<int> OutputProcess::wait_for(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!reaped_) {
        pid_t done = waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            break;
        }
        if (done < 0 && errno != EINTR) {
            reaped_ = true;  // not our child any more; nothing left to reap
            status_ = 0;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return 0;
}

ProgramOutput run_program(const std::vector<std::string>& argv, double timeout_seconds, size_t max_output) {
    OutputProcess process(argv);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    ProgramOutput result;
    std::vector<char> buffer(1 << 16);
    while (true) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        size_t got = 0;
        auto read = left > 0 ? process.read_some(buffer.data(), buffer.size(), left, got) : OutputProcess::ReadResult::Idle;
        if (read == OutputProcess::ReadResult::End) break;
        if (read == OutputProcess::ReadResult::Idle) {
            process.kill();
            process.wait_for(5.0);
            throw std::runtime_error("ffmpeg timed out after " + std::to_string(int(timeout_seconds)) + " s");
        }
        if (result.output.size() + got > max_output) {
            process.kill();
            process.wait_for(5.0);
            throw std::runtime_error("ffmpeg output exceeds its size limit");
        }
        result.output.append(buffer.data(), got);
    }
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    std::optional<int> status = process.wait_for(std::max(0.0, left));
    if (!status) {
        process.kill();
        process.wait_for(5.0);
        throw std::runtime_error("ffmpeg timed out after " + std::to_string(int(timeout_seconds)) + " s");
    }
    result.exit_status = *status;
    return result;
}

std::string ffmpeg_input_path(const std::string& path) {
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    return "file:" + (absolute.empty() ? path : absolute.string());
}

}  // namespace arvolin
