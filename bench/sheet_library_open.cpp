// The main thread's side of opening the Sheet Music Manager with a 100,000-entry library and of
// opening a 100,000-note project in it: the hub is driven the way the main window drives it (the
// request, then one drain and one poll per frame until the outcome is shown), and the time shown
// is the longest single call among them: the longest frame the main window would have waited.
// "total_s" is the time until the outcome was shown. The manager window is a stand-in child (this
// program) that reads and drops every command, so only the main process's work is measured.
// Beside them, the library read alone against RapidJSON's read of the same index and manifests.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench_figures.h"
#include "bench_scores.h"
#include "floors/library_rapidjson_read.h"

#include "app/windows/child_argument.h"
#include "app/windows/child_process.h"
#include "app/windows/detached_window.h"
#include "engine/support/recording_synth.h"
#include "process/own_executable.h"
#include "sheet/manager/sheet_review_hub.h"
#include "sheet/sheet_import.h"
#include "sheet/sheet_library.h"

namespace fs = std::filesystem;
using namespace arvolin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* STANDIN_KIND = "bench-manager-standin";
constexpr int LIBRARY_ENTRIES = 100000;
constexpr int PROJECT_NOTES = 100000;

int run_standin() {
    ChildWindowLink link = ChildWindowLink::connect("ArvolinBenchMgr");
    link.read_startup();
    FramePacer pacer(200.0);
    bool running = true;
    while (running) {
        link.drain_commands([&](const WindowMessage& command) {
            running = MANAGER_MESSAGES.kind(command.type()) != ManagerMessage::close;
            return running;
        });
        if (link.broken()) return 3;
        pacer.wait_next_frame();
    }
    link.send(closed_event());
    link.finish();
    return 0;
}

class NoDialogs : public DialogService {
public:
    std::string open_file_dialog(const std::string&, const FileFilterList&) override { return {}; }
    std::vector<std::string> open_files_dialog(const std::string&, const FileFilterList&) override { return {}; }
    std::string save_file_dialog(const std::string&, const FileFilterList&, const std::string&) override { return {}; }
    std::optional<int> choose_polyphony_value(int) override { return std::nullopt; }
};

fs::path bench_folder() { return bench::bench_folder("arvolin_bench_library_"); }

using bench::generated_musicxml;

// A 100,000-note project, and an index of 100,000 entries whose manifests are hard links to its
// manifest's two copies (each a file of its own name, as the library sees it).
struct Fixture {
    std::string manifest;
    std::string index_bytes;

    static const Fixture& get() {
        static const Fixture fixture = [] {
            Fixture made;
            const fs::path folder = bench_folder() / "project";
            fs::create_directories(folder);
            const fs::path source = folder / "Long Piece.musicxml";
            std::ofstream(source, std::ios::binary) << generated_musicxml({.notes = PROJECT_NOTES});
            made.manifest = import_sheet_music_to_midi(source.string()).manifest;
            const fs::path links = bench_folder() / "links";
            fs::create_directories(links);
            std::ostringstream index;
            index << "[";
            fs::path target;
            for (int i = 0; i < LIBRARY_ENTRIES; ++i) {
                if (i % 50000 == 0) {  // a file takes at most 65,000 links
                    target = links / ("copy" + std::to_string(i) + ".json");
                    fs::copy_file(made.manifest, target);
                }
                const fs::path link = links / ("p" + std::to_string(i) + ".arvolin-sheet.json");
                fs::create_hard_link(target, link);
                index << (i ? ",\n" : "\n") << "{\"manifest\": \"" << link.string()
                      << "\", \"note_count\": 8, \"updated_at\": " << i << "}";
            }
            index << "\n]\n";
            made.index_bytes = index.str();
            return made;
        }();
        return fixture;
    }

    void restore_index() const {
        std::ofstream(*sheet_library_file(), std::ios::binary | std::ios::trunc) << index_bytes;
    }
};

struct Driver {
    testing::RecordingSynth synth;
    PlayerApplication player{synth};
    WindowEventQueues queues;
    NoDialogs dialogs;
    SheetMusicReviewHub hub;
    double longest = 0.0;

    Driver() : hub(player, queues, dialogs, options()) {}

    static SheetReviewHubOptions options() {
        SheetReviewHubOptions options;
        options.window = {STANDIN_KIND, "ArvolinBenchMgr", own_executable_path()};
        return options;
    }

