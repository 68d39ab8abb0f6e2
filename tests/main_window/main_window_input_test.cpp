// test-labels: threads
// The main window's own loop, run in this process under the test's display, taking presses and
// keys as SDL delivers them while its songs are read off its thread, as the program reads them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/support/tool_window_children.h"
#include "engine/path_names.h"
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

// One step driven from the loop's frame hook: `act` once (what it pushes is taken in by the same
// frame), then frames until `done` holds.
struct Step {
    std::string name;
    std::function<void(MainWindowRun&)> act;
    std::function<bool(MainWindowRun&)> done;
};

// frame() returns true to keep the window running and false to end it, which happens after the
// last step or on a timeout. A step is spread over several frames: act in one, the next passed
// over, then done asked frame by frame.
class StepScript {
public:
    explicit StepScript(std::vector<Step> steps) : steps_(std::move(steps)) {}

    // If act runs in frame 10, frame 11 brings frames_ to 1 and is passed over, and frame 12
    // brings it to 2 and is the first to ask done. The short-circuit in that test matters, because
    // many done functions also record what they see and must not do so early.
    bool frame(MainWindowRun& run) {
        if (run.gate.draws() == 0) return true;  // the first frame first
        if (next_ >= steps_.size()) return false;
        Step& step = steps_[next_];
        const auto now = Clock::now();
        if (!acted_) {
            acted_ = true;
            frames_ = 0;
            // The deadline is set anew for each step, so a slow read does not eat into the time of
            // later steps.
            deadline_ = now + testing::PATIENCE;
            // A step may have no act, when it just waits for what an earlier one began.
            if (step.act) step.act(run);
            return true;
        }
        // Checked before done, so a step that would finish after its deadline still fails. next_
        // stays at that step, which makes steps_done() fall short of the full count.
        if (now > deadline_) {
            ADD_FAILURE() << "gave up waiting in " << step.name;
            return false;
        }
        // The frame after the act has taken in its events.
        if (++frames_ < 2 || !step.done(run)) return true;
        // Clearing acted_ lets the next frame run the following step's act. After the last step
        // ++next_ equals the size, and the false result ends the run.
        acted_ = false;
        return ++next_ < steps_.size();
    }

    std::size_t steps_done() const { return next_; }

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    bool acted_ = false;
    int frames_ = 0;
    Clock::time_point deadline_;
};

// Runs the window to its end and gives back its exit code. dialogs and hooks are passed by address
// and script by reference, so they have to outlive the call; the caller reads script again
// afterwards for steps_done().
int run_window(StepScript& script) {
    test::NoDialogs dialogs;
    PlayerRunHooks hooks;
    // The options get a value first, because the lines below reach into them through the arrow.
    hooks.synth = FluidSynthOptions{};
    hooks.synth->start_audio = false;  // nothing here needs to be heard
    hooks.synth->start_midi_input = false;
    hooks.dialogs = &dialogs;
    hooks.frame = [&script](MainWindowRun& run) { return script.frame(run); };
    return run_player_application(&hooks);
}

// Tells that no song is being read, not which one is in use, so callers that need a certain song
// compare the index or file name as well.
bool song_settled(MainWindowRun& run) { return !run.player.loading(LoadLane::song); }

