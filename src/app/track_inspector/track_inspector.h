// The Track Inspector window: one MIDI file's tracks as a table in a child process of its own.
// Every change is sent at once to the main window as an event; the window owns no player state.
// Its messages: track_inspector_protocol.h.
#pragma once

#include <SDL2/SDL_events.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "app/track_inspector/track_inspector_protocol.h"
#include "app/windows/child_window_profile.h"
#include "app/windows/window_message.h"
#include "engine/song.h"
#include "engine/track_guidance.h"
#include "render/canvas.h"
#include "render/text.h"
#include "render/widgets.h"

namespace arvolin {

inline constexpr ChildWindowProfile TRACK_INSPECTOR_WINDOW{
    .kind = "track-inspector", .process_name = "ArvolinTrackInspector",
    .title = "Arvolin: Track Inspector",
    .width = 1500, .height = 760, .min_width = 1160, .min_height = 440};
inline constexpr int INSPECTOR_ROW_HEIGHT = 44;
inline constexpr int INSPECTOR_HEADING_HEIGHT = 38;
inline constexpr int INSPECTOR_MENU_ROWS = 8;
inline constexpr int INSPECTOR_OPTION_STEP = 31;

inline constexpr const char* INSPECTOR_START_STATUS =
    "Track controls are synchronized live with the main visualizer.";
inline constexpr const char* INSPECTOR_HEX_ERROR = "Enter a six-digit hex color, such as #15D9FF.";

enum class InspectorColumn { number, track, channels, notes, range, role, hand, enabled, color, bank, preset };
inline constexpr int INSPECTOR_COLUMN_COUNT = 11;
inline constexpr std::array<const char*, INSPECTOR_COLUMN_COUNT> INSPECTOR_COLUMN_TITLES{
    "#", "Track", "Channels", "Notes", "Range", "Role", "Hand", "Enabled", "Color", "Bank",
    "Preset / Instrument"};
inline constexpr std::array<int, INSPECTOR_COLUMN_COUNT> INSPECTOR_COLUMN_WIDTHS{
    42, 195, 90, 75, 115, 116, 99, 100, 106, 76, 285};

struct TrackInspectorRow {
    int index = 0;
    std::string name;
    std::string channels;
    int count = 0;
    std::string range;
    std::string role = "auto";
    std::string hand = "auto";
    bool enabled = true;
    Rgb color;
    int bank = 0;
    int preset = 0;
};

// The window's rectangles for one size.
struct TrackInspectorLayout {
    int width = 0;
    int height = 0;
    Rect header;
    Rect table;
    std::array<Rect, INSPECTOR_COLUMN_COUNT> headings{};
    Rect viewport;
    Rect footer;
    UIButton reset_roles{0, 0, 0, 0, "Reset Roles"};
    UIButton reset_hands{0, 0, 0, 0, "Reset Hands"};
    UIButton reset_colors{0, 0, 0, 0, "Reset Colors"};
    UIButton close{0, 0, 0, 0, "Close"};
    Rect scroll_track;
    int largest_scroll = 0;
    Rect dialog;
    std::array<Rect, 12> swatches{};
    Rect hex_field;
    UIButton apply{0, 0, 0, 0, "Apply"};
    UIButton cancel{0, 0, 0, 0, "Cancel"};
};

struct InspectorMenu {
    int row = 0;
    InspectorColumn column = InspectorColumn::role;
    int first = 0;  // first shown option
};

struct InspectorFonts {
    InspectorFonts();
    Font title;
    Font body;
    Font small;
    Font heading;
};

// The window's state and input logic, apart from the window itself so it runs in tests.
class TrackInspectorModel {
public:
    using EventSink = std::function<void(const WindowMessage&)>;

    TrackInspectorModel(TrackInspectorStartup startup, EventSink send_event);

    TrackInspectorLayout layout() const;
    // The new size, raised to the smallest allowed; answers the size kept.
    std::pair<int, int> resize(int width, int height);
    // Largest scroll for the current size, and the scroll clamped to 0..it.
    void clamp_scroll();

    // One command; unknown kinds are ignored. "close" makes running() false.
    void handle_command(const WindowMessage& command);
    // One input event (the rules of the window, first that applies).
    void handle_event(const SDL_Event& event);

    // Options of a row's menu as (label, value); empty for bank and preset without presets.
    std::vector<DropdownOption> menu_options(int row, InspectorColumn column) const;
    // Where a menu of `option_count` options opens for this control.
    Rect menu_rect(const Rect& control, int option_count) const;
    Rect control_rect(int row, InspectorColumn column) const;
    Rect thumb_rect() const;
    void open_menu(int row, InspectorColumn column);
    // Chooses option `position` of the open menu and closes it.
    void choose_option(int position);
    void open_color_dialog(int row);
    void apply_color();
    void reset_roles();
    void reset_hands();
    void reset_colors();
    void toggle_enabled(int row);

    // Draws the whole window into `frame` (its size must be the model's size).
    void draw(Picture& frame, const InspectorFonts& fonts, const Picture& icon, SDL_Point mouse) const;

    bool running() const { return running_; }
    void stop() { running_ = false; }
    bool focus_requested() { return std::exchange(focus_requested_, false); }
    const std::vector<TrackInspectorRow>& rows() const { return rows_; }
    const std::string& status() const { return status_; }
    int scroll() const { return scroll_; }
    void set_scroll(int value);
    const std::optional<InspectorMenu>& menu() const { return menu_; }
    std::optional<int> dialog_row() const { return dialog_row_; }
    ArvolinTextField& hex_field() { return hex_field_; }
    bool dragging() const { return dragging_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const TrackInspectorStartup& startup() const { return startup_; }
    std::optional<SoundFontPreset> lookup(int bank, int preset) const;

private:
    // Sends one event; the file name is filled in.
    void send(TrackInspectorEvent event) const;
    void send_roles();
    void send_preset(int row);
    int thumb_height(const TrackInspectorLayout& layout) const;
    int travel(const TrackInspectorLayout& layout) const;
    int menu_option_count() const;
    void move_menu(int steps);
    void press(const SDL_Event& event, const TrackInspectorLayout& layout);
    void handle_dialog_event(const SDL_Event& event, const TrackInspectorLayout& layout);

    TrackInspectorStartup startup_;
    EventSink send_event_;
    std::vector<int> banks_;
    std::map<int, std::vector<SoundFontPreset>> bank_presets_;
    std::map<std::pair<int, int>, SoundFontPreset> lookup_;
    std::vector<TrackInspectorRow> rows_;
    std::string status_ = INSPECTOR_START_STATUS;
    int width_ = TRACK_INSPECTOR_WINDOW.width;
    int height_ = TRACK_INSPECTOR_WINDOW.height;
    int scroll_ = 0;
    std::optional<InspectorMenu> menu_;
    std::optional<int> dialog_row_;
    ArvolinTextField hex_field_{Rect{}, "", false};
    bool dragging_ = false;
    DoubleClickGuard click_guard_;
    bool running_ = true;
    bool focus_requested_ = false;
};

// "#RRGGBB" in upper-case digits.
std::string hex_color_text(const Rgb& color);
// Six hexadecimal digits after trimming blanks and leading "#"; no value otherwise.
std::optional<Rgb> parse_hex_color(const std::string& text);
// 1234 -> "1,234".
std::string grouped_number(long long value);

// The child's entry: `arvolin --arvolin-child track-inspector`; start-up data on the command pipe.
int track_inspector_process_main(int argc, char** argv);

}  // namespace arvolin
