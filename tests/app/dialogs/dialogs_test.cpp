// Native dialogs: the choosers, the dialog child protocol (driven by stand-in children), the
// AppleScript path (driven by a stand-in osascript), and real Tk dialogs under X answered by xdotool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/midi_writer.h"
#include "app/support/display_lock.h"
#include "app/support/tk_keys.h"
#include <nlohmann/json.hpp>

#include "app/dialogs/dialogs.h"
#include "app/dialogs/dialogs_osascript.h"
#include "app/dialogs/dialogs_tk.h"
#include "process/captured_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/installed.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child the
// environment as it stands at that moment, including a DISPLAY changed by a test.
extern char** environ;

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::read_text;

// Binary mode keeps the bytes exactly as given, and the stream closes on return, so a process
// started afterwards reads the complete file.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

using test::TempDir;

fs::path write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Message of the DialogError that `call` throws; fails the test when it throws nothing.
template <typename Call>
std::string dialog_error(Call call) {
    // Only DialogError is caught. Another exception type passes through and fails the test by
    // itself, so a test that reads the message has also checked the type.
    try {
        call();
    } catch (const DialogError& error) {
        return error.what();
    }
    // A non-fatal failure is needed because the function returns a value, and GoogleTest's fatal
    // assertions work only in functions returning void.
    ADD_FAILURE() << "no DialogError";
    return {};
}

// ---------------------------------------------------------------------------------------------
// Whole numbers and the player's choosers

TEST(ParseWholeNumber, AcceptsOnlyDecimalWholeNumbersWithinBounds) {
    struct Case {
        const char* text;
        std::optional<int> expected;
    };
    // Surrounding white space, a plus sign and leading zeros are accepted, while inner spaces,
    // fractions and hexadecimal are not. The last two cases separate length from size: twenty
    // nines overflow even 64 bits, but twenty-two digits that are mostly zeros are still just 42.
    const Case cases[] = {
        {"1", 1},          {"65535", 65535},     {" 512\n", 512},       {"+64", 64},
        {"007", 7},        {"0", std::nullopt},  {"65536", std::nullopt}, {"-5", std::nullopt},
        {"", std::nullopt}, {"  ", std::nullopt}, {"abc", std::nullopt},  {"12a", std::nullopt},
        {"1.5", std::nullopt}, {"0x10", std::nullopt}, {"1 2", std::nullopt}, {"+", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"0000000000000000000042", 42},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_whole_number(c.text, DIALOG_POLYPHONY_MIN, DIALOG_POLYPHONY_MAX), c.expected)
            << "text \"" << c.text << "\"";
    }
    // A minus sign is valid syntax, so "-5" fails in the table above only because of its bounds.
    EXPECT_EQ(parse_whole_number("-3", -5, 5), -3);
}

// One request as a chooser passed it on, kept so that a test can compare it after the call.
struct RecordedCall {
    std::string kind;
    std::string title;
    FileFilterList filetypes;
    std::string default_extension;
};

// Answers at once with fixed paths and notes each file request, which lets the choosers be tested
// without a window or a child process. The polyphony question is answered but not noted.
class RecordingDialogs : public DialogService {
public:
    std::string open_file_dialog(const std::string& title, const FileFilterList& filetypes) override {
        calls.push_back({"open", title, filetypes, ""});
        return "/music/one.sf2";
    }
    std::vector<std::string> open_files_dialog(const std::string& title, const FileFilterList& filetypes) override {
        calls.push_back({"open several", title, filetypes, ""});
        // Deliberately not in alphabetical order, so that a chooser that sorted its result would
        // be noticed.
        return {"/music/b.mid", "/music/a.mid"};
    }
    std::string save_file_dialog(const std::string& title, const FileFilterList& filetypes,
                                 const std::string& default_extension) override {
        calls.push_back({"save", title, filetypes, default_extension});
        return "/music/setup.json";
    }
    std::optional<int> choose_polyphony_value(int) override { return std::nullopt; }

    std::vector<RecordedCall> calls;
};

// Compares labels and patterns position by position; the same filters in another order count as
// different.
bool same_filters(const FileFilterList& a, const FileFilterList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].label != b[i].label || a[i].patterns != b[i].patterns) return false;
    }
    return true;
}

TEST(Choosers, AskTheirDialogWithTitleFiltersAndExtension) {
    RecordingDialogs dialogs;
    EXPECT_EQ(choose_config_save_file(dialogs), "/music/setup.json");
    EXPECT_EQ(choose_config_load_file(dialogs), "/music/one.sf2");
    EXPECT_THAT(choose_midi_files(dialogs), ElementsAre("/music/b.mid", "/music/a.mid"));
    EXPECT_EQ(choose_soundfont_file(dialogs), "/music/one.sf2");

    const FileFilterList config = {{"JSON configuration", "*.json"}, {"All files", "*.*"}};
    // In the order of the four calls above, since the recorder appends each request as it comes
    // in.
    const std::vector<RecordedCall> expected = {
        {"save", "Save Visualizer Configuration", config, ".json"},
        {"open", "Load Visualizer Configuration", config, ""},
        {"open several", "Select One or More MIDI Files", {{"MIDI files", "*.mid *.midi"}, {"All files", "*.*"}}, ""},
        {"open", "Select General SoundFont (.sf2)", {{"SoundFont", "*.sf2"}, {"All files", "*.*"}}, ""},
    };
    // Fatal on a mismatch, because the loop below indexes both lists by the expected length and
    // would run past a shorter one.
    ASSERT_EQ(dialogs.calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(dialogs.calls[i].kind, expected[i].kind) << i;
        EXPECT_EQ(dialogs.calls[i].title, expected[i].title) << i;
        EXPECT_TRUE(same_filters(dialogs.calls[i].filetypes, expected[i].filetypes)) << i;
        EXPECT_EQ(dialogs.calls[i].default_extension, expected[i].default_extension) << i;
    }
}

