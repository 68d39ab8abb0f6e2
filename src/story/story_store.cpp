/*
 * Keeps stories, world plans, pictures and video shots on disk, in one folder per song, prompt and
 * provider. The song's folder is named by the SHA-256 of the MIDI file and the project folder by a
 * digest of provider and prompt, so the same three inputs lead back to the same place. A story's
 * JSON record says which media files belong to it; changes to it are read, edited and written
 * whole under manifest_lock_, which keeps two updates from losing each other's entries. Media
 * files are put in place before the record names them. Reading is tolerant when listing and strict
 * when updating.
 */
#include "story/story_store.h"
#include "engine/json_document.h"

#include "engine/atomic_file.h"
#include "engine/regular_file.h"
#include "story/stored_json.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace arvolin {

namespace fs = std::filesystem;
using ojson = arvolin::OrderedJson;

namespace {

// Incremental SHA-256 over OpenSSL's EVP interface: any number of update calls, then hex once. hex
// finalises the context, so the object cannot go on hashing afterwards. It owns the context, and
// copying is deleted because two owners would free it twice.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx_, digest, &size);
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        // Each byte gives two lowercase digits, high half first: 0x3F becomes "3f". The 32 bytes
        // of SHA-256 make the 64 characters that is_midi_id expects.
        for (unsigned int i = 0; i < size; ++i) {
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 0xF];
        }
        return text;
    }

private:
    EVP_MD_CTX* ctx_;
};

// An empty HOME counts as unset; the user database is asked next, and the current folder is the
// last resort.
std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) return user->pw_dir;
    return ".";
}

std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Wall-clock time, stored as "updated_ns" and used to order listed projects. It follows the system
// clock, so setting the clock back can place a newer save before an older one.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// UTC in whole seconds, such as "2024-01-02T03:04:05Z", for created_at and updated_at. Listing
// sorts by the finer updated_ns instead.
std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Two digits is the least, not the most: 7 gives "07" and 120 gives "120".
std::string two_digits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// The bytes of a regular file (a FIFO or device is refused before a byte is read), read to the
// size it had when opened: a file that grows meanwhile is not read beyond it. None when it is
// larger than `limit`, then unread.
std::optional<std::string> read_file(const fs::path& path, std::uint64_t limit, std::uint64_t* size = nullptr) {
    const RegularFile file(path);
    if (!file.is_open()) throw StoryStoreError("A saved story file could not be read.");
    // Reported before the limit is tested, so the caller can name the size of a file that was
    // refused.
    if (size) *size = file.size();
    if (file.size() > limit) return std::nullopt;
    std::string data(static_cast<std::size_t>(file.size()), '\0');
    std::size_t at = 0;
    while (at < data.size()) {
        const long long got = file.read_at(at, data.data() + at, data.size() - at);
        if (got < 0) throw StoryStoreError("A saved story file could not be read.");
        // The file became shorter after it was opened; the resize below cuts the unread zero bytes
        // off.
        if (got == 0) break;
        at += static_cast<std::size_t>(got);
    }
    data.resize(at);
    return data;
}

// A story or world-plan file: every reader goes through here, so one limit holds for all.
std::string read_story_file(const fs::path& path) {
    std::uint64_t size = 0;
    std::optional<std::string> data = read_file(path, MAX_STORY_FILE_BYTES, &size);
    // The size goes into the exception, which lets a listing report the file without opening it
    // again.
    if (!data) throw StoryFileTooLarge(path, size);
    return std::move(*data);
}

