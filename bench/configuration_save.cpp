// Saving a configuration whose playlist entry carries many track indices (a file with tens of
// thousands of tracks): the cost must grow with the number of indices, not with its square. And
// a long playlist of real songs on disk: the save's whole cost, the size it writes, and whether
// the file it wrote loads again.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/player/configuration.h"
#include "engine/support/midi_writer.h"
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

// A playlist of `entries` files of one three-track song (hard links), the first loaded.
struct LongPlaylist {
    explicit LongPlaylist(int entries) {
        namespace mw = arvolin::test;
        mw::MidiWriterTrack right{mw::track_name(0, "Right"), mw::note_on(0, 0, 72), mw::note_off(480, 0, 72)};
        mw::MidiWriterTrack left{mw::track_name(0, "Left"), mw::program_change(0, 1, 40), mw::note_on(0, 1, 48),
                                 mw::note_off(480, 1, 48)};
        mw::MidiWriterTrack empty{mw::track_name(0, "Empty")};
        fs::create_directories(dir / "songs");
        const fs::path first = dir / "songs" / "song-0.mid";
        mw::write_bytes(first, mw::build_midi_file(1, 480, {right, left, empty}));
        std::vector<std::string> songs{first.string()};
        fs::path source = first;
        for (int i = 1; i < entries; ++i) {
            const fs::path name = dir / "songs" / ("song-" + std::to_string(i) + ".mid");
            // A file system allows some 65,000 links of one file: a fresh copy every 50,000.
            if (i % 50'000 == 0) {
                fs::copy_file(first, name);
                source = name;
            } else {
                fs::create_hard_link(source, name);
            }
            songs.push_back(name.string());
        }
        player.load_soundfont(ARVOLIN_TEST_SF2);
        player.read_songs_in_background = false;  // set up before any frame polls the loads
        player.add_midi_files({first.string()});
        player.midi_playlist = songs;  // as add_midi_files leaves them, without its duplicate search
    }
    ~LongPlaylist() { fs::remove_all(dir); }
    fs::path dir = fs::temp_directory_path() / ("arvolin-bench-playlist-" + std::to_string(::getpid()));
    testing::RecordingSynth synth;
    PlayerApplication player{synth};
    std::string config = (dir / "config.json").string();
};

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The save as a whole, all of it on the calling thread.
void BM_SaveLongPlaylist(benchmark::State& state) {
    LongPlaylist scene(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!save_configuration(scene.player, scene.config)) state.SkipWithError(scene.player.status_message.c_str());
    }
    state.counters["MB"] = static_cast<double>(fs::file_size(scene.config)) / (1024.0 * 1024.0);
    PlayerApplication again(scene.synth);
    state.counters["loads"] = load_configuration(again, scene.config) ? 1 : 0;
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_SaveLongPlaylist)->Arg(10'000)->Arg(80'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The save as the main window runs it: the time is what the main thread spends (the call that
// starts it and the frame polls until it is done); "until_saved_ms" is the wall time to the end.
void BM_SaveLongPlaylistMainThread(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    LongPlaylist scene(static_cast<int>(state.range(0)));
    // Every entry holds its settings, as after a configuration load: the main thread copies them.
    save_configuration(scene.player, scene.config);
    double until_saved = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        begin_save_configuration(scene.player, scene.config);
        Clock::duration main_thread = Clock::now() - start;
        while (scene.player.loading(LoadLane::configuration_save)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(16));  // a frame
            const auto poll = Clock::now();
            scene.player.poll_background_loads();
            main_thread += Clock::now() - poll;
        }
        until_saved += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(std::chrono::duration<double>(main_thread).count());
        if (scene.player.status_message.rfind("Configuration saved", 0) != 0) {
            state.SkipWithError(scene.player.status_message.c_str());
        }
    }
    state.counters["until_saved_ms"] = until_saved / static_cast<double>(state.iterations());
    state.counters["MB"] = static_cast<double>(fs::file_size(scene.config)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SaveLongPlaylistMainThread)
    ->Arg(10'000)
    ->Arg(80'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
