// Sheet project folders: names, content hash, manifest paths and the renaming of older projects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json_document.h"

#include "sheet/score.h"

namespace arvolin {

inline constexpr const char* ARVOLIN_IMPORT_DIRNAME = "Arvolin Imports";
inline constexpr const char* ARVOLIN_SHEET_PROJECT_FORMAT = "arvolin_sheet_project";
inline constexpr int ARVOLIN_SHEET_PROJECT_VERSION = 1;
// Manifest name of older projects, still looked for by the import.
inline constexpr const char* ARVOLIN_SHEET_MANIFEST = "project.arvolin-sheet.json";
// MIDI name used when a manifest names none.
inline constexpr const char* ARVOLIN_GENERATED_MIDI = "generated.mid";

// Longest name derived from a stem is stem + ".original.arvolin-score.json" (28 bytes); the stem's
// byte cap leaves room for it and for the temporary sibling of an atomic write under 255 bytes.
inline constexpr std::size_t SAFE_STEM_MAX_CHARACTERS = 80;
inline constexpr std::size_t SAFE_STEM_MAX_BYTES = 200;

// What an import or the opening of a project or score file hands on: the paths, both scores
// (as records here, as documents in the manager's messages) and the counts.
template <class Score>
struct SheetProjectFields {
    std::string source;
    std::string musicxml;
    std::string midi;
    std::string score;
    std::string original_score;
    std::string manifest;
    std::string project_dir;
    Score score_data;
    Score original_score_data;
    std::int64_t note_count = 0;
    std::int64_t track_count = 0;
    bool reused = false;
    bool operator==(const SheetProjectFields&) const = default;
};

// visit(key, field of each project...) for every field, in the order they are written: the one
// list of the fields' keys, walked by every writer, reader and copy of them.
template <class Visit, class... Projects>
void visit_sheet_project_fields(Visit&& visit, Projects&... projects) {
    visit("source", projects.source...);
    visit("musicxml", projects.musicxml...);
    visit("midi", projects.midi...);
    visit("score", projects.score...);
    visit("original_score", projects.original_score...);
    visit("manifest", projects.manifest...);
    visit("project_dir", projects.project_dir...);
    visit("score_data", projects.score_data...);
    visit("original_score_data", projects.original_score_data...);
    visit("note_count", projects.note_count...);
    visit("track_count", projects.track_count...);
    visit("reused", projects.reused...);
}

struct SheetImportResult : SheetProjectFields<ArvolinScore> {};

struct SheetProjectPaths {
    std::string project_dir;
    std::string manifest;
    std::string original_score;
    std::string edited_score;
    std::string midi;
    std::string stem;
    std::string source_hash;
};

// The lower-case extension with its dot, "" when the name has none.
std::string lower_extension(const std::filesystem::path& path);

// SHA-256 of a file as 64 lower-case hexadecimal digits. Throws std::system_error when unreadable.
std::string file_sha256(const std::string& filename);

// The cleaning of a whole name: NFC, non letters/digits (other than "-", "_", " ") to "_", trimmed,
// blank runs to one "_", cut to 80 characters and 200 bytes, Windows device names avoided,
// "sheet" when empty.
std::string sheet_project_clean_stem(std::string_view name);
// The cleaning of a file's name without its last extension.
std::string sheet_project_safe_stem(const std::string& filename);

// Paths of the project of a source file; the digest is computed from the file when not given.
SheetProjectPaths sheet_project_paths(const std::string& source_filename,
                                      const std::optional<std::string>& source_hash = std::nullopt);

// Absolute path a manifest value names (empty for an empty value).
std::string manifest_abspath(const std::string& manifest_path, const std::string& value);
// The value as stored in a manifest: relative to the manifest's folder where possible.
std::string manifest_relpath(const std::string& manifest_path, const std::string& value);
// The artefact a manifest value names, or empty when the value is empty, not text, or leads
// outside the manifest's folder: a manifest never points the store at a file elsewhere.
std::string manifest_artifact_path(const std::string& manifest_path, const arvolin::OrderedJson& value);
// One manifest's folder, made absolute and normalised once, against which its values resolve as
// manifest_abspath and manifest_artifact_path resolve them: a listing resolves several values of
// each of many manifests.
class ManifestFolder {
public:
    explicit ManifestFolder(const std::string& manifest_path);
    // The folder, absolute and normalised.
    const std::string& text() const { return text_; }
    // manifest_abspath of a value of this manifest.
    std::string abspath(const std::string& value) const;
    // manifest_artifact_path of a value of this manifest.
    std::string artifact_path(const arvolin::OrderedJson& value) const;

private:
    std::string text_;
};
// True when `path` lies inside `folder`: both made absolute and normalised, then the folders
// resolved through their links (a linked sub-folder that leads elsewhere is outside); the last
// name of `path` is taken as it is.
bool path_is_inside(const std::string& folder, const std::string& path);

// A text field of a JSON record, or empty.
std::string json_text(const arvolin::OrderedJson& record, const char* key);

// A record's member by reference (a null value when missing or not a record): never a copy of
// what a file held.
const arvolin::OrderedJson& json_member(const arvolin::OrderedJson& record, const char* key);

// Parsed JSON of a UTF-8 regular file, nested no deeper than the limit; otherwise an error
// naming the file and why ("Cannot read <file>: ...").
arvolin::OrderedJson load_json_file(const std::string& filename);
// Writes JSON (indent 2, non-ASCII escaped) through a temporary sibling, replacing a symbolic
// link at the name instead of writing through it.
void save_json_file(const std::string& filename, const arvolin::OrderedJson& value);

// Copies through a temporary sibling that is synced and renamed over the target, keeping the
// source's access and modification times. The old target stays as it was on any failure.
void copy_file_atomically(const std::string& source, const std::string& target);

// Seconds since the epoch, now and of a file's modification.
double unix_time_now();
double file_mtime_seconds(const std::string& filename);

// The file beside an edited score (stem.edited.arvolin-score.json, or a bare score) that keeps it
// as it stood before the last "Reset All OMR Edits": stem.before-reset.arvolin-score.json.
std::string reset_undo_score_path(const std::string& edited_score);
// The manifest's key that names that file once a reset has written it.
inline constexpr const char* SHEET_PROJECT_RESET_COPY_KEY = "before_reset_score";

// Writes a copy with "format", "version" and "updated_at" set, creating the folder first.
std::string save_sheet_project_manifest(const std::string& manifest_path, const arvolin::OrderedJson& manifest);

// A folder this user cannot write (on read-only media, say). A project there opens as it stands:
// nothing is renamed, stamped or made again.
bool folder_is_read_only(const std::string& folder);
// True when the error is a write refused because the folder (or file) is read-only.
bool read_only_error(const std::exception& error);

struct MigratedManifest {
    std::string manifest_path;
    arvolin::OrderedJson manifest;
};
// Gives a project's files the names of its stem; reads the manifest when no record is given.
MigratedManifest migrate_sheet_project_artifact_names(const std::string& manifest_path,
                                                      const std::optional<arvolin::OrderedJson>& manifest = std::nullopt);

// Opens a project manifest (renaming it to its stem, rewriting its MIDI file) or a score file: the
// original or edited score of a project beside it opens that project, any other score file as a
// bare score. Throws std::exception with the text the user sees; sheet music (MusicXML, PDF, a
// picture) is refused as a file to import.
SheetImportResult load_processed_sheet_project(const std::string& filename);
// The opening of a project that was just renamed to its stem (the renaming is not done again).
SheetImportResult open_migrated_sheet_project(const MigratedManifest& migrated);

// An error's text in plain words for a status line: the JSON and file system libraries' own
// wording (codes, bracketed tags) becomes a short sentence; any other text stays as it is.
std::string plain_error_text(const std::exception& error);

}  // namespace arvolin
