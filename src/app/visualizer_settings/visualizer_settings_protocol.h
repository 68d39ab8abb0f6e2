// The messages between the main window and the Visualizer Settings window. The window only asks;
// the main window answers with its whole state whenever it differs, so the window's copy follows
// the main window's. Readers ignore kinds they do not know.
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
