// test-labels: threads
// The player's transport, levels, per-file settings and loading, on a recording synthesizer (and
// real FluidSynth where the synthesizer's own answers matter), with hand-moved clocks.
#include <fluidsynth.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/player/player_application.h"
#include "app/support/player_loads.h"
#include "engine/soundfont_presets.h"
#include "engine/synth_fluid.h"
#include "engine/support/midi_writer.h"
#include "engine/support/recording_synth.h"
#include "engine/support/scheduler_pass.h"
#include "engine/support/soundfont_writer.h"
#include "support/temp_dir.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSynth;
using testing::SynthCall;
namespace mw = arvolin::test;

// A file without a tempo event runs at 120 beats per minute by the MIDI standard, which is 2 beats
// per second, and 2 * 480 gives the 960. The delta times below are written in that unit, so 55 *
// 960 is 55 seconds and 480 is half a second.
constexpr int TPB = 480;  // 120 bpm without a tempo: 960 ticks per second

// A song with one note per second on track 0 (second t sounds key 30 + t for a second) and, on
// track 1, one long note of key 110 from 55 s to 65 s when the song is that long (else a short
// one at 0 s).
std::vector<std::uint8_t> seconds_song(int seconds = 70) {
    mw::MidiWriterTrack melody{mw::track_name(0, "Melody")};
    // Each note-on has delta 0 after the previous note-off, so the notes touch without a gap: t =
    // 3 starts at tick 2880 and ends at 3840. With 70 seconds the highest key is 99, clear of the
    // pad's 110, so a key number alone tells a test which note it heard. Keys must stay within
    // 127, which limits the length to 98.
    for (int t = 0; t < seconds; ++t) {
        melody.push_back(mw::note_on(0, 0, 30 + t, 100));
        melody.push_back(mw::note_off(960, 0, 30 + t));
    }
    // The threshold is the pad's own end, 55 + 10 = 65 seconds, so the pad cannot outlast the
    // melody. The melody therefore sets the song length in both cases: seconds_song(3) ends at 3
    // s, with a pad of half a second at its start.
    const std::uint32_t pad_start = seconds >= 65 ? 55 * 960 : 0;
    const std::uint32_t pad_length = seconds >= 65 ? 10 * 960 : 480;
    // The pad has a program change to 40 and the melody has none. The tests of default presets
    // rely on that difference, and the pad's channel 1 lets recorded calls be told apart from the
    // melody's channel 0.
    mw::MidiWriterTrack long_note{mw::track_name(0, "Pad"), mw::program_change(0, 1, 40),
                                  mw::note_on(pad_start, 1, 110, 90), mw::note_off(pad_length, 1, 110)};
    return mw::build_midi_file(1, TPB, {melody, long_note});
}

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The player reads time only through these two lambdas, so nothing moves until a test
        // moves it. ticks_ drives the countdown and counter_ drives the playback clock. They are
        // separate, and a test that wants both to pass has to move both.
        player_ = std::make_unique<PlayerApplication>(
            synth_, [this] { return ticks_.load(); }, [this] { return counter_.load(); });
    }
    void TearDown() override {
        // The player goes first, while the synthesizer and the counters that its lambdas read
        // still exist. The member order gives the same result, since player_ is declared last and
        // so would be destroyed first.
        player_.reset();
    }

    std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        // Writing a name a second time replaces the earlier content, because an ofstream opened
        // like this truncates. The stream is closed by its destructor on return, so the caller
        // gets the path of a finished file.
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    std::string write_text(const std::string& name, const std::string& text) {
        return write_file(name, std::vector<std::uint8_t>(text.begin(), text.end()));
    }

    // A loaded song and SoundFont, stopped.
    void ready_song(int seconds = 70) {
        ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2)) << player_->status_message;
        ASSERT_TRUE(testing::add_and_wait(*player_, {write_file("song.mid", seconds_song(seconds))}));
        ASSERT_TRUE(player_->files_ready()) << player_->status_message;
        // Loading sends calls of its own to the recording synthesizer. Dropping them here means
        // that whatever a test finds afterwards was caused by the test's own steps.
        synth_.clear();
    }

    // One frame of the main loop's transport steps.
    void frame() {
        // The states that depend on time change here and not in advance(). The countdown ends,
        // visual_time follows the view and a song becomes finished when a frame runs, so a test
        // that moves a clock must call frame() before it looks at those.
        player_->update_preroll();
        player_->settle_view_time();
        player_->check_end_of_song();
    }

    // Moves the hand-driven counter and lets the scheduler thread act on it.
    void advance(double seconds) {
        // Only the test's own thread writes the counter, so a separate load and store loses
        // nothing. The store comes before wake(), so the scheduler thread finds the new time when
        // it looks, and settle() then keeps the test from reading the record too early.
        counter_.store(counter_.load() + seconds);
        player_->midi_scheduler().wake();
        // The ASSERT macros return from the function they stand in without a value, which is why
        // this and the other helpers that use them return void.
        settle();
    }
    // Waits until the scheduler thread has acted on what the test changed.
    void settle() { ASSERT_TRUE(testing::scheduler_caught_up(player_->midi_scheduler())); }

    std::vector<int> note_on_keys() const {
        // One entry per strike, in recorded order since the last clear(). A note struck twice
        // appears twice, which is how the tests below detect double strikes. The scheduler thread
        // also adds to the record, so call settle() or advance() before this when its notes
        // matter.
        std::vector<int> keys;
        for (const SynthCall& call : synth_.note_calls()) {
            if (call.kind == SynthCall::note_on) keys.push_back(call.key);
        }
        return keys;
    }

    const testing::TempDir folder_;
    // This is a reference into folder_, so folder_ has to be declared before it.
    const fs::path& dir_ = folder_.path();
    RecordingSynth synth_;
    // Milliseconds: the countdown of 1.5 seconds ends after 1500 of these. counter_ below is in
    // seconds. Both are atomic because the player's lambdas may be called from its scheduler
    // thread while the test changes the values.
    std::atomic<std::uint64_t> ticks_{10'000};
    std::atomic<double> counter_{500.0};
    std::unique_ptr<PlayerApplication> player_;
};

TEST_F(PlayerTest, StartsEmptyWithTheWelcomeStatus) {
    EXPECT_EQ(player_->status_message, "Add one or more MIDI files and choose a SoundFont to begin.");
    EXPECT_EQ(player_->playback_state, PlaybackState::stopped);
    EXPECT_FALSE(player_->files_ready());
    // An index of -1 means that no playlist entry is current. The same value comes back when the
    // current song is removed and the one after it cannot be loaded.
    EXPECT_EQ(player_->current_track_index, -1);
    EXPECT_EQ(player_->volume_percent, 80);
    EXPECT_DOUBLE_EQ(player_->playback_speed, 1.0);
}

// files_ready() needs a song, a SoundFont and at least one enabled track. The test takes these
// away in turn, and checks that a refused start reports false and leaves the player stopped.
TEST_F(PlayerTest, NotReadyWithoutSoundFontOrWithAllTracksDisabled) {
    const std::string song = write_file("song.mid", seconds_song(5));
    ASSERT_TRUE(testing::add_and_wait(*player_, {song}));
    EXPECT_FALSE(player_->files_ready());
    EXPECT_FALSE(player_->play_or_resume());
    EXPECT_EQ(player_->playback_state, PlaybackState::stopped);

    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
    // The settings are keyed by the normalized path, so the path must go through
    // normalized_track_path() here too. A raw path could create a new entry that the player does
    // not look at.
    auto& enabled = player_->track_settings.track_enabled_configs[normalized_track_path(song)];
    enabled[0] = false;
    enabled[1] = false;
    // The flags are written straight into the settings, and the reload applies them to the notes.
    // It still returns true with no track left: an empty selection counts as a successful load,
    // and files_ready() is what blocks playback. The refused start leaves the reload's status line
    // in place.
    ASSERT_TRUE(player_->reload_current_midi_preserving_transport());
    EXPECT_FALSE(player_->files_ready());
    EXPECT_FALSE(player_->start_from_beginning());
    EXPECT_EQ(player_->status_message, "Loaded MIDI: 0 notes across 0 active track(s).");
}

