// The dialog child: one Tk dialog over a hidden topmost root window, then exit.
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
// Before Tk, whose X headers define Bool.
#include "engine/json_document.h"
#include <tcl.h>
#include <tk.h>

#include "app/dialogs/dialogs.h"
#include "app/dialogs/dialogs_protocol.h"
#include "app/dialogs/dialogs_tk.h"
#include "app/dialogs/tcl_file_names.h"
#include "engine/text.h"

namespace arvolin {

namespace {

// 1048576 bytes, tested while the request is still being read.
constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;
// The message in on_display_timeout spells this number out, so the two must change together.
constexpr unsigned DISPLAY_START_SECONDS = 10;

// The number dialog. Every value reaches it as an argument, never as script text.
constexpr const char* WHOLE_NUMBER_SCRIPT = R"tcl(
proc ::arvolin_ask_whole_number {title prompt initial minimum maximum} {
    set w .arvolinnumber
    toplevel $w
    wm withdraw $w
    wm title $w $title
    wm resizable $w 0 0
    catch {wm attributes $w -topmost 1}
    wm protocol $w WM_DELETE_WINDOW {set ::arvolin_number_action cancel}
    label $w.prompt -text $prompt -justify left -anchor w
    entry $w.entry -width 24
    $w.entry insert 0 $initial
    $w.entry selection range 0 end
    $w.entry icursor end
    frame $w.buttons
    button $w.buttons.ok -text OK -width 10 -default active -command {set ::arvolin_number_action ok}
    button $w.buttons.cancel -text Cancel -width 10 -command {set ::arvolin_number_action cancel}
    pack $w.prompt -side top -fill x -padx 10 -pady 8
    pack $w.entry -side top -fill x -padx 10
    pack $w.buttons.ok $w.buttons.cancel -side left -padx 6 -pady 8
    pack $w.buttons -side top
    bind $w <Return> {set ::arvolin_number_action ok}
    bind $w <KP_Enter> {set ::arvolin_number_action ok}
    bind $w <Escape> {set ::arvolin_number_action cancel}
    ::tk::PlaceWindow $w
    wm deiconify $w
    raise $w
    focus $w.entry
    while 1 {
        set ::arvolin_number_action {}
        vwait ::arvolin_number_action
        if {$::arvolin_number_action ne "ok"} {
            destroy $w
            return {}
        }
        set value [::arvolin_whole_number [$w.entry get] $minimum $maximum]
        if {$value ne ""} {
            destroy $w
            return [list $value]
        }
        tk_messageBox -parent $w -icon warning -type ok -title "Invalid number" \
            -message "Enter a whole number from $minimum to $maximum."
        $w.entry selection range 0 end
        focus $w.entry
    }
}
)tcl";

// The catch lets start-up go on where the topmost attribute is refused. The update handles pending
// window events while the start-up alarm is still running.
constexpr const char* HIDDEN_ROOT_SCRIPT = "wm withdraw .\ncatch {wm attributes . -topmost 1}\nupdate\n";

// Ends the process without running any destructors, so Tcl objects still held by the callers are
// left to the system.
[[noreturn]] void finish(int code, const nlohmann::json& answer) {
    if (!answer.is_null()) {
        // A path's bytes that are no UTF-8 travel as their surrogate escapes.
        const std::string text = dump_json_text(answer) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    // std::_Exit need not flush stdio, so an answer still in the buffer could be lost without
    // this.
    std::fflush(stdout);
    std::fflush(stderr);
    // Skip Tk's teardown: the answer is out, nothing else may change the exit code.
    std::_Exit(code);
}

// Since this never returns, code after a failed check can rely on that check, as text_field does
// when it uses the found entry.
[[noreturn]] void fail(const std::string& message) {
    finish(DIALOG_EXIT_FAILED, nlohmann::json{{dialog_field::ERROR, message}});
}

// Runs as a signal handler, where stdio and allocation are not allowed. The answer is therefore a
// ready-made JSON line sent with write, followed by _exit.
void on_display_timeout(int) {
    static const char message[] =
        "{\"error\":\"could not open a window on the display within 10 seconds\"}\n";
    // The size less one leaves out the terminating zero byte.
    [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, message, sizeof message - 1);
    ::_exit(DIALOG_EXIT_FAILED);
}

// Reads until end of input, so whoever sends the request must close its end before the dialog can
// appear.
std::string read_request_text() {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is simply repeated.
            if (errno == EINTR) continue;
            fail(std::string("could not read the dialog request: ") + std::strerror(errno));
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each chunk, so the text passes the limit by at most one 8192-byte buffer
        // before the child gives up.
        if (text.size() > MAX_REQUEST_BYTES) fail("the dialog request is too large");
    }
    return text;
}

// An absent optional key gives empty text, but a key that is present must hold a string even when
// it is optional.
std::string text_field(const nlohmann::json& request, const char* key, bool required = true) {
    const auto found = request.find(key);
    if (found == request.end()) {
        if (required) fail(std::string("the dialog request lacks \"") + key + "\"");
        return {};
    }
    if (!found->is_string()) fail(std::string("the dialog request's \"") + key + "\" is not a text");
    return found->get<std::string>();
}

// Takes JSON integers only: 5.0 and "5" are refused, not converted.
int integer_field(const nlohmann::json& request, const char* key) {
    const auto found = request.find(key);
    if (found == request.end() || !found->is_number_integer()) {
        fail(std::string("the dialog request's \"") + key + "\" is not a whole number");
    }
    const long long value = found->get<long long>();
    if (value < -2147483647LL || value > 2147483647LL) {
        fail(std::string("the dialog request's \"") + key + "\" is out of range");
    }
    return static_cast<int>(value);
}

// Holds one reference to each added object until it is destroyed. New Tcl objects start with a
// count of zero, and the words of a command must stay referenced while Tcl_EvalObjv runs.
class TclObjects {
public:
    ~TclObjects() {
        for (Tcl_Obj* object : objects_) Tcl_DecrRefCount(object);
    }
    Tcl_Obj* add(Tcl_Obj* object) {
        Tcl_IncrRefCount(object);
        objects_.push_back(object);
        return object;
    }
    Tcl_Obj* text(const std::string& value) { return add(Tcl_NewStringObj(value.data(), static_cast<int>(value.size()))); }
    std::vector<Tcl_Obj*>& all() { return objects_; }

private:
    std::vector<Tcl_Obj*> objects_;
};

// Returns an object with no reference yet; the list it is appended to takes one. Command words go
// through TclObjects::text instead, which holds its own.
Tcl_Obj* string_object(const std::string& value) {
    return Tcl_NewStringObj(value.data(), static_cast<int>(value.size()));
}

struct TkFilter {
    std::string label;
    std::vector<std::string> patterns;
};

// [[label, "*.a *.b"], ...], checked before Tk starts.
std::vector<TkFilter> read_filetypes(const nlohmann::json& request) {
    std::vector<TkFilter> filters;
    // An absent key is allowed and gives no filters, and the caller then leaves out the -filetypes
    // option.
    const auto found = request.find(dialog_field::FILETYPES);
    if (found == request.end()) return filters;
    if (!found->is_array()) fail("the dialog request's \"filetypes\" is not a list");
    for (const nlohmann::json& entry : *found) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) {
            fail("the dialog request's \"filetypes\" holds an entry that is not [label, patterns]");
        }
        TkFilter filter{entry[0].get<std::string>(), {}};
        // Splits "*.mid *.midi" into two patterns, since Tk takes them as a list.
        filter.patterns = ascii_words(entry[1].get_ref<const std::string&>(), LINE_BLANKS);
        filters.push_back(std::move(filter));
    }
    return filters;
}

