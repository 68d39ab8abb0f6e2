// test-labels: threads
// The main window's manager hub with a real player state on the recording synthesizer and a real
// child window: this test program started as a stand-in manager window that reports every
// command it receives back on the event queue, so each event's exact answers can be checked.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "app/support/tool_window_children.h"
#include "app/windows/child_argument.h"
#include "app/windows/child_process.h"
#include "engine/support/midi_writer.h"
#include "engine/support/recording_synth.h"
#include "process/own_executable.h"
#include "sheet/manager/sheet_dialogs.h"
#include "sheet/manager/sheet_review_hub.h"
#include "sheet/sheet_import.h"
#include "sheet/sheet_library.h"
#include "sheet/sheet_test_env.h"
#include "support/patience.h"
#include "support/threads.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingSynth;
using testing::SynthCall;

constexpr const char* RECORDER_KIND = "test-manager-recorder";

MessageMap fields_as_map(const WindowMessage& message) {
    MessageMap map;
    for (const auto& [key, value] : message.fields) map.emplace(MessageKey(key), value);
    return map;
}

WindowMessage message_of(const MessageValue& value) {
    WindowMessage message;
    if (const MessageMap* map = value.map()) {
        for (const auto& [key, item] : *map) {
            if (const auto* name = std::get_if<std::string>(&key)) message.set(*name, item);
        }
    }
    return message;
}

// A score of `notes` quarter notes on two staves.
ArvolinScore quarter_notes(int notes) {
    ArvolinScore score;
    score.notes.reserve(static_cast<std::size_t>(notes));
    for (int i = 0; i < notes; ++i) {
        ScoreNote note;
        note.note_id = i + 1;
        note.staff = 1 + i % 2;
        note.note = note.staff == 1 ? 60 + i % 12 : 40 + i % 12;
        note.start_tick = (i / 2) * 480;
        note.end_tick = note.start_tick + 480;
        score.notes.push_back(note);
    }
    return score;
}

// The stand-in window: "started" with its start-up data, then "received" for every command,
// and on "close" the window's own exit words. It also plays the window's part on request:
// "send" puts the given event ("count" times), "send_preview" a "preview_play" of a score of
// "notes" notes, and "corrupt_header" writes a frame header claiming "length" bytes and then
// says nothing more, its channel held open, until it is killed.
int run_recorder() {
    ChildWindowLink link = ChildWindowLink::connect("ArvolinTestMgr");
    const WindowMessage startup = link.read_startup();
    link.send(WindowMessage("started", {{"startup", fields_as_map(startup)}}));
    FramePacer pacer(200.0);
    bool running = true;
    while (running) {
        link.drain_commands([&](const WindowMessage& command) {
            const std::string type = command.type();
            if (MANAGER_MESSAGES.kind(type) == ManagerMessage::close) {
                running = false;
                return false;
            }
            if (type == "send") {
                const WindowMessage event = message_of(command.get("event"));
                for (std::int64_t i = 0; i < command.get_int("count", 1); ++i) link.send(event);
                return true;
            }
            if (type == "send_preview") {
                link.send(preview_play_event(quarter_notes(static_cast<int>(command.get_int("notes"))), 0));
                return true;
            }
            if (type == "corrupt_header") {
                const int events = ::dup(CHILD_EVENT_FD);
                link.finish();  // whole frames sent before go out first
                const auto length = static_cast<std::uint32_t>(command.get_int("length"));
                const unsigned char header[4] = {static_cast<unsigned char>(length >> 24),
                                                 static_cast<unsigned char>(length >> 16),
                                                 static_cast<unsigned char>(length >> 8),
                                                 static_cast<unsigned char>(length)};
                if (::write(events, header, sizeof header) != static_cast<ssize_t>(sizeof header)) return false;
                for (;;) ::pause();
            }
            link.send(WindowMessage("received", {{"command", fields_as_map(command)}}));
            return true;
        });
        if (link.broken()) return 3;
        pacer.wait_next_frame();
    }
    link.send(preview_stop_event());
    link.send(closed_event());
    link.finish();
    return 0;
}

// Dialogs that answer from a script and count what was asked.
class ScriptedDialogs : public DialogService {
public:
    std::string open_file_dialog(const std::string& title, const FileFilterList&) override {
        titles.push_back(title);
        if (while_open) while_open();
        if (answers.empty()) return {};
        std::string answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::vector<std::string> open_files_dialog(const std::string&, const FileFilterList&) override { return {}; }
    std::string save_file_dialog(const std::string&, const FileFilterList&, const std::string&) override { return {}; }
    std::optional<int> choose_polyphony_value(int) override { return std::nullopt; }

    std::deque<std::string> answers;
    std::vector<std::string> titles;
    std::function<void()> while_open;  // what happens while a dialog is open
};

struct Expected {
    ManagerMessage kind;
    std::string message;  // compared when the command has a "message"
};

class SheetReviewHubTest : public test::SheetTest {
protected:
    void SetUp() override {
        SheetTest::SetUp();
        player = std::make_unique<PlayerApplication>(synth);
        SheetReviewHubOptions options;
        options.window = {RECORDER_KIND, "ArvolinTestMgr", own_executable_path()};
        hub = std::make_unique<SheetMusicReviewHub>(*player, queues, dialogs, options);
    }
    void TearDown() override {
        settle();  // a library thread left running would write into the next test's folder
        hub.reset();
        player.reset();
        SheetTest::TearDown();
    }

    void with_soundfont() {
        player->soundfont_id = 7;
        player->soundfont_presets = {{0, 0, "Grand Piano"}};
    }

