// The score core on a generated piano score of 20,000 notes on two staves (about 100 pages):
// MusicXML parse, MIDI encode and MIDI write, with notes per second and the peak heap each adds.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "engine/support/midi_writer.h"
#include "sheet/musicxml.h"
#include "sheet/score.h"
#include "sheet/score_midi.h"

namespace {

namespace fs = std::filesystem;
using namespace arvolin;

constexpr int MEASURES = 1000;  // ten notes per staff and bar: 20,000 notes

// 4/4 at divisions 4: the treble plays eighths with beams and a chord now and then, the bass
// quarters in a second voice after a backup, with a tie across every tenth bar line.
std::string generated_score() {
    static const char* const STEPS[] = {"C", "D", "E", "F", "G", "A", "B"};
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<score-partwise version=\"3.1\"><part-list>"
        "<score-part id=\"P1\"><part-name>Piano</part-name></score-part></part-list><part id=\"P1\">\n";
    // Reserves 9 MiB once, so the many small appends need not keep regrowing the string up to that
    // size.
    xml.reserve(9u << 20);
    // Appends one note element. The extra text goes before the pitch because MusicXML wants the
    // chord mark there. Staff 1 is written as voice 1 and staff 2 as voice 5.
    auto pitched = [&](const char* step, int octave, int duration, int staff, const char* extra, const char* type) {
        xml += "<note>";
        xml += extra;
        xml += "<pitch><step>";
        xml += step;
        xml += "</step><octave>" + std::to_string(octave) + "</octave></pitch><duration>" + std::to_string(duration) +
               "</duration><voice>" + std::to_string(staff == 1 ? 1 : 5) + "</voice><type>" + type +
               "</type><stem>up</stem><staff>" + std::to_string(staff) + "</staff></note>\n";
    };
    for (int m = 1; m <= MEASURES; ++m) {
        xml += "<measure number=\"" + std::to_string(m) + "\">";
        if (m == 1) {
            xml += "<attributes><divisions>4</divisions><key><fifths>1</fifths></key><time><beats>4</beats>"
                   "<beat-type>4</beat-type></time><staves>2</staves></attributes><direction><direction-type>"
                   "<metronome><beat-unit>quarter</beat-unit><per-minute>96</per-minute></metronome>"
                   "</direction-type><sound tempo=\"96\"/></direction>";
        }
        // Eight eighths of 2 divisions fill the bar's 16. The start letter moves on by one each
        // bar: bar 1 begins on D, bar 2 on E.
        for (int i = 0; i < 8; ++i) pitched(STEPS[(m + i) % 7], 5, 2, 1, "", "eighth");
        // Chord notes share the onset of the note before them and do not advance the time, so the
        // bar position stays at 16 and the backup below returns exactly to the bar's start.
        pitched("C", 6, 2, 1, "<chord/>", "eighth");
        pitched("E", 6, 2, 1, "<chord/>", "eighth");
        xml += "<backup><duration>16</duration></backup>";
        for (int i = 0; i < 4; ++i) pitched(STEPS[(m * 3 + i) % 7], 3, 4, 2, "", "quarter");
        // These six join the last bass quarter; steps of two modulo 7 give six different letters.
        // With the four quarters the bass has ten notes, like the treble's 8 + 2.
        for (int i = 0; i < 6; ++i) pitched(STEPS[(m + 2 * i) % 7], 2, 4, 2, "<chord/>", "quarter");
        xml += "</measure>\n";
    }
    return xml + "</part></score-partwise>\n";
}

// Members are initialised in the order of declaration, so the directory must stay ahead of the two
// paths made from it.
struct Fixture {
    test::TempDir dir;
    fs::path xml_path = dir.file("piano.musicxml");
    fs::path midi_path = dir.file("piano.mid");
    ArvolinScore score;

