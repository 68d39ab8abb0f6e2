/*
 * Keeps the state of a sheet review window and carries out what the user and the main process ask
 * of it. Commands come in through take_command, user actions call the editing, navigation and
 * library methods, and messages leave through the sink. Edits change the shared score directly,
 * call rebuild_runtime to refresh what is derived from it, then hand a job to run_work, which
 * writes the files and returns a follow-up that reports the outcome. Whatever replaces the whole
 * score goes through show_new_score, since selection, fields and layout belong to one particular
 * score. Note pointers, layout values and the held preview message rely on that order of steps.
 */
#include "sheet/manager/manager_window_app.h"
#include "engine/json_document.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>

#include "engine/atomic_file.h"
#include "engine/path_names.h"
#include "engine/pitch.h"
#include "engine/text.h"
#include "render/staff.h"
#include "sheet/score_midi.h"
#include "sheet/sheet_project.h"

namespace arvolin {

namespace fs = std::filesystem;

namespace {

// A number field read as a decimal number; none for anything else.
std::optional<double> field_number(const std::string& text) {
    // The text is trimmed first, so blanks around a number do not make it invalid. Callers treat
    // an empty result as a refusal of the whole input, not as zero.
    double value = 0.0;
    const std::string clean(ascii_trimmed(text, LINE_BLANKS));
    if (!safe_number(std::string_view(clean), &value)) return std::nullopt;
    return value;
}

// The last resort of prepared(): a score to which no notes are added, with one tempo of 120 at
// tick 0, so the tempo field and the tick arithmetic have something to work with.
ArvolinScore empty_review_score() {
    ArvolinScore score;
    score.ticks_per_beat = 480;
    ScoreTempoEvent tempo;
    tempo.bpm = 120.0;
    tempo.source = "fallback";
    tempo.tick = 0;
    tempo.has_metronome_keys = false;
    score.tempo_events.push_back(tempo);
    return score;
}

// Tries the document, then the fallback, then the empty score, so callers get a usable score even
// when both documents are null or cannot be prepared. Passing nullptr as the fallback makes a null
// document, which the loop skips.
ArvolinScore prepared(const ScoreJson& document, const ScoreJson& fallback) {
    for (const ScoreJson* candidate : {&document, &fallback}) {
        if (candidate->is_null()) continue;
        try {
            return review_prepare_score(*candidate);
        } catch (const std::exception&) {
            // an unusable document counts as none
        }
    }
    return review_prepare_score(empty_review_score());
}

// Why a save failed, in the words of the status line.
std::string save_failure_text(const std::exception& error, const std::string& score_file) {
    // The missing folder is tested before the error itself, because it explains the failure better
    // than the error's own text. A bare file name has an empty parent path, which is_directory
    // would call missing, so that case is let through.
    const fs::path folder = fs::path(score_file).parent_path();
    std::error_code ignored;
    // A project folder renamed or removed while open is never made again by a save.
    if (!folder.empty() && !fs::is_directory(folder, ignored)) {
        return "the folder " + valid_utf8_text(folder.string()) +
               " no longer exists (moved or removed); the edit stays here but was not saved.";
    }
    if (!read_only_error(error)) return plain_error_text(error);
    return "the folder " + valid_utf8_text(folder.string()) + " is read-only.";
}

// The name the score view shows for the note ("Db4" for a D flat, not "C#4").
std::string spelled_name(const ScoreNote& note) { return review_spelling_name(review_note_spelling(note)); }

}  // namespace

// Sizes below the window's minimum are raised first, so the panels are laid out for at least that
// size. At width 1180 the inspector's share is 289, raised to 370; the left column gets 1180 - 370
// - 55 = 755, the right one starts at 20 + 755 + 10 = 785 and takes the remaining 375 up to the
// margin of 20.
ManagerPanelLayout review_manager_panel_geometry(int window_width, int window_height, const std::string& active_tab,
                                                 bool status_panel_open) {
    ManagerPanelLayout l;
    const int width = std::max(SHEET_MUSIC_MANAGER_WINDOW.min_width, window_width);
    const int height = std::max(SHEET_MUSIC_MANAGER_WINDOW.min_height, window_height);
    l.header = {18, 17, width - 36, 72};
    // An open status panel takes 16 percent of the height within 118 to 165: height 720 gives 115
    // and so 118, height 980 gives 156. A closed one is a strip of 36.
    const int status_height =
        status_panel_open ? std::min(165, std::max(118, static_cast<int>(height * 0.16))) : 36;
    l.status = {20, height - 18 - status_height, width - 40, status_height};
    // The centre fills what is left between content_y and the status panel less a gap of 8, so
    // opening the status panel shrinks both columns.
    const int centre_height = std::max(1, l.status.y - 8 - l.content_y);
    const int inspector_width = std::max(370, std::min(410, static_cast<int>(width * 0.245)));
    const int left_width = std::max(650, width - inspector_width - 55);
    const int right_x = 20 + left_width + 10;
    const int right_width = std::max(1, width - 20 - right_x);
    const bool score_tab = active_tab == "score";
    // The score tab gives up 78 + 8 = 86 of the left column for the navigation strip and its gap.
    // The strip's lower edge therefore meets the lower edge of the right column.
    const int navigation_height = score_tab ? 78 : 0;
    const int left_height = score_tab ? centre_height - (navigation_height + 8) : centre_height;
    l.left = {20, l.content_y, left_width, std::max(1, left_height)};
    l.right = {right_x, l.content_y, right_width, centre_height};
    if (score_tab) l.navigation = Rect{20, l.content_y + left_height + 8, left_width, 78};
    return l;
}

// Applies the same minimum as review_manager_panel_geometry, so the size stored by resize() and
// the size used for the layout agree.
std::pair<int, int> review_manager_window_size(int width, int height) {
    return {std::max(SHEET_MUSIC_MANAGER_WINDOW.min_width, width),
            std::max(SHEET_MUSIC_MANAGER_WINDOW.min_height, height)};
}

// A file name on disk may hold bytes that are not UTF-8, so it passes through valid_utf8_text
// before it is shown. An empty path gives empty text.
std::string shown_file_name(const std::string& path) {
    if (path.empty()) return "";
    return valid_utf8_text(fs::path(path).filename().string());
}

// The stamp needs eight characters and a terminating zero, which fit the 16 bytes. localtime_r
// fills the caller's own struct instead of the static one that localtime shares.
std::string local_time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
    return buffer;
}

