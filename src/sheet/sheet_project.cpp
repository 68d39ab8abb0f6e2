#include "sheet/sheet_project.h"
#include "engine/json_document.h"
#include "engine/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/evp.h>
#include <utf8proc.h>

#include "engine/atomic_file.h"
#include "engine/large_pages.h"
#include "engine/path_names.h"
#include "engine/regular_file.h"
#include "engine/text.h"
#include "sheet/sheet_file.h"
#include "sheet/sheet_import.h"
#include "sheet/score_midi.h"

namespace arvolin {

namespace fs = std::filesystem;
using ojson = arvolin::OrderedJson;

namespace {

fs::path normal_absolute(const fs::path& path) {
    if (is_absolute_normal(path.native())) return path;
    fs::path result = fs::absolute(path).lexically_normal();
    // "a/b/" normalises to "a/b/" with an empty last element; drop it.
    if (!result.has_filename() && result.has_parent_path() && result != result.root_path()) {
        result = result.parent_path();
    }
    return result;
}

std::string nfc(std::string_view text) {
    const std::string valid = utf8_sanitize(text);
    std::unique_ptr<utf8proc_uint8_t, void (*)(void*)> normal(
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str())), &std::free);
    if (!normal) return valid;
    return std::string(reinterpret_cast<const char*>(normal.get()));
}

