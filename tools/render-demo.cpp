// Writes PNG pictures of representative visualizer frames into a folder, for a person to look at:
//   render-demo <folder>
// static scene with buttons and an open drop-down; a dense song at three times for every effect
// preset; the timeline scrubber in both modes with the playlist panel.
#include <SDL2/SDL.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/view/view_options.h"
#include "main_window/main_layout.h"
#include "engine/note_index.h"
#include "engine/palette.h"
#include "engine/pitch.h"
#include "engine/song.h"
#include "engine/track_guidance.h"
#include "render/canvas.h"
#include "render/drawing_kit.h"
#include "render/falling_notes.h"
#include "render/impact_effects.h"
#include "render/keyboard.h"
#include "render/panels.h"
#include "render/text.h"
#include "render/widgets.h"

namespace arvolin {
namespace {

// The fonts are opened by the member initializers, so creating one Fonts object loads the whole
// set. run() keeps a single one for all pictures and also builds the label caches from it.
struct Fonts {
    Font button{"Arial", 15};
    Font small{"Arial", 15};
    Font tiny{"Arial", 13};
    Font note_label{"Arial", 11, true};
    Font key_label{"Arial", 10, true};
    Font hand_label{"Arial", 11, true};
};

// Each member is initialized from the ones above it: positions and rects from layout, stat from
// layout and positions, resting from stat and rects. C++ initializes members in order of
// declaration, so moving one above a member it reads would use that member before it exists.
struct Scene {
    KeyboardLayout layout = create_keyboard_layout();
    NotePositions positions = build_note_positions(layout.white_keys, layout.black_keys);
    KeyRects rects = build_keyboard_rects(layout.white_keys, layout.black_keys, KEYBOARD_X);
    StaticSceneSurfaces stat =
        build_static_scene_surfaces(layout.white_keys, layout.black_keys, KEYBOARD_X, positions);
    // The scene as the main window keeps it, the black keys on the keyboard.
    Picture resting = build_resting_keyboard(stat.base, rects, stat.black_keyboard_overlay);
};

// A small deterministic generator, so every run draws the same song.
struct Lcg {
    std::uint32_t state = 12345;
    // Returns 0 to bound - 1; bound must be above 0, as it is the divisor. The unsigned arithmetic
    // wraps at 2^32 by design, and the shift drops the low bits, which repeat soonest in this kind
    // of generator. From the initial state 12345 the first step gives 87628868, shifted 342300, so
    // next(5) returns 0.
    int next(int bound) {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(bound));
    }
};

// Takes a length rather than an end time. Only the fields set here are filled; the others, such as
// the ticks, keep their defaults.
PlayerNote note_of(int key, double start, double length, int track, NoteHand hand, int velocity) {
    PlayerNote n;
    n.note = key;
    n.start = start;
    n.end = start + length;
    n.velocity = velocity;
    n.track_index = track;
    n.hand = hand;
    return n;
}

// Left-hand broken chords, a right-hand run, sustained chords and high sparkles over 20 s.
SharedNotes dense_song() {
    NoteList notes;
    Lcg rng;
    const int bass[] = {36, 43, 48, 52, 55, 52, 48, 43};
    for (int i = 0; i < 80; ++i) {
        // Each note lasts 0.45 s but the next starts after 0.25 s, so neighbours overlap. i / 16 %
        // 2 lifts every second group of 16 notes by two semitones: note 16, at 4.0 s, is 36 + 2 =
        // 38.
        notes.push_back(note_of(bass[i % 8] + (i / 16 % 2) * 2, i * 0.25, 0.45, 0, NoteHand::left, 70));
    }
    const int scale[] = {60, 62, 64, 65, 67, 69, 71, 72, 74, 76, 77, 79, 81, 83, 84};
    for (int i = 0; i < 160; ++i) {
        // Walks up and down the 15 scale entries without repeating either end. i = 13 gives step
        // 13, i = 14 gives 14, i = 15 gives 13, i = 27 gives 1 and i = 28 starts again at 0. A
        // change to the length of scale needs new values for 14 and 28.
        const int step = (i % 28) < 14 ? i % 14 : 14 - i % 14;
        // About one note in five is raised by a semitone, which brings black keys into the run.
        // The first draw is 0, so the run opens on 61 instead of 60.
        notes.push_back(note_of(scale[step] + (rng.next(5) == 0 ? 1 : 0), i * 0.125, 0.18, 1,
                                NoteHand::right, 90));
    }
    for (int i = 0; i < 10; ++i) {
        for (int k : {48, 55, 60, 64}) {
            // 1.9 s in a 2 s grid leaves a gap of 0.1 s between chords. With no hand set, these
            // notes get no entry in the key_hands map of draw_song_frame.
            notes.push_back(note_of(k + (i % 3) * 2, i * 2.0, 1.9, 2, NoteHand::none, 60));
        }
    }
    for (int i = 0; i < 40; ++i) {
        // Keys run from 88 to 107 and lengths from 0.1 to 0.4 s. The 0.06 s offset keeps these
        // strikes off the 0.125 s grid of the run.
        notes.push_back(note_of(88 + rng.next(20), i * 0.5 + 0.06, 0.1 + rng.next(4) * 0.1, 3,
                                NoteHand::right, 100));
    }
    // The loops above append one part after another, so the list is in time order only after this
    // sort. Notes that start together are ordered by track, then by key.
    std::stable_sort(notes.begin(), notes.end(), [](const PlayerNote& a, const PlayerNote& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.track_index != b.track_index) return a.track_index < b.track_index;
        return a.note < b.note;
    });
    return std::make_shared<const NoteList>(std::move(notes));
}

