// The main window's side of the detached windows' events: the four event queues, made once at
// start-up, and their drains, run once per frame right after the clock update.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/windows/message_queue.h"

namespace arvolin {

enum class WindowKind { track_inspector, visualizer_settings, live_grand_staff, sheet_music_manager };

// The order in which the drains run each frame.
inline constexpr std::array<WindowKind, 4> EVENT_DRAIN_ORDER = {
    WindowKind::track_inspector, WindowKind::live_grand_staff, WindowKind::visualizer_settings,
    WindowKind::sheet_music_manager};
// The order in which the event queues are closed at shutdown.
inline constexpr std::array<WindowKind, 4> EVENT_CLOSE_ORDER = {
    WindowKind::sheet_music_manager, WindowKind::live_grand_staff, WindowKind::visualizer_settings,
    WindowKind::track_inspector};

// One event queue per window kind that answers, handed to every proxy of its kind for the whole
// run and read only by the main thread; never replaced.
struct WindowEventQueues {
    EventQueue track_inspector_events{"track_inspector_events"};
    EventQueue settings_window_events{"settings_window_events"};
    EventQueue staff_window_events{"staff_window_events"};
    EventQueue sheet_review_events{"sheet_review_events"};

    EventQueue& of(WindowKind kind) noexcept;
    // Shutdown: closes the four queues in EVENT_CLOSE_ORDER; never throws.
    void close_all() noexcept;
};

// How much one drain of one queue may take in a frame. A child that keeps writing must not hold
// the main window: what is left waits for the next frame, in its order.
struct DrainBudget {
    std::size_t max_frames = 256;  // events and reports of broken channels alike
    std::chrono::microseconds max_time{4000};
};

// Reads `queue` without waiting until it is empty or the budget is spent and applies each event
// at once, in arrival order; `broken` hears the sender of each channel whose stream was corrupt.
// Each applied event goes back to the queue to be freed off this thread. Returns the number of
// events applied. Exceptions of `apply` propagate.
std::size_t drain_event_queue(EventQueue& queue, const std::function<void(const WindowEvent&)>& apply,
                              const DrainBudget& budget = {},
                              const std::function<void(std::uint64_t sender)>& broken = {});

// The status line's words when a window's event stream broke and its child was ended.
std::string broken_window_status(std::string_view window_name);

// A window whose event stream broke (a frame header no writer of ours makes) is heard no more:
// its child is ended at once, as one that exited, and the proxy closed and forgotten, so the
// next open starts a new window. True when `proxy` held that child.
template <typename Proxy>
bool end_window_of_broken_stream(Proxy& proxy, std::uint64_t sender) noexcept {
    if (!proxy || proxy->sender() != sender) {
        return false;
    }
    proxy->terminate();
    proxy->close(true);
    proxy.reset();
    return true;
}

// The dead-child rule: a held proxy whose child no longer runs is closed with wait and forgotten.
// True when the proxy was forgotten.
template <typename Proxy>
bool forget_dead_window(std::unique_ptr<Proxy>& proxy) noexcept {
    if (!proxy || proxy->is_alive()) {
        return false;
    }
    if (proxy->close(true)) {
        proxy.reset();
        return true;
    }
    return false;
}

// The per-frame pump: each window kind's hub installs how its events are applied and what it
// does once its queue is empty (the dead-child rule, a reload after the batch).
class WindowEventPump {
public:
    struct Drain {
        std::function<void(const WindowEvent&)> apply;  // one event
        std::function<void()> after;                    // after the frame's drain; may be empty
        std::function<void(std::uint64_t)> broken = {};  // a channel's stream broke; may be empty
    };

    explicit WindowEventPump(WindowEventQueues& queues) : queues_(queues) {}

    void set_drain(WindowKind kind, Drain drain);
    // Runs the installed drains in EVENT_DRAIN_ORDER; a kind without a drain leaves its queue
    // as it is.
    void drain_all();

private:
    WindowEventQueues& queues_;
    std::array<Drain, 4> drains_{};
};

}  // namespace arvolin
