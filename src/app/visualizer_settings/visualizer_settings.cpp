#include "app/visualizer_settings/visualizer_settings.h"

#include <cctype>
#include <exception>

#include "app/live_staff/live_staff_window.h"
#include "render/impact_effects.h"
#include "render/staff.h"
#include "render/staff_views.h"

namespace arvolin {

namespace {

const char* on_off(bool on) { return on ? " ON" : " OFF"; }

std::string capitalized(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

bool is_preset_button(std::string_view name) { return name.substr(0, 7) == "preset_"; }

}  // namespace

MessageMap settings_state_to_map(const VisualizerSettingsState& s) {
    MessageMap map;
    auto put = [&map](const char* key, MessageValue value) { map.emplace(MessageKey(std::string(key)), std::move(value)); };
    put("show_keyboard_vfx", s.show_keyboard_vfx);
    put("keyboard_vfx_preset", s.keyboard_vfx_preset);
    put("show_grand_staff", s.show_grand_staff);
    put("staff_mode", s.staff_mode);
    put("staff_layout_mode", s.staff_layout_mode);
    put("show_advanced_score", s.show_advanced_score);
    put("show_staff_upcoming_preview", s.show_staff_upcoming_preview);
    put("show_staff_beat_grid", s.show_staff_beat_grid);
    put("show_staff_note_durations", s.show_staff_note_durations);
    put("staff_score_zoom", s.staff_score_zoom);
    put("staff_detached", s.staff_detached);
    return map;
}

void merge_settings_state(VisualizerSettingsState& s, const MessageValue& record) {
    auto flag = [&record](const char* key, bool& value) {
        if (const MessageValue* v = record.find(key); v && v->is_bool()) value = v->as_bool();
    };
    auto text = [&record](const char* key, std::string& value) {
        if (const MessageValue* v = record.find(key); v && v->is_string()) value = v->as_string();
    };
    flag("show_keyboard_vfx", s.show_keyboard_vfx);
    text("keyboard_vfx_preset", s.keyboard_vfx_preset);
    flag("show_grand_staff", s.show_grand_staff);
    text("staff_mode", s.staff_mode);
    text("staff_layout_mode", s.staff_layout_mode);
    flag("show_advanced_score", s.show_advanced_score);
    flag("show_staff_upcoming_preview", s.show_staff_upcoming_preview);
    flag("show_staff_beat_grid", s.show_staff_beat_grid);
    flag("show_staff_note_durations", s.show_staff_note_durations);
    if (const MessageValue* v = record.find("staff_score_zoom"); v && v->is_number()) {
        s.staff_score_zoom = v->as_double();
    }
    flag("staff_detached", s.staff_detached);
}

// ---- buttons --------------------------------------------------------------------------------------

std::string settings_button_text(std::string_view name, const VisualizerSettingsState& s) {
    if (name == "vfx") return std::string("VFX") + on_off(s.show_keyboard_vfx);
    if (name == "preset_shock") return "Vertical Shock";
    if (name == "preset_flames") return "Neon Flames";
    if (name == "preset_blobs") return "Neon Blobs";
    if (name == "preset_particles") return "Particles";
    if (name == "staff") return std::string("Staff") + on_off(s.show_grand_staff);
    if (name == "mode") return s.staff_mode == STAFF_MODE_SCORE ? "Score" : "Keyboard";
    if (name == "layout") return s.staff_layout_mode == STAFF_LAYOUT_EXPANDED ? "Expanded" : "Compact";
    if (name == "advanced") return std::string("Advanced") + on_off(s.show_advanced_score);
    if (name == "preview") return std::string("Preview") + on_off(s.show_staff_upcoming_preview);
    if (name == "grid") return std::string("Grid") + on_off(s.show_staff_beat_grid);
    if (name == "duration") return std::string("Duration") + on_off(s.show_staff_note_durations);
    if (name == "zoom_down") return "-";
    if (name == "zoom_up") return "+";
    if (name == "zoom_reset") return std::to_string(nearest_int(s.staff_score_zoom * 100.0)) + "%";
    if (name == "popout") return s.staff_detached ? "Dock" : "Pop Out";
    if (name == "close") return "Close";
    return {};
}

bool settings_button_enabled(std::string_view name, const VisualizerSettingsState& s) {
    if (name == "vfx" || name == "staff" || name == "close" || is_preset_button(name)) return true;
    if (!s.show_grand_staff) return false;
    if (name == "zoom_down" || name == "zoom_reset" || name == "zoom_up") return s.staff_mode == STAFF_MODE_SCORE;
    return true;
}

bool settings_button_active(std::string_view name, const VisualizerSettingsState& s) {
    if (name == "vfx") return s.show_keyboard_vfx;
    if (is_preset_button(name)) {
        const std::string current = s.keyboard_vfx_preset.empty() ? "shock" : s.keyboard_vfx_preset;
        return name.substr(7) == current;
    }
    if (name == "staff") return s.show_grand_staff;
    if (name == "advanced") return s.show_advanced_score;
    if (name == "preview") return s.show_staff_upcoming_preview;
    if (name == "grid") return s.show_staff_beat_grid;
    if (name == "duration") return s.show_staff_note_durations;
    return false;
}

std::optional<SettingsPress> press_settings_button(VisualizerSettingsState& s, int x, int y) {
    for (const SettingsButtonSpec& spec : SETTINGS_BUTTONS) {
        if (!spec.rect.contains(x, y) || !settings_button_enabled(spec.name, s)) continue;
        SettingsPress press;
        press.button = std::string(spec.name);
        const std::string_view name = spec.name;
        auto set = [&press](const char* key, MessageValue value) {
            press.event = WindowMessage("set", {{"key", std::string(key)}, {"value", std::move(value)}});
        };
        if (name == "close") {
            press.end_loop = true;
        } else if (name == "popout") {
            // What the button read when pressed: "Dock" only while the copy shows a detached staff.
            press.event = WindowMessage("popout", {{"staff_detached", s.staff_detached}});
        } else if (is_preset_button(name)) {
            s.keyboard_vfx_preset = std::string(name.substr(7));
            set("keyboard_vfx_preset", s.keyboard_vfx_preset);
        } else if (name == "vfx") {
            s.show_keyboard_vfx = !s.show_keyboard_vfx;
            set("show_keyboard_vfx", s.show_keyboard_vfx);
        } else if (name == "staff") {
            s.show_grand_staff = !s.show_grand_staff;
            set("show_grand_staff", s.show_grand_staff);
        } else if (name == "mode") {
            s.staff_mode = s.staff_mode == STAFF_MODE_KEYBOARD ? "score" : "keyboard";
            set("staff_mode", s.staff_mode);
        } else if (name == "layout") {
            s.staff_layout_mode = s.staff_layout_mode == STAFF_LAYOUT_COMPACT ? "expanded" : "compact";
            set("staff_layout_mode", s.staff_layout_mode);
        } else if (name == "advanced") {
            s.show_advanced_score = !s.show_advanced_score;
            set("show_advanced_score", s.show_advanced_score);
        } else if (name == "preview") {
            s.show_staff_upcoming_preview = !s.show_staff_upcoming_preview;
            set("show_staff_upcoming_preview", s.show_staff_upcoming_preview);
        } else if (name == "grid") {
            s.show_staff_beat_grid = !s.show_staff_beat_grid;
            set("show_staff_beat_grid", s.show_staff_beat_grid);
        } else if (name == "duration") {
            s.show_staff_note_durations = !s.show_staff_note_durations;
            set("show_staff_note_durations", s.show_staff_note_durations);
        } else if (name == "zoom_reset") {
            s.staff_score_zoom = 1.0;
            set("staff_score_zoom", s.staff_score_zoom);
        } else if (name == "zoom_down" || name == "zoom_up") {
            const double step = name == "zoom_up" ? STAFF_SCORE_ZOOM_STEP : -STAFF_SCORE_ZOOM_STEP;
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
                          WindowMessage("state", {{"state", settings_state_to_map(state)}}), &event_queue) {}

// ---- the hub ------------------------------------------------------------------------------------------

VisualizerSettingsHub::VisualizerSettingsHub(PlayerApplication& player, WindowEventQueues& queues,
                                             LiveGrandStaffHub& staff)
    : player_(player), queues_(queues), staff_(staff) {}

VisualizerSettingsHub::~VisualizerSettingsHub() { shutdown(); }

VisualizerSettingsState VisualizerSettingsHub::visualizer_settings_state() const {
    VisualizerSettingsState s;
    s.show_keyboard_vfx = player_.show_keyboard_vfx;
    s.keyboard_vfx_preset = player_.keyboard_vfx_preset;
    s.show_grand_staff = player_.show_grand_staff;
    s.staff_mode = player_.staff_mode;
    s.staff_layout_mode = player_.staff_layout_mode;
    s.show_advanced_score = player_.show_advanced_score;
    s.show_staff_upcoming_preview = player_.show_staff_upcoming_preview;
    s.show_staff_beat_grid = player_.show_staff_beat_grid;
    s.show_staff_note_durations = player_.show_staff_note_durations;
    s.staff_score_zoom = player_.staff_score_zoom;
    s.staff_detached = staff_.exists();
    return s;
}

bool VisualizerSettingsHub::alive() { return settings_window_ && settings_window_->is_alive(); }

void VisualizerSettingsHub::forget_window() noexcept {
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
    if (settings_window_) forget_window();
    const VisualizerSettingsState snapshot = visualizer_settings_state();
    try {
        settings_window_ = std::make_unique<VisualizerSettingsWindow>(snapshot, queues_.settings_window_events);
    } catch (const std::exception& error) {
        player_.set_status(std::string("Could not open Visualizer Settings: ") + error.what(), ERROR_COLOR);
        return;
    }
    last_settings_state_ = snapshot;
    player_.set_status("Visualizer Settings opened. Changes are live.", STATUS_COLOR);
}

void VisualizerSettingsHub::clear_impacts() {
    player_.keyboard_impacts.clear();
    player_.previous_impact_time.reset();
}

void VisualizerSettingsHub::apply_event(const WindowEvent& event) {
    const WindowMessage& message = event.message;
    const std::string type = message.type();
    // Only the window held now speaks: a late word from a replaced one is dropped.
    const bool from_current = settings_window_ && settings_window_->sent(event);
    if (type == "closed") {
        if (from_current) forget_window();
        return;
    }
    if (!from_current || !settings_window_->is_alive()) return;
    if (type == "popout") {
        if (!player_.show_grand_staff) return;
        // Only a press of the button while it read "Dock" docks. A Pop Out while a detached staff
        // is starting or open focuses it, so a burst of presses starts one window, not many.
        if (!message.get_bool("staff_detached")) {
            staff_.open_live_grand_staff_window();
        } else if (staff_.exists()) {
            staff_.close_live_grand_staff_window(false);
            player_.set_status("Live Grand Staff docked in the main visualizer.", STATUS_COLOR);
        }
        return;
    }
    if (type == "set") apply_set(message);
}

void VisualizerSettingsHub::apply_set(const WindowMessage& message) {
    const std::string_view key = message.get("key").as_text();
    const MessageValue& value = message.get("value");
    const bool staff_shown = player_.show_grand_staff;
    const bool truth = value.as_bool();
    if (key == "show_keyboard_vfx") {
        player_.show_keyboard_vfx = truth;
        clear_impacts();
        player_.set_status(truth ? "Keyboard impact effects enabled." : "Keyboard impact effects disabled.");
    } else if (key == "keyboard_vfx_preset") {
        player_.keyboard_vfx_preset = normalize_keyboard_vfx_preset(value.as_text());
        clear_impacts();
        player_.set_status("Keyboard VFX: " + capitalized(player_.keyboard_vfx_preset) + ".");
    } else if (key == "show_grand_staff") {
        player_.show_grand_staff = truth;
        if (!truth && staff_.exists()) staff_.close_live_grand_staff_window(false);
        player_.set_status(truth ? "Live Grand Staff shown." : "Live Grand Staff hidden.");
    } else if (staff_shown && key == "staff_mode") {
        const bool score = value.as_text() == STAFF_MODE_SCORE;
        player_.staff_mode = std::string(score ? STAFF_MODE_SCORE : STAFF_MODE_KEYBOARD);
        player_.set_status(std::string("Live Grand Staff: ") + (score ? "Score" : "Keyboard") + " view.");
    } else if (staff_shown && key == "staff_layout_mode") {
        const bool expanded = value.as_text() == STAFF_LAYOUT_EXPANDED;
        player_.staff_layout_mode = std::string(expanded ? STAFF_LAYOUT_EXPANDED : STAFF_LAYOUT_COMPACT);
        player_.set_status(std::string("Live Grand Staff: ") + (expanded ? "Expanded" : "Compact") + " layout.");
    } else if (staff_shown && (key == "show_advanced_score" || key == "show_staff_upcoming_preview" ||
                               key == "show_staff_beat_grid" || key == "show_staff_note_durations")) {
        bool& target = key == "show_advanced_score"           ? player_.show_advanced_score
                       : key == "show_staff_upcoming_preview" ? player_.show_staff_upcoming_preview
                       : key == "show_staff_beat_grid"        ? player_.show_staff_beat_grid
                                                              : player_.show_staff_note_durations;
        target = truth;
        player_.set_status("Live Grand Staff display updated.");
    } else if (staff_shown && player_.staff_mode == STAFF_MODE_SCORE && key == "staff_score_zoom") {
        player_.staff_score_zoom = clamp_staff_score_zoom(value.as_double(STAFF_SCORE_ZOOM_DEFAULT));
        player_.set_status("Score Zoom: " + std::to_string(nearest_int(player_.staff_score_zoom * 100.0)) + "%.");
    }
}

void VisualizerSettingsHub::process_visualizer_settings_events() {
    drain_event_queue(
        queues_.settings_window_events, [this](const WindowEvent& event) { apply_event(event); }, {},
        [this](std::uint64_t sender) {
            if (end_window_of_broken_stream(settings_window_, sender)) {
                last_settings_state_.reset();
                player_.set_status(broken_window_status("Visualizer Settings"), ERROR_COLOR);
            }
        });
    if (settings_window_ && !settings_window_->is_alive()) forget_window();
    if (settings_window_) {
        const VisualizerSettingsState snapshot = visualizer_settings_state();
        if (!last_settings_state_ || *last_settings_state_ != snapshot) {
            settings_window_->send_command(WindowMessage("state", {{"state", settings_state_to_map(snapshot)}}));
            last_settings_state_ = snapshot;
        }
    }
}

}  // namespace arvolin
