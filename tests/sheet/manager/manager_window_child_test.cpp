// The real manager child (our executable, drawing off-screen) with a real imported MusicXML
// project: a note selected by a click on its head, a screenshot of each tab kept under the build
// folder, the project saved with its MIDI file when the window closes, clicks on the status panel
// over the inspector's hidden buttons that change nothing, the tempo field of each project, a
// window that answers while a large project is made ready, a project on read-only media, a
// click on a note of many unknown keys, and a double click on Reset that resets once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "app/support/tool_window_children.h"
#include "sheet/manager/manager_command_reader.h"
#include "sheet/manager/manager_window_app.h"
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
    std::optional<WindowMessage> wait_for(const std::string& type, std::chrono::milliseconds limit = testing::PATIENCE) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = events.get(20ms);
            if (!event) continue;
            seen.push_back(event->message.type());
            if (event->message.type() == type) return event->message;
        }
        return std::nullopt;
    }
    // Reports until one shows the state asked for (pushed input is handled a frame after the
    // commands that pushed it, so one report alone may come too early).
    std::optional<WindowMessage> report_when(SheetMusicReviewWindow& window,
                                             const std::function<bool(const WindowMessage&)>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
        std::optional<WindowMessage> last;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!window.send_command(WindowMessage("test_report"))) return std::nullopt;
            last = wait_for("test_report", testing::PATIENCE);
            if (!last || ready(*last)) return last;
            std::this_thread::sleep_for(20ms);
        }
        return last;
    }
    std::optional<WindowMessage> report_status(SheetMusicReviewWindow& window, const std::string& status) {
        return report_when(window, [&](const WindowMessage& r) { return r.get_string("status") == status; });
    }
    static ManagerStartup startup_of(const ManagerProjectPayload& payload) {
        ManagerStartup startup;
        startup.edited_score = payload.score_data;
        startup.original_score = payload.original_score_data;
        set_startup_paths(startup, payload);
        return startup;
    }
    // A piece with its own metronome tempo, imported as the user would.
    ManagerProjectPayload import_piece(const std::string& name, int bpm) {
        const fs::path source = root_ / (name + ".musicxml");
        const std::string tempo = "<direction><sound tempo=\"" + std::to_string(bpm) + "\"/></direction>";
        test::write_text(source, test::tiny_musicxml(tempo + test::quarter_note("C", 4) + test::quarter_note("E", 4) +
                                                     test::quarter_note("G", 4) + test::quarter_note("C", 5)));
        return project_payload_of(import_sheet_music_to_midi(source.string()));
    }
    static std::map<std::string, std::string> file_bytes(const fs::path& folder) {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            out[entry.path().filename().string()] = text.str();
        }
        return out;
    }
    // The frames the child has drawn and shown so far.
    struct Frames {
        std::int64_t draws = 0;
        std::int64_t presents = 0;
    };
    Frames frames(SheetMusicReviewWindow& window) {
        EXPECT_TRUE(window.send_command(WindowMessage("test_frame_report")));
        const auto report = wait_for("test_frame_report");
        EXPECT_TRUE(report);
        return report ? Frames{report->get_int("draws"), report->get_int("presents")} : Frames{-1, -1};
    }
    // Once the window has come to rest, a quiet second shows no frame and draws none but the two
    // the first report's own arrival caused (its frame and the one after).
    void expect_quiet_second(SheetMusicReviewWindow& window, const char* after_what) {
        SCOPED_TRACE(after_what);
        ASSERT_TRUE(testing::eventually(
            [&] {
                const Frames before = frames(window);
                std::this_thread::sleep_for(300ms);
                return frames(window).presents == before.presents;
            },
            30s))
            << "the window never came to rest";
        const Frames before = frames(window);
        std::this_thread::sleep_for(1s);
        const Frames after = frames(window);
        EXPECT_EQ(after.presents, before.presents);
        EXPECT_LE(after.draws - before.draws, 2);
    }
    // Waits until the window has shown at least `count` more frames than `since`.
    bool shows_more(SheetMusicReviewWindow& window, const Frames& since, std::int64_t count = 1) {
        return testing::eventually([&] { return frames(window).presents >= since.presents + count; }, 20s);
    }
    EventQueue events{"manager_child_events"};
    std::vector<std::string> seen;  // the kinds of every event taken from the window, in order
};