// A window that waits for another's dialogs (the main window for the manager's choosers) is told
// each time one returns, also when it fails, after the answer has been taken.
TEST(AfterDialogService, RunsItsStepAfterEveryDialog) {
    // Inherits the recording file dialogs but throws from the number dialog, so that one fixture
    // covers both the successful and the failing path.
    struct Failing : RecordingDialogs {
        std::optional<int> choose_polyphony_value(int) override { throw DialogError("no display"); }
    } inner;
    std::vector<std::size_t> calls_seen;
    // Notes how many requests the inner service has seen when the step runs. A step that ran
    // before its dialog would record 0 first instead of 1.
    AfterDialogService dialogs(inner, [&] { calls_seen.push_back(inner.calls.size()); });
    EXPECT_EQ(choose_config_load_file(dialogs), "/music/one.sf2");
    EXPECT_THAT(choose_midi_files(dialogs), ElementsAre("/music/b.mid", "/music/a.mid"));
    EXPECT_EQ(choose_config_save_file(dialogs), "/music/setup.json");
    EXPECT_THROW(dialogs.choose_polyphony_value(512), DialogError);
    // The last 3 belongs to the throwing call: it adds no record, so the count stays, but the step
    // must have run a fourth time.
    EXPECT_THAT(calls_seen, ElementsAre(1u, 2u, 3u, 3u));
}

TEST(PolyphonyTexts, MatchTheDialogs) {
    EXPECT_EQ(polyphony_dialog_title(), "FluidSynth Polyphony");
    // The whole prompt is compared, line breaks included. The range in its last line agrees with
    // the minimum and maximum that the number dialog sends in its request.
    EXPECT_EQ(polyphony_dialog_prompt(),
              "Maximum simultaneous FluidSynth voices.\nA layered SoundFont can use multiple voices per MIDI "
              "note.\n\nChoose a value from 1 to 65535:");
    EXPECT_EQ(polyphony_first_prompt_mac(), "Maximum simultaneous FluidSynth voices. Choose a value from 1 to 65535:");
    EXPECT_EQ(polyphony_retry_prompt_mac(), "Enter a whole number from 1 to 65535:");
}

// ---------------------------------------------------------------------------------------------
// The dialog child protocol, with stand-in children in place of our executable

class StandInChild : public ::testing::Test {
protected:
    // A child that stores its request and arguments, prints `answer` and exits with `code`.
    std::string child(const std::string& answer, int code) {
        // The answer goes into a file of its own and not into the script, so its quotes and
        // backslashes need no shell escaping. Calling this again replaces both the answer and the
        // script.
        write_file(dir_.path() / "answer", answer);
        return write_script(dir_.path() / "child.sh",
                            "dir=$(dirname \"$0\")\n"
                            "echo \"$@\" > \"$dir/arguments\"\n"
                            "cat > \"$dir/request.json\"\n"
                            "cat \"$dir/answer\"\n"
                            "exit " + std::to_string(code) + "\n")
            .string();
    }
    // For children that must misbehave in a way that a fixed answer and exit code cannot express.
    std::string script_child(const std::string& body) { return write_script(dir_.path() / "child.sh", body).string(); }
    // Holds the latest request only, since each run of the child overwrites the file. Tests
    // therefore check it before they open the next dialog, or check just the last one.
    nlohmann::json request() const { return nlohmann::json::parse(read_text(dir_.path() / "request.json")); }
    std::string arguments() const { return read_text(dir_.path() / "arguments"); }

    TempDir dir_;
};

TEST_F(StandInChild, FileDialogsSendTheirRequestAndReturnPathsInOrder) {
    TkDialogService dialogs(child(R"({"paths": ["/songs/c.mid", "/songs/a b.mid", "/songs/b.mid"]})", 0));
    EXPECT_THAT(choose_midi_files(dialogs), ElementsAre("/songs/c.mid", "/songs/a b.mid", "/songs/b.mid"));
    EXPECT_EQ(arguments(), "--arvolin-child dialog\n");
    // The chooser asks for "*.*" but the request carries "*". In Tk, as in other glob matching,
    // "*.*" would hide files without a dot in their name, so the service has to translate it.
    EXPECT_EQ(request(), nlohmann::json::parse(R"({"dialog": "open_files", "title": "Select One or More MIDI Files",
        "filetypes": [["MIDI files", "*.mid *.midi"], ["All files", "*"]]})"));

    EXPECT_EQ(choose_soundfont_file(dialogs), "/songs/c.mid");
    EXPECT_EQ(request()["dialog"], "open_file");

    EXPECT_EQ(choose_config_save_file(dialogs), "/songs/c.mid");
    EXPECT_EQ(request(), nlohmann::json::parse(R"({"dialog": "save_file", "title": "Save Visualizer Configuration",
        "filetypes": [["JSON configuration", "*.json"], ["All files", "*"]], "default_extension": ".json"})"));
}

TEST_F(StandInChild, UserTextsTravelIntactInTheRequest) {
    TkDialogService dialogs(child(R"({"paths": ["/x"]})", 0));
    // Contains characters that mean something to a shell, to Tcl and to JSON, along with non-ASCII
    // letters. Had the title been pasted into a command or script at some step, the comparison
    // below would fail.
    const std::string title = "Süß \"quoted\" [exec rm -rf /] $HOME {brace} \\ ;";
    EXPECT_EQ(dialogs.open_file_dialog(title, {{"Odd [label]", "*.a{b} *.c"}}), "/x");
    EXPECT_EQ(request()["title"], title);
    EXPECT_EQ(request()["filetypes"], nlohmann::json::parse(R"([["Odd [label]", "*.a{b} *.c"]])"));
}

// The service adds the title, prompt and bounds by itself; the caller supplies only the initial
// value, 512 here.
TEST_F(StandInChild, NumberDialogSendsBoundsAndReturnsTheValue) {
    TkDialogService dialogs(child(R"({"value": 2048})", 0));
    EXPECT_EQ(dialogs.choose_polyphony_value(512), 2048);
    EXPECT_EQ(request(), (nlohmann::json{{"dialog", "whole_number"},
                                         {"title", "FluidSynth Polyphony"},
                                         {"prompt", polyphony_dialog_prompt()},
                                         {"initial", 512},
                                         {"minimum", 1},
                                         {"maximum", 65535}}));
}