    // The next event of the window's kind that is not a preview position report.
    std::optional<WindowEvent> next_event(std::chrono::milliseconds limit = testing::PATIENCE) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto event = queues.sheet_review_events.get(50ms)) {
                const WindowMessage command = message_of(event->message.get("command"));
                if (event->message.type() == "received" &&
                    MANAGER_MESSAGES.kind(command.type()) == ManagerMessage::preview_position) {
                    ++positions;
                    continue;
                }
                return event;
            }
        }
        return std::nullopt;
    }

    // Polls as the main window does, each 10 ms, until no library read or project opening is
    // under way; returns the number of polls that found it still under way.
    int settle(std::chrono::milliseconds limit = testing::PATIENCE) {
        int busy_polls = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (hub && hub->library_task_pending() && std::chrono::steady_clock::now() < deadline) {
            player->poll_background_loads();
            hub->poll_sheet_import();
            if (hub->library_task_pending()) ++busy_polls;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(hub && hub->library_task_pending());
        return busy_polls;
    }

    // Applies one event from the window and waits until what it started has been delivered.
    void apply(const WindowMessage& message) {
        hub->apply_sheet_review_event(from_window(message));
        settle();
    }

    // Opens the window without a project and waits until it has started.
    WindowMessage open_window() {
        hub->open_sheet_music_review();
        settle();
        auto started = next_event();
        // The exit words of a window closed before may still be on the queue.
        while (started && started->message.type() != "started") started = next_event();
        EXPECT_TRUE(started && started->message.type() == "started");
        return started ? message_of(started->message.get("startup")) : WindowMessage();
    }

    // Every command the window has received, up to a marker put behind them.
    std::vector<WindowMessage> received(std::chrono::milliseconds limit = testing::PATIENCE) {
        std::vector<WindowMessage> commands;
        auto window = hub->window();
        if (!window || !window->send_command(WindowMessage("marker"))) return commands;
        while (auto event = next_event(limit)) {
            if (event->message.type() != "received") continue;
            WindowMessage command = message_of(event->message.get("command"));
            if (command.type() == "marker") break;
            commands.push_back(std::move(command));
        }
        return commands;
    }

    // The window puts `event` on its queue `count` times, as its own.
    void send_as_window(const WindowMessage& event, int count = 1) {
        auto window = hub->window();
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->send_command(WindowMessage("send", {{"event", fields_as_map(event)}, {"count", count}})));
    }

    // Main-loop iterations of the manager's steps until the condition holds.
    template <typename Condition>
    bool frames_until(Condition condition, std::chrono::milliseconds limit = testing::PATIENCE) {
        return testing::eventually(
            [&] {
                hub->process_sheet_review_events();
                hub->poll_sheet_import();
                player->poll_background_loads();  // as the main loop polls them
                return condition();
            },
            limit);
    }

    WindowEvent from_window(WindowMessage message) {
        auto window = hub->window();
        return WindowEvent{window ? window->sender() : 0, std::move(message)};
    }

    static void expect_commands(const std::vector<WindowMessage>& commands, const std::vector<Expected>& expected) {
        std::string seen;
        for (const WindowMessage& c : commands) seen += c.type() + " \"" + c.get_string("message") + "\"; ";
        ASSERT_EQ(commands.size(), expected.size()) << seen;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(MANAGER_MESSAGES.kind(commands[i].type()), expected[i].kind) << seen;
            if (commands[i].contains("message")) {
                EXPECT_EQ(commands[i].get_string("message"), expected[i].message) << seen;
            }
        }
    }

    fs::path write_midi(const std::string& name) {
        const fs::path path = root_ / name;
        test::write_bytes(path, test::build_midi_file(1, 480, {{test::set_tempo(0, 500000)},
                                                               {test::note_on(0, 0, 60), test::note_off(480, 0, 60)}}));
        return path;
    }

    fs::path write_musicxml(const std::string& name, const std::string& text) {
        const fs::path path = root_ / "sheets" / name;
        test::write_text(path, text);
        return path;
    }

    // Polls the import each 10 ms until it has delivered its outcome and the project is shown.
    void finish_import() {
        const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
        while ((hub->import_running() || hub->library_task_pending()) && std::chrono::steady_clock::now() < deadline) {
            player->poll_background_loads();
            hub->poll_sheet_import();
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(hub->import_running());
        ASSERT_FALSE(hub->library_task_pending());
    }

    // A project imported from a score of `notes` quarter notes, four to a measure.
    SheetImportResult import_project(const std::string& name, int notes) {
        static const char* steps = "CDEFGAB";
        std::string measures;
        for (int i = 0; i < notes; i += 4) {
            measures += "<measure number=\"" + std::to_string(i / 4 + 1) + "\">";
            if (i == 0) {
                measures += "<attributes><divisions>1</divisions><time><beats>4</beats><beat-type>4</beat-type>"
                            "</time></attributes>";
            }
            for (int k = i; k < std::min(notes, i + 4); ++k) {
                const char step[2] = {steps[k % 7], '\0'};
                measures += test::quarter_note(step, 3 + k % 3);
            }
            measures += "</measure>";
        }
        const std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><score-partwise version=\"3.1\"><part-list>"
            "<score-part id=\"P1\"><part-name>Piano</part-name></score-part></part-list><part id=\"P1\">" +
            measures + "</part></score-partwise>";
        return import_sheet_music_to_midi(write_musicxml(name, xml).string());
    }

    // Writes an index of `count` entries whose manifests are hard links to
    // `manifest`: each its own file as the library sees it.
    void plant_library(const std::string& manifest, int count) {
        const fs::path links = root_ / "links";
        fs::create_directories(links);
        fs::path target;
        std::ostringstream index;
        index << "[";
        for (int i = 0; i < count; ++i) {
            if (i % 50000 == 0) {  // a file takes at most 65,000 links
                target = links / ("copy" + std::to_string(i) + ".json");
                fs::copy_file(manifest, target);
            }
            const fs::path link = links / ("p" + std::to_string(i) + ".arvolin-sheet.json");
            fs::create_hard_link(target, link);
            index << (i ? "," : "") << "{\"manifest\":\"" << link.string() << "\"}";
        }
        index << "]";
        const auto file = sheet_library_file();
        EXPECT_TRUE(file);
        if (file) test::write_text(*file, index.str());
    }

    RecordingSynth synth;
    std::unique_ptr<PlayerApplication> player;
    WindowEventQueues queues;
    ScriptedDialogs dialogs;
    std::unique_ptr<SheetMusicReviewHub> hub;
    int positions = 0;
};

const ScoreJson ONE_NOTE = {{"format", "arvolin_score"},
                            {"version", 2},
                            {"ticks_per_beat", 480},
                            {"notes", {{{"note", 60}, {"start_tick", 0}, {"end_tick", 4800}}}}};

