// The main window's own loop, run in this process under SDL's dummy video driver with a file and
// a SoundFont loaded: at rest it shows no frame at all, and each kind of change (input, playback,
// the clock, a message from a detached window) is shown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/support/tool_window_children.h"
#include "app/visualizer_settings/visualizer_settings.h"
#include "engine/support/midi_writer.h"
#include "main_window/entry.h"
#include "main_window/main_controller.h"
#include "main_window/support/no_dialogs.h"
#include "render/frame_gate.h"
#include "support/patience.h"
#include "support/pushed_events.h"
#include "support/temp_dir.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
namespace mw = arvolin::test;
using Clock = std::chrono::steady_clock;

using test::NoDialogs;

// A change made between two frames of the loop, and how to tell that it was taken in.
struct Change {
    std::string name;
    std::function<void(MainWindowRun&)> make;
    std::function<bool(MainWindowRun&)> taken;
    std::function<void(MainWindowRun&)> undo;  // brings the window back to rest (optional)
};

// Drives the loop from its frame hook: waits for rest, counts the frames shown over two seconds
// at rest, then makes each change and waits for a frame that shows it.
class RestScript {
public:
    RestScript(std::string midi, std::vector<Change> changes) : midi_(std::move(midi)), changes_(std::move(changes)) {}

    bool frame(MainWindowRun& run) {
        const auto now = Clock::now();
        if (!started_) {
            started_ = true;
            EXPECT_TRUE(run.player.load_soundfont(ARVOLIN_TEST_SF2));
            run.player.add_midi_files({midi_});  // read off the main thread, as the window reads it
            wait_for_rest(run, now);
        }
        if (now > deadline_) {
            ADD_FAILURE() << "gave up waiting in step " << step_ << " (" << phase_name() << ")";
            return false;
        }
        switch (phase_) {
            case Phase::rest:
                if (!run.player.files_ready()) return true;  // the song is still being read
                if (run.gate.presents() != presents_ || run.gate.draws() != draws_) {
                    presents_ = run.gate.presents();
                    draws_ = run.gate.draws();
                    quiet_frames_ = 0;
                } else if (++quiet_frames_ >= 30) {  // half a second without drawing anything
                    if (!measured_rest_) {
                        phase_ = Phase::measure;
                        quiet_frames_ = 0;
                    } else {
                        return make_next(run, now);
                    }
                }
                return true;
            case Phase::measure:
                if (++quiet_frames_ < 120) return true;  // two seconds at 60 frames a second
                rest_presents = run.gate.presents() - presents_;
                rest_draws = run.gate.draws() - draws_;
                measured_rest_ = true;
                return make_next(run, now);
            case Phase::shown:
                if (run.gate.presents() > presents_ && changes_[step_].taken(run)) {
                    shown.push_back(changes_[step_].name);
                    if (changes_[step_].undo) changes_[step_].undo(run);
                    ++step_;
                    wait_for_rest(run, now);
                }
                return true;
        }
        return false;
    }

    std::int64_t rest_presents = -1;
    std::int64_t rest_draws = -1;
    std::vector<std::string> shown;

private:
    enum class Phase { rest, measure, shown };
    const char* phase_name() const {
        return phase_ == Phase::rest ? "coming to rest" : phase_ == Phase::measure ? "at rest" : "waiting to be shown";
    }
    void wait_for_rest(MainWindowRun& run, Clock::time_point now) {
        phase_ = Phase::rest;
        quiet_frames_ = 0;
        presents_ = run.gate.presents();
        draws_ = run.gate.draws();
        deadline_ = now + testing::PATIENCE;
    }
    bool make_next(MainWindowRun& run, Clock::time_point now) {
        if (step_ >= changes_.size()) return false;  // done: the loop ends
        presents_ = run.gate.presents();
        changes_[step_].make(run);
        phase_ = Phase::shown;
        deadline_ = now + testing::PATIENCE;
        return true;
    }

    std::string midi_;
    std::vector<Change> changes_;
    bool started_ = false;
    bool measured_rest_ = false;
    Phase phase_ = Phase::rest;
    std::size_t step_ = 0;
    int quiet_frames_ = 0;
    std::int64_t presents_ = 0;
    std::int64_t draws_ = 0;
    Clock::time_point deadline_;
};

TEST(MainWindowAtRest, ShowsNoFrameUntilInputPlaybackTheClockOrAMessageChangesIt) {
    arvolin::testing::use_offscreen_tool_window_children();
    const testing::TempDir folder;
    const fs::path& dir = folder.path();
    const fs::path midi = dir / "song.mid";
    mw::MidiWriterTrack track;
    for (int i = 0; i < 16; ++i) {
        track.push_back(mw::note_on(i == 0 ? 0 : 240, 0, 48 + i, 100));
        track.push_back(mw::note_off(240, 0, 48 + i));
    }
    mw::write_bytes(midi, mw::build_midi_file(1, 480, {{mw::set_tempo(0, 500000)}, track}));

    std::vector<Change> changes;
    changes.push_back({"input: a click on the Hands button",
                       [](MainWindowRun& run) {
                           testing::push_left_press(run.controller.button(ButtonId::toggle_hands).rect);
                       },
                       [](MainWindowRun& run) { return !run.player.show_hand_guidance; }, {}});
    changes.push_back({"playback: Play", [](MainWindowRun& run) { EXPECT_TRUE(run.player.play_or_resume()); },
                       [](MainWindowRun& run) { return run.player.playback_state != PlaybackState::stopped; },
                       [](MainWindowRun& run) { run.player.stop_playback(); }});
    changes.push_back({"the clock: a seek while stopped",
                       [](MainWindowRun& run) { EXPECT_TRUE(run.player.seek_playback_to(3.0)); },
                       [](MainWindowRun& run) { return run.player.current_time == 3.0; }, {}});
    changes.push_back({"opening the Visualizer Settings window",
                       [](MainWindowRun& run) { run.settings.open_visualizer_settings(); },
                       [](MainWindowRun& run) { return run.settings.alive(); }, {}});
    changes.push_back({"a message: the Visualizer Settings window turns the effects off",
                       [](MainWindowRun& run) {
                           MessageMap event;
                           event.emplace(MessageKey(std::string("type")), MessageValue("set"));
                           event.emplace(MessageKey(std::string("key")), MessageValue("show_keyboard_vfx"));
                           event.emplace(MessageKey(std::string("value")), MessageValue(false));
                           ASSERT_NE(run.settings.settings_window(), nullptr);
                           run.settings.settings_window()->send_command(
                               WindowMessage("test_send", {{"event", event}}));
                       },
                       [](MainWindowRun& run) { return !run.player.show_keyboard_vfx; }, {}});
    RestScript script(midi.string(), changes);

    NoDialogs dialogs;
    PlayerRunHooks hooks;
    hooks.synth = FluidSynthOptions{};
    hooks.synth->start_audio = false;  // rendered by nobody: nothing here needs to be heard
    hooks.synth->start_midi_input = false;
    hooks.dialogs = &dialogs;
    hooks.frame = [&script](MainWindowRun& run) { return script.frame(run); };
    EXPECT_EQ(run_player_application(&hooks), 0);

    EXPECT_EQ(script.rest_presents, 0) << "frames shown in two seconds at rest";
    EXPECT_EQ(script.rest_draws, 0) << "frames drawn in two seconds at rest";
    std::vector<std::string> expected;
    for (const Change& change : changes) expected.push_back(change.name);
    EXPECT_EQ(script.shown, expected);
}

}  // namespace
}  // namespace arvolin
