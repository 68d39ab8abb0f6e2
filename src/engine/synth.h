// Synthesizer access layer: the process-wide synthesizer lock, the track channel plan, the clamped
// live settings, the velocity curve and the calls every part of the player makes into the
// synthesizer. The synthesizer itself sits behind `SynthBackend`; the app uses FluidSynth
// (engine/synth_fluid.h), tests use a recording fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/song.h"
#include "engine/soundfont_presets.h"

namespace arvolin {

inline constexpr int MAX_SYNTH_MIDI_CHANNELS = 256;
inline constexpr int DEFAULT_POLYPHONY = 512;
inline constexpr int MIN_POLYPHONY = 1;
inline constexpr int MAX_POLYPHONY = 65535;
inline constexpr int POLYPHONY_STEP = 64;
inline constexpr double FLUIDSYNTH_BASE_GAIN = 0.2;
inline constexpr double INITIAL_GAIN_MULTIPLIER = 1.0;
inline constexpr double MIN_GAIN_MULTIPLIER = 0.5;
inline constexpr double MAX_GAIN_MULTIPLIER = 25.0;
inline constexpr double GAIN_MULTIPLIER_STEP = 0.5;
inline constexpr int INITIAL_VELOCITY_STRENGTH = 100;
inline constexpr int MIN_VELOCITY_STRENGTH = 50;
inline constexpr int MAX_VELOCITY_STRENGTH = 800;
inline constexpr int VELOCITY_STRENGTH_STEP = 25;
inline constexpr double SYNTH_SAMPLE_RATE = 44100.0;

// Held for every call into the synthesizer, from any thread. Re-entrant, and always the innermost
// lock: take your own lock first, and take nothing else while holding this one.
inline std::recursive_mutex SYNTH_LOCK;

// A synthesizer setting as read back: whole number, text or double; absent when none applies.
using SynthSettingValue = std::variant<long long, std::string, double>;

// A SoundFont read apart from the synthesizer in use, waiting to be added to it.
class ReadSoundFont {
public:
    explicit ReadSoundFont(std::string path) : path(std::move(path)) {}
    virtual ~ReadSoundFont() = default;
    const std::string path;
    // The presets, read from the very bytes the synthesizer read (none when it read nothing
    // yet); a refusal here means the synthesizer was not given the file.
    std::optional<SoundFontCatalogue> catalogue;
    // The read gave up because its stop was requested.
    bool stopped = false;
    // Whether there is a font to add (a synthesizer that loads in one step learns it there).
    virtual bool loaded() const { return true; }
};

// The calls the player makes into a synthesizer. Implementations are called with SYNTH_LOCK held
// (the free functions below take it) and answer like FluidSynth: 0 (FLUID_OK) or -1 (FLUID_FAILED);
// `read_soundfont` alone is called without it, from any thread.
class SynthBackend {
public:
    virtual ~SynthBackend() = default;
    virtual int note_on(int channel, int key, int velocity) = 0;
    virtual int note_off(int channel, int key) = 0;
    virtual int control_change(int channel, int control, int value) = 0;
    virtual int program_select(int channel, int soundfont_id, int bank, int preset) = 0;
    // SoundFont id, or -1 when the file cannot be loaded. Presets are not reset.
    virtual int load_soundfont(const std::string& path) = 0;
    // The slow half of a SoundFont load, which keeps the synthesizer in use free: a function that
    // reads a file (null, or one without a font, when it cannot be loaded) on any thread, without
    // SYNTH_LOCK, and holds what it needs, so it may still run after the synthesizer has gone.
    // Reads run side by side, each on its own; one whose stop is requested gives up early. A
    // synthesizer that loads in one step reads nothing there and loads in `add_soundfont`.
    using SoundFontReader =
        std::function<std::unique_ptr<ReadSoundFont>(const std::string& path, std::stop_token stop)>;
    virtual SoundFontReader soundfont_reader() {
        return [](const std::string& path, std::stop_token) { return std::make_unique<ReadSoundFont>(path); };
    }
    // The quick half: the SoundFont id, or -1. Presets are not reset.
    virtual int add_soundfont(std::unique_ptr<ReadSoundFont> soundfont) { return load_soundfont(soundfont->path); }
    // Voices now sounding; negative when the synthesizer cannot tell.
    virtual int active_voice_count() = 0;
    virtual int set_int_setting(const std::string& name, long long value) = 0;
    virtual int set_num_setting(const std::string& name, double value) = 0;
    virtual std::optional<SynthSettingValue> read_setting(const std::string& name) = 0;
};

// Track channel plan: 0-8 as is, 9 and up shifted by one so channel 9 (percussion) carries no
// track; wraps at 256, a wrapped 9 becomes 10. Negative indices count as 0.
int synth_channel_for_track(long long track_index);
int synth_channel_for(const PlayerNote& note);

// Whole number 1-65535; DEFAULT_POLYPHONY for NaN, infinities and non-numeric text.
int clamp_polyphony(double value);
int clamp_polyphony(std::string_view text);
int clamp_polyphony(const nlohmann::json& value);
// 0.5-25.0; INITIAL_GAIN_MULTIPLIER for NaN and non-numeric text.
double clamp_gain_multiplier(double value);
double clamp_gain_multiplier(std::string_view text);
double clamp_gain_multiplier(const nlohmann::json& value);
// Whole number 50-800, halves to even; INITIAL_VELOCITY_STRENGTH for NaN and non-numeric text.
int clamp_velocity_strength(double value);
int clamp_velocity_strength(std::string_view text);
int clamp_velocity_strength(const nlohmann::json& value);

// Note-on velocity 1-127 after the velocity strength curve.
int scale_midi_velocity(double velocity, double strength_percent = 100.0);

// Channel volume percent (0-100) as controller 7 value, halves to even; NaN counts as 100 %.
int channel_volume_value(double volume_percent);

// Writes "synth.polyphony" and returns the value read back (clamped), or the clamped request when
// the read-back gives no whole number. Callers compare it with their request.
int set_synth_polyphony(SynthBackend& synth, double value);
// "synth.polyphony" read back and clamped (DEFAULT_POLYPHONY when it gives no whole number).
int read_synth_polyphony(SynthBackend& synth);
// Voices now sounding, or no value when the synthesizer cannot tell.
std::optional<int> get_active_voice_count(SynthBackend& synth);
// Writes "synth.gain" = 0.2 x the clamped multiplier and returns that multiplier.
double set_synth_gain_multiplier(SynthBackend& synth, double multiplier);
// Controller 123 then controller 64, both 0, on each channel in turn, in one lock hold.
void stop_all_notes(SynthBackend& synth, const std::vector<int>& channels);
void set_channel_volume(SynthBackend& synth, int channel, double volume_percent);
void set_master_volume(SynthBackend& synth, const std::vector<int>& channels, double volume_percent);
// False exactly when the synthesizer answers -1.
bool select_preset(SynthBackend& synth, int soundfont_id, int channel, const SoundFontPreset& preset_info);

// Checked single calls under SYNTH_LOCK: a key or velocity outside 0-127, or a channel outside
// 0-255, is not sent (the answer is then -1).
int synth_note_on(SynthBackend& synth, int channel, int key, int velocity);
int synth_note_off(SynthBackend& synth, int channel, int key);
int synth_control_change(SynthBackend& synth, int channel, int control, int value);
// SoundFont id or -1. Throws std::runtime_error, before the synthesizer sees the path, when it
// names a FIFO, device or folder.
int synth_load_soundfont(SynthBackend& synth, const std::string& path);
// The same in two steps: the synthesizer's reader, whose reading runs on any thread without
// SYNTH_LOCK (throws as synth_load_soundfont does; null when the file cannot be read), then the
// adding under SYNTH_LOCK (the id, or -1 also for null).
SynthBackend::SoundFontReader synth_soundfont_reader(SynthBackend& synth);
int synth_add_soundfont(SynthBackend& synth, std::unique_ptr<ReadSoundFont> soundfont);

// macOS bundle: which of the "fluidsynth" resource folder's file names to load
// ("libfluidsynth.3.dylib" when listed, else the first "libfluidsynth*.dylib"), or no value.
std::optional<std::string> select_bundled_fluidsynth_library(const std::vector<std::string>& file_names);
// Whether a library lookup by this name means FluidSynth ("fluidsynth", "libfluidsynth",
// "libfluidsynth-3", case ignored).
bool is_fluidsynth_library_name(std::string_view name);
// Full path of the bundled library in `resources_dir`/fluidsynth; throws std::runtime_error
// "Arvolin installation is missing FluidSynth for macOS." when there is none.
std::string locate_bundled_fluidsynth(const std::string& resources_dir);
inline constexpr const char* MISSING_MACOS_FLUIDSYNTH_MESSAGE =
    "Arvolin installation is missing FluidSynth for macOS.";

}  // namespace arvolin