// One set-up step and one step for each press are run by the loop. Results are gathered in seen
// during the run and judged after it, so one wrong row does not stop the presses that follow.
TEST(MainWindowInput, EveryPressOnAPlaylistRowLoadsThatRow) {
    arvolin::testing::use_offscreen_tool_window_children();
    const testing::TempDir folder;
    const fs::path& dir = folder.path();
    std::vector<std::string> songs;
    for (const char* name : {"A.mid", "B.mid", "C.mid", "D.mid"}) {
        songs.push_back((dir / name).string());
        mw::write_bytes(songs.back(), mw::dense_chord_song(1));
    }

    // Presses in quick succession, counted by SDL as one growing run of clicks.
    struct Press {
        std::string name;
        bool remove_box;
        // Zero-based position in the list as it stands at that press, while the names in the table
        // count from one.
        int row;
        // The click count given to the pushed press. A row has to load whatever the count is,
        // whereas the Remove box acts on 1 and not on 2.
        Uint8 clicks;
        long long current;        // the playlist entry current afterwards
        std::string file;         // the song loaded afterwards
        std::size_t entries;      // the playlist's length afterwards
    };
    // Removing B from A, B, C, D leaves A, C, D with A still current, so the index stays 0 and the
    // length drops to 3. The repeat with count 2 must leave C in place, which the last press
    // confirms by loading C from row 1.
    const std::vector<Press> presses = {
        {"row 2, a first press", false, 1, 1, 1, "B.mid", 4},
        {"row 3, counted as the second press of a double click", false, 2, 2, 2, "C.mid", 4},
        {"row 4, the third", false, 3, 3, 3, "D.mid", 4},
        {"row 3 again", false, 2, 4, 2, "C.mid", 4},
        {"row 1", false, 0, 5, 0, "A.mid", 4},
        {"the Remove box of row 2, a first press", true, 1, 1, 0, "A.mid", 3},
        // C moved up under the still-clicking pointer: the second press is not for its box.
        {"the same Remove box, the second press", true, 1, 2, 0, "A.mid", 3},
        {"row 2 (now C), the third press", false, 1, 3, 1, "C.mid", 3},
    };
    struct Seen {
        // No press expects -2, so a step that never ran shows up as a mismatch.
        long long current = -2;
        std::string file;
        std::size_t entries = 0;
    };
    // Sized in full before the steps are built, since their functions write to seen[i] by
    // reference.
    std::vector<Seen> seen(presses.size());

    std::vector<Step> steps;
    steps.push_back({"the playlist", [&](MainWindowRun& run) { run.player.add_midi_files(songs); },
                     [](MainWindowRun& run) { return song_settled(run) && run.player.current_track_index == 0; }});
    // i is captured by value because the loop variable is gone when the functions run; presses and
    // seen are captured by reference and last until the test ends.
    for (std::size_t i = 0; i < presses.size(); ++i) {
        steps.push_back({presses[i].name,
                         [&, i](MainWindowRun& run) {
                             const Press& press = presses[i];
                             // The rectangles are asked for when the press is made, not when the
                             // steps are built, so they match the list after earlier removals.
                             const FrameInputs inputs = run.controller.frame_inputs({0, 0});
                             const PlaylistItemRect& item = inputs.playlist_rects.at(static_cast<std::size_t>(press.row));
                             testing::push_left_press(press.remove_box ? item.remove_rect : item.entry_rect,
                                                      press.clicks);
                         },
                         [&, i](MainWindowRun& run) {
                             // Waits for the read to end and then accepts whatever came of it, so
                             // a wrong song is reported by the comparisons after the run instead
                             // of by a timeout.
                             if (!song_settled(run)) return false;
                             seen[i] = {run.player.current_track_index,
                                        run.player.midi_filename ? file_name_of(*run.player.midi_filename) : "",
                                        run.player.midi_playlist.size()};
                             return true;
                         }});
    }
    StepScript script(std::move(steps));
    EXPECT_EQ(run_window(script), 0);

    // Eight presses and the set-up step make 9.
    EXPECT_EQ(script.steps_done(), presses.size() + 1);
    for (std::size_t i = 0; i < presses.size(); ++i) {
        SCOPED_TRACE(presses[i].name);
        EXPECT_EQ(seen[i].current, presses[i].current);
        EXPECT_EQ(seen[i].file, presses[i].file);
        EXPECT_EQ(seen[i].entries, presses[i].entries);
    }
}

