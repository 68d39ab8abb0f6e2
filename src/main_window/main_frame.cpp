/*
 * Composes the main window's picture for a frame and, given a MainFrameCache, redraws just what
 * differs from the frame before. The panel area above the visualizer is a list of keyed pieces
 * compared by position; below it, bars, keys, effects, texts, staff and legend become hashed
 * damage items that are matched by id. Changed boxes are rounded to tiles, gathered over the
 * costly zones, restored from the resting scene and painted again in the usual order under a clip.
 * The cache describes the pixels already in the frame, so both must come from the same earlier
 * call. Along the way the player's keyboard impacts are brought up to date and the detached staff
 * is fed. The info line, the track legend and the idle frame signature are built here too.
 */
#include "main_window/main_frame.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <type_traits>
#include <variant>

#include "app/view/view_options.h"
#include "engine/path_names.h"
#include "engine/pitch.h"
#include "engine/text.h"
#include "render/drawing_kit.h"
#include "render/impact_effects.h"
#include "render/panels.h"
#include "render/staff_views.h"
#include "engine/utf8.h"

#include <cairo.h>

namespace arvolin {

namespace {

// Aligns the text by its right edge: x is `right` minus the rendered width, so a longer text grows
// to the left and `right` itself stays free.
void draw_text_top_right(Picture& frame, const Font& font, const std::string& text, int right, int top,
                         Rgb color) {
    Picture picture = render_text_cached(font, text, color);
    frame.blit(picture, right - picture.width(), top);
}

// Looks the key up without inserting it, unlike operator[], and returns a copy; a file with no
// stored settings gets an empty map of the same type.
template <typename Map>
typename Map::mapped_type stored_or_empty(const Map& map, const std::string& key) {
    auto found = map.find(key);
    return found == map.end() ? typename Map::mapped_type{} : found->second;
}

}  // namespace

// Finds how far a text starting at x may run: up to the nearest button to its right that shares
// some of its rows, less TEXT_GAP, or else 20 pixels before the window's edge. Rows are half-open,
// so a button that ends exactly at `top` does not count. A button starting less than TEXT_GAP
// after x gives a limit left of x, so callers must cope with a negative width.
int text_space_right(const MainWindowController& controller, int x, int top, int bottom) {
    int right = WINDOW_WIDTH - 20;
    for (const ButtonSpec& spec : MAIN_BUTTONS) {
        if (!controller.button_available(spec.id)) continue;
        const Rect& b = spec.rect;
        if (b.x > x && b.y < bottom && top < b.y + b.h) right = std::min(right, b.x - TEXT_GAP);
    }
    return right;
}

// The initialisers feed one another: the key rectangles and note positions need the layout, the
// scene needs the note positions, and the resting scene needs the scene and the key rectangles.
// Members are initialised in the order of their declaration, not of this list, so moving one in
// the class can make another read an unbuilt value. The fonts must be declared before the label
// caches for the same reason.
MainWindowResources::MainWindowResources()
    : note_labels(build_note_label_cache(note_label_font)),
      hand_icons(build_hand_icon_cache()),
      key_labels(build_keyboard_note_label_cache(keyboard_note_label_font)),
      hand_labels(build_hand_label_cache(keyboard_hand_label_font)),
      layout(create_keyboard_layout()),
      note_positions(build_note_positions(layout.white_keys, layout.black_keys)),
      key_rects(build_keyboard_rects(layout.white_keys, layout.black_keys, KEYBOARD_X)),
      scene(build_static_scene_surfaces(layout.white_keys, layout.black_keys, KEYBOARD_X, note_positions)),
      resting_scene(build_resting_keyboard(scene.base, key_rects, scene.black_keyboard_overlay)),
      scene_below_panels(resting_scene, VISUALIZER_TOP, WINDOW_HEIGHT) {}

// Stores the rows from top to bottom as runs of equal pixels, so that paint can fill instead of
// copy. A row A A A B B becomes the runs {A, 0, 3} and {B, 3, 2}. Both limits are clamped to the
// picture, and bottom is never below top_, so a reversed range gives no rows.
SceneRows::SceneRows(const Picture& picture, int top, int bottom)
    : source_(picture), top_(std::clamp(top, 0, picture.height())), bottom_(std::clamp(bottom, top_, picture.height())) {
    constexpr std::size_t MAX_RUNS_PER_ROW = 256;  // beyond this, copying the row is as cheap
    // Cairo may still hold drawing back; without the flush the pixels read below could be out of
    // date.
    cairo_surface_flush(picture.surface());
    const auto* data = cairo_image_surface_get_data(picture.surface());
    const int stride = cairo_image_surface_get_stride(picture.surface());
    // A run keeps its x and length in 16 bits, so the scan stops at 65535 pixels. A wider picture
    // fails the width test further down and has its rows copied instead.
    const int width = std::min(picture.width(), 65535);
    for (int y = top_; y < bottom_; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        const std::size_t first = runs_.size();
        for (int x = 0; x < width;) {
            int end = x + 1;
            while (end < width && row[end] == row[x]) ++end;
            runs_.push_back({row[x], static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(end - x)});
            x = end;
        }
        const bool copy = runs_.size() - first > MAX_RUNS_PER_ROW || width != picture.width();
        // A copied row gives its runs back, so its span in runs_ is empty and the next row starts
        // at the same index.
        if (copy) runs_.resize(first);
        row_start_.push_back(first);
        row_copied_.push_back(copy);
    }
    // One entry past the last row, because paint finds the end of a row's runs at the start of the
    // next one.
    row_start_.push_back(runs_.size());
}

// Overwrites the whole width of the stored rows. Returns false, with the target untouched, when
// the source is empty or the sizes differ; the caller then has to copy the area another way.
bool SceneRows::paint(Picture& target) const {
    if (source_.empty() || target.width() != source_.width() || target.height() != source_.height()) return false;
    // The pixels are written behind cairo's back: pending drawing must be flushed first, and the
    // surface marked dirty afterwards so that cairo does not go on with stale content.
    cairo_surface_flush(target.surface());
    auto* data = cairo_image_surface_get_data(target.surface());
    const int stride = cairo_image_surface_get_stride(target.surface());
    const auto* source = cairo_image_surface_get_data(source_.surface());
    const int source_stride = cairo_image_surface_get_stride(source_.surface());
    const std::size_t row_bytes = static_cast<std::size_t>(target.width()) * 4;
    for (int y = top_; y < bottom_; ++y) {
        // The row tables begin at top_, not at the picture's first row: with top_ at 300, row 302
        // is entry 2.
        const std::size_t index = static_cast<std::size_t>(y - top_);
        auto* row = data + static_cast<std::size_t>(y) * stride;
        if (row_copied_[index]) {
            std::memcpy(row, source + static_cast<std::size_t>(y) * source_stride, row_bytes);
            continue;
        }
        auto* pixels = reinterpret_cast<std::uint32_t*>(row);
        for (std::size_t i = row_start_[index]; i < row_start_[index + 1]; ++i) {
            fill_pixel_run(pixels + runs_[i].x, runs_[i].length, runs_[i].pixel);
        }
    }
    cairo_surface_mark_dirty(target.surface());
    return true;
}

// The order of the tests decides the text. The countdown comes first, then a negative time, which
// reads as lead-in even in free view, then following, then free view, and last a song without
// length. At a current time of -1.5 in a song of 90 seconds the third test is not reached, and the
// line shows 1.5 seconds of lead-in beside a position of 0.0.
std::string info_line_text(PlaybackState state, double current_time, double visual_time, double song_length,
                           bool follow_playback, double preroll_remaining) {
    // Keeps the position between zero and the song's length. The inner max matters for a negative
    // length: std::clamp is undefined when its upper bound is below its lower one.
    const double shown = std::clamp(current_time, 0.0, std::max(0.0, song_length));
    std::string state_text;
    std::string time_text;
    if (state == PlaybackState::preroll) {
        state_text = "GET READY";
        time_text = "Starts in " + decimal_text(preroll_remaining, 1) + " sec";
    } else if (song_length > 0.0 && current_time < 0.0) {
        state_text = "LEAD-IN";
        time_text = "Visual lead-in " + decimal_text(std::fabs(current_time), 1) + " sec   |   0.0 / " +
                    decimal_text(song_length, 1) + " sec";
    } else if (song_length > 0.0 && follow_playback) {
        state_text = ascii_upper(playback_state_text(state));
        time_text = decimal_text(shown, 1) + " / " + decimal_text(song_length, 1) + " sec";
    } else if (song_length > 0.0) {
        state_text = "FREE VIEW";
        time_text = "View " + decimal_text(visual_time, 1) + " sec   |   Playback " + decimal_text(shown, 1) + " / " +
                    decimal_text(song_length, 1) + " sec";
    } else {
        state_text = ascii_upper(playback_state_text(state));
        time_text = "0.0 / 0.0 sec";
    }
    return state_text + "   " + time_text;
}

// Lists the tracks that have notes, are enabled and are not set to be ignored, and gives them rows
// 20 pixels apart between the timeline panel and the keyboard. With 6 rows and 7 tracks, 5 tracks
// are named and the last row reads "+2 more track(s)".
std::vector<LegendLine> track_legend_lines(const TrackSummary& summary, const TrackEnabledMap& enabled,
                                           const TrackRoleMap& roles, const TrackColorMap& colors,
                                           std::optional<Rect> staff_rect) {
    std::vector<const TrackInfo*> listed;
    for (const TrackInfo& track : summary.tracks) {
        if (track.note_count <= 0 || !track_is_enabled(enabled, track.index)) continue;
        auto role = roles.find(track.index);
        if (role != roles.end() && normalize_track_role(role->second) == TRACK_ROLE_IGNORE) continue;
        listed.push_back(&track);
    }
    std::vector<int> slots;
    // The swatch of a row is 13 pixels high, hence y + 13 as its lower end, which has to stay
    // clear of the keyboard by more than 4 pixels.
    for (int y = TIMELINE_PANEL_RECT.y + 4; y + 13 < KEYBOARD_Y - 4; y += 20) {
        // Leaves out the rows whose swatch would come within about 6 pixels of the staff panel, so
        // the legend goes on below it. Without a staff_rect the full height is used.
        if (staff_rect && y + 13 >= staff_rect->y - 6 && y < staff_rect->bottom() + 6) continue;
        slots.push_back(y);
    }
    std::vector<LegendLine> lines;
    // With no row free the legend is empty. This must come before the overflow sum, where
    // slots.size() - 1 would wrap round to a huge unsigned number.
    if (slots.empty()) return lines;
    const bool overflow = listed.size() > slots.size();
    // On overflow one row is given up for the line that counts the rest; when the tracks just fit,
    // all rows go to tracks.
    const std::size_t shown = overflow ? slots.size() - 1 : listed.size();
    for (std::size_t i = 0; i < shown; ++i) {
        const TrackInfo& track = *listed[i];
        const Rgb color = colors.contains(track.index) ? normalize_track_color(colors.at(track.index), track.index)
                                                       : default_track_color(track.index);
        std::string name = track.name.empty() ? "Track " + std::to_string(track.index + 1) : track.name;
        // Lengths are counted by the UTF-8 helpers, not in bytes, so a character is not cut in
        // two. A name of 24 stays whole; one of 25 keeps 21 and gains three dots, 24 again.
        if (utf8_length(name) > 24) name = utf8_prefix(name, 21) + "...";
        lines.push_back({slots[i], "T" + std::to_string(track.index + 1) + " " + name,
                         brighten_track_color(color, 0.12), color});
    }
    if (overflow) {
        // The counting line carries no swatch, so the drawing code leaves out the coloured square
        // beside it.
        lines.push_back({slots.back(), "+" + std::to_string(listed.size() - shown) + " more track(s)",
                         MUTED_TEXT_COLOR, std::nullopt});
    }
    return lines;
}

// Chooses the notes that count as sounding. In free view with a file open they come from the song
// at visual_time, whatever the playback state; otherwise the scheduler supplies them, and only
// while playing. In the remaining cases, such as a pause while following, the list is empty. The
// notes are copies.
NoteList display_notes_for_frame(PlayerApplication& player) {
    NoteList notes;
    if (!player.follow_playback && player.midi_filename) {
        for (const RuntimeEntry& entry : player.track_runtime->active_entries_at(player.visual_time)) {
            notes.push_back(*entry.note);
        }
    } else if (player.playback_state == PlaybackState::playing) {
        notes = player.midi_scheduler().get_active_notes();
    }
    return notes;
}

// Keeps the set of key strikes that have effects. On an ordinary step it adds the notes that began
// since the last call; after a jump it builds the set anew. Ended strikes are not removed here:
// compose_main_frame does that after planning the effects.
void update_keyboard_impacts(PlayerApplication& player, const KeyRects& key_rects) {
    // Effects belong to followed playback. Switched off, paused or in free view, the set is
    // emptied, so that no old strike lights up later.
    if (!player.show_keyboard_vfx || player.playback_state != PlaybackState::playing || !player.follow_playback) {
        player.clear_keyboard_impacts();
        return;
    }
    const TrackColorMap colors = player.current_track_colors();
    auto color_of = [&](int track) {
        auto found = colors.find(track);
        return found != colors.end() ? normalize_track_color(found->second, track) : default_track_color(track);
    };
    const double now = player.visual_time;
    const std::optional<double> step =
        player.previous_impact_time ? std::optional<double>(now - *player.previous_impact_time) : std::nullopt;
    // No earlier time, a step backwards or one of more than 0.2 seconds counts as a jump. The
    // notes between the two times were not played one by one, so the set is filled with the notes
    // active now.
    if (!step || *step < 0.0 || *step > 0.2) {
        player.keyboard_impacts.clear();
        for (const RuntimeEntry& entry : player.track_runtime->active_entries_at(now)) {
            const PlayerNote& note = *entry.note;
            if (!key_rects.contains(note.note)) continue;
            player.keyboard_impacts.set(entry.id, {note.note, note.start, note.end, color_of(note.track_index)});
        }
    } else {
        const double previous = *player.previous_impact_time;
        for (const RuntimeEntry& entry : player.track_runtime->visible_entries_at(now)) {
            const PlayerNote& note = *entry.note;
            // Takes the starts after `previous` up to and including `now`, so a note is not added
            // on two frames running. From 10.00 to 10.02, a start at 10.00 belongs to the step
            // before, one at 10.02 is taken now and one at 10.03 waits. Notes already over are
            // passed by.
            if (note.start <= previous || note.start > now || note.end <= now) continue;
            if (!key_rects.contains(note.note)) continue;
            player.keyboard_impacts.set(entry.id, {note.note, note.start, note.end, color_of(note.track_index)});
        }
    }
    // Written in both branches, since the next call measures its step from here.
    player.previous_impact_time = now;
}

// Joins the values that decide how a frame looks into one text, so that two frames can be compared
// as strings. Anything new that changes the picture while nothing plays has to be added here, or a
// comparison will not notice it.
std::string idle_frame_signature(PlayerApplication& player, MainWindowController& controller, SDL_Point mouse) {
    std::string text;
    auto add = [&text](const auto& value) {
        // Texts are appended as they are, and numbers, switches among them, through
        // std::to_string. The bar after each value keeps neighbours apart: 1 and 23 give "1|23|",
        // while 12 and 3 give "12|3|".
        if constexpr (std::is_convertible_v<decltype(value), std::string_view>) {
            text += value;
        } else {
            text += std::to_string(value);
        }
        text += '|';
    };
    add(mouse.x);
    add(mouse.y);
    add(static_cast<int>(player.playback_state));
    add(player.current_time);
    add(player.visual_time);
    add(player.view_time);
    add(player.follow_playback);
    add(player.timeline_dragging);
    add(player.status_message);
    // Packs the three channels into one number, distinct while each is within 0 to 255: red 1,
    // green 2, blue 3 gives 65536 + 512 + 3 = 66051.
    add(player.status_color.r * 65536 + player.status_color.g * 256 + player.status_color.b);
    add(player.song_load_serial);
    // Only the rows shown: a playlist of a million entries must not cost every frame a million.
    add(player.midi_playlist.size());
    for (int index : visible_playlist_indices(player.midi_playlist, static_cast<int>(player.current_track_index))) {
        add(player.midi_playlist[static_cast<std::size_t>(index)]);
    }
    add(player.current_track_index);
    add(player.midi_filename.value_or(""));
    add(player.soundfont_id.value_or(-1));
    add(player.soundfont_filename.value_or(""));
    for (const ViewOption& option : VIEW_OPTIONS) {
        // Goes through the option table by member pointer, so an option added to VIEW_OPTIONS
        // joins the signature without a change here.
        std::visit([&](const auto& members) { add(player.*members.player); }, option.field);
    }
    add(player.current_gain_multiplier());
    add(player.current_velocity_strength());
    add(get_active_voice_count(player.synth).value_or(-1));
    for (const auto& [track, color] : player.current_track_colors()) {
        // The track number sits above the 24 bits of colour. The LL is needed, since 128 *
        // 16777216 is already 2147483648, one more than a 32-bit int holds.
        add(track * 16777216LL + color.r * 65536 + color.g * 256 + color.b);
    }
    // The hook is tested first because calling an empty std::function throws.
    add(controller.hooks.staff_window_exists && controller.hooks.staff_window_exists());
    add(controller.button_active(ButtonId::visualizer_settings));
    add(controller.button_active(ButtonId::visual_story));
    add(controller.button_active(ButtonId::sheet_music_editor));
    return text;
}

namespace {

// One piece of the panel area above the visualizer: what it shows (its key), the pixels it may
// touch (its box) and how to draw it.
struct HeaderItem {
    // Two items with equal keys must look the same and fill the same box: compose_header leaves
    // the pixels alone when the key is unchanged. Whatever changes the drawing has to be part of
    // the key.
    std::string key;
    Rect box;
    // Called within the same frame that built it. The cache keeps the key and the box but not this
    // function, which refers to the player, the controller and the resources.
    std::function<void(Picture&)> draw;
};

// Boxes that merely touch do not meet: one spanning x 0 to 10 and one starting at x 10 share no
// pixel.
bool boxes_meet(const Rect& a, const Rect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The smallest box around both. Empty boxes are not skipped, and one at the origin would stretch
// the result to the window's corner, so callers sort them out beforehand.
Rect box_union(const Rect& a, const Rect& b) {
    const int left = std::min(a.x, b.x);
    const int top = std::min(a.y, b.y);
    const int right = std::max(a.x + a.w, b.x + b.w);
    const int bottom = std::max(a.y + a.h, b.y + b.h);
    return {left, top, right - left, bottom - top};
}

constexpr int HALO_REACH = 10;  // a neon halo reaches this far outside its button
constexpr int STAFF_OVERHANG = 16;  // how far the staff's noteheads may reach outside its panel
// The box given to the playlist piece. Its panel and two buttons have to draw inside it, or their
// traces outside would survive the restoring of this box.
const Rect PLAYLIST_AREA{20, 196, WINDOW_WIDTH - 40, 100};

// Lists the panel area's pieces in painting order without drawing them. compose_header pairs them
// with the last frame's by position, so the order must be the same on each call. A button whose
// window is missing takes no place, which changes the count and leads to a full redraw.
std::vector<HeaderItem> header_items(const MainWindowResources& r, PlayerApplication& player,
                                     MainWindowController& controller, const FrameInputs& inputs) {
    const bool ready = inputs.ready;
    // Nothing in the panel area reacts to a mouse below it.
    const SDL_Point mouse = inputs.mouse_pos.y < VISUALIZER_TOP ? inputs.mouse_pos : SDL_Point{-100000, -100000};
    std::vector<HeaderItem> items;
    items.reserve(48);
    auto button = [&](ButtonId id, const Font& font) {
        if (!controller.button_available(id)) return;
        const UIButton& b = controller.button(id);
        const bool enabled = controller.button_enabled(id, ready);
        const bool active = controller.button_active(id);
        // A disabled button does not react to the mouse, so moving over it changes neither its key
        // nor its box.
        const bool hovered = enabled && b.rect.contains(mouse.x, mouse.y);
        const bool halo = enabled && (active || hovered);
        // The key spells out the state: button 3, enabled, active, not hovered, with the text Play
        // gives "b3ea-Play". The mouse position is left out, so moving within a button costs no
        // redraw.
        std::string key = "b";
        key += std::to_string(static_cast<int>(id));
        key += enabled ? 'e' : '-';
        key += active ? 'a' : '-';
        key += hovered ? 'h' : '-';
        key += b.text;
        // A glowing button claims the halo's pixels as well: with a reach of 10, one at (100, 50)
        // sized 40 by 24 gets the box (90, 40) sized 60 by 44. When the glow ends, this larger box
        // is still in the cache and the halo is wiped with it.
        const Rect box = halo ? Rect{b.rect.x - HALO_REACH, b.rect.y - HALO_REACH, b.rect.w + 2 * HALO_REACH,
                                     b.rect.h + 2 * HALO_REACH}
                              : b.rect;
        items.push_back({std::move(key), box, [&b, &font, mouse, enabled, active](Picture& target) {
                             b.draw(target, font, mouse, enabled, active);
                         }});
    };
    auto text_item = [&](const Font& font, std::string text, int x, int top, Rgb color) {
        const Picture picture = render_text_cached(font, text, color);
        std::string key = "t";
        // The serial tells faces apart, so a text that moves to a smaller size counts as changed
        // even where the words, place and colour are the same.
        key += std::to_string(font.serial());
        key += ',' + std::to_string(x) + ',' + std::to_string(top) + ',' +
               std::to_string(color.r * 65536 + color.g * 256 + color.b) + ',';
        key += text;
        items.push_back({std::move(key), Rect{x, top, picture.width(), picture.height()},
                         [picture, x, top](Picture& target) { target.blit(picture, x, top); }});
    };
    auto text_center_y = [&](const Font& font, std::string text, int x, int center_y, Rgb color) {
        // Measured before the text is moved into text_item; the other way round an empty string
        // would be measured.
        const int height = render_text_cached(font, text, color).height();
        text_item(font, std::move(text), x, center_y - height / 2, color);
    };
    auto text_centered = [&](const Font& font, std::string text, int cx, int cy, Rgb color) {
        const Picture picture = render_text_cached(font, text, color);
        text_item(font, std::move(text), cx - picture.width() / 2, cy - picture.height() / 2, color);
    };

    // 1-2. File buttons and lines, transport, levels, status and help.
    for (ButtonId id : {ButtonId::browse_midi, ButtonId::browse_sf2, ButtonId::clear_playlist,
                        ButtonId::sheet_music_editor}) {
        button(id, r.primary_button_font);
    }
    const bool has_file = player.midi_filename.has_value();
    const bool current_entry = has_file && player.current_track_index >= 0;
    std::string midi_line = "MIDI: ";
    if (player.midi_playlist.empty() || !current_entry) {
        midi_line += "No MIDI tracks loaded";
    } else {
        midi_line += "Track " + std::to_string(player.current_track_index + 1) + "/" +
                     std::to_string(player.midi_playlist.size()) + ": " + shorten_path(*player.midi_filename, 50);
    }
    // Each line ends where the next control of its row begins.
    auto room = [&](const Font& font, int x, int center_y) {
        // Takes the rows the text will cover around its centre line, so that a button in another
        // row does not shorten it. The result is a width, counted from x.
        const int half = font.height() / 2;
        return text_space_right(controller, x, center_y - half, center_y + half) - x;
    };
    auto fitted = [&](const Font& font, const std::string& text, int x, int center_y) {
        return fit_text(font, text, room(font, x, center_y));
    };
    text_center_y(r.tiny_font, fitted(r.tiny_font, midi_line, 154, 34), 154, 34,
                  current_entry ? TEXT_COLOR : MUTED_TEXT_COLOR);
    text_center_y(r.tiny_font,
                  fitted(r.tiny_font, "SF2:  " + shorten_path(player.soundfont_filename.value_or(""), 62), 154, 74),
                  154, 74, player.soundfont_filename ? TEXT_COLOR : MUTED_TEXT_COLOR);
    for (ButtonId id : {ButtonId::prev_track, ButtonId::play, ButtonId::pause, ButtonId::stop, ButtonId::replay,
                        ButtonId::next_track, ButtonId::track_inspector, ButtonId::save_config,
                        ButtonId::load_config, ButtonId::exit}) {
        button(id, r.primary_button_font);
    }
    button(ButtonId::vol_down, r.small_font);
    button(ButtonId::vol_up, r.small_font);
    button(ButtonId::gain_down, r.tiny_font);
    button(ButtonId::gain_up, r.tiny_font);
    button(ButtonId::speed_down, r.small_font);
    button(ButtonId::speed_up, r.small_font);
    button(ButtonId::strength_down, r.tiny_font);
    button(ButtonId::strength_up, r.tiny_font);
    button(ButtonId::poly_down, r.small_font);
    button(ButtonId::poly_value, r.small_font);
    button(ButtonId::poly_up, r.small_font);
    const Rgb file_color = has_file ? TEXT_COLOR : MUTED_TEXT_COLOR;
    // A readout stays between its - and + buttons, in a smaller size where its font is too wide.
    auto readout = [&](const Font& font, std::string text, ButtonId down, ButtonId up, int cx, int cy, Rgb color) {
        // The text is centred on cx, so the nearer button sets the limit for both sides. With 40
        // pixels free on the left and 36 on the right, the room is 72 less two gaps, not 76.
        const int room = 2 * std::min(cx - button_spec(down).rect.right(), button_spec(up).rect.x - cx) - 2 * READOUT_GAP;
        const Font& face = font_fitting(font, text, room);
        text_centered(face, std::move(text), cx, cy, color);
    };
    readout(r.primary_button_font, "Vol " + std::to_string(player.volume_percent) + "%", ButtonId::vol_down,
            ButtonId::vol_up, 1162, 34, TEXT_COLOR);
    readout(r.tiny_font, "Gain " + decimal_text(player.current_gain_multiplier(), 1) + "x", ButtonId::gain_down,
            ButtonId::gain_up, 1043, 74, file_color);
    readout(r.primary_button_font, "Speed " + decimal_text(player.playback_speed, 2) + "x", ButtonId::speed_down,
            ButtonId::speed_up, 1162, 74, TEXT_COLOR);
    readout(r.tiny_font, "Vel " + std::to_string(player.current_velocity_strength()) + "%", ButtonId::strength_down,
            ButtonId::strength_up, 1043, 114, file_color);
    // The status is drawn whole, in a smaller size where its font is too wide, and cut only below
    // STATUS_SMALLEST_FONT_SIZE, a path in it first, so that the reason after it stays; the player
    // keeps its whole text.
    {
        const int status_room = room(r.tiny_font, 288, 114);
        const Font& face = font_fitting(r.tiny_font, player.status_message, status_room, STATUS_SMALLEST_FONT_SIZE);
        text_center_y(face, fit_status_text(face, player.status_message, status_room), 288, 114, player.status_color);
    }
    text_item(r.small_font, "KEYBOARD", 32, 159, MUTED_TEXT_COLOR);
    text_item(r.tiny_font, HELP_LINE_1, 204, 152, TEXT_COLOR);
    text_item(r.tiny_font, HELP_LINE_2, 204, 172, TEXT_COLOR);

    // 3. Playlist: the panel and its two buttons are drawn as one piece.
    {
        // The mouse position goes into the key whole, because the panel gets it for its own
        // drawing; a move within the panel area therefore redraws the playlist. Below the
        // visualizer's top the position is the fixed far-off one set above, and the key rests.
        std::string key = "p" + std::to_string(mouse.x) + ',' + std::to_string(mouse.y) + ',' +
                          std::to_string(player.current_track_index) + ',' +
                          std::to_string(player.midi_playlist.size());
        for (int index : visible_playlist_indices(player.midi_playlist, static_cast<int>(player.current_track_index))) {
            key += '\n';
            key += player.midi_playlist[static_cast<std::size_t>(index)];
        }
        // Holds the buttons with their enabled and active states as they stood when the key was
        // built, so that the drawing matches the key.
        std::vector<std::pair<const UIButton*, std::pair<bool, bool>>> buttons;
        for (ButtonId id : {ButtonId::playlist_add, ButtonId::playlist_clear}) {
            if (!controller.button_available(id)) continue;
            const bool enabled = controller.button_enabled(id, ready);
            const bool active = controller.button_active(id);
            key += enabled ? 'e' : '-';
            key += active ? 'a' : '-';
            key += controller.button(id).text;
            buttons.push_back({&controller.button(id), {enabled, active}});
        }
        items.push_back({std::move(key), PLAYLIST_AREA,
                         [&r, &player, mouse, buttons](Picture& target) {
                             draw_playlist_panel(target, r.small_font, r.tiny_font, mouse, player.midi_playlist,
                                                 static_cast<int>(player.current_track_index));
                             for (const auto& [b, state] : buttons) {
                                 b->draw(target, r.tiny_font, mouse, state.first, state.second);
                             }
                         }});
    }

    // 13. The toggles under the playlist.
    for (ButtonId id : {ButtonId::toggle_hands, ButtonId::toggle_staff, ButtonId::toggle_vfx,
                        ButtonId::visualizer_settings, ButtonId::visual_story}) {
        button(id, r.primary_button_font);
    }
    return items;
}

// Draws the panel area: everything when the frame holds no earlier picture of it, else only the
// pieces whose content changed, each over its own restored box, as long as no other piece's box
// meets it; when one does, the whole area is drawn again.
std::vector<Rect> compose_header(Picture& frame, const MainWindowResources& r, PlayerApplication& player,
                                 MainWindowController& controller, const FrameInputs& inputs, MainFrameCache* cache) {
    std::vector<HeaderItem> items = header_items(r, player, controller, inputs);
    // Pieces are paired by index, which means nothing once the number of pieces has changed.
    bool whole = cache == nullptr || !cache->valid || cache->items.size() != items.size();
    std::vector<std::size_t> changed;
    if (!whole) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].key != cache->items[i].first) changed.push_back(i);
        }
        for (std::size_t i : changed) {
            // Covers where the piece was and where it will be. Restoring that area from the scene
            // would wipe any other piece reaching into it, so one meeting, with the other's old or
            // new box, makes the whole area be drawn.
            const Rect reach = box_union(items[i].box, cache->items[i].second);
            for (std::size_t j = 0; j < items.size() && !whole; ++j) {
                if (j == i) continue;
                whole = boxes_meet(reach, items[j].box) || boxes_meet(reach, cache->items[j].second);
            }
            if (whole) break;
        }
    }
    // A failure half way leaves the area unknown: it is drawn whole next time.
    if (cache) cache->valid = false;
    std::size_t drawn = items.size();
    std::vector<Rect> areas;
    if (whole) {
        areas.push_back({0, 0, frame.width(), VISUALIZER_TOP});
        // Puts back the bare background before drawing, so that neither old text nor an old halo
        // shows through.
        frame.copy_area_from(r.resting_scene, areas.back());
        for (HeaderItem& item : items) item.draw(frame);
    } else {
        drawn = changed.size();
        for (std::size_t i : changed) {
            // The old box has to be included: a text that became shorter would otherwise leave its
            // end standing.
            areas.push_back(box_union(items[i].box, cache->items[i].second));
            frame.copy_area_from(r.resting_scene, areas.back());
            items[i].draw(frame);
        }
    }
    if (cache) {
        cache->items.clear();
        // All pieces are recorded, the untouched ones too, since the next frame compares against
        // the full list. The keys are moved out here, so the items are of no further use.
        for (HeaderItem& item : items) cache->items.emplace_back(std::move(item.key), item.box);
        cache->drawn_last = drawn;
        cache->valid = true;
    }
    return areas;
}

}  // namespace

