// Scores side by side with their floor, in one run: parse + preparation of real MusicXML (written by
// MuseScore 3 from the openmsx MIDI files and from a dense 20,000-note MIDI file) against a bare
// pugixml parse plus a walk over its <note> elements (apart, and alternated within every iteration
// for the ratio of the two); a saved score's reading against RapidJSON's no-op pass over it
// (alternated too); a fresh import, the reuse path (of an edited and an unedited project) and the
// opening of the imported 20,000-note project; one edit saved and Apply & Load in the manager; and
// the main window's share of opening the manager on a 100,000-entry library and a 100,000-note
// project. Process CPU time is reported beside the wall time.
//
// The converted MusicXML files are kept in $ARVOLIN_BENCH_CACHE (default /tmp/arvolin_bench_scores)
// so that repeated runs, and runs of other builds, read the same files.
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "bench_figures.h"
#include "bench_scores.h"
#include "floors/json_noop_pass.h"
#include "app/windows/window_message.h"
#include "engine/midi_reader.h"
#include "engine/track_guidance.h"
#include "engine/support/midi_writer.h"
#include "sheet/manager/manager_protocol.h"
#include "sheet/manager/manager_window_app.h"
#include "sheet/musicxml.h"
#include "sheet/score_midi.h"
#include "sheet/sheet_file.h"
#include "sheet/sheet_import.h"
#include "sheet/sheet_library.h"
#include "sheet/sheet_project.h"

namespace fs = std::filesystem;
using namespace arvolin;
using bench::generated_musicxml;
using bench::median_of;
using bench::SideBySide;

namespace {

fs::path cache_folder() {
    const char* named = std::getenv("ARVOLIN_BENCH_CACHE");
    const fs::path folder = named && *named ? fs::path(named) : fs::path("/tmp/arvolin_bench_scores");
    fs::create_directories(folder);
    return folder;
}

fs::path work_folder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "arvolin_bench_speed_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        ::setenv("HOME", (fs::path(pattern) / "home").c_str(), 1);
        fs::create_directories(fs::path(pattern) / "home");
        return fs::path(pattern);
    }();
    return folder;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// MusicXML written by MuseScore 3 from a MIDI file, made once and kept in the cache.
fs::path musescore_xml(const fs::path& midi, const std::string& name) {
    const fs::path out = cache_folder() / (name + ".musicxml");
    if (fs::exists(out)) return out;
    const fs::path home = cache_folder() / "mscore-home";
    fs::create_directories(home);
    const std::string command = "HOME=" + quoted(home.string()) + " QT_QPA_PLATFORM=offscreen timeout 900 mscore3 -o " +
                                quoted(out.string()) + " " + quoted(midi.string()) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !fs::exists(out)) return {};
    return out;
}

fs::path dense_xml() {
    static const fs::path file = [] {
        const fs::path midi = cache_folder() / "dense_20000.mid";
        if (!fs::exists(midi)) test::write_bytes(midi, test::dense_chord_song(78));  // 256 notes a second
        return musescore_xml(midi, "dense_20000");
    }();
    return file;
}

