// The main window's frames while the Sheet Music Manager hands it a 100,000-note score: an
// "Apply & Load" (the message with its score copy, then the regenerated MIDI file loaded) and a
// "preview_play". A stand-in window (this program started as the manager's child) sends each
// message as the real window does, and the main loop runs as the program's does: the manager's
// steps, the frame steps and a whole frame composed, paced at 60 frames a second. Reported per
// run of N messages: the longest frame (median, min, max over the messages) and how long after
// the send the work was done; and, for scale, the longest of as many frames with no message.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dialogs/dialogs.h"
#include "app/windows/child_argument.h"
#include "app/windows/child_process.h"
#include "bench_figures.h"
#include "app/windows/detached_window.h"
#include "bench_scores.h"
#include "engine/synth_fluid.h"
#include "main_window/main_controller.h"
#include "main_window/main_frame.h"
#include "process/own_executable.h"
#include "sheet/manager/manager_protocol.h"
#include "sheet/manager/sheet_review_hub.h"
#include "sheet/score_midi.h"

namespace {

using namespace arvolin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* STANDIN_KIND = "bench-manager-standin";
constexpr int NOTES = 100000;

// Two staves of eighth-note dyads: a dense piece of 100,000 notes.
ArvolinScore dense_score() {
    ArvolinScore score;
    score.notes.reserve(NOTES);
    for (int i = 0; i < NOTES; ++i) {
        ScoreNote note;
        note.note_id = i + 1;
        note.staff = 1 + (i / 2) % 2;
        note.note = note.staff == 1 ? 60 + (i * 5) % 19 : 36 + (i * 7) % 17;
        note.start_tick = (i / 4) * 240;
        note.end_tick = note.start_tick + 240;
        note.notated_type = "eighth";
        score.notes.push_back(note);
    }
    return review_prepare_score(score);
}

// The stand-in window: on "send_apply" {midi} it sends "apply" with the score's copy, on
// "send_preview" a "preview_play" of the score, as the window's buttons do.
int run_standin() {
    ChildWindowLink link = ChildWindowLink::connect("ArvolinBenchMgr");
    link.read_startup();
    const ArvolinScore score = dense_score();
    FramePacer pacer(60.0);
    bool running = true;
    while (running && !link.broken()) {
        link.drain_commands([&](const WindowMessage& command) {
            const std::string type = command.type();
            if (MANAGER_MESSAGES.kind(type) == ManagerMessage::close) {
                running = false;
                return false;
            }
            if (type == "send_apply") {
                link.send(apply_event(command.get_string("midi"), command.get_string("score"), "", NOTES, score));
            } else if (type == "send_preview") {
                link.send(preview_play_event(score, 0));
            }
            return true;
        });
        pacer.wait_next_frame();
    }
    link.send(closed_event());
    link.finish();
    return 0;
}

struct Scene {
    std::unique_ptr<FluidSynthBackend> synth;
    std::unique_ptr<PlayerApplication> player;
    std::unique_ptr<DialogService> dialogs;
    std::unique_ptr<WindowEventQueues> queues;
    std::unique_ptr<SheetMusicReviewHub> hub;
    std::unique_ptr<MainWindowController> controller;
    std::unique_ptr<MainWindowResources> resources;
    MainFrameCache cache;
    Picture frame{WINDOW_WIDTH, WINDOW_HEIGHT};
    std::string small_song;
    std::string midi;
    std::string score_file;

    Scene() {
        const fs::path folder = bench::bench_folder("arvolin-bench-apply-");
        const ArvolinScore score = dense_score();
        midi = (folder / "Dense.mid").string();
        score_file = (folder / "Dense.arvolin-score.json").string();
        write_arvolin_score_midi(score, midi);
        save_arvolin_score(score, score_file);
        small_song = std::string(ARVOLIN_OPENMSX_DIR) + "/boogi_marabi_redfarn.mid";

        FluidSynthOptions options;
        options.start_audio = false;
        options.start_midi_input = false;
        synth = FluidSynthBackend::create(options);
        player = std::make_unique<PlayerApplication>(*synth);
        dialogs = make_native_dialog_service();
        queues = std::make_unique<WindowEventQueues>();
        SheetReviewHubOptions hub_options;
        hub_options.window = {STANDIN_KIND, "ArvolinBenchMgr", own_executable_path()};
        hub = std::make_unique<SheetMusicReviewHub>(*player, *queues, *dialogs, hub_options);
        MainWindowHooks hooks;
        hooks.open_sheet_music_editor = [this] { hub->open_sheet_music_review(); };
        hooks.sheet_music_manager_alive = [this] { return hub->alive(); };
        controller = std::make_unique<MainWindowController>(*player, *dialogs, std::move(hooks));
        resources = std::make_unique<MainWindowResources>();
        player->load_soundfont(ARVOLIN_TEST_SF2);
        hub->open_sheet_music_review();
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!hub->alive() && Clock::now() < deadline) {
            hub->process_sheet_review_events();
            player->poll_background_loads();  // the library read that opens the window is one of them
            hub->poll_sheet_import();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!hub->alive()) {
            std::fprintf(stderr, "The manager stand-in never started: %s\n", player->status_message.c_str());
            std::abort();
        }
    }
    ~Scene() {
        hub->shutdown();
        queues->close_all();
        hub.reset();
        player->shutdown_audio();
        player.reset();
        std::lock_guard guard(SYNTH_LOCK);
        synth.reset();
    }