TEST_F(StandInChild, CancelGivesNothing) {
    // Cancelling takes both the cancel exit code and its JSON answer. The table in the next test
    // shows the code alone being reported as a failure.
    TkDialogService dialogs(child(R"({"cancelled": true})", DIALOG_EXIT_CANCELLED));
    EXPECT_EQ(choose_soundfont_file(dialogs), "");
    EXPECT_TRUE(choose_midi_files(dialogs).empty());
    EXPECT_EQ(choose_config_save_file(dialogs), "");
    // Each dialog reports a cancel as an absent choice in its own return type and does not throw.
    EXPECT_EQ(dialogs.choose_polyphony_value(512), std::nullopt);
}

TEST_F(StandInChild, FailuresAndBrokenAnswersAreDialogErrors) {
    struct Case {
        const char* what;
        std::string answer;
        int code;
        const char* message_part;
    };
    // Covers the two ways an answer can fail. With a non-zero exit the message comes from the
    // child's "error" text or, without one, from the exit status; with exit 0 the output must
    // still be JSON of the expected shape.
    const Case cases[] = {
        {"reported failure", R"({"error": "could not open a window: no display"})", 4, "could not open a window: no display"},
        {"failure without JSON", "not json", 4, "failed"},
        {"cancel code without its answer", "", 3, "exit status 3"},
        {"plain exit 1", "", 1, "exit status 1"},
        {"garbage on success", "<<garbage>>", 0, "unreadable"},
        {"no paths", R"({"value": 3})", 0, "unreadable"},
        {"paths not texts", R"({"paths": [1, 2]})", 0, "unreadable"},
        {"unknown exit code", "", 7, "exit status 7"},
    };
    // child() rewrites the same script for each case, so the service has to be created and used
    // within its own turn.
    for (const Case& c : cases) {
        TkDialogService dialogs(child(c.answer, c.code));
        EXPECT_THAT(dialog_error([&] { dialogs.open_file_dialog("t", {}); }), HasSubstr(c.message_part)) << c.what;
    }
    // A whole number beyond the limits gets a message of its own, while 2.5 or a missing value
    // counts as an unreadable answer. The service thus checks the range again and does not rely on
    // the child for it.
    const Case number_cases[] = {
        {"number out of range", R"({"value": 70000})", 0, "outside 1 to 65535"},
        {"number not whole", R"({"value": 2.5})", 0, "unreadable"},
        {"number missing", R"({"paths": []})", 0, "unreadable"},
    };
    for (const Case& c : number_cases) {
        TkDialogService dialogs(child(c.answer, c.code));
        EXPECT_THAT(dialog_error([&] { dialogs.choose_polyphony_value(512); }), HasSubstr(c.message_part)) << c.what;
    }
}

TEST_F(StandInChild, AChildThatDiesOrHangsIsAFailure) {
    // Takes in the whole request, writes to standard error and then kills its own shell with
    // signal 9. The message must name the signal and keep the "partial" text, which is the only
    // hint a dead child leaves.
    TkDialogService dying(script_child("cat > /dev/null\necho partial >&2\nkill -9 $$\n"));
    const std::string died = dialog_error([&] { dying.open_files_dialog("t", {}); });
    EXPECT_THAT(died, HasSubstr("ended unexpectedly"));
    EXPECT_THAT(died, HasSubstr("signal 9"));
    EXPECT_THAT(died, HasSubstr("partial"));

    // exec replaces the shell, so the process that the service started is the sleep itself and no
    // second process is left behind. Its 30 seconds are far beyond the 300 ms limit, which makes
    // the timeout certain.
    TkDialogService hanging(script_child("exec sleep 30\n"), 300ms);
    EXPECT_THAT(dialog_error([&] { hanging.open_file_dialog("t", {}); }), HasSubstr("did not answer in time"));

    // Here nothing can be started at all, which must read differently from a child that started
    // and then failed.
    TkDialogService missing((dir_.path() / "no-such-program").string());
    EXPECT_THAT(dialog_error([&] { missing.open_file_dialog("t", {}); }), HasSubstr("could not be started"));
    TkDialogService nameless("");
    EXPECT_THAT(dialog_error([&] { nameless.open_file_dialog("t", {}); }), HasSubstr("executable"));
}

// ---------------------------------------------------------------------------------------------
// The real dialog child: request checks and start-up failures need no display

// Runs the body with DISPLAY removed from the environment that children inherit.
template <typename Body>
void without_display(Body body) {
    const char* display = std::getenv("DISPLAY");
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // environment is changed.
    const std::optional<std::string> saved = display ? std::optional<std::string>(display) : std::nullopt;
    ::unsetenv("DISPLAY");
    body();
    // Nothing needs restoring when DISPLAY was not set before, as it is already absent.
    if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
}

// Both sides name the kinds through one table: each name reads back as its kind, and an empty or
// unknown name as none, which the child refuses.
TEST(DialogProtocol, EachKindReadsBackByItsNameAndNoOtherNameIsAKind) {
    // Walks the table itself, so a kind added to it later is covered without a change here. Both
    // directions are checked, since two entries sharing a name would still pass one of them.
    for (const auto& [kind, name] : DIALOG_KINDS.names) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(DIALOG_KINDS.kind(name), kind);
        EXPECT_EQ(DIALOG_KINDS.name(kind), name);
    }
    // Names must match exactly: a capital letter or a trailing space makes the kind unknown.
    for (const char* other : {"", "explode", "Open_File", "open_file "}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(DIALOG_KINDS.kind(other), DialogKind::unknown);
    }
}

