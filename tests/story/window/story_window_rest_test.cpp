// The real story window child (our executable under SDL's dummy driver) draws no frame while the
// player keeps sending the state it already shows, and draws the state that differs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/windows/child_process.h"
#include "render/drawing_kit.h"
#include "story/support/story_test_support.h"
#include "story/window/story_window_proxy.h"
#include "support/eventually.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Frames the child drew: one line each in its frame log.
std::int64_t drawn_frames(const fs::path& log) {
    std::ifstream in(log);
    std::int64_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.starts_with("frame-work-ms ");
    return count;
}

TEST(StoryWindowChild, DrawsNoFrameForTheSameStateAgainAndDrawsOneThatDiffers) {
    test::TempFolder temp;
    const fs::path log = temp.path() / "story-frames.txt";
    set_child_executable_override(ARVOLIN_EXECUTABLE);
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ::setenv("ARVOLIN_STORY_DIR", (temp.path() / "stories").c_str(), 1);
    ::setenv("ARVOLIN_STORY_FRAME_LOG", log.c_str(), 1);
    const fs::path midi = temp.path() / "song.mid";
    test::write_text(midi, "bytes to fingerprint " + std::to_string(::getpid()));

    StoryWindow window(window_icon_data(create_fallback_window_icon()));
    window.open(midi.string(), test::stepping_notes(80), 20.0);
    ::unsetenv("ARVOLIN_STORY_FRAME_LOG");
    ASSERT_TRUE(window.is_alive());
    // The player stopped at 2 s, sending its state as its main window does: every frame, of
    // which the proxy lets one through each tenth of a second.
    const auto send_for = [&](std::chrono::milliseconds span, double position) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            window.update(position, false);
            std::this_thread::sleep_for(16ms);
        }
    };
    ASSERT_TRUE(testing::eventually([&] { return drawn_frames(log) >= 1; }, 30s)) << "no first frame";
    // Settled: a second of the same state without a frame drawn (the song's analysis arriving and
    // the first state are drawn before that).
    ASSERT_TRUE(testing::eventually(
        [&] {
            const std::int64_t before = drawn_frames(log);
            send_for(1000ms, 2.0);
            return drawn_frames(log) == before;
        },
        60s));
    const std::int64_t at_rest = drawn_frames(log);
    send_for(1500ms, 2.0);
    EXPECT_EQ(drawn_frames(log), at_rest);

    // A state that differs is drawn, and the window comes to rest again.
    send_for(300ms, 5.0);
    EXPECT_TRUE(testing::eventually([&] { return drawn_frames(log) > at_rest; }, 20s));
    EXPECT_TRUE(testing::eventually(
        [&] {
            const std::int64_t before = drawn_frames(log);
            send_for(1000ms, 5.0);
            return drawn_frames(log) == before;
        },
        30s));
    window.close();
}

}  // namespace
}  // namespace arvolin
