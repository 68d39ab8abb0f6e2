/*
 * Runs the SDL session, window and frame picture of a child window, and turns test commands into
 * events on the window's own SDL queue. A frame is drawn into the picture from frame(), then
 * present_if_changed() asks the gate whether it is due, copies it to the window surface and tells
 * the gate the result. Between frames wait_for_input() sleeps on the display connection and the
 * command pipe. Screenshot commands are only collected by handle_test_command();
 * answer_screenshots() writes and answers them later, once a frame is at hand.
 */
#include "app/windows/child_window_shell.h"

#include <SDL_syswm.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <time.h>

#include "render/drawing_kit.h"
#include "render/window_surface.h"

namespace arvolin {

// Unset, empty and exactly "0" mean off; other text turns the hooks on, so "false" counts as on.
// The environment is read again at each call.
bool window_test_hooks_enabled() {
    const char* value = std::getenv(WINDOW_TEST_HOOKS_VARIABLE);
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

ChildWindowShell::ChildWindowShell(const char* title, int width, int height, bool resizable) {
    // Frames are drawn on the CPU; hand them to the window system directly.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
        throw std::runtime_error(std::string("Could not start the window toolkit: ") + SDL_GetError());
    }
    Uint32 flags = SDL_WINDOW_SHOWN;
    if (resizable) flags |= SDL_WINDOW_RESIZABLE;
    window_ = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, flags);
    if (window_ == nullptr) {
        // The error text is copied before SDL_Quit, which may discard it. The destructor does not
        // run when a constructor throws, so the toolkit has to be shut down here.
        const std::string error = SDL_GetError();
        SDL_Quit();
        throw std::runtime_error("Could not open the window: " + error);
    }
    apply_window_icon(window_);  // a window without its icon still works
}

ChildWindowShell::~ChildWindowShell() {
    // Members are destroyed after the destructor's body, which would be after SDL_Quit, so the
    // picture is dropped by hand first. The window likewise has to go before the toolkit that made
    // it.
    frame_ = Picture();
    if (window_) SDL_DestroyWindow(window_);
    if (TTF_WasInit()) TTF_Quit();
    SDL_Quit();
}

std::pair<int, int> ChildWindowShell::size() const {
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    return {w, h};
}

Picture& ChildWindowShell::frame() {
    const auto [w, h] = size();
    // A new size gives a new picture without the old contents, so the caller must draw the whole
    // frame again after a resize.
    if (frame_.width() != w || frame_.height() != h) frame_ = Picture(w, h);
    return frame_;
}

bool ChildWindowShell::present() {
    if (!copy_picture_to_window(frame_, window_)) return false;
    return SDL_UpdateWindowSurface(window_) == 0;
}

void ChildWindowShell::present_if_changed() {
    // The gate hears whether the frame really reached the window, so present() must run exactly
    // when present_due() said yes.
    if (gate_.present_due(frame_)) gate_.presented(present());
}

void wait_for_input(SDL_Window* window, int command_fd, int timeout_ms) {
    if (timeout_ms <= 0) return;
    const char* driver = SDL_GetCurrentVideoDriver();
    int display_fd = -1;
    // These two SDL drivers have no display connection to wait on, so display_fd stays -1 for them
    // and only the command pipe can end the wait early.
    const bool own_events = driver && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0);
    if (!own_events) {
#if defined(SDL_VIDEO_DRIVER_X11)
        SDL_SysWMinfo info;
        // SDL_GetWindowWMInfo checks the version the caller filled in and fails without it.
        SDL_VERSION(&info.version);
        if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
            display_fd = ConnectionNumber(info.info.x11.display);
        }
#endif
        if (display_fd < 0) return;  // no way to wait for this driver's input: the loop keeps its rate
    }
    // Input the display already sent is read first: it would never wake the wait.
    SDL_PumpEvents();
    // Events already queued inside SDL leave nothing to read on the display socket, so poll could
    // sleep the full time while they wait.
    if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return;
    pollfd fds[2];
    nfds_t count = 0;
    // The pipe's hang-up also wakes poll, though only POLLIN is asked for, so a closed command
    // queue is noticed at once. With neither descriptor the call is a plain sleep of timeout_ms.
    // Nothing is read here; that is left to the caller's loop.
    if (command_fd >= 0) fds[count++] = {command_fd, POLLIN, 0};
    if (display_fd >= 0) fds[count++] = {display_fd, POLLIN, 0};
    ::poll(fds, count, timeout_ms);
}

void ChildWindowShell::raise() noexcept { SDL_RaiseWindow(window_); }

void ChildWindowShell::push_left_press(int x, int y, int clicks) const {
    SDL_Event event{};
    event.type = SDL_MOUSEBUTTONDOWN;
    event.button.windowID = SDL_GetWindowID(window_);
    event.button.button = SDL_BUTTON_LEFT;
    event.button.state = SDL_PRESSED;
    // SDL keeps the count in one byte: 300 would turn into 44. handle_test_command() therefore
    // clamps to 1..255 before calling.
    event.button.clicks = static_cast<Uint8>(clicks);
    event.button.x = x;
    event.button.y = y;
    SDL_PushEvent(&event);
}

