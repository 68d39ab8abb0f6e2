// The real program under X with a real (silent) audio device: add a MIDI file and a SoundFont
// through the dialogs, play, look at the screen, quit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "engine/constants.h"
#include "main_window/support/main_window_under_x.h"
#include "render/canvas.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::artifact_dir;
using testing::changed_pixels;
using testing::Child;
using testing::first_word;
using testing::read_file;
using testing::xdotool;

class MainWindowEndToEnd : public testing::MainWindowUnderX {};

// Pixels of the falling-notes area that carry a track colour (bright, saturated), and keys
// whose middle row differs from the idle keyboard.
int coloured_pixels(const Picture& shot, int top, int bottom) {
    int count = 0;
    for (int y = top; y < bottom; y += 2) {
        for (int x = 128; x < 1272; x += 2) {
            const Rgba p = shot.pixel(x, y);
            const int high = std::max({p.r, p.g, p.b});
            const int low = std::min({p.r, p.g, p.b});
            if (high > 150 && high - low > 80) ++count;
        }
    }
    return count;
}

int changed_key_pixels(const Picture& before, const Picture& after) {
    return changed_pixels(before, after, {128, 830, 1144, 160}, 60, 2, 3);
}

TEST_F(MainWindowEndToEnd, AddPlayLookAndQuit) {
    start_silent_audio();
    const fs::path song = copy_test_song();
    const std::string window = start_main_window(app_env());
    ASSERT_FALSE(window.empty());
    const Picture idle = screenshot(window, "main-window-idle.png");
    ASSERT_EQ(idle.width(), 1400);
    ASSERT_EQ(idle.height(), 1000);

    add_song_and_soundfont(window, song);
    const Picture loaded = screenshot_until(window, "main-window-loaded.png", [](const Picture& shot) {
        return coloured_pixels(shot, VISUALIZER_TOP + 70, KEYBOARD_Y - 4) > 200;
    });
    EXPECT_GT(coloured_pixels(loaded, VISUALIZER_TOP + 70, KEYBOARD_Y - 4), 200)
        << "falling notes should show before playing";

    click(window, 600, 34);  // Play: 1.5 s countdown, then 3 s of lead-in
    const Picture playing = screenshot_until(window, "main-window-playing.png",
                                             [&](const Picture& shot) { return changed_key_pixels(idle, shot) > 40; });
    EXPECT_GT(changed_key_pixels(idle, playing), 40) << "sounding keys should light up";
    EXPECT_GT(coloured_pixels(playing, VISUALIZER_TOP + 70, KEYBOARD_Y - 4), 200);

    xdotool({"key", "--window", window, "Escape"});
    const auto code = app_->wait_for_exit(testing::PATIENCE);
    ASSERT_TRUE(code.has_value()) << "did not quit";
    EXPECT_EQ(*code, 0) << read_file(dir_ / "app.log");
    const std::string frames = read_file(dir_ / "frames.txt");
    EXPECT_NE(frames.find("first-frame-ms"), std::string::npos);
    EXPECT_NE(frames.find("shutdown-complete"), std::string::npos);
    fs::copy_file(dir_ / "frames.txt", artifact_dir() / "main-window-frames.txt",
                  fs::copy_options::overwrite_existing);
}

TEST_F(MainWindowEndToEnd, ClicksAndKeysMadeWhileADialogIsOpenDoNothingAfterItCloses) {
    start_silent_audio();
    const fs::path song = copy_test_song();
    // SDL counts the press dropped under the dialog with the real one at the same place after it:
    // a long double-click time makes that second press count as a double click on any machine.
    auto env = app_env();
    env["SDL_MOUSE_DOUBLE_CLICK_TIME"] = "60000";
    const std::string window = start_main_window(env);
    ASSERT_FALSE(window.empty());
    const Rect midi_line{150, 24, 700, 20};  // "MIDI: Track 1/1: boogie.mid"
    const Rect speed{1100, 62, 124, 24};     // "Speed 1.00x"
    const Picture empty = screenshot(window, "dialog-input-empty.png");
    click(window, 81, 34);  // Add MIDI(s)
    answer_dialog("Select One or More MIDI Files", song.string());
    const Picture loaded = screenshot_until(window, "dialog-input-loaded.png", [&](const Picture& shot) {
        return changed_pixels(empty, shot, midi_line) > 50;
    });
    ASSERT_GT(changed_pixels(empty, loaded, midi_line), 50) << "the song did not load";

    click(window, 1163, 114);  // the polyphony value: the number dialog opens and the loop waits
    const std::string dialog =
        first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", "^FluidSynth Polyphony$"}));
    ASSERT_FALSE(dialog.empty());
    std::this_thread::sleep_for(300ms);
    click(window, 81, 114);  // Clear Playlist, under the open dialog's wait
    xdotool({"key", "--window", window, "Right"});  // speed up
    std::this_thread::sleep_for(300ms);
    answer_dialog("FluidSynth Polyphony", "256");
    xdotool({"mousemove", "--window", window, "700", "600"});  // hover looks out of the way
    ASSERT_TRUE(wait_for_frames(2));
    const Picture after_dialog = screenshot(window, "dialog-input-after.png");
    EXPECT_EQ(changed_pixels(loaded, after_dialog, midi_line), 0) << "the playlist was cleared";
    EXPECT_EQ(changed_pixels(loaded, after_dialog, speed), 0) << "the key changed the speed";

    // The same click and key with no dialog open do act: the regions above do show them.
    click(window, 81, 114);
    xdotool({"key", "--window", window, "Right"});
    xdotool({"mousemove", "--window", window, "700", "600"});
    const Picture cleared = screenshot_until(window, "dialog-input-cleared.png", [&](const Picture& shot) {
        return changed_pixels(loaded, shot, midi_line) > 50 && changed_pixels(loaded, shot, speed) > 5;
    });
    EXPECT_GT(changed_pixels(loaded, cleared, midi_line), 50);
    EXPECT_GT(changed_pixels(loaded, cleared, speed), 5);

    xdotool({"key", "--window", window, "Escape"});
    const auto code = app_->wait_for_exit(testing::PATIENCE);
    ASSERT_TRUE(code.has_value()) << "did not quit";
    EXPECT_EQ(*code, 0) << read_file(dir_ / "app.log");
}