    template <class Call>
    void timed(Call&& call) {
        const auto start = Clock::now();
        call();
        longest = std::max(longest, std::chrono::duration<double>(Clock::now() - start).count());
    }

    // Frames until the status line shows `text`; false when it never does.
    bool frames_until(const std::string& text) {
        const auto limit = Clock::now() + std::chrono::minutes(10);
        while (player.status_message != text) {
            if (Clock::now() > limit) return false;
            timed([&] { hub.process_sheet_review_events(); });
            timed([&] { player.poll_background_loads(); });
            timed([&] { hub.poll_sheet_import(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

const std::string MANAGER_OPENED = "Sheet Music Manager opened. Import a new sheet or open a processed project there.";

void report(benchmark::State& state, Driver& driver, Clock::time_point start) {
    state.SetIterationTime(driver.longest);
    state.counters["total_s"] = std::chrono::duration<double>(Clock::now() - start).count();
}

// The "Sheet Music Editor" button with no manager window running: the library is read, then the
// window starts with it.
void BM_OpenManagerWith100000EntryLibrary(benchmark::State& state) {
    const Fixture& fixture = Fixture::get();
    for (auto _ : state) {
        fixture.restore_index();
        Driver driver;
        const auto start = Clock::now();
        driver.timed([&] { driver.hub.open_sheet_music_review(); });
        if (!driver.frames_until(MANAGER_OPENED)) state.SkipWithError("the manager never opened");
        report(state, driver, start);
        if (load_sheet_library_entries().size() != static_cast<std::size_t>(LIBRARY_ENTRIES)) {
            state.SkipWithError("entries lost");
        }
    }
}

// The index file's bytes and modification time, to tell whether a read wrote it.
std::pair<std::string, fs::file_time_type> index_state(const std::string& index) {
    std::ostringstream bytes;
    bytes << std::ifstream(index, std::ios::binary).rdbuf();
    return {bytes.str(), fs::last_write_time(index)};
}

// The read of a clean 100,000-entry index (as the last read left it) beside RapidJSON's read of
// the same index and manifests, each first every other time. "index_writes" counts the reads that
// changed the index file's bytes or modification time.
void BM_ReadLibraryOf100000Entries(benchmark::State& state) {
    const Fixture& fixture = Fixture::get();
    fixture.restore_index();
    load_sheet_library_entries();
    const std::string index = *sheet_library_file();
    bench::SideBySide timing;
    int writes = 0;
    for (auto _ : state) {
        const auto before = index_state(index);
        std::optional<std::size_t> floor;
        std::size_t listed = 0;
        timing.time([&] { floor = bench::library_rapidjson_read(index); },
                    [&] { listed = load_sheet_library_entries().size(); });
        const auto expected = static_cast<std::size_t>(LIBRARY_ENTRIES);
        if (floor != expected || listed != expected) return state.SkipWithError("entries lost");
        if (index_state(index) != before) ++writes;
    }
    timing.report(state, "rapidjson_ms");
    state.counters["index_writes"] = writes;
}

// "Open" on a listed 100,000-note project in the running manager window.
void BM_OpenProjectOf100000Notes(benchmark::State& state) {
    const Fixture& fixture = Fixture::get();
    const std::string opened = "Opened saved sheet project: " + std::to_string(PROJECT_NOTES) +
                               " notes. No OMR reprocessing was required.";
    for (auto _ : state) {
        fixture.restore_index();
        Driver driver;
        driver.hub.open_sheet_music_review();
        if (!driver.frames_until(MANAGER_OPENED)) state.SkipWithError("the manager never opened");
        driver.longest = 0.0;
        const auto start = Clock::now();
        const auto window = driver.hub.window();
        driver.timed([&] {
            driver.hub.apply_sheet_review_event(
                WindowEvent{window ? window->sender() : 0, request_load_project_event(fixture.manifest)});
        });
        if (!driver.frames_until(opened)) state.SkipWithError("the project never opened");
        report(state, driver, start);
    }
}

}  // namespace

BENCHMARK(BM_ReadLibraryOf100000Entries)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenManagerWith100000EntryLibrary)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_OpenProjectOf100000Notes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == CHILD_ARGUMENT && std::string_view(argv[2]) == STANDIN_KIND) {
        return run_standin();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(bench_folder(), ignored);
    return 0;
}
