// The player-wide levels and view switches, each described once: its key, the member that holds
// it, its first value, its bounds or choices, what else a change does, and where the tool windows
// show it. The configuration file, the Visualizer Settings window, the detached staff (its state,
// its toolbar's events, its drawing and test report) and the main window's frame all run from
// VIEW_OPTIONS, so a new switch is one row (plus its use).
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "app/live_staff/live_staff_protocol.h"
#include "app/live_staff/live_staff_view.h"
#include "app/view/player_view.h"
#include "app/windows/window_message.h"
#include "render/staff.h"

namespace arvolin {

// The snapshot of the main window's view settings that the Visualizer Settings window shows.
struct VisualizerSettingsState {
    bool show_keyboard_vfx = first_player_view().show_keyboard_vfx;
    std::string keyboard_vfx_preset = first_player_view().keyboard_vfx_preset;
    bool show_grand_staff = first_player_view().show_grand_staff;
    std::string staff_mode = first_player_view().staff_mode;
    std::string staff_layout_mode = first_player_view().staff_layout_mode;
    bool show_advanced_score = first_player_view().show_advanced_score;
    bool show_staff_upcoming_preview = first_player_view().show_staff_upcoming_preview;
    bool show_staff_beat_grid = first_player_view().show_staff_beat_grid;
    bool show_staff_note_durations = first_player_view().show_staff_note_durations;
    double staff_score_zoom = first_player_view().staff_score_zoom;
    bool staff_detached = false;