// A timeline drag begun before a dialog ends with it: the button was let go while the dialog
// showed (the release was queued for the waiting main window), and afterwards the free view no
// longer follows a pointer that moves with no button held.
TEST_F(MainWindowEndToEnd, ADialogEndsTheTimelineDragBegunBeforeIt) {
    start_silent_audio();
    const fs::path song = copy_test_song();
    const std::string window = start_main_window(app_env());
    ASSERT_FALSE(window.empty());
    // Add MIDI(s), pressed again until the window, still starting, opens the dialog.
    for (int attempt = 0; attempt < 10; ++attempt) {
        click(window, 81, 34);
        bool shown = false;
        for (int wait = 0; wait < 30 && !shown; ++wait) {
            std::this_thread::sleep_for(100ms);
            shown = !first_word(xdotool({"search", "--onlyvisible", "--name", "^Select One or More MIDI Files$"})).empty();
        }
        if (shown) break;
    }
    answer_dialog("Select One or More MIDI Files", song.string());
    const int notes_top = VISUALIZER_TOP + 70, notes_bottom = KEYBOARD_Y - 4;
    const Rect notes{128, notes_top, 1144, notes_bottom - notes_top};
    const Picture loaded = screenshot_until(window, "drag-dialog-loaded.png", [&](const Picture& shot) {
        return coloured_pixels(shot, notes_top, notes_bottom) > 200;
    });
    ASSERT_GT(coloured_pixels(loaded, notes_top, notes_bottom), 200) << "the song's notes should show";

    // Press on the timeline bar and drag along it: the free view follows.
    xdotool({"mousemove", "--window", window, "480", "405"});
    xdotool({"mousedown", "1"});
    xdotool({"mousemove", "--window", window, "700", "405"});
    xdotool({"mousemove", "--window", window, "800", "405"});
    // The view has settled once two shots in a row agree: the last move may be drawn after the first.
    std::optional<Picture> previous;
    const Picture dragged = screenshot_until(window, "drag-dialog-dragged.png", [&](const Picture& shot) {
        const bool settled = previous && changed_pixels(*previous, shot, notes) == 0;
        previous = shot;
        return settled && changed_pixels(loaded, shot, notes) > 500;
    });
    ASSERT_GT(changed_pixels(loaded, dragged, notes), 500) << "the drag should move the view";

    // Ctrl+L opens the load dialog with the button still held; it is let go while the dialog
    // shows, then the dialog is cancelled.
    xdotool({"key", "--window", window, "ctrl+l"});
    const std::string dialog =
        first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Load Visualizer Configuration$"}));
    ASSERT_FALSE(dialog.empty());
    std::this_thread::sleep_for(300ms);
    xdotool({"mouseup", "1"});
    xdotool({"windowfocus", "--sync", dialog});
    xdotool({"key", "Escape"});
    for (int wait = 0; wait < 300 && !first_word(xdotool({"search", "--onlyvisible", "--name",
                                                          "^Load Visualizer Configuration$"})).empty(); ++wait)
        std::this_thread::sleep_for(100ms);

    // The main loop runs again once a button under the pointer shows its hover look.
    const Rect exit_button{1260, 98, 120, 32};
    const Picture before_hover = screenshot(window, "drag-dialog-returned.png");
    xdotool({"mousemove", "--window", window, "1000", "405"});
    std::this_thread::sleep_for(100ms);
    xdotool({"mousemove", "--window", window, "600", "405"});
    std::this_thread::sleep_for(100ms);
    xdotool({"mousemove", "--window", window, "1320", "114"});  // on Exit
    const Picture moved = screenshot_until(window, "drag-dialog-moved.png", [&](const Picture& shot) {
        return changed_pixels(before_hover, shot, exit_button) > 20;
    });
    ASSERT_GT(changed_pixels(before_hover, moved, exit_button), 20) << "the window should draw again";
    EXPECT_EQ(changed_pixels(dragged, moved, notes), 0) << "the view still followed the pointer";

    xdotool({"mousemove", "--window", window, "700", "600"});
    xdotool({"key", "--window", window, "Escape"});
    const auto code = app_->wait_for_exit(30000ms);
    ASSERT_TRUE(code.has_value()) << "did not quit";
    EXPECT_EQ(*code, 0) << read_file(dir_ / "app.log");
}

TEST_F(MainWindowEndToEnd, WithoutAnAudioDeviceItSaysSoAndEnds) {
    if (fs::exists("/proc/asound/cards") && read_file("/proc/asound/cards").find("]:") != std::string::npos) {
        GTEST_SKIP() << "this machine has a sound card";
    }
    auto env = app_env();  // no sound server in this runtime folder
    env["PULSE_SERVER"] = "unix:" + (dir_ / "runtime" / "no-server").string();
    Child app(ARVOLIN_EXECUTABLE, {}, env, (dir_ / "app.log").string());
    ASSERT_TRUE(app.started());
    const auto code = app.wait_for_exit(testing::PATIENCE);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_LT(*code, 128) << "it must end, not crash";
    EXPECT_NE(read_file(dir_ / "app.log").find("Could not start FluidSynth: "), std::string::npos)
        << read_file(dir_ / "app.log");
}

}  // namespace
}  // namespace arvolin