// Two waits follow each other on different clocks. The countdown lasts 1500 ticks, from 10,000 to
// 11,500, with the playback clock parked at -3.0. Then the clock runs through three seconds of
// lead-in up to song time 0, where the first note is due.
TEST_F(PlayerTest, CountdownThenLeadInThenPlaying) {
    ready_song();
    ASSERT_TRUE(player_->play_or_resume());
    EXPECT_EQ(player_->playback_state, PlaybackState::preroll);
    EXPECT_EQ(player_->status_message, "Get ready - starting in 1.5 seconds.");
    EXPECT_DOUBLE_EQ(player_->playback_clock().get_time(), -3.0);
    EXPECT_FALSE(player_->playback_clock().is_running());

    // Both clocks move by 0.7 s here. The ticks leave 800 of 1500, shown as 0.8 seconds, while the
    // counter's movement proves that the parked clock ignores it and stays at -3.0.
    ticks_ += 700;
    advance(0.7);
    frame();
    EXPECT_EQ(player_->status_message, "Get ready - starting in 0.8 seconds.");
    EXPECT_DOUBLE_EQ(player_->current_time, -3.0);  // the clock is parked throughout
    EXPECT_TRUE(note_on_keys().empty());

    // Play and Pause do nothing during the countdown.
    EXPECT_TRUE(player_->play_or_resume());
    player_->pause_playback();
    EXPECT_EQ(player_->playback_state, PlaybackState::preroll);

    // 700 + 800 is exactly 1500, so the countdown must end when the deadline is reached, not one
    // tick later. The counter is not moved, so the clock starts from -3.0 and the sums below hold:
    // -3.0 + 2.9 = -0.1.
    ticks_ += 800;
    frame();
    EXPECT_EQ(player_->playback_state, PlaybackState::playing);
    EXPECT_EQ(player_->status_message, "Visual lead-in started - follow the falling notes.");
    EXPECT_TRUE(player_->playback_clock().is_running());
    EXPECT_FALSE(player_->preroll_end_ticks.has_value());

    advance(2.9);  // song time -0.1: nothing sounds yet
    EXPECT_TRUE(note_on_keys().empty());
    advance(0.2);  // song time 0.1: the first note
    EXPECT_EQ(note_on_keys(), std::vector<int>{30});
}

TEST_F(PlayerTest, SeekForwardWhilePlayingSkipsAndStrikesOnce) {
    ready_song();
    // A seek from stopped leaves the player paused at the target, and playing from paused resumes
    // at once. Many tests below use this pair to reach a song time without the countdown and the
    // lead-in.
    ASSERT_TRUE(player_->seek_playback_to(10.0));
    EXPECT_EQ(player_->playback_state, PlaybackState::paused);
    ASSERT_TRUE(player_->play_or_resume());
    EXPECT_EQ(player_->status_message, "Playing.");
    settle();
    // Key 40 starts at exactly 10 s, when key 39 ends. A note that starts on the target counts as
    // sounding and one that ends there does not.
    EXPECT_EQ(note_on_keys(), std::vector<int>{40});  // the note sounding at 10 s, re-struck
    synth_.clear();

    ASSERT_TRUE(player_->seek_playback_to(60.0));
    EXPECT_EQ(player_->playback_state, PlaybackState::playing);
    settle();
    // At 60 s the melody is on key 30 + 60 = 90 and the pad, from 55 s to 65 s, is on 110. Firing
    // the skipped notes would add keys 41 to 89. The strikes are sorted because the order of two
    // tracks at one moment is not part of what is checked.
    std::vector<int> struck = note_on_keys();
    std::sort(struck.begin(), struck.end());
    EXPECT_EQ(struck, (std::vector<int>{90, 110}));  // the notes sounding at 60 s, once each
}

TEST_F(PlayerTest, SeekBackwardWhilePlayingFiresNothingInBetween) {
    ready_song();
    ASSERT_TRUE(player_->seek_playback_to(60.0));
    ASSERT_TRUE(player_->play_or_resume());
    settle();
    synth_.clear();
    ASSERT_TRUE(player_->seek_playback_to(10.0));
    settle();
    EXPECT_EQ(note_on_keys(), std::vector<int>{40});
    // The record was not cleared after the seek, so key 40 is still its first entry. 10 + 1.05 =
    // 11.05 s is just past the start of key 41 and well before key 42, so a single new strike is
    // due.
    advance(1.05);  // playback reaches 11 s: the next note, nothing else
    EXPECT_EQ(note_on_keys(), (std::vector<int>{40, 41}));
}

// One row of the transition table: the state to start from, the one action taken and the state
// expected after it. act is a plain function pointer, so the lambdas in the table cannot capture
// and get the player as their argument.
struct TransportCase {
    const char* name;
    PlaybackState from;
    void (*act)(PlayerApplication&);
    PlaybackState to;
};

// Brings a player with a loaded song, already stopped by the caller, into the given state through
// its public calls. Finished is the exception: the field is overwritten after a start, so the
// countdown's deadline is still set, and the action under test has to clear or renew it.
void reach(PlayerApplication& player, PlaybackState state, std::atomic<std::uint64_t>& ticks) {
    switch (state) {
        case PlaybackState::stopped: player.stop_playback(); break;
        case PlaybackState::preroll: player.start_from_beginning(); break;
        case PlaybackState::playing:
            player.seek_playback_to(5.0);
            player.play_or_resume();
            break;
        case PlaybackState::paused: player.seek_playback_to(5.0); break;
        case PlaybackState::finished:
            player.start_from_beginning();
            player.playback_state = PlaybackState::finished;  // reached through the end test below
            break;
    }
    (void)ticks;
}

