// The real manager child (our executable, drawing off-screen) with a real imported MusicXML
// project: a note selected by a click on its head, a screenshot of each tab kept under the build
// folder, and the project saved with its MIDI file when the window closes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/support/tool_window_children.h"
#include "sheet/manager/review_score_view.h"
#include "sheet/manager/sheet_review_window.h"
#include "sheet/sheet_import.h"
#include "sheet/sheet_test_env.h"

namespace arvolin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ManagerWindowChild : public test::SheetTest {
protected:
    void SetUp() override {
        test::SheetTest::SetUp();
        testing::use_offscreen_tool_window_children();
    }
    std::optional<WindowMessage> wait_for(const std::string& type, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto event = events.get(20ms); event && event->message.type() == type) return event->message;
        }
        return std::nullopt;
    }
    EventQueue events{"manager_child_events"};
};

TEST_F(ManagerWindowChild, ARealProjectIsShownEditedAndSavedAtClose) {
    const fs::path source = root_ / "Etude.musicxml";
    test::write_text(source, test::tiny_musicxml(test::quarter_note("C", 4) + test::quarter_note("E", 4) +
                                                 test::quarter_note("G", 4) + test::quarter_note("C", 5)));
    const SheetImportResult result = import_sheet_music_to_midi(source.string());
    ASSERT_EQ(result.score_data.notes.size(), 4u);
    const ManagerProjectPayload payload = project_payload_of(result);
    ManagerStartup startup;
    startup.edited_score = payload.score_data;
    startup.original_score = payload.original_score_data;
    startup.source_filename = payload.source;
    startup.midi_filename = payload.midi;
    startup.score_filename = payload.score;
    startup.original_score_filename = payload.original_score;
    startup.manifest_filename = payload.manifest;
    SheetLibraryEntry entry;
    entry.manifest = payload.manifest;
    entry.project_dir = payload.project_dir;
    entry.source = payload.source;
    entry.note_count = 4;
    startup.library_entries = {entry};
    const fs::path midi = payload.midi;
    fs::remove(midi);

    SheetMusicReviewWindow window(startup, events);
    ASSERT_TRUE(window.is_alive());
    // The head of the second note (E4) in the score panel of a 1600 x 980 window.
    const Rect panel{20, 191, 1153, 521};
    const ArvolinScore score = review_prepare_score(result.score_data);
    const ReviewTickWindow w = review_tick_window(score, 0, 1.0);
    const ScoreNote& e4 = score.notes[1];
    const int x = nearest_int(review_x_for_tick(w, review_score_horizontal_geometry(panel), e4.start_tick));
    const int y = review_vertical_geometry(panel).treble_bottom();
    ASSERT_TRUE(window.send_command(WindowMessage("test_report")));  // the first frame has drawn
    ASSERT_TRUE(wait_for("test_report"));
    ASSERT_TRUE(window.send_command(WindowMessage("test_click", {{"x", static_cast<std::int64_t>(x)},
                                                                 {"y", static_cast<std::int64_t>(y)}})));
    const fs::path artefacts = fs::path(ARVOLIN_BINARY_DIR) / "test-artifacts" / "manager-window";
    fs::create_directories(artefacts);
    ASSERT_TRUE(window.send_command(
        WindowMessage("test_screenshot", {{"path", std::string((artefacts / "child-score-tab.png").string())}})));
    ASSERT_TRUE(wait_for("test_screenshot_done"));
    ASSERT_TRUE(window.send_command(WindowMessage("test_report")));
    const auto report = wait_for("test_report");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->get_string("active_tab"), "score");
    EXPECT_EQ(report->get_int("selected_note_id"), e4.note_id);
    EXPECT_EQ(report->get_string("status"), "Dragging E4. Move vertically to change pitch.");

    ASSERT_TRUE(window.send_command(WindowMessage("test_click", {{"x", std::int64_t{60}}, {"y", std::int64_t{120}}})));
    ASSERT_TRUE(window.send_command(
        WindowMessage("test_screenshot", {{"path", std::string((artefacts / "child-library-tab.png").string())}})));
    ASSERT_TRUE(wait_for("test_screenshot_done"));
    EXPECT_TRUE(fs::exists(artefacts / "child-library-tab.png"));

    EXPECT_TRUE(window.close(true));
    EXPECT_TRUE(fs::exists(midi));  // the exit sequence saved the project with its MIDI file
}

}  // namespace
}  // namespace arvolin
