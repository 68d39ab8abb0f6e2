// The Live Grand Staff: the keyboard-aligned view (notes under their keys), the score-timeline
// view (notes on a moving window of song time) and the one entry point that draws either.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/note_index.h"
#include "engine/palette.h"
#include "engine/song.h"
#include "engine/track_guidance.h"
#include "render/canvas.h"
#include "render/keyboard.h"
#include "render/staff.h"
#include "render/staff_engraving.h"
#include "render/text.h"

namespace arvolin {

inline constexpr std::string_view STAFF_MODE_KEYBOARD = "keyboard";
inline constexpr std::string_view STAFF_MODE_SCORE = "score";
inline constexpr std::string_view STAFF_LAYOUT_COMPACT = "compact";
inline constexpr std::string_view STAFF_LAYOUT_EXPANDED = "expanded";
inline constexpr int STAFF_VERTICAL_EXPANSION = 100;
inline constexpr int STAFF_COMPACT_HEIGHT = 136 + STAFF_VERTICAL_EXPANSION;   // 236
inline constexpr int STAFF_EXPANDED_HEIGHT = 210 + STAFF_VERTICAL_EXPANSION;  // 310
inline constexpr double STAFF_EXPANDED_NOTATION_SCALE = 1.45;
inline constexpr int STAFF_EMBEDDED_HEADER_EXTRA = 25;
inline constexpr bool STAFF_ADVANCED_SCORE_DEFAULT = false;

inline constexpr Rgb STAFF_LINE_COLOR{166, 171, 185};
inline constexpr Rgb STAFF_BEAT_GRID_COLOR{68, 83, 122};
inline constexpr Rgb STAFF_MEASURE_GRID_COLOR{115, 132, 171};
inline constexpr Rgb STAFF_DURATION_INACTIVE_COLOR{168, 183, 216};
inline constexpr Rgb STAFF_PREVIEW_FAR_FUTURE_COLOR{91, 102, 140};
inline constexpr Rgb STAFF_PREVIEW_NEAR_FUTURE_COLOR{232, 238, 255};
inline constexpr Rgb STAFF_PREVIEW_RECENT_PAST_COLOR{142, 152, 183};
inline constexpr Rgb STAFF_PREVIEW_FAR_PAST_COLOR{66, 76, 107};
inline constexpr Rgb STAFF_INACTIVE_OUTLINE_COLOR{110, 113, 124};

inline constexpr std::string_view STAFF_TITLE_TEXT = "LIVE GRAND STAFF";
inline constexpr std::string_view STAFF_EMPTY_KEYBOARD_TEXT = "No notes at this position";
inline constexpr std::string_view STAFF_EMPTY_SCORE_TEXT = "No notes in this score window";

// The three fonts of a staff panel: tiny (tags, compact labels), header (title), detail
// (expanded labels and annotations).
struct StaffFonts {
    const Font& tiny;
    const Font& header;
    const Font& detail;
};

// Display switches and scales shared by both views.
struct LiveStaffDisplay {
    bool show_beat_grid = true;
    bool show_note_durations = true;
    bool show_upcoming_preview = true;
    bool show_advanced_score = STAFF_ADVANCED_SCORE_DEFAULT;
    double ticks_per_beat = 480.0;
    double score_zoom = STAFF_SCORE_ZOOM_DEFAULT;
    double view_scale = 1.0;
    double content_top_offset = 0.0;
    // The picture already holds this panel's backdrop (draw_live_grand_staff_backdrop with the
    // same panel, view, layout, fonts, keyboard span and display), so the view draws only what
    // moves. A window that keeps the backdrop between frames saves redrawing it.
    bool backdrop_drawn = false;
};

// A drawn notehead (window pixels around its head) and the note it stands for; a window keeps
// the list of the frame it drew and hit-tests the pointer against it.
struct StaffHitRegion {
    Rect rect;
    PlayerNote note;
};
// The region under the point drawn last (on top), or null.
const StaffHitRegion* find_staff_hit(const std::vector<StaffHitRegion>& regions, int x, int y);

// Vertical and horizontal frame of one view.
struct StaffViewGeometry {
    bool expanded = false;
    double layout_scale = 1.0;    // L
    double notation_scale = 1.0;  // N
    int line_spacing = 7;
    int offset = 0;
    int treble_top = 0;
    int bass_top = 0;
    int staff_left = 0;
    int staff_right = 0;
    int treble_bottom() const { return treble_top + 4 * line_spacing; }
    int bass_bottom() const { return bass_top + 4 * line_spacing; }
    int treble_middle() const { return treble_top + 2 * line_spacing; }
    int bass_middle() const { return bass_top + 2 * line_spacing; }
    int bottom_line_for(StaffClef clef) const {
        return clef == StaffClef::treble ? treble_bottom() : bass_bottom();
    }
};

bool staff_layout_is_expanded(std::string_view staff_layout_mode);
StaffViewGeometry keyboard_staff_geometry(const Rect& panel_rect, std::string_view staff_layout_mode,
                                          double keyboard_x, double keyboard_width,
                                          double view_scale, double content_top_offset);
StaffViewGeometry score_staff_geometry(const Rect& panel_rect, std::string_view staff_layout_mode,
                                       double keyboard_x, double keyboard_width, double view_scale,
                                       double content_top_offset);

// ---- keyboard view ------------------------------------------------------------------------

struct StaffLabelEntry {
    int x = 0;       // key centre
    int note_y = 0;  // head centre
    int pitch = 60;
    Rgb color;
};
struct PlacedStaffLabel {
    std::string text;
    Rgb color;
    Rect rect;
};
// Width and height of a label's picture.
using StaffTextMeasure = std::function<std::pair<int, int>(const std::string&)>;

// Where each note-name label goes in the header row: one per pitch (the last entry's colour),
// nudged sideways off the title (`title_rect`: the title with its tags), the heads and each
// other; when no nudge fits, the nearest place in the row that does; overlapping only when the
// row has none.
std::vector<PlacedStaffLabel> place_keyboard_staff_note_labels(
    const std::vector<StaffLabelEntry>& label_entries, const StaffTextMeasure& measure,
    const Rect& panel_rect, const Rect& title_rect, int center_y);

void _draw_keyboard_staff_note_labels_in_header(Picture& surface,
                                                const std::vector<StaffLabelEntry>& label_entries,
                                                const Font& font, const Rect& panel_rect,
                                                const Rect& title_rect,
                                                std::optional<double> label_center_y = std::nullopt);

// The whole keyboard-aligned panel and, when the keyboard lies below it, the guide lines.
void draw_keyboard_aligned_grand_staff(Picture& surface, const Rect& panel_rect,
                                       const NoteList& active_notes,
                                       const TrackColorMap& track_colors, const StaffFonts& fonts,
                                       std::string_view staff_layout_mode,
                                       const NotePositions& note_positions, double keyboard_x,
                                       double keyboard_width, double keyboard_y,
                                       const LiveStaffDisplay& display = {},
                                       std::vector<StaffHitRegion>* hit_regions = nullptr);

// ---- score view ---------------------------------------------------------------------------

// Horizontal and time frame of the score view.
struct ScoreTimelineFrame {
    int staff_left = 0;
    int staff_right = 0;
    int content_left = 0;
    int content_right = 0;
    int playhead_x = 0;
    double visual_time = 0.0;
    double past = STAFF_SCORE_PAST_SECONDS;
    double future = STAFF_SCORE_FUTURE_SECONDS;
    double window_start = 0.0;
    double window_end = 0.0;
    // x of a song time; times beyond either end of the window land on that end.
    int score_time_to_x(double event_time) const;
};
ScoreTimelineFrame make_score_timeline_frame(const Rect& panel_rect, double keyboard_x,
                                             double keyboard_width, double notation_scale,
                                             double visual_time, double score_zoom);

struct ScoreNoteColors {
    bool sounding = false;
    Rgb fill;
    Rgb outline;
};
// Fill and outline of one note of the score view (sounding, upcoming, ended, preview off).
ScoreNoteColors score_note_colors(const PlayerNote& note, const ScoreTimelineFrame& frame,
                                  bool show_upcoming_preview, const TrackColorMap& track_colors);

struct ScoreGridLine {
    int x = 0;
    bool measure = false;
};
struct ScoreGridCaption {
    std::string text;
    Rgb color;
    Rect rect;
};
struct ScoreGridPlan {
    std::vector<ScoreGridLine> lines;
    std::vector<ScoreGridCaption> captions;
};
// Beat and measure lines inside the window and their captions (a beat caption only where the
// next line is at least 22 pixels away). The markers must be ordered by time. When the window
// holds more markers than the content has pixel columns (at least 256), each column gets one
// line and captions stand at least 22 pixels apart without overlapping.
ScoreGridPlan plan_score_beat_grid(const std::vector<BeatMarker>& beat_markers,
                                   const ScoreTimelineFrame& frame, const Rect& panel_rect,
                                   int caption_top, const StaffTextMeasure& measure);

// The whole score panel. runtime may be null (no song).
void draw_score_timeline_grand_staff(Picture& surface, const Rect& panel_rect,
                                     const TrackRuntime* runtime, double visual_time,
                                     const TrackColorMap& track_colors, const StaffFonts& fonts,
                                     std::string_view staff_layout_mode, double keyboard_x,
                                     double keyboard_width,
                                     const std::vector<BeatMarker>& beat_markers = {},
                                     const LiveStaffDisplay& display = {},
                                     std::vector<StaffHitRegion>* hit_regions = nullptr);

// ---- dispatch ---------------------------------------------------------------------------------

enum class StaffViewKind { keyboard, score };
// "score" is the score view; any other mode (empty or unknown included) the keyboard view.
StaffViewKind staff_view_for_mode(std::string_view staff_mode);

// Draws the Live Grand Staff in the view the mode names; each view ignores the other's inputs.
StaffViewKind draw_live_grand_staff(Picture& surface, const Rect& panel_rect,
                                    std::string_view staff_mode, const TrackRuntime* runtime,
                                    double visual_time, const NoteList& active_notes,
                                    const TrackColorMap& track_colors, const StaffFonts& fonts,
                                    std::string_view staff_layout_mode,
                                    const NotePositions& note_positions, double keyboard_x,
                                    double keyboard_width, double keyboard_y,
                                    const std::vector<BeatMarker>& beat_markers = {},
                                    const LiveStaffDisplay& display = {},
                                    std::vector<StaffHitRegion>* hit_regions = nullptr);

// What does not change while the panel, view, layout, fonts, keyboard span, view scale, content
// offset and Advanced switch stay the same: background, border, title with its tags, the staff
// lines and clefs. Drawing it and then the view with `backdrop_drawn` set gives the same pixels
// as drawing the view whole.
void draw_live_grand_staff_backdrop(Picture& surface, const Rect& panel_rect, std::string_view staff_mode,
                                    const StaffFonts& fonts, std::string_view staff_layout_mode,
                                    double keyboard_x, double keyboard_width, const LiveStaffDisplay& display);

// The title's rectangle of a panel (where draw_staff_panel_frame puts it).
Rect staff_panel_title_rect(const Rect& panel_rect, const StaffFonts& fonts);

// The title with its tags ("EXPANDED", then the Advanced tag), as draw_staff_panel_frame puts them.
Rect staff_panel_header_rect(const Rect& panel_rect, const StaffFonts& fonts, bool expanded,
                             std::string_view advanced_tag);

// Shared pieces of both panels: background, border, title with its tags; returns the rectangle
// of the title with its tags.
Rect draw_staff_panel_frame(Picture& surface, const Rect& panel_rect, const StaffFonts& fonts,
                            bool expanded, std::string_view advanced_tag);
// Five lines per staff and both clefs.
void draw_grand_staff_lines_and_clefs(Picture& surface, const Rect& panel_rect,
                                      const StaffViewGeometry& geometry);

}  // namespace arvolin