namespace {

// Copies the rows from top up to but not including bottom, cut to the picture, as width pixels
// each without the surface's row padding. The vector is emptied first, so a surface without pixel
// data leaves it empty.
void take_rows(const Picture& frame, int top, int bottom, std::vector<std::uint32_t>& rows) {
    rows.clear();
    cairo_surface_flush(frame.surface());
    const auto* data = cairo_image_surface_get_data(frame.surface());
    const int stride = cairo_image_surface_get_stride(frame.surface());
    if (data == nullptr) return;
    for (int y = std::max(top, 0); y < std::min(bottom, frame.height()); ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        rows.insert(rows.end(), row, row + frame.width());
    }
}

// The counterpart of take_rows. It writes only when the saved size fits the range exactly, so rows
// taken from a frame of another size, or never taken, change nothing. For 16 rows of a frame 1000
// wide it expects 16000 pixels.
void put_rows(Picture& frame, int top, int bottom, const std::vector<std::uint32_t>& rows) {
    const int first = std::max(top, 0), last = std::min(bottom, frame.height());
    if (last <= first || rows.size() != static_cast<std::size_t>(last - first) * frame.width()) return;
    cairo_surface_flush(frame.surface());
    auto* data = cairo_image_surface_get_data(frame.surface());
    const int stride = cairo_image_surface_get_stride(frame.surface());
    if (data == nullptr) return;
    for (int y = first; y < last; ++y) {
        std::memcpy(data + static_cast<std::size_t>(y) * stride, rows.data() + static_cast<std::size_t>(y - first) * frame.width(),
                    static_cast<std::size_t>(frame.width()) * 4);
    }
    cairo_surface_mark_dirty(frame.surface());
}

}  // namespace