TEST(DialogChild, RejectsBadRequestsWithAClearMessage) {
    struct Case {
        std::string request;
        const char* message_part;
    };
    // Each request is wrong in one respect, in the order of the checks: not JSON, missing fields,
    // unknown kinds, then fields of the wrong shape. The reversed bounds are well-formed numbers
    // and fail only when compared with each other.
    const Case cases[] = {
        {"garbage", "not a JSON object"},
        {R"({"title": "t"})", "lacks \"dialog\""},
        {R"({"dialog": "open_file"})", "lacks \"title\""},
        {R"({"dialog": "explode", "title": "t"})", "unknown dialog kind \"explode\""},
        {R"({"dialog": "", "title": "t"})", "unknown dialog kind \"\""},
        {R"({"dialog": "open_file", "title": "t", "filetypes": [["only label"]]})", "[label, patterns]"},
        {R"({"dialog": "open_file", "title": 5})", "not a text"},
        {R"({"dialog": "whole_number", "title": "t", "prompt": "p", "initial": 1, "minimum": 9, "maximum": 2})",
         "reversed"},
        {R"({"dialog": "whole_number", "title": "t", "prompt": "p", "initial": "1", "minimum": 1, "maximum": 2})",
         "\"initial\" is not a whole number"},
    };
    for (const Case& c : cases) {
        // Runs the real executable, with the request on its standard input just as the dialog
        // service sends it.
        const CapturedProcess child =
            run_captured_process(ARVOLIN_EXECUTABLE, {"--arvolin-child", "dialog"}, c.request, 20s);
        // Checked first because an exit status means something only for a child that ended by
        // itself, not for one that was killed or timed out.
        ASSERT_TRUE(child.exited) << c.request;
        EXPECT_EQ(child.exit_status, DIALOG_EXIT_FAILED) << c.request;
        // With exceptions turned off, broken output gives a discarded value. The next check then
        // fails and prints what the child wrote, where a parse exception would hide it.
        const nlohmann::json answer = nlohmann::json::parse(child.standard_output, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << child.standard_output;
        EXPECT_THAT(answer.value("error", ""), HasSubstr(c.message_part)) << c.request;
    }
}

TEST(DialogChild, WithoutADisplayEveryDialogFailsQuicklyAndClearly) {
    without_display([] {
        // Quickly: the child says so itself instead of running into the service's time limit
        // (which would say "did not answer in time").
        TkDialogService dialogs(ARVOLIN_EXECUTABLE, 60s);
        // The number dialog is tried as well as the file dialogs, so each must meet the missing
        // display with a message and none may wait for a window.
        EXPECT_THAT(dialog_error([&] { choose_soundfont_file(dialogs); }), HasSubstr("display"));
        EXPECT_THAT(dialog_error([&] { choose_midi_files(dialogs); }), HasSubstr("display"));
        EXPECT_THAT(dialog_error([&] { choose_config_save_file(dialogs); }), HasSubstr("display"));
        EXPECT_THAT(dialog_error([&] { dialogs.choose_polyphony_value(512); }), HasSubstr("display"));
    });
}

TEST(DialogChild, ADisplayThatNeverAnswersGivesUpWithinBoundedTime) {
    // A listener on an X display port that never accepts: the connection opens, no server reply
    // ever comes, and Xlib alone would wait for it indefinitely.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int display_number = -1;
    // Goes through the numbers until one port can be bound, as another process may hold some of
    // them. The loop stops at the first success and leaves that number in display_number.
    for (int n = 150; n < 250 && display_number < 0; ++n) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // An X server for display n listens on TCP port 6000 + n, so display 150 is port 6150.
        address.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) display_number = n;
    }
    ASSERT_GE(display_number, 0);
    // Listening is enough: the kernel completes connections into the backlog without an accept, so
    // the client connects and then waits for a reply.
    ASSERT_EQ(::listen(listener, 4), 0);

    const char* display = std::getenv("DISPLAY");
    const std::optional<std::string> saved = display ? std::optional<std::string>(display) : std::nullopt;
    ::setenv("DISPLAY", ("127.0.0.1:" + std::to_string(display_number)).c_str(), 1);
    // The service's own limit is far longer: the answer below is the child's bounded connect.
    TkDialogService dialogs(ARVOLIN_EXECUTABLE, 120s);
    // The message is stored and not compared at once, so that DISPLAY is restored and the socket
    // closed before the expectation is checked.
    const std::string message = dialog_error([&] { dialogs.open_file_dialog("t", {}); });
    if (saved) ::setenv("DISPLAY", saved->c_str(), 1); else ::unsetenv("DISPLAY");
    ::close(listener);
    // The exact text shows which limit ended the wait; the service's own timeout would say that
    // the child did not answer in time.
    EXPECT_EQ(message, "could not open a window on the display within 10 seconds");
}

