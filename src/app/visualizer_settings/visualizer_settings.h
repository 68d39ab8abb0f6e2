// The Visualizer Settings window: a detached child window that switches the visualizer's display
// live, and the main window's hub for it. The window keeps only a copy of the main window's view
// settings; every change travels to the main window as a request, and the hub sends the settings
// back whenever they differ from what the window last got. Its messages:
// visualizer_settings_protocol.h.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/windows/child_window_profile.h"
#include "app/windows/detached_window.h"
#include "app/windows/event_hub.h"
#include "app/view/view_options.h"
#include "app/visualizer_settings/visualizer_settings_protocol.h"
#include "render/canvas.h"

namespace arvolin {

class LiveGrandStaffHub;
class PlayerApplication;

inline constexpr ChildWindowProfile VISUALIZER_SETTINGS_WINDOW{
    .kind = "visualizer-settings", .process_name = "ArvolinVisualizerSettings",
    .title = "Arvolin: Visualizer Settings",
    .width = 820, .height = 650, .fps = 45.0, .resizable = false};

// The state as the record of a {"type": "state"} message, every key present.
MessageMap settings_state_to_map(const VisualizerSettingsState& state);
// Merges a received record into the copy: each key given (of the right kind) replaces its value.
void merge_settings_state(VisualizerSettingsState& state, const MessageValue& record);

// ---- the window's buttons (pure: used by the child and its tests) ----------------------------

struct SettingsButtonSpec {
    std::string_view name;
    Rect rect;
};

// The seventeen buttons in the order in which presses are tried.
inline constexpr std::array<SettingsButtonSpec, 17> SETTINGS_BUTTONS{{
    {"vfx", {46, 202, 160, 36}},
    {"preset_shock", {46, 275, 308, 34}},
    {"preset_flames", {46, 339, 308, 34}},
    {"preset_blobs", {46, 403, 308, 34}},
    {"preset_particles", {46, 467, 308, 34}},
    {"staff", {630, 144, 145, 34}},
    {"mode", {563, 199, 205, 34}},
    {"layout", {563, 245, 205, 34}},
    {"advanced", {563, 291, 205, 34}},
    {"preview", {563, 337, 205, 34}},
    {"grid", {563, 383, 205, 34}},
    {"duration", {563, 429, 205, 34}},
    {"zoom_down", {563, 475, 54, 34}},
    {"zoom_reset", {624, 475, 83, 34}},
    {"zoom_up", {714, 475, 54, 34}},
    {"popout", {563, 521, 205, 34}},
    {"close", {680, 596, 104, 36}},
}};

std::string settings_button_text(std::string_view name, const VisualizerSettingsState& state);
bool settings_button_enabled(std::string_view name, const VisualizerSettingsState& state);
bool settings_button_active(std::string_view name, const VisualizerSettingsState& state);

// What a left press did: nothing (no enabled button there), or the button's action.
struct SettingsPress {
    std::string button;
    bool end_loop = false;                // "close"
    std::optional<WindowMessage> event;   // "set" or "popout", to put on the event queue
};
// Tries the buttons in table order; the first enabled one containing (x, y) acts on the copy.
std::optional<SettingsPress> press_settings_button(VisualizerSettingsState& state, int x, int y);

// ---- the child --------------------------------------------------------------------------------

// Entry of `arvolin --arvolin-child visualizer-settings`: the start-up data is the first command,
// {"type": "state", "state": ...}. Test hooks (only while ARVOLIN_WINDOW_TEST_HOOKS is set):
// {"type": "test_click", "x", "y"} presses the left button there through the window's own event
// path; {"type": "test_screenshot", "path"} writes the next drawn frame as PNG and answers
// {"type": "test_screenshot_done", "path"}; {"type": "test_report"} answers
// {"type": "test_report", "state": the copy}.
int visualizer_settings_process_main(int argc, char** argv);

// ---- the proxy --------------------------------------------------------------------------------

class VisualizerSettingsWindow : public DetachedWindowProxy {
public:
    // Starts the child with a copy of the state. Throws ChildProcessError or QueueError.
    VisualizerSettingsWindow(const VisualizerSettingsState& state, EventQueue& event_queue);

    // Puts a copy while the child runs; a failed put is ignored.
    void send_command(const WindowMessage& command) noexcept { send(command); }
    // The common close with a fixed 2-second first wait.
    bool close(bool wait = false) noexcept { return DetachedWindowProxy::close(wait, 2.0); }
};

// ---- the main window's hub ---------------------------------------------------------------------

// Lives beside the PlayerApplication on the main thread. Where the main window calls it:
//  - the "Settings" button (input handler 20): open_visualizer_settings();
//  - frame step 2, the drains, right after LiveGrandStaffHub::process_staff_window_events():
//    process_visualizer_settings_events();
//  - drawing the "Settings" button: active while alive();
//  - shutdown step 1, after the Track Inspector and before the Live Grand Staff: shutdown().
class VisualizerSettingsHub {
public:
    // `staff` opens and docks the detached staff on Pop Out; both hubs share `queues`.
    VisualizerSettingsHub(PlayerApplication& player, WindowEventQueues& queues, LiveGrandStaffHub& staff);
    ~VisualizerSettingsHub();
    VisualizerSettingsHub(const VisualizerSettingsHub&) = delete;
    VisualizerSettingsHub& operator=(const VisualizerSettingsHub&) = delete;

    // The main window's current values ("staff_detached" while a detached staff proxy is held).
    VisualizerSettingsState visualizer_settings_state() const;

    void open_visualizer_settings();
    void process_visualizer_settings_events();

    // A proxy is held and its child runs.
    bool alive();
    bool exists() const { return settings_window_ != nullptr; }
    // Closes a held window with waiting and forgets it (shutdown).
    void shutdown() noexcept;

    VisualizerSettingsWindow* settings_window() { return settings_window_.get(); }
    const std::optional<VisualizerSettingsState>& last_settings_state() const { return last_settings_state_; }

private:
    void forget_window() noexcept;
    void apply_event(const WindowEvent& event);
    void apply_set(const WindowMessage& message);

    PlayerApplication& player_;
    WindowEventQueues& queues_;
    LiveGrandStaffHub& staff_;
    std::unique_ptr<VisualizerSettingsWindow> settings_window_;
    std::optional<VisualizerSettingsState> last_settings_state_;
};

}  // namespace arvolin
