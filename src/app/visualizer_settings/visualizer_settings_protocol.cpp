#include "app/visualizer_settings/visualizer_settings_protocol.h"

#include <utility>

namespace arvolin {

WindowMessage settings_state_command(MessageMap state) {
    return WindowMessage(settings_message::STATE, {{settings_field::STATE, std::move(state)}});
}

WindowMessage settings_set_event(std::string key, MessageValue value) {
    return WindowMessage(settings_message::SET,
                         {{settings_field::KEY, std::move(key)}, {settings_field::VALUE, std::move(value)}});
}

WindowMessage settings_popout_event(bool staff_detached) {
    return WindowMessage(settings_message::POPOUT, {{settings_field::STAFF_DETACHED, staff_detached}});
}

WindowMessage settings_closed_event() { return WindowMessage(settings_message::CLOSED); }

}  // namespace arvolin
