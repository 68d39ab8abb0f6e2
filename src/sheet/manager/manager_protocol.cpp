#include "sheet/manager/manager_protocol.h"
#include "engine/json_document.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace arvolin {

namespace {

ScoreJson json_of(const MessageValue& value) {
    const auto& storage = value.storage();
    if (value.is_bool()) return std::get<bool>(storage);
    if (value.is_int()) return std::get<std::int64_t>(storage);
    if (value.is_double()) {
        const double number = std::get<double>(storage);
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

std::optional<double> number_or_none(const MessageValue& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.as_double();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

}  // namespace

// ---- field pieces -----------------------------------------------------------------------------

MessageValue score_document_value(const ScoreJson& document) {
    if (document.is_null()) return nullptr;
    return dump_json_text(document);
}

MessageValue score_document_value(const ArvolinScore& score) { return score_json_compact_text(score); }

ScoreJson score_document_from_value(const MessageValue& value) {
    if (value.is_string()) {
        std::optional<ScoreJson> parsed = parse_json_document<ScoreJson>(value.as_string());
        if (!parsed) return nullptr;
        return std::move(*parsed);
    }
    if (value.is_map()) return json_of(value);
    return nullptr;
}

MessageValue library_entry_value(const SheetLibraryEntry& entry) {
    return MessageMap{
        {std::string("manifest"), entry.manifest},       {std::string("project_dir"), entry.project_dir},
        {std::string("source"), entry.source},           {std::string("musicxml"), entry.musicxml},
        {std::string("score"), entry.score},             {std::string("midi"), entry.midi},
        {std::string("note_count"), entry.note_count},   {std::string("track_count"), entry.track_count},
        {std::string("updated_at"), entry.updated_at},
    };
}

SheetLibraryEntry library_entry_from_value(const MessageValue& value) {
    SheetLibraryEntry entry;
    entry.manifest = text_field(value.find("manifest"));
    entry.project_dir = text_field(value.find("project_dir"));
    entry.source = text_field(value.find("source"));
    entry.musicxml = text_field(value.find("musicxml"));
    entry.score = text_field(value.find("score"));
    entry.midi = text_field(value.find("midi"));
    if (const MessageValue* count = value.find("note_count")) entry.note_count = count->as_int(0);
    if (const MessageValue* count = value.find("track_count")) entry.track_count = count->as_int(0);
    if (const MessageValue* stamp = value.find("updated_at")) {
        const double seconds = stamp->as_double(0.0);
        entry.updated_at = std::isfinite(seconds) ? seconds : 0.0;
    }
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
            if (item.is_map()) entries.push_back(library_entry_from_value(item));
        }
    }
    return entries;
}

ManagerProjectPayload project_payload_of(const SheetImportResult& result) {
    ManagerProjectPayload payload;
    payload.source = result.source;
    payload.musicxml = result.musicxml;
    payload.midi = result.midi;
    payload.score = result.score;
    payload.original_score = result.original_score;
    payload.manifest = result.manifest;
    payload.project_dir = result.project_dir;
    payload.score_data = score_to_json(result.score_data);
    payload.original_score_data = score_to_json(result.original_score_data);
    payload.note_count = result.note_count;
    payload.track_count = result.track_count;
    payload.reused = result.reused;
    return payload;
}

namespace {

// A payload and an import result carry the same fields; their scores are written to the
// message from what each holds (a document or the records).
template <class Project>
MessageValue project_value(const Project& project) {
    return MessageMap{
        {std::string("source"), project.source},
        {std::string("musicxml"), project.musicxml},
        {std::string("midi"), project.midi},
        {std::string("score"), project.score},
        {std::string("original_score"), project.original_score},
        {std::string("manifest"), project.manifest},
        {std::string("project_dir"), project.project_dir},
        {std::string("score_data"), score_document_value(project.score_data)},
        {std::string("original_score_data"), score_document_value(project.original_score_data)},
        {std::string("note_count"), project.note_count},
        {std::string("track_count"), project.track_count},
        {std::string("reused"), project.reused},
    };
}

}  // namespace

MessageValue project_payload_value(const ManagerProjectPayload& payload) { return project_value(payload); }

MessageValue project_payload_value(const SheetImportResult& result) { return project_value(result); }

ManagerProjectPayload project_payload_from_value(const MessageValue& value) {
    ManagerProjectPayload payload;
    if (!value.is_map()) return payload;
    payload.source = text_field(value.find("source"));
    payload.musicxml = text_field(value.find("musicxml"));
    payload.midi = text_field(value.find("midi"));
    payload.score = text_field(value.find("score"));
    payload.original_score = text_field(value.find("original_score"));
    payload.manifest = text_field(value.find("manifest"));
    payload.project_dir = text_field(value.find("project_dir"));
    if (const MessageValue* data = value.find("score_data")) payload.score_data = score_document_from_value(*data);
    if (const MessageValue* data = value.find("original_score_data")) {
        payload.original_score_data = score_document_from_value(*data);
    }
    if (const MessageValue* count = value.find("note_count")) payload.note_count = count->as_int(0);
    if (const MessageValue* count = value.find("track_count")) payload.track_count = count->as_int(0);
    if (const MessageValue* reused = value.find("reused")) payload.reused = reused->as_bool(false);
    return payload;
}

// ---- start-up ---------------------------------------------------------------------------------

WindowMessage encode_manager_startup(const ManagerStartup& startup) {
    WindowMessage message("startup");
    message.set("edited_score", startup.edited_records ? score_document_value(*startup.edited_records)
                                                       : score_document_value(startup.edited_score));
    message.set("original_score", startup.original_records ? score_document_value(*startup.original_records)
                                                           : score_document_value(startup.original_score));
    message.set("source_filename", startup.source_filename);
    message.set("midi_filename", startup.midi_filename);
    message.set("score_filename", startup.score_filename);
    message.set("original_score_filename", startup.original_score_filename);
    message.set("manifest_filename", startup.manifest_filename);
    message.set("library_entries", library_entries_value(startup.library_entries));
    return message;
}

ManagerStartup decode_manager_startup(const WindowMessage& message) {
    ManagerStartup startup;
    startup.edited_score = score_document_from_value(message.get("edited_score"));
    startup.original_score = score_document_from_value(message.get("original_score"));
    startup.source_filename = message.get_string("source_filename");
    startup.midi_filename = message.get_string("midi_filename");
    startup.score_filename = message.get_string("score_filename");
    startup.original_score_filename = message.get_string("original_score_filename");
    startup.manifest_filename = message.get_string("manifest_filename");
    startup.library_entries = library_entries_from_value(message.get("library_entries"));
    return startup;
}

// ---- commands ---------------------------------------------------------------------------------

WindowMessage library_entries_command(const std::vector<SheetLibraryEntry>& entries) {
    return WindowMessage("library_entries", {{"entries", library_entries_value(entries)}});
}

WindowMessage manager_status_command(const std::string& message) {
    return WindowMessage("manager_status", {{"message", message}});
}

WindowMessage progress_status_command(bool active, const std::string& message, std::optional<double> progress) {
    return WindowMessage("progress_status", {{"active", active},
                                             {"message", message},
                                             {"progress", progress ? MessageValue(*progress) : MessageValue()}});
}

namespace {

template <class Project>
WindowMessage load_project_message(const Project& project,
                                   const std::optional<std::vector<SheetLibraryEntry>>& library_entries,
                                   const std::string& message) {
    return WindowMessage("load_project",
                         {{"project", project_payload_value(project)},
                          {"library_entries", library_entries ? library_entries_value(*library_entries) : MessageValue()},
                          {"message", message}});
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

WindowMessage preview_position_command(double tick) {
    return WindowMessage("preview_position", {{"tick", tick}});
}

WindowMessage preview_finished_command() { return WindowMessage("preview_finished"); }

WindowMessage preview_status_command(bool playing, const std::string& message) {
    return WindowMessage("preview_status", {{"playing", playing}, {"message", message}});
}

WindowMessage focus_command() { return WindowMessage("focus"); }
WindowMessage close_command() { return WindowMessage("close"); }

WindowMessage encode_manager_command(const ManagerCommand& command) {
    const std::string& type = command.type;
    if (type == "library_entries") return library_entries_command(command.entries);
    if (type == "manager_status") return manager_status_command(command.message);
    if (type == "progress_status") return progress_status_command(command.active, command.message, command.progress);
    if (type == "load_project") return load_project_command(command.project, command.library_entries, command.message);
    if (type == "preview_position") return preview_position_command(command.tick);
    if (type == "preview_status") return preview_status_command(command.playing, command.message);
    return WindowMessage(type);
}

ManagerCommand decode_manager_command(const WindowMessage& message) {
    ManagerCommand command;
    command.type = message.type();
    command.entries = library_entries_from_value(message.get("entries"));
    command.message = message.get_string("message");
    command.active = message.get_bool("active", true);
    command.progress = number_or_none(message.get("progress"));
    command.project = project_payload_from_value(message.get("project"));
    if (message.get("library_entries").is_list()) {
        command.library_entries = library_entries_from_value(message.get("library_entries"));
    }
    const double tick = message.get_double("tick", 0.0);
    command.tick = std::isfinite(tick) ? tick : 0.0;
    command.playing = message.get_bool("playing", false);
    return command;
}

// ---- events -----------------------------------------------------------------------------------

WindowMessage request_import_event() { return WindowMessage("request_import"); }
WindowMessage request_open_event() { return WindowMessage("request_open"); }
WindowMessage request_load_project_event(const std::string& manifest) {
    return WindowMessage("request_load_project", {{"manifest", manifest}});
}
WindowMessage request_refresh_library_event() { return WindowMessage("request_refresh_library"); }

WindowMessage preview_play_event(const ScoreJson& score_data, double start_tick) {
    return WindowMessage("preview_play", {{"score_data", score_document_value(score_data)}, {"start_tick", start_tick}});
}

WindowMessage preview_play_event(const ArvolinScore& score_data, double start_tick) {
    return WindowMessage("preview_play", {{"score_data", score_document_value(score_data)}, {"start_tick", start_tick}});
}

WindowMessage preview_pause_event() { return WindowMessage("preview_pause"); }
WindowMessage preview_stop_event() { return WindowMessage("preview_stop"); }

WindowMessage audition_note_event(int note, int velocity, double duration) {
    return WindowMessage("audition_note", {{"note", note}, {"velocity", velocity}, {"duration", duration}});
}

WindowMessage apply_event(const std::string& midi, const std::string& score, const std::string& manifest,
                          std::int64_t note_count, const ScoreJson& score_data) {
    return WindowMessage("apply", {{"midi", midi},
                                   {"score", score},
                                   {"manifest", manifest},
                                   {"note_count", note_count},
                                   {"score_data", score_document_value(score_data)}});
}

WindowMessage apply_event(const std::string& midi, const std::string& score, const std::string& manifest,
                          std::int64_t note_count, const ArvolinScore& score_data) {
    return WindowMessage("apply", {{"midi", midi},
                                   {"score", score},
                                   {"manifest", manifest},
                                   {"note_count", note_count},
                                   {"score_data", score_document_value(score_data)}});
}

WindowMessage closed_event() { return WindowMessage("closed"); }

WindowMessage encode_manager_event(const ManagerEvent& event) {
    const std::string& type = event.type;
    if (type == "request_load_project") return request_load_project_event(event.manifest);
    if (type == "preview_play") return preview_play_event(event.score_data, event.start_tick);
    if (type == "audition_note") {
        return WindowMessage("audition_note",
                             {{"note", event.note}, {"velocity", event.velocity}, {"duration", event.duration}});
    }
    if (type == "apply") return apply_event(event.midi, event.score, event.manifest, event.note_count, event.score_data);
    return WindowMessage(type);
}

ManagerEvent decode_manager_event(const WindowMessage& message, bool with_score) {
    auto finite = [&](std::string_view key, double fallback) {
        const MessageValue& value = message.get(key);
        if (!value.is_number()) return fallback;
        const double number = value.as_double(fallback);
        return std::isfinite(number) ? number : fallback;
    };
    ManagerEvent event;
    event.type = message.type();
    event.manifest = message.get_string("manifest");
    if (with_score) event.score_data = score_document_from_value(message.get("score_data"));
    event.start_tick = finite("start_tick", 0.0);
    event.note = finite("note", AUDITION_DEFAULT_NOTE);
    event.velocity = finite("velocity", AUDITION_DEFAULT_VELOCITY);
    event.duration = finite("duration", AUDITION_DEFAULT_SECONDS);
    event.midi = message.get_string("midi");
    event.score = message.get_string("score");
    const double count = finite("note_count", 0.0);
    event.note_count = static_cast<std::int64_t>(std::clamp(count, -9.0e15, 9.0e15));
    return event;
}

}  // namespace arvolin