// The record of a story file, or none when it is missing, unreadable, not JSON, nested too deeply
// or not an object. A file over the size limit is refused (StoryFileTooLarge), never taken for
// a missing one: an update starting afresh would replace it.
std::optional<ojson> read_record(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    try {
        std::optional<ojson> value = parse_json_document(read_story_file(path));
        if (value && value->is_object()) return value;
    } catch (const StoryFileTooLarge&) {
        // Has to come before the general handler, which would turn the refusal into "no record".
        throw;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A record that must exist and parse: the failures go to the caller.
ojson read_required_record(const fs::path& path) {
    JsonReadError problem = JsonReadError::none;
    std::optional<ojson> value = parse_json_document(read_story_file(path), &problem);
    if (!value) throw StoryStoreError("The saved story is not usable: " + json_read_error_text(problem) + ".");
    if (!value->is_object()) throw StoryStoreError("The saved story is not a JSON object.");
    return std::move(*value);
}

void write_record(const fs::path& path, const ojson& record) {
    // Non-ASCII characters stay as they are; invalid UTF-8 is replaced rather than refused.
    atomic_write(path, record.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n");
}

const ojson* member(const ojson& record, const char* key) { return json_field(record, key); }

std::string text_of(const ojson& record, const char* key) { return json_text(record, key); }

std::optional<std::int64_t> whole_of(const ojson& record, const char* key) { return json_whole(record, key); }

double number_of(const ojson& record, const char* key, double fallback = 0.0) {
    return json_number(record, key).value_or(fallback);
}

// A missing, non-whole or out-of-range number gives the fallback; narrowing 4294967297 to int
// would otherwise yield 1.
int int_of(const ojson& record, const char* key, int fallback = 0) {
    const auto value = whole_of(record, key);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return fallback;
    return static_cast<int>(*value);
}

// "3" -> 3; anything that is not a plain whole number -> none.
std::optional<int> index_of_text(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        at = 1;
    }
    // Nine digits at most, so value stays within 999999999 and cannot overflow an int. A sign
    // alone is refused too.
    if (at >= text.size() || text.size() - at > 9) return std::nullopt;
    int value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return std::nullopt;
        value = value * 10 + (text[at] - '0');
    }
    return negative ? -value : value;
}

// Returns a reference into the record, creating the member when it is missing. A value of another
// type is replaced by an empty object, so the caller can index or erase without a type error.
// Adding further members to the record may move its storage, so use the reference at once.
ojson& object_member(ojson& record, const char* key) {
    ojson& value = record[key];
    if (!value.is_object()) value = ojson::object();
    return value;
}

// The name comes from a stored record and is joined to the project folder, so it must be one plain
// path component. "chapter_01.png" passes; "chapter_/../x" is refused for its slash. inside_folder
// then checks where the name really leads.
bool is_bare_chapter_name(const std::string& name) {
    if (name.rfind("chapter_", 0) != 0) return false;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
    if (name.find('\0') != std::string::npos) return false;
    return fs::path(name).filename() == fs::path(name);
}

// The file when it lies in the folder itself, after every symbolic link is followed.
std::optional<fs::path> inside_folder(const fs::path& folder, const std::string& name) {
    std::error_code error;
    // Both sides are resolved, since a root that is itself reached through a link would otherwise
    // never equal the file's resolved parent.
    const fs::path real_folder = fs::canonical(folder, error);
    if (error) return std::nullopt;
    const fs::path real_file = fs::canonical(folder / name, error);
    // The parent must be the folder itself, so a link leading elsewhere and a file in a subfolder
    // are both refused. A missing file already fails in canonical.
    if (error || real_file.parent_path() != real_folder) return std::nullopt;
    if (!fs::is_regular_file(real_file, error)) return std::nullopt;
    return real_file;
}

// Big-endian, as PNG stores its numbers: 00 00 02 80 reads as 640. Each char goes through unsigned
// char first, because a negative char would spread its sign over the higher bits. The caller makes
// sure that four bytes exist at this position.
std::uint32_t be32(std::string_view b, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

unsigned byte_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }

// visit(key, field) for the header both story files begin with, in the order it is written.
// "updated_ns" is read with it but written last, when the file is stamped.
template <class Visit, class Header>
void visit_story_file_header(Visit&& visit, Header& header) {
    visit("format_version", header.format_version);
    visit("midi_sha256", header.midi_sha256);
    visit("midi_title", header.midi_title);
    visit("prompt", header.prompt);
    visit("provider", header.provider);
}

void read_story_file_header(const ojson& record, StoryFileHeader& header) {
    visit_story_file_header(
        [&](const char* key, auto& value) {
            // Chosen at compile time for each field, because the int and the string assignments
            // would not both compile for one type.
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, int>) {
                value = int_of(record, key);
            } else {
                value = text_of(record, key);
            }
        },
        header);
    header.updated_ns = whole_of(record, "updated_ns");
}

void write_story_file_header(ojson& record, std::string_view midi_id, std::string_view title,
                             std::string_view prompt, std::string_view provider) {
    // updated_ns stays empty here; callers set it next to their own fields just before the record
    // is written.
    const StoryFileHeader header{STORY_FORMAT_VERSION, std::string(midi_id), std::string(title), std::string(prompt),
                                 std::string(provider), std::nullopt};
    visit_story_file_header([&](const char* key, const auto& value) { record[key] = value; }, header);
}

// The prompt of a story file of the song, none when the file is of another song or its prompt is
// no text.
std::optional<std::string_view> prompt_for_song(const ojson& record, std::string_view midi_id) {
    // The returned view points into the record, so it is valid only until the record is changed,
    // moved or destroyed.
    const ojson* prompt = member(record, "prompt");
    if (text_of(record, "midi_sha256") != midi_id || !prompt || !prompt->is_string()) return std::nullopt;
    return prompt->get_ref<const std::string&>();
}

// A listed file's record, or none as read_record gives; a file over the size limit is not read
// at all and is told to `skipped`.
std::optional<ojson> read_listed_record(const fs::path& path, std::vector<SkippedStoryFile>* skipped) {
    try {
        return read_record(path);
    } catch (const StoryFileTooLarge& refused) {
        if (skipped) skipped->push_back({path, refused.bytes});
    }
    return std::nullopt;
}

template <typename Listed, typename Parse>
std::vector<Listed> list_manifests(const fs::path& root, std::string_view midi_id, std::string_view file_name,
                                   Parse parse, std::vector<SkippedStoryFile>* skipped) {
    // Looks into each project folder of one song and keeps the records that fit: right format
    // version, this song's id, a text prompt and a known provider. Others are passed over without
    // an error. An invalid id or a missing song folder gives an empty list.
    std::vector<Listed> result;
    if (!is_midi_id(midi_id)) return result;
    const fs::path song = root / std::string(midi_id);
    std::error_code error;
    if (!fs::is_directory(song, error)) return result;
    std::vector<std::pair<std::int64_t, Listed>> found;
    // The error_code forms do not throw; a failure while stepping ends the loop, and what was
    // found so far is still returned.
    for (fs::directory_iterator it(song, error), end; !error && it != end; it.increment(error)) {
        const fs::path project = it->path();
        auto record = read_listed_record(project / std::string(file_name), skipped);
        if (!record) continue;
        const std::string provider = text_of(*record, "provider");
        if (whole_of(*record, "format_version") != STORY_FORMAT_VERSION || !prompt_for_song(*record, midi_id) ||
            (provider != PROVIDER_GROK && provider != PROVIDER_OPENAI))
            continue;
        // Read before the record is moved into parse. A record without a stamp counts as 0 and
        // sorts first.
        const std::int64_t updated = whole_of(*record, "updated_ns").value_or(0);
        found.emplace_back(updated, Listed{project, parse(std::move(*record))});
    }
    // Oldest first, so the latest saved project is the last element. The path decides equal
    // stamps, which keeps the order the same from one run to the next.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second.project.string() < b.second.project.string();
    });
    for (auto& entry : found) result.push_back(std::move(entry.second));
    return result;
}

