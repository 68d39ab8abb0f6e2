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

#include "engine/scheduler.h"
#include "engine/soundfont_presets.h"
#include "sheet/manager/sheet_dialogs.h"
#include "sheet/sheet_library.h"

namespace arvolin {

namespace {

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string absolute_or_empty(const std::string& path) {
    if (path.empty()) return path;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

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
      preview_(std::make_unique<SheetReviewPreviewPlayer>(player.synth)) {}

SheetMusicReviewHub::~SheetMusicReviewHub() { shutdown(); }

bool SheetMusicReviewHub::exists() const { return slot_->get() != nullptr; }

bool SheetMusicReviewHub::alive() {
    std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
    return current && current->is_alive();
}

std::shared_ptr<SheetMusicReviewWindow> SheetMusicReviewHub::window() const { return slot_->get(); }

std::uint64_t SheetMusicReviewHub::audition_generation() const {
    std::lock_guard guard(audition_->lock);
    return audition_->generation;
}

bool SheetMusicReviewHub::tell(const WindowMessage& command) {
    std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
    return current && current->send_command(command);
}

void SheetMusicReviewHub::set_window(std::shared_ptr<SheetMusicReviewWindow> window) { slot_->set(std::move(window)); }

void SheetMusicReviewHub::close_and_forget() noexcept {
    std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
    if (!current) return;
    current->close(true);
    // A child that outlived even its termination is dropped all the same: the proxy's destructor
    // kills it, and the next window gets its own channel.
    set_window(nullptr);
}

// ---- opening ----------------------------------------------------------------------------------

void SheetMusicReviewHub::open_sheet_music_review(const std::optional<SheetImportResult>& imported) {
    const std::vector<SheetLibraryEntry> library = imported && !imported->manifest.empty()
                                                       ? register_sheet_library_project(*imported)
                                                       : load_sheet_library_entries();
    const std::string n = imported ? std::to_string(imported->note_count) : std::string("0");
    std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
    if (current && current->is_alive()) {
        current->send_command(library_entries_command(library));
        if (imported) {
            const std::string message =
                imported->reused ? "Opened saved sheet project: " + n + " notes."
                                 : "Recognition complete: " + n + " notes. Review and edit the recognized score.";
            current->send_command(load_project_command(*imported, library, message));
        }
        current->focus();
    } else {
        if (current) close_and_forget();
        ManagerStartup startup;
        if (imported) {
            startup.edited_records = imported->score_data;
            startup.original_records = imported->original_score_data;
            startup.source_filename = imported->source;
            startup.midi_filename = imported->midi;
            startup.score_filename = imported->score;
            startup.original_score_filename = imported->original_score;
            startup.manifest_filename = imported->manifest;
        }
        startup.library_entries = library;
        try {
            set_window(std::make_shared<SheetMusicReviewWindow>(std::move(startup), queues_.sheet_review_events,
                                                              options_.window));
        } catch (const std::exception& error) {
            player_.set_status(std::string("Could not open the Sheet Music Manager: ") + error.what(), ERROR_COLOR);
            return;
        }
    }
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
    SheetImportResult result;
    try {
        result = load_processed_sheet_project(filename);
    } catch (const std::exception& error) {
        const std::string message = std::string("Could not open processed sheet: ") + plain_error_text(error);
        player_.set_status(message, ERROR_COLOR);
        tell(manager_status_command(message));
        return;
    }
    open_sheet_music_review(result);
}

// ---- events -----------------------------------------------------------------------------------

std::size_t SheetMusicReviewHub::process_sheet_review_events() {
    const std::size_t count = drain_event_queue(
        queues_.sheet_review_events, [this](const WindowEvent& event) { apply_sheet_review_event(event); });
    std::shared_ptr<SheetMusicReviewWindow> current = slot_->get();
    if (current && !current->is_alive()) close_and_forget();  // died without "closed": silently
    return count;
}

void SheetMusicReviewHub::start_import() {
    if (worker_) {
        tell(manager_status_command("A sheet import is already in progress."));
        return;
    }
    std::string file;
    try {
        file = choose_sheet_music_file(dialogs_);
    } catch (const std::exception& error) {
        player_.set_status(std::string("Dialog failed: ") + error.what(), ERROR_COLOR);
        return;
    }
    if (file.empty()) return;
    try {
        worker_ = std::make_unique<SheetMusicImportWorker>(file, options_.import);
    } catch (const std::exception& error) {
        const std::string message = "Sheet import failed (" + base_name(file) + "): " + plain_error_text(error);
        player_.set_status(message, ERROR_COLOR);
        tell(progress_status_command(false, message, std::nullopt));
        return;
    }
    const std::string message = "Importing sheet: " + base_name(file) + " ...";
    player_.set_status(message, WARNING_COLOR);
    tell(progress_status_command(true, message, std::nullopt));
}

void SheetMusicReviewHub::preview_play(const ManagerEvent& event) {
    if (player_.playback_state == PlaybackState::playing || player_.playback_state == PlaybackState::preroll) {
        player_.pause_playback();
    }
    if (!player_.soundfont_id) {
        tell(preview_status_command(false, "Load a SoundFont in Arvolin before previewing the edited score."));
        return;
    }
    // The callbacks hold the window slot, not the hub: a preview thread may outlive both.
    std::shared_ptr<WindowSlot> slot = slot_;
    try {
        preview_->play(event.score_data, event.start_tick, player_.soundfont_id, player_.soundfont_presets,
                       player_.volume_percent,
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
    player_.add_midi_files({midi});
    const auto& playlist = player_.midi_playlist;
    auto found = std::find(playlist.begin(), playlist.end(), midi);
    const long long index = found != playlist.end() ? static_cast<long long>(found - playlist.begin())
                                                    : static_cast<long long>(playlist.size()) - 1;
    if (index >= 0) player_.load_track_at_index(index, false);
    player_.set_status("Reviewed sheet applied: " + std::to_string(event.note_count) + " notes -> " + base_name(midi),
                       STATUS_COLOR);
}

void SheetMusicReviewHub::apply_sheet_review_event(const WindowEvent& window_event) {
    // The copy of the score that "apply" carries is not needed here: the MIDI file is loaded.
    const ManagerEvent event = decode_manager_event(window_event.message, window_event.message.type() != "apply");
    const std::string& type = event.type;
    if (type == "request_import") {
        start_import();
    } else if (type == "request_open") {
        std::string file;
        try {
            file = choose_processed_sheet_project(dialogs_);
        } catch (const std::exception& error) {
            player_.set_status(std::string("Dialog failed: ") + error.what(), ERROR_COLOR);
            return;
        }
        if (!file.empty()) open_project_file(file);
    } else if (type == "request_load_project") {
        if (!event.manifest.empty()) open_project_file(event.manifest);
    } else if (type == "request_refresh_library") {
        if (!slot_->get()) return;
        tell(library_entries_command(load_sheet_library_entries()));
        tell(manager_status_command("Sheet Music Library refreshed."));
    } else if (type == "preview_play") {
        preview_play(event);
    } else if (type == "preview_pause") {
        preview_->stop(true);
        tell(preview_status_command(false, "Preview paused."));
    } else if (type == "preview_stop") {
        preview_->stop(true);
        tell(preview_status_command(false, "Preview stopped."));
    } else if (type == "audition_note") {
        preview_->stop(true);
        audition_review_note(event.note, event.velocity, event.duration);
    } else if (type == "apply") {
        apply_reviewed(event);
    } else if (type == "closed") {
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
    for (const SheetImportProgress& report : worker_->poll_progress()) {
        const std::string message = report.message.empty() ? std::string("Importing sheet") : report.message;
        player_.set_status(message, WARNING_COLOR);
        if (alive()) tell(progress_status_command(true, message, report.progress));
    }
    std::optional<SheetImportOutcome> outcome = worker_->poll();
    if (!outcome) return;
    const std::string source = worker_->source_filename();
    worker_.reset();
    if (outcome->ok && outcome->result) {
        register_sheet_library_project(*outcome->result);
        if (alive()) tell(progress_status_command(false, "Sheet import complete. Opening recognized score.", 1.0));
        open_sheet_music_review(*outcome->result);
        return;
    }
    const std::string error = outcome->error.empty() ? std::string("unknown error") : outcome->error;
    const std::string message = "Sheet import failed (" + base_name(source) + "): " + error;
    player_.set_status(message, ERROR_COLOR);
    if (alive()) tell(progress_status_command(false, message, std::nullopt));
}

// ---- audition ---------------------------------------------------------------------------------

void SheetMusicReviewHub::audition_review_note(double note_value, double velocity_value, double duration) {
    if (!player_.soundfont_id) {
        player_.set_status("Load a SoundFont to audition notes from the Sheet Review window.", WARNING_COLOR);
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
    // A running import thread is a daemon: its outcome is simply never taken.
    worker_.reset();
}

}  // namespace arvolin
