/*
 * Feeds what the child windows send to the main thread's handlers. drain_all walks the window
 * kinds in a fixed order; for a kind with an installed apply it runs drain_event_queue on that
 * kind's queue, within a budget of entries and time, and then the kind's after step. Applied
 * events go back to their queue to be freed, while a broken stream is reported by its sender
 * number.
 */
#include "app/windows/event_hub.h"

namespace arvolin {

namespace {

std::size_t slot(WindowKind kind) {
    return static_cast<std::size_t>(kind);
}

}  // namespace

EventQueue& WindowEventQueues::of(WindowKind kind) noexcept {
    switch (kind) {
        case WindowKind::track_inspector:
            return track_inspector_events;
        case WindowKind::visualizer_settings:
            return settings_window_events;
        case WindowKind::live_grand_staff:
            return staff_window_events;
        case WindowKind::sheet_music_manager:
            break;
    }
    return sheet_review_events;
}

void WindowEventQueues::close_all() noexcept {
    for (WindowKind kind : EVENT_CLOSE_ORDER) {
        of(kind).close();
    }
}

std::size_t drain_event_queue(EventQueue& queue, const std::function<void(const WindowEvent&)>& apply,
                              const DrainBudget& budget, const std::function<void(std::uint64_t)>& broken) {
    const auto started = std::chrono::steady_clock::now();
    std::size_t applied = 0;
    std::optional<WindowEvent> event;
    for (std::size_t taken = 0; taken < budget.max_frames; ++taken) {
        // The clock is not looked at before the first entry, so even a max_time of zero lets one
        // through and a queue cannot stall for good. The check comes between entries, so a slow
        // apply can overrun the budget by its own length.
        if (taken > 0 && std::chrono::steady_clock::now() - started >= budget.max_time) {
            break;
        }
        const EventQueue::Step step = queue.next(event);
        if (step == EventQueue::Step::empty) {
            break;
        }
        if (step == EventQueue::Step::broken) {
            if (broken) broken(event->sender);
            continue;
        }
        apply(*event);
        ++applied;
        queue.dispose(std::move(*event));
    }
    return applied;
}

std::string broken_window_status(std::string_view window_name) {
    return "The " + std::string(window_name) + " window sent a damaged message and was closed.";
}

void WindowEventPump::set_drain(WindowKind kind, Drain drain) {
    drains_[slot(kind)] = std::move(drain);
}

void WindowEventPump::drain_all() {
    for (WindowKind kind : EVENT_DRAIN_ORDER) {
        const Drain& drain = drains_[slot(kind)];
        if (!drain.apply) {
            continue;
        }
        drain_event_queue(queues_.of(kind), drain.apply, {}, drain.broken);
        if (drain.after) {
            drain.after();
        }
    }
}

}  // namespace arvolin
