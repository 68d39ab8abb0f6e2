// The real tool-window children (our executable under SDL's dummy driver) show no frame while
// nothing in them changes, draw none for the state they already show sent again, and show the
// change when a message or a click brings one.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/live_staff/live_staff_window.h"
#include "app/player/player_application.h"
#include "app/support/tool_window_children.h"
#include "app/track_inspector/track_inspector_hub.h"
#include "app/visualizer_settings/visualizer_settings.h"
#include "engine/support/recording_synth.h"

namespace arvolin {
namespace {

using namespace std::chrono_literals;

struct Frames {
    std::int64_t draws = -1;
    std::int64_t presents = -1;
};

// One open tool window, as the test drives it.
struct OpenWindow {
    std::function<bool(const WindowMessage&)> send;
    std::function<void()> change;  // something that changes what the window shows
    std::shared_ptr<void> keep;    // the proxy and what it reads
    // The main window's state as it stands sent once more (none: the window gets no state).
    std::function<void()> same_state = {};
};

struct ToolWindowCase {
    const char* name;
    std::function<OpenWindow(EventQueue&)> open;
};

void PrintTo(const ToolWindowCase& c, std::ostream* out) { *out << c.name; }

TrackSummary six_tracks() {
    TrackSummary summary;
    summary.midi_type = 1;
    summary.ticks_per_beat = 480;
    summary.duration = 30.0;
    for (int i = 0; i < 6; ++i) {
        TrackInfo track;
        track.index = i;
        track.name = "Track " + std::to_string(i + 1);
        track.channels = {i};
        track.note_count = 10 * i;
        summary.tracks.push_back(track);
    }
    summary.track_count = 6;
    return summary;
}

NoteList a_few_notes() {
    NoteList notes;
    for (int i = 0; i < 16; ++i) {
        PlayerNote note;
        note.note = 48 + i;
        note.start = 0.5 * i;
        note.end = 0.5 * i + 0.4;
        note.velocity = 90;
        notes.push_back(note);
    }
    return notes;
}

OpenWindow open_visualizer_settings(EventQueue& events) {
    auto window = std::make_shared<VisualizerSettingsWindow>(VisualizerSettingsState{}, events);
    const Rect vfx = SETTINGS_BUTTONS[0].rect;  // a press changes its own text
    return OpenWindow{[window](const WindowMessage& m) { return window->send(m); },
                      [window, vfx] {
                          window->send(WindowMessage("test_click", {{"x", std::int64_t{vfx.center_x()}},
                                                                    {"y", std::int64_t{vfx.center_y()}}}));
                      },
                      window,
                      [window] {
                          window->send_command(settings_state_command(settings_state_to_map(VisualizerSettingsState{})));
                      }};
}

OpenWindow open_live_grand_staff(EventQueue& events) {
    // The view the main window's states carry.
    struct Staff {
        testing::RecordingSynth synth;
        PlayerApplication view{synth};
        double time = 0.0;
        std::shared_ptr<LiveGrandStaffWindow> window;
        // The state limit lets one through every 1/30 s.
        void send_state() {
            EXPECT_TRUE(testing::eventually([&] { return window->update_state(time, {}, {}, view); }));
        }
    };
    auto staff = std::make_shared<Staff>();
    staff->window = std::make_shared<LiveGrandStaffWindow>(events);
    staff->view.staff_layout_mode = std::string(STAFF_LAYOUT_EXPANDED);
    staff->window->sync_session({"frames.mid", 1}, std::make_shared<const NoteList>(a_few_notes()), {}, "frames.mid");
    staff->window->update_state(0.0, {}, {}, staff->view);
    return OpenWindow{[staff](const WindowMessage& m) { return staff->window->send(m); },
                      [staff] {
                          // The main window's next state, in Score view.
                          staff->view.staff_mode = std::string(STAFF_MODE_SCORE);
                          staff->time = 2.0;
                          staff->send_state();
                      },
                      staff, [staff] { staff->send_state(); }};
}

const ToolWindowCase CASES[] = {
    {"VisualizerSettings", open_visualizer_settings},
    {"LiveGrandStaff", open_live_grand_staff},
    {"TrackInspector",
     [](EventQueue& events) {
         auto window = std::make_shared<TrackInspectorWindow>("/tmp/frames.mid", six_tracks(), TrackAssignments{},
                                                              std::vector<SoundFontPreset>{{0, 0, "Piano"}, {0, 5, "EP"}},
                                                              events);
         return OpenWindow{[window](const WindowMessage& m) { return window->send(m); },
                           [window] { window->update_preset_state(1, SoundFontPreset{0, 5, "EP"}); }, window};
     }},
};

class ToolWindowFrames : public ::testing::TestWithParam<ToolWindowCase> {
protected:
    void SetUp() override { testing::use_offscreen_tool_window_children(); }

