// The messages between the main window and the Visualizer Settings window.
//
// Commands (main window -> window):
//   "state"   state: the main window's view settings, every key present; the window merges each
//             key given into its copy (also the start-up data, the first command)
//   "focus"   the window is raised
//   "close"   the window ends after the current batch of commands
// Events (window -> main window), fields with their defaults when absent:
//   "set"     key: a setting's name (""), value: its new value as the window computed it (none)
//   "popout"  staff_detached: whether the button read "Dock" when pressed (false)
//   "closed"  always the window's last message
// Test hook (only while the window's test hooks are on): "test_report" answers "test_report" with
// state: the window's copy.
// Readers ignore kinds they do not know.
#pragma once

#include <string>

#include "app/windows/message_kinds.h"
#include "app/windows/window_message.h"

namespace arvolin {

enum class SettingsMessage { state, focus, close, set, popout, closed, unknown };
inline constexpr MessageKinds<SettingsMessage> SETTINGS_MESSAGES{{{
    {SettingsMessage::state, "state"},
    {SettingsMessage::focus, FOCUS_MESSAGE},
    {SettingsMessage::close, CLOSE_MESSAGE},
    {SettingsMessage::set, "set"},
    {SettingsMessage::popout, "popout"},
    {SettingsMessage::closed, CLOSED_MESSAGE},
}}};

namespace settings_field {
inline constexpr const char* STATE = "state";
inline constexpr const char* KEY = "key";
inline constexpr const char* VALUE = "value";
inline constexpr const char* STAFF_DETACHED = "staff_detached";
}  // namespace settings_field

// The messages as their senders put them; `state` is the settings as one record.
WindowMessage settings_state_command(MessageMap state);
WindowMessage settings_set_event(std::string key, MessageValue value);
WindowMessage settings_popout_event(bool staff_detached);
WindowMessage settings_closed_event();

}  // namespace arvolin
