/*
 * Holds the state of a per-track settings table and turns SDL input into row edits, outgoing
 * events and a drawn frame. The constructor merges the startup summary with the startup
 * assignments into rows. From then on handle_event routes input to the colour dialog, the open
 * menu or the table, and an edit changes its row before send stamps the filename and hands the
 * encoded event to the sink. Rectangles are recomputed by layout() from the window size and row
 * count, so hit testing and drawing agree. Input must enter through handle_event, which prepares
 * the click guard and the hex field before the dialog and press code use them.
 */
#include "app/track_inspector/track_inspector.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>

#include <cairo.h>

#include "app/windows/detached_window.h"
#include "engine/palette.h"
#include "engine/path_names.h"
#include "engine/pitch.h"
#include "engine/text.h"
#include "render/drawing_kit.h"

namespace arvolin {

namespace {

constexpr Rgb ODD_ROW_COLOR{20, 31, 57};
constexpr Rgb DARK_LABEL_COLOR{9, 17, 32};
constexpr Rgba VEIL_COLOR{3, 9, 24, 190};

// Clamps in 64 bits before narrowing, so an out-of-range value lands on the nearest bound instead
// of wrapping: with bounds 0 and 127, 300 gives 127 and -5 gives 0.
int clamp_to_int(std::int64_t value, int low = std::numeric_limits<int>::min(),
                 int high = std::numeric_limits<int>::max()) {
    return static_cast<int>(std::clamp<std::int64_t>(value, low, high));
}

// Python-style floor division: a press one pixel above a menu's first option is no option.
int floor_div(int a, int b) {
    int q = a / b;
    // C++ division truncates toward zero, so the quotient drops by one when a remainder exists and
    // the signs differ: -1 / 30 is 0 at first and becomes -1.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Channels are stored from 0 and shown from 1, so {0, 9} reads "1, 10".
std::string channels_text(const std::vector<int>& channels) {
    if (channels.empty()) return "--";
    std::string text;
    for (int channel : channels) {
        if (!text.empty()) text += ", ";
        text += std::to_string(channel + 1);
    }
    return text;
}

std::string zero_padded(int value, int digits) {
    std::string text = std::to_string(value);
    // Longer numbers are left whole: 5 padded to three digits gives "005", while 1000 stays
    // "1000".
    if (static_cast<int>(text.size()) < digits) text.insert(0, digits - text.size(), '0');
    return text;
}

std::string preset_label(const SoundFontPreset& preset) {
    return "P" + zero_padded(preset.preset, 3) + "  " + preset.name;
}

// Text left-aligned at box x + 7, centred vertically, clipped to the box less 7 pixels a side
// (and to `outer` when given).
void draw_text_in(Picture& frame, const Font& font, const std::string& text, const Rect& box, Rgb color,
                  std::optional<Rect> outer = std::nullopt) {
    if (text.empty()) return;
    Rect clip{box.x + 7, box.y, box.w - 14, box.h};
    if (outer) clip = clip.intersection(*outer);
    // Leaving here, before the clip is touched, means there is nothing to restore.
    if (clip.empty()) return;
    const std::optional<Rect> previous = frame.clip();
    // The caller's clip is narrowed rather than replaced, so text in a half-scrolled row stays
    // inside the viewport. It is put back after the blit.
    frame.set_clip(previous ? clip.intersection(*previous) : clip);
    const Picture label = render_text_cached(font, text, color);
    frame.blit(label, box.x + 7, box.center_y() - label.height() / 2);
    frame.set_clip(previous);
}

bool is_left_press(const SDL_Event& event) {
    return event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT;
}

bool is_key(const SDL_Event& event, SDL_Keycode key) {
    return event.type == SDL_KEYDOWN && event.key.keysym.sym == key;
}

bool is_enter(const SDL_Event& event) { return is_key(event, SDLK_RETURN) || is_key(event, SDLK_KP_ENTER); }

}  // namespace

std::string hex_color_text(const Rgb& color) {
    // Room for '#', six digits and the terminator. This relies on clamp_component holding each
    // part to two hex digits.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", clamp_component(color.r), clamp_component(color.g),
                  clamp_component(color.b));
    return text;
}

std::optional<Rgb> parse_hex_color(const std::string& text) {
    std::string digits(ascii_trimmed(text));
    // Any number of leading '#' signs is accepted. If nothing else is left, the search returns
    // npos, erase empties the string and the length test rejects it.
    digits.erase(0, digits.find_first_not_of('#'));
    // The lambda takes unsigned char because isxdigit is undefined for negative values, which
    // plain char can produce for non-ASCII bytes.
    if (digits.size() != 6 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); })) {
        return std::nullopt;
    }
    // Every character is known to be a hex digit by now, so stoi cannot throw: "1A2B3C" gives 26,
    // 43 and 60.
    const auto part = [&](int at) { return static_cast<int>(std::stoi(digits.substr(at, 2), nullptr, 16)); };
    return Rgb{part(0), part(2), part(4)};
}

std::string grouped_number(long long value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    // Commas go in from the right, so the positions still to come are not shifted: 1234567 becomes
    // 1234,567 and then 1,234,567. The sign is added last, which keeps -123 from turning into
    // "-,123".
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
    return value < 0 ? "-" + digits : digits;
}

InspectorFonts::InspectorFonts()
    : title("Arial", 21, true), body("Arial", 15), small("Arial", 13), heading("Arial", 14, true) {}

// ---- model ----------------------------------------------------------------------------------

