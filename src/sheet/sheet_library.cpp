#include "sheet/sheet_library.h"
#include "engine/json_document.h"
#include "engine/path_names.h"
#include "sheet/sheet_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace arvolin {

namespace fs = std::filesystem;
using ojson = arvolin::OrderedJson;

namespace {

std::string absolute_text(const std::string& path) {
    if (is_absolute_normal(path)) return path;
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return (error ? fs::path(path) : absolute).lexically_normal().string();
}

std::string per_user_folder() {
#ifdef _WIN32
    const char* appdata = std::getenv("APPDATA");
    if (appdata && *appdata) return (fs::path(appdata) / "Arvolin").string();
    const char* home = std::getenv("USERPROFILE");
    return (fs::path(home ? home : "") / "Arvolin").string();
#else
    const char* home = std::getenv("HOME");
    return (fs::path(home ? home : "") / ".arvolin").string();
#endif
}

// A JSON number as a whole number cut toward zero, held within the range of the type.
std::optional<std::int64_t> whole_number(const ojson& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            return static_cast<std::int64_t>(std::min<std::uint64_t>(u, std::numeric_limits<std::int64_t>::max()));
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d)) return std::int64_t{0};
        if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::int64_t cached_whole(const ojson& manifest, const ojson& item, const char* key) {
    const ojson* from = manifest.contains(key) ? &manifest : (item.contains(key) ? &item : nullptr);
    if (!from) return 0;
    return whole_number((*from)[key]).value_or(0);
}

double cached_real(const ojson& manifest, const ojson& item, const char* key) {
    const ojson* from = manifest.contains(key) ? &manifest : (item.contains(key) ? &item : nullptr);
    if (!from || !(*from)[key].is_number()) return 0.0;
    const double value = (*from)[key].get<double>();
    return std::isfinite(value) ? value : 0.0;
}

void write_index(const std::optional<std::string>& file, const std::vector<SheetLibraryEntry>& entries) {
    if (!file) return;
    ojson list = ojson::array();
    for (const SheetLibraryEntry& entry : entries) list.push_back(sheet_library_entry_json(entry));
    try {
        save_json_file(*file, list);
    } catch (const std::exception&) {
        // The library never fails its caller; the list is rebuilt at the next read.
    }
}

// The members of a manifest that an entry is made of (load_entries).
constexpr std::array<std::string_view, 8> ENTRY_MEMBERS = {
    "source_copy", "source_original", "musicxml", "edited_score", "generated_midi", "note_count", "track_count", "updated_at"};