// All rows share one player. Neither clock is moved and no frame runs, so a countdown cannot
// expire within a row, and each change of state comes from the row's own action or from the
// preparation before it.
TEST_F(PlayerTest, StateTransitionTable) {
    const TransportCase cases[] = {
        {"play from stopped", PlaybackState::stopped, [](PlayerApplication& p) { p.play_or_resume(); },
         PlaybackState::preroll},
        {"play from finished", PlaybackState::finished, [](PlayerApplication& p) { p.play_or_resume(); },
         PlaybackState::preroll},
        {"replay while paused", PlaybackState::paused, [](PlayerApplication& p) { p.start_from_beginning(); },
         PlaybackState::preroll},
        {"replay while playing", PlaybackState::playing, [](PlayerApplication& p) { p.start_from_beginning(); },
         PlaybackState::preroll},
        {"resume", PlaybackState::paused, [](PlayerApplication& p) { p.play_or_resume(); },
         PlaybackState::playing},
        {"pause", PlaybackState::playing, [](PlayerApplication& p) { p.pause_playback(); },
         PlaybackState::paused},
        {"pause while paused", PlaybackState::paused, [](PlayerApplication& p) { p.pause_playback(); },
         PlaybackState::paused},
        {"seek while playing", PlaybackState::playing, [](PlayerApplication& p) { p.seek_playback_to(20.0); },
         PlaybackState::playing},
        {"seek while stopped", PlaybackState::stopped, [](PlayerApplication& p) { p.seek_playback_to(20.0); },
         PlaybackState::paused},
        {"seek in the countdown", PlaybackState::preroll, [](PlayerApplication& p) { p.seek_playback_to(20.0); },
         PlaybackState::paused},
        {"seek when finished", PlaybackState::finished, [](PlayerApplication& p) { p.seek_playback_to(20.0); },
         PlaybackState::paused},
        {"stop while playing", PlaybackState::playing, [](PlayerApplication& p) { p.stop_playback(); },
         PlaybackState::stopped},
        {"nudge while stopped", PlaybackState::stopped, [](PlayerApplication& p) { p.nudge_playback(1.0); },
         PlaybackState::paused},
    };
    ready_song();
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Stopping first gives reach() the same starting point in every row, whatever state the
        // row before ended in.
        player_->stop_playback();
        reach(*player_, c.from, ticks_);
        // Checks the preparation by itself, so that a failure there ends the test and is not
        // mistaken for a wrong transition.
        ASSERT_EQ(player_->playback_state, c.from);
        c.act(*player_);
        EXPECT_EQ(player_->playback_state, c.to);
        // The clock runs exactly while playing.
        EXPECT_EQ(player_->playback_clock().is_running(), c.to == PlaybackState::playing);
        EXPECT_EQ(player_->preroll_end_ticks.has_value(), c.to == PlaybackState::preroll);
    }
}

TEST_F(PlayerTest, NudgeClampsIntoTheSongAndResumesWithoutCountdown) {
    ready_song(10);
    // Replay, a full countdown and one second of running put the clock at -3.0 + 1.0 = -2.0, which
    // is inside the lead-in.
    player_->start_from_beginning();
    ticks_ += 1500;
    frame();
    advance(1.0);  // clock at -2.0 in the lead-in
    EXPECT_NEAR(player_->playback_clock().get_time(), -2.0, 1e-9);
    // -2.0 - 1.0 would be -3.0, but a nudge is held between 0 and the song length. Nudging back
    // during the lead-in therefore moves playback forward to the first moment of the song.
    ASSERT_TRUE(player_->nudge_playback(-1.0));
    EXPECT_DOUBLE_EQ(player_->playback_clock().get_time(), 0.0);
    player_->stop_playback();
    // After a stop the nudge counts from 0 and not from the lead-in's -3.0, so it lands on 3.0. It
    // also leaves the player paused, and so the play that follows needs no countdown. The counter
    // stands still, which makes the exact comparison below possible.
    ASSERT_TRUE(player_->nudge_playback(3.0));
    EXPECT_EQ(player_->playback_state, PlaybackState::paused);
    ASSERT_TRUE(player_->play_or_resume());
    EXPECT_EQ(player_->playback_state, PlaybackState::playing);
    EXPECT_DOUBLE_EQ(player_->playback_clock().get_time(), 3.0);
    ASSERT_TRUE(player_->seek_playback_to(1e9));
    EXPECT_DOUBLE_EQ(player_->playback_clock().get_time(), player_->song_length);
}

TEST_F(PlayerTest, EndOfSongWaitsForTheLastNoteAndNamesTheNextStep) {
    // The song is 3 s long. From 2.5 s the clock goes to 3.1 s, past the length, then to 3.2 s.
    // Two frames run because finishing waits for the last note to be released as well as for the
    // length to pass.
    ready_song(3);
    ASSERT_TRUE(player_->seek_playback_to(2.5));
    ASSERT_TRUE(player_->play_or_resume());
    settle();
    advance(0.6);  // past the length; the last note ends exactly at the length
    frame();
    advance(0.1);  // let any deferred note-off fall due
    frame();
    EXPECT_EQ(player_->playback_state, PlaybackState::finished);
    EXPECT_FALSE(player_->playback_clock().is_running());
    EXPECT_EQ(player_->status_message, "Track finished. Press Replay or Play to start again.");

    // The added file joins the playlist while song.mid stays current. The second run, from 2.9 s
    // to 3.2 s and beyond, ends the same song again, and only the presence of a next entry changes
    // the message.
    player_->add_midi_files({write_file("second.mid", seconds_song(3))});
    player_->seek_playback_to(2.9);
    player_->play_or_resume();
    advance(0.3);
    frame();
    advance(0.1);
    frame();
    EXPECT_EQ(player_->status_message,
              "Track finished. Press Next for the next playlist track or Replay to hear this one again.");
}

// Setting a free view turns following off and clamps view_time at once into 0 to song_length.
// visual_time takes the value over at the next frame. With following back on, it returns to the
// playback position, which is 0 for a stopped player.
TEST_F(PlayerTest, FreeViewStaysInsideTheSong) {
    EXPECT_FALSE(player_->set_free_view_time(3.0));  // no file
    ready_song(10);
    EXPECT_TRUE(player_->set_free_view_time(-5.0));
    EXPECT_FALSE(player_->follow_playback);
    EXPECT_DOUBLE_EQ(player_->view_time, 0.0);
    EXPECT_TRUE(player_->set_free_view_time(1e6));
    EXPECT_DOUBLE_EQ(player_->view_time, player_->song_length);
    frame();
    EXPECT_DOUBLE_EQ(player_->visual_time, player_->song_length);
    player_->set_follow_playback(true);
    frame();
    EXPECT_DOUBLE_EQ(player_->visual_time, 0.0);
}

// Steps are 0.1 within 0.25 to 2.0. From 0.3 a step down would give 0.2 and is held at 0.25. The
// next step up gives 0.35, so the speed does not snap back to the round tenths it came from.
TEST_F(PlayerTest, SpeedSteps) {
    std::vector<double> down;
    for (int i = 0; i < 8; ++i) {
        player_->adjust_speed(-1);
        down.push_back(player_->playback_speed);
    }
    const std::vector<double> expected_down{0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.25};
    // Repeated steps of 0.1 are not exact in binary, hence the small tolerance. The upper limit
    // can be compared exactly because clamping assigns 2.0 itself.
    for (std::size_t i = 0; i < down.size(); ++i) EXPECT_NEAR(down[i], expected_down[i], 1e-12) << i;
    player_->adjust_speed(1);
    EXPECT_NEAR(player_->playback_speed, 0.35, 1e-12);
    for (int i = 0; i < 30; ++i) player_->adjust_speed(1);
    EXPECT_DOUBLE_EQ(player_->playback_speed, 2.0);
    EXPECT_DOUBLE_EQ(player_->playback_clock().get_speed(), 2.0);
}

TEST_F(PlayerTest, VolumeStepsReachEveryTrackChannel) {
    ready_song(5);
    for (int i = 0; i < 5; ++i) player_->adjust_volume(1);
    EXPECT_EQ(player_->volume_percent, 100);
    std::vector<SynthCall> volume_calls;
    for (const SynthCall& call : synth_.calls()) {
        // Controller 7 is a MIDI channel's volume. For control changes the recorded call holds the
        // controller number in key.
        if (call.kind == SynthCall::control_change && call.key == 7) volume_calls.push_back(call);
    }
    ASSERT_FALSE(volume_calls.empty());
    // 100 percent is sent as 127, the largest value a MIDI controller can take.
    EXPECT_EQ(volume_calls.back().value, 127);
    std::vector<int> channels;
    // The last two volume calls belong to the final step. The song uses two channels, so one step
    // sends one call to 0 and one to 1, in that order.
    for (auto it = volume_calls.end() - 2; it != volume_calls.end(); ++it) channels.push_back(it->channel);
    EXPECT_EQ(channels, (std::vector<int>{0, 1}));
    for (int i = 0; i < 30; ++i) player_->adjust_volume(-1);
    EXPECT_EQ(player_->volume_percent, 0);
}