TrackInspectorModel::TrackInspectorModel(TrackInspectorStartup startup, EventSink send_event)
    : startup_(std::move(startup)), send_event_(std::move(send_event)) {
    // Groups the presets by bank. A bank enters banks_ when its list is still empty, so it is
    // recorded once however many presets it has.
    for (const SoundFontPreset& preset : startup_.soundfont_presets) {
        auto& list = bank_presets_[preset.bank];
        if (list.empty()) banks_.push_back(preset.bank);
        list.push_back(preset);
        // emplace keeps the first entry when a bank and preset pair occurs twice, although the
        // bank's list, and so its menu, holds both.
        lookup_.emplace(std::make_pair(preset.bank, preset.preset), preset);
    }
    // Banks are offered in ascending order, while the presets inside a bank keep the order in
    // which they arrived.
    std::sort(banks_.begin(), banks_.end());

    const TrackAssignments& a = startup_.assignments;
    for (const TrackInfo& track : startup_.summary.tracks) {
        TrackInspectorRow row;
        row.index = track.index;
        row.name = track.name.empty() ? "Track " + std::to_string(track.index + 1) : track.name;
        row.channels = channels_text(track.channels);
        row.count = track.note_count;
        // A track with a lowest but no highest note shows the lowest at both ends, and one with
        // neither shows "--".
        row.range = track.lowest_note
                        ? note_name(*track.lowest_note) + "-" + note_name(track.highest_note.value_or(*track.lowest_note))
                        : "--";
        // Tracks absent from the role or hand map keep the defaults of a new row. Values that are
        // present pass through the normalizers first.
        if (auto it = a.roles.find(track.index); it != a.roles.end()) row.role = normalize_track_role(it->second);
        if (auto it = a.hands.find(track.index); it != a.hands.end()) row.hand = normalize_track_hand(it->second);
        row.enabled = track_is_enabled(a.enabled, track.index);
        auto color = a.colors.find(track.index);
        row.color = color != a.colors.end() ? normalize_track_color(color->second, track.index)
                                            : default_track_color(track.index);
        if (auto it = a.presets.find(track.index); it != a.presets.end()) {
            row.bank = it->second.bank;
            row.preset = it->second.preset;
        }
        // A pair that the preset list does not contain is replaced by bank 0, preset 0 or, failing
        // that, by the first listed preset. No event is sent for this. With an empty preset list
        // the pair stays as it is and the cell reads "No presets".
        if (!lookup(row.bank, row.preset) && !startup_.soundfont_presets.empty()) {
            const SoundFontPreset fallback = lookup(0, 0).value_or(startup_.soundfont_presets.front());
            row.bank = fallback.bank;
            row.preset = fallback.preset;
        }
        rows_.push_back(std::move(row));
    }
}

// Returns a copy of the entry, or nullopt for an unknown pair. Callers use the empty result to
// pick a fallback, to withhold an event or to draw "No presets".
std::optional<SoundFontPreset> TrackInspectorModel::lookup(int bank, int preset) const {
    auto found = lookup_.find({bank, preset});
    if (found == lookup_.end()) return std::nullopt;
    return found->second;
}

// Depends on the window size and the number of rows but not on scroll_, which control_rect and
// thumb_rect apply themselves. Call it again after a resize, since an earlier result keeps the old
// geometry.
TrackInspectorLayout TrackInspectorModel::layout() const {
    TrackInspectorLayout l;
    const int w = width_;
    const int h = height_;
    l.width = w;
    l.height = h;
    l.header = {16, 14, w - 32, 116};
    // Above the 90 pixel minimum the table ends at h - 79, which leaves 14 pixels before the
    // footer at h - 65.
    l.table = {16, 142, w - 32, std::max(90, h - 221)};
    const int available = l.table.w - 20;
    // The factor is capped at 1, so columns shrink in a narrow window but a wide one does not
    // stretch them all.
    const double scale = std::min(1.0, available / 1299.0);
    std::array<int, INSPECTOR_COLUMN_COUNT> widths{};
    int total = 0;
    for (int i = 0; i < INSPECTOR_COLUMN_COUNT; ++i) {
        widths[i] = static_cast<int>(INSPECTOR_COLUMN_WIDTHS[i] * scale);
        total += widths[i];
    }
    // Pixels lost to truncation, or spare in a wide window, go to the track and preset columns so
    // that the widths add up to exactly the available space. With 10 missing, track gets 3 and
    // preset 7.
    const int missing = available - total;
    widths[static_cast<int>(InspectorColumn::track)] += missing / 3;
    widths[static_cast<int>(InspectorColumn::preset)] += missing - missing / 3;
    int x = l.table.x + 6;
    for (int i = 0; i < INSPECTOR_COLUMN_COUNT; ++i) {
        l.headings[i] = {x, l.table.y, widths[i], INSPECTOR_HEADING_HEIGHT};
        x += widths[i];
    }
    // Stops 16 pixels short of the table's right edge, which leaves the scroll track outside the
    // clipped row area.
    l.viewport = {l.table.x + 2, l.table.y + INSPECTOR_HEADING_HEIGHT, l.table.w - 18, l.table.h - 40};
    l.footer = {16, h - 65, w - 32, 50};
    const int by = l.footer.y + 8;
    int right = l.footer.right() - 10;
    // Lays buttons out from right to left. Each call moves the edge by the button's width plus an
    // 8 pixel gap, so the order of the calls is the order on screen, with close at the far right.
    auto place = [&](UIButton& button, int width) {
        button.rect = {right - width, by, width, 34};
        right -= width + 8;
    };
    place(l.close, 78);
    place(l.reset_colors, 106);
    place(l.reset_hands, 106);
    place(l.reset_roles, 104);
    l.scroll_track = {l.table.right() - 13, l.viewport.y + 2, 7, l.viewport.h - 4};
    // The number of pixels by which the rows exceed the viewport. It is 0 when they fit, which
    // pins the scroll position and hides the scrollbar.
    l.largest_scroll = std::max(0, static_cast<int>(rows_.size()) * INSPECTOR_ROW_HEIGHT - l.viewport.h);
    l.dialog = {(w - 422) / 2, (h - 294) / 2, 422, 294};
    for (int i = 0; i < 12; ++i) {
        // Two rows of six: swatch 7 falls in column 1 of row 1, at 84 pixels across and 115 down
        // from the dialog's corner.
        l.swatches[i] = {l.dialog.x + 20 + 64 * (i % 6), l.dialog.y + 63 + 52 * (i / 6), 48, 36};
    }
    l.hex_field = {l.dialog.x + 20, l.dialog.y + 190, 170, 34};
    l.apply.rect = {l.dialog.right() - 190, l.dialog.bottom() - 52, 78, 34};
    l.cancel.rect = {l.dialog.right() - 102, l.dialog.bottom() - 52, 82, 34};
    return l;
}

