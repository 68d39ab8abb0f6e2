// Score files whose keys are unknown (a hand-edited or hostile file), many of them in one record:
// reading must grow with the file's size whatever its shape. Each benchmark reads a ladder of
// files, each four times the keys of the one before, and reports the time of each rung and the
// ratio of each rung's time to the one before it: about 4 for a linear reading (up to 9 or so where
// a rung outgrows the processor's caches), 16 for a quadratic one. A ratio above 12 fails the
// benchmark. Freed memory stays with the program and
// each file is read once before it is timed, so that the times are the reading's and not those of
// the system lending fresh pages (which on a virtual machine cost more than the reading itself).
// The same ladder for writing a note of many unknown keys, as a save does.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_figures.h"
#include "bench_scores.h"

#include "sheet/score.h"

namespace fs = std::filesystem;
using namespace arvolin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long RUNGS[] = {25000, 100000, 400000};
constexpr double MOST_RATIO = 12.0;

fs::path folder() { return bench::bench_folder("arvolin_bench_keys_"); }

std::string unknown_keys(long count) {
    std::string text;
    for (long i = 0; i < count; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i % 10);
    return text;
}

const char* const NOTE_HEAD = "{\"note_id\":1,\"note\":60,\"start_tick\":0,\"end_tick\":480";
const char* const DOCUMENT_HEAD = "{\"format\":\"arvolin_score\",\"ticks_per_beat\":480,\"notes\":[";

// The shapes, each a whole document holding `count` unknown keys.
struct Shape {
    const char* name;
    std::function<std::string(long)> document;
};
const Shape SHAPES[] = {
    {"in_one_note", [](long n) { return DOCUMENT_HEAD + std::string(NOTE_HEAD) + unknown_keys(n) + "}]}"; }},
    // A key given twice in the note: the note is read the other way.
    {"in_one_note_with_a_repeat",
     [](long n) { return DOCUMENT_HEAD + std::string(NOTE_HEAD) + unknown_keys(n) + ",\"k0\":1}]}"; }},
    {"in_one_beam",
     [](long n) {
         return DOCUMENT_HEAD + std::string(NOTE_HEAD) + ",\"beams\":[{\"number\":1,\"type\":\"begin\"" +
                unknown_keys(n) + "}]}]}";
     }},
    {"in_one_measure",
     [](long n) {
         return DOCUMENT_HEAD + std::string(NOTE_HEAD) + "}],\"measures\":[{\"index\":1,\"start_tick\":0" +
                unknown_keys(n) + "}]}";
     }},
    {"at_the_top", [](long n) { return DOCUMENT_HEAD + std::string(NOTE_HEAD) + "}]" + unknown_keys(n) + "}"; }},
};

double seconds_to_read(const fs::path& file) {
    const auto start = Clock::now();
    const ArvolinScore score = load_arvolin_score(file);
    benchmark::DoNotOptimize(score.notes.data());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_UnknownKeysLadder(benchmark::State& state) {
    const Shape& shape = SHAPES[state.range(0)];
    state.SetLabel(shape.name);
    std::vector<fs::path> files;
    for (long keys : RUNGS) {
        files.push_back(folder() / (std::string(shape.name) + "_" + std::to_string(keys) + ".json"));
        std::ofstream(files.back(), std::ios::binary) << shape.document(keys);
    }
    std::vector<std::vector<double>> times(files.size());
    for (const fs::path& file : files) seconds_to_read(file);
    for (auto _ : state) {
        for (std::size_t i = 0; i < files.size(); ++i) times[i].push_back(seconds_to_read(files[i]));
    }
    double worst = 0.0;
    std::string rungs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const double ms = bench::median_of(times[i]) * 1000.0;
        const std::string size = std::to_string(RUNGS[i] / 1000) + "k";
        state.counters["ms_" + size] = ms;
        rungs += " " + size + ": " + std::to_string(ms) + " ms";
        if (i == 0) continue;
        const double ratio = bench::median_of(times[i]) / bench::median_of(times[i - 1]);
        state.counters["ratio_" + size] = ratio;
        rungs += " (x" + std::to_string(ratio) + ")";
        worst = std::max(worst, ratio);
    }
    for (const fs::path& file : files) fs::remove(file);
    if (worst > MOST_RATIO) state.SkipWithError(("reading grows faster than the file:" + rungs).c_str());
}
BENCHMARK(BM_UnknownKeysLadder)->DenseRange(0, std::size(SHAPES) - 1)->Iterations(5)->Unit(benchmark::kMillisecond);

// The save of a note holding the keys (the text a drag's save writes): its time per rung and the
// ratio of each rung's to the one before, as above, and the writer's buffer growth.
void BM_UnknownKeysSaveLadder(benchmark::State& state) {
    std::vector<ArvolinScore> scores;
    for (long keys : RUNGS) {
        ArvolinScore score = review_prepare_score(ArvolinScore{});
        ScoreNote note;
        note.note_id = 1;
        note.end_tick = 480;
        for (long i = 0; i < keys; ++i) note.extra["k" + std::to_string(i)] = i % 10;
        score.notes.push_back(std::move(note));
        scores.push_back(std::move(score));
    }
    std::vector<std::vector<double>> times(scores.size());
    std::vector<ScoreTextGrowth> growth(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) score_json_text(scores[i], growth[i]);
    for (auto _ : state) {
        for (std::size_t i = 0; i < scores.size(); ++i) {
            const auto start = Clock::now();
            const std::string text = score_json_text(scores[i]);
            benchmark::DoNotOptimize(text.data());
            times[i].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    double worst = 0.0;
    std::string rungs;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const std::string size = std::to_string(RUNGS[i] / 1000) + "k";
        std::vector<double> sorted = times[i];
        std::sort(sorted.begin(), sorted.end());
        state.counters["ms_" + size] = bench::median_of(times[i]) * 1000.0;
        state.counters["ms_min_" + size] = sorted.front() * 1000.0;
        state.counters["ms_max_" + size] = sorted.back() * 1000.0;
        state.counters["grown_MB_" + size] = static_cast<double>(growth[i].bytes) / 1e6;
        rungs += " " + size + ": " + std::to_string(bench::median_of(times[i]) * 1000.0) + " ms";
        if (i == 0) continue;
        const double ratio = bench::median_of(times[i]) / bench::median_of(times[i - 1]);
        state.counters["ratio_" + size] = ratio;
        rungs += " (x" + std::to_string(ratio) + ")";
        worst = std::max(worst, ratio);
    }
    if (worst > MOST_RATIO) state.SkipWithError(("writing grows faster than the text:" + rungs).c_str());
}
BENCHMARK(BM_UnknownKeysSaveLadder)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    return 0;
}
