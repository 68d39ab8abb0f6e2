// Note index: build time, per-frame query time at two song lengths of equal density, memory per note.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <random>

#include "engine/note_index.h"

namespace {

// Heap bytes in use (glibc), to measure what the index itself holds.
long long heap_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

using arvolin::NoteList;
using arvolin::PlayerNote;
using arvolin::SharedNotes;
using arvolin::TrackRuntime;

constexpr double NOTES_PER_SECOND = 20.0;  // a busy two-handed piano part

// Notes at a steady density, lengths 0.05-1.0 s (mean about 0.5 s), sorted by start.
SharedNotes make_song(std::size_t count) {
    std::mt19937_64 rng(42);
    std::exponential_distribution<double> gap(NOTES_PER_SECOND);
    std::uniform_real_distribution<double> length(0.05, 1.0);
    std::uniform_int_distribution<int> key(21, 108);
    auto notes = std::make_shared<NoteList>();
    notes->reserve(count);
    double t = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        t += gap(rng);
        PlayerNote note;
        note.note = key(rng);
        note.start = t;
        note.end = t + length(rng);
        note.velocity = 80;
        notes->push_back(note);
    }
    return notes;
}

const SharedNotes& song(std::size_t count) {
    static SharedNotes small = make_song(10'000);
    static SharedNotes large = make_song(1'000'000);
    return count == 10'000 ? small : large;
}

void BM_Build(benchmark::State& state) {
    const SharedNotes& notes = song(static_cast<std::size_t>(state.range(0)));
    long long index_bytes = 0;
    for (auto _ : state) {
        const long long before = heap_bytes();
        TrackRuntime runtime(notes);
        index_bytes = heap_bytes() - before;
        benchmark::DoNotOptimize(runtime);
    }
    const double n = static_cast<double>(notes->size());
    state.counters["index_bytes_per_note"] = static_cast<double>(index_bytes) / n;
    state.counters["with_notes_bytes_per_note"] =
        (static_cast<double>(index_bytes) + static_cast<double>(notes->capacity() * sizeof(PlayerNote))) / n;
}
BENCHMARK(BM_Build)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// One query per frame at 60 fps while the song plays through.
template <class Query>
void frame_queries(benchmark::State& state, Query query) {
    const SharedNotes& notes = song(static_cast<std::size_t>(state.range(0)));
    const TrackRuntime runtime(notes);
    const double length = notes->back().end;
    double t = 0.0;
    std::size_t results = 0;
    for (auto _ : state) {
        auto entries = query(runtime, t);
        results += entries.size();
        benchmark::DoNotOptimize(entries);
        t += 1.0 / 60.0;
        if (t > length) t = 0.0;
    }
    state.counters["entries_per_query"] = static_cast<double>(results) / static_cast<double>(state.iterations());
}

void BM_VisibleEntries(benchmark::State& state) {
    frame_queries(state, [](const TrackRuntime& r, double t) { return r.visible_entries_at(t); });
}
BENCHMARK(BM_VisibleEntries)->Arg(10'000)->Arg(1'000'000);

void BM_ActiveEntries(benchmark::State& state) {
    frame_queries(state, [](const TrackRuntime& r, double t) { return r.active_entries_at(t); });
}
BENCHMARK(BM_ActiveEntries)->Arg(10'000)->Arg(1'000'000);

// The score-timeline staff's window: a few seconds around the playhead.
void BM_EntriesBetween(benchmark::State& state) {
    frame_queries(state, [](const TrackRuntime& r, double t) { return r.entries_between(t - 1.0, t + 4.0); });
}
BENCHMARK(BM_EntriesBetween)->Arg(10'000)->Arg(1'000'000);

// Random seeks: each query lands in a cold part of the song.
void BM_VisibleEntriesRandomTimes(benchmark::State& state) {
    const SharedNotes& notes = song(static_cast<std::size_t>(state.range(0)));
    const TrackRuntime runtime(notes);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> time(0.0, notes->back().end);
    for (auto _ : state) {
        const double t = time(rng);
        auto entries = runtime.visible_entries_at(t);
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_VisibleEntriesRandomTimes)->Arg(10'000)->Arg(1'000'000);

// The pathological file: one note held for ages among ordinary ones.
void BM_BuildWithUnclosedNote(benchmark::State& state) {
    auto notes = std::make_shared<NoteList>(*song(10'000));
    (*notes)[0].end = 1e10;
    const SharedNotes shared = notes;
    for (auto _ : state) {
        TrackRuntime runtime(shared);
        benchmark::DoNotOptimize(runtime);
    }
}
BENCHMARK(BM_BuildWithUnclosedNote)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
