/*
 * Runs both ends of the settings window: button logic that works on a copy of the settings, and
 * the hub that applies requests to the player. A press changes the copy at once and yields an
 * event; the hub drains it, checks it against the player's present state, stores the value and
 * runs the option's effect. It then compares a fresh snapshot with the last one sent and sends the
 * difference back as a full state. Both ends walk VIEW_OPTIONS with std::visit, skipping rows
 * whose `window` member is null. The held window and the last sent state are cleared together.
 */
#include "app/visualizer_settings/visualizer_settings.h"

#include <cstdint>
#include <exception>
#include <type_traits>
#include <variant>

#include "app/live_staff/live_staff_window.h"
#include "app/player/player_application.h"
#include "render/impact_effects.h"
#include "render/staff.h"
#include "render/staff_views.h"

namespace arvolin {

namespace {

// substr stops at the end of a shorter name, so no length check is needed. The same 7 later cuts
// the prefix off.
bool is_preset_button(std::string_view name) { return name.substr(0, 7) == "preset_"; }

// The option a button changes: its own row, the preset's for the presets, the zoom's for the zoom
// buttons; none for "popout" and "close".
const ViewOption* option_of_button(std::string_view name) {
    // The preset and zoom rows have no button name of their own, so view_option_of_button would
    // not find them.
    if (is_preset_button(name)) return find_view_option("keyboard_vfx_preset");
    if (name.substr(0, 5) == "zoom_") return find_view_option("staff_score_zoom");
    return view_option_of_button(name);
}

}  // namespace

MessageMap settings_state_to_map(const VisualizerSettingsState& s) {
    MessageMap map;
    for (const ViewOption& option : VIEW_OPTIONS) {
        std::visit(
            [&](const auto& members) {
                if (members.window) map.emplace(MessageKey(std::string(option.key)), MessageValue(s.*members.window));
            },
            option.field);
    }
    // Not a row of VIEW_OPTIONS, so it is added by hand here and merged by hand in
    // merge_settings_state.
    map.emplace(MessageKey(std::string("staff_detached")), s.staff_detached);
    return map;
}

void merge_settings_state(VisualizerSettingsState& s, const MessageValue& record) {
    // A key that is absent or holds another kind of value leaves the copy's value as it was, so a
    // partial record is fine.
    auto merge = [&record](std::string_view key, auto& value) {
        const MessageValue* v = record.find(key);
        if (!v) return;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, bool>) {
            if (v->is_bool()) value = v->as_bool();
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (v->is_string()) value = v->as_string();
        } else if constexpr (std::is_same_v<T, double>) {
            if (v->is_number()) value = v->as_double();
        } else {
            // std::visit compiles the lambda for the int alternative too, though the int rows,
            // volume and polyphony, have no window member.
            if (v->is_number()) value = static_cast<T>(v->as_int());
        }
    };
    for (const ViewOption& option : VIEW_OPTIONS) {
        std::visit(
            [&](const auto& members) {
                if (members.window) merge(option.key, s.*members.window);
            },
            option.field);
    }
    merge("staff_detached", s.staff_detached);
}

// ---- buttons --------------------------------------------------------------------------------------

std::string settings_button_text(std::string_view name, const VisualizerSettingsState& s) {
    if (const ViewOption* option = view_option_of_button(name)) {
        return std::visit(
            [&](const auto& members) -> std::string {
                // Dereferenced without a null check: a row that names a button must also have a
                // window member.
                const auto& value = s.*members.window;
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, bool>) {
                    return view_option_switch_text(*option, value);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    return shown_view_option_value(*option, value);
                } else {
                    return {};
                }
            },
            option->field);
    }
    if (name == "preset_shock") return "Vertical Shock";
    if (name == "preset_flames") return "Neon Flames";
    if (name == "preset_blobs") return "Neon Blobs";
    if (name == "preset_particles") return "Particles";
    if (name == "zoom_down") return "-";
    if (name == "zoom_up") return "+";
    if (name == "zoom_reset") {
        // The row is used without a null check, so its key must stay in VIEW_OPTIONS. A zoom of
        // 0.75 reads "75%".
        return shown_view_option_value(*find_view_option("staff_score_zoom"), s.staff_score_zoom) + "%";
    }
    if (name == "popout") return s.staff_detached ? "Dock" : "Pop Out";
    if (name == "close") return "Close";
    return {};
}

bool settings_button_enabled(std::string_view name, const VisualizerSettingsState& s) {
    if (name == "close") return true;
    const ViewOption* option = option_of_button(name);
    // "popout" has no row and falls back to needing the staff shown. The presets need nothing,
    // while the zoom buttons need the score view through their row.
    return view_option_needs_met(option ? option->needs : ViewOptionNeeds::staff_shown, s);
}

