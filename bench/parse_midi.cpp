// parse_midi end to end (read, pairing, tempo map, beat grid, hands) on a dense generated
// type-1 file, plus the crafted files that once blew up the beat grid and the hand split.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/midi_reader.h"
#include "engine/track_guidance.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

void vlq(Bytes& out, std::uint32_t v) {
    std::uint8_t buf[5];
    int n = 0;
    buf[n++] = v & 0x7F;
    while (v >>= 7) buf[n++] = 0x80 | (v & 0x7F);
    while (n) out.push_back(buf[--n]);
}

void be(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes file_of(int tpb, const std::vector<Bytes>& bodies) {
    Bytes out{'M', 'T', 'h', 'd'};
    be(out, 6, 4);
    be(out, 1, 2);
    be(out, static_cast<std::uint32_t>(bodies.size()), 2);
    be(out, static_cast<std::uint32_t>(tpb), 2);
    for (const Bytes& body : bodies) {
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        be(out, static_cast<std::uint32_t>(body.size() + 4), 4);
        out.insert(out.end(), body.begin(), body.end());
        out.insert(out.end(), {0x00, 0xFF, 0x2F, 0x00});
    }
    return out;
}

fs::path write_temp(const std::string& name, const Bytes& bytes) {
    fs::path path =
        fs::temp_directory_path() / ("arvolin-bench-" + std::to_string(getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A meta track with tempo and time-signature changes, then eight piano-range tracks of
// four-note chords (hands "auto", which comes out as "both" for these ranges).
fs::path dense_file(int total_notes) {
    std::vector<Bytes> tracks;
    Bytes meta;
    for (int i = 0; i < 64; ++i) {
        vlq(meta, i == 0 ? 0 : 960);
        meta.insert(meta.end(),
                    {0xFF, 0x51, 0x03, 0x07, static_cast<std::uint8_t>(0x10 + i), 0x20});
        if (i % 16 == 0) {
            vlq(meta, 0);
            meta.insert(meta.end(),
                        {0xFF, 0x58, 0x04, static_cast<std::uint8_t>(3 + i / 16), 2, 24, 8});
        }
    }
    tracks.push_back(meta);
    const int per_track = total_notes / 8;
    for (int t = 0; t < 8; ++t) {
        Bytes body;
        const std::uint8_t ch = static_cast<std::uint8_t>(t);
        body.push_back(0x00);
        body.insert(body.end(), {0xC0, 0x00});
        body[body.size() - 2] = static_cast<std::uint8_t>(0xC0 | ch);
        bool status = false;
        for (int c = 0; c < per_track / 4; ++c) {
            const int root = 40 + (c * 7 + t * 3) % 30;
            const int keys[4] = {root, root + 4, root + 7, root + 19};
            for (int k = 0; k < 4; ++k) {
                vlq(body, k == 0 ? 20 : 0);
                if (!status) body.push_back(static_cast<std::uint8_t>(0x90 | ch));
                status = true;
                body.push_back(static_cast<std::uint8_t>(keys[k]));
                body.push_back(90);
            }
            for (int k = 0; k < 4; ++k) {
                vlq(body, k == 0 ? 100 : 0);
                body.push_back(static_cast<std::uint8_t>(keys[k]));
                body.push_back(0);  // note-on with velocity 0, running status
            }
        }
        tracks.push_back(body);
    }
    return write_temp("dense.mid", file_of(480, tracks));
}

void report_memory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ParseMidiDense(benchmark::State& state) {
    const fs::path path = dense_file(static_cast<int>(state.range(0)));
    std::size_t notes = 0;
    arvolin::ParsedMidi current;  // the player keeps its song until the next load replaces it
    for (auto _ : state) {
        arvolin::ParsedMidi song = arvolin::parse_midi(path);
        notes = song.notes.size();
        benchmark::DoNotOptimize(song.notes.data());
        current = std::move(song);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * notes));
    state.counters["notes"] = static_cast<double>(notes);
    report_memory(state);
    fs::remove(path);
}
BENCHMARK(BM_ParseMidiDense)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// One tick per beat and an end tick of about 2^28 x 200: a beat grid without a cap would
// hold tens of billions of markers. Argument 1 adds a time signature of denominator 2^255.
void BM_CraftedFarEndTick(benchmark::State& state) {
    Bytes body;
    for (int i = 0; i < 200; ++i) {
        vlq(body, 0x0FFFFFFF);
        body.insert(body.end(), {0xB0, 0x07, 0x01});
    }
    Bytes sig;
    if (state.range(0) == 1) sig = {0x00, 0xFF, 0x58, 0x04, 0x04, 0xFF, 24, 8};
    sig.insert(sig.end(), body.begin(), body.end());
    const fs::path path = write_temp("far.mid", file_of(1, {sig}));
    std::size_t markers = 0;
    for (auto _ : state) {
        arvolin::ParsedMidi song = arvolin::parse_midi(path);
        markers = song.summary.beat_markers.size();
    }
    state.counters["markers"] = static_cast<double>(markers);
    report_memory(state);
    fs::remove(path);
}
BENCHMARK(BM_CraftedFarEndTick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 100,000 notes struck together on one track played by both hands.
void BM_CraftedHugeChord(benchmark::State& state) {
    Bytes body{0x00, 0x90};
    for (int i = 0; i < 100000; ++i) {
        if (i) body.push_back(0x00);
        body.push_back(static_cast<std::uint8_t>(21 + (i * 37) % 88));
        body.push_back(100);
    }
    const fs::path path = write_temp("chord.mid", file_of(480, {body}));
    std::size_t notes = 0;
    for (auto _ : state) {
        arvolin::ParsedMidi song = arvolin::parse_midi(path, {}, {}, {{0, "both"}});
        notes = song.notes.size();
    }
    state.counters["notes"] = static_cast<double>(notes);
    report_memory(state);
    fs::remove(path);
}
BENCHMARK(BM_CraftedHugeChord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