// A story has at least one and at most one picture per chapter, so 0 becomes 1 and 9 becomes 5.
int clamp_budget(int budget) { return std::clamp(budget, 1, STORY_CHAPTER_COUNT); }
// The same range of 1 to 600 that pilot_seconds_to_restore accepts when it reads the keys back.
int clamp_pilot_seconds(int seconds) { return std::clamp(seconds, 1, 600); }

}  // namespace

// Returns the pictures in the order the record holds them, not in chapter order. For {"2": "b",
// "0": "a"} the lookup finds position 1 for chapter 0 and position 0 for chapter 2; sorting by
// position gives (2, "b"), (0, "a"). Keys outside the chapters and values that are not text are
// left out.
std::vector<std::pair<int, std::string>> stored_picture_names(const arvolin::OrderedJson& images) {
    std::vector<std::pair<int, std::string>> names;
    if (!images.is_object()) return names;
    // Looked up by key: an "images" map of a million entries costs no more than one of five.
    const auto& map = images.get_ref<const ojson::object_t&>();
    std::vector<std::pair<std::ptrdiff_t, int>> found;
    for (int chapter = 0; chapter < STORY_CHAPTER_COUNT; ++chapter) {
        const auto it = map.find(std::to_string(chapter));
        if (it != map.end() && it->second.is_string()) found.emplace_back(it - map.begin(), chapter);
    }
    std::sort(found.begin(), found.end());
    for (const auto& [position, chapter] : found)
        names.emplace_back(chapter, (map.begin() + position)->second.get<std::string>());
    return names;
}

// Picks the plan length for which saved shots exist. The stored length wins when it has any saved
// shot or when nothing is saved; otherwise the longest length with its first shot is taken, or the
// longest of all when none has one. With 40 stored and shots 20:0, 60:0 and 90:1 saved, the answer
// is 60.
int pilot_seconds_to_restore(const StoryManifest& manifest) {
    int stored = 40;
    if (const ojson* value = json_field(manifest.raw, "pilot_seconds"); value && value->is_number()) {
        const double seconds = value->get<double>();
        // Clamped while still a double, as converting a value too large for int is undefined. 0.5
        // truncates to 0 and becomes 1; 5000 becomes 600.
        stored = std::isfinite(seconds) ? static_cast<int>(std::clamp(std::trunc(seconds), 1.0, 600.0)) : 40;
    }
    // Lengths of saved shots whose entry names the shot's own file; and whether shot 0 is among them.
    std::map<int, bool> saved;
    for (const auto& [key, entry] : manifest.pilot.pilot_clips) {
        const std::size_t colon = key.find(':');
        if (colon == std::string::npos) continue;
        const auto seconds = index_of_text(std::string_view(key).substr(0, colon));
        const auto shot = index_of_text(std::string_view(key).substr(colon + 1));
        if (!seconds || !shot || *seconds < 1 || *seconds > 600 || *shot < 0) continue;
        // An entry counts only under the name its key implies: key "40:0" must name
        // "pilot_40_01.mp4".
        if (entry.file != pilot_clip_file_name(*seconds, *shot)) continue;
        // Once a length has its first shot, a later shot of the same length must not turn the flag
        // off.
        saved[*seconds] = saved[*seconds] || *shot == 0;
    }
    if (saved.empty() || saved.count(stored)) return stored;
    const bool any_first = std::any_of(saved.begin(), saved.end(), [](const auto& item) { return item.second; });
    int best = stored;
    for (const auto& [seconds, first] : saved)  // ascending: the last pick is the longest
        if (first || !any_first) best = seconds;
    return best;
}

// Fills the typed fields from a record and keeps the record itself in raw. Members that are
// missing or of the wrong type leave defaults behind, and unusable entries are skipped one by one,
// so a partly damaged story still loads. A record that is no object gives an empty manifest.
StoryManifest story_manifest_from_json(arvolin::OrderedJson record) {
    StoryManifest m;
    if (!record.is_object()) return m;
    read_story_file_header(record, m);
    m.image_budget = int_of(record, "image_budget");
    if (const ojson* scenes = member(record, "scenes")) m.scenes = story_scenes_from_json(*scenes);
    m.created_at = text_of(record, "created_at");
    m.updated_at = text_of(record, "updated_at");
    if (const ojson* images = json_object_field(record, "images")) {
        for (auto& [index, name] : stored_picture_names(*images)) m.images[index] = std::move(name);
    }
    if (const ojson* clips = json_object_field(record, "clips")) {
        for (const auto& [key, entry] : clips->items()) {
            const auto index = index_of_text(key);
            // Unlike the pictures, clips are not limited to the chapter range here; any key that
            // reads as a whole number is taken.
            if (!index || !entry.is_object()) continue;
            m.clips[*index] = ChapterClipEntry{text_of(entry, "file"),
                                               number_of(entry, "duration_s"),
                                               text_of(entry, "provider")};
        }
    }
    if (const ojson* pending = json_object_field(record, "pilot_pending")) {
        for (const auto& [key, id] : pending->items())
            if (id.is_string()) m.pilot.pilot_pending[key] = id.get<std::string>();
    }
    m.pilot.pilot_seconds = int_of(record, "pilot_seconds");
    if (const ojson* clips = json_object_field(record, "pilot_clips")) {
        for (const auto& [key, entry] : clips->items()) {
            if (!entry.is_object()) continue;
            m.pilot.pilot_clips[key] =
                PilotClipEntry{text_of(entry, "file"), number_of(entry, "start"),
                               int_of(entry, "duration_s"), text_of(entry, "provider"),
                               int_of(entry, "pilot_seconds")};
        }
    }
    // Must stay last: the pointers and references used above lead into the record.
    m.raw = std::move(record);  // moved, not copied: the stored record may be large
    return m;
}