TEST_F(ManagerWindowChild, ShowsNoFrameWhileNothingChangesAndEveryChangeWhenItComes) {
    const fs::path source = root_ / "Quiet.musicxml";
    test::write_text(source, test::tiny_musicxml(test::quarter_note("C", 4) + test::quarter_note("D", 4) +
                                                 test::quarter_note("E", 4) + test::quarter_note("F", 4)));
    const SheetImportResult result = import_sheet_music_to_midi(source.string());
    const ManagerProjectPayload payload = project_payload_of(result);
    ManagerStartup startup;
    startup.edited_score = payload.score_data;
    startup.original_score = payload.original_score_data;
    startup.source_filename = payload.source;
    startup.score_filename = payload.score;
    startup.manifest_filename = payload.manifest;
    SheetMusicReviewWindow window(startup, events);
    ASSERT_TRUE(window.is_alive());
    EXPECT_TRUE(shows_more(window, Frames{}));  // the first frame
    expect_quiet_second(window, "start");

    // A message: a new status line is shown.
    Frames before = frames(window);
    ASSERT_TRUE(window.send_command(manager_status_command("Checking the frames.")));
    EXPECT_TRUE(shows_more(window, before));
    expect_quiet_second(window, "a message");

    // Input: the status panel's Hide button (1600 x 980: status panel at (20, 806, 1560, 156)).
    before = frames(window);
    ASSERT_TRUE(window.send_command(
        WindowMessage("test_click", {{"x", std::int64_t{1580 - 185 + 40}}, {"y", std::int64_t{806 + 7 + 13}}})));
    EXPECT_TRUE(shows_more(window, before));
    expect_quiet_second(window, "a click");

    // A playing preview: every position moves the playhead.
    ASSERT_TRUE(window.send_command(preview_status_command(true, "")));
    for (int beat = 1; beat <= 3; ++beat) {
        before = frames(window);
        ASSERT_TRUE(window.send_command(preview_position_command(beat * 480.0)));
        EXPECT_TRUE(shows_more(window, before)) << beat;
    }
    ASSERT_TRUE(window.send_command(preview_status_command(false, "")));
    expect_quiet_second(window, "the preview");

    // A progress display without a fraction moves by itself, with no message behind it.
    ASSERT_TRUE(window.send_command(progress_status_command(true, "Working...", std::nullopt)));
    before = frames(window);
    EXPECT_TRUE(shows_more(window, before, 10));
    ASSERT_TRUE(window.send_command(progress_status_command(false, "", std::nullopt)));
    expect_quiet_second(window, "the progress display");

    // A focused field's caret blinks by itself: the note name field of the inspector.
    before = frames(window);
    ASSERT_TRUE(window.send_command(WindowMessage("test_click", {{"x", std::int64_t{1440}}, {"y", std::int64_t{296}}})));
    EXPECT_TRUE(shows_more(window, before, 4));
    // Clicked away, the caret goes and the window rests again.
    ASSERT_TRUE(window.send_command(WindowMessage("test_click", {{"x", std::int64_t{700}}, {"y", std::int64_t{50}}})));
    expect_quiet_second(window, "the caret");
    EXPECT_TRUE(window.close(true));
}