// A step is 64 voices, so 512 goes to 448, and requests are held between 1 and 65535. No song or
// SoundFont is needed for this.
TEST_F(PlayerTest, PolyphonyStepsAndMessages) {
    EXPECT_EQ(player_->apply_polyphony(512), 512);
    player_->adjust_polyphony(-1);
    EXPECT_EQ(player_->polyphony, 448);
    EXPECT_EQ(player_->status_message, "FluidSynth polyphony set to 448 voices.");
    EXPECT_EQ(player_->apply_polyphony(0), 1);
    player_->adjust_polyphony(-1);
    EXPECT_EQ(player_->polyphony, 1);
    EXPECT_EQ(player_->apply_polyphony(1e9), 65535);

    // The recording synthesizer now answers 256 whatever was set. apply_polyphony() returns the
    // value read back and names both numbers in its warning, so the player shows what the
    // synthesizer really uses.
    synth_.readback_override["synth.polyphony"] = SynthSettingValue{256LL};
    EXPECT_EQ(player_->apply_polyphony(300), 256);
    EXPECT_EQ(player_->status_message, "Requested 300 voices; FluidSynth is using 256.");
    EXPECT_EQ(player_->status_color, WARNING_COLOR);

    synth_.readback_override.erase("synth.polyphony");
    // With 200 voices reported active and a new limit of 64, more are sounding than may remain, so
    // the message gains its second sentence and the warning colour. The request itself is carried
    // out.
    synth_.voice_count_answer = 200;
    player_->apply_polyphony(64);
    EXPECT_EQ(player_->status_message, "FluidSynth polyphony set to 64 voices. Some currently active voices may be stolen.");
    EXPECT_EQ(player_->status_color, WARNING_COLOR);
}

TEST_F(PlayerTest, GainAndStrengthArePerFileWithTheirMessages) {
    player_->adjust_velocity_strength(1);
    EXPECT_EQ(player_->status_message, "Load a MIDI file before adjusting note strength.");
    EXPECT_EQ(player_->status_color, WARNING_COLOR);

    ready_song(5);
    // The gain starts at 1.0 and moves by 0.5 within 0.5 to 25. The hundred steps in each
    // direction below would cover 50, far more than the whole range, so both ends are reached for
    // certain.
    player_->adjust_gain_multiplier(1);
    EXPECT_EQ(player_->status_message, "Synth gain set to 1.5x for song.mid.");
    EXPECT_DOUBLE_EQ(player_->current_gain_multiplier(), 1.5);
    for (int i = 0; i < 100; ++i) player_->adjust_gain_multiplier(1);
    EXPECT_DOUBLE_EQ(player_->current_gain_multiplier(), 25.0);
    for (int i = 0; i < 100; ++i) player_->adjust_gain_multiplier(-1);
    EXPECT_DOUBLE_EQ(player_->current_gain_multiplier(), 0.5);

    player_->adjust_velocity_strength(1);
    EXPECT_EQ(player_->status_message, "Note strength set to 125% for song.mid.");
    EXPECT_EQ(player_->midi_scheduler().get_velocity_strength(), 125);

    // Another file has its own levels; coming back restores this file's.
    player_->add_midi_files({write_file("other.mid", seconds_song(5))});
    // The playlist has two entries, so one step forward reaches other.mid and the next wraps round
    // to song.mid.
    ASSERT_TRUE(testing::step_and_wait(*player_, 1));
    EXPECT_DOUBLE_EQ(player_->current_gain_multiplier(), 1.0);
    EXPECT_EQ(player_->midi_scheduler().get_velocity_strength(), 100);
    ASSERT_TRUE(testing::step_and_wait(*player_, 1));
    EXPECT_DOUBLE_EQ(player_->current_gain_multiplier(), 0.5);
    EXPECT_EQ(player_->midi_scheduler().get_velocity_strength(), 125);
    auto gain = synth_.read_setting("synth.gain");
    ASSERT_TRUE(gain.has_value());
    // The restored multiplier must also reach the synthesizer and not just the player's fields.
    // 0.1 at a multiplier of 0.5 corresponds to a gain of 0.2 at 1x.
    EXPECT_NEAR(std::get<double>(*gain), 0.1, 1e-12);
}

TEST_F(PlayerTest, PresetChangeTouchesExactlyOneChannel) {
    ready_song();
    // At 60 s both tracks are sounding, so a change that also touched the melody's channel 0 would
    // show up in the record.
    player_->seek_playback_to(60.0);
    player_->play_or_resume();
    settle();
    synth_.clear();
    ASSERT_TRUE(player_->apply_single_track_preset(*player_->midi_filename, 1, SoundFontPreset{0, 48, {}}));
    for (const SynthCall& call : synth_.calls()) {
        EXPECT_EQ(call.channel, 1) << testing::describe(call);
    }
    // Silence, program, volume, then the track's sounding note again.
    const auto calls = synth_.calls();
    // The record is read without settle(), so the whole sequence has to be there when
    // apply_single_track_preset() returns. Controller 123 is All Notes Off and 64 the sustain
    // pedal. Both come before the new program so that no old note hangs on, and the volume is sent
    // before the note is struck again.
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0], testing::cc(1, 123, 0));
    EXPECT_EQ(calls[1], testing::cc(1, 64, 0));
    EXPECT_EQ(calls[2].kind, SynthCall::program_select);
    EXPECT_EQ(calls[2].value, 48);
    EXPECT_EQ(calls[3].key, 7);
    EXPECT_EQ(note_on_keys(), std::vector<int>{110});
    EXPECT_EQ(player_->track_settings.track_preset_configs[normalized_track_path(*player_->midi_filename)][1].preset, 48);

    synth_.clear();
    // A preset that the SoundFont lacks is refused before anything is sent, so a wrong choice does
    // not interrupt the sounding track.
    EXPECT_FALSE(player_->apply_single_track_preset(*player_->midi_filename, 1, SoundFontPreset{77, 3, {}}));
    EXPECT_EQ(player_->status_message, "Preset B77/P3 was not found in the current SoundFont.");
    EXPECT_EQ(player_->status_color, WARNING_COLOR);
    EXPECT_TRUE(synth_.calls().empty());

    // -1 is FluidSynth's failure code. The preset exists this time and the synthesizer itself
    // refuses it, which makes it an error and not a warning. Tracks are counted from 0 in the call
    // and from 1 in the message.
    synth_.program_select_answer = -1;
    EXPECT_FALSE(player_->apply_single_track_preset(*player_->midi_filename, 0, SoundFontPreset{0, 1, {}}));
    EXPECT_EQ(player_->status_message, "Could not select the preset for MIDI Track 1.");
    EXPECT_EQ(player_->status_color, ERROR_COLOR);
}