    bool operator==(const VisualizerSettingsState&) const = default;
};

// How the configuration file's value is read (and bounded when written).
enum class ViewOptionRead {
    flag,       // a truth value
    choice,     // a text that is one of the choices (lower-cased first with `fold_case`), else the first value
    whole,      // a number or numeric text, cut toward zero and kept within the bounds
    number,     // a number or numeric text within the bounds; NaN gives the first value
    zoom,       // `clamp_staff_score_zoom` of a number or a text
    polyphony,  // given to the synthesizer, which answers the value held
};

// What must hold for the Visualizer Settings window's button to be enabled and for the main
// window to apply a change from it.
enum class ViewOptionNeeds { nothing, staff_shown, score_view };

// What a change of an option acts on besides its value. The main window and the Visualizer
// Settings hub each give theirs, so that each row's effect is written once.
struct ViewOptionSurroundings {
    const PlayerView& view;  // as changed
    std::function<void()> clear_keyboard_impacts;
    std::function<void()> close_detached_staff;  // nothing to do when none is held
};
// What else a change of the option does, wherever it is changed (null: nothing).
using ViewOptionEffect = void (*)(const ViewOptionSurroundings&);

// The keyboard's impact effects start again.
void clear_impacts_effect(const ViewOptionSurroundings& surroundings);
// A detached staff closes when the staff is hidden.
void close_staff_when_hidden_effect(const ViewOptionSurroundings& surroundings);

template <typename T>
struct ViewOptionMembers {
    T PlayerView::*player;
    T VisualizerSettingsState::*window = nullptr;  // null: not in the Visualizer Settings window
    T LiveStaffDisplay::*display = nullptr;        // null: not a switch of the staff drawing
    T StaffWindowView::*staff = nullptr;           // null: not in the detached staff's view
    // The first value: the player's as it starts.
    const T& initial() const { return first_player_view().*player; }
};
using ViewOptionField = std::variant<ViewOptionMembers<bool>, ViewOptionMembers<int>, ViewOptionMembers<double>,
                                     ViewOptionMembers<std::string>>;

struct ViewOption {
    std::string_view key;  // in the configuration file and the Visualizer Settings window's messages
    ViewOptionField field;
    ViewOptionRead read = ViewOptionRead::flag;
    double low = 0.0;  // bounds of a number
    double high = 0.0;
    std::span<const std::string_view> choices{};
    bool fold_case = false;
    // The Visualizer Settings button that switches it, and the text a switch's buttons show
    // before " ON" / " OFF" (a choice's button shows the choice).
    std::string_view button{};
    std::string_view label{};
    ViewOptionNeeds needs = ViewOptionNeeds::nothing;
    ViewOptionEffect effect = nullptr;
    // The status line once a button changed it: a switch's texts for on and off; otherwise one
    // text whose "{}" becomes the value as shown.
    std::string_view status{};
    std::string_view status_off{};
    // Its field in the detached staff's state and test report, and the event of the staff's
    // toolbar that changes it, when the staff has it.
    std::string_view staff_field{};
    StaffMessage staff_event = StaffMessage::unknown;
};

inline constexpr std::array<std::string_view, 2> STAFF_MODES{STAFF_MODE_KEYBOARD, STAFF_MODE_SCORE};
inline constexpr std::array<std::string_view, 2> STAFF_LAYOUTS{STAFF_LAYOUT_COMPACT, STAFF_LAYOUT_EXPANDED};

namespace view_option_rows {
using P = PlayerView;
using W = VisualizerSettingsState;
using D = LiveStaffDisplay;
using S = StaffWindowView;

inline constexpr std::array<ViewOption, 14> ROWS{{
    {.key = "volume_percent",
     .field = ViewOptionMembers<int>{&P::volume_percent},
     .read = ViewOptionRead::whole,
     .low = 0,
     .high = 100},
    {.key = "playback_speed",
     .field = ViewOptionMembers<double>{&P::playback_speed},
     .read = ViewOptionRead::number,
     .low = MIN_SPEED,
     .high = MAX_SPEED},
    {.key = "polyphony",
     .field = ViewOptionMembers<int>{&P::polyphony},
     .read = ViewOptionRead::polyphony,
     .low = MIN_POLYPHONY,
     .high = MAX_POLYPHONY},
    {.key = "staff_mode",
     .field = ViewOptionMembers<std::string>{&P::staff_mode, &W::staff_mode, nullptr,
                                             &S::staff_mode},
     .read = ViewOptionRead::choice,
     .choices = STAFF_MODES,
     .fold_case = true,
     .button = "mode",
     .needs = ViewOptionNeeds::staff_shown,
     .status = "Live Grand Staff: {} view.",
     .staff_field = staff_field::STAFF_MODE,
     .staff_event = StaffMessage::staff_mode},
    {.key = "staff_layout_mode",
     .field = ViewOptionMembers<std::string>{&P::staff_layout_mode, &W::staff_layout_mode,
                                             nullptr, &S::staff_layout_mode},
     .read = ViewOptionRead::choice,
     .choices = STAFF_LAYOUTS,
     .fold_case = true,
     .button = "layout",
     .needs = ViewOptionNeeds::staff_shown,
     .status = "Live Grand Staff: {} layout.",
     .staff_field = staff_field::STAFF_LAYOUT_MODE,
     .staff_event = StaffMessage::staff_layout_mode},
    {.key = "show_hand_guidance",
     .field = ViewOptionMembers<bool>{&P::show_hand_guidance},
     .label = "Hands",
     .status = "Left/right hand guidance shown.",
     .status_off = "Left/right hand guidance hidden."},
    {.key = "show_keyboard_vfx",
     .field = ViewOptionMembers<bool>{&P::show_keyboard_vfx, &W::show_keyboard_vfx},
     .button = "vfx",
     .label = "VFX",
     .effect = clear_impacts_effect,
     .status = "Keyboard impact effects enabled.",
     .status_off = "Keyboard impact effects disabled."},
    {.key = "keyboard_vfx_preset",
     .field = ViewOptionMembers<std::string>{&P::keyboard_vfx_preset,
                                             &W::keyboard_vfx_preset},
     .read = ViewOptionRead::choice,
     .choices = KEYBOARD_VFX_PRESETS,
     .effect = clear_impacts_effect,
     .status = "Keyboard VFX: {}."},
    {.key = "show_grand_staff",
     .field = ViewOptionMembers<bool>{&P::show_grand_staff, &W::show_grand_staff},
     .button = "staff",
     .label = "Staff",
     .effect = close_staff_when_hidden_effect,
     .status = "Live Grand Staff shown.",
     .status_off = "Live Grand Staff hidden."},
    {.key = "show_staff_beat_grid",
     .field = ViewOptionMembers<bool>{&P::show_staff_beat_grid, &W::show_staff_beat_grid, &D::show_beat_grid,
                                      &S::show_beat_grid},
     .button = "grid",
     .label = "Grid",
     .needs = ViewOptionNeeds::staff_shown,
     .status = "Live Grand Staff display updated.",
     .status_off = "Live Grand Staff display updated.",
     .staff_field = staff_field::SHOW_BEAT_GRID,
     .staff_event = StaffMessage::show_beat_grid},
    {.key = "show_staff_note_durations",
     .field = ViewOptionMembers<bool>{&P::show_staff_note_durations, &W::show_staff_note_durations,
                                      &D::show_note_durations, &S::show_note_durations},
     .button = "duration",
     .label = "Duration",
     .needs = ViewOptionNeeds::staff_shown,
     .status = "Live Grand Staff display updated.",
     .status_off = "Live Grand Staff display updated.",
     .staff_field = staff_field::SHOW_NOTE_DURATIONS,
     .staff_event = StaffMessage::show_note_durations},
    {.key = "show_staff_upcoming_preview",
     .field = ViewOptionMembers<bool>{&P::show_staff_upcoming_preview, &W::show_staff_upcoming_preview,
                                      &D::show_upcoming_preview, &S::show_upcoming_preview},
     .button = "preview",
     .label = "Preview",
     .needs = ViewOptionNeeds::staff_shown,
     .status = "Live Grand Staff display updated.",
     .status_off = "Live Grand Staff display updated.",
     .staff_field = staff_field::SHOW_UPCOMING_PREVIEW,
     .staff_event = StaffMessage::show_upcoming_preview},
    {.key = "show_advanced_score",
     .field = ViewOptionMembers<bool>{&P::show_advanced_score, &W::show_advanced_score,
                                      &D::show_advanced_score, &S::show_advanced_score},
     .button = "advanced",
     .label = "Advanced",
     .needs = ViewOptionNeeds::staff_shown,
     .status = "Live Grand Staff display updated.",
     .status_off = "Live Grand Staff display updated.",
     .staff_field = staff_field::SHOW_ADVANCED_SCORE,
     .staff_event = StaffMessage::show_advanced_score},
    {.key = "staff_score_zoom",
     .field = ViewOptionMembers<double>{&P::staff_score_zoom, &W::staff_score_zoom,
                                        &D::score_zoom, &S::score_zoom},
     .read = ViewOptionRead::zoom,
     .low = STAFF_SCORE_ZOOM_MIN,
     .high = STAFF_SCORE_ZOOM_MAX,
     .needs = ViewOptionNeeds::score_view,
     .status = "Score Zoom: {}%.",
     .staff_field = staff_field::SCORE_ZOOM,
     .staff_event = StaffMessage::staff_score_zoom},
}};
}  // namespace view_option_rows

// In the order of the configuration file's "settings".
inline constexpr const auto& VIEW_OPTIONS = view_option_rows::ROWS;

// The row of a key, or null.
const ViewOption* find_view_option(std::string_view key);
// The row whose Visualizer Settings button this is, or null.
const ViewOption* view_option_of_button(std::string_view button);

// The text when it is exactly one of the choices, else the first value.
std::string view_option_choice(const ViewOption& option, std::string_view text);
// The other of a two-way choice: the first value unless `current` is it.
std::string next_view_option_choice(const ViewOption& option, std::string_view current);
// A number within the option's bounds, as it is saved and sent (NaN gives the first value).
double bounded_view_value(const ViewOption& option, double value);
int bounded_view_value(const ViewOption& option, int value);
// The value as a button or status line shows it: a choice with a capital first letter, a real
// number (the zoom) in whole percent without the sign, a whole number as it is.
std::string shown_view_option_value(const ViewOption& option, const std::string& text);
std::string shown_view_option_value(const ViewOption& option, double value);
std::string shown_view_option_value(const ViewOption& option, int value);
// A switch's button text: "Grid ON", "Grid OFF".
std::string view_option_switch_text(const ViewOption& option, bool on);
// The status line after a change: a switch's text for its state, else `status` with the value shown.
std::string view_option_status(const ViewOption& option, bool on);
std::string view_option_status(const ViewOption& option, const std::string& text);
std::string view_option_status(const ViewOption& option, double value);
std::string view_option_status(const ViewOption& option, int value);

// `target` set from a value a window sent: read as the option's kind (absent or of another kind:
// false, the first value or the first choice) and kept within its bounds or choices.
void set_view_option_from_message(const ViewOption& option, const MessageValue& value, bool& target);
void set_view_option_from_message(const ViewOption& option, const MessageValue& value, int& target);
void set_view_option_from_message(const ViewOption& option, const MessageValue& value, double& target);
void set_view_option_from_message(const ViewOption& option, const MessageValue& value, std::string& target);

// Carries out the option's effect, if it has one.
void carry_out_view_option_effect(const ViewOption& option, const ViewOptionSurroundings& surroundings);

// Whether `state` (the player or the window's copy) lets the option be changed.
template <typename State>
bool view_option_needs_met(ViewOptionNeeds needs, const State& state) {
    if (needs == ViewOptionNeeds::nothing) return true;
    if (!state.show_grand_staff) return false;
    return needs == ViewOptionNeeds::staff_shown || state.staff_mode == STAFF_MODE_SCORE;
}

}  // namespace arvolin