// The scores are prepared before anything that reads them: the tempo field, max_tick and the staff
// reach all come from score at the end. The first entries of the dropdown pairs are labels, the
// second ones the values that load_note_fields sets and current_note_values reads.
ManagerWindowApp::ManagerWindowApp(const ManagerStartup& startup, ManagerEventSink sink)
    : staff_field({0, 0, 120, 30}, {{"Treble", "1"}, {"Bass", "2"}}, "1"),
      voice_field({0, 0, 120, 30},
                  {{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}, {"5", "5"}, {"6", "6"}, {"7", "7"}, {"8", "8"}},
                  "1"),
      type_field({0, 0, 120, 30},
                 {{"Whole", "whole"}, {"Half", "half"}, {"Quarter", "quarter"}, {"Eighth", "eighth"},
                  {"16th", "16th"}, {"32nd", "32nd"}, {"64th", "64th"}},
                 "quarter"),
      dots_field({0, 0, 120, 30}, {{"None", "0"}, {"1 Dot", "1"}, {"2 Dots", "2"}}, "0"),
      sink_(std::move(sink)) {
    score = prepared(startup.edited_score, nullptr);
    // Without a usable original, the edited document stands in for it, so reset and revert then
    // lead back to the score as it was when the window started.
    original_score = prepared(startup.original_score, startup.edited_score);
    // The index by id is what revert_selected looks in. If two notes shared an id, the later one
    // would win.
    for (const ScoreNote& note : original_score.notes) original_notes[note.note_id] = note;
    source_filename = startup.source_filename;
    midi_filename = startup.midi_filename;
    score_filename = startup.score_filename;
    original_score_filename = startup.original_score_filename;
    manifest_filename = startup.manifest_filename;
    // Any one of these three paths counts as an open project. Saving asks for more: it also needs
    // a score path.
    project_loaded = !manifest_filename.empty() || !score_filename.empty() || !source_filename.empty();
    active_tab = project_loaded ? "score" : "library";
    library_entries = startup.library_entries;
    // -1 stands for no selected row; otherwise the first row is selected.
    selected_library = library_entries.empty() ? -1 : 0;
    record_status(project_loaded ? "Review recognized notes and tempo, then Apply & Load when ready."
                                 : "Import a new sheet or open a processed sheet project.");
    tempo_field_from_score();
    rebuild_runtime();
}

// The tempo field always shows the open score's first tempo, so "Apply Tempo" never carries a
// value over from another project.
void ManagerWindowApp::tempo_field_from_score() {
    // A score without tempo events shows 120, the same tempo that empty_review_score sets.
    tempo_field.set(decimal_text(score.tempo_events.empty() ? 120.0 : score.tempo_events.front().bpm, 2));
}

void ManagerWindowApp::send(const WindowMessage& message) {
    // Without a sink, messages are dropped silently and the window's own state still changes as
    // usual.
    if (sink_) sink_(message);
}

// ---- shell ----------------------------------------------------------------------------------------

void ManagerWindowApp::record_status(const std::string& message) {
    // Blank text changes nothing, not even the status line. Text equal to the newest log line
    // updates the status line but adds no line; only the newest is compared, so A, B, A gives
    // three lines.
    const std::string text(ascii_trimmed(message, LINE_BLANKS));
    if (text.empty()) return;
    status_message = text;
    if (!status_history.empty() && status_history.back().message == text) return;
    status_history.push_back({local_time_stamp(), text});
    ++status_revision_;
    // The oldest lines go first, as many as exceed the limit, so the newest line is kept.
    if (status_history.size() > SHEET_REVIEW_LOG_LIMIT) {
        status_history.erase(status_history.begin(),
                             status_history.begin() + static_cast<long>(status_history.size() - SHEET_REVIEW_LOG_LIMIT));
    }
    log_scroll_to_end_ = true;
}

// The message goes to the progress display and to the log, so a method that calls this at several
// stages leaves one log line per distinct stage.
void ManagerWindowApp::set_operation(const std::string& message, std::optional<double> progress, bool active) {
    operation_active = active;
    operation_message = message;
    operation_progress = progress;
    record_status(message);
}

// Must follow a change to the notes or a replaced score. max_tick bounds view_tick in navigation,
// and score_reach feeds score_staves(), so stale values would put clicks and drags on the wrong
// staff position.
void ManagerWindowApp::rebuild_runtime() {
    max_tick = review_score_extent(score);
    score_reach = review_staff_reach(score);
}

PreparedReviewProject prepare_review_project(const ScoreJson& score_data, const ScoreJson& original_score_data,
                                             const std::function<void(double)>& progress) {
    PreparedReviewProject ready;
    ready.score = prepared(score_data, nullptr);
    if (progress) progress(0.5);
    ready.original_score = prepared(original_score_data, score_data);
    if (progress) progress(0.8);
    for (const ScoreNote& note : ready.original_score.notes) ready.original_notes[note.note_id] = note;
    return ready;
}

// Prepares the scores on the calling thread, for callers that have no prepared project at hand.
void ManagerWindowApp::load_project_payload(const ManagerProjectPayload& payload) {
    PreparedReviewProject ready = prepare_review_project(payload.score_data, payload.original_score_data);
    load_project_payload(payload, ready);
}

// The new scores are swapped in, so the old ones end up in ready and are freed wherever the caller
// lets go of it. The preview is stopped first, because it plays the score that is about to be
// replaced.
void ManagerWindowApp::load_project_payload(const ManagerProjectPayload& payload, PreparedReviewProject& ready) {
    stop_preview("");
    std::swap(score, ready.score);
    std::swap(original_score, ready.original_score);
    std::swap(original_notes, ready.original_notes);
    // The window itself can be passed as the start-up record, since the template needs no more
    // than the five path names.
    set_startup_paths(*this, payload);
    project_loaded = true;
    // What belonged to the previous project is dropped here: its unsaved mark, a pending question
    // that names its folder, and the edits kept for undoing a reset. Left in place, an undo would
    // put the old project's notes into the new one.
    edit_unsaved = false;
    discard_question.reset();
    score_before_reset.reset();
    view_tick = 0.0;
    // Has to come after the swaps, since it reads the new score for the tempo field and the
    // layout.
    show_new_score();
    active_tab = "score";
    const std::string file = !source_filename.empty() ? shown_file_name(source_filename) : shown_file_name(score_filename);
    // Set without a log line, because take_command logs either the command's own message or this
    // one.
    status_message = "Loaded " + file + " for review.";
}

// take_command swaps lists out of the command it gets, so a caller's const command is copied
// first. The empty project makes take_command prepare the scores itself.
bool ManagerWindowApp::apply_command(const ManagerCommand& command) {
    ManagerCommand copy = command;
    std::optional<PreparedReviewProject> none;
    return take_command(copy, none);
}

