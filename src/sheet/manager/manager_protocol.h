// The messages between the main process and the Sheet Music Manager window. A score travels as its
// JSON document in text form, a copy that keeps every key in its order (readers also take a
// document sent as a map).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/windows/child_window_profile.h"
#include "app/windows/message_kinds.h"
#include "app/windows/window_message.h"
#include "sheet/score.h"
#include "sheet/sheet_library.h"
#include "sheet/sheet_project.h"

namespace arvolin {

inline constexpr ChildWindowProfile SHEET_MUSIC_MANAGER_WINDOW{
    .kind = "sheet-music-manager", .process_name = "ArvolinSheetMusicReview",
    .title = "Arvolin: Sheet Music Manager",
    .width = 1600, .height = 980, .min_width = 1180, .min_height = 720};

enum class ManagerMessage {
    startup, library_entries, manager_status, progress_status, load_project, preview_position,
    preview_finished, preview_status,
    request_import, request_open, request_load_project, request_refresh_library, preview_play,
    preview_pause, preview_stop, audition_note, apply,
    focus, close, closed,
    unreadable, test_hold_work, test_release_work, test_motion, test_release,
    unknown,
};
inline constexpr MessageKinds<ManagerMessage> MANAGER_MESSAGES{{{
    {ManagerMessage::startup, "startup"},
    {ManagerMessage::library_entries, "library_entries"},
    {ManagerMessage::manager_status, "manager_status"},
    {ManagerMessage::progress_status, "progress_status"},
    {ManagerMessage::load_project, "load_project"},
    {ManagerMessage::preview_position, "preview_position"},
    {ManagerMessage::preview_finished, "preview_finished"},
    {ManagerMessage::preview_status, "preview_status"},
    {ManagerMessage::request_import, "request_import"},
    {ManagerMessage::request_open, "request_open"},
    {ManagerMessage::request_load_project, "request_load_project"},
    {ManagerMessage::request_refresh_library, "request_refresh_library"},
    {ManagerMessage::preview_play, "preview_play"},
    {ManagerMessage::preview_pause, "preview_pause"},
    {ManagerMessage::preview_stop, "preview_stop"},
    {ManagerMessage::audition_note, "audition_note"},
    {ManagerMessage::apply, "apply"},
    {ManagerMessage::focus, FOCUS_MESSAGE},
    {ManagerMessage::close, CLOSE_MESSAGE},
    {ManagerMessage::closed, CLOSED_MESSAGE},
    // The window's own: a command its reader could not decode, and test hooks (only while the
    // window's test hooks are on).
    {ManagerMessage::unreadable, "unreadable"},
    {ManagerMessage::test_hold_work, "test_hold_work"},
    {ManagerMessage::test_release_work, "test_release_work"},
    {ManagerMessage::test_motion, "test_motion"},
    {ManagerMessage::test_release, "test_release"},
}}};

// A message of `kind`, its name from the table.
inline WindowMessage manager_message(ManagerMessage kind,
                                     std::initializer_list<std::pair<const std::string, MessageValue>> fields = {}) {
    return WindowMessage(MANAGER_MESSAGES.name(kind), fields);
}

// Fields of the messages (a library entry's and a project's are named by their field lists).
namespace manager_field {
inline constexpr const char* EDITED_SCORE = "edited_score";
inline constexpr const char* ORIGINAL_SCORE = "original_score";
inline constexpr const char* SOURCE_FILENAME = "source_filename";
inline constexpr const char* MIDI_FILENAME = "midi_filename";
inline constexpr const char* SCORE_FILENAME = "score_filename";
inline constexpr const char* ORIGINAL_SCORE_FILENAME = "original_score_filename";
inline constexpr const char* MANIFEST_FILENAME = "manifest_filename";
inline constexpr const char* LIBRARY_ENTRIES = "library_entries";
inline constexpr const char* ENTRIES = "entries";
inline constexpr const char* MESSAGE = "message";
inline constexpr const char* ACTIVE = "active";
inline constexpr const char* PROGRESS = "progress";
inline constexpr const char* PROJECT = "project";
inline constexpr const char* TICK = "tick";
inline constexpr const char* PLAYING = "playing";
inline constexpr const char* MANIFEST = "manifest";
inline constexpr const char* SCORE_DATA = "score_data";
inline constexpr const char* START_TICK = "start_tick";
inline constexpr const char* NOTE = "note";
inline constexpr const char* VELOCITY = "velocity";
inline constexpr const char* DURATION = "duration";
inline constexpr const char* MIDI = "midi";
inline constexpr const char* SCORE = "score";
inline constexpr const char* NOTE_COUNT = "note_count";
}  // namespace manager_field

// What the window sends with "audition_note", and what the main window reads when a field is
// missing.
inline constexpr double SHEET_REVIEW_AUDITION_SECONDS = 0.55;
inline constexpr int AUDITION_DEFAULT_NOTE = 60;
inline constexpr int AUDITION_DEFAULT_VELOCITY = 84;
inline constexpr double AUDITION_DEFAULT_SECONDS = 0.45;

// An import result as it travels: its scores as documents (null when absent).
struct ManagerProjectPayload : SheetProjectFields<ScoreJson> {};

// The result's fields; the scores as their documents.
ManagerProjectPayload project_payload_of(const SheetImportResult& result);

// Everything the window is started with; travels as the child's first command.
struct ManagerStartup {
    ScoreJson edited_score;    // null: none (the window starts with the empty score)
    ScoreJson original_score;  // null: none (the window takes the edited one)
    // A sender that holds the scores as records sets these instead: they travel as the same
    // documents, written straight from the records (decoding leaves them empty).
    std::optional<ArvolinScore> edited_records;
    std::optional<ArvolinScore> original_records;
    std::string source_filename;
    std::string midi_filename;
    std::string score_filename;
    std::string original_score_filename;
    std::string manifest_filename;
    std::vector<SheetLibraryEntry> library_entries;
    bool operator==(const ManagerStartup&) const = default;
};

// visit(key, path of the start-up, path of each project...) for the project's files a start-up
// names, under the start-up message's keys: the one list walked by the start-up's writer, reader
// and copies, and the one place a project's paths are matched with the start-up's names.
// `Startup` is any record with the start-up's names.
template <class Visit, class Startup, class... Projects>
void visit_manager_startup_paths(Visit&& visit, Startup& startup, Projects&... projects) {
    visit(manager_field::SOURCE_FILENAME, startup.source_filename, projects.source...);
    visit(manager_field::MIDI_FILENAME, startup.midi_filename, projects.midi...);
    visit(manager_field::SCORE_FILENAME, startup.score_filename, projects.score...);
    visit(manager_field::ORIGINAL_SCORE_FILENAME, startup.original_score_filename, projects.original_score...);
    visit(manager_field::MANIFEST_FILENAME, startup.manifest_filename, projects.manifest...);
}

// Sets the start-up's paths to the project's files.
template <class Startup, class Project>
void set_startup_paths(Startup& startup, const Project& project) {
    visit_manager_startup_paths([](const char*, std::string& to, const std::string& from) { to = from; }, startup,
                                project);
}

WindowMessage encode_manager_startup(const ManagerStartup& startup);
// Every field with its default.
ManagerStartup decode_manager_startup(const WindowMessage& message);

// One command, every kind's fields in one record; `kind` tells which apply.
struct ManagerCommand {
    ManagerMessage kind = ManagerMessage::unknown;
    std::vector<SheetLibraryEntry> entries{};                       // library_entries
    std::string message{};                                          // manager_status, progress_status,
                                                                    // load_project, preview_status
    bool active = true;                                             // progress_status
    std::optional<double> progress{};                               // progress_status
    ManagerProjectPayload project{};                                // load_project
    std::optional<std::vector<SheetLibraryEntry>> library_entries{};  // load_project
    double tick = 0.0;                                              // preview_position
    bool playing = false;                                           // preview_status
    bool operator==(const ManagerCommand&) const = default;
};

WindowMessage encode_manager_command(const ManagerCommand& command);
ManagerCommand decode_manager_command(const WindowMessage& message);

// The commands as the main window sends them.
WindowMessage library_entries_command(const std::vector<SheetLibraryEntry>& entries);
WindowMessage manager_status_command(const std::string& message);
WindowMessage progress_status_command(bool active, const std::string& message, std::optional<double> progress);
WindowMessage load_project_command(const ManagerProjectPayload& project,
                                   const std::optional<std::vector<SheetLibraryEntry>>& library_entries,
                                   const std::string& message);
// The same message for an opened project, its scores written from the records.
WindowMessage load_project_command(const SheetImportResult& project,
                                   const std::optional<std::vector<SheetLibraryEntry>>& library_entries,
                                   const std::string& message);
WindowMessage preview_position_command(double tick);
WindowMessage preview_finished_command();
WindowMessage preview_status_command(bool playing, const std::string& message);
WindowMessage focus_command();
WindowMessage close_command();

// One event, every kind's fields in one record. The defaults are the main window's.
struct ManagerEvent {
    ManagerMessage kind = ManagerMessage::unknown;
    std::string manifest{};      // request_load_project, apply
    ScoreJson score_data{};      // preview_play, apply (null when absent)
    double start_tick = 0.0;     // preview_play
    double note = AUDITION_DEFAULT_NOTE;          // audition_note
    double velocity = AUDITION_DEFAULT_VELOCITY;  // audition_note
    double duration = AUDITION_DEFAULT_SECONDS;   // audition_note
    std::string midi{};          // apply
    std::string score{};         // apply
    std::int64_t note_count = 0; // apply
    bool operator==(const ManagerEvent&) const = default;
};

WindowMessage encode_manager_event(const ManagerEvent& event);
// `with_score` false leaves "score_data" unread (null): a reader that has no use for the document
// (the main window's "apply") does not parse it.
ManagerEvent decode_manager_event(const WindowMessage& message, bool with_score = true);

// The events as the window sends them.
WindowMessage request_import_event();
WindowMessage request_open_event();
WindowMessage request_load_project_event(const std::string& manifest);
WindowMessage request_refresh_library_event();
WindowMessage preview_play_event(const ScoreJson& score_data, double start_tick);
// The same message written straight from the records (no JSON value is built).
WindowMessage preview_play_event(const ArvolinScore& score_data, double start_tick);
WindowMessage preview_pause_event();
WindowMessage preview_stop_event();
WindowMessage audition_note_event(int note, int velocity, double duration = SHEET_REVIEW_AUDITION_SECONDS);
WindowMessage apply_event(const std::string& midi, const std::string& score, const std::string& manifest,
                          std::int64_t note_count, const ScoreJson& score_data);
WindowMessage apply_event(const std::string& midi, const std::string& score, const std::string& manifest,
                          std::int64_t note_count, const ArvolinScore& score_data);
WindowMessage closed_event();

// Field pieces, for the window side.
MessageValue library_entry_value(const SheetLibraryEntry& entry);
SheetLibraryEntry library_entry_from_value(const MessageValue& value);
MessageValue library_entries_value(const std::vector<SheetLibraryEntry>& entries);
std::vector<SheetLibraryEntry> library_entries_from_value(const MessageValue& value);
MessageValue project_payload_value(const ManagerProjectPayload& payload);
ManagerProjectPayload project_payload_from_value(const MessageValue& value);
// project_payload_value(project_payload_of(result)), with the scores written from the records.
MessageValue project_payload_value(const SheetImportResult& result);
// A document as text (null stays null); and back: text or map, null for anything else or for
// text that is not JSON.
MessageValue score_document_value(const ScoreJson& document);
// The same text as score_document_value(score_to_json(score)), written from the records.
MessageValue score_document_value(const ArvolinScore& score);
ScoreJson score_document_from_value(const MessageValue& value);

// The window's process entry (our executable started as SHEET_MUSIC_MANAGER_WINDOW.kind).
int sheet_music_manager_process_main(int argc, char** argv);

}  // namespace arvolin
