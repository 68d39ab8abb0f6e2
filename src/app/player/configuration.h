// The configuration file: the SoundFont, the playlist with its current entry, every file's track
// settings and levels, and the player-wide levels and view switches, saved and loaded only when
// the user asks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/json_document.h"

#include "app/player/player_application.h"

namespace arvolin {

inline constexpr std::string_view CONFIG_FORMAT = "rodu_dizov_udidazid_ozededoziv";
inline constexpr int CONFIG_VERSION = 17;
// A configuration is a few hundred bytes per playlist entry; anything far larger is not one. A save
// that would write more is refused, so every file saved can be loaded again.
inline constexpr std::uintmax_t MAX_CONFIG_FILE_SIZE = 64u * 1024u * 1024u;

// A path stored twice, so a folder of songs, SoundFont and configuration can move as a whole.
struct PortablePath {
    std::optional<std::string> absolute;
    std::optional<std::string> relative;  // from the configuration file's folder
    bool operator==(const PortablePath&) const = default;
};

// No path gives both fields empty; "relative" is empty where no relative path exists (two drives).
PortablePath make_portable_path(const std::optional<std::string>& path, const std::string& config_filename);
// {"absolute": ..., "relative": ...} with null for an empty field.
arvolin::OrderedJson portable_path_json(const PortablePath& path);

// Resolves the saved paths of one configuration file: its folder worked out once, and each
// candidate looked up on disk once however many entries name it.
class SavedPathResolver {
public:
    explicit SavedPathResolver(const std::string& config_filename);
    // As resolve_saved_path.
    std::optional<std::string> resolve(const nlohmann::json& path_info);

private:
    std::optional<std::string> found(const std::filesystem::path& candidate);
    std::filesystem::path folder_;
    std::unordered_map<std::string, std::optional<std::string>> seen_;
};

// The first candidate that is a file on disk, in absolute form: a plain text is the one
// candidate; an object gives "absolute", then "relative" joined to the configuration's folder.
// No value when nothing is found (or the value is neither text nor object).
std::optional<std::string> resolve_saved_path(const nlohmann::json& path_info, const std::string& config_filename);

// One playlist entry's stored settings, copied flat: a long playlist's settings are copied on the
// main thread, and one list per entry costs far less than a copy of every map node.
struct SavedEntrySettings {
    struct Track {
        int index = 0;
        std::optional<bool> enabled;
        std::optional<std::string> role;
        std::optional<std::pair<int, int>> preset;  // bank and program: the file holds no names
        std::optional<Rgb> color;
        std::optional<std::string> hand;
    };
    std::vector<Track> tracks;  // ascending index
    std::optional<double> velocity_strength;
    std::optional<double> gain_multiplier;
    std::optional<LegacyLayerConfig> legacy;
};

// What a save writes, copied from the player on the main thread, so that the entries' files can
// be inspected and the text built and written on another.
struct ConfigurationSnapshot {
    std::vector<std::string> playlist;
    std::vector<SavedEntrySettings> entries;  // one per playlist entry
    std::vector<SoundFontPreset> soundfont_presets;
    std::optional<std::string> soundfont_filename;
    std::optional<std::string> current_file;
    std::optional<TrackSummary> current_summary;
    long long current_track_index = -1;
    arvolin::OrderedJson settings;  // the "settings" value
};
ConfigurationSnapshot snapshot_configuration(const PlayerApplication& player);

// The whole configuration as it is written. Materializes the track defaults of every playlist
// entry it can inspect.
arvolin::OrderedJson build_configuration(PlayerApplication& player, const std::string& config_filename);
// Told each entry's settings with its track defaults materialized (the file's key, a settings
// store holding that file only).
using MaterializedEntry = std::function<void(const std::string& key, PerFileTrackSettings& settings)>;
// The file's text, built from the snapshot (any thread). A track record holds only the keys
// whose values differ from what a load reads for a missing key. Throws when the text would be
// larger than a load accepts.
std::string configuration_text(const ConfigurationSnapshot& snapshot, const std::string& config_filename,
                               const MaterializedEntry& materialized = {});

// A configuration file read, its paths resolved, its SoundFont and current entry's song read:
// what its load makes current, or why nothing changes.
struct PreparedConfiguration {
    std::string filename;
    std::string refusal;      // the status of a file that is no configuration (nothing changes)
    PreparedSoundFont soundfont;  // no file name: the SoundFont could not be found
    std::vector<std::string> playlist;
    PerFileTrackSettings track_settings;
    int missing = 0;
    nlohmann::json view_settings;  // the "settings" value, read on the main thread
    long long current_index = 0;
    std::optional<PreparedMidi> current_song;
    std::string song_error;  // the status when the current entry could not be read
    bool stopped = false;    // given up on a stop request: nothing of it is to be installed
};
// Touches nothing of the player, so any thread may run it. A requested `stop` ends the reading
// of its SoundFont and song early.
PreparedConfiguration prepare_configuration(const std::string& filename,
                                            const SynthBackend::SoundFontReader& read_soundfont,
                                            const std::stop_token& stop = {});
// The load's changes on the main thread; sets the status line and returns success.
bool install_configuration(PlayerApplication& player, PreparedConfiguration prepared);

// Each sets the status line and returns success.
bool save_configuration(PlayerApplication& player, const std::string& filename);
// save_configuration with the entries inspected and the file written off the main thread
// ("Saving {name}..." meanwhile). What is saved is the player as it is at the call; of saves to
// the same file the newest request is the one that stays on disk.
void begin_save_configuration(PlayerApplication& player, const std::string& filename);
// Returns once every save begun by begin_save_configuration is done writing: the program ends
// only after a save the user asked for.
void wait_for_configuration_saves();
bool load_configuration(PlayerApplication& player, const std::string& filename);
// load_configuration with the file read off the main thread ("Loading {name}..." meanwhile);
// the player stays as it is until the configuration is ready.
void begin_load_configuration(PlayerApplication& player, const std::string& filename);

}  // namespace arvolin
