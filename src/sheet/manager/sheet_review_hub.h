// The main window's side of the Sheet Music Manager: opening the manager window (with or without
// a project), applying its events, running sheet imports and forwarding their progress, score
// previews and note auditions through the main process's synthesizer, and loading an applied
// score's MIDI file into the player.
//
// How the main window uses SheetMusicReviewHub (one object for the whole run, made after the
// PlayerApplication and the WindowEventQueues, destroyed before them):
//   start-up:   construct it; it makes the score preview player on the player's synthesizer.
//   input:      the "Sheet Music Editor" button: open_sheet_music_review() (no project).
//   frame step 2, last of the four drains: process_sheet_review_events();
//   frame step 3, after the player's loads are polled: poll_sheet_import() (does nothing while
//               no import runs).
//   shutdown, after the three tool windows and before the event queues are closed: shutdown().
// Reading the library and opening a project can take seconds for large ones, so both run as loads
// of the player's library lane, one task at a time in request order; the main loop's poll of the
// player's loads delivers each outcome to the window on the main thread. Shutdown leaves a
// running task to end on its own state. The MIDI file an "apply" names is read as one of the
// player's song loads (so it and a playlist entry's load replace each other) and becomes the
// current song the same way. The window's events are decoded on the event queue's reader thread,
// which also prepares a preview's score and plan, so the main thread only starts what is ready.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dialogs/dialogs.h"
#include "app/player/player_application.h"
#include "app/windows/event_hub.h"
#include "sheet/manager/manager_protocol.h"
#include "sheet/manager/preview_player.h"
#include "sheet/manager/sheet_review_window.h"
#include "sheet/sheet_import.h"

namespace arvolin {

inline constexpr int SHEET_REVIEW_AUDITION_CHANNEL = 15;
// Linux keeps 15 bytes of it.
inline constexpr const char* SHEET_AUDITION_THREAD_NAME = "ArvolinAudition";

struct SheetReviewHubOptions {
    SheetImportOptions import;
    // The manager window's child (tests start a stand-in).
    DetachedWindowOptions window = sheet_music_manager_options();
};

class SheetMusicReviewHub {
public:
    SheetMusicReviewHub(PlayerApplication& player, WindowEventQueues& queues, DialogService& dialogs,
                        SheetReviewHubOptions options = {});
    // shutdown().
    ~SheetMusicReviewHub();
    SheetMusicReviewHub(const SheetMusicReviewHub&) = delete;
    SheetMusicReviewHub& operator=(const SheetMusicReviewHub&) = delete;

    // Opens the manager window, or brings the project (when one is given) to the running one,
    // once the library has been read on the worker (the status line tells meanwhile).
    void open_sheet_music_review(const std::optional<SheetImportResult>& imported = std::nullopt);
    // Drains the manager's event queue and applies every event; then a window whose child has
    // died is closed and forgotten, silently. Returns the number of events read.
    std::size_t process_sheet_review_events();
    void apply_sheet_review_event(const WindowEvent& event);
    // While an import runs: its progress to the status line and the window, then its outcome.
    // Also delivers the outcome of a finished library read or project opening and starts the
    // next one asked for. Never waits for either.
    void poll_sheet_import();
    // One note on channel 15, released after `duration` seconds unless a newer audition came.
    void audition_review_note(double note_value, double velocity_value = AUDITION_DEFAULT_VELOCITY,
                              double duration = AUDITION_DEFAULT_SECONDS);

    // Shutdown steps: the preview stopped (its thread waited for up to 1.0 s and fenced off from
    // the synthesizer), a pending audition release cancelled, the manager window closed with
    // waiting and forgotten. After this nothing here calls the synthesizer. Idempotent.
    void shutdown() noexcept;

    // A window is held and its child runs (the button's active look).
    bool alive();
    bool exists() const;
    bool import_running() const { return worker_ != nullptr; }
    // The MIDI file of an "apply" (or another song the player reads) is being read.
    bool applied_midi_loading() const { return player_.loading(LoadLane::song); }
    // A library read or a project opening is running or waiting for its turn.
    bool library_task_pending() const { return running_task_.has_value() || !queued_.empty(); }
    std::shared_ptr<SheetMusicReviewWindow> window() const;
    SheetReviewPreviewPlayer& preview_player() { return *preview_; }

private:
    struct WindowSlot;
    struct Audition;
    struct LibraryOutcome;
    // One piece of work on the library thread, with what its outcome is for.
    struct LibraryTask {
        enum class Kind { open_manager, open_project, refresh };
        Kind kind = Kind::open_manager;
        std::optional<SheetImportResult> imported;  // open_manager: the project to show
        std::string filename;                       // open_project: the project file
        bool window_running = false;                // the window's state when the task started
        std::shared_ptr<LibraryOutcome> done;       // read before: only made ready again
    };
    struct LibraryWork;
    // A dialog the window asked for: the same request from it that had arrived by the time the
    // dialog closed was part of that burst and asks no second dialog.
    struct DialogAsked {
        std::uint64_t sender = 0;
        std::string type;
        std::uint64_t covered_through = 0;  // arrival serial
    };

    // Tells the current window, when there is one (nothing when its child has ended).
    bool tell(const WindowMessage& command);
    bool tell_encoded(EncodedWindowMessage&& command);
    void set_window(std::shared_ptr<SheetMusicReviewWindow> window);
    void close_and_forget() noexcept;
    void queue_manager(std::optional<SheetImportResult> imported);
    void open_project_file(const std::string& filename);
    // True (and the window told why) while a project is opening or waits to.
    bool refuse_second_project();
    void refresh_library();
    // Queues a task behind the running one; starts it at once when none runs.
    void queue_task(LibraryTask task);
    void start_next_task();
    void deliver(LibraryTask task, std::shared_ptr<LibraryOutcome> outcome);
    void show_manager(LibraryOutcome& outcome);
    // Each answers whether the user was asked (a dialog shown).
    bool start_import();
    bool open_from_dialog();
    // The chosen file; nothing when cancelled or when the dialog failed (the status line says so).
    std::string choose(std::string (*chooser)(DialogService&));
    // True when the event is a repeat of a request whose dialog was open or waiting when it came.
    bool covered_by_dialog(const WindowEvent& event) const;
    void dialog_closed(const WindowEvent& event);
    void preview_play(const WindowEvent& window_event);
    void apply_reviewed(const ManagerEvent& event);
    // The MIDI file of an "apply", once read, joins the playlist and becomes the current song.
    static void install_applied_midi(PlayerApplication& player, PreparedMidi midi);
    void end_broken_window(std::uint64_t sender);

    PlayerApplication& player_;
    WindowEventQueues& queues_;
    DialogService& dialogs_;
    SheetReviewHubOptions options_;
    std::shared_ptr<WindowSlot> slot_;     // also read by the preview thread
    std::shared_ptr<Audition> audition_;   // also used by release timers
    std::unique_ptr<SheetReviewPreviewPlayer> preview_;
    std::unique_ptr<SheetMusicImportWorker> worker_;
    std::optional<LibraryTask::Kind> running_task_;  // the task the library lane runs
    std::deque<LibraryTask> queued_;
    std::vector<DialogAsked> dialogs_asked_;
    bool shut_down_ = false;
};

}  // namespace arvolin
