// Test-only player: plays a MIDI file through the precision scheduler and FluidSynth in real time.
//   midi-play FILE --sf2 SF2 [--speed S] [--seek T] [--strength P] [--trace] [--wav OUT]
// --trace prints every synthesizer call with its time (ms since playback started) to stdout;
// --wav records the audio through FluidSynth's real-time "file" driver instead of a sound card.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <thread>

#include "engine/midi_reader.h"
#include "engine/playback_clock.h"
#include "engine/scheduler.h"
#include "engine/soundfont_presets.h"
#include "engine/synth.h"
#include "engine/synth_fluid.h"
#include "engine/track_guidance.h"

namespace {

using namespace arvolin;

// Set by the SIGINT handler and polled by the playback loop. It stands at namespace scope because
// the handler must be a plain function pointer, and a lambda converts to one only without
// captures.
std::atomic<bool> interrupted{false};

// Passes every call on to the real synthesizer and prints it with its time.
class TracingSynth final : public SynthBackend {
public:
    TracingSynth(SynthBackend& inner, bool enabled) : inner_(inner), enabled_(enabled) {}
    // Moves the zero point of the printed times to now. Calls made earlier, such as the preset
    // selection during setup, are timed from the construction of this object instead.
    void start_clock() { t0_ = monotonic_seconds(); }

    int note_on(int channel, int key, int velocity) override {
        // Traced before forwarding, so the printed time is when the call arrived and leaves out
        // the time the inner synthesizer takes.
        trace("noteon", channel, key, velocity);
        return inner_.note_on(channel, key, velocity);
    }
    int note_off(int channel, int key) override {
        // A note-off has no third value; the -1 tells trace to leave out the last column. A real
        // 0, as in a control change to 0, is still printed.
        trace("noteoff", channel, key, -1);
        return inner_.note_off(channel, key);
    }
    int control_change(int channel, int control, int value) override {
        trace("cc", channel, control, value);
        return inner_.control_change(channel, control, value);
    }
    int program_select(int channel, int soundfont_id, int bank, int preset) override {
        trace("program", channel, bank, preset);
        return inner_.program_select(channel, soundfont_id, bank, preset);
    }
    int load_soundfont(const std::string& path) override { return inner_.load_soundfont(path); }
    int active_voice_count() override { return inner_.active_voice_count(); }
    int set_int_setting(const std::string& name, long long value) override { return inner_.set_int_setting(name, value); }
    int set_num_setting(const std::string& name, double value) override { return inner_.set_num_setting(name, value); }
    std::optional<SynthSettingValue> read_setting(const std::string& name) override { return inner_.read_setting(name); }

private:
    void trace(const char* what, int channel, int a, int b) {
        if (!enabled_) return;
        const double ms = (monotonic_seconds() - t0_) * 1000.0;
        if (b < 0) {
            std::printf("%10.3f %s %d %d\n", ms, what, channel, a);
        } else {
            std::printf("%10.3f %s %d %d %d\n", ms, what, channel, a, b);
        }
    }
    // Not owned: the real synthesizer must stay alive for as long as calls arrive here.
    SynthBackend& inner_;
    bool enabled_;
    double t0_ = monotonic_seconds();
};

int usage(const char* message) {
    std::fprintf(stderr, "midi-play: %s\nusage: midi-play FILE --sf2 SF2 [--speed S] [--seek T] [--strength P] "
                         "[--trace] [--wav OUT]\n", message);
    return 2;
}

// Accepts the text only if strtod uses all of it and the result is finite: "1.5" passes, while
// "1.5x", an empty text and "inf" fail. out is overwritten even on failure, so read it only after
// true.
bool parse_double(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end && end != text && *end == '\0' && std::isfinite(out);
}

int run(int argc, char** argv) {
    std::string midi_path, sf2_path, wav_path;
    double speed = 1.0, seek = 0.0, strength = 100.0;
    bool trace = false, seek_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument by advancing i. arg is a copy, so the message still names the
        // option after that step. The exception ends in main with exit code 1, whereas usage()
        // gives 2.
        auto value = [&](double& out) {
            if (i + 1 >= argc || !parse_double(argv[++i], out)) throw std::invalid_argument(arg + " needs a number");
        };
        // With no path after it, the option fails this test and falls through to the last branch,
        // which reports it as unexpected.
        if (arg == "--sf2" && i + 1 < argc) {
            sf2_path = argv[++i];
        } else if (arg == "--wav" && i + 1 < argc) {
            wav_path = argv[++i];
        } else if (arg == "--speed") {
            value(speed);
        } else if (arg == "--seek") {
            value(seek);
            seek_given = true;
        } else if (arg == "--strength") {
            value(strength);
        } else if (arg == "--trace") {
            trace = true;
        } else if (!arg.starts_with("--") && midi_path.empty()) {
            midi_path = arg;
        } else {
            return usage(("unexpected argument " + arg).c_str());
        }
    }
    if (midi_path.empty() || sf2_path.empty()) return usage("a MIDI file and --sf2 are required");

