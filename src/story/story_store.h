// The per-user store of story projects: one folder per MIDI fingerprint, one project below it per
// provider and prompt, every file written whole through a ".tmp" sibling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/json_document.h"

#include "story/story_analysis.h"

namespace arvolin {

inline constexpr int STORY_FORMAT_VERSION = 1;
inline constexpr std::string_view STORY_MANIFEST_FILE = "story.json";
inline constexpr std::string_view WORLD_PLAN_FILE = "world_plan.json";
inline constexpr std::string_view PROVIDER_GROK = "grok";
inline constexpr std::string_view PROVIDER_OPENAI = "openai";
inline constexpr std::size_t VIDEO_REQUEST_ID_MAX = 100;

// Pictures larger than this (file bytes, or either side in pixels as the header says) are never
// decoded.
inline constexpr std::size_t MAX_PICTURE_BYTES = 32u * 1024u * 1024u;
inline constexpr int MAX_PICTURE_SIDE = 8192;

// A story or world-plan file larger than this is never read: the listings pass it over, and every
// update or read of one refuses it (StoryFileTooLarge) and leaves it as it is. The system's own
// hold a few kilobytes (five scenes, five pictures, a world plan of bounded texts), and even one
// with thousands of saved pilot shots stays far below it, while reading it costs a few
// milliseconds. A larger one was made by hand or by something else, and reading it would take
// seconds and hundreds of megabytes.
inline constexpr std::uint64_t MAX_STORY_FILE_BYTES = std::uint64_t{1} << 20;

// A file that a listing passed over for its size.
struct SkippedStoryFile {
    std::filesystem::path file;
    std::uint64_t bytes = 0;
};
// "Skipped a saved story file of 100.0 MB (larger than 1 MB): {file}".
std::string skipped_story_file_text(const SkippedStoryFile& skipped);

// A refusal of the store; what() is the text to show.
class StoryStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A story file over MAX_STORY_FILE_BYTES that a read or an update refused unread:
// "The saved story file of 100.0 MB is larger than 1 MB.".
class StoryFileTooLarge : public StoryStoreError {
public:
    StoryFileTooLarge(std::filesystem::path file, std::uint64_t bytes);
    std::filesystem::path file;
    std::uint64_t bytes = 0;
};

// One planned video shot of the continuous motion pilot.
struct PilotShot {
    int index = 0;          // 0-based
    double start = 0.0;     // song seconds, 3 decimals
    int duration = 1;       // whole seconds, 1..8
    double end = 0.0;       // start + duration, 3 decimals
    bool operator==(const PilotShot&) const = default;
};

struct PilotClipEntry {
    std::string file;  // "pilot_{SS}_{NN}.mp4"
    double start = 0.0;
    int duration_s = 0;
    std::string provider;  // the video model id
    int pilot_seconds = 0;
    bool operator==(const PilotClipEntry&) const = default;
};

// Read, never written by the system.
struct ChapterClipEntry {
    std::string file;  // "chapter_{NN}.mp4"
    double duration_s = 0.0;
    std::string provider;
    bool operator==(const ChapterClipEntry&) const = default;
};

struct PilotManifest {
    std::map<std::string, std::string> pilot_pending;  // shot key "{S}:{i}" -> request id
    int pilot_seconds = 0;                             // 0 when never set
    std::map<std::string, PilotClipEntry> pilot_clips;  // shot key -> saved shot
};

// The header both stored files (story.json and world_plan.json) begin with.
struct StoryFileHeader {
    int format_version = 0;
    std::string midi_sha256;
    std::string midi_title;
    std::string prompt;
    std::string provider;
    std::optional<std::int64_t> updated_ns;
};

// story.json. The typed fields are read from `raw`, the whole record as stored (unknown keys
// included); entries of unusable shape are left out of the typed fields.
struct StoryManifest : StoryFileHeader {
    int image_budget = 0;
    std::vector<StoryScene> scenes;
    std::string created_at;
    std::string updated_at;
    std::map<int, std::string> images;  // chapter index -> file name
    std::map<int, ChapterClipEntry> clips;
    PilotManifest pilot;
    arvolin::OrderedJson raw = arvolin::OrderedJson::object();
};

// world_plan.json. `world_plan` is kept as stored (moved out of `raw`): it passes
// validate_world_plan when restored.
struct WorldPlanManifest : StoryFileHeader {
    arvolin::OrderedJson world_plan;
    arvolin::OrderedJson raw = arvolin::OrderedJson::object();
};

// The record is taken over (moved into `raw`), never copied.
StoryManifest story_manifest_from_json(arvolin::OrderedJson record);
WorldPlanManifest world_plan_manifest_from_json(arvolin::OrderedJson record);

// The picture names of an "images" map: only the chapter keys "0" to "4" whose value is text,
// in their stored order.
std::vector<std::pair<int, std::string>> stored_picture_names(const arvolin::OrderedJson& images);

// The pilot length a restore shows: the stored "pilot_seconds" (clamped to 1..600, 40 when it is
// no number) when shots of that length are saved or none are; otherwise a length with saved shots,
// one whose first shot is saved before others, the longer before the shorter.
int pilot_seconds_to_restore(const StoryManifest& manifest);

// One chapter picture of a saved story.
struct StoredPicture {
    int chapter = 0;
    std::string file;   // the name in the story folder
    std::string bytes;
};

struct ListedStory {
    std::filesystem::path project;
    StoryManifest manifest;
};
struct ListedWorldPlan {
    std::filesystem::path project;
    WorldPlanManifest manifest;
};

// SHA-256 of the file's bytes as 64 lowercase hexadecimal digits. Throws std::runtime_error
// (std::filesystem::filesystem_error) when the file cannot be read.
std::string midi_fingerprint(const std::filesystem::path& path);
// ARVOLIN_STORY_DIR when set, else the per-user data folder + "Arvolin" / "Visual Stories".
std::filesystem::path default_story_root();

// Exactly 64 characters of "0123456789abcdef". Anything else is no MIDI identity.
bool is_midi_id(std::string_view midi_id);
// 1..100 characters, each a digit, an ASCII letter or "-".
bool is_video_request_id(std::string_view request_id);
// At least 12 bytes with "ftyp" at offsets 4..7.
bool is_completed_mp4(std::string_view bytes);
// ".png", ".jpg" or ".webp" by the first bytes; none otherwise.
std::optional<std::string> picture_extension(std::string_view bytes);
// Width and height from a PNG, JPEG or WebP header, without decoding; none when not found.
std::optional<std::pair<int, int>> picture_dimensions(std::string_view bytes);
// A recognised picture within MAX_PICTURE_BYTES and MAX_PICTURE_SIDE: safe to decode.
bool picture_within_limits(std::string_view bytes);
// False for a JPEG cut short before its end-of-image marker (which decodes, in part); PNG and
// WebP decoders refuse a cut picture themselves.
bool picture_data_complete(std::string_view bytes);

// SHA-256 of `text`, in lowercase hexadecimal.
std::string sha256_hex(std::string_view text);
// First 24 hexadecimal digits of SHA-256(provider + NUL + prompt).
std::string project_signature(std::string_view provider, std::string_view prompt);
std::string pilot_shot_key(int pilot_seconds, int shot_index);        // "{S}:{i}"
std::string pilot_clip_file_name(int pilot_seconds, int shot_index);  // "pilot_05_01.mp4"
std::string chapter_file_stem(int chapter_index);                     // "chapter_01"

// Writes through a ".tmp" sibling (flushed, synced, renamed over the target); the folders are
// made first. The sibling never stays behind. Throws std::filesystem::filesystem_error.
void atomic_write(const std::filesystem::path& path, std::string_view data);

// A pilot shot being received: its bytes go to the clip's ".tmp" sibling as they arrive, so a
// large download never sits in memory; the sibling is removed unless the store finishes the clip.
class PilotClipWriter {
public:
    ~PilotClipWriter();
    PilotClipWriter(const PilotClipWriter&) = delete;
    PilotClipWriter& operator=(const PilotClipWriter&) = delete;
    // Throws std::filesystem::filesystem_error.
    void write(std::string_view bytes);
    std::uint64_t size() const { return size_; }

private:
    friend class StoryStore;
    explicit PilotClipWriter(std::filesystem::path target);
    void discard() noexcept;
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    std::string head_;  // the first bytes, for the completed-MP4 check
    std::uint64_t size_ = 0;
};

class StoryStore {
public:
    StoryStore();  // root = default_story_root()
    explicit StoryStore(std::filesystem::path story_root);
    StoryStore(const StoryStore&) = delete;
    StoryStore& operator=(const StoryStore&) = delete;