WorldPlanManifest world_plan_manifest_from_json(arvolin::OrderedJson record) {
    WorldPlanManifest m;
    if (!record.is_object()) return m;
    read_story_file_header(record, m);
    // The plan is moved out rather than copied, so read it from world_plan; raw no longer holds
    // its content. It is not validated here.
    if (const auto plan = record.find("world_plan"); plan != record.end()) m.world_plan = std::move(*plan);
    m.raw = std::move(record);
    return m;
}

// Hashes the file's bytes in blocks of 1 MiB, so memory use does not grow with the file. Only the
// content counts: a renamed or moved song keeps its stories, and an edited one gets a new id.
// Throws filesystem_error when the file cannot be opened or read.
std::string midi_fingerprint(const fs::path& path) {
    const RegularFile file(path);
    if (!file.is_open())
        throw fs::filesystem_error("Cannot read MIDI file", path,
                                   std::error_code(file.refused() ? EINVAL : ENOENT, std::generic_category()));
    Sha256 digest;
    std::vector<char> block(1048576);
    for (std::uint64_t at = 0;;) {
        const long long got = file.read_at(at, block.data(), block.size());
        if (got < 0)
            throw fs::filesystem_error("Cannot read MIDI file", path,
                                       std::error_code(EIO, std::generic_category()));
        if (got == 0) break;
        digest.update(block.data(), static_cast<std::size_t>(got));
        at += static_cast<std::uint64_t>(got);
    }
    return digest.hex();
}

fs::path default_story_root() {
    std::string chosen = env_value("ARVOLIN_STORY_DIR");
    if (!chosen.empty()) {
        // Only the user's own "~" is expanded: "~/Stories" becomes the home folder plus
        // "/Stories", while "~name" and relative paths are taken as written.
        if (chosen == "~" || chosen.rfind("~/", 0) == 0) chosen = home_folder() + chosen.substr(1);
        return fs::path(chosen);
    }
#if defined(__APPLE__)
    fs::path base = fs::path(home_folder()) / "Library" / "Application Support";
#elif defined(_WIN32)
    const std::string local = env_value("LOCALAPPDATA");
    fs::path base = !local.empty() ? fs::path(local) : fs::path(home_folder()) / "AppData" / "Local";
#else
    const std::string xdg = env_value("XDG_DATA_HOME");
    fs::path base = !xdg.empty() ? fs::path(xdg) : fs::path(home_folder()) / ".local" / "share";
#endif
    return base / "Arvolin" / "Visual Stories";
}

