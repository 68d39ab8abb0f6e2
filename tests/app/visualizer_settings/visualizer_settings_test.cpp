// The Visualizer Settings window: its button table, and the real child process (the built
// executable under SDL's dummy video driver, or the X display when there is one) driven through
// the main window's hub, with the detached Live Grand Staff it pops out and docks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/windows/child_process.h"
#include "app/live_staff/live_staff_window.h"
#include "app/player/player_application.h"
#include "app/visualizer_settings/visualizer_settings.h"
#include "app/support/tool_window_children.h"
#include "engine/support/midi_writer.h"
#include "engine/support/recording_synth.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using arvolin::testing::eventually;

const SettingsButtonSpec& button(std::string_view name) {
    for (const SettingsButtonSpec& spec : SETTINGS_BUTTONS) {
        if (spec.name == name) return spec;
    }
    throw std::out_of_range(std::string(name));
}

// ---- the button table ---------------------------------------------------------------------------

TEST(VisualizerSettingsButtons, TextsFollowTheCopy) {
    VisualizerSettingsState s;
    EXPECT_EQ(settings_button_text("vfx", s), "VFX ON");
    EXPECT_EQ(settings_button_text("staff", s), "Staff ON");
    EXPECT_EQ(settings_button_text("mode", s), "Keyboard");
    EXPECT_EQ(settings_button_text("layout", s), "Compact");
    EXPECT_EQ(settings_button_text("advanced", s), "Advanced OFF");
    EXPECT_EQ(settings_button_text("zoom_reset", s), "100%");
    EXPECT_EQ(settings_button_text("popout", s), "Pop Out");
    s.show_keyboard_vfx = false;
    s.staff_mode = "score";
    s.staff_layout_mode = "expanded";
    s.staff_score_zoom = 0.75;
    s.staff_detached = true;
    EXPECT_EQ(settings_button_text("vfx", s), "VFX OFF");
    EXPECT_EQ(settings_button_text("mode", s), "Score");
    EXPECT_EQ(settings_button_text("layout", s), "Expanded");
    EXPECT_EQ(settings_button_text("zoom_reset", s), "75%");
    s.staff_score_zoom = 1.125;  // halves to the even neighbour
    EXPECT_EQ(settings_button_text("zoom_reset", s), "112%");
    EXPECT_EQ(settings_button_text("popout", s), "Dock");
    EXPECT_EQ(settings_button_text("preset_particles", s), "Particles");

    EXPECT_TRUE(settings_button_active("preset_shock", VisualizerSettingsState{}));
    s.keyboard_vfx_preset = "";
    EXPECT_TRUE(settings_button_active("preset_shock", s));
    s.keyboard_vfx_preset = "blobs";
    EXPECT_FALSE(settings_button_active("preset_shock", s));
    EXPECT_TRUE(settings_button_active("preset_blobs", s));
    EXPECT_FALSE(settings_button_active("mode", s));
}

TEST(VisualizerSettingsButtons, AHiddenStaffDisablesEveryStaffButtonButStaff) {
    VisualizerSettingsState s;
    s.show_grand_staff = false;
    s.staff_mode = "score";
    for (const SettingsButtonSpec& spec : SETTINGS_BUTTONS) {
        const bool always = spec.name == "vfx" || spec.name == "staff" || spec.name == "close" ||
                            spec.name.substr(0, 7) == "preset_";
        EXPECT_EQ(settings_button_enabled(spec.name, s), always) << spec.name;
        const Rect r = spec.rect;
        VisualizerSettingsState copy = s;
        const auto press = press_settings_button(copy, r.x + 3, r.y + 3);
        EXPECT_EQ(press.has_value(), always) << spec.name;
    }
    // Keyboard view: the zoom buttons alone are off.
    s.show_grand_staff = true;
    s.staff_mode = "keyboard";
    for (const char* zoom : {"zoom_down", "zoom_reset", "zoom_up"}) EXPECT_FALSE(settings_button_enabled(zoom, s));
    EXPECT_TRUE(settings_button_enabled("popout", s));
}

