// The Visual Story window's frame at 1400 x 870 in procedural mode while a dense real song plays
// (openmsx "tttheme2.mid"), the whole frame as the window's loop runs it (commands, drain, drawing,
// showing) under SDL's dummy video driver; and the main loop's per-frame cost of the story proxy
// (alive check and the throttled state) with a live stand-in child. Reports mean and p99.
// ARVOLIN_BENCH_FRAMES shortens the frame run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "app/windows/child_process.h"
#include "engine/midi_reader.h"
#include "engine/track_guidance.h"
#include "render/drawing_kit.h"
#include "story/window/story_window_app.h"
#include "story/window/story_window_proxy.h"

namespace arvolin {
namespace {

const std::string SONG = std::string(ARVOLIN_OPENMSX_DIR) + "/tttheme2.mid";

void report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    double sum = 0.0;
    for (double v : ms) sum += v;
    state.counters["mean_ms"] = sum / ms.size();
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.99))];
    state.counters["max_ms"] = ms.back();
}

void BM_StoryWindowProceduralFrame(benchmark::State& state) {
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    const ParsedMidi parsed = parse_midi(SONG);
    std::deque<WindowMessage> commands{story_load_message(SONG, parsed.notes, parsed.length)};
    StoryWindowOptions options;
    options.story_root = std::filesystem::temp_directory_path() / "arvolin-bench-stories";
    options.system_credentials = false;
    options.ffmpeg = "";
    StoryWindowApp app(
        [&]() -> std::optional<WindowMessage> {
            if (commands.empty()) return std::nullopt;
            WindowMessage next = commands.front();
            commands.pop_front();
            return next;
        },
        window_icon_data(create_fallback_window_icon()), std::move(options));
    app.run_frame();  // the load
    int frames = 900;
    if (const char* text = std::getenv("ARVOLIN_BENCH_FRAMES")) frames = std::clamp(std::atoi(text), 1, 100000);
    std::vector<double> ms;
    for (auto _ : state) {
        ms.clear();
        for (int i = 0; i < frames; ++i) {
            // The player sends about three positions per story frame at most ten a second.
            if (i % 3 == 0) {
                commands.push_back(WindowMessage("state", {{"position", 20.0 + i / 30.0}, {"playing", true}, {"activity", 0.8}}));
            }
            const auto start = std::chrono::steady_clock::now();
            app.run_frame();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    report(state, ms);
}
BENCHMARK(BM_StoryWindowProceduralFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

// A child that reads its command pipe until it ends.
StoryChildLaunch reading_child() {
    MessagePipe pipe = make_message_pipe();
    StoryChildLaunch launch;
    launch.commands = std::make_unique<MessageSender>(std::move(pipe.write_end));
    ChildSpawnRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"-c", "exec cat <&3 >/dev/null"};
    request.descriptors = {{pipe.read_end.get(), 3}};
    launch.process = ChildProcess::spawn(request);
    return launch;
}

void BM_MainLoopStoryUpdate(benchmark::State& state) {
    double now = 0.0;
    StoryWindow story(window_icon_data(create_fallback_window_icon()), reading_child, [&] { return now; });
    const ParsedMidi parsed = parse_midi(SONG);
    story.open(SONG, parsed.notes, parsed.length);
    std::vector<double> us;
    for (auto _ : state) {
        now += 1.0 / 60.0;  // one main-window frame
        const auto start = std::chrono::steady_clock::now();
        if (story.is_alive()) story.update(now, true, 0.5);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, static_cast<std::size_t>(us.size() * 0.99))];
    }
    story.close();
}
BENCHMARK(BM_MainLoopStoryUpdate)->Iterations(6000);

}  // namespace
}  // namespace arvolin

BENCHMARK_MAIN();
