// The real manager child (our executable, drawing off-screen) behind its proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/support/tool_window_children.h"
#include "sheet/manager/sheet_review_window.h"
#include "support/patience.h"

namespace arvolin {
namespace {

using namespace std::chrono_literals;

// A score document of at least `bytes` bytes of JSON text.
ScoreJson large_score(std::size_t bytes, std::size_t& notes) {
    ScoreJson score = {{"format", "arvolin_score"}, {"version", 2}, {"ticks_per_beat", 480}};
    ScoreJson list = ScoreJson::array();
    std::size_t size = 0;
    for (notes = 0; size < bytes; ++notes) {
        ScoreJson note = {{"note_id", notes + 1},        {"part_id", "P1"},
                          {"part_name", "Piano"},        {"staff", 1 + notes % 2},
                          {"voice", "1"},                {"step", "C"},
                          {"alter", 0},                  {"octave", 4},
                          {"note", 48 + notes % 24},     {"start_tick", notes * 240},
                          {"end_tick", notes * 240 + 240}, {"velocity", 84}};
        size += note.dump().size() + 1;
        list.push_back(std::move(note));
    }
    score["notes"] = std::move(list);
    return score;
}

std::vector<ManagerMessage> kinds_until_closed(EventQueue& queue, std::chrono::milliseconds limit) {
    std::vector<ManagerMessage> kinds;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto event = queue.get(20ms)) {
            kinds.push_back(MANAGER_MESSAGES.kind(event->message.type()));
            if (kinds.back() == ManagerMessage::closed) break;
        }
    }
    return kinds;
}

class SheetReviewWindowTest : public ::testing::Test {
protected:
    void SetUp() override { testing::use_offscreen_tool_window_children(); }
    EventQueue events{"sheet_review_events"};
};

TEST_F(SheetReviewWindowTest, AOneMegabyteScoreArrivesWholeAndCloseIsAnsweredByTheWindowItself) {
    std::size_t notes = 0;
    ManagerStartup startup;
    startup.edited_score = large_score(1u << 20, notes);
    startup.source_filename = "relative/Etude.pdf";
    SheetMusicReviewWindow window(std::move(startup), events);
    ASSERT_TRUE(window.is_alive());
    EXPECT_EQ(window.startup().source_filename,
              (std::filesystem::current_path() / "relative/Etude.pdf").lexically_normal().string());

    // The score is not on the command line.
    std::ifstream cmdline("/proc/" + std::to_string(*window.pid()) + "/cmdline");
    std::stringstream arguments;
    arguments << cmdline.rdbuf();
    EXPECT_LT(arguments.str().size(), 1024u);

    ASSERT_TRUE(window.send_command(WindowMessage("test_report")));
    std::optional<WindowEvent> report;
    // Reading a megabyte score takes a while in a sanitizer build on a busy machine: the wait is
    // about its arrival, not its speed.
    const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
    while (!report && std::chrono::steady_clock::now() < deadline) {
        if (auto event = events.get(20ms); event && event->message.type() == "test_report") report = event;
    }
    ASSERT_TRUE(report) << "the window did not start";
    EXPECT_TRUE(window.sent(*report));
    EXPECT_EQ(report->message.get_int("note_count"), static_cast<std::int64_t>(notes));

    // The window answers "close" by leaving on its own, with its last words: what a busy machine
    // slows is the answer, not whether it comes (the main window's two-second close that ends a
    // hung child has tests of its own).
    const double patience = std::chrono::duration<double>(testing::PATIENCE).count();
    EXPECT_TRUE(window.close(true, patience));
    EXPECT_EQ(kinds_until_closed(events, testing::PATIENCE),
              (std::vector<ManagerMessage>{ManagerMessage::preview_stop, ManagerMessage::closed}));
    EXPECT_FALSE(window.is_alive());
    EXPECT_FALSE(window.send_command(preview_finished_command()));
    EXPECT_TRUE(window.close(true));  // a second close answers at once
}

TEST_F(SheetReviewWindowTest, AWindowClosedByTheUserSaysPreviewStopThenClosed) {
    SheetMusicReviewWindow window(ManagerStartup{}, events);
    ASSERT_TRUE(window.send_command(WindowMessage("test_close_request")));
    EXPECT_EQ(kinds_until_closed(events, testing::PATIENCE),
              (std::vector<ManagerMessage>{ManagerMessage::preview_stop, ManagerMessage::closed}));
    EXPECT_TRUE(testing::eventually([&] { return !window.is_alive(); }, testing::PATIENCE));
    EXPECT_FALSE(window.send_command(focus_command()));
    EXPECT_TRUE(window.close(false));
}

}  // namespace
}  // namespace arvolin
