/*
 * Saves the player's state as a JSON document and restores it, keeping work on plain data apart
 * from work on the player. A save copies the player into a snapshot, turns that into text one
 * playlist entry at a time, and replaces the file under one mutex, where request numbers decide
 * whose text stays. A load reads and checks the file into a prepared value, then installs it in a
 * fixed order: SoundFont, playlist with track settings, view settings, current song. The begin_
 * functions run the slow half in the background and return a closure for the half that touches the
 * player. Per-file settings meet their playlist entries through the normalized path, so two
 * entries naming one file share them.
 */
#include "app/player/configuration.h"
#include "engine/json_document.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <mutex>
#include <set>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/atomic_file.h"
#include "engine/midi_reader.h"
#include "engine/path_names.h"
#include "engine/pitch.h"
#include "engine/soundfont_presets.h"
#include "engine/text.h"

#include "engine/utf8.h"

#include "app/view/view_options.h"

namespace arvolin {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = arvolin::OrderedJson;

namespace {

// Works on the text of the path, so the file need not exist and symbolic links stay unresolved:
// "songs/../a.mid" seen from /home/x becomes /home/x/a.mid. If the system cannot supply an
// absolute form, the path is kept as given and still normalized.
std::string absolute_form(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    return absolute.lexically_normal().string();
}

// The name is made absolute before its parent is taken: a bare "set.json" has an empty parent,
// which would leave relative paths with no folder to start from.
fs::path config_folder(const std::string& config_filename) {
    return fs::path(absolute_form(config_filename)).parent_path();
}

// The library's messages start with "[json.exception.<kind>.<id>] " and may end with the raw
// bytes last read; the status line gets the plain description.
std::string error_text(const std::exception& error) {
    std::string text = error.what();
    // The tail is cut only from messages with the library's prefix, so "; last read: " in some
    // other message, for example within a file name, stays. "[json.exception.type_error.302] type
    // must be string" comes out as "type must be string".
    if (text.rfind("[json.exception.", 0) == 0) {
        if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
        if (auto last_read = text.find("; last read: "); last_read != std::string::npos) text.erase(last_read);
    }
    // Messages may quote file names, whose bytes need not be UTF-8, so this step applies to every
    // message and not just to the library's.
    return utf8_sanitize(text);
}

// Values are read through references only: copying a deeply nested value would recurse.
const json NULL_JSON;

// Gives a pointer into the object, valid while that object lives unchanged. Null means that the
// key is missing or the value is no object; a key holding JSON null gives a pointer to that null.
// Callers rely on the difference: truth_value takes its fallback for the first and false for the
// second.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A number or a numeric text; no value for anything else (booleans included).
std::optional<double> number_of(const json* value) {
    if (!value) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (!value->is_string()) return std::nullopt;
    std::string_view text = ascii_trimmed(value->get_ref<const std::string&>());
    // from_chars accepts no leading plus, so one is dropped here. "+5" reads as 5, while "++5"
    // still has a plus left and gives no value.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double number = 0.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc::result_out_of_range) {
        return text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    // The end must be that of the whole text, otherwise "12abc" would pass as 12.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// A finite number cut toward zero and clamped to low..high; the fallback for anything else.
long long whole_or(const json* value, long long fallback, long long low, long long high) {
    const auto number = number_of(value);
    // An infinity takes the fallback and not the nearer limit, unlike the fractional view options,
    // which clamp it.
    if (!number || !std::isfinite(*number)) return fallback;
    const double cut = std::trunc(*number);
    // The limits are compared as doubles before the cast, because converting a double outside the
    // range of long long is undefined. With limits -1 and 3, 2.9 gives 2, -0.5 gives 0 and 7 gives
    // 3.
    if (cut <= static_cast<double>(low)) return low;
    if (cut >= static_cast<double>(high)) return high;
    return static_cast<long long>(cut);
}

// Bank and program numbers beyond any SoundFont's still have to fit an int.
constexpr long long PRESET_NUMBER_LIMIT = 1'000'000'000;

// A missing or unreadable number becomes 0, the same value for which track_record leaves the key
// out. The limit of a thousand million on either side keeps the cast within a 32-bit int.
int preset_number(const json* value) {
    return static_cast<int>(whole_or(value, 0, -PRESET_NUMBER_LIMIT, PRESET_NUMBER_LIMIT));
}

// true and false as they are; null, 0, empty text, list or object false; anything else true.
bool truth_value(const json* value, bool fallback) {
    if (!value) return fallback;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_null()) return false;
    if (value->is_number()) return value->get<double>() != 0.0;
    // Only emptiness counts for a text, so the texts "false" and "0" both read as true.
    if (value->is_string()) return !value->get_ref<const std::string&>().empty();
    return !value->empty();
}

std::string lower_text(const json* value) {
    if (!value || !value->is_string()) return {};
    return ascii_lower(value->get_ref<const std::string&>());
}

// A track index key: a whole number in decimal text, blanks around allowed.
std::optional<int> track_index_key(std::string_view key) {
    // The key must be used up whole and fit an int: " +07 " gives 7, "-1" gives -1, while "3a",
    // "2.5" and "99999999999" give no index. Callers skip such a key and go on with the next.
    std::string_view text = ascii_trimmed(key);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int index = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return index;
}

// Only regular files count as found: a folder, device or pipe named by a file would block or
// fail the load later.
bool is_file_on_disk(const fs::path& path) {
    // With the error argument a failed check, such as a folder that may not be searched, comes
    // back as false instead of an exception.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Throws on every failure, and prepare_configuration turns the exception into the refusal text.
// The kind of file is checked before the open, since opening a pipe can block until something
// writes to it.
std::string read_config_text(const std::string& filename) {
    std::error_code error;
    const fs::file_status status = fs::status(filename, error);
    if (error) throw std::system_error(error, filename);
    if (fs::is_directory(status)) throw std::runtime_error(filename + " is a folder");
    if (!fs::is_regular_file(status)) throw std::runtime_error(filename + " is not a regular file");
    // The pointer closes the file on each way out, including the throws inside the loop.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(filename.c_str(), "rb"), &std::fclose);
    if (!file) throw std::system_error(errno, std::generic_category(), filename);
    std::string text;
    char buffer[65536];
    while (true) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        if (n == 0) break;
        text.append(buffer, n);
        // Checked after each block, so a huge or still growing file costs at most one 64 KiB
        // buffer beyond the limit before it is refused. A file of exactly the limit passes.
        if (text.size() > MAX_CONFIG_FILE_SIZE) {
            throw std::runtime_error("the file is larger than " + std::to_string(MAX_CONFIG_FILE_SIZE >> 20) +
                                     " MB");
        }
    }
    // fread returns 0 both at the end and on an error. Without this test a half-read file would go
    // on to the parser as if it were complete.
    if (std::ferror(file.get())) throw std::system_error(errno, std::generic_category(), filename);
    return text;
}

// Only what differs from what a load reads for a missing key is written: a record of defaults
// is "{}". This keeps a long playlist's file within what a load accepts.
ordered_json track_record(const PerFileTrackSettings& s, const std::string& key, int index) {
    // Finds this file's own map in a store keyed by file. A null result means that the file has no
    // setting of that kind, and the block that asked writes nothing.
    auto lookup = [&key](const auto& maps) -> const auto* {
        auto found = maps.find(key);
        return found == maps.end() ? nullptr : &found->second;
    };
    ordered_json record = ordered_json::object();
    if (const auto* enabled = lookup(s.track_enabled_configs); enabled && !track_is_enabled(*enabled, index)) {
        record["enabled"] = false;
    }
    if (const auto* roles = lookup(s.track_role_configs)) {
        if (auto found = roles->find(index); found != roles->end()) {
            // Normalized before the comparison, so a stored value that normalizes to auto is left
            // out just like a missing one. The hand below is treated the same way.
            if (std::string role = normalize_track_role(found->second); role != TRACK_ROLE_AUTO) record["role"] = role;
        }
    }
    if (const auto* presets = lookup(s.track_preset_configs)) {
        if (auto found = presets->find(index); found != presets->end()) {
            // Bank and program are tested apart: bank 0 with program 24 is written as {"preset":
            // 24}, and read_item_tracks fills in the bank as 0.
            if (found->second.bank != 0) record["bank"] = found->second.bank;
            if (found->second.preset != 0) record["preset"] = found->second.preset;
        }
    }
    if (const auto* colors = lookup(s.track_color_configs)) {
        if (auto found = colors->find(index); found != colors->end()) {
            // The default color depends on the index, so one and the same color can be left out
            // for one track and written for another.
            const Rgb color = normalize_track_color(found->second, index);
            if (color != default_track_color(index)) record["color"] = ordered_json::array({color.r, color.g, color.b});
        }
    }
    if (const auto* hands = lookup(s.track_hand_configs)) {
        if (auto found = hands->find(index); found != hands->end()) {
            if (std::string hand = normalize_track_hand(found->second); hand != TRACK_HAND_AUTO) record["hand"] = hand;
        }
    }
    return record;
}

template <typename Map>
void collect_indices(const Map& maps, const std::string& key, std::set<int>& indices) {
    // Adds to the set without clearing it. playlist_item calls this once per kind of setting to
    // get the union of the tracks that have any setting at all.
    if (auto found = maps.find(key); found != maps.end()) {
        for (const auto& entry : found->second) indices.insert(entry.first);
    }
}

// The settings of one entry as the player held them, in a store of that file only.
PerFileTrackSettings entry_track_settings(const SavedEntrySettings& entry, const std::string& key) {
    // Puts the snapshot's flat track list back into maps keyed by file, the form that
    // materialize_track_defaults and track_record work on. A setting with no value creates no map
    // entry, so "never set" stays distinct from a value equal to the default.
    PerFileTrackSettings s;
    for (const SavedEntrySettings::Track& track : entry.tracks) {
        if (track.enabled) s.track_enabled_configs[key][track.index] = *track.enabled;
        if (track.role) s.track_role_configs[key][track.index] = *track.role;
        if (track.preset) s.track_preset_configs[key][track.index] = SoundFontPreset{track.preset->first, track.preset->second, {}};
        if (track.color) s.track_color_configs[key][track.index] = *track.color;
        if (track.hand) s.track_hand_configs[key][track.index] = *track.hand;
    }
    if (entry.velocity_strength) s.velocity_strength_configs[key] = *entry.velocity_strength;
    if (entry.gain_multiplier) s.gain_multiplier_configs[key] = *entry.gain_multiplier;
    if (entry.legacy) s.legacy_layer_configs[key] = *entry.legacy;
    return s;
}

ordered_json playlist_item(const ConfigurationSnapshot& snapshot, std::size_t position,
                           const std::string& config_filename, const MaterializedEntry& materialized) {
    // Builds one entry in stages: get the file's tracks, fill in defaults for them, write a record
    // for each index known from either source, then hand the filled maps to the callback. A file
    // that cannot be read is still saved, so a song on an unplugged drive keeps its place and its
    // settings.
    const std::string& path = snapshot.playlist[position];
    const std::string key = normalized_track_path(path);
    std::optional<TrackSummary> summary;
    // The current song's tracks are already in the snapshot; any other entry has its MIDI file
    // read from disk here, which makes this the slow part of a save.
    if (snapshot.current_file && normalized_track_path(*snapshot.current_file) == key && snapshot.current_summary) {
        summary = snapshot.current_summary;
    } else {
        try {
            summary = inspect_midi_file(path);
        } catch (const std::exception&) {
            summary.reset();  // saved with the indices of its stored maps only
        }
    }
    PerFileTrackSettings s = entry_track_settings(snapshot.entries[position], key);
    // A summary without tracks gives no defaults (the current song's tracks are not this file's).
    if (summary && !summary->tracks.empty()) {
        try {
            materialize_track_defaults(s, snapshot.soundfont_presets, key, &*summary);
        } catch (const std::exception&) {
            // From here on the entry counts as having no summary: its indices come from the maps
            // alone, as the failed call left them.
            summary.reset();
        }
    }

    // With settings stored for tracks 0 and 2 and a summary listing 0, 1 and 2, the set holds 0,
    // 1, 2, and a track whose values are all defaults gets the record "{}". The set sorts by
    // number, so track 2 is written before track 10, which sorting the keys as text would reverse.
    std::set<int> indices;
    collect_indices(s.track_role_configs, key, indices);
    collect_indices(s.track_enabled_configs, key, indices);
    collect_indices(s.track_preset_configs, key, indices);
    collect_indices(s.track_color_configs, key, indices);
    collect_indices(s.track_hand_configs, key, indices);
    if (summary) {
        for (const TrackInfo& track : summary->tracks) indices.insert(track.index);
    }

    ordered_json item = ordered_json::object();
    item["file"] = portable_path_json(make_portable_path(path, config_filename));
    // Keys are unique and already in order: appending them directly keeps the save linear (the
    // object's own insert looks each key up in its list first).
    ordered_json tracks = ordered_json::object();
    // Works on the list beneath the JSON object, which does no check for duplicates. That holds
    // because each index occurs once in the set and gives its own text.
    auto& records = tracks.get_ref<ordered_json::object_t&>();
    records.reserve(indices.size());
    for (int index : indices) records.emplace_back(std::to_string(index), track_record(s, key, index));
    item["tracks"] = std::move(tracks);
    // Levels at their defaults are left out too: a load reads 100 and 1.0 for them.
    if (auto strength = s.velocity_strength_configs.find(key); strength != s.velocity_strength_configs.end()) {
        // Clamped first and compared second, so the decision to leave the key out rests on the
        // value that would be written.
        if (const int value = clamp_velocity_strength(strength->second); value != INITIAL_VELOCITY_STRENGTH) {
            item["velocity_strength_percent"] = value;
        }
    }
    if (auto gain = s.gain_multiplier_configs.find(key); gain != s.gain_multiplier_configs.end()) {
        if (const double value = clamp_gain_multiplier(gain->second); value != INITIAL_GAIN_MULTIPLIER) {
            item["gain_multiplier"] = value;
        }
    }
    // Must stay the last use of the maps: the callback made by keep_in moves them out of s, and
    // records built afterwards would find nothing.
    if (materialized) materialized(key, s);
    return item;
}

// A value within its bounds as it is written; texts as they are.
ordered_json saved_view_value(const ViewOption& option, const PlayerApplication& player) {
    // Each alternative of the field points to a player member of another type. The lambda names
    // its return type because std::visit needs one type from every alternative, while the branches
    // return numbers, booleans or text.
    return std::visit(
        [&](const auto& members) -> ordered_json {
            const auto& value = player.*members.player;
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double>) {
                return bounded_view_value(option, value);
            } else {
                return value;
            }
        },
        option.field);
}

ordered_json view_settings(const PlayerApplication& player) {
    ordered_json settings = ordered_json::object();
    // Written for every option, defaults included, unlike the track records, which leave defaults
    // out.
    for (const ViewOption& option : VIEW_OPTIONS) settings[std::string(option.key)] = saved_view_value(option, player);
    return settings;
}

// --- loading ---

struct LoadedFileSettings {
    TrackRoleMap roles;
    TrackEnabledMap enabled;
    TrackPresetMap presets;
    TrackColorMap colors;
    TrackHandMap hands;
    // Filled only from an item in the older form, that is, one without a non-empty "tracks"
    // object.
    LegacyLayerConfig legacy;
};

// Both keys must be present for a layer to exist, so {"bank": 8} alone gives none. Once both are
// there, a value that is no number counts as 0.
std::optional<SoundFontPreset> legacy_layer(const json* record) {
    if (!record || !record->is_object()) return std::nullopt;
    const json* bank = member(*record, "bank");
    const json* preset = member(*record, "preset");
    if (!bank || !preset) return std::nullopt;
    return SoundFontPreset{preset_number(bank), preset_number(preset), {}};
}

LoadedFileSettings read_item_tracks(const json& item) {
    LoadedFileSettings out;
    const json* tracks = member(item, "tracks");
    // A non-empty "tracks" object decides the form: the older keys of the same item are then
    // ignored. An empty object falls through to them.
    if (tracks && tracks->is_object() && !tracks->empty()) {
        for (const auto& [key, value] : tracks->items()) {
            const auto index = track_index_key(key);
            if (!index) continue;
            // A null record, or one that is no object, reads as an empty record.
            const json empty = json::object();
            // Both choices are existing objects, so the reference binds to one of them in place
            // and the record is not copied. The empty object is declared inside the loop body and
            // outlives this use.
            const json& record = value.is_object() ? value : empty;
            const json* role_value = member(record, "role");
            const std::string role = normalize_track_role(role_value ? *role_value : NULL_JSON);
            // Automatic is expressed by having no entry in the role map. The other kinds get an
            // entry for every listed track, so the record "{}" under "3" still sets track 3 to
            // enabled with bank 0 and preset 0.
            if (role != TRACK_ROLE_AUTO) out.roles[*index] = role;
            const json* enabled = member(record, "enabled");
            out.enabled[*index] = enabled ? track_enabled_value(*enabled) : true;
            out.presets[*index] = SoundFontPreset{preset_number(member(record, "bank")),
                                                  preset_number(member(record, "preset")), {}};
            const json* color = member(record, "color");
            out.colors[*index] = normalize_track_color(color ? *color : NULL_JSON, *index);
            const json* hand = member(record, "hand");
            out.hands[*index] = normalize_track_hand(hand ? *hand : NULL_JSON);
        }
        return out;
    }
    // The older form: roles, enabled flags and two layer presets.
    if (const json* roles = member(item, "track_roles"); roles && roles->is_object()) {
        for (const auto& [key, value] : roles->items()) {
            const auto index = track_index_key(key);
            if (!index) continue;
            const std::string role = normalize_track_role(value);
            if (role != TRACK_ROLE_AUTO) out.roles[*index] = role;
        }
    }
    if (const json* enabled = member(item, "track_enabled"); enabled && enabled->is_object()) {
        for (const auto& [key, value] : enabled->items()) {
            if (const auto index = track_index_key(key)) out.enabled[*index] = track_enabled_value(value);
        }
    }
    // member gives null for a missing layer and legacy_layer passes that on as no value, so melody
    // and chord can be present independently.
    out.legacy.melody = legacy_layer(member(item, "melody"));
    out.legacy.chord = legacy_layer(member(item, "chord"));
    return out;
}

// The value a file gives, or the first value when it gives none that fits.
void read_view_value(const ViewOption& option, const json* value, PlayerApplication& player) {
    // The counterpart of saved_view_value: the type of the member picks the branch. A missing key
    // arrives as a null pointer and takes the option's first value in every branch.
    std::visit(
        [&](const auto& members) {
            auto& target = player.*members.player;
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, bool>) {
                // A key that is present but holds null reads as false, not as the first value.
                target = truth_value(value, members.initial());
            } else if constexpr (std::is_same_v<T, int>) {
                if (option.read == ViewOptionRead::polyphony) {
                    // The synth gets the number as well, and the player keeps what
                    // set_synth_polyphony returns, which is also the number shown in the final
                    // status.
                    target = set_synth_polyphony(player.synth, value ? clamp_polyphony(*value) : members.initial());
                } else {
                    target = static_cast<int>(whole_or(value, members.initial(), static_cast<long long>(option.low),
                                                       static_cast<long long>(option.high)));
                }
            } else if constexpr (std::is_same_v<T, double>) {
                if (option.read == ViewOptionRead::zoom) {
                    // Numbers and texts go to separate overloads of the clamp; a boolean, null,
                    // list or object takes the first value.
                    target = value && value->is_number()   ? clamp_staff_score_zoom(value->get<double>())
                             : value && value->is_string() ? clamp_staff_score_zoom(
                                                                 std::string_view(value->get_ref<const std::string&>()))
                                                           : members.initial();
                } else {
                    const auto number = number_of(value);
                    // NaN is sorted out before std::clamp, whose comparisons would all be false
                    // and let it through. An infinity is accepted and ends at a bound: the text
                    // "1e999" gives option.high.
                    target = number && !std::isnan(*number) ? std::clamp(*number, option.low, option.high)
                                                            : members.initial();
                }
            } else {
                const bool text = value && value->is_string();
                // Text goes through view_option_choice in both cases, lowered first when the
                // option ignores case.
                target = !text               ? std::string(members.initial())
                         : option.fold_case ? view_option_choice(option, lower_text(value))
                                             : view_option_choice(option, value->get_ref<const std::string&>());
            }
        },
        option.field);
}

