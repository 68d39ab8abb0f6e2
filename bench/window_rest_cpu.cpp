// What the detached windows cost while nothing in them changes, and while they play: each case
// starts the real child window (our executable) on whatever video driver the environment gives
// (an X display, or SDL_VIDEODRIVER=dummy), lets it settle, then reads the child's CPU time
// (user + system, all threads) from /proc over ARVOLIN_BENCH_WINDOW_SECONDS (20 s by default).
// Counters: cpu_pct, the child's share of one core; x_cpu_pct, the X server's over the same time
// when ARVOLIN_BENCH_X_PID names it. Run with --benchmark_repetitions for medians and spread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bench_scores.h"
#include "app/live_staff/live_staff_window.h"
#include "app/track_inspector/track_inspector_hub.h"
#include "app/visualizer_settings/visualizer_settings.h"
#include "app/windows/child_process.h"
#include "app/windows/message_queue.h"
#include "render/drawing_kit.h"
#include "sheet/manager/manager_protocol.h"
#include "sheet/manager/sheet_review_window.h"
#include "sheet/score.h"
#include "story/window/story_window_proxy.h"

namespace arvolin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double window_seconds() {
    const char* value = std::getenv("ARVOLIN_BENCH_WINDOW_SECONDS");
    const double seconds = value ? std::atof(value) : 20.0;
    return seconds > 0 ? seconds : 20.0;
}

// User plus system time of a process in seconds; negative when it cannot be read.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1.0;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1.0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::set<pid_t> children_of_this_process() {
    std::set<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == getpid()) children.insert(std::stoi(name));
    }
    return children;
}