    const ParsedMidi song = parse_midi(midi_path);

    FluidSynthOptions options;
    options.start_midi_input = false;
    if (!wav_path.empty()) {
        options.audio_driver = "file";
        options.audio_file = wav_path;
    }
    std::unique_ptr<FluidSynthBackend> fluid;
    try {
        fluid = FluidSynthBackend::create(options);
    } catch (const std::exception& error) {
        // With --wav the file driver itself has failed, so there is no other driver to fall back
        // on and the error goes on to main.
        if (!wav_path.empty()) throw;
        // No sound card: render in real time into nothing, so the synthesizer still works as usual.
        std::fprintf(stderr, "midi-play: %s; playing without sound\n", error.what());
        options.audio_driver = "file";
        options.audio_file = "/dev/null";
        fluid = FluidSynthBackend::create(options);
    }
    TracingSynth synth(*fluid, trace);

    const int soundfont = synth_load_soundfont(synth, sf2_path);
    if (soundfont < 0) throw std::runtime_error("cannot load the SoundFont " + sf2_path);
    auto presets = read_sf2_presets(sf2_path);
    if (presets.empty()) presets = fallback_gm_presets();

    std::set<int> tracks_with_notes;
    for (const auto& note : song.notes) tracks_with_notes.insert(note.track_index);
    std::vector<int> channels;
    for (const auto& track : song.summary.tracks) {
        if (!tracks_with_notes.count(track.index)) continue;
        const int channel = synth_channel_for_track(track.index);
        const SoundFontPreset preset = default_track_preset(track, presets);
        // A refused preset is only reported. The track still gets its volume and its place in
        // channels, so its notes are played and are stopped at the end.
        if (!select_preset(synth, soundfont, channel, preset)) {
            std::fprintf(stderr, "midi-play: track %d: preset %d:%d refused\n", track.index, preset.bank, preset.preset);
        }
        set_channel_volume(synth, channel, 100);
        channels.push_back(channel);
        std::fprintf(stderr, "track %d \"%s\" -> channel %d, preset %d:%d %s\n", track.index, track.name.c_str(),
                     channel, preset.bank, preset.preset, preset.name.c_str());
    }

    PlaybackClock clock(1.0);
    clock.set_speed(speed);
    PrecisionMidiScheduler scheduler(synth, clock);
    scheduler.set_velocity_strength(strength);
    // Without --seek, start a moment before 0 so notes at 0.0 s are struck too.
    const double start = seek_given ? seek : -0.05;
    scheduler.load_notes(std::make_shared<const NoteList>(song.notes), start);
    clock.set_time(start);
    // Reset before the seek, so calls made during the seek and in playback share one zero point.
    synth.start_clock();
    scheduler.seek(start, true);
    std::fprintf(stderr, "playing %zu notes, %.2f s, from %.2f s at speed %.2f, strength %d\n", song.notes.size(),
                 song.length, start, clock.get_speed(), scheduler.get_velocity_strength());
    clock.play();

    // Until this line Ctrl+C ends the process by the default action. From here it only sets the
    // flag, so the loop ends and the shutdown steps below still run.
    std::signal(SIGINT, [](int) { interrupted = true; });
    // Reaching the song length is not enough: the loop also waits until the scheduler has nothing
    // pending. The sleep only sets how soon the end or an interrupt is noticed, about 10 ms.
    while (!interrupted && (clock.get_time() < song.length || scheduler.has_pending_audio())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    clock.pause();
    // The order matters. The scheduler is shut down first so it cannot start notes after
    // stop_all_notes, and both need the backend, which synth reaches by reference and
    // fluid.reset() destroys.
    scheduler.shutdown();
    stop_all_notes(synth, channels);
    if (fluid->has_audio_driver()) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // release tails
    fluid.reset();
    std::fprintf(stderr, interrupted ? "interrupted\n" : "done\n");
    // 130 is the shell convention for a process ended by SIGINT: 128 plus signal number 2.
    return interrupted ? 130 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "midi-play: %s\n", error.what());
        return 1;
    }
}