// Raises a size below the minimum and returns the size actually adopted. scroll_ is not adjusted
// here, so handle_event calls clamp_scroll straight afterwards.
std::pair<int, int> TrackInspectorModel::resize(int width, int height) {
    width_ = std::max(width, TRACK_INSPECTOR_WINDOW.min_width);
    height_ = std::max(height, TRACK_INSPECTOR_WINDOW.min_height);
    return {width_, height_};
}

// Uses a fresh layout, so the limit matches the current window size even when the caller holds an
// older one.
void TrackInspectorModel::clamp_scroll() { scroll_ = std::clamp(scroll_, 0, layout().largest_scroll); }

void TrackInspectorModel::set_scroll(int value) {
    scroll_ = value;
    clamp_scroll();
}

int TrackInspectorModel::thumb_height(const TrackInspectorLayout& l) const {
    // At least 1, because with no rows the division below would be by zero.
    const long long content = std::max<long long>(1, static_cast<long long>(rows_.size()) * INSPECTOR_ROW_HEIGHT);
    // The thumb takes the share of the track that the viewport takes of the content, but at least
    // 28 pixels so it can still be grabbed. A 300 pixel track with 304 of 1216 pixels visible
    // gives 75.
    return std::max(28, static_cast<int>(static_cast<long long>(l.scroll_track.h) * l.viewport.h / content));
}

// The distance the thumb can move. It is never below 1 because the drag and press code divides by
// it.
int TrackInspectorModel::travel(const TrackInspectorLayout& l) const {
    const int track_height = std::max(1, l.viewport.h - 4);
    return std::max(1, track_height - thumb_height(l));
}

Rect TrackInspectorModel::thumb_rect() const {
    const TrackInspectorLayout l = layout();
    const int h = thumb_height(l);
    // Maps the scroll position onto the free part of the track, so the largest scroll puts the
    // thumb's bottom edge on the track's end. With a 300 pixel track, a 75 pixel thumb and scroll
    // 456 of 912, the offset is 112. The test avoids dividing by zero when all rows fit.
    const int y = l.scroll_track.y +
                  (l.largest_scroll > 0 ? static_cast<int>(static_cast<long long>(l.scroll_track.h - h) * scroll_ /
                                                           l.largest_scroll)
                                        : 0);
    return {l.scroll_track.x, y, l.scroll_track.w, h};
}

// The box may lie partly or wholly outside the viewport when its row is scrolled away, so draw
// clips it and press checks the viewport first.
Rect TrackInspectorModel::control_rect(int row, InspectorColumn column) const {
    const TrackInspectorLayout l = layout();
    const Rect& cell = l.headings[static_cast<int>(column)];
    const int row_y = l.viewport.y + INSPECTOR_ROW_HEIGHT * row - scroll_;
    return {cell.x + 5, row_y + 5, cell.w - 10, 34};
}

Rect TrackInspectorModel::menu_rect(const Rect& control, int option_count) const {
    const int shown = std::min(INSPECTOR_MENU_ROWS, option_count);
    // The 2 extra pixels are one above and one below the options. press and draw both start the
    // first option at menu.y + 1.
    const int menu_height = shown * INSPECTOR_OPTION_STEP + 2;
    int top = control.bottom() + 2;
    // Opens below the control and flips above it when the list would reach into the bottom 74
    // pixels of the window.
    if (top + menu_height > height_ - 74) top = control.y - menu_height - 2;
    // The final clamp keeps the list clear of the footer. If it cannot satisfy both ends, the 12
    // pixel top margin wins.
    top = std::max(12, std::min(top, height_ - menu_height - 70));
    return {control.x, top, control.w, menu_height};
}

