// The Sheet Music Manager window's own frames while it takes a 100,000-entry library (a refresh)
// and while it opens a 100,000-note project: the real window (this build's executable, drawing
// off-screen) gets the commands the main window sends, and its frame log gives the longest
// frame it drew from the command until the window showed the result. Each iteration sends the
// other of two libraries (or projects), so every one replaces what the window holds.
// Then the window's own work on its 100,000-note project: "Preview" (the score encoded for the
// message) and "Apply & Load Arvolin" (the score and MIDI file written, the score encoded), each
// from the click until its event arrives; a note dragged in a small project whose other note
// holds 1,000,000 unknown keys, from the release until the save is reported; "Reset All OMR
// Edits" on the 100,000-note project, until its save is reported; and, beside them, the
// same window taking a one-line status (the window at rest but for one change).
// Reported: "longest_frame_ms" (median over the iterations) with its smallest and largest, the
// window thread's own CPU time in the frame of the largest ("longest_frame_cpu_ms": a frame much
// longer than its CPU time waited for the machine, not for its work), "frames" drawn meanwhile
// (median) and "ready_s" until the result showed (median).
// A window whose process ends is noticed at once: its benchmark stops with an error and the
// program exits with 1.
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

#include "bench_figures.h"
#include "bench_scores.h"

#include "app/windows/child_process.h"
#include "render/canvas.h"
#include "sheet/manager/manager_protocol.h"
#include "sheet/manager/review_score_view.h"
#include "sheet/manager/sheet_review_window.h"
#include "sheet/score.h"

namespace fs = std::filesystem;
using namespace arvolin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int LIBRARY_ENTRIES = 100000;  // and one fewer in the other library, so that a report tells them apart
constexpr int PROJECT_NOTES = 100000;
constexpr int UNKNOWN_KEYS = 1000000;

fs::path folder() { return bench::bench_folder("arvolin_bench_manager_"); }

bool any_failed = false;  // a benchmark stopped with an error: the program fails

// Stops the benchmark with `why`; the caller leaves its loop.
void fail(benchmark::State& state, const char* why) {
    any_failed = true;
    state.SkipWithError(why);
}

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

// The window and the reading of its frame log. Every wait ends as soon as the window's process
// has ended (`died`).
struct Window {
    fs::path log = folder() / "frames.log";
    EventQueue events{"bench_manager_events"};
    std::optional<SheetMusicReviewWindow> window;
    bool died = false;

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

