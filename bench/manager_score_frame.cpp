// The Sheet Music Manager's score-tab frame (score view, inspector, navigation, status panel) with
// a 2,000-note score at 1600 x 980, drawn offscreen on one core. Reports the median and the 99th
// percentile of the frame time as counters (target: p99 under 8 ms).
#include <SDL_ttf.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench_scores.h"
#include "sheet/manager/manager_window_app.h"

namespace arvolin {
namespace {


void BM_ManagerScoreTabFrame(benchmark::State& state) {
    TTF_Init();
    {
        ManagerWindowApp app(bench::two_thousand_note_project(), [](const WindowMessage&) {});
        app.select_note(500);
        app.release_drag();
        Picture frame(1600, 980);
        std::vector<double> times;
        double tick = 0.0;
        for (auto _ : state) {
            app.view_tick = tick;
            tick = tick + 24.0 > app.max_tick ? 0.0 : tick + 24.0;  // as a running preview scrolls
            const auto start = std::chrono::steady_clock::now();
            app.frame(frame, {}, {400, 400});
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        if (!times.empty()) {
            state.counters["p50_ms"] = times[times.size() / 2];
            state.counters["p99_ms"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
        }
    }
    TTF_Quit();
}
BENCHMARK(BM_ManagerScoreTabFrame)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace arvolin

BENCHMARK_MAIN();