TEST_F(ManagerWindowChild, ARealProjectIsShownEditedAndSavedAtClose) {
    const fs::path source = root_ / "Etude.musicxml";
    test::write_text(source, test::tiny_musicxml(test::quarter_note("C", 4) + test::quarter_note("E", 4) +
                                                 test::quarter_note("G", 4) + test::quarter_note("C", 5)));
    const SheetImportResult result = import_sheet_music_to_midi(source.string());
    ASSERT_EQ(result.score_data.notes.size(), 4u);
    const ManagerProjectPayload payload = project_payload_of(result);
    ManagerStartup startup = startup_of(payload);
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

TEST_F(ManagerWindowChild, ClicksOnTheStatusPanelOverHiddenInspectorButtonsChangeNothing) {
    const ManagerProjectPayload payload = import_piece("Sonatina", 96);
    SheetMusicReviewWindow window(startup_of(payload), events);
    ASSERT_TRUE(window.is_alive());
    // An edit first, so a reset or a re-applied tempo would show in the files: E4 dragged to F4.
    const Rect panel{20, 191, 1153, 521};
    const ArvolinScore score = review_prepare_score(payload.score_data);
    const ReviewTickWindow w = review_tick_window(score, 0, 1.0);
    const int x = nearest_int(review_x_for_tick(w, review_score_horizontal_geometry(panel), score.notes[1].start_tick));
    const int bottom = review_vertical_geometry(panel).treble_bottom();
    ASSERT_TRUE(report_when(window, [](const WindowMessage&) { return true; }));  // the first frame has drawn
    ASSERT_TRUE(window.send_command(WindowMessage("test_click", {{"x", std::int64_t{x}}, {"y", std::int64_t{bottom}}})));
    ASSERT_TRUE(window.send_command(manager_message(ManagerMessage::test_motion, {{"x", std::int64_t{x}}, {"y", std::int64_t{bottom - 5}}})));
    ASSERT_TRUE(window.send_command(manager_message(ManagerMessage::test_release, {{"x", std::int64_t{x}}, {"y", std::int64_t{bottom - 5}}})));
    auto report = report_status(window, "Moved note to F4 and saved the score.");
    ASSERT_TRUE(report);
    ASSERT_EQ(report->get_string("status"), "Moved note to F4 and saved the score.");
    const fs::path folder = fs::path(payload.manifest).parent_path();
    const auto before = file_bytes(folder);

    // At 1600 x 980 with the inspector not scrolled, "Apply Tempo", "Apply & Load Arvolin" and
    // "Reset All OMR Edits" (x 1195, 373 wide) lie at y 801, 849 and 887 under the status panel
    // (from y 806); its "Hide" and "Copy Log" buttons lie over the first of them. "Copy Log" goes
    // last: once its status shows, the clicks before it have been handled too.
    for (const auto& [px, py] : {std::pair{1250, 820}, std::pair{1380, 865}, std::pair{1380, 903},
                                 std::pair{1500, 820}}) {
        ASSERT_TRUE(window.send_command(WindowMessage("test_click", {{"x", std::int64_t{px}}, {"y", std::int64_t{py}}})));
    }
    report = report_when(window, [](const WindowMessage& r) {
        const std::string status = r.get_string("status");
        return status == "Status log copied to clipboard." || status == "Clipboard unavailable; Ctrl+C can be retried.";
    });
    ASSERT_TRUE(report);
    const std::string status = report->get_string("status");  // "Copy Log" did its own work
    EXPECT_TRUE(status == "Status log copied to clipboard." || status == "Clipboard unavailable; Ctrl+C can be retried.")
        << status;
    EXPECT_TRUE(report->get_bool("status_panel_open"));
    ASSERT_TRUE(window.send_command(WindowMessage("test_click", {{"x", std::int64_t{1435}}, {"y", std::int64_t{819}}})));
    report = report_when(window, [](const WindowMessage& r) { return !r.get_bool("status_panel_open", true); });
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->get_bool("status_panel_open", true));  // "Hide" did only its own work
    // One more frame with the panel closed, the buttons now in sight but not clicked.
    ASSERT_TRUE(report_when(window, [](const WindowMessage&) { return true; }));
    EXPECT_EQ(file_bytes(folder), before);
    EXPECT_TRUE(window.close(true));
}