// Exactly what midi_fingerprint returns. The id becomes a folder name, so separators and dots must
// not get in; uppercase digits are refused as well, which leaves one spelling per song.
bool is_midi_id(std::string_view midi_id) {
    return midi_id.size() == 64 && std::all_of(midi_id.begin(), midi_id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// video_status_path appends the id to a URL path as it stands, so it may hold no slash, question
// mark, percent sign or blank.
bool is_video_request_id(std::string_view request_id) {
    return !request_id.empty() && request_id.size() <= VIDEO_REQUEST_ID_MAX &&
           std::all_of(request_id.begin(), request_id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-';
           });
}

// An MP4 begins with a box: four bytes of length, then the type "ftyp", then the brand. An error
// page or an empty answer fails this; the rest of the clip is not examined.
bool is_completed_mp4(std::string_view bytes) {
    return bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp";
}

// Decided by leading bytes alone, whatever the service called the picture. "RIFF" also opens other
// formats such as WAV, hence the second test for "WEBP" at byte 8.
std::optional<std::string> picture_extension(std::string_view bytes) {
    if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
        return ".png";
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return ".jpg";
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
        return ".webp";
    return std::nullopt;
}

// Reads width and height from the header without decoding the picture, so an oversized one can be
// refused cheaply. Returns nothing for an unknown format or a header that is cut short or out of
// order. A zero side is passed on as it is; picture_within_limits refuses it.
std::optional<std::pair<int, int>> picture_dimensions(std::string_view b) {
    const auto ext = picture_extension(b);
    if (!ext) return std::nullopt;
    if (*ext == ".png") {
        // The 8-byte signature is followed by a chunk length, the type at byte 12, the width at 16
        // and the height at 20.
        if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
        const std::uint32_t w = be32(b, 16);
        const std::uint32_t h = be32(b, 20);
        // Kept at the largest int instead of wrapping to a negative side.
        if (w > INT32_MAX || h > INT32_MAX) return std::pair{INT32_MAX, INT32_MAX};
        return std::pair{static_cast<int>(w), static_cast<int>(h)};
    }
    if (*ext == ".jpg") {
        // Starts behind the two-byte start marker and hops from segment to segment until a frame
        // header turns up.
        std::size_t at = 2;
        while (at + 4 <= b.size()) {
            if (byte_at(b, at) != 0xFF) return std::nullopt;
            const unsigned marker = byte_at(b, at + 1);
            if (marker == 0xFF) {  // fill byte
                ++at;
                continue;
            }
            // These markers stand alone without a length field, so the two bytes after them belong
            // to the next marker.
            if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
                at += 2;
                continue;
            }
            if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header first
            const std::size_t length = (byte_at(b, at + 2) << 8) | byte_at(b, at + 3);
            // C0 to CF are frame headers except C4, C8 and CC, which lie in the same range but
            // carry no picture size.
            const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                               marker != 0xC8 && marker != 0xCC;
            if (frame) {
                if (at + 9 > b.size()) return std::nullopt;
                // After the marker come two bytes of length, one of sample precision, then the
                // height and only then the width. The bytes 04 38 read as 1080.
                const int h = static_cast<int>((byte_at(b, at + 5) << 8) | byte_at(b, at + 6));
                const int w = static_cast<int>((byte_at(b, at + 7) << 8) | byte_at(b, at + 8));
                return std::pair{w, h};
            }
            if (length < 2) return std::nullopt;
            // The length counts its own two bytes but not the two of the marker.
            at += 2 + length;
        }
        return std::nullopt;
    }
    // WebP: the first chunk says the size.
    if (b.size() < 30) return std::nullopt;
    const std::string_view chunk = b.substr(12, 4);
    if (chunk == "VP8 ") {
        // Lossy WebP: 14 bits for each side, low byte first. The upper two bits are a scaling hint
        // and are masked off.
        const int w = static_cast<int>((byte_at(b, 26) | (byte_at(b, 27) << 8)) & 0x3FFF);
        const int h = static_cast<int>((byte_at(b, 28) | (byte_at(b, 29) << 8)) & 0x3FFF);
        return std::pair{w, h};
    }
    if (chunk == "VP8L") {
        const unsigned b1 = byte_at(b, 21), b2 = byte_at(b, 22), b3 = byte_at(b, 23),
                       b4 = byte_at(b, 24);
        // Lossless WebP packs both sides, each less one, into 14 bits apiece. For a width of 640
        // the stored 639 is 0x27F: b1 is 0x7F and the low six bits of b2 are 2, so 1 + (512 + 127)
        // = 640. The height begins in the top two bits of b2.
        const int w = static_cast<int>(1 + (((b2 & 0x3F) << 8) | b1));
        const int h = static_cast<int>(1 + (((b4 & 0x0F) << 10) | (b3 << 2) | ((b2 & 0xC0) >> 6)));
        return std::pair{w, h};
    }
    if (chunk == "VP8X") {
        // Extended WebP gives the canvas in 24 bits for each side, low byte first and less one: 7F
        // 02 00 means 640.
        const int w = static_cast<int>(1 + (byte_at(b, 24) | (byte_at(b, 25) << 8) | (byte_at(b, 26) << 16)));
        const int h = static_cast<int>(1 + (byte_at(b, 27) | (byte_at(b, 28) << 8) | (byte_at(b, 29) << 16)));
        return std::pair{w, h};
    }
    return std::nullopt;
}

namespace {

// Whether a JPEG's segments and scans run on to its end-of-image marker: cut short, a decoder
// fills the missing rows with grey and reports nothing.
bool jpeg_reaches_its_end(std::string_view b) {
    std::size_t at = 2;
    while (true) {
        // Each pass starts on a marker's 0xFF byte; both the segment step and the scan search
        // below leave the position there when the data is sound.
        if (at >= b.size() || byte_at(b, at) != 0xFF) return false;
        while (at < b.size() && byte_at(b, at) == 0xFF) ++at;  // fill bytes
        if (at >= b.size()) return false;
        const unsigned marker = byte_at(b, at++);
        if (marker == 0xD9) return true;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (at + 2 > b.size()) return false;
        const std::size_t length = (byte_at(b, at) << 8) | byte_at(b, at + 1);
        // Comparing with the bytes that remain keeps the position inside the data after the step.
        if (length < 2 || length > b.size() - at) return false;
        at += length;
        // Only a start-of-scan segment is followed by coded data that has no length; all others
        // lead straight to the next marker.
        if (marker != 0xDA) continue;
        // The scan's coded data: up to the next marker that is neither a stuffed zero nor a restart.
        while (true) {
            at = b.find('\xFF', at);
            if (at == std::string_view::npos || at + 1 >= b.size()) return false;
            const unsigned next = byte_at(b, at + 1);
            // Inside coded data a real 0xFF byte is written as FF 00, and restart markers belong
            // to the scan, so neither ends it.
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                at += 2;
            } else if (next == 0xFF) {
                ++at;
            } else {
                // A real marker: the outer loop takes it from here, which also covers progressive
                // pictures with several scans.
                break;
            }
        }
    }
}

}  // namespace

// Only JPEGs are walked through. PNG, WebP and unrecognised bytes give true, so this does not
// replace picture_extension.
bool picture_data_complete(std::string_view bytes) {
    const auto ext = picture_extension(bytes);
    return ext != ".jpg" || jpeg_reaches_its_end(bytes);
}

// The byte count is tested first, as it costs nothing. A picture whose size cannot be read from
// its header is refused.
bool picture_within_limits(std::string_view bytes) {
    if (bytes.size() > MAX_PICTURE_BYTES) return false;
    const auto size = picture_dimensions(bytes);
    return size && size->first > 0 && size->second > 0 && size->first <= MAX_PICTURE_SIDE &&
           size->second <= MAX_PICTURE_SIDE;
}