    // The next event, waiting up to a minute for it while the process runs.
    std::optional<WindowMessage> next_event() {
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (!died && Clock::now() < limit) {
            if (auto event = events.get(std::chrono::milliseconds(100))) return std::move(event->message);
            died = !window->is_alive();
        }
        return waiting_event();  // what the window sent before it ended is still read
    }
    std::optional<WindowMessage> waiting_event() {
        if (auto event = events.get(std::chrono::milliseconds(0))) return std::move(event->message);
        return std::nullopt;
    }
    std::optional<WindowMessage> report_when(const std::function<bool(const WindowMessage&)>& ready) {
        const auto limit = Clock::now() + std::chrono::minutes(10);
        while (!died && Clock::now() < limit) {
            if (!window->send_command(WindowMessage("test_report"))) {
                died = !window->is_alive();
                continue;
            }
            for (auto event = next_event(); event; event = waiting_event()) {
                if (event->type() == "test_report" && ready(*event)) return event;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    void send(const WindowMessage& command) { window->send_command(command); }
    void click(int x, int y) { send(WindowMessage("test_click", {{"x", std::int64_t{x}}, {"y", std::int64_t{y}}})); }
    // Reads events until one of `kind` arrives; false when none came.
    bool event_of(ManagerMessage kind) {
        const auto limit = Clock::now() + std::chrono::minutes(10);
        while (!died && Clock::now() < limit) {
            auto event = next_event();
            if (event && MANAGER_MESSAGES.kind(event->type()) == kind) return true;
        }
        return false;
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

// The frames from `act` until `done` holds: the longest frame, its CPU time, how many were drawn
// and how soon the result was shown.
struct Frames {
    std::vector<double> longest;
    double worst = 0.0;
    double worst_cpu = 0.0;
    std::vector<double> ready;
    std::vector<double> frames;
    bool failed = false;
    // False, with nothing added and the benchmark failed, when `done` never held: the caller
    // leaves its loop.
    bool add(benchmark::State& state, Window& w, const std::function<void()>& act, const std::function<bool()>& done) {
        const std::uintmax_t from = w.log_size();
        const auto start = Clock::now();
        act();
        if (!done()) {
            failed = true;
            fail(state, w.died ? "the window's process ended" : "the window never showed the result");
            return false;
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
        return true;
    }
    void report(benchmark::State& state) const {
        if (failed) return;
        if (longest.empty()) {
            fail(state, "the window never showed the result");
            return;
        }
        state.counters["longest_frame_ms"] = bench::median_of(longest);
        state.counters["longest_frame_min_ms"] = *std::min_element(longest.begin(), longest.end());
        state.counters["longest_frame_max_ms"] = *std::max_element(longest.begin(), longest.end());
        state.counters["longest_frame_cpu_ms"] = worst_cpu;
        state.counters["ready_s"] = bench::median_of(ready);
        state.counters["frames"] = bench::median_of(frames);
    }
};

// Sends each iteration's command and waits until the window shows its result.
void run(benchmark::State& state, const std::function<WindowMessage(int)>& command,
         const std::function<bool(const WindowMessage&, int)>& shown) {
    Window w;
    Frames frames;
    int variant = 0;
    for (auto _ : state) {
        state.PauseTiming();
        WindowMessage message = command(variant);
        state.ResumeTiming();
        if (!frames.add(state, w, [&] { w.window->send_command(message); },
                        [&] { return w.report_when([&](const WindowMessage& r) { return shown(r, variant); }).has_value(); })) {
            break;
        }
        variant = 1 - variant;
    }
    frames.report(state);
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

// The window with a project open, at 1600 x 1200 so that the inspector's buttons lie above the
// status panel. False, with the benchmark failed, when the window never showed it.
bool open_project(benchmark::State& state, Window& w, const SheetImportResult& project) {
    fs::create_directories(project.project_dir);
    w.send(WindowMessage("test_resize", {{"width", std::int64_t{1600}}, {"height", std::int64_t{1200}}}));
    w.send(load_project_command(project, std::nullopt, ""));
    if (w.report_when([&](const WindowMessage& r) {
            return r.get_string("source_filename") == project.source && !r.get_bool("waiting", false) &&
                   r.get_int("height") == 1200;
        })) {
        return true;
    }
    fail(state, w.died ? "the window's process ended" : "the window never showed the project");
    return false;
}

void BM_ManagerPreviewsA100000NoteScore(benchmark::State& state) {
    Window w;
    if (!open_project(state, w, project(0))) return;
    Frames frames;
    for (auto _ : state) {
        if (!frames.add(state, w, [&] { w.click(70, 165); }, [&] { return w.event_of(ManagerMessage::preview_play); })) break;
    }
    frames.report(state);
}

void BM_ManagerAppliesA100000NoteScore(benchmark::State& state) {
    Window w;
    if (!open_project(state, w, project(0))) return;
    Frames frames;
    // "Apply & Load Arvolin" at (1195, 849), 373 x 32, with the inspector not scrolled.
    for (auto _ : state) {
        if (!frames.add(state, w, [&] { w.click(1380, 865); }, [&] { return w.event_of(ManagerMessage::apply); })) break;
    }
    frames.report(state);
}

// "Reset All OMR Edits" on the 100,000-note project, from the click until the reset is reported
// saved (its copy of the edits written first); each reset is undone between the timings.
void BM_ManagerResetsA100000NoteScore(benchmark::State& state) {
    Window w;
    if (!open_project(state, w, project(0))) return;
    Frames frames;
    const auto status_is = [&](const std::string& text) {
        return w.report_when([&](const WindowMessage& r) {
            return r.get_string("status") == text && !r.get_bool("waiting", false);
        }).has_value();
    };
    // "Reset All OMR Edits" (and "Undo Reset" in its place) at (1195, 887), 373 x 32.
    for (auto _ : state) {
        if (!frames.add(state, w, [&] { w.click(1380, 903); },
                        [&] { return status_is("All edits reset to original OMR recognition."); })) {
            break;
        }
        state.PauseTiming();
        w.click(1380, 903);
        const bool undone = status_is("Reset undone: the edits are back and saved.");
        state.ResumeTiming();
        if (!undone) {
            fail(state, w.died ? "the window's process ended" : "the reset was never undone");
            break;
        }
    }
    frames.report(state);
}

// Four quarter notes on the treble staff, the second an E4 that holds the unknown keys.
SheetImportResult keyed_project() {
    ArvolinScore score;
    for (int i = 0; i < 4; ++i) {
        ScoreNote note;
        note.note_id = i + 1;
        note.note = i == 1 ? 64 : 67;
        note.start_tick = i * 480;
        note.end_tick = note.start_tick + 480;
        if (i == 1) {
            for (int k = 0; k < UNKNOWN_KEYS; ++k) note.extra["k" + std::to_string(k)] = k % 10;
        }
        score.notes.push_back(std::move(note));
    }
    score = review_prepare_score(score);
    SheetImportResult result;
    const fs::path dir = folder() / "keyed";
    result.source = (dir / "Keyed.musicxml").string();
    result.midi = (dir / "Keyed.mid").string();
    result.score = (dir / "Keyed.edited.arvolin-score.json").string();
    result.project_dir = dir.string();
    result.note_count = 4;
    result.score_data = score;
    result.original_score_data = std::move(score);
    result.reused = true;
    return result;
}

void BM_ManagerSavesADragOfAManyKeyedNote(benchmark::State& state) {
    Window w;
    const SheetImportResult project = keyed_project();
    if (!open_project(state, w, project)) return;
    const Rect panel = review_manager_panel_geometry(1600, 1200, "score", true).left;
    const ArvolinScore score = review_prepare_score(project.score_data);
    const int x = nearest_int(review_x_for_tick(review_tick_window(score, 0, 1.0),
                                                review_score_horizontal_geometry(panel), score.notes[1].start_tick));
    const int bottom = review_vertical_geometry(panel).treble_bottom();
    Frames frames;
    bool up = true;  // E4 to F4, then back
    for (auto _ : state) {
        const int from_y = up ? bottom : bottom - 5;
        const int to_y = up ? bottom - 5 : bottom;
        const std::string moved = std::string("Moved note to ") + (up ? "F4" : "E4") + " and saved the score.";
        w.click(x, from_y);
        w.send(manager_message(ManagerMessage::test_motion, {{"x", std::int64_t{x}}, {"y", std::int64_t{to_y}}}));
        const bool shown = frames.add(
            state, w,
            [&] { w.send(manager_message(ManagerMessage::test_release, {{"x", std::int64_t{x}}, {"y", std::int64_t{to_y}}})); },
            [&] {
                return w.report_when([&](const WindowMessage& r) {
                    return r.get_string("status") == moved && !r.get_bool("waiting", false);
                }).has_value();
            });
        if (!shown) break;
        up = !up;
    }
    frames.report(state);
}

void BM_ManagerTakesAStatusLine(benchmark::State& state) {
    Window w;
    if (!open_project(state, w, project(0))) return;
    Frames frames;
    int round = 0;
    for (auto _ : state) {
        const std::string text = "Status " + std::to_string(++round);
        const bool shown = frames.add(
            state, w, [&] { w.send(manager_message(ManagerMessage::manager_status, {{"message", text}})); },
            [&] { return w.report_when([&](const WindowMessage& r) { return r.get_string("status") == text; }).has_value(); });
        if (!shown) break;
    }
    frames.report(state);
}

BENCHMARK(BM_ManagerPreviewsA100000NoteScore)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManagerAppliesA100000NoteScore)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManagerResetsA100000NoteScore)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManagerSavesADragOfAManyKeyedNote)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManagerTakesAStatusLine)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManagerRefreshesA100000EntryLibrary)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManagerOpensA100000NoteProject)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    return any_failed ? 1 : 0;
}