// Tk's {{label {*.a *.b}} ...}.
Tcl_Obj* filetypes_object(const std::vector<TkFilter>& filters) {
    // Built from list objects, not script text, so blanks or braces in a label need no quoting.
    // The finished list has no reference yet; the caller's TclObjects takes it.
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    for (const TkFilter& filter : filters) {
        Tcl_Obj* patterns = Tcl_NewListObj(0, nullptr);
        for (const std::string& pattern : filter.patterns) {
            Tcl_ListObjAppendElement(nullptr, patterns, string_object(pattern));
        }
        Tcl_Obj* pair = Tcl_NewListObj(0, nullptr);
        Tcl_ListObjAppendElement(nullptr, pair, string_object(filter.label));
        Tcl_ListObjAppendElement(nullptr, pair, patterns);
        Tcl_ListObjAppendElement(nullptr, list, pair);
    }
    return list;
}

// Tcl command: arvolin_whole_number text minimum maximum -> the number, or "" when unusable.
int whole_number_command(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    // The count includes the command name itself, so three arguments make four.
    if (objc != 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "text minimum maximum");
        return TCL_ERROR;
    }
    int minimum = 0;
    int maximum = 0;
    if (Tcl_GetIntFromObj(interp, objv[2], &minimum) != TCL_OK || Tcl_GetIntFromObj(interp, objv[3], &maximum) != TCL_OK) {
        return TCL_ERROR;
    }
    // The same parser checks the final answer in dialog_child_main, so the dialog cannot accept a
    // number that is refused afterwards.
    const std::optional<int> value = parse_whole_number(Tcl_GetString(objv[1]), minimum, maximum);
    // An empty result makes the script warn and ask again, while a typed 0 within the bounds comes
    // back as "0" and is accepted.
    Tcl_SetObjResult(interp, value ? Tcl_NewIntObj(*value) : Tcl_NewStringObj("", 0));
    return TCL_OK;
}

