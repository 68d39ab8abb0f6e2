/*
 * Translates between typed commands, events and start-up data and the keyed messages that carry
 * them. Encoding picks the fields by message kind; decoding reads the fields whatever the kind is
 * and gives missing ones a default, so the receiver looks at `kind` first. Records with many
 * fields go through shared visitor functions that pair each key with its member, which keeps the
 * two directions in step. Scores travel as one JSON text, whether the sender holds a document or
 * score records, and come back as documents. Numbers that are not finite are replaced while
 * decoding.
 */
#include "sheet/manager/manager_protocol.h"
#include "engine/json_document.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace arvolin {

namespace {

namespace field = manager_field;

// Recursive conversion of a nested message value; kinds not handled below become null.
ScoreJson json_of(const MessageValue& value) {
    const auto& storage = value.storage();
    if (value.is_bool()) return std::get<bool>(storage);
    if (value.is_int()) return std::get<std::int64_t>(storage);
    if (value.is_double()) {
        const double number = std::get<double>(storage);
        // JSON has no form for NaN or infinity, so they become null here, before anything tries to
        // write them as text.
        return std::isfinite(number) ? ScoreJson(number) : ScoreJson(nullptr);
    }
    if (value.is_string()) return std::get<std::string>(storage);
    if (const MessageList* list = value.list()) {
        ScoreJson out = ScoreJson::array();
        for (const MessageValue& item : *list) out.push_back(json_of(item));
        return out;
    }
    if (const MessageMap* map = value.map()) {
        ScoreJson out = ScoreJson::object();
        for (const auto& [key, item] : *map) {
            // JSON object keys are strings, so an integer key is spelled out: 7 becomes "7".
            // Should a map hold both 7 and "7", the one visited later wins.
            const std::string name = std::holds_alternative<std::string>(key)
                                         ? std::get<std::string>(key)
                                         : std::to_string(std::get<std::int64_t>(key));
            out[name] = json_of(item);
        }
        return out;
    }
    return nullptr;
}

std::string text_field(const MessageValue* value) { return value ? value->as_string() : std::string(); }

// Leaves the optional empty for a value that is not a number and for NaN or infinity, so the
// caller has one "no number" case to handle.
std::optional<double> number_or_none(const MessageValue& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.as_double();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// True for both ways a project can hold a score. `project_value` uses it to send these members
// through score_document_value, while the rest go into the map as they are.
template <class T>
constexpr bool is_score = std::is_same_v<T, ArvolinScore> || std::is_same_v<T, ScoreJson>;

// One field of a record as it travels: a text is empty when missing; any other value keeps its
// default when missing.
template <class T>
void read_field(const MessageValue& record, const char* key, T& target) {
    // The branch is picked at compile time from the member's type, so a new field in a visitor
    // needs a type that one of these branches can fill; the last one takes integers.
    const MessageValue* found = record.find(key);
    if constexpr (std::is_same_v<T, std::string>) {
        target = text_field(found);
    } else if (!found) {
        // The target is left alone here, which is how a default set in the struct survives an
        // older or shorter record.
        return;
    } else if constexpr (std::is_same_v<T, ScoreJson>) {
        target = score_document_from_value(*found);
    } else if constexpr (std::is_same_v<T, bool>) {
        target = found->as_bool(false);
    } else if constexpr (std::is_same_v<T, double>) {
        const double number = found->as_double(0.0);
        // A number that is present but not finite becomes 0.0, not the member's default: only a
        // missing key keeps that.
        target = std::isfinite(number) ? number : 0.0;
    } else {
        target = found->as_int(0);
    }
}

}  // namespace

// ---- field pieces -----------------------------------------------------------------------------

MessageValue score_document_value(const ScoreJson& document) {
    // A missing score stays a null value and not the text "null", so the receiver can tell it
    // without parsing.
    if (document.is_null()) return nullptr;
    return dump_json_text(document);
}

// A record has no null state, so this overload has no such case; the receiver decodes its text
// like that of a document.
MessageValue score_document_value(const ArvolinScore& score) { return score_json_compact_text(score); }

// Accepts a score as JSON text, the form the encoders here write, or as a nested map. Text that
// does not parse and values of other kinds give a null document, so callers test for null and need
// not catch anything.
ScoreJson score_document_from_value(const MessageValue& value) {
    if (value.is_string()) {
        std::optional<ScoreJson> parsed = parse_json_document<ScoreJson>(value.as_string());
        if (!parsed) return nullptr;
        return std::move(*parsed);
    }
    if (value.is_map()) return json_of(value);
    return nullptr;
}

// The visitor supplies the key and the member together, and library_entry_from_value walks the
// same visitor. A field added there therefore travels both ways without a change here.
MessageValue library_entry_value(const SheetLibraryEntry& entry) {
    MessageMap map;
    visit_sheet_library_fields([&](const char* key, const auto& value) { map.emplace(key, value); }, entry);
    return map;
}

SheetLibraryEntry library_entry_from_value(const MessageValue& value) {
    SheetLibraryEntry entry;
    visit_sheet_library_fields([&](const char* key, auto& target) { read_field(value, key, target); }, entry);
    return entry;
}

MessageValue library_entries_value(const std::vector<SheetLibraryEntry>& entries) {
    MessageList list;
    list.reserve(entries.size());
    for (const SheetLibraryEntry& entry : entries) list.push_back(library_entry_value(entry));
    return list;
}

std::vector<SheetLibraryEntry> library_entries_from_value(const MessageValue& value) {
    std::vector<SheetLibraryEntry> entries;
    if (const MessageList* list = value.list()) {
        for (const MessageValue& item : *list) {
            // Items that are not maps are skipped, so the result can be shorter than the list: a
            // map, a null and a map give two entries. A value that is not a list gives none.
            if (item.is_map()) entries.push_back(library_entry_from_value(item));
        }
    }
    return entries;
}

namespace {

// A payload and an import result carry the same fields; their scores are written to the
// message from what each holds (a document or the records).
template <class Project>
MessageValue project_value(const Project& project) {
    // Works for both project types because the visitor uses the same keys for each; the message
    // does not show which one it was made from.
    MessageMap map;
    visit_sheet_project_fields(
        [&](const char* key, const auto& value) {
            if constexpr (is_score<std::decay_t<decltype(value)>>) {
                map.emplace(key, score_document_value(value));
            } else {
                map.emplace(key, value);
            }
        },
        project);
    return map;
}

}  // namespace

ManagerProjectPayload project_payload_of(const SheetImportResult& result) {
    ManagerProjectPayload payload;
    // Visits both structures in step, handing over matching members as a pair. Only score records
    // need converting to documents; the other members are assigned directly.
    visit_sheet_project_fields(
        [](const char*, const auto& from, auto& to) {
            if constexpr (std::is_same_v<std::decay_t<decltype(from)>, ArvolinScore>) {
                to = score_to_json(from);
            } else {
                to = from;
            }
        },
        result, payload);
    return payload;
}

MessageValue project_payload_value(const ManagerProjectPayload& payload) { return project_value(payload); }

MessageValue project_payload_value(const SheetImportResult& result) { return project_value(result); }

ManagerProjectPayload project_payload_from_value(const MessageValue& value) {
    ManagerProjectPayload payload;
    // Commands without a project arrive here with a null value and get a default payload, which
    // lets decode_manager_command call this for every kind.
    if (!value.is_map()) return payload;
    visit_sheet_project_fields([&](const char* key, auto& target) { read_field(value, key, target); }, payload);
    return payload;
}

// ---- start-up ---------------------------------------------------------------------------------

WindowMessage encode_manager_startup(const ManagerStartup& startup) {
    WindowMessage message(MANAGER_MESSAGES.name(ManagerMessage::startup));
    // Records win over the document when both are set. Both are written under the same key, so the
    // receiver cannot tell which was used.
    message.set(field::EDITED_SCORE, startup.edited_records ? score_document_value(*startup.edited_records)
                                                       : score_document_value(startup.edited_score));
    message.set(field::ORIGINAL_SCORE, startup.original_records ? score_document_value(*startup.original_records)
                                                           : score_document_value(startup.original_score));
    visit_manager_startup_paths([&](const char* key, const std::string& path) { message.set(key, path); }, startup);
    message.set(field::LIBRARY_ENTRIES, library_entries_value(startup.library_entries));
    return message;
}

// Fills the document members only: edited_records and original_records stay as constructed, and
// encoding the result again therefore takes the document branch.
ManagerStartup decode_manager_startup(const WindowMessage& message) {
    ManagerStartup startup;
    startup.edited_score = score_document_from_value(message.get(field::EDITED_SCORE));
    startup.original_score = score_document_from_value(message.get(field::ORIGINAL_SCORE));
    // The same visitor as in encoding, here handing out writable paths.
    visit_manager_startup_paths([&](const char* key, std::string& path) { path = message.get_string(key); }, startup);
    startup.library_entries = library_entries_from_value(message.get(field::LIBRARY_ENTRIES));
    return startup;
}

// ---- commands ---------------------------------------------------------------------------------

WindowMessage library_entries_command(const std::vector<SheetLibraryEntry>& entries) {
    return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::library_entries),
                         {{field::ENTRIES, library_entries_value(entries)}});
}