TEST_F(PlayerTest, DefaultsComeFromProgramChangesThenTheSoundFont) {
    // The song is loaded before the SoundFont on purpose here. Colours and hands get their
    // defaults from the song alone, while presets have to wait until there is a SoundFont to
    // choose from, and loading one then fills them in for the song already open.
    const std::string song = write_file("song.mid", seconds_song(3));
    ASSERT_TRUE(testing::add_and_wait(*player_, {song}));
    const std::string key = normalized_track_path(*player_->midi_filename);
    EXPECT_TRUE(player_->track_settings.track_preset_configs[key].empty());  // no SoundFont yet
    EXPECT_EQ(player_->track_settings.track_color_configs[key][1], (Rgb{35, 137, 255}));
    EXPECT_EQ(player_->track_settings.track_hand_configs[key][0], "auto");

    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
    auto& presets = player_->track_settings.track_preset_configs[key];
    EXPECT_EQ(presets[0].preset, 0);   // no program change: bank 0 program 0
    EXPECT_EQ(presets[1].preset, 40);  // its program change
    EXPECT_FALSE(presets[1].name.empty());
    EXPECT_EQ(player_->status_message,
              "Loaded SoundFont with " + std::to_string(read_sf2_presets(ARVOLIN_TEST_SF2).size()) + " presets.");
}

TEST_F(PlayerTest, DefaultsOfAnotherFileNeverBorrowTheCurrentSongsTracks) {
    ready_song(3);
    const std::string other = normalized_track_path((dir_ / "other.mid").string());
    // other.mid is not written to disk, since its path serves only as a key. The loaded song has
    // two tracks, so any entry under this key would have to come from there and not from the empty
    // summary passed in.
    player_->ensure_track_defaults(other, TrackSummary{});  // a file whose summary has no tracks
    EXPECT_TRUE(player_->track_settings.track_enabled_configs[other].empty());
    EXPECT_TRUE(player_->track_settings.track_color_configs[other].empty());
}

TEST_F(PlayerTest, LegacyLayerGivesTheMelodyTrackItsPreset) {
    const std::string song = write_file("song.mid", seconds_song(3));
    // The settings are planted before the song is added, so the key has to be built just as the
    // player will see the path: absolute, lexically normal, then normalized. Under another key
    // they would not be found.
    const std::string key = normalized_track_path(fs::absolute(song).lexically_normal().string());
    player_->track_settings.track_role_configs[key][0] = "melody";
    player_->track_settings.legacy_layer_configs[key].melody = SoundFontPreset{0, 40, {}};
    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
    ASSERT_TRUE(testing::add_and_wait(*player_, {song}));
    // Track 0 has no program change and would otherwise get preset 0, so 40 can come only from the
    // planted layer.
    EXPECT_EQ(player_->track_settings.track_preset_configs[key][0].preset, 40);
}

TEST_F(PlayerTest, CorruptMidiKeepsThePreviousSongPlayable) {
    ready_song(5);
    const std::string good = *player_->midi_filename;
    const auto good_notes = player_->notes;
    const std::string corrupt = write_text("broken.mid", "MThd this is not a MIDI file at all");
    EXPECT_FALSE(player_->load_midi(corrupt));
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the text. The next line requires something after it, namely the reason.
    EXPECT_EQ(player_->status_message.rfind("Could not load MIDI: ", 0), 0u) << player_->status_message;
    EXPECT_GT(player_->status_message.size(), std::string("Could not load MIDI: ").size());
    EXPECT_EQ(player_->status_color, ERROR_COLOR);
    EXPECT_EQ(*player_->midi_filename, good);
    EXPECT_EQ(player_->notes, good_notes);
    EXPECT_TRUE(player_->play_or_resume());

    // A file that cannot be opened is reported in the same way as one that cannot be parsed.
    EXPECT_FALSE(player_->load_midi((dir_ / "missing.mid").string()));
    EXPECT_EQ(player_->status_message.rfind("Could not load MIDI: ", 0), 0u);
}

TEST_F(PlayerTest, PlaylistAddSelectRemoveAndClear) {
    ready_song(3);
    const std::string first = player_->midi_playlist[0];
    // A path already in the playlist is skipped and not listed twice, and the message still
    // appears with a count of 0.
    player_->add_midi_files({first});
    EXPECT_EQ(player_->status_message, "Playlist: 1 track(s) - added 0 new track(s).");
    const std::string b = write_file("b.mid", seconds_song(3));
    const std::string c = write_file("c.mid", seconds_song(3));
    player_->add_midi_files({b, c});
    EXPECT_EQ(player_->status_message, "Playlist: 3 track(s) - added 2 new track(s).");
    EXPECT_EQ(player_->current_track_index, 0);  // adding later keeps the current entry

    ASSERT_TRUE(testing::step_and_wait(*player_, -1));  // wraps to the last
    EXPECT_EQ(player_->current_track_index, 2);
    EXPECT_EQ(player_->status_message, "Track 3 of 3: c.mid");
    ASSERT_TRUE(testing::step_and_wait(*player_, 1));
    EXPECT_EQ(player_->current_track_index, 0);

    // Selecting while playing starts the new song's countdown.
    player_->seek_playback_to(1.0);
    player_->play_or_resume();
    ASSERT_TRUE(testing::load_and_wait(*player_, 1));
    EXPECT_EQ(player_->playback_state, PlaybackState::preroll);

    // The playlist is song, b, c with b current at index 1. Removing index 0 moves b down, so the
    // index must drop to 0 while the song stays the same. The removed file's settings go with it.
    ASSERT_TRUE(testing::remove_and_wait(*player_, 0));  // before the current one
    EXPECT_EQ(player_->current_track_index, 0);
    EXPECT_EQ(fs::path(*player_->midi_filename).filename(), "b.mid");
    EXPECT_EQ(player_->status_message, "Removed song.mid. Playlist now has 2 track(s).");
    EXPECT_FALSE(player_->track_settings.track_enabled_configs.contains(normalized_track_path(first)));

    // The list is now b, c. Removing c leaves b current. Removing b then empties the playlist,
    // which clears the song and its notes, and one more removal finds nothing at index 0 and
    // reports false.
    ASSERT_TRUE(testing::remove_and_wait(*player_, 1));  // the last, not current
    ASSERT_TRUE(testing::remove_and_wait(*player_, 0));
    EXPECT_EQ(player_->status_message, "Removed b.mid. Playlist is now empty.");
    EXPECT_FALSE(player_->midi_filename.has_value());
    EXPECT_TRUE(player_->notes->empty());
    EXPECT_FALSE(testing::remove_and_wait(*player_, 0));

    ASSERT_TRUE(testing::add_and_wait(*player_, {b}));
    player_->clear_playlist();
    EXPECT_EQ(player_->status_message, "Playlist cleared. Add one or more MIDI files.");
    EXPECT_TRUE(player_->midi_playlist.empty());
    EXPECT_TRUE(player_->track_settings.track_enabled_configs.empty());
    EXPECT_TRUE(player_->soundfont_id.has_value());  // the SoundFont stays
}

