// FluidSynth's "synth.dynamic-sample-loading" (samples read when a preset is first selected on a
// channel, dropped when no channel uses it) against loading every sample with the SoundFont, side
// by side, each case in a fresh process of this program, the order alternating from round to round:
//   - load: the time of fluid_synth_sfload and the resident memory it adds; then the resident
//     memory once 16 presets of a typical song are selected and have sounded for a second;
//   - lateness: the scheduler playing 1,500 notes over 6 s on 8 channels through the real-time
//     "file" driver while the main thread changes a track's preset every 0.25 s (as the Track
//     Inspector does, under the scheduler's lock and SYNTH_LOCK) and, at 3 s, starts a preview (the
//     default preset selected on channels 0-14 under SYNTH_LOCK): note-on lateness and the longest
//     of those preset changes;
//   - sound: the same song with program changes during playback rendered offline both ways,
//     compared sample for sample.
// Arguments: [SoundFont] [rounds]; FluidR3_GM and 5 rounds by default. Figures are medians with
// the range over the rounds.
#include <fluidsynth.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/playback_clock.h"
#include "engine/scheduler.h"
#include "engine/soundfont_presets.h"
#include "engine/synth_fluid.h"
#include "process/piped_child.h"
#include "bench_figures.h"
#include "timed_synth.h"

namespace {

using namespace arvolin;
using bench::Spread;
using bench::TimedSynth;

constexpr const char* DEFAULT_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr const char* SETTING = "synth.dynamic-sample-loading";
// A typical song's instruments: (bank, program) per channel, drums on bank 128.
const std::vector<std::pair<int, int>> SONG_PRESETS = {
    {0, 0}, {0, 4}, {0, 24}, {0, 32}, {0, 33}, {0, 40}, {0, 42}, {0, 48},
    {0, 52}, {0, 56}, {0, 61}, {0, 65}, {0, 71}, {0, 73}, {0, 80}, {128, 0}};

long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

std::unique_ptr<FluidSynthBackend> make_synth(bool dynamic, bool with_audio) {
    FluidSynthOptions options;
    options.start_midi_input = false;
    options.start_audio = with_audio;
    if (with_audio) {
        options.audio_driver = "file";
        options.audio_file = "/dev/null";
    }
    auto synth = FluidSynthBackend::create(options);
    // The SoundFont loader reads the setting at each load.
    if (synth->set_int_setting(SETTING, dynamic ? 1 : 0) != FLUID_OK) {
        std::fprintf(stderr, "this FluidSynth has no %s\n", SETTING);
        std::exit(2);
    }
    return synth;
}

// The 15 melodic presets on channels 0-8 and 10-15, the drums on channel 9.
void select_song_presets(FluidSynthBackend& synth, int id) {
    int channel = 0;
    for (auto [bank, program] : SONG_PRESETS) {
        if (bank == 128) {
            select_preset(synth, id, 9, {bank, program, ""});
            continue;
        }
        if (channel == 9) ++channel;
        select_preset(synth, id, channel++, {bank, program, ""});
    }
}

// Child: load time and resident memory.
void measure_load(const std::string& soundfont, bool dynamic) {
    auto synth = make_synth(dynamic, false);
    const long before = resident_kb();
    const auto start = std::chrono::steady_clock::now();
    const int id = synth_load_soundfont(*synth, soundfont);
    const double load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (id < 0) std::exit(3);
    const long loaded = resident_kb();
    select_song_presets(*synth, id);
    for (int channel = 0; channel < 16; ++channel) synth_note_on(*synth, channel, 60, 100);
    std::vector<float> left(44100), right(44100);
    synth->render_float(44100, left.data(), right.data());
    const long playing = resident_kb();
    std::printf("%.3f %ld %ld %ld\n", load_ms, loaded - before, playing - before, playing);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * double(values.size() - 1) + 0.5))];
}


