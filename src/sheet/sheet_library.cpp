#include "sheet/sheet_library.h"
#include "engine/json_document.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>

namespace arvolin {

namespace fs = std::filesystem;
using ojson = arvolin::OrderedJson;

namespace {

std::string absolute_text(const std::string& path) {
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

std::vector<SheetLibraryEntry> load_entries(const std::optional<std::string>& file) {
    ojson items = ojson::array();
    if (file) {
        try {
            items = load_json_file(*file);
        } catch (const std::exception&) {
            items = ojson::array();
        }
    }
    if (!items.is_array()) items = ojson::array();

    std::vector<SheetLibraryEntry> entries;
    std::set<std::string> taken;
    for (const ojson& item : items) {
        if (!item.is_object()) continue;
        const std::string value = json_text(item, "manifest");
        if (value.empty()) continue;
        const std::string manifest = absolute_text(value);
        if (taken.count(manifest)) continue;
        std::error_code error;
        if (!fs::is_regular_file(manifest, error)) continue;
        taken.insert(manifest);

        ojson record = ojson::object();
        try {
            record = load_json_file(manifest);
        } catch (const std::exception&) {
        }
        if (!record.is_object()) record = ojson::object();
        auto artifact = [&](const char* key) {
            return manifest_artifact_path(manifest, json_member(record, key));
        };

        SheetLibraryEntry entry;
        entry.manifest = manifest;
        entry.project_dir = fs::path(manifest).parent_path().string();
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
    return entries;
}

}  // namespace

ojson sheet_library_entry_json(const SheetLibraryEntry& entry) {
    ojson out = ojson::object();
    visit_sheet_library_fields([&](const char* key, const auto& value) { out[key] = value; }, entry);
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
        std::vector<SheetLibraryEntry> entries = load_entries(file);
        write_index(file, entries);
        return entries;
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<SheetLibraryEntry> register_sheet_library_project(const SheetImportResult& imported) {
    if (imported.manifest.empty()) return load_sheet_library_entries();
    try {
        const auto file = sheet_library_file();
        std::vector<SheetLibraryEntry> entries = load_entries(file);
        const std::string manifest = absolute_text(imported.manifest);
        std::erase_if(entries, [&](const SheetLibraryEntry& entry) { return absolute_text(entry.manifest) == manifest; });
        SheetLibraryEntry entry;
        visit_sheet_library_project_fields([](const char*, auto& to, const auto& from) { to = from; }, entry,
                                           imported);
        entry.manifest = manifest;
        entry.project_dir = imported.project_dir.empty() ? fs::path(manifest).parent_path().string()
                                                         : absolute_text(imported.project_dir);
        entry.updated_at = unix_time_now();
        entries.insert(entries.begin(), std::move(entry));
        write_index(file, entries);
        return entries;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace arvolin