TEST_F(ManagerWindowChild, ADoubleClickOnHideActsOnlyOnHide) {
    // "Hide" folds the status panel and brings an inspector button under the pointer that is
    // still clicking; the second press of the double click must not reach it.
    const struct {
        const char* state;
        int height;
        int wheel_steps;  // over the inspector, before the clicks (down is negative)
        int pointer_y;    // on "Hide", and on the button it uncovers
        const char* uncovered;
    } cases[] = {
        {"1600 x 1050, inspector at its top", 1050, 0, 893, "Reset All OMR Edits"},
        {"1600 x 980, inspector scrolled to its end", 980, -20, 826, "Apply & Load Arvolin"},
        {"1600 x 980, inspector at its top", 980, 0, 826, "Apply Tempo"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const ManagerProjectPayload payload = import_piece("Invention_" + std::to_string(++round), 96);
        SheetMusicReviewWindow window(startup_of(payload), events);
        ASSERT_TRUE(window.is_alive());
        auto send = [&](WindowMessage command) { ASSERT_TRUE(window.send_command(command)); };
        ASSERT_TRUE(report_when(window, [](const WindowMessage&) { return true; }));  // the first frame has drawn
        if (c.height != 980) {
            send(WindowMessage("test_resize", {{"width", std::int64_t{1600}}, {"height", std::int64_t{c.height}}}));
            ASSERT_TRUE(report_when(window, [&](const WindowMessage& r) { return r.get_int("height") == c.height; }));
        }
        // An edit, so that a reset, a new tempo or an apply would show in the files: E4 dragged to F4.
        const Rect panel = review_manager_panel_geometry(1600, c.height, "score", true).left;
        const ArvolinScore score = review_prepare_score(payload.score_data);
        const ReviewTickWindow w = review_tick_window(score, 0, 1.0);
        const int x = nearest_int(review_x_for_tick(w, review_score_horizontal_geometry(panel), score.notes[1].start_tick));
        const int bottom = review_vertical_geometry(panel).treble_bottom();
        send(WindowMessage("test_click", {{"x", std::int64_t{x}}, {"y", std::int64_t{bottom}}}));
        send(manager_message(ManagerMessage::test_motion, {{"x", std::int64_t{x}}, {"y", std::int64_t{bottom - 5}}}));
        send(manager_message(ManagerMessage::test_release, {{"x", std::int64_t{x}}, {"y", std::int64_t{bottom - 5}}}));
        ASSERT_TRUE(report_status(window, "Moved note to F4 and saved the score."));
        if (c.wheel_steps != 0) {
            // The window reads the pointer before its commands: the wheel counts once the pointer
            // that the first turn moved over the inspector is in place.
            ASSERT_TRUE(testing::eventually([&] {
                if (!window.send_command(WindowMessage("test_wheel", {{"x", std::int64_t{1380}}, {"y", std::int64_t{400}},
                                                                      {"steps", std::int64_t{c.wheel_steps}}}))) {
                    return false;
                }
                const auto r = report_when(window, [](const WindowMessage&) { return true; });
                return r && r->get_int("inspector_scroll") > 0 &&
                       r->get_int("inspector_scroll") == r->get_int("inspector_max_scroll");
            }));
        }
        const fs::path folder = fs::path(payload.manifest).parent_path();
        const auto before = file_bytes(folder);
        seen.clear();

        // The first press folds the panel; once the folded panel has been drawn, the second.
        const WindowMessage press("test_click", {{"x", std::int64_t{1435}}, {"y", std::int64_t{c.pointer_y}}});
        send(press);
        ASSERT_TRUE(report_when(window, [](const WindowMessage& r) { return !r.get_bool("status_panel_open", true); }));
        ASSERT_TRUE(report_when(window, [](const WindowMessage&) { return true; }));
        WindowMessage second = press;
        second.set("clicks", std::int64_t{2});
        send(second);
        // "Copy Log" of the folded panel last: once its status shows, the press before it has been handled.
        send(WindowMessage("test_click", {{"x", std::int64_t{1520}}, {"y", std::int64_t{c.height - 18 - 36 + 20}}}));
        const auto report = report_when(window, [](const WindowMessage& r) {
            const std::string status = r.get_string("status");
            return status == "Status log copied to clipboard." || status == "Clipboard unavailable; Ctrl+C can be retried.";
        });
        ASSERT_TRUE(report);
        EXPECT_FALSE(report->get_bool("status_panel_open", true)) << "the second press reached " << c.uncovered;
        EXPECT_EQ(file_bytes(folder), before) << c.uncovered << " acted on the second press";
        // Every action of those buttons stops a preview first; only the window's own reports came.
        for (const std::string& kind : seen) EXPECT_EQ(kind, "test_report") << c.uncovered << " acted";
        EXPECT_TRUE(window.close(true));
    }
}

TEST_F(ManagerWindowChild, TheTempoFieldShowsTheOpenProjectsTempo) {
    const ManagerProjectPayload first = import_piece("Allegro", 132);
    const ManagerProjectPayload second = import_piece("Adagio", 60);
    SheetMusicReviewWindow window(startup_of(first), events);
    ASSERT_TRUE(window.is_alive());
    auto tempo_is = [&](const std::string& source, const std::string& bpm) {
        const auto report = report_when(window, [&](const WindowMessage& r) {
            return r.get_string("source_filename") == source && r.get_string("tempo_field") == bpm;
        });
        return report && report->get_string("source_filename") == source && report->get_string("tempo_field") == bpm;
    };
    EXPECT_TRUE(tempo_is(first.source, "132.00"));
    ASSERT_TRUE(window.send_command(load_project_command(second, std::nullopt, "")));
    EXPECT_TRUE(tempo_is(second.source, "60.00"));
    ASSERT_TRUE(window.send_command(load_project_command(first, std::nullopt, "")));
    EXPECT_TRUE(tempo_is(first.source, "132.00"));
    EXPECT_TRUE(window.close(true));
}

// While a large project is made ready the window answers with the project it shows and the work
// in its status line; then it shows the new one, and the display is as it was.
TEST_F(ManagerWindowChild, TheWindowAnswersWhileALargeProjectIsMadeReady) {
    const ManagerProjectPayload small = import_piece("Sonatina", 96);
    SheetMusicReviewWindow window(startup_of(small), events);
    ASSERT_TRUE(window.is_alive());
    ASSERT_TRUE(report_when(window, [](const WindowMessage& r) { return r.get_int("note_count") == 4; }));

    constexpr int NOTES = static_cast<int>(MANAGER_WORK_SHOWN_FROM);
    const ArvolinScore piece = review_prepare_score(small.score_data);
    ArvolinScore score;
    for (int i = 0; i < NOTES; ++i) {
        score.notes.push_back(piece.notes[i % 4]);
        score.notes[i].note_id = i + 1;
        score.notes[i].start_tick = i * 480;
        score.notes[i].end_tick = i * 480 + 480;
    }
    ManagerProjectPayload large = small;
    large.source = (root_ / "Long.musicxml").string();
    large.score_data = score_to_json(score);
    large.original_score_data = large.score_data;
    large.note_count = NOTES;
    // The worker holds still until it is let go, so the window is seen while the work waits.
    ASSERT_TRUE(window.send_command(manager_message(ManagerMessage::test_hold_work)));
    ASSERT_TRUE(window.send_command(load_project_command(large, std::nullopt, "")));
    const std::string working = "Opening sheet project: " + std::to_string(NOTES) + " notes...";
    auto report = report_when(window, [&](const WindowMessage& r) { return r.get_string("status") == working; });
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->get_bool("waiting"));
    EXPECT_EQ(report->get_int("note_count"), 4);
    EXPECT_EQ(report->get_string("source_filename"), small.source);

    ASSERT_TRUE(window.send_command(manager_message(ManagerMessage::test_release_work)));
    report = report_when(window, [&](const WindowMessage& r) { return r.get_int("note_count") == NOTES; });
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->get_bool("waiting"));
    EXPECT_EQ(report->get_string("source_filename"), large.source);
    EXPECT_EQ(report->get_string("status"), "Loaded Long.musicxml for review.");
    EXPECT_TRUE(window.close(true));
}

