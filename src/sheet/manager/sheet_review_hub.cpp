#include "sheet/manager/sheet_review_hub.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "engine/midi_reader.h"
#include "engine/path_names.h"
#include "engine/scheduler.h"
#include "engine/soundfont_presets.h"
#include "sheet/manager/sheet_dialogs.h"
#include "sheet/sheet_library.h"

namespace arvolin {

namespace {

double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// What the reader thread made of a "preview_play": the preview ready to start, or why the
// score cannot be played.
struct PreparedPlay {
    std::shared_ptr<const PreparedPreview> preview;
    std::string error;
};

std::shared_ptr<const PreparedPlay> prepare_play(const WindowMessage& message) {
    auto prepared = std::make_shared<PreparedPlay>();
    try {
        prepared->preview = prepare_preview(score_document_from_value(message.get(manager_field::SCORE_DATA)),
                                            decode_manager_event(message, false).start_tick);
    } catch (const std::exception& error) {
        prepared->error = plain_error_text(error);
    }
    return prepared;
}

// On the event queue's reader thread: the work that grows with a message's size.
void prepare_sheet_review_event(WindowEvent& event) {
    const std::string type = event.message.type();
    const ManagerMessage kind = MANAGER_MESSAGES.kind(type);
    if (kind == ManagerMessage::preview_play) {
        event.prepared = prepare_play(event.message);
        event.message.fields.erase(manager_field::SCORE_DATA);
    } else if (kind == ManagerMessage::apply) {
        // The main window loads the MIDI file; the score's copy is of no use to it.
        event.message.fields.erase(manager_field::SCORE_DATA);
    }
}

}  // namespace

// The current window, read by the preview thread while the main thread may replace it.
struct SheetMusicReviewHub::WindowSlot {
    mutable std::mutex mutex;
    std::shared_ptr<SheetMusicReviewWindow> window;

    std::shared_ptr<SheetMusicReviewWindow> get() const {
        std::lock_guard guard(mutex);
        return window;
    }
    void set(std::shared_ptr<SheetMusicReviewWindow> next) {
        std::lock_guard guard(mutex);
        window = std::move(next);
    }
    // Sends to the window held at this moment while its child runs; false otherwise.
    bool send(const WindowMessage& command) const {
        std::shared_ptr<SheetMusicReviewWindow> current = get();
        return current && current->is_alive() && current->send_command(command);
    }
};

// The note audition's state, shared with its release timers (which may outlive the hub).
struct SheetMusicReviewHub::Audition {
    struct Timer {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
        void cancel() {
            std::lock_guard guard(mutex);
            cancelled = true;
            changed.notify_all();
        }
    };

    explicit Audition(SynthBackend& backend) : synth(&backend) {}

    SynthBackend* synth;
    std::recursive_mutex lock;  // taken before SYNTH_LOCK
    std::uint64_t generation = 0;
    std::shared_ptr<Timer> timer;
    bool synth_gone = false;  // under `lock`

    // On the timer's thread: releases the note unless a newer audition (or shutdown) came.
    static void finish_note(const std::shared_ptr<Audition>& audition, std::uint64_t number, int note) {
        std::lock_guard guard(audition->lock);
        if (audition->generation != number || audition->synth_gone) return;
        try {
            std::lock_guard synth_guard(SYNTH_LOCK);
            synth_note_off(*audition->synth, SHEET_REVIEW_AUDITION_CHANNEL, note);
            synth_control_change(*audition->synth, SHEET_REVIEW_AUDITION_CHANNEL, 64, 0);
        } catch (...) {
        }
    }

