// The story window (as an object under SDL's dummy video driver) shows no frame while nothing in
// it changes, and shows what a command, a worker's message, playback or a caret changes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>

#include "render/drawing_kit.h"
#include "support/patience.h"
#include "support/pushed_events.h"
#include "story/support/story_test_support.h"
#include "story/support/story_window_test_app.h"
#include "story/window/story_window_app.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoryWindowFrames : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        const fs::path midi = temp_.path() / "song.mid";
        test::write_text(midi, "bytes to fingerprint " + std::to_string(::getpid()));
        commands_.push_back(story_load_message(midi.string(), test::stepping_notes(160), 40.0));
        app_ = test::story_window_fed_by(commands_, temp_.path() / "stories", "");
    }

    // Frames as the window's loop runs them (30 a second) for `seconds`; the presents they made.
    std::int64_t run_for(double seconds) {
        const std::int64_t before = app_->frame_gate().presents();
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            EXPECT_TRUE(app_->run_frame());
            std::this_thread::sleep_for(33ms);
        }
        return app_->frame_gate().presents() - before;
    }
    // Runs frames until a third of a second passes without a present.
    bool comes_to_rest() {
        const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
        while (std::chrono::steady_clock::now() < deadline) {
            if (run_for(0.34) == 0) return true;
        }
        return false;
    }
    void expect_quiet_second() {
        ASSERT_TRUE(comes_to_rest());
        const std::int64_t draws = app_->frame_gate().draws();
        EXPECT_EQ(run_for(1.0), 0);
        EXPECT_EQ(app_->frame_gate().draws(), draws);  // not even drawn
    }
    // Runs frames until `count` more were shown.
    bool shows(std::int64_t count) {
        const std::int64_t target = app_->frame_gate().presents() + count;
        const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
        while (app_->frame_gate().presents() < target && std::chrono::steady_clock::now() < deadline) {
            EXPECT_TRUE(app_->run_frame());
            std::this_thread::sleep_for(33ms);
        }
        return app_->frame_gate().presents() >= target;
    }
    void press(const Rect& r) { testing::push_left_press(r); }

    test::TempFolder temp_;
    std::deque<WindowMessage> commands_;
    std::unique_ptr<StoryWindowApp> app_;
};

TEST_F(StoryWindowFrames, RestsUntilACommandAMessagePlaybackOrACaretChangesIt) {
    expect_quiet_second();
    EXPECT_GE(app_->frame_gate().presents(), 1);

    // A position from the player.
    commands_.push_back(WindowMessage("state", {{"position", 8.0}, {"playing", false}, {"activity", 0.0}}));
    EXPECT_TRUE(shows(1));
    expect_quiet_second();

    // Playing, the world runs on between the player's positions: every frame is drawn from one state.
    // (How many of them differ depends on how fast they come, so only the first one is counted.)
    commands_.push_back(WindowMessage("state", {{"position", 9.0}, {"playing", true}, {"activity", 0.5}}));
    EXPECT_TRUE(shows(1));
    const std::int64_t drawn = app_->frame_gate().draws();
    for (int frame = 0; frame < 3; ++frame) EXPECT_TRUE(app_->run_frame());
    EXPECT_EQ(app_->frame_gate().draws(), drawn + 3);
    commands_.push_back(WindowMessage("state", {{"position", 9.5}, {"playing", false}, {"activity", 0.0}}));
    expect_quiet_second();

    // A worker's message: its status line.
    app_->image_messages->put(StoryJobMessage::status(app_->generation, "Pictures are on their way."));
    EXPECT_TRUE(shows(1));
    EXPECT_EQ(app_->status, "Pictures are on their way.");
    expect_quiet_second();

    // A click on "AI Story", then into its prompt: the caret blinks with nothing else happening.
    press(app_->layout().modes[2]);
    EXPECT_TRUE(shows(1));
    ASSERT_EQ(app_->view_mode, "ai");
    press(app_->layout().prompt);
    ASSERT_TRUE(shows(1));
    ASSERT_TRUE(app_->editor.focused);
    EXPECT_TRUE(shows(3));
}

}  // namespace
}  // namespace arvolin