// A project on read-only media: it is shown and previewed with its edits, and a save says the
// folder is read-only; nothing in the folder changes. The window runs with the folder mounted
// read-only for it alone.
TEST_F(ManagerWindowChild, AProjectOnReadOnlyMediaIsShownAndPreviewedAndASaveSaysItIsReadOnly) {
    const ManagerProjectPayload payload = import_piece("Sonatina", 96);
    const fs::path folder = payload.project_dir;
    const auto before = file_bytes(folder);
    const fs::path wrapper = root_ / "read-only-child.sh";
    test::write_text(wrapper, "#!/bin/sh\n"
                              "exec unshare -rm sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
                              "exec \"$@\"' \"$ARVOLIN_TEST_READ_ONLY\" \"$ARVOLIN_TEST_CHILD\" \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    env_.set("ARVOLIN_TEST_READ_ONLY", folder.string());
    env_.set("ARVOLIN_TEST_CHILD", std::string(ARVOLIN_EXECUTABLE));
    set_child_executable_override(wrapper.string());
    SheetMusicReviewWindow window(startup_of(payload), events);
    ASSERT_TRUE(window.is_alive());
    ASSERT_TRUE(report_when(window, [](const WindowMessage& r) {
        return r.get_int("note_count") == 4 && r.get_string("active_tab") == "score";
    }));

    // An edit (E4 dragged to F4), whose save is refused.
    const Rect panel{20, 191, 1153, 521};
    const ArvolinScore score = review_prepare_score(payload.score_data);
    const ReviewTickWindow w = review_tick_window(score, 0, 1.0);
    const int x = nearest_int(review_x_for_tick(w, review_score_horizontal_geometry(panel), score.notes[1].start_tick));
    const int bottom = review_vertical_geometry(panel).treble_bottom();
    ASSERT_TRUE(window.send_command(WindowMessage("test_click", {{"x", std::int64_t{x}}, {"y", std::int64_t{bottom}}})));
    ASSERT_TRUE(window.send_command(manager_message(ManagerMessage::test_motion, {{"x", std::int64_t{x}}, {"y", std::int64_t{bottom - 5}}})));
    ASSERT_TRUE(window.send_command(manager_message(ManagerMessage::test_release, {{"x", std::int64_t{x}}, {"y", std::int64_t{bottom - 5}}})));
    const std::string refused = "Could not save project: the folder " + folder.string() + " is read-only.";
    const auto report = report_status(window, refused);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->get_string("status"), refused);

    // The preview plays the edited score ("Preview" at (20, 149), 100 x 32).
    ASSERT_TRUE(window.send_command(WindowMessage("test_click", {{"x", std::int64_t{70}}, {"y", std::int64_t{165}}})));
    const auto play = wait_for(std::string(MANAGER_MESSAGES.name(ManagerMessage::preview_play)));
    ASSERT_TRUE(play);
    const ArvolinScore previewed = review_prepare_score(decode_manager_event(*play).score_data);
    ASSERT_EQ(previewed.notes.size(), 4u);
    EXPECT_EQ(previewed.notes[1].note, 65);

    EXPECT_TRUE(window.close(true));
    EXPECT_EQ(file_bytes(folder), before);
}


