// The main window's timeline scrubber and playlist panel.
#pragma once

#include <SDL2/SDL_rect.h>

#include <optional>
#include <string>
#include <vector>

#include "render/canvas.h"
#include "render/keyboard.h"
#include "render/text.h"

namespace arvolin {

inline constexpr int PLAYLIST_MAX_VISIBLE = 6;
inline constexpr int PLAYLIST_ROWS = 3;
inline constexpr std::size_t PLAYLIST_LABEL_MAX_CHARS = 38;
inline constexpr std::size_t PLAYLIST_LABEL_CUT_CHARS = 35;
// The main window's scrubber panel and bar.
inline constexpr Rect TIMELINE_PANEL_RECT{20, 364, 1030, 56};
inline constexpr Rect TIMELINE_BAR_RECT{470, 401, 555, 8};

// One shown playlist entry: its row, its Remove box and its position in the playlist.
struct PlaylistItemRect {
    Rect entry_rect;
    Rect remove_rect;
    int index = 0;
    bool operator==(const PlaylistItemRect&) const = default;
};

// M:SS.s, negative times as 0 (0:00.0, 1:05.3, 10:00.0).
std::string format_timeline_time(double seconds);

// What the scrubber shows on its bar and under which caption: equal marks draw equal pixels.
struct TimelineMarks {
    bool has_length = false;
    int played = 0;                  // the filled part of the bar, in pixels
    double knob_x = 0.0;             // the playback knob's centre column
    std::optional<double> view_x;    // the view's marker, when it does not follow playback
    bool follow_playback = true;
    std::string caption;
    bool operator==(const TimelineMarks&) const = default;
};
TimelineMarks timeline_marks(const Rect& bar_rect, double playback_time, double view_time, double song_length,
                             bool follow_playback);

void draw_timeline_scrubber(Picture& surface, const Rect& panel_rect, const Rect& bar_rect,
                            double playback_time, double view_time, double song_length,
                            bool follow_playback, const Font& tiny_font);
// The caption under which the scrubber draws its times.
std::string timeline_caption_text(double playback_time, double view_time, double song_length,
                                  bool follow_playback);
// The song time under window x on the bar.
double timeline_time_from_x(double x, const Rect& bar_rect, double song_length);

std::vector<int> visible_playlist_indices(const std::vector<std::string>& playlist,
                                          int current_index);
std::vector<PlaylistItemRect> get_playlist_item_rects(const std::vector<std::string>& playlist,
                                                      int current_index);
// "07. song.mid": the one-based number, ". " and the base name, cut to 35 code points and "..."
// when longer than 38.
std::string playlist_entry_label(const std::vector<std::string>& playlist, int index);
// "Track 3 / 7"'s counter part: "3 / 7", or "0 / 7" without a current entry.
std::string playlist_counter_text(const std::vector<std::string>& playlist, int current_index);
std::vector<PlaylistItemRect> draw_playlist_panel(Picture& surface, const Font& font,
                                                  const Font& tiny_font, SDL_Point mouse_pos,
                                                  const std::vector<std::string>& playlist,
                                                  int current_index);

}  // namespace arvolin
