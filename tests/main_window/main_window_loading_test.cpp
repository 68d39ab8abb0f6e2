// test-labels: threads
// The main window's own loop, run in this process under the test's display, while a SoundFont and
// a large song are read off its thread: each shows its "Loading ..." status, the window takes a
// click and draws it meanwhile, the SoundFont and song in use stay until the new ones are ready.
// A configuration of a long playlist is saved the same way, and loads again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/dialogs/dialogs.h"
#include "app/player/configuration.h"
#include "app/support/tool_window_children.h"
#include "engine/support/midi_writer.h"
#include "engine/support/recording_synth.h"
#include "engine/support/soundfont_writer.h"
#include "main_window/entry.h"
#include "main_window/main_controller.h"
#include "render/frame_gate.h"
#include "support/patience.h"
#include "support/pushed_events.h"
#include "support/temp_dir.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
namespace mw = arvolin::test;
using Clock = std::chrono::steady_clock;

// Answers the SoundFont chooser with one file and the save chooser with another; every other
// dialog is cancelled.
class SoundFontChosen : public DialogService {
public:
    // Both answers are set before the window runs and are returned at once, so a press on Browse
    // SF2 or Save Config goes straight on to the load or the save.
    std::string file;
    std::string save_file;
    // Title and filter are ignored, so whichever single-file chooser is opened gets this same
    // path.
    std::string open_file_dialog(const std::string&, const FileFilterList&) override { return file; }
    std::vector<std::string> open_files_dialog(const std::string&, const FileFilterList&) override { return {}; }
    std::string save_file_dialog(const std::string&, const FileFilterList&, const std::string&) override {
        return save_file;
    }
    std::optional<int> choose_polyphony_value(int) override { return std::nullopt; }
};

// Eight tracks of four-note chords: `chords` x 32 notes.
void write_chord_song(const fs::path& path, int chords) {
    std::vector<mw::MidiWriterTrack> tracks;
    for (int t = 0; t < 8; ++t) {
        mw::MidiWriterTrack track{mw::track_name(0, "Part " + std::to_string(t))};
        // The four note-ons come at delta 0. The first note-off waits 60 ticks and the other three
        // follow at delta 0, so the notes end together and the next chord starts on that same
        // tick: chord 0 covers ticks 0 to 60, chord 1 ticks 60 to 120.
        for (int chord = 0; chord < chords; ++chord) {
            // Pitches run from 36 (t 0, k 0) to 36 + 42 + 9 = 87 (t 7, k 3), inside MIDI's range
            // of 0 to 127. The note-offs must use the same formula, or they would not match the
            // notes begun here.
            for (int k = 0; k < 4; ++k) track.push_back(mw::note_on(0, t, 36 + t * 6 + k * 3, 90));
            for (int k = 0; k < 4; ++k) track.push_back(mw::note_off(k == 0 ? 60 : 0, t, 36 + t * 6 + k * 3));
        }
        tracks.push_back(std::move(track));
    }
    mw::write_bytes(path, mw::build_midi_file(1, 480, tracks));
}

// What one load looked like from the window: whether its status showed, whether a click made
// while it ran was taken in and drawn before it ended, and how it ended.
struct Seen {
    bool loading_shown = false;
    std::string status_shown;  // the status line of the frame drawn first while loading
    bool click_drawn_while_loading = false;
    // Starts true and is and-ed on each loading frame, so one lapse sticks. It also stays true if
    // no loading frame was seen, which is why loading_shown is checked beside it.
    bool old_kept_while_loading = true;
    bool done = false;
};

// One step of the script: `start` begins the load, `loading` tells it is under way, `old_kept`
// that what was in use still is, `done` that the new one is in use.
struct LoadStep {
    std::string name;
    std::string loading_status;
    std::function<void(MainWindowRun&)> start;
    // Asked on each frame after the start. While it is true the step cannot end, and old_kept is
    // asked in the same frame.
    std::function<bool(MainWindowRun&)> loading;
    std::function<bool(MainWindowRun&)> old_kept;
    // Asked when loading is false, which includes the frames before a pushed press has begun the
    // load. It must therefore not hold already at the start, or the step would end too soon.
    std::function<bool(MainWindowRun&)> done;
    // Filled in by LoadScript on its own copy of the step.
    Seen seen;
};

// Runs the steps one after another from the frame hook. A step is started in one frame and then
// watched while it loads, with one click on the hands button pushed to show that input and drawing
// go on; it ends when done holds. A false result ends the window, after the last step or on a
// timeout.
class LoadScript {
public:
    explicit LoadScript(std::vector<LoadStep> steps) : steps(std::move(steps)) {}