    static std::shared_ptr<Timer> start_timer(const std::shared_ptr<Audition>& audition, std::uint64_t number,
                                              int note, double seconds) {
        auto timer = std::make_shared<Timer>();
        std::thread([audition, timer, number, note, seconds] {
            set_current_thread_name(SHEET_AUDITION_THREAD_NAME);
            {
                std::unique_lock guard(timer->mutex);
                if (timer->changed.wait_for(guard, std::chrono::duration<double>(seconds),
                                            [&] { return timer->cancelled; })) {
                    return;
                }
            }
            finish_note(audition, number, note);
        }).detach();
        return timer;
    }
};

SheetMusicReviewHub::SheetMusicReviewHub(PlayerApplication& player, WindowEventQueues& queues, DialogService& dialogs,
                                         SheetReviewHubOptions options)
    : player_(player),
      queues_(queues),
      dialogs_(dialogs),
      options_(std::move(options)),
      slot_(std::make_shared<WindowSlot>()),
      audition_(std::make_shared<Audition>(player.synth)),
      preview_(std::make_unique<SheetReviewPreviewPlayer>(player.synth)) {
    queues_.sheet_review_events.set_preparer(prepare_sheet_review_event);
}

SheetMusicReviewHub::~SheetMusicReviewHub() { shutdown(); }

bool SheetMusicReviewHub::exists() const { return slot_->get() != nullptr; }

bool SheetMusicReviewHub::alive() {
    std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
    return current && current->is_alive();
}

std::shared_ptr<SheetMusicReviewWindow> SheetMusicReviewHub::window() const { return slot_->get(); }

bool SheetMusicReviewHub::tell(const WindowMessage& command) {
    std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
    return current && current->send_command(command);
}

bool SheetMusicReviewHub::tell_encoded(EncodedWindowMessage&& command) {
    std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
    return current && current->send_command(std::move(command));
}

void SheetMusicReviewHub::set_window(std::shared_ptr<SheetMusicReviewWindow> window) { slot_->set(std::move(window)); }

void SheetMusicReviewHub::close_and_forget() noexcept {
    std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
    if (!current) return;
    current->close(true);
    // A child that outlived even its termination is dropped all the same: the proxy's destructor
    // kills it, and the next window gets its own channel.
    set_window(nullptr);
    dialogs_asked_.clear();
}

// ---- opening ----------------------------------------------------------------------------------

namespace {

// Linux keeps 15 bytes of it.
constexpr const char* SHEET_LIBRARY_THREAD_NAME = "ArvolinSheetLib";
constexpr const char* SHEET_APPLY_THREAD_NAME = "ArvolinApplyMid";
constexpr const char* READING_LIBRARY_MESSAGE = "Reading the Sheet Music Library ...";
constexpr const char* PROJECT_ALREADY_OPENING_MESSAGE = "A sheet project is already opening.";
constexpr const char* LIBRARY_FAILED_MESSAGE = "The Sheet Music Library could not be read.";

// Frees what `held` holds on a thread of its own (at once here when there is none to be had).
template <class T>
void release_elsewhere(std::shared_ptr<T> held) noexcept {
    try {
        std::thread([held = std::move(held)]() mutable {
            set_current_thread_name(SHEET_LIBRARY_THREAD_NAME);
            held.reset();
        }).detach();
    } catch (...) {
    }
}

// The window's log line for a project brought to it.
std::string project_message(const SheetImportResult& project) {
    const std::string n = std::to_string(project.note_count);
    return project.reused ? "Opened saved sheet project: " + n + " notes."
                          : "Recognition complete: " + n + " notes. Review and edit the recognized score.";
}

}  // namespace

struct SheetMusicReviewHub::LibraryOutcome {
    std::vector<SheetLibraryEntry> library;
    std::optional<SheetImportResult> project;  // the project to show, when there is one
    std::string error;                         // open_project, when it did not open
    // Made ready on the thread for the window's state when the task started: a running window
    // gets the two commands, else a new window starts.
    bool for_running_window = false;
    std::optional<EncodedWindowMessage> library_command;
    std::optional<EncodedWindowMessage> project_command;
    std::optional<PreparedManagerStartup> startup;
    std::string startup_error;
};

// The work of a library task, run as a load of the player's library lane.
struct SheetMusicReviewHub::LibraryWork {
    // On the task's thread. The library never throws; a project that cannot be opened is an error.
    static std::shared_ptr<LibraryOutcome> run(const LibraryTask& task) {
        if (task.done) {
            prepare(task, *task.done);
            return task.done;
        }
        auto outcome = std::make_shared<LibraryOutcome>();
        outcome->project = task.imported;
        try {
            if (task.kind == LibraryTask::Kind::open_project) {
                outcome->project = load_processed_sheet_project(task.filename);
            }
        } catch (const std::exception& error) {
            outcome->error = std::string("Could not open processed sheet: ") + plain_error_text(error);
            return outcome;
        } catch (...) {
            outcome->error = "Could not open processed sheet: the project could not be read.";
            return outcome;
        }
        const std::optional<SheetImportResult>& shown = outcome->project;
        outcome->library = shown && !shown->manifest.empty() ? register_sheet_library_project(*shown)
                                                             : load_sheet_library_entries();
        prepare(task, *outcome);
        return outcome;
    }