// Turns the boxes into rectangles of whole tiles that do not overlap one another. Tiles touched by
// a box are marked, neighbours in a row are joined, and a run is added to the rectangle above it
// when both have the same left edge and width. Two marked columns over two rows, with the first
// column alone in a third, give a 2 by 2 rectangle and a single tile.
std::vector<Rect> damage_tiles(const std::vector<Rect>& boxes, const Rect& area) {
    if (area.empty()) return {};
    // Rounds up, so the rest of the area gets a tile of its own: with tiles of 32, a width of 100
    // makes (100 + 31) / 32 = 4 columns, the last just 4 pixels wide.
    const int columns = (area.w + DAMAGE_TILE - 1) / DAMAGE_TILE;
    const int rows = (area.h + DAMAGE_TILE - 1) / DAMAGE_TILE;
    std::vector<char> marked(static_cast<std::size_t>(columns) * rows, 0);
    for (const Rect& box : boxes) {
        const Rect inside = box.intersection(area);
        if (inside.empty()) continue;
        // The last pixel is right() - 1. A box from 0 to 32 with tiles of 32 thus ends in column
        // 31 / 32 = 0 and does not mark the next one. The cut to the area beforehand keeps the
        // indexes within the grid.
        const int c0 = (inside.x - area.x) / DAMAGE_TILE, c1 = (inside.right() - 1 - area.x) / DAMAGE_TILE;
        const int r0 = (inside.y - area.y) / DAMAGE_TILE, r1 = (inside.bottom() - 1 - area.y) / DAMAGE_TILE;
        for (int row = r0; row <= r1; ++row) {
            std::memset(&marked[static_cast<std::size_t>(row) * columns + c0], 1, static_cast<std::size_t>(c1 - c0 + 1));
        }
    }
    std::vector<Rect> rects;
    std::vector<std::size_t> open;  // rects that end on the row above, by index, with their column span
    std::vector<std::size_t> still_open;
    for (int row = 0; row < rows; ++row) {
        still_open.clear();
        const char* line = &marked[static_cast<std::size_t>(row) * columns];
        const int top = area.y + row * DAMAGE_TILE;
        const int height = std::min(DAMAGE_TILE, area.bottom() - top);
        for (int c = 0; c < columns;) {
            if (!line[c]) {
                ++c;
                continue;
            }
            int end = c;
            while (end < columns && line[end]) ++end;
            const int left = area.x + c * DAMAGE_TILE;
            // The last column may be narrower than a tile. With tiles of 32 and an area 100 wide,
            // a run over columns 2 and 3 is min(128, 100) - 64 = 36 wide.
            const int width = std::min(end * DAMAGE_TILE, area.w) - c * DAMAGE_TILE;
            bool joined = false;
            for (std::size_t index : open) {
                Rect& above = rects[index];
                if (above.x == left && above.w == width) {
                    above.h += height;
                    // Positions are kept rather than pointers, because a later push_back may move
                    // the rectangles in memory.
                    still_open.push_back(index);
                    joined = true;
                    break;
                }
            }
            if (!joined) {
                rects.push_back({left, top, width, height});
                still_open.push_back(rects.size() - 1);
            }
            c = end;
        }
        // A rectangle that was not continued in this row drops out, so a run further down cannot
        // be joined to it across a gap.
        open.swap(still_open);
    }
    return rects;
}