    bool frame(MainWindowRun& run) {
        const auto now = Clock::now();
        if (step_ >= steps.size()) return false;
        // A step that times out keeps seen.done false, as do those after it, so the checks after
        // the run report them by name too.
        if (now > deadline_) {
            ADD_FAILURE() << "gave up waiting in " << steps[step_].name;
            return false;
        }
        LoadStep& step = steps[step_];
        if (!started_) {
            if (run.gate.draws() == 0) return true;  // the first frame first
            started_ = true;
            // The deadline set at construction covers the wait for the first draw; from here the
            // step has its own.
            deadline_ = now + testing::PATIENCE;
            step.start(run);
            return true;
        }
        if (step.loading(run)) {
            step.seen.old_kept_while_loading = step.seen.old_kept_while_loading && step.old_kept(run);
            // draws_at_start_ is the count when the previous step ended, so this waits for a draw
            // made since then. loading_shown also marks that the click was pushed, which keeps it
            // to one click per step.
            if (run.gate.draws() > draws_at_start_ && !step.seen.loading_shown) {
                // The frame after the one that began the load was drawn with its status.
                step.seen.loading_shown = true;
                step.seen.status_shown = run.player.status_message;
                // Taken just before the click is pushed, because the click of each step flips the
                // setting again and there is no fixed value to compare with.
                hands_before_ = run.player.show_hand_guidance;
                testing::push_left_press(run.controller.button(ButtonId::toggle_hands).rect);
                draws_at_click_ = run.gate.draws();
            } else if (step.seen.loading_shown && run.player.show_hand_guidance != hands_before_ &&
                       run.gate.draws() > draws_at_click_) {
                // Two things are needed: the setting has changed, so the press was taken in, and a
                // draw has been counted since the push. Both are seen while loading still holds,
                // so the window did not wait for the load to end.
                step.seen.click_drawn_while_loading = true;
            }
            return true;
        }
        // Neither loading nor done is normal just after the start, while the pushed press has not
        // yet begun the load. A load that ends without reaching done also waits here, until the
        // deadline.
        if (!step.done(run)) return true;
        step.seen.done = true;
        ++step_;
        started_ = false;
        draws_at_start_ = run.gate.draws();
        return step_ < steps.size();
    }

    // Public because the test reads each step's seen from here after the run; the vector it passed
    // in has been moved from.
    std::vector<LoadStep> steps;

private:
    std::size_t step_ = 0;
    bool started_ = false;
    bool hands_before_ = true;
    std::int64_t draws_at_start_ = 0;
    std::int64_t draws_at_click_ = 0;
    Clock::time_point deadline_ = Clock::now() + testing::PATIENCE;
};