// Child: note-on lateness while presets change during playback.
void measure_lateness(const std::string& soundfont, bool dynamic) {
    auto fluid = make_synth(dynamic, true);
    const int id = synth_load_soundfont(*fluid, soundfont);
    if (id < 0) std::exit(3);
    // The song's channels 0-8 and 10-12 play no piano, so the preview's piano is new to them.
    for (int channel = 0; channel < 16; ++channel) {
        select_preset(*fluid, id, channel, {channel == 9 ? 128 : 0, channel == 9 ? 0 : 24 + channel, ""});
    }
    TimedSynth synth(*fluid);
    PlaybackClock clock;
    PrecisionMidiScheduler scheduler(synth, clock);
    // Each note has its own (track, key) on tracks 0-11, so a note-on tells which note it was.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> start(0.1, 6.0), length(0.03, 0.4);
    NoteList notes;
    for (int i = 0; i < 1500; ++i) {
        PlayerNote note;
        note.track_index = i / 128;
        note.note = i % 128;
        note.start = start(random);
        note.end = note.start + length(random);
        note.velocity = 90;
        notes.push_back(note);
    }
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::map<std::pair<int, int>, double> song_time;
    for (const auto& note : notes) song_time[{synth_channel_for(note), note.note}] = note.start;
    scheduler.load_notes(std::make_shared<const NoteList>(notes), 0.0);
    clock.set_time(0.0);
    scheduler.seek(0.0, false);
    const double before = monotonic_seconds();
    clock.play();
    const double anchor = (before + monotonic_seconds()) / 2;

    double longest_select_ms = 0, preview_ms = 0;
    int program = 1;
    bool previewed = false;
    for (double at = 0.25; at < 6.0; at += 0.25) {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(anchor + at))));
        const double t0 = monotonic_seconds();
        if (!previewed && at >= 3.0) {
            previewed = true;
            {
                std::lock_guard synth_guard(SYNTH_LOCK);
                for (int channel = 0; channel < 15; ++channel) select_preset(*fluid, id, channel, {0, 0, ""});
            }
            preview_ms = (monotonic_seconds() - t0) * 1000.0;
            continue;
        }
        {
            // One track's instrument, as the player changes it while a song plays.
            std::lock_guard scheduler_guard(scheduler.lock);
            std::lock_guard synth_guard(SYNTH_LOCK);
            program = (program + 37) % 128;
            select_preset(*fluid, id, 13 + static_cast<int>(at * 4) % 3, {0, program, ""});
        }
        longest_select_ms = std::max(longest_select_ms, (monotonic_seconds() - t0) * 1000.0);
    }
    while (clock.get_time() < 6.6) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<double> lateness;
    // Each (channel, key) is struck once.
    for (const auto& on : synth.ons()) {
        lateness.push_back((on.time - (anchor + song_time.at({on.channel, on.key}))) * 1000.0);
    }
    scheduler.shutdown();
    std::printf("%.3f %.3f %.3f %.3f %.3f %zu\n", percentile(lateness, 0.5), percentile(lateness, 0.99),
                percentile(lateness, 1.0), longest_select_ms, preview_ms, lateness.size());
}

// The same song rendered offline with program changes during playback, both ways.
std::vector<float> render_song(const std::string& soundfont, bool dynamic) {
    auto synth = make_synth(dynamic, false);
    const int id = synth_load_soundfont(*synth, soundfont);
    if (id < 0) std::exit(3);
    select_song_presets(*synth, id);
    std::vector<float> out;
    std::vector<float> left(64), right(64);
    std::mt19937 random(5);
    const int blocks = 8 * 44100 / 64;  // 8 s
    for (int block = 0; block < blocks; ++block) {
        if (block % 20 == 0) {
            const int channel = static_cast<int>(random() % 16);
            synth_note_on(*synth, channel, 36 + static_cast<int>(random() % 60), 60 + static_cast<int>(random() % 60));
        }
        if (block % 20 == 10) {
            for (int channel = 0; channel < 16; ++channel) synth_note_off(*synth, channel, 36 + static_cast<int>(random() % 60));
        }
        if (block % 345 == 0) {  // about every half second a channel changes its instrument
            const int channel = static_cast<int>(random() % 16);
            select_preset(*synth, id, channel, {channel == 9 ? 128 : 0, static_cast<int>(random() % 128), ""});
        }
        synth->render_float(64, left.data(), right.data());
        out.insert(out.end(), left.begin(), left.end());
        out.insert(out.end(), right.begin(), right.end());
    }
    return out;
}

