// Reading a SoundFont's preset list: a small file and, when installed, the 148 MB FluidR3 GM file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "engine/soundfont_presets.h"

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

}  // namespace

BENCHMARK_MAIN();
