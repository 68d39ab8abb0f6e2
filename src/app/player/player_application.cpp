/*
 * Runs the player's transport as a state machine over a clock, a scheduler and a view position,
 * and holds the small helpers for path keys, status text and track summaries that go with it.
 * Starting a song puts clock and scheduler cursor into the negative lead-in and sets a deadline;
 * update_preroll starts the clock once that deadline has passed. In a frame, settle_view_time then
 * samples the clock, and check_end_of_song judges that sample, so the order of the three calls
 * matters. Pausing, seeking and stopping keep clock, cursor, playback_state and view position in
 * step.
 */
#include "app/player/player_application.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "engine/text.h"

namespace arvolin {

std::string_view playback_state_text(PlaybackState state) {
    switch (state) {
        case PlaybackState::stopped: return "stopped";
        case PlaybackState::preroll: return "preroll";
        case PlaybackState::playing: return "playing";
        case PlaybackState::paused: return "paused";
        case PlaybackState::finished: return "finished";
    }
    // Reached only by a value outside the enumerators, since the cases above cover every declared
    // state.
    return "stopped";
}

std::uint64_t monotonic_milliseconds() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Only characters change, and only on Windows, where "C:/Songs/A.mid" becomes "c:\songs\a.mid". A
// relative path stays relative, so callers must spell a file the same way to reach the same
// settings.
std::string normalized_track_path(std::string_view path) {
    std::string text(path);
#ifdef _WIN32
    for (char& c : text) {
        if (c == '/') c = '\\';
        // tolower is undefined for negative values, which a plain char holds for non-ASCII bytes
        // where char is signed; hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
#endif
    return text;
}

// A new per-file map must be erased here as well, or a removed file's settings would come back
// with the same key. clear() needs no such care, as it assigns a fresh object.
void PerFileTrackSettings::erase_file(const std::string& key) {
    track_role_configs.erase(key);
    track_enabled_configs.erase(key);
    track_preset_configs.erase(key);
    track_color_configs.erase(key);
    track_hand_configs.erase(key);
    velocity_strength_configs.erase(key);
    gain_multiplier_configs.erase(key);
    legacy_layer_configs.erase(key);
    track_names.erase(key);
}

void PerFileTrackSettings::clear() {
    *this = PerFileTrackSettings{};
}

PlayerApplication::PlayerApplication(SynthBackend& synth_backend, std::function<std::uint64_t()> ticks_ms,
                                     MonotonicCounter counter)
    : notes(std::make_shared<const NoteList>()),
      track_runtime(std::make_shared<const TrackRuntime>()),
      synth(synth_backend),
      ticks_ms_(std::move(ticks_ms)),
      clock_(std::make_unique<PlaybackClock>(INITIAL_SPEED, std::move(counter))) {
    // The setting may come back as an integer, a number or text, and all three pass through
    // clamp_polyphony. With no value, polyphony keeps its initial setting.
    std::optional<SynthSettingValue> read_back;
    {
        std::lock_guard guard(SYNTH_LOCK);
        read_back = synth.read_setting("synth.polyphony");
    }
    if (read_back) {
        if (const auto* whole = std::get_if<long long>(&*read_back)) {
            polyphony = clamp_polyphony(static_cast<double>(*whole));
        } else if (const auto* number = std::get_if<double>(&*read_back)) {
            polyphony = clamp_polyphony(*number);
        } else if (const auto* text = std::get_if<std::string>(&*read_back)) {
            polyphony = clamp_polyphony(std::string_view(*text));
        }
    }
    // Built last because it takes a reference to the clock and its thread starts at once; the
    // polyphony has been read by then.
    scheduler_ = std::make_unique<PrecisionMidiScheduler>(synth, *clock_);
}

PlayerApplication::~PlayerApplication() {
    shutdown_audio();
}

void PlayerApplication::shutdown_audio() {
    if (audio_shut_down_) return;
    // Set before the work, so the destructor's call does nothing after an explicit shutdown.
    audio_shut_down_ = true;
    // The scheduler ends first; otherwise its thread could still start a note after the channels
    // were silenced.
    scheduler_->shutdown();
    stop_all_notes(synth, configured_channels());
}

void PlayerApplication::clear_keyboard_impacts() {
    keyboard_impacts.clear();
    previous_impact_time.reset();
}

void PlayerApplication::set_status(std::string message, Rgb color) {
    status_message = std::move(message);
    status_color = color;
}

// ---------------------------------------------------------------------------------------------
// Transport. The scheduler's cursor moves only while the clock is not running, and the clock is
// started last, so the scheduler thread never fires notes a seek skips or a resume re-strikes.

bool PlayerApplication::files_ready() const {
    // While another SoundFont loads, the current one plays on.
    return notes && !notes->empty() && soundfont_id.has_value();
}

// For a song of 120 seconds, -3 gives 0 and 130 gives 120. The negated comparison also catches a
// NaN length, and a NaN value is tested separately because std::clamp would pass it through.
double PlayerApplication::clamp_view_time(double value) const {
    if (!(song_length > 0.0)) return 0.0;
    if (std::isnan(value)) return 0.0;
    return std::clamp(value, 0.0, song_length);
}

// Moves the view alone: clock and scheduler go on, and settle_view_time leaves view_time untouched
// until following is switched on again.
bool PlayerApplication::set_free_view_time(double value) {
    if (!midi_filename) return false;
    follow_playback = false;
    view_time = clamp_view_time(value);
    return true;
}

bool PlayerApplication::set_follow_playback(bool enabled) {
    follow_playback = enabled;
    if (enabled) view_time = clamp_view_time(clock_->get_time());
    return follow_playback;
}

void PlayerApplication::seek_scheduler_and_clock_while_stopped(double target) {
    clock_->set_time(target);
    scheduler_->seek(target, false);
}

// The target is clamped to the song, so a seek cannot land in the lead-in. It also cancels a
// countdown and turns following back on.
bool PlayerApplication::seek_playback_to(double value) {
    if (!midi_filename) return false;
    const double target = clamp_view_time(value);
    const bool was_playing = playback_state == PlaybackState::playing;
    preroll_end_ticks.reset();
    if (was_playing) {
        clock_->pause();
        // The second argument is true where playing carries on from the position, here and on
        // resume, and false where the cursor is only placed.
        scheduler_->seek(target, true);
        clock_->set_time(target);
        clock_->play();
    } else {
        seek_scheduler_and_clock_while_stopped(target);
        // Stopped, preroll and finished become paused too, so the next Play resumes at the target
        // instead of restarting the song.
        playback_state = PlaybackState::paused;
    }
    follow_playback = true;
    view_time = target;
    return true;
}

bool PlayerApplication::nudge_playback(double delta_seconds) {
    if (!midi_filename) return false;
    return seek_playback_to(clock_->get_time() + delta_seconds);
}

double PlayerApplication::preroll_remaining() const {
    if (playback_state != PlaybackState::preroll || !preroll_end_ticks) return 0.0;
    // Both ticks become double before the subtraction, as unsigned values would wrap once the
    // deadline has passed. A deadline of 5000 gives 0.75 seconds at tick 4250 and 0.0 at tick
    // 5200.
    const double remaining_ms =
        static_cast<double>(*preroll_end_ticks) - static_cast<double>(ticks_ms_());
    return std::max(0.0, remaining_ms / 1000.0);
}

// Leaves the clock paused at -FALL_TIME; only update_preroll sets it going, so the frame loop must
// keep running for the song to begin.
bool PlayerApplication::start_from_beginning() {
    if (!files_ready()) return false;
    ++transport_serial;
    clock_->pause();
    scheduler_->silence();
    scheduler_->seek(-FALL_TIME, false);
    clock_->set_time(-FALL_TIME);
    follow_playback = true;
    view_time = 0.0;
    preroll_end_ticks = ticks_ms_() + static_cast<std::uint64_t>(PRE_ROLL_SECONDS * 1000.0);
    playback_state = PlaybackState::preroll;
    set_status("Get ready - starting in " + decimal_text(PRE_ROLL_SECONDS, 1) + " seconds.", STATUS_COLOR);
    return true;
}

bool PlayerApplication::play_or_resume() {
    if (!files_ready()) return false;
    // Counted even when the state stays as it is, so pressing Play while playing still registers
    // as a transport change for a load in progress.
    ++transport_serial;
    switch (playback_state) {
        case PlaybackState::stopped:
        case PlaybackState::finished:
            return start_from_beginning();
        case PlaybackState::preroll:
        case PlaybackState::playing:
            return true;
        case PlaybackState::paused:
            scheduler_->seek(clock_->get_time(), true);
            clock_->play();
            playback_state = PlaybackState::playing;
            set_status("Playing.", STATUS_COLOR);
            return true;
    }
    return false;
}

void PlayerApplication::pause_playback() {
    if (playback_state != PlaybackState::playing) return;
    ++transport_serial;
    clock_->pause();
    scheduler_->silence();
    playback_state = PlaybackState::paused;
}

// Unlike pause_playback, this works in every state and drops a running countdown. The cursor rests
// at 0.0; a later start moves it back to the lead-in.
void PlayerApplication::stop_playback() {
    ++transport_serial;
    clock_->stop();
    scheduler_->silence();
    scheduler_->seek(0.0, false);
    preroll_end_ticks.reset();
    playback_state = PlaybackState::stopped;
    follow_playback = true;
    view_time = 0.0;
}

// The deadline is tested once per call, so playing starts up to one frame late. The clock then
// runs from -FALL_TIME, which leaves FALL_TIME seconds before song time 0.
void PlayerApplication::update_preroll() {
    if (playback_state != PlaybackState::preroll) return;
    const double remaining = preroll_remaining();
    if (remaining <= 0.0) {
        preroll_end_ticks.reset();
        clock_->set_time(-FALL_TIME);
        scheduler_->seek(-FALL_TIME, false);
        clock_->play();
        playback_state = PlaybackState::playing;
        set_status("Visual lead-in started - follow the falling notes.", STATUS_COLOR);
    } else {
        set_status("Get ready - starting in " + decimal_text(remaining, 1) + " seconds.", STATUS_COLOR);
    }
}

void PlayerApplication::settle_view_time() {
    current_time = clock_->get_time();
    if (follow_playback) view_time = clamp_view_time(current_time);
    // During the lead-in a clock at -0.5 gives view_time 0 but visual_time -0.5, so the negative
    // time still reaches the drawing while following.
    visual_time = follow_playback ? current_time : view_time;
}

void PlayerApplication::check_end_of_song() {
    if (playback_state != PlaybackState::playing || !files_ready()) return;
    // Reaching the song's length is not enough: the state stays playing until the scheduler has no
    // audio pending. transport_serial does not change here, so a song ending by itself does not
    // look like a transport request to a load.
    if (current_time < song_length || scheduler_->has_pending_audio()) return;
    clock_->pause();
    scheduler_->silence();
    playback_state = PlaybackState::finished;
    if (midi_playlist.size() > 1) {
        set_status("Track finished. Press Next for the next playlist track or Replay to hear this one again.",
                   STATUS_COLOR);
    } else {
        set_status("Track finished. Press Replay or Play to start again.", STATUS_COLOR);
    }
}

// ---------------------------------------------------------------------------------------------

bool PlayerApplication::track_inspector_exists() const {
    // The hook is tested before the call because calling an empty std::function throws; the hooks
    // are unset until the hub fills them in.
    return track_inspector.exists && track_inspector.exists();
}

void PlayerApplication::close_track_inspector() {
    if (track_inspector_exists() && track_inspector.close_and_forget) track_inspector.close_and_forget();
}

std::string PlayerApplication::current_key() const {
    return midi_filename ? normalized_track_path(*midi_filename) : std::string();
}

// An empty summary that was passed in is returned as it is, unlike in summary_or_current. The
// pointer refers to the argument or to the member, so it must not be kept beyond either.
const TrackSummary* PlayerApplication::given_or_current(const std::optional<TrackSummary>& summary) const {
    if (summary) return &*summary;
    return midi_track_summary ? &*midi_track_summary : nullptr;
}

const TrackSummary* PlayerApplication::summary_or_current(const std::optional<TrackSummary>& summary) const {
    if (summary && !summary->tracks.empty()) return &*summary;
    if (midi_track_summary) return &*midi_track_summary;
    // With no current song, an empty summary is still returned, and null means that none was given
    // either.
    return summary ? &*summary : nullptr;
}

}  // namespace arvolin
