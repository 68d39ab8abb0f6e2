// From the main window's side to the sound: the hub opens the real manager child with an imported
// MusicXML project, a head is clicked and dragged one line up, "Apply & Load Arvolin" is pressed,
// and the player plays the changed note into a recording synthesizer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/dialogs/dialogs_tk.h"
#include "app/player/player_application.h"
#include "app/support/tool_window_children.h"
#include "app/windows/child_process.h"
#include "engine/support/recording_synth.h"
#include "sheet/manager/review_score_view.h"
#include "sheet/manager/sheet_review_hub.h"
#include "sheet/sheet_import.h"
#include "sheet/sheet_test_env.h"
#include "support/patience.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ManagerWindowEndToEnd : public test::SheetTest {
protected:
    void SetUp() override {
        test::SheetTest::SetUp();
        testing::use_offscreen_tool_window_children();
        set_child_executable_override(ARVOLIN_EXECUTABLE);
        env_.set("ARVOLIN_WINDOW_TEST_HOOKS", "1");
    }
    void TearDown() override {
        set_child_executable_override("");
        test::SheetTest::TearDown();
    }
};

WindowMessage at(std::string_view type, int x, int y) {
    return WindowMessage(type, {{"x", static_cast<std::int64_t>(x)}, {"y", static_cast<std::int64_t>(y)}});
}

TEST_F(ManagerWindowEndToEnd, AMovedNoteIsAppliedAndHeardInThePlayer) {
    const fs::path source = root_ / "Etude.musicxml";
    test::write_text(source, test::tiny_musicxml(test::quarter_note("C", 4) + test::quarter_note("E", 4) +
                                                 test::quarter_note("G", 4) + test::quarter_note("C", 5)));
    const SheetImportResult imported = import_sheet_music_to_midi(source.string());
    ASSERT_EQ(imported.score_data.notes.size(), 4u);

    testing::RecordingSynth synth;
    PlayerApplication player(synth);
    ASSERT_TRUE(player.load_soundfont(ARVOLIN_TEST_SF2)) << player.status_message;
    WindowEventQueues queues;
    TkDialogService dialogs(ARVOLIN_EXECUTABLE, std::chrono::milliseconds(1000));
    SheetMusicReviewHub hub(player, queues, dialogs);
    hub.open_sheet_music_review(imported);
    auto frame = [&] {
        hub.process_sheet_review_events();
        player.poll_background_loads();
        hub.poll_sheet_import();
        player.update_preroll();
        player.settle_view_time();
        player.check_end_of_song();
        std::this_thread::sleep_for(16ms);
    };
    // Runs the main window's frames until the condition holds or the wait is given up.
    auto frames_until = [&](auto condition) {
        const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            frame();
        }
        return true;
    };
    // The window starts once the library has been read.
    ASSERT_TRUE(frames_until([&] { return hub.alive(); }));
    auto window = hub.window();
    ASSERT_TRUE(window);
    // A shot is written once a frame is drawn, and with it the frame's hit regions that the next
    // input is aimed at: each step waits for one before the next input goes out.
    int shots = 0;
    auto drawn = [&] {
        const fs::path shot = root_ / ("frame-" + std::to_string(++shots) + ".png");
        if (!window->send_command(WindowMessage("test_screenshot", {{"path", shot.string()}}))) return false;
        return frames_until([&] { return fs::exists(shot); });
    };
    ASSERT_TRUE(drawn()) << "the window drew no frame";

    const Rect panel{20, 191, 1153, 521};
    const ArvolinScore score = review_prepare_score(imported.score_data);
    const ScoreNote& e4 = score.notes[1];
    ASSERT_EQ(e4.note, 64);
    const int x = nearest_int(review_x_for_tick(review_tick_window(score, 0, 1.0),
                                                review_score_horizontal_geometry(panel), e4.start_tick));
    const int y = review_vertical_geometry(panel).treble_bottom();
    ASSERT_TRUE(window->send_command(at("test_click", x, y)));
    ASSERT_TRUE(window->send_command(at(MANAGER_MESSAGES.name(ManagerMessage::test_motion), x, y - 10)));
    ASSERT_TRUE(window->send_command(at(MANAGER_MESSAGES.name(ManagerMessage::test_release), x, y - 10)));
    // Saved on release.
    EXPECT_TRUE(frames_until([&] { return load_arvolin_score(imported.score).notes[1].note == 67; }))
        << load_arvolin_score(imported.score).notes[1].note;

    // "Hide" the status panel so the inspector shows its last buttons, then "Apply & Load Arvolin".
    ASSERT_TRUE(drawn());
    ASSERT_TRUE(window->send_command(at("test_click", 1435, 826)));
    ASSERT_TRUE(drawn());
    ASSERT_TRUE(window->send_command(at("test_click", 1381, 865)));
    frames_until([&] { return player.midi_filename.has_value(); });
    ASSERT_EQ(player.midi_filename.value_or(""), imported.midi) << player.status_message;

    synth.clear();
    ASSERT_TRUE(player.play_or_resume()) << player.status_message;
    std::vector<int> keys;
    frames_until([&] {
        keys.clear();
        for (const testing::SynthCall& call : synth.note_calls()) {
            if (call.kind == testing::SynthCall::note_on && call.value > 0) keys.push_back(call.key);
        }
        return keys.size() >= 4;
    });
    EXPECT_EQ(keys, (std::vector<int>{60, 67, 67, 72}));
    hub.shutdown();
    EXPECT_FALSE(hub.exists());
}

}  // namespace
}  // namespace arvolin
