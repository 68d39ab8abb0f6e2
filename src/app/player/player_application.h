// The player's one state object on the main thread: song, playlist, SoundFont, per-file track
// settings, levels, view switches, transport and status line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/player/background_load.h"
#include "app/view/player_view.h"
#include "engine/color.h"
#include "engine/constants.h"
#include "engine/midi_reader.h"
#include "engine/note_index.h"
#include "engine/palette.h"
#include "engine/playback_clock.h"
#include "engine/scheduler.h"
#include "engine/song.h"
#include "engine/synth.h"
#include "engine/track_guidance.h"
#include "render/impact_effects.h"
#include "render/staff.h"
#include "render/staff_views.h"

namespace arvolin {

inline constexpr double PRE_ROLL_SECONDS = 1.5;
inline constexpr int VOLUME_STEP = 5;

inline constexpr const char* START_STATUS =
    "Add one or more MIDI files and choose a SoundFont to begin.";

enum class PlaybackState { stopped, preroll, playing, paused, finished };

// "stopped", "preroll", "playing", "paused" or "finished".
std::string_view playback_state_text(PlaybackState state);

// Bank and preset of an old configuration's melody and chord layers.
struct LegacyLayerConfig {
    std::optional<SoundFontPreset> melody;
    std::optional<SoundFontPreset> chord;
};

// Every MIDI file's track settings and levels, keyed by `normalized_track_path`.
struct PerFileTrackSettings {
    std::map<std::string, TrackRoleMap> track_role_configs;
    std::map<std::string, TrackEnabledMap> track_enabled_configs;
    std::map<std::string, TrackPresetMap> track_preset_configs;
    std::map<std::string, TrackColorMap> track_color_configs;
    std::map<std::string, TrackHandMap> track_hand_configs;
    std::map<std::string, double> velocity_strength_configs;
    std::map<std::string, double> gain_multiplier_configs;
    std::map<std::string, LegacyLayerConfig> legacy_layer_configs;
    // The names of a file's tracks by index as it was last read (not kept in configurations).
    std::map<std::string, std::vector<std::string>> track_names;

    void erase_file(const std::string& key);
    void clear();
    // The entries of one file only.
    PerFileTrackSettings of_file(const std::string& key) const;
    // A file written anew (a score's regenerated MIDI) may have gained or lost tracks: the
    // settings of each track named as when the file was last read move to the index that name
    // now has (the n-th track of a name to the n-th of that name); a track with no such name
    // keeps none. The new names are recorded. True when they differ from those recorded before.
    bool follow_tracks_by_name(const std::string& key, const TrackSummary& summary);
};

// ensure_track_defaults on settings of their own: the maps of `key` are created, and with a
// summary every track's defaults filled in from `presets` (a SoundFont's). Any thread.
void materialize_track_defaults(PerFileTrackSettings& track_settings, const std::vector<SoundFontPreset>& presets,
                                const std::string& key, const TrackSummary* summary);

// The map key of a file: its absolute path in the platform's case form (lower case with
// backslashes on Windows, unchanged elsewhere).
std::string normalized_track_path(std::string_view path);

// A MIDI file read and indexed, ready to become the current song.
struct PreparedMidi {
    std::string filename;
    NoteSchedule schedule;  // holds the song's TrackRuntime
    double length = 0.0;
    TrackSummary summary;
};

// What reading `filename` takes from the settings (roles, switches, hands), copied.
TrackAssignments track_assignments_of(const PerFileTrackSettings& settings, const std::string& filename);

// A SoundFont read, with its presets, ready to become the current one; or why it cannot.
struct PreparedSoundFont {
    std::string filename;
    std::vector<SoundFontPreset> presets;
    std::unique_ptr<ReadSoundFont> font;
    std::string error;  // the status line's words after "Could not load SF2: "
    bool stopped = false;  // given up on a stop request
};

// The status line's words while a file is read off the main thread: "Loading {name}...".
std::string loading_status(std::string_view what, const std::string& filename);

// The status line's words for a MIDI file that could not be loaded.
std::string midi_load_failure_status(std::string_view error);

// A 64-bit millisecond counter (never wraps in practice).
std::uint64_t monotonic_milliseconds();

// What the player needs of the Track Inspector window; filled in by its hub.
struct TrackInspectorHooks {
    std::function<bool()> exists;               // a proxy is held
    std::function<bool()> alive;                // its window still runs
    std::function<std::string()> shown_file;    // normalized path of the file it shows
    std::function<void()> close_and_forget;     // close with waiting, drop the proxy
    std::function<void()> open_current;         // open it on the current file
};

class PlayerApplication : public PlayerView {
public:
    // Makes the clock (speed 1.0) and the scheduler (its thread starts at once) on `synth`, and
    // reads the polyphony back from it. `synth` must outlive the player.
    explicit PlayerApplication(SynthBackend& synth,
                               std::function<std::uint64_t()> ticks_ms = monotonic_milliseconds,
                               MonotonicCounter counter = monotonic_seconds);
    ~PlayerApplication();
    PlayerApplication(const PlayerApplication&) = delete;
    PlayerApplication& operator=(const PlayerApplication&) = delete;