// Pairs the label to show with the text that choose_option reads back. Only the preset column
// looks at the row, since its choices depend on that row's bank. An empty result means the cell
// has no menu: open_menu ignores it and draw greys it out.
std::vector<DropdownOption> TrackInspectorModel::menu_options(int row, InspectorColumn column) const {
    std::vector<DropdownOption> options;
    switch (column) {
        case InspectorColumn::role:
            for (const char* value : {"auto", "melody", "chord", "ignore"}) {
                options.push_back({display_track_role(value), value});
            }
            break;
        case InspectorColumn::hand:
            for (const char* value : {"auto", "left", "right", "both", "none"}) {
                options.push_back({display_track_hand(value), value});
            }
            break;
        case InspectorColumn::bank:
            for (int bank : banks_) options.push_back({std::to_string(bank), std::to_string(bank)});
            break;
        case InspectorColumn::preset:
            if (row >= 0 && row < static_cast<int>(rows_.size())) {
                if (auto it = bank_presets_.find(rows_[row].bank); it != bank_presets_.end()) {
                    for (const SoundFontPreset& preset : it->second) {
                        options.push_back({preset_label(preset), std::to_string(preset.preset)});
                    }
                }
            }
            break;
        default:
            break;
    }
    return options;
}

int TrackInspectorModel::menu_option_count() const {
    return menu_ ? static_cast<int>(menu_options(menu_->row, menu_->column).size()) : 0;
}

void TrackInspectorModel::move_menu(int steps) {
    if (!menu_) return;
    // The limit keeps the last page full, and is 0 when all options fit, so the list cannot move
    // then.
    const int limit = std::max(0, menu_option_count() - INSPECTOR_MENU_ROWS);
    menu_->first = std::clamp(menu_->first + steps, 0, limit);
}

// Opens the list with the current value as the top visible option, or as near to it as a full last
// page allows. The row must be a valid position, which press has checked.
void TrackInspectorModel::open_menu(int row, InspectorColumn column) {
    const std::vector<DropdownOption> options = menu_options(row, column);
    if (options.empty()) return;
    const TrackInspectorRow& r = rows_[row];
    std::string current;
    switch (column) {
        case InspectorColumn::role: current = r.role; break;
        case InspectorColumn::hand: current = r.hand; break;
        case InspectorColumn::bank: current = std::to_string(r.bank); break;
        default: current = std::to_string(r.preset); break;
    }
    // Stays 0 when the current value is not among the options, so the list then opens at its
    // start.
    int s = 0;
    for (int i = 0; i < static_cast<int>(options.size()); ++i) {
        if (options[i].value == current) {
            s = i;
            break;
        }
    }
    const int n = static_cast<int>(options.size());
    menu_ = InspectorMenu{row, column, std::max(0, std::min(s, n - INSPECTOR_MENU_ROWS))};
}

// Works on its own copy, so callers need not fill in the filename. Without a sink the event is
// dropped, though the row has already changed.
void TrackInspectorModel::send(TrackInspectorEvent event) const {
    event.filename = startup_.filename;
    if (send_event_) send_event_(encode_track_inspector_event(event));
}

// Roles travel together in one event, unlike hands, presets, colors and the enabled flag, which go
// out per track. Tracks on automatic are left out, so an empty list is what a full reset sends.
void TrackInspectorModel::send_roles() {
    TrackInspectorEvent event{.kind = InspectorEventKind::track_roles};
    for (const TrackInspectorRow& row : rows_) {
        if (row.role != TRACK_ROLE_AUTO) event.roles.emplace_back(row.index, row.role);
    }
    send(std::move(event));
}

// Takes a position in rows_, while the event carries the track's own index.
void TrackInspectorModel::send_preset(int row_position) {
    const TrackInspectorRow& row = rows_[row_position];
    const auto preset = lookup(row.bank, row.preset);
    // An unknown pair sends nothing and leaves the status line as it was.
    if (!preset) return;
    send({.kind = InspectorEventKind::track_preset, .track_index = row.index, .bank = row.bank,
          .preset = row.preset});
    status_ = "Track " + std::to_string(row.index + 1) + ": Bank " + std::to_string(row.bank) + " / Preset " +
              std::to_string(row.preset) + " - " + preset->name;
}

void TrackInspectorModel::choose_option(int position) {
    if (!menu_) return;
    // Copied because the menu is closed before the choice is examined. An out-of-range position
    // therefore still closes it.
    const InspectorMenu menu = *menu_;
    menu_.reset();
    const std::vector<DropdownOption> options = menu_options(menu.row, menu.column);
    if (position < 0 || position >= static_cast<int>(options.size())) return;
    TrackInspectorRow& row = rows_[menu.row];
    const std::string& value = options[position].value;
    switch (menu.column) {
        case InspectorColumn::role:
            row.role = normalize_track_role(value);
            send_roles();
            status_ = "Track role assignments synchronized.";
            break;
        case InspectorColumn::hand: {
            row.hand = normalize_track_hand(value);
            send({.kind = InspectorEventKind::track_hand, .track_index = row.index, .hand = row.hand});
            status_ = "Track " + std::to_string(row.index + 1) + " hand guidance: " + display_track_hand(row.hand) + ".";
            break;
        }
        case InspectorColumn::bank: {
            // The text came from std::to_string in menu_options, so it always parses.
            row.bank = std::stoi(value);
            auto presets = bank_presets_.find(row.bank);
            // The preset number survives a bank change if the new bank has it; otherwise the
            // bank's first listed preset is taken. This must happen before send_preset, which
            // sends nothing for a pair it cannot look up.
            if (presets != bank_presets_.end() && !presets->second.empty() && !lookup(row.bank, row.preset)) {
                row.preset = presets->second.front().preset;
            }
            send_preset(menu.row);
            break;
        }
        case InspectorColumn::preset:
            row.preset = std::stoi(value);
            send_preset(menu.row);
            break;
        default:
            break;
    }
}

