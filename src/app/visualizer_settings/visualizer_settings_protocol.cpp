/*
 * Builds the state, set, popout and closed messages, taking kind names from SETTINGS_MESSAGES and
 * field keys from settings_field, so that senders and readers share one spelling.
 */
#include "app/visualizer_settings/visualizer_settings_protocol.h"

#include <utility>

namespace arvolin {

WindowMessage settings_state_command(MessageMap state) {
    return WindowMessage(SETTINGS_MESSAGES.name(SettingsMessage::state), {{settings_field::STATE, std::move(state)}});
}

// Key and value travel as two separate fields, so one event carries one setting.
WindowMessage settings_set_event(std::string key, MessageValue value) {
    return WindowMessage(SETTINGS_MESSAGES.name(SettingsMessage::set),
                         {{settings_field::KEY, std::move(key)}, {settings_field::VALUE, std::move(value)}});
}

WindowMessage settings_popout_event(bool staff_detached) {
    return WindowMessage(SETTINGS_MESSAGES.name(SettingsMessage::popout), {{settings_field::STAFF_DETACHED, staff_detached}});
}

WindowMessage settings_closed_event() { return WindowMessage(SETTINGS_MESSAGES.name(SettingsMessage::closed)); }

}  // namespace arvolin