// Copies the text, because the interpreter's result changes with the next command.
std::string result_text(Tcl_Interp* interp) { return Tcl_GetStringResult(interp); }

// Each element is passed as one finished word with no substitution, so a title such as "[exit]"
// stays plain text. The returned object is the interpreter's own result: read it before evaluating
// anything else.
Tcl_Obj* evaluate(Tcl_Interp* interp, std::vector<Tcl_Obj*>& words, const char* what) {
    if (Tcl_EvalObjv(interp, static_cast<int>(words.size()), words.data(), TCL_EVAL_GLOBAL) != TCL_OK) {
        fail(std::string(what) + ": " + result_text(interp));
    }
    return Tcl_GetObjResult(interp);
}

std::vector<std::string> list_elements(Tcl_Interp* interp, Tcl_Obj* list) {
    int count = 0;
    // The array belongs to the list object, so its texts are copied out and the array is not freed
    // here.
    Tcl_Obj** elements = nullptr;
    if (Tcl_ListObjGetElements(interp, list, &count, &elements) != TCL_OK) {
        fail("the file dialog gave an unreadable list: " + result_text(interp));
    }
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.emplace_back(Tcl_GetString(elements[i]));
    return texts;
}

Tcl_Interp* start_tk(const char* argv0) {
    // Tcl wants this call before any other of its functions.
    Tcl_FindExecutable(argv0);
    use_byte_exact_file_names();
    Tcl_Interp* interp = Tcl_CreateInterp();
    if (interp == nullptr) fail("Tk could not start: no interpreter");
    if (Tcl_Init(interp) != TCL_OK) fail("Tk could not start: " + result_text(interp));

    // Connecting to an unreachable display can block for minutes; give up well before that.
    struct sigaction action {};
    // Installed before the alarm is set, because the default action of SIGALRM would kill the
    // child with no answer written.
    action.sa_handler = on_display_timeout;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(DISPLAY_START_SECONDS);
    if (Tk_Init(interp) != TCL_OK) fail("could not open a window: " + result_text(interp));
    if (Tcl_EvalEx(interp, HIDDEN_ROOT_SCRIPT, -1, TCL_EVAL_GLOBAL) != TCL_OK) {
        fail("could not prepare the dialog window: " + result_text(interp));
    }
    // Stops the clock once the root window is ready, so the user can take any time over the dialog
    // itself.
    alarm(0);
    return interp;
}

}  // namespace