TEST(VisualizerSettingsButtons, PressesChangeTheCopyThenNameTheChange) {
    VisualizerSettingsState s;
    s.staff_mode = "score";
    s.staff_score_zoom = 0.5;
    auto press = [&](std::string_view name) {
        const Rect r = button(name).rect;
        auto result = press_settings_button(s, r.x + r.w - 1, r.y + r.h - 1);
        EXPECT_TRUE(result.has_value()) << name;
        return result.value_or(SettingsPress{});
    };
    struct Case {
        const char* name;
        const char* key;
        MessageValue value;
    } cases[] = {
        {"zoom_down", "staff_score_zoom", 0.5},  // at the bound, still sent
        {"zoom_up", "staff_score_zoom", 0.75},
        {"zoom_reset", "staff_score_zoom", 1.0},
        {"mode", "staff_mode", "keyboard"},
        {"layout", "staff_layout_mode", "expanded"},
        {"preset_flames", "keyboard_vfx_preset", "flames"},
        {"vfx", "show_keyboard_vfx", false},
        {"grid", "show_staff_beat_grid", false},
        {"duration", "show_staff_note_durations", false},
        {"preview", "show_staff_upcoming_preview", false},
        {"advanced", "show_advanced_score", true},
        {"staff", "show_grand_staff", false},
    };
    for (const Case& c : cases) {
        const SettingsPress result = press(c.name);
        ASSERT_TRUE(result.event) << c.name;
        EXPECT_EQ(result.event->type(), "set");
        EXPECT_EQ(result.event->get_string("key"), c.key) << c.name;
        EXPECT_EQ(result.event->get("value"), c.value) << c.name;
    }
    EXPECT_EQ(s.keyboard_vfx_preset, "flames");
    EXPECT_FALSE(s.show_grand_staff);
    s.show_grand_staff = true;
    const SettingsPress popout = press("popout");
    EXPECT_EQ(popout.event->type(), "popout");
    EXPECT_FALSE(popout.end_loop);
    const SettingsPress close = press("close");
    EXPECT_TRUE(close.end_loop);
    EXPECT_FALSE(close.event);
    EXPECT_FALSE(press_settings_button(s, 5, 5));  // outside every button
}

TEST(VisualizerSettingsState, MergeTakesOnlyTheKeysGivenOfTheirKind) {
    VisualizerSettingsState s;
    const MessageMap full = settings_state_to_map(VisualizerSettingsState{false, "blobs", false, "score", "expanded",
                                                                          true, false, false, false, 2.0, true});
    merge_settings_state(s, MessageValue(full));
    EXPECT_EQ(s, (VisualizerSettingsState{false, "blobs", false, "score", "expanded", true, false, false, false, 2.0,
                                          true}));
    MessageMap partial;
    partial.emplace(MessageKey(std::string("staff_mode")), MessageValue("keyboard"));
    partial.emplace(MessageKey(std::string("show_grand_staff")), MessageValue("yes"));  // wrong kind: kept
    merge_settings_state(s, MessageValue(partial));
    EXPECT_EQ(s.staff_mode, "keyboard");
    EXPECT_FALSE(s.show_grand_staff);
    EXPECT_EQ(s.keyboard_vfx_preset, "blobs");
}

// ---- the real child ----------------------------------------------------------------------------

class VisualizerSettingsWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        arvolin::testing::use_offscreen_tool_window_children();
    }
    void SetUp() override {
        player_ = std::make_unique<PlayerApplication>(synth_);
        staff_ = std::make_unique<LiveGrandStaffHub>(*player_, queues_);
        hub_ = std::make_unique<VisualizerSettingsHub>(*player_, queues_, *staff_);
    }
    void TearDown() override {
        hub_.reset();
        staff_.reset();
        player_.reset();
    }

    void open() {
        hub_->open_visualizer_settings();
        ASSERT_TRUE(hub_->exists());
        ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    }
    // One main-window frame's drains, in their order.
    void frame() {
        staff_->process_staff_window_events();
        hub_->process_visualizer_settings_events();
    }
    template <typename Condition>
    bool frames_until(Condition condition, std::chrono::milliseconds timeout = testing::PATIENCE) {
        return eventually([&] {
            frame();
            return condition();
        }, timeout);
    }
    void click(std::string_view name) {
        const Rect r = button(name).rect;
        hub_->settings_window()->send_command(WindowMessage("test_click", {{"x", r.x + 5}, {"y", r.y + 5}}));
    }
    // The event as if the window had put it (the child echoes it onto its event queue).
    void from_window(WindowMessage event) {
        MessageMap fields;
        for (const auto& [key, value] : event.fields) fields.emplace(MessageKey(key), value);
        hub_->settings_window()->send_command(WindowMessage("test_send", {{"event", fields}}));
    }
    void set_from_window(const char* key, MessageValue value) {
        from_window(WindowMessage("set", {{"key", key}, {"value", std::move(value)}}));
    }
    // Waits until the window has drawn a frame after the commands sent so far, and then runs a
    // main-window frame: whatever the window sent while handling them (its own events and the
    // input they pushed) has been applied or refused by then.
    void window_drew_a_frame() {
        const fs::path shot = dir_.path() / ("shot-" + std::to_string(++shots_) + ".png");
        hub_->settings_window()->send_command(WindowMessage("test_screenshot", {{"path", shot.string()}}));
        ASSERT_TRUE(frames_until([&] { return fs::exists(shot); })) << "the window drew no frame";
        frame();
        fs::remove(shot);
    }
    // The child's copy; any other event read meanwhile fails the test.
    VisualizerSettingsState window_copy() {
        hub_->settings_window()->send_command(WindowMessage("test_report"));
        const auto deadline = Clock::now() + testing::PATIENCE;
        while (Clock::now() < deadline) {
            if (auto event = queues_.settings_window_events.get(50ms)) {
                if (event->message.type() == "test_screenshot_done") continue;  // a frame waited for
                EXPECT_EQ(event->message.type(), "test_report");
                VisualizerSettingsState copy;
                copy.keyboard_vfx_preset = "?";
                merge_settings_state(copy, event->message.get("state"));
                return copy;
            }
        }
        ADD_FAILURE() << "no report";
        return {};
    }

    const arvolin::testing::TempDir dir_;
    arvolin::testing::RecordingSynth synth_;
    WindowEventQueues queues_;
    std::unique_ptr<PlayerApplication> player_;
    std::unique_ptr<LiveGrandStaffHub> staff_;
    std::unique_ptr<VisualizerSettingsHub> hub_;
    int shots_ = 0;
};

TEST_F(VisualizerSettingsWindowTest, OpensWithTheCurrentSettingsAndFocusesInsteadOfASecondWindow) {
    player_->staff_mode = "score";
    player_->staff_score_zoom = 1.5;
    player_->keyboard_vfx_preset = "particles";
    open();
    EXPECT_EQ(player_->status_message, "Visualizer Settings opened. Changes are live.");
    EXPECT_EQ(player_->status_color, STATUS_COLOR);
    const VisualizerSettingsState expected = hub_->visualizer_settings_state();
    EXPECT_EQ(hub_->last_settings_state(), expected);
    EXPECT_EQ(window_copy(), expected);

    const auto pid = hub_->settings_window()->pid();
    player_->set_status("unchanged");
    hub_->open_visualizer_settings();
    EXPECT_EQ(hub_->settings_window()->pid(), pid);
    EXPECT_EQ(player_->status_message, "unchanged");
}

TEST_F(VisualizerSettingsWindowTest, PressesInTheWindowChangeThePlayerWithTheirStatus) {
    open();
    player_->keyboard_impacts.set(3, KeyboardImpact{60, 0.0, 1.0, {1, 2, 3}});
    player_->previous_impact_time = 1.0;
    click("vfx");
    ASSERT_TRUE(frames_until([&] { return !player_->show_keyboard_vfx; }));
    EXPECT_EQ(player_->status_message, "Keyboard impact effects disabled.");
    EXPECT_TRUE(player_->keyboard_impacts.empty());
    EXPECT_FALSE(player_->previous_impact_time);

    struct Case {
        const char* button;
        const char* status;
    } cases[] = {
        {"preset_flames", "Keyboard VFX: Flames."},
        {"mode", "Live Grand Staff: Score view."},
        {"zoom_up", "Score Zoom: 125%."},
        {"layout", "Live Grand Staff: Expanded layout."},
        {"grid", "Live Grand Staff display updated."},
        {"staff", "Live Grand Staff hidden."},
    };
    for (const Case& c : cases) {
        click(c.button);
        ASSERT_TRUE(frames_until([&] { return player_->status_message == c.status; })) << c.button;
    }
    EXPECT_EQ(player_->keyboard_vfx_preset, "flames");
    EXPECT_EQ(player_->staff_mode, "score");
    EXPECT_DOUBLE_EQ(player_->staff_score_zoom, 1.25);
    EXPECT_EQ(player_->staff_layout_mode, "expanded");
    EXPECT_FALSE(player_->show_staff_beat_grid);
    EXPECT_FALSE(player_->show_grand_staff);
    // Each applied change came back as the main window's state.
    frame();
    EXPECT_EQ(window_copy(), hub_->visualizer_settings_state());
}

