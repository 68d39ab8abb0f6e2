/*
 * Works out and draws the timeline scrubber and the playlist panel. For each, plain functions
 * first turn the state into numbers, text and rectangles, and a draw function then paints exactly
 * those. The scrubber goes through timeline_marks, with timeline_time_from_x as the way back from
 * a window x to a song time. The playlist picks a window of entries around the current one, gives
 * each a slot in a two-column grid, and hands the painted rectangles back to the caller. Nothing
 * is kept here between calls, so the caller passes times, indices and mouse position each time.
 */
#include "render/panels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "engine/palette.h"
#include "render/drawing_kit.h"
#include "engine/utf8.h"

namespace arvolin {

namespace {

constexpr int PLAYLIST_DATA_LEFT =
    PLAYLIST_PANEL_RECT.x + PANEL_LABEL_COLUMN_WIDTH + PANEL_DATA_PADDING;  // 204
constexpr int PLAYLIST_DATA_TOP = PLAYLIST_PANEL_RECT.y + 11;              // 213
// Leaves 12 pixels free before the panel's right edge; what remains is split into two columns with
// one gap between them.
constexpr int PLAYLIST_DATA_WIDTH = PLAYLIST_PANEL_RECT.right() - PLAYLIST_DATA_LEFT - 12;
constexpr int PLAYLIST_COLUMN_GAP = 18;
constexpr int PLAYLIST_COLUMN_WIDTH = (PLAYLIST_DATA_WIDTH - PLAYLIST_COLUMN_GAP) / 2;  // 573
constexpr int PLAYLIST_ROW_HEIGHT = 18;
constexpr int PLAYLIST_ROW_GAP = 6;
constexpr int REMOVE_WIDTH = 54;
constexpr int REMOVE_GAP = 4;

// Negative indices, such as -1 for no current entry, are refused before the cast to an unsigned
// type.
bool index_in(const std::vector<std::string>& playlist, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < playlist.size();
}

}  // namespace

std::string format_timeline_time(double seconds) {
    if (!(seconds > 0.0)) seconds = 0.0;  // negative and NaN count as 0
    // Tenths, clamped before the cast so that absurd times cannot overflow.
    const double tenths = std::nearbyint(std::min(seconds * 10.0, 9.0e15));
    const auto whole = static_cast<long long>(tenths);
    const long long minutes = whole / 600;
    // For 65.3 s there are 653 tenths: 1 minute and a rest of 53, printed as 05 and 3.
    const long long rest = whole % 600;  // tenths within the minute
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld.%lld", minutes, rest / 10, rest % 10);
    return text;
}

std::string timeline_caption_text(double playback_time, double view_time, double song_length,
                                  bool follow_playback) {
    // A negative or NaN length counts as no song, and both times then read 0:00.0.
    const double length = std::max(0.0, std::isnan(song_length) ? 0.0 : song_length);
    double playback = 0.0;
    double view = 0.0;
    if (length > 0.0) {
        playback = std::clamp(std::isnan(playback_time) ? 0.0 : playback_time, 0.0, length);
        view = std::clamp(std::isnan(view_time) ? 0.0 : view_time, 0.0, length);
    }
    std::string text = follow_playback ? "FOLLOW PLAYBACK" : "FREE VIEW";
    text += "   Playback " + format_timeline_time(playback) + " / " + format_timeline_time(length);
    if (!follow_playback) text += "   |   View " + format_timeline_time(view);
    return text;
}

// Positions are reduced to whole pixels and the caption to tenths, so times that differ by less
// can give equal marks. Without a song length only the caption and the follow flag are set. The
// NaN and range handling repeats that of timeline_caption_text so that bar and caption agree.
TimelineMarks timeline_marks(const Rect& bar_rect, double playback_time, double view_time, double song_length,
                             bool follow_playback) {
    TimelineMarks marks;
    marks.follow_playback = follow_playback;
    marks.caption = timeline_caption_text(playback_time, view_time, song_length, follow_playback);
    const double length = std::max(0.0, std::isnan(song_length) ? 0.0 : song_length);
    if (length > 0.0) {
        marks.has_length = true;
        const double playback = std::clamp(std::isnan(playback_time) ? 0.0 : playback_time, 0.0, length);
        const double view = std::clamp(std::isnan(view_time) ? 0.0 : view_time, 0.0, length);
        const double ratio = playback / length;
        // The upper bound is kept at 0 or more because std::clamp needs its bounds in order, which
        // a negative bar width would break. With 50 s of 200 s on a 555-pixel bar, 138.75 rounds
        // to 139.
        marks.played = std::clamp(nearest_int(bar_rect.w * ratio), 0, std::max(bar_rect.w, 0));
        marks.knob_x = bar_rect.x + nearest_int(ratio * bar_rect.w);
        if (!follow_playback) marks.view_x = bar_rect.x + nearest_int(view / length * bar_rect.w);
    }
    return marks;
}

void draw_timeline_scrubber(Picture& surface, const Rect& panel_rect, const Rect& bar_rect,
                            double playback_time, double view_time, double song_length,
                            bool follow_playback, const Font& tiny_font) {
    // Alpha 232 lets a little of what lies beneath the panel show through.
    surface.blend_rect(panel_rect, Rgba(PANEL_COLOR, 232));
    surface.draw_rect(panel_rect, PANEL_BORDER_COLOR, 1, 6);

    const TimelineMarks marks = timeline_marks(bar_rect, playback_time, view_time, song_length, follow_playback);
    surface.fill_rect(bar_rect, BUTTON_DISABLED_COLOR, 4);
    surface.draw_rect(bar_rect, BUTTON_BORDER_COLOR, 1, 4);
    if (marks.has_length) {
        if (marks.played > 0) {
            surface.fill_rect({bar_rect.x, bar_rect.y, marks.played, bar_rect.h}, BUTTON_ACTIVE_COLOR, 4);
        }
        // Discs are centred on a pixel (hence + 0.5), as lines name pixels.
        const double centre_y = bar_rect.center_y() + 0.5;
        surface.fill_circle({marks.knob_x + 0.5, centre_y}, 6, STATUS_COLOR);
        if (marks.view_x) {
            const double x = *marks.view_x;
            // Drawn after the playback knob, so the view marker stays visible where the two meet;
            // it reaches 5 pixels beyond the bar above and below.
            surface.draw_line({x, bar_rect.y - 5.0}, {x, bar_rect.bottom() + 5.0}, WARNING_COLOR, 2);
            surface.fill_circle({x + 0.5, centre_y}, 4, WARNING_COLOR);
        }
    }
    draw_panel_text(surface, tiny_font, marks.caption, bar_rect.x, panel_rect.y + 5,
                    follow_playback ? STATUS_COLOR : WARNING_COLOR);
}

// Positions left or right of the bar give the start or end of the song, so a drag may leave the
// bar. On the bar at x 470 with width 555, x 581 is 111 pixels in, a fifth, which is 40 s of a 200
// s song. No length, an empty bar or a NaN x gives 0.
double timeline_time_from_x(double x, const Rect& bar_rect, double song_length) {
    if (!(song_length > 0.0) || bar_rect.w <= 0 || std::isnan(x)) return 0.0;
    const double ratio = std::clamp((x - bar_rect.x) / bar_rect.w, 0.0, 1.0);
    return ratio * song_length;
}

std::vector<int> visible_playlist_indices(const std::vector<std::string>& playlist,
                                          int current_index) {
    // Capped before the cast so that the size fits an int.
    const int count = static_cast<int>(std::min<std::size_t>(playlist.size(), 1u << 30));
    std::vector<int> shown;
    if (count <= PLAYLIST_MAX_VISIBLE) {
        for (int i = 0; i < count; ++i) shown.push_back(i);
        return shown;
    }
    // Keeps two entries before the current one where possible, yet always fills all six places.
    // With 10 entries, current 5 shows 3 to 8, current 9 is pulled back to 4 to 9, and -1 shows 0
    // to 5.
    const int start = std::clamp(std::max(current_index, 0) - 2, 0, count - PLAYLIST_MAX_VISIBLE);
    for (int i = 0; i < PLAYLIST_MAX_VISIBLE; ++i) shown.push_back(start + i);
    return shown;
}

std::vector<PlaylistItemRect> get_playlist_item_rects(const std::vector<std::string>& playlist,
                                                      int current_index) {
    std::vector<PlaylistItemRect> items;
    const std::vector<int> shown = visible_playlist_indices(playlist, current_index);
    constexpr int entry_width = PLAYLIST_COLUMN_WIDTH - REMOVE_WIDTH - REMOVE_GAP;  // 515
    for (std::size_t slot = 0; slot < shown.size(); ++slot) {
        // Slots fill the left column from top to bottom before the right one: slot 4 is column 1,
        // row 1, at x 795 and y 237.
        const int column = static_cast<int>(slot) / PLAYLIST_ROWS;
        const int row = static_cast<int>(slot) % PLAYLIST_ROWS;
        const int x = PLAYLIST_DATA_LEFT + column * (PLAYLIST_COLUMN_WIDTH + PLAYLIST_COLUMN_GAP);
        const int y = PLAYLIST_DATA_TOP + row * (PLAYLIST_ROW_HEIGHT + PLAYLIST_ROW_GAP);
        // Stores the playlist position, not the slot, so it stays right when the shown window does
        // not start at 0.
        items.push_back({{x, y, entry_width, PLAYLIST_ROW_HEIGHT},
                         {x + entry_width + REMOVE_GAP, y, REMOVE_WIDTH, PLAYLIST_ROW_HEIGHT},
                         shown[slot]});
    }
    return items;
}

std::string playlist_entry_label(const std::vector<std::string>& playlist, int index) {
    char number[24];
    std::snprintf(number, sizeof number, "%02d. ", index + 1);
    std::string name;
    // An index outside the playlist still yields its number, with no name after it.
    if (index_in(playlist, index)) {
        name = std::filesystem::path(playlist[static_cast<std::size_t>(index)]).filename().string();
    }
    std::string label = number + name;
    // The number counts towards the limit: after "07. " a name of 34 code points is kept whole,
    // while one of 35 is cut so that the label with its dots is 38 long again.
    if (utf8_length(label) > PLAYLIST_LABEL_MAX_CHARS) {
        label = utf8_prefix(label, PLAYLIST_LABEL_CUT_CHARS) + "...";
    }
    return label;
}

std::string playlist_counter_text(const std::vector<std::string>& playlist, int current_index) {
    const int shown = index_in(playlist, current_index) ? current_index + 1 : 0;
    return std::to_string(shown) + " / " + std::to_string(playlist.size());
}

// Paints text and entries only; the panel's frame belongs to the static scene. The returned
// rectangles are the ones just painted, so clicks can be tested against what is on screen; an
// empty playlist returns none.
std::vector<PlaylistItemRect> draw_playlist_panel(Picture& surface, const Font& font,
                                                  const Font& tiny_font, SDL_Point mouse_pos,
                                                  const std::vector<std::string>& playlist,
                                                  int current_index) {
    draw_panel_text(surface, font, "PLAYLIST", 32, 210, MUTED_TEXT_COLOR);
    draw_panel_text(surface, font, "Track " + playlist_counter_text(playlist, current_index), 32,
                    233, STATUS_COLOR);
    if (playlist.empty()) {
        draw_panel_text(surface, tiny_font, "No MIDI tracks loaded. Use Add in the Playlist column.",
                        PLAYLIST_DATA_LEFT, 237, MUTED_TEXT_COLOR);
        return {};
    }
    std::vector<PlaylistItemRect> items = get_playlist_item_rects(playlist, current_index);
    for (const PlaylistItemRect& item : items) {
        const Rect& entry = item.entry_rect;
        // The current entry keeps its active colour even under the mouse.
        const Rgb fill = item.index == current_index ? BUTTON_ACTIVE_COLOR
                         : entry.contains(mouse_pos.x, mouse_pos.y) ? BUTTON_HOVER_COLOR
                                                                    : BUTTON_COLOR;
        surface.fill_rect(entry, fill, 3);
        // The label is already cut by code points; this second fit is by pixel width and leaves 5
        // pixels on either side.
        draw_panel_text(surface, tiny_font,
                        fit_text(tiny_font, playlist_entry_label(playlist, item.index), entry.w - 10), entry.x + 5,
                        entry.y + 1, TEXT_COLOR);
        const Rect& remove = item.remove_rect;
        surface.fill_rect(remove,
                          remove.contains(mouse_pos.x, mouse_pos.y) ? REMOVE_BUTTON_HOVER_COLOR
                                                                    : REMOVE_BUTTON_COLOR,
                          3);
        surface.draw_rect(remove, BUTTON_BORDER_COLOR, 1, 3);
        const Picture caption = render_text_cached(tiny_font, "Remove", TEXT_COLOR);
        surface.blit(caption, remove.center_x() - caption.width() / 2,
                     remove.center_y() - caption.height() / 2);
    }
    return items;
}

}  // namespace arvolin