TEST_F(SheetReviewHubTest, EveryEventGivesItsCommandsAndStatus) {
    struct Case {
        std::string name;
        WindowMessage event;
        bool soundfont;
        std::vector<std::string> dialog_answers;
        std::vector<Expected> commands;
        std::optional<std::string> status;  // none: the status line stays as it was
        Rgb color = STATUS_COLOR;
    };
    const std::string missing = (root_ / "missing.arvolin-sheet.json").string();
    const std::string open_error = "Could not open processed sheet: ";
    const std::vector<Case> cases = {
        {"import cancelled", request_import_event(), false, {""}, {}, std::nullopt},
        {"open cancelled", request_open_event(), false, {""}, {}, std::nullopt},
        {"load without manifest", request_load_project_event(""), false, {}, {}, std::nullopt},
        {"refresh",
         request_refresh_library_event(),
         false,
         {},
         {{ManagerMessage::progress_status, "Reading the Sheet Music Library ..."},
          {ManagerMessage::progress_status, ""},
          {ManagerMessage::library_entries, ""},
          {ManagerMessage::manager_status, "Sheet Music Library refreshed."}},
         std::nullopt},
        {"preview without SoundFont",
         preview_play_event(ONE_NOTE, 0),
         false,
         {},
         {{ManagerMessage::preview_status, "Load a SoundFont in Arvolin before previewing the edited score."}},
         std::nullopt},
        {"preview",
         preview_play_event(ONE_NOTE, 0),
         true,
         {},
         {{ManagerMessage::preview_status, "Playing edited sheet preview."}},
         std::nullopt},
        {"pause", preview_pause_event(), true, {}, {{ManagerMessage::preview_status, "Preview paused."}}, std::nullopt},
        {"stop", preview_stop_event(), true, {}, {{ManagerMessage::preview_status, "Preview stopped."}}, std::nullopt},
        {"preview of a broken score",
         manager_message(ManagerMessage::preview_play, {{"score_data", "{\"notes\": 5}"}}),
         true,
         {},
         {{ManagerMessage::preview_status, "Could not preview score: "}},
         std::nullopt},
        {"audition without SoundFont",
         audition_note_event(60, 90),
         false,
         {},
         {{ManagerMessage::manager_status, "Load a SoundFont in Arvolin before auditioning notes."}},
         "Load a SoundFont to audition notes from the Sheet Review window.",
         WARNING_COLOR},
        {"audition", audition_note_event(60, 90), true, {}, {}, std::nullopt},
        {"apply of a missing file",
         apply_event((root_ / "none.mid").string(), "", "", 3, ONE_NOTE),
         true,
         {},
         {},
         std::nullopt},
        {"unknown kind", WindowMessage("wave"), true, {}, {}, std::nullopt},
    };
    open_window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player->soundfont_id.reset();
        player->soundfont_presets.clear();
        if (c.soundfont) with_soundfont();
        dialogs.answers.assign(c.dialog_answers.begin(), c.dialog_answers.end());
        player->set_status("sentinel", MUTED_TEXT_COLOR);
        apply(c.event);
        std::vector<WindowMessage> commands = received();
        // Error texts end with the error itself: compare their fixed beginning.
        for (WindowMessage& command : commands) {
            const std::string text = command.get_string("message");
            if (text.rfind("Could not preview score: ", 0) == 0) command.set("message", "Could not preview score: ");
        }
        expect_commands(commands, c.commands);
        EXPECT_EQ(player->status_message, c.status.value_or("sentinel"));
        EXPECT_EQ(player->status_color, c.status ? c.color : MUTED_TEXT_COLOR);
    }
    EXPECT_EQ(dialogs.titles, (std::vector<std::string>{IMPORT_SHEET_MUSIC_TITLE, OPEN_PROCESSED_SHEET_TITLE}));

    // A project that cannot be opened: the status line and the window's log.
    for (const WindowMessage& event : {request_load_project_event(missing), request_open_event()}) {
        dialogs.answers = {missing};
        hub->apply_sheet_review_event(from_window(event));
        EXPECT_EQ(player->status_message, "Opening sheet project: missing.arvolin-sheet.json ...");
        EXPECT_EQ(player->status_color, WARNING_COLOR);
        settle();
        const auto commands = received();
        ASSERT_EQ(commands.size(), 3u);
        const ManagerCommand busy = decode_manager_command(commands[0]);
        EXPECT_EQ(busy.kind, ManagerMessage::progress_status);
        EXPECT_TRUE(busy.active);
        EXPECT_EQ(busy.message, "Opening sheet project: missing.arvolin-sheet.json ...");
        const ManagerCommand idle = decode_manager_command(commands[1]);
        EXPECT_EQ(idle.kind, ManagerMessage::progress_status);
        EXPECT_FALSE(idle.active);
        EXPECT_EQ(MANAGER_MESSAGES.kind(commands[2].type()), ManagerMessage::manager_status);
        EXPECT_EQ(commands[2].get_string("message"), player->status_message);
        EXPECT_EQ(player->status_message.rfind(open_error, 0), 0u) << player->status_message;
        EXPECT_EQ(player->status_color, ERROR_COLOR);
    }

    // Sheet music picked in "Open Sheet" is named as a sheet to import.
    for (const char* name : {"Fugue.mxl", "Fugue.musicxml"}) {
        SCOPED_TRACE(name);
        const fs::path sheet = root_ / name;
        test::write_text(sheet, "<score-partwise/>");
        dialogs.answers = {sheet.string()};
        hub->apply_sheet_review_event(from_window(request_open_event()));
        settle();
        const auto commands = received();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(MANAGER_MESSAGES.kind(commands.back().type()), ManagerMessage::manager_status);
        EXPECT_EQ(commands.back().get_string("message"),
                  open_error + name + " is a sheet to import, not a processed project: use \"Import Sheet\" for it.");
    }

    // "closed" releases the window.
    hub->apply_sheet_review_event(from_window(closed_event()));
    EXPECT_FALSE(hub->exists());
    EXPECT_EQ(player->status_message, "Sheet Music Review window closed.");
    EXPECT_EQ(player->status_color, STATUS_COLOR);
}

