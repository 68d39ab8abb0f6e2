// Score preview timing against the recording synthesizer (its calls carry the counter time):
//   - lateness of every note-on against its planned time, 400 notes over 2 s, measured from the
//     first note-on (the preview's own start), and the delay from play() to that first note;
//   - how long stop(wait) takes while a preview sounds.
// Run with --benchmark_repetitions to see the spread on a busy machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/playback_clock.h"
#include "engine/support/recording_synth.h"
#include "sheet/manager/preview_player.h"

namespace {

using namespace arvolin;

// 400 notes, one every 5 ms (4.8 ticks at 120 BPM and 480 ticks a beat: 960 ticks a second).
ArvolinScore dense_score(int notes, double spacing_seconds) {
    ArvolinScore score;
    for (int i = 0; i < notes; ++i) {
        ScoreNote note;
        note.part_id = i % 2 ? "P2" : "P1";
        note.note = 40 + i % 48;
        note.start_tick = static_cast<std::int64_t>(i * spacing_seconds * 960.0);
        note.end_tick = note.start_tick + 96;
        score.notes.push_back(note);
    }
    return score;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

void BM_PreviewNoteLateness(benchmark::State& state) {
    const ArvolinScore score = dense_score(400, 0.005);
    const std::vector<SoundFontPreset> presets{{0, 0, "Piano"}};
    double median = 0.0, p99 = 0.0, worst = 0.0, start_delay = 0.0;
    for (auto _ : state) {
        testing::RecordingSynth synth;
        SheetReviewPreviewPlayer player(synth);
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
        const double asked = monotonic_seconds();
        player.play(score, 0, 1, presets, 80, {}, [&] {
            std::lock_guard guard(mutex);
            finished = true;
            changed.notify_all();
        });
        {
            std::unique_lock guard(mutex);
            changed.wait(guard, [&] { return finished; });
        }
        std::vector<testing::SynthCall> ons;
        for (const auto& call : synth.note_calls()) {
            if (call.kind == testing::SynthCall::note_on) ons.push_back(call);
        }
        std::vector<double> lateness;
        for (std::size_t i = 0; i < ons.size(); ++i) {
            const double planned = static_cast<double>(score.notes[i].start_tick) / 960.0;
            lateness.push_back((ons[i].time - ons[0].time - planned) * 1000.0);
        }
        median = percentile(lateness, 0.5);
        p99 = percentile(lateness, 0.99);
        worst = lateness.empty() ? 0.0 : *std::max_element(lateness.begin(), lateness.end());
        start_delay = ons.empty() ? 0.0 : (ons[0].time - asked) * 1000.0;
        state.SetIterationTime(monotonic_seconds() - asked);
    }
    state.counters["late_median_ms"] = median;
    state.counters["late_p99_ms"] = p99;
    state.counters["late_max_ms"] = worst;
    state.counters["first_note_ms"] = start_delay;
}
BENCHMARK(BM_PreviewNoteLateness)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PreviewStopWhileSounding(benchmark::State& state) {
    testing::RecordingSynth synth;
    SheetReviewPreviewPlayer player(synth);
    const ArvolinScore score = dense_score(4000, 0.005);
    const std::vector<SoundFontPreset> presets{{0, 0, "Piano"}};
    for (auto _ : state) {
        state.PauseTiming();
        player.play(score, 0, 1, presets, 80);
        while (synth.note_calls().size() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
        player.stop(true);
    }
}
BENCHMARK(BM_PreviewStopWhileSounding)->Iterations(30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