// The order of the four steps matters: set up, save, change the SoundFont, change the song. The
// save is made while the small song is current, and the SoundFont step compares with the id noted
// during the set-up.
TEST(MainWindowLoading, ASoundFontAndALargeSongLoadWhileTheWindowDrawsOn) {
    arvolin::testing::use_offscreen_tool_window_children();
    const testing::TempDir folder;
    const fs::path& dir = folder.path();
    // Every table at its limit: FluidSynth takes a while over it.
    const fs::path crowded = dir / "Crowded.sf2";
    mw::write_soundfont_with_shape(
        crowded, {static_cast<int>(MAX_SF2_PRESETS), static_cast<int>(MAX_SF2_PRESET_ZONES),
                  static_cast<int>(MAX_SF2_INSTRUMENTS), static_cast<int>(MAX_SF2_INSTRUMENT_ZONES),
                  static_cast<int>(MAX_SF2_MODULATORS), static_cast<int>(MAX_SF2_MODULATORS)});
    const fs::path small_song = dir / "Small.mid";
    write_chord_song(small_song, 8);
    const fs::path large_song = dir / "Large.mid";
    write_chord_song(large_song, 31250);  // 1,000,000 notes
    // A long playlist, whose every file a save inspects: links of the small song.
    std::vector<std::string> playlist{small_song.string(), large_song.string()};
    for (int i = 0; i < 20'000; ++i) {
        const fs::path link = dir / ("Small-" + std::to_string(i) + ".mid");
        // Hard links give 20,000 separate paths without writing the song 20,000 times. With the
        // two real songs the list comes to 20,002 entries.
        fs::create_hard_link(small_song, link);
        playlist.push_back(link.string());
    }
    const fs::path saved = dir / "Saved.json";

    SoundFontChosen dialogs;
    dialogs.file = crowded.string();
    dialogs.save_file = saved.string();
    // Written by the set-up step and read by the SoundFont step, both through a reference, so it
    // has to outlive the run.
    std::optional<int> first_soundfont;
    std::vector<LoadStep> steps;
    steps.push_back({"the first SoundFont and song", "",
                     [&](MainWindowRun& run) {
                         run.player.begin_load_soundfont(ARVOLIN_TEST_SF2);
                         run.player.add_midi_files(playlist);
                     },
                     [](MainWindowRun& run) {
                         // The two loads have lanes of their own, so the step counts as loading
                         // until the later one ends.
                         return run.player.loading(LoadLane::soundfont) || run.player.loading(LoadLane::song);
                     },
                     [](MainWindowRun&) { return true; },
                     [&](MainWindowRun& run) {
                         // Noted each time done is asked; the value that stands is the one from
                         // the frame in which files_ready() turned true.
                         first_soundfont = run.player.soundfont_id;
                         return run.player.files_ready();
                     },
                     {}});
    steps.push_back({"the configuration saved with Save Config", "Saving Saved.json...",
                     [](MainWindowRun& run) {
                         // The button is pressed through SDL's events instead of calling the save
                         // directly, so the way from the click through the dialog to the save is
                         // covered as well.
                         testing::push_left_press(run.controller.button(ButtonId::save_config).rect);
                     },
                     [](MainWindowRun& run) { return run.player.loading(LoadLane::configuration_save); },
                     [&](MainWindowRun& run) {
                         // The save must leave the list and the current track as they are while it
                         // runs.
                         return run.player.midi_playlist == playlist && run.player.current_track_index == 0;
                     },
                     [](MainWindowRun& run) {
                         return run.player.status_message == "Configuration saved: Saved.json";
                     },
                     {}});
    steps.push_back({"a SoundFont chosen with Browse SF2", "Loading SoundFont Crowded.sf2...",
                     [](MainWindowRun& run) {
                         testing::push_left_press(run.controller.button(ButtonId::browse_sf2).rect);
                     },
                     [](MainWindowRun& run) {
                         // The expectations sit in here so that they are checked on each frame of
                         // the read, not just once at its end.
                         if (!run.player.loading(LoadLane::soundfont)) return false;
                         EXPECT_TRUE(run.player.files_ready()) << "the current SoundFont plays on while another loads";
                         EXPECT_EQ(run.player.playback_state, PlaybackState::stopped);
                         return true;
                     },
                     [&](MainWindowRun& run) {
                         // Both the id and the file name must stay the old ones during the read; a
                         // change in either would mean the new SoundFont was put in use before it
                         // was ready.
                         return run.player.soundfont_id == first_soundfont &&
                                run.player.soundfont_filename == std::optional<std::string>(ARVOLIN_TEST_SF2);
                     },
                     [&](MainWindowRun& run) {
                         // The id has to differ from the first one, which shows that the SoundFont
                         // itself was replaced and not just its name. The preset count in the
                         // status is the one the file was written with.
                         return run.player.status_message == "Loaded SoundFont with " + std::to_string(MAX_SF2_PRESETS) + " presets." &&
                                run.player.soundfont_id != first_soundfont &&
                                run.player.soundfont_filename == std::optional<std::string>(crowded.string());
                     },
                     {}});
    steps.push_back({"a large song chosen in the playlist", "Loading Large.mid...",
                     [](MainWindowRun& run) {
                         // Position 1 is Large.mid, which was added right after the small song.
                         const FrameInputs inputs = run.controller.frame_inputs({0, 0});
                         testing::push_left_press(inputs.playlist_rects.at(1).entry_rect);
                     },
                     [](MainWindowRun& run) { return run.player.loading(LoadLane::song); },
                     [&](MainWindowRun& run) {
                         return run.player.midi_filename == std::optional<std::string>(small_song.string()) &&
                                run.player.current_track_index == 0;
                     },
                     [&](MainWindowRun& run) {
                         // 31,250 chords of 32 notes give the 1,000,000. The index counts from
                         // zero and the status from one, so index 1 reads as Track 2.
                         return run.player.midi_filename == std::optional<std::string>(large_song.string()) &&
                                run.player.current_track_index == 1 && run.player.notes->size() == 1'000'000 &&
                                run.player.status_message == "Track 2 of 20002: Large.mid";
                     },
                     {}});
    LoadScript script(std::move(steps));

    PlayerRunHooks hooks;
    hooks.synth = FluidSynthOptions{};
    hooks.synth->start_audio = false;  // nothing here needs to be heard
    hooks.synth->start_midi_input = false;
    hooks.dialogs = &dialogs;
    hooks.frame = [&script](MainWindowRun& run) { return script.frame(run); };
    EXPECT_EQ(run_player_application(&hooks), 0);
    {
        // What was saved loads again, whole.
        testing::RecordingSynth synth;
        // A new player has nothing of the run above, so what it holds after loading came from the
        // file. The save was made before the large song was chosen, which is why the small song is
        // the one expected back.
        PlayerApplication player(synth);
        EXPECT_TRUE(load_configuration(player, saved.string())) << player.status_message;
        EXPECT_EQ(player.midi_playlist, playlist);
        EXPECT_EQ(player.midi_filename, std::optional<std::string>(small_song.string()));
    }

    for (const LoadStep& step : script.steps) {
        SCOPED_TRACE(step.name);
        EXPECT_TRUE(step.seen.done);
        // There is no earlier song or SoundFont to keep here, so the loading checks are passed
        // over, though done has been checked above.
        if (step.name == "the first SoundFont and song") continue;  // the set-up
        EXPECT_TRUE(step.seen.loading_shown);
        EXPECT_EQ(step.seen.status_shown, step.loading_status);
        EXPECT_TRUE(step.seen.click_drawn_while_loading);
        EXPECT_TRUE(step.seen.old_kept_while_loading);
    }
}