    std::filesystem::path root;

    // root / midi_id / signature; creates nothing. Throws StoryStoreError("Invalid MIDI identity").
    std::filesystem::path project(std::string_view midi_id, std::string_view prompt,
                                  std::string_view provider) const;

    // Oldest first (by updated_ns, then folder path). Empty for a midi_id that is not one.
    // Files over MAX_STORY_FILE_BYTES are not read; `skipped` hears them.
    std::vector<ListedStory> list_stories(std::string_view midi_id,
                                          std::vector<SkippedStoryFile>* skipped = nullptr) const;
    std::vector<ListedWorldPlan> list_world_plans(std::string_view midi_id,
                                                  std::vector<SkippedStoryFile>* skipped = nullptr) const;

    // Validates first (WorldPlanError passes through); returns the project folder.
    std::filesystem::path save_world_plan(std::string_view midi_id, std::string_view title,
                                          std::string_view prompt, std::string_view provider,
                                          const arvolin::OrderedJson& plan,
                                          const std::vector<StoryScene>& scenes);
    std::filesystem::path save_world_plan(std::string_view midi_id, std::string_view title,
                                          std::string_view prompt, std::string_view provider,
                                          const WorldPlan& plan,
                                          const std::vector<StoryScene>& scenes);
    // Returns the project folder. A story.json over the size limit is refused (StoryFileTooLarge)
    // before the picture is written.
    std::filesystem::path save_image(std::string_view midi_id, std::string_view title,
                                     std::string_view prompt, std::string_view provider,
                                     int budget, const std::vector<StoryScene>& scenes, int index,
                                     std::string_view raw);
    // The pictures of a listed manifest in the stored order of its "images" (chapters 0 to 4);
    // unusable entries are skipped.
    std::vector<StoredPicture> load_images(const std::filesystem::path& project,
                                           const StoryManifest& data) const;
    void update_budget(std::string_view midi_id, std::string_view prompt,
                       std::string_view provider, int budget);

    // The whole story.json record (an empty manifest when there is none or it is no JSON object).
    // Throws StoryFileTooLarge.
    StoryManifest pilot_manifest(std::string_view midi_id, std::string_view prompt,
                                 std::string_view provider) const;
    void mark_pilot_pending(std::string_view midi_id, std::string_view prompt,
                            std::string_view provider, const PilotShot& shot,
                            std::string_view request_id, int plan_seconds);
    // A clip saved as it arrives: begun, its bytes written, then finished (which returns its path).
    std::unique_ptr<PilotClipWriter> begin_pilot_clip(std::string_view midi_id, std::string_view prompt,
                                                      std::string_view provider, const PilotShot& shot,
                                                      int plan_seconds) const;
    std::filesystem::path finish_pilot_clip(PilotClipWriter& clip, std::string_view midi_id,
                                            std::string_view prompt, std::string_view provider,
                                            const PilotShot& shot, int plan_seconds,
                                            std::string_view model);
    void clear_pilot_pending(std::string_view midi_id, std::string_view prompt,
                             std::string_view provider, std::string_view key);

private:
    // Held from the read to the rename of every story.json update.
    mutable std::mutex manifest_lock_;
};

}  // namespace arvolin
