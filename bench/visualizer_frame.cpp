// One visualizer frame composed off-screen at 1400 x 1000 from a dense song: the static scene,
// the playlist panel, over 300 falling bars with labels and hand markers, 32 sounding keys with
// their impact effects, the follow line, the scrubber and the hand legend. 600 frames at 60 fps
// song time per preset; reports the mean, median and 99th percentile frame time, and beside them
// the median time of one plain copy of a 1400 x 1000 frame, one copy timed after each frame in the
// same run (memcpy_ms), so that both see the same state of the machine: p50_x_memcpy is the
// median frame in such copies, p99_x_p50 the 99th percentile in medians.
// The same figures in the thread's own CPU time (cpu_p50_ms, cpu_p99_ms, cpu_memcpy_ms,
// cpu_p50_x_memcpy, cpu_p99_x_p50) leave out the time the core spent on other processes.
// For figures on a shared machine, one core and rounds interleaved (one command line):
//   taskset -c 7 bench_visualizer_frame --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// Instructions per frame, steadier than wall time on a shared machine:
//   ARVOLIN_BENCH_FRAMES=30 valgrind --tool=callgrind --toggle-collect='arvolin::compose_frame*'
//     bench_visualizer_frame --benchmark_filter=shock      (one command line; then divide the total by 30)
// ARVOLIN_BENCH_HASHES=FILE appends one hash per frame (outside the timing), so that the frames of
// two builds can be compared pixel for pixel; ARVOLIN_BENCH_TIMES=FILE appends each frame's time
// in milliseconds (to find which frames are slow).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_figures.h"
#include "engine/note_index.h"
#include "engine/palette.h"
#include "engine/pitch.h"
#include "engine/song.h"
#include "engine/track_guidance.h"
#include "render/canvas.h"
#include "render/falling_notes.h"
#include "render/impact_effects.h"
#include "render/keyboard.h"
#include "render/panels.h"
#include "render/text.h"

#include <cairo.h>
#include <time.h>

namespace arvolin {
namespace {

constexpr double FRAME_KEYBOARD_X = (WINDOW_WIDTH - 1144) / 2.0;
constexpr double START_TIME = 10.0;
constexpr int DEFAULT_FRAMES = 600;

// Three notes start every 1/32 s and last 0.25 s; an eight-note chord is held for 2 s out of
// every 2 s. About 310 bars are visible and 32 notes sound at any time.
SharedNotes dense_notes() {
    NoteList notes;
    std::uint32_t state = 2026;
    auto next = [&state](int bound) {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(bound));
    };
    for (int step = 0; step < 32 * 30; ++step) {
        for (int k = 0; k < 3; ++k) {
            PlayerNote n;
            n.note = 21 + ((step * 7 + k * 29 + next(9)) % 88);
            n.start = step / 32.0;
            n.end = n.start + 0.25;
            n.velocity = 80;
            n.track_index = k;
            n.hand = n.note < 60 ? NoteHand::left : NoteHand::right;
            notes.push_back(n);
        }
    }
    for (int chord = 0; chord < 15; ++chord) {
        for (int k = 0; k < 8; ++k) {
            PlayerNote n;
            n.note = 36 + k * 7 + chord % 3;
            n.start = chord * 2.0;
            n.end = n.start + 2.0;
            n.velocity = 60;
            n.track_index = 3 + k % 2;
            notes.push_back(n);
        }
    }
    std::stable_sort(notes.begin(), notes.end(), [](const PlayerNote& a, const PlayerNote& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.track_index != b.track_index) return a.track_index < b.track_index;
        return a.note < b.note;
    });
    return std::make_shared<const NoteList>(std::move(notes));
}