TEST_F(SheetReviewHubTest, OpeningARunningManagerSendsTheLibraryAndFocusAndAProjectInBetween) {
    const WindowMessage startup = open_window();
    EXPECT_TRUE(startup.get("edited_score").is_null());
    EXPECT_EQ(player->status_message,
              "Sheet Music Manager opened. Import a new sheet or open a processed project there.");

    hub->open_sheet_music_review();
    EXPECT_EQ(player->status_message, "Reading the Sheet Music Library ...");
    settle();
    expect_commands(received(), {{ManagerMessage::library_entries, ""}, {ManagerMessage::focus, ""}});
    EXPECT_EQ(player->status_message,
              "Sheet Music Manager opened. Import a new sheet or open a processed project there.");

    SheetImportResult project;
    project.source = (root_ / "a.pdf").string();
    project.score_data.notes.resize(3);
    project.note_count = 3;
    project.reused = true;
    hub->open_sheet_music_review(project);
    settle();
    const auto commands = received();
    expect_commands(commands, {{ManagerMessage::library_entries, ""},
                               {ManagerMessage::load_project, "Opened saved sheet project: 3 notes."},
                               {ManagerMessage::focus, ""}});
    const ManagerCommand load = decode_manager_command(commands[1]);
    EXPECT_EQ(load.project.source, project.source);
    EXPECT_EQ(load.project.score_data["notes"].size(), 3u);
    EXPECT_EQ(player->status_message, "Opened saved sheet project: 3 notes. No OMR reprocessing was required.");
}

TEST_F(SheetReviewHubTest, AnImportReportsItsProgressAndOpensTheProjectInTheRunningWindow) {
    open_window();
    const fs::path sheet = write_musicxml(
        "Etude.musicxml", test::tiny_musicxml(test::quarter_note("C", 4) + test::quarter_note("E", 4) +
                                              test::quarter_note("G", 4) + test::quarter_note("C", 5)));
    dialogs.answers = {sheet.string()};
    hub->apply_sheet_review_event(from_window(request_import_event()));
    EXPECT_EQ(player->status_message, "Importing sheet: Etude.musicxml ...");
    EXPECT_EQ(player->status_color, WARNING_COLOR);
    ASSERT_TRUE(hub->import_running());

    // A second request while it runs asks no dialog.
    hub->apply_sheet_review_event(from_window(request_import_event()));
    EXPECT_EQ(dialogs.titles.size(), 1u);

    finish_import();
    const auto commands = received();
    std::vector<Expected> expected{{ManagerMessage::progress_status, "Importing sheet: Etude.musicxml ..."},
                                   {ManagerMessage::manager_status, "A sheet import is already in progress."}};
    for (const char* step : {"Inspecting sheet file", "Preparing MusicXML score", "Reading recognized notation",
                             "Saving sheet project", "Sheet import complete"}) {
        expected.push_back({ManagerMessage::progress_status, step});
    }
    expected.push_back({ManagerMessage::progress_status, "Sheet import complete. Opening recognized score."});
    expected.push_back({ManagerMessage::library_entries, ""});
    expected.push_back(
        {ManagerMessage::load_project, "Recognition complete: 4 notes. Review and edit the recognized score."});
    expected.push_back({ManagerMessage::focus, ""});
    expect_commands(commands, expected);
    EXPECT_FALSE(decode_manager_command(commands[0]).progress.has_value());
    EXPECT_EQ(decode_manager_command(commands[2]).progress, 0.05);
    const ManagerCommand done = decode_manager_command(commands[7]);
    EXPECT_FALSE(done.active);
    EXPECT_EQ(done.progress, 1.0);
    const ManagerCommand load = decode_manager_command(commands[9]);
    EXPECT_TRUE(fs::exists(load.project.midi));
    ASSERT_TRUE(load.library_entries.has_value());
    ASSERT_EQ(load.library_entries->size(), 1u);
    EXPECT_EQ(load.library_entries->front().manifest, load.project.manifest);
    EXPECT_EQ(player->status_message, "Recognition complete: 4 notes. Sheet Music Manager opened for review.");
}

TEST_F(SheetReviewHubTest, AFailedImportGoesToTheStatusLineAndTheWindow) {
    open_window();
    const fs::path sheet = write_musicxml("Rests.musicxml", test::tiny_musicxml(test::quarter_rest()));
    dialogs.answers = {sheet.string()};
    hub->apply_sheet_review_event(from_window(request_import_event()));
    finish_import();
    const std::string expected =
        "Sheet import failed (Rests.musicxml): The recognized score contains no playable pitched notes.";
    EXPECT_EQ(player->status_message, expected);
    EXPECT_EQ(player->status_color, ERROR_COLOR);
    const auto commands = received();
    ASSERT_FALSE(commands.empty());
    const ManagerCommand last = decode_manager_command(commands.back());
    EXPECT_EQ(last.kind, ManagerMessage::progress_status);
    EXPECT_FALSE(last.active);
    EXPECT_EQ(last.message, expected);
    EXPECT_FALSE(last.progress.has_value());
}

