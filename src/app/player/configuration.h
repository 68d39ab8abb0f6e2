// The configuration file: the SoundFont, the playlist with its current entry, every file's track
// settings and levels, and the player-wide levels and view switches, saved and loaded only when
// the user asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json_document.h"

#include "app/player/player_application.h"

namespace arvolin {

inline constexpr std::string_view CONFIG_FORMAT = "rodu_dizov_udidazid_ozededoziv";
inline constexpr int CONFIG_VERSION = 17;
// A configuration is a few kilobytes per playlist entry; anything far larger is not one.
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

// The first candidate that is a file on disk, in absolute form: a plain text is the one
// candidate; an object gives "absolute", then "relative" joined to the configuration's folder.
// No value when nothing is found (or the value is neither text nor object).
std::optional<std::string> resolve_saved_path(const nlohmann::json& path_info, const std::string& config_filename);

// The whole configuration as it is written. Materializes the track defaults of every playlist
// entry it can inspect.
arvolin::OrderedJson build_configuration(PlayerApplication& player, const std::string& config_filename);

// Each sets the status line and returns success.
bool save_configuration(PlayerApplication& player, const std::string& filename);
bool load_configuration(PlayerApplication& player, const std::string& filename);

}  // namespace arvolin