WindowMessage manager_status_command(const std::string& message) {
    return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::manager_status), {{field::MESSAGE, message}});
}

// A missing `progress` is sent as null, which number_or_none turns back into an empty optional. It
// thus stays distinct from 0.0, a bar that has just started.
WindowMessage progress_status_command(bool active, const std::string& message, std::optional<double> progress) {
    return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::progress_status),
                         {{field::ACTIVE, active},
                          {field::MESSAGE, message},
                          {field::PROGRESS, progress ? MessageValue(*progress) : MessageValue()}});
}

namespace {

template <class Project>
WindowMessage load_project_message(const Project& project,
                                   const std::optional<std::vector<SheetLibraryEntry>>& library_entries,
                                   const std::string& message) {
    // No library is sent as null and an empty one as an empty list. The decoder keeps the two
    // apart, so "nothing said about the library" does not read as "the library is empty".
    return WindowMessage(
        MANAGER_MESSAGES.name(ManagerMessage::load_project),
        {{field::PROJECT, project_payload_value(project)},
         {field::LIBRARY_ENTRIES, library_entries ? library_entries_value(*library_entries) : MessageValue()},
         {field::MESSAGE, message}});
}

}  // namespace

WindowMessage load_project_command(const ManagerProjectPayload& project,
                                   const std::optional<std::vector<SheetLibraryEntry>>& library_entries,
                                   const std::string& message) {
    return load_project_message(project, library_entries, message);
}