void draw_buttons(Picture& frame, const Fonts& fonts, SDL_Point mouse) {
    for (const ButtonSpec& spec : MAIN_BUTTONS) {
        // A view switch shows its option's text, as on.
        const ViewOption* option = find_view_option(spec.option);
        UIButton button(spec.rect.x, spec.rect.y, spec.rect.w, spec.rect.h,
                        option ? view_option_switch_text(*option, true) : std::string(spec.label));
        // Fixed states for the picture: these four buttons are painted as on and the seek button
        // as disabled, whatever the frame shows.
        const bool active = spec.id == ButtonId::play || spec.id == ButtonId::toggle_hands ||
                            spec.id == ButtonId::toggle_vfx || spec.id == ButtonId::timeline_follow;
        const bool enabled = spec.id != ButtonId::timeline_seek;
        button.draw(frame, fonts.button, mouse, enabled, active);
    }
}

// What changes between song frames. playback and view are times in seconds, and follow decides
// which of them the notes are drawn at. current is an index into playlist, -1 for none, and the
// default mouse position lies outside the picture.
struct FrameView {
    double playback = 0.0;
    double view = 0.0;
    bool follow = true;
    std::string preset = "shock";
    std::vector<std::string> playlist;
    int current = -1;
    SDL_Point mouse{-1, -1};
};

// One frame close to the main window's painting order (playlist, falling notes, keyboard, follow
// line, effects, scrubber, buttons, legend); effects only while following.
void draw_song_frame(Picture& frame, const Scene& scene, const Fonts& fonts,
                     const TrackRuntime& runtime, const TrackColorMap& colors,
                     const NoteLabelCache& labels, const HandIconCache& icons,
                     const KeyboardNoteLabelCache& key_labels,
                     const KeyboardHandLabelCache& hand_labels, const FrameView& v,
                     double song_length) {
    const double t = v.follow ? v.playback : v.view;
    frame.blit(scene.resting, 0, 0);
    draw_playlist_panel(frame, fonts.small, fonts.tiny, v.mouse, v.playlist, v.current);
    draw_falling_notes(frame, runtime, t, scene.positions, KEYBOARD_X, labels, icons, colors, true);
    ActiveKeyColors key_colors;
    ActiveKeyHands key_hands;
    KeyboardImpactMap impacts;
    for (const RuntimeEntry& e : runtime.active_entries_at(t)) {
        const PlayerNote& n = *e.note;
        // When two sounding notes share a key, the later entry sets its colour. A hand already
        // stored stays if the later note has none.
        key_colors[n.note] = brighten_track_color(track_color_for(colors, n.track_index), 0.32);
        if (n.hand == NoteHand::left || n.hand == NoteHand::right) key_hands[n.note] = n.hand;
        // Keys without a rectangle on the keyboard get no effect. Impacts are stored by entry id,
        // not by key, so two notes on one key each keep their own.
        if (v.follow && scene.rects.count(n.note)) {
            impacts.set(e.id, {n.note, n.start, n.end, track_color_for(colors, n.track_index)});
        }
    }
    draw_active_keys_on_resting_keyboard(frame, scene.rects, scene.stat.black_keyboard_overlay, key_colors,
                                         key_hands, key_labels, hand_labels, true, FALLING_NOTES_REACH);
    frame.draw_line({0, KEYBOARD_Y - 2.0}, {WINDOW_WIDTH, KEYBOARD_Y - 2.0},
                    v.follow ? STATUS_COLOR : WARNING_COLOR, 2);
    // Impacts are collected only while following, so in free view the map is empty and this is
    // skipped.
    if (!impacts.empty()) draw_keyboard_impact_fx(frame, impacts, scene.rects, t, v.preset);
    draw_timeline_scrubber(frame, TIMELINE_PANEL_RECT, TIMELINE_BAR_RECT, v.playback, v.view,
                           song_length, v.follow, fonts.tiny);
    draw_buttons(frame, fonts, v.mouse);  // after the scrubber, as the timeline buttons lie on it
    draw_hand_guidance_legend(frame, 20, 476, fonts.tiny);
}

// A part of a frame enlarged, to judge the effects pixel by pixel.
Picture detail(const Picture& frame, const Rect& area, int scale) {
    Picture part(area.w, area.h);
    part.blit_area(frame, 0, 0, area);
    return part.scaled(area.w * scale, area.h * scale);
}