TEST(DialogChild, ADisplayThatGoesAwayMidDialogIsAFailureNotACancel) {
    ARVOLIN_NEEDS_INSTALLED(testing::missing_installed({"/usr/bin/Xvfb", "/usr/bin/xdotool"}));
    // A private server of our own, so that killing it disturbs nobody. It picks a display number
    // no server holds and writes it to descriptor 3 once it takes connections: a number of our own
    // choosing may belong to a stale socket of an ended server on a shared machine.
    int ready[2];
    // The server writes its display number into this pipe and the test reads it from the other
    // end.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t server = -1;
    // posix_spawn wants pointers to modifiable characters, so the words are kept as strings and
    // argv points into them. The vector must not change once argv is built, or those pointers
    // would dangle.
    std::vector<std::string> words = {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    // Descriptor 3 is the one named after -displayfd above. The actions run in the order they were
    // added, so the read end is closed first and may itself have been number 3.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    const int spawned = posix_spawn(&server, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // Read one character at a time up to the line break, so "99" and a newline give display ":99".
    // The test's own write end was closed just before; otherwise the read would never report the
    // end of a server that failed to start.
    std::string number;
    char c = 0;
    while (spawned == 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;  // ends when the server does
    ::close(ready[0]);
    ASSERT_EQ(spawned, 0);
    // A server that closed the pipe without a number is collected here, because the failing
    // assertion below leaves the test at once.
    if (number.empty()) ::waitpid(server, nullptr, 0);
    ASSERT_FALSE(number.empty()) << "the private X server did not start";
    const std::string display = ":" + number;

    const char* previous = std::getenv("DISPLAY");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("DISPLAY", display.c_str(), 1);
    // Started only after DISPLAY points at the private server, since xdotool inherits it and must
    // look there. The process id is copied into the thread.
    std::thread killer([server] {
        // With --sync the search returns once the window is visible, so the server dies while the
        // dialog is open and not before it has appeared.
        run_captured_process("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Doomed dialog$"}, "",
                             arvolin::testing::PATIENCE);
        ::kill(server, SIGTERM);
    });
    // Twice the killer's own waiting time. Even if its search gives up, the server is stopped
    // before this limit, and the outcome stays a lost display and not a timeout.
    TkDialogService dialogs(ARVOLIN_EXECUTABLE, 2 * arvolin::testing::PATIENCE);
    const std::string message = dialog_error([&] { dialogs.open_file_dialog("Doomed dialog", {}); });
    // Joined before the server is collected: until waitpid takes it, its process id cannot be
    // given to another process, so neither kill can hit a stranger.
    killer.join();
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    if (saved) ::setenv("DISPLAY", saved->c_str(), 1); else ::unsetenv("DISPLAY");
    // The important part is that an error was thrown at all. Had the loss looked like a cancel,
    // dialog_error would have failed for want of an exception.
    EXPECT_THAT(message, HasSubstr("ended unexpectedly"));
}

// ---------------------------------------------------------------------------------------------
// The AppleScript path, with a stand-in for /usr/bin/osascript

class StandInOsascript : public ::testing::Test {
protected:
    // Each run N records its arguments in args.N (NUL-separated) and answers with out.N, err.N
    // and the exit code in code.N.
    void SetUp() override {
        // A count file numbers the runs, as each one is a separate process without memory.
        // Arguments end in NUL because the AppleScript text among them contains line breaks. A run
        // without prepared files prints nothing and exits with 0.
        osascript_ = write_script(dir_.path() / "osascript",
                                  "dir=$(dirname \"$0\")\n"
                                  "n=$(cat \"$dir/count\" 2>/dev/null || echo 0)\n"
                                  "n=$((n + 1))\n"
                                  "echo $n > \"$dir/count\"\n"
                                  "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$dir/args.$n\"\n"
                                  "[ -f \"$dir/out.$n\" ] && cat \"$dir/out.$n\"\n"
                                  "[ -f \"$dir/err.$n\" ] && cat \"$dir/err.$n\" >&2\n"
                                  "exit $(cat \"$dir/code.$n\" 2>/dev/null || echo 0)\n")
                         .string();
    }
    // Prepares a numbered run in advance; runs are counted from 1 over the whole test, across all
    // services that use this script.
    void answer(int run, const std::string& output, const std::string& error = "", int code = 0) {
        write_file(dir_.path() / ("out." + std::to_string(run)), output);
        write_file(dir_.path() / ("err." + std::to_string(run)), error);
        write_file(dir_.path() / ("code." + std::to_string(run)), std::to_string(code));
    }
    // Imitates how osascript reports the Cancel button: an error text ending in (-128) and exit
    // status 1.
    void cancel(int run) { answer(run, "", "0:81: execution error: User canceled. (-128)\n", 1); }
    std::vector<std::string> arguments(int run) const {
        const std::string text = read_text(dir_.path() / ("args." + std::to_string(run)));
        std::vector<std::string> words;
        std::size_t start = 0;
        // Each argument ends at its NUL, so an empty one between two NULs is kept. The bytes "-e",
        // NUL, "Save", NUL, NUL give three words, the last of them empty.
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
            words.push_back(text.substr(start, end - start));
        }
        return words;
    }
    int runs() const {
        // The script creates the file on its first run, so its absence means that osascript was
        // not started.
        return fs::exists(dir_.path() / "count") ? std::stoi(read_text(dir_.path() / "count")) : 0;
    }

    TempDir dir_;
    std::string osascript_;
};

TEST(MacFileExtensions, FollowTheFilters) {
    struct Case {
        FileFilterList filters;
        const char* expected;
    };
    // Extensions come out in lower case, without repeats and in the order of the filters. JSON
    // also brings its type identifier, and "*.arvolin-sheet.json" counts by its last part.
    // Patterns that are no plain "*.letters" are dropped, as is "*.*": beside other filters it
    // adds nothing, and alone it leaves no restriction.
    const Case cases[] = {
        {{{"MIDI files", "*.mid *.midi"}, {"All files", "*.*"}}, "mid\nmidi"},
        {{{"SoundFont", "*.sf2"}, {"All files", "*.*"}}, "sf2"},
        {{{"JSON configuration", "*.json"}, {"All files", "*.*"}}, "public.json\njson"},
        {{{"Sheet project", "*.arvolin-sheet.json"}, {"Score", "*.JSON"}}, "public.json\njson"},
        {{{"Pictures", "*.PNG *.png  *.Jpg"}, {"Any", "*"}}, "png\njpg"},
        {{{"Odd", "*.tar-gz *. *.a_b name.txt *.mxl"}}, "mxl"},
        {{{"All files", "*.*"}}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mac_file_extensions(c.filters), c.expected);
    }
}

TEST_F(StandInOsascript, OpenDialogsRunTheirScriptWithPromptAndTypes) {
    answer(1, "/Users/me/song.mid\n");
    // Several paths arrive separated by NUL, which lets names contain spaces. The array length is
    // used because a string built from the pointer alone would stop after "/a.mid"; the - 1 drops
    // only the terminator of the literal.
    const char several[] = "/a.mid\0/c d.mid\0/b.midi\0\n";
    answer(2, std::string(several, sizeof several - 1));
    OsascriptDialogService dialogs(osascript_);
    EXPECT_EQ(choose_soundfont_file(dialogs), "/Users/me/song.mid");
    EXPECT_THAT(arguments(1), ElementsAre("-e", std::string(MAC_OPEN_FILE), "Select General SoundFont (.sf2)", "sf2"));
    // Three paths are expected and no fourth: the line break that follows the last NUL must not
    // turn into a path.
    EXPECT_THAT(choose_midi_files(dialogs), ElementsAre("/a.mid", "/c d.mid", "/b.midi"));
    EXPECT_THAT(arguments(2),
                ElementsAre("-e", std::string(MAC_OPEN_FILES), "Select One or More MIDI Files", "mid\nmidi"));
    // Run 3 has no prepared answer; only the arguments matter here, with no extensions passed when
    // all files are allowed.
    dialogs.open_file_dialog("Anything", {{"All files", "*.*"}});
    EXPECT_THAT(arguments(3), ElementsAre("-e", std::string(MAC_OPEN_FILE), "Anything", ""));
    EXPECT_EQ(choose_config_load_file(dialogs), "");  // run 4 printed nothing
    EXPECT_THAT(arguments(4), ElementsAre("-e", std::string(MAC_OPEN_FILE), "Load Visualizer Configuration",
                                          "public.json\njson"));
}