bool letter_or_digit(utf8proc_int32_t point) {
    switch (utf8proc_category(point)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

bool windows_device_name(const std::string& stem) {
    const std::string upper = ascii_upper(stem);
    static const std::array<const char*, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (const char* name : plain) {
        if (upper == name) return true;
    }
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

// An extension taken from manifest text names a file only when it is plain: a dot and 1-10 of [a-z0-9].
bool plain_extension(const std::string& ext) {
    if (ext.size() < 2 || ext.size() > 11 || ext[0] != '.') return false;
    return std::all_of(ext.begin() + 1, ext.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string stem_of_filename(const std::string& filename) {
    std::string name = fs::path(filename).filename().string();
    const std::string ext = fs::path(name).extension().string();
    return name.substr(0, name.size() - ext.size());
}

bool is_regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Files are read in pieces of this size, on the stack: a fresh megabyte of heap for each file
// read costs more in page faults than the reads it saves.
constexpr std::size_t FILE_CHUNK = std::size_t{256} << 10;

// True when the file can be read and holds exactly `bytes`.
bool file_holds_bytes(const std::string& filename, std::string_view bytes) {
    std::error_code error;
    if (fs::file_size(filename, error) != bytes.size() || error) return false;
    const RegularFile file(filename);
    if (!file.is_open()) return false;
    std::array<char, FILE_CHUNK> chunk;
    std::uint64_t offset = 0;
    while (offset < bytes.size()) {
        const long long got = file.read_at(offset, chunk.data(), std::min<std::size_t>(chunk.size(), bytes.size() - offset));
        if (got <= 0 || std::memcmp(chunk.data(), bytes.data() + offset, static_cast<std::size_t>(got)) != 0) return false;
        offset += static_cast<std::uint64_t>(got);
    }
    char more = 0;
    return file.read_at(offset, &more, 1) == 0;
}

}  // namespace

std::string lower_extension(const fs::path& path) { return ascii_lower(path.extension().string()); }

std::string file_sha256(const std::string& filename) {
    const RegularFile file(filename);
    const int code = errno;
    if (file.refused()) throw std::runtime_error("Cannot read " + filename + ": " + file.error());
    if (!file.is_open()) throw std::system_error(code, std::generic_category(), "Cannot read " + filename);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    std::array<unsigned char, FILE_CHUNK> chunk;
    for (std::uint64_t offset = 0;;) {
        const long long got = file.read_at(offset, chunk.data(), chunk.size());
        if (got < 0) throw std::system_error(errno, std::generic_category(), "Cannot read " + filename);
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string sheet_project_clean_stem(std::string_view name) {
    std::u32string points;
    for (char32_t point : utf8_decode(nfc(name))) {
        const bool kept = letter_or_digit(point) || point == '-' || point == '_' || point == ' ';
        points.push_back(kept ? point : '_');
    }
    auto first = std::find_if(points.begin(), points.end(), [](auto p) { return p != ' '; });
    auto last = std::find_if(points.rbegin(), points.rend(), [](auto p) { return p != ' '; }).base();
    std::u32string trimmed;
    for (auto it = first; it < last; ++it) {
        if (*it == ' ') {
            if (trimmed.empty() || trimmed.back() != ' ') trimmed.push_back(' ');
        } else {
            trimmed.push_back(*it);
        }
    }
    std::string stem;
    std::size_t count = 0;
    for (char32_t point : trimmed) {
        if (count == SAFE_STEM_MAX_CHARACTERS) break;
        const std::string bytes = point == ' ' ? std::string("_") : utf8_encode(point);
        if (stem.size() + bytes.size() > SAFE_STEM_MAX_BYTES) break;
        stem += bytes;
        ++count;
    }
    if (stem.empty()) return "sheet";
    if (windows_device_name(stem)) stem += "_";
    return stem;
}

std::string sheet_project_safe_stem(const std::string& filename) {
    const std::string stem = stem_of_filename(filename);
    return sheet_project_clean_stem(stem.empty() ? std::string("sheet") : stem);
}

SheetProjectPaths sheet_project_paths(const std::string& source_filename, const std::optional<std::string>& source_hash) {
    const fs::path source = normal_absolute(source_filename);
    SheetProjectPaths paths;
    paths.source_hash = source_hash ? *source_hash : file_sha256(source.string());
    paths.stem = sheet_project_safe_stem(source.string());
    const fs::path folder =
        source.parent_path() / ARVOLIN_IMPORT_DIRNAME / (paths.stem + "_" + paths.source_hash.substr(0, 10));
    paths.project_dir = folder.string();
    paths.manifest = (folder / (paths.stem + ".arvolin-sheet.json")).string();
    paths.original_score = (folder / (paths.stem + ".original.arvolin-score.json")).string();
    paths.edited_score = (folder / (paths.stem + ".edited.arvolin-score.json")).string();
    paths.midi = (folder / (paths.stem + ".mid")).string();
    return paths;
}

namespace {

// A value that is one plain file name: joined to a normalised folder, it is normal and names a
// file straight in that folder.
bool plain_file_name(std::string_view value) {
    if (value.empty() || value == "." || value == "..") return false;
#ifdef _WIN32
    return value.find_first_of("/\\:") == std::string_view::npos;
#else
    return value.find('/') == std::string_view::npos;
#endif
}

std::string manifest_folder_text(const std::string& manifest_path) {
    if (!is_absolute_normal(manifest_path)) return normal_absolute(manifest_path).parent_path().string();
    const std::size_t last = manifest_path.rfind('/');
    return manifest_path.substr(0, last == 0 ? 1 : last);
}

}  // namespace

ManifestFolder::ManifestFolder(const std::string& manifest_path) : text_(manifest_folder_text(manifest_path)) {}

std::string ManifestFolder::abspath(const std::string& value) const {
    if (value.empty()) return "";
    if (plain_file_name(value)) {
        constexpr char separator = static_cast<char>(fs::path::preferred_separator);
        std::string joined = text_;
        if (!joined.empty() && joined.back() != '/' && joined.back() != separator) joined += separator;
        return joined += value;
    }
    const fs::path path(value);
    if (path.is_absolute()) return normal_absolute(path).string();
    return normal_absolute(fs::path(text_) / path).string();
}

std::string ManifestFolder::artifact_path(const ojson& value) const {
    if (!value.is_string()) return "";
    const std::string& text = value.get_ref<const std::string&>();
    std::string path = abspath(text);
    // A plain name lies in the folder by its form; anything else is checked.
    if (path.empty() || (!plain_file_name(text) && !path_is_inside(text_, path))) return "";
    return path;
}

std::string manifest_abspath(const std::string& manifest_path, const std::string& value) {
    return ManifestFolder(manifest_path).abspath(value);
}

std::string manifest_relpath(const std::string& manifest_path, const std::string& value) {
    if (value.empty()) return "";
    const fs::path absolute = normal_absolute(value);
    const fs::path relative = absolute.lexically_relative(normal_absolute(manifest_path).parent_path());
    if (relative.empty()) return absolute.string();
    return relative.string();
}

bool path_is_inside(const std::string& folder, const std::string& path) {
    // Decided on the folders as the system resolves them: a sub-folder that is a link to another
    // place leads outside, whatever its text says. The last name is the file's own and is not
    // followed (a link planted there is replaced by a write, never written through).
    const fs::path candidate = normal_absolute(path);
    const fs::path name = candidate.filename();
    if (name.empty() || name == "." || name == "..") return false;
    // A file named straight in the folder needs no look at the disk: its folder is the folder,
    // however either resolves. Every file a project writes stands there.
    const fs::path own = normal_absolute(folder);
    if (candidate.parent_path() == own) return true;
    std::error_code base_error;
    std::error_code parent_error;
    const fs::path base = fs::weakly_canonical(own, base_error);
    const fs::path parent = fs::weakly_canonical(candidate.parent_path(), parent_error);
    if (base_error || parent_error) return false;
    auto b = base.begin();
    auto p = parent.begin();
    for (; b != base.end(); ++b, ++p) {
        if (p == parent.end() || *b != *p) return false;
    }
    return true;
}

std::string manifest_artifact_path(const std::string& manifest_path, const ojson& value) {
    return ManifestFolder(manifest_path).artifact_path(value);
}

std::string json_text(const ojson& record, const char* key) {
    if (!record.is_object()) return "";
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

const ojson& json_member(const ojson& record, const char* key) {
    static const ojson missing;
    if (!record.is_object()) return missing;
    const auto it = record.find(key);
    return it == record.end() ? missing : *it;
}

namespace {

// The JSON of a file, or none with the reason when the text is no JSON; a file that cannot be
// read throws.
std::optional<ojson> parsed_json_file(const std::string& filename, JsonReadError* error) {
    std::string text;
    std::string why;
    if (read_regular_file_text(filename, &text, &why) != FileReadStatus::ok) throw std::runtime_error("Cannot read " + filename + ": " + why);
    return parse_json_document(text, error);
}

}  // namespace

ojson load_json_file(const std::string& filename) {
    JsonReadError error = JsonReadError::none;
    std::optional<ojson> value = parsed_json_file(filename, &error);
    if (!value) throw std::runtime_error("Cannot read " + filename + ": " + json_read_error_text(error));
    return std::move(*value);
}

// Project and library files are written in place of whatever is at their name: a symbolic link
// planted there is replaced, never written through (it could lead anywhere outside the folder).
const AtomicWriteOptions PROJECT_WRITE{.create_folder = true, .plain_temporary_name = false, .follow_symlink = false};

void save_json_file(const std::string& filename, const ojson& value) {
    const std::string text = dump_json_text(value, 2) + "\n";
    write_file_atomically(fs::path(filename), std::string_view(text), PROJECT_WRITE);
}

void copy_file_atomically(const std::string& source, const std::string& target) {
    const RegularFile in(source);
    if (!in.is_open()) throw std::runtime_error("Cannot read " + source + ": " + in.error());
    struct stat info {};
    if (::fstat(in.fd(), &info) != 0) throw std::system_error(errno, std::generic_category(), "Cannot read " + source);
    AtomicFileWriter out(fs::path(target), PROJECT_WRITE);
    std::array<char, FILE_CHUNK> chunk;
    for (std::uint64_t offset = 0;;) {
        const long long got = in.read_at(offset, chunk.data(), chunk.size());
        if (got < 0) throw std::system_error(errno, std::generic_category(), "Cannot read " + source);
        if (got == 0) break;
        out.write(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        offset += static_cast<std::uint64_t>(got);
    }
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(out.fd(), times) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot write " + target);
    }
    out.commit();
}

double unix_time_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double file_mtime_seconds(const std::string& filename) {
    struct stat info {};
    if (::stat(filename.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot inspect " + filename);
    }
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

bool folder_is_read_only(const std::string& folder) {
    if (::access(folder.c_str(), W_OK) == 0) return false;
    return errno == EROFS || errno == EACCES || errno == EPERM;
}

bool read_only_error(const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (!system) return false;
    const std::error_code& code = system->code();
    return code == std::errc::read_only_file_system || code == std::errc::permission_denied ||
           code == std::errc::operation_not_permitted;
}

std::string reset_undo_score_path(const std::string& edited_score) {
    std::string path = edited_score;
    for (const std::string_view suffix : {std::string_view(".edited.arvolin-score.json"), std::string_view(".arvolin-score.json")}) {
        if (path.size() > suffix.size() && path.ends_with(suffix)) {
            path.erase(path.size() - suffix.size());
            break;
        }
    }
    return path + ".before-reset.arvolin-score.json";
}

std::string save_sheet_project_manifest(const std::string& manifest_path, const ojson& manifest) {
    ojson record = manifest.is_object() ? manifest : ojson::object();
    record["format"] = ARVOLIN_SHEET_PROJECT_FORMAT;
    record["version"] = ARVOLIN_SHEET_PROJECT_VERSION;
    record["updated_at"] = unix_time_now();
    const fs::path path = normal_absolute(manifest_path);
    fs::create_directories(path.parent_path());
    save_json_file(path.string(), record);
    return path.string();
}

MigratedManifest migrate_sheet_project_artifact_names(const std::string& manifest_path,
                                                      const std::optional<ojson>& manifest) {
    const fs::path old_manifest = normal_absolute(manifest_path);
    ojson record = manifest ? *manifest : load_json_file(old_manifest.string());
    if (!record.is_object() || json_text(record, "format") != ARVOLIN_SHEET_PROJECT_FORMAT) {
        return {old_manifest.string(), record};
    }
    const fs::path folder = old_manifest.parent_path();
    if (folder_is_read_only(folder.string())) return {old_manifest.string(), record};
    std::string stem;
    if (!json_text(record, "name").empty()) {
        stem = sheet_project_clean_stem(json_text(record, "name"));
    } else if (!json_text(record, "source_original").empty()) {
        stem = sheet_project_safe_stem(json_text(record, "source_original"));
    } else if (!json_text(record, "source_copy").empty()) {
        stem = sheet_project_safe_stem(json_text(record, "source_copy"));
    } else {
        stem = "sheet";
    }
    const std::string target_manifest = (folder / (stem + ".arvolin-sheet.json")).string();
    const std::string old_path = old_manifest.string();
    auto current = [&](const char* key) { return manifest_artifact_path(old_path, json_member(record, key)); };

    // Source copy: the extension of the copy, else of the original, else of the name.
    std::string source_ext;
    if (!json_text(record, "source_copy").empty()) {
        source_ext = lower_extension(json_text(record, "source_copy"));
    } else if (!json_text(record, "source_original").empty()) {
        source_ext = lower_extension(json_text(record, "source_original"));
    } else {
        source_ext = lower_extension(json_text(record, "name"));
    }
    std::string source_target;
    if (plain_extension(source_ext)) source_target = (folder / (stem + source_ext)).string();

    std::string xml_ext = json_text(record, "musicxml").empty() ? ".musicxml" : lower_extension(json_text(record, "musicxml"));
    if (xml_ext != ".mxl" && xml_ext != ".xml" && xml_ext != ".musicxml") xml_ext = ".musicxml";
    std::string xml_target = (folder / (stem + (xml_ext == ".mxl" ? ".mxl" : ".musicxml"))).string();
    if (xml_target == source_target) xml_target = (folder / (stem + ".recognized" + xml_ext)).string();

    const std::array<std::pair<const char*, std::string>, 6> targets = {{
        {"source_copy", source_target},
        {"musicxml", xml_target},
        {"original_score", (folder / (stem + ".original.arvolin-score.json")).string()},
        {"edited_score", (folder / (stem + ".edited.arvolin-score.json")).string()},
        {SHEET_PROJECT_RESET_COPY_KEY, (folder / (stem + ".before-reset.arvolin-score.json")).string()},
        {"generated_midi", (folder / (stem + ".mid")).string()},
    }};
    // A reset's copy of the edits that the manifest does not name yet (written before it was
    // named) is the project's all the same.
    if (json_text(record, SHEET_PROJECT_RESET_COPY_KEY).empty() && !current("edited_score").empty()) {
        const std::string copy = reset_undo_score_path(current("edited_score"));
        if (is_regular_file(copy)) record[SHEET_PROJECT_RESET_COPY_KEY] = manifest_relpath(old_path, copy);
    }
    for (const auto& [key, target] : targets) {
        const std::string path = current(key);
        if (path.empty() || !is_regular_file(path)) continue;
        std::string final_path = path;
        if (!target.empty() && path != target) {
            std::error_code exists_error;
            if (!fs::exists(target, exists_error)) {
                std::error_code error;
                fs::rename(path, target, error);
                if (error) {
                    // Keep the manifest on disk in step with the files moved so far.
                    try {
                        save_sheet_project_manifest(old_path, record);
                    } catch (const std::exception&) {
                    }
                    throw std::system_error(error, "Cannot rename " + path + " to " + target);
                }
            }
            final_path = target;
        }
        record[key] = manifest_relpath(target_manifest, final_path);
    }

    save_sheet_project_manifest(target_manifest, record);
    if (target_manifest != old_path && is_regular_file(old_path)) {
        std::error_code ignored;
        fs::remove(old_path, ignored);
    }
    return {target_manifest, record};
}

namespace {

const char* NOT_A_PROJECT_TEXT = "The selected JSON file is not a Arvolin sheet project or score.";
const char* MISSING_EDITED_TEXT = "The processed sheet project is missing its edited score file.";

SheetImportResult open_bare_score(const std::string& filename, const ojson& data);

// A copy of a score whose notes sit on huge pages where the system offers them: first touches of
// new memory are most of what copying a large score costs.
ArvolinScore copy_of_score(ArvolinScore& score) {
    std::vector<ScoreNote> notes = std::move(score.notes);
    ArvolinScore copy;
    try {
        copy = score;
    } catch (...) {
        score.notes = std::move(notes);
        throw;
    }
    score.notes = std::move(notes);
    copy.notes.reserve(score.notes.size());
    prepare_large_fill(copy.notes.data(), copy.notes.capacity() * sizeof(ScoreNote));
    copy.notes.insert(copy.notes.end(), score.notes.begin(), score.notes.end());
    return copy;
}

}  // namespace

SheetImportResult open_migrated_sheet_project(const MigratedManifest& migrated) {
    const std::string& manifest = migrated.manifest_path;
    const ojson& record = migrated.manifest;
    auto artifact = [&](const char* key) {
        return manifest_artifact_path(manifest, json_member(record, key));
    };
    const std::string edited = artifact("edited_score");
    const std::string original = artifact("original_score");
    const std::string musicxml = artifact("musicxml");
    const std::string source_copy = artifact("source_copy");
    if (edited.empty() || !is_regular_file(edited)) throw std::runtime_error(MISSING_EDITED_TEXT);

    // An original that holds the edited score's very bytes (a project not edited yet) is the
    // same document: it is not read and prepared a second time.
    const bool has_original = !original.empty() && is_regular_file(original);
    bool same_bytes = false;
    ArvolinScore edited_score = review_prepare_score(load_arvolin_score(edited, [&](std::string_view text) {
        same_bytes = has_original && file_holds_bytes(original, text);
    }));
    ArvolinScore original_score;
    if (has_original && !same_bytes) {
        original_score = review_prepare_score(load_arvolin_score(original));
    } else {
        original_score = copy_of_score(edited_score);
    }
    const fs::path folder = fs::path(manifest).parent_path();
    std::string midi = artifact("generated_midi");
    if (midi.empty()) midi = (folder / ARVOLIN_GENERATED_MIDI).string();
    // The MIDI file is made again from the score; one that already holds those bytes stays.
    const std::vector<std::uint8_t> midi_bytes = encode_arvolin_score_midi(edited_score);
    const std::string_view midi_text(reinterpret_cast<const char*>(midi_bytes.data()), midi_bytes.size());
    std::error_code link_error;
    if (!folder_is_read_only(folder.string())) {
        // What a killed save left in the folder goes when the project is opened.
        remove_stale_temporaries(folder);
        if (fs::is_symlink(fs::symlink_status(midi, link_error)) || !file_holds_bytes(midi, midi_text)) {
            write_file_atomically(midi, midi_text, {.create_folder = false, .plain_temporary_name = false, .follow_symlink = false});
        }
    }

    SheetImportResult result;
    if (!source_copy.empty() && is_regular_file(source_copy)) {
        result.source = source_copy;
    } else if (!json_text(record, "source_original").empty()) {
        result.source = json_text(record, "source_original");
    } else {
        result.source = source_copy;
    }
    result.musicxml = musicxml;
    result.midi = midi;
    result.score = edited;
    result.original_score = original;
    result.manifest = manifest;
    result.project_dir = folder.string();
    result.note_count = static_cast<std::int64_t>(edited_score.notes.size());
    result.track_count = static_cast<std::int64_t>(edited_score.tracks.size());
    result.score_data = std::move(edited_score);
    result.original_score_data = std::move(original_score);
    result.reused = true;
    return result;
}

namespace {

SheetImportResult open_bare_score(const std::string& filename, const ojson& data) {
    const ArvolinScore score = review_prepare_score(data);
    const std::string midi = fs::path(filename).replace_extension(".mid").string();
    if (!folder_is_read_only(fs::path(filename).parent_path().string())) write_arvolin_score_midi(score, midi);
    SheetImportResult result;
    if (score.original_source && !score.original_source->empty()) {
        result.source = *score.original_source;
    } else if (!score.source.empty()) {
        result.source = score.source;
    } else {
        result.source = filename;
    }
    result.musicxml = score.musicxml_source.value_or("");
    result.midi = midi;
    result.score = filename;
    result.original_score = filename;
    result.project_dir = fs::path(filename).parent_path().string();
    result.score_data = score;
    result.original_score_data = score;
    result.note_count = static_cast<std::int64_t>(score.notes.size());
    result.track_count = static_cast<std::int64_t>(score.tracks.size());
    result.reused = true;
    return result;
}

}  // namespace

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
    if (normal_absolute(a) == normal_absolute(b)) return true;
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

constexpr std::string_view MANIFEST_SUFFIX = ".arvolin-sheet.json";
constexpr std::string_view ORIGINAL_SUFFIX = ".original.arvolin-score.json";
constexpr std::string_view EDITED_SUFFIX = ".edited.arvolin-score.json";
constexpr std::string_view RESET_COPY_SUFFIX = ".before-reset.arvolin-score.json";

// NAME of a score file named NAME.original.arvolin-score.json or NAME.edited.arvolin-score.json,
// the names an import gives a project's two scores, or NAME.before-reset.arvolin-score.json, the
// copy of the edits that a reset keeps.
std::optional<std::string> project_score_stem(const fs::path& score_path) {
    const std::string name = score_path.filename().string();
    for (const std::string_view suffix : {ORIGINAL_SUFFIX, EDITED_SUFFIX, RESET_COPY_SUFFIX}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
    }
    return std::nullopt;
}

std::optional<ojson> readable_project(const fs::path& manifest) {
    if (!is_regular_file(manifest.string())) return std::nullopt;
    try {
        ojson record = load_json_file(manifest.string());
        if (record.is_object() && json_text(record, "format") == ARVOLIN_SHEET_PROJECT_FORMAT) return record;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The project whose original or edited score the file is, by the manifest that the score names
// (looked for beside it: a project is moved as a whole), by the manifest of its name's stem
// beside it, or by any manifest beside it that names it. Such a score opens as its project, so the
// recognition stays the reference that Revert and Reset go back to and edits go into the edited
// score.
std::optional<MigratedManifest> project_of_score(const fs::path& score_path, const ojson& score) {
    const fs::path folder = score_path.parent_path();
    std::vector<fs::path> named;  // manifests that belong to the score by its own word or its name
    if (const std::string field = json_text(score, "sheet_project_manifest"); !field.empty()) {
        const fs::path file = fs::path(field).filename();
        if (file.string().ends_with(MANIFEST_SUFFIX)) named.push_back(folder / file);
    }
    if (const std::optional<std::string> stem = project_score_stem(score_path)) {
        named.push_back(folder / (*stem + std::string(MANIFEST_SUFFIX)));
    }
    for (const fs::path& manifest : named) {
        if (std::optional<ojson> record = readable_project(manifest)) return MigratedManifest{manifest.string(), *record};
    }
    std::vector<fs::path> manifests;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code kind_error;
        if (name.ends_with(MANIFEST_SUFFIX) && it->is_regular_file(kind_error)) manifests.push_back(it->path());
    }
    std::sort(manifests.begin(), manifests.end());
    for (const fs::path& manifest : manifests) {
        const std::optional<ojson> record = readable_project(manifest);
        if (!record) continue;  // not this score's project, as far as can be told
        for (const char* key : {"original_score", "edited_score", SHEET_PROJECT_RESET_COPY_KEY}) {
            const std::string artifact = manifest_artifact_path(manifest.string(), json_member(*record, key));
            if (!artifact.empty() && same_file(artifact, score_path)) return MigratedManifest{manifest.string(), *record};
        }
    }
    return std::nullopt;
}

// A score of a project whose manifest is damaged or gone: the original of a project by its name,
// or its edited score beside the original or naming a manifest. The manifest is made again from
// the project's files as a re-import makes it; the recognized original never becomes the file
// that edits go into. A folder that cannot be written opens the score as it is.
std::optional<SheetImportResult> rebuild_project_of_score(const fs::path& score_path, const ojson& score) {
    const std::optional<std::string> stem = project_score_stem(score_path);
    if (!stem) return std::nullopt;
    const fs::path folder = score_path.parent_path();
    SheetProjectPaths paths;
    paths.project_dir = folder.string();
    paths.stem = *stem;
    paths.manifest = (folder / (*stem + std::string(MANIFEST_SUFFIX))).string();
    paths.original_score = (folder / (*stem + std::string(ORIGINAL_SUFFIX))).string();
    paths.edited_score = (folder / (*stem + std::string(EDITED_SUFFIX))).string();
    paths.midi = (folder / (*stem + ".mid")).string();
    // An edited score belongs to the project of its name when its manifest or original is there
    // or it names that manifest itself; one copied out under another name is a bare score. The
    // original and a reset's copy of the edits always belong to it.
    const bool is_original = score_path.filename() == fs::path(paths.original_score).filename() ||
                             score_path.filename().string() == *stem + std::string(RESET_COPY_SUFFIX);
    const bool names_manifest =
        fs::path(json_text(score, "sheet_project_manifest")).filename() == fs::path(paths.manifest).filename();
    std::error_code error;
    if (!is_original && !names_manifest && !fs::exists(paths.original_score, error) && !fs::exists(paths.manifest, error)) {
        return std::nullopt;
    }
    // A reset's copy alone makes no project: it has no recognition and is never edited itself.
    if (score_path.filename().string().ends_with(RESET_COPY_SUFFIX) && !is_regular_file(paths.original_score) &&
        !is_regular_file(paths.edited_score)) {
        return std::nullopt;
    }
    if (folder_is_read_only(folder.string())) return std::nullopt;
    // The imported bytes are the project's copy of them (of the imported file's kind first, then
    // pictures before MusicXML, which a recognized picture's project also holds). A file outside
    // the folder is never read on a score's word: without a copy the manifest names no digest,
    // and the next import of the sheet makes it whole.
    const std::string original = json_text(score, "original_source");
    std::vector<std::string> extensions = SHEET_IMAGE_EXTENSIONS;
    extensions.insert(extensions.end(), MUSICXML_EXTENSIONS.begin(), MUSICXML_EXTENSIONS.end());
    const auto kind = std::find(extensions.begin(), extensions.end(), lower_extension(original));
    if (kind != extensions.end()) std::rotate(extensions.begin(), kind, kind + 1);
    std::string source;
    for (const std::string& ext : extensions) {
        const fs::path copy = folder / (*stem + ext);
        if (is_regular_file(copy.string())) {
            source = copy.string();
            break;
        }
    }
    if (!source.empty()) paths.source_hash = file_sha256(source);
    return rebuild_sheet_project(paths, source, original.empty() ? source : original, paths.manifest);
}

// A project whose manifest NAME.arvolin-sheet.json is cut or no JSON at all, rebuilt from the
// scores of its name beside it as opening one of those scores rebuilds it; none without them.
std::optional<SheetImportResult> rebuild_project_of_manifest(const fs::path& manifest) {
    const std::string name = manifest.filename().string();
    if (name.size() <= MANIFEST_SUFFIX.size() || !name.ends_with(MANIFEST_SUFFIX)) return std::nullopt;
    const std::string stem = name.substr(0, name.size() - MANIFEST_SUFFIX.size());
    for (const std::string_view suffix : {ORIGINAL_SUFFIX, EDITED_SUFFIX}) {
        const fs::path score_path = manifest.parent_path() / (stem + std::string(suffix));
        if (!is_regular_file(score_path.string())) continue;
        ojson score;
        try {
            score = load_json_file(score_path.string());
        } catch (const std::exception&) {
            continue;
        }
        if (score.is_object() && is_arvolin_score_json(score)) return rebuild_project_of_score(score_path, score);
    }
    return std::nullopt;
}

}  // namespace

SheetImportResult load_processed_sheet_project(const std::string& filename) {
    const std::string path = normal_absolute(filename).string();
    // Sheet music itself is no processed project: it becomes one through the import.
    const std::string ext = lower_extension(path);
    if (std::find(MUSICXML_EXTENSIONS.begin(), MUSICXML_EXTENSIONS.end(), ext) != MUSICXML_EXTENSIONS.end() ||
        std::find(SHEET_IMAGE_EXTENSIONS.begin(), SHEET_IMAGE_EXTENSIONS.end(), ext) != SHEET_IMAGE_EXTENSIONS.end()) {
        throw std::runtime_error(fs::path(path).filename().string() +
                                 " is a sheet to import, not a processed project: use \"Import Sheet\" for it.");
    }
    JsonReadError error = JsonReadError::none;
    std::optional<ojson> read = parsed_json_file(path, &error);
    if (!read) {
        // A manifest cut short (a crash, a full disk) is made again from the project's files.
        if (error == JsonReadError::invalid) {
            if (std::optional<SheetImportResult> rebuilt = rebuild_project_of_manifest(path)) return std::move(*rebuilt);
        }
        throw std::runtime_error("Cannot read " + path + ": " + json_read_error_text(error));
    }
    const ojson& data = *read;
    if (data.is_object() && json_text(data, "format") == ARVOLIN_SHEET_PROJECT_FORMAT) {
        return open_migrated_sheet_project(migrate_sheet_project_artifact_names(path, data));
    }
    if (data.is_object() && is_arvolin_score_json(data)) {
        if (std::optional<MigratedManifest> project = project_of_score(path, data)) {
            return open_migrated_sheet_project(migrate_sheet_project_artifact_names(project->manifest_path, project->manifest));
        }
        if (std::optional<SheetImportResult> rebuilt = rebuild_project_of_score(path, data)) return std::move(*rebuilt);
        // A reset's copy of the edits is never edited itself: it comes back through its project,
        // or the bare score it was made of.
        if (path.ends_with(RESET_COPY_SUFFIX)) {
            const std::string bare = path.substr(0, path.size() - RESET_COPY_SUFFIX.size()) + ".arvolin-score.json";
            if (is_regular_file(bare)) return load_processed_sheet_project(bare);
            throw std::runtime_error(fs::path(path).filename().string() +
                                     " keeps a project's edits from before a reset; its project could not be "
                                     "opened from this folder.");
        }
        return open_bare_score(path, data);
    }
    throw std::runtime_error(NOT_A_PROJECT_TEXT);
}

std::string plain_error_text(const std::exception& error) {
    if (dynamic_cast<const nlohmann::json::parse_error*>(&error)) return "the file is not valid JSON";
    if (dynamic_cast<const nlohmann::json::exception*>(&error)) return "the file holds unexpected JSON data";
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error)) {
        std::string text = fs_error->code().message();
        if (!fs_error->path1().empty()) text += ": " + fs_error->path1().string();
        return text;
    }
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "not enough memory";
    return error.what();
}

}  // namespace arvolin