WindowMessage load_project_command(const SheetImportResult& project,
                                   const std::optional<std::vector<SheetLibraryEntry>>& library_entries,
                                   const std::string& message) {
    return load_project_message(project, library_entries, message);
}

// The tick is sent as given; a value that is not finite is replaced by 0.0 on the receiving side.
WindowMessage preview_position_command(double tick) {
    return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::preview_position), {{field::TICK, tick}});
}

WindowMessage preview_finished_command() {
    return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::preview_finished));
}

WindowMessage preview_status_command(bool playing, const std::string& message) {
    return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::preview_status),
                         {{field::PLAYING, playing}, {field::MESSAGE, message}});
}

WindowMessage focus_command() { return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::focus)); }
WindowMessage close_command() { return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::close)); }

// The counterpart of decode_manager_command. Kinds that carry fields are listed one by one, and
// the others, such as `focus` and `close`, fall through to a message with only its name. A new
// command with fields needs a branch here, or its fields are silently left out.
WindowMessage encode_manager_command(const ManagerCommand& command) {
    const ManagerMessage kind = command.kind;
    // A library command sends `entries`, while a project load sends the optional
    // `library_entries`; they are separate members under separate keys.
    if (kind == ManagerMessage::library_entries) return library_entries_command(command.entries);
    if (kind == ManagerMessage::manager_status) return manager_status_command(command.message);
    if (kind == ManagerMessage::progress_status)
        return progress_status_command(command.active, command.message, command.progress);
    if (kind == ManagerMessage::load_project)
        return load_project_command(command.project, command.library_entries, command.message);
    if (kind == ManagerMessage::preview_position) return preview_position_command(command.tick);
    if (kind == ManagerMessage::preview_status) return preview_status_command(command.playing, command.message);
    return WindowMessage(MANAGER_MESSAGES.name(kind));
}