void TrackInspectorModel::toggle_enabled(int position) {
    TrackInspectorRow& row = rows_[position];
    // A track without notes cannot be switched, which matches the "NO NOTES" label that draw puts
    // on it.
    if (row.count <= 0) return;
    row.enabled = !row.enabled;
    send({.kind = InspectorEventKind::track_enabled, .track_index = row.index, .enabled = row.enabled});
    status_ = "Track " + std::to_string(row.index + 1) + (row.enabled ? " ON." : " OFF.");
}

void TrackInspectorModel::open_color_dialog(int position) {
    // A set dialog_row_ is also what marks the dialog as open, for both handle_event and draw.
    dialog_row_ = position;
    hex_field_.set(hex_color_text(rows_[position].color));
}

// Shared by the Enter key and the Apply button. Text that does not parse leaves the dialog open
// and the row untouched.
void TrackInspectorModel::apply_color() {
    if (!dialog_row_) return;
    const auto color = parse_hex_color(hex_field_.value);
    if (!color) {
        // draw compares the status with this same constant to decide whether to show the error
        // inside the dialog.
        status_ = INSPECTOR_HEX_ERROR;
        return;
    }
    TrackInspectorRow& row = rows_[*dialog_row_];
    row.color = *color;
    send({.kind = InspectorEventKind::track_color, .track_index = row.index, .color = row.color});
    status_ = "Track " + std::to_string(row.index + 1) + " visualization color updated.";
    dialog_row_.reset();
    hex_field_.active = false;
}

void TrackInspectorModel::reset_roles() {
    // All rows are changed before the single send, because that event describes every track at
    // once.
    for (TrackInspectorRow& row : rows_) row.role = "auto";
    send_roles();
    status_ = "Automatic roles restored.";
}

void TrackInspectorModel::reset_hands() {
    for (TrackInspectorRow& row : rows_) {
        row.hand = "auto";
        // One event per track, including tracks that were already automatic.
        send({.kind = InspectorEventKind::track_hand, .track_index = row.index, .hand = row.hand});
    }
    status_ = "Automatic hand guidance restored.";
}

void TrackInspectorModel::reset_colors() {
    for (TrackInspectorRow& row : rows_) {
        row.color = default_track_color(row.index);
        send({.kind = InspectorEventKind::track_color, .track_index = row.index, .color = row.color});
    }
    status_ = "Automatic track colors restored.";
}

// Applies a message from outside the window's own input. Closing and focusing only change flags
// here; unknown commands are ignored.
void TrackInspectorModel::handle_command(const WindowMessage& message) {
    const TrackInspectorCommand command = decode_track_inspector_command(message);
    switch (command.kind) {
        case InspectorCommandKind::close:
            running_ = false;
            break;
        case InspectorCommandKind::focus:
            focus_requested_ = true;
            break;
        case InspectorCommandKind::preset_state:
            // Updates the row without calling send_preset, so a reported state is not sent back as
            // if it were a new choice.
            for (TrackInspectorRow& row : rows_) {
                if (row.index == command.track_index) {
                    // The values are limited in range but not looked up, so a pair missing from
                    // the preset list is kept and drawn as "No presets".
                    row.bank = clamp_to_int(command.bank, 0, 16383);
                    row.preset = clamp_to_int(command.preset, 0, 127);
                }
            }
            break;
        case InspectorCommandKind::unknown:
            break;
    }
}

// Sees the events that handle_event has not already consumed, and the caller returns afterwards,
// so nothing reaches the table behind the dialog. A press outside the controls has no effect and
// leaves the dialog open.
void TrackInspectorModel::handle_dialog_event(const SDL_Event& event, const TrackInspectorLayout& l) {
    if (is_key(event, SDLK_ESCAPE)) {
        dialog_row_.reset();
        hex_field_.active = false;
        return;
    }
    if (is_enter(event)) {
        apply_color();
        return;
    }
    // Escape and Enter were taken above, so the text field does not see them.
    if (event.type == SDL_KEYDOWN || event.type == SDL_TEXTINPUT) {
        hex_field_.handle(event);
        return;
    }
    if (!is_left_press(event)) return;
    const int x = event.button.x;
    const int y = event.button.y;
    if (click_guard_.clicked(l.apply, event, "dialog-apply")) {
        apply_color();
    } else if (click_guard_.clicked(l.cancel, event, "dialog-cancel")) {
        dialog_row_.reset();
        hex_field_.active = false;
    } else if (click_guard_.take(event, "dialog-hex", hex_field_.rect.contains(x, y))) {
        hex_field_.handle(event);
    } else {
        for (int i = 0; i < 12; ++i) {
            if (click_guard_.take(event, "swatch:" + std::to_string(i), l.swatches[i].contains(x, y))) {
                // A swatch only fills the text field. The row keeps its color until Apply or
                // Enter.
                hex_field_.set(hex_color_text(DEFAULT_TRACK_COLORS[i]));
                break;
            }
        }
    }
}