namespace {

// The parts of `a` outside `b` (at most four rectangles).
void subtract(const Rect& a, const Rect& b, std::vector<Rect>& out) {
    if (!a.overlaps(b)) {
        out.push_back(a);
        return;
    }
    // Full-width bands above and below come first, then the strips left and right within the
    // shared rows, so the pieces do not overlap. Taking (4, 4) sized 2 by 2 out of a 10 by 10
    // square leaves two bands of 40 pixels and two strips of 8, which is 96 = 100 - 4.
    if (b.y > a.y) out.push_back({a.x, a.y, a.w, b.y - a.y});
    if (b.bottom() < a.bottom()) out.push_back({a.x, b.bottom(), a.w, a.bottom() - b.bottom()});
    const int top = std::max(a.y, b.y), bottom = std::min(a.bottom(), b.bottom());
    if (b.x > a.x) out.push_back({a.x, top, b.x - a.x, bottom - top});
    if (b.right() < a.right()) out.push_back({b.right(), top, a.right() - b.right(), bottom - top});
}

}  // namespace

// Gives the damage inside a zone a single box, so that a costly piece there is drawn once and not
// once per rectangle. What lies outside the joined boxes stays as separate pieces. With a
// rectangle of rows 0 to 50 and a zone starting at row 40, the result is rows 40 to 50 as the
// zone's box and rows 0 to 40 as the rest. The total area may grow, since a box also covers the
// undamaged space between its parts.
std::vector<Rect> gather_in_zones(const std::vector<Rect>& rects, const std::vector<Rect>& zones) {
    std::vector<Rect> joined;
    for (const Rect& zone : zones) {
        std::optional<Rect> inside;
        for (const Rect& rect : rects) {
            const Rect part = rect.intersection(zone);
            if (!part.empty()) inside = inside ? box_union(*inside, part) : part;
        }
        if (inside) joined.push_back(*inside);
    }
    // Joined boxes that overlap become one, until none do.
    for (bool merged = true; merged;) {
        // The search starts over after each merge: the erase shifts the indexes, and the larger
        // box may now overlap one that was already checked. Each merge removes a box, so the loop
        // ends.
        merged = false;
        for (std::size_t i = 0; i < joined.size() && !merged; ++i) {
            for (std::size_t j = i + 1; j < joined.size(); ++j) {
                if (!joined[i].overlaps(joined[j])) continue;
                joined[i] = box_union(joined[i], joined[j]);
                joined.erase(joined.begin() + static_cast<std::ptrdiff_t>(j));
                merged = true;
                break;
            }
        }
    }
    std::vector<Rect> result = joined;
    std::vector<Rect> pieces, rest;
    for (const Rect& rect : rects) {
        // Starts from the whole rectangle and cuts the joined boxes out one after another, each
        // from all the pieces the earlier cuts left. A rectangle fully covered ends with no piece.
        pieces.assign(1, rect);
        for (const Rect& box : joined) {
            rest.clear();
            for (const Rect& piece : pieces) subtract(piece, box, rest);
            pieces.swap(rest);
        }
        result.insert(result.end(), pieces.begin(), pieces.end());
    }
    return result;
}