// Names the project folder. The zero byte between the parts keeps "ab" + "c" apart from "a" +
// "bc". The 24 hex digits are 96 bits of the digest, which makes a clash very unlikely. Changing
// this formula would cut existing folders off from their prompts.
std::string project_signature(std::string_view provider, std::string_view prompt) {
    Sha256 digest;
    digest.update(provider.data(), provider.size());
    const char nul = '\0';
    digest.update(&nul, 1);
    digest.update(prompt.data(), prompt.size());
    return digest.hex().substr(0, 24);
}

std::string sha256_hex(std::string_view text) {
    Sha256 hash;
    hash.update(text.data(), text.size());
    return hash.hex();
}

// The shot index counts from 0 here, while the file name counts from 1: shot 0 of a 40-second plan
// has the key "40:0" and the file "pilot_40_01.mp4".
std::string pilot_shot_key(int pilot_seconds, int shot_index) {
    return std::to_string(pilot_seconds) + ":" + std::to_string(shot_index);
}

std::string pilot_clip_file_name(int pilot_seconds, int shot_index) {
    return "pilot_" + two_digits(pilot_seconds) + "_" + two_digits(shot_index + 1) + ".mp4";
}

std::string chapter_file_stem(int chapter_index) { return "chapter_" + two_digits(chapter_index + 1); }

// Failures leave here as filesystem_error with the path, so callers need to catch one type. That
// class derives from system_error, so its handler has to come first; the second would wrap it
// again.
void atomic_write(const fs::path& path, std::string_view data) {
    try {
        write_file_atomically(path, data, {.plain_temporary_name = true, .follow_symlink = false});
    } catch (const fs::filesystem_error&) {
        throw;
    } catch (const std::system_error& error) {
        throw fs::filesystem_error(error.what(), path, error.code());
    }
}

StoryStore::StoryStore() : root(default_story_root()) {}
StoryStore::StoryStore(fs::path story_root) : root(std::move(story_root)) {}

fs::path StoryStore::project(std::string_view midi_id, std::string_view prompt,
                             std::string_view provider) const {
    // The id is checked before it becomes part of a path. The folder is only named here, not
    // created.
    if (!is_midi_id(midi_id)) throw StoryStoreError("Invalid MIDI identity");
    return root / std::string(midi_id) / project_signature(provider, prompt);
}

std::vector<ListedStory> StoryStore::list_stories(std::string_view midi_id,
                                                 std::vector<SkippedStoryFile>* skipped) const {
    return list_manifests<ListedStory>(root, midi_id, STORY_MANIFEST_FILE, story_manifest_from_json, skipped);
}

std::vector<ListedWorldPlan> StoryStore::list_world_plans(std::string_view midi_id,
                                                         std::vector<SkippedStoryFile>* skipped) const {
    return list_manifests<ListedWorldPlan>(root, midi_id, WORLD_PLAN_FILE, world_plan_manifest_from_json,
                                           skipped);
}

namespace {

// "100.0 MB".
std::string megabytes_text(std::uint64_t bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return size;
}

std::string story_file_limit_text() { return std::to_string(MAX_STORY_FILE_BYTES >> 20) + " MB"; }

}  // namespace

std::string skipped_story_file_text(const SkippedStoryFile& skipped) {
    return "Skipped a saved story file of " + megabytes_text(skipped.bytes) + " (larger than " +
           story_file_limit_text() + "): " + skipped.file.string();
}

StoryFileTooLarge::StoryFileTooLarge(fs::path file_path, std::uint64_t size)
    : StoryStoreError("The saved story file of " + megabytes_text(size) + " is larger than " +
                      story_file_limit_text() + "."),
      file(std::move(file_path)),
      bytes(size) {}

fs::path StoryStore::save_world_plan(std::string_view midi_id, std::string_view title,
                                     std::string_view prompt, std::string_view provider,
                                     const arvolin::OrderedJson& plan,
                                     const std::vector<StoryScene>& scenes) {
    // JSON as received is turned into a typed plan first; an invalid plan throws before anything
    // is written.
    const WorldPlan valid = validate_world_plan(plan, scenes);
    return save_world_plan(midi_id, title, prompt, provider, valid, scenes);
}

fs::path StoryStore::save_world_plan(std::string_view midi_id, std::string_view title,
                                     std::string_view prompt, std::string_view provider,
                                     const WorldPlan& plan, const std::vector<StoryScene>& scenes) {
    // Through the gate again: a plan built in code passes the same checks as one that arrived.
    const WorldPlan valid = validate_world_plan(world_plan_to_json(plan), scenes);
    const fs::path folder = project(midi_id, prompt, provider);
    // The plan file is written afresh each time, with nothing carried over from an earlier one;
    // that is why it needs no lock around a read and a write.
    ojson record = ojson::object();
    write_story_file_header(record, midi_id, title, prompt, provider);
    record["world_plan"] = world_plan_to_json(valid);
    record["updated_ns"] = now_ns();
    write_record(folder / std::string(WORLD_PLAN_FILE), record);
    return folder;
}