// Returns false for close alone, which tells the caller to end the window; a kind without a branch
// here is ignored and returns true. The command is used up: after library_entries it holds the
// previous list.
bool ManagerWindowApp::take_command(ManagerCommand& command, std::optional<PreparedReviewProject>& ready) {
    const ManagerMessage kind = command.kind;
    if (kind == ManagerMessage::close) return false;
    if (kind == ManagerMessage::library_entries) {
        library_entries.swap(command.entries);
        selected_library = library_entries.empty() ? -1 : 0;
    } else if (kind == ManagerMessage::manager_status) {
        record_status(command.message);
    } else if (kind == ManagerMessage::progress_status) {
        // The display takes the values as they come, so an empty message clears the shown text
        // while the log stays as it was.
        operation_active = command.active;
        operation_message = command.message;
        operation_progress = command.progress;
        if (!command.message.empty()) record_status(command.message);
    } else if (kind == ManagerMessage::load_project) {
        if (command.library_entries) library_entries.swap(*command.library_entries);
        // Prepares the scores here only if the caller has not already done so.
        if (!ready) ready = prepare_review_project(command.project.score_data, command.project.original_score_data);
        load_project_payload(command.project, *ready);
        record_status(command.message.empty() ? status_message : command.message);
    } else if (kind == ManagerMessage::preview_position) {
        // std::clamp returns NaN unchanged, so a tick that is not finite becomes 0 first. A
        // position report also counts as a sign that the preview is playing.
        const double tick = std::isfinite(command.tick) ? command.tick : 0.0;
        view_tick = std::clamp(tick, 0.0, static_cast<double>(max_tick));
        preview_playing = true;
    } else if (kind == ManagerMessage::preview_finished) {
        preview_playing = false;
        status_message = "Preview finished.";
    } else if (kind == ManagerMessage::preview_status) {
        preview_playing = command.playing;
        // The answer to an edit's "preview_stop" is logged after the edit's own message, which
        // comes once its save is done.
        if (!command.message.empty()) {
            // While a job is running the message is held, and a later one replaces it. The
            // follow-up of the last job in run_work logs it.
            if (jobs_running_ > 0) {
                held_preview_status_ = command.message;
            } else {
                record_status(command.message);
            }
        }
    }
    return true;
}

// A work item covers whatever operation was shown, and an empty one brings that operation back.
// The state is stored just once, before the first item, so that a second item does not store the
// first as the state to return to.
void ManagerWindowApp::show_work(const std::optional<ManagerWork>& work) {
    if (!work) {
        if (!before_work_) return;
        operation_active = before_work_->first;
        operation_message = before_work_->second.message;
        operation_progress = before_work_->second.progress;
        before_work_.reset();
        return;
    }
    if (!before_work_) before_work_.emplace(operation_active, ManagerWork{operation_message, operation_progress});
    set_operation(work->message, work->progress);
}

// The raised size is both stored and queued as a request, so a window dragged below the minimum
// can be set back to it.
void ManagerWindowApp::resize(int w, int h) {
    const auto [nw, nh] = review_manager_window_size(w, h);
    width = nw;
    height = nh;
    resize_request_ = std::make_pair(nw, nh);
}

// Reading clears the request, so each one is handed out once. Several resizes before a read leave
// only the last size.
std::optional<std::pair<int, int>> ManagerWindowApp::take_resize_request() {
    auto request = resize_request_;
    resize_request_.reset();
    return request;
}

// Stamp and message are two blanks apart, and line breaks stand between entries only, so the text
// ends without one and an empty log gives empty text.
std::string ManagerWindowApp::status_transcript() const {
    std::string out;
    for (std::size_t i = 0; i < status_history.size(); ++i) {
        if (i) out += "\n";
        out += status_history[i].stamp + "  " + status_history[i].message;
    }
    return out;
}

// The save runs directly, not through run_work, so the files are written or the failure is logged
// before the closed message goes out. It includes the MIDI file, which the edits along the way
// leave unwritten.
void ManagerWindowApp::exit_sequence() {
    send(preview_stop_event());
    if (project_loaded) save_state(true);
    send(closed_event());
}

ManagerPanelLayout ManagerWindowApp::layout() const {
    return review_manager_panel_geometry(width, height, active_tab, status_panel_open);
}

// ---- score tab: editing -----------------------------------------------------------------------------

ScoreNote* ManagerWindowApp::note_by_id(std::int64_t id) {
    // The pointer leads into score.notes, so adding, erasing or sorting notes, or replacing the
    // score, makes it invalid. Code that must find the note again later keeps the id and asks
    // anew.
    for (ScoreNote& note : score.notes) {
        if (note.note_id == id) return &note;
    }
    return nullptr;
}

void ManagerWindowApp::load_note_fields(const ScoreNote* note) {
    // Null empties every field, which makes current_note_values fail on the missing numbers until
    // a note is selected again.
    if (note == nullptr) {
        for (ArvolinTextField* field : {&note_name_field, &pitch_field, &start_field, &end_field, &velocity_field}) {
            field->set("");
        }
        for (ArvolinDropdown* field : {&staff_field, &voice_field, &type_field, &dots_field}) field->set("");
        return;
    }
    note_name_field.set(spelled_name(*note));
    pitch_field.set(std::to_string(note->note));
    start_field.set(std::to_string(note->start_tick));
    end_field.set(std::to_string(note->end_tick));
    velocity_field.set(std::to_string(note->velocity));
    staff_field.set(std::to_string(note->staff));
    voice_field.set(note->voice);
    // A note without a notated type is shown as a quarter, the same default that
    // current_note_values uses for an empty field.
    const std::string type = note->notated_type.value_or("");
    type_field.set(type.empty() ? "quarter" : type);
    dots_field.set(std::to_string(note->dot_count));
}