// A note that carries many keys the score does not know (a hand-edited file keeps them): opened
// through "load_project" (its scores made ready on the worker), a click on its head selects it and
// fills the inspector; a note without a notated type shows "quarter".
TEST_F(ManagerWindowChild, AClickSelectsANoteOfManyUnknownKeys) {
    for (const int keys : {45, 50, 100}) {
        SCOPED_TRACE(std::to_string(keys) + " unknown keys");
        ArvolinScore score;
        for (int i = 0; i < 4; ++i) {
            ScoreNote note;
            note.note_id = i + 1;
            note.note = i == 1 ? 64 : 67;
            note.start_tick = i * 480;
            note.end_tick = note.start_tick + 480;
            if (i == 1) {
                for (int k = 0; k < keys; ++k) note.extra["k" + std::to_string(k)] = k % 10;
            }
            score.notes.push_back(std::move(note));
        }
        score = review_prepare_score(score);
        SheetImportResult project;
        project.source = (root_ / ("Keyed" + std::to_string(keys) + ".musicxml")).string();
        project.note_count = 4;
        project.score_data = score;
        project.original_score_data = score;
        SheetMusicReviewWindow window(ManagerStartup{}, events);
        ASSERT_TRUE(window.is_alive());
        ASSERT_TRUE(window.send_command(load_project_command(project, std::nullopt, "")));
        ASSERT_TRUE(report_when(window, [&](const WindowMessage& r) {
            return r.get_string("source_filename") == project.source && !r.get_bool("waiting", true);
        }));
        const Rect panel{20, 191, 1153, 521};
        const int x = nearest_int(review_x_for_tick(review_tick_window(score, 0, 1.0),
                                                    review_score_horizontal_geometry(panel), score.notes[1].start_tick));
        const int y = review_vertical_geometry(panel).treble_bottom();
        ASSERT_TRUE(window.send_command(WindowMessage("test_click", {{"x", std::int64_t{x}}, {"y", std::int64_t{y}}})));
        const auto report = report_when(window, [](const WindowMessage& r) { return r.get_int("selected_note_id") == 2; });
        ASSERT_TRUE(report) << "the window died";
        EXPECT_EQ(report->get_int("selected_note_id"), 2);
        EXPECT_EQ(report->get_string("status"), "Dragging E4. Move vertically to change pitch.");
        EXPECT_EQ(report->get_string("type_field"), "quarter");
        EXPECT_TRUE(window.close(true));
    }
}


