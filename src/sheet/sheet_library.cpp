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

// The manifest's value of `key` when it has the key, else the item's (null when the item has none
// or no number there: either counts as 0).
const ojson& cached_value(const ojson& manifest, const ojson& item_number, const char* key) {
    const auto it = manifest.find(key);
    return it != manifest.end() ? *it : item_number;
}

std::int64_t cached_whole(const ojson& manifest, const ojson& item_number, const char* key) {
    return whole_number(cached_value(manifest, item_number, key)).value_or(0);
}

double cached_real(const ojson& manifest, const ojson& item_number, const char* key) {
    const ojson& value = cached_value(manifest, item_number, key);
    if (!value.is_number()) return 0.0;
    const double real = value.get<double>();
    return std::isfinite(real) ? real : 0.0;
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
        if (depth_ == 0) {
            record_ = ojson::object();
            record_.get_ref<ojson::object_t&>().reserve(ENTRY_MEMBERS.size());
        }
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

// The entry's members of a manifest, read through `text` (the room of one manifest's text, kept
// from one to the next): an empty record when the file cannot be read or holds no record, none
// when no regular file is there any more. The file is opened once: only a failed read looks again.
std::optional<ojson> read_manifest(const std::string& manifest, std::string& text) {
    std::string why;
    const auto read = [&] { return read_regular_file_text(manifest, &text, &why) == FileReadStatus::ok; };
    if (!read()) {
        std::error_code error;
        if (!fs::is_regular_file(manifest, error)) return std::nullopt;
        return ojson::object();
    }
    ojson record;
    EntryMembersReader reader(record);
    if (!fast_json_sax_parse_in_place(text, reader, JSON_NESTING_LIMIT)) {
        // Refused by the fast reader (it refuses a little more than the JSON library): the text,
        // overwritten by the reading in place, is read again the plain way, which decides.
        record = read() ? parse_json_document(text).value_or(ojson::object()) : ojson::object();
    }
    if (!record.is_object()) return ojson::object();
    return record;
}

// The members of an entry as the index is written, in their order (those of
// sheet_library_entry_json).
const std::vector<std::string>& written_members() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> names;
        const ojson written = sheet_library_entry_json(SheetLibraryEntry{});
        for (const auto& member : written.items()) names.push_back(member.key());
        return names;
    }();
    return keys;
}

// A member of an index item as it was read: a text as a view into what was read, a number as
// itself (null when it is no number).
struct ItemValue {
    std::optional<std::string_view> text;
    ojson number;
};

// An item of the index: its values of the written members (at `first` in the list of values, one
// for each, in their order), and whether it holds just those members, in that order, each a text
// or a number. Other members are no part of an entry and are not kept.
struct IndexItem {
    std::size_t first = 0;
    bool as_written = true;
};

struct IndexItems {
    bool list = false;         // the index is a list
    bool all_records = true;   // every item of it is a record
    std::vector<IndexItem> items;
    std::vector<ItemValue> values;
    const ItemValue& value(const IndexItem& item, std::size_t member) const { return values[item.first + member]; }
};

// Reads the index into IndexItems without building its records (the texts stay where they were
// read). The fast reader drives it; a document read the plain way is walked through it.
class IndexReader {
public:
    explicit IndexReader(IndexItems& read) : read_(read), keys_(written_members()) {}
    bool null() { return value(ItemValue{}, false); }
    bool boolean(bool) { return value(ItemValue{}, false); }
    bool number_integer(std::int64_t number) { return value(ItemValue{std::nullopt, number}, true); }
    bool number_unsigned(std::uint64_t number) { return value(ItemValue{std::nullopt, number}, true); }
    bool number_float(double number) { return value(ItemValue{std::nullopt, number}, true); }
    bool string_in_text(std::string_view text) { return value(ItemValue{text, nullptr}, true); }
    bool key_in_text(std::string_view key) {
        if (!in_item()) return true;
        member_ = static_cast<std::size_t>(std::find(keys_.begin(), keys_.end(), key) - keys_.begin());
        if (member_ >= keys_.size() || member_ != next_) read_.items.back().as_written = false;
        next_ = member_ + 1;
        return true;
    }
    bool start_object(std::size_t) {
        if (depth_ != 1 || !read_.list) return container();
        read_.items.push_back({read_.values.size(), true});
        read_.values.resize(read_.values.size() + keys_.size());
        item_open_ = true;
        member_ = keys_.size();
        next_ = 0;
        ++depth_;
        return true;
    }
    bool end_object() {
        if (in_item()) {
            if (next_ != keys_.size()) read_.items.back().as_written = false;
            item_open_ = false;
        }
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ != 0) return container();
        read_.list = true;
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }

private:
    // A value in the list is an item that is no record; one in an item is kept when it is a
    // written member (the last of a repeated key holds, as the JSON library reads it).
    bool value(ItemValue held, bool as_written) {
        if (depth_ == 1) {
            read_.all_records = false;
        } else if (in_item()) {
            if (member_ < keys_.size()) read_.values[read_.items.back().first + member_] = std::move(held);
            if (!as_written) read_.items.back().as_written = false;
        }
        return true;
    }
    // A list or record: its contents are no part of an entry.
    bool container() {
        value(ItemValue{}, false);
        ++depth_;
        return true;
    }
    // Straight inside an item (a record in the list).
    bool in_item() const { return depth_ == 2 && item_open_; }
    IndexItems& read_;
    const std::vector<std::string>& keys_;
    std::size_t depth_ = 0;
    bool item_open_ = false;
    std::size_t member_ = 0;
    std::size_t next_ = 0;
};