// A player reads its playlist's songs as the main window does: off the main thread, the song
// before staying current until the main loop's poll makes the new one current.
TEST_F(PlayerTest, PlaylistSongsAreReadOffTheMainThreadUntilThePollMakesThemCurrent) {
    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
    const std::string a = write_file("a.mid", seconds_song(3));
    const std::string b = write_file("b.mid", seconds_song(4));
    // choose_b is a std::function because the actions capture the player and the paths. Its true
    // result means that a load has begun, not that it has finished.
    struct Case {
        const char* name;
        std::vector<std::string> playlist;  // the first one current
        std::function<bool()> choose_b;
        std::string status;
    };
    const Case cases[] = {
        {"added to an empty playlist", {}, [&] { player_->add_midi_files({b}); return true; },
         "Playlist: 1 track(s) - added 1 new track(s)."},
        {"chosen", {a, b}, [&] { return player_->load_track_at_index(1); }, "Track 2 of 2: b.mid"},
        {"stepped to", {a, b}, [&] { return player_->step_track(1); }, "Track 2 of 2: b.mid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player_->clear_playlist();
        if (!c.playlist.empty()) {
            ASSERT_TRUE(testing::add_and_wait(*player_, c.playlist));
        }
        // Taken before the choice so that the checks below compare with whatever was current: no
        // song in the first case and a.mid in the others.
        const std::optional<std::string> before = player_->midi_filename;
        const long long index_before = player_->current_track_index;

        ASSERT_TRUE(c.choose_b());
        // These checks do not depend on how fast the read is. No poll runs between the choice and
        // here, so even a read that has already finished cannot have changed the current song.
        EXPECT_TRUE(player_->loading(LoadLane::song));
        EXPECT_EQ(player_->status_message, "Loading b.mid...");
        EXPECT_EQ(player_->midi_filename, before) << "nothing changes before the poll";
        EXPECT_EQ(player_->current_track_index, index_before);

        ASSERT_TRUE(testing::wait_for_loads(*player_));
        ASSERT_TRUE(player_->midi_filename.has_value());
        EXPECT_EQ(fs::path(*player_->midi_filename).filename(), "b.mid");
        // The index and the file name are separate fields that change together when a load lands,
        // so they must name the same entry.
        EXPECT_EQ(player_->midi_playlist[static_cast<std::size_t>(player_->current_track_index)],
                  *player_->midi_filename);
        EXPECT_EQ(player_->status_message, c.status);
    }
}

TEST_F(PlayerTest, RemovingTheCurrentEntryBeforeABrokenOneLeavesNothingNamed) {
    ready_song(3);
    const std::string broken = write_text("broken.mid", "not midi");
    player_->add_midi_files({broken});
    ASSERT_EQ(player_->current_track_index, 0);
    // Removing the current song loads the entry that takes its place. That one is broken, so the
    // removal reports false. Keeping song.mid's name or notes would show a song that is no longer
    // in the playlist, so both are cleared and the index becomes -1.
    EXPECT_FALSE(testing::remove_and_wait(*player_, 0));
    EXPECT_EQ(player_->current_track_index, -1);
    EXPECT_FALSE(player_->midi_filename.has_value());
    EXPECT_TRUE(player_->notes->empty());
    EXPECT_FALSE(player_->files_ready());
    EXPECT_EQ(player_->status_message.rfind("Could not load MIDI: ", 0), 0u);
}

TEST_F(PlayerTest, ReloadKeepsPlayingWithoutTheDisabledTrack) {
    ready_song();
    player_->seek_playback_to(60.0);
    player_->play_or_resume();
    settle();
    synth_.clear();
    // Track 1 is the pad, which sounds at 60 s. After the reload the clock must still be at 60 s,
    // and the melody's key 90 is struck again while 110 stays silent.
    player_->track_settings.track_enabled_configs[normalized_track_path(*player_->midi_filename)][1] = false;
    ASSERT_TRUE(player_->reload_current_midi_preserving_transport());
    EXPECT_EQ(player_->playback_state, PlaybackState::playing);
    EXPECT_NEAR(player_->playback_clock().get_time(), 60.0, 1e-9);
    settle();
    EXPECT_EQ(note_on_keys(), std::vector<int>{90});  // struck again once, track 1 gone
}

// The synthesizer's own answers: a file it refuses, then the real SoundFont.
TEST(PlayerWithFluidSynth, RefusedSoundFontThenRealOne) {
    FluidSynthOptions options;
    // Without an audio driver or a MIDI input the test needs no sound device, yet the SoundFont is
    // still loaded by FluidSynth itself.
    options.start_audio = false;
    options.start_midi_input = false;
    auto synth = FluidSynthBackend::create(options);
    {
        // The player works on this synthesizer by reference, so it lives in an inner scope that
        // ends before the synthesizer is destroyed.
        PlayerApplication player(*synth);
        EXPECT_EQ(player.polyphony, 512);
        const testing::TempDir folder;
        const fs::path bogus = folder.path() / "bogus.sf2";
        { std::ofstream(bogus) << "RIFF nonsense, not a SoundFont"; }
        EXPECT_FALSE(player.load_soundfont(bogus.string()));
        EXPECT_EQ(player.status_message, "Could not load SF2: FluidSynth could not load this SoundFont.");
        EXPECT_EQ(player.status_color, ERROR_COLOR);
        EXPECT_FALSE(player.soundfont_id.has_value());

        ASSERT_TRUE(player.load_soundfont(ARVOLIN_TEST_SF2));
        EXPECT_EQ(player.soundfont_presets.size(), read_sf2_presets(ARVOLIN_TEST_SF2).size());
        ASSERT_TRUE(testing::add_and_wait(player, {std::string(ARVOLIN_OPENMSX_DIR) + "/chuggachugga.mid"}));
        EXPECT_EQ(player.status_message.rfind("Playlist: 1 track(s)", 0), 0u) << player.status_message;
        EXPECT_TRUE(player.files_ready());
        player.shutdown_audio();
    }
    // SYNTH_LOCK guards the tests' direct use of the synthesizer, and its destruction is done
    // under the same lock. The player's scope has ended by now.
    std::lock_guard guard(SYNTH_LOCK);
    synth.reset();
}

// Lowering the polyphony while notes are held, as the polyphony dialog's value reaches the player:
// a chord of 96 notes, released as the next 96 start and are held (so those sit in the places above
// the released ones), then 512 -> 16. The limit's worth keeps sounding and the warning is shown.
TEST(PlayerWithFluidSynth, LoweredPolyphonyKeepsTheLimitsWorthOfHeldNotes) {
    // 8 tracks of 12 keys make the 96 notes. The highest key is 31 + 7 * 12 + 11 = 126, still
    // within MIDI's 127, so raising either number needs another key layout. Channels 0 to 7 also
    // stay clear of channel 9, the drum channel.
    constexpr int kTracks = 8, kPerTrack = 12, kRate = 44100;
    std::vector<mw::MidiWriterTrack> tracks;
    for (int t = 0; t < kTracks; ++t) {
        mw::MidiWriterTrack track{mw::program_change(0, t, 19)};  // an organ: held notes keep their level
        for (int i = 0; i < kPerTrack; ++i) track.push_back(mw::note_on(0, t, 30 + t * kPerTrack + i, 100));
        // Only the first note-off has a delta, so all twelve end together at tick 480, half a
        // second in. The second chord starts at that same tick, one key higher, and is held for 30
        // seconds, far longer than the 2.1 seconds played below.
        for (int i = 0; i < kPerTrack; ++i) track.push_back(mw::note_off(i == 0 ? 480 : 0, t, 30 + t * kPerTrack + i));
        for (int i = 0; i < kPerTrack; ++i) track.push_back(mw::note_on(0, t, 31 + t * kPerTrack + i, 100));
        for (int i = 0; i < kPerTrack; ++i) track.push_back(mw::note_off(i == 0 ? 30 * 960 : 0, t, 31 + t * kPerTrack + i));
        tracks.push_back(track);
    }
    const testing::TempDir folder;
    const fs::path song = folder.path() / "held.mid";
    mw::write_bytes(song, mw::build_midi_file(1, TPB, tracks));

    FluidSynthOptions options;
    options.start_audio = false;  // the test renders the blocks an audio driver would
    options.start_midi_input = false;
    auto synth = FluidSynthBackend::create(options);
    std::atomic<double> counter{100.0};
    std::vector<float> out;
    {
        // The tick clock stands still, so a countdown would not end. Seeking to 0 first leaves the
        // player paused, and play_or_resume() then starts straight away.
        PlayerApplication player(*synth, [] { return std::uint64_t{10'000}; }, [&] { return counter.load(); });
        ASSERT_TRUE(player.load_soundfont(ARVOLIN_TEST_SF2)) << player.status_message;
        ASSERT_TRUE(testing::add_and_wait(player, {song.string()}));
        ASSERT_TRUE(player.files_ready()) << player.status_message;
        ASSERT_TRUE(player.seek_playback_to(0.0));
        ASSERT_TRUE(player.play_or_resume());
        // Song time and audio advance together, 10 ms at a time; the most voices after any block.
        std::vector<float> left(441), right(441);
        auto play = [&](double seconds) {
            int most = 0;
            // Adding 0.5 rounds to the nearest step, since 0.8 * 100 in floating point could fall
            // just below 80 and lose a block when truncated.
            for (int step = 0; step < static_cast<int>(seconds * 100 + 0.5); ++step) {
                // The order matters: time moves, the scheduler thread sends what has fallen due,
                // and then the block is rendered. 441 frames at 44100 Hz are the same 10 ms as the
                // counter's step, so notes and audio stay aligned.
                counter.store(counter.load() + 0.01);
                EXPECT_TRUE(testing::scheduler_caught_up(player.midi_scheduler()));
                EXPECT_TRUE(synth->render_float(441, left.data(), right.data()));
                for (int i = 0; i < 441; ++i) out.push_back(0.5f * (left[i] + right[i]));
                // A count that cannot be read becomes -1 and leaves the maximum as it is.
                most = std::max(most, get_active_voice_count(*synth).value_or(-1));
            }
            return most;
        };
        // The first chord is released at 0.5 s, so at 0.8 s the second has been held for 0.3 s.
        // The count may exceed 96, because released notes can still be fading, hence the lower
        // bound.
        play(0.8);
        const int before = get_active_voice_count(*synth).value_or(0);
        ASSERT_GE(before, 96) << "the held chord sounds";
        // Marks the place in the rendered samples where the limit changes, for the comparison of
        // levels at the end.
        const std::size_t changed = out.size();

        EXPECT_EQ(player.apply_polyphony(16), 16);
        EXPECT_EQ(player.status_message,
                  "FluidSynth polyphony set to 16 voices. Some currently active voices may be stolen.");
        EXPECT_EQ(player.status_color, WARNING_COLOR);
        // The count is ignored for the first 0.1 s, so voices being cut have time to end. After
        // that it must not exceed 16 in any block.
        play(0.1);
        EXPECT_LE(play(1.2), 16) << "the limit holds";
        EXPECT_EQ(get_active_voice_count(*synth), 16) << "the limit's worth still sounds";
        // 64 places are more than the 16 voices allowed, and the unused ones stay null, which ends
        // the loop below. The id -1 asks FluidSynth for voices of every note-on.
        // fluid_voice_is_on() is true for a note still held, so a fading voice kept in place of a
        // held one would fail.
        std::vector<fluid_voice_t*> voices(64, nullptr);
        {
            std::lock_guard guard(SYNTH_LOCK);
            fluid_synth_get_voicelist(synth->raw(), voices.data(), static_cast<int>(voices.size()), -1);
        }
        for (fluid_voice_t* voice : voices) {
            if (!voice) break;
            EXPECT_TRUE(fluid_voice_is_on(voice)) << "key " << fluid_voice_get_key(voice) << " is a held note";
        }
        player.shutdown_audio();

        auto rms = [&](std::size_t from, std::size_t to) {
            double sum = 0.0;
            for (std::size_t i = from; i < to; ++i) sum += double(out[i]) * out[i];
            return std::sqrt(sum / double(to - from));
        };
        // The level before the change is taken over the last 0.2 s, 44100 / 5 = 8820 samples, when
        // only the second chord is still held. The level after it starts 0.2 s past the change, so
        // the fading of the cut voices does not count.
        const double held = rms(changed - kRate / 5, changed);
        const double kept = rms(changed + kRate / 5, out.size());
        EXPECT_GT(held, 0.02);
        // 16 of 96 voices: about sqrt(16 / 96) = 0.41 of the level; silence would be 1e-5.
        EXPECT_GT(kept, 0.2 * held) << "held " << held << ", kept " << kept;
    }
    std::lock_guard guard(SYNTH_LOCK);
    synth.reset();
}

// A file with more presets than a SoundFont may list never reaches the synthesizer, loaded
// on the spot or off the main thread: its count in the status line, and the SoundFont, its
// presets and the song as they were.
TEST(PlayerWithFluidSynth, SoundFontWithMorePresetsThanAnyCanAddressIsRefused) {
    FluidSynthOptions options;
    options.start_audio = false;
    options.start_midi_input = false;
    auto synth = FluidSynthBackend::create(options);
    const testing::TempDir folder;
    const fs::path crowded = folder.path() / "crowded.sf2";
    // One preset past the limit, 4096 + 1 = 4097, which is the number the message must show.
    mw::write_soundfont_with_presets(crowded, static_cast<int>(MAX_SF2_PRESETS) + 1);
    {
        PlayerApplication player(*synth);
        ASSERT_TRUE(player.load_soundfont(ARVOLIN_TEST_SF2));
        const std::string song = std::string(ARVOLIN_OPENMSX_DIR) + "/chuggachugga.mid";
        ASSERT_TRUE(testing::add_and_wait(player, {song}));
        // Both ways are compared with this one snapshot, and they run on the same player in turn.
        // An unchanged id shows that the earlier SoundFont was not unloaded and loaded again.
        const std::optional<int> id = player.soundfont_id;
        const std::vector<SoundFontPreset> presets = player.soundfont_presets;
        const std::size_t notes = player.notes->size();
        struct Way {
            const char* what;
            std::function<void()> load;
        };
        const Way ways[] = {
            {"on the spot", [&] { EXPECT_FALSE(player.load_soundfont(crowded.string())); }},
            {"off the main thread",
             [&] {
                 // The loading message appears first, and the refusal replaces it when the load
                 // lands. Both ways must end with the same text and state.
                 player.begin_load_soundfont(crowded.string());
                 EXPECT_EQ(player.status_message, "Loading SoundFont " + crowded.filename().string() + "...");
                 EXPECT_TRUE(testing::wait_for_loads(player));
             }},
        };
        for (const Way& way : ways) {
            SCOPED_TRACE(way.what);
            way.load();
            EXPECT_EQ(player.status_message,
                      "Could not load SF2: the file lists 4097 presets, more than a SoundFont may list here (4096)");
            EXPECT_EQ(player.status_color, ERROR_COLOR);
            EXPECT_EQ(player.soundfont_id, id);
            EXPECT_EQ(player.soundfont_filename, std::optional<std::string>(ARVOLIN_TEST_SF2));
            EXPECT_EQ(player.soundfont_presets, presets);
            EXPECT_EQ(player.midi_filename, std::optional<std::string>(song));
            EXPECT_EQ(player.notes->size(), notes);
            EXPECT_TRUE(player.files_ready());
        }
        player.shutdown_audio();
    }
    std::lock_guard guard(SYNTH_LOCK);
    synth.reset();
}


// The player's loads on the real synthesizer, as the main window runs them.
class PlayerLoadsWithFluidSynth : public ::testing::Test {
protected:
    void SetUp() override {
        FluidSynthOptions options;
        options.start_audio = false;
        options.start_midi_input = false;
        synth_ = FluidSynthBackend::create(options);
        // No clocks are passed in, unlike in PlayerTest, so nothing here is moved by hand and the
        // tests wait for the loads themselves.
        player_ = std::make_unique<PlayerApplication>(*synth_);
    }
    void TearDown() override {
        // Audio is shut down while the player still exists, and the player goes before the
        // synthesizer it refers to.
        player_->shutdown_audio();
        player_.reset();
        // Superseded loads end on their own; none may outlive the synthesizer's readers here.
        std::lock_guard guard(SYNTH_LOCK);
        synth_.reset();
    }
    bool loads_done() { return testing::wait_for_loads(*player_); }
    // What FluidSynth holds under the player's current SoundFont id.
    int loaded_preset_count() {
        // The lock covers the whole count, because FluidSynth keeps the iteration's position
        // inside the SoundFont object. The player must have a current SoundFont, since the id is
        // dereferenced. An id that FluidSynth does not know gives -1, which cannot match a list's
        // size.
        std::lock_guard guard(SYNTH_LOCK);
        fluid_sfont_t* font = fluid_synth_get_sfont_by_id(synth_->raw(), *player_->soundfont_id);
        if (!font) return -1;
        int count = 0;
        fluid_sfont_iteration_start(font);
        while (fluid_sfont_iteration_next(font)) ++count;
        return count;
    }

    // Declared first and so destroyed last, which keeps the files on disk until the synthesizer
    // and the player are gone.
    mw::TempDir dir_;
    std::unique_ptr<FluidSynthBackend> synth_;
    std::unique_ptr<PlayerApplication> player_;
};

// A SoundFont at every limit takes FluidSynth a while; a smaller one chosen meanwhile does not
// wait for it and becomes current, the large one's read gives up, and the SoundFont loaded
// before plays on until the new one is ready.
TEST_F(PlayerLoadsWithFluidSynth, ASlowSoundFontIsSupersededWhileTheCurrentOnePlaysOn) {
    const fs::path large = dir_.file("Large.sf2");
    mw::write_soundfont_with_shape(large, {static_cast<int>(MAX_SF2_PRESETS), static_cast<int>(MAX_SF2_PRESET_ZONES),
                                           static_cast<int>(MAX_SF2_INSTRUMENTS),
                                           static_cast<int>(MAX_SF2_INSTRUMENT_ZONES),
                                           static_cast<int>(MAX_SF2_MODULATORS), static_cast<int>(MAX_SF2_MODULATORS)});
    const fs::path small = dir_.file("Small.sf2");
    mw::write_soundfont_with_presets(small, 3);
    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
    player_->add_midi_files({std::string(ARVOLIN_OPENMSX_DIR) + "/chuggachugga.mid"});
    ASSERT_TRUE(loads_done());
    const std::optional<int> first = player_->soundfont_id;
    // The counter adds up over the player's life, so the test compares it with this starting value
    // and not with a fixed number.
    const long long stopped_before = player_->background_loads().stopped_early();

    player_->begin_load_soundfont(large.string());
    EXPECT_TRUE(player_->files_ready()) << "the current SoundFont plays on while another loads";
    player_->play_or_resume();
    EXPECT_NE(player_->playback_state, PlaybackState::stopped);
    player_->begin_load_soundfont(small.string());
    // Neither load has landed, since no poll has run since they began. The first SoundFont must
    // therefore still be the current one, even with two others requested.
    EXPECT_EQ(player_->soundfont_id, first);
    ASSERT_TRUE(loads_done());
    EXPECT_EQ(player_->soundfont_filename, std::optional<std::string>(small.string()));
    EXPECT_EQ(player_->status_message, "Loaded SoundFont with 3 presets.");
    EXPECT_EQ(player_->playback_state, PlaybackState::stopped);  // a SoundFont load stops playback
    EXPECT_EQ(player_->background_loads().stopped_early(), stopped_before + 1) << "the large read went on";
}

// Quick clicks on a large song: every superseded read gives up early, the last click's song
// becomes current.
TEST_F(PlayerLoadsWithFluidSynth, SupersededSongReadsStopEarly) {
    const fs::path large = dir_.file("Large.mid");
    mw::write_bytes(large, mw::dense_chord_song(2000));  // 512,000 notes
    const fs::path small = dir_.file("Small.mid");
    mw::write_bytes(small, mw::dense_chord_song(1));
    // The first file of an empty playlist becomes current, so the small song is loaded here and
    // the large one is merely listed until it is clicked.
    player_->add_midi_files({small.string(), large.string()});
    ASSERT_TRUE(loads_done());
    const long long stopped_before = player_->background_loads().stopped_early();
    constexpr int CLICKS = 12;
    // Each click replaces the load before it: clicks 2 to 12 give up 11 reads, and choosing index
    // 0 gives up the twelfth. That makes CLICKS early stops, while the last choice runs to its
    // end.
    for (int click = 0; click < CLICKS; ++click) player_->load_track_at_index(1);
    player_->load_track_at_index(0);
    ASSERT_TRUE(loads_done());
    EXPECT_EQ(player_->midi_filename, std::optional<std::string>(small.string()));
    EXPECT_EQ(player_->current_track_index, 0);
    EXPECT_EQ(player_->background_loads().stopped_early(), stopped_before + CLICKS);
}

// A SoundFont replaced on disk between the reading of its presets and FluidSynth's read: the
// presets the player lists are those FluidSynth loaded. The replacement is made as soon as the
// file chosen has been opened and closed once, while an older load still keeps FluidSynth busy.
TEST_F(PlayerLoadsWithFluidSynth, TheCountedPresetsAreThoseFluidSynthLoaded) {
    const fs::path large = dir_.file("Large.sf2");
    mw::write_soundfont_with_shape(large, {static_cast<int>(MAX_SF2_PRESETS), static_cast<int>(MAX_SF2_PRESET_ZONES),
                                           static_cast<int>(MAX_SF2_INSTRUMENTS),
                                           static_cast<int>(MAX_SF2_INSTRUMENT_ZONES), 0, 0});
    const fs::path chosen = dir_.file("Chosen.sf2");
    // The copy is finished and closed before the watch below is added, so it cannot produce the
    // event that the test waits for.
    fs::copy_file(ARVOLIN_TEST_SF2, chosen);
    const fs::path replacement = dir_.file("Replacement.sf2");
    mw::write_soundfont_with_presets(replacement, 3);

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The event reports the closing of a file that was opened without write access, which is how a
    // reader leaves it. The watch must be in place before the load begins, or a quick read could
    // be missed and the wait below would not end.
    ASSERT_GE(::inotify_add_watch(watch, chosen.c_str(), IN_CLOSE_NOWRITE), 0);
    player_->begin_load_soundfont(large.string());
    player_->begin_load_soundfont(chosen.string());
    // Blocks until the chosen file has been read and closed once.
    alignas(inotify_event) char events[4096];
    ASSERT_GT(::read(watch, events, sizeof events), 0);
    ::close(watch);
    // A rename within one directory swaps the file in a single step, so a reader that opens the
    // path gets either the old file or the new one, whole, and not a mixture.
    fs::rename(replacement, chosen);

    ASSERT_TRUE(loads_done());
    // An ASSERT, because the count below needs a current SoundFont. The count is taken from
    // FluidSynth and not fixed at 3, so the test demands agreement between the player's list, its
    // message and the synthesizer.
    ASSERT_EQ(player_->soundfont_filename, std::optional<std::string>(chosen.string()));
    const int loaded = loaded_preset_count();
    EXPECT_EQ(static_cast<int>(player_->soundfont_presets.size()), loaded);
    EXPECT_EQ(player_->status_message, "Loaded SoundFont with " + std::to_string(loaded) + " presets.");
}

}  // namespace
}  // namespace arvolin
