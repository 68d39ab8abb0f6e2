// Real keys for the Tk dialogs under X. Tk drops keys that reach a toplevel before it has given
// its focus to a widget, or that arrive while another window has the focus; so a key goes out only
// once the server has the focus on the dialog and Tk itself (asked through its own `send`) reports
// it on one of the dialog's widgets, and typed text is read back from the entry.
#pragma once

#include <string>

namespace arvolin::testing {

// What Tk reports of its toplevel titled `title`: whether it is shown, which of its widgets gets
// the keys (none while the toplevel lacks the focus or has not given it to a widget yet) and, for
// an entry, its text.
struct TkFocus {
    bool shown = false;
    std::string widget;
    bool entry = false;
    std::string text;
    // The entry is empty or all of it is selected: typed text replaces what is there.
    bool replaced_by_typing = false;
};

TkFocus tk_focus(const std::string& title);

// Presses `key` (as xdotool names it) in `window`, whose title is `title`, once Tk takes keys
// there. False, with `problem` saying what was seen, when it never did within the patience.
bool send_tk_key(const std::string& window, const std::string& title, const std::string& key, std::string& problem);

// Types `text` into the entry of `window` that has the keys, so that the entry then holds
// exactly `text`: what stood there is selected first, and the typing is done again when keys
// were lost. False, with `problem` saying what was seen, when that did not come about.
bool type_into_tk_entry(const std::string& window, const std::string& title, const std::string& text,
                        std::string& problem);

}  // namespace arvolin::testing