bool settings_button_active(std::string_view name, const VisualizerSettingsState& s) {
    if (is_preset_button(name)) {
        // An empty preset counts as "shock", so one preset button is still lit.
        const std::string current = s.keyboard_vfx_preset.empty() ? "shock" : s.keyboard_vfx_preset;
        return name.substr(7) == current;
    }
    const ViewOption* option = view_option_of_button(name);
    // The zoom buttons, "popout" and "close" have no row by button name and are never drawn as
    // active.
    if (!option) return false;
    return std::visit(
        [&](const auto& members) {
            if constexpr (std::is_same_v<std::decay_t<decltype(s.*members.window)>, bool>) {
                return s.*members.window;
            } else {
                return false;  // a choice's button shows the choice instead
            }
        },
        option->field);
}

std::optional<SettingsPress> press_settings_button(VisualizerSettingsState& s, int x, int y) {
    for (const SettingsButtonSpec& spec : SETTINGS_BUTTONS) {
        // A disabled button does not end the search; a press on it gives nullopt unless a later
        // enabled button contains the point.
        if (!spec.rect.contains(x, y) || !settings_button_enabled(spec.name, s)) continue;
        SettingsPress press;
        press.button = std::string(spec.name);
        const std::string_view name = spec.name;
        // Called after the copy has changed, so the event carries the new value rather than a
        // request to toggle. Applying it twice gives the same setting.
        auto set = [&press](std::string_view key, MessageValue value) {
            press.event = settings_set_event(std::string(key), std::move(value));
        };
        if (name == "close") {
            press.end_loop = true;
        } else if (name == "popout") {
            // What the button read when pressed: "Dock" only while the copy shows a detached staff.
            press.event = settings_popout_event(s.staff_detached);
        } else if (is_preset_button(name)) {
            // "preset_flames" stores and sends "flames".
            s.keyboard_vfx_preset = std::string(name.substr(7));
            set("keyboard_vfx_preset", s.keyboard_vfx_preset);
        } else if (const ViewOption* option = view_option_of_button(name)) {
            std::visit(
                [&](const auto& members) {
                    // Needs a non-null window member, as in settings_button_text. A numeric row
                    // would reach neither branch and return a press without an event.
                    auto& value = s.*members.window;
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<T, bool>) {
                        value = !value;
                        set(option->key, value);
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        value = next_view_option_choice(*option, value);
                        set(option->key, value);
                    }
                },
                option->field);
        } else if (name == "zoom_reset") {
            s.staff_score_zoom = 1.0;
            set("staff_score_zoom", s.staff_score_zoom);
        } else if (name == "zoom_down" || name == "zoom_up") {
            const double step = name == "zoom_up" ? STAFF_SCORE_ZOOM_STEP : -STAFF_SCORE_ZOOM_STEP;
            // The event is sent even when the clamp leaves the zoom where it was.
            s.staff_score_zoom = clamp_staff_score_zoom(s.staff_score_zoom + step);
            set("staff_score_zoom", s.staff_score_zoom);
        }
        return press;
    }
    return std::nullopt;
}

// ---- the proxy --------------------------------------------------------------------------------------

VisualizerSettingsWindow::VisualizerSettingsWindow(const VisualizerSettingsState& state, EventQueue& event_queue)
    : DetachedWindowProxy(detached_window_options(VISUALIZER_SETTINGS_WINDOW),
                          settings_state_command(settings_state_to_map(state)), &event_queue) {}

// ---- the hub ------------------------------------------------------------------------------------------

VisualizerSettingsHub::VisualizerSettingsHub(PlayerApplication& player, WindowEventQueues& queues,
                                             LiveGrandStaffHub& staff)
    : player_(player), queues_(queues), staff_(staff) {}

// Harmless after an explicit shutdown(), because forget_window() skips the close when no window is
// held.
VisualizerSettingsHub::~VisualizerSettingsHub() { shutdown(); }

VisualizerSettingsState VisualizerSettingsHub::visualizer_settings_state() const {
    VisualizerSettingsState s;
    for (const ViewOption& option : VIEW_OPTIONS) {
        std::visit(
            [&](const auto& members) {
                // Both member pointers of a row share one type, so the copy needs no conversion.
                // Rows without a window member are left out.
                if (members.window) s.*members.window = player_.*members.player;
            },
            option.field);
    }
    s.staff_detached = staff_.exists();
    return s;
}

bool VisualizerSettingsHub::alive() { return settings_window_ && settings_window_->is_alive(); }

void VisualizerSettingsHub::forget_window() noexcept {
    // The close must come before the reset, which destroys the proxy. Dropping the last sent state
    // keeps it from being compared against a later window.
    if (settings_window_) settings_window_->close(true);
    settings_window_.reset();
    last_settings_state_.reset();
}

void VisualizerSettingsHub::shutdown() noexcept { forget_window(); }