// Reads the panel into a separate note and leaves the score alone; one unreadable number refuses
// the whole set. Things the panel has no field for, such as the id, ties and beams, stay at their
// defaults, so callers copy single values out instead of storing the result as a note.
std::optional<ScoreNote> ManagerWindowApp::current_note_values() const {
    ScoreNote values;
    const ScoreNote* selected = nullptr;
    if (selected_note_id) {
        for (const ScoreNote& note : score.notes) {
            if (note.note_id == *selected_note_id) selected = &note;
        }
    }
    const std::string name(ascii_trimmed(note_name_field.value, LINE_BLANKS));
    int pitch = 0;
    std::optional<PitchSpelling> typed;
    // Name and pitch can disagree, and the one the user changed should count. A name that differs
    // from the selected note's, letter case aside, wins over the pitch field; an unchanged name
    // leaves the decision to the pitch field. With the name left alone and 62 typed as the pitch,
    // 62 is taken.
    if (!name.empty() && (selected == nullptr || ascii_lower(name) != ascii_lower(spelled_name(*selected)))) {
        try {
            pitch = review_midi_from_note_name(name);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        typed = review_spelling_from_note_name(name);
    } else {
        const auto number = field_number(pitch_field.value);
        if (!number) return std::nullopt;
        // Converting a double that does not fit an int is undefined, so the value is limited
        // before the cast and brought into 0 to 127 afterwards: 300 becomes 128 and then 127, -5
        // becomes -1 and then 0, and 60.9 becomes 60.
        pitch = static_cast<int>(std::clamp(std::trunc(*number), -1.0, 128.0));
    }
    values.note = std::clamp(pitch, 0, 127);
    const auto start = field_number(start_field.value);
    const auto end = field_number(end_field.value);
    const auto velocity = field_number(velocity_field.value);
    if (!start || !end || !velocity) return std::nullopt;
    const double limit = static_cast<double>(SAFE_INT_LIMIT);
    // This must be set before the spelling below is worked out, because the key is looked up at
    // this tick. The limit also keeps the cast within range; a start of -20 becomes 0.
    values.start_tick = static_cast<std::int64_t>(std::clamp(std::trunc(*start), 0.0, limit));
    // A typed name keeps its spelling, an unchanged pitch the note's own; a new MIDI number is
    // spelled by the key in force where the note starts.
    PitchSpelling spelling = review_pitch_spelling_for_key(values.note, review_key_fifths_at(score, values.start_tick));
    if (typed) spelling = *typed;
    else if (selected != nullptr && selected->note == values.note) spelling = review_note_spelling(*selected);
    values.step = spelling.step;
    values.alter = spelling.alter;
    values.octave = spelling.octave;
    // The end is limited by itself here and may still lie before the start; apply_note_update puts
    // the two in order.
    values.end_tick = static_cast<std::int64_t>(std::clamp(std::trunc(*end), 1.0, limit));
    values.velocity = static_cast<int>(std::clamp(std::trunc(*velocity), 1.0, 127.0));
    // An empty staff field counts as staff 1, but other text that is not a number refuses the
    // whole set.
    const auto staff = field_number(staff_field.value.empty() ? "1" : staff_field.value);
    if (!staff) return std::nullopt;
    values.staff = static_cast<std::int64_t>(std::clamp(std::trunc(*staff), 1.0, 1e6));
    values.voice = voice_field.value.empty() ? "1" : voice_field.value;
    const std::string type = ascii_lower(ascii_trimmed(type_field.value, LINE_BLANKS));
    values.notated_type = type.empty() ? "quarter" : type;
    const auto dots = field_number(dots_field.value.empty() ? "0" : dots_field.value);
    if (!dots) return std::nullopt;
    values.dot_count = static_cast<std::int64_t>(std::clamp(std::trunc(*dots), 0.0, 1e6));
    return values;
}

std::optional<int> ManagerWindowApp::staff_from_click_y(double y) const {
    return review_staff_from_click_y(y, score_staves());
}

// Clicking, dragging and inserting share this geometry, so they agree on where the staves lie. It
// depends on score_reach, which rebuild_runtime keeps up to date.
ReviewVerticalGeometry ManagerWindowApp::score_staves() const {
    return review_vertical_geometry(score_panel(), score_reach);
}

// The result depends on the current scroll position and zoom, so the same x means another tick
// once the view has moved.
std::int64_t ManagerWindowApp::score_view_tick_from_x(double x) const {
    return review_tick_from_x(score, view_tick, score_zoom, x, score_panel());
}

// A press both selects and starts a drag; release_drag ends it and saves nothing unless the pitch
// changed. An unknown id leaves the present selection alone.
void ManagerWindowApp::select_note(std::int64_t id) {
    ScoreNote* note = note_by_id(id);
    if (note == nullptr) return;
    selected_note_id = id;
    load_note_fields(note);
    dragging_note_id = id;
    dragging_note_changed = false;
    record_status("Dragging " + spelled_name(*note) + ". Move vertically to change pitch.");
}

// Changes the note in the score while the mouse moves, but leaves the layout rebuild and the save
// to release_drag, so a long drag causes one save.
void ManagerWindowApp::drag_to(double y) {
    if (!dragging_note_id) return;
    ScoreNote* note = note_by_id(*dragging_note_id);
    if (note == nullptr) return;
    const PitchSpelling spelling = review_spelling_from_drag_y(*note, review_drawn_staff(score, *note), y, score_staves());
    // Seven letter steps make an octave, so octave and letter combine into one staff position:
    // octave 4 contributes 28 and the letter's index is added. The alteration then turns that
    // position into a MIDI pitch.
    const int pitch = review_midi_from_staff_diatonic(7LL * spelling.octave + review_step_index(spelling.step),
                                                      spelling.alter);
    // Small movements within the same pitch end here, so they neither mark the note as changed nor
    // cause a save on release.
    if (pitch == note->note) return;
    note->note = pitch;
    // The head goes to the line it was dragged to with its sign kept: a flat stays a flat.
    review_spell_note_as(*note, spelling, review_key_fifths_at(score, note->start_tick));
    note_name_field.set(spelled_name(*note));
    pitch_field.set(std::to_string(pitch));
    review_refresh_note_measure_metadata(score, *note);
    dragging_note_changed = true;
    // Written to the status line directly, as a log line for every pitch passed would fill the
    // history.
    status_message = "Moving note to " + spelled_name(*note) + ". Release to save.";
}

// The id and the changed flag are copied before the drag state is cleared, since the rest of the
// method and the save still need them.
void ManagerWindowApp::release_drag() {
    if (!dragging_note_id) return;
    const std::int64_t id = *dragging_note_id;
    const bool changed = dragging_note_changed;
    dragging_note_id.reset();
    dragging_note_changed = false;
    if (!changed) return;
    rebuild_runtime();
    // The follow-up holds the id instead of a pointer, because the note may have moved or been
    // deleted by the time the save is done; a note that is gone gets no message.
    save_in_background(false, [this, id] {
        if (const ScoreNote* note = note_by_id(id)) {
            record_status("Moved note to " + spelled_name(*note) + " and saved the score.");
        }
    });
}

// Places a quarter note of one beat at the clicked tick: with 480 ticks per beat, a click at tick
// 960 gives 960 to 1440. Part, voice and similar details come from a template note, while
// position, pitch and notation are set anew.
void ManagerWindowApp::add_note_at_staff_click(double x, double y, int staff) {
    const std::int64_t tpb = score_ticks_per_beat(score);
    const std::int64_t start = score_view_tick_from_x(x);
    // The note joins a part drawn on the staff clicked; only a staff that shows no note takes
    // the selected or first note's part with the staff's own number.
    ScoreNote template_note;
    const ScoreNote* drawn_there = review_insert_template(score, staff, start, selected_note_id);
    if (drawn_there != nullptr) {
        template_note = *drawn_there;
    } else {
        if (selected_note_id && note_by_id(*selected_note_id)) {
            template_note = *note_by_id(*selected_note_id);
        } else if (!score.notes.empty()) {
            template_note = score.notes.front();
        }
        // This template may come from another staff, so its clef is dropped along with its staff
        // number.
        template_note.staff = staff;
        template_note.clef.reset();
    }
    // The head goes on the line or space clicked, altered as the key signature alters its letter;
    // the selected note's own sign would move it a step away.
    const std::int64_t fifths = review_key_fifths_at(score, start);
    const PitchSpelling spelling = review_spelling_at_click(staff, y, score_staves(), fifths);
    const int pitch = review_midi_from_staff_diatonic(7LL * spelling.octave + review_step_index(spelling.step),
                                                      spelling.alter);
    std::int64_t id = 0;
    for (const ScoreNote& note : score.notes) id = std::max(id, note.note_id);
    ScoreNote note = template_note;
    // One above the highest id in the score keeps ids distinct: 3, 7 and 5 lead to 8, and an empty
    // score starts at 1.
    note.note_id = id + 1;
    note.note = pitch;
    // Drawn where it was clicked, whatever clef its staff has.
    if (review_drawn_staff(score, note) != staff) note.clef = staff == 1 ? "G" : "F";
    review_spell_note_as(note, spelling, fifths);
    note.start_tick = start;
    note.end_tick = start + tpb;
    note.velocity = 84;
    if (note.voice.empty()) note.voice = "1";
    note.notated_type = "quarter";
    note.dot_count = 0;
    // The printed sign follows the alteration just chosen, not the template's own; an alteration
    // other than 1 or -1 leaves the note without one.
    if (note.alter == 1) note.accidental = "sharp";
    else if (note.alter == -1) note.accidental = "flat";
    else note.accidental.reset();
    // Ties, stem, beams and tuplet numbers describe the template's own place among its neighbours,
    // so the new note must not inherit them.
    note.tie_start = false;
    note.tie_stop = false;
    note.stem.reset();
    note.beams.clear();
    note.tuplet_actual.reset();
    note.tuplet_normal.reset();
    review_refresh_note_measure_metadata(score, note);
    score.notes.push_back(note);
    // Keeps the notes ordered by start, staff and pitch, with equal notes in their former order.
    // The sort moves elements, so the new note is found again by its id afterwards.
    std::stable_sort(score.notes.begin(), score.notes.end(), [](const ScoreNote& a, const ScoreNote& b) {
        return std::tie(a.start_tick, a.staff, a.note) < std::tie(b.start_tick, b.staff, b.note);
    });
    selected_note_id = note.note_id;
    load_note_fields(note_by_id(note.note_id));
    rebuild_runtime();
    save_in_background(false, [this, added = "Added " + spelled_name(note) + " to the " +
                                             (staff == 1 ? "treble" : "bass") + " staff."] {
        record_status(added);
    });
}

void ManagerWindowApp::apply_note_update() {
    // Note and values are both checked before the first change, so an invalid field leaves the
    // note untouched. The pointer stays valid throughout, as no note is added or removed here.
    ScoreNote* note = selected_note_id ? note_by_id(*selected_note_id) : nullptr;
    const std::optional<ScoreNote> values = current_note_values();
    if (note == nullptr || !values) {
        status_message = "Select a note and enter valid note values first.";
        return;
    }
    set_operation("Rebuilding recognized score", 0.25);
    stop_preview("Rebuilding recognized score");
    note->note = values->note;
    note->start_tick = values->start_tick;
    // A note lasts at least one tick: a start of 480 with an end of 300 gives an end of 481.
    note->end_tick = std::max(values->start_tick + 1, values->end_tick);
    note->velocity = values->velocity;
    if (note->staff != values->staff) note->clef.reset();  // a clef change of its old staff no longer holds
    note->staff = values->staff;
    note->voice = values->voice;
    note->notated_type = values->notated_type;
    note->dot_count = values->dot_count;
    // Pitch and start tick have to be stored before this, because the spelling is judged against
    // the key at the note's new start.
    review_spell_note_as(*note, {values->step, static_cast<int>(values->alter), static_cast<int>(values->octave)},
                         review_key_fifths_at(score, note->start_tick));
    // The fields are filled again from the stored note, so a pitch typed as 300 now reads 127 and
    // the name matches it.
    note_name_field.set(spelled_name(*note));
    pitch_field.set(std::to_string(note->note));
    review_refresh_note_measure_metadata(score, *note);
    const std::string name = spelled_name(*note);
    set_operation("Resampling score timing and staff layout", 0.55);
    rebuild_runtime();
    set_operation("Saving edited recognized score", 0.82);
    // Completion is reported in the follow-up, so progress does not reach 1.0 unless the save has
    // succeeded. The name was copied beforehand, as the note may have changed by then.
    save_in_background(false, [this, name] {
        set_operation("Updated " + name + ". Preview is ready with the new values.", 1.0, false);
    });
}

void ManagerWindowApp::play_selected_note() {
    // Plays the values in the fields, applied or not, so a change can be heard before it is
    // stored. The other fields must still hold valid numbers, since current_note_values accepts
    // them together or not at all.
    const std::optional<ScoreNote> values = current_note_values();
    if (!selected_note_id || !values) {
        status_message = "Select a note first.";
        return;
    }
    send(audition_note_event(values->note, values->velocity, SHEET_REVIEW_AUDITION_SECONDS));
    status_message = "Auditioning " + spelled_name(*values) + ".";
}

void ManagerWindowApp::revert_selected() {
    if (!selected_note_id) return;
    ScoreNote* note = note_by_id(*selected_note_id);
    // The whole original note is copied back, so timing, staff, spelling and notation return
    // together with the pitch. An id without an entry, as for a newly added note, is refused with
    // a message.
    const auto original = original_notes.find(*selected_note_id);
    if (note == nullptr || original == original_notes.end()) {
        status_message = "No original OMR note is available for this selection.";
        return;
    }
    stop_preview("Preview refreshed after revert.");
    *note = original->second;
    load_note_fields(note);
    rebuild_runtime();
    save_in_background(false, [this] { record_status("Selected note reverted to original OMR recognition."); });
}

void ManagerWindowApp::delete_selected() {
    if (!selected_note_id) return;
    stop_preview("Preview refreshed after delete.");
    // The id is copied because the selection is cleared below. A drag is dropped too, as it may
    // refer to the erased note.
    const std::int64_t id = *selected_note_id;
    std::erase_if(score.notes, [id](const ScoreNote& note) { return note.note_id == id; });
    selected_note_id.reset();
    dragging_note_id.reset();
    load_note_fields(nullptr);
    rebuild_runtime();
    save_in_background(false, [this] { record_status("Selected note deleted."); });
}

void ManagerWindowApp::reset_all() {
    stop_preview("Preview refreshed after reset.");
    // The score shown becomes the original, prepared again; the edits are kept for "Undo Reset".
    // The original's notes by id stay as they are: they were made from the same original.
    const auto take_reset = [this](ArvolinScore reset) {
        // The shown score is moved aside before the reset one takes its place; the other way round
        // the edits would be lost.
        score_before_reset = std::move(score);
        score = std::move(reset);
        view_tick = 0.0;
        show_new_score();
    };
    // Without a score file there is nothing to write, so the reset takes effect at once and the
    // undo copy exists in memory only.
    if (!project_loaded || score_filename.empty()) {
        take_reset(review_prepare_score(original_score));
        return;
    }
    // The edits go only once a file of their own keeps them: one stray press is undone by
    // "Undo Reset", and not even a crash after it loses them. The reset score is made and both
    // files are written on the worker; the window takes the reset once its edits are kept, and
    // changes nothing when they cannot be.
    SavedFiles files = saved_files();
    // A non-empty reset_copy also makes write_saved_files record this file in the project's
    // manifest.
    files.reset_copy = reset_undo_score_path(score_filename);
    run_work({"Saving edited recognized score", std::nullopt}, [this, files, take_reset] {
        std::string error;
        // std::function needs a closure that can be copied, so the score is shared through a
        // pointer and moved out once, in the follow-up.
        auto reset = std::make_shared<ArvolinScore>();
        bool prepared = false;
        try {
            std::optional<ArvolinScore> made;  // freed here, off the window's thread
            // The edits are written first. If that fails, the job ends with a follow-up that only
            // reports it, and neither the shown score nor the project's score file is touched.
            save_arvolin_score(json_safe_form(score, made), files.reset_copy);
        } catch (const std::exception& failure) {
            return std::function<void()>([this, error = save_failure_text(failure, files.reset_copy)] {
                save_failed(error);
            });
        }
        try {
            *reset = review_prepare_score(original_score);
            // Marks that the reset score exists, apart from whether it was written. If a later
            // write fails, the window still takes the reset, as the edits are already in their own
            // file, and then reports the error; if preparing fails, the score on screen stays.
            prepared = true;
            std::optional<ArvolinScore> made;
            error = write_saved_files(json_safe_form(*reset, made), files, false);
        } catch (const std::exception& failure) {
            error = save_failure_text(failure, files.score);
        }
        return std::function<void()>([this, error, reset, prepared, take_reset] {
            if (prepared) take_reset(std::move(*reset));
            if (!error.empty()) {
                save_failed(error);
                return;
            }
            record_status("All edits reset to original OMR recognition.");
        });
    });
}

// Works once per reset, since the kept score is moved back. The save that follows puts the
// restored edits into the score file again.
void ManagerWindowApp::undo_reset() {
    if (!score_before_reset) return;
    stop_preview("Preview refreshed after undoing the reset.");
    score = std::move(*score_before_reset);
    score_before_reset.reset();
    show_new_score();
    save_in_background(false, [this] { record_status("Reset undone: the edits are back and saved."); });
}

// A score that replaced the one shown: nothing selected or dragged, its fields and layout anew.
void ManagerWindowApp::show_new_score() {
    // The caller must already have put the new score in place. Old ids are cleared first, because
    // they could match unrelated notes in it.
    selected_note_id.reset();
    dragging_note_id.reset();
    load_note_fields(nullptr);
    tempo_field_from_score();
    rebuild_runtime();
}

// Changes the first tempo event alone; later tempo changes in the score keep their values. A score
// without any gets one at tick 0.
void ManagerWindowApp::apply_tempo() {
    const auto number = field_number(tempo_field.value);
    if (!number) {
        status_message = "Enter a valid BPM.";
        return;
    }
    // Every opening rewrites the MIDI file, so a tempo it cannot hold would lock the project.
    const double bpm = std::clamp(std::max(1.0, *number), SHEET_REVIEW_MIN_BPM, SHEET_REVIEW_MAX_BPM);
    set_operation("Rebuilding score tempo map", 0.35);
    stop_preview("Rebuilding score tempo map");
    if (score.tempo_events.empty()) {
        ScoreTempoEvent tempo;
        tempo.tick = 0;
        tempo.bpm = bpm;
        tempo.source = "review_override";
        tempo.has_metronome_keys = false;
        score.tempo_events.push_back(tempo);
    } else {
        score.tempo_events.front().bpm = bpm;
        score.tempo_events.front().source = "review_override";
    }
    // Shows the value after limiting, so the field matches what is stored and saved.
    tempo_field.set(decimal_text(bpm, 2));
    rebuild_runtime();
    set_operation("Saving edited tempo map", 0.8);
    save_in_background(false, [this, bpm] {
        set_operation("Tempo updated to " + decimal_text(bpm, 2) + " quarter BPM.", 1.0, false);
    });
}

void ManagerWindowApp::apply_and_load() {
    set_operation("Preparing reviewed score for Arvolin", 0.2);
    stop_preview("Preparing reviewed score for Arvolin");
    set_operation("Regenerating MIDI from recognized score", 0.55);
    if (!project_loaded || score_filename.empty()) return;
    // The paths are made absolute and taken now, before the job starts: the message is read in
    // another process, where a relative path could point elsewhere, and the window's own paths may
    // change meanwhile.
    run_work({"Regenerating MIDI from recognized score", 0.55}, [this, files = saved_files(),
                                                                 midi = absolute_or_empty(midi_filename),
                                                                 file = absolute_or_empty(score_filename),
                                                                 manifest = absolute_or_empty(manifest_filename)] {
        // The message carries the very copy that is written (the score itself when a file would
        // give it back as it is); its text is made while the files are written and synced.
        std::string error;
        std::function<void()> hand_over;
        try {
            std::optional<ArvolinScore> made;
            const ArvolinScore& copy = json_safe_form(score, made);
            const std::int64_t note_count = static_cast<std::int64_t>(copy.notes.size());
            // The encoding thread refers to copy and the paths by reference, so it must end before
            // they do. The future is declared after them and a future from std::async waits in its
            // destructor, so this holds even when an exception leaves the block.
            std::future<WindowMessage> event = std::async(std::launch::async, [&] {
                return apply_event(midi, file, manifest, note_count, copy);
            });
            error = write_saved_files(copy, files, true);
            // get() waits for the encoding and passes on an exception from it. The follow-up that
            // sends the message is made only if the files were written, so the main process is not
            // told to load files that failed to save.
            WindowMessage message = event.get();
            if (error.empty()) hand_over = handover(std::move(message));
        } catch (const std::exception& failure) {
            error = save_failure_text(failure, files.score);
        }
        return std::function<void()>([this, error, hand_over, files] {
            // The outcome is noted before anything else, so the unsaved mark is right on both
            // paths; a failure returns without sending.
            note_save_outcome(files, error.empty());
            if (!error.empty()) {
                save_failed(error);
                return;
            }
            set_operation("Loading regenerated MIDI into Arvolin", 0.85);
            hand_over();
            set_operation("Saved corrections and sent generated MIDI to Arvolin.", 1.0, false);
        });
    });
}

// With a work_runner, the job goes to it and the returned function is its follow-up; without one,
// both run here at once. Jobs read the score directly, so a runner must keep it from changing
// until the job returns, and run the follow-up on the window's thread. If a follow-up never runs,
// jobs_running_ stays above zero and held messages are not logged.
void ManagerWindowApp::run_work(const ManagerWork& shown, ManagerJob job) {
    if (work_runner) {
        ++jobs_running_;
        work_runner(shown, [this, job = std::move(job)]() -> std::function<void()> {
            std::function<void()> then = job();
            return [this, then = std::move(then)] {
                if (then) then();
                // Counted down after the job's own follow-up, so its message is logged before the
                // held preview status. With two jobs the first goes from 2 to 1 and logs nothing
                // held; the second reaches 0 and does.
                if (--jobs_running_ == 0 && held_preview_status_) {
                    record_status(*held_preview_status_);
                    held_preview_status_.reset();
                }
            };
        });
        return;
    }
    if (const std::function<void()> then = job()) then();
}

// prepare_event can do its work on the event right here, which is inside a job, and returns the
// function that sends it. Otherwise the message is shared through a pointer, so copying the
// std::function does not copy a whole score.
std::function<void()> ManagerWindowApp::handover(WindowMessage event) {
    if (prepare_event) return prepare_event(std::move(event));
    return [this, sent = std::make_shared<WindowMessage>(std::move(event))] { send(*sent); };
}

void ManagerWindowApp::save_in_background(bool with_midi, std::function<void()> saved) {
    // Every edit saves without the MIDI file: the next edit ends the undo of a reset.
    if (!with_midi) score_before_reset.reset();
    // Nothing is written without a score file, and saved is not called either, so such an edit
    // gives no "saved" message.
    if (!project_loaded || score_filename.empty()) return;
    // The file paths are captured at the time of the edit, so the follow-up can tell whether the
    // same project is still open.
    run_work({"Saving edited recognized score", std::nullopt},
             [this, with_midi, files = saved_files(), saved = std::move(saved)] {
                 std::string error;
                 try {
                     std::optional<ArvolinScore> made;  // freed here, off the window's thread
                     error = write_saved_files(json_safe_form(score, made), files, with_midi);
                 } catch (const std::exception& failure) {
                     error = save_failure_text(failure, files.score);
                 }
                 return std::function<void()>([this, error, saved, files] {
                     note_save_outcome(files, error.empty());
                     if (!error.empty()) {
                         save_failed(error);
                     } else if (saved) {
                         saved();
                     }
                 });
             });
}

void ManagerWindowApp::save_failed(const std::string& error) {
    // Ends the progress display as well, since the methods that started an operation do not report
    // its end when a save fails.
    operation_active = false;
    record_status("Could not save project: " + error);
}

// The direct form of the save, for callers that need the result at once; true means that the write
// succeeded. A save with the MIDI file leaves the undo of a reset available.
bool ManagerWindowApp::save_state(bool with_midi) {
    // Every edit saves without the MIDI file: the next edit ends the undo of a reset.
    if (!with_midi) score_before_reset.reset();
    if (!project_loaded || score_filename.empty()) return false;
    try {
        std::optional<ArvolinScore> made;
        return save_copy(json_safe_form(score, made), with_midi);
    } catch (const std::exception& error) {
        note_save_outcome(saved_files(), false);
        save_failed(save_failure_text(error, score_filename));
        return false;
    }
}

// The score path serves as the project's identity. The mark set here is what ask_before_discarding
// looks at.
void ManagerWindowApp::note_save_outcome(const SavedFiles& files, bool saved) {
    // A save of a project that has been replaced since says nothing of the one on screen.
    if (files.score == score_filename) edit_unsaved = !saved;
}

bool ManagerWindowApp::save_copy(const ArvolinScore& copy, bool with_midi) {
    const std::string error = write_saved_files(copy, saved_files(), with_midi);
    note_save_outcome(saved_files(), error.empty());
    if (error.empty()) return true;
    save_failed(error);
    return false;
}

// Returns the error as text, empty on success, and lets no standard exception out, so jobs can
// pass the result on to their follow-up. The manifest comes last, so its counts describe a score
// that is already on disk; a failure midway leaves the files written before it in their new state.
std::string ManagerWindowApp::write_saved_files(const ArvolinScore& copy, const SavedFiles& files, bool with_midi) {
    try {
        // A project's folder is tidied of what killed saves left whenever it is written.
        if (!files.manifest.empty()) remove_stale_temporaries(fs::path(files.score).parent_path());
        save_arvolin_score(copy, files.score);
        if (with_midi && !files.midi.empty()) write_arvolin_score_midi(copy, files.midi);
        std::error_code error;
        // A manifest that is named but not there is skipped and the save still counts as
        // successful. An existing one is loaded and only its own keys are changed, so whatever
        // else it holds is kept.
        if (!files.manifest.empty() && fs::is_regular_file(files.manifest, error)) {
            arvolin::OrderedJson manifest = load_json_file(files.manifest);
            if (!manifest.is_object()) throw std::runtime_error("the project file is not a JSON object");
            manifest["note_count"] = static_cast<std::int64_t>(copy.notes.size());
            manifest["track_count"] = static_cast<std::int64_t>(copy.tracks.size());
            // The project names its edits' copy from a reset, so that it moves with the project.
            if (!files.reset_copy.empty()) {
                manifest[SHEET_PROJECT_RESET_COPY_KEY] = manifest_relpath(files.manifest, files.reset_copy);
            }
            save_sheet_project_manifest(files.manifest, manifest);
        }
        return {};
    } catch (const std::exception& error) {
        return save_failure_text(error, files.score);
    }
}

// The stop is sent even if nothing is playing here. The text goes to the status line without being
// logged, and empty text clears that line.
void ManagerWindowApp::stop_preview(const std::string& message) {
    send(preview_stop_event());
    preview_playing = false;
    status_message = message;
}

// ---- navigation -------------------------------------------------------------------------------------

void ManagerWindowApp::preview() {
    // At or within one tick of the end there is nothing left to play, so the preview starts over:
    // with max_tick 1920, a view at 1919 restarts at 0 while one at 1918 plays on from there.
    if (view_tick >= static_cast<double>(max_tick) - 1.0) view_tick = 0.0;
    // The score's copy for the message is made and encoded off the window's thread.
    run_work({"Preparing the score for the preview", std::nullopt}, [this, tick = view_tick] {
        std::optional<ArvolinScore> made;
        return handover(preview_play_event(json_safe_form(score, made), tick));
    });
    preview_playing = true;
    status_message = "Playing current edited score preview.";
}

void ManagerWindowApp::pause() {
    // view_tick is left where it is, so the next preview() starts from that place.
    send(preview_pause_event());
    preview_playing = false;
    status_message = "Preview paused.";
}

void ManagerWindowApp::prev_measure() {
    if (score.measures.empty()) {
        view_tick = 0.0;
        return;
    }
    const ScoreMeasure* measure = review_measure_for_tick(score, static_cast<std::int64_t>(view_tick));
    const std::int64_t index = measure ? measure->index : 1;
    // Measure indexes are taken as counted from 1, so the previous measure sits at index - 2:
    // measure 5 leads to position 3, which is measure 4. Measure 1 gives -1 and is held at the
    // first.
    const auto position = static_cast<std::size_t>(std::clamp<std::int64_t>(
        index - 2, 0, static_cast<std::int64_t>(score.measures.size()) - 1));
    view_tick = std::clamp(static_cast<double>(score.measures[position].start_tick), 0.0, static_cast<double>(max_tick));
}

void ManagerWindowApp::next_measure() {
    if (score.measures.empty()) {
        view_tick = static_cast<double>(max_tick);
        return;
    }
    const ScoreMeasure* measure = review_measure_for_tick(score, static_cast<std::int64_t>(view_tick));
    const std::int64_t index = measure ? measure->index : 0;
    const auto position = static_cast<std::size_t>(
        std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(score.measures.size()) - 1));
    view_tick = std::clamp(static_cast<double>(score.measures[position].start_tick), 0.0, static_cast<double>(max_tick));
}

