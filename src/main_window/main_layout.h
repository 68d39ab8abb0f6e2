// The fixed layout of the 1400 x 1000 main window: fonts, panels and the button table.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "render/canvas.h"
#include "render/keyboard.h"
#include "render/panels.h"
#include "render/staff_views.h"

namespace arvolin {

inline constexpr const char* WINDOW_TITLE = "Arvolin: falling-note piano player";

// The values count up from 0 and serve as row numbers of MAIN_BUTTONS, so a new button needs its
// enumerator and its row at the same position, and BUTTON_COUNT raised with them.
enum class ButtonId {
    browse_midi, browse_sf2, clear_playlist, sheet_music_editor, playlist_add, playlist_clear,
    prev_track, play, pause, stop, replay, next_track, track_inspector, load_config, save_config,
    exit, toggle_hands, toggle_staff, toggle_vfx, visualizer_settings, visual_story,
    timeline_back5, timeline_back1, timeline_follow, timeline_seek, timeline_forward1,
    timeline_forward5, vol_down, vol_up, speed_down, speed_up, gain_down, gain_up, strength_down,
    strength_up, poly_down, poly_value, poly_up,
};
// Must equal the number of enumerators. Too many rows in the table fail to compile, but too few
// leave value-initialised rows at its end, whose id reads as browse_midi and whose rectangle is
// empty.
inline constexpr int BUTTON_COUNT = 38;

// One row of the table. The views point at string literals, which live as long as the program, so
// nothing here owns text. Rows that leave out `option` get an empty view, as ordinary buttons do.
struct ButtonSpec {
    ButtonId id;
    std::string_view key;
    std::string_view label;  // none for a view switch: its text follows the switch
    Rect rect;
    std::string_view option{};  // the key of the view switch it switches, if any
};

// Rectangles are x, y, width, height in window pixels, and neighbours are spaced by hand. The +
// and - pairs leave room for their readout: vol_down ends at 1090 + 26 = 1116 and vol_up starts at
// 1210, so 94 pixels remain. poly_value fills 1120 to 1206 of the same span, 4 pixels clear of
// each side.
inline constexpr std::array<ButtonSpec, BUTTON_COUNT> MAIN_BUTTONS{{
    {ButtonId::browse_midi, "browse_midi", "Add MIDI(s)", {20, 18, 122, 32}},
    {ButtonId::browse_sf2, "browse_sf2", "Browse SF2", {20, 58, 122, 32}},
    {ButtonId::clear_playlist, "clear_playlist", "Clear Playlist", {20, 98, 122, 32}},
    {ButtonId::sheet_music_editor, "sheet_music_editor", "Sheet Music Editor", {736, 58, 256, 32}},
    {ButtonId::playlist_add, "playlist_add", "Add", {32, 264, 69, 18}},
    {ButtonId::playlist_clear, "playlist_clear", "Clear", {109, 264, 69, 18}},
    {ButtonId::prev_track, "prev_track", "Previous", {472, 18, 80, 32}},
    {ButtonId::play, "play", "Play", {560, 18, 80, 32}},
    {ButtonId::pause, "pause", "Pause", {648, 18, 80, 32}},
    {ButtonId::stop, "stop", "Stop", {736, 18, 80, 32}},
    {ButtonId::replay, "replay", "Replay", {824, 18, 80, 32}},
    {ButtonId::next_track, "next_track", "Next", {912, 18, 80, 32}},
    {ButtonId::track_inspector, "track_inspector", "Track Inspector", {32, 307, 146, 32}},
    {ButtonId::load_config, "load_config", "Load Config", {1260, 18, 120, 32}},
    {ButtonId::save_config, "save_config", "Save Config", {1260, 58, 120, 32}},
    {ButtonId::exit, "exit", "Exit", {1260, 98, 120, 32}},
    {ButtonId::toggle_hands, "toggle_hands", {}, {204, 307, 94, 32}, "show_hand_guidance"},
    {ButtonId::toggle_staff, "toggle_staff", {}, {305, 307, 88, 32}, "show_grand_staff"},
    {ButtonId::toggle_vfx, "toggle_vfx", {}, {400, 307, 76, 32}, "show_keyboard_vfx"},
    {ButtonId::visualizer_settings, "visualizer_settings", "Settings", {483, 307, 120, 32}},
    {ButtonId::visual_story, "visual_story", "Visual Story", {610, 307, 118, 32}},
    {ButtonId::timeline_back5, "timeline_back5", "<< 5s", {30, 387, 54, 26}},
    {ButtonId::timeline_back1, "timeline_back1", "< 1s", {88, 387, 48, 26}},
    {ButtonId::timeline_follow, "timeline_follow", "Follow ON", {140, 387, 104, 26}},
    {ButtonId::timeline_seek, "timeline_seek", "Seek Here", {248, 387, 86, 26}},
    {ButtonId::timeline_forward1, "timeline_forward1", "1s >", {338, 387, 48, 26}},
    {ButtonId::timeline_forward5, "timeline_forward5", "5s >>", {390, 387, 54, 26}},
    {ButtonId::vol_down, "vol_down", "-", {1090, 18, 26, 32}},
    {ButtonId::vol_up, "vol_up", "+", {1210, 18, 26, 32}},
    {ButtonId::speed_down, "speed_down", "-", {1090, 58, 26, 32}},
    {ButtonId::speed_up, "speed_up", "+", {1210, 58, 26, 32}},
    {ButtonId::gain_down, "gain_down", "-", {1000, 58, 18, 32}},
    {ButtonId::gain_up, "gain_up", "+", {1068, 58, 18, 32}},
    {ButtonId::strength_down, "strength_down", "-", {1000, 98, 18, 32}},
    {ButtonId::strength_up, "strength_up", "+", {1068, 98, 18, 32}},
    {ButtonId::poly_down, "poly_down", "-", {1090, 98, 26, 32}},
    {ButtonId::poly_value, "poly_value", "512", {1120, 98, 86, 32}},
    {ButtonId::poly_up, "poly_up", "+", {1210, 98, 26, 32}},
}};

// Finds the row by position without comparing `id`, so a row out of enum order would silently hand
// back another button's text and rectangle.
constexpr const ButtonSpec& button_spec(ButtonId id) { return MAIN_BUTTONS[static_cast<int>(id)]; }

// Centres a keyboard 1144 pixels wide. The same width is written again in STAFF_RECT_COMPACT, so
// the two numbers must change together.
inline constexpr double KEYBOARD_X = (WINDOW_WIDTH - 1144) / 2.0;  // 128.0
inline constexpr int STAFF_CLEF_GUTTER = 42;
inline constexpr int STAFF_RECT_TOP = 500;  // hand legend top + 24
// The keyboard's span widened by the gutter on both sides: x = 128 - 42 = 86 and width = 1144 + 84
// = 1228, so it ends at 1314, again 86 pixels from the window's right edge.
inline constexpr Rect STAFF_RECT_COMPACT{static_cast<int>(KEYBOARD_X) - STAFF_CLEF_GUTTER, STAFF_RECT_TOP,
                                         1144 + 2 * STAFF_CLEF_GUTTER,
                                         STAFF_COMPACT_HEIGHT + STAFF_EMBEDDED_HEADER_EXTRA};
// Takes the expanded height but stops 6 pixels above the keyboard, unless that room is less than
// the compact height, which then wins. With KEYBOARD_Y at 800, for instance, the room would be 800
// - 500 - 6 = 294.
inline constexpr Rect STAFF_RECT_EXPANDED{
    STAFF_RECT_COMPACT.x, STAFF_RECT_TOP, STAFF_RECT_COMPACT.w,
    std::min(STAFF_EXPANDED_HEIGHT + STAFF_EMBEDDED_HEADER_EXTRA,
             std::max(STAFF_COMPACT_HEIGHT + STAFF_EMBEDDED_HEADER_EXTRA, KEYBOARD_Y - STAFF_RECT_TOP - 6))};

inline constexpr double TIMELINE_SCROLL_STEP_SECONDS = 0.5;
inline constexpr double TIMELINE_SCROLL_FAST_MULTIPLIER = 5.0;
// The seconds in the timeline button labels and in the A/D entry of HELP_LINE_2 are plain text and
// do not follow a change to these values.
inline constexpr double TIMELINE_SEEK_LARGE_SECONDS = 5.0;
inline constexpr double TIMELINE_SEEK_SMALL_SECONDS = 1.0;

inline constexpr const char* HELP_LINE_1 =
    "Space Play/Pause | S Stop | P Replay | [ / ] Prev/Next | I Track Inspector";
// The two literals join with nothing between them, so the blank after "Free" has to stay.
inline constexpr const char* HELP_LINE_2 =
    "Left/Right Speed | Up/Down Volume | Shift+Up/Down Strength | A/D Seek 1s | F Follow | Wheel Free "
    "View | Ctrl+S Save | Ctrl+L Load | Esc Quit";

}  // namespace arvolin
