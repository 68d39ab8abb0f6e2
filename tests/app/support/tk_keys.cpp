/*
 * Lets a test find and drive the Tk window of another process. A Tcl script run by wish asks the
 * other Tk interpreters about the toplevel with a given title, and xdotool moves the X focus and
 * presses real keys. Both sending functions go through wait_for_keys first, which polls until the
 * X server and Tk agree that the window has the focus. Typing adds a loop that reads the entry
 * back and types again. Nothing is kept between calls.
 */
#include "app/support/tk_keys.h"

#include <iterator>
#include <optional>
#include <sstream>

#include "process/captured_process.h"
#include "support/eventually.h"

namespace arvolin::testing {

using namespace std::chrono_literals;

// The script walks each interpreter's widgets breadth first, as a toplevel may sit below another
// widget, and skips interpreters that do not answer. The first one showing the title gives up to
// five fields: shown, widget, entry, whole, text.
TkFocus tk_focus(const std::string& title) {
    // The title reaches the other interpreter as a list element, never as script text.
    const std::string script = R"tcl(
wm withdraw .
set ask {{title} {
    set windows [winfo children .]
    while {[llength $windows]} {
        set windows [lassign $windows w]
        lappend windows {*}[winfo children $w]
        if {[winfo toplevel $w] ne $w || [wm title $w] ne $title} continue
        set f [focus]
        if {$f eq "" || [winfo toplevel $f] ne $w} { return [list 1 {} 0 0 {}] }
        if {[winfo class $f] ni {Entry TEntry}} { return [list 1 $f 0 0 {}] }
        set text [$f get]
        set whole [expr {$text eq "" || ([$f selection present] && [$f index sel.first] == 0
                                         && [$f index sel.last] == [$f index end])}]
        return [list 1 $f 1 $whole $text]
    }
    return [list 0]
}}
set title [lindex $argv 0]
foreach app [winfo interps] {
    if {$app eq [tk appname]} continue
    if {[catch {send $app [list apply $ask $title]} answer]} continue
    if {[lindex $answer 0]} {
        puts [join [lrange $answer 0 3] \n]
        puts -nonewline [lindex $answer 4]
        exit
    }
}
puts 0
exit
)tcl";
    // The "--" makes wish pass the title on in argv even when it looks like an option.
    const CapturedProcess asked = run_captured_process("/usr/bin/wish", {"--", title}, script, 20s);
    std::istringstream lines(asked.standard_output);
    TkFocus focus;
    std::string shown, entry, whole;
    std::getline(lines, shown);
    focus.shown = shown == "1";
    // A reply of "0", or no reply at all, leaves every other field at its default.
    if (!focus.shown) return focus;
    std::getline(lines, focus.widget);
    std::getline(lines, entry);
    std::getline(lines, whole);
    focus.entry = entry == "1";
    focus.replaced_by_typing = whole == "1";
    // The text comes last and without a closing newline, so the rest of the stream is taken as it
    // stands, line breaks included.
    focus.text.assign(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>());
    return focus;
}

namespace {

// Asks for the focus and then reads it back. The ids are compared as text, so `window` must be
// written as xdotool prints it.
bool has_server_focus(const std::string& window) {
    run_captured_process("/usr/bin/xdotool", {"windowfocus", "--sync", window}, "", 20s);
    std::istringstream focused(
        run_captured_process("/usr/bin/xdotool", {"getwindowfocus"}, "", 20s).standard_output);
    std::string id;
    focused >> id;
    return id == window;
}

// The focus once Tk takes keys in `window` (in an entry, when `entry`).
std::optional<TkFocus> wait_for_keys(const std::string& window, const std::string& title, bool entry,
                                     std::string& problem) {
    TkFocus seen;
    const bool ready = eventually(
        [&] {
            if (!has_server_focus(window)) return false;
            seen = tk_focus(title);
            return !seen.widget.empty() && (seen.entry || !entry);
        },
        PATIENCE, 20ms);
    if (ready) return seen;
    problem = "\"" + title + "\" never had the keys " + (entry ? "in an entry" : "in a widget") +
              (seen.shown ? " (Tk's focus: \"" + seen.widget + "\")" : " (Tk shows no such window)");
    return std::nullopt;
}

}  // namespace

bool type_into_tk_entry(const std::string& window, const std::string& title, const std::string& text,
                        std::string& problem) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::optional<TkFocus> before = wait_for_keys(window, title, true, problem);
        if (!before) return false;
        if (!before->replaced_by_typing) {
            // Select it all (Tk's entry binding), so that the typing replaces it.
            run_captured_process("/usr/bin/xdotool", {"key", "ctrl+slash"}, "", 20s);
            // Without the selection the typing would add to the old text, so the round starts over
            // with the focus.
            if (!eventually([&] { return tk_focus(title).replaced_by_typing; }, 10s, 20ms)) {
                continue;
            }
        }
        run_captured_process("/usr/bin/xdotool", {"type", "--delay", "5", text}, "", 20s);
        // Tk reads the keys in order: once the text stands there, everything typed has arrived.
        TkFocus after;
        // If "b" of "abc" is lost, the entry stays at "ac", the wait runs out and the next round
        // replaces it.
        if (eventually(
                [&] {
                    after = tk_focus(title);
                    return after.text == text;
                },
                10s, 20ms)) {
            return true;
        }
        problem = "\"" + title + "\" holds \"" + after.text + "\" after \"" + text + "\" was typed";
    }
    return false;
}

bool send_tk_key(const std::string& window, const std::string& title, const std::string& key, std::string& problem) {
    if (!wait_for_keys(window, title, false, problem)) return false;
    // Nothing is read back here: true means the key was sent, not that it had an effect.
    run_captured_process("/usr/bin/xdotool", {"key", key}, "", 20s);
    return true;
}

}  // namespace arvolin::testing