// Measures the child over the window while `tick` runs every 1/30 s (the playing cases feed it
// positions; the resting ones pass nothing).
void measure(benchmark::State& state, pid_t pid, const std::function<void(double)>& tick = {}) {
    std::this_thread::sleep_for(3s);  // start-up and the first frames
    std::optional<pid_t> x_server;
    if (const char* x = std::getenv("ARVOLIN_BENCH_X_PID"); x && *x) x_server = std::atoi(x);
    const double seconds = window_seconds();
    const double cpu0 = process_cpu_seconds(pid);
    const double x0 = x_server ? process_cpu_seconds(*x_server) : 0.0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = start;
    while (Clock::now() < end) {
        if (tick) tick(std::chrono::duration<double>(Clock::now() - start).count());
        next += 33ms;
        std::this_thread::sleep_until(std::min(next, end));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = process_cpu_seconds(pid) - cpu0;
    if (cpu0 < 0 || cpu < 0) {
        state.SkipWithError("the child's CPU time could not be read");
        return;
    }
    state.SetIterationTime(wall);
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    if (x_server) state.counters["x_cpu_pct"] = 100.0 * (process_cpu_seconds(*x_server) - x0) / wall;
}

void use_built_program() {
    set_child_executable_override(ARVOLIN_EXECUTABLE);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
}


void manager_case(benchmark::State& state, bool previewing) {
    use_built_program();
    for (auto _ : state) {
        EventQueue events("bench_manager_events");
        SheetMusicReviewWindow window(bench::two_thousand_note_project(), events);
        const pid_t pid = window.pid().value_or(0);
        if (previewing) window.send_command(preview_status_command(true, ""));
        // As the preview thread reports: 30 positions a second, a quarter note at 120 bpm each 0.5 s.
        measure(state, pid, previewing ? std::function<void(double)>([&](double t) {
            window.send_command(preview_position_command(t * 960.0));
        })
                                       : std::function<void(double)>());
        window.close(true, 5.0);
    }
}
void BM_ManagerAtRest(benchmark::State& state) { manager_case(state, false); }
void BM_ManagerPreviewPlaying(benchmark::State& state) { manager_case(state, true); }

NoteList dense_song(double seconds) {
    NoteList notes;
    for (double t = 0.0; t < seconds; t += 0.125) {
        PlayerNote note;
        note.note = 36 + static_cast<int>(t * 7) % 60;
        note.start = t;
        note.end = t + 0.3;
        note.velocity = 70 + static_cast<int>(t * 13) % 50;
        note.track_index = static_cast<int>(t) % 2;
        notes.push_back(note);
    }
    return notes;
}

void story_case(benchmark::State& state, bool playing) {
    use_built_program();
    const std::filesystem::path midi = std::filesystem::temp_directory_path() / "arvolin-bench-story.mid";
    std::ofstream(midi) << "bench song " << getpid();
    const NoteList notes = dense_song(120.0);
    for (auto _ : state) {
        const std::set<pid_t> before = children_of_this_process();
        StoryWindow window(window_icon_data(create_fallback_window_icon()));
        window.open(midi.string(), notes, 120.0);
        pid_t pid = 0;
        for (pid_t child : children_of_this_process()) {
            if (!before.count(child)) pid = child;
        }
        window.update(1.0, false);
        measure(state, pid, playing ? std::function<void(double)>([&](double t) { window.update(1.0 + t, true); })
                                    : std::function<void(double)>());
        window.close();
    }
    std::filesystem::remove(midi);
}
void BM_StoryAtRest(benchmark::State& state) { story_case(state, false); }
void BM_StoryPlaying(benchmark::State& state) { story_case(state, true); }

void BM_VisualizerSettingsAtRest(benchmark::State& state) {
    use_built_program();
    for (auto _ : state) {
        EventQueue events("bench_settings_events");
        VisualizerSettingsWindow window(VisualizerSettingsState{}, events);
        measure(state, window.pid().value_or(0));
        window.close(true);
    }
}

void staff_case(benchmark::State& state, bool playing) {
    use_built_program();
    auto notes = std::make_shared<const NoteList>(dense_song(120.0));
    for (auto _ : state) {
        EventQueue events("bench_staff_events");
        LiveGrandStaffWindow window(events);
        window.sync_session({"bench.mid", 1}, notes, {}, "bench.mid", 480);
        const auto update = [&](double t) {
            NoteList sounding;  // as the main window sends them: the notes under the playhead
            for (const PlayerNote& note : *notes) {
                if (note.start <= t && t < note.end) sounding.push_back(note);
            }
            window.update_state(t, sounding, {}, "keyboard", "expanded", true, true, true, false, 1.0);
        };
        update(0.0);
        measure(state, window.pid().value_or(0), playing ? std::function<void(double)>(update)
                                                         : std::function<void(double)>());
        window.close(true);
    }
}
void BM_LiveStaffAtRest(benchmark::State& state) { staff_case(state, false); }
void BM_LiveStaffPlaying(benchmark::State& state) { staff_case(state, true); }

void BM_TrackInspectorAtRest(benchmark::State& state) {
    use_built_program();
    TrackSummary summary;
    summary.midi_type = 1;
    summary.ticks_per_beat = 480;
    summary.duration = 120.0;
    for (int i = 0; i < 6; ++i) {
        TrackInfo track;
        track.index = i;
        track.name = "Track " + std::to_string(i + 1);
        track.channels = {i};
        track.note_count = 100 * i;
        if (i > 0) {
            track.lowest_note = 40;
            track.highest_note = 80;
        }
        summary.tracks.push_back(track);
    }
    summary.track_count = static_cast<int>(summary.tracks.size());
    for (auto _ : state) {
        EventQueue events("bench_inspector_events");
        TrackInspectorWindow window("/tmp/bench-song.mid", summary, {}, {}, events);
        measure(state, window.pid().value_or(0));
        window.close(true);
    }
}

#define WINDOW_CASE(name) BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond)
WINDOW_CASE(BM_ManagerAtRest);
WINDOW_CASE(BM_ManagerPreviewPlaying);
WINDOW_CASE(BM_StoryAtRest);
WINDOW_CASE(BM_StoryPlaying);
WINDOW_CASE(BM_VisualizerSettingsAtRest);
WINDOW_CASE(BM_LiveStaffAtRest);
WINDOW_CASE(BM_LiveStaffPlaying);
WINDOW_CASE(BM_TrackInspectorAtRest);

}  // namespace
}  // namespace arvolin

BENCHMARK_MAIN();
