// Cost of the embedded Live Grand Staff in a 1400 x 1000 main-window frame, in its heaviest mode
// (expanded, advanced engraving: ~120 heads with stems, flags and beams) and the lighter modes.
// Each iteration restores the frame from the static scene first; BM_FrameBaseOnly measures that
// alone, so the staff's own cost is the difference.
//
// The BM_Window* cases draw whole frames of the detached staff window (1400 x 620, toolbar and
// staff at its view scale) following a real song (keep_on_rolling.mid) and a very dense one
// (eight tracks of four-note chords, eight a second: about 1,000 heads in a score window); the
// *Composed cases draw them as the window does, over the last frame and only where it changed.
//
// `bench_staff_frame --frames N` draws N heavy embedded frames and exits, and
// `bench_staff_frame --window-frames N <dense|real> <score|keyboard> [advanced]` N window frames
// (for callgrind: run with two values of N and divide the difference in instructions by the
// difference in frames).
#include <SDL_ttf.h>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app/live_staff/live_staff_window.h"
#include "app/player/player_application.h"
#include "engine/constants.h"
#include "engine/note_index.h"
#include "engine/support/midi_writer.h"
#include "engine/support/recording_synth.h"
#include "render/drawing_kit.h"
#include "render/keyboard.h"
#include "render/staff_views.h"

using namespace arvolin;

namespace {

// 120 BPM: per beat (0.5 s) four sixteenth dyads in the right hand and two eighth triads in
// the left, 14 heads a beat, about 120 in the 4-second window of zoom 1.0.
NoteList dense_song(int beats) {
    NoteList notes;
    auto add = [&](int pitch, double beat, double len, int track, NoteHand hand) {
        PlayerNote n;
        n.note = pitch;
        n.start = beat * 0.5;
        n.end = (beat + len) * 0.5;
        n.start_tick = std::llround(beat * 480);
        n.end_tick = std::llround((beat + len) * 480);
        n.velocity = 80;
        n.track_index = track;
        n.hand = hand;
        notes.push_back(n);
    };
    for (int b = 0; b < beats; ++b) {
        for (int i = 0; i < 4; ++i) {
            const int top = 76 + ((b * 4 + i) % 7);
            add(top, b + i * 0.25, 0.25, 0, NoteHand::right);
            add(top - 4, b + i * 0.25, 0.25, 0, NoteHand::right);
        }
        for (int i = 0; i < 2; ++i) {
            const int root = 43 + ((b * 2 + i) % 5);
            add(root, b + i * 0.5, 0.5, 1, NoteHand::left);
            add(root + 4, b + i * 0.5, 0.5, 1, NoteHand::left);
            add(root + 7, b + i * 0.5, 0.5, 1, NoteHand::left);
        }
    }
    std::stable_sort(notes.begin(), notes.end(), [](const PlayerNote& a, const PlayerNote& b) {
        return std::tie(a.start, a.track_index, a.note) < std::tie(b.start, b.track_index, b.note);
    });
    return notes;
}

std::vector<BeatMarker> beats_of(int count) {
    std::vector<BeatMarker> markers;
    for (int i = 0; i < count; ++i) {
        BeatMarker m;
        m.time = i * 0.5;
        m.measure = i / 4 + 1;
        m.beat = i % 4 + 1;
        m.is_measure = i % 4 == 0;
        markers.push_back(m);
    }
    return markers;
}

struct Scene {
    Font tiny{"Arial", 13};
    Font header{"Arial", 18};
    Font detail{"Arial", 15};
    KeyboardLayout layout = create_keyboard_layout();
    NotePositions positions = build_note_positions(layout.white_keys, layout.black_keys);
    double keyboard_x = (WINDOW_WIDTH - layout.keyboard_width) / 2.0;
    StaticSceneSurfaces statics =
        build_static_scene_surfaces(layout.white_keys, layout.black_keys, keyboard_x, positions);
    std::shared_ptr<const NoteList> notes = std::make_shared<const NoteList>(dense_song(400));
    TrackRuntime runtime{notes};
    std::vector<BeatMarker> beats = beats_of(400);
    TrackColorMap colors{{0, VELT_CYAN}, {1, VELT_MAGENTA}};
    Picture frame{WINDOW_WIDTH, WINDOW_HEIGHT};