// "Undo Reset" takes the place of "Reset All OMR Edits" once a reset is done: the second press of
// a double click on Reset lands on it and must not undo the reset; a press of its own does.
TEST_F(ManagerWindowChild, ADoubleClickOnResetResetsOnce) {
    const ManagerProjectPayload payload = import_piece("Rondo", 96);
    SheetMusicReviewWindow window(startup_of(payload), events);
    ASSERT_TRUE(window.is_alive());
    auto send = [&](WindowMessage command) { ASSERT_TRUE(window.send_command(command)); };
    ASSERT_TRUE(report_when(window, [](const WindowMessage&) { return true; }));
    // At 1600 x 1200 the inspector's "Reset All OMR Edits" (1195, 887, 373 x 32) lies above the status panel.
    send(WindowMessage("test_resize", {{"width", std::int64_t{1600}}, {"height", std::int64_t{1200}}}));
    ASSERT_TRUE(report_when(window, [](const WindowMessage& r) { return r.get_int("height") == 1200; }));
    const Rect panel = review_manager_panel_geometry(1600, 1200, "score", true).left;
    const ArvolinScore score = review_prepare_score(payload.score_data);
    const int x = nearest_int(review_x_for_tick(review_tick_window(score, 0, 1.0), review_score_horizontal_geometry(panel),
                                                score.notes[1].start_tick));
    const int bottom = review_vertical_geometry(panel).treble_bottom();
    send(WindowMessage("test_click", {{"x", std::int64_t{x}}, {"y", std::int64_t{bottom}}}));
    send(manager_message(ManagerMessage::test_motion, {{"x", std::int64_t{x}}, {"y", std::int64_t{bottom - 5}}}));
    send(manager_message(ManagerMessage::test_release, {{"x", std::int64_t{x}}, {"y", std::int64_t{bottom - 5}}}));
    ASSERT_TRUE(report_status(window, "Moved note to F4 and saved the score."));
    const fs::path folder = fs::path(payload.manifest).parent_path();
    const auto edited = file_bytes(folder);

    const WindowMessage press("test_click", {{"x", std::int64_t{1380}}, {"y", std::int64_t{903}}});
    send(press);
    const auto idle = [](const WindowMessage& r) { return !r.get_bool("waiting", true); };
    ASSERT_TRUE(report_when(window, [&](const WindowMessage& r) {
        return idle(r) && r.get_string("status") == "All edits reset to original OMR recognition.";
    }));
    const auto reset = file_bytes(folder);
    EXPECT_NE(reset, edited);
    WindowMessage second = press;
    second.set("clicks", std::int64_t{2});
    send(second);
    // The first report is answered before the frame that takes the press, the second after it.
    ASSERT_TRUE(report_when(window, idle));
    const auto report = report_when(window, idle);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->get_string("status"), "All edits reset to original OMR recognition.");
    EXPECT_EQ(file_bytes(folder), reset) << "the second press undid the reset";

    send(press);
    ASSERT_TRUE(report_status(window, "Reset undone: the edits are back and saved."));
    const auto undone = file_bytes(folder);
    EXPECT_EQ(undone.at(fs::path(payload.score).filename().string()), edited.at(fs::path(payload.score).filename().string()));
    EXPECT_TRUE(window.close(true));
}

