// Sheet import: the reuse path of an already imported 5 MB source, and a fresh import of a
// 20,000-note MusicXML file, end to end (hash, copies, reading, both score files, MIDI, manifest).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_scores.h"
#include "sheet/sheet_import.h"

namespace fs = std::filesystem;
using namespace arvolin;

namespace {

// Each benchmark works in its own subfolder of this one, so their sources and projects stay apart,
// and main removes the whole folder at the end.
fs::path bench_folder() { return bench::bench_folder("arvolin_bench_sheet_"); }

using bench::generated_musicxml;

// Binary mode keeps the bytes exactly as given, and the stream closes on return, so the file is
// complete before an import reads it.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The library may call this function several times while it settles the iteration count, so the
// setup can run again over an existing project; only the loop is timed.
void BM_ReimportReusesProject(benchmark::State& state) {
    const fs::path folder = bench_folder() / "reuse";
    fs::create_directories(folder);
    // A 20,000-note MusicXML file is a little over 5 MB.
    const std::string xml = generated_musicxml({.notes = 20000});
    const fs::path source = folder / "Large Score.musicxml";
    write_file(source, xml);
    // Untimed import that leaves a project for the loop to reuse; its note count also feeds the
    // counter below.
    const SheetImportResult first = import_sheet_music_to_midi(source.string());
    for (auto _ : state) {
        const SheetImportResult again = import_sheet_music_to_midi(source.string());
        // A full import timed as a reuse would give a misleading figure, so the run is reported as
        // an error instead.
        if (!again.reused) state.SkipWithError("not reused");
        benchmark::DoNotOptimize(again.note_count);
    }
    state.counters["source_MB"] = static_cast<double>(xml.size()) / 1e6;
    state.counters["notes"] = static_cast<double>(first.note_count);
}

void BM_ReimportReusesPdfProject(benchmark::State& state) {
    const fs::path folder = bench_folder() / "reuse_pdf";
    fs::create_directories(folder);
    // 5 MB of scanned-page bytes; the stand-in recognizer gives a small score once.
    std::string bytes(5 * 1000 * 1000, '\0');
    // The fixed seed gives the same bytes on every call of this function. Each char keeps the low
    // 8 bits of a draw: 0x12345678 becomes 0x78.
    std::mt19937 random(5);
    for (char& c : bytes) c = static_cast<char>(random());
    const fs::path source = folder / "Scanned.pdf";
    write_file(source, bytes);
    const fs::path score = folder / "recognized.musicxml";
    write_file(score, generated_musicxml({.notes = 200}));
    ::setenv("ARVOLIN_AUDIVERIS", (std::string(ARVOLIN_SOURCE_DIR) + "/tests/sheet/omr_standin.sh").c_str(), 1);
    ::setenv("ARVOLIN_OMR_STANDIN_MODE", "xml", 1);
    ::setenv("ARVOLIN_OMR_STANDIN_SCORE", score.c_str(), 1);
    // The variables above must be set before this first import, which needs the recognizer.
    import_sheet_music_to_midi(source.string());
    for (auto _ : state) {
        const SheetImportResult again = import_sheet_music_to_midi(source.string());
        if (!again.reused) state.SkipWithError("not reused");
        benchmark::DoNotOptimize(again.note_count);
    }
}

void BM_FreshImport20000Notes(benchmark::State& state) {
    const fs::path folder = bench_folder() / "fresh";
    fs::create_directories(folder);
    const fs::path source = folder / "Fresh Score.musicxml";
    write_file(source, generated_musicxml({.notes = 20000}));
    for (auto _ : state) {
        state.PauseTiming();
        // Without this removal, every iteration after the first would find the earlier project. On
        // a missing folder remove_all does nothing.
        fs::remove_all(folder / ARVOLIN_IMPORT_DIRNAME);
        state.ResumeTiming();
        const SheetImportResult result = import_sheet_music_to_midi(source.string());
        benchmark::DoNotOptimize(result.note_count);
        if (result.note_count != 20000) state.SkipWithError("wrong note count");
    }
}

}  // namespace

// Wall-clock time sets the iteration count, so waits on files count too, which CPU time would
// leave out.
BENCHMARK(BM_ReimportReusesProject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReimportReusesPdfProject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FreshImport20000Notes)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    // With the error code passed, a failed removal does not throw and the exit status stays 0.
    fs::remove_all(bench_folder(), ignored);
    return 0;
}