    // --- transport ---
    bool files_ready() const;
    double clamp_view_time(double value) const;
    bool set_free_view_time(double value);
    bool set_follow_playback(bool enabled = true);
    bool seek_playback_to(double value);
    bool nudge_playback(double delta_seconds);
    double preroll_remaining() const;
    bool start_from_beginning();
    bool play_or_resume();
    void pause_playback();
    void stop_playback();
    // The three frame steps, in this order after the input events.
    void update_preroll();
    void settle_view_time();
    void check_end_of_song();

    // --- per-file track settings and levels ---
    SoundFontPreset default_preset_for_track(const TrackInfo& track_info) const;
    void ensure_track_defaults(const std::optional<std::string>& track_path,
                               const std::optional<TrackSummary>& summary = std::nullopt);
    TrackColorMap current_track_colors() const;
    int current_velocity_strength() const;
    double current_gain_multiplier() const;
    std::vector<int> configured_channels(const std::optional<TrackSummary>& summary = std::nullopt) const;
    bool apply_single_track_preset(const std::string& track_path, int track_index,
                                   const std::optional<SoundFontPreset>& preset_info, bool retrigger = true);
    bool apply_all_track_presets(const std::string& track_path,
                                 const std::optional<TrackSummary>& summary = std::nullopt,
                                 bool retrigger = false);
    void adjust_volume(int direction);
    void adjust_gain_multiplier(int direction);
    void adjust_velocity_strength(int direction);
    void adjust_speed(int direction);
    void adjust_polyphony(int direction);
    int apply_polyphony(double value);

    // --- playlist and loading ---
    bool load_midi(const std::string& filename);
    // What reading `filename` takes from its track settings (roles, switches, hands), copied.
    TrackAssignments midi_read_settings(const std::string& filename) const;
    // Reads and indexes the file and touches nothing of the player, so any thread may run it (a
    // large file takes a while). Throws std::exception when the file cannot be read.
    // A requested `stop` ends the read early with MidiReadStopped.
    static PreparedMidi prepare_midi(const std::string& filename, const TrackAssignments& settings,
                                     const std::stop_token& stop = {});
    // prepare_midi for a file written anew, read with its tracks' settings as they follow the
    // tracks' names (follow_tracks_by_name on `file_settings`, a copy).
    static PreparedMidi prepare_regenerated_midi(const std::string& filename, PerFileTrackSettings file_settings,
                                                 const std::stop_token& stop = {});
    // Makes a file read before the current song: what load_midi does once the file is read.
    void install_midi(PreparedMidi prepared);
    // load_track_at_index for an entry whose file was read before.
    bool load_prepared_track_at_index(long long index, PreparedMidi prepared,
                                      std::optional<bool> autoplay = std::nullopt);
    bool reload_current_midi_preserving_transport();
    bool load_track_at_index(long long index, std::optional<bool> autoplay = std::nullopt);
    void add_midi_files(const std::vector<std::string>& filenames);
    bool remove_track_at_index(long long index);
    bool step_track(int direction);
    void clear_playlist();
    bool load_soundfont(const std::string& filename);
    // Reads the SoundFont through `read` (synth_soundfont_reader) before the synthesizer in use
    // sees it, with the presets of the bytes it read (a file beyond the SoundFont limits is
    // refused). Touches nothing of the player, so any thread may run it. A requested `stop` ends
    // the read early (`stopped` is then set).
    static PreparedSoundFont prepare_soundfont(const std::string& filename, const SynthBackend::SoundFontReader& read,
                                               const std::stop_token& stop = {});
    // Steps 4-10 of a SoundFont load: makes a SoundFont read before the current one.
    bool install_soundfont(PreparedSoundFont prepared, bool inspector_was_open);