void ManagerWindowApp::step_beats(double beats) {
    // Negative beats step back. With 480 ticks per beat, 1.5 beats move the view by 720 ticks,
    // held between 0 and max_tick.
    view_tick = std::clamp(view_tick + beats * score_ticks_per_beat(score), 0.0, static_cast<double>(max_tick));
}

void ManagerWindowApp::zoom_out() { score_zoom = std::max(STAFF_SCORE_ZOOM_MIN, score_zoom - STAFF_SCORE_ZOOM_STEP); }
void ManagerWindowApp::zoom_reset() { score_zoom = 1.0; }
void ManagerWindowApp::zoom_in() { score_zoom = std::min(STAFF_SCORE_ZOOM_MAX, score_zoom + STAFF_SCORE_ZOOM_STEP); }

std::string ManagerWindowApp::zoom_label() const {
    // Repeated steps can leave a zoom such as 1.0999999, which a plain cast would show as 109%;
    // rounding first gives 110%.
    return std::to_string(static_cast<long long>(std::nearbyint(score_zoom * 100.0))) + "%";
}

// ---- library ----------------------------------------------------------------------------------------

void ManagerWindowApp::request_import() {
    // With an unsaved edit the request is held back and the question shown instead;
    // answer_discard_question sends the request if the user agrees.
    if (ask_before_discarding(DiscardQuestion::Action::import_sheet)) return;
    send(request_import_event());
    status_message = "Choose a PDF/image/MusicXML sheet to import.";
}