void apply_view_settings(PlayerApplication& player, const json* settings_value) {
    // With no usable settings every option is still visited against an empty object. A load
    // therefore resets options that the file leaves out to their first values and never keeps
    // those of the previous session.
    const json empty = json::object();
    const json& settings = settings_value && settings_value->is_object() ? *settings_value : empty;
    for (const ViewOption& option : VIEW_OPTIONS) {
        read_view_value(option, member(settings, std::string(option.key).c_str()), player);
    }
    player.clear_keyboard_impacts();
    // The clock is told the speed separately from the player's member, so this has to follow the
    // loop that sets playback_speed.
    player.playback_clock().set_speed(player.playback_speed);
}

}  // namespace

// Stores a path both ways so that it can be found again after a move. For the configuration
// /home/x/sets/a.json and the song /home/x/midi/b.mid the relative form is "../midi/b.mid". With
// no path both stay unset.
PortablePath make_portable_path(const std::optional<std::string>& path, const std::string& config_filename) {
    if (!path || path->empty()) return {};
    PortablePath result;
    const fs::path absolute = absolute_form(*path);
    result.absolute = absolute.string();
    const fs::path relative = absolute.lexically_relative(config_folder(config_filename));
    // lexically_relative returns an empty path when no relative form exists, as between two
    // Windows drives; the absolute form then stands alone.
    if (!relative.empty()) result.relative = relative.string();
    return result;
}

