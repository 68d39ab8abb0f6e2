// The per-user list of sheet projects, newest first, checked against the disk at every read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/json_document.h"

#include "sheet/sheet_project.h"

namespace arvolin {

inline constexpr const char* ARVOLIN_SHEET_LIBRARY_FILENAME = "sheet_library.json";

struct SheetLibraryEntry {
    std::string manifest;
    std::string project_dir;
    std::string source;
    std::string musicxml;
    std::string score;
    std::string midi;
    std::int64_t note_count = 0;
    std::int64_t track_count = 0;
    double updated_at = 0.0;
    bool operator==(const SheetLibraryEntry&) const = default;
};

// visit(key, field of each record...) for the fields an entry shares with a project (by the same
// names, so an import result can stand among the records), in the order they are written.
template <class Visit, class... Records>
void visit_sheet_library_project_fields(Visit&& visit, Records&... records) {
    visit("manifest", records.manifest...);
    visit("project_dir", records.project_dir...);
    visit("source", records.source...);
    visit("musicxml", records.musicxml...);
    visit("score", records.score...);
    visit("midi", records.midi...);
    visit("note_count", records.note_count...);
    visit("track_count", records.track_count...);
}

// Every field of an entry, in the order they are written: the one list walked by every writer,
// reader and copy of them.
template <class Visit, class... Entries>
void visit_sheet_library_fields(Visit&& visit, Entries&... entries) {
    visit_sheet_library_project_fields(visit, entries...);
    visit("updated_at", entries.updated_at...);
}

arvolin::OrderedJson sheet_library_entry_json(const SheetLibraryEntry& entry);

// The index file's path, its folder created; no value when the folder cannot be made.
std::optional<std::string> sheet_library_file();
// The cleaned list, newest first; also writes it to the index file when the file holds another
// (or an unreadable) list. Never throws.
std::vector<SheetLibraryEntry> load_sheet_library_entries();
// The list after putting the result's project first (only loads the list for a result without
// a manifest); also rewrites the index file. Never throws.
std::vector<SheetLibraryEntry> register_sheet_library_project(const SheetImportResult& imported);

}  // namespace arvolin