// A document walked through a reader, as the fast reader would have driven it.
template <class Reader>
void walk(const ojson& value, Reader& reader) {
    switch (value.type()) {
    case ojson::value_t::object:
        reader.start_object(value.size());
        for (const auto& member : value.items()) {
            reader.key_in_text(member.key());
            walk(member.value(), reader);
        }
        reader.end_object();
        return;
    case ojson::value_t::array:
        reader.start_array(value.size());
        for (const ojson& item : value) walk(item, reader);
        reader.end_array();
        return;
    case ojson::value_t::string: reader.string_in_text(value.get_ref<const std::string&>()); return;
    case ojson::value_t::number_integer: reader.number_integer(value.get<std::int64_t>()); return;
    case ojson::value_t::number_unsigned: reader.number_unsigned(value.get<std::uint64_t>()); return;
    case ojson::value_t::number_float: reader.number_float(value.get<double>()); return;
    case ojson::value_t::boolean: reader.boolean(value.get<bool>()); return;
    default: reader.null(); return;
    }
}

// The index as IndexItems, its texts held in `text` (or, when the fast reader refuses it, in
// `document`); none when the file is missing, an empty read when it cannot be read or parsed.
std::optional<IndexItems> read_index(const std::string& file, std::string& text, std::optional<ojson>& document) {
    IndexItems read;
    std::string why;
    if (read_regular_file_text(file, &text, &why) != FileReadStatus::ok) {
        std::error_code error;
        if (fs::symlink_status(file, error).type() == fs::file_type::not_found) return std::nullopt;
        return read;
    }
    IndexReader reader(read);
    if (fast_json_sax_parse_in_place(text, reader, JSON_NESTING_LIMIT)) return read;
    // Refused by the fast reader (it refuses a little more than the JSON library): the text is
    // read again the plain way, which decides.
    read = IndexItems{};
    if (read_regular_file_text(file, &text, &why) != FileReadStatus::ok) return read;
    document = parse_json_document(text);
    if (!document) return read;
    IndexReader again(read);
    walk(*document, again);
    return read;
}

// True when the item holds just what the writer writes of the entry.
bool holds(const IndexItems& read, const IndexItem& item, const SheetLibraryEntry& entry) {
    if (!item.as_written) return false;
    const ojson written = sheet_library_entry_json(entry);
    std::size_t member = 0;
    for (const ojson& value : written) {
        const ItemValue& held = read.value(item, member++);
        const bool same = value.is_string() ? held.text && *held.text == value.get_ref<const std::string&>()
                                            : held.number == value;
        if (!same) return false;
    }
    return true;
}

// The cleaned list, and whether the index file holds it already: a missing file holds the empty
// list; one that is unreadable, corrupt or no list holds nothing.
struct LoadedIndex {
    std::vector<SheetLibraryEntry> entries;
    bool on_disk = false;
};

LoadedIndex load_entries(const std::optional<std::string>& file) {
    std::string text;
    std::optional<ojson> document;
    // A missing index holds the empty list; one that cannot be read, or is no list, holds none.
    std::optional<IndexItems> read = file ? read_index(*file, text, document) : std::nullopt;
    bool on_disk = !read || (read->list && read->all_records);
    if (!read || !read->list) read = IndexItems{};
    const std::vector<std::string>& keys = written_members();
    const auto member = [&](const char* key) {
        return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
    };
    const std::size_t manifest_member = member("manifest");
    const std::size_t source_member = member("source");
    const std::size_t note_member = member("note_count");
    const std::size_t track_member = member("track_count");
    const std::size_t time_member = member("updated_at");

    std::vector<SheetLibraryEntry> entries;
    std::unordered_set<std::string> taken;
    std::string manifest_text;
    for (const IndexItem& item : read->items) {
        const auto item_text = [&](std::size_t at) { return std::string(read->value(item, at).text.value_or("")); };
        const std::string value = item_text(manifest_member);
        const std::string manifest = value.empty() ? value : absolute_text(value);
        const std::optional<ojson> read_record =
            manifest.empty() || taken.count(manifest) ? std::nullopt : read_manifest(manifest, manifest_text);
        if (!read_record) {
            on_disk = false;
            continue;
        }
        taken.insert(manifest);
        const ojson& record = *read_record;
        const ManifestFolder folder(manifest);
        auto artifact = [&](const char* key) { return folder.artifact_path(json_member(record, key)); };

        SheetLibraryEntry entry;
        entry.manifest = manifest;
        entry.project_dir = folder.text();
        entry.source = artifact("source_copy");
        if (entry.source.empty()) entry.source = json_text(record, "source_original");
        if (entry.source.empty()) entry.source = item_text(source_member);
        entry.musicxml = artifact("musicxml");
        entry.score = artifact("edited_score");
        entry.midi = artifact("generated_midi");
        entry.note_count = cached_whole(record, read->value(item, note_member).number, "note_count");
        entry.track_count = cached_whole(record, read->value(item, track_member).number, "track_count");
        entry.updated_at = cached_real(record, read->value(item, time_member).number, "updated_at");
        on_disk = on_disk && holds(*read, item, entry);
        entries.push_back(std::move(entry));
    }
    const auto newer = [](const SheetLibraryEntry& a, const SheetLibraryEntry& b) { return a.updated_at > b.updated_at; };
    on_disk = on_disk && std::is_sorted(entries.begin(), entries.end(), newer);
    std::stable_sort(entries.begin(), entries.end(), newer);
    return {std::move(entries), on_disk};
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
