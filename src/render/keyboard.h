// The 88-key geometry of the main window and its pre-rendered static scene.
#pragma once

#include <map>
#include <vector>

#include "engine/constants.h"
#include "render/canvas.h"

namespace arvolin {

inline constexpr int CONTROL_PANEL_HEIGHT = 356;
inline constexpr int VISUALIZER_HEIGHT = KEYBOARD_Y - VISUALIZER_TOP;  // 464
inline constexpr int WHITE_KEY_WIDTH = 22;
inline constexpr int BLACK_KEY_WIDTH = 14;
inline constexpr int BLACK_KEY_HEIGHT = 111;  // trunc(KEYBOARD_HEIGHT * 0.62)
inline constexpr int PANEL_LABEL_COLUMN_WIDTH = 170;
inline constexpr int PANEL_DATA_PADDING = 14;
inline constexpr Rect PLAYLIST_PANEL_RECT{20, 202, WINDOW_WIDTH - 40, 88};
inline constexpr Rect VISUALIZER_CONTROLS_PANEL_RECT{20, 298, WINDOW_WIDTH - 40, 50};

// One key: its left edge from the keyboard's left edge (fractional for black keys) and width.
struct KeyRecord {
    int note = 0;
    double x = 0.0;
    double width = 0.0;
};

struct KeyboardLayout {
    std::vector<KeyRecord> white_keys;  // ascending note
    std::vector<KeyRecord> black_keys;  // ascending note
    double keyboard_width = 0.0;        // 1144
};

struct NotePosition {
    double x = 0.0;
    double width = 0.0;
    bool black = false;
};
// MIDI note -> key position; notes outside the keyboard have no entry.
using NotePositions = std::map<int, NotePosition>;

struct KeyRect {
    Rect rect;
    bool black = false;
};
// MIDI note -> the key's screen rectangle; notes outside the keyboard have no entry.
using KeyRects = std::map<int, KeyRect>;

struct StaticSceneSurfaces {
    Picture base;                    // opaque, blitted first in every frame
    Picture black_keyboard_overlay;  // transparent except for the black keys
};

KeyboardLayout create_keyboard_layout();
NotePositions build_note_positions(const std::vector<KeyRecord>& white_keys,
                                   const std::vector<KeyRecord>& black_keys);
KeyRects build_keyboard_rects(const std::vector<KeyRecord>& white_keys,
                              const std::vector<KeyRecord>& black_keys, double keyboard_x);

// The x of each grid line: the left edge of every C key.
std::vector<int> grid_vertical_lines(double keyboard_x, const NotePositions& note_positions);
// The y of each horizontal grid line, one second of falling time apart (820, 665, 510, 356).
std::vector<int> grid_horizontal_lines();
void draw_grid(Picture& surface, double keyboard_x, const NotePositions& note_positions);

StaticSceneSurfaces build_static_scene_surfaces(const std::vector<KeyRecord>& white_keys,
                                                const std::vector<KeyRecord>& black_keys,
                                                double keyboard_x,
                                                const NotePositions& note_positions);

}  // namespace arvolin