// Reads the entry's members of a manifest into a record and reads past the rest without building
// it (a manifest is mostly what a listing does not show). A member that is a list or a record is
// kept as null: an entry takes only texts and numbers from it.
class EntryMembersReader {
public:
    explicit EntryMembersReader(ojson& record) : record_(record) {}
    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(std::int64_t value) { return put(value); }
    bool number_unsigned(std::uint64_t value) { return put(value); }
    bool number_float(double value) { return put(value); }
    bool string_in_text(std::string_view text) { return put(std::string(text)); }
    bool key_in_text(std::string_view key) {
        if (depth_ == 1) member_ = static_cast<std::size_t>(std::find(ENTRY_MEMBERS.begin(), ENTRY_MEMBERS.end(), key) - ENTRY_MEMBERS.begin());
        return true;
    }
    bool start_object(std::size_t) {
        if (depth_ == 0) record_ = ojson::object();
        return open();
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }

private:
    template <class Value>
    bool put(Value&& value) {
        if (depth_ == 1 && member_ < ENTRY_MEMBERS.size()) record_[std::string(ENTRY_MEMBERS[member_])] = std::forward<Value>(value);
        return true;
    }
    bool open() {
        put(nullptr);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    ojson& record_;
    std::size_t depth_ = 0;
    std::size_t member_ = ENTRY_MEMBERS.size();
};

// The entry's members of a manifest: an empty record when the file cannot be read or holds no
// record, none when no regular file is there any more. The file is opened once: only a failed
// read looks again.
std::optional<ojson> read_manifest(const std::string& manifest) {
    std::string text;
    std::string why;
    if (read_regular_file_text(manifest, &text, &why) != FileReadStatus::ok) {
        std::error_code error;
        if (!fs::is_regular_file(manifest, error)) return std::nullopt;
        return ojson::object();
    }
    ojson record;
    std::string in_place = text;
    EntryMembersReader reader(record);
    if (!fast_json_sax_parse_in_place(in_place, reader, JSON_NESTING_LIMIT)) {
        // Refused by the fast reader (it refuses a little more than the JSON library): the plain
        // reading decides.
        record = parse_json_document(text).value_or(ojson::object());
    }
    if (!record.is_object()) return ojson::object();
    return record;
}

// The cleaned list, and whether the index file holds it already: a missing file holds the empty
// list; one that is unreadable, corrupt or no list holds nothing.
struct LoadedIndex {
    std::vector<SheetLibraryEntry> entries;
    bool on_disk = false;
};

LoadedIndex load_entries(const std::optional<std::string>& file) {
    ojson items = ojson::array();
    bool read = false;
    if (file) {
        try {
            items = load_json_file(*file);
            read = items.is_array();
        } catch (const std::exception&) {
            std::error_code error;
            read = fs::symlink_status(*file, error).type() == fs::file_type::not_found;
        }
    }
    if (!items.is_array()) items = ojson::array();

    std::vector<SheetLibraryEntry> entries;
    std::unordered_set<std::string> taken;
    for (const ojson& item : items) {
        if (!item.is_object()) continue;
        const std::string value = json_text(item, "manifest");
        if (value.empty()) continue;
        const std::string manifest = absolute_text(value);
        if (taken.count(manifest)) continue;
        const std::optional<ojson> read_record = read_manifest(manifest);
        if (!read_record) continue;
        taken.insert(manifest);
        const ojson& record = *read_record;
        const ManifestFolder folder(manifest);
        auto artifact = [&](const char* key) { return folder.artifact_path(json_member(record, key)); };

        SheetLibraryEntry entry;
        entry.manifest = manifest;
        entry.project_dir = folder.text();
        entry.source = artifact("source_copy");
        if (entry.source.empty()) entry.source = json_text(record, "source_original");
        if (entry.source.empty()) entry.source = json_text(item, "source");
        entry.musicxml = artifact("musicxml");
        entry.score = artifact("edited_score");
        entry.midi = artifact("generated_midi");
        entry.note_count = cached_whole(record, item, "note_count");
        entry.track_count = cached_whole(record, item, "track_count");
        entry.updated_at = cached_real(record, item, "updated_at");
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SheetLibraryEntry& a, const SheetLibraryEntry& b) { return a.updated_at > b.updated_at; });
    const bool on_disk = read && items.size() == entries.size() &&
                         std::equal(entries.begin(), entries.end(), items.begin(), [](const SheetLibraryEntry& entry, const ojson& item) {
                             return item == sheet_library_entry_json(entry);
                         });
    return {std::move(entries), on_disk};
}

}  // namespace

ojson sheet_library_entry_json(const SheetLibraryEntry& entry) {
    ojson out = ojson::object();
    out["manifest"] = entry.manifest;
    out["project_dir"] = entry.project_dir;
    out["source"] = entry.source;
    out["musicxml"] = entry.musicxml;
    out["score"] = entry.score;
    out["midi"] = entry.midi;
    out["note_count"] = entry.note_count;
    out["track_count"] = entry.track_count;
    out["updated_at"] = entry.updated_at;
    return out;
}

std::optional<std::string> sheet_library_file() {
    try {
        const fs::path folder = per_user_folder();
        fs::create_directories(folder);
        if (!fs::is_directory(folder)) return std::nullopt;
        return (folder / ARVOLIN_SHEET_LIBRARY_FILENAME).string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<SheetLibraryEntry> load_sheet_library_entries() {
    try {
        const auto file = sheet_library_file();
        LoadedIndex loaded = load_entries(file);
        if (!loaded.on_disk) write_index(file, loaded.entries);
        return std::move(loaded.entries);
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<SheetLibraryEntry> register_sheet_library_project(const SheetImportResult& imported) {
    if (imported.manifest.empty()) return load_sheet_library_entries();
    try {
        const auto file = sheet_library_file();
        std::vector<SheetLibraryEntry> entries = load_entries(file).entries;
        const std::string manifest = absolute_text(imported.manifest);
        std::erase_if(entries, [&](const SheetLibraryEntry& entry) { return absolute_text(entry.manifest) == manifest; });
        SheetLibraryEntry entry;
        entry.manifest = manifest;
        entry.project_dir = imported.project_dir.empty() ? fs::path(manifest).parent_path().string()
                                                         : absolute_text(imported.project_dir);
        entry.source = imported.source;
        entry.musicxml = imported.musicxml;
        entry.score = imported.score;
        entry.midi = imported.midi;
        entry.note_count = imported.note_count;
        entry.track_count = imported.track_count;
        entry.updated_at = unix_time_now();
        entries.insert(entries.begin(), std::move(entry));
        write_index(file, entries);
        return entries;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace arvolin