TEST_F(ManagerWindowChild, AnUnsavedEditIsDroppedOnlyWhenTheUserSaysSo) {
    const ManagerProjectPayload payload = import_piece("Moved", 96);
    ManagerStartup startup = startup_of(payload);
    SheetLibraryEntry entry;
    entry.manifest = payload.manifest;
    entry.project_dir = payload.project_dir;
    entry.source = payload.source;
    startup.library_entries = {entry};
    SheetMusicReviewWindow window(startup, events);
    ASSERT_TRUE(window.is_alive());
    auto click = [&](int x, int y) {
        ASSERT_TRUE(window.send_command(WindowMessage("test_click", {{"x", std::int64_t{x}}, {"y", std::int64_t{y}}})));
    };
    // A note dragged up by `steps` staff steps on the score tab of a 1600 x 980 window.
    const Rect panel{20, 191, 1153, 521};
    const ArvolinScore score = review_prepare_score(payload.score_data);
    const ReviewTickWindow w = review_tick_window(score, 0, 1.0);
    const int bottom = review_vertical_geometry(panel).treble_bottom();
    auto drag = [&](std::size_t index, int from_y, int steps) {
        const int x = nearest_int(review_x_for_tick(w, review_score_horizontal_geometry(panel), score.notes[index].start_tick));
        click(x, from_y);
        for (const ManagerMessage kind : {ManagerMessage::test_motion, ManagerMessage::test_release}) {
            ASSERT_TRUE(window.send_command(
                manager_message(kind, {{"x", std::int64_t{x}}, {"y", std::int64_t{from_y - 5 * steps}}})));
        }
    };
    const DiscardQuestionLayout question = review_discard_question_layout(1600, 980);
    const auto centre = [](const Rect& r) { return std::pair{r.x + r.w / 2, r.y + r.h / 2}; };
    const auto [discard_x, discard_y] = centre(question.discard);
    const auto [keep_x, keep_y] = centre(question.keep);
    ASSERT_TRUE(report_when(window, [](const WindowMessage&) { return true; }));  // the first frame has drawn

    // The project folder is moved away while the window shows it: the edit stays only on screen.
    const fs::path folder = payload.project_dir;
    const fs::path moved = folder.string() + "_moved";
    fs::rename(folder, moved);
    drag(1, bottom, 1);  // E4 to F4
    const std::string failed = "Could not save project: the folder " + folder.string() +
                               " no longer exists (moved or removed); the edit stays here but was not saved.";
    auto report = report_status(window, failed);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->get_bool("edit_unsaved"));
    const std::string asked_open = "The edit on screen is not saved in the folder " + folder.string() +
                                   ". Discard it and open another project?";

    // Each way of leaving the edit asks first and, kept, does nothing: "Open Sheet", "Import Sheet"
    // and a row's "Open" on the Library tab, and "Close".
    click(60, 120);
    const struct {
        const char* press;
        std::pair<int, int> at;
        std::string question;
    } leaving[] = {
        {"Open Sheet", {1381, 165}, asked_open},
        {"Import Sheet", {1247, 165},
         "The edit on screen is not saved in the folder " + folder.string() + ". Discard it and import another sheet?"},
        {"the row's Open", {1117, 255}, asked_open},
        {"Close", {1510, 53},
         "The edit on screen is not saved in the folder " + folder.string() + ". Discard it and close the window?"},
    };
    for (const auto& leave : leaving) {
        SCOPED_TRACE(leave.press);
        click(leave.at.first, leave.at.second);
        report = report_when(window, [&](const WindowMessage& r) { return !r.get_string("question").empty(); });
        ASSERT_TRUE(report);
        EXPECT_EQ(report->get_string("question"), leave.question);
        EXPECT_EQ(report->get_string("status"), leave.question);
        if (&leave == &leaving[0]) {
            const fs::path artefacts = fs::path(ARVOLIN_BINARY_DIR) / "test-artifacts" / "manager-window";
            fs::create_directories(artefacts);
            const std::string shot = (artefacts / "child-discard-question.png").string();
            ASSERT_TRUE(window.send_command(WindowMessage("test_screenshot", {{"path", shot}})));
            ASSERT_TRUE(wait_for("test_screenshot_done"));
        }
        // While it asks, the rest of the window takes no press: the tab stays as it is.
        click(261, 121);
        click(keep_x, keep_y);
        report = report_when(window, [&](const WindowMessage& r) { return r.get_string("question").empty(); });
        ASSERT_TRUE(report);
        EXPECT_EQ(report->get_string("status"), "The edit stays on screen; the next save that succeeds writes it.");
        EXPECT_EQ(report->get_string("active_tab"), "library");
        EXPECT_TRUE(report->get_bool("edit_unsaved"));
        EXPECT_TRUE(window.is_alive());
    }
    // Discarded, the row's project is asked for.
    click(1117, 255);
    ASSERT_TRUE(report_when(window, [&](const WindowMessage& r) { return r.get_string("question") == asked_open; }));
    click(discard_x, discard_y);
    const auto request = wait_for("request_load_project");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->get_string("manifest"), payload.manifest);
    for (const char* kind : {"request_open", "request_import", "closed"}) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), kind), 0) << kind;
    }

    // No project came back (no main window answers here): the edit is still on screen, unsaved. With
    // the folder back, the next save writes it together with the new edit.
    fs::rename(moved, folder);
    click(261, 121);
    drag(2, bottom - 10, 1);  // G4 to A4
    report = report_status(window, "Moved note to A4 and saved the score.");
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->get_bool("edit_unsaved", true));
    const ArvolinScore saved = load_arvolin_score(payload.score);
    ASSERT_EQ(saved.notes.size(), 4u);
    EXPECT_EQ(saved.notes[1].note, 65);
    EXPECT_EQ(saved.notes[2].note, 69);
    // Saved, "Close" closes at once.
    click(1510, 53);
    EXPECT_TRUE(wait_for("closed"));
    EXPECT_TRUE(testing::eventually([&] { return !window.is_alive(); }, testing::PATIENCE));
}

}  // namespace
}  // namespace arvolin
