// Loading a dense 100,000-note song (parse_midi: read, notes, beat grid, hands) the way the
// player's first load runs: in a fresh process, where first touches of new memory cost more than
// the decoding. Each repetition starts this program again with "--load-once FILE", which loads
// once and reports the minor page faults (getrusage ru_minflt before and after) and the time of
// that load; the warm case loads again and again in one process.
//
// ARVOLIN_BENCH_OTHER_LOADER may name another build of this file (for example one linked
// against older engine sources in a scratch folder); FreshProcessSideBySide then runs its
// fresh-process loads in pairs with ours (--benchmark_repetitions=N for N rounds of 10 pairs).
//
// FirstLoadBesideBareDecoder sets, for the dense song and two stock songs, the first load of the
// song reader and of the player's whole load (song, note index, schedule) beside a bare decoder
// of the same file, each in a fresh process of the small bench_midi_load_once, and the player's
// load once more after a first one; with
// ARVOLIN_BENCH_OTHER_LOAD_ONCE naming an older build of that program, the older loads as well.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_figures.h"
#include "process_memory.h"

#include "engine/midi_reader.h"
#include "engine/support/midi_writer.h"
#include "engine/track_guidance.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using arvolin::bench::minor_faults;
using arvolin::bench::peak_resident_bytes;

// 8 tracks of four-note chords, 391 s at 256 notes a second: 100,096 notes.
const fs::path& song_file() {
    // Never destroyed: the remover registered at exit runs after the statics are gone.
    static const fs::path& path = *new fs::path([] {
        const auto bytes = arvolin::test::dense_chord_song(391);
        const fs::path file =
            fs::temp_directory_path() / ("arvolin-bench-load-" + std::to_string(getpid()) + ".mid");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        std::atexit([] { fs::remove(song_file()); });
        return file;
    }());
    return path;
}

// The widest file the format allows: 65,535 tracks of one note each, all sounding at once, so
// every track is read side by side with all the others.
const fs::path& many_tracks_file() {
    static const fs::path& path = *new fs::path([] {
        std::vector<arvolin::test::MidiWriterTrack> tracks(65535);
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            const int key = static_cast<int>(t % 128);
            tracks[t] = {arvolin::test::note_on(0, 0, key, 100), arvolin::test::note_off(16, 0, key)};
        }
        const fs::path file = fs::temp_directory_path() /
                              ("arvolin-bench-tracks-" + std::to_string(getpid()) + ".mid");
        arvolin::test::write_bytes(file, arvolin::test::build_midi_file(1, 480, tracks));
        std::atexit([] { fs::remove(many_tracks_file()); });
        return file;
    }());
    return path;
}

int load_once(const char* file) {
    const long peak_before = peak_resident_bytes();
    const long before = minor_faults();
    const auto start = std::chrono::steady_clock::now();
    const arvolin::ParsedMidi song = arvolin::parse_midi(file);
    const auto end = std::chrono::steady_clock::now();
    const long after = minor_faults();
    const long peak_after = peak_resident_bytes();
    std::printf("%ld %.3f %zu %ld\n", after - before,
                std::chrono::duration<double, std::micro>(end - start).count(),
                song.notes.size(), peak_after - peak_before);
    return 0;
}

struct Reading {
    long faults = 0;
    double micros = 0.0;
    std::size_t notes = 0;
    long peak_growth = -1;  // bytes; -1 when not measured
};

// An older build of this program prints no peak growth.
bool parse_reading(const std::string& text, Reading& out) {
    out.peak_growth = -1;
    const int fields = std::sscanf(text.c_str(), "%ld %lf %zu %ld", &out.faults, &out.micros,
                                   &out.notes, &out.peak_growth);
    return fields >= 3;
}