fs::path StoryStore::save_image(std::string_view midi_id, std::string_view title,
                                std::string_view prompt, std::string_view provider, int budget,
                                const std::vector<StoryScene>& scenes, int index,
                                std::string_view raw) {
    const fs::path folder = project(midi_id, prompt, provider);
    // A chapter index without a scene would leave a picture that belongs to no part of the song.
    if (std::none_of(scenes.begin(), scenes.end(),
                     [&](const StoryScene& s) { return s.index == index; }))
        throw StoryStoreError("Image chapter is outside the story");
    const auto extension = picture_extension(raw);
    if (!extension) throw StoryStoreError("Unrecognized image format");
    const std::string name = chapter_file_stem(index) + *extension;

    // Held from reading the record to writing it back, so pictures arriving together do not drop
    // each other's entries.
    const std::lock_guard hold(manifest_lock_);
    const fs::path manifest = folder / std::string(STORY_MANIFEST_FILE);
    // Read before the picture is written: a story file that is refused leaves the folder as it was.
    ojson record = read_record(manifest).value_or(ojson::object());
    // The picture comes before the record: if writing the record fails, a spare file remains, but
    // no entry points to a missing picture.
    atomic_write(folder / name, raw);
    // A record of another song or prompt, or one without a text prompt, is dropped whole. A
    // matching one is edited in place, so its clips and pilot entries survive.
    if (prompt_for_song(record, midi_id) != prompt) record = ojson::object();
    const std::string stamp = utc_stamp();
    const ojson* created = member(record, "created_at");
    // Copied out of the record before it changes: a story keeps its first creation time, and a new
    // one starts with the current stamp.
    const ojson created_at = created && created->is_string() && !created->get<std::string>().empty()
                                 ? *created
                                 : ojson(stamp);
    write_story_file_header(record, midi_id, title, prompt, provider);
    record["image_budget"] = clamp_budget(budget);
    record["scenes"] = story_scenes_to_json(scenes);
    record["created_at"] = created_at;
    record["updated_at"] = stamp;
    record["updated_ns"] = now_ns();
    // Saving a chapter again replaces its entry. Should the format differ, the entry moves from
    // "chapter_01.png" to "chapter_01.jpg".
    object_member(record, "images")[std::to_string(index)] = name;
    if (!member(record, "clips")) record["clips"] = ojson::object();
    write_record(manifest, record);
    return folder;
}

// Loads the pictures a manifest names, in stored order when raw has them and otherwise in the
// order of data.images. An entry with a bad name, a file outside the folder, an unreadable file or
// a picture over the limits is left out, and the others still load.
std::vector<StoredPicture> StoryStore::load_images(const fs::path& project,
                                                  const StoryManifest& data) const {
    std::vector<StoredPicture> result;
    const ojson* images = json_object_field(data.raw, "images");
    std::vector<std::pair<int, std::string>> entries;
    if (images) entries = stored_picture_names(*images);
    else entries.assign(data.images.begin(), data.images.end());
    for (auto& entry : entries) {
        const int index = entry.first;
        std::string& file = entry.second;
        if (index < 0 || index >= STORY_CHAPTER_COUNT || !is_bare_chapter_name(file)) continue;
        const auto path = inside_folder(project, file);
        if (!path) continue;
        // A file named by several chapters is read once.
        const auto same = std::find_if(result.begin(), result.end(),
                                       [&](const StoredPicture& p) { return p.file == file; });
        // The bytes are copied, so each chapter's picture can be used on its own.
        if (same != result.end()) {
            result.push_back(StoredPicture{index, file, same->bytes});
            continue;
        }
        try {
            std::optional<std::string> bytes = read_file(*path, MAX_PICTURE_BYTES);
            if (!bytes || !picture_within_limits(*bytes)) continue;
            result.push_back(StoredPicture{index, std::move(file), std::move(*bytes)});
        } catch (const std::exception&) {
        }
    }
    return result;
}

void StoryStore::update_budget(std::string_view midi_id, std::string_view prompt,
                               std::string_view provider, int budget) {
    const fs::path manifest = project(midi_id, prompt, provider) / std::string(STORY_MANIFEST_FILE);
    const std::lock_guard hold(manifest_lock_);
    std::error_code error;
    // No story yet means no budget to change; this is not an error.
    if (!fs::exists(manifest, error)) return;
    ojson record = read_required_record(manifest);
    // The folder name comes from a digest, so the record itself has to confirm song and prompt
    // before it is changed.
    if (prompt_for_song(record, midi_id) != prompt) throw StoryStoreError("Budget does not match the saved story");
    record["image_budget"] = clamp_budget(budget);
    write_record(manifest, record);
}

// Reads without taking manifest_lock_. A missing or damaged story gives an empty manifest, while
// one over the size limit throws StoryFileTooLarge.
StoryManifest StoryStore::pilot_manifest(std::string_view midi_id, std::string_view prompt,
                                         std::string_view provider) const {
    const fs::path manifest = project(midi_id, prompt, provider) / std::string(STORY_MANIFEST_FILE);
    return story_manifest_from_json(read_record(manifest).value_or(ojson::object()));
}

// Remembers the id of a submitted video so that its result can be asked for later, even after a
// restart. The story file must already exist. The entry goes away when finish_pilot_clip stores
// the shot or clear_pilot_pending gives it up.
void StoryStore::mark_pilot_pending(std::string_view midi_id, std::string_view prompt,
                                    std::string_view provider, const PilotShot& shot,
                                    std::string_view request_id, int plan_seconds) {
    if (!is_video_request_id(request_id)) throw StoryStoreError("Invalid video request ID");
    const fs::path manifest = project(midi_id, prompt, provider) / std::string(STORY_MANIFEST_FILE);
    const int seconds = clamp_pilot_seconds(plan_seconds);
    const std::lock_guard hold(manifest_lock_);
    ojson record = read_required_record(manifest);
    object_member(record, "pilot_pending")[pilot_shot_key(seconds, shot.index)] =
        std::string(request_id);
    record["pilot_seconds"] = seconds;
    write_record(manifest, record);
}