TEST_F(StandInOsascript, ScriptsAreTheExactTexts) {
    EXPECT_EQ(MAC_SAVE_FILE,
              "on run argv\n"
              "    set selectedFile to choose file name with prompt (item 1 of argv) default name (item 2 of argv)\n"
              "    return POSIX path of selectedFile\n"
              "end run");
    // The last character is the n of "end run", so the script carries no trailing line break.
    EXPECT_EQ(MAC_ENTER_NUMBER.back(), 'n');
    EXPECT_THAT(std::string(MAC_ENTER_NUMBER),
                HasSubstr("display dialog (item 1 of argv) default answer (item 2 of argv) buttons {\"Cancel\", "
                          "\"OK\"} default button \"OK\"\n"));
    // The script ends each path with character 0, which is the format that the prepared answer for
    // several files imitates above.
    EXPECT_THAT(std::string(MAC_OPEN_FILES),
                HasSubstr("\n        set outputText to outputText & (POSIX path of selectedFile) & (ASCII character 0)\n"));
}

TEST_F(StandInOsascript, CancelGivesNothingAndOtherErrorsFail) {
    // The four runs are used up in order by the four choosers below. Run 3 has no error text, so
    // its message falls back to the exit status, and run 4 shows that a bare -128 counts as a
    // cancel even without parentheses.
    cancel(1);
    answer(2, "", "execution error: Something else (-1700)\n", 1);
    answer(3, "", "", 3);
    answer(4, "", "  -128 \n", 1);
    OsascriptDialogService dialogs(osascript_);
    EXPECT_EQ(choose_soundfont_file(dialogs), "");
    EXPECT_EQ(dialog_error([&] { choose_midi_files(dialogs); }), "macOS dialog failed: execution error: Something else (-1700)");
    EXPECT_EQ(dialog_error([&] { choose_config_save_file(dialogs); }), "macOS dialog failed: exit status 3");
    EXPECT_TRUE(choose_midi_files(dialogs).empty());

    // A program that cannot be started gives the same message prefix as a failing script, so
    // callers see one kind of error.
    OsascriptDialogService absent((dir_.path() / "no-osascript").string());
    EXPECT_THAT(dialog_error([&] { choose_soundfont_file(absent); }), HasSubstr("macOS dialog failed: "));
}

TEST_F(StandInOsascript, SaveAppendsTheDefaultExtensionUnlessPresent) {
    // The first name lacks the extension and gets it; the second has it in capitals and must stay
    // unchanged, because the comparison ignores case.
    answer(1, "/Users/me/setup\n");
    answer(2, "/Users/me/setup.JSON\n");
    cancel(3);
    answer(4, "/Users/me/plain\n");
    OsascriptDialogService dialogs(osascript_);
    EXPECT_EQ(choose_config_save_file(dialogs), "/Users/me/setup.json");
    // The suggested file name already carries the default extension, although the service would
    // also add it to a name typed without one.
    EXPECT_THAT(arguments(1), ElementsAre("-e", std::string(MAC_SAVE_FILE), "Save Visualizer Configuration", "Arvolin.json"));
    EXPECT_EQ(choose_config_save_file(dialogs), "/Users/me/setup.JSON");
    EXPECT_EQ(choose_config_save_file(dialogs), "");
    EXPECT_EQ(dialogs.save_file_dialog("Save", {}, ""), "/Users/me/plain");
    EXPECT_THAT(arguments(4), ElementsAre("-e", std::string(MAC_SAVE_FILE), "Save", "Arvolin"));
}

TEST_F(StandInOsascript, PolyphonyAsksAgainUntilAValidNumberOrCancel) {
    // A text, a number above the range and one below it are refused in turn, so the fourth run is
    // the first that can end the loop.
    answer(1, "lots\n");
    answer(2, "70000\n");
    answer(3, "0\n");
    answer(4, "300\n");
    OsascriptDialogService dialogs(osascript_);
    EXPECT_EQ(dialogs.choose_polyphony_value(256), 300);
    EXPECT_EQ(runs(), 4);
    EXPECT_THAT(arguments(1), ElementsAre("-e", std::string(MAC_ENTER_NUMBER), polyphony_first_prompt_mac(), "256"));
    // Each retry uses the shorter prompt and offers the original 256 again, not the refused entry.
    for (int run = 2; run <= 4; ++run) {
        EXPECT_THAT(arguments(run), ElementsAre("-e", std::string(MAC_ENTER_NUMBER), polyphony_retry_prompt_mac(), "256"));
    }
    // The run count goes on from the first call, so the second one starts at run 5. A refused
    // entry followed by Cancel must end the loop with no value.
    answer(5, "-3\n");
    cancel(6);
    EXPECT_EQ(dialogs.choose_polyphony_value(256), std::nullopt);
    EXPECT_EQ(runs(), 6);
}

// ---------------------------------------------------------------------------------------------
// Real Tk dialogs on the X display, answered by xdotool

using arvolin::testing::DisplayLock;