// Runs `argv` (program first) with its output read into `text`; true when it exits with 0.
bool run_program(std::vector<std::string> args, std::string& text) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return false;
    }
    text.clear();
    char buffer[256];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run_loader(const std::string& program, Reading& out) {
    std::string text;
    return run_program({program, "--load-once", song_file().string()}, text) &&
           parse_reading(text, out);
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

void report(benchmark::State& state, const Reading& r) {
    state.counters["notes"] = static_cast<double>(r.notes);
    state.counters["minflt"] = static_cast<double>(r.faults);
    state.counters["minflt_per_1k_notes"] = 1000.0 * r.faults / static_cast<double>(r.notes);
    // Ordinary pages only: a huge page counts one fault for 2 MB.
    state.counters["bytes_touched_per_note"] =
        static_cast<double>(r.faults) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
        static_cast<double>(r.notes);
    if (r.peak_growth >= 0) {
        state.counters["peak_resident_bytes_per_note"] =
            static_cast<double>(r.peak_growth) / static_cast<double>(r.notes);
    }
}

// One fresh process per iteration; the time is the load's own, measured inside it.
void FreshProcessLoad(benchmark::State& state, const std::string& program) {
    Reading r;
    for (auto _ : state) {
        if (!run_loader(program, r)) {
            state.SkipWithError("the loader failed");
            return;
        }
        state.SetIterationTime(r.micros / 1e6);
    }
    report(state, r);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Pairs of fresh processes, ours and the other build's, which goes first alternating: both see
// the same machine, which here changes from one second to the next. The iteration time is ours;
// the counters hold both medians and the median of the pairs' ratios.
void FreshProcessSideBySide(benchmark::State& state, const std::string& program,
                            const std::string& other) {
    Reading ours, theirs;
    std::vector<double> our_ms, their_ms, ratios;
    for (auto _ : state) {
        const bool other_first = our_ms.size() % 2 == 1;
        if ((other_first && !run_loader(other, theirs)) || !run_loader(program, ours) ||
            (!other_first && !run_loader(other, theirs))) {
            state.SkipWithError("a loader failed");
            return;
        }
        our_ms.push_back(ours.micros / 1e3);
        their_ms.push_back(theirs.micros / 1e3);
        ratios.push_back(theirs.micros / ours.micros);
        state.SetIterationTime(ours.micros / 1e6);
    }
    report(state, ours);
    state.counters["ms_median"] = median(our_ms);
    state.counters["other_ms_median"] = median(their_ms);
    state.counters["other_minflt"] = static_cast<double>(theirs.faults);
    state.counters["speedup_of_medians"] = median(their_ms) / median(our_ms);
    state.counters["speedup_pair_median"] = median(ratios);
}

// The same load again and again in one process: its memory was touched before.
void RepeatedLoad(benchmark::State& state, const fs::path& (*file)()) {
    const fs::path& path = file();
    Reading r;
    for (auto _ : state) {
        const long before = minor_faults();
        arvolin::ParsedMidi song = arvolin::parse_midi(path);
        r.faults = minor_faults() - before;
        r.notes = song.notes.size();
        benchmark::DoNotOptimize(song);
    }
    report(state, r);
}

// --- First loads beside a bare decoder ---
// bench_midi_load_once loads a file once in a fresh process, with the song reader ("song": the
// song as the player reads it; "player": with its note index and schedule as well) or with a
// bare decoder written there (reads every message, pairs the notes, sorts them). Each round
// starts every loader once on the same file, in an order that turns from round to round, so they
// all see the machine as it is at that moment; each one's time is also divided by the bare
// decoder's of the same round.
struct FirstLoader {
    std::string name;  // prefix of its counters
    std::string program;
    std::string mode;
};

struct FirstLoad {
    long faults = 0;
    double micros = 0.0;
    std::size_t notes = 0;
    long peak_growth = 0;
    long long sum = 0;
};

bool run_first_load(const FirstLoader& loader, const fs::path& file, FirstLoad& out) {
    std::string text;
    return run_program({loader.program, loader.mode, file.string()}, text) &&
           std::sscanf(text.c_str(), "%ld %lf %zu %ld %lld", &out.faults, &out.micros, &out.notes,
                       &out.peak_growth, &out.sum) == 5;
}

// The loaders: ours, the bare decoder and, when ARVOLIN_BENCH_OTHER_LOAD_ONCE names another
// build of bench_midi_load_once (say one built from older engine sources), its song reader too.
std::vector<FirstLoader> first_loaders() {
    const std::string ours = ARVOLIN_MIDI_LOAD_ONCE;
    std::vector<FirstLoader> loaders{{"bare", ours, "bare"},
                                     {"song", ours, "song"},
                                     {"player", ours, "player"},
                                     {"player_repeat", ours, "player-repeat"}};
    if (const char* other = std::getenv("ARVOLIN_BENCH_OTHER_LOAD_ONCE"); other && *other) {
        loaders.push_back({"old_song", other, "song"});
        loaders.push_back({"old_player", other, "player"});
        loaders.push_back({"old_player_repeat", other, "player-repeat"});
    }
    return loaders;
}

// The iteration time is the song reader's; the counters hold, per loader, the median, lowest and
// highest time, the median faults and peak growth, and the median of its per-round ratios to the
// bare decoder.
void FirstLoadBesideBareDecoder(benchmark::State& state, const fs::path& (*file)()) {
    const fs::path& path = file();
    const std::vector<FirstLoader> loaders = first_loaders();
    const std::size_t n = loaders.size();
    std::vector<FirstLoad> last(n);
    std::vector<std::vector<double>> ms(n), faults(n), peaks(n), per_bare(n);
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (k + round) % n;
            if (!run_first_load(loaders[i], path, last[i])) {
                state.SkipWithError(("the " + loaders[i].name + " load failed").c_str());
                return;
            }
        }
        ++round;
        for (std::size_t i = 0; i < n; ++i) {
            // The same notes, or the comparison is void.
            if (last[i].notes != last[0].notes || last[i].sum != last[0].sum) {
                state.SkipWithError((loaders[i].name + " read other notes than the bare decoder").c_str());
                return;
            }
            ms[i].push_back(last[i].micros / 1e3);
            faults[i].push_back(static_cast<double>(last[i].faults));
            peaks[i].push_back(static_cast<double>(last[i].peak_growth));
            per_bare[i].push_back(last[i].micros / last[0].micros);
        }
        state.SetIterationTime(last[1].micros / 1e6);
    }
    state.counters["notes"] = static_cast<double>(last[0].notes);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& name = loaders[i].name;
        const arvolin::bench::Spread time = arvolin::bench::spread_of(ms[i]);
        state.counters[name + "_ms"] = time.median;
        state.counters[name + "_ms_min"] = time.low;
        state.counters[name + "_ms_max"] = time.high;
        state.counters[name + "_minflt"] = arvolin::bench::median_of(faults[i]);
        state.counters[name + "_peak_MB"] = arvolin::bench::median_of(peaks[i]) / 1048576.0;
        if (i > 0) state.counters[name + "_per_bare"] = arvolin::bench::median_of(per_bare[i]);
    }
}

