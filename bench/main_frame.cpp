// Cost of composing one whole main-window frame while a dense song is shown, and of uploading it.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdlib>
#include <memory>

#include "app/dialogs/dialogs.h"
#include "main_window/main_controller.h"
#include "main_window/main_frame.h"
#include "engine/synth_fluid.h"
#include "render/window_surface.h"

namespace {

using namespace arvolin;

struct Scene {
    std::unique_ptr<FluidSynthBackend> synth;
    std::unique_ptr<PlayerApplication> player;
    std::unique_ptr<DialogService> dialogs;
    std::unique_ptr<MainWindowController> controller;
    std::unique_ptr<MainWindowResources> resources;
    Picture frame{WINDOW_WIDTH, WINDOW_HEIGHT};

    Scene() {
        FluidSynthOptions options;
        options.start_audio = false;
        options.start_midi_input = false;
        synth = FluidSynthBackend::create(options);
        player = std::make_unique<PlayerApplication>(*synth);
        dialogs = make_native_dialog_service();
        controller = std::make_unique<MainWindowController>(*player, *dialogs);
        resources = std::make_unique<MainWindowResources>();
        player->load_soundfont(ARVOLIN_TEST_SF2);
        player->read_songs_in_background = false;  // set up before any frame polls the loads
        player->add_midi_files({std::string(ARVOLIN_OPENMSX_DIR) + "/boogi_marabi_redfarn.mid"});
    }
    ~Scene() {
        player->shutdown_audio();
        player.reset();
        std::lock_guard guard(SYNTH_LOCK);
        synth.reset();
    }
};

Scene& scene() {
    static Scene* instance = [] {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");  // as the window does
        SDL_Init(SDL_INIT_VIDEO);
        return new Scene();
    }();
    return *instance;
}

// Free view walking through the song: falling notes, lit keys, staff and legend every frame.
void BM_ComposeMainFrame(benchmark::State& state) {
    Scene& s = scene();
    double t = 20.0;
    // Warm the text and halo caches as the running program has them after its first seconds.
    for (int i = 0; i < 30; ++i) {
        s.player->set_free_view_time(t + i / 60.0);
        s.player->settle_view_time();
        compose_main_frame(s.frame, *s.resources, *s.player, *s.controller, s.controller->frame_inputs({700, 500}));
    }
    for (auto _ : state) {
        s.player->set_free_view_time(t);
        s.player->settle_view_time();
        const FrameInputs inputs = s.controller->frame_inputs({700, 500});
        compose_main_frame(s.frame, *s.resources, *s.player, *s.controller, inputs);
        t += 1.0 / 60.0;
        if (t > 90.0) t = 20.0;
    }
}
BENCHMARK(BM_ComposeMainFrame)->Unit(benchmark::kMillisecond);

// The same walk drawn over the last frame, as the window does: the panel area is drawn again
// only where it changed.
void BM_ComposeMainFrameKept(benchmark::State& state) {
    Scene& s = scene();
    MainFrameCache cache;
    double damaged = 0.0, rects = 0.0;
    double t = 20.0;
    for (int i = 0; i < 30; ++i) {
        s.player->set_free_view_time(t + i / 60.0);
        s.player->settle_view_time();
        compose_main_frame(s.frame, *s.resources, *s.player, *s.controller, s.controller->frame_inputs({700, 500}),
                           &cache);
    }
    for (auto _ : state) {
        s.player->set_free_view_time(t);
        s.player->settle_view_time();
        const FrameInputs inputs = s.controller->frame_inputs({700, 500});
        compose_main_frame(s.frame, *s.resources, *s.player, *s.controller, inputs, &cache);
        for (const Rect& rect : cache.damage) damaged += static_cast<double>(rect.w) * rect.h;
        rects += static_cast<double>(cache.damage.size());
        t += 1.0 / 60.0;
        if (t > 90.0) t = 20.0;
    }
    // The share of the frame drawn again and shown, and in how many rectangles.
    const double frames = static_cast<double>(state.iterations());
    state.counters["damaged_pct"] = 100.0 * damaged / (frames * WINDOW_WIDTH * WINDOW_HEIGHT);
    state.counters["damage_rects"] = rects / frames;
}
BENCHMARK(BM_ComposeMainFrameKept)->Unit(benchmark::kMillisecond);
// The window's whole frame step while a song plays: the frame drawn over the last one and shown,
// whole (arg 0) or only its changed rectangles (arg 1), into a real window. Under an X server
// (SDL_VIDEODRIVER=x11) the CPU column is the main thread's share of the showing as well.
void BM_ComposeAndShowMainFrame(benchmark::State& state) {
    Scene& s = scene();
    SDL_Window* window = SDL_CreateWindow("main frame bench", 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT, SDL_WINDOW_SHOWN);
    if (window == nullptr) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    {
        WindowFrame window_frame(window, WINDOW_WIDTH, WINDOW_HEIGHT);
        MainFrameCache cache;
        const bool parts = state.range(0) == 1;
        bool shown_whole = false;
        double t = 20.0;
        auto step = [&] {
            s.player->set_free_view_time(t);
            s.player->settle_view_time();
            Picture& frame = window_frame.begin();
            if (!window_frame.kept()) cache.invalidate();
            compose_main_frame(frame, *s.resources, *s.player, *s.controller, s.controller->frame_inputs({700, 500}),
                               &cache);
            if (parts && shown_whole) {
                window_frame.present(cache.damage);
            } else {
                shown_whole = window_frame.present();
            }
            t += 1.0 / 60.0;
            if (t > 90.0) t = 20.0;
        };
        for (int i = 0; i < 30; ++i) step();
        for (auto _ : state) step();
    }
    SDL_DestroyWindow(window);
}
BENCHMARK(BM_ComposeAndShowMainFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A fixed count for instruction counts under callgrind (divide the total by 120).
BENCHMARK(BM_ComposeMainFrame)->Name("BM_ComposeMainFrame/fixed")->Iterations(120)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
