// The Visual Story from the main window, under X with a real (silent) audio device: the button
// opens the story process, its preview follows playback, Escape in the main window ends both.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "engine/constants.h"
#include "main_window/support/main_window_under_x.h"
#include "render/canvas.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::first_word;
using testing::read_file;
using testing::xdotool;

class StoryWindowEndToEnd : public testing::MainWindowUnderX {
protected:
    std::map<std::string, std::string> app_env() const {
        auto env = ProgramUnderX::app_env();
        env["ARVOLIN_STORY_DIR"] = (dir_ / "stories").string();
        return env;
    }
};

// Pixels of the preview's landscape (above its caption) that differ clearly between two shots.
int changed_preview_pixels(const Picture& a, const Picture& b) {
    const int bottom = 870 - 174 + 102 - 80;
    return testing::changed_pixels(a, b, {460, 110, 1400 - 24 - 460, bottom - 110}, 60, 3, 3);
}

TEST_F(StoryWindowEndToEnd, TheButtonOpensTheStoryWhichFollowsPlaybackAndEscapeEndsBoth) {
    start_silent_audio();
    const std::string window = start_main_window(app_env());
    ASSERT_FALSE(window.empty());
    add_song_and_soundfont(window, copy_test_song());

    click(window, 669, 323);  // Visual Story
    const std::string story =
        first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Arvolin: Visual Story$"}));
    ASSERT_FALSE(story.empty()) << read_file(dir_ / "app.log");
    std::this_thread::sleep_for(1000ms);
    const Picture opened = screenshot(story, "story-window-opened.png");
    EXPECT_EQ(opened.width(), 1400);
    EXPECT_EQ(opened.height(), 870);
    xdotool({"windowraise", window});  // the two windows overlap: show the main one whole
    // The button is lit while the story window lives (its active face is blue, not grey).
    const Picture main_after = screenshot_until(window, "story-main-window.png", [](const Picture& shot) {
        const Rgba lit = shot.pixel(614, 311);
        return lit.b > lit.r + 40;
    });
    xdotool({"windowraise", story});
    std::this_thread::sleep_for(300ms);
    const Rgba lit = main_after.pixel(614, 311);
    EXPECT_GT(lit.b, lit.r + 40) << "Visual Story button should be drawn active";

    click(window, 600, 34);  // Play: countdown and lead-in, then the song
    std::this_thread::sleep_for(6000ms);
    const Picture early = screenshot(story, "story-window-playing-1.png");
    const Picture later = screenshot_until(story, "story-window-playing-2.png",
                                           [&](const Picture& shot) { return changed_preview_pixels(early, shot) > 500; });
    EXPECT_GT(changed_preview_pixels(early, later), 500) << "the landscape should move with the song";

    xdotool({"key", "--window", window, "Escape"});
    const auto code = app_->wait_for_exit(testing::PATIENCE);
    ASSERT_TRUE(code.has_value()) << "did not quit";
    EXPECT_EQ(*code, 0) << read_file(dir_ / "app.log");
    EXPECT_TRUE(testing::wait_until_no_window("^Arvolin: Visual Story$"))
        << "the story window should have ended with the player";
}

}  // namespace
}  // namespace arvolin