    Frames frames(OpenWindow& window) {
        EXPECT_TRUE(window.send(WindowMessage("test_frame_report")));
        const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = events.get(20ms);
            if (event && event->message.type() == "test_frame_report") {
                return {event->message.get_int("draws"), event->message.get_int("presents")};
            }
        }
        ADD_FAILURE() << "no frame report";
        return {};
    }

    EventQueue events{"tool_window_frames_events"};
};

TEST_P(ToolWindowFrames, NoFrameIsShownInAQuietSecondAndAChangeIsShown) {
    OpenWindow window = GetParam().open(events);
    ASSERT_TRUE(testing::eventually([&] { return frames(window).presents >= 1; }, 20s)) << "no first frame";
    // At rest: two reports 300 ms apart that agree.
    const auto at_rest = [&] {
        return testing::eventually(
            [&] {
                const Frames before = frames(window);
                std::this_thread::sleep_for(300ms);
                return frames(window).presents == before.presents;
            },
            30s);
    };
    ASSERT_TRUE(at_rest());
    const Frames before = frames(window);
    std::this_thread::sleep_for(1s);
    const Frames after = frames(window);
    EXPECT_EQ(after.presents, before.presents);
    EXPECT_LE(after.draws - before.draws, 2);  // the first report's own frame and the one after

    window.change();
    EXPECT_TRUE(testing::eventually([&] { return frames(window).presents > after.presents; }, 20s));
    EXPECT_TRUE(at_rest());
}

INSTANTIATE_TEST_SUITE_P(Windows, ToolWindowFrames, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ToolWindowCase>& info) { return info.param.name; });

// The windows the main window sends its state to, again and again while it stands still.
const ToolWindowCase STATE_CASES[] = {
    {"VisualizerSettings", open_visualizer_settings},
    {"LiveGrandStaff", open_live_grand_staff},
};

using ToolWindowSameState = ToolWindowFrames;

TEST_P(ToolWindowSameState, TheSameStateSentAgainAndAgainDrawsNoFrame) {
    OpenWindow window = GetParam().open(events);
    ASSERT_TRUE(testing::eventually([&] { return frames(window).presents >= 1; }, 20s)) << "no first frame";
    // The same state every 50 ms for a second, until one such second passes with no frame drawn
    // but the frame reports' own (each report is a command, drawn with the frame after it).
    const auto quiet_second = [&] {
        const Frames before = frames(window);
        for (int i = 0; i < 20; ++i) {
            window.same_state();
            std::this_thread::sleep_for(50ms);
        }
        return frames(window).draws - before.draws <= 2;
    };
    ASSERT_TRUE(testing::eventually(quiet_second, 30s));
    EXPECT_TRUE(quiet_second());
    EXPECT_TRUE(quiet_second());

    // A state that differs is still shown.
    const Frames before = frames(window);
    window.change();
    EXPECT_TRUE(testing::eventually([&] { return frames(window).presents > before.presents; }, 20s));
    EXPECT_TRUE(testing::eventually(quiet_second, 30s));
}

INSTANTIATE_TEST_SUITE_P(Windows, ToolWindowSameState, ::testing::ValuesIn(STATE_CASES),
                         [](const ::testing::TestParamInfo<ToolWindowCase>& info) { return info.param.name; });

}  // namespace
}  // namespace arvolin