    // A small song is current, as when the user works on a sheet beside it, and shown for a
    // moment (the first frames of a song fill the drawing caches).
    void start_over() {
        hub->preview_player().stop(true);
        player->clear_playlist();
        player->read_songs_in_background = false;  // set up before any frame polls the loads
        player->add_midi_files({small_song});
        for (int i = 0; i < 10; ++i) main_frame();
    }

    // One frame of the main loop's work; its length in milliseconds.
    double main_frame() {
        const Clock::time_point start = Clock::now();
        hub->process_sheet_review_events();
        player->poll_background_loads();
        hub->poll_sheet_import();
        player->update_preroll();
        player->settle_view_time();
        compose_main_frame(frame, *resources, *player, *controller, controller->frame_inputs({700, 500}), &cache);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    struct Run {
        double longest_ms = 0.0;
        double done_ms = 0.0;
    };
    // Frames at 60 a second from the send until `done` holds, and ten frames more.
    template <typename Done>
    Run frames_until(Done done) {
        Run run;
        const Clock::time_point sent = Clock::now();
        Clock::time_point next = sent;
        int after = -1;
        while (after < 10 && Clock::now() - sent < std::chrono::seconds(120)) {
            run.longest_ms = std::max(run.longest_ms, main_frame());
            if (after < 0 && done()) {
                run.done_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                after = 0;
            }
            if (after >= 0) ++after;
            next += std::chrono::microseconds(1'000'000 / 60);
            std::this_thread::sleep_until(std::max(next, Clock::now()));
        }
        return run;
    }
};

Scene& scene() {
    static Scene* instance = [] {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        SDL_Init(SDL_INIT_VIDEO);
        return new Scene();
    }();
    return *instance;
}

void report(benchmark::State& state, const std::vector<Scene::Run>& runs) {
    std::vector<double> longest;
    std::vector<double> done;
    for (const Scene::Run& run : runs) {
        longest.push_back(run.longest_ms);
        done.push_back(run.done_ms);
    }
    bench::report_longest_frames(state, longest);
    state.counters["done_after_ms_median"] = bench::median_of(done);
}

void BM_ApplyAndLoad100k(benchmark::State& state) {
    Scene& s = scene();
    std::vector<Scene::Run> runs;
    for (auto _ : state) {
        s.start_over();
        s.hub->window()->send_command(WindowMessage("send_apply", {{"midi", s.midi}, {"score", s.score_file}}));
        runs.push_back(s.frames_until([&] {
            return s.player->status_message.rfind("Reviewed sheet applied", 0) == 0 ||
                   s.player->status_message.rfind("Could not load MIDI", 0) == 0;
        }));
        if (s.player->status_message.rfind("Reviewed sheet applied", 0) != 0) {
            state.SkipWithError(s.player->status_message.c_str());
            return;
        }
    }
    report(state, runs);
}
BENCHMARK(BM_ApplyAndLoad100k)->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_PreviewPlay100k(benchmark::State& state) {
    Scene& s = scene();
    std::vector<Scene::Run> runs;
    for (auto _ : state) {
        s.start_over();
        s.hub->window()->send_command(WindowMessage("send_preview"));
        runs.push_back(s.frames_until([&] { return s.hub->preview_player().has_thread(); }));
    }
    s.hub->preview_player().stop(true);
    report(state, runs);
}
BENCHMARK(BM_PreviewPlay100k)->Iterations(7)->Unit(benchmark::kMillisecond);

// The same frames with no message under way: how long frames take on this machine anyway.
void BM_NoMessage(benchmark::State& state) {
    Scene& s = scene();
    std::vector<Scene::Run> runs;
    for (auto _ : state) {
        s.start_over();
        int frames = 0;
        runs.push_back(s.frames_until([&] { return ++frames >= 180; }));
    }
    report(state, runs);
}
BENCHMARK(BM_NoMessage)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    own_executable_path();
    if (argc >= 3 && std::string_view(argv[1]) == CHILD_ARGUMENT && std::string_view(argv[2]) == STANDIN_KIND) {
        return run_standin();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