// Reads and checks the fields of the request before starting Tk, so a malformed one fails without
// touching the display. Each path ends in finish or fail, so control does not come back to the
// caller.
int dialog_child_main(int /*argc*/, char** argv) {
#ifdef __linux__
    // A dialog must not outlive the player that asked for it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif

    const std::string text = read_request_text();
    // Text that does not parse becomes null, which the object check below turns into a failure
    // answer.
    const nlohmann::json request = parse_json_document<nlohmann::json>(text).value_or(nullptr);
    if (!request.is_object()) fail("the dialog request is not a JSON object");
    const std::string kind_name = text_field(request, dialog_field::DIALOG);
    const DialogKind kind = DIALOG_KINDS.kind(kind_name);
    const std::string title = text_field(request, dialog_field::TITLE);

    if (kind == DialogKind::open_file || kind == DialogKind::open_files || kind == DialogKind::save_file) {
        // Optional, and read for all three file dialogs, though only the save dialog passes it on.
        const std::string default_extension = text_field(request, dialog_field::DEFAULT_EXTENSION, false);
        const std::vector<TkFilter> filters = read_filetypes(request);
        Tcl_Interp* interp = start_tk(argv[0]);
        TclObjects words;
        words.text(kind == DialogKind::save_file ? "tk_getSaveFile" : "tk_getOpenFile");
        words.text("-parent");
        words.text(".");
        words.text("-title");
        words.text(title);
        if (!filters.empty()) {
            words.text("-filetypes");
            words.add(filetypes_object(filters));
        }
        if (kind == DialogKind::open_files) {
            words.text("-multiple");
            words.text("1");
        }
        if (kind == DialogKind::save_file && !default_extension.empty()) {
            words.text("-defaultextension");
            words.text(default_extension);
        }
        Tcl_Obj* chosen = evaluate(interp, words.all(), "the file dialog failed");
        std::vector<std::string> paths;
        // With -multiple Tk returns a list, otherwise the bare path. Reading a bare "/music/my
        // song.mid" as a list would split it at the blank.
        if (kind == DialogKind::open_files) {
            for (const std::string& path : list_elements(interp, chosen)) paths.push_back(file_name_bytes(path));
        } else if (const std::string path = Tcl_GetString(chosen); !path.empty()) {
            paths.push_back(file_name_bytes(path));
        }
        // This evaluation replaces the interpreter's result that chosen points to, so the paths
        // have to be copied out before it.
        Tcl_EvalEx(interp, "destroy .", -1, TCL_EVAL_GLOBAL);
        // Tk reports a cancelled file dialog as an empty result, which leaves no paths here.
        if (paths.empty()) finish(DIALOG_EXIT_CANCELLED, nlohmann::json{{dialog_field::CANCELLED, true}});
        // A single file also goes out as a list, with one element.
        finish(DIALOG_EXIT_CHOSEN, nlohmann::json{{dialog_field::PATHS, paths}});
    }

    if (kind == DialogKind::whole_number) {
        const std::string prompt = text_field(request, dialog_field::PROMPT);
        const int initial = integer_field(request, dialog_field::INITIAL);
        const int minimum = integer_field(request, dialog_field::MINIMUM);
        const int maximum = integer_field(request, dialog_field::MAXIMUM);
        // With reversed bounds no number could pass, and the user could only cancel.
        if (minimum > maximum) fail("the dialog request's bounds are reversed");
        Tcl_Interp* interp = start_tk(argv[0]);
        // The script calls this command each time OK is chosen, so it must exist before the dialog
        // runs.
        Tcl_CreateObjCommand(interp, "::arvolin_whole_number", whole_number_command, nullptr, nullptr);
        // Only defines the procedure; the dialog appears when the words below are evaluated.
        if (Tcl_EvalEx(interp, WHOLE_NUMBER_SCRIPT, -1, TCL_EVAL_GLOBAL) != TCL_OK) {
            fail("could not prepare the number dialog: " + result_text(interp));
        }
        TclObjects words;
        words.text("::arvolin_ask_whole_number");
        words.text(title);
        words.text(prompt);
        // The initial value is not compared with the bounds here. It only fills the entry, and
        // goes through the same check as typed text when OK is chosen.
        words.text(std::to_string(initial));
        words.text(std::to_string(minimum));
        words.text(std::to_string(maximum));
        // The script returns an empty list for cancel and a one-element list for a number, so a
        // valid 0 is not mistaken for a cancelled dialog.
        const std::vector<std::string> answer =
            list_elements(interp, evaluate(interp, words.all(), "the number dialog failed"));
        Tcl_EvalEx(interp, "destroy .", -1, TCL_EVAL_GLOBAL);
        if (answer.empty()) finish(DIALOG_EXIT_CANCELLED, nlohmann::json{{dialog_field::CANCELLED, true}});
        // Turns the text back into an int and holds it to the bounds once more before it is
        // reported.
        const std::optional<int> value = parse_whole_number(answer.front(), minimum, maximum);
        if (!value) fail("the number dialog gave an unusable answer");
        finish(DIALOG_EXIT_CHOSEN, nlohmann::json{{dialog_field::VALUE, *value}});
    }

    // Reached when the kind matches none of the branches above, before any Tk start-up.
    fail("unknown dialog kind \"" + kind_name + "\"");
}

}  // namespace arvolin
