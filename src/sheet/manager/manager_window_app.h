// The Sheet Music Manager window's one object in its child process: the open project, the library
// list, the tab, the selection, the view position and zoom, the status log and the progress
// display, with the operations of the shell, the Library tab and the score tab. It draws into a
// picture and sends its events through a sink, so it runs the same in the child and in tests.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/windows/window_message.h"
#include "render/canvas.h"
#include "render/frame_gate.h"
#include "render/text.h"
#include "render/widgets.h"
#include "sheet/manager/manager_protocol.h"
#include "sheet/manager/review_score_view.h"
#include "sheet/score.h"
#include "sheet/sheet_library.h"

namespace arvolin {

inline constexpr std::size_t SHEET_REVIEW_LOG_LIMIT = 200;
// The MIDI writer stores a tempo as whole microseconds per quarter in 24 bits.
inline constexpr double SHEET_REVIEW_MIN_BPM = 3.58;
inline constexpr double SHEET_REVIEW_MAX_BPM = 60'000'000.0;

struct ManagerPanelLayout {
    Rect header;
    int tabs_y = 105;
    int toolbar_y = 149;
    int content_y = 191;
    Rect status;
    Rect left;
    Rect right;
    std::optional<Rect> navigation;
};
ManagerPanelLayout review_manager_panel_geometry(int window_width, int window_height, const std::string& active_tab,
                                                 bool status_panel_open);

// The size a resize request gives.
std::pair<int, int> review_manager_window_size(int width, int height);

// The eight fonts of the window.
struct ManagerFonts {
    Font score_title{"Arial", 18};
    Font button{"Arial", 15};
    Font small{"Arial", 15};
    Font tiny{"Arial", 13};
    Font panel_title{"Arial", 20, true};
    Font heading{"Arial", 25, true};
    Font caption{"Arial", 14};
    Font detail{"Arial", 17};
};

// The name cut from its end until it fits with "..." appended (once); empty when not even "..."
// fits.
std::string fit_text_with_ellipsis(const Font& font, const std::string& text, int width);
// A value's lines in the details panel: words cut into pieces of at most 42 characters, joined
// into lines no wider than `width`.
std::vector<std::string> wrap_detail_value(const Font& font, const std::string& value, int width);
// "12:34:56" of the local time now.
std::string local_time_stamp();
// A file's name as the window shows it (bytes that are no UTF-8 shown as replacement characters).
std::string shown_file_name(const std::string& path);

using ManagerEventSink = std::function<void(const WindowMessage&)>;

// The question asked before an unsaved edit would be dropped, and its two buttons, centred in a
// window of that size.
struct DiscardQuestionLayout {
    Rect box;
    Rect discard;
    Rect keep;
};
DiscardQuestionLayout review_discard_question_layout(int window_width, int window_height);
inline constexpr const char* DISCARD_EDIT_LABEL = "Discard Edit";
inline constexpr const char* KEEP_EDIT_LABEL = "Keep Editing";

struct StatusEntry {
    std::string stamp;
    std::string message;
};

// A project's scores made ready for the window: the slow part of opening one, which any thread
// may do (prepare_review_project).
struct PreparedReviewProject {
    ArvolinScore score;
    ArvolinScore original_score;
    std::map<std::int64_t, ScoreNote> original_notes;
};
// The edited score prepared (the empty score for none or one that does not prepare), the original
// (else the edited one) and its notes by id. `progress` hears fractions of the work done.
PreparedReviewProject prepare_review_project(const ScoreJson& score_data, const ScoreJson& original_score_data,
                                             const std::function<void(double)>& progress = {});

// Work that a command waits for, as the progress display shows it.
struct ManagerWork {
    std::string message;
    std::optional<double> progress;
    bool operator==(const ManagerWork&) const = default;
};

// Work of the window that grows with its score (saving it, encoding it for a message), run by
// run_work; what it returns runs on the window's thread afterwards (none: nothing).
using ManagerJob = std::function<std::function<void()>()>;

class ManagerWindowApp {
public:
    // The fonts belong to the window toolkit's session: dropped before it ends.
    void release_fonts() { fonts_.reset(); }
    ManagerWindowApp(const ManagerStartup& startup, ManagerEventSink sink);

