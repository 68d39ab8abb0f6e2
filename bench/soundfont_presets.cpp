// Reading a SoundFont's preset list: a small file and, when installed, the 148 MB FluidR3 GM file.
// Then FluidSynth's own load (fluid_synth_sfload, what the player's reader runs) of generated
// files whose tables are as large as the player's limits allow, alone and all at once, and of
// the format's own bounds (which the limits refuse): the seconds a file at the limits may hold a
// SoundFont load up for.
#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "engine/soundfont_presets.h"
#include "engine/support/soundfont_writer.h"

namespace {

const char* const LARGE_SF2 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";  // package fluid-soundfont-gm

void read_presets(benchmark::State& state, const std::string& path) {
    if (!std::filesystem::is_regular_file(path)) {
        state.SkipWithError((path + " is not installed").c_str());
        return;
    }
    std::size_t count = 0;
    for (auto _ : state) {
        auto presets = arvolin::read_sf2_presets(path);
        count = presets.size();
        benchmark::DoNotOptimize(presets);
    }
    state.counters["presets"] = static_cast<double>(count);
    state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

void BM_ReadPresetsTimGM6mb(benchmark::State& state) { read_presets(state, ARVOLIN_TEST_SF2); }
BENCHMARK(BM_ReadPresetsTimGM6mb)->Unit(benchmark::kMicrosecond);

void BM_ReadPresetsFluidR3GM(benchmark::State& state) { read_presets(state, LARGE_SF2); }
BENCHMARK(BM_ReadPresetsFluidR3GM)->Unit(benchmark::kMicrosecond);

// Arguments: presets, preset zones, instruments, instrument zones, preset and instrument modulators.
void BM_FluidSynthLoadsAGeneratedSoundFont(benchmark::State& state) {
    const arvolin::test::SoundFontShape shape{
        static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
        static_cast<int>(state.range(3)), static_cast<int>(state.range(4)), static_cast<int>(state.range(5))};
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("arvolin-bench-shape-" + std::to_string(::getpid()) + ".sf2");
    arvolin::test::write_soundfont_with_shape(path, shape);
    const bool within = arvolin::read_sf2_catalogue(path).refusal.empty();
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setint(settings, "synth.polyphony", 1);
    for (auto _ : state) {
        fluid_synth_t* synth = new_fluid_synth(settings);
        const int id = fluid_synth_sfload(synth, path.c_str(), 0);
        if (id == FLUID_FAILED) state.SkipWithError("FluidSynth refused the file");
        state.PauseTiming();
        delete_fluid_synth(synth);
        state.ResumeTiming();
    }
    delete_fluid_settings(settings);
    state.counters["within_limits"] = within ? 1 : 0;
    state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    std::filesystem::remove(path);
}
constexpr long P = arvolin::MAX_SF2_PRESETS, PZ = arvolin::MAX_SF2_PRESET_ZONES, I = arvolin::MAX_SF2_INSTRUMENTS,
               IZ = arvolin::MAX_SF2_INSTRUMENT_ZONES, M = arvolin::MAX_SF2_MODULATORS;
BENCHMARK(BM_FluidSynthLoadsAGeneratedSoundFont)
    ->ArgNames({"presets", "pzones", "inst", "izones", "pmods", "imods"})
    ->Args({P, P, 1, 1, 0, 0})
    ->Args({1, PZ, I, I, 0, 0})
    ->Args({1, 1, I, IZ, 0, 0})
    ->Args({1, 1, 1, 1, M, M})
    ->Args({P, PZ, I, IZ, M, M})  // every limit at once
    ->Args({16512, 16512, 1, 1, 0, 0})  // the format's bounds, refused now
    ->Args({16512, 65535, 4096, 16384, 0, 0})
    ->Args({1, 16384, 16384, 16384, 0, 0})
    ->Args({1, 1, 1, 65535, 0, 0})
    ->Args({1, 1, 1, 1, 0, 65535})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
