// Drawing kit costs per frame: cached text and halos (hit and miss), a full-frame clear and
// upload to the streaming texture, and the text cache's memory once full.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>
#include <malloc.h>

#include <cstdlib>
#include <string>

#include "render/canvas.h"
#include "render/drawing_kit.h"

namespace {

using namespace arvolin;

const Font& font() {
    static Font f("Arial", 14, true);
    return f;
}

void BM_TextCacheHit(benchmark::State& state) {
    clear_text_cache();
    render_text_cached(font(), "Tempo 120 BPM", TEXT_COLOR);
    for (auto _ : state) {
        benchmark::DoNotOptimize(render_text_cached(font(), "Tempo 120 BPM", TEXT_COLOR));
    }
}
BENCHMARK(BM_TextCacheHit);

// A time readout that changes every frame: always a miss, with eviction once full.
void BM_TextCacheMissChangingTime(benchmark::State& state) {
    clear_text_cache();
    int frame = 0;
    for (auto _ : state) {
        const std::string text = std::to_string(frame / 600) + ":" + std::to_string(frame % 600);
        benchmark::DoNotOptimize(render_text_cached(font(), text, TEXT_COLOR));
        ++frame;
    }
}
BENCHMARK(BM_TextCacheMissChangingTime);

void BM_HaloHit(benchmark::State& state) {
    clear_neon_halo_cache();
    Picture frame(1400, 1000);
    for (auto _ : state) {
        draw_neon_halo(frame, {600, 400, 22, 180}, VELT_CYAN, 4);
    }
}
BENCHMARK(BM_HaloHit);

void BM_HaloMiss(benchmark::State& state) {
    Picture frame(1400, 1000);
    for (auto _ : state) {
        clear_neon_halo_cache();
        draw_neon_halo(frame, {600, 400, 22, 180}, VELT_CYAN, 4);
    }
}
BENCHMARK(BM_HaloMiss);

void BM_FrameClearAndUpload(benchmark::State& state) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    SDL_Init(SDL_INIT_VIDEO);
    SDL_Window* window = SDL_CreateWindow("bench", 0, 0, 1400, 1000, SDL_WINDOW_HIDDEN);
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    SDL_Texture* texture = create_frame_texture(renderer, 1400, 1000);
    Picture frame(1400, 1000);
    for (auto _ : state) {
        frame.fill(BACKGROUND_COLOR);
        benchmark::DoNotOptimize(upload_picture(frame, texture));
    }
    SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
}
BENCHMARK(BM_FrameClearAndUpload)->Unit(benchmark::kMicrosecond);

void BM_PanelShapes(benchmark::State& state) {
    Picture frame(1400, 1000);
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            frame.fill_rect({20 + 60 * i, 40, 54, 30}, BUTTON_COLOR, 5);
            frame.draw_rect({20 + 60 * i, 40, 54, 30}, BUTTON_BORDER_COLOR, 1, 5);
        }
    }
    state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_PanelShapes)->Unit(benchmark::kMicrosecond);

// The shapes of the keyboard effects and sounding bars, as one effect layer draws them, through
// Cairo (0) and through the cached coverage (1): discs, flame tongues, sparks and bar outlines.
void BM_EffectShapes(benchmark::State& state) {
    const bool previous = set_drawing_shortcuts(state.range(0) != 0);
    Picture layer(220, 200);
    const Rgba colour(21, 217, 255, 150);
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) {
            layer.fill_circle({40.5 + 30 * i, 60.5}, 6 + 2 * (i % 3), colour);
            layer.fill_polygon({{20.0 + 30 * i, 190}, {32.0 + 30 * i, 190}, {26.0 + 30 * i + i, 100}},
                               colour);
            layer.draw_line({20.0 + 30 * i, 150}, {25.0 + 30 * i, 143}, colour, 2);
            layer.draw_rect({10 + 40 * i, 5, 20, 40 + i}, TEXT_COLOR, 1, 3);
        }
    }
    set_drawing_shortcuts(previous);
    state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_EffectShapes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Heap held by a full text cache of short readouts.
void BM_TextCacheFullMemory(benchmark::State& state) {
    for (auto _ : state) {
        clear_text_cache();
        const auto before = mallinfo2().uordblks;
        for (std::size_t i = 0; i < 2 * TEXT_CACHE_MAX_ENTRIES; ++i) {
            render_text_cached(font(), "0:" + std::to_string(i) + ".5", TEXT_COLOR);
        }
        state.counters["cache_kib"] =
            static_cast<double>(mallinfo2().uordblks - before) / 1024.0;
        state.counters["entries"] = static_cast<double>(text_cache_size());
    }
}
BENCHMARK(BM_TextCacheFullMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