    // Draws one frame at song time t; answers the number of heads drawn.
    std::size_t draw(double t, std::string_view mode, std::string_view layout_mode, bool advanced) {
        frame.blit(statics.base, 0, 0);
        NoteList active;
        for (const RuntimeEntry& e : runtime.active_entries_at(t)) active.push_back(*e.note);
        LiveStaffDisplay display;
        display.show_advanced_score = advanced;
        display.content_top_offset = STAFF_EMBEDDED_HEADER_EXTRA;
        const bool expanded = layout_mode == STAFF_LAYOUT_EXPANDED;
        const Rect panel{86, 500, 1228, expanded ? 314 : 261};
        hits.clear();
        draw_live_grand_staff(frame, panel, mode, &runtime, t, active, colors,
                              StaffFonts{tiny, header, detail}, layout_mode, positions,
                              keyboard_x, layout.keyboard_width, KEYBOARD_Y, beats, display,
                              &hits);
        return hits.size();
    }
    std::vector<StaffHitRegion> hits;
};

Scene& scene() {
    static Scene* s = new Scene();  // lives for the process, like the window's resources
    return *s;
}

// Song time advancing by one 60 fps frame per iteration, within the song.
double frame_time(std::int64_t i) { return 20.0 + std::fmod(static_cast<double>(i) / 60.0, 150.0); }

void BM_FrameBaseOnly(benchmark::State& state) {
    Scene& s = scene();
    for (auto _ : state) {
        s.frame.blit(s.statics.base, 0, 0);
        benchmark::DoNotOptimize(s.frame.surface());
    }
}
BENCHMARK(BM_FrameBaseOnly)->Unit(benchmark::kMicrosecond);

void run(benchmark::State& state, std::string_view mode, std::string_view layout, bool advanced) {
    Scene& s = scene();
    std::int64_t i = 0;
    std::size_t heads = 0;
    for (auto _ : state) heads += s.draw(frame_time(i++), mode, layout, advanced);
    state.counters["heads"] = benchmark::Counter(static_cast<double>(heads) / std::max<std::int64_t>(1, i));
}

// A 52-byte file can give a million markers 6.1 microseconds apart (1/65536 signature, 32767
// ticks per beat, 0.1 s per beat): each one a measure of one beat.
void BM_ScoreCompactMillionMarkers(benchmark::State& state) {
    Scene& s = scene();
    std::vector<BeatMarker> flood;
    flood.reserve(1'000'000);
    for (int i = 0; i < 1'000'000; ++i) {
        BeatMarker m;
        m.time = i * 0.1 * 2.0 / 32767.0;
        m.measure = i + 1;
        m.is_measure = true;
        flood.push_back(m);
    }
    std::swap(s.beats, flood);
    std::int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(s.draw(2.0 + std::fmod(i++ / 60.0, 2.0), "score", "compact", false));
    std::swap(s.beats, flood);
}
BENCHMARK(BM_ScoreCompactMillionMarkers)->Unit(benchmark::kMicrosecond);

void BM_ScoreExpandedAdvanced(benchmark::State& state) { run(state, "score", "expanded", true); }
void BM_ScoreExpandedSimple(benchmark::State& state) { run(state, "score", "expanded", false); }
void BM_ScoreCompactSimple(benchmark::State& state) { run(state, "score", "compact", false); }
void BM_KeyboardExpandedAdvanced(benchmark::State& state) { run(state, "keyboard", "expanded", true); }
BENCHMARK(BM_ScoreExpandedAdvanced)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScoreExpandedSimple)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScoreCompactSimple)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyboardExpandedAdvanced)->Unit(benchmark::kMicrosecond);

// ---- the detached window ----------------------------------------------------------------------

namespace mw = arvolin::test;

// A song loaded by the player (hands and colours as the player gives them) and the window's view
// of it, as the child holds it after the song and a state have arrived.
struct WindowScene {
    arvolin::testing::RecordingSynth synth;
    std::unique_ptr<PlayerApplication> player;
    StaffWindowFonts fonts;
    StaffWindowView view;
    StaffWindowBackdrop backdrop;  // as the window keeps it
    Picture frame{LIVE_GRAND_STAFF_WINDOW.width, LIVE_GRAND_STAFF_WINDOW.height};

    explicit WindowScene(bool dense) {
        std::filesystem::path song = std::filesystem::path(ARVOLIN_OPENMSX_DIR) / "keep_on_rolling.mid";
        if (dense) {
            song = std::filesystem::temp_directory_path() / ("arvolin-bench-dense-" + std::to_string(::getpid()) + ".mid");
            const std::vector<std::uint8_t> bytes = mw::dense_chord_song(300);  // as tools/staff-window-run writes it
            std::FILE* out = std::fopen(song.c_str(), "wb");
            if (out == nullptr) throw std::runtime_error("cannot write " + song.string());
            std::fwrite(bytes.data(), 1, bytes.size(), out);
            std::fclose(out);
        }
        player = std::make_unique<PlayerApplication>(synth);
        player->read_songs_in_background = false;  // set up before any frame polls the loads
        player->add_midi_files({song.string()});
        if (dense) std::filesystem::remove(song);
        if (!player->track_runtime || player->track_runtime->size() == 0) {
            throw std::runtime_error("could not load " + song.string() + ": " + player->status_message);
        }
        // The song as the window receives it: through the message and its JSON form.
        WindowMessage session("session");
        session.set("notes", notes_to_message(*player->track_runtime->notes()));
        if (player->midi_track_summary) {
            session.set("beat_markers", beat_markers_to_message(player->midi_track_summary->beat_markers));
            session.set("ticks_per_beat", player->midi_track_summary->ticks_per_beat);
        }
        apply_staff_session(view, decode_window_message(encode_window_message(session)));
        view.track_colors = player->current_track_colors();
    }

