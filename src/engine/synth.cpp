/*
 * Stands between the player and a `SynthBackend`: it brings settings, velocities and volumes into
 * range, maps tracks to channels, and makes the backend calls under `SYNTH_LOCK`. Text and JSON
 * values are first turned into a double, so the overloads of one clamp share one set of limits and
 * defaults. Functions here call each other with the lock already held, which works because it is
 * re-entrant. SoundFont paths are checked before the synthesizer gets them, and a load can be
 * split into a slow read without the lock and a short add under it. The last functions find the
 * bundled macOS library.
 */
#include "engine/synth.h"

#include "engine/regular_file.h"
#include "engine/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace arvolin {

namespace {

// A text read as a number: surrounding blanks allowed, anything else makes it no number.
std::optional<double> parse_number(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // `from_chars` accepts a leading minus but no plus, so the plus is dropped here.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Tested before `ec` because trailing characters spoil the number even when its start parsed:
    // "12abc" stops after "12" and gives no value.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Out of range of a double: keep only the sign of the magnitude.
        return text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// A JSON string goes through the same parsing as plain text, so "256" and 256 agree. Booleans,
// null, arrays and objects give no value, and the callers then use their default.
std::optional<double> json_number(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parse_number(value.get_ref<const std::string&>());
    return std::nullopt;
}

// Whole number cut toward zero and clamped, or no value for NaN and infinities.
std::optional<int> truncate_clamped(double value, int low, int high) {
    // The comparisons below are done in double, so the cast to int is reached only by a value
    // strictly between the limits and cannot overflow.
    if (!std::isfinite(value)) return std::nullopt;
    double cut = std::trunc(value);
    if (cut <= low) return low;
    if (cut >= high) return high;
    return static_cast<int>(cut);
}

// Relies on the default rounding mode, where halves go to the even neighbour: 62.5 gives 62 and
// 63.5 gives 64. Callers clamp first, so the cast stays in range.
int round_even(double value) { return static_cast<int>(std::nearbyint(value)); }

bool channel_ok(int channel) { return channel >= 0 && channel < MAX_SYNTH_MIDI_CHANNELS; }
bool data_ok(int value) { return value >= 0 && value <= 127; }

}  // namespace

int synth_channel_for_track(long long track_index) {
    long long index = std::max(0LL, track_index);
    // Track 8 keeps channel 8 and track 9 gets 10. Track 255 becomes 256 and wraps to 0; track 264
    // becomes 265, wraps to 9 and is moved to 10, which it then shares with track 9.
    long long channel = index < 9 ? index : index + 1;
    if (channel >= MAX_SYNTH_MIDI_CHANNELS) {
        channel %= MAX_SYNTH_MIDI_CHANNELS;
        if (channel == 9) channel = 10;
    }
    return static_cast<int>(channel);
}

int synth_channel_for(const PlayerNote& note) { return synth_channel_for_track(note.track_index); }

// Infinity gives the default here, not the maximum, because `truncate_clamped` has no value for
// it; the gain and velocity strength clamps turn infinity into their nearest limit.
int clamp_polyphony(double value) {
    return truncate_clamped(value, MIN_POLYPHONY, MAX_POLYPHONY).value_or(DEFAULT_POLYPHONY);
}

int clamp_polyphony(std::string_view text) {
    auto number = parse_number(text);
    return number ? clamp_polyphony(*number) : DEFAULT_POLYPHONY;
}

int clamp_polyphony(const nlohmann::json& value) {
    auto number = json_number(value);
    return number ? clamp_polyphony(*number) : DEFAULT_POLYPHONY;
}

double clamp_gain_multiplier(double value) {
    // `std::clamp` would hand NaN straight back, since each comparison with it is false.
    if (std::isnan(value)) return INITIAL_GAIN_MULTIPLIER;
    return std::clamp(value, MIN_GAIN_MULTIPLIER, MAX_GAIN_MULTIPLIER);
}

double clamp_gain_multiplier(std::string_view text) {
    auto number = parse_number(text);
    return number ? clamp_gain_multiplier(*number) : INITIAL_GAIN_MULTIPLIER;
}

double clamp_gain_multiplier(const nlohmann::json& value) {
    auto number = json_number(value);
    return number ? clamp_gain_multiplier(*number) : INITIAL_GAIN_MULTIPLIER;
}

int clamp_velocity_strength(double value) {
    if (std::isnan(value)) return INITIAL_VELOCITY_STRENGTH;
    // Clamped as a double before rounding, so that huge or infinite values never reach the cast to
    // int.
    double clamped = std::clamp(value, double(MIN_VELOCITY_STRENGTH), double(MAX_VELOCITY_STRENGTH));
    return std::clamp(round_even(clamped), MIN_VELOCITY_STRENGTH, MAX_VELOCITY_STRENGTH);
}

int clamp_velocity_strength(std::string_view text) {
    auto number = parse_number(text);
    return number ? clamp_velocity_strength(*number) : INITIAL_VELOCITY_STRENGTH;
}

int clamp_velocity_strength(const nlohmann::json& value) {
    auto number = json_number(value);
    return number ? clamp_velocity_strength(*number) : INITIAL_VELOCITY_STRENGTH;
}

int scale_midi_velocity(double velocity, double strength_percent) {
    int raw = 1;
    // The test against 127 comes first so that positive infinity counts as full velocity;
    // `truncate_clamped` would give no value for it and the note would fall to 1. NaN and negative
    // infinity end at 1.
    if (!std::isnan(velocity)) raw = velocity >= 127.0 ? 127 : truncate_clamped(velocity, 1, 127).value_or(1);
    const int strength = clamp_velocity_strength(strength_percent);
    double result;
    if (strength <= 100) {
        result = raw * strength / 100.0;
    } else {
        // Above 100 % the louder of two curves wins. Velocity 10 at strength 200: linear gives 20;
        // n is 100/700, eased about 0.225, compressed about 10 + 117 x 0.225 = 36, so 36 is sent.
        // At 100 both curves would give the raw velocity, so there is no jump, and at 800 every
        // velocity reaches 127.
        const double linear = raw * strength / 100.0;
        const double n = std::min(1.0, (strength - 100) / double(MAX_VELOCITY_STRENGTH - 100));
        const double eased = 1.0 - std::pow(1.0 - n, 1.65);
        const double compressed = raw + (127 - raw) * eased;
        result = std::max(linear, compressed);
    }
    // The lower bound matters: velocity 1 at strength 50 is 0.5 and rounds to 0, and MIDI takes a
    // note-on with velocity 0 as a note-off.
    return std::clamp(round_even(std::min(result, 1000.0)), 1, 127);
}

int channel_volume_value(double volume_percent) {
    double percent = std::isnan(volume_percent) ? 100.0 : std::clamp(volume_percent, 0.0, 100.0);
    // 50 % is 63.5 and becomes 64.
    return std::clamp(round_even(percent / 100.0 * 127.0), 0, 127);
}

namespace {
// The polyphony setting as a whole number 1-65535, or no value when it gives none.
std::optional<int> polyphony_readback(SynthBackend& synth) {
    // `set_synth_polyphony` already holds this lock when it calls here, so it has to stay
    // re-entrant.
    std::lock_guard guard(SYNTH_LOCK);
    auto back = synth.read_setting("synth.polyphony");
    if (!back) return std::nullopt;
    if (auto* whole = std::get_if<long long>(&*back)) {
        return static_cast<int>(std::clamp<long long>(*whole, MIN_POLYPHONY, MAX_POLYPHONY));
    }
    std::optional<double> number;
    if (auto* text = std::get_if<std::string>(&*back)) number = parse_number(*text);
    // Rounding to six decimals keeps a tiny floating-point error from costing a voice: 511.9999999
    // becomes 512 before the cut toward zero.
    if (auto* real = std::get_if<double>(&*back)) number = std::round(*real * 1e6) / 1e6;
    if (!number) return std::nullopt;
    return truncate_clamped(*number, MIN_POLYPHONY, MAX_POLYPHONY);
}
}  // namespace

int set_synth_polyphony(SynthBackend& synth, double value) {
    const int request = clamp_polyphony(value);
    // One hold covers the write and the read-back, so no other thread using this lock can change
    // the setting in between. The answer of the write is not used; the value read back decides.
    std::lock_guard guard(SYNTH_LOCK);
    synth.set_int_setting("synth.polyphony", request);
    return polyphony_readback(synth).value_or(request);
}

int read_synth_polyphony(SynthBackend& synth) { return polyphony_readback(synth).value_or(DEFAULT_POLYPHONY); }

std::optional<int> get_active_voice_count(SynthBackend& synth) {
    std::lock_guard guard(SYNTH_LOCK);
    int count = synth.active_voice_count();
    if (count < 0) return std::nullopt;
    return count;
}

double set_synth_gain_multiplier(SynthBackend& synth, double multiplier) {
    const double clamped = clamp_gain_multiplier(multiplier);
    std::lock_guard guard(SYNTH_LOCK);
    synth.set_num_setting("synth.gain", FLUIDSYNTH_BASE_GAIN * clamped);
    return clamped;
}

void stop_all_notes(SynthBackend& synth, const std::vector<int>& channels) {
    // The pair must reach the backend in this order with nothing between. While calls are queued,
    // `FluidSynthBackend::submit` drops a channel's waiting notes only when controller 64 directly
    // follows controller 123 for that channel; another thread's call in the middle would leave
    // them to sound after the stop.
    std::lock_guard guard(SYNTH_LOCK);
    for (int channel : channels) {
        synth_control_change(synth, channel, 123, 0);
        synth_control_change(synth, channel, 64, 0);
    }
}

void set_channel_volume(SynthBackend& synth, int channel, double volume_percent) {
    synth_control_change(synth, channel, 7, channel_volume_value(volume_percent));
}

void set_master_volume(SynthBackend& synth, const std::vector<int>& channels, double volume_percent) {
    std::lock_guard guard(SYNTH_LOCK);
    for (int channel : channels) set_channel_volume(synth, channel, volume_percent);
}

bool select_preset(SynthBackend& synth, int soundfont_id, int channel, const SoundFontPreset& preset_info) {
    std::lock_guard guard(SYNTH_LOCK);
    return synth.program_select(channel, soundfont_id, preset_info.bank, preset_info.preset) != -1;
}

int synth_note_on(SynthBackend& synth, int channel, int key, int velocity) {
    // Bad values have to be caught here, because the FluidSynth backend answers FLUID_OK for a
    // call it merely queues, and a later refusal would reach nobody.
    if (!channel_ok(channel) || !data_ok(key) || !data_ok(velocity)) return -1;
    std::lock_guard guard(SYNTH_LOCK);
    return synth.note_on(channel, key, velocity);
}

int synth_note_off(SynthBackend& synth, int channel, int key) {
    if (!channel_ok(channel) || !data_ok(key)) return -1;
    std::lock_guard guard(SYNTH_LOCK);
    return synth.note_off(channel, key);
}

int synth_control_change(SynthBackend& synth, int channel, int control, int value) {
    if (!channel_ok(channel) || !data_ok(control) || !data_ok(value)) return -1;
    std::lock_guard guard(SYNTH_LOCK);
    return synth.control_change(channel, control, value);
}

namespace {

// FluidSynth's loaders would open a FIFO and wait for a writer for ever.
void refuse_non_regular_soundfont(const std::string& path) {
    if (const std::string refused = refuse_non_regular_file(path); !refused.empty()) {
        throw std::runtime_error("Cannot open " + path + ": " + refused);
    }
}

}  // namespace

int synth_load_soundfont(SynthBackend& synth, const std::string& path) {
    // Checked before taking the lock, so file system access does not hold up notes from other
    // threads.
    refuse_non_regular_soundfont(path);
    std::lock_guard guard(SYNTH_LOCK);
    return synth.load_soundfont(path);
}

SynthBackend::SoundFontReader synth_soundfont_reader(SynthBackend& synth) {
    SynthBackend::SoundFontReader read;
    {
        std::lock_guard guard(SYNTH_LOCK);
        read = synth.soundfont_reader();
    }
    // The returned function owns the backend's reader and keeps no reference to `synth`, so it can
    // outlive it. The path is checked at each read, so a refusal is thrown on the thread that
    // reads.
    return [read = std::move(read)](const std::string& path, std::stop_token stop) {
        refuse_non_regular_soundfont(path);
        return read(path, std::move(stop));
    };
}

int synth_add_soundfont(SynthBackend& synth, std::unique_ptr<ReadSoundFont> soundfont) {
    // The default `add_soundfont` dereferences its argument, so null must stop here.
    if (!soundfont) return -1;
    std::lock_guard guard(SYNTH_LOCK);
    return synth.add_soundfont(std::move(soundfont));
}

std::optional<std::string> select_bundled_fluidsynth_library(const std::vector<std::string>& file_names) {
    const std::string_view prefix = "libfluidsynth", suffix = ".dylib";
    std::optional<std::string> first;
    for (const auto& name : file_names) {
        std::string_view view = name;
        bool match = view.size() >= prefix.size() + suffix.size() && view.starts_with(prefix) && view.ends_with(suffix);
        if (!match) continue;
        // The exact name wins wherever it stands in the list; otherwise the first match in the
        // caller's order is returned.
        if (name == "libfluidsynth.3.dylib") return name;
        if (!first) first = name;
    }
    return first;
}

bool is_fluidsynth_library_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    return lower == "fluidsynth" || lower == "libfluidsynth" || lower == "libfluidsynth-3";
}

std::string locate_bundled_fluidsynth(const std::string& resources_dir) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(resources_dir) / "fluidsynth";
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder sets `ec`, the loop is skipped, and the empty list leads to the exception
    // below.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so one unreadable entry does not end the listing.
        std::error_code file_ec;
        if (it->is_regular_file(file_ec) || it->is_symlink(file_ec)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());  // directory order is arbitrary; keep the choice stable
    auto chosen = select_bundled_fluidsynth_library(names);
    if (!chosen) throw std::runtime_error(MISSING_MACOS_FLUIDSYNTH_MESSAGE);
    return (folder / *chosen).string();
}

}  // namespace arvolin