// Sends `steps` to the window named `title` once it appears: text to type, "key:<name>",
// "window:<title>" to switch to another window, or "gone:<title>" to wait until no window has
// that title (a message box holds a grab: keys sent before it is gone are lost).
class Answerer {
public:
    // Starts working at once on a thread of its own, because the dialog call in the test blocks
    // until someone answers. It therefore has to be created before that call. The strings are
    // moved into the thread, so it does not depend on the caller's copies.
    Answerer(std::string title, std::vector<std::string> steps)
        : thread_([title = std::move(title), steps = std::move(steps), this] { run(title, steps); }) {}
    ~Answerer() { join(); }
    void join() {
        // May be called repeatedly: a test joins before it reads the results, and the destructor
        // then finds nothing left to join.
        if (thread_.joinable()) thread_.join();
    }
    bool found_all() const { return found_all_; }
    // What the answerer last waited for in vain, when it did not get through the steps.
    const std::string& problem() const { return problem_; }

private:
    static std::string find_window(const std::string& title) {
        // --sync waits until a visible window matches. The title is used as a regular expression,
        // and the anchors keep it from matching a window whose title merely contains it.
        const CapturedProcess search = run_captured_process(
            "/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, "",
            arvolin::testing::PATIENCE);
        std::istringstream ids(search.standard_output);
        std::string id;
        // Takes the first id if several windows match; without output the id stays empty, which
        // run() reports as a window that did not appear.
        ids >> id;
        return id;
    }
    static bool wait_until_gone(const std::string& title) {
        return arvolin::testing::eventually(
            [&] {
                // Without --sync, which would wait for the window to appear. Here each search
                // looks once and eventually() repeats it.
                const CapturedProcess search = run_captured_process(
                    "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}, "", 20s);
                // Window ids are printed as numbers, so output without a digit means that no
                // window has the title any more.
                return search.standard_output.find_first_of("0123456789") == std::string::npos;
            },
            arvolin::testing::PATIENCE, 50ms);
    }
    // The title is taken by value because a "window:" step replaces it for the steps that follow.
    void run(std::string title, const std::vector<std::string>& steps) {
        std::string window = find_window(title);
        if (window.empty()) {
            problem_ = "no window \"" + title + "\" appeared";
            return;
        }
        for (const std::string& step : steps) {
            // rfind with position 0 tests for a prefix: "gone:Invalid number" matches, and
            // substr(5) leaves "Invalid number".
            if (step.rfind("gone:", 0) == 0) {
                if (!wait_until_gone(step.substr(5))) {
                    problem_ = "\"" + step.substr(5) + "\" stayed";
                    return;
                }
            } else if (step.rfind("window:", 0) == 0) {
                // Title and window change together, as the key and typing steps below use both to
                // address their target.
                title = step.substr(7);
                window = find_window(title);
                if (window.empty()) {
                    problem_ = "no window \"" + title + "\" appeared";
                    return;
                }
            } else if (step.rfind("key:", 0) == 0) {
                // "key:Return" sends Return. The helper receives problem_ to fill in, so a failed
                // step needs no text here.
                if (!testing::send_tk_key(window, title, step.substr(4), problem_)) return;
            } else if (!testing::type_into_tk_entry(window, title, step, problem_)) {
                return;
            }
        }
        // Reached only when no step returned early, so true means that the whole list was carried
        // out.
        found_all_ = true;
    }

    std::atomic<bool> found_all_ = false;
    std::string problem_;
    // Declared last on purpose: members are initialised in this order, so the flag and the text
    // exist before the thread that writes them starts.
    std::thread thread_;
};

class RealTkDialog : public ::testing::Test {
protected:
    void SetUp() override {
        ARVOLIN_NEEDS_INSTALLED(testing::missing_for_x({"/usr/bin/xdotool", "/usr/bin/wish"}));
        // Small files that the dialogs can select; one name has a space, which matters for a list
        // of several names. Only the first bytes of a MIDI file are written, as the dialogs return
        // paths and do not need the contents.
        for (const char* name : {"first song.mid", "second.mid", "third.midi"}) {
            write_file(dir_.path() / name, "MThd");
        }
    }
    // Unique per process: parallel test processes share the display.
    std::string title(const std::string& base) const { return base + " " + std::to_string(::getpid()); }