TEST_F(VisualizerSettingsWindowTest, TheMainWindowValidatesWhatItApplies) {
    open();
    set_from_window("keyboard_vfx_preset", "lasers");
    ASSERT_TRUE(frames_until([&] { return player_->status_message == "Keyboard VFX: Shock."; }));
    player_->keyboard_vfx_preset = "blobs";
    set_from_window("staff_layout_mode", "sideways");
    ASSERT_TRUE(frames_until([&] { return player_->status_message == "Live Grand Staff: Compact layout."; }));

    // Zoom only in score view; clamped.
    player_->set_status("keyboard view");
    set_from_window("staff_score_zoom", 2.0);
    set_from_window("no_such_key", true);
    set_from_window("staff_detached", true);
    window_drew_a_frame();
    EXPECT_EQ(player_->status_message, "keyboard view");
    EXPECT_DOUBLE_EQ(player_->staff_score_zoom, 1.0);
    player_->staff_mode = "score";
    set_from_window("staff_score_zoom", 40.0);
    ASSERT_TRUE(frames_until([&] { return player_->status_message == "Score Zoom: 250%."; }));

    // A hidden staff: every staff key and "popout" are ignored.
    player_->show_grand_staff = false;
    player_->set_status("hidden");
    set_from_window("staff_mode", "keyboard");
    set_from_window("show_advanced_score", true);
    from_window(WindowMessage("popout"));
    window_drew_a_frame();
    EXPECT_EQ(player_->status_message, "hidden");
    EXPECT_EQ(player_->staff_mode, "score");
    EXPECT_FALSE(player_->show_advanced_score);
    EXPECT_FALSE(staff_->exists());
}

TEST_F(VisualizerSettingsWindowTest, AChangeTheWindowMadeButTheMainWindowRefusedIsNotSentBack) {
    open();
    player_->show_grand_staff = false;
    frame();  // the hidden staff goes to the window
    ASSERT_FALSE(window_copy().show_grand_staff);
    const VisualizerSettingsState sent = *hub_->last_settings_state();
    // The window thinks the staff is shown (as if its copy were behind) and asks for score view.
    hub_->settings_window()->send_command(
        WindowMessage("state", {{"state", MessageMap{{std::string("show_grand_staff"), true}}}}));
    click("mode");
    window_drew_a_frame();
    // The window's own "set" may still be on its way out; an echo sent after it arrives after it.
    player_->status_message.clear();
    set_from_window("show_keyboard_vfx", player_->show_keyboard_vfx);
    ASSERT_TRUE(frames_until([&] { return !player_->status_message.empty(); }));
    EXPECT_EQ(player_->staff_mode, "keyboard");
    EXPECT_EQ(*hub_->last_settings_state(), sent);
    EXPECT_EQ(window_copy().staff_mode, "score");  // keeps its own value until the next state
}

TEST_F(VisualizerSettingsWindowTest, PopOutAndDockTheLiveGrandStaff) {
    open();
    click("popout");
    ASSERT_TRUE(frames_until([&] { return staff_->exists(); }));
    EXPECT_EQ(player_->staff_layout_mode, "expanded");
    EXPECT_EQ(player_->status_message, "Live Grand Staff popped out into a resizable window.");
    EXPECT_TRUE(hub_->visualizer_settings_state().staff_detached);
    ASSERT_TRUE(eventually([&] { return window_copy().staff_detached; }));  // the button reads "Dock"

    click("popout");  // now Dock
    ASSERT_TRUE(frames_until([&] { return player_->status_message == "Live Grand Staff docked in the main visualizer."; }));
    ASSERT_TRUE(frames_until([&] { return !staff_->exists(); }));
    EXPECT_EQ(player_->status_message, "Detached Live Grand Staff closed; embedded staff restored.");
    frame();
    EXPECT_FALSE(window_copy().staff_detached);

    // Hiding the staff from the window closes a detached staff.
    click("popout");
    ASSERT_TRUE(frames_until([&] { return staff_->exists() && staff_->alive(); }));
    click("staff");
    ASSERT_TRUE(frames_until([&] { return !staff_->exists(); }));
    EXPECT_FALSE(player_->show_grand_staff);
}