fs::path openmsx_xml(const char* name) {
    return musescore_xml(fs::path(ARVOLIN_OPENMSX_DIR) / (std::string(name) + ".mid"), name);
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// ---- parse + preparation against the floor ------------------------------------------------------

// The floor once: the file read whole with the reader's own call, parsed in place as the reader
// does, and its notes walked. The pitched notes it counted, or nothing when it failed.
std::optional<std::size_t> floor_once(const fs::path& file) {
    std::string bytes;
    std::string why;
    if (read_regular_file_text(file, &bytes, &why, std::uint64_t{1} << 31) != FileReadStatus::ok) return std::nullopt;
    pugi::xml_document document;
    if (!document.load_buffer_inplace(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto)) {
        return std::nullopt;
    }
    std::size_t notes = 0;
    for (pugi::xml_node part : document.child("score-partwise").children("part")) {
        for (pugi::xml_node measure : part.children("measure")) {
            for (pugi::xml_node note : measure.children("note")) {
                notes += note.child("pitch").child("step").text().get()[0] != 0 ? 1 : 0;
            }
        }
    }
    return notes;
}

std::size_t parse_prepare_once(const fs::path& file) {
    const ArvolinScore prepared = review_prepare_score(parse_musicxml_score(file));
    return prepared.notes.size();
}

void floor_walk(benchmark::State& state, const fs::path& file) {
    if (file.empty()) return state.SkipWithError("MuseScore could not convert the file");
    std::size_t notes = 0;
    for (auto _ : state) {
        const std::optional<std::size_t> counted = floor_once(file);
        if (!counted) return state.SkipWithError("the floor could not read or parse the file");
        notes = *counted;
        benchmark::DoNotOptimize(notes);
    }
    state.counters["notes"] = static_cast<double>(notes);
    state.counters["MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}

void parse_prepare(benchmark::State& state, const fs::path& file) {
    if (file.empty()) return state.SkipWithError("MuseScore could not convert the file");
    std::size_t notes = 0;
    for (auto _ : state) {
        notes = parse_prepare_once(file);
        benchmark::DoNotOptimize(notes);
    }
    state.counters["notes"] = static_cast<double>(notes);
}

// The floor and parse + preparation side by side in every iteration (on a shared machine its speed
// drifts by more than the difference asked about between benchmark runs).
void against_floor(benchmark::State& state, const fs::path& file) {
    if (file.empty()) return state.SkipWithError("MuseScore could not convert the file");
    SideBySide timing;
    for (auto _ : state) {
        std::optional<std::size_t> counted;
        std::size_t notes = 0;
        timing.time([&] { counted = floor_once(file); }, [&] { notes = parse_prepare_once(file); });
        if (!counted || notes == 0) return state.SkipWithError("the floor or the reader failed");
        benchmark::DoNotOptimize(notes);
    }
    timing.report(state, "floor_ms");
}

void BM_Floor_Dense20000(benchmark::State& state) { floor_walk(state, dense_xml()); }
void BM_ParsePrepare_Dense20000(benchmark::State& state) { parse_prepare(state, dense_xml()); }
void BM_Floor_TrainFilledWithCash(benchmark::State& state) { floor_walk(state, openmsx_xml("train_filled_with_cash")); }
void BM_ParsePrepare_TrainFilledWithCash(benchmark::State& state) {
    parse_prepare(state, openmsx_xml("train_filled_with_cash"));
}
void BM_Floor_CoconutRun2(benchmark::State& state) { floor_walk(state, openmsx_xml("coconut_run2")); }
void BM_ParsePrepare_CoconutRun2(benchmark::State& state) { parse_prepare(state, openmsx_xml("coconut_run2")); }
void BM_Floor_UltimateRun(benchmark::State& state) { floor_walk(state, openmsx_xml("ultimate_run")); }
void BM_ParsePrepare_UltimateRun(benchmark::State& state) { parse_prepare(state, openmsx_xml("ultimate_run")); }
void BM_AgainstFloor_Dense20000(benchmark::State& state) { against_floor(state, dense_xml()); }
void BM_AgainstFloor_TrainFilledWithCash(benchmark::State& state) {
    against_floor(state, openmsx_xml("train_filled_with_cash"));
}
void BM_AgainstFloor_CoconutRun2(benchmark::State& state) { against_floor(state, openmsx_xml("coconut_run2")); }
void BM_AgainstFloor_UltimateRun(benchmark::State& state) { against_floor(state, openmsx_xml("ultimate_run")); }

// ---- import, reuse, opening ---------------------------------------------------------------------

fs::path project_source(const std::string& folder_name) {
    const fs::path folder = work_folder() / folder_name;
    fs::create_directories(folder);
    const fs::path source = folder / "Dense Score.musicxml";
    if (!fs::exists(source) && !dense_xml().empty()) fs::copy_file(dense_xml(), source);
    return source;
}

void BM_FreshImport_Dense20000(benchmark::State& state) {
    const fs::path source = project_source("fresh");
    if (dense_xml().empty()) return state.SkipWithError("MuseScore could not convert the file");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(source.parent_path() / ARVOLIN_IMPORT_DIRNAME);
        state.ResumeTiming();
        const SheetImportResult result = import_sheet_music_to_midi(source.string());
        if (result.reused) state.SkipWithError("reused");
        benchmark::DoNotOptimize(result.note_count);
    }
}

double process_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One fresh import, timed in a process of its own: the program started again with
// --first-import FILE prints its wall and CPU milliseconds.
int first_import_in_this_process(const char* source) {
    const auto started = std::chrono::steady_clock::now();
    const double cpu_before = process_cpu_ms();
    const SheetImportResult result = import_sheet_music_to_midi(source);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("%.3f %.3f %lld\n", wall, process_cpu_ms() - cpu_before, static_cast<long long>(result.note_count));
    return result.reused ? 1 : 0;
}

// One import timed in a process of its own (the program started again with --first-import):
// its memory is all new to the process, so this is what a user waits for once the program has
// started, not what a repeated import in a warm process costs. `fresh` removes the project first.
void import_in_new_process(benchmark::State& state, const fs::path& source, bool fresh) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<double> cpu;
    for (auto _ : state) {
        if (fresh) fs::remove_all(source.parent_path() / ARVOLIN_IMPORT_DIRNAME);
        const std::string command = quoted(self) + " --first-import " + quoted(source.string());
        FILE* child = ::popen(command.c_str(), "r");
        double wall = 0.0;
        double used = 0.0;
        long long notes = 0;
        const int got = child ? std::fscanf(child, "%lf %lf %lld", &wall, &used, &notes) : 0;
        const int status = child ? ::pclose(child) : -1;
        // The child exits with 1 when the import was a reopen.
        const bool as_asked = WIFEXITED(status) && WEXITSTATUS(status) == (fresh ? 0 : 1);
        if (got != 3 || !as_asked || notes == 0) return state.SkipWithError("the import in a new process failed");
        state.SetIterationTime(wall / 1e3);
        cpu.push_back(used);
    }
    std::sort(cpu.begin(), cpu.end());
    if (!cpu.empty()) state.counters["cpu_ms"] = cpu[cpu.size() / 2];
}

void BM_FreshImport_Dense20000_FirstInNewProcess(benchmark::State& state) {
    if (dense_xml().empty()) return state.SkipWithError("MuseScore could not convert the file");
    import_in_new_process(state, project_source("first"), true);
}

// Opening the project again in a new process: what a user waits for when the program is started
// again on a score imported before.
void BM_ReuseImport_Dense20000_FirstInNewProcess(benchmark::State& state) {
    if (dense_xml().empty()) return state.SkipWithError("MuseScore could not convert the file");
    const fs::path source = project_source("first_reuse");
    import_sheet_music_to_midi(source.string());
    import_in_new_process(state, source, false);
}

// Importing the same file again opens its project (hash, manifest, both scores, MIDI file).
void BM_ReuseImport_Dense20000(benchmark::State& state) {
    const fs::path source = project_source("reuse");
    if (dense_xml().empty()) return state.SkipWithError("MuseScore could not convert the file");
    import_sheet_music_to_midi(source.string());
    for (auto _ : state) {
        const SheetImportResult again = import_sheet_music_to_midi(source.string());
        if (!again.reused) state.SkipWithError("not reused");
        benchmark::DoNotOptimize(again.note_count);
    }
}

// A fresh import and a reopen of the project it made, one right after the other in every
// iteration (as the floor and the reader are): the median of the iterations' CPU ratios, with
// the median CPU times of each. `edited`: one note of the project's edited score is changed and
// saved between the two (untimed), so that the reopen reads the original and the edited score;
// otherwise the edited score still holds the original's bytes and is read once.
void reuse_against_fresh(benchmark::State& state, const std::string& folder_name, bool edited) {
    const fs::path source = project_source(folder_name);
    if (dense_xml().empty()) return state.SkipWithError("MuseScore could not convert the file");
    std::vector<double> ratios;
    std::vector<double> fresh_cpu;
    std::vector<double> reuse_cpu;
    for (auto _ : state) {
        fs::remove_all(source.parent_path() / ARVOLIN_IMPORT_DIRNAME);
        const double before = process_cpu_ms();
        const SheetImportResult fresh = import_sheet_music_to_midi(source.string());
        const double fresh_end = process_cpu_ms();
        if (edited) {
            ArvolinScore score = load_arvolin_score(fresh.score);
            score.notes[score.notes.size() / 2].note += 1;
            save_arvolin_score(score, fresh.score);
        }
        const double between = process_cpu_ms();
        const SheetImportResult again = import_sheet_music_to_midi(source.string());
        const double after = process_cpu_ms();
        if (fresh.reused || !again.reused || again.note_count != fresh.note_count) {
            return state.SkipWithError("the import or its reopen went wrong");
        }
        fresh_cpu.push_back(fresh_end - before);
        reuse_cpu.push_back(after - between);
        ratios.push_back((after - between) / (fresh_end - before));
    }
    state.counters["cpu_ratio"] = median_of(ratios);
    state.counters["fresh_cpu_ms"] = median_of(fresh_cpu);
    state.counters["reuse_cpu_ms"] = median_of(reuse_cpu);
}

void BM_ReuseAgainstFresh_Dense20000(benchmark::State& state) {
    reuse_against_fresh(state, "reuse_against_fresh", false);
}
void BM_ReuseAgainstFresh_Dense20000_Edited(benchmark::State& state) {
    reuse_against_fresh(state, "reuse_against_fresh_edited", true);
}

// ---- the score reader against RapidJSON's own pass ------------------------------------------------

// The edited score of an imported project, as the import wrote it.
fs::path saved_score(const std::string& folder_name) {
    const fs::path source = project_source(folder_name);
    return import_sheet_music_to_midi(source.string()).score;
}

// load_arvolin_score against the no-op pass over the same file, alternating which goes first: the
// median of the iterations' ratios, with the median times of each. The score read is freed after
// the timing (an open score outlives its reading; the pass makes nothing to free): its freeing is
// timed apart, and "ratio_with_free" counts it in.
void BM_ReadAgainstNoOpPass_Dense20000(benchmark::State& state) {
    if (dense_xml().empty()) return state.SkipWithError("MuseScore could not convert the file");
    const fs::path file = saved_score("read_against_noop");
    SideBySide timing;
    std::vector<double> free_ms;
    std::vector<double> with_free;
    for (auto _ : state) {
        std::optional<std::size_t> passed;
        std::optional<ArvolinScore> read;
        timing.time([&] { passed = bench::json_noop_pass(file); }, [&] { read.emplace(load_arvolin_score(file)); });
        if (!passed || read->notes.empty()) return state.SkipWithError("the pass or the reader failed");
        const auto start = std::chrono::steady_clock::now();
        read.reset();
        free_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        with_free.push_back((timing.last_ours_ms() + free_ms.back()) / timing.last_floor_ms());
    }
    timing.report(state, "noop_ms");
    state.counters["free_ms"] = median_of(free_ms);
    state.counters["ratio_with_free"] = median_of(with_free);
    state.counters["MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}

// ---- manager: one edit saved, Apply & Load -------------------------------------------------------

struct ManagerProject {
    SheetImportResult result;
    std::unique_ptr<ManagerWindowApp> app;
    std::vector<WindowMessage> sent;
};

ManagerProject& manager_project() {
    static ManagerProject project = [] {
        ManagerProject p;
        const fs::path source = project_source("manager");
        p.result = import_sheet_music_to_midi(source.string());
        p.result = load_processed_sheet_project(p.result.manifest);
        return p;
    }();
    if (!project.app) {
        project.app = std::make_unique<ManagerWindowApp>(
            decode_manager_startup(encode_manager_startup(ManagerStartup{})),
            [&sent = project.sent](const WindowMessage& message) { sent.push_back(message); });
        project.app->apply_command(
            decode_manager_command(load_project_command(project_payload_of(project.result), std::nullopt, "")));
    }
    return project;
}

void BM_SaveOneEdit_Dense20000(benchmark::State& state) {
    if (dense_xml().empty()) return state.SkipWithError("MuseScore could not convert the file");
    ManagerProject& project = manager_project();
    ManagerWindowApp& app = *project.app;
    int step = 0;
    for (auto _ : state) {
        ScoreNote& note = app.score.notes[static_cast<std::size_t>(step++ % 97)];
        note.note = 40 + step % 40;
        if (!app.save_state(false)) state.SkipWithError("save failed");
    }
}

// The window's Apply & Load, the message on the wire, and the main window's side: the event read
// and the regenerated MIDI file loaded.
void BM_ApplyAndLoad_Dense20000(benchmark::State& state) {
    if (dense_xml().empty()) return state.SkipWithError("MuseScore could not convert the file");
    ManagerProject& project = manager_project();
    ManagerWindowApp& app = *project.app;
    for (auto _ : state) {
        project.sent.clear();
        app.apply_and_load();
        std::size_t loaded = 0;
        for (const WindowMessage& message : project.sent) {
            const WindowMessage wire = decode_window_message(encode_window_message(message));
            const ManagerEvent event = decode_manager_event(
                wire, MANAGER_MESSAGES.kind(wire.type()) != ManagerMessage::apply);  // as the hub reads it
            if (event.kind != ManagerMessage::apply) continue;
            loaded = parse_midi(event.midi).notes.size();
        }
        if (loaded == 0) state.SkipWithError("nothing applied");
        benchmark::DoNotOptimize(loaded);
    }
}

// ---- the main window's side at 100,000 ----------------------------------------------------------

// Opening a project from the library on the main thread: the project opened, registered in the
// library and sent to the manager window (the message as it goes on the wire).
void BM_MainSideOpenProject_100000Notes(benchmark::State& state) {
    const fs::path folder = work_folder() / "hundred";
    fs::create_directories(folder);
    const fs::path source = folder / "Hundred Thousand.musicxml";
    write_file(source, generated_musicxml({.notes = 100000, .engraved = false}));
    const SheetImportResult first = import_sheet_music_to_midi(source.string());
    for (auto _ : state) {
        const SheetImportResult result = load_processed_sheet_project(first.manifest);
        const std::vector<SheetLibraryEntry> library = register_sheet_library_project(result);
        const std::string wire =
            encode_window_message(load_project_command(result, library, "Opened"));  // as the hub sends it
        benchmark::DoNotOptimize(wire.size());
    }
    state.counters["notes"] = static_cast<double>(first.note_count);
}

// Reading the library when the manager opens: 100,000 entries, each with its manifest on disk,
// and the list as it goes to the window.
void BM_MainSideLibrary_100000Entries(benchmark::State& state) {
    const fs::path library_home = cache_folder() / "library-home";
    const fs::path projects = cache_folder() / "library-projects";
    const std::string index_file = (library_home / ".arvolin" / ARVOLIN_SHEET_LIBRARY_FILENAME).string();
    if (!fs::exists(index_file)) {
        fs::create_directories(library_home / ".arvolin");
        std::ostringstream index;
        index << "[";
        for (int i = 0; i < 100000; ++i) {
            const fs::path dir = projects / std::to_string(i / 1000) / ("Piece_" + std::to_string(i));
            fs::create_directories(dir);
            const fs::path manifest = dir / ("Piece_" + std::to_string(i) + ".arvolin-sheet.json");
            std::ostringstream m;
            m << "{\"format\": \"arvolin_sheet_project\", \"version\": 1, \"name\": \"Piece " << i
              << "\", \"source_copy\": \"Piece_" << i << ".musicxml\", \"musicxml\": \"Piece_" << i
              << ".recognized.musicxml\", \"edited_score\": \"Piece_" << i
              << ".edited.arvolin-score.json\", \"generated_midi\": \"Piece_" << i << ".mid\", \"note_count\": " << i
              << ", \"track_count\": 2, \"updated_at\": " << 1.7e9 + i << "}\n";
            write_file(manifest, m.str());
            index << (i ? "," : "") << "{\"manifest\": \"" << manifest.string() << "\"}";
        }
        index << "]";
        write_file(index_file, index.str());
    }
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", library_home.c_str(), 1);
    std::size_t count = 0;
    for (auto _ : state) {
        const std::vector<SheetLibraryEntry> entries = load_sheet_library_entries();
        const std::string wire = encode_window_message(library_entries_command(entries));
        count = entries.size();
        benchmark::DoNotOptimize(wire.size());
    }
    ::setenv("HOME", saved_home.c_str(), 1);
    state.counters["entries"] = static_cast<double>(count);
}

}  // namespace

BENCHMARK(BM_Floor_Dense20000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ParsePrepare_Dense20000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Floor_TrainFilledWithCash)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ParsePrepare_TrainFilledWithCash)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Floor_CoconutRun2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ParsePrepare_CoconutRun2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Floor_UltimateRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ParsePrepare_UltimateRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_AgainstFloor_Dense20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgainstFloor_TrainFilledWithCash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgainstFloor_CoconutRun2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgainstFloor_UltimateRun)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FreshImport_Dense20000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FreshImport_Dense20000_FirstInNewProcess)->Iterations(7)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ReuseImport_Dense20000_FirstInNewProcess)->Iterations(7)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ReuseAgainstFresh_Dense20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReuseAgainstFresh_Dense20000_Edited)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAgainstNoOpPass_Dense20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReuseImport_Dense20000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_SaveOneEdit_Dense20000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_ApplyAndLoad_Dense20000)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_MainSideOpenProject_100000Notes)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_MainSideLibrary_100000Entries)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

namespace {

// One untimed pass over every score the floor and parse benchmarks read, before any is measured.
// The first large allocations of a process leave the allocator returning freed memory to the
// system (and faulting it in again) on every iteration until a larger block has been freed once;
// whichever benchmark ran first paid that, several times over, floor included. After this pass
// each benchmark runs in the state a full run gives it, whatever the filter.
void warm_up() {
    for (const fs::path& file : {dense_xml(), openmsx_xml("train_filled_with_cash"), openmsx_xml("coconut_run2"),
                                 openmsx_xml("ultimate_run")}) {
        if (file.empty()) continue;
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        pugi::xml_document document;
        document.load_buffer_inplace(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
        benchmark::DoNotOptimize(review_prepare_score(parse_musicxml_score(file)).notes.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--first-import") return first_import_in_this_process(argv[2]);
    benchmark::Initialize(&argc, argv);
    warm_up();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(work_folder(), ignored);
    return 0;
}