    // ---- shell ----
    void record_status(const std::string& message);
    void set_operation(const std::string& message, std::optional<double> progress = std::nullopt, bool active = true);
    void load_project_payload(const ManagerProjectPayload& payload);
    // The same with the scores made ready already; `ready` is left holding the project it replaced.
    void load_project_payload(const ManagerProjectPayload& payload, PreparedReviewProject& ready);
    // One command; false for "close" (the intake stops there).
    bool apply_command(const ManagerCommand& command);
    // The same, taking what the command holds: what it replaces is left in `command` and `ready`,
    // so that it may be freed elsewhere. A "load_project" takes its scores from `ready` when they
    // were made ready already.
    bool take_command(ManagerCommand& command, std::optional<PreparedReviewProject>& ready);
    // While a command waits for work on another thread: that work in the progress display and the
    // status line; with none, the display shows again what it showed before.
    void show_work(const std::optional<ManagerWork>& work);
    void resize(int width, int height);
    std::string status_transcript() const;
    // The whole exit sequence but the window: "preview_stop", the save with MIDI, "closed".
    void exit_sequence();

    // Where work runs. Unset (tests): at once, its continuation right after. The window's
    // process runs it off the window's thread once the frame is done, holding input and commands
    // meanwhile and showing `shown` in the progress display; the job reads the score while the
    // window only draws it.
    std::function<void(const ManagerWork& shown, ManagerJob job)> work_runner;
    // Called inside a job with a large event: gives what hands it over on the window's thread
    // (the window's process encodes it there and then). Unset: the event is sent as it is.
    std::function<std::function<void()>(WindowMessage event)> prepare_event;
    void run_work(const ManagerWork& shown, ManagerJob job);
    // The save of save_state as work; `saved` runs after a save that succeeded.
    void save_in_background(bool with_midi, std::function<void()> saved = {});

    // ---- score tab ----
    ScoreNote* note_by_id(std::int64_t id);
    void load_note_fields(const ScoreNote* note);
    std::optional<ScoreNote> current_note_values() const;
    std::optional<int> staff_from_click_y(double y) const;
    std::int64_t score_view_tick_from_x(double x) const;
    void select_note(std::int64_t id);  // as a click on its head
    void add_note_at_staff_click(double x, double y, int staff);
    void apply_note_update();
    void play_selected_note();
    void revert_selected();
    void delete_selected();
    void reset_all();
    // Brings back the edited score as it stood before the last reset and saves it.
    void undo_reset();
    void apply_tempo();
    void apply_and_load();
    bool save_state(bool with_midi);
    // Writes a score as json_safe_score gives it (the score file, the MIDI file, the manifest's
    // counts).
    bool save_copy(const ArvolinScore& copy, bool with_midi);
    // The project's files that a save writes, as they stand now.
    struct SavedFiles {
        std::string score, midi, manifest;
        std::string reset_copy;  // a reset's copy of the edits, written before them (empty: none)
    };
    SavedFiles saved_files() const { return {score_filename, midi_filename, manifest_filename, {}}; }
    // save_copy's writing alone, on any thread: the failure's text, empty on success.
    static std::string write_saved_files(const ArvolinScore& copy, const SavedFiles& files, bool with_midi);
    // A save's failure as the window reports it.
    void save_failed(const std::string& error);
    // While the edit on screen is unsaved (its last save failed), what would drop it asks first.
    struct DiscardQuestion {
        enum class Action { open_sheet, import_sheet, open_row, close };
        Action action = Action::close;
        std::string manifest;  // the row's project, for open_row
        std::string text;
    };
    // True when it asked (the action waits for the answer), false when nothing is unsaved.
    bool ask_before_discarding(DiscardQuestion::Action action, const std::string& manifest = {});
    // "Discard Edit" carries the action out, "Keep Editing" drops it; true when the window is to close.
    bool answer_discard_question(bool discard);
    void stop_preview(const std::string& message = "Preview stopped.");
    void rebuild_runtime();
    void tempo_field_from_score();
    void show_new_score();
    // Drag of the selected note to height y (as a mouse motion), and its release.
    void drag_to(double y);
    void release_drag();

    // ---- navigation ----
    void preview();
    void pause();
    void prev_measure();
    void next_measure();
    void step_beats(double beats);
    void zoom_out();
    void zoom_reset();
    void zoom_in();
    void seek_to_x(double x);
    std::string zoom_label() const;

    // ---- library ----
    void request_import();
    void request_open();
    void request_refresh_library();
    void open_library_row(int index);   // the row's "Open" button
    void press_library_row(int index, bool double_click);

    // ---- frame ----
    // Handles the frame's events and draws it; false once the window should end.
    bool frame(Picture& surface, const std::vector<SDL_Event>& events, SDL_Point pointer);
    // What makes frames change without an event or command: the moving progress block and a
    // focused field's caret.
    void request_frames(FrameGate& gate) const;
    // A resize the frame asked for, taken once.
    std::optional<std::pair<int, int>> take_resize_request();

