// The FluidSynth synthesizer behind `SynthBackend`: created with the player's settings, started
// with an audio driver (or none, for offline rendering), deleted under SYNTH_LOCK.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/synth.h"

struct _fluid_hashtable_t;
struct _fluid_synth_t;
struct _fluid_audio_driver_t;
struct _fluid_midi_router_t;
struct _fluid_midi_driver_t;

namespace arvolin {

struct FluidSynthOptions {
    double gain = FLUIDSYNTH_BASE_GAIN * INITIAL_GAIN_MULTIPLIER;
    double sample_rate = SYNTH_SAMPLE_RATE;
    int midi_channels = MAX_SYNTH_MIDI_CHANNELS;
    int polyphony = DEFAULT_POLYPHONY;
    // Start an audio driver; without one the caller renders with `render_float`.
    bool start_audio = true;
    // Empty: the platform's default driver. "file" writes `audio_file` (WAV) in real time.
    std::string audio_driver;
    std::string audio_file;
    // MIDI router and MIDI input driver; their failure never stops start-up.
    bool start_midi_input = true;
};

// The audio output buffer: FluidSynth's default latency (period size x periods frames, which
// differs per platform) kept whole, in four periods where the default cuts it into smaller ones
// than 256 frames (16 x 64 on Linux and macOS becomes 4 x 256: a quarter of the audio thread's
// wake-ups, the same 23 ms). No value where the default periods are already that large (8 x 512
// on Windows): the default stays.
struct AudioBufferPlan {
    int period_size = 0;
    int periods = 0;
    bool operator==(const AudioBufferPlan&) const = default;
};
std::optional<AudioBufferPlan> audio_buffer_plan(int default_period_size, int default_periods);

class FluidSynthBackend final : public SynthBackend {
public:
    // Creates settings and synthesizer and starts audio as the options say. Throws
    // std::runtime_error with a readable message when the synthesizer or its audio cannot start.
    static std::unique_ptr<FluidSynthBackend> create(const FluidSynthOptions& options = {});
    ~FluidSynthBackend() override;
    FluidSynthBackend(const FluidSynthBackend&) = delete;
    FluidSynthBackend& operator=(const FluidSynthBackend&) = delete;

    int note_on(int channel, int key, int velocity) override;
    int note_off(int channel, int key) override;
    int control_change(int channel, int control, int value) override;
    int program_select(int channel, int soundfont_id, int bank, int preset) override;
    int load_soundfont(const std::string& path) override;
    int active_voice_count() override;
    int set_int_setting(const std::string& name, long long value) override;
    int set_num_setting(const std::string& name, double value) override;
    std::optional<SynthSettingValue> read_setting(const std::string& name) override;

    // Offline rendering (no audio driver): `frames` stereo frames into two buffers, under
    // SYNTH_LOCK. Returns false when FluidSynth refuses.
    bool render_float(int frames, float* left, float* right);
    // Why the MIDI router or input driver did not start (empty when it did or was not asked).
    const std::string& midi_input_problem() const { return midi_input_problem_; }
    bool has_audio_driver() const { return audio_driver_ != nullptr; }
    _fluid_synth_t* raw() const { return synth_; }

private:
    FluidSynthBackend() = default;

    _fluid_hashtable_t* settings_ = nullptr;
    _fluid_synth_t* synth_ = nullptr;
    _fluid_audio_driver_t* audio_driver_ = nullptr;
    _fluid_midi_router_t* router_ = nullptr;
    _fluid_midi_driver_t* midi_driver_ = nullptr;
    std::string midi_input_problem_;
};

}  // namespace arvolin