void TrackInspectorModel::handle_event(const SDL_Event& event) {
    // Once closed, the model ignores whatever input is still queued.
    if (!running_) return;
    // The guard has to see each event before any clicked or take call asks about it.
    click_guard_.arrive(event);
    const TrackInspectorLayout l = layout();
    // The dialog code hit-tests the field through its own rectangle, so it must be brought up to
    // date first.
    hex_field_.rect = l.hex_field;
    // Tested ahead of the dialog and menu branches, so the window can be closed while either is
    // open.
    if (event.type == SDL_QUIT ||
        (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
        running_ = false;
        return;
    }
    if (event.type == SDL_WINDOWEVENT &&
        (event.window.event == SDL_WINDOWEVENT_RESIZED || event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)) {
        resize(event.window.data1, event.window.data2);
        // A taller window lowers the scroll limit, and the old position could lie beyond it.
        clamp_scroll();
        return;
    }
    // Handled before the dialog branch so that a drag ends wherever the button is released.
    if (event.type == SDL_MOUSEBUTTONUP && event.button.button == SDL_BUTTON_LEFT) {
        dragging_ = false;
        return;
    }
    if (event.type == SDL_MOUSEMOTION && dragging_) {
        // Scales thumb pixels to content pixels: with 912 to scroll and 225 of travel, moving 10
        // pixels scrolls by 40. The product is formed in 64 bits to avoid overflow.
        set_scroll(scroll_ + static_cast<int>(static_cast<long long>(event.motion.yrel) * l.largest_scroll / travel(l)));
        return;
    }
    if (dialog_row_) {
        handle_dialog_event(event, l);
        return;
    }
    // Escape undoes one layer at a time. The dialog has had its turn above, so here it closes the
    // menu, or the inspector if no menu is open.
    if (is_key(event, SDLK_ESCAPE)) {
        if (menu_) {
            menu_.reset();
        } else {
            running_ = false;
        }
        return;
    }
    if (event.type == SDL_KEYDOWN && menu_) {
        const SDL_Keycode key = event.key.keysym.sym;
        if (key == SDLK_UP) {
            move_menu(-1);
        } else if (key == SDLK_DOWN) {
            move_menu(1);
        } else if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
            // The menu has no separate highlight for the keyboard: Enter takes the top visible
            // option, and the arrow keys scroll another one into that place.
            choose_option(menu_->first);
        }
        return;
    }
    if (event.type == SDL_MOUSEWHEEL) {
        if (menu_) {
            // SDL reports scrolling up as positive, while both positions grow downwards, hence the
            // minus sign here and below.
            move_menu(-event.wheel.y);
        } else {
            set_scroll(scroll_ - event.wheel.y * INSPECTOR_ROW_HEIGHT);
        }
        return;
    }
    if (!is_left_press(event)) return;
    press(event, l);
}

// The second press of a double click acts only on what took the first: the menu or the colour
// dialog that the first press opened may lie under the pointer now.
void TrackInspectorModel::press(const SDL_Event& event, const TrackInspectorLayout& l) {
    const int x = event.button.x;
    const int y = event.button.y;
    if (menu_) {
        // Rebuilt from the current scroll position exactly as draw does it, so the press is tested
        // against the list as it appears.
        const Rect control = control_rect(menu_->row, menu_->column);
        const int count = menu_option_count();
        const Rect menu = menu_rect(control, count);
        if (click_guard_.take(event, "menu", menu.contains(x, y))) {
            const int shown = std::min(INSPECTOR_MENU_ROWS, count);
            // The list's top border pixel gives -1 / step. Flooring makes that -1, which selects
            // nothing and closes the menu, where plain division would give 0 and pick the first
            // option.
            const int k = floor_div(y - menu.y - 1, INSPECTOR_OPTION_STEP);
            if (k >= 0 && k < shown && menu_->first + k < count) {
                choose_option(menu_->first + k);
            } else {
                menu_.reset();
            }
            return;
        }
        // A press outside the list closes it and carries on, so the same press can also work a
        // button or another cell.
        menu_.reset();
    }
    // Wider than the 7 pixel track, to make it easier to hit. It overlaps the viewport by 2
    // pixels, so it has to be tested before the rows.
    const Rect strip{l.table.right() - 18, l.viewport.y, 18, l.viewport.h};
    if (click_guard_.take(event, "scrollbar", strip.contains(x, y))) {
        const int thumb = thumb_height(l);
        // Centres the thumb on the pointer: 187 pixels down with a 75 pixel thumb gives 150, and
        // 150 * 912 / 225 scrolls to 608. Presses near the ends overshoot and are clamped by
        // set_scroll.
        set_scroll(static_cast<int>(static_cast<long long>(y - l.viewport.y - thumb / 2) * l.largest_scroll / travel(l)));
        dragging_ = true;
        return;
    }
    if (click_guard_.clicked(l.close, event, "close")) {
        running_ = false;
        return;
    }
    if (click_guard_.clicked(l.reset_roles, event, "reset-roles")) return reset_roles();
    if (click_guard_.clicked(l.reset_hands, event, "reset-hands")) return reset_hands();
    if (click_guard_.clicked(l.reset_colors, event, "reset-colors")) return reset_colors();
    // Needed because the box of a half-scrolled row can extend past the viewport, under the
    // headings or towards the footer.
    if (!l.viewport.contains(x, y)) return;
    const int row = (y - l.viewport.y + scroll_) / INSPECTOR_ROW_HEIGHT;
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    // The remaining columns are plain text and do not react to a press.
    for (InspectorColumn column : {InspectorColumn::role, InspectorColumn::hand, InspectorColumn::bank,
                                   InspectorColumn::preset, InspectorColumn::enabled, InspectorColumn::color}) {
        if (!control_rect(row, column).contains(x, y)) continue;
        // The key names both row and column, so the guard tells neighbouring cells apart.
        if (!click_guard_.take(event, "cell:" + std::to_string(row) + ":" + std::to_string(static_cast<int>(column)),
                               true)) {
            return;
        }
        if (column == InspectorColumn::enabled) {
            toggle_enabled(row);
        } else if (column == InspectorColumn::color) {
            open_color_dialog(row);
        } else {
            open_menu(row, column);
        }
        return;
    }
}