// Fifty "popout" requests from the window start one Live Grand Staff process; the others focus
// it. Every child is started through a script that notes its kind and then becomes the program.
TEST_F(VisualizerSettingsWindowTest, AFloodOfPopOutRequestsStartsOneLiveGrandStaff) {
    const fs::path& folder = dir_.path();
    const fs::path log = folder / "children.txt";
    const fs::path script = folder / "child.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\necho \"$2\" >> '" << log.string() << "'\nexec '" << ARVOLIN_EXECUTABLE << "' \"$@\"\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    set_child_executable_override(script.string());
    struct Restore {
        ~Restore() { set_child_executable_override(ARVOLIN_EXECUTABLE); }
    } restore;

    open();
    // Spread over a few seconds, as a user's or a stuck window's stream of presses comes: a
    // window that had been told to close would have ended between two of them.
    for (int i = 0; i < 50; ++i) {
        from_window(WindowMessage("popout"));
        for (int k = 0; k < 10; ++k) {
            frame();
            std::this_thread::sleep_for(5ms);
        }
    }
    window_drew_a_frame();  // all fifty were put before the frame it answers for
    EXPECT_TRUE(staff_->alive());
    EXPECT_EQ(player_->status_message, "Detached Live Grand Staff focused.");
    std::ifstream in(log);
    int staff_windows = 0;
    for (std::string kind; std::getline(in, kind);) staff_windows += kind == LIVE_GRAND_STAFF_WINDOW.kind;
    EXPECT_EQ(staff_windows, 1);
    hub_.reset();
    staff_.reset();
}

TEST_F(VisualizerSettingsWindowTest, CloseEscapeAndALateClosedFromAReplacedWindow) {
    open();
    player_->set_status("kept");
    click("close");
    ASSERT_TRUE(frames_until([&] { return !hub_->exists(); }));
    EXPECT_EQ(player_->status_message, "kept");
    EXPECT_FALSE(hub_->last_settings_state());

    // The old window closes; before its "closed" is read, "Settings" starts a new one.
    open();
    const auto old_pid = hub_->settings_window()->pid();
    click("close");
    ASSERT_TRUE(eventually([&] { return !hub_->settings_window()->is_alive(); }));
    hub_->open_visualizer_settings();
    ASSERT_NE(hub_->settings_window()->pid(), old_pid);
    ASSERT_TRUE(eventually([&] { return hub_->alive(); }));
    // Until the old window's words are all read (its channel is gone) and the new one has reported.
    ASSERT_TRUE(frames_until([&] {
        return !hub_->exists() || (queues_.settings_window_events.channel_count() == 1 && hub_->last_settings_state());
    }));
    ASSERT_TRUE(hub_->exists());
    EXPECT_TRUE(hub_->alive());
    EXPECT_TRUE(hub_->last_settings_state());

    // The user closes the window.
    hub_->settings_window()->send_command(WindowMessage("test_close_request"));
    ASSERT_TRUE(frames_until([&] { return !hub_->exists(); }));
}

TEST_F(VisualizerSettingsWindowTest, AScreenshotOfTheWindowIsKept) {
    player_->staff_mode = "score";
    player_->keyboard_vfx_preset = "blobs";
    open();
    const fs::path folder = fs::path(ARVOLIN_BINARY_DIR) / "test-artifacts";
    fs::create_directories(folder);
    const fs::path png = folder / "visualizer_settings_window.png";
    fs::remove(png);
    hub_->settings_window()->send_command(WindowMessage("test_screenshot", {{"path", png.string()}}));
    std::optional<WindowEvent> done;
    ASSERT_TRUE(eventually([&] {
        done = queues_.settings_window_events.get(50ms);
        return done.has_value();
    }));
    EXPECT_EQ(done->message.type(), "test_screenshot_done");
    EXPECT_FALSE(done->message.contains("error")) << done->message.get_string("error");
    const Picture shot = Picture::load(png.string());
    EXPECT_EQ(shot.width(), VISUALIZER_SETTINGS_WINDOW.width);
    EXPECT_EQ(shot.height(), VISUALIZER_SETTINGS_WINDOW.height);
    // The header panel and the two panels differ from the background.
    const Rgba background = shot.pixel(5, 5);
    const Rgba header = shot.pixel(700, 30);
    EXPECT_NE(std::tie(background.r, background.g, background.b), std::tie(header.r, header.g, header.b));
}

}  // namespace
}  // namespace arvolin
