#include "app/support/window_test_children.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/windows/child_argument.h"
#include "app/windows/detached_window.h"
#include "process/own_executable.h"

namespace arvolin::window_test {

namespace {

std::string read_first_line(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Packs the fields of a message into one value, so that a whole message can travel as a single
// field of another.
MessageMap fields_as_map(const WindowMessage& message) {
    MessageMap map;
    for (const auto& [key, value] : message.fields) {
        map.emplace(MessageKey(key), value);
    }
    return map;
}

WindowMessage report() {
    MessageList fds;
    // F_GETFD fails on a closed number, so this finds the open descriptors from 0 to 1023. Unlike
    // a listing of /proc/self/fd, it opens none of its own that would show up in the result.
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) {
            fds.emplace_back(fd);
        }
    }
    MessageList threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        threads.emplace_back(read_first_line(task.path() / "comm"));
    }
    return WindowMessage("report", {{"fds", fds},
                                    {"threads", threads},
                                    {"comm", read_first_line("/proc/self/comm")},
                                    {"pid", static_cast<std::int64_t>(::getpid())}});
}

int run_echo() {
    ChildWindowLink link = ChildWindowLink::connect("ArvolinTestEchoWindow");
    const WindowMessage startup = link.read_startup();
    const bool ignore_close = startup.get_bool("ignore_close");
    // SIGTERM is ignored before "started" goes out, so a parent that has seen "started" can rely
    // on it.
    if (ignore_close) {
        std::signal(SIGTERM, SIG_IGN);
    }
    link.send(WindowMessage("started", {{"startup", fields_as_map(startup)}}));
    FramePacer pacer(60.0);
    bool running = true;
    while (running) {
        link.drain_commands([&](const WindowMessage& command) {
            const std::string type = command.type();
            if (type == "close" && !ignore_close) {
                running = false;  // finish the batch, then leave
            } else if (type == "echo") {
                // Only the type changes in the copy; all other fields go back as they came.
                WindowMessage answer = command;
                answer.set("type", "echoed");
                link.send(answer);
            } else if (type == "report") {
                link.send(report());
            } else if (type == "die-mid-frame") {
                // A length prefix promising 100 bytes, then only a few of them.
                const unsigned char half[] = {0, 0, 0, 100, '{', '"', 't', 'y'};
                // Written straight to the descriptor, past the link, so that the frame stays
                // incomplete. The result does not matter, as the process kills itself next.
                [[maybe_unused]] ssize_t written = ::write(CHILD_EVENT_FD, half, sizeof half);
                ::raise(SIGKILL);
            }
            return true;
        });
        if (link.broken()) {
            return 3;
        }
        pacer.wait_next_frame();
    }
    link.send(WindowMessage("closed"));
    link.finish();
    return 0;
}

// Never returns; the int only fits the other kinds.
int run_silent() {
    ChildWindowLink link = ChildWindowLink::connect("ArvolinTestSilent");
    link.send(WindowMessage("started"));
    while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

int run_stand_in_main() {
    ChildWindowLink link = ChildWindowLink::connect("ArvolinTestMain");
    const WindowMessage startup = link.read_startup();
    EventQueue events("test_events");
    std::vector<std::unique_ptr<DetachedWindowProxy>> windows;
    const std::int64_t count = startup.get_int("count", 1);
    for (std::int64_t i = 0; i < count; ++i) {
        windows.push_back(std::make_unique<DetachedWindowProxy>(
            DetachedWindowOptions{ECHO_KIND, "ArvolinTestEcho", own_executable_path()},
            WindowMessage("start"), &events));
    }
    std::int64_t started = 0;
    // One deadline serves both waits below. When it passes, the report still goes out, with the
    // number of starts seen so far.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // `awaited` is a total, since `started` is not reset between calls: with two echo windows and
    // one silent one, the first call waits for 2 and the second for 3. Events of other types are
    // taken from the queue and dropped.
    const auto await_started = [&](std::int64_t awaited) {
        while (started < awaited && std::chrono::steady_clock::now() < deadline) {
            if (auto event = events.get(std::chrono::milliseconds(100))) {
                started += event->message.type() == "started" ? 1 : 0;
            }
        }
    };
    await_started(count);
    // Windows that never read their commands: only the death signal can end them. Without
    // "await_silent" they are reported (and so killed) while still starting.
    const std::int64_t silent = startup.get_int("silent", 0);
    for (std::int64_t i = 0; i < silent; ++i) {
        windows.push_back(std::make_unique<DetachedWindowProxy>(
            DetachedWindowOptions{SILENT_KIND, "ArvolinTestSilent", own_executable_path()},
            WindowMessage("start"), &events));
    }
    if (startup.get_bool("await_silent")) {
        await_started(count + silent);
    }
    MessageList pids;
    for (const auto& window : windows) {
        // A window without a process is listed as -1, so the list keeps one entry per window.
        pids.emplace_back(static_cast<std::int64_t>(window->pid().value_or(-1)));
    }
    link.send(WindowMessage("children", {{"pids", pids}, {"started", started}}));
    while (!link.broken()) {
        link.drain_commands([](const WindowMessage&) { return true; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::_Exit(0);  // a crash-like end: no proxy gets closed
}

}  // namespace

std::optional<int> run_window_test_child(int argc, char** argv) {
    // No value means that this is no child run and the caller goes on as the ordinary test
    // program; an unknown kind ends the same way.
    if (argc < 3 || std::string_view(argv[1]) != CHILD_ARGUMENT) {
        return std::nullopt;
    }
    const std::string_view kind = argv[2];
    try {
        if (kind == ECHO_KIND) return run_echo();
        if (kind == SILENT_KIND) return run_silent();
        if (kind == MAIN_KIND) return run_stand_in_main();
    } catch (const std::exception& error) {
        // Exit code 4 stands for an exception, apart from the 3 of a broken command queue.
        std::fprintf(stderr, "test window %s failed: %s\n", argv[2], error.what());
        return 4;
    }
    return std::nullopt;
}

}  // namespace arvolin::window_test