ordered_json portable_path_json(const PortablePath& path) {
    // Both keys are always written, with null for a missing form. The resolver tests for text and
    // passes over the null.
    ordered_json out = ordered_json::object();
    out["absolute"] = path.absolute ? ordered_json(*path.absolute) : ordered_json(nullptr);
    out["relative"] = path.relative ? ordered_json(*path.relative) : ordered_json(nullptr);
    return out;
}

SavedPathResolver::SavedPathResolver(const std::string& config_filename) : folder_(config_folder(config_filename)) {}

std::optional<std::string> SavedPathResolver::found(const fs::path& candidate) {
    // A text holding a NUL byte cannot name a file.
    if (candidate.native().find('\0') != std::string::npos) return std::nullopt;
    // Remembers failures as well as hits, so a file listed many times is looked up on disk once.
    // The price is that a file appearing later stays missing for this resolver; each load makes a
    // new one.
    auto [entry, fresh] = seen_.try_emplace(candidate.native());
    if (fresh && is_file_on_disk(candidate)) entry->second = absolute_form(candidate);
    return entry->second;
}

// Tries the absolute form first and the relative form second. If /old/midi/b.mid is gone and the
// configuration now lies in /new/sets, "../midi/b.mid" leads to /new/midi/b.mid. A plain text
// instead of an object is taken as it stands, so a relative one counts from the working folder and
// not from the configuration's.
std::optional<std::string> SavedPathResolver::resolve(const json& path_info) {
    if (path_info.is_string()) {
        const auto& text = path_info.get_ref<const std::string&>();
        return text.empty() ? std::nullopt : found(fs::path(text));
    }
    if (!path_info.is_object()) return std::nullopt;
    if (const json* absolute = member(path_info, "absolute"); absolute && absolute->is_string()) {
        const auto& text = absolute->get_ref<const std::string&>();
        if (!text.empty()) {
            // A miss does not end the search: it goes on to the relative form below.
            if (auto path = found(fs::path(text))) return path;
        }
    }
    if (const json* relative = member(path_info, "relative"); relative && relative->is_string()) {
        const auto& text = relative->get_ref<const std::string&>();
        if (!text.empty()) return found(folder_ / text);
    }
    return std::nullopt;
}

