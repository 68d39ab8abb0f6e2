// Loading into the player: a 100,000-note MIDI file (read, settings, index, scheduler, presets)
// and the TimGM6mb SoundFont through the real synthesizer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "app/player/player_application.h"
#include "engine/support/midi_writer.h"
#include "engine/synth_fluid.h"

namespace {

using namespace arvolin;
namespace fs = std::filesystem;
namespace mw = arvolin::test;

// Eight tracks of 12,500 notes each: chords of four every 60 ticks.
fs::path dense_song() {
    // The static's initialiser runs once, on the first call; later calls only return the path.
    static const fs::path path = [] {
        std::vector<mw::MidiWriterTrack> tracks;
        for (int t = 0; t < 8; ++t) {
            mw::MidiWriterTrack track{mw::track_name(0, "Part " + std::to_string(t)),
                                      mw::program_change(0, t, t * 8)};
            for (int chord = 0; chord < 3125; ++chord) {
                for (int k = 0; k < 4; ++k) track.push_back(mw::note_on(0, t, 36 + t * 6 + k * 3, 90));
                // Only the first note-off of a chord carries the 60-tick delta. The other three
                // have delta 0, so the four keys end on one tick and the next chord starts there:
                // 3125 chords x 60 make 187,500 ticks a track.
                for (int k = 0; k < 4; ++k) track.push_back(mw::note_off(k == 0 ? 60 : 0, t, 36 + t * 6 + k * 3));
            }
            tracks.push_back(track);
        }
        const auto bytes = mw::build_midi_file(1, 480, tracks);
        const fs::path file = fs::temp_directory_path() / "arvolin-bench-100k.mid";
        // The unnamed stream closes at the end of this statement, so the bytes are written out
        // before a caller gets the path.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }();
    return path;
}

std::unique_ptr<FluidSynthBackend> offline_synth() {
    FluidSynthOptions options;
    options.start_audio = false;
    options.start_midi_input = false;
    return FluidSynthBackend::create(options);
}

void BM_LoadMidi100k(benchmark::State& state) {
    auto synth = offline_synth();
    {
        // The player is built on the synthesizer, so this inner scope ends it before the
        // synthesizer goes.
        PlayerApplication player(*synth);
        player.load_soundfont(ARVOLIN_TEST_SF2);
        const std::string song = dense_song().string();
        for (auto _ : state) {
            if (!player.load_midi(song)) state.SkipWithError(player.status_message.c_str());
        }
        state.counters["notes"] = static_cast<double>(player.notes->size());
        player.shutdown_audio();
    }
    // The explicit reset keeps the destruction under the lock: the guard, declared later, would be
    // released before synth's own destructor ran.
    std::lock_guard guard(SYNTH_LOCK);
    synth.reset();
}
BENCHMARK(BM_LoadMidi100k)->Unit(benchmark::kMillisecond);

void BM_LoadSoundFont(benchmark::State& state) {
    for (auto _ : state) {
        // Set-up and teardown run with the clock paused, so the SoundFont load alone is timed.
        // Each pass makes a new pair, so no load meets a font left by the pass before.
        state.PauseTiming();
        auto synth = offline_synth();
        auto player = std::make_unique<PlayerApplication>(*synth);
        state.ResumeTiming();
        if (!player->load_soundfont(ARVOLIN_TEST_SF2)) state.SkipWithError(player->status_message.c_str());
        state.PauseTiming();
        player.reset();
        {
            std::lock_guard guard(SYNTH_LOCK);
            synth.reset();
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoadSoundFont)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