// ---- drawing --------------------------------------------------------------------------------

void TrackInspectorModel::draw(Picture& frame, const InspectorFonts& fonts, const Picture& icon,
                               SDL_Point mouse) const {
    const TrackInspectorLayout l = layout();
    // Drops any clip left on the frame, so the fill covers all of it.
    frame.set_clip(std::nullopt);
    frame.fill(BACKGROUND_COLOR);

    // Header.
    frame.fill_rect(l.header, PANEL_COLOR, 7);
    frame.draw_rect(l.header, PANEL_BORDER_COLOR, 1, 7);
    if (!icon.empty()) frame.blit(icon, l.header.x + 12, l.header.y + 11);
    const int tx = l.header.x + 68;
    const int tw = l.header.w - 82;
    draw_text_in(frame, fonts.title, "TRACK INSPECTOR", {tx, l.header.y + 6, tw, 28}, TEXT_COLOR);
    draw_text_in(frame, fonts.body, file_name_of(startup_.filename), {tx, l.header.y + 35, tw, 20}, TEXT_COLOR);
    draw_text_in(frame, fonts.small,
                 "MIDI Type " + std::to_string(startup_.summary.midi_type) + "   |   Tracks: " +
                     std::to_string(startup_.summary.track_count),
                 {tx, l.header.y + 60, tw, 18}, MUTED_TEXT_COLOR);
    draw_text_in(frame, fonts.small, "Live track audio, instrument, visibility, color, and hand guidance",
                 {tx, l.header.y + 83, tw, 18}, MUTED_TEXT_COLOR);
    draw_velt_rule(frame, l.header.x + 15, l.header.bottom() - 10, l.header.w - 30);

    // Table and headings.
    frame.fill_rect(l.table, PANEL_COLOR, 6);
    frame.draw_rect(l.table, PANEL_BORDER_COLOR, 1, 6);
    frame.fill_rect({l.table.x + 2, l.table.y + 2, l.table.w - 4, 36}, RAISED_PANEL_COLOR);
    for (int i = 0; i < INSPECTOR_COLUMN_COUNT; ++i) {
        draw_text_in(frame, fonts.heading, INSPECTOR_COLUMN_TITLES[i], l.headings[i], TEXT_COLOR);
    }

    // Rows, clipped to the viewport.
    frame.set_clip(l.viewport);
    const int first_row = scroll_ / INSPECTOR_ROW_HEIGHT;
    // The 2 extra rows cover those cut off at the top and bottom edges. With no rows this is -1
    // and the loop does not run.
    const int last_row = std::min(static_cast<int>(rows_.size()) - 1,
                                  first_row + l.viewport.h / INSPECTOR_ROW_HEIGHT + 2);
    for (int i = first_row; i <= last_row; ++i) {
        const TrackInspectorRow& row = rows_[i];
        const Rect row_rect{l.viewport.x, l.viewport.y + INSPECTOR_ROW_HEIGHT * i - scroll_, l.viewport.w,
                            INSPECTOR_ROW_HEIGHT};
        if (i % 2 == 1) frame.fill_rect(row_rect, ODD_ROW_COLOR);
        frame.fill_rect({row_rect.x, row_rect.bottom() - 1, row_rect.w, 1}, PANEL_BORDER_COLOR);
        auto control = [&](InspectorColumn column) { return control_rect(i, column); };
        draw_text_in(frame, fonts.body, std::to_string(row.index + 1), control(InspectorColumn::number), TEXT_COLOR,
                     l.viewport);
        draw_text_in(frame, fonts.body, row.name, control(InspectorColumn::track), TEXT_COLOR, l.viewport);
        draw_text_in(frame, fonts.body, row.channels, control(InspectorColumn::channels), TEXT_COLOR, l.viewport);
        draw_text_in(frame, fonts.body, grouped_number(row.count), control(InspectorColumn::notes), TEXT_COLOR,
                     l.viewport);
        draw_text_in(frame, fonts.body, row.range, control(InspectorColumn::range), TEXT_COLOR, l.viewport);
        for (InspectorColumn column :
             {InspectorColumn::role, InspectorColumn::hand, InspectorColumn::bank, InspectorColumn::preset}) {
            const Rect box = control(column);
            const bool has_options = !menu_options(i, column).empty();
            frame.fill_rect(box, has_options ? BUTTON_COLOR : BUTTON_DISABLED_COLOR, 5);
            frame.draw_rect(box, BUTTON_BORDER_COLOR, 1, 5);
            std::string label;
            switch (column) {
                case InspectorColumn::role: label = display_track_role(row.role); break;
                case InspectorColumn::hand: label = display_track_hand(row.hand); break;
                case InspectorColumn::bank: label = std::to_string(row.bank); break;
                default: {
                    const auto preset = lookup(row.bank, row.preset);
                    label = preset ? preset_label(*preset) : "No presets";
                    break;
                }
            }
            draw_text_in(frame, fonts.small, label, {box.x + 6, box.y, box.w - 12, box.h}, TEXT_COLOR, l.viewport);
            if (has_options) {
                const double ax = box.right() - 12;
                const double ay = box.center_y();
                frame.fill_polygon({{ax - 4, ay - 2}, {ax + 4, ay - 2}, {ax, ay + 3}}, MUTED_TEXT_COLOR);
            }
        }
        const Rect enabled = control(InspectorColumn::enabled);
        // A track without notes is drawn as off even if its flag is set.
        const bool on = row.enabled && row.count > 0;
        frame.fill_rect(enabled, on ? row.color : BUTTON_DISABLED_COLOR, 5);
        frame.draw_rect(enabled, BUTTON_BORDER_COLOR, 1, 5);
        draw_text_in(frame, fonts.small, on ? "ON" : (row.count <= 0 ? "NO NOTES" : "OFF"), enabled,
                     on ? DARK_LABEL_COLOR : MUTED_TEXT_COLOR, l.viewport);
        const Rect color = control(InspectorColumn::color);
        frame.fill_rect(color, row.color, 5);
        frame.draw_rect(color, BUTTON_BORDER_COLOR, 1, 5);
        // Picks a label that stands out from the fill: yellow (255, 255, 0) sums to 510 and gets
        // the dark text, blue (0, 0, 255) sums to 255 and gets the light one.
        const bool light = row.color.r + row.color.g + row.color.b > 360;
        draw_text_in(frame, fonts.small, hex_color_text(row.color), color, light ? DARK_LABEL_COLOR : TEXT_COLOR,
                     l.viewport);
    }
    // Lifted before the menu is drawn, since the list may extend beyond the viewport.
    frame.set_clip(std::nullopt);

    // Scrollbar.
    if (l.largest_scroll > 0) {
        frame.fill_rect(l.scroll_track, BUTTON_COLOR, 4);
        frame.fill_rect(thumb_rect(), ELECTRIC_BLUE, 4);
    }

    // Open menu.
    if (menu_) {
        // Drawn after the rows and scrollbar so that it covers them.
        const std::vector<DropdownOption> options = menu_options(menu_->row, menu_->column);
        const Rect menu = menu_rect(control_rect(menu_->row, menu_->column), static_cast<int>(options.size()));
        frame.fill_rect(menu, PANEL_COLOR, 5);
        frame.draw_rect(menu, VELT_CYAN, 1, 5);
        const int shown = std::min(INSPECTOR_MENU_ROWS, static_cast<int>(options.size()));
        for (int k = 0; k < shown && menu_->first + k < static_cast<int>(options.size()); ++k) {
            // Uses the same one pixel offset and step as the hit test in press.
            const Rect option{menu.x + 2, menu.y + 1 + INSPECTOR_OPTION_STEP * k, menu.w - 4, 30};
            if (option.contains(mouse.x, mouse.y)) frame.fill_rect(option, BUTTON_HOVER_COLOR, 3);
            draw_text_in(frame, fonts.small, options[menu_->first + k].label, option, TEXT_COLOR);
        }
    }

    // Footer.
    frame.fill_rect(l.footer, PANEL_COLOR, 6);
    frame.draw_rect(l.footer, PANEL_BORDER_COLOR, 1, 6);
    const int status_x = l.footer.x + 10;
    // The width ends 20 pixels before reset_roles, the leftmost button, so a long message is cut
    // off instead of running under it.
    draw_text_in(frame, fonts.small, status_, {status_x, l.footer.y, l.reset_roles.rect.x - 20 - status_x, l.footer.h},
                 MUTED_TEXT_COLOR);
    for (const UIButton* button : {&l.reset_roles, &l.reset_hands, &l.reset_colors, &l.close}) {
        button->draw(frame, fonts.small, mouse, true);
    }

    // Colour dialog.
    if (dialog_row_) {
        // Laid over the finished frame, so everything but the dialog drawn next is dimmed.
        Picture veil(l.width, l.height);
        veil.fill(VEIL_COLOR);
        frame.blit(veil, 0, 0);
        frame.fill_rect(l.dialog, PANEL_COLOR, 8);
        frame.draw_rect(l.dialog, VELT_CYAN, 1, 8);
        draw_text_in(frame, fonts.title, "Track " + std::to_string(rows_[*dialog_row_].index + 1) + " Color",
                     {l.dialog.x + 16, l.dialog.y + 12, 390, 32}, TEXT_COLOR);
        for (int i = 0; i < 12; ++i) {
            frame.fill_rect(l.swatches[i], DEFAULT_TRACK_COLORS[i], 5);
            frame.draw_rect(l.swatches[i], BUTTON_BORDER_COLOR, 1, 5);
        }
        // draw is const, so it positions a copy. The member's rectangle is only refreshed by
        // handle_event and may not match this layout.
        ArvolinTextField field = hex_field_;
        field.rect = l.hex_field;
        field.draw(frame, fonts.body);
        draw_text_in(frame, fonts.small, "Hex color (#RRGGBB)", {l.hex_field.right() + 12, l.hex_field.y, 210, 32},
                     TEXT_COLOR);
        // Repeated here, just below the hex field, because the footer's status line lies under the
        // veil.
        if (status_ == INSPECTOR_HEX_ERROR) {
            draw_text_in(frame, fonts.small, status_, {l.dialog.x + 20, l.dialog.y + 224, l.dialog.w - 40, 16},
                         ERROR_COLOR);
        }
        l.apply.draw(frame, fonts.small, mouse, true);
        l.cancel.draw(frame, fonts.small, mouse, true);
    }
}

}  // namespace arvolin