std::optional<std::string> resolve_saved_path(const json& path_info, const std::string& config_filename) {
    return SavedPathResolver(config_filename).resolve(path_info);
}

namespace {

// One file's stored maps, found for every playlist entry at once.
struct EntryMaps {
    // These point into the player's own maps and hold only while the player's settings stay
    // unchanged; saved_entry copies the values out before snapshot_configuration returns. Null
    // means that the file has no setting of that kind.
    const TrackEnabledMap* enabled = nullptr;
    const TrackRoleMap* roles = nullptr;
    const TrackPresetMap* presets = nullptr;
    const TrackColorMap* colors = nullptr;
    const TrackHandMap* hands = nullptr;
    const double* velocity_strength = nullptr;
    const double* gain_multiplier = nullptr;
    const LegacyLayerConfig* legacy = nullptr;
};

// Walks a map keyed by file along the entries sorted by key: one pass over each map, rather than
// a search of it per entry (a long playlist's settings are gathered on the main thread).
template <typename Map, typename Field>
void find_along(const Map& map, const std::vector<std::string>& keys, const std::vector<std::size_t>& by_key,
                std::vector<EntryMaps>& found, Field field) {
    // Needs the map and by_key in the same string order. With map keys a, c, d and entry keys a,
    // a, d, the iterator serves both entries on a, passes c and stops on d. It does not advance on
    // a match, which is how a song listed twice gets its settings in both places.
    auto at = map.begin();
    for (std::size_t entry : by_key) {
        while (at != map.end() && at->first < keys[entry]) ++at;
        // The entries left have keys at least as large as this one, so none of them can be in the
        // map either.
        if (at == map.end()) return;
        if (at->first == keys[entry]) found[entry].*field = &at->second;
    }
}

// The entry's per-track maps walked together in index order (each map is sorted): linear however
// many tracks a file has.
SavedEntrySettings saved_entry(const EntryMaps& maps) {
    // Merges the five maps by index. With enabled flags for 0 and 2, a role for 2 and a hand for
    // 1, the result is the tracks 0, 1 and 2, where track 2 carries both flag and role and the
    // others one value each.
    SavedEntrySettings entry;
    const TrackEnabledMap* enabled = maps.enabled;
    const TrackRoleMap* roles = maps.roles;
    const TrackPresetMap* presets = maps.presets;
    const TrackColorMap* colors = maps.colors;
    const TrackHandMap* hands = maps.hands;
    auto enabled_at = enabled ? enabled->begin() : TrackEnabledMap::const_iterator{};
    auto role_at = roles ? roles->begin() : TrackRoleMap::const_iterator{};
    auto preset_at = presets ? presets->begin() : TrackPresetMap::const_iterator{};
    auto color_at = colors ? colors->begin() : TrackColorMap::const_iterator{};
    auto hand_at = hands ? hands->begin() : TrackHandMap::const_iterator{};
    // The largest map gives a lower bound for the number of tracks. Maps with different indices
    // can add up to more, and the vector then grows as usual.
    std::size_t most = 0;
    for (std::size_t size : {enabled ? enabled->size() : 0, roles ? roles->size() : 0, presets ? presets->size() : 0,
                             colors ? colors->size() : 0, hands ? hands->size() : 0}) {
        most = std::max(most, size);
    }
    entry.tracks.reserve(most);
    while (true) {
        std::optional<int> next;
        auto consider = [&next](const auto* map, const auto& at) {
            // The map pointer is tested first because the iterator of a missing map belongs to no
            // container and may be neither compared nor read. The same order holds in the tests
            // below.
            if (map && at != map->end() && (!next || at->first < *next)) next = at->first;
        };
        consider(enabled, enabled_at);
        consider(roles, role_at);
        consider(presets, preset_at);
        consider(colors, color_at);
        consider(hands, hand_at);
        if (!next) break;
        SavedEntrySettings::Track& track = entry.tracks.emplace_back();
        track.index = *next;
        // Every iterator standing on the chosen index moves on by one. At least one does so in
        // each round, which is what ends the loop.
        if (enabled && enabled_at != enabled->end() && enabled_at->first == *next) track.enabled = (enabled_at++)->second;
        if (roles && role_at != roles->end() && role_at->first == *next) track.role = (role_at++)->second;
        if (presets && preset_at != presets->end() && preset_at->first == *next) {
            // Only the two numbers are kept; entry_track_settings later leaves the third member of
            // the preset empty.
            track.preset = std::pair{preset_at->second.bank, preset_at->second.preset};
            ++preset_at;
        }
        if (colors && color_at != colors->end() && color_at->first == *next) track.color = (color_at++)->second;
        if (hands && hand_at != hands->end() && hand_at->first == *next) track.hand = (hand_at++)->second;
    }
    if (maps.velocity_strength) entry.velocity_strength = *maps.velocity_strength;
    if (maps.gain_multiplier) entry.gain_multiplier = *maps.gain_multiplier;
    if (maps.legacy) entry.legacy = *maps.legacy;
    return entry;
}

}  // namespace