    // The messages, built and encoded here: for a large library or score that is most of the work.
    static void prepare(const LibraryTask& task, LibraryOutcome& outcome) {
        outcome.for_running_window = task.window_running;
        outcome.library_command.reset();
        outcome.project_command.reset();
        outcome.startup.reset();
        outcome.startup_error.clear();
        if (!outcome.error.empty()) return;
        if (task.kind == LibraryTask::Kind::refresh || task.window_running) {
            // A command too large to send is lost, as a failed send is.
            try {
                outcome.library_command.emplace(library_entries_command(outcome.library));
            } catch (const std::exception&) {
            }
            try {
                if (task.kind != LibraryTask::Kind::refresh && outcome.project) {
                    outcome.project_command.emplace(
                        load_project_command(*outcome.project, outcome.library, project_message(*outcome.project)));
                }
            } catch (const std::exception&) {
            }
            return;
        }
        try {
            ManagerStartup startup;
            if (const std::optional<SheetImportResult>& project = outcome.project) {
                startup.edited_records = project->score_data;
                startup.original_records = project->original_score_data;
                set_startup_paths(startup, *project);
            }
            startup.library_entries = outcome.library;
            outcome.startup.emplace(prepare_manager_startup(std::move(startup)));
        } catch (const std::exception& error) {
            outcome.startup_error = error.what();
        }
    }
};

void SheetMusicReviewHub::open_sheet_music_review(const std::optional<SheetImportResult>& imported) {
    queue_manager(imported);
}

void SheetMusicReviewHub::queue_manager(std::optional<SheetImportResult> imported) {
    if (shut_down_) return;
    // Pressing the button again while the list is still being read asks for nothing new.
    if (!imported && !queued_.empty() && queued_.back().kind == LibraryTask::Kind::open_manager &&
        !queued_.back().imported) {
        return;
    }
    if (!imported) player_.set_status(READING_LIBRARY_MESSAGE, WARNING_COLOR);
    LibraryTask task;
    task.kind = LibraryTask::Kind::open_manager;
    task.imported = std::move(imported);
    queue_task(std::move(task));
}

void SheetMusicReviewHub::show_manager(LibraryOutcome& outcome) {
    const std::optional<SheetImportResult>& imported = outcome.project;
    std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
    if (outcome.for_running_window) {
        if (outcome.library_command) current->send_command(std::move(*outcome.library_command));
        if (outcome.project_command) current->send_command(std::move(*outcome.project_command));
        current->focus();
    } else {
        if (current) close_and_forget();
        try {
            if (!outcome.startup) throw std::runtime_error(outcome.startup_error);
            set_window(std::make_shared<SheetMusicReviewWindow>(std::move(*outcome.startup),
                                                              queues_.sheet_review_events, options_.window));
        } catch (const std::exception& error) {
            player_.set_status(std::string("Could not open the Sheet Music Manager: ") + error.what(), ERROR_COLOR);
            return;
        }
    }
    const std::string n = imported ? std::to_string(imported->note_count) : std::string("0");
    if (!imported) {
        player_.set_status("Sheet Music Manager opened. Import a new sheet or open a processed project there.",
                           STATUS_COLOR);
    } else if (imported->reused) {
        player_.set_status("Opened saved sheet project: " + n + " notes. No OMR reprocessing was required.",
                           STATUS_COLOR);
    } else {
        player_.set_status("Recognition complete: " + n + " notes. Sheet Music Manager opened for review.",
                           STATUS_COLOR);
    }
}

void SheetMusicReviewHub::open_project_file(const std::string& filename) {
    if (shut_down_) return;
    if (refuse_second_project()) return;
    const std::string message = "Opening sheet project: " + file_name_of(filename) + " ...";
    player_.set_status(message, WARNING_COLOR);
    tell(progress_status_command(true, message, std::nullopt));
    LibraryTask task;
    task.kind = LibraryTask::Kind::open_project;
    task.filename = filename;
    queue_task(std::move(task));
}

bool SheetMusicReviewHub::refuse_second_project() {
    // One project opens at a time: a second one would race the first for the window.
    const bool opening = running_task_ == LibraryTask::Kind::open_project ||
                         std::any_of(queued_.begin(), queued_.end(), [](const LibraryTask& task) {
                             return task.kind == LibraryTask::Kind::open_project;
                         });
    if (opening) tell(manager_status_command(PROJECT_ALREADY_OPENING_MESSAGE));
    return opening;
}

void SheetMusicReviewHub::refresh_library() {
    if (shut_down_ || !slot_->get()) return;
    // A refresh still waiting for its turn will read the list late enough.
    if (!queued_.empty() && queued_.back().kind == LibraryTask::Kind::refresh) return;
    tell(progress_status_command(true, READING_LIBRARY_MESSAGE, std::nullopt));
    LibraryTask task;
    task.kind = LibraryTask::Kind::refresh;
    queue_task(std::move(task));
}

void SheetMusicReviewHub::queue_task(LibraryTask task) {
    queued_.push_back(std::move(task));
    if (!running_task_) start_next_task();
}

void SheetMusicReviewHub::start_next_task() {
    // One task at a time, in request order: the lane never has two to replace each other.
    while (!running_task_ && !queued_.empty()) {
        auto task = std::make_shared<LibraryTask>(std::move(queued_.front()));
        queued_.pop_front();
        task->window_running = alive();
        try {
            player_.background_loads().start(
                LoadLane::sheet_library,
                [this, task]() -> BackgroundLoads::Finish {
                    std::shared_ptr<LibraryOutcome> outcome;
                    try {
                        outcome = LibraryWork::run(*task);
                    } catch (...) {  // out of memory: said, never the end of the player
                        outcome = std::make_shared<LibraryOutcome>();
                        outcome->error = task->kind == LibraryTask::Kind::open_project
                                             ? "Could not open processed sheet: the project could not be read."
                                             : LIBRARY_FAILED_MESSAGE;
                    }
                    return [this, task, outcome] {
                        running_task_.reset();
                        deliver(std::move(*task), outcome);
                        start_next_task();
                    };
                },
                SHEET_LIBRARY_THREAD_NAME);
            running_task_ = task->kind;
        } catch (const std::exception&) {
            // No thread to be had: the work is done here rather than lost.
            std::shared_ptr<LibraryOutcome> outcome = LibraryWork::run(*task);
            deliver(std::move(*task), std::move(outcome));
        }
    }
}

void SheetMusicReviewHub::deliver(LibraryTask task, std::shared_ptr<LibraryOutcome> outcome) {
    if (!outcome->error.empty() && task.kind != LibraryTask::Kind::open_project) {
        if (task.kind == LibraryTask::Kind::refresh) tell(progress_status_command(false, "", std::nullopt));
        player_.set_status(outcome->error, ERROR_COLOR);
        tell(manager_status_command(outcome->error));
        return;
    }
    if (task.kind == LibraryTask::Kind::refresh) {
        if (!slot_->get()) return;
        tell(progress_status_command(false, "", std::nullopt));
        if (outcome->library_command) tell_encoded(std::move(*outcome->library_command));
        tell(manager_status_command("Sheet Music Library refreshed."));
        return;
    }
    if (outcome->error.empty() && outcome->for_running_window != alive()) {
        // The window came or went meanwhile: its messages are made again, first in line.
        task.done = std::move(outcome);
        queued_.push_front(std::move(task));
        return;
    }
    if (task.kind == LibraryTask::Kind::open_project) {
        tell(progress_status_command(false, "", std::nullopt));
        if (!outcome->error.empty()) {
            player_.set_status(outcome->error, ERROR_COLOR);
            tell(manager_status_command(outcome->error));
            return;
        }
    }
    show_manager(*outcome);
    // A large library and two large scores take a while to free, too.
    release_elsewhere(std::move(outcome));
    if (task.imported) release_elsewhere(std::make_shared<SheetImportResult>(std::move(*task.imported)));
}

// ---- events -----------------------------------------------------------------------------------

std::size_t SheetMusicReviewHub::process_sheet_review_events() {
    const std::size_t count = drain_event_queue(
        queues_.sheet_review_events, [this](const WindowEvent& event) { apply_sheet_review_event(event); }, {},
        [this](std::uint64_t sender) { end_broken_window(sender); });
    std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
    if (current && !current->is_alive()) close_and_forget();  // died without "closed": silently
    return count;
}

bool SheetMusicReviewHub::start_import() {
    if (worker_) {
        tell(manager_status_command("A sheet import is already in progress."));
        return false;
    }
    const std::string file = choose(choose_sheet_music_file);
    if (file.empty()) return true;
    try {
        worker_ = std::make_unique<SheetMusicImportWorker>(file, options_.import);
    } catch (const std::exception& error) {
        const std::string message = "Sheet import failed (" + file_name_of(file) + "): " + plain_error_text(error);
        player_.set_status(message, ERROR_COLOR);
        tell(progress_status_command(false, message, std::nullopt));
        return true;
    }
    const std::string message = "Importing sheet: " + file_name_of(file) + " ...";
    player_.set_status(message, WARNING_COLOR);
    tell(progress_status_command(true, message, std::nullopt));
    return true;
}

void SheetMusicReviewHub::end_broken_window(std::uint64_t sender) {
    std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
    if (!current || current->sender() != sender) return;
    preview_->stop(false);
    current->terminate();
    close_and_forget();
    player_.set_status(broken_window_status("Sheet Music Manager"), ERROR_COLOR);
}

bool SheetMusicReviewHub::covered_by_dialog(const WindowEvent& event) const {
    const std::string type = event.message.type();
    return event.serial != 0 && std::any_of(dialogs_asked_.begin(), dialogs_asked_.end(), [&](const DialogAsked& asked) {
               return asked.sender == event.sender && asked.type == type && event.serial <= asked.covered_through;
           });
}

void SheetMusicReviewHub::dialog_closed(const WindowEvent& event) {
    if (event.serial == 0) return;
    // Everything that had arrived while the dialog was open (or waited its turn) is covered.
    const std::uint64_t through = queues_.sheet_review_events.last_serial();
    const std::string type = event.message.type();
    std::erase_if(dialogs_asked_, [&](const DialogAsked& asked) {
        return asked.type == type && asked.sender == event.sender;
    });
    dialogs_asked_.push_back(DialogAsked{event.sender, type, through});
}

bool SheetMusicReviewHub::open_from_dialog() {
    if (refuse_second_project()) return false;
    const std::string file = choose(choose_processed_sheet_project);
    if (!file.empty()) open_project_file(file);
    return true;
}

std::string SheetMusicReviewHub::choose(std::string (*chooser)(DialogService&)) {
    try {
        return chooser(dialogs_);
    } catch (const std::exception& error) {
        player_.set_status(std::string("Dialog failed: ") + error.what(), ERROR_COLOR);
        return {};
    }
}

void SheetMusicReviewHub::preview_play(const WindowEvent& window_event) {
    if (player_.playback_state == PlaybackState::playing || player_.playback_state == PlaybackState::preroll) {
        player_.pause_playback();
    }
    if (!player_.soundfont_id) {
        tell(preview_status_command(false, "Load a SoundFont in Arvolin before previewing the edited score."));
        return;
    }
    // Prepared on the reader thread; an event handed in directly is prepared here.
    const auto* ready = std::any_cast<std::shared_ptr<const PreparedPlay>>(&window_event.prepared);
    const std::shared_ptr<const PreparedPlay> prepared = ready ? *ready : prepare_play(window_event.message);
    if (!prepared->preview) {
        preview_->stop(true);
        tell(preview_status_command(false, "Could not preview score: " + prepared->error));
        return;
    }
    // The callbacks hold the window slot, not the hub: a preview thread may outlive both.
    std::shared_ptr<WindowSlot> slot = slot_;
    try {
        preview_->play(prepared->preview, player_.soundfont_id, player_.soundfont_presets, player_.volume_percent,
                       [slot](double tick) { slot->send(preview_position_command(tick)); },
                       [slot] { slot->send(preview_finished_command()); });
    } catch (const std::exception& error) {
        tell(preview_status_command(false, std::string("Could not preview score: ") + plain_error_text(error)));
        return;
    }
    tell(preview_status_command(true, "Playing edited sheet preview."));
}

void SheetMusicReviewHub::apply_reviewed(const ManagerEvent& event) {
    preview_->stop(false);
    const std::string midi = absolute_or_empty(event.midi);
    std::error_code error;
    if (midi.empty() || !std::filesystem::is_regular_file(midi, error)) return;
    // A large file takes longer to read than a frame lasts: it is read on a thread of its own and
    // joins the playlist only once it has loaded. It is one of the player's song loads, so it
    // replaces a playlist entry's load still under way, and a later one replaces it. The file was
    // written anew: its tracks' settings follow their names.
    PerFileTrackSettings settings = player_.track_settings.of_file(normalized_track_path(midi));
    try {
        player_.background_loads().start(
            LoadLane::song,
            // The steps refer to the player only, whose loads they are: the hub may go first.
            [&player = player_, midi, settings = std::move(settings)](std::stop_token stop) -> BackgroundLoads::Finish {
                std::shared_ptr<PreparedMidi> prepared;
                try {
                    prepared = std::make_shared<PreparedMidi>(
                        PlayerApplication::prepare_regenerated_midi(midi, settings, stop));
                } catch (const MidiReadStopped&) {
                    return {};
                } catch (const std::exception& error) {
                    // The load's own words; the playlist gains nothing that does not play.
                    return [&player, failure = midi_load_failure_status(error.what())] {
                        player.set_status(failure, ERROR_COLOR);
                    };
                }
                return [&player, prepared] { install_applied_midi(player, std::move(*prepared)); };
            },
            SHEET_APPLY_THREAD_NAME);
    } catch (const std::exception& error) {
        player_.set_status(midi_load_failure_status(error.what()), ERROR_COLOR);
        return;
    }
    player_.set_status("Loading reviewed sheet: " + file_name_of(midi) + " ...", WARNING_COLOR);
}

void SheetMusicReviewHub::install_applied_midi(PlayerApplication& player, PreparedMidi midi) {
    const std::string path = midi.filename;
    auto& playlist = player.midi_playlist;
    auto found = std::find(playlist.begin(), playlist.end(), path);
    if (found == playlist.end()) {
        playlist.push_back(path);
        found = std::prev(playlist.end());
    }
    const long long index = static_cast<long long>(found - playlist.begin());
    player.track_settings.follow_tracks_by_name(normalized_track_path(path), midi.summary);
    player.load_prepared_track_at_index(index, std::move(midi), false);
    const std::size_t loaded = player.notes ? player.notes->size() : 0;
    player.set_status("Reviewed sheet applied: " + std::to_string(loaded) + " notes -> " + file_name_of(path),
                       STATUS_COLOR);
}

void SheetMusicReviewHub::apply_sheet_review_event(const WindowEvent& window_event) {
    // A score a message carries is read only where it is used (the preview, prepared apart).
    const ManagerEvent event = decode_manager_event(window_event.message, false);
    const ManagerMessage kind = event.kind;
    if (kind == ManagerMessage::request_import || kind == ManagerMessage::request_open) {
        if (covered_by_dialog(window_event)) return;
        const bool asked = kind == ManagerMessage::request_import ? start_import() : open_from_dialog();
        if (asked) dialog_closed(window_event);
    } else if (kind == ManagerMessage::request_load_project) {
        if (!event.manifest.empty()) open_project_file(event.manifest);
    } else if (kind == ManagerMessage::request_refresh_library) {
        refresh_library();
    } else if (kind == ManagerMessage::preview_play) {
        preview_play(window_event);
    } else if (kind == ManagerMessage::preview_pause) {
        preview_->stop(true);
        tell(preview_status_command(false, "Preview paused."));
    } else if (kind == ManagerMessage::preview_stop) {
        preview_->stop(true);
        tell(preview_status_command(false, "Preview stopped."));
    } else if (kind == ManagerMessage::audition_note) {
        preview_->stop(true);
        audition_review_note(event.note, event.velocity, event.duration);
    } else if (kind == ManagerMessage::apply) {
        apply_reviewed(event);
    } else if (kind == ManagerMessage::closed) {
        std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
        // A late "closed" of a window already replaced must not close the new one.
        if (current && !current->sent(window_event)) return;
        preview_->stop(false);
        close_and_forget();
        player_.set_status("Sheet Music Review window closed.", STATUS_COLOR);
    }
}

// ---- import -----------------------------------------------------------------------------------

void SheetMusicReviewHub::poll_sheet_import() {
    if (!worker_) return;
    auto tell_progress = [this] {
        for (const SheetImportProgress& report : worker_->poll_progress()) {
            const std::string message = report.message.empty() ? std::string("Importing sheet") : report.message;
            player_.set_status(message, WARNING_COLOR);
            if (alive()) tell(progress_status_command(true, message, report.progress));
        }
    };
    tell_progress();
    std::optional<SheetImportOutcome> outcome = worker_->poll();
    if (!outcome) return;
    // The worker's last reports may have come between the two polls: they go before the outcome.
    tell_progress();
    const std::string source = worker_->source_filename();
    worker_.reset();
    if (outcome->ok && outcome->result) {
        // Opening registers the project in the library (on the library thread).
        if (alive()) tell(progress_status_command(false, "Sheet import complete. Opening recognized score.", 1.0));
        queue_manager(std::move(outcome->result));
        return;
    }
    const std::string error = outcome->error.empty() ? std::string("unknown error") : outcome->error;
    const std::string message = "Sheet import failed (" + file_name_of(source) + "): " + error;
    player_.set_status(message, ERROR_COLOR);
    if (alive()) tell(progress_status_command(false, message, std::nullopt));
}

// ---- audition ---------------------------------------------------------------------------------

void SheetMusicReviewHub::audition_review_note(double note_value, double velocity_value, double duration) {
    if (!player_.soundfont_id) {
        player_.set_status("Load a SoundFont to audition notes from the Sheet Review window.", WARNING_COLOR);
        // The window said it was auditioning: it is told why nothing sounds.
        tell(manager_status_command("Load a SoundFont in Arvolin before auditioning notes."));
        return;
    }
    const int note = static_cast<int>(std::clamp(std::trunc(finite_or(note_value, AUDITION_DEFAULT_NOTE)), 0.0, 127.0));
    const int velocity =
        static_cast<int>(std::clamp(std::trunc(finite_or(velocity_value, AUDITION_DEFAULT_VELOCITY)), 1.0, 127.0));
    const double seconds = std::clamp(finite_or(duration, AUDITION_DEFAULT_SECONDS), 0.05, 2.0);
    const SoundFontPreset preset = find_default_preset(player_.soundfont_presets);
    try {
        std::lock_guard guard(audition_->lock);
        if (audition_->synth_gone) return;
        const std::uint64_t number = ++audition_->generation;
        if (audition_->timer) audition_->timer->cancel();
        audition_->timer.reset();
        SynthBackend& synth = player_.synth;
        {
            std::lock_guard synth_guard(SYNTH_LOCK);
            synth_control_change(synth, SHEET_REVIEW_AUDITION_CHANNEL, 123, 0);
            synth_control_change(synth, SHEET_REVIEW_AUDITION_CHANNEL, 64, 0);
        }
        select_preset(synth, *player_.soundfont_id, SHEET_REVIEW_AUDITION_CHANNEL, preset);
        set_channel_volume(synth, SHEET_REVIEW_AUDITION_CHANNEL, player_.volume_percent);
        {
            std::lock_guard synth_guard(SYNTH_LOCK);
            synth_note_off(synth, SHEET_REVIEW_AUDITION_CHANNEL, note);
            synth_note_on(synth, SHEET_REVIEW_AUDITION_CHANNEL, note, velocity);
        }
        audition_->timer = Audition::start_timer(audition_, number, note, seconds);
    } catch (const std::exception& error) {
        player_.set_status(std::string("Could not audition review note: ") + error.what(), ERROR_COLOR);
    }
}

// ---- shutdown ---------------------------------------------------------------------------------

void SheetMusicReviewHub::shutdown() noexcept {
    if (shut_down_) return;
    shut_down_ = true;
    preview_->shutdown();
    {
        std::lock_guard guard(audition_->lock);
        ++audition_->generation;
        if (audition_->timer) audition_->timer->cancel();
        audition_->timer.reset();
        audition_->synth_gone = true;
    }
    close_and_forget();
    // A running import or library thread is a daemon: its outcome is simply never taken. It
    // holds its own share of what it writes to.
    worker_.reset();
    queued_.clear();
    // Its finish step refers to this hub; the thread itself ends on its own state.
    player_.background_loads().cancel(LoadLane::sheet_library);
    running_task_.reset();
}

}  // namespace arvolin
