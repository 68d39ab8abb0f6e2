// Playlist, MIDI loading and SoundFont loading.
#include <algorithm>
#include <exception>
#include <filesystem>

#include "app/player/player_application.h"
#include "engine/midi_reader.h"
#include "engine/path_names.h"
#include "engine/soundfont_presets.h"

namespace arvolin {

namespace {

// Looks the key up with find, so it works on a const map and adds no entry, as operator[] would. A
// missing key yields a value-initialized result, here an empty map. The result is a copy, so later
// changes to the settings do not reach it.
template <typename Map>
typename Map::mapped_type stored_or_empty(const Map& map, const std::string& key) {
    auto found = map.find(key);
    return found == map.end() ? typename Map::mapped_type{} : found->second;
}

}  // namespace

// Leaves the player with no song. The filename and summary become absent and the index -1, but
// notes and track_runtime point to empty objects rather than null, so code that dereferences them
// needs no extra test. It does not write playback_state; the callers stop playback beforehand.
void PlayerApplication::empty_song() {
    midi_filename.reset();
    current_track_index = -1;
    notes = std::make_shared<const NoteList>();
    track_runtime = std::make_shared<const TrackRuntime>();
    // The scheduler gets the same empty runtime, otherwise it would keep the notes of the song
    // just dropped.
    scheduler_->load_notes(track_runtime, 0.0);
    song_length = 0.0;
    midi_track_summary.reset();
    // Emptying counts as a song change just as install_midi does, so a serial remembered from
    // before no longer matches.
    ++song_load_serial;
}

// Shared by the immediate and the background load, so both report a failure in the same words.
std::string midi_load_failure_status(std::string_view error) {
    return "Could not load MIDI: " + std::string(error);
}

// Collects the three per-track settings that the MIDI reader takes as input. Presets and colours
// are not among them, so changing those needs no new read. The key must be the normalized path,
// the form under which the settings are stored.
TrackAssignments track_assignments_of(const PerFileTrackSettings& track_settings, const std::string& filename) {
    const std::string key = normalized_track_path(filename);
    TrackAssignments settings;
    settings.roles = stored_or_empty(track_settings.track_role_configs, key);
    settings.enabled = stored_or_empty(track_settings.track_enabled_configs, key);
    settings.hands = stored_or_empty(track_settings.track_hand_configs, key);
    return settings;
}

// Returns a snapshot by value. begin_load_track_at_index takes it at the request, so the
// background read does not depend on track_settings, which may change meanwhile.
TrackAssignments PlayerApplication::midi_read_settings(const std::string& filename) const {
    return track_assignments_of(track_settings, filename);
}

// Does the slow part of a load from its arguments alone and returns everything install_midi needs.
// Nothing in the player changes here, which is what lets the work run in the background or be
// thrown away. Read errors leave as exceptions.
PreparedMidi PlayerApplication::prepare_midi(const std::string& filename, const TrackAssignments& settings,
                                             const std::stop_token& stop) {
    ParsedMidi parsed = parse_midi(filename, settings, stop);
    // Catches a stop that came while the file was parsed, before a schedule is built that nobody
    // would install. The exception keeps a stopped read apart from a failed one.
    if (stop.stop_requested()) throw MidiReadStopped();
    PreparedMidi prepared;
    prepared.filename = filename;
    // The parsed notes are moved into one immutable, shared list owned by the runtime. The player
    // and the scheduler later share it, so the notes are not copied.
    prepared.schedule = build_note_schedule(
        std::make_shared<const TrackRuntime>(std::make_shared<const NoteList>(std::move(parsed.notes))));
    prepared.length = parsed.length;
    prepared.summary = std::move(parsed.summary);
    return prepared;
}

// Loads on the calling thread. Everything that reads the file happens before install_midi, so a
// file that cannot be read leaves the former song and its transport as they were and changes only
// the status.
bool PlayerApplication::load_midi(const std::string& filename) {
    PreparedMidi prepared;
    try {
        prepared = prepare_midi(filename, midi_read_settings(filename));
    } catch (const std::exception& error) {
        set_status(midi_load_failure_status(error.what()), ERROR_COLOR);
        return false;
    }
    install_midi(std::move(prepared));
    return true;
}

// Makes a prepared song the current one. The schedule must hold a runtime, since it is
// dereferenced at once. current_track_index is not set here: that is left to switch_to_track,
// because a reload installs a song without changing its place in the playlist.
void PlayerApplication::install_midi(PreparedMidi prepared) {
    const std::string filename = prepared.filename;
    const std::string key = normalized_track_path(filename);
    // Playback ends before the notes are exchanged. Callers that want to play on must read
    // playback_state and the clock before they get here, as switch_to_track and the reload do.
    stop_playback();
    midi_filename = filename;
    // Both pointers are taken before the schedule is moved to the scheduler below; afterwards
    // prepared.schedule can no longer be relied on.
    notes = prepared.schedule.runtime->notes();
    track_runtime = prepared.schedule.runtime;
    song_length = prepared.length;
    midi_track_summary = std::move(prepared.summary);
    ++song_load_serial;
    // The callback sees the new filename, notes and length, but runs before the track defaults are
    // filled in and before the scheduler has the song.
    if (on_song_loaded) on_song_loaded(filename, notes, song_length);

    // Must come before the presets are applied and the tracks counted, as both read the maps this
    // fills.
    ensure_track_defaults(filename, midi_track_summary);
    // Gain and note strength are stored per file and looked up through midi_filename, so these
    // calls give the new song's values only because midi_filename was set above.
    set_synth_gain_multiplier(synth, current_gain_multiplier());
    scheduler_->set_velocity_strength(current_velocity_strength(), false);
    scheduler_->load_notes(std::move(prepared.schedule), clock_->get_time());
    // Without a SoundFont there is nothing to select from; install_soundfont applies the presets
    // when one arrives later.
    if (soundfont_id) apply_all_track_presets(filename, midi_track_summary, false);

    int active_tracks = 0;
    const auto& enabled = track_settings.track_enabled_configs[key];
    const auto& roles = track_settings.track_role_configs[key];
    for (const TrackInfo& track : midi_track_summary->tracks) {
        // A track counts as active when it has notes, is enabled and is not set to be ignored. Of
        // five tracks with one empty, one disabled and one ignored, the status reports two.
        if (track.note_count <= 0 || !track_is_enabled(enabled, track.index)) continue;
        auto role = roles.find(track.index);
        if (role != roles.end() && normalize_track_role(role->second) == TRACK_ROLE_IGNORE) continue;
        ++active_tracks;
    }
    set_status("Loaded MIDI: " + std::to_string(notes->size()) + " notes across " +
                   std::to_string(active_tracks) + " active track(s).",
               STATUS_COLOR);
}

// Reads the current file again, for example after its settings changed, and puts the transport
// back. State and time are saved first because install_midi stops playback. If the read fails, the
// function returns before it touches the transport.
bool PlayerApplication::reload_current_midi_preserving_transport() {
    if (!midi_filename) return false;
    const PlaybackState state = playback_state;
    const double remembered = clock_->get_time();
    if (!load_midi(*midi_filename)) return false;
    // The new reading may be shorter: a remembered 95.0 with a length of 80.0 becomes 80.0. Times
    // down to -FALL_TIME are allowed for the lead-in before the first note. The inner max keeps
    // the upper bound from falling below the lower one, which std::clamp requires.
    const double restore = std::clamp(remembered, -FALL_TIME, std::max(-FALL_TIME, song_length));
    switch (state) {
        case PlaybackState::playing:
            // The scheduler is moved before the clock is set and started, so it already stands at
            // the restored time when the clock begins to run.
            scheduler_->seek(restore, true);
            clock_->set_time(restore);
            clock_->play();
            playback_state = PlaybackState::playing;
            break;
        case PlaybackState::paused:
            seek_scheduler_and_clock_while_stopped(restore);
            playback_state = PlaybackState::paused;
            break;
        case PlaybackState::finished:
            // A finished song has no lead-in, so the lower bound is 0 here rather than -FALL_TIME.
            // The scheduler then takes its position from the clock, so the two agree.
            clock_->set_time(std::clamp(restore, 0.0, std::max(0.0, song_length)));
            scheduler_->seek(clock_->get_time(), false);
            playback_state = PlaybackState::finished;
            break;
        case PlaybackState::preroll:
            // The lead-in is started over instead of being resumed at the remembered time.
            start_from_beginning();
            break;
        case PlaybackState::stopped:
            break;
    }
    return true;
}

// In background mode true says only that the request was taken; whether the file could be read
// shows later in the status. Otherwise true means that the song is loaded.
bool PlayerApplication::load_track_at_index(long long index, std::optional<bool> autoplay) {
    if (read_songs_in_background) return begin_load_track_at_index(index, autoplay);
    return switch_to_track(index, autoplay, [this](const std::string& target) { return load_midi(target); });
}

// Runs the same switch as a direct load, with the reading already done. The lambda holds prepared
// by reference and moves it out, which works because switch_to_track calls it at most once and
// before returning.
bool PlayerApplication::load_prepared_track_at_index(long long index, PreparedMidi prepared,
                                                     std::optional<bool> autoplay) {
    return switch_to_track(index, autoplay, [&](const std::string&) {
        install_midi(std::move(prepared));
        return true;
    });
}

// Holds what every track change has in common; load is the only part that differs and returns
// false when the song could not be loaded. The index may lie outside the playlist and is wrapped
// round.
bool PlayerApplication::switch_to_track(long long index, std::optional<bool> autoplay,
                                        const std::function<bool(const std::string&)>& load) {
    if (midi_playlist.empty()) return false;
    const long long count = static_cast<long long>(midi_playlist.size());
    // The C++ remainder takes the sign of the dividend, hence the second step. With 5 tracks, -1
    // gives -1, then 4, then 4, the last track; 5 gives 0, the first.
    const long long target_index = ((index % count) + count) % count;
    const std::string target = midi_playlist[static_cast<std::size_t>(target_index)];
    if (track_inspector_exists()) {
        // The inspector stays open only if it still runs and shows the target file. Its callbacks
        // may be unset and are tested before the call; a missing one counts as no reason to close.
        const bool ended = track_inspector.alive && !track_inspector.alive();
        const bool other_file = track_inspector.shown_file &&
                                track_inspector.shown_file() != normalized_track_path(target);
        if (ended || other_file) close_track_inspector();
    }
    // Must be read before load, which stops playback. Without an explicit autoplay, a player that
    // was playing or in its lead-in goes on with the new track.
    const bool play_after = autoplay.value_or(playback_state == PlaybackState::playing ||
                                              playback_state == PlaybackState::preroll);
    // The index and the view change only after a successful load, so after a failure the former
    // track is still the current one.
    if (!load(target)) return false;
    current_track_index = target_index;
    follow_playback = true;
    view_time = 0.0;
    timeline_dragging = false;
    // Shown counting from 1, so index 0 of 5 reads "Track 1 of 5". It replaces the note count that
    // install_midi has just put in the status.
    set_status("Track " + std::to_string(target_index + 1) + " of " + std::to_string(count) + ": " +
                   file_name_of(target),
               STATUS_COLOR);
    // Without a SoundFont the track is loaded but not started, even if autoplay asks for it.
    if (play_after && soundfont_id) start_from_beginning();
    return true;
}

void PlayerApplication::add_midi_files(const std::vector<std::string>& filenames) {
    if (filenames.empty()) return;
    int added = 0;
    for (const std::string& name : filenames) {
        // Paths are compared in absolute, normal form, so two spellings of one file make one
        // entry. A name given twice in the same call is skipped as well, since the first is
        // already in the list.
        const std::string path = absolute_normal(name);
        if (std::find(midi_playlist.begin(), midi_playlist.end(), path) != midi_playlist.end()) continue;
        midi_playlist.push_back(path);
        ++added;
    }
    const std::string status = "Playlist: " + std::to_string(midi_playlist.size()) + " track(s) - added " +
                               std::to_string(added) + " new track(s).";
    // Only a player without a current track loads something, and it does not start playing. Files
    // added beside a current track leave it alone.
    if (current_track_index < 0 && !midi_playlist.empty()) {
        if (read_songs_in_background) {
            // The status replaces the load's, also when it failed.
            begin_load_track_at_index(0, false, [this, status](bool) { set_status(status, STATUS_COLOR); });
            return;
        }
        load_track_at_index(0, false);
    }
    set_status(status, STATUS_COLOR);
}

// Removes one entry and, if it was the current one, moves on to a neighbour. Unlike
// switch_to_track it does not wrap the index: one out of range is refused.
bool PlayerApplication::remove_track_at_index(long long index) {
    if (index < 0 || index >= static_cast<long long>(midi_playlist.size())) return false;
    // The path is copied because erase destroys the entry. The two flags below are also taken now,
    // before the index and the transport change.
    const std::string removed = midi_playlist[static_cast<std::size_t>(index)];
    const std::string name = file_name_of(removed);
    const bool was_current = index == current_track_index;
    const bool was_running = playback_state == PlaybackState::playing || playback_state == PlaybackState::preroll;
    midi_playlist.erase(midi_playlist.begin() + index);
    track_settings.erase_file(normalized_track_path(removed));

    if (midi_playlist.empty()) {
        close_track_inspector();
        stop_playback();
        empty_song();
        // The gain in force belonged to the removed song, so it goes back to the initial value.
        set_synth_gain_multiplier(synth, INITIAL_GAIN_MULTIPLIER);
        set_status("Removed " + name + ". Playlist is now empty.", STATUS_COLOR);
        return true;
    }
    if (was_current) {
        stop_playback();
        const long long count = static_cast<long long>(midi_playlist.size());
        // The entries behind the removed one move up, so the same index now names the next track.
        // Removing index 1 of 4 loads index 1, formerly 2; removing index 3 leaves 3 entries and
        // loads index 2.
        const long long target = std::min(index, count - 1);
        current_track_index = -1;
        // The removed file must not stay loaded under its name: nothing would be current, yet
        // the player would go on showing and playing a file that left the playlist.
        const auto drop_removed_song = [this] {
            const std::string failure = status_message;
            const Rgb failure_color = status_color;
            empty_song();
            set_synth_gain_multiplier(synth, INITIAL_GAIN_MULTIPLIER);
            set_status(failure, failure_color);
        };
        // Composed now because the background callback runs later, when the playlist may have
        // another size. The callback also keeps its own copies, as this call has returned by then.
        const std::string removed_status = "Removed " + name + ". Playlist now has " +
                                           std::to_string(midi_playlist.size()) + " track(s).";
        if (read_songs_in_background) {
            return begin_load_track_at_index(target, was_running, [this, drop_removed_song, removed_status](bool loaded) {
                if (loaded) {
                    set_status(removed_status, STATUS_COLOR);
                } else {
                    drop_removed_song();
                }
            });
        }
        // False here means that the neighbour could not be loaded; the entry itself has left the
        // playlist.
        if (!load_track_at_index(target, was_running)) {
            drop_removed_song();
            return false;
        }
    } else if (index < current_track_index) {
        // The current song stays loaded and only its place shifts: at index 3, removing entry 1
        // makes it 2. Removing an entry behind it needs no change.
        --current_track_index;
    }
    set_status("Removed " + name + ". Playlist now has " + std::to_string(midi_playlist.size()) + " track(s).",
               STATUS_COLOR);
    return true;
}

// Wraps at both ends: with 4 tracks, +1 from index 3 leads to 0 and -1 from 0 leads to 3. With no
// current track it goes to the first, whatever the direction.
bool PlayerApplication::step_track(int direction) {
    if (midi_playlist.empty()) return false;
    const long long count = static_cast<long long>(midi_playlist.size());
    long long target = 0;
    if (current_track_index >= 0) target = (((current_track_index + direction) % count) + count) % count;
    return load_track_at_index(target);
}

// A song still being read in the background needs no extra handling: when it is ready, its path is
// no longer in the playlist and the result is dropped.
void PlayerApplication::clear_playlist() {
    close_track_inspector();
    stop_playback();
    midi_playlist.clear();
    track_settings.clear();
    empty_song();
    follow_playback = true;
    view_time = 0.0;
    timeline_dragging = false;
    set_synth_gain_multiplier(synth, INITIAL_GAIN_MULTIPLIER);
    set_status("Playlist cleared. Add one or more MIDI files.", STATUS_COLOR);
}

// Without an alive callback, an existing inspector counts as open. Callers must ask this before
// close_track_inspector in order to know whether to open it again.
bool PlayerApplication::inspector_open_on_song() const {
    return midi_filename && track_inspector_exists() && (!track_inspector.alive || track_inspector.alive());
}

// Reads the font and its preset list without installing either. Reader exceptions, a refused
// catalogue and an unloaded font are reported through prepared.error; install_soundfont takes an
// empty error to mean that the font may be added.
PreparedSoundFont PlayerApplication::prepare_soundfont(const std::string& filename,
                                                       const SynthBackend::SoundFontReader& read,
                                                       const std::stop_token& stop) {
    PreparedSoundFont prepared;
    prepared.filename = filename;
    try {
        prepared.font = read(filename, stop);
    } catch (const std::exception& error) {
        prepared.error = error.what();
        return prepared;
    }
    prepared.stopped = stop.stop_requested();
    // The presets of the bytes the synthesizer read; a synthesizer that read nothing yet leaves
    // them to the file as it is now.
    SoundFontCatalogue catalogue = prepared.font && prepared.font->catalogue ? std::move(*prepared.font->catalogue)
                                                                             : read_sf2_catalogue(filename);
    // Tested before the font itself, so the catalogue's own reason wins over the general message
    // below. The font is released so that an error does not travel with a font.
    if (!catalogue.refusal.empty()) {
        prepared.error = std::move(catalogue.refusal);
        prepared.font.reset();
        return prepared;
    }
    if (!prepared.font || !prepared.font->loaded()) {
        prepared.font.reset();
        prepared.error = "FluidSynth could not load this SoundFont.";
        return prepared;
    }
    // An empty list would make apply_single_track_preset refuse every track, so the General MIDI
    // names stand in for it.
    prepared.presets = catalogue.presets.empty() ? fallback_gm_presets() : std::move(catalogue.presets);
    return prepared;
}

// Reads on the calling thread. Playback stops before the read, so it stays stopped even if the
// font turns out to be unusable.
bool PlayerApplication::load_soundfont(const std::string& filename) {
    const bool inspector_was_open = inspector_open_on_song();
    close_track_inspector();
    stop_playback();
    return install_soundfont(prepare_soundfont(filename, synth_soundfont_reader(synth)), inspector_was_open);
}

void PlayerApplication::begin_load_soundfont(const std::string& filename) {
    const bool inspector_was_open = inspector_open_on_song();
    close_track_inspector();
    stop_playback();
    // The file goes to a reader of its own: neither the synthesizer in use nor an older load is
    // waited for, and the current SoundFont plays on until this one is ready.
    run_in_background(
        LoadLane::soundfont, loading_status("SoundFont ", filename),
        [this, filename, read = synth_soundfont_reader(synth),
         inspector_was_open](std::stop_token stop) -> BackgroundLoads::Finish {
            // Held by shared_ptr so that the returned closure can be copied without copying the
            // font, and can still move it out when it runs.
            auto prepared = std::make_shared<PreparedSoundFont>(prepare_soundfont(filename, read, stop));
            // An empty Finish: a superseded read installs nothing and leaves the status alone.
            if (prepared->stopped) return {};
            return [this, prepared, inspector_was_open] {
                if (prepared->error.empty()) stop_playback();  // as a load on the spot stops it
                install_soundfont(std::move(*prepared), inspector_was_open);
            };
        });
}

// Both kinds of failure, an error from the preparation and a refusal by the synthesizer, end as id
// -1. The former SoundFont's name, id and presets are then left in place.
bool PlayerApplication::install_soundfont(PreparedSoundFont prepared, bool inspector_was_open) {
    const int id = prepared.error.empty() ? synth_add_soundfont(synth, std::move(prepared.font)) : -1;
    if (id == -1) {
        set_status("Could not load SF2: " +
                       (prepared.error.empty() ? std::string("FluidSynth could not load this SoundFont.") : prepared.error),
                   ERROR_COLOR);
        return false;
    }
    soundfont_filename = prepared.filename;
    soundfont_id = id;
    // Replaced before ensure_track_defaults runs, because that matches each track's stored preset
    // against this list.
    soundfont_presets = std::move(prepared.presets);

    if (midi_filename && midi_track_summary) {
        ensure_track_defaults(midi_filename, midi_track_summary);
        apply_all_track_presets(*midi_filename, midi_track_summary, false);
    }
    set_master_volume(synth, configured_channels(), volume_percent);
    set_status("Loaded SoundFont with " + std::to_string(soundfont_presets.size()) + " presets.", STATUS_COLOR);
    // The callers closed the inspector before the load. It opens again only after a successful
    // one, and only if a song is still loaded.
    if (inspector_was_open && midi_filename && track_inspector.open_current) track_inspector.open_current();
    return true;
}

// The caller puts the separating space into what: "SoundFont " and piano.sf2 give "Loading
// SoundFont piano.sf2...", while an empty what gives "Loading song.mid...".
std::string loading_status(std::string_view what, const std::string& filename) {
    return "Loading " + std::string(what) + file_name_of(filename) + "...";
}

// Wraps work that takes no stop token, so once begun it runs to its end. Naming StoppableWork
// explicitly selects the other overload.
void PlayerApplication::run_in_background(LoadLane lane, std::string status, BackgroundLoads::Work work) {
    run_in_background(lane, std::move(status),
                      BackgroundLoads::StoppableWork([work = std::move(work)](std::stop_token) { return work(); }));
}

// The loading status is set only once the work has started; a failure to start is reported in its
// place. An empty status leaves the current text standing.
void PlayerApplication::run_in_background(LoadLane lane, std::string status, BackgroundLoads::StoppableWork work) {
    try {
        loads_.start(lane, std::move(work));
    } catch (const std::exception& error) {
        set_status(std::string("Could not start loading: ") + error.what(), ERROR_COLOR);
        return;
    }
    if (!status.empty()) set_status(std::move(status), WARNING_COLOR);
}

// Settles at the request what must not drift while the file is read: the path, the settings and
// whether to play. The returned closure then applies the result to the player as it stands at that
// time.
bool PlayerApplication::begin_load_track_at_index(long long index, std::optional<bool> autoplay,
                                                  std::function<void(bool loaded)> after) {
    if (midi_playlist.empty()) return false;
    const long long count = static_cast<long long>(midi_playlist.size());
    const long long target_index = ((index % count) + count) % count;
    const std::string target = midi_playlist[static_cast<std::size_t>(target_index)];
    // Whether to play on is as at the request (as a load on the spot decides it), unless the
    // transport is set while the file is read.
    const bool play_after = autoplay.value_or(playback_state == PlaybackState::playing ||
                                              playback_state == PlaybackState::preroll);
    const std::uint64_t transport_at_request = transport_serial;
    run_in_background(
        LoadLane::song, loading_status("", target),
        [this, target, target_index, play_after, transport_at_request, settings = midi_read_settings(target),
         after = std::move(after)](std::stop_token stop) -> BackgroundLoads::Finish {
            std::shared_ptr<PreparedMidi> prepared;
            try {
                prepared = std::make_shared<PreparedMidi>(prepare_midi(target, settings, stop));
            } catch (const MidiReadStopped&) {
                return {};  // superseded: a newer load's outcome is the one wanted
            } catch (const std::exception& error) {
                // The message is built now and stored in the closure, since the exception no
                // longer exists when the closure runs.
                return [this, failure = midi_load_failure_status(error.what()), after] {
                    set_status(failure, ERROR_COLOR);
                    if (after) after(false);
                };
            }
            return [this, prepared, target, target_index, play_after, transport_at_request, after] {
                // The playlist may have changed meanwhile: the file goes where it now stands.
                const auto found = std::find(midi_playlist.begin(), midi_playlist.end(), target);
                if (found == midi_playlist.end()) return;
                // Keeps the requested index if the file is still there. If it was requested at 3
                // and entry 1 has since been removed, the search finds it at 2.
                const long long now_index = target_index < static_cast<long long>(midi_playlist.size()) &&
                                                    midi_playlist[static_cast<std::size_t>(target_index)] == target
                                                ? target_index
                                                : static_cast<long long>(found - midi_playlist.begin());
                // Play, Pause or Stop pressed while the file was read is what the learner wants now.
                const bool play = transport_serial == transport_at_request
                                      ? play_after
                                      : playback_state == PlaybackState::playing ||
                                            playback_state == PlaybackState::preroll;
                load_prepared_track_at_index(now_index, std::move(*prepared), play);
                // Runs after the switch, so a status set by the callback replaces those of
                // install_midi and switch_to_track.
                if (after) after(true);
            };
        });
    return true;
}

}  // namespace arvolin