// Does not branch on the kind: fields the message lacks come out empty or at their defaults. For a
// large library or project this converts every entry and parses the scores, which is why the
// command reader runs it on its worker.
ManagerCommand decode_manager_command(const WindowMessage& message) {
    ManagerCommand command;
    command.kind = MANAGER_MESSAGES.kind(message.type());
    command.entries = library_entries_from_value(message.get(field::ENTRIES));
    command.message = message.get_string(field::MESSAGE);
    // The defaults differ on purpose of meaning: a status without the field counts as active,
    // whereas `playing` below is false unless the message says so.
    command.active = message.get_bool(field::ACTIVE, true);
    command.progress = number_or_none(message.get(field::PROGRESS));
    command.project = project_payload_from_value(message.get(field::PROJECT));
    // Only a real list fills the optional, even an empty one; null or a missing field leaves it
    // unset.
    if (message.get(field::LIBRARY_ENTRIES).is_list()) {
        command.library_entries = library_entries_from_value(message.get(field::LIBRARY_ENTRIES));
    }
    const double tick = message.get_double(field::TICK, 0.0);
    // Keeps NaN and infinity out of the position, where they would spoil any arithmetic or
    // comparison done with it.
    command.tick = std::isfinite(tick) ? tick : 0.0;
    command.playing = message.get_bool(field::PLAYING, false);
    return command;
}

// ---- events -----------------------------------------------------------------------------------

WindowMessage request_import_event() { return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::request_import)); }
WindowMessage request_open_event() { return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::request_open)); }
WindowMessage request_load_project_event(const std::string& manifest) {
    return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::request_load_project), {{field::MANIFEST, manifest}});
}
WindowMessage request_refresh_library_event() {
    return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::request_refresh_library));
}

// Both overloads build the same message; this one sends null for a null document, while the one
// for records below has text to send in every case.
WindowMessage preview_play_event(const ScoreJson& score_data, double start_tick) {
    return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::preview_play),
                         {{field::SCORE_DATA, score_document_value(score_data)}, {field::START_TICK, start_tick}});
}

WindowMessage preview_play_event(const ArvolinScore& score_data, double start_tick) {
    return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::preview_play),
                         {{field::SCORE_DATA, score_document_value(score_data)}, {field::START_TICK, start_tick}});
}

WindowMessage preview_pause_event() { return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::preview_pause)); }
WindowMessage preview_stop_event() { return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::preview_stop)); }

// Takes whole numbers for note and velocity, though decode_manager_event reads them back as
// floating-point values first.
WindowMessage audition_note_event(int note, int velocity, double duration) {
    return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::audition_note),
                         {{field::NOTE, note}, {field::VELOCITY, velocity}, {field::DURATION, duration}});
}