void ManagerWindowApp::request_open() {
    if (ask_before_discarding(DiscardQuestion::Action::open_sheet)) return;
    send(request_open_event());
    status_message = "Choose a processed Arvolin sheet project.";
}

bool ManagerWindowApp::ask_before_discarding(DiscardQuestion::Action action, const std::string& manifest) {
    // True means that a question is now open and the caller must stop. Without an unsaved edit the
    // answer is false and the caller goes on; the manifest matters for open_row only.
    if (!edit_unsaved || !project_loaded) return false;
    const char* then = action == DiscardQuestion::Action::close            ? "close the window"
                       : action == DiscardQuestion::Action::import_sheet ? "import another sheet"
                                                                          : "open another project";
    const std::string folder = valid_utf8_text(fs::path(score_filename).parent_path().string());
    discard_question = DiscardQuestion{action, manifest,
                                       "The edit on screen is not saved in the folder " + folder + ". Discard it and " +
                                           then + "?"};
    record_status(discard_question->text);
    return true;
}

bool ManagerWindowApp::answer_discard_question(bool discard) {
    if (!discard_question) return false;
    // The question is taken out and cleared before it is acted on, so one answer cannot be used
    // twice.
    const DiscardQuestion question = std::move(*discard_question);
    discard_question.reset();
    if (!discard) {
        record_status("The edit stays on screen; the next save that succeeds writes it.");
        return false;
    }
    // The edit stays unsaved until another project replaces it: a cancelled dialog keeps it.
    record_status("Unsaved edit discarded.");
    switch (question.action) {
        case DiscardQuestion::Action::import_sheet:
            send(request_import_event());
            status_message = "Choose a PDF/image/MusicXML sheet to import.";
            break;
        case DiscardQuestion::Action::open_sheet:
            send(request_open_event());
            status_message = "Choose a processed Arvolin sheet project.";
            break;
        case DiscardQuestion::Action::open_row:
            // Uses the manifest stored with the question, because the library list may have been
            // replaced while the question was open.
            send(request_load_project_event(question.manifest));
            break;
        case DiscardQuestion::Action::close:
            // The one case that returns true, telling the caller to close the window; the other
            // actions are finished here by sending their request.
            return true;
    }
    return false;
}

void ManagerWindowApp::request_refresh_library() { send(request_refresh_library_event()); }

void ManagerWindowApp::open_library_row(int index) {
    if (index < 0 || index >= static_cast<int>(library_entries.size())) return;
    // A row without a manifest has nothing to open, so it is refused before the selection changes.
    if (library_entries[index].manifest.empty()) return;
    selected_library = index;
    library_details_scroll = 0;
    if (ask_before_discarding(DiscardQuestion::Action::open_row, library_entries[index].manifest)) return;
    send(request_load_project_event(library_entries[index].manifest));
}

void ManagerWindowApp::press_library_row(int index, bool double_click) {
    if (index < 0 || index >= static_cast<int>(library_entries.size())) return;
    // The details scroll back to the top for a different row only, so pressing the selected row
    // again keeps the reader's place. Unlike open_library_row, a press also selects rows that have
    // no manifest.
    if (selected_library != index) library_details_scroll = 0;
    selected_library = index;
    if (double_click && !library_entries[index].manifest.empty()) {
        if (ask_before_discarding(DiscardQuestion::Action::open_row, library_entries[index].manifest)) return;
        send(request_load_project_event(library_entries[index].manifest));
    }
}

}  // namespace arvolin