namespace {

// FNV-1a over the bytes of plain values.
struct LookHash {
    std::uint64_t value = 1469598103934665603ull;
    template <typename T>
    LookHash& add(const T& v) {
        // Raw bytes are hashed, so a type with padding needs an overload of its own, as padding
        // may differ between equal values. Equal numbers with different bytes, such as 0.0 and
        // -0.0, give different hashes, which costs no more than a needless redraw.
        static_assert(std::is_trivially_copyable_v<T>);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&v);
        for (std::size_t i = 0; i < sizeof v; ++i) value = (value ^ bytes[i]) * 1099511628211ull;
        return *this;
    }
    LookHash& add(std::string_view text) {
        for (unsigned char c : text) value = (value ^ c) * 1099511628211ull;
        // The length closes the text, so that "ab" followed by "c" does not feed the same bytes as
        // "a" followed by "bc".
        return add(text.size());
    }
    // Without this overload a std::string would pick the template as the exact match and stop at
    // its static_assert.
    LookHash& add(const std::string& text) { return add(std::string_view(text)); }
    LookHash& add(const Rect& r) { return add(r.x).add(r.y).add(r.w).add(r.h); }
    LookHash& add(const Rgb& c) { return add(c.r).add(c.g).add(c.b); }
};

// Kinds of visual items, kept apart in their ids.
enum class VisualKind : std::uint64_t { bar = 1, key, effect, scrubber, button, title, info, hand_legend, staff, staff_guide, legend };

// The kind fills the top 8 bits and the number the lower 56. Key 60 becomes 0x020000000000003C and
// the staff guide of the same pitch 0x0A0000000000003C. Ids stay apart as long as the number does
// not reach into the top bits.
std::uint64_t visual_id(VisualKind kind, std::uint64_t which) {
    return (static_cast<std::uint64_t>(kind) << 56) ^ which;
}

// Leaves the body, label, marker and shape at their defaults; those are filled in for the falling
// bars alone.
DamageItem piece(std::uint64_t id, std::uint64_t look, const Rect& box) {
    DamageItem item;
    item.id = id;
    item.look = look;
    item.box = box;
    return item;
}

// Measures the same cached picture that the drawing uses, so font, text and colour must match
// those of the drawing call.
Rect text_box(const Font& font, const std::string& text, Rgb color, int x, int y) {
    const Picture picture = render_text_cached(font, text, color);
    return {x, y, picture.width(), picture.height()};
}

// The falling bars as damage items: a bar's box and look, and what a bar that only moved
// changes (its shape: all of its look but where it stands).
void add_bar_items(std::vector<DamageItem>& items, const std::vector<PlannedBar>& bars) {
    for (const PlannedBar& planned : bars) {
        DamageItem item;
        item.id = visual_id(VisualKind::bar, planned.id);
        item.box = planned.box;
        item.body = planned.bar.rect;
        // An empty rectangle stands for no label; the comparison of moved bars skips empty parts.
        item.label = planned.label ? planned.label_rect : Rect{};
        item.marker = planned.marker ? planned.marker_rect : Rect{};
        LookHash shape;
        // The x, width, colour and note are included, but neither the top nor the height, so a bar
        // that merely falls or is cut differently at an end keeps its shape.
        shape.add(planned.bar.rect.x).add(planned.bar.rect.w).add(planned.bar.color).add(planned.bar.sounding);
        shape.add(planned.note).add(reinterpret_cast<std::uintptr_t>(planned.label));
        // Label and marker go in by address: a different picture object counts as a different look
        // without comparing its pixels.
        shape.add(reinterpret_cast<std::uintptr_t>(planned.marker)).add(planned.marker_inside);
        // Continues from a copy of the shape hash, so equal looks also agree in body, label and
        // marker positions, while `shape` keeps its own value.
        item.look = LookHash{shape}.add(item.body).add(item.label).add(item.marker).value;
        // A sounding bar's halo is stretched from bands that move with it: it is drawn again whole.
        item.shape = planned.bar.sounding ? 0 : shape.value;
        items.push_back(item);
    }
}

}  // namespace