namespace {

// A score as its JSON document or as its record: both are written as the same document.
template <typename Score>
WindowMessage apply_event_of(const std::string& midi, const std::string& score, const std::string& manifest,
                             std::int64_t note_count, const Score& score_data) {
    // The overload of score_document_value is chosen by the type of `score_data`; everything else
    // is the same for both public versions, so a change to the message belongs here.
    return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::apply),
                         {{field::MIDI, midi},
                          {field::SCORE, score},
                          {field::MANIFEST, manifest},
                          {field::NOTE_COUNT, note_count},
                          {field::SCORE_DATA, score_document_value(score_data)}});
}

}  // namespace

WindowMessage apply_event(const std::string& midi, const std::string& score, const std::string& manifest,
                          std::int64_t note_count, const ScoreJson& score_data) {
    return apply_event_of(midi, score, manifest, note_count, score_data);
}

WindowMessage apply_event(const std::string& midi, const std::string& score, const std::string& manifest,
                          std::int64_t note_count, const ArvolinScore& score_data) {
    return apply_event_of(midi, score, manifest, note_count, score_data);
}

WindowMessage closed_event() { return WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::closed)); }

// Like encode_manager_command, a kind without a branch is sent as its name alone, which suits the
// plain requests as well as `closed`.
WindowMessage encode_manager_event(const ManagerEvent& event) {
    const ManagerMessage kind = event.kind;
    if (kind == ManagerMessage::request_load_project) return request_load_project_event(event.manifest);
    if (kind == ManagerMessage::preview_play) return preview_play_event(event.score_data, event.start_tick);
    if (kind == ManagerMessage::audition_note) {
        // Built from the event's own values, without passing through the int parameters of
        // audition_note_event.
        return WindowMessage(
            MANAGER_MESSAGES.name(ManagerMessage::audition_note),
            {{field::NOTE, event.note}, {field::VELOCITY, event.velocity}, {field::DURATION, event.duration}});
    }
    if (kind == ManagerMessage::apply)
        return apply_event(event.midi, event.score, event.manifest, event.note_count, event.score_data);
    return WindowMessage(MANAGER_MESSAGES.name(kind));
}

ManagerEvent decode_manager_event(const WindowMessage& message, bool with_score) {
    // Gives the fallback for a missing field, a value that is not a number, and NaN or infinity
    // alike, so one bad number does not spoil the rest of the event.
    auto finite = [&](std::string_view key, double fallback) {
        const MessageValue& value = message.get(key);
        if (!value.is_number()) return fallback;
        const double number = value.as_double(fallback);
        return std::isfinite(number) ? number : fallback;
    };
    ManagerEvent event;
    event.kind = MANAGER_MESSAGES.kind(message.type());
    event.manifest = message.get_string(field::MANIFEST);
    // Parsing a score can be the costly part of an event, so a caller that does not need it can
    // leave it out; score_data then stays at its default, just as if no score had come.
    if (with_score) event.score_data = score_document_from_value(message.get(field::SCORE_DATA));
    event.start_tick = finite(field::START_TICK, 0.0);
    // Each of the three falls back on its own: an event with only a note still plays with the
    // default velocity and duration.
    event.note = finite(field::NOTE, AUDITION_DEFAULT_NOTE);
    event.velocity = finite(field::VELOCITY, AUDITION_DEFAULT_VELOCITY);
    event.duration = finite(field::DURATION, AUDITION_DEFAULT_SECONDS);
    event.midi = message.get_string(field::MIDI);
    event.score = message.get_string(field::SCORE);
    const double count = finite(field::NOTE_COUNT, 0.0);
    // Converting a double outside the range of int64 is undefined, so the value is limited first:
    // 1e20 becomes 9000000000000000, and 12.7 is cut to 12. The limit lies below 2^53, where a
    // double still holds every whole number exactly. NaN would pass through clamp, but `finite`
    // has already replaced it. Negative counts are kept.
    event.note_count = static_cast<std::int64_t>(std::clamp(count, -9.0e15, 9.0e15));
    return event;
}

}  // namespace arvolin