    ManagerPanelLayout layout() const;
    Rect score_panel() const { return layout().left; }
    // The staves where the score view draws them, in one place through the score.
    ReviewVerticalGeometry score_staves() const;

    // State (read by tests and by the frame).
    ArvolinScore score;
    ArvolinScore original_score;
    std::map<std::int64_t, ScoreNote> original_notes;
    // The edited score as it stood before a reset, kept (and offered as "Undo Reset") until the
    // next edit or project; its file is the project's reset_undo_score_path.
    std::optional<ArvolinScore> score_before_reset;
    // The edit on screen is not in the project's files: its last save failed.
    bool edit_unsaved = false;
    std::optional<DiscardQuestion> discard_question;
    std::string source_filename, midi_filename, score_filename, original_score_filename, manifest_filename;
    bool project_loaded = false;
    std::int64_t max_tick = 0;
    // How far the score's heads reach above and below the staves, measured with max_tick.
    ReviewStaffReach score_reach;

    std::vector<SheetLibraryEntry> library_entries;
    int selected_library = -1;
    int library_details_scroll = 0;
    int library_details_max_scroll = 0;

    int width = SHEET_MUSIC_MANAGER_WINDOW.width;
    int height = SHEET_MUSIC_MANAGER_WINDOW.height;
    std::string active_tab = "library";

    std::string status_message;
    std::vector<StatusEntry> status_history;  // added to by record_status only
    int status_scroll = 0;
    bool status_panel_open = true;
    bool status_focused = false;

    bool operation_active = false;
    std::string operation_message;
    std::optional<double> operation_progress;

    std::optional<std::int64_t> selected_note_id;
    std::optional<std::int64_t> dragging_note_id;
    bool dragging_note_changed = false;
    std::vector<ReviewHitRegion> hit_regions;
    int inspector_scroll = 0;
    int inspector_max_scroll = 0;
    double view_tick = 0.0;
    double score_zoom = 1.0;
    bool show_note_durations = false;
    bool preview_playing = false;

    // The inspector's controls (table order; the tempo field last).
    ArvolinTextField note_name_field{{0, 0, 120, 30}};
    ArvolinTextField pitch_field{{0, 0, 120, 30}, "", true};
    ArvolinTextField start_field{{0, 0, 120, 30}, "", true};
    ArvolinTextField end_field{{0, 0, 120, 30}, "", true};
    ArvolinTextField velocity_field{{0, 0, 120, 30}, "", true};
    ArvolinDropdown staff_field;
    ArvolinDropdown voice_field;
    ArvolinDropdown type_field;
    ArvolinDropdown dots_field;
    ArvolinTextField tempo_field{{0, 0, 120, 30}, "", true};

private:
    void send(const WindowMessage& message);
    // Inside a job: what sends `event` on the window's thread (see prepare_event).
    std::function<void()> handover(WindowMessage event);
    void draw_header(Picture& surface, SDL_Point pointer);
    void draw_progress(Picture& surface);
    void draw_status_panel(Picture& surface, SDL_Point pointer);
    void draw_library(Picture& surface, const std::vector<SDL_Event>& events, SDL_Point pointer);
    void draw_inspector(Picture& surface, const std::vector<SDL_Event>& events, SDL_Point pointer);
    void draw_navigation(Picture& surface, const std::vector<SDL_Event>& events, SDL_Point pointer);
    void copy_log(bool report_failure);
    void draw_discard_question(Picture& surface, SDL_Point pointer);
    void note_save_outcome(const SavedFiles& files, bool saved);

    ManagerEventSink sink_;
    DoubleClickGuard click_guard_;
    std::unique_ptr<ManagerFonts> fonts_;
    std::optional<std::pair<int, int>> resize_request_;
    Picture header_icon_;
    bool log_scroll_to_end_ = false;
    // The progress display as it stood before show_work took it.
    std::optional<std::pair<bool, ManagerWork>> before_work_;
    // Jobs given to work_runner whose continuation has not run, and the main window's last
    // preview status that came meanwhile (logged after them).
    int jobs_running_ = 0;
    std::optional<std::string> held_preview_status_;
    // The status panel's wrapped lines, kept while no entry is added and the width and font stay.
    std::uint64_t status_revision_ = 0;
    std::vector<std::string> status_lines_;
    std::uint64_t status_lines_revision_ = ~std::uint64_t{0};
    int status_lines_wrap_ = -1;
    std::uint64_t status_lines_font_ = 0;
};

}  // namespace arvolin
