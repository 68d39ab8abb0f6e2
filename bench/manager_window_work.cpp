// The Sheet Music Manager window's own frames while it takes a 100,000-entry library (a refresh)
// and while it opens a 100,000-note project: the real window (this build's executable, drawing
// off-screen) gets the commands the main window sends, and its frame log gives the longest
// frame it drew from the command until the window showed the result. Each iteration sends the
// other of two libraries (or projects), so every one replaces what the window holds.
// Reported: "longest_frame_ms" (median over the iterations) with its smallest and largest, the
// window thread's own CPU time in the frame of the largest ("longest_frame_cpu_ms": a frame much
// longer than its CPU time waited for the machine, not for its work), "frames" drawn meanwhile
// (median) and "ready_s" until the result showed (median).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_scores.h"

#include "app/windows/child_process.h"
#include "sheet/manager/manager_protocol.h"
#include "sheet/manager/sheet_review_window.h"
#include "sheet/score.h"

namespace fs = std::filesystem;
using namespace arvolin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int LIBRARY_ENTRIES = 100000;  // and one fewer in the other library, so that a report tells them apart
constexpr int PROJECT_NOTES = 100000;

fs::path folder() { return bench::bench_folder("arvolin_bench_manager_"); }

std::vector<SheetLibraryEntry> library(int variant) {
    std::vector<SheetLibraryEntry> entries;
    for (int i = 0; i < LIBRARY_ENTRIES - variant; ++i) {
        const std::string dir = "/music/Arvolin Imports/Piece_" + std::to_string(variant) + "_" + std::to_string(i);
        entries.push_back({dir + "/Piece.arvolin-sheet.json", dir, dir + "/Piece.pdf", dir + "/Piece.musicxml",
                           dir + "/Piece.edited.arvolin-score.json", dir + "/Piece.mid", 120 + i % 50, 2,
                           1.7e9 + i});
    }
    return entries;
}

// A project of beamed eighths; the variant names its files.
SheetImportResult project(int variant) {
    ArvolinScore score = bench::beamed_eighths(PROJECT_NOTES);
    SheetImportResult result;
    const fs::path dir = folder() / ("project" + std::to_string(variant));
    result.source = (dir / "Long.musicxml").string();
    result.midi = (dir / "Long.mid").string();
    result.score = (dir / "Long.edited.arvolin-score.json").string();
    result.original_score = (dir / "Long.original.arvolin-score.json").string();
    result.manifest = (dir / "Long.arvolin-sheet.json").string();
    result.project_dir = dir.string();
    result.note_count = PROJECT_NOTES;
    result.track_count = 0;
    result.score_data = score;
    result.original_score_data = std::move(score);
    result.reused = true;
    return result;
}

// The window and the reading of its frame log.
struct Window {
    fs::path log = folder() / "frames.log";
    EventQueue events{"bench_manager_events"};
    std::optional<SheetMusicReviewWindow> window;

    Window() {
        set_child_executable_override(ARVOLIN_EXECUTABLE);
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        ::setenv("ARVOLIN_WINDOW_TEST_HOOKS", "1", 1);
        ::setenv("ARVOLIN_MANAGER_FRAME_LOG", log.c_str(), 1);
        window.emplace(ManagerStartup{}, events);
        report_when([](const WindowMessage&) { return true; });
    }
    ~Window() { window->close(true, 10.0); }

    std::optional<WindowMessage> report_when(const std::function<bool(const WindowMessage&)>& ready) {
        const auto limit = Clock::now() + std::chrono::minutes(10);
        while (Clock::now() < limit) {
            window->send_command(WindowMessage("test_report"));
            for (auto event = events.get(std::chrono::seconds(60)); event; event = events.get(std::chrono::milliseconds(0))) {
                if (event->message.type() == "test_report" && ready(event->message)) return event->message;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    std::uintmax_t log_size() const {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(log, error);
        return error ? 0 : size;
    }
    // The frames logged after `from` bytes: their work times and CPU times in milliseconds.
    std::vector<std::pair<double, double>> frames_since(std::uintmax_t from) const {
        std::ifstream in(log);
        in.seekg(static_cast<std::streamoff>(from));
        std::vector<std::pair<double, double>> frames;
        std::string word;
        double ms = 0.0;
        double cpu = 0.0;
        while (in >> word >> ms >> word >> cpu) frames.emplace_back(ms, cpu);
        return frames;
    }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Sends each iteration's command and waits until the window shows its result.
void run(benchmark::State& state, const std::function<WindowMessage(int)>& command,
         const std::function<bool(const WindowMessage&, int)>& shown) {
    Window w;
    std::vector<double> longest;
    double worst = 0.0;
    double worst_cpu = 0.0;
    std::vector<double> frames;
    std::vector<double> ready;
    int variant = 0;
    for (auto _ : state) {
        state.PauseTiming();
        WindowMessage message = command(variant);
        state.ResumeTiming();
        const std::uintmax_t from = w.log_size();
        const auto start = Clock::now();
        w.window->send_command(message);
        if (!w.report_when([&](const WindowMessage& r) { return shown(r, variant); })) {
            state.SkipWithError("the window never showed the result");
            return;
        }
        ready.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // Reports until the log grows: the frame that showed the result (it may still be under way
        // when its answer comes) has been logged by then.
        const std::uintmax_t shown_at = w.log_size();
        w.report_when([&](const WindowMessage&) { return w.log_size() > shown_at; });
        const std::vector<std::pair<double, double>> drawn = w.frames_since(from);
        const auto frame = std::max_element(drawn.begin(), drawn.end());
        longest.push_back(frame == drawn.end() ? 0.0 : frame->first);
        if (frame != drawn.end() && frame->first > worst) std::tie(worst, worst_cpu) = *frame;
        frames.push_back(static_cast<double>(drawn.size()));
        variant = 1 - variant;
    }
    state.counters["longest_frame_ms"] = median(longest);
    state.counters["longest_frame_min_ms"] = *std::min_element(longest.begin(), longest.end());
    state.counters["longest_frame_max_ms"] = *std::max_element(longest.begin(), longest.end());
    state.counters["longest_frame_cpu_ms"] = worst_cpu;
    state.counters["frames"] = median(frames);
    state.counters["ready_s"] = median(ready);
}

void BM_ManagerRefreshesA100000EntryLibrary(benchmark::State& state) {
    run(state, [](int variant) { return library_entries_command(library(variant)); },
        [](const WindowMessage& report, int variant) {
            return report.get_int("library_count") == LIBRARY_ENTRIES - variant && !report.get_bool("waiting", false);
        });
}

void BM_ManagerOpensA100000NoteProject(benchmark::State& state) {
    run(state, [](int variant) { return load_project_command(project(variant), std::nullopt, ""); },
        [](const WindowMessage& report, int variant) {
            return report.get_string("source_filename") ==
                       (folder() / ("project" + std::to_string(variant)) / "Long.musicxml").string() &&
                   report.get_int("note_count") == PROJECT_NOTES && !report.get_bool("waiting", false);
        });
}

}  // namespace

BENCHMARK(BM_ManagerRefreshesA100000EntryLibrary)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManagerOpensA100000NoteProject)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    return 0;
}