    // --- loads off the main thread (one mechanism, BackgroundLoads; poll_background_loads makes
    // their outcomes current) ---
    // load_soundfont with the file read on a thread of its own: the Track Inspector closes and
    // the transport stops at once; "Loading SoundFont {name}..." shows, the previous SoundFont
    // stays current and nothing plays until the new one is ready.
    void begin_load_soundfont(const std::string& filename);
    // load_track_at_index with the file read on a thread of its own: the current song stays
    // (playing on) until the new one is ready, "Loading {name}..." meanwhile; a failed read
    // leaves it in place. Whether the new song plays is decided once it is read: as at the request,
    // unless the transport was set meanwhile, then as it was last set. `after` runs once the read is
    // done, told whether the entry loaded. False for an empty playlist.
    bool begin_load_track_at_index(long long index, std::optional<bool> autoplay = std::nullopt,
                                   std::function<void(bool loaded)> after = {});
    // Starts work of the lane with this status shown until it is done (none when empty).
    void run_in_background(LoadLane lane, std::string status, BackgroundLoads::Work work);
    void run_in_background(LoadLane lane, std::string status, BackgroundLoads::StoppableWork work);
    bool loading(LoadLane lane) const { return loads_.running(lane); }
    BackgroundLoads& background_loads() { return loads_; }
    // Once a frame on the main thread.
    void poll_background_loads() { loads_.poll(); }

    // No song is current any more: no file, no notes, an empty index the scheduler also takes.
    void empty_song();

    // Stops the scheduler thread, then all-notes-off and sustain-off on every track channel.
    // After this the synthesizer may be deleted. Idempotent.
    void shutdown_audio();

    void set_status(std::string message, Rgb color = STATUS_COLOR);
    // The keyboard's impact effects start again with the next frame.
    void clear_keyboard_impacts();

    // --- state (main thread) ---
    std::optional<std::string> midi_filename;
    std::vector<std::string> midi_playlist;
    long long current_track_index = -1;
    SharedNotes notes;
    std::shared_ptr<const TrackRuntime> track_runtime;
    double song_length = 0.0;
    std::optional<TrackSummary> midi_track_summary;
    std::optional<std::string> soundfont_filename;
    std::optional<int> soundfont_id;
    std::vector<SoundFontPreset> soundfont_presets;
    PerFileTrackSettings track_settings;
    PlaybackState playback_state = PlaybackState::stopped;
    std::optional<std::uint64_t> preroll_end_ticks;
    bool follow_playback = true;
    double view_time = 0.0;
    bool timeline_dragging = false;
    KeyboardImpactMap keyboard_impacts;
    std::optional<double> previous_impact_time;
    std::string status_message = START_STATUS;
    Rgb status_color = STATUS_COLOR;
    // Whether a playlist entry's file is read off the main thread (begin_load_track_at_index) when
    // an entry is chosen, stepped to, added first or moves up after a removal, so a large file
    // never holds the window's frames; the outcome becomes current in poll_background_loads. A
    // caller without a main loop that polls them reads on the spot (false).
    bool read_songs_in_background = true;
    // Counts song loads, so windows fed with the song can tell a new one from the old.
    std::uint64_t song_load_serial = 0;
    // Counts the transport's changes (play, replay, pause, stop), so a load can tell whether the
    // learner set the transport while its file was read.
    std::uint64_t transport_serial = 0;

    // Per-frame values of the main loop.
    double current_time = 0.0;
    double visual_time = 0.0;

    TrackInspectorHooks track_inspector;
    // Called after a song becomes current: path, notes, length.
    std::function<void(const std::string&, const SharedNotes&, double)> on_song_loaded;

    SynthBackend& synth;
    PlaybackClock& playback_clock() { return *clock_; }
    const PlaybackClock& playback_clock() const { return *clock_; }
    PrecisionMidiScheduler& midi_scheduler() { return *scheduler_; }
    const PrecisionMidiScheduler& midi_scheduler() const { return *scheduler_; }

private:
    bool track_inspector_exists() const;
    void close_track_inspector();
    std::string current_key() const;
    // The summary asked for; the current one only when none was given.
    const TrackSummary* given_or_current(const std::optional<TrackSummary>& summary) const;
    // Also the current one in place of an empty summary (the channel set of a file's tracks).
    const TrackSummary* summary_or_current(const std::optional<TrackSummary>& summary) const;
    void seek_scheduler_and_clock_while_stopped(double target);
    // Makes playlist entry `index` current, `load` reading (or installing) its file.
    bool switch_to_track(long long index, std::optional<bool> autoplay,
                         const std::function<bool(const std::string&)>& load);

    bool inspector_open_on_song() const;

    std::function<std::uint64_t()> ticks_ms_;
    std::unique_ptr<PlaybackClock> clock_;
    std::unique_ptr<PrecisionMidiScheduler> scheduler_;
    bool audio_shut_down_ = false;
    // Last member: its loads' outcomes, which refer to the player, go first.
    BackgroundLoads loads_;
};

}  // namespace arvolin
