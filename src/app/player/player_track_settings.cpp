// Per-file track settings (roles, hands, presets, colours, strength, gain) and the player-wide levels.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include "app/player/player_application.h"
#include "engine/path_names.h"
#include "engine/pitch.h"
#include "engine/soundfont_presets.h"
#include "engine/text.h"
#include "engine/track_guidance.h"

namespace arvolin {

// The answer depends on the loaded SoundFont, so it can differ after another one is installed.
SoundFontPreset PlayerApplication::default_preset_for_track(const TrackInfo& track_info) const {
    return default_track_preset(track_info, soundfont_presets);
}

namespace {

// Places each name at its track's index, leaving empty names in the gaps: tracks 0 "Piano" and 2
// "Bass" give "Piano", "", "Bass". Negative indices have no place and are skipped, which also
// keeps the cast below from producing a huge size.
std::vector<std::string> track_names_of(const TrackSummary& summary) {
    std::vector<std::string> names;
    for (const TrackInfo& track : summary.tracks) {
        if (track.index < 0) continue;
        if (static_cast<std::size_t>(track.index) >= names.size()) names.resize(static_cast<std::size_t>(track.index) + 1);
        names[static_cast<std::size_t>(track.index)] = track.name;
    }
    return names;
}

// The file's map with each entry at its track's new index; entries of tracks that went are dropped.
template <typename Map>
void move_entries(std::map<std::string, Map>& maps, const std::string& key, const std::map<int, int>& moved) {
    const auto found = maps.find(key);
    if (found == maps.end()) return;
    // Built as a separate map because old and new indices overlap: if tracks 0 and 1 change
    // places, moving in place would overwrite one before it was read.
    Map kept;
    for (auto& [index, value] : found->second) {
        if (const auto to = moved.find(index); to != moved.end()) kept.emplace(to->second, std::move(value));
    }
    found->second = std::move(kept);
}

}  // namespace

// Copies one file's settings, so that a read can work on them apart from the player's own. What
// the file has no entry for stays absent in the copy instead of becoming an empty entry.
PerFileTrackSettings PerFileTrackSettings::of_file(const std::string& key) const {
    PerFileTrackSettings copy;
    // Generic because the maps hold different value types.
    const auto take = [&key](const auto& from, auto& to) {
        if (const auto found = from.find(key); found != from.end()) to.emplace(key, found->second);
    };
    take(track_role_configs, copy.track_role_configs);
    take(track_enabled_configs, copy.track_enabled_configs);
    take(track_preset_configs, copy.track_preset_configs);
    take(track_color_configs, copy.track_color_configs);
    take(track_hand_configs, copy.track_hand_configs);
    take(velocity_strength_configs, copy.velocity_strength_configs);
    take(gain_multiplier_configs, copy.gain_multiplier_configs);
    take(legacy_layer_configs, copy.legacy_layer_configs);
    take(track_names, copy.track_names);
    return copy;
}

// Moves per-track settings along when a file's tracks have changed places, matching them by name.
// True means that entries were moved and a reading made with the old indices no longer fits; false
// means that the indices hold as they are.
bool PerFileTrackSettings::follow_tracks_by_name(const std::string& key, const TrackSummary& summary) {
    std::vector<std::string> now = track_names_of(summary);
    const auto recorded = track_names.find(key);
    // Without recorded names there is nothing to match against, and with equal names nothing has
    // moved. Either way the present names are recorded for the next comparison.
    if (recorded == track_names.end() || recorded->second == now) {
        track_names[key] = std::move(now);
        return false;
    }
    // One name can belong to several tracks, so each keeps a list of its old indices in ascending
    // order.
    std::map<std::string, std::vector<int>> before_by_name;
    for (std::size_t index = 0; index < recorded->second.size(); ++index) {
        before_by_name[recorded->second[index]].push_back(static_cast<int>(index));
    }
    std::map<int, int> moved;  // old index to new
    std::map<std::string, std::size_t> taken;
    for (std::size_t index = 0; index < now.size(); ++index) {
        const std::vector<int>& before = before_by_name[now[index]];
        std::size_t& next = taken[now[index]];
        // The nth track of a name takes over from the nth old one. Before "Piano", "Bass", "Piano"
        // and now "Bass", "Piano", "Piano" gives 1 to 0, 0 to 1 and 2 to 2. A track with a new
        // name finds no partner and starts without settings.
        if (next < before.size()) moved.emplace(before[next++], static_cast<int>(index));
    }
    // Only the maps keyed by track index are rearranged. Note strength and gain apply to the whole
    // file and stay as they are.
    move_entries(track_role_configs, key, moved);
    move_entries(track_enabled_configs, key, moved);
    move_entries(track_preset_configs, key, moved);
    move_entries(track_color_configs, key, moved);
    move_entries(track_hand_configs, key, moved);
    // Comes last, as the old names were needed for the matching above. The iterator is still valid
    // because move_entries works on other maps.
    recorded->second = std::move(now);
    return true;
}

// The settings come by value, so rearranging them here does not touch the caller's. The first read
// is needed to learn the track names; if these show that tracks moved, that read used roles, hands
// and enabled flags on the wrong tracks and is repeated once with the moved ones.
PreparedMidi PlayerApplication::prepare_regenerated_midi(const std::string& filename,
                                                         PerFileTrackSettings file_settings,
                                                         const std::stop_token& stop) {
    PreparedMidi prepared = prepare_midi(filename, track_assignments_of(file_settings, filename), stop);
    if (file_settings.follow_tracks_by_name(normalized_track_path(filename), prepared.summary)) {
        prepared = prepare_midi(filename, track_assignments_of(file_settings, filename), stop);
    }
    return prepared;
}

// Records the track names only from a summary that was passed in, while the defaults may also come
// from the current song's. The recorded names are what follow_tracks_by_name compares with later.
void PlayerApplication::ensure_track_defaults(const std::optional<std::string>& track_path,
                                              const std::optional<TrackSummary>& summary) {
    if (!track_path) return;
    const std::string key = normalized_track_path(*track_path);
    if (summary) track_settings.track_names[key] = track_names_of(*summary);
    materialize_track_defaults(track_settings, soundfont_presets, key, given_or_current(summary));
}

// Fills in what a file's tracks lack and normalizes what they have, so it can run again after each
// song or SoundFont load. Stored choices are kept, except a preset that the loaded font does not
// contain.
void materialize_track_defaults(PerFileTrackSettings& track_settings, const std::vector<SoundFontPreset>& soundfont_presets,
                                const std::string& key, const TrackSummary* source) {
    // operator[] creates the file's maps even when there is no summary, so code that runs
    // afterwards finds them. The references stay valid while other entries are added, as std::map
    // does not move its elements.
    auto& enabled = track_settings.track_enabled_configs[key];
    auto& presets = track_settings.track_preset_configs[key];
    auto& colors = track_settings.track_color_configs[key];
    auto& hands = track_settings.track_hand_configs[key];
    auto& roles = track_settings.track_role_configs[key];
    const LegacyLayerConfig* legacy = nullptr;
    if (auto found = track_settings.legacy_layer_configs.find(key); found != track_settings.legacy_layer_configs.end()) {
        legacy = &found->second;
    }
    if (!source) return;
    for (const TrackInfo& track : source->tracks) {
        const int index = track.index;
        // Adds only a missing entry, so a track that was switched off stays off.
        enabled.try_emplace(index, true);
        if (auto stored = colors.find(index); stored != colors.end()) {
            stored->second = normalize_track_color(stored->second, index);
        } else {
            colors[index] = default_track_color(index);
        }
        if (auto stored = hands.find(index); stored != hands.end()) {
            stored->second = normalize_track_hand(stored->second);
        } else {
            hands[index] = std::string(TRACK_HAND_AUTO);
        }
        // A stored preset comes first, then the one of the older melody or chord layer, then the
        // default for the track.
        auto stored_preset = presets.find(index);
        if (stored_preset == presets.end()) {
            std::string role = std::string(TRACK_ROLE_AUTO);
            if (auto r = roles.find(index); r != roles.end()) role = normalize_track_role(r->second);
            // Stays null unless the file has a legacy record and the track's role is melody or
            // chord; other roles fall through to the default.
            const std::optional<SoundFontPreset>* layer = nullptr;
            if (legacy && role == TRACK_ROLE_MELODY) layer = &legacy->melody;
            if (legacy && role == TRACK_ROLE_CHORD) layer = &legacy->chord;
            if (layer && layer->has_value()) {
                const SoundFontPreset& record = **layer;
                if (auto full = find_preset_by_numbers(soundfont_presets, record.bank, record.preset)) {
                    presets[index] = *full;
                } else {
                    // With no match in the list, the bank and program numbers are kept without a
                    // name. A later call with a SoundFont loaded then looks them up again.
                    presets[index] = SoundFontPreset{record.bank, record.preset, {}};
                }
            } else if (!soundfont_presets.empty()) {
                // With no SoundFont the entry is left out, so the first call after one is loaded
                // can still choose a default.
                presets[index] = default_track_preset(track, soundfont_presets);
            }
        } else if (!soundfont_presets.empty()) {
            // Matched by bank and program number, so the rest of the record follows the loaded
            // font. A preset the font lacks is replaced by the track's default, and the former
            // numbers are not kept.
            if (auto full = find_preset_by_numbers(soundfont_presets, stored_preset->second.bank,
                                                   stored_preset->second.preset)) {
                stored_preset->second = *full;
            } else {
                stored_preset->second = default_track_preset(track, soundfont_presets);
            }
        }
    }
}

TrackColorMap PlayerApplication::current_track_colors() const {
    if (!midi_filename) return {};
    auto found = track_settings.track_color_configs.find(current_key());
    return found == track_settings.track_color_configs.end() ? TrackColorMap{} : found->second;
}

// Clamped when read, so a stored value outside the range does not reach the scheduler.
int PlayerApplication::current_velocity_strength() const {
    if (!midi_filename) return INITIAL_VELOCITY_STRENGTH;
    auto found = track_settings.velocity_strength_configs.find(current_key());
    if (found == track_settings.velocity_strength_configs.end()) return INITIAL_VELOCITY_STRENGTH;
    return clamp_velocity_strength(found->second);
}

// Works like the note strength: the initial value without a song or entry, otherwise the stored
// one, clamped.
double PlayerApplication::current_gain_multiplier() const {
    if (!midi_filename) return INITIAL_GAIN_MULTIPLIER;
    auto found = track_settings.gain_multiplier_configs.find(current_key());
    if (found == track_settings.gain_multiplier_configs.end()) return INITIAL_GAIN_MULTIPLIER;
    return clamp_gain_multiplier(found->second);
}

std::vector<int> PlayerApplication::configured_channels(const std::optional<TrackSummary>& summary) const {
    // The set merges tracks that share a synthesizer channel and returns the channels in ascending
    // order. Tracks without notes claim none.
    std::set<int> channels;
    if (const TrackSummary* source = summary_or_current(summary)) {
        for (const TrackInfo& track : source->tracks) {
            if (track.note_count > 0) channels.insert(synth_channel_for_track(track.index));
        }
    }
    return {channels.begin(), channels.end()};
}

// Selects a preset for one track and stores it. A missing preset_info stands for bank 0, program
// 0. False means that nothing was stored, either because a precondition failed or because the font
// or the synthesizer refused the preset.
bool PlayerApplication::apply_single_track_preset(const std::string& track_path, int track_index,
                                                  const std::optional<SoundFontPreset>& preset_info,
                                                  bool retrigger) {
    if (!soundfont_id || soundfont_presets.empty() || track_path.empty()) return false;
    const int bank = preset_info ? preset_info->bank : 0;
    const int program = preset_info ? preset_info->preset : 0;
    auto preset = find_preset_by_numbers(soundfont_presets, bank, program);
    if (!preset) {
        set_status("Preset B" + std::to_string(bank) + "/P" + std::to_string(program) +
                       " was not found in the current SoundFont.",
                   WARNING_COLOR);
        return false;
    }
    const int channel = synth_channel_for_track(track_index);
    // The scheduler's lock keeps its thread from sending on this channel between the silencing
    // and the re-strike; SYNTH_LOCK is taken inside, innermost.
    std::lock_guard scheduler_guard(scheduler_->lock);
    // Sounding notes are ended before the change, so none goes on under the new preset.
    stop_all_notes(synth, {channel});
    if (!select_preset(synth, *soundfont_id, channel, *preset)) {
        set_status("Could not select the preset for MIDI Track " + std::to_string(track_index + 1) + ".",
                   ERROR_COLOR);
        return false;
    }
    set_channel_volume(synth, channel, volume_percent);
    // Stored only after the synthesizer accepted the preset, so a failed choice does not replace
    // the former one.
    track_settings.track_preset_configs[normalized_track_path(track_path)][track_index] = *preset;
    // Silencing the channel also cut the notes being held. If this is the song now playing, those
    // active at the clock's time are struck again, with the velocity scaled by the current note
    // strength.
    if (retrigger && playback_state == PlaybackState::playing && midi_filename &&
        normalized_track_path(*midi_filename) == normalized_track_path(track_path)) {
        const int strength = current_velocity_strength();
        std::lock_guard synth_guard(SYNTH_LOCK);
        for (const RuntimeEntry& entry : track_runtime->active_entries_at(clock_->get_time())) {
            if (entry.note->track_index != track_index) continue;
            synth_note_on(synth, channel, entry.note->note, scale_midi_velocity(entry.note->velocity, strength));
        }
    }
    return true;
}

// Selects each sounding track's stored preset, filling in missing defaults first. Without any
// summary there are no tracks to set, and that counts as success.
bool PlayerApplication::apply_all_track_presets(const std::string& track_path,
                                                const std::optional<TrackSummary>& summary, bool retrigger) {
    if (!soundfont_id || soundfont_presets.empty() || track_path.empty()) return false;
    ensure_track_defaults(track_path, summary);
    const TrackSummary* source = given_or_current(summary);
    if (!source) return true;
    // Copy: applying a preset may replace the stored map's entries.
    const TrackPresetMap stored = track_settings.track_preset_configs[normalized_track_path(track_path)];
    bool all_ok = true;
    for (const TrackInfo& track : source->tracks) {
        if (track.note_count <= 0) continue;
        auto found = stored.find(track.index);
        const SoundFontPreset preset = found != stored.end() ? found->second : default_preset_for_track(track);
        // The call stands to the left of &&, so the remaining tracks are still set after one has
        // failed; the other way round, the first failure would skip them.
        all_ok = apply_single_track_preset(track_path, track.index, preset, retrigger) && all_ok;
    }
    return all_ok;
}

// Player-wide, unlike gain and note strength, and kept from 0 to 100. Repeated steps at either end
// change nothing.
void PlayerApplication::adjust_volume(int direction) {
    volume_percent = std::clamp(volume_percent + VOLUME_STEP * direction, 0, 100);
    set_master_volume(synth, configured_channels(), volume_percent);
}

void PlayerApplication::adjust_gain_multiplier(int direction) {
    if (!midi_filename) return;
    // Starts from the clamped current value, so the first step on a file without an entry counts
    // from the initial gain.
    const double value = clamp_gain_multiplier(current_gain_multiplier() + GAIN_MULTIPLIER_STEP * direction);
    track_settings.gain_multiplier_configs[current_key()] = value;
    set_synth_gain_multiplier(synth, value);
    set_status("Synth gain set to " + decimal_text(value, 1) + "x for " + file_name_of(*midi_filename) + ".",
               STATUS_COLOR);
}

void PlayerApplication::adjust_velocity_strength(int direction) {
    if (!midi_filename) {
        set_status("Load a MIDI file before adjusting note strength.", WARNING_COLOR);
        return;
    }
    const int value = clamp_velocity_strength(current_velocity_strength() + VELOCITY_STRENGTH_STEP * direction);
    track_settings.velocity_strength_configs[current_key()] = value;
    // The scheduler is told whether playback is running; install_midi passes false instead, as it
    // has just stopped it.
    scheduler_->set_velocity_strength(value, playback_state == PlaybackState::playing);
    set_status("Note strength set to " + std::to_string(value) + "% for " + file_name_of(*midi_filename) + ".",
               STATUS_COLOR);
}

void PlayerApplication::adjust_speed(int direction) {
    // Rounding to hundredths stops binary fractions from piling up over many steps: 0.7 + 0.1
    // gives slightly less than 0.8 and is set back to 0.8. The clamp follows, so the limits hold
    // for the rounded value.
    const double stepped = std::round((playback_speed + SPEED_STEP * direction) * 100.0) / 100.0;
    playback_speed = std::clamp(stepped, MIN_SPEED, MAX_SPEED);
    clock_->set_speed(playback_speed);
}

void PlayerApplication::adjust_polyphony(int direction) {
    // Added as double, so the step cannot overflow an int before apply_polyphony clamps it.
    apply_polyphony(static_cast<double>(polyphony) + POLYPHONY_STEP * direction);
}

// Returns the limit the synthesizer reports, which may differ from the requested one. That value
// is also the one kept, so the next step starts from what is really in use.
int PlayerApplication::apply_polyphony(double value) {
    const int previous = polyphony;
    const int requested = clamp_polyphony(value);
    // Counted before the change: a lowered limit turns the voices above it off at once.
    const std::optional<int> active = get_active_voice_count(synth);
    polyphony = set_synth_polyphony(synth, requested);
    std::string message;
    Rgb color = STATUS_COLOR;
    if (polyphony == requested) {
        message = "FluidSynth polyphony set to " + std::to_string(polyphony) + " voices.";
    } else {
        message = "Requested " + std::to_string(requested) + " voices; FluidSynth is using " +
                  std::to_string(polyphony) + ".";
        color = WARNING_COLOR;
    }
    // Warns only when the limit fell below the voices sounding at that moment. Going from 64 to 32
    // with 40 active warns; with 20 active it does not, nor when the count is unknown.
    if (active && polyphony < previous && *active > polyphony) {
        message += " Some currently active voices may be stolen.";
        color = WARNING_COLOR;
    }
    set_status(std::move(message), color);
    return polyphony;
}

}  // namespace arvolin