// Draws one frame. Without a cache everything is painted and nothing is remembered. With one, the
// frame must still hold what the last call with this cache left in it, and cache->damage
// afterwards lists the areas that were drawn.
void compose_main_frame(Picture& frame, const MainWindowResources& r, PlayerApplication& player,
                        MainWindowController& controller, const FrameInputs& inputs, MainFrameCache* cache) {
    // Must come first: the button texts are part of the keys and looks compared below.
    controller.refresh_labels();
    const SDL_Point mouse = inputs.mouse_pos;
    // 1-3, 13. The panel area above the visualizer; then the scene under everything below it.
    // Falling notes near the visualizer's top draw a little above it, over the panel area: its
    // last rows go back to what the panel area left there before the pieces are brought up to date.
    const int spill_top = std::max(0, VISUALIZER_TOP - FALLING_NOTES_REACH);
    // Has to be read before compose_header, which sets valid again when it is done. Read later, it
    // would be true even on the first frame, when the visualizer below has not been drawn yet.
    const bool kept = cache && cache->valid;
    // Removes the last frame's bars from the panel area's lower rows. Otherwise a piece whose key
    // is unchanged would keep the bar pixels lying over it.
    if (kept) put_rows(frame, spill_top, VISUALIZER_TOP, cache->rows_under_spill);
    std::vector<Rect> damage = compose_header(frame, r, player, controller, inputs, cache);
    // Taken at the one moment when these rows show the finished panel area and no bar of this
    // frame yet.
    if (cache) take_rows(frame, spill_top, VISUALIZER_TOP, cache->rows_under_spill);
    const bool has_file = player.midi_filename.has_value();

    // 4-8. What the falling notes, the sounding keys and the effects show; the impact bookkeeping.
    const TrackColorMap live_colors = player.current_track_colors();
    // The bars are hidden during the countdown, unless the user has left follow mode and is
    // looking around the song.
    const bool bars_shown = !(player.playback_state == PlaybackState::preroll && player.follow_playback);
    const std::vector<PlannedBar> bars =
        bars_shown ? plan_falling_notes(*player.track_runtime, player.visual_time, r.note_positions, KEYBOARD_X,
                                        r.note_labels, r.hand_icons, live_colors, player.show_hand_guidance)
                   : std::vector<PlannedBar>{};
    const NoteList display_notes = display_notes_for_frame(player);
    ActiveKeyColors key_colors;
    ActiveKeyHands key_hands;
    for (const PlayerNote& note : display_notes) {
        auto stored = live_colors.find(note.track_index);
        const Rgb base = stored != live_colors.end() ? normalize_track_color(stored->second, note.track_index)
                                                     : default_track_color(note.track_index);
        // Two notes on one pitch share a key, and the later one in the list decides its colour.
        key_colors[note.note] = brighten_track_color(base, SOUNDING_KEY_BRIGHTEN);
        if (note.hand == NoteHand::left || note.hand == NoteHand::right) {
            key_hands[note.note] = note.hand;
        } else {
            // A note without a left or right hand also clears what an earlier note on the same
            // pitch left, so that the key's colour and hand come from the same note.
            key_hands.erase(note.note);
        }
    }
    // Must precede the planning of the effects, so that a strike of this frame is shown in this
    // frame.
    update_keyboard_impacts(player, r.key_rects);
    if (player.show_grand_staff && controller.hooks.feed_detached_staff) {
        controller.hooks.feed_detached_staff(display_notes);
    }
    // Fixed before expired impacts are erased, so the drawing, the items and the setup hash below
    // agree on it even if the erasing empties the set.
    const bool effects_shown = player.show_keyboard_vfx && !player.keyboard_impacts.empty();
    const std::vector<PlannedImpact> effects =
        effects_shown ? plan_keyboard_impact_fx(player.keyboard_impacts, r.key_rects, player.visual_time,
                                                player.keyboard_vfx_preset)
                      : std::vector<PlannedImpact>{};
    // The effect painter's bookkeeping: what the plan left out has ended.
    if (effects_shown) erase_expired_impacts(player.keyboard_impacts, r.key_rects, player.visual_time);

    const bool detached_staff = controller.hooks.staff_window_exists && controller.hooks.staff_window_exists();
    const Rect staff_rect =
        player.staff_layout_mode == STAFF_LAYOUT_EXPANDED ? STAFF_RECT_EXPANDED : STAFF_RECT_COMPACT;
    const bool embedded_staff = player.show_grand_staff && !detached_staff;
    std::vector<LegendLine> legend;
    if (has_file && player.midi_track_summary) {
        // The enabled and role settings are stored under the normalized path, so the file name has
        // to go through the same function before the lookup.
        const std::string key = normalized_track_path(*player.midi_filename);
        legend = track_legend_lines(*player.midi_track_summary,
                                    stored_or_empty(player.track_settings.track_enabled_configs, key),
                                    stored_or_empty(player.track_settings.track_role_configs, key), live_colors,
                                    embedded_staff ? std::optional<Rect>(staff_rect) : std::nullopt);
    }
    // The title and the info line end before the track legend beside them.
    auto beside_legend = [&](const Font& font, const std::string& text, int top) {
        // Narrows the room to the widest legend label that shares rows with the text. The row test
        // starts 2 pixels above the slot, as the label is drawn there. A label 100 wide leaves
        // LEGEND_TEXT_RIGHT - 100 - TEXT_GAP - 20 pixels, the last 20 being the text's own left
        // margin.
        int right = WINDOW_WIDTH - 20;
        for (const LegendLine& line : legend) {
            const int line_top = line.slot_y - 2;
            const Picture label = render_text_cached(r.tiny_font, line.text, line.text_color);
            if (line_top < top + font.height() && top < line_top + label.height()) {
                right = std::min(right, LEGEND_TEXT_RIGHT - label.width() - TEXT_GAP);
            }
        }
        return fit_text(font, text, right - 20);
    };
    const std::string title =
        beside_legend(r.large_font, has_file ? file_name_of(*player.midi_filename) : "No MIDI loaded", 426);
    const std::string info = beside_legend(
        r.small_font,
        info_line_text(player.playback_state, player.current_time, player.visual_time, player.song_length,
                       player.follow_playback, player.preroll_remaining()),
        454);
    constexpr std::array TIMELINE_BUTTONS{ButtonId::timeline_back5,    ButtonId::timeline_back1,
                                          ButtonId::timeline_follow,   ButtonId::timeline_seek,
                                          ButtonId::timeline_forward1, ButtonId::timeline_forward5};
    LiveStaffDisplay display;
    if (embedded_staff) {
        for (const ViewOption& option : VIEW_OPTIONS) {
            std::visit(
                [&](const auto& members) {
                    // Options that do not concern the staff have no display member and are passed
                    // over.
                    if (members.display) display.*members.display = player.*members.player;
                },
                option.field);
        }
        display.ticks_per_beat = player.midi_track_summary ? player.midi_track_summary->ticks_per_beat : 480;
        display.content_top_offset = STAFF_EMBEDDED_HEADER_EXTRA;
    }
    const std::vector<BeatMarker> no_markers;

    // 4, 9-12, 13-17. Everything drawn below the panel area, in painting order; clipped to
    // `area` when only that part is drawn again (each piece only where it can reach).
    auto draw_visualizer = [&](std::optional<Rect> area, const std::optional<Rect>& bars_reach,
                               const std::optional<Rect>& staff_reach) {
        // Without an area every piece is drawn. Otherwise a piece is skipped when its box misses
        // the area, so the boxes used here must be at least as large as what the piece really
        // paints.
        auto reaches = [&area](const Rect& box) { return !area || area->overlaps(box); };
        // bars_reach is the box around all bars of this frame; an area outside it needs no pass
        // over the bars. Without it, as in a full redraw, the bars are drawn unasked.
        if (bars_shown && (!bars_reach || reaches(*bars_reach))) draw_planned_falling_notes(frame, bars, area);
        if (reaches({0, KEYBOARD_Y, WINDOW_WIDTH, WINDOW_HEIGHT - KEYBOARD_Y})) {
            draw_active_keys_on_resting_keyboard(frame, r.key_rects, r.scene.black_keyboard_overlay, key_colors,
                                                 key_hands, r.key_labels, r.hand_labels, player.show_hand_guidance,
                                                 FALLING_NOTES_REACH);
        }
        // This line has no damage item of its own. Its colour follows follow_playback, which is in
        // the setup hash, so a change there repaints everything.
        frame.draw_line({0, KEYBOARD_Y - 2.0}, {static_cast<double>(WINDOW_WIDTH), KEYBOARD_Y - 2.0},
                        player.follow_playback ? STATUS_COLOR : WARNING_COLOR, 2);
        if (effects_shown) draw_planned_keyboard_impact_fx(frame, effects, area);
        if (reaches(TIMELINE_PANEL_RECT)) {
            draw_timeline_scrubber(frame, TIMELINE_PANEL_RECT, TIMELINE_BAR_RECT, player.current_time,
                                   player.visual_time, player.song_length, player.follow_playback, r.tiny_font);
        }
        for (ButtonId id : TIMELINE_BUTTONS) {
            if (!controller.button_available(id)) continue;
            if (!reaches(controller.button(id).rect.inflated(2 * HALO_REACH, 2 * HALO_REACH))) continue;
            controller.button(id).draw(frame, r.primary_button_font, mouse, controller.button_enabled(id, inputs.ready),
                                       controller.button_active(id));
        }
        draw_panel_text(frame, r.large_font, title, 20, 426, TEXT_COLOR);
        draw_panel_text(frame, r.small_font, info, 20, 454, STATUS_COLOR);
        if (player.show_hand_guidance) draw_hand_guidance_legend(frame, 20, 476, r.tiny_font);
        if (embedded_staff && (!staff_reach || reaches(*staff_reach))) {
            draw_live_grand_staff(frame, staff_rect, player.staff_mode, player.track_runtime.get(),
                                  player.visual_time, display_notes, live_colors,
                                  StaffFonts{r.tiny_font, r.font, r.small_font}, player.staff_layout_mode,
                                  r.note_positions, KEYBOARD_X, r.layout.keyboard_width, KEYBOARD_Y,
                                  player.midi_track_summary ? player.midi_track_summary->beat_markers : no_markers,
                                  display);
        }
        for (const LegendLine& line : legend) {
            if (line.swatch) frame.fill_rect({WINDOW_WIDTH - 20 - 13, line.slot_y, 13, 13}, *line.swatch, 2);
            draw_text_top_right(frame, r.tiny_font, line.text, LEGEND_TEXT_RIGHT, line.slot_y - 2, line.text_color);
        }
    };

    // Fills the background from the stored runs when the sizes match, and copies it otherwise.
    // Nothing is recorded, so this path also suits a picture that is drawn once.
    if (!cache) {
        if (!r.scene_below_panels.paint(frame)) {
            frame.copy_area_from(r.resting_scene, {0, VISUALIZER_TOP, frame.width(), frame.height() - VISUALIZER_TOP});
        }
        draw_visualizer(std::nullopt, std::nullopt, std::nullopt);
        return;
    }

    // What the visualizer shows this frame, piece by piece, to tell where it differs from the last.
    std::vector<DamageItem> items;
    items.reserve(cache->visual_items.size() + 16);
    std::optional<Rect> bars_reach, staff_reach;
    if (bars_shown) {
        add_bar_items(items, bars);
        // The box starts from the first bar rather than from an empty rectangle, which would pull
        // it to the window's corner. Only bars are in the list at this point, so the loop must
        // stay ahead of the other pieces.
        for (const DamageItem& item : items) bars_reach = bars_reach ? box_union(*bars_reach, item.box) : item.box;
    }
    for (const auto& [note, color] : key_colors) {
        const auto key = r.key_rects.find(note);
        // A sounding pitch that has no key on the keyboard shows nothing there and needs no item.
        if (key == r.key_rects.end()) continue;
        LookHash look;
        look.add(color);
        // The hand matters to the look just while guidance is shown; -1 marks a key without one.
        if (player.show_hand_guidance) {
            const auto hand = key_hands.find(note);
            look.add(hand == key_hands.end() ? -1 : static_cast<int>(hand->second));
        }
        items.push_back(piece(visual_id(VisualKind::key, static_cast<std::uint64_t>(note)), look.value,
                         key->second.rect.inflated(4, 0)));
    }
    for (const PlannedImpact& planned : effects) {
        const KeyboardImpact* impact = player.keyboard_impacts.find(planned.id);
        LookHash look;
        // The time is part of the look, so an effect counts as changed whenever visual_time moves.
        look.add(planned.key_rect).add(player.visual_time).add(player.keyboard_vfx_preset);
        if (impact) look.add(impact->color).add(impact->onset).add(impact->end);
        items.push_back(piece(visual_id(VisualKind::effect, planned.id), look.value, planned.box));
    }
    {
        // The scrubber looks the same while its marks stand (the times move it by whole pixels).
        const TimelineMarks marks = timeline_marks(TIMELINE_BAR_RECT, player.current_time, player.visual_time,
                                                   player.song_length, player.follow_playback);
        LookHash look;
        // Both the presence and the value of view_x are added, so that a missing mark differs from
        // one at 0.0.
        look.add(marks.has_length).add(marks.played).add(marks.knob_x).add(marks.view_x.has_value());
        look.add(marks.view_x.value_or(0.0)).add(marks.follow_playback).add(marks.caption);
        items.push_back(piece(visual_id(VisualKind::scrubber, 0), look.value, TIMELINE_PANEL_RECT.inflated(4, 4)));
    }
    for (ButtonId id : TIMELINE_BUTTONS) {
        if (!controller.button_available(id)) continue;
        const UIButton& b = controller.button(id);
        const bool enabled = controller.button_enabled(id, inputs.ready);
        const bool active = controller.button_active(id);
        const bool hovered = enabled && b.rect.contains(mouse.x, mouse.y);
        LookHash look;
        // As in the panel area, the hover state goes in and the mouse position does not.
        look.add(enabled).add(active).add(hovered).add(b.text);
        items.push_back(piece(visual_id(VisualKind::button, static_cast<std::uint64_t>(id)), look.value,
                         b.rect.inflated(2 * HALO_REACH, 2 * HALO_REACH)));
    }
    items.push_back(piece(visual_id(VisualKind::title, 0), LookHash{}.add(title).value,
                     text_box(r.large_font, title, TEXT_COLOR, 20, 426)));
    items.push_back(piece(visual_id(VisualKind::info, 0), LookHash{}.add(info).value,
                     text_box(r.small_font, info, STATUS_COLOR, 20, 454)));
    // The look is constant because the legend itself does not change. Showing or hiding it is
    // covered by the setup hash.
    if (player.show_hand_guidance) items.push_back(piece(visual_id(VisualKind::hand_legend, 0), 0, {16, 472, 320, 30}));
    if (embedded_staff) {
        LookHash look;
        look.add(staff_rect).add(player.staff_mode).add(player.staff_layout_mode);
        // The keyboard view shows the sounding notes alone; the score view moves with the time.
        if (staff_view_for_mode(player.staff_mode) == StaffViewKind::score) {
            look.add(player.visual_time).add(reinterpret_cast<std::uintptr_t>(player.track_runtime.get()));
            look.add(reinterpret_cast<std::uintptr_t>(player.midi_track_summary ? &*player.midi_track_summary
                                                                                  : nullptr));
        }
        for (const ViewOption& option : VIEW_OPTIONS) {
            std::visit([&](const auto& members) { look.add(player.*members.player); }, option.field);
        }
        for (const PlayerNote& note : display_notes) {
            look.add(note.note).add(note.track_index).add(note.start).add(note.end).add(static_cast<int>(note.hand));
        }
        for (const auto& [track, color] : live_colors) look.add(track).add(color);
        // Noteheads at the panel's edge reach a little past it.
        const Rect staff_box = staff_rect.inflated(2 * STAFF_OVERHANG, 2 * STAFF_OVERHANG);
        items.push_back(piece(visual_id(VisualKind::staff, 0), look.value, staff_box));
        // Grows below with the guides, so that the staff is drawn again whenever a damaged area
        // touches the panel or one of them.
        staff_reach = staff_box;
        // In keyboard mode the staff draws a guide from the panel down to each sounding key.
        std::map<int, LookHash> guides;
        for (const PlayerNote& note : display_notes) {
            // Notes on the same pitch feed one hash, so a guide has a single item however many
            // tracks sound it.
            guides[note.note].add(note.track_index).add(note.start).add(note.end).add(static_cast<int>(note.hand));
        }
        // A std::map runs through the pitches in rising order, which keeps the guides in the same
        // sequence from frame to frame. A changing sequence would force full redraws.
        for (auto& [pitch, guide] : guides) {
            const auto position = r.note_positions.find(pitch);
            if (position == r.note_positions.end()) continue;
            // The box reaches 6 pixels to the left of the key and 8 to the right: a key at 100
            // with a width of 20 gets x 94 and width 34, ending at 128.
            const int left = trunc_int(KEYBOARD_X + position->second.x) - 6;
            guide.add(player.staff_mode).add(player.show_advanced_score);
            for (const auto& [track, color] : live_colors) guide.add(track).add(color);
            items.push_back(piece(visual_id(VisualKind::staff_guide, static_cast<std::uint64_t>(pitch)), guide.value,
                             {left, staff_rect.bottom(), trunc_int(position->second.width) + 14,
                              KEYBOARD_Y - staff_rect.bottom()}));
            staff_reach = box_union(*staff_reach, items.back().box);
        }
    }
    for (std::size_t i = 0; i < legend.size(); ++i) {
        const LegendLine& line = legend[i];
        const Picture label = render_text_cached(r.tiny_font, line.text, line.text_color);
        Rect box{LEGEND_TEXT_RIGHT - label.width(), line.slot_y - 2, label.width(), label.height()};
        LookHash look;
        look.add(line.slot_y).add(line.text).add(line.text_color).add(line.swatch.has_value());
        if (line.swatch) {
            look.add(*line.swatch);
            // The swatch stands apart from the label, so the box is widened to hold both.
            box = box_union(box, {WINDOW_WIDTH - 20 - 13, line.slot_y, 13, 13});
        }
        // The id is the line's place in the legend. When a track leaves, the lines after it count
        // as changed because their text and colours no longer match.
        items.push_back(piece(visual_id(VisualKind::legend, i), look.value, box));
    }
    // The switches that change how many pieces look at once.
    LookHash setup;
    // A difference here skips the comparison and redraws the visualizer whole, so anything that
    // alters pixels no item covers belongs in this hash.
    setup.add(player.follow_playback).add(player.show_hand_guidance).add(embedded_staff).add(staff_rect);
    setup.add(bars_shown).add(effects_shown);

    // Where this frame differs from the last: pieces that came, went or look different. Pieces
    // shown in both must keep their order, since they may overlap.
    bool whole = !kept || cache->visual_setup != setup.value || cache->visual_items.empty();
    std::vector<Rect> boxes;
    if (!whole) {
        // The last frame's pieces by id (the first of equal ids), sorted: one allocation, not one a piece.
        std::vector<std::pair<std::uint64_t, std::size_t>> last;
        last.reserve(cache->visual_items.size());
        for (std::size_t i = 0; i < cache->visual_items.size(); ++i) last.emplace_back(cache->visual_items[i].id, i);
        std::sort(last.begin(), last.end());
        const auto find_last = [&last](std::uint64_t id) {
            // Pairs sort by id and then by index, so {id, 0} is not greater than any entry with
            // that id and the search lands on the first of them.
            const auto at = std::lower_bound(last.begin(), last.end(), std::pair<std::uint64_t, std::size_t>{id, 0});
            return at != last.end() && at->first == id ? at : last.end();
        };
        // Marks the old pieces found again; those left unmarked have gone and their boxes must be
        // cleared.
        std::vector<char> seen(cache->visual_items.size(), 0);
        std::size_t previous_index = 0;
        bool first = true;
        for (const DamageItem& item : items) {
            const auto found = find_last(item.id);
            if (found == last.end()) {
                boxes.push_back(item.box);
                continue;
            }
            const DamageItem& before = cache->visual_items[found->second];
            seen[found->second] = 1;
            // The matches must come in rising order. If the last frame had A, B, C and this one
            // has A, C, B, the indexes run 0, 2, 1; the step back shows that what lies on top may
            // have changed, and boxes alone would not tell where.
            if (!first && found->second < previous_index) {
                whole = true;
                break;
            }
            first = false;
            previous_index = found->second;
            if (before.look == item.look && before.box == item.box) continue;
            if (item.shape != 0 && before.shape == item.shape) {
                // The same bar moved: its rows between the two tops and the two bottoms change,
                // with the rounded corners beside them, and its label and marker where they were
                // and where they are.
                constexpr int CORNER = 3;
                // A bar moving from rows 100-140 to 103-143 gives the strips 100-106 and 137-143,
                // each with 3 rows for the corners. The 31 rows between them look the same in both
                // places and stay untouched.
                const Rect& a = before.body;
                const Rect& b = item.body;
                const int x = b.x, w = b.w;
                const int top0 = std::min(a.y, b.y), top1 = std::max(a.y, b.y) + CORNER;
                const int bottom0 = std::min(a.bottom(), b.bottom()) - CORNER, bottom1 = std::max(a.bottom(), b.bottom());
                // When both tops are equal, as when only the lower end moved, no strip is needed
                // there; the bottoms are tested in the same way.
                if (top0 != std::max(a.y, b.y)) boxes.push_back({x, top0, w, top1 - top0});
                if (bottom1 != std::min(a.bottom(), b.bottom())) boxes.push_back({x, bottom0, w, bottom1 - bottom0});
                if (a.y != b.y || a.bottom() != b.bottom()) {
                    // The label and the marker are cleared where they stood and drawn where they
                    // now stand, though they lie in the part of the bar that is otherwise kept.
                    for (const Rect* part : {&before.label, &item.label, &before.marker, &item.marker}) {
                        if (!part->empty()) boxes.push_back(*part);
                    }
                }
                continue;
            }
            // Old and new boxes go in separately rather than as a union, so a piece that moved far
            // does not damage the space between.
            boxes.push_back(before.box);
            boxes.push_back(item.box);
        }
        // After a break for a full redraw the marks are incomplete, and the boxes are not used
        // either.
        for (std::size_t i = 0; i < seen.size() && !whole; ++i) {
            if (!seen[i]) boxes.push_back(cache->visual_items[i].box);
        }
    }
    // A failure half way leaves the visualizer unknown: it is drawn whole next time.
    cache->visual_items.clear();

    const Rect below{0, VISUALIZER_TOP, frame.width(), frame.height() - VISUALIZER_TOP};
    if (whole) {
        if (!r.scene_below_panels.paint(frame)) frame.copy_area_from(r.resting_scene, below);
        draw_visualizer(std::nullopt, std::nullopt, std::nullopt);
        // The full frame covers the panel area's rectangles as well, so those gathered in `damage`
        // are dropped.
        cache->damage = {frame.rect()};
        cache->visual_items = std::move(items);
        cache->visual_setup = setup.value;
        return;
    }
    // The rows under the spill went back to what the panel area left there: they are drawn again.
    boxes.push_back({0, spill_top, frame.width(), VISUALIZER_TOP - spill_top});
    const Rect area{0, 0, frame.width(), frame.height()};
    // What is costly to draw at all (the staff, the keyboard's labels) is drawn once,
    // over the box of all its damaged tiles.
    std::vector<Rect> zones{{0, KEYBOARD_Y, frame.width(), frame.height() - KEYBOARD_Y}};
    // The staff's zone includes its guides, which run down to the keyboard. Where the damage boxes
    // of the two zones overlap, they are merged into one.
    if (staff_reach) zones.push_back(*staff_reach);
    const std::vector<Rect> rects =
        gather_in_zones(damage_tiles(boxes, {0, spill_top, frame.width(), frame.height() - spill_top}), zones);
    for (const Rect& rect : rects) {
        // The tiles of the spill's top rows begin above it, where nothing below the panel area draws.
        const Rect restore = rect.intersection(below);
        // Only the part below the panel area is restored from the scene. The rows above it already
        // hold the panel area put back earlier, and the scene would wipe its buttons and texts.
        if (!restore.empty()) frame.copy_area_from(r.resting_scene, restore);
        frame.set_cutting_clip(rect);
        // All pieces that reach the rectangle are drawn, changed or not, in the full painting
        // order, since restoring the background removed the unchanged ones too.
        draw_visualizer(rect, bars_reach, staff_reach);
        // The clip is lifted before the next rectangle, which lies elsewhere and is restored
        // before its own clip is set.
        frame.set_clip(std::nullopt);
        damage.push_back(rect.intersection(area));
    }
    // The cache is filled in after the last rectangle is drawn, so the items kept for comparison
    // describe a finished picture.
    cache->damage = std::move(damage);
    cache->visual_items = std::move(items);
    cache->visual_setup = setup.value;
}

}  // namespace arvolin