    void draw(double t, std::string_view mode, bool advanced, bool composed = false) {
        view.visual_time = t;
        view.staff_mode = std::string(mode);
        view.show_advanced_score = advanced;
        view.active_notes.clear();
        for (const RuntimeEntry& e : view.runtime->active_entries_at(t)) view.active_notes.push_back(*e.note);
        if (composed) {
            compose_staff_window_frame(frame, fonts, view, 0, 0, backdrop, cache);
        } else {
            draw_staff_window_frame(frame, fonts, view, 0, 0, &backdrop);
        }
    }
    StaffWindowFrameCache cache;  // as the window keeps it while its picture holds the last frame
};

WindowScene& window_scene(bool dense) {
    static WindowScene* scenes[2] = {nullptr, nullptr};
    WindowScene*& s = scenes[dense ? 1 : 0];
    if (s == nullptr) s = new WindowScene(dense);
    return *s;
}

// Song time of window frame i: from 20 s on at 60 frames a second.
double window_time(std::int64_t i) { return 20.0 + std::fmod(static_cast<double>(i) / 60.0, 100.0); }

void run_window(benchmark::State& state, bool dense, std::string_view mode, bool advanced, bool composed = false) {
    WindowScene& s = window_scene(dense);
    s.cache.invalidate();
    std::int64_t i = 0;
    for (auto _ : state) {
        s.draw(window_time(i++), mode, advanced, composed);
        benchmark::DoNotOptimize(s.frame.surface());
    }
}

void BM_WindowRealScore(benchmark::State& state) { run_window(state, false, "score", false); }
void BM_WindowRealKeyboard(benchmark::State& state) { run_window(state, false, "keyboard", false); }
void BM_WindowRealScoreAdvanced(benchmark::State& state) { run_window(state, false, "score", true); }
void BM_WindowDenseScore(benchmark::State& state) { run_window(state, true, "score", false); }
void BM_WindowDenseKeyboard(benchmark::State& state) { run_window(state, true, "keyboard", false); }
void BM_WindowDenseScoreAdvanced(benchmark::State& state) { run_window(state, true, "score", true); }
// The same frames drawn as the window draws them: over the last one, only where they changed.
void BM_WindowRealScoreComposed(benchmark::State& state) { run_window(state, false, "score", false, true); }
void BM_WindowRealKeyboardComposed(benchmark::State& state) { run_window(state, false, "keyboard", false, true); }
void BM_WindowDenseScoreComposed(benchmark::State& state) { run_window(state, true, "score", false, true); }
void BM_WindowDenseKeyboardComposed(benchmark::State& state) { run_window(state, true, "keyboard", false, true); }
BENCHMARK(BM_WindowRealScoreComposed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowRealKeyboardComposed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowDenseScoreComposed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowDenseKeyboardComposed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowRealScore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowRealKeyboard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowRealScoreAdvanced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowDenseScore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowDenseKeyboard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowDenseScoreAdvanced)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (TTF_Init() != 0) {
        std::cerr << "SDL_ttf: " << TTF_GetError() << "\n";
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--frames") == 0) {
        const long frames = std::strtol(argv[2], nullptr, 10);
        std::size_t heads = 0;
        for (long i = 0; i < frames; ++i) heads += scene().draw(frame_time(i), "score", "expanded", true);
        std::cout << frames << " frames, " << (frames > 0 ? heads / frames : 0) << " heads a frame\n";
        return 0;
    }
    if (argc >= 5 && std::strcmp(argv[1], "--window-frames") == 0) {
        const long frames = std::strtol(argv[2], nullptr, 10);
        const bool dense = std::strcmp(argv[3], "dense") == 0;
        const bool advanced = argc > 5 && std::strcmp(argv[5], "advanced") == 0;
        WindowScene& s = window_scene(dense);
        for (long i = 0; i < frames; ++i) s.draw(window_time(i), argv[4], advanced);
        std::cout << frames << " window frames\n";
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