int run(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    Fonts fonts;
    Scene scene;
    const NoteLabelCache labels = build_note_label_cache(fonts.note_label);
    const HandIconCache icons = build_hand_icon_cache();
    const KeyboardNoteLabelCache key_labels = build_keyboard_note_label_cache(fonts.key_label);
    const KeyboardHandLabelCache hand_labels = build_hand_label_cache(fonts.hand_label);
    const TrackRuntime runtime(dense_song());
    // Only track 3 has an entry; for tracks 0 to 2 the colour is whatever track_color_for picks
    // for a track missing from the map.
    const TrackColorMap colors{{3, Rgb{255, 205, 126}}};
    std::vector<std::string> written;
    // A path is noted only after its picture is saved. The list is printed at the very end, so an
    // exception on the way leaves stdout empty even if some files were written.
    const auto save = [&](const Picture& p, const std::string& name) {
        const std::filesystem::path path = folder / name;
        p.save_png(path.string());
        written.push_back(path.string());
    };

    // 1. Static scene with the button table (one hovered) and an open preset drop-down.
    {
        Picture frame(WINDOW_WIDTH, WINDOW_HEIGHT);
        frame.blit(scene.resting, 0, 0);
        draw_playlist_panel(frame, fonts.small, fonts.tiny, {0, 0}, {}, -1);
        draw_active_keys_on_resting_keyboard(frame, scene.rects, scene.stat.black_keyboard_overlay, {}, {},
                                             key_labels, hand_labels, true, FALLING_NOTES_REACH);
        draw_timeline_scrubber(frame, TIMELINE_PANEL_RECT, TIMELINE_BAR_RECT, 0, 0, 0, true,
                               fonts.tiny);
        draw_buttons(frame, fonts, {600, 30});
        draw_hand_guidance_legend(frame, 20, 476, fonts.tiny);
        ArvolinDropdown dropdown({1150, 430, 200, 30},
                                 {{"Shock", "shock"}, {"Flames", "flames"}, {"Blobs", "blobs"},
                                  {"Particles", "particles"}},
                                 std::string("flames"));
        dropdown.open = true;
        // This mouse position lies within the width of the closed box, x 1150 to 1350, but 65
        // pixels below its lower edge at 460.
        dropdown.draw(frame, fonts.small, SDL_Point{1200, 525});
        save(frame, "01-static-scene.png");
    }

    // 2. The dense song at three moments for every preset.
    const double length = 20.0;
    // The first time is 0.02 s after bass, run and chord strike together at 4.0 s. The second is
    // 0.06 s after the strikes at 4.25 s, and the third 0.06 s after the high note at 5.56 s, with
    // the chord from 4.0 s still held.
    const double times[] = {4.02, 4.31, 5.62};
    // Number 1 is the static scene. The last picture has a fixed 14 in its name, which follows on
    // only with four presets: 2 + 4 * 3 = 14.
    int index = 2;
    for (std::string_view preset : KEYBOARD_VFX_PRESETS) {
        for (double t : times) {
            Picture frame(WINDOW_WIDTH, WINDOW_HEIGHT);
            FrameView view;
            view.playback = view.view = t;
            view.preset = std::string(preset);
            view.playlist = {"/music/Dense study.mid"};
            view.current = 0;
            draw_song_frame(frame, scene, fonts, runtime, colors, labels, icons, key_labels,
                            hand_labels, view, length);
            char name[64];
            std::snprintf(name, sizeof name, "%02d-song-%s-%.2fs.png", index++,
                          std::string(preset).c_str(), t);
            save(frame, name);
            // Comparing doubles for equality works here because t is a copy of the array element.
            // index has already moved on, so index - 1 gives the detail the same number as its
            // full frame.
            if (t == times[1]) {
                std::snprintf(name, sizeof name, "%02d-song-%s-%.2fs-detail.png", index - 1,
                              std::string(preset).c_str(), t);
                save(detail(frame, {300, 620, 500, 260}, 2), name);
            }
        }
    }

    // 3. Scrubber in free view and a playlist of nine entries (long and non-ASCII names).
    {
        FrameView view;
        view.playback = 7.5;
        view.view = 13.25;
        view.follow = false;
        for (int i = 0; i < 9; ++i) view.playlist.push_back("/music/Study no. " + std::to_string(i + 1) + ".mid");
        view.playlist[4] = "/music/Très longue étude pour la main gauche, opus 17 no. 3.mid";
        view.playlist[5] = "/music/Этюд для левой руки.mid";
        view.current = 4;
        // Asks for the rectangles only once all names are in place, with the same list and current
        // index the panel is drawn with, so the mouse lands 5 pixels inside the remove button of
        // entry 4.
        view.mouse = {get_playlist_item_rects(view.playlist, 4)[4].remove_rect.x + 5,
                      get_playlist_item_rects(view.playlist, 4)[4].remove_rect.y + 5};
        Picture frame(WINDOW_WIDTH, WINDOW_HEIGHT);
        draw_song_frame(frame, scene, fonts, runtime, colors, labels, icons, key_labels,
                        hand_labels, view, length);
        save(frame, "14-scrubber-free-view-playlist.png");
    }
    for (const std::string& path : written) std::printf("%s\n", path.c_str());
    return 0;
}

}  // namespace
}  // namespace arvolin

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    try {
        return arvolin::run(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "render-demo: %s\n", e.what());
        return 1;
    }
}