    Fixture() {
        // The unnamed stream closes with this statement, so the parser below reads a complete
        // file.
        std::ofstream(xml_path, std::ios::binary) << generated_score();
        score = parse_musicxml_score(xml_path);
    }
};

// Built on first use. The benchmarks call it ahead of their loops, so generating and first parsing
// the score is not timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Heap in use and its peak: every operator new and every pugixml allocation is counted.
std::atomic<std::size_t> heap_live{0};
// Highest value of heap_live since the last PeakProbe began, not since the program started.
std::atomic<std::size_t> heap_peak{0};

// Counts the block's usable size, not the requested one, because counted_free can read that same
// figure back and the two cancel out. A request for 0 bytes becomes 1, so null means failure only.
void* counted_malloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p) {
        const std::size_t now = heap_live += malloc_usable_size(p);
        std::size_t peak = heap_peak.load();
        // Raises the peak without a lock. A failed exchange reloads peak, and the loop ends once
        // this thread has stored its value or another has stored one at least as high.
        while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
        }
    }
    return p;
}

void counted_free(void* p) {
    if (!p) return;
    // The size has to be read while the block is still allocated, so this comes before the free.
    heap_live -= malloc_usable_size(p);
    std::free(p);
}

// The peak of one run, counted from the heap in use when it starts.
struct PeakProbe {
    // Set before the constructor body lowers the peak to it, so earlier peaks do not count. There
    // is one shared peak, so probes must not overlap.
    std::size_t start = heap_live.load();
    PeakProbe() { heap_peak = start; }
    long added_kb() const { return static_cast<long>((heap_peak.load() - start) / 1024); }
};

// The peak comes in KiB and is shown in MiB. Items are iterations x notes, from which the library
// works out notes per second.
void report(benchmark::State& state, std::size_t notes, long peak_above_kb) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * notes));
    state.counters["notes"] = static_cast<double>(notes);
    state.counters["peak_heap_MB"] = static_cast<double>(peak_above_kb) / 1024.0;
}

void BM_ParseMusicXml(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t notes = 0;
    long peak = 0;
    for (auto _ : state) {
        // Begun before the score exists, so the peak covers both the parser's working memory and
        // the result. The score is freed at the end of each pass.
        const PeakProbe probe;
        ArvolinScore s = parse_musicxml_score(f.xml_path);
        notes = s.notes.size();
        benchmark::DoNotOptimize(s);
        peak = std::max(peak, probe.added_kb());
    }
    state.counters["file_MB"] = static_cast<double>(fs::file_size(f.xml_path)) / (1 << 20);
    report(state, notes, peak);
}
BENCHMARK(BM_ParseMusicXml)->Unit(benchmark::kMillisecond);

void BM_EncodeScoreMidi(benchmark::State& state) {
    Fixture& f = fixture();
    long peak = 0;
    for (auto _ : state) {
        const PeakProbe probe;
        auto bytes = encode_arvolin_score_midi(f.score);
        benchmark::DoNotOptimize(bytes);
        peak = std::max(peak, probe.added_kb());
    }
    report(state, f.score.notes.size(), peak);
}
BENCHMARK(BM_EncodeScoreMidi)->Unit(benchmark::kMillisecond);

// Encode plus the write through a synced temporary sibling and the rename.
void BM_WriteScoreMidi(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) write_arvolin_score_midi(f.score, f.midi_path);
    // No probe runs here, so the heap counter is reported as 0 and does not mean that nothing was
    // allocated.
    report(state, f.score.notes.size(), 0);
    state.counters["midi_KB"] = static_cast<double>(fs::file_size(f.midi_path)) / 1024.0;
}
BENCHMARK(BM_WriteScoreMidi)->Unit(benchmark::kMillisecond);

}  // namespace

// Replaces the global operator for the whole program, so allocations by the libraries through it
// count too. The counters are constant-initialised and therefore ready for calls made before main.
void* operator new(std::size_t n) {
    if (void* p = counted_malloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The passed size is ignored, since the usable size is read from the block itself.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

int main(int argc, char** argv) {
    // pugixml uses malloc by default and would bypass the operators above. This must come before
    // it allocates anything, so that each block is freed by the counterpart of what allocated it.
    pugi::set_memory_management_functions(counted_malloc, counted_free);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