// Each case takes five steps: bring the small song back, set its transport, press the large song's
// row, act while that is read, and wait until it is in use. The small song stays current during
// the read, so Space works on its transport, and the state left there decides how the large song
// starts.
TEST(MainWindowInput, TheTransportSetWhileASongIsReadDecidesWhetherItPlays) {
    arvolin::testing::use_offscreen_tool_window_children();
    const testing::TempDir folder;
    const fs::path& dir = folder.path();
    const fs::path small_song = dir / "Small.mid";
    mw::write_bytes(small_song, mw::dense_chord_song(30));
    const fs::path large_song = dir / "Large.mid";
    mw::write_bytes(large_song, mw::dense_chord_song(4000));  // a million notes: read for a good while

    struct Case {
        std::string name;
        bool playing_before;   // the small song plays when the large one's row is pressed
        bool space_meanwhile;  // Space is pressed while the large song is read
        PlaybackState old_song_meanwhile;
        PlaybackState new_song;
    };
    // A transport under way, in preroll or playing, hands over to preroll; a paused or stopped one
    // leaves the new song stopped. In the second case Space turns playing into paused, so the
    // large song does not start.
    const std::vector<Case> cases = {
        {"stopped, Space while reading", false, true, PlaybackState::preroll, PlaybackState::preroll},
        {"playing, Space (pause) while reading", true, true, PlaybackState::paused, PlaybackState::stopped},
        {"playing, nothing pressed", true, false, PlaybackState::playing, PlaybackState::preroll},
        {"stopped, nothing pressed", false, false, PlaybackState::stopped, PlaybackState::stopped},
    };
    struct Seen {
        bool pressed_while_reading = false;
        // No case expects finished, so a result that was never recorded cannot pass.
        PlaybackState old_song_meanwhile = PlaybackState::finished;
        std::string file;
        PlaybackState new_song = PlaybackState::finished;
    };
    std::vector<Seen> seen(cases.size());

    auto is_current = [](MainWindowRun& run, const fs::path& song, long long index) {
        return song_settled(run) && run.player.current_track_index == index &&
               run.player.midi_filename == std::optional<std::string>(song.string());
    };
    auto press_row = [](MainWindowRun& run, int row) {
        const FrameInputs inputs = run.controller.frame_inputs({0, 0});
        testing::push_left_press(inputs.playlist_rects.at(static_cast<std::size_t>(row)).entry_rect);
    };
    std::vector<Step> steps;
    steps.push_back({"the SoundFont and the playlist",
                     [&](MainWindowRun& run) {
                         EXPECT_TRUE(run.player.load_soundfont(ARVOLIN_TEST_SF2));
                         run.player.add_midi_files({small_song.string(), large_song.string()});
                     },
                     [&](MainWindowRun& run) { return is_current(run, small_song, 0) && run.player.files_ready(); }});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // c has to stay a reference: the functions capture it with & and run after this loop has
        // ended, reaching the element in cases. A local copy would be gone by then.
        const Case& c = cases[i];
        steps.push_back({c.name + ": the small song", [&](MainWindowRun& run) { press_row(run, 0); },
                         [&](MainWindowRun& run) { return is_current(run, small_song, 0); }});
        steps.push_back({c.name + ": the transport before",
                         [&](MainWindowRun& run) {
                             // Stopping first gives each case the same start, whatever state the
                             // previous case left behind.
                             run.player.stop_playback();
                             if (c.playing_before) run.player.play_or_resume();
                         },
                         [&](MainWindowRun& run) {
                             // Starting goes through preroll, so the step waits for playing itself
                             // before the large song's row is pressed.
                             return run.player.playback_state ==
                                    (c.playing_before ? PlaybackState::playing : PlaybackState::stopped);
                         }});
        // done is true at once, so this step ends two frames after the press: time for the read to
        // begin, without waiting for its end.
        steps.push_back({c.name + ": the large song's row", [&](MainWindowRun& run) { press_row(run, 1); },
                         [](MainWindowRun&) { return true; }});
        steps.push_back({c.name + ": meanwhile",
                         [&, i](MainWindowRun& run) {
                             // Noted before the key is pushed, as proof that the read was still
                             // under way; without that the case would say nothing about a change
                             // made meanwhile.
                             seen[i].pressed_while_reading = run.player.loading(LoadLane::song);
                             if (c.space_meanwhile) testing::push_key_press(SDLK_SPACE);
                         },
                         [&, i](MainWindowRun& run) {
                             seen[i].old_song_meanwhile = run.player.playback_state;
                             return true;
                         }});
        steps.push_back({c.name + ": the large song", {},
                         [&, i](MainWindowRun& run) {
                             if (!is_current(run, large_song, 1)) return false;
                             // Taken at the first check that finds the large song current, because
                             // preroll later gives way to playing.
                             seen[i].new_song = run.player.playback_state;
                             return true;
                         }});
    }
    StepScript script(std::move(steps));
    EXPECT_EQ(run_window(script), 0);

    // One set-up step and 5 for each of the 4 cases: 21.
    EXPECT_EQ(script.steps_done(), 1 + 5 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(seen[i].pressed_while_reading);
        // Compared as text so that a failure prints the states by name.
        EXPECT_EQ(playback_state_text(seen[i].old_song_meanwhile), playback_state_text(cases[i].old_song_meanwhile));
        EXPECT_EQ(playback_state_text(seen[i].new_song), playback_state_text(cases[i].new_song));
    }
}

}  // namespace
}  // namespace arvolin
