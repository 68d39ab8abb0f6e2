// Saving a configuration whose playlist entry carries many track indices (a file with tens of
// thousands of tracks): the cost must grow with the number of indices, not with its square.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "app/player/configuration.h"
#include "engine/support/recording_synth.h"

namespace {

using namespace arvolin;
namespace fs = std::filesystem;

void BM_SaveWithManyTrackIndices(benchmark::State& state) {
    const int tracks = static_cast<int>(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("arvolin-bench-config-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    testing::RecordingSynth synth;
    PlayerApplication player(synth);
    // An entry that is not on disk: the save takes its indices from the stored maps alone.
    const std::string song = (dir / "many-tracks.mid").string();
    player.midi_playlist.push_back(song);
    TrackColorMap& colors = player.track_settings.track_color_configs[normalized_track_path(song)];
    for (int index = 0; index < tracks; ++index) colors[index] = Rgb{10, 20, 30};
    const std::string config = (dir / "config.json").string();
    for (auto _ : state) {
        if (!save_configuration(player, config)) state.SkipWithError(player.status_message.c_str());
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(config));
    fs::remove_all(dir);
}
BENCHMARK(BM_SaveWithManyTrackIndices)->Arg(25'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