    // The first member, so it is constructed before the folder and the service and released after
    // them.
    DisplayLock lock_;
    TempDir dir_;
    TkDialogService dialogs_{ARVOLIN_EXECUTABLE, 60s};
};

TEST_F(RealTkDialog, OpenOneFileReturnsTheTypedPath) {
    const std::string path = (dir_.path() / "first song.mid").string();
    // Created before the dialog is opened, since the next call does not return until Return has
    // been pressed.
    Answerer answerer(title("Open one"), {path, "key:Return"});
    EXPECT_EQ(dialogs_.open_file_dialog(title("Open one"), {{"MIDI files", "*.mid *.midi"}, {"All files", "*.*"}}), path);
    // Joined before the result is read, which also makes the problem text complete.
    answerer.join();
    EXPECT_TRUE(answerer.found_all()) << answerer.problem();
}

TEST_F(RealTkDialog, OpenSeveralKeepsTheOrderGiven) {
    const std::string third = (dir_.path() / "third.midi").string();
    const std::string first = (dir_.path() / "first song.mid").string();
    const std::string second = (dir_.path() / "second.mid").string();
    // The entry takes several names in one line, so each is quoted; without quotes "first
    // song.mid" would fall apart at its space. The order is neither alphabetical nor that of their
    // creation.
    Answerer answerer(title("Open several"), {"\"" + third + "\" \"" + first + "\" \"" + second + "\"", "key:Return"});
    EXPECT_THAT(dialogs_.open_files_dialog(title("Open several"), {{"MIDI files", "*.mid *.midi"}}),
                ElementsAre(third, first, second));
    answerer.join();
    EXPECT_TRUE(answerer.found_all()) << answerer.problem();
}

TEST_F(RealTkDialog, SaveAddsTheDefaultExtensionAndEscapeCancels) {
    const std::string base = (dir_.path() / "setup").string();
    {
        // The typed name has no extension, so ".json" in the result comes from the dialog's
        // default.
        Answerer answerer(title("Save as"), {base, "key:Return"});
        EXPECT_EQ(dialogs_.save_file_dialog(title("Save as"), {{"JSON configuration", "*.json"}}, ".json"),
                  base + ".json");
        answerer.join();
        EXPECT_TRUE(answerer.found_all()) << answerer.problem();
    }
    {
        // The same title can be used again because the first answerer was joined and its dialog
        // had closed before this one starts to search.
        Answerer answerer(title("Save as"), {"key:Escape"});
        EXPECT_EQ(dialogs_.save_file_dialog(title("Save as"), {}, ".json"), "");
        answerer.join();
        EXPECT_TRUE(answerer.found_all()) << answerer.problem();
    }
    EXPECT_FALSE(fs::exists(base + ".json"));  // choosing a name writes nothing
}

TEST_F(RealTkDialog, NumberDialogRefusesOutOfRangeEntriesAndKeepsAsking) {
    // Enters 70000, closes the message box and waits until it is gone, then does the same for
    // "abc", and finally enters 2048. Switching back with "window:" is needed each time, since the
    // steps in between were addressed to the message box.
    Answerer answerer(title("How many"),
                      {"70000", "key:Return", "window:Invalid number", "key:Return", "gone:Invalid number",
                       "window:" + title("How many"), "abc", "key:Return", "window:Invalid number", "key:Return",
                       "gone:Invalid number", "window:" + title("How many"), "2048", "key:Return"});
    EXPECT_EQ(dialogs_.ask_whole_number(title("How many"), polyphony_dialog_prompt(), 512, 1, 65535), 2048);
    answerer.join();
    EXPECT_TRUE(answerer.found_all()) << answerer.problem();

    Answerer canceller(title("How many"), {"key:Escape"});
    EXPECT_EQ(dialogs_.ask_whole_number(title("How many"), "Prompt", 512, 1, 65535), std::nullopt);
    canceller.join();
    EXPECT_TRUE(canceller.found_all()) << canceller.problem();

    // Return without typing must give back the initial value, which is 777 to set it apart from
    // the 512 used above.
    Answerer keeper(title("How many"), {"key:Return"});
    EXPECT_EQ(dialogs_.ask_whole_number(title("How many"), "Prompt", 777, 1, 65535), 777);
    keeper.join();
}

// A folder whose name is bytes that are no UTF-8 (a disk from an older system) is opened from its
// parent by its name completed with Tab (which offers the folders the filter shows: all files
// here), and a file chosen in it comes back as the bytes on disk.
TEST_F(RealTkDialog, AFolderWhoseNameIsNoUtf8OpensAndItsFilesComeBackAsTheirBytes) {
    // The hexadecimal escape ends after ff because the r that follows is no hexadecimal digit, so
    // the name is "lib", one byte 0xFF and "rary".
    const fs::path folder = dir_.path() / std::string("lib\xffrary");
    fs::create_directory(folder);
    write_file(folder / "song.mid", "MThd");
    // The dialog opens in the folder its child starts in.
    const fs::path child = write_script(dir_.path() / "dialog_here.sh",
                                        "cd \"" + dir_.path().string() + "\" && exec \"" ARVOLIN_EXECUTABLE "\" \"$@\"\n");
    TkDialogService dialogs(child.string(), 60s);
    // "lib" is the part of the name that can be typed; Tab completes the byte that cannot. The
    // first Return enters the folder and the second one accepts the file.
    const std::vector<std::string> steps = {"lib", "key:Tab", "key:Return", "song.mid", "key:Return"};
    const std::string expected = (folder / "song.mid").string();
    {
        SCOPED_TRACE("open one file");
        Answerer answerer(title("Open in bytes"), steps);
        const std::string chosen = dialogs.open_file_dialog(title("Open in bytes"), {{"All files", "*.*"}});
        EXPECT_EQ(chosen, expected);
        // Looks the returned path up on disk, which succeeds only if the odd byte came back
        // unchanged and was not replaced on its way through JSON.
        EXPECT_TRUE(fs::is_regular_file(chosen));
        answerer.join();
        EXPECT_TRUE(answerer.found_all()) << answerer.problem();
    }
    {
        SCOPED_TRACE("open several files");
        // Repeated for the dialog for several files, which returns its names as a list and so
        // takes another path back to the caller.
        Answerer answerer(title("Open several in bytes"), steps);
        EXPECT_THAT(dialogs.open_files_dialog(title("Open several in bytes"), {{"All files", "*.*"}}),
                    ElementsAre(expected));
        answerer.join();
        EXPECT_TRUE(answerer.found_all()) << answerer.problem();
    }
}

// Running, i.e. neither gone nor a zombie.
bool process_runs(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The line reads "pid (name) state ...", and the name may itself contain a parenthesis, so the
    // last one is taken. In "4711 (a) b) S 1" the state S stands two characters after it. Text
    // without a parenthesis counts as a process that is gone.
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST_F(RealTkDialog, AnOpenDialogEndsWhenThePlayerDies) {
    write_file(dir_.path() / "request.json",
               nlohmann::json{{"dialog", "open_file"}, {"title", title("Orphan")}}.dump());
    const fs::path pid_file = dir_.path() / "dialog.pid";
    // A stand-in player: starts the dialog child directly, then waits for it.
    const std::string player = write_script(dir_.path() / "player.sh",
                                            "\"" ARVOLIN_EXECUTABLE "\" --arvolin-child dialog < \"" +
                                                (dir_.path() / "request.json").string() + "\" &\n"
                                                "echo $! > \"" + pid_file.string() + "\"\nwait\n")
                                   .string();
    // posix_spawn takes pointers to non-const characters, hence the cast; the array ends with a
    // null pointer as argv must.
    char* argv[] = {const_cast<char*>(player.c_str()), nullptr};
    pid_t player_pid = -1;
    ASSERT_EQ(posix_spawn(&player_pid, player.c_str(), nullptr, nullptr, argv, environ), 0);
    // Waits until the dialog is on screen, so that the player dies while it is open and not during
    // its start.
    const CapturedProcess shown = run_captured_process(
        "/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", "^" + title("Orphan") + "$"}, "",
        arvolin::testing::PATIENCE);
    EXPECT_FALSE(shown.timed_out);
    const pid_t dialog_pid = std::stoi(read_text(pid_file));
    // Confirms that the dialog is alive beforehand; otherwise a child that had already failed
    // would look like a success below.
    EXPECT_TRUE(process_runs(dialog_pid));

    ::kill(player_pid, SIGKILL);
    ::waitpid(player_pid, nullptr, 0);
    // The dialog is a child of the killed player and not of this process, so waitpid cannot wait
    // for it and its state is polled instead. SIGKILL gave the player no chance to stop it, so the
    // dialog has to notice the death by itself.
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + arvolin::testing::PATIENCE;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        ended = !process_runs(dialog_pid);
        if (!ended) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended);
    // Removes the window after a failed test, so that it does not stay on a display that other
    // tests share.
    if (!ended) ::kill(dialog_pid, SIGKILL);
}

}  // namespace
}  // namespace arvolin