void ChildWindowShell::push_wheel(int x, int y, int steps) const {
    // Windows test the wheel against the pointer's own position, so the pointer goes there first.
    SDL_WarpMouseInWindow(window_, x, y);
    SDL_Event event{};
    event.type = SDL_MOUSEWHEEL;
    event.wheel.windowID = SDL_GetWindowID(window_);
    event.wheel.y = steps;
    event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    event.wheel.mouseX = x;
    event.wheel.mouseY = y;
    SDL_PushEvent(&event);
}

void ChildWindowShell::push_resize_request(int width, int height) const {
    // The event pushed below carries the asked size, while frame() reads the size from the window
    // itself. SDL may queue a size event of its own too, so a window's handler can see the same
    // resize twice.
    SDL_SetWindowSize(window_, width, height);
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = SDL_GetWindowID(window_);
    event.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    event.window.data1 = width;
    event.window.data2 = height;
    SDL_PushEvent(&event);
}

void ChildWindowShell::push_close_request() const {
    // Only queues the request; the window stays open until its loop acts on the event.
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = SDL_GetWindowID(window_);
    event.window.event = SDL_WINDOWEVENT_CLOSE;
    SDL_PushEvent(&event);
}

std::optional<WindowMessage> test_send_request(const WindowMessage& command) {
    if (command.type() != test_hook::SEND || !window_test_hooks_enabled()) return std::nullopt;
    const MessageValue* event = command.find("event");
    if (!event || !event->map()) return std::nullopt;
    WindowMessage message;
    // Copies the entries of the "event" map into a new message; entries whose key is not a string
    // are left out.
    for (const auto& [key, value] : *event->map()) {
        if (const std::string* name = std::get_if<std::string>(&key)) message.set(*name, value);
    }
    return message;
}

FrameWorkLog::FrameWorkLog(const char* variable) {
    // The variable's value is the path of the log; opening it empties a file that is already
    // there.
    if (const char* path = std::getenv(variable); path && *path) out_.open(path);
}

namespace {
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds and nanoseconds joined as milliseconds: 2 s and 500000000 ns give 2500.0. Time this
    // thread spends asleep does not count.
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}
}  // namespace

void FrameWorkLog::start() {
    if (!out_) return;
    wall_start_ = std::chrono::steady_clock::now();
    // This clock belongs to the calling thread, so start() and frame_done() must be called on the
    // same one.
    cpu_start_ms_ = thread_cpu_ms();
}

void FrameWorkLog::frame_done() {
    if (!out_) return;
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start_).count();
    // Flushed per line, so the frames logged so far survive when the child is killed.
    out_ << "frame-work-ms " << wall << " cpu-ms " << (thread_cpu_ms() - cpu_start_ms_) << '\n' << std::flush;
}

std::optional<std::string> screenshot_request(const WindowMessage& command) {
    if (command.type() != test_hook::SCREENSHOT || !window_test_hooks_enabled()) return std::nullopt;
    const std::string path = command.get_string("path");
    if (path.empty()) return std::nullopt;
    return path;
}

bool ChildWindowShell::handle_test_command(const WindowMessage& command, ChildWindowLink& link,
                                           std::vector<std::string>& screenshots) const {
    // With the hooks off the answer is false, and the caller treats the command like one it does
    // not know.
    if (!window_test_hooks_enabled()) return false;
    const std::string& type = command.type();
    if (auto event = test_send_request(command)) {
        link.send(*event);
    } else if (type == test_hook::CLOSE_REQUEST) {
        push_close_request();
    } else if (auto path = screenshot_request(command)) {
        screenshots.push_back(*path);
    } else if (type == test_hook::CLICK) {
        // A missing "clicks" counts as 1, a single press.
        push_left_press(static_cast<int>(command.get_int("x")), static_cast<int>(command.get_int("y")),
                        static_cast<int>(std::clamp<std::int64_t>(command.get_int("clicks", 1), 1, 255)));
    } else if (type == test_hook::WHEEL) {
        push_wheel(static_cast<int>(command.get_int("x")), static_cast<int>(command.get_int("y")),
                   static_cast<int>(std::clamp<std::int64_t>(command.get_int("steps"), -100, 100)));
    } else if (answer_frame_report(command, gate_, link)) {
    } else {
        // A "test_send" without an event map and a "test_screenshot" without a path also end up
        // here, as commands not handled. The empty branch above is right as it is:
        // answer_frame_report() has already sent its answer inside the condition.
        return false;
    }
    return true;
}

bool answer_frame_report(const WindowMessage& command, const FrameGate& gate, ChildWindowLink& link) {
    if (command.type() != test_hook::FRAME_REPORT || !window_test_hooks_enabled()) return false;
    link.send(WindowMessage(test_hook::FRAME_REPORT, {{"draws", gate.draws()}, {"presents", gate.presents()}}));
    return true;
}

void ChildWindowShell::answer_screenshots(const Picture& frame, std::vector<std::string>& paths,
                                          ChildWindowLink& link) {
    for (const std::string& path : paths) {
        WindowMessage done(test_hook::SCREENSHOT_DONE, {{"path", path}});
        // A file that cannot be written puts "error" into its own answer and the loop goes on, so
        // each path gets one answer and a waiting test is not left without a reply.
        try {
            frame.save_png(path);
        } catch (const std::exception& error) {
            done.set("error", std::string(error.what()));
        }
        link.send(done);
    }
    paths.clear();
}

}  // namespace arvolin
