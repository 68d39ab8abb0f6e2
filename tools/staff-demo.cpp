// Renders the Live Grand Staff in every view and layout to PNG files for a person to look at:
// both views, compact and expanded, advanced engraving off and on, embedded in the main window's
// frame and at the detached window's scale. Usage: staff-demo <output-folder>
#include <SDL.h>
#include <SDL_ttf.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "engine/constants.h"
#include "engine/note_index.h"
#include "render/drawing_kit.h"
#include "render/keyboard.h"
#include "render/staff_views.h"

using namespace arvolin;

namespace {

// A short two-hand piece at 120 BPM (a quarter is 0.5 s, 480 ticks): eighths, sixteenths,
// triplets, dotted rhythms and chords, black keys and ledger-line notes.
NoteList demo_song() {
    NoteList notes;
    // beat and beats count quarters from the start of the song. Seconds and ticks are derived from
    // the same values so that they agree. Thirds are not exact in binary, so the ticks are
    // rounded: beat 3 1/3 with length 1/3 gives 1600 to 1760, where truncation could fall one tick
    // short.
    auto add = [&](int pitch, double beat, double beats, int track, NoteHand hand) {
        PlayerNote n;
        n.note = pitch;
        n.start = beat * 0.5;
        n.end = (beat + beats) * 0.5;
        n.start_tick = static_cast<std::int64_t>(std::llround(beat * 480));
        n.end_tick = static_cast<std::int64_t>(std::llround((beat + beats) * 480));
        n.velocity = 90;
        n.track_index = track;
        n.hand = hand;
        notes.push_back(n);
    };
    for (int bar = 0; bar < 8; ++bar) {
        const double b = bar * 4.0;
        // Odd bars shift some notes by two semitones: the opening chord 72, 76, 79 becomes 74, 78,
        // 81, which adds a black key. The bass note 43 - up moves the other way, to 41.
        const int up = (bar % 2) * 2;
        // Right hand: a quarter chord, two eighths, four sixteenths, an eighth triplet; every
        // other bar ends with a dotted eighth and a sixteenth instead of the triplet.
        add(72 + up, b, 1.0, 0, NoteHand::right);
        add(76 + up, b, 1.0, 0, NoteHand::right);
        add(79 + up, b, 1.0, 0, NoteHand::right);
        add(76, b + 1.0, 0.5, 0, NoteHand::right);
        add(79, b + 1.5, 0.5, 0, NoteHand::right);
        add(84 + up, b + 2.0, 0.25, 0, NoteHand::right);
        add(83, b + 2.25, 0.25, 0, NoteHand::right);
        add(81, b + 2.5, 0.25, 0, NoteHand::right);
        add(78, b + 2.75, 0.25, 0, NoteHand::right);
        // Both branches fill exactly the fourth beat, with 3 * 1/3 or with 0.75 + 0.25, so every
        // bar stays four beats long.
        if (bar % 2 == 0) {
            add(76, b + 3.0, 1.0 / 3, 0, NoteHand::right);
            add(74, b + 3.0 + 1.0 / 3, 1.0 / 3, 0, NoteHand::right);
            add(73, b + 3.0 + 2.0 / 3, 1.0 / 3, 0, NoteHand::right);
        } else {
            add(74, b + 3.0, 0.75, 0, NoteHand::right);
            add(71, b + 3.75, 0.25, 0, NoteHand::right);
        }
        // Left hand: a half-note chord, a quarter, a quarter with a sharp.
        add(48, b, 2.0, 1, NoteHand::left);
        add(52, b, 2.0, 1, NoteHand::left);
        add(55, b, 2.0, 1, NoteHand::left);
        add(43 - up, b + 2.0, 1.0, 1, NoteHand::left);
        add(42, b + 3.0, 1.0, 1, NoteHand::left);
        if (bar % 2 == 1) add(36, b, 4.0, 2, NoteHand::left);  // a whole note below the staff
    }
    // Each bar is appended hand by hand, so left-hand notes come after right-hand notes that start
    // later. The sort puts the list in order of start, then track, then key.
    std::stable_sort(notes.begin(), notes.end(), [](const PlayerNote& a, const PlayerNote& b) {
        return std::tie(a.start, a.track_index, a.note) < std::tie(b.start, b.track_index, b.note);
    });
    return notes;
}

// One marker per beat at 0.5 s, the tempo of demo_song. Measure and beat count from 1: i = 5 gives
// 2.5 s, measure 2, beat 2, and only beat 1 of a measure has is_measure set.
std::vector<BeatMarker> demo_beats(int beats) {
    std::vector<BeatMarker> markers;
    for (int i = 0; i < beats; ++i) {
        BeatMarker m;
        m.time = i * 0.5;
        m.measure = i / 4 + 1;
        m.beat = i % 4 + 1;
        m.is_measure = i % 4 == 0;
        markers.push_back(m);
    }
    return markers;
}

// Copies the notes out, as the drawing call takes a plain list beside the runtime. The result is
// empty when nothing sounds at t.
NoteList sounding_at(const TrackRuntime& runtime, double t) {
    NoteList out;
    for (const RuntimeEntry& e : runtime.active_entries_at(t)) out.push_back(*e.note);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: staff-demo <output-folder>\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    // Must come before the first Font is opened below.
    if (TTF_Init() != 0) {
        std::cerr << "SDL_ttf: " << TTF_GetError() << "\n";
        return 1;
    }
    // The fonts live inside this block, so on the normal path they are closed at its end, before
    // TTF_Quit runs.
    try {
        const Font tiny13("Arial", 13), header18("Arial", 18), detail15("Arial", 15);
        const Font tiny14("Arial", 14), header20("Arial", 20), detail17("Arial", 17);
        const StaffFonts embedded_fonts{tiny13, header18, detail15};
        const StaffFonts detached_fonts{tiny14, header20, detail17};

        const auto notes = std::make_shared<const NoteList>(demo_song());
        const TrackRuntime runtime(notes);
        // 64 beats are 16 bars, twice the length of the song, so the markers go on after the last
        // note.
        const std::vector<BeatMarker> beats = demo_beats(64);
        const TrackColorMap colors{{0, Rgb{21, 217, 255}}, {1, Rgb{235, 73, 215}}, {2, Rgb{132, 89, 255}}};
        const double t = 4.0 * 2.0 + 0.02;  // the start of bar 5, while chords sound
        // Six notes sound here: 72, 76, 79 in the right hand and 48, 52, 55 in the left. The whole
        // note of the bar before ends at 8.0 s, just too early.
        const NoteList active = sounding_at(runtime, t);

        const KeyboardLayout layout = create_keyboard_layout();
        const NotePositions positions = build_note_positions(layout.white_keys, layout.black_keys);
        const double keyboard_x = (WINDOW_WIDTH - layout.keyboard_width) / 2.0;
        const StaticSceneSurfaces scene = build_static_scene_surfaces(
            layout.white_keys, layout.black_keys, keyboard_x, positions);

        // Two modes, two layouts and two engraving settings give eight combinations, each drawn
        // embedded and detached: 16 pictures, with two more for the empty song.
        for (const std::string_view mode : {STAFF_MODE_KEYBOARD, STAFF_MODE_SCORE}) {
            for (const std::string_view layout_mode : {STAFF_LAYOUT_COMPACT, STAFF_LAYOUT_EXPANDED}) {
                for (const bool advanced : {false, true}) {
                    const std::string stem = std::string(mode) + "-" + std::string(layout_mode) +
                                             (advanced ? "-advanced" : "-simple");
                    // A new display for each combination, so no state passes from one to the next.
                    // The embedded and the detached drawing share it, which is why the offset and
                    // the scale are set again before the second one.
                    LiveStaffDisplay display;
                    display.show_advanced_score = advanced;

                    // Embedded in the main window's frame, above the keyboard.
                    Picture frame = scene.base.clone();
                    frame.blit(scene.black_keyboard_overlay, 0, 0);
                    const bool expanded = layout_mode == STAFF_LAYOUT_EXPANDED;
                    const Rect panel{86, 500, 1228, expanded ? 314 : 261};
                    display.content_top_offset = STAFF_EMBEDDED_HEADER_EXTRA;
                    draw_live_grand_staff(frame, panel, mode, &runtime, t, active, colors,
                                          embedded_fonts, layout_mode, positions, keyboard_x,
                                          layout.keyboard_width, KEYBOARD_Y, beats, display);
                    frame.save_png((out / ("embedded-" + stem + ".png")).string());

                    // The detached window at 1400 x 620.
                    const int w = 1400, h = 620;
                    Picture window(w, h);
                    window.fill(Rgba(BACKGROUND_COLOR, 255));
                    const Rect dpanel{10, 48, w - 20, h - 58};
                    const double base = expanded ? STAFF_EXPANDED_HEIGHT : STAFF_COMPACT_HEIGHT;
                    // dpanel.h is 562, so 550 pixels are divided by the base height of the layout.
                    // A base below about 216 reaches the cap of 2.55, and one above 550 is held at
                    // 1.0. base is a double, so the division keeps its fraction.
                    const double scale = std::clamp((dpanel.h - 12) / base, 1.0, 2.55);
                    // Room left of the staff that grows with the scale: 107 pixels at 2.55, while
                    // at 1.0 the 42 is lifted to 48.
                    const int gutter = std::max(48, nearest_int(42 * scale));
                    const int staff_x = dpanel.x + gutter;
                    // Keeps 14 pixels free on the right. With a gutter of 107 the staff starts at
                    // 117 and is 1390 - 14 - 117 = 1259 wide, so the minimum of 200 does not apply
                    // at this window size.
                    const int staff_w = std::max(200, dpanel.right() - 14 - staff_x);
                    NotePositions scaled;
                    for (const auto& [note, p] : positions) {
                        // Stretches the key positions from the keyboard's width to the staff's, so
                        // notes placed by key still span the whole staff. The left edge is not
                        // part of them; staff_x is passed separately, as keyboard_x is above.
                        const double k = std::max(1.0, double(staff_w)) / layout.keyboard_width;
                        scaled[note] = NotePosition{p.x * k, p.width * k, p.black};
                    }
                    // Undoes the embedded offset, which would otherwise carry over into the
                    // detached picture.
                    display.content_top_offset = 0;
                    display.view_scale = scale;
                    draw_live_grand_staff(window, dpanel, mode, &runtime, t, active, colors,
                                          detached_fonts, layout_mode, scaled, staff_x, staff_w,
                                          dpanel.bottom(), beats, display);
                    window.save_png((out / ("detached-" + stem + ".png")).string());
                }
            }
        }
        // Empty song: both views with nothing to show.
        LiveStaffDisplay embedded;
        embedded.content_top_offset = STAFF_EMBEDDED_HEADER_EXTRA;
        Picture empty = scene.base.clone();
        // No runtime, no active notes and time 0, but the beat markers are still passed.
        draw_live_grand_staff(empty, Rect{86, 500, 1228, 261}, "score", nullptr, 0.0, {}, colors,
                              embedded_fonts, "compact", positions, keyboard_x,
                              layout.keyboard_width, KEYBOARD_Y, beats, embedded);
        empty.save_png((out / "embedded-score-empty.png").string());
        Picture empty_kb = scene.base.clone();
        draw_live_grand_staff(empty_kb, Rect{86, 500, 1228, 261}, "keyboard", nullptr, 0.0, {},
                              colors, embedded_fonts, "compact", positions, keyboard_x,
                              layout.keyboard_width, KEYBOARD_Y, beats, embedded);
        empty_kb.save_png((out / "embedded-keyboard-empty.png").string());
        // Drops the cached text while SDL_ttf is still running and the fonts are still open.
        clear_text_cache();
    } catch (const std::exception& e) {
        std::cerr << "staff-demo: " << e.what() << "\n";
        return 1;
    }
    TTF_Quit();
    std::cout << "wrote staff pictures to " << out << "\n";
    return 0;
}