std::vector<double> run_child(const std::vector<std::string>& argv) {
    PipedChild child = start_piped_child(argv, ChildErrors::discarded);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(child.output, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    close(child.output);
    int status = 0;
    waitpid(child.pid, &status, 0);
    std::istringstream in(text);
    std::vector<double> values;
    for (double v; in >> v;) values.push_back(v);
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--load") {
        measure_load(argv[2], std::string(argv[3]) == "dynamic");
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--lateness") {
        measure_lateness(argv[2], std::string(argv[3]) == "dynamic");
        return 0;
    }
    const std::string soundfont = argc > 1 ? argv[1] : DEFAULT_SOUNDFONT;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    const std::string program(self, static_cast<std::size_t>(length));

    const char* modes[] = {"static", "dynamic"};
    std::map<std::string, std::vector<std::vector<double>>> load, late;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 2; ++i) {
            const char* mode = modes[(i + round) % 2];  // alternate which goes first
            load[mode].push_back(run_child({program, "--load", soundfont, mode}));
            late[mode].push_back(run_child({program, "--lateness", soundfont, mode}));
        }
    }
    auto column = [](const std::vector<std::vector<double>>& rows, std::size_t index) {
        std::vector<double> values;
        for (const auto& row : rows) {
            if (row.size() > index) values.push_back(row[index]);
        }
        return values.empty() ? std::vector<double>{NAN} : values;
    };
    std::printf("%s, %d rounds: median [min - max]\n", soundfont.c_str(), rounds);
    const char* load_names[] = {"load_ms", "added_by_load_MB", "added_with_16_presets_MB", "resident_MB"};
    for (std::size_t k = 0; k < 4; ++k) {
        for (const char* mode : modes) {
            const double scale = k == 0 ? 1.0 : 1.0 / 1024.0;
            const Spread s = bench::spread_of(column(load[mode], k));
            std::printf("  %-26s %-8s %9.2f [%.2f - %.2f]\n", load_names[k], mode, s.median * scale, s.low * scale,
                        s.high * scale);
        }
    }
    const char* late_names[] = {"lateness_p50_ms", "lateness_p99_ms", "lateness_max_ms", "longest_preset_change_ms",
                                "preview_start_ms", "note_ons"};
    for (std::size_t k = 0; k < 6; ++k) {
        for (const char* mode : modes) {
            const Spread s = bench::spread_of(column(late[mode], k));
            std::printf("  %-26s %-8s %9.3f [%.3f - %.3f]\n", late_names[k], mode, s.median, s.low, s.high);
        }
    }
    // Against a second static rendering first: the comparison itself finds no difference there.
    const std::vector<float> reference = render_song(soundfont, false);
    auto compare = [&](const char* what, const std::vector<float>& other) {
        std::size_t differing = 0;
        double largest = 0, level = 0;
        for (std::size_t i = 0; i < std::min(reference.size(), other.size()); ++i) {
            if (reference[i] != other[i]) ++differing;
            largest = std::max(largest, double(std::fabs(reference[i] - other[i])));
            level = std::max(level, double(std::fabs(reference[i])));
        }
        std::printf("  sound, %s: %zu of %zu samples differ (largest difference %.6g, peak %.3g)%s\n", what,
                    differing, std::min(reference.size(), other.size()), largest, level,
                    reference.size() == other.size() ? "" : " LENGTHS DIFFER");
    };
    compare("static again", render_song(soundfont, false));
    compare("dynamic", render_song(soundfont, true));
    return 0;
}