// Copies everything a save needs, so the text can then be built on another thread while the player
// changes. Nothing else may alter the player while this runs, since the maps are walked through
// pointers into it.
ConfigurationSnapshot snapshot_configuration(const PlayerApplication& player) {
    ConfigurationSnapshot snapshot;
    snapshot.playlist = player.midi_playlist;
    const std::size_t count = snapshot.playlist.size();
    std::vector<std::string> keys;
    keys.reserve(count);
    for (const std::string& path : snapshot.playlist) keys.push_back(normalized_track_path(path));
    std::vector<std::size_t> by_key(count);
    std::iota(by_key.begin(), by_key.end(), std::size_t{0});
    // Sorts positions and not the playlist itself: the keys c, a, b give 1, 2, 0. The results go
    // into found by position, so entries[i] still belongs to playlist[i], as playlist_item
    // expects.
    std::sort(by_key.begin(), by_key.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<EntryMaps> found(count);
    const PerFileTrackSettings& s = player.track_settings;
    find_along(s.track_enabled_configs, keys, by_key, found, &EntryMaps::enabled);
    find_along(s.track_role_configs, keys, by_key, found, &EntryMaps::roles);
    find_along(s.track_preset_configs, keys, by_key, found, &EntryMaps::presets);
    find_along(s.track_color_configs, keys, by_key, found, &EntryMaps::colors);
    find_along(s.track_hand_configs, keys, by_key, found, &EntryMaps::hands);
    find_along(s.velocity_strength_configs, keys, by_key, found, &EntryMaps::velocity_strength);
    find_along(s.gain_multiplier_configs, keys, by_key, found, &EntryMaps::gain_multiplier);
    find_along(s.legacy_layer_configs, keys, by_key, found, &EntryMaps::legacy);
    snapshot.entries.reserve(count);
    for (const EntryMaps& maps : found) snapshot.entries.push_back(saved_entry(maps));
    snapshot.soundfont_presets = player.soundfont_presets;
    snapshot.soundfont_filename = player.soundfont_filename;
    snapshot.current_file = player.midi_filename;
    snapshot.current_summary = player.midi_track_summary;
    snapshot.current_track_index = player.current_track_index;
    snapshot.settings = view_settings(player);
    return snapshot;
}

namespace {

// The configuration around its playlist, which is written where the empty list stands.
ordered_json configuration_shell(const ConfigurationSnapshot& snapshot, const std::string& config_filename) {
    ordered_json config = ordered_json::object();
    config["format"] = std::string(CONFIG_FORMAT);
    config["version"] = CONFIG_VERSION;
    config["soundfont"] = portable_path_json(make_portable_path(snapshot.soundfont_filename, config_filename));
    // configuration_text looks for this empty list in the dumped text, so it has to be written
    // even for an empty playlist.
    config["playlist"] = ordered_json::array();
    // The index and the path of the current song are both saved. A load goes by the path and uses
    // the index when the path leads to no entry.
    config["current_track_index"] = snapshot.current_track_index;
    config["current_track"] = portable_path_json(make_portable_path(snapshot.current_file, config_filename));
    config["settings"] = snapshot.settings;
    return config;
}

// The limit is the one read_config_text applies, so a save fails rather than write a file that a
// load would refuse for its size.
void refuse_oversized(std::size_t size) {
    if (size > MAX_CONFIG_FILE_SIZE) {
        throw std::runtime_error("the configuration would be larger than " +
                                 std::to_string(MAX_CONFIG_FILE_SIZE >> 20) + " MB");
    }
}

}  // namespace

namespace {

// The defaults a save materialized become the player's own.
MaterializedEntry keep_in(PlayerApplication& player) {
    // The callback holds a reference to the player and changes its settings, so it must run where
    // the player may be changed and must not outlive it.
    return [&player](const std::string& key, PerFileTrackSettings& settings) {
        PerFileTrackSettings& own = player.track_settings;
        auto take = [&key](auto& from, auto& into) {
            // Replaces the player's whole map for this file, and leaves a kind of setting alone
            // when the entry has none. Levels and legacy layers are not taken over.
            if (auto found = from.find(key); found != from.end()) into[key] = std::move(found->second);
        };
        take(settings.track_role_configs, own.track_role_configs);
        take(settings.track_enabled_configs, own.track_enabled_configs);
        take(settings.track_preset_configs, own.track_preset_configs);
        take(settings.track_color_configs, own.track_color_configs);
        take(settings.track_hand_configs, own.track_hand_configs);
    };
}

}  // namespace

// Gives the document as one JSON value, with every entry in memory at once, and changes the
// player: the filled-in track defaults are stored in it. The MIDI files other than the current one
// are read on the calling thread.
ordered_json build_configuration(PlayerApplication& player, const std::string& config_filename) {
    const ConfigurationSnapshot snapshot = snapshot_configuration(player);
    ordered_json config = configuration_shell(snapshot, config_filename);
    ordered_json& items = config["playlist"];
    const MaterializedEntry keep = keep_in(player);
    for (std::size_t i = 0; i < snapshot.playlist.size(); ++i) items.push_back(playlist_item(snapshot, i, config_filename, keep));
    return config;
}

std::string configuration_text(const ConfigurationSnapshot& snapshot, const std::string& config_filename,
                               const MaterializedEntry& materialized) {
    // A path that is no UTF-8 keeps its bytes as the sheet files keep them ("\udcXX").
    const std::string shell = dump_json_text(configuration_shell(snapshot, config_filename), 2) + "\n";
    // No text value holds a raw line break, so this line is the list itself.
    const std::string_view empty_list = "\n  \"playlist\": []";
    // The match depends on an indent of 2 and on the key standing at the top level; a "playlist"
    // key nested deeper would have more spaces before it. A change to either must be made in both
    // places, or the save ends in the error below.
    const std::size_t at = shell.find(empty_list);
    if (at == std::string::npos) throw std::logic_error("the configuration has no playlist");
    // Each entry is written as it is built, its lines indented to the list's depth: the text is
    // the document's own dump, and no more than one entry is held as JSON at a time.
    std::string text = shell.substr(0, at + empty_list.size() - 1);
    bool first = true;
    for (std::size_t i = 0; i < snapshot.playlist.size(); ++i) {
        // Dumped as a document of its own that starts at column 0. The four spaces after each line
        // break turn its indent of 2 into the 6 it has inside the list.
        const std::string entry = dump_json_text(playlist_item(snapshot, i, config_filename, materialized), 2);
        text += first ? "\n    " : ",\n    ";
        first = false;
        for (char c : entry) {
            text += c;
            if (c == '\n') text += "    ";
        }
        // Checked per entry, so an oversized playlist fails early instead of reading all remaining
        // MIDI files first.
        refuse_oversized(text.size());
    }
    // The text so far ends in the opening bracket. With no entries the list closes at once as
    // "[]", otherwise the closing bracket gets its own line at the depth of the key.
    text += snapshot.playlist.empty() ? "]" : "\n  ]";
    text.append(shell, at + empty_list.size(), std::string::npos);
    refuse_oversized(text.size());
    return text;
}

namespace {

// Saves of one file may overlap (a second Save while the first still writes): each request gets
// a number, and a save whose file already holds a newer request's text writes nothing.
struct SaveOrder {
    // Guards all the other members and is held during the file write itself, so writes happen one
    // after another, and asking for a new request number can wait for one.
    std::mutex mutex;
    std::uint64_t requests = 0;
    // The key is the absolute form of the name, so "a.json" and "./a.json" share one number.
    std::map<std::string, std::uint64_t> written;  // newest request written, per file
    int under_way = 0;  // background saves not yet done writing
    std::condition_variable finished;
};

SaveOrder& save_order() {
    // Never destroyed: a save's thread may still use it while the program ends.
    static SaveOrder* order = new SaveOrder;
    return *order;
}

// Counts a background save as under way for as long as its work holds it.
struct SaveUnderWay {
    // begin_save_configuration creates this on the calling thread before the work is handed over,
    // so a wait that starts right afterwards already counts the save.
    SaveUnderWay() {
        std::lock_guard guard(save_order().mutex);
        ++save_order().under_way;
    }
    // Runs when the last copy of the work is gone, so work that is dropped without running is
    // counted down too.
    ~SaveUnderWay() {
        std::lock_guard guard(save_order().mutex);
        --save_order().under_way;
        save_order().finished.notify_all();
    }
    // A copy would count down a second time for a single count up and let the wait end early.
    SaveUnderWay(const SaveUnderWay&) = delete;
    SaveUnderWay& operator=(const SaveUnderWay&) = delete;
};

std::uint64_t next_save_request() {
    std::lock_guard guard(save_order().mutex);
    // Numbers start at 1, which leaves 0 for a file that has not been written yet.
    return ++save_order().requests;
}

// Empty when saved, else the status.
std::string write_configuration(const ConfigurationSnapshot& snapshot, const std::string& filename,
                                std::uint64_t request, const MaterializedEntry& materialized = {}) {
    try {
        // The text is built before the lock is taken, because it may read many MIDI files and
        // would hold up every other save.
        const std::string text = configuration_text(snapshot, filename, materialized);
        SaveOrder& order = save_order();
        std::lock_guard guard(order.mutex);
        std::uint64_t& newest = order.written[absolute_form(filename)];
        // If request 2 is written before request 1, the latter finds 2 > 1 and leaves the file
        // alone. It still returns empty and is reported as saved, since the file holds the later
        // state.
        if (newest > request) return {};
        write_file_atomically(filename, text, {.create_folder = false});
        // Set after the write has succeeded. If the write throws, the former number stays, and an
        // older request still on its way may write its text.
        newest = request;
    } catch (const std::exception& error) {
        return "Could not save configuration: " + error_text(error);
    }
    return {};
}

void report_save(PlayerApplication& player, const std::string& filename, const std::string& failure) {
    if (!failure.empty()) {
        player.set_status(failure, ERROR_COLOR);
    } else {
        player.set_status("Configuration saved: " + file_name_of(filename), STATUS_COLOR);
    }
}

}  // namespace

// Does the whole save on the calling thread and passes keep_in, so the player takes over the track
// defaults. The background save passes no callback and leaves the player's settings as they are.
bool save_configuration(PlayerApplication& player, const std::string& filename) {
    const std::string failure =
        write_configuration(snapshot_configuration(player), filename, next_save_request(), keep_in(player));
    report_save(player, filename, failure);
    return failure.empty();
}

void begin_save_configuration(PlayerApplication& player, const std::string& filename) {
    // The player is copied now, so changes made while the save runs do not reach the file. The
    // shared pointer lets copies of the work use the same snapshot.
    auto snapshot = std::make_shared<ConfigurationSnapshot>(snapshot_configuration(player));
    player.run_in_background(
        LoadLane::configuration_save, "Saving " + file_name_of(filename) + "...",
        [&player, filename, snapshot, request = next_save_request(),
         under_way = std::make_shared<SaveUnderWay>()]() -> BackgroundLoads::Finish {
            // Works on the snapshot alone. The player is touched only in the closure returned
            // below, which reports the result; the player is held by reference and must outlive
            // both.
            std::string failure = write_configuration(*snapshot, filename, request);
            return [&player, filename, failure = std::move(failure)] { report_save(player, filename, failure); };
        });
}

void wait_for_configuration_saves() {
    std::unique_lock lock(save_order().mutex);
    // The condition is checked again at each wake-up, so one save finishing does not end the wait
    // while others run. It covers the writing of the files, not the status reports that follow.
    save_order().finished.wait(lock, [] { return save_order().under_way == 0; });
}

PreparedConfiguration prepare_configuration(const std::string& filename,
                                            const SynthBackend::SoundFontReader& read_soundfont,
                                            const std::stop_token& stop) {
    // Takes no player and reports through the result: refusal for a file that is no configuration,
    // stopped after a stop, song_error for an unreadable current song. Returning before the
    // SoundFont is read leaves its filename empty, which install_configuration reports as not
    // found.
    PreparedConfiguration prepared;
    prepared.filename = filename;
    // 1-2: nothing changes unless the file is a configuration.
    json data;
    try {
        const std::string text = read_config_text(filename);
        JsonReadError problem = JsonReadError::none;
        std::optional<json> parsed = parse_json_document<json>(text, &problem);
        // Nesting that is too deep gets its own message; for any other failed parse
        // json_library_error_text supplies the description.
        if (problem == JsonReadError::too_deep) {
            throw std::runtime_error("the file nests deeper than " + std::to_string(JSON_NESTING_LIMIT) + " levels");
        }
        if (!parsed) throw std::runtime_error(json_library_error_text(text));
        data = std::move(*parsed);
    } catch (const std::exception& error) {
        prepared.refusal = "Could not load configuration: " + error_text(error);
        return prepared;
    }
    const json* format = member(data, "format");
    // The type is tested before get_ref, which throws on a value that is no text, and this line
    // stands outside the try block. A document whose top level is a list has no members and is
    // refused here too.
    if (!format || !format->is_string() || format->get_ref<const std::string&>() != CONFIG_FORMAT) {
        prepared.refusal = "This JSON file is not a visualizer configuration.";
        return prepared;
    }

    // 5: the SoundFont, read as a load of its own reads it.
    SavedPathResolver resolver(filename);
    const json* soundfont_info = member(data, "soundfont");
    const auto soundfont = soundfont_info ? resolver.resolve(*soundfont_info) : std::nullopt;
    if (!soundfont) return prepared;
    prepared.soundfont = PlayerApplication::prepare_soundfont(*soundfont, read_soundfont, stop);
    prepared.stopped = prepared.soundfont.stopped;
    // After a stop or a SoundFont error the playlist, the settings and the song stay unread.
    if (prepared.stopped || !prepared.soundfont.error.empty()) return prepared;

    // 6: the playlist and every file's settings.
    PerFileTrackSettings& settings = prepared.track_settings;
    if (const json* items = member(data, "playlist"); items && items->is_array()) {
        prepared.playlist.reserve(items->size());
        for (const json& item : *items) {
            const json* file = member(item, "file");
            const auto path = file ? resolver.resolve(*file) : std::nullopt;
            if (!path) {
                // The entry's settings are dropped together with its path, and later entries move
                // up. Positions in the prepared playlist can therefore differ from those in the
                // file.
                ++prepared.missing;
                continue;
            }
            prepared.playlist.push_back(*path);
            const std::string key = normalized_track_path(*path);
            const json* strength = member(item, "velocity_strength_percent");
            // Levels are stored even when the file leaves them out. If a song is listed twice,
            // both entries share one key and the levels of the later one stay.
            settings.velocity_strength_configs[key] =
                strength ? clamp_velocity_strength(*strength) : INITIAL_VELOCITY_STRENGTH;
            const json* gain = member(item, "gain_multiplier");
            settings.gain_multiplier_configs[key] = gain ? clamp_gain_multiplier(*gain) : INITIAL_GAIN_MULTIPLIER;
            LoadedFileSettings tracks = read_item_tracks(item);
            // An empty map is not stored, so a file without track settings has no entry at all,
            // the state in which a later snapshot finds nothing for it.
            if (!tracks.roles.empty()) settings.track_role_configs[key] = std::move(tracks.roles);
            if (!tracks.enabled.empty()) settings.track_enabled_configs[key] = std::move(tracks.enabled);
            if (!tracks.presets.empty()) settings.track_preset_configs[key] = std::move(tracks.presets);
            if (!tracks.colors.empty()) settings.track_color_configs[key] = std::move(tracks.colors);
            if (!tracks.hands.empty()) settings.track_hand_configs[key] = std::move(tracks.hands);
            if (tracks.legacy.melody || tracks.legacy.chord) settings.legacy_layer_configs[key] = tracks.legacy;
        }
    }
    if (const json* view = member(data, "settings")) prepared.view_settings = *view;

    // 9: the current entry, read with its new settings.
    if (!prepared.playlist.empty()) {
        const long long count = static_cast<long long>(prepared.playlist.size());
        // Suppose the file lists A, B and C with index 2 and B is missing: two entries remain. The
        // path of C finds position 1; without a usable path the 2 is clamped to 1 below.
        long long index = whole_or(member(data, "current_track_index"), 0, -1, count);
        if (const json* current = member(data, "current_track")) {
            if (const auto path = resolver.resolve(*current)) {
                const std::string key = normalized_track_path(*path);
                for (long long i = 0; i < count; ++i) {
                    // Takes the first match, so for a song listed twice the earlier place becomes
                    // current whatever index was saved.
                    if (normalized_track_path(prepared.playlist[static_cast<std::size_t>(i)]) == key) {
                        index = i;
                        break;
                    }
                }
            }
        }
        prepared.current_index = std::clamp(index, 0LL, count - 1);
        const std::string& current = prepared.playlist[static_cast<std::size_t>(prepared.current_index)];
        try {
            // The assignments come from the settings just read and not from the player, which
            // still holds those of the old configuration.
            prepared.current_song =
                PlayerApplication::prepare_midi(current, track_assignments_of(settings, current), stop);
        } catch (const MidiReadStopped&) {
            prepared.stopped = true;
        } catch (const std::exception& error) {
            // Not a refusal: the playlist and settings are still installed, and this text is shown
            // when the song's turn comes.
            prepared.song_error = midi_load_failure_status(error.what());
        }
    }
    return prepared;
}

bool install_configuration(PlayerApplication& player, PreparedConfiguration prepared) {
    // A refusal is the one failure that leaves the playing song alone. After this point false can
    // also mean that the song was dropped and, further down, that the playlist was already
    // replaced.
    if (!prepared.refusal.empty()) {
        player.set_status(prepared.refusal, ERROR_COLOR);
        return false;
    }
    // 3-4: the inspector goes, the transport stops and the current song is dropped.
    if (player.track_inspector.exists && player.track_inspector.exists() && player.track_inspector.close_and_forget) {
        player.track_inspector.close_and_forget();
    }
    player.stop_playback();
    player.empty_song();

    // 5: a configuration loads only with its SoundFont.
    if (prepared.soundfont.filename.empty()) {
        player.set_status("Configuration SF2 file could not be found.", ERROR_COLOR);
        return false;
    }
    if (!player.install_soundfont(std::move(prepared.soundfont), false)) return false;

    // 7: the playlist and every file's settings replace the old ones whole.
    player.midi_playlist = std::move(prepared.playlist);
    player.track_settings = std::move(prepared.track_settings);

    // 8: levels and view switches.
    apply_view_settings(player, prepared.view_settings.is_null() ? nullptr : &prepared.view_settings);

    // 9: the current entry, loaded without starting playback.
    if (!player.midi_playlist.empty()) {
        // By now the SoundFont, playlist, track settings and view settings are in place and stay
        // so; only the song is missing.
        if (!prepared.current_song) {
            player.set_status(prepared.song_error, ERROR_COLOR);
            return false;
        }
        if (!player.load_prepared_track_at_index(prepared.current_index, std::move(*prepared.current_song), false)) {
            return false;
        }
    } else {
        player.clear_playlist();
    }

    // 10.
    const std::string length = std::to_string(player.midi_playlist.size());
    if (prepared.missing > 0) {
        player.set_status("Configuration loaded with " + length + " MIDI file(s); " + std::to_string(prepared.missing) +
                              " missing file(s) were skipped.",
                          WARNING_COLOR);
    } else {
        player.set_status("Configuration loaded: " + length +
                              " MIDI file(s), per-track instruments/colors/hands/states, gain/velocity settings, "
                              "and " +
                              std::to_string(player.polyphony) + "-voice polyphony restored.",
                          STATUS_COLOR);
    }
    return true;
}

// Runs both halves back to back on the calling thread, which is blocked until the SoundFont and
// the current song have been read.
bool load_configuration(PlayerApplication& player, const std::string& filename) {
    return install_configuration(player, prepare_configuration(filename, synth_soundfont_reader(player.synth)));
}

void begin_load_configuration(PlayerApplication& player, const std::string& filename) {
    // Whatever song or SoundFont is still being read would land in the player this replaces.
    player.background_loads().cancel(LoadLane::song);
    player.background_loads().cancel(LoadLane::soundfont);
    // The SoundFont reader is fetched here, before the work starts, so the background part has no
    // need to reach into the player for it.
    player.run_in_background(
        LoadLane::configuration, loading_status("", filename),
        [&player, filename, read = synth_soundfont_reader(player.synth)](std::stop_token stop) -> BackgroundLoads::Finish {
            auto prepared = std::make_shared<PreparedConfiguration>(prepare_configuration(filename, read, stop));
            // With no closure to run, a stopped load leaves the player as it is.
            if (prepared->stopped) return {};
            // Moves the prepared value out, so this closure is good for a single run.
            return [&player, prepared] { install_configuration(player, std::move(*prepared)); };
        });
}

}  // namespace arvolin