void VisualizerSettingsHub::open_visualizer_settings() {
    if (settings_window_ && settings_window_->is_alive()) {
        settings_window_->focus();
        return;
    }
    // A proxy whose child has ended is still held here and must be cleared before a new window
    // takes its place.
    if (settings_window_) forget_window();
    const VisualizerSettingsState snapshot = visualizer_settings_state();
    try {
        // If the constructor throws, the assignment does not happen and no window is held, so the
        // next press can try again.
        settings_window_ = std::make_unique<VisualizerSettingsWindow>(snapshot, queues_.settings_window_events);
    } catch (const std::exception& error) {
        player_.set_status(std::string("Could not open Visualizer Settings: ") + error.what(), ERROR_COLOR);
        return;
    }
    // The child starts with this snapshot, so recording it as sent saves repeating it on the next
    // pass.
    last_settings_state_ = snapshot;
    player_.set_status("Visualizer Settings opened. Changes are live.", STATUS_COLOR);
}

void VisualizerSettingsHub::apply_event(const WindowEvent& event) {
    const WindowMessage& message = event.message;
    const SettingsMessage kind = SETTINGS_MESSAGES.kind(message.type());
    // Only the window held now speaks: a late word from a replaced one is dropped.
    const bool from_current = settings_window_ && settings_window_->sent(event);
    // Handled before the alive check, since the child may already have ended when its closing
    // message is read.
    if (kind == SettingsMessage::closed) {
        if (from_current) forget_window();
        return;
    }
    if (!from_current || !settings_window_->is_alive()) return;
    if (kind == SettingsMessage::popout) {
        // Checked again against the player, because the staff may have been hidden after the
        // button was pressed.
        if (!player_.show_grand_staff) return;
        // Only a press of the button while it read "Dock" docks. A Pop Out while a detached staff
        // is starting or open focuses it, so a burst of presses starts one window, not many.
        if (!message.get_bool(settings_field::STAFF_DETACHED)) {
            staff_.open_live_grand_staff_window();
        } else if (staff_.exists()) {
            staff_.close_live_grand_staff_window(false);
            player_.set_status("Live Grand Staff docked in the main visualizer.", STATUS_COLOR);
        }
        return;
    }
    if (kind == SettingsMessage::set) apply_set(message);
}

void VisualizerSettingsHub::apply_set(const WindowMessage& message) {
    const std::string_view key = message.get(settings_field::KEY).as_text();
    const MessageValue& value = message.get(settings_field::VALUE);
    const ViewOption* option = find_view_option(key);
    // Tests the player's present state, not the window's copy, which can lag behind. An unknown
    // key is dropped.
    if (!option || !view_option_needs_met(option->needs, player_)) return;
    std::optional<std::string> status;  // none: the option is not one of this window's
    std::visit(
        [&](const auto& members) {
            // A known key without a window member, such as "volume_percent", leaves the status
            // empty, so the player stays unchanged and no effect runs.
            if (!members.window) return;
            auto& target = player_.*members.player;
            set_view_option_from_message(*option, value, target);
            // Built from the stored value, so the text shows what was kept after bounding, not
            // what was asked for.
            status = view_option_status(*option, target);
        },
        option->field);
    if (!status) return;
    const ViewOptionSurroundings surroundings{player_, [this] { player_.clear_keyboard_impacts(); }, [this] {
        if (staff_.exists()) staff_.close_live_grand_staff_window(false);
    }};
    // Must follow the store: close_staff_when_hidden_effect reads show_grand_staff from the player
    // and would otherwise see the old value.
    carry_out_view_option_effect(*option, surroundings);
    player_.set_status(*status);
}

void VisualizerSettingsHub::process_visualizer_settings_events() {
    drain_event_queue(
        queues_.settings_window_events, [this](const WindowEvent& event) { apply_event(event); }, {},
        [this](std::uint64_t sender) {
            // The last sent state is cleared and the error shown just when the broken stream
            // belonged to the window held now.
            if (end_window_of_broken_stream(settings_window_, sender)) {
                last_settings_state_.reset();
                player_.set_status(broken_window_status("Visualizer Settings"), ERROR_COLOR);
            }
        });
    // Comes after the drain so that a waiting closing message still finds its window; a child that
    // ended without one is forgotten here.
    if (settings_window_ && !settings_window_->is_alive()) forget_window();
    if (settings_window_) {
        const VisualizerSettingsState snapshot = visualizer_settings_state();
        // Compared once after all events, so several changes in one pass go out as one state.
        // Changes made elsewhere in the main window are caught too, since the snapshot is read
        // from the player.
        if (!last_settings_state_ || *last_settings_state_ != snapshot) {
            settings_window_->send_command(settings_state_command(settings_state_to_map(snapshot)));
            // Recorded even if the put failed, as send_command reports no failure; the same state
            // is not sent again until something changes.
            last_settings_state_ = snapshot;
        }
    }
}

}  // namespace arvolin