// Quitting while a configuration is still being written ends the program only once it is saved.
TEST(MainWindowLoading, QuittingDuringASaveKeepsTheSave) {
    arvolin::testing::use_offscreen_tool_window_children();
    const testing::TempDir folder;
    const fs::path& dir = folder.path();
    const fs::path song = dir / "Small.mid";
    write_chord_song(song, 8);
    std::vector<std::string> playlist{song.string()};
    // The long list, 20,001 entries with the song itself, keeps the save busy long enough for the
    // hook to find it under way.
    for (int i = 0; i < 20'000; ++i) {
        const fs::path link = dir / ("Small-" + std::to_string(i) + ".mid");
        fs::create_hard_link(song, link);
        playlist.push_back(link.string());
    }
    SoundFontChosen dialogs;
    dialogs.save_file = (dir / "Saved.json").string();
    // The hook is called afresh for each frame and finds its place again through this variable,
    // which it captures by reference.
    enum class Stage { start, wait_ready, saving } stage = Stage::start;
    bool quit_while_saving = false;
    // One deadline for the whole run, unlike the deadline LoadScript sets for each step.
    const auto deadline = Clock::now() + testing::PATIENCE;
    PlayerRunHooks hooks;
    hooks.synth = FluidSynthOptions{};
    hooks.synth->start_audio = false;
    hooks.synth->start_midi_input = false;
    hooks.dialogs = &dialogs;
    hooks.frame = [&](MainWindowRun& run) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "gave up waiting";
            return false;
        }
        switch (stage) {
            case Stage::start:
                run.player.begin_load_soundfont(ARVOLIN_TEST_SF2);
                run.player.add_midi_files(playlist);
                stage = Stage::wait_ready;
                return true;
            case Stage::wait_ready:
                // Save Config is pressed once the song and the SoundFont are in, so the file
                // describes a finished set-up.
                if (!run.player.files_ready()) return true;
                testing::push_left_press(run.controller.button(ButtonId::save_config).rect);
                stage = Stage::saving;
                return true;
            case Stage::saving:
                // The press needs time to begin the save. A save that began and ended between two
                // calls would be missed here and run into the deadline.
                if (!run.player.loading(LoadLane::configuration_save)) return true;
                // Tells this end apart from the timeout, which returns false as well.
                quit_while_saving = true;
                return false;  // quit at once
        }
        return false;
    };
    // The file is opened right after this call returns, so the checks below can hold only if the
    // call waited for the writing to end.
    EXPECT_EQ(run_player_application(&hooks), 0);
    EXPECT_TRUE(quit_while_saving);
    testing::RecordingSynth synth;
    PlayerApplication player(synth);
    EXPECT_TRUE(load_configuration(player, dialogs.save_file)) << player.status_message;
    // Comparing the whole list, not just its length, shows that no entry was lost or moved by
    // quitting early.
    EXPECT_EQ(player.midi_playlist, playlist);
}

}  // namespace
}  // namespace arvolin