struct Fixture {
    Font small{"Arial", 15};
    Font tiny{"Arial", 13};
    Font note_font{"Arial", 11, true};
    Font key_font{"Arial", 10, true};
    KeyboardLayout layout = create_keyboard_layout();
    NotePositions positions = build_note_positions(layout.white_keys, layout.black_keys);
    KeyRects rects = build_keyboard_rects(layout.white_keys, layout.black_keys, FRAME_KEYBOARD_X);
    StaticSceneSurfaces scene = build_static_scene_surfaces(layout.white_keys, layout.black_keys,
                                                            FRAME_KEYBOARD_X, positions);
    // As the main window keeps its scene: the black keys already on the keyboard.
    Picture resting = build_resting_keyboard(scene.base, rects, scene.black_keyboard_overlay);
    NoteLabelCache labels = build_note_label_cache(note_font);
    HandIconCache icons = build_hand_icon_cache();
    KeyboardNoteLabelCache key_labels = build_keyboard_note_label_cache(key_font);
    KeyboardHandLabelCache hand_labels = build_hand_label_cache(note_font);
    TrackRuntime runtime{dense_notes()};
    TrackColorMap colors{{4, Rgb{255, 205, 126}}};
    std::vector<std::string> playlist{"/music/a.mid", "/music/b.mid", "/music/Étude no. 3.mid",
                                      "/music/d.mid", "/music/e.mid", "/music/f.mid",
                                      "/music/g.mid"};
    Picture frame{WINDOW_WIDTH, WINDOW_HEIGHT};
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The impact bookkeeping of the main window while playing and following.
void update_impacts(KeyboardImpactMap& impacts, std::optional<double>& previous, double t,
                    const Fixture& f) {
    const auto colour_of = [&f](const PlayerNote& n) { return track_color_for(f.colors, n.track_index); };
    if (!previous || t - *previous < 0.0 || t - *previous > 0.2) {
        impacts.clear();
        for (const RuntimeEntry& e : f.runtime.active_entries_at(t)) {
            if (f.rects.count(e.note->note)) {
                impacts.set(e.id, {e.note->note, e.note->start, e.note->end, colour_of(*e.note)});
            }
        }
    } else {
        for (const RuntimeEntry& e : f.runtime.visible_entries_at(t)) {
            const PlayerNote& n = *e.note;
            if (n.start > *previous && n.start <= t && n.end > t && f.rects.count(n.note)) {
                impacts.set(e.id, {n.note, n.start, n.end, colour_of(n)});
            }
        }
    }
    previous = t;
}

// FNV-1a over the frame's pixels.
std::uint64_t frame_hash(const Picture& picture) {
    cairo_surface_flush(picture.surface());
    const unsigned char* data = cairo_image_surface_get_data(picture.surface());
    const int stride = cairo_image_surface_get_stride(picture.surface());
    std::uint64_t h = 1469598103934665603ull;
    for (int y = 0; y < picture.height(); ++y) {
        const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        for (int i = 0; i < picture.width() * 4; ++i) {
            h = (h ^ row[i]) * 1099511628211ull;
        }
    }
    return h;
}

// Milliseconds of wall time and of this thread's CPU time.
struct Stopwatch {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = thread_cpu_ms();
    static double thread_cpu_ms() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    }
    std::pair<double, double> elapsed() const {
        return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(),
                thread_cpu_ms() - cpu};
    }
};

// One plain copy of a whole frame's pixels at a time, in milliseconds of wall and CPU time.
class FrameCopy {
public:
    explicit FrameCopy(const Picture& frame)
        : bytes_(static_cast<std::size_t>(frame.width()) * frame.height() * 4), from_(bytes_, 1), to_(bytes_, 0) {}
    std::pair<double, double> once() {
        const Stopwatch watch;
        std::memcpy(to_.data(), from_.data(), bytes_);
        benchmark::ClobberMemory();
        const auto elapsed = watch.elapsed();
        ++count_;
        from_[count_ % bytes_] = to_[bytes_ - 1 - count_ % bytes_];  // no copy is the same
        return elapsed;
    }

private:
    std::size_t bytes_;
    std::vector<unsigned char> from_, to_;
    std::size_t count_ = 0;
};

}  // namespace

// Not inlined, so that callgrind can count one frame: --toggle-collect=arvolin::compose_frame*
[[gnu::noinline]] void compose_frame(Fixture& f, KeyboardImpactMap& impacts, std::optional<double>& previous,
                   double t, const std::string& preset) {
    Picture& frame = f.frame;
    frame.copy_pixels_from(f.resting);  // as the main window starts its frame: the base is opaque
    draw_playlist_panel(frame, f.small, f.tiny, {700, 230}, f.playlist, 2);
    draw_falling_notes(frame, f.runtime, t, f.positions, FRAME_KEYBOARD_X, f.labels, f.icons,
                       f.colors, true);
    ActiveKeyColors key_colors;
    ActiveKeyHands key_hands;
    for (const RuntimeEntry& e : f.runtime.active_entries_at(t)) {
        const PlayerNote& n = *e.note;
        key_colors[n.note] = brighten_track_color(track_color_for(f.colors, n.track_index), 0.32);
        if (n.hand == NoteHand::left || n.hand == NoteHand::right) key_hands[n.note] = n.hand;
    }
    update_impacts(impacts, previous, t, f);
    draw_active_keys_on_resting_keyboard(frame, f.rects, f.scene.black_keyboard_overlay, key_colors, key_hands,
                                         f.key_labels, f.hand_labels, true, FALLING_NOTES_REACH);
    frame.draw_line({0, KEYBOARD_Y - 2.0}, {static_cast<double>(WINDOW_WIDTH), KEYBOARD_Y - 2.0},
                    STATUS_COLOR, 2);
    if (!impacts.empty()) draw_keyboard_impact_fx(frame, impacts, f.rects, t, preset);
    draw_timeline_scrubber(frame, TIMELINE_PANEL_RECT, TIMELINE_BAR_RECT, t, t, 30.0, true, f.tiny);
    draw_hand_guidance_legend(frame, 20, 476, f.tiny);
}

