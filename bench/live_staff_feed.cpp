// The main window's cost of feeding a detached Live Grand Staff window that follows a dense song:
// one call per frame at 60 frames a second (the view state goes out every second frame), the
// main loop's cost on the frame after a load, and how long the sender thread then needs. A real window child runs under SDL's dummy
// video driver and reads what is sent.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "app/windows/child_process.h"
#include "app/live_staff/live_staff_window.h"
#include "app/player/player_application.h"
#include "engine/support/midi_writer.h"
#include "engine/support/recording_synth.h"
#include "process/own_executable.h"

namespace arvolin {
namespace {

namespace mw = arvolin::test;
namespace fs = std::filesystem;

struct Fixture {
    mw::TempDir dir;
    arvolin::testing::RecordingSynth synth;
    WindowEventQueues queues;
    double now = 1000.0;
    std::unique_ptr<PlayerApplication> player;
    std::unique_ptr<LiveGrandStaffHub> hub;
    std::vector<NoteList> frames;  // the notes sounding at each of 600 frames

    Fixture() {
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        set_child_executable_override((fs::path(own_executable_path()).parent_path().parent_path() / "arvolin").string());
        player = std::make_unique<PlayerApplication>(synth);
        const fs::path song = dir.file("dense.mid");
        mw::write_bytes(song, mw::dense_chord_song(600));  // 10 minutes, 153,600 notes
        player->load_soundfont(ARVOLIN_TEST_SF2);
        player->read_songs_in_background = false;  // set up before any frame polls the loads
        player->add_midi_files({song.string()});
        hub = std::make_unique<LiveGrandStaffHub>(*player, queues, [this] { return now; });
        hub->open_live_grand_staff_window();
        player->staff_mode = "score";
        for (int f = 0; f < 600; ++f) {
            NoteList sounding;
            for (const RuntimeEntry& entry : player->track_runtime->active_entries_at(60.0 + f / 60.0)) {
                sounding.push_back((*player->track_runtime->notes())[entry.id]);
            }
            frames.push_back(std::move(sounding));
        }
        while (!hub->alive()) {}
        hub->feed_frame({});  // the song goes once
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_FeedFramePerFrameAt60Fps(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t frame = 0;
    for (auto _ : state) {
        f.now += 0.016667;
        f.player->visual_time = 60.0 + static_cast<double>(frame % 600) / 60.0;
        f.hub->feed_frame(f.frames[frame % 600]);
        ++frame;
    }
    state.counters["notes"] = static_cast<double>(f.player->notes->size());
    state.counters["sounding"] = static_cast<double>(f.frames[0].size());
}
BENCHMARK(BM_FeedFramePerFrameAt60Fps)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// The main loop's cost on the frame after a load: the song is handed to the window's sender
// thread, which builds and encodes it meanwhile (waited for between iterations, untimed).
void BM_FeedFrameAfterANewLoad(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        ++f.player->song_load_serial;  // as a reload does: the whole song goes again
        f.now += 0.016667;
        f.hub->feed_frame(f.frames[0]);
        state.PauseTiming();
        f.hub->staff_window()->wait_until_sent(std::chrono::seconds(30));
        state.ResumeTiming();
    }
    state.counters["notes"] = static_cast<double>(f.player->notes->size());
}
BENCHMARK(BM_FeedFrameAfterANewLoad)->Iterations(100)->Unit(benchmark::kMicrosecond);

// How long the sender thread takes from that hand-over until the song is on the queue.
void BM_SongOnTheQueueAfterANewLoad(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        ++f.player->song_load_serial;
        f.now += 0.016667;
        f.hub->feed_frame(f.frames[0]);
        f.hub->staff_window()->wait_until_sent(std::chrono::seconds(30));
    }
}
BENCHMARK(BM_SongOnTheQueueAfterANewLoad)->Iterations(20)->Unit(benchmark::kMillisecond);

// The parts of that cost: building the message, and encoding it as the queue does.
void BM_SongMessageBuildOnly(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(notes_to_message(*f.player->notes));
}
BENCHMARK(BM_SongMessageBuildOnly)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_SongMessageEncodeOnly(benchmark::State& state) {
    Fixture& f = fixture();
    const WindowMessage session("session", {{"notes", notes_to_message(*f.player->notes)}});
    for (auto _ : state) benchmark::DoNotOptimize(encode_window_message(session));
}
BENCHMARK(BM_SongMessageEncodeOnly)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace arvolin

BENCHMARK_MAIN();