// Receives one shot piece by piece into "<target>.tmp". The temporary file lies beside the target,
// so the later rename stays within one file system. An open fd_ means the temporary file is still
// ours; finish_pilot_clip takes it over, and any other end of the writer deletes it.
PilotClipWriter::PilotClipWriter(fs::path target)
    : target_(std::move(target)), temporary_(target_.string() + ".tmp") {
    fs::create_directories(target_.parent_path());
    // A leftover sibling (or a link planted under its name) goes first; the new one is ours alone.
    ::unlink(temporary_.c_str());
    // O_EXCL fails if something has taken the name since the unlink, and O_NOFOLLOW refuses a link
    // there, so the bytes go to a newly made file.
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0)
        throw fs::filesystem_error("Cannot write", temporary_, std::error_code(errno, std::generic_category()));
}

PilotClipWriter::~PilotClipWriter() { discard(); }

// Can be called again without effect, since fd_ is -1 after the first time; the destructor relies
// on this.
void PilotClipWriter::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(temporary_.c_str());
    }
}

void PilotClipWriter::write(std::string_view bytes) {
    // After discard, or once the shot is finished, there is no file left to write to.
    if (fd_ < 0) throw fs::filesystem_error("Cannot write", temporary_, std::error_code(EBADF, std::generic_category()));
    // Keeps the first 12 bytes even when they arrive in several pieces, so is_completed_mp4 can
    // judge the clip without reading it back.
    if (head_.size() < 12) head_.append(bytes.substr(0, 12 - head_.size()));
    while (!bytes.empty()) {
        // write may take fewer bytes than offered; the loop goes on with the rest, and a call
        // interrupted by a signal is repeated.
        const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close and unlink inside discard may overwrite errno.
            const int problem = errno;
            discard();
            throw fs::filesystem_error("Cannot write", temporary_, std::error_code(problem, std::generic_category()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        size_ += static_cast<std::uint64_t>(wrote);
    }
}

std::unique_ptr<PilotClipWriter> StoryStore::begin_pilot_clip(std::string_view midi_id, std::string_view prompt,
                                                              std::string_view provider, const PilotShot& shot,
                                                              int plan_seconds) const {
    const fs::path folder = project(midi_id, prompt, provider);
    const int seconds = clamp_pilot_seconds(plan_seconds);
    return std::unique_ptr<PilotClipWriter>(new PilotClipWriter(folder / pilot_clip_file_name(seconds, shot.index)));
}

// Turns a fully written temporary file into the shot's clip and records it. The checks and the
// reading of the story file come first, and a failure there discards the temporary file. The shot,
// plan length, song, prompt and provider must be those given to begin_pilot_clip, since the target
// path is worked out again and compared.
fs::path StoryStore::finish_pilot_clip(PilotClipWriter& clip, std::string_view midi_id, std::string_view prompt,
                                       std::string_view provider, const PilotShot& shot, int plan_seconds,
                                       std::string_view model) {
    if (!is_completed_mp4(clip.head_)) {
        clip.discard();
        throw StoryStoreError("Expected a completed MP4 clip");
    }
    const fs::path folder = project(midi_id, prompt, provider);
    const int seconds = clamp_pilot_seconds(plan_seconds);
    const std::string name = pilot_clip_file_name(seconds, shot.index);
    const fs::path target = folder / name;
    if (clip.fd_ < 0 || clip.target_ != target) {
        clip.discard();
        throw StoryStoreError("The video shot was not written.");
    }
    const fs::path manifest = folder / std::string(STORY_MANIFEST_FILE);
    const std::string key = pilot_shot_key(seconds, shot.index);
    const std::lock_guard hold(manifest_lock_);
    // Read before the shot takes its name: a story file that is refused leaves the folder as it was.
    ojson record;
    try {
        record = read_required_record(manifest);
    } catch (...) {
        clip.discard();
        throw;
    }
    if (::fsync(clip.fd_) != 0 || ::close(clip.fd_) != 0) {
        const int problem = errno;
        clip.fd_ = -1;
        ::unlink(clip.temporary_.c_str());
        throw fs::filesystem_error("Cannot write", target, std::error_code(problem, std::generic_category()));
    }
    clip.fd_ = -1;
    // Replaces an earlier clip of the same shot in one step, so a reader sees either the old clip
    // or the new one.
    if (::rename(clip.temporary_.c_str(), target.c_str()) != 0) {
        const int problem = errno;
        ::unlink(clip.temporary_.c_str());
        throw fs::filesystem_error("Cannot write", target, std::error_code(problem, std::generic_category()));
    }

    // The "provider" field takes the model that was passed in, not the provider key that names the
    // folder.
    object_member(record, "pilot_clips")[key] = ojson{{"file", name},
                                                      {"start", shot.start},
                                                      {"duration_s", shot.duration},
                                                      {"provider", std::string(model)},
                                                      {"pilot_seconds", seconds}};
    // Goes out in the same write that adds the clip, so the saved story does not show the shot as
    // both finished and pending.
    object_member(record, "pilot_pending").erase(key);
    record["pilot_seconds"] = seconds;
    record["updated_ns"] = now_ns();
    write_record(manifest, record);
    return target;
}

// Drops a request that will bring no clip. The key has the form pilot_shot_key gives, such as
// "40:0"; an unknown key changes nothing. updated_ns is left alone, so the project keeps its place
// in the list.
void StoryStore::clear_pilot_pending(std::string_view midi_id, std::string_view prompt,
                                     std::string_view provider, std::string_view key) {
    const fs::path manifest = project(midi_id, prompt, provider) / std::string(STORY_MANIFEST_FILE);
    const std::lock_guard hold(manifest_lock_);
    ojson record = read_required_record(manifest);
    object_member(record, "pilot_pending").erase(std::string(key));
    write_record(manifest, record);
}

}  // namespace arvolin