// A FIFO or a device under a sheet's name would block the reader for ever (and with it every
// later import, refused while one runs); each is refused at once and the next import runs.
TEST_F(SheetReviewHubTest, PipesAndDevicesAreRefusedAtOnceAndTheNextImportRuns) {
    open_window();
    const fs::path fifo = root_ / "sheets" / "pipe.musicxml";
    const fs::path zero = root_ / "sheets" / "zero.pdf";
    const fs::path project_fifo = root_ / "sheets" / "pipe.arvolin-sheet.json";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(project_fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", zero);
    const std::string refused = ": it is not a regular file (a pipe, device or socket)";
    for (const fs::path& sheet : {fifo, zero}) {
        dialogs.answers = {sheet.string()};
        hub->apply_sheet_review_event(from_window(request_import_event()));
        finish_import();
        EXPECT_EQ(player->status_message, "Sheet import failed (" + sheet.filename().string() + "): Cannot read " +
                                              sheet.string() + refused);
        EXPECT_EQ(player->status_color, ERROR_COLOR);
    }
    dialogs.answers = {project_fifo.string()};
    apply(request_open_event());
    EXPECT_EQ(player->status_message,
              "Could not open processed sheet: Cannot read " + project_fifo.string() + refused);
    received();

    const fs::path sheet = write_musicxml("After.musicxml", test::tiny_musicxml(test::quarter_note("E", 4)));
    dialogs.answers = {sheet.string()};
    hub->apply_sheet_review_event(from_window(request_import_event()));
    finish_import();
    EXPECT_EQ(player->status_message, "Recognition complete: 1 notes. Sheet Music Manager opened for review.");
}

TEST_F(SheetReviewHubTest, AnImportFinishingAfterTheWindowClosedOpensANewWindow) {
    open_window();
    const fs::path sheet = write_musicxml("Song.musicxml", test::tiny_musicxml(test::quarter_note("D", 4)));
    dialogs.answers = {sheet.string()};
    hub->apply_sheet_review_event(from_window(request_import_event()));
    hub->apply_sheet_review_event(from_window(closed_event()));
    ASSERT_FALSE(hub->exists());
    finish_import();
    auto started = next_event();
    while (started && started->message.type() != "started") started = next_event();
    ASSERT_TRUE(started);
    const ManagerStartup startup = decode_manager_startup(message_of(started->message.get("startup")));
    EXPECT_EQ(startup.edited_score["notes"].size(), 1u);
    EXPECT_TRUE(fs::path(startup.manifest_filename).is_absolute());
    EXPECT_EQ(startup.library_entries.size(), 1u);
}

TEST_F(SheetReviewHubTest, ApplyingTwiceGivesOnePlaylistEntryLoadedWithoutPlaying) {
    open_window();
    with_soundfont();
    const fs::path first = write_midi("other.mid");
    player->add_midi_files({first.string()});
    ASSERT_TRUE(frames_until([&] { return !player->loading(LoadLane::song); }));
    const fs::path midi = write_midi("Etude.mid");
    for (int i = 0; i < 2; ++i) {
        hub->apply_sheet_review_event(from_window(apply_event(midi.string(), "", "", 4, ONE_NOTE)));
        ASSERT_TRUE(frames_until([&] { return !hub->applied_midi_loading(); }));
        EXPECT_EQ(player->midi_playlist, (std::vector<std::string>{first.string(), midi.string()}));
        EXPECT_EQ(player->current_track_index, 1);
        EXPECT_EQ(player->midi_filename, midi.string());
        EXPECT_EQ(player->playback_state, PlaybackState::stopped);
        // The count is the loaded file's (one note), not the one the window claimed.
        EXPECT_EQ(player->status_message, "Reviewed sheet applied: 1 notes -> Etude.mid");
    }
}

// A playlist entry clicked just before an Apply: the applied piece is the newer load and the one
// that stays current, also when the large file clicked is read after it.
TEST_F(SheetReviewHubTest, AnApplyAfterAPlaylistClickIsTheSongThatStays) {
    open_window();
    with_soundfont();
    const fs::path first = write_midi("first.mid");
    const fs::path big = root_ / "big.mid";
    test::write_bytes(big, test::dense_chord_song(2000));  // 512,000 notes: read well after the piece
    const fs::path third = write_midi("third.mid");
    player->add_midi_files({first.string(), big.string(), third.string()});
    ASSERT_TRUE(frames_until([&] { return !player->loading(LoadLane::song); }));
    const fs::path applied = write_midi("Applied.mid");

    player->load_track_at_index(1);  // the click on big.mid
    hub->apply_sheet_review_event(from_window(apply_event(applied.string(), "", "", 1, ONE_NOTE)));
    ASSERT_TRUE(frames_until([&] {
        return !player->loading(LoadLane::song) && player->background_loads().threads_working() == 0;
    }));
    EXPECT_EQ(player->midi_filename, std::optional<std::string>(applied.string()));
    EXPECT_EQ(player->current_track_index, 3);
    EXPECT_EQ(player->status_message, "Reviewed sheet applied: 1 notes -> Applied.mid");
}

// A score's regenerated MIDI file gained a track before the last one (a part took a second
// staff): each track's hand, colour, switch and role stay with the track of its name.
TEST_F(SheetReviewHubTest, AnApplyThatAddsATrackLeavesEachTracksSettingsWithItsName) {
    with_soundfont();
    open_window();
    const fs::path midi = root_ / "Duet.mid";
    const auto write = [&](const std::vector<std::string>& names) {
        std::vector<test::MidiWriterTrack> tracks{{test::track_name(0, "Tempo"), test::set_tempo(0, 500000)}};
        for (std::size_t i = 0; i < names.size(); ++i) {
            const int channel = static_cast<int>(i);
            const int key = 60 + 4 * channel;
            tracks.push_back({test::track_name(0, names[i]), test::note_on(0, channel, key),
                              test::note_off(480, channel, key)});
        }
        test::write_bytes(midi, test::build_midi_file(1, 480, tracks));
    };
    const auto apply = [&] {
        player->set_status("sentinel", MUTED_TEXT_COLOR);
        send_as_window(apply_event(midi.string(), "", "", 2, ONE_NOTE));
        return frames_until([&] {
            return player->status_message.rfind("Reviewed sheet applied", 0) == 0 && !hub->applied_midi_loading();
        });
    };
    write({"Flute", "Cello"});
    ASSERT_TRUE(apply());
    const std::string key = normalized_track_path(midi.string());
    PerFileTrackSettings& settings = player->track_settings;
    const Rgb cello_color{1, 2, 3};
    settings.track_hand_configs[key][1] = "right";
    settings.track_hand_configs[key][2] = "left";
    settings.track_color_configs[key][2] = cello_color;
    settings.track_enabled_configs[key][2] = false;
    settings.track_role_configs[key][2] = "chord";

    write({"Flute", "Flute (2)", "Cello"});
    ASSERT_TRUE(apply());
    EXPECT_EQ(player->status_message, "Reviewed sheet applied: 2 notes -> Duet.mid");
    struct Track {
        int index;
        std::string name;
        std::string hand;
        bool enabled;
        bool cello_color;
        std::string role;  // empty: none stored
        std::size_t notes;  // in the loaded song
    };
    const std::vector<Track> tracks = {
        {1, "Flute", "right", true, false, "", 1},
        {2, "Flute (2)", "auto", true, false, "", 1},
        {3, "Cello", "left", false, true, "chord", 0},
    };
    for (const Track& track : tracks) {
        SCOPED_TRACE(track.name);
        EXPECT_EQ(settings.track_hand_configs[key][track.index], track.hand);
        EXPECT_EQ(settings.track_enabled_configs[key][track.index], track.enabled);
        EXPECT_EQ(settings.track_color_configs[key][track.index] == cello_color, track.cello_color);
        const TrackRoleMap& roles = settings.track_role_configs[key];
        const auto role = roles.find(track.index);
        EXPECT_EQ(role == roles.end() ? std::string() : role->second, track.role);
        EXPECT_EQ(std::count_if(player->notes->begin(), player->notes->end(),
                                [&](const PlayerNote& note) { return note.track_index == track.index; }),
                  static_cast<std::ptrdiff_t>(track.notes));
    }
}

TEST_F(SheetReviewHubTest, TwoQuickAuditionsGiveOneRelease) {
    with_soundfont();
    // The first lasts the longest an audition may, so that the second surely comes before its end.
    const auto first_at = std::chrono::steady_clock::now();
    hub->audition_review_note(60, 90, 2.0);
    std::this_thread::sleep_for(50ms);
    hub->audition_review_note(64, 100, 0.1);
    auto channel_15 = [&] {
        std::vector<SynthCall> on15;
        for (const SynthCall& call : synth.calls()) {
            if (call.channel == 15 && call.kind != SynthCall::program_select &&
                !(call.kind == SynthCall::control_change && call.key == 7)) {
                on15.push_back(call);
            }
        }
        return on15;
    };
    ASSERT_TRUE(testing::eventually([&] { return channel_15().size() >= 10; }, testing::PATIENCE))
        << testing::describe(channel_15());
    std::this_thread::sleep_until(first_at + 2.3s);  // past the first one's release time too
    const std::vector<SynthCall> on15 = channel_15();
    // Each audition cuts what sounds, strikes its note; only the last one's release acts.
    EXPECT_EQ(on15, (std::vector<SynthCall>{testing::cc(15, 123, 0), testing::cc(15, 64, 0), testing::off(15, 60),
                                            testing::on(15, 60, 90), testing::cc(15, 123, 0), testing::cc(15, 64, 0),
                                            testing::off(15, 64), testing::on(15, 64, 100), testing::off(15, 64),
                                            testing::cc(15, 64, 0)}))
        << testing::describe(on15);
    // Note and velocity are clamped; the release comes after at least the shortest duration.
    synth.clear();
    hub->audition_review_note(300, -5, 0.0);
    ASSERT_TRUE(testing::eventually([&] { return synth.note_calls().size() >= 3; }, testing::PATIENCE));
    auto notes = synth.note_calls();
    ASSERT_EQ(notes.size(), 3u) << testing::describe(notes);
    EXPECT_EQ(notes[1], testing::on(15, 127, 1));
    EXPECT_GE(notes[2].time - notes[1].time, 0.045);
}

TEST_F(SheetReviewHubTest, ADeadChildIsReleasedSilently) {
    open_window();
    auto window = hub->window();
    ASSERT_TRUE(window && window->pid());
    ::kill(*window->pid(), SIGKILL);
    player->set_status("sentinel", MUTED_TEXT_COLOR);
    const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
    while (hub->exists() && std::chrono::steady_clock::now() < deadline) {
        hub->process_sheet_review_events();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(hub->exists());
    EXPECT_EQ(player->status_message, "sentinel");
}

TEST_F(SheetReviewHubTest, ALateClosedOfAReplacedWindowLeavesTheNewOneOpen) {
    open_window();
    const std::uint64_t old_sender = hub->window()->sender();
    hub->apply_sheet_review_event(from_window(closed_event()));
    open_window();
    player->set_status("sentinel", MUTED_TEXT_COLOR);
    hub->apply_sheet_review_event(WindowEvent{old_sender, closed_event()});
    EXPECT_TRUE(hub->alive());
    EXPECT_EQ(player->status_message, "sentinel");
}

// The preview thread reads the current window while the main thread replaces it.
TEST_F(SheetReviewHubTest, PositionReportsGoToTheWindowThatIsCurrent) {
    with_soundfont();
    open_window();
    hub->apply_sheet_review_event(from_window(preview_play_event(ONE_NOTE, 0)));
    received();
    // The window goes away during the preview, and a new one comes.
    apply(request_refresh_library_event());
    auto window = hub->window();
    window->close(true);
    const WindowMessage startup = open_window();
    EXPECT_TRUE(startup.contains("library_entries"));
    positions = 0;
    // The new window hears the preview that is still sounding.
    EXPECT_TRUE(testing::eventually(
        [&] {
            received();
            return positions > 3;
        },
        testing::PATIENCE));
}

TEST_F(SheetReviewHubTest, ShutdownLeavesNothingToReachTheSynthesizer) {
    with_soundfont();
    open_window();
    hub->apply_sheet_review_event(from_window(preview_play_event(ONE_NOTE, 0)));
    hub->audition_review_note(67, 90, 0.3);
    hub->shutdown();
    EXPECT_FALSE(hub->exists());
    const std::size_t calls = synth.calls().size();
    // Until the audition's release timer and the preview thread have ended: all they sent is in.
    ASSERT_TRUE(testing::eventually([] {
        return !testing::thread_running(SHEET_AUDITION_THREAD_NAME) && !testing::thread_running(SHEET_PREVIEW_THREAD_NAME);
    }));
    EXPECT_EQ(synth.calls().size(), calls) << testing::describe(synth.calls());
    EXPECT_FALSE(hub->preview_player().has_thread());
    // The window's exit words arrived before its queue was closed.
    std::vector<ManagerMessage> last;
    while (auto event = queues.sheet_review_events.get(100ms))
        last.push_back(MANAGER_MESSAGES.kind(event->message.type()));
    ASSERT_GE(last.size(), 2u);
    EXPECT_EQ(last[last.size() - 2], ManagerMessage::preview_stop);
    EXPECT_EQ(last.back(), ManagerMessage::closed);
}


// A window's 100,000-note preview is read and prepared while the main loop goes on: whole
// iterations run while its score is prepared, and only then does the preview start.
TEST_F(SheetReviewHubTest, ALargePreviewIsPreparedWhileTheMainLoopGoesOn) {
    with_soundfont();
    open_window();
    received();
    const EventQueue& queue = queues.sheet_review_events;
    hub->window()->send_command(WindowMessage("send_preview", {{"notes", 100000}}));
    int within_preparation = 0;
    ASSERT_TRUE(frames_until([&] {
        const bool was_preparing = queue.preparing();
        const std::uint64_t prepared = queue.events_prepared();
        hub->process_sheet_review_events();
        player->poll_background_loads();
        hub->poll_sheet_import();
        if (was_preparing && queue.preparing() && queue.events_prepared() == prepared) ++within_preparation;
        return hub->preview_player().has_thread();
    }, testing::HEAVY_PATIENCE));
    EXPECT_GT(within_preparation, 0) << "no iteration ran while the score was prepared";
    EXPECT_EQ(hub->preview_player().channels(), (std::vector<int>{0, 1}));
    const auto commands = received();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(MANAGER_MESSAGES.kind(commands.back().type()), ManagerMessage::preview_status);
    EXPECT_EQ(commands.back().get_string("message"), "Playing edited sheet preview.");
}

// The status line says what an "apply" loaded: the file's own note count, or the load's own
// error, and then the playlist gains nothing.
TEST_F(SheetReviewHubTest, AnApplyReportsWhatWasLoaded) {
    with_soundfont();
    open_window();
    const fs::path first = write_midi("other.mid");
    player->add_midi_files({first.string()});
    ASSERT_TRUE(frames_until([&] { return !player->loading(LoadLane::song); }));
    const fs::path etude = write_midi("Etude.mid");
    const fs::path passwd = root_ / "passwd";
    test::write_text(passwd, "root:x:0:0:root:/root:/bin/bash\n");
    std::string refusal;
    try {
        PlayerApplication::prepare_midi(passwd.string(), {});
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    ASSERT_FALSE(refusal.empty());
    struct Case {
        std::string name;
        fs::path midi;
        std::int64_t claimed;
        std::string status;
        Rgb color;
        std::vector<std::string> playlist;
    };
    const std::vector<Case> cases = {
        {"not a MIDI file", passwd, 1, midi_load_failure_status(refusal), ERROR_COLOR, {first.string()}},
        {"an absurd count", passwd, 9000000000000000, midi_load_failure_status(refusal), ERROR_COLOR,
         {first.string()}},
        {"a count the file does not hold", etude, 600000, "Reviewed sheet applied: 1 notes -> Etude.mid", STATUS_COLOR,
         {first.string(), etude.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player->set_status("sentinel", MUTED_TEXT_COLOR);
        send_as_window(apply_event(c.midi.string(), "", "", c.claimed, ONE_NOTE));
        ASSERT_TRUE(frames_until([&] { return player->status_message != "sentinel" && !hub->applied_midi_loading(); }));
        EXPECT_EQ(player->status_message, c.status);
        EXPECT_EQ(player->status_color, c.color);
        EXPECT_EQ(player->midi_playlist, c.playlist);
        EXPECT_EQ(player->midi_filename, c.playlist.back());
    }
}

// Twenty "request_import" in a burst while the first one's dialog is open ask for one dialog; a
// request after it has closed asks again.
TEST_F(SheetReviewHubTest, ABurstOfImportRequestsAsksForOneDialog) {
    open_window();
    received();
    const EventQueue& queue = queues.sheet_review_events;
    const std::uint64_t before = queue.last_serial();
    dialogs.while_open = [&] {
        EXPECT_TRUE(testing::eventually([&] { return queue.last_serial() >= before + 20; }));
    };
    send_as_window(request_import_event(), 20);
    ASSERT_TRUE(frames_until([&] {
        return queue.last_serial() >= before + 20 && hub->process_sheet_review_events() == 0;
    }));
    EXPECT_EQ(dialogs.titles, std::vector<std::string>{IMPORT_SHEET_MUSIC_TITLE});

    dialogs.while_open = nullptr;
    send_as_window(request_import_event());
    ASSERT_TRUE(frames_until([&] { return dialogs.titles.size() == 2; }));
}

// A frame header no window writes (a length past the cap) leaves a channel that can never be
// read again: the child is ended, the status line says so, and a new window can be opened.
TEST_F(SheetReviewHubTest, ACorruptFrameHeaderEndsTheWindowAndANewOneOpens) {
    for (const std::uint32_t claim : {std::uint32_t{1} << 31, static_cast<std::uint32_t>(MAX_MESSAGE_BYTES + 1)}) {
        SCOPED_TRACE(claim);
        open_window();
        const pid_t pid = *hub->window()->pid();
        player->set_status("sentinel", MUTED_TEXT_COLOR);
        hub->window()->send_command(WindowMessage("corrupt_header", {{"length", claim}}));
        ASSERT_TRUE(frames_until([&] { return !hub->exists(); }));
        EXPECT_EQ(player->status_message, "The Sheet Music Manager window sent a damaged message and was closed.");
        EXPECT_EQ(player->status_color, ERROR_COLOR);
        EXPECT_EQ(::kill(pid, 0), -1) << "the child still runs";
    }
}

// The attack on a frozen main window: a 100,000-entry library and a 20,000-note project are read
// while the test polls as the main window does. Each request returns before its work is done,
// polls keep returning while the worker runs, and the outcome arrives later, whole.
TEST_F(SheetReviewHubTest, ALargeLibraryAndProjectOpenWhileTheMainWindowKeepsPolling) {
#ifdef ARVOLIN_TEST_UNDER_SANITIZER
    constexpr int ENTRIES = 20000;  // races show at any size; this one took 400 s at full size there
#else
    constexpr int ENTRIES = 100000;
#endif
    constexpr int NOTES = 20000;
    const SheetImportResult project = import_project("Long.musicxml", NOTES);
    ASSERT_EQ(project.note_count, NOTES);
    plant_library(project.manifest, ENTRIES);
    hub->open_sheet_music_review();
    EXPECT_TRUE(hub->library_task_pending());
    EXPECT_FALSE(hub->exists());
    EXPECT_EQ(player->status_message, "Reading the Sheet Music Library ...");
    EXPECT_EQ(player->status_color, WARNING_COLOR);
    EXPECT_GT(settle(testing::HEAVY_PATIENCE), 0);
    auto started = next_event(testing::HEAVY_PATIENCE);
    ASSERT_TRUE(started && started->message.type() == "started");
    const ManagerStartup startup = decode_manager_startup(message_of(started->message.get("startup")));
    ASSERT_EQ(startup.library_entries.size(), static_cast<std::size_t>(ENTRIES));
    std::set<std::string> manifests;
    for (const SheetLibraryEntry& entry : startup.library_entries) manifests.insert(entry.manifest);
    EXPECT_EQ(manifests.size(), static_cast<std::size_t>(ENTRIES));
    // The manifests' own time stamps are equal: the index's order stays.
    EXPECT_EQ(fs::path(startup.library_entries.front().manifest).filename(), "p0.arvolin-sheet.json");
    EXPECT_EQ(fs::path(startup.library_entries.back().manifest).filename(),
              "p" + std::to_string(ENTRIES - 1) + ".arvolin-sheet.json");
    EXPECT_EQ(player->status_message,
              "Sheet Music Manager opened. Import a new sheet or open a processed project there.");

    hub->apply_sheet_review_event(from_window(request_load_project_event(project.manifest)));
    EXPECT_TRUE(hub->library_task_pending());
    const std::string opening = "Opening sheet project: " + fs::path(project.manifest).filename().string() + " ...";
    EXPECT_EQ(player->status_message, opening);
    EXPECT_GT(settle(testing::HEAVY_PATIENCE), 0);
    const auto commands = received(testing::HEAVY_PATIENCE);
    expect_commands(commands, {{ManagerMessage::progress_status, opening},
                               {ManagerMessage::progress_status, ""},
                               {ManagerMessage::library_entries, ""},
                               {ManagerMessage::load_project, "Opened saved sheet project: 20000 notes."},
                               {ManagerMessage::focus, ""}});
    EXPECT_TRUE(decode_manager_command(commands[0]).active);
    EXPECT_FALSE(decode_manager_command(commands[1]).active);
    const ManagerCommand listed = decode_manager_command(commands[2]);
    ASSERT_EQ(listed.entries.size(), static_cast<std::size_t>(ENTRIES + 1));
    EXPECT_EQ(listed.entries.front().manifest, project.manifest);  // opened: first
    const ManagerCommand load = decode_manager_command(commands[3]);
    EXPECT_EQ(load.project.score_data["notes"].size(), static_cast<std::size_t>(NOTES));
    ASSERT_TRUE(load.library_entries.has_value());
    EXPECT_EQ(load.library_entries->size(), static_cast<std::size_t>(ENTRIES + 1));
    EXPECT_EQ(player->status_message, "Opened saved sheet project: 20000 notes. No OMR reprocessing was required.");
    EXPECT_EQ(player->status_color, STATUS_COLOR);
}

// Requests that come while a project opens and an import runs are answered one after another in
// the order they came; a second project is refused, a second press of the button adds nothing.
TEST_F(SheetReviewHubTest, RequestsWhileAProjectOpensAreAnsweredInOrderAndNeverMixed) {
    const SheetImportResult first = import_project("First.musicxml", 3);
    const SheetImportResult second = import_project("Second.musicxml", 5);
    open_window();
    received();
    const fs::path sheet = write_musicxml("Third.musicxml", test::tiny_musicxml(test::quarter_note("A", 4)));
    dialogs.answers = {sheet.string()};
    hub->apply_sheet_review_event(from_window(request_load_project_event(first.manifest)));
    hub->apply_sheet_review_event(from_window(request_load_project_event(second.manifest)));
    hub->apply_sheet_review_event(from_window(request_open_event()));  // refused before its dialog
    hub->apply_sheet_review_event(from_window(request_import_event()));
    hub->apply_sheet_review_event(from_window(request_refresh_library_event()));
    hub->open_sheet_music_review();
    hub->open_sheet_music_review();
    finish_import();
    std::vector<WindowMessage> commands;
    // The import's own progress comes whenever its thread gets that far.
    for (WindowMessage& command : received()) {
        const std::string text = command.get_string("message");
        if (MANAGER_MESSAGES.kind(command.type()) == ManagerMessage::progress_status && !text.empty() &&
            text.rfind("Opening sheet project: ", 0) != 0 && text != "Reading the Sheet Music Library ...") {
            continue;
        }
        commands.push_back(std::move(command));
    }
    expect_commands(commands, {{ManagerMessage::progress_status, "Opening sheet project: First.arvolin-sheet.json ..."},
                               {ManagerMessage::manager_status, "A sheet project is already opening."},
                               {ManagerMessage::manager_status, "A sheet project is already opening."},
                               {ManagerMessage::progress_status, "Reading the Sheet Music Library ..."},
                               {ManagerMessage::progress_status, ""},
                               {ManagerMessage::library_entries, ""},
                               {ManagerMessage::load_project, "Opened saved sheet project: 3 notes."},
                               {ManagerMessage::focus, ""},
                               {ManagerMessage::progress_status, ""},
                               {ManagerMessage::library_entries, ""},
                               {ManagerMessage::manager_status, "Sheet Music Library refreshed."},
                               {ManagerMessage::library_entries, ""},
                               {ManagerMessage::focus, ""},
                               {ManagerMessage::library_entries, ""},
                               {ManagerMessage::load_project,
                                "Recognition complete: 1 notes. Review and edit the recognized score."},
                               {ManagerMessage::focus, ""}});
    EXPECT_EQ(decode_manager_command(commands[6]).project.manifest, first.manifest);
    const ManagerCommand imported = decode_manager_command(commands[14]);
    EXPECT_EQ(imported.project.score_data["notes"].size(), 1u);
    ASSERT_TRUE(imported.library_entries.has_value());
    ASSERT_EQ(imported.library_entries->size(), 2u);  // the refused project was never listed
    EXPECT_EQ(imported.library_entries->at(0).manifest, imported.project.manifest);
    EXPECT_EQ(imported.library_entries->at(1).manifest, first.manifest);
    EXPECT_EQ(player->status_message, "Recognition complete: 1 notes. Sheet Music Manager opened for review.");
    EXPECT_EQ(dialogs.titles, std::vector<std::string>{IMPORT_SHEET_MUSIC_TITLE});
}

// Shutdown while the library is being read: the thread is left to finish on its own state, and
// nothing of the hub (destroyed at once) is touched by it.
TEST_F(SheetReviewHubTest, ShutdownWhileTheLibraryIsReadLeavesTheThreadItsOwnState) {
    constexpr int ENTRIES = 5000;
    const SheetImportResult project = import_project("Piece.musicxml", 4);
    plant_library(project.manifest, ENTRIES);
    const fs::path index = *sheet_library_file();
    struct stat planted {};
    ASSERT_EQ(::stat(index.c_str(), &planted), 0);
    hub->open_sheet_music_review();
    ASSERT_TRUE(hub->library_task_pending());
    hub->shutdown();
    EXPECT_FALSE(hub->library_task_pending());
    player->poll_background_loads();
    hub->poll_sheet_import();
    EXPECT_FALSE(hub->exists());
    hub.reset();
    player.reset();
    // The thread's last touch of the disk is the rewritten index, which replaces the file.
    EXPECT_TRUE(testing::eventually(
        [&] {
            struct stat now {};
            return ::stat(index.c_str(), &now) == 0 && now.st_ino != planted.st_ino;
        },
        testing::PATIENCE));
    EXPECT_EQ(load_sheet_library_entries().size(), static_cast<std::size_t>(ENTRIES));
}

}  // namespace
}  // namespace arvolin

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == arvolin::CHILD_ARGUMENT &&
        std::string_view(argv[2]) == arvolin::RECORDER_KIND) {
        return arvolin::run_recorder();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