const fs::path& stock_song(const char* name) {
    static std::vector<std::unique_ptr<fs::path>> paths;
    paths.push_back(std::make_unique<fs::path>(fs::path(ARVOLIN_OPENMSX_DIR) / name));
    return *paths.back();
}
const fs::path& stock_densest() {
    static const fs::path& path = stock_song("keep_on_rolling.mid");
    return path;
}
const fs::path& stock_small() {
    static const fs::path& path = stock_song("boogi_marabi_redfarn.mid");
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--load-once") == 0) return load_once(argv[2]);
    const std::string self = self_path();
    const char* other = std::getenv("ARVOLIN_BENCH_OTHER_LOADER");
    const std::string other_program = other ? other : "";
    benchmark::RegisterBenchmark("FreshProcessLoad", FreshProcessLoad, self)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(10)
        ->Unit(benchmark::kMillisecond);
    if (!other_program.empty()) {
        benchmark::RegisterBenchmark("FreshProcessSideBySide", FreshProcessSideBySide, self,
                                     other_program)
            ->UseManualTime()
            ->Iterations(10)
            ->Unit(benchmark::kMillisecond);
    }
    using File = const fs::path& (*)();
    const std::pair<const char*, File> first_load_files[] = {
        {"FirstLoadBesideBareDecoder/dense_100k", song_file},
        {"FirstLoadBesideBareDecoder/stock_densest", stock_densest},
        {"FirstLoadBesideBareDecoder/stock_small", stock_small}};
    for (const auto& [name, file] : first_load_files) {
        benchmark::RegisterBenchmark(name, FirstLoadBesideBareDecoder, file)
            ->UseManualTime()
            ->Iterations(15)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("WarmLoad", RepeatedLoad, song_file)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ManyTracksLoad", RepeatedLoad, many_tracks_file)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
