// What the main window paints every frame, and the pieces of it that are plain arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main_window/main_controller.h"
#include "app/player/player_application.h"
#include "render/canvas.h"
#include "render/falling_notes.h"
#include "render/keyboard.h"
#include "render/text.h"

namespace arvolin {

// Rows of an opaque picture as runs of one colour, so they can be painted back by writing alone
// (a copy has to read as many bytes as it writes). Rows with too many runs are copied.
class SceneRows {
public:
    SceneRows() = default;
    SceneRows(const Picture& picture, int top, int bottom);
    // Paints the rows into a picture of the same size; false (nothing painted) when it differs.
    bool paint(Picture& target) const;

private:
    struct Run {
        std::uint32_t pixel;
        std::uint16_t x;
        std::uint16_t length;
    };
    Picture source_;
    int top_ = 0;
    int bottom_ = 0;
    std::vector<Run> runs_;
    std::vector<std::size_t> row_start_;  // per row its first run, and one entry past the last row
    std::vector<bool> row_copied_;
};

// Fonts, picture caches and the keyboard scene, made once at start-up (after the window exists).
struct MainWindowResources {
    Font font{"Arial", 18};
    Font small_font{"Arial", 15};
    Font primary_button_font{"Arial", 15};
    Font tiny_font{"Arial", 13};
    Font large_font{"Arial", 24, true};
    Font note_label_font{"Arial", 11, true};
    Font keyboard_note_label_font{"Arial", 10, true};
    Font keyboard_hand_label_font{"Arial", 11, true};
    NoteLabelCache note_labels;
    HandIconCache hand_icons;
    KeyboardNoteLabelCache key_labels;
    KeyboardHandLabelCache hand_labels;
    KeyboardLayout layout;
    NotePositions note_positions;
    KeyRects key_rects;
    StaticSceneSurfaces scene;
    Picture resting_scene;         // the scene with the black keys on it
    SceneRows scene_below_panels;  // the resting scene from the visualizer's top down

    MainWindowResources();
};

// Room kept between a text and the control or legend beside it.
inline constexpr int TEXT_GAP = 8;
// Room kept on each side between a level readout and its - and + buttons.
inline constexpr int READOUT_GAP = 2;
// The smallest size the status line is drawn in to show its whole text (the status font is 13):
// 10-pixel Liberation Sans still reads at a glance; a longer text is cut at that size.
inline constexpr int STATUS_SMALLEST_FONT_SIZE = 10;
// Where the track legend's texts end (their top-right corner's x).
inline constexpr int LEGEND_TEXT_RIGHT = WINDOW_WIDTH - 20 - 21;

// The x where a text of the main window's panel starting at x, on rows top..bottom, must end:
// before the first control of this build to its right on those rows, else at the window's margin.
int text_space_right(const MainWindowController& controller, int x, int top, int bottom);

// The info line under the song title: state text, three blanks, time text.
std::string info_line_text(PlaybackState state, double current_time, double visual_time, double song_length,
                           bool follow_playback, double preroll_remaining);

// One line of the track legend at the right edge of the visualizer.
struct LegendLine {
    int slot_y = 0;
    std::string text;
    Rgb text_color;
    std::optional<Rgb> swatch;  // none for the "+N more track(s)" line
};

// The legend of the listed tracks: slots every 20 pixels from the timeline panel, skipping those
// beside the embedded staff when it is shown.
std::vector<LegendLine> track_legend_lines(const TrackSummary& summary, const TrackEnabledMap& enabled,
                                           const TrackRoleMap& roles, const TrackColorMap& colors,
                                           std::optional<Rect> staff_rect);

// The notes shown as sounding this frame.
NoteList display_notes_for_frame(PlayerApplication& player);

// Updates the impact map for this frame.
void update_keyboard_impacts(PlayerApplication& player, const KeyRects& key_rects);

// Everything a frame shows that can change while nothing plays, in one text. When it is the same
// as the last drawn frame's and no event came in, the frame would come out the same: the main
// window then draws nothing.
std::string idle_frame_signature(PlayerApplication& player, MainWindowController& controller, SDL_Point mouse);

// One thing the visualizer shows, as far as telling frames apart needs: which one it is, a hash of
// how it looks, and the pixels it may touch.
struct DamageItem {
    std::uint64_t id = 0;
    std::uint64_t look = 0;
    Rect box;
    // A falling bar that only moved changes only at its ends, its label and its marker: all of
    // its look but where it stands (0 for other pieces), its body, label and marker.
    std::uint64_t shape = 0;
    Rect body, label, marker;
};

// What the last frame drew in the panel area above the visualizer, so a frame drawn over it need
// only draw again the pieces that changed. Valid only while the frame picture still holds that
// last frame: call `invalidate` when it may not.
struct MainFrameCache {
    bool valid = false;
    std::vector<std::pair<std::string, Rect>> items;  // key and box of each piece, in drawing order
    std::size_t drawn_last = 0;                        // pieces the last frame drew
    std::vector<std::uint32_t> rows_under_spill;       // the area's last rows as it left them
    std::vector<Rect> damage;                          // where the last frame changed the picture
    std::vector<DamageItem> visual_items;              // what the last frame showed below the panel area
    std::uint64_t visual_setup = 0;                    // the switches every visual item depends on
    void invalidate() { valid = false; }
};

// The damage of a frame as few rectangles: every tile of a 32 x 32 grid that a box meets, in
// runs along each row of tiles, runs of the same span on consecutive rows joined; within `area`.
inline constexpr int DAMAGE_TILE = 32;
std::vector<Rect> damage_tiles(const std::vector<Rect>& boxes, const Rect& area);
// The same area with the parts inside each zone joined into one rectangle (their box; boxes that
// meet are joined too), so that a piece costly to draw at all is drawn once; disjoint rectangles
// stay disjoint.
std::vector<Rect> gather_in_zones(const std::vector<Rect>& rects, const std::vector<Rect>& zones);

// Paints one frame of the main window. Without a cache every pixel is drawn; with one, the
// panel area is brought up to date from what the cache says the frame already shows, and below
// it only the tiles where something shown changed are drawn again; `cache->damage` then lists
// where the picture changed.
void compose_main_frame(Picture& frame, const MainWindowResources& resources, PlayerApplication& player,
                        MainWindowController& controller, const FrameInputs& inputs,
                        MainFrameCache* cache = nullptr);

}  // namespace arvolin