void BM_VisualizerFrame(benchmark::State& state, std::string preset) {
    Fixture& f = fixture();
    KeyboardImpactMap impacts;
    std::optional<double> previous;
    FrameCopy copy(f.frame);
    std::vector<double> copy_ms, copy_cpu_ms;
    std::vector<double> frame_ms, frame_cpu_ms;
    frame_ms.reserve(static_cast<std::size_t>(state.max_iterations));
    frame_cpu_ms.reserve(static_cast<std::size_t>(state.max_iterations));
    double bars = 0, sounding = 0, effects = 0, bar_labels = 0;
    int frame_index = 0;
    std::FILE* hashes = nullptr;
    if (const char* path = std::getenv("ARVOLIN_BENCH_HASHES")) hashes = std::fopen(path, "a");
    for (auto _ : state) {
        const double t = START_TIME + frame_index / 60.0;
        const Stopwatch watch;
        compose_frame(f, impacts, previous, t, preset);
        const auto [wall_ms, cpu_ms] = watch.elapsed();
        frame_ms.push_back(wall_ms);
        frame_cpu_ms.push_back(cpu_ms);
        state.PauseTiming();
        const auto [copy_wall, copy_cpu] = copy.once();
        copy_ms.push_back(copy_wall);
        copy_cpu_ms.push_back(copy_cpu);
        if (hashes) {
            std::fprintf(hashes, "%s %d %016llx\n", preset.c_str(), frame_index,
                         static_cast<unsigned long long>(frame_hash(f.frame)));
        }
        for (const RuntimeEntry& e : f.runtime.visible_entries_at(t)) {
            const auto bar = falling_note_bar(*e.note, t, f.positions, FRAME_KEYBOARD_X, f.colors);
            if (!bar) continue;
            bars += 1;
            const Picture& label = f.labels.at(e.note->note).dark;
            if (note_label_rect(bar->rect, label.width(), label.height())) bar_labels += 1;
        }
        sounding += static_cast<double>(f.runtime.active_entries_at(t).size());
        effects += static_cast<double>(impacts.size());
        state.ResumeTiming();
        ++frame_index;
    }
    if (hashes) std::fclose(hashes);
    if (const char* path = std::getenv("ARVOLIN_BENCH_TIMES")) {
        if (std::FILE* times = std::fopen(path, "a")) {
            for (std::size_t i = 0; i < frame_ms.size(); ++i) {
                std::fprintf(times, "%s %zu %.3f\n", preset.c_str(), i, frame_ms[i]);
            }
            std::fclose(times);
        }
    }
    std::vector<double> sorted = frame_ms;
    std::sort(sorted.begin(), sorted.end());
    const auto n = static_cast<double>(frame_ms.size());
    double sum = 0;
    for (double ms : frame_ms) sum += ms;
    const std::size_t p99_index =
        std::min(sorted.size() - 1, static_cast<std::size_t>(std::ceil(0.99 * n)) - 1);
    const double p50 = sorted[sorted.size() / 2];
    const double memcpy_ms = bench::median_of(copy_ms), cpu_memcpy_ms = bench::median_of(copy_cpu_ms);
    state.counters["mean_ms"] = sum / n;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = sorted[p99_index];
    state.counters["memcpy_ms"] = memcpy_ms;
    state.counters["p50_x_memcpy"] = p50 / memcpy_ms;
    state.counters["p99_x_p50"] = sorted[p99_index] / p50;
    std::vector<double> cpu_sorted = frame_cpu_ms;
    std::sort(cpu_sorted.begin(), cpu_sorted.end());
    const double cpu_p50 = cpu_sorted[cpu_sorted.size() / 2];
    state.counters["cpu_p50_ms"] = cpu_p50;
    state.counters["cpu_p99_ms"] = cpu_sorted[p99_index];
    state.counters["cpu_memcpy_ms"] = cpu_memcpy_ms;
    state.counters["cpu_p50_x_memcpy"] = cpu_p50 / cpu_memcpy_ms;
    state.counters["cpu_p99_x_p50"] = cpu_sorted[p99_index] / cpu_p50;
    state.counters["max_ms"] = sorted.back();
    // The same after the first second, once the shape caches hold what this song needs.
    if (frame_ms.size() > 120) {
        std::vector<double> warm(frame_ms.begin() + 60, frame_ms.end());
        std::sort(warm.begin(), warm.end());
        const std::size_t warm_p99 = std::min(
            warm.size() - 1, static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(warm.size()))) - 1);
        state.counters["warm_p99_ms"] = warm[warm_p99];
    }
    state.counters["bars"] = bars / n;
    state.counters["bar_labels"] = bar_labels / n;
    state.counters["key_labels"] = static_cast<double>(f.key_labels.size());
    state.counters["sounding"] = sounding / n;
    state.counters["effects"] = effects / n;
}

}  // namespace arvolin

// ARVOLIN_BENCH_FRAMES shortens the run (for example under callgrind); 600 frames by default.
int main(int argc, char** argv) {
    int frames = arvolin::DEFAULT_FRAMES;
    if (const char* text = std::getenv("ARVOLIN_BENCH_FRAMES")) {
        frames = std::clamp(std::atoi(text), 1, 100000);
    }
    for (const char* preset : {"shock", "flames", "blobs", "particles"}) {
        benchmark::RegisterBenchmark((std::string("BM_VisualizerFrame/") + preset).c_str(),
                                     arvolin::BM_VisualizerFrame, std::string(preset))
            ->Iterations(frames)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
