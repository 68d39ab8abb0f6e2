// The window side shared by the small tool-window children (Visualizer Settings, detached Live
// Grand Staff): the toolkit session, the frame picture shown in the window, the frame-time log and
// the test hooks that drive a child through its own event path.
#pragma once

#include <SDL.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/windows/child_window_profile.h"
#include "app/windows/detached_window.h"
#include "app/windows/window_message.h"
#include "render/canvas.h"
#include "render/frame_gate.h"

namespace arvolin {

// Set in a child's environment, this lets test commands (clicks, resizes, screenshots, reports)
// through; without it they are ignored like any unknown command.
inline constexpr const char* WINDOW_TEST_HOOKS_VARIABLE = "ARVOLIN_WINDOW_TEST_HOOKS";
bool window_test_hooks_enabled();

// Test commands of the tool windows and their answers (only while the test hooks are on).
namespace test_hook {
inline constexpr const char* SEND = "test_send";
inline constexpr const char* CLOSE_REQUEST = "test_close_request";
inline constexpr const char* SCREENSHOT = "test_screenshot";
inline constexpr const char* SCREENSHOT_DONE = "test_screenshot_done";
inline constexpr const char* CLICK = "test_click";
inline constexpr const char* WHEEL = "test_wheel";
inline constexpr const char* FRAME_REPORT = "test_frame_report";
// A window's own report of its state, and a resize through its event path {width, height}.
inline constexpr const char* REPORT = "test_report";
inline constexpr const char* RESIZE = "test_resize";
inline constexpr const char* WIDTH = "width";
inline constexpr const char* HEIGHT = "height";
}  // namespace test_hook

class ChildWindowShell {
public:
    // Starts the toolkit and opens the window with the program's icon. Throws std::runtime_error.
    ChildWindowShell(const char* title, int width, int height, bool resizable);
    // The same with a kind's caption, first size and resizing.
    explicit ChildWindowShell(const ChildWindowProfile& profile)
        : ChildWindowShell(profile.title, profile.width, profile.height, profile.resizable) {}
    ~ChildWindowShell();
    ChildWindowShell(const ChildWindowShell&) = delete;
    ChildWindowShell& operator=(const ChildWindowShell&) = delete;

    SDL_Window* window() const { return window_; }
    std::pair<int, int> size() const;
    // The frame picture, remade when the window's size changed.
    Picture& frame();
    // Shows the frame in the window; false when the window system refused it.
    bool present();
    // What decides whether a frame is drawn and shown (the loop tells it what happened).
    FrameGate& gate() { return gate_; }
    // Shows the frame drawn into `frame()` when it differs from the last one shown.
    void present_if_changed();
    void raise() noexcept;

    // Test hooks: events pushed into the window's own queue. `clicks` is the press's count in a
    // run of quick presses (2 for the second press of a double click).
    void push_left_press(int x, int y, int clicks = 1) const;
    // The pointer moved to (x, y), then the wheel turned `steps` (up is positive).
    void push_wheel(int x, int y, int steps) const;
    void push_resize_request(int width, int height) const;
    void push_close_request() const;
    // Test hooks shared by the tool windows ("test_send", "test_close_request", "test_screenshot",
    // "test_click" {x, y, clicks (1)}, "test_wheel" {x, y, steps}, "test_frame_report"; only while
    // ARVOLIN_WINDOW_TEST_HOOKS is set): true when the command was one.
    bool handle_test_command(const WindowMessage& command, ChildWindowLink& link,
                             std::vector<std::string>& screenshots) const;
    // Test hook: writes the frame to each asked path and answers "test_screenshot_done" (with
    // "error" when the file could not be written); empties the list.
    static void answer_screenshots(const Picture& frame, std::vector<std::string>& paths, ChildWindowLink& link);

private:
    SDL_Window* window_ = nullptr;
    Picture frame_;
    FrameGate gate_;
};

// A window at rest waits here for its next command or input event, at most `timeout_ms`, instead
// of waking for frames in which nothing changes. Under the X11 driver it waits on the display
// connection and the command descriptor; under the dummy and offscreen drivers (whose events come
// only from this process) on the commands alone; under any other driver it returns at once.
void wait_for_input(SDL_Window* window, int command_fd, int timeout_ms);
// How long a window at rest waits for input at most, so that anything it was not told of still
// shows soon.
inline constexpr int WINDOW_REST_WAIT_MS = 200;

// Test hook: answers "test_frame_report" with the frames the gate let draw ("draws") and show
// ("presents") so far; true when the command was one (only while ARVOLIN_WINDOW_TEST_HOOKS is set).
bool answer_frame_report(const WindowMessage& command, const FrameGate& gate, ChildWindowLink& link);

// One "frame-work-ms <wall ms> cpu-ms <this thread's CPU ms>" line per frame, written only when the
// environment variable names a file. The CPU time tells the frame's own work from time lost to
// other processes on a busy machine.
class FrameWorkLog {
public:
    explicit FrameWorkLog(const char* variable);
    // At the start of a frame's work.
    void start();
    // At its end.
    void frame_done();

private:
    std::ofstream out_;
    std::chrono::steady_clock::time_point wall_start_;
    double cpu_start_ms_ = 0.0;
};

// The event a "test_send" command asks the child to put on its event queue, as if it came from
// the window itself.
std::optional<WindowMessage> test_send_request(const WindowMessage& command);

// A screenshot asked for by a test command: the path, or none.
std::optional<std::string> screenshot_request(const WindowMessage& command);

}  // namespace arvolin
