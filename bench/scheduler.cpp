// Scheduler timing against real FluidSynth (rendering through the real-time "file" driver into
// /dev/null, so the synthesizer works as it would with a sound card):
//   - lateness of every note-on against its ideal wall time, 2,000 notes over 10 song seconds,
//     beside the floor it is judged against, in the same run: a bare thread at the scheduler's
//     SCHED_FIFO priority that only sleeps until the same wall times (bare_*_ms; bare_fifo 1
//     when the system granted that priority, 0 when the sleeper ran at normal priority);
//   - reaction of the sounding set to pause, seek and speed change;
//   - CPU time of the scheduler thread while a dense song plays, with its wake-ups per second;
//   - the floor: CPU time of a bare thread that only sleeps until the same kind of deadlines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <time.h>

#include "engine/scheduler.h"
#include "engine/synth_fluid.h"
#include "timed_synth.h"

namespace {

using namespace arvolin;
using bench::TimedSynth;


// Answers every call at once: the scheduler's own cost without the synthesizer's.
class NullSynth final : public SynthBackend {
public:
    int note_on(int, int, int) override { return 0; }
    int note_off(int, int) override { return 0; }
    int control_change(int, int, int) override { return 0; }
    int program_select(int, int, int, int) override { return 0; }
    int load_soundfont(const std::string&) override { return 1; }
    int active_voice_count() override { return 0; }
    int set_int_setting(const std::string&, long long) override { return 0; }
    int set_num_setting(const std::string&, double) override { return 0; }
    std::optional<SynthSettingValue> read_setting(const std::string&) override { return std::nullopt; }
};

struct Rig {
    std::unique_ptr<FluidSynthBackend> fluid;
    NullSynth null_synth;
    std::unique_ptr<TimedSynth> synth;
    PlaybackClock clock;
    std::unique_ptr<PrecisionMidiScheduler> scheduler;
    explicit Rig(bool with_fluidsynth = true) {
        if (!with_fluidsynth) {
            synth = std::make_unique<TimedSynth>(null_synth);
            scheduler = std::make_unique<PrecisionMidiScheduler>(*synth, clock);
            return;
        }
        FluidSynthOptions options;
        options.audio_driver = "file";
        options.audio_file = "/dev/null";
        options.start_midi_input = false;
        fluid = FluidSynthBackend::create(options);
        const int id = synth_load_soundfont(*fluid, ARVOLIN_TEST_SF2);
        for (int channel = 0; channel < 17; ++channel) select_preset(*fluid, id, channel, {0, 0, "Piano"});
        synth = std::make_unique<TimedSynth>(*fluid);
        scheduler = std::make_unique<PrecisionMidiScheduler>(*synth, clock);
    }
    ~Rig() { scheduler->shutdown(); }
    // Plays from `from`; returns the wall time at which song time `from` was (the clock's anchor).
    double play_from(double from) {
        clock.pause();
        clock.set_time(from);
        scheduler->seek(from, false);
        synth->clear();
        clock.play();
        const double before = monotonic_seconds();
        const double song = clock.get_time();
        const double after = monotonic_seconds();
        return (before + after) / 2 - (song - from) / clock.get_speed();
    }
};

// Each note has its own (track, key), so a note-on tells which note it was.
NoteList unique_notes(int count, double span, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> start(0.0, span), length(0.03, 0.5);
    NoteList notes;
    for (int i = 0; i < count; ++i) {
        PlayerNote note;
        note.track_index = i / 128;
        note.note = i % 128;
        note.start = start(random);
        note.end = note.start + length(random);
        note.velocity = 90;
        notes.push_back(note);
    }
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    return notes;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

// The scheduler thread's real-time priority (src/engine/scheduler.cpp).
constexpr int SCHEDULER_FIFO_PRIORITY = 50;

// Lateness in milliseconds of a thread at the scheduler's SCHED_FIFO priority that does nothing
// but sleep until each of `deadlines` (wall times, ascending) in turn; `fifo` tells whether the
// system granted the priority.
std::vector<double> bare_sleeper_lateness(const std::vector<double>& deadlines, bool& fifo) {
    std::vector<double> lateness;
    lateness.reserve(deadlines.size());
    std::thread sleeper([&] {
        sched_param param{};
        param.sched_priority = SCHEDULER_FIFO_PRIORITY;
        fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        for (const double at : deadlines) {
            timespec until{};
            until.tv_sec = static_cast<time_t>(at);
            until.tv_nsec = static_cast<long>((at - double(until.tv_sec)) * 1e9);
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {}
            lateness.push_back((monotonic_seconds() - at) * 1000.0);
        }
    });
    sleeper.join();
    return lateness;
}

void BM_NoteOnLateness(benchmark::State& state) {
    const double speed = state.range(0) / 10.0;
    const auto notes = std::make_shared<const NoteList>(unique_notes(2000, 10.0, 7));
    std::vector<double> lateness, bare;
    double earliest = 1e9;
    bool fifo = false;
    for (auto _ : state) {
        Rig rig;
        rig.clock.set_speed(speed);
        rig.scheduler->load_notes(notes, -0.05);
        const double anchor = rig.play_from(-0.05);
        while (rig.clock.get_time() < 10.6) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::map<std::pair<int, int>, double> ideal;
        for (const auto& note : *notes) ideal[{synth_channel_for(note), note.note}] = anchor + (note.start + 0.05) / speed;
        for (const auto& on : rig.synth->ons()) {
            const double late = on.time - ideal.at({on.channel, on.key});
            lateness.push_back(late * 1000.0);
            earliest = std::min(earliest, late * 1000.0);
        }
        // The same deadlines from now on, while the synthesizer still renders as it did.
        rig.clock.pause();
        const double bare_anchor = monotonic_seconds() + 0.05;
        std::vector<double> deadlines;
        for (const auto& note : *notes) deadlines.push_back(bare_anchor + note.start / speed);
        const std::vector<double> slept = bare_sleeper_lateness(deadlines, fifo);
        bare.insert(bare.end(), slept.begin(), slept.end());
    }
    state.counters["notes"] = double(lateness.size());
    state.counters["p50_ms"] = percentile(lateness, 0.50);
    state.counters["p99_ms"] = percentile(lateness, 0.99);
    state.counters["max_ms"] = percentile(lateness, 1.0);
    state.counters["earliest_ms"] = earliest;
    state.counters["bare_p50_ms"] = percentile(bare, 0.50);
    state.counters["bare_p99_ms"] = percentile(bare, 0.99);
    state.counters["bare_max_ms"] = percentile(bare, 1.0);
    state.counters["bare_fifo"] = fifo ? 1.0 : 0.0;
}
BENCHMARK(BM_NoteOnLateness)->Arg(10)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// After pause the scheduler must strike nothing more; after a seek the sounding set is the one of
// the new position; after a speed change the next note comes at the new speed's time.
void BM_TransportReaction(benchmark::State& state) {
    NoteList dense;  // a note every 2 ms, each 20 ms long
    for (int i = 0; i < 2000; ++i) {
        PlayerNote note;
        note.track_index = i / 128;
        note.note = i % 128;
        note.start = i * 0.002;
        note.end = note.start + 0.02;
        note.velocity = 90;
        dense.push_back(note);
    }
    const auto notes = std::make_shared<const NoteList>(dense);
    std::vector<double> pause_ms, silence_ms, seek_ms, speed_ms;
    for (auto _ : state) {
        Rig rig;
        rig.scheduler->load_notes(notes, 0.0);
        for (int round = 0; round < 20; ++round) {
            // Pause: the last note-on after the call.
            rig.play_from(0.1 + round * 0.15);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const double paused_at = monotonic_seconds();
            rig.clock.pause();
            rig.scheduler->silence();  // the player's pause: nothing sounds any more
            while (!rig.scheduler->get_active_notes().empty()) {}
            silence_ms.push_back((monotonic_seconds() - paused_at) * 1000.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            double last = paused_at;
            for (const auto& on : rig.synth->ons()) last = std::max(last, on.time);
            pause_ms.push_back((last - paused_at) * 1000.0);

            // Seek with re-strike: until the sounding set is the new position's.
            const double target = 3.0 - round * 0.1;
            const double seek_start = monotonic_seconds();
            rig.scheduler->seek(target, true);
            const auto expected = rig.scheduler->runtime()->active_entries_at(target).size();
            while (rig.scheduler->get_active_notes().size() != expected) {}
            seek_ms.push_back((monotonic_seconds() - seek_start) * 1000.0);

            // Speed change mid-wait: lateness of the next note-on against the new speed.
            rig.clock.set_speed(0.25);
            const double from = 3.5 + round * 0.01 - 0.001;
            rig.play_from(from);  // next note 1 ms of song ahead = 4 ms wall
            const double changed_at = monotonic_seconds();
            const double song_at_change = rig.clock.get_time();
            rig.clock.set_speed(2.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto ons = rig.synth->ons();
            double next_start = 1e9;
            for (const auto& note : *notes) if (note.start > song_at_change) { next_start = note.start; break; }
            const double ideal = changed_at + (next_start - song_at_change) / 2.0;
            double first = 1e9;
            for (const auto& on : ons) if (on.time >= changed_at) first = std::min(first, on.time);
            speed_ms.push_back((first - ideal) * 1000.0);
            rig.clock.pause();
            rig.clock.set_speed(1.0);
        }
    }
    state.counters["pause_max_ms"] = percentile(pause_ms, 1.0);  // last note-on after the pause call
    state.counters["silence_max_ms"] = percentile(silence_ms, 1.0);
    state.counters["seek_max_ms"] = percentile(seek_ms, 1.0);
    state.counters["speed_max_ms"] = percentile(speed_ms, 1.0);
    state.counters["speed_min_ms"] = percentile(speed_ms, 0.0);
}
BENCHMARK(BM_TransportReaction)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scheduler thread's CPU seconds and how often it was put on a CPU (from /proc schedstat);
// cpu < 0 until the thread has named itself.
struct ThreadRuns {
    double cpu = -1;
    double runs = 0;
};
ThreadRuns scheduler_thread_runs() {
    const std::string wanted = truncated_thread_name(SCHEDULER_THREAD_NAME);
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return {};
    ThreadRuns result;
    while (dirent* entry = readdir(tasks)) {
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != wanted) continue;
        double ns = 0, waited = 0;
        std::ifstream(base + "/schedstat") >> ns >> waited >> result.runs;
        result.cpu = ns / 1e9;
    }
    closedir(tasks);
    return result;
}

void BM_SchedulerThreadCpu(benchmark::State& state) {
    const int per_second = static_cast<int>(state.range(0));
    const bool with_fluidsynth = state.range(1) != 0;
    const bool chords = state.range(2) != 0;
    const double span = 5.0;
    NoteList song = unique_notes(per_second * 5, span, 11);
    if (chords) {
        // Four-note chords, each held until the next one starts (legato), as dense piano music is.
        const double step = 4.0 / per_second;
        for (std::size_t i = 0; i < song.size(); ++i) {
            song[i].start = double(i / 4) * step;
            song[i].end = song[i].start + step;
        }
    }
    const auto notes = std::make_shared<const NoteList>(song);
    double share = 0;
    for (auto _ : state) {
        Rig rig(with_fluidsynth);
        rig.scheduler->load_notes(notes, -0.05);
        ThreadRuns before = scheduler_thread_runs();
        while (before.cpu < 0) {  // until the thread has named itself
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            before = scheduler_thread_runs();
        }
        const std::uint64_t wakeups_before = rig.scheduler->wakeup_count();
        const double wall_before = monotonic_seconds();
        rig.play_from(-0.05);
        while (rig.clock.get_time() < span + 0.6) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const ThreadRuns after = scheduler_thread_runs();
        const double wall = monotonic_seconds() - wall_before;
        share = (after.cpu - before.cpu) / wall;
        state.counters["note_ons"] = double(rig.synth->ons().size());
        // Returns from the timed wait, and times put on a CPU (also after blocking on a lock).
        state.counters["wakeups_per_s"] = double(rig.scheduler->wakeup_count() - wakeups_before) / wall;
        state.counters["runs_per_s"] = (after.runs - before.runs) / wall;
        state.counters["cpu_us_per_run"] = (after.cpu - before.cpu) * 1e6 / std::max(1.0, after.runs - before.runs);
    }
    state.counters["cpu_percent"] = share * 100.0;
}
// Arguments: notes per second; 1 with FluidSynth's note-on work counted in, 0 for the scheduler
// alone; 0 for every note at a time of its own (worst case), 1 for four-note legato chords.
BENCHMARK(BM_SchedulerThreadCpu)
    ->Args({200, 1, 0})->Args({400, 1, 0})->Args({200, 0, 0})->Args({400, 0, 0})
    ->Args({200, 1, 1})->Args({400, 1, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What a thread costs that does nothing but sleep until random absolute deadlines (one
// clock_nanosleep each) at the given rate: the platform's price of a timed wake-up, which no
// scheduler can go below per wake-up.
void BM_BareTimedWakeups(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    double share = 0, per_wake_us = 0;
    for (auto _ : state) {
        std::thread sleeper([&] {
            std::mt19937 random(3);
            std::exponential_distribution<double> gap(rate);
            auto thread_cpu = [] {
                timespec t{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
                return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
            };
            const double start = monotonic_seconds(), cpu_start = thread_cpu();
            int wakes = 0;
            for (double at = start + gap(random); at < start + 5.0; at += gap(random), ++wakes) {
                timespec until{};
                until.tv_sec = static_cast<time_t>(at);
                until.tv_nsec = static_cast<long>((at - double(until.tv_sec)) * 1e9);
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {}
            }
            const double cpu = thread_cpu() - cpu_start;
            share = cpu / (monotonic_seconds() - start);
            per_wake_us = cpu * 1e6 / std::max(1, wakes);
        });
        sleeper.join();
    }
    state.counters["cpu_percent"] = share * 100.0;
    state.counters["cpu_us_per_wake"] = per_wake_us;
}
BENCHMARK(BM_BareTimedWakeups)->Arg(260)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
