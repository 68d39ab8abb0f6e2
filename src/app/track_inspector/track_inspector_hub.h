// The main window's side of the Track Inspector: the proxy of its child process and the hub that
// opens it and applies its events to the per-file track settings.
//
// How the main window uses TrackInspectorHub (one object for the whole run, made after the
// PlayerApplication and the WindowEventQueues, destroyed before them):
//   start-up:         construct it; it fills in player.track_inspector, through which the
//                     player's loading code closes or reopens the inspector.
//   input (key I and the "Track Inspector" button, while a MIDI file is loaded):
//                     open_current_track_inspector().
//   frame step 2, first of the event drains, right after the clock update:
//                     process_track_inspector_events() (includes the one reload after a batch),
//                     or install(pump) once and let WindowEventPump::drain_all() run it.
//   shutdown, first of all windows:
//                     close(), before the event queues are closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/windows/detached_window.h"
#include "app/windows/event_hub.h"
#include "app/player/player_application.h"
#include "app/track_inspector/track_inspector.h"

namespace arvolin {

// One open inspector. Starts its child at once, fresh, with copies of the settings.
class TrackInspectorWindow {
public:
    // Throws ChildProcessError or QueueError when the child cannot be started.
    TrackInspectorWindow(const std::string& filename, const TrackSummary& summary,
                         const TrackAssignments& assignments, const std::vector<SoundFontPreset>& soundfont_presets,
                         EventQueue& event_queue);

    bool is_alive() noexcept { return proxy_.is_alive(); }
    void focus() noexcept { proxy_.focus(); }
    // Puts "preset_state" when alive and a preset is given.
    void update_preset_state(int track_index, const std::optional<SoundFontPreset>& preset_info) noexcept;
    // The common close: true once the child has ended and been released.
    bool close(bool wait = false, double timeout = 2.0) noexcept { return proxy_.close(wait, timeout); }
    // Ends the child at once (its event stream broke).
    void terminate() noexcept { proxy_.terminate(); }
    // Puts a copy while the child runs (test commands); false when it was not put.
    bool send(const WindowMessage& command) noexcept { return proxy_.send(command); }
    // The event came from this window's child.
    bool sent(const WindowEvent& event) const noexcept { return proxy_.sent(event); }
    std::optional<pid_t> pid() const noexcept { return proxy_.pid(); }
    // Tag of the events this window's child sends.
    std::uint64_t sender() const noexcept { return proxy_.sender(); }

    const std::string filename;

private:
    DetachedWindowProxy proxy_;
};

std::unique_ptr<TrackInspectorWindow> show_track_inspector(
    const std::string& filename, const TrackSummary& summary, const TrackAssignments& assignments,
    const std::vector<SoundFontPreset>& soundfont_presets, EventQueue& event_queue);

// An event as the hub applies it, made on the event queue's reader thread: decoded, and for
// "track_roles" the roles normalised, "auto" dropped and one kept per track. The message keeps no
// roles map, so nothing of a large one is read or freed on the main thread.
struct PreparedInspectorEvent {
    TrackInspectorEvent event;
    TrackRoleMap roles;  // track_roles
};
PreparedInspectorEvent prepare_inspector_event(const WindowMessage& message);
// The queue's preparer: leaves a std::shared_ptr<PreparedInspectorEvent> in `event.prepared`.
void prepare_track_inspector_event(WindowEvent& event);

class TrackInspectorHub {
public:
    TrackInspectorHub(PlayerApplication& player, WindowEventQueues& queues);
    // Closes the inspector with waiting and empties the player's hooks.
    ~TrackInspectorHub();
    TrackInspectorHub(const TrackInspectorHub&) = delete;
    TrackInspectorHub& operator=(const TrackInspectorHub&) = delete;

    // Opens (or focuses) the inspector for the current MIDI file; true when one is open for it.
    bool open_current_track_inspector();
    // Drains the event queue and applies every event; one reload of the current file at the end
    // when any event asked for it. Returns the number of events read.
    std::size_t process_track_inspector_events();
    // Applies one frame's batch of events, in order, then finishes the batch (the one reload,
    // the status line).
    void apply_track_inspector_events(const std::vector<WindowEvent>& events);
    // Makes the pump's Track Inspector drain do what process_track_inspector_events does.
    void install(WindowEventPump& pump);
    // Shutdown: closes the inspector with waiting and forgets it.
    void close() noexcept;

    TrackInspectorWindow* window() const noexcept { return window_.get(); }

private:
    struct Batch {
        bool reload = false;
        std::optional<std::string> message;
    };
    void apply(const WindowEvent& event, Batch& batch);
    void finish(Batch& batch);
    void close_and_forget() noexcept;
    void end_broken_window(std::uint64_t sender);

    PlayerApplication& player_;
    WindowEventQueues& queues_;
    std::unique_ptr<TrackInspectorWindow> window_;
    Batch pending_;  // the pump's batch while it drains
};

}  // namespace arvolin
