// The Sheet Music Editor button under X: in the real program it opens the manager's child window
// (and quitting closes it); in the main window's own objects, a real MusicXML file imported
// through the real dialog child ends up on the playlist and loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/dialogs/dialogs_tk.h"
#include "main_window/main_controller.h"
#include "process/captured_process.h"
#include "main_window/main_frame.h"
#include "main_window/support/window_names.h"
#include "app/support/program_under_x.h"
#include "app/windows/child_process.h"
#include "engine/support/recording_synth.h"
#include "sheet/manager/sheet_dialogs.h"
#include "sheet/manager/sheet_review_hub.h"
#include "sheet/sheet_library.h"
#include "sheet/sheet_test_env.h"
#include "support/pushed_events.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::first_word;
using testing::read_file;
using testing::xdotool;

using testing::MANAGER_WINDOW_NAME;

class SheetMusicManagerEndToEnd : public test::SheetTest {
protected:
    void SetUp() override {
        ARVOLIN_NEEDS_INSTALLED(testing::missing_for_x({"/usr/bin/xdotool", "/usr/bin/wish", "/usr/bin/pulseaudio", "/usr/bin/mscore3"}));
        SheetTest::SetUp();
        testing::make_runtime_dir(root_);
    }
    void TearDown() override {
        pulse_.reset();
        SheetTest::TearDown();
    }

    void start_silent_audio() { testing::start_silent_audio(root_, pulse_); }

    // Answers the dialog with this title by typing the text and pressing Return; does nothing if
    // it never shows (this runs on a thread of its own, where a failed assertion would not stop
    // the test).
    static void answer_dialog(const std::string& title, const std::string& text) {
        const std::string dialog =
            first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, testing::PATIENCE));
        if (dialog.empty()) return;
        testing::type_into_dialog(dialog, text);
    }

    std::unique_ptr<Child> pulse_;
    testing::DisplayLock lock_;
};

// Without X: the button is always enabled, lit while the window runs, and opens it.
TEST(SheetMusicEditorButton, EnabledAlwaysActiveWhileTheWindowRuns) {
    class NoDialogs : public DialogService {
        std::string open_file_dialog(const std::string&, const FileFilterList&) override { return {}; }
        std::vector<std::string> open_files_dialog(const std::string&, const FileFilterList&) override { return {}; }
        std::string save_file_dialog(const std::string&, const FileFilterList&, const std::string&) override {
            return {};
        }
        std::optional<int> choose_polyphony_value(int) override { return std::nullopt; }
    } dialogs;
    testing::RecordingSynth synth;
    PlayerApplication player(synth);
    int opened = 0;
    bool alive = false;
    MainWindowHooks hooks;
    hooks.open_sheet_music_editor = [&] {
        ++opened;
        alive = true;
    };
    hooks.sheet_music_manager_alive = [&] { return alive; };
    MainWindowController controller(player, dialogs, std::move(hooks));
    EXPECT_TRUE(controller.button_available(ButtonId::sheet_music_editor));
    EXPECT_TRUE(controller.button_enabled(ButtonId::sheet_music_editor, false));  // no file, no SoundFont
    EXPECT_FALSE(controller.button_active(ButtonId::sheet_music_editor));
    const std::string idle = idle_frame_signature(player, controller, {0, 0});
    EXPECT_TRUE(controller.handle_event(testing::mouse_press(button_spec(ButtonId::sheet_music_editor).rect), controller.frame_inputs({0, 0})));
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(controller.button_active(ButtonId::sheet_music_editor));
    // The lit button is redrawn even while nothing else changes.
    EXPECT_NE(idle_frame_signature(player, controller, {0, 0}), idle);
}

