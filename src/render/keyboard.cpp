/*
 * Lays out the piano keys relative to the keyboard's left edge, turns them into window rectangles,
 * and paints the parts of the main window that do not change from frame to frame. The key records
 * from create_keyboard_layout feed both the note positions, which keep the relative x, and the key
 * rectangles, which add keyboard_x. Grid lines are placed from the positions and key pictures from
 * the rectangles, so both need the same keyboard_x to line up. build_static_scene_surfaces joins
 * these steps into two pictures, with the black keys apart from the rest.
 */
#include "render/keyboard.h"

#include <cmath>

#include "engine/palette.h"
#include "engine/pitch.h"
#include "render/drawing_kit.h"

namespace arvolin {

namespace {

// Ends at y 194, 8 pixels above the playlist row at 202, which leaves the same gap before the
// controls row at 298.
constexpr Rect FILE_PANEL_RECT{20, 144, WINDOW_WIDTH - 40, 50};
constexpr Rgba WHITE_KEY_OUTLINE{50, 50, 50};
constexpr Rgba BLACK_KEY_OUTLINE{0, 0, 0};

void draw_framed_panel_row(Picture& surface, const Rect& row) {
    surface.fill_rect(row, PANEL_COLOR, 6);
    surface.draw_rect(row, PANEL_BORDER_COLOR, 1, 6);
    const double divider_x = row.x + PANEL_LABEL_COLUMN_WIDTH;
    // Runs from one pixel below the top to bottom - 2 so that it stays inside the one-pixel
    // border: y 145 to 192 for the file row.
    surface.draw_line({divider_x, static_cast<double>(row.y + 1)},
                      {divider_x, static_cast<double>(row.bottom() - 2)}, PANEL_BORDER_COLOR);
}

}  // namespace

KeyboardLayout create_keyboard_layout() {
    KeyboardLayout layout;
    std::map<int, double> white_x;
    for (int note = LOWEST_NOTE; note <= HIGHEST_NOTE; ++note) {
        if (!is_white_key(note)) continue;
        const double x = static_cast<double>(WHITE_KEY_WIDTH) * layout.white_keys.size();
        layout.white_keys.push_back({note, x, static_cast<double>(WHITE_KEY_WIDTH)});
        white_x[note] = x;
    }
    for (int note = LOWEST_NOTE; note <= HIGHEST_NOTE; ++note) {
        if (is_white_key(note)) continue;
        // A black key always has a white neighbour one semitone below.
        const auto lower = white_x.find(note - 1);
        // Without a white key below there is nothing to place the black key against, so it gets no
        // record.
        if (lower == white_x.end()) continue;
        // Centres the key on the seam between two white keys: a white key at x 44 ends at 66, so
        // its 14-pixel black neighbour starts at 59.
        const double x = lower->second + WHITE_KEY_WIDTH - BLACK_KEY_WIDTH / 2.0;
        layout.black_keys.push_back({note, x, static_cast<double>(BLACK_KEY_WIDTH)});
    }
    layout.keyboard_width = static_cast<double>(WHITE_KEY_WIDTH) * layout.white_keys.size();
    return layout;
}

NotePositions build_note_positions(const std::vector<KeyRecord>& white_keys,
                                   const std::vector<KeyRecord>& black_keys) {
    NotePositions positions;
    for (const auto& key : white_keys) positions[key.note] = {key.x, key.width, false};
    for (const auto& key : black_keys) positions[key.note] = {key.x, key.width, true};
    return positions;
}

KeyRects build_keyboard_rects(const std::vector<KeyRecord>& white_keys,
                              const std::vector<KeyRecord>& black_keys, double keyboard_x) {
    KeyRects rects;
    for (const auto& key : white_keys) {
        // The sum is truncated, just as in grid_vertical_lines, so a C key's left edge and its
        // grid line share a pixel column even when keyboard_x is fractional.
        rects[key.note] = {{trunc_int(key.x + keyboard_x), KEYBOARD_Y, WHITE_KEY_WIDTH,
                            KEYBOARD_HEIGHT},
                           false};
    }
    for (const auto& key : black_keys) {
        rects[key.note] = {{trunc_int(key.x + keyboard_x), KEYBOARD_Y, BLACK_KEY_WIDTH,
                            BLACK_KEY_HEIGHT},
                           true};
    }
    return rects;
}

std::vector<int> grid_vertical_lines(double keyboard_x, const NotePositions& note_positions) {
    std::vector<int> xs;
    for (const auto& [note, position] : note_positions) {
        // MIDI numbers every C as a multiple of 12, with middle C at 60.
        if (note % 12 == 0) xs.push_back(trunc_int(position.x + keyboard_x));
    }
    return xs;
}

std::vector<int> grid_horizontal_lines() {
    std::vector<int> ys;
    const double spacing = VISUALIZER_HEIGHT / FALL_TIME;
    const int count = static_cast<int>(FALL_TIME);
    // Each y is truncated from the exact product, so rounding errors do not add up: two steps of
    // about 154.67 give 820 - 309.33, hence 510.
    for (int i = 0; i <= count; ++i) ys.push_back(trunc_int(KEYBOARD_Y - i * spacing));
    return ys;
}

void draw_grid(Picture& surface, double keyboard_x, const NotePositions& note_positions) {
    for (int x : grid_vertical_lines(keyboard_x, note_positions)) {
        surface.draw_line({static_cast<double>(x), static_cast<double>(VISUALIZER_TOP)},
                          {static_cast<double>(x), static_cast<double>(KEYBOARD_Y)}, GRID_COLOR);
    }
    for (int y : grid_horizontal_lines()) {
        surface.draw_line({0.0, static_cast<double>(y)},
                          {static_cast<double>(WINDOW_WIDTH), static_cast<double>(y)},
                          GRID_COLOR);
    }
}

StaticSceneSurfaces build_static_scene_surfaces(const std::vector<KeyRecord>& white_keys,
                                                const std::vector<KeyRecord>& black_keys,
                                                double keyboard_x,
                                                const NotePositions& note_positions) {
    StaticSceneSurfaces scene{Picture(WINDOW_WIDTH, WINDOW_HEIGHT),
                              Picture(WINDOW_WIDTH, WINDOW_HEIGHT)};
    Picture& base = scene.base;
    base.fill(BACKGROUND_COLOR);
    base.fill_rect({0, 0, WINDOW_WIDTH, CONTROL_PANEL_HEIGHT}, PANEL_COLOR);
    base.fill_rect({0, VISUALIZER_TOP, WINDOW_WIDTH, VISUALIZER_HEIGHT}, VISUALIZER_COLOR);
    base.draw_line({0.0, CONTROL_PANEL_HEIGHT - 1.0},
                   {static_cast<double>(WINDOW_WIDTH), CONTROL_PANEL_HEIGHT - 1.0},
                   PANEL_BORDER_COLOR);
    draw_velt_rule(base, 20, 353, WINDOW_WIDTH - 40);
    for (const Rect& row : {FILE_PANEL_RECT, PLAYLIST_PANEL_RECT, VISUALIZER_CONTROLS_PANEL_RECT}) {
        draw_framed_panel_row(base, row);
    }
    // Has to follow the visualizer fill, which would cover it, and precede the white keys, which
    // paint over the grid's lowest line at KEYBOARD_Y.
    draw_grid(base, keyboard_x, note_positions);

    const KeyRects rects = build_keyboard_rects(white_keys, black_keys, keyboard_x);
    for (const auto& [note, key] : rects) {
        if (key.black) continue;
        base.fill_rect(key.rect, WHITE_KEY_COLOR);
        base.draw_rect(key.rect, WHITE_KEY_OUTLINE);
    }
    for (const auto& [note, key] : rects) {
        if (!key.black) continue;
        // A separate picture lets a frame draw on the white keys first and still put the black
        // keys on top.
        scene.black_keyboard_overlay.fill_rect(key.rect, BLACK_KEY_COLOR);
        scene.black_keyboard_overlay.draw_rect(key.rect, BLACK_KEY_OUTLINE);
    }
    return scene;
}

}  // namespace arvolin
