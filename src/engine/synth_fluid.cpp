#include "engine/synth_fluid.h"

#include <climits>
#include <stdexcept>

#include <fluidsynth.h>

namespace arvolin {

std::optional<AudioBufferPlan> audio_buffer_plan(int default_period_size, int default_periods) {
    constexpr int PERIODS = 4, LARGE_PERIOD = 256, MAX_PERIOD = 8192;
    if (default_period_size <= 0 || default_periods <= PERIODS) return std::nullopt;
    if (default_period_size >= LARGE_PERIOD) return std::nullopt;
    const long long frames = static_cast<long long>(default_period_size) * default_periods;
    if (frames % PERIODS != 0 || frames / PERIODS > MAX_PERIOD) return std::nullopt;
    return AudioBufferPlan{static_cast<int>(frames / PERIODS), PERIODS};
}

std::unique_ptr<FluidSynthBackend> FluidSynthBackend::create(const FluidSynthOptions& options) {
    std::unique_ptr<FluidSynthBackend> backend(new FluidSynthBackend());
    backend->settings_ = new_fluid_settings();
    if (!backend->settings_) throw std::runtime_error("cannot create FluidSynth settings");
    fluid_settings_t* settings = backend->settings_;
    fluid_settings_setnum(settings, "synth.gain", options.gain);
    fluid_settings_setnum(settings, "synth.sample-rate", options.sample_rate);
    fluid_settings_setint(settings, "synth.midi-channels", options.midi_channels);
    fluid_settings_setint(settings, "synth.polyphony", options.polyphony);
    if (options.start_audio) {
        int default_size = 0, default_periods = 0;
        if (fluid_settings_getint_default(settings, "audio.period-size", &default_size) == FLUID_OK &&
            fluid_settings_getint_default(settings, "audio.periods", &default_periods) == FLUID_OK) {
            if (const auto plan = audio_buffer_plan(default_size, default_periods)) {
                fluid_settings_setint(settings, "audio.period-size", plan->period_size);
                fluid_settings_setint(settings, "audio.periods", plan->periods);
            }
        }
        if (!options.audio_driver.empty() &&
            fluid_settings_setstr(settings, "audio.driver", options.audio_driver.c_str()) != FLUID_OK) {
            throw std::runtime_error("unknown audio driver \"" + options.audio_driver + "\"");
        }
        if (!options.audio_file.empty()) {
            fluid_settings_setstr(settings, "audio.file.name", options.audio_file.c_str());
            if (fluid_settings_setstr(settings, "audio.file.type", "wav") != FLUID_OK)
                throw std::runtime_error("this FluidSynth cannot write WAV files");
        }
    }

    backend->synth_ = new_fluid_synth(settings);
    if (!backend->synth_) throw std::runtime_error("cannot create the FluidSynth synthesizer");

    if (options.start_audio) {
        backend->audio_driver_ = new_fluid_audio_driver(settings, backend->synth_);
        if (!backend->audio_driver_) {
            char name[64] = "default";
            fluid_settings_copystr(settings, "audio.driver", name, sizeof name);
            throw std::runtime_error(std::string("cannot start the audio driver \"") + name + "\"");
        }
    }
    if (options.start_midi_input) {
        // Nothing is sent through these; MIDI keyboards reach the synthesizer directly.
        backend->router_ = new_fluid_midi_router(settings, fluid_synth_handle_midi_event, backend->synth_);
        if (!backend->router_) {
            backend->midi_input_problem_ = "cannot create the MIDI router";
        } else {
            backend->midi_driver_ = new_fluid_midi_driver(settings, fluid_midi_router_handle_midi_event, backend->router_);
            if (!backend->midi_driver_) backend->midi_input_problem_ = "no MIDI input driver available";
        }
    }
    return backend;
}

FluidSynthBackend::~FluidSynthBackend() {
    if (midi_driver_) delete_fluid_midi_driver(midi_driver_);
    if (router_) delete_fluid_midi_router(router_);
    if (audio_driver_) delete_fluid_audio_driver(audio_driver_);
    {
        std::lock_guard guard(SYNTH_LOCK);
        if (synth_) delete_fluid_synth(synth_);
        synth_ = nullptr;
    }
    if (settings_) delete_fluid_settings(settings_);
}

int FluidSynthBackend::note_on(int channel, int key, int velocity) {
    return fluid_synth_noteon(synth_, channel, key, velocity);
}

int FluidSynthBackend::note_off(int channel, int key) { return fluid_synth_noteoff(synth_, channel, key); }

int FluidSynthBackend::control_change(int channel, int control, int value) {
    return fluid_synth_cc(synth_, channel, control, value);
}

int FluidSynthBackend::program_select(int channel, int soundfont_id, int bank, int preset) {
    return fluid_synth_program_select(synth_, channel, soundfont_id, bank, preset);
}

int FluidSynthBackend::load_soundfont(const std::string& path) {
    return fluid_synth_sfload(synth_, path.c_str(), 0);
}

int FluidSynthBackend::active_voice_count() { return fluid_synth_get_active_voice_count(synth_); }

int FluidSynthBackend::set_int_setting(const std::string& name, long long value) {
    if (value < INT_MIN || value > INT_MAX) return FLUID_FAILED;
    return fluid_settings_setint(settings_, name.c_str(), static_cast<int>(value));
}

int FluidSynthBackend::set_num_setting(const std::string& name, double value) {
    return fluid_settings_setnum(settings_, name.c_str(), value);
}

std::optional<SynthSettingValue> FluidSynthBackend::read_setting(const std::string& name) {
    int whole = 0;
    if (fluid_settings_getint(settings_, name.c_str(), &whole) == FLUID_OK) return SynthSettingValue(static_cast<long long>(whole));
    char text[256] = {};
    if (fluid_settings_copystr(settings_, name.c_str(), text, sizeof text) == FLUID_OK) return SynthSettingValue(std::string(text));
    double number = 0.0;
    if (fluid_settings_getnum(settings_, name.c_str(), &number) == FLUID_OK) return SynthSettingValue(number);
    return std::nullopt;
}

bool FluidSynthBackend::render_float(int frames, float* left, float* right) {
    std::lock_guard guard(SYNTH_LOCK);
    return fluid_synth_write_float(synth_, frames, left, 0, 1, right, 0, 1) == FLUID_OK;
}

}  // namespace arvolin