TEST_F(SheetMusicManagerEndToEnd, TheButtonOpensTheManagerAndQuittingClosesIt) {
    start_silent_audio();
    Child app(ARVOLIN_EXECUTABLE, {},
              {{"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
               {"ARVOLIN_FRAME_LOG", (root_ / "frames.txt").string()},
               {"SDL_AUDIODRIVER", ""}},
              (root_ / "app.log").string());
    ASSERT_TRUE(app.started());
    const std::string main_window = first_word(
        xdotool({"search", "--sync", "--onlyvisible", "--name", "^Arvolin: falling-note piano player$"}));
    ASSERT_FALSE(main_window.empty()) << read_file(root_ / "app.log");
    // The first frame is drawn: the button is there to be pressed.
    const auto first_frame_deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
    while (read_file(root_ / "frames.txt").find("first-frame-ms") == std::string::npos &&
           std::chrono::steady_clock::now() < first_frame_deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const Rect r = button_spec(ButtonId::sheet_music_editor).rect;
    xdotool({"mousemove", "--window", main_window, std::to_string(r.x + r.w / 2), std::to_string(r.y + r.h / 2)});
    std::this_thread::sleep_for(50ms);
    xdotool({"click", "1"});
    const std::string manager = first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", MANAGER_WINDOW_NAME}));
    ASSERT_FALSE(manager.empty()) << read_file(root_ / "app.log");
    const std::string geometry = xdotool({"getwindowgeometry", manager});
    EXPECT_NE(geometry.find("1600x980"), std::string::npos) << geometry;

    // A second press focuses the running window instead of starting another.
    xdotool({"mousemove", "--window", main_window, std::to_string(r.x + r.w / 2), std::to_string(r.y + r.h / 2)});
    xdotool({"click", "1"});
    std::this_thread::sleep_for(700ms);
    std::istringstream found(xdotool({"search", "--onlyvisible", "--name", MANAGER_WINDOW_NAME}));
    int windows = 0;
    for (std::string id; found >> id;) ++windows;
    EXPECT_EQ(windows, 1);

    xdotool({"key", "--window", main_window, "Escape"});
    const auto code = app.wait_for_exit(testing::PATIENCE);
    ASSERT_TRUE(code.has_value()) << "did not quit";
    EXPECT_EQ(*code, 0) << read_file(root_ / "app.log");
    EXPECT_NE(read_file(root_ / "frames.txt").find("shutdown-complete"), std::string::npos);
    EXPECT_EQ(first_word(xdotool({"search", "--onlyvisible", "--name", MANAGER_WINDOW_NAME})), "");
}

TEST_F(SheetMusicManagerEndToEnd, AnImportedMusicXmlFileEndsOnThePlaylistAndLoaded) {
    fs::path sheet;
    try {
        sheet = root_ / "sheets" / "Coconut Run.musicxml";
        fs::create_directories(sheet.parent_path());
        fs::copy_file(test::openmsx_score("coconut_run2.mid", ".musicxml"), sheet);
    } catch (const std::exception& error) {
        FAIL() << "the fixture could not be built: " << error.what();
    }
    set_child_executable_override(ARVOLIN_EXECUTABLE);
    env_.set("ARVOLIN_WINDOW_TEST_HOOKS", "1");

    testing::RecordingSynth synth;
    PlayerApplication player(synth);
    WindowEventQueues queues;
    // The dialog child is the built program, as in the player.
    auto dialogs = std::make_unique<TkDialogService>(ARVOLIN_EXECUTABLE, std::chrono::milliseconds(60000));
    SheetMusicReviewHub hub(player, queues, *dialogs);
    MainWindowHooks hooks;
    hooks.open_sheet_music_editor = [&] { hub.open_sheet_music_review(); };
    hooks.sheet_music_manager_alive = [&] { return hub.alive(); };
    MainWindowController controller(player, *dialogs, std::move(hooks));

    // The button: always enabled, lit while the window runs.
    EXPECT_TRUE(controller.button_available(ButtonId::sheet_music_editor));
    EXPECT_TRUE(controller.button_enabled(ButtonId::sheet_music_editor, false));
    EXPECT_FALSE(controller.button_active(ButtonId::sheet_music_editor));
    ASSERT_TRUE(controller.handle_event(testing::mouse_press(button_spec(ButtonId::sheet_music_editor).rect), controller.frame_inputs({0, 0})));
    EXPECT_EQ(player.status_message, "Reading the Sheet Music Library ...");

    // One frame of the main loop's sheet steps.
    auto frame = [&] {
        hub.process_sheet_review_events();
        player.poll_background_loads();
        hub.poll_sheet_import();
    };
    // The window starts once the library has been read, frames later.
    const auto opened_by = std::chrono::steady_clock::now() + testing::PATIENCE;
    while (!hub.alive() && std::chrono::steady_clock::now() < opened_by) {
        frame();
        std::this_thread::sleep_for(16ms);
    }
    ASSERT_TRUE(hub.alive());
    EXPECT_TRUE(controller.button_active(ButtonId::sheet_music_editor));
    EXPECT_FALSE(first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", MANAGER_WINDOW_NAME})).empty());
    // The window asks for an import, as its Import Sheet button does.
    auto window_says = [&](WindowMessage event) {
        WindowMessage hook("test_send");
        MessageMap fields;
        for (const auto& [key, value] : event.fields) fields.emplace(MessageKey(key), value);
        hook.set("event", std::move(fields));
        ASSERT_TRUE(hub.window()->send_command(hook));
    };
    window_says(request_import_event());
    std::thread answer([&] { answer_dialog(IMPORT_SHEET_MUSIC_TITLE, sheet.string()); });
    const auto deadline = std::chrono::steady_clock::now() + 2 * testing::PATIENCE;
    // Only the event step until the import starts: the polling step of the same frame would
    // already show the worker's first progress line instead of the start message.
    while (!hub.import_running() && std::chrono::steady_clock::now() < deadline) {
        hub.process_sheet_review_events();  // blocks while the dialog is open
        std::this_thread::sleep_for(16ms);
    }
    answer.join();
    ASSERT_TRUE(hub.import_running()) << player.status_message;
    EXPECT_EQ(player.status_message, "Importing sheet: Coconut Run.musicxml ...");
    while ((hub.import_running() || hub.library_task_pending()) && std::chrono::steady_clock::now() < deadline) {
        frame();
        std::this_thread::sleep_for(16ms);
    }
    ASSERT_FALSE(hub.import_running());
    ASSERT_FALSE(hub.library_task_pending());
    EXPECT_EQ(player.status_message.rfind("Recognition complete: ", 0), 0u) << player.status_message;
    EXPECT_TRUE(hub.alive());

    // The project is first in the library; the window applies it.
    const std::vector<SheetLibraryEntry> library = load_sheet_library_entries();
    ASSERT_FALSE(library.empty());
    const std::string midi = library.front().midi;
    ASSERT_TRUE(fs::exists(midi));
    window_says(apply_event(midi, library.front().score, library.front().manifest, library.front().note_count,
                            ScoreJson()));
    while (player.midi_playlist.empty() && std::chrono::steady_clock::now() < deadline) {
        frame();
        std::this_thread::sleep_for(16ms);
    }
    EXPECT_EQ(player.midi_playlist, std::vector<std::string>{midi});
    EXPECT_EQ(player.midi_filename, midi);
    EXPECT_FALSE(player.notes->empty());
    EXPECT_EQ(player.status_message, "Reviewed sheet applied: " + std::to_string(library.front().note_count) +
                                         " notes -> " + fs::path(midi).filename().string());

    hub.shutdown();
    EXPECT_FALSE(hub.exists());
    EXPECT_FALSE(controller.button_active(ButtonId::sheet_music_editor));
    set_child_executable_override("");
}

}  // namespace
}  // namespace arvolin
