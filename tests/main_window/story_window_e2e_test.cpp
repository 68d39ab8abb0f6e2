// The Visual Story from the main window, under X with a real (silent) audio device: the button
// opens the story process, its preview follows playback, Escape in the main window ends both.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "app/support/program_under_x.h"
#include "engine/constants.h"
#include "main_window/support/window_names.h"
#include "render/canvas.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::first_word;
using testing::read_file;
using testing::xdotool;

using testing::WINDOW_NAME;

class StoryWindowEndToEnd : public testing::ProgramUnderX {
protected:
    std::map<std::string, std::string> app_env() const {
        auto env = ProgramUnderX::app_env();
        env["ARVOLIN_STORY_DIR"] = (dir_ / "stories").string();
        return env;
    }
};

// Pixels of the preview's landscape (above its caption) that differ clearly between two shots.
int changed_preview_pixels(const Picture& a, const Picture& b) {
    int count = 0;
    for (int y = 110; y < 870 - 174 + 102 - 80; y += 3) {
        for (int x = 460; x < 1400 - 24; x += 3) {
            const Rgba p = a.pixel(x, y);
            const Rgba q = b.pixel(x, y);
            if (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 60) ++count;
        }
    }
    return count;
}

TEST_F(StoryWindowEndToEnd, TheButtonOpensTheStoryWhichFollowsPlaybackAndEscapeEndsBoth) {
    start_silent_audio();
    const fs::path song = dir_ / "boogie.mid";
    fs::copy_file(fs::path(ARVOLIN_OPENMSX_DIR) / "boogi_marabi_redfarn.mid", song);
    Child app(ARVOLIN_EXECUTABLE, {}, app_env(), (dir_ / "app.log").string());
    ASSERT_TRUE(app.started());
    const std::string window = first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", WINDOW_NAME}));
    ASSERT_FALSE(window.empty()) << read_file(dir_ / "app.log");
    ASSERT_TRUE(wait_for_first_frame()) << read_file(dir_ / "app.log");
    click(window, 81, 34);  // Add MIDI(s)
    answer_dialog("Select One or More MIDI Files", song.string());
    click(window, 81, 74);  // Browse SF2
    answer_dialog("Select General SoundFont \\(.sf2\\)", ARVOLIN_TEST_SF2);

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
    const auto code = app.wait_for_exit(testing::PATIENCE);
    ASSERT_TRUE(code.has_value()) << "did not quit";
    EXPECT_EQ(*code, 0) << read_file(dir_ / "app.log");
    EXPECT_TRUE(testing::wait_until_no_window("^Arvolin: Visual Story$"))
        << "the story window should have ended with the player";
}

}  // namespace
}  // namespace arvolin
