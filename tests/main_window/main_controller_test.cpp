// The main window's input map and frame arithmetic, driven with synthetic SDL events.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "main_window/main_controller.h"
#include "main_window/main_frame.h"
#include "main_window/support/button_points.h"
#include "app/support/player_loads.h"
#include "engine/pitch.h"
#include "engine/support/midi_writer.h"
#include "engine/support/recording_synth.h"
#include "support/pushed_events.h"
#include "support/temp_dir.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
namespace mw = arvolin::test;
using testing::key_press;
using testing::mouse_motion;
using testing::mouse_press;
using testing::mouse_release;
using testing::mouse_wheel;
using testing::quit_event;
using testing::RecordingSynth;
using testing::SynthCall;
using testing::text_input;
using testing::window_event;

// Answers dialogs from a script and counts what was asked.
class ScriptedDialogs : public DialogService {
public:
    // The call is counted before a scripted failure throws, so `asked` includes the dialogs that
    // failed. The controller catches the DialogError and shows its text in the status line.
    std::string open_file_dialog(const std::string&, const FileFilterList&) override {
        ++asked;
        if (fail) throw DialogError("no display");
        return next_file;
    }
    // An empty `next_files` plays a dialog the user cancelled.
    std::vector<std::string> open_files_dialog(const std::string&, const FileFilterList&) override {
        ++asked;
        if (fail) throw DialogError("no display");
        return next_files;
    }
    // Saving shares `next_file` with the single-file open dialog and takes no notice of `fail`.
    std::string save_file_dialog(const std::string&, const FileFilterList&, const std::string&) override {
        ++asked;
        return next_file;
    }
    std::optional<int> choose_polyphony_value(int) override {
        ++asked;
        // The events enter SDL's real queue before this call returns, just as input would while a
        // modal dialog blocks the main loop. SDL_PushEvent wants a non-const pointer and stores
        // its own copy, so a local copy of each event is enough.
        for (const SDL_Event& event : arriving_while_open) {
            SDL_Event copy = event;
            SDL_PushEvent(&copy);
        }
        return next_number;
    }
    std::vector<SDL_Event> arriving_while_open;  // queued while the polyphony dialog shows
    int asked = 0;
    bool fail = false;
    std::string next_file;
    std::vector<std::string> next_files;
    std::optional<int> next_number;
};

using testing::center_of;

// Drives a real player and controller through events alone: the synth records instead of sounding
// and the dialogs answer from a script. Each test gets a new set with no song and no soundfont
// loaded; ready() adds both.
class ControllerTest : public ::testing::Test {
protected:
    // The player comes first because the controller is built on a reference to it.
    void SetUp() override {
        player_ = std::make_unique<PlayerApplication>(synth_);
        controller_ = std::make_unique<MainWindowController>(*player_, dialogs_);
    }
    // Reverse order of SetUp, so the controller never outlives the player it refers to.
    void TearDown() override {
        controller_.reset();
        player_.reset();
    }
    // Writes a format 1 file of back-to-back notes, one per second: 960 ticks at 480 per quarter
    // are two quarters, which last 1 s at MIDI's default 120 beats per minute. Pitches climb from
    // 40, so the default 20 s ends on 59, and more than 88 s would pass the highest MIDI note,
    // 127.
    std::string song(const std::string& name, int seconds = 20) {
        mw::MidiWriterTrack track;
        for (int t = 0; t < seconds; ++t) {
            track.push_back(mw::note_on(0, 0, 40 + t, 100));
            track.push_back(mw::note_off(960, 0, 40 + t));
        }
        const auto bytes = mw::build_midi_file(1, 480, {track});
        const fs::path path = dir_ / name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed out. Binary mode keeps the bytes from being translated.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    // Frame inputs are computed anew for every event, so playlist rectangles and the like match
    // the player's state at that moment. The mouse rests at (0, 0) in them; a press is located by
    // the event's own coordinates. The result tells whether the controller took the event.
    bool send(const SDL_Event& event) {
        return controller_->handle_event(event, controller_->frame_inputs({0, 0}));
    }
    // Sends the press without a release, which is enough to trigger a button. A disabled button
    // gives false.
    bool click(ButtonId id) {
        const SDL_Point p = center_of(id);
        return send(mouse_press(p.x, p.y));
    }
    // Leaves two 20-second songs in the playlist, a.mid current at index 0 and b.mid at index 1.
    // Adding files reads them in the background, hence the wait before files_ready() is checked.
    void ready() {
        ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
        ASSERT_TRUE(testing::add_and_wait(*player_, {song("a.mid"), song("b.mid")}));
        ASSERT_TRUE(player_->files_ready());
    }

    // Must stay above `dir_`, which is bound to its path() while the members are initialised in
    // declaration order. Being declared first, the folder is also destroyed last, after the player
    // that reads from it.
    const testing::TempDir folder_;
    const fs::path& dir_ = folder_.path();
    RecordingSynth synth_;
    ScriptedDialogs dialogs_;
    std::unique_ptr<PlayerApplication> player_;
    // Held by pointer so that a test can replace it with a controller built with hooks, keeping
    // the same player.
    std::unique_ptr<MainWindowController> controller_;
};

TEST_F(ControllerTest, ButtonTableHasEveryButtonOnceWithDistinctKeys) {
    ASSERT_EQ(MAIN_BUTTONS.size(), 38u);
    for (std::size_t i = 0; i < MAIN_BUTTONS.size(); ++i) {
        // A button's enum value is also its position in the table, so a new button has to go into
        // both at the same place.
        EXPECT_EQ(static_cast<std::size_t>(MAIN_BUTTONS[i].id), i) << MAIN_BUTTONS[i].key;
        // Starting at i + 1 compares each pair once, 38 * 37 / 2 = 703 pairs, and never a button
        // with itself.
        for (std::size_t j = i + 1; j < MAIN_BUTTONS.size(); ++j) {
            EXPECT_NE(MAIN_BUTTONS[i].key, MAIN_BUTTONS[j].key);
            EXPECT_FALSE(MAIN_BUTTONS[i].rect.overlaps(MAIN_BUTTONS[j].rect))
                << MAIN_BUTTONS[i].key << " overlaps " << MAIN_BUTTONS[j].key;
        }
    }
    // Both sizes share their top edge at 500 and differ only in height: compact ends at 761,
    // expanded at 814. The track legend tests below depend on these edges.
    EXPECT_EQ(STAFF_RECT_COMPACT, (Rect{86, 500, 1228, 261}));
    EXPECT_EQ(STAFF_RECT_EXPANDED, (Rect{86, 500, 1228, 314}));
}

TEST_F(ControllerTest, StartStateDisablesTheTransport) {
    // Each of these needs a loaded file, and the test has added none.
    for (ButtonId id : {ButtonId::play, ButtonId::pause, ButtonId::stop, ButtonId::replay, ButtonId::prev_track,
                        ButtonId::next_track, ButtonId::clear_playlist, ButtonId::gain_up, ButtonId::strength_up,
                        ButtonId::timeline_seek}) {
        EXPECT_FALSE(controller_->button_enabled(id, false)) << button_spec(id).key;
    }
    // A press on a disabled button falls through and changes nothing.
    EXPECT_FALSE(click(ButtonId::play));
    EXPECT_FALSE(click(ButtonId::strength_up));
    EXPECT_EQ(player_->status_message, START_STATUS);
    // Windows not in this build have no buttons.
    EXPECT_FALSE(controller_->button_available(ButtonId::sheet_music_editor));
    // The fixture passes no MainWindowHooks. Given an open_visual_story hook, this button does
    // become available, as the last test shows.
    EXPECT_FALSE(controller_->button_available(ButtonId::visual_story));
    EXPECT_FALSE(controller_->button_available(ButtonId::track_inspector));
}

TEST_F(ControllerTest, TransportButtonsAndTheirStatusTexts) {
    ready();
    EXPECT_TRUE(click(ButtonId::play));
    EXPECT_EQ(player_->playback_state, PlaybackState::preroll);
    EXPECT_FALSE(click(ButtonId::pause));  // disabled during the countdown
    // Playing from the beginning goes through a countdown. Seeking into the song first makes
    // play_or_resume() start at once, so that Pause is enabled.
    player_->seek_playback_to(3.0);
    player_->play_or_resume();
    EXPECT_TRUE(click(ButtonId::pause));
    EXPECT_EQ(player_->status_message, "Paused.");
    EXPECT_TRUE(click(ButtonId::stop));
    EXPECT_EQ(player_->status_message, "Stopped and returned to the beginning.");
    EXPECT_FALSE(click(ButtonId::stop));  // already stopped
    // The next song is read in the background, so the click runs inside call_and_wait and the
    // index is looked at only once the load has finished.
    EXPECT_TRUE(testing::call_and_wait(*player_, [&] { return click(ButtonId::next_track); }));
    EXPECT_EQ(player_->current_track_index, 1);
    // Exit only clears `running`; the controller stays usable and leaves it to its caller to stop.
    EXPECT_TRUE(click(ButtonId::exit));
    EXPECT_FALSE(controller_->running);
}

struct KeyCase {
    const char* name;
    SDL_Keycode code;
    Uint16 mod;
    std::function<void(PlayerApplication&)> check;
};

// The rows run in order on one player and build on each other: Shift+Up takes the strength from
// 100 to 125 and Shift+Down brings it back, and the countdown begun by Ctrl+P has to last until S
// stops it. Moving or removing a row changes what the later ones start from.
TEST_F(ControllerTest, KeyMap) {
    ready();
    const std::vector<KeyCase> cases = {
        {"R resets the speed", SDLK_r, KMOD_NONE,
         [](PlayerApplication& p) { EXPECT_DOUBLE_EQ(p.playback_speed, 1.0); }},
        {"Left slows down", SDLK_LEFT, KMOD_NONE,
         [](PlayerApplication& p) { EXPECT_NEAR(p.playback_speed, 0.9, 1e-12); }},
        {"Up raises the volume", SDLK_UP, KMOD_NONE, [](PlayerApplication& p) { EXPECT_EQ(p.volume_percent, 85); }},
        {"Shift+Up raises the strength", SDLK_UP, KMOD_LSHIFT,
         [](PlayerApplication& p) { EXPECT_EQ(p.current_velocity_strength(), 125); }},
        {"Shift+Down lowers it", SDLK_DOWN, KMOD_RSHIFT,
         [](PlayerApplication& p) { EXPECT_EQ(p.current_velocity_strength(), 100); }},
        {"D nudges forward", SDLK_d, KMOD_NONE,
         [](PlayerApplication& p) { EXPECT_EQ(p.playback_state, PlaybackState::paused); }},
        {"F toggles follow", SDLK_f, KMOD_NONE, [](PlayerApplication& p) { EXPECT_FALSE(p.follow_playback); }},
        {"Ctrl+P replays like P", SDLK_p, KMOD_LCTRL,
         [](PlayerApplication& p) { EXPECT_EQ(p.playback_state, PlaybackState::preroll); }},
        {"Space in the countdown changes nothing", SDLK_SPACE, KMOD_NONE,
         [](PlayerApplication& p) { EXPECT_EQ(p.playback_state, PlaybackState::preroll); }},
        {"Ctrl+S without a save window does not stop", SDLK_s, KMOD_LCTRL,
         [](PlayerApplication& p) { EXPECT_EQ(p.playback_state, PlaybackState::preroll); }},
        {"S stops", SDLK_s, KMOD_NONE,
         [](PlayerApplication& p) { EXPECT_EQ(p.playback_state, PlaybackState::stopped); }},
        {"] goes to the next entry", SDLK_RIGHTBRACKET, KMOD_NONE,
         [](PlayerApplication& p) { EXPECT_EQ(p.current_track_index, 1); }},
        {"[ goes back", SDLK_LEFTBRACKET, KMOD_NONE,
         [](PlayerApplication& p) { EXPECT_EQ(p.current_track_index, 0); }},
    };
    // An unusual speed makes the reset by R visible; the Left row then expects one step of 0.1
    // down from 1.0.
    player_->playback_speed = 1.7;
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        send(key_press(c.code, c.mod));
        ASSERT_TRUE(testing::wait_for_loads(*player_));  // as the next frames make a song read meanwhile current
        c.check(*player_);
    }
    // Space pauses while playing, without a status text of its own.
    player_->seek_playback_to(2.0);
    player_->play_or_resume();
    // The Pause button writes "Paused.", so a marker text shows whether Space does the same.
    player_->set_status("before");
    send(key_press(SDLK_SPACE));
    EXPECT_EQ(player_->playback_state, PlaybackState::paused);
    EXPECT_EQ(player_->status_message, "before");
    send(key_press(SDLK_ESCAPE));
    EXPECT_FALSE(controller_->running);
}

TEST_F(ControllerTest, WheelScrollsOnlyOverTheFallingNotes) {
    EXPECT_FALSE(send(mouse_wheel(1, 700, 500)));  // no file yet
    ready();
    struct WheelCase {
        int y;
        bool accepted;
    };
    // One pixel on either side of each edge: the area that scrolls runs from y = 356 to 819, both
    // included.
    for (const WheelCase& c : {WheelCase{355, false}, WheelCase{356, true}, WheelCase{819, true},
                               WheelCase{820, false}}) {
        EXPECT_EQ(send(mouse_wheel(1, 700, c.y)), c.accepted) << c.y;
    }
    EXPECT_FALSE(player_->follow_playback);
    EXPECT_DOUBLE_EQ(player_->view_time, 1.0);  // two accepted steps of 0.5 s
    EXPECT_EQ(player_->status_message, "Free View 0:01.0 - mouse wheel scrolls time; Seek Here moves playback.");
    EXPECT_EQ(player_->status_color, WARNING_COLOR);

    // send() always passes the inputs as computed, so Shift is set by hand here. The controller
    // reads it from the frame inputs, not from the wheel event.
    FrameInputs shifted = controller_->frame_inputs({0, 0});
    shifted.shift_held = true;
    controller_->handle_event(mouse_wheel(1, 700, 600), shifted);
    // A shifted step is 2.5 s, five times the plain one: 1.0 + 2.5 = 3.5.
    EXPECT_DOUBLE_EQ(player_->view_time, 3.5);
    // Ten shifted steps back from 3.5 s would reach -21.5 s without the clamp.
    controller_->handle_event(mouse_wheel(-10, 700, 600), shifted);
    EXPECT_DOUBLE_EQ(player_->view_time, 0.0);  // clamped at the start

    // Seek Here moves playback to the viewed time, which the clamp has just put at 0.
    EXPECT_TRUE(click(ButtonId::timeline_seek));
    EXPECT_EQ(player_->status_message, "Playback moved to 0:00.0.");
}

TEST_F(ControllerTest, TimelineDragScrubsUntilRelease) {
    ready();
    const Rect bar = TIMELINE_BAR_RECT;
    EXPECT_TRUE(send(mouse_press(bar.x + bar.w / 2, bar.y + 2)));
    EXPECT_TRUE(player_->timeline_dragging);
    // Whole pixels cannot hit the exact middle of the song, hence the tolerance of 0.1 s.
    EXPECT_NEAR(player_->view_time, player_->song_length / 2, 0.1);
    EXPECT_TRUE(send(mouse_motion(5000, 900)));  // far outside the bar: clamped to the end
    EXPECT_DOUBLE_EQ(player_->view_time, player_->song_length);
    EXPECT_TRUE(send(mouse_motion(-50, 0)));
    EXPECT_DOUBLE_EQ(player_->view_time, 0.0);
    // The release counts wherever it happens, here far from the bar; otherwise a drag that left
    // the bar would never end.
    EXPECT_TRUE(send(mouse_release(0, 0)));
    EXPECT_FALSE(player_->timeline_dragging);
    EXPECT_FALSE(send(mouse_motion(600, 405)));
}

TEST_F(ControllerTest, PlaylistRemoveBoxRemovesRowLoads) {
    ready();
    // Taken once and used for both clicks: choosing the second entry leaves the rows where they
    // are.
    const auto rects = controller_->frame_inputs({0, 0}).playlist_rects;
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_TRUE(testing::call_and_wait(
        *player_, [&] { return send(mouse_press(rects[1].entry_rect.x + 5, rects[1].entry_rect.y + 5)); }));
    EXPECT_EQ(player_->current_track_index, 1);
    EXPECT_TRUE(testing::call_and_wait(
        *player_, [&] { return send(mouse_press(rects[0].remove_rect.x + 2, rects[0].remove_rect.y + 2)); }));
    EXPECT_EQ(player_->midi_playlist.size(), 1u);
    // The first row is removed while the second is current, so b.mid has to stay the loaded file
    // although its index drops to 0.
    EXPECT_EQ(fs::path(*player_->midi_filename).filename(), "b.mid");
}

TEST_F(ControllerTest, DialogsFeedThePlayerAndFailuresReachTheStatusLine) {
    dialogs_.next_files = {song("x.mid"), song("y.mid")};
    EXPECT_TRUE(click(ButtonId::browse_midi));
    // The click itself fills the playlist, so its size can be checked without waiting for the
    // songs to be read.
    EXPECT_EQ(player_->midi_playlist.size(), 2u);
    EXPECT_EQ(fs::path(player_->midi_playlist[0]).filename(), "x.mid");

    dialogs_.next_files.clear();  // cancelled: nothing happens
    player_->set_status("unchanged");
    EXPECT_TRUE(click(ButtonId::playlist_add));
    EXPECT_EQ(player_->status_message, "unchanged");

    dialogs_.fail = true;
    // A failed dialog still counts as a handled click; the exception ends in the controller as a
    // red status line.
    EXPECT_TRUE(click(ButtonId::browse_sf2));
    EXPECT_EQ(player_->status_message, "Dialog failed: no display");
    EXPECT_EQ(player_->status_color, ERROR_COLOR);

    dialogs_.fail = false;
    dialogs_.next_number = 1024;
    EXPECT_TRUE(click(ButtonId::poly_value));
    EXPECT_EQ(player_->polyphony, 1024);
}

TEST_F(ControllerTest, InputQueuedWhileADialogWasOpenIsDroppedWhenItCloses) {
    // This test pushes to and polls SDL's real event queue, which works only with the events
    // subsystem running.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    // Clears leftovers, so that `left` below holds nothing but what the dialog queued.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    ASSERT_TRUE(testing::add_and_wait(*player_, {song("a.mid")}));
    const SDL_Point clear = center_of(ButtonId::clear_playlist);
    // Aimed at Clear Playlist, which is enabled because a file is loaded: if the queued press
    // survived, the playlist would be emptied. The exposed and quit events are mixed in to show
    // that only input is dropped, not the whole queue.
    dialogs_.arriving_while_open = {mouse_motion(clear.x, clear.y),
                                    mouse_press(clear.x, clear.y),
                                    window_event(SDL_WINDOWEVENT_EXPOSED),
                                    mouse_release(clear.x, clear.y),
                                    key_press(SDLK_i),
                                    text_input(""),
                                    key_press(SDLK_i, KMOD_NONE, SDL_KEYUP),
                                    mouse_wheel(1, 700, 500),
                                    quit_event()};
    dialogs_.next_number = 64;
    ASSERT_TRUE(click(ButtonId::poly_value));
    EXPECT_EQ(player_->polyphony, 64);

    std::vector<Uint32> left;
    SDL_Event event;
    // Plays the main loop after the dialog has closed: whatever is still queued goes to the
    // controller, where the quit event clears `running`.
    while (SDL_PollEvent(&event)) {
        left.push_back(event.type);
        controller_->handle_event(event, controller_->frame_inputs({0, 0}));
    }
    EXPECT_EQ(left, (std::vector<Uint32>{SDL_WINDOWEVENT, SDL_QUIT}));  // window and quit stay
    EXPECT_EQ(player_->midi_playlist.size(), 1u) << "the click on Clear Playlist must do nothing";
    EXPECT_FALSE(controller_->running);

    // Input after the dialog is handled as usual.
    ASSERT_TRUE(click(ButtonId::clear_playlist));
    // `running` is already false by now, yet handle_event still serves the press.
    EXPECT_TRUE(player_->midi_playlist.empty());
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

TEST_F(ControllerTest, TogglesAndTheirLabels) {
    EXPECT_TRUE(click(ButtonId::toggle_hands));
    EXPECT_EQ(player_->status_message, "Left/right hand guidance hidden.");
    EXPECT_TRUE(click(ButtonId::toggle_vfx));
    EXPECT_EQ(player_->status_message, "Keyboard impact effects disabled.");
    EXPECT_TRUE(click(ButtonId::toggle_staff));
    EXPECT_EQ(player_->status_message, "Live Grand Staff hidden.");
    // Captions are rebuilt from the player's state here, so they are compared only after this
    // call.
    controller_->refresh_labels();
    EXPECT_EQ(controller_->button(ButtonId::toggle_hands).text, "Hands OFF");
    EXPECT_EQ(controller_->button(ButtonId::toggle_staff).text, "Staff OFF");
    EXPECT_EQ(controller_->button(ButtonId::toggle_vfx).text, "VFX OFF");
    // Sounding voices over the polyphony limit, which is 512 by default.
    EXPECT_EQ(controller_->button(ButtonId::poly_value).text, "V 0/512");
    synth_.voice_count_answer = -1;  // no voice count: only the limit
    controller_->refresh_labels();
    EXPECT_EQ(controller_->button(ButtonId::poly_value).text, "V 512");
    // 600 voices against the limit of 512 make the button active. No refresh_labels() is needed in
    // between, as button_active() does not go by the caption.
    synth_.voice_count_answer = 600;
    EXPECT_TRUE(controller_->button_active(ButtonId::poly_value));
}

TEST(InfoLine, Cases) {
    struct Case {
        PlaybackState state;
        // Times in seconds; `current` and `visual` are negative during the lead-in, before the
        // song's start.
        double current, visual, length;
        bool follow;
        double preroll;
        const char* expected;
    };
    // Playback time is shown within the song: -2.5 appears as 0.0 and 10.3 of 10.0 as 10.0. With
    // follow off, FREE VIEW replaces the state's name and the viewed time is added. 4.25 gives 4.2
    // because it is exact in binary and the tie rounds to the even digit.
    const Case cases[] = {
        {PlaybackState::preroll, -3.0, -3.0, 10.0, true, 1.24, "GET READY   Starts in 1.2 sec"},
        {PlaybackState::playing, -2.5, -2.5, 10.0, true, 0.0,
         "LEAD-IN   Visual lead-in 2.5 sec   |   0.0 / 10.0 sec"},
        {PlaybackState::playing, 4.25, 4.25, 10.0, true, 0.0, "PLAYING   4.2 / 10.0 sec"},
        {PlaybackState::finished, 10.3, 10.3, 10.0, true, 0.0, "FINISHED   10.0 / 10.0 sec"},
        {PlaybackState::paused, 2.0, 7.5, 10.0, false, 0.0,
         "FREE VIEW   View 7.5 sec   |   Playback 2.0 / 10.0 sec"},
        {PlaybackState::stopped, 0.0, 0.0, 0.0, true, 0.0, "STOPPED   0.0 / 0.0 sec"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(info_line_text(c.state, c.current, c.visual, c.length, c.follow, c.preroll), c.expected);
    }
}

// Indices count from 0 while the default names count from 1. A given name is repeated for every
// track.
TrackSummary summary_with_tracks(int count, const std::string& name = "") {
    TrackSummary summary;
    for (int i = 0; i < count; ++i) {
        TrackInfo track;
        track.index = i;
        track.name = name.empty() ? "Track " + std::to_string(i + 1) : name;
        track.note_count = 5;
        summary.tracks.push_back(track);
    }
    return summary;
}

TEST(TrackLegend, SlotsBesideTheStaffAndOverflowLine) {
    const TrackSummary thirty = summary_with_tracks(30);
    auto compact = track_legend_lines(thirty, {}, {}, {}, STAFF_RECT_COMPACT);
    // When the tracks outnumber the slots, the last slot goes to the overflow line: 7 tracks
    // listed + 23 more = 30.
    ASSERT_EQ(compact.size(), 8u);
    EXPECT_EQ(compact[6].text, "T7 Track 7");
    EXPECT_EQ(compact[7].text, "+23 more track(s)");
    EXPECT_FALSE(compact[7].swatch.has_value());
    EXPECT_EQ(compact[7].text_color, MUTED_TEXT_COLOR);
    // Slots that would lie beside the staff are skipped. Six fit above its top edge at 500, and
    // the next one used is at 768, just under the compact staff's end at 761.
    EXPECT_EQ(compact[5].slot_y, 468);
    EXPECT_EQ(compact[6].slot_y, 768);

    auto expanded = track_legend_lines(thirty, {}, {}, {}, STAFF_RECT_EXPANDED);
    // The expanded staff reaches down to 814 and takes the two lower slots too, leaving the six
    // above it.
    EXPECT_EQ(expanded.size(), 6u);
    auto free = track_legend_lines(thirty, {}, {}, {}, std::nullopt);
    // Without a staff all 22 slots are used: 21 tracks and the line for the other 9.
    EXPECT_EQ(free.size(), 22u);
    EXPECT_EQ(free.back().text, "+9 more track(s)");

    // Disabled and ignored tracks are not listed; colours come from the file's map.
    TrackSummary three = summary_with_tracks(3);
    // The maps are keyed by track index, and a track missing from them counts as enabled and not
    // ignored. Index 0 is switched off and index 1 ignored, so only index 2 remains.
    TrackEnabledMap enabled{{0, false}};
    TrackRoleMap roles{{1, "Ignore"}};
    auto lines = track_legend_lines(three, enabled, roles, {{2, Rgb{255, 0, 0}}}, std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    // The number is the track's place in the file, not its line in the legend.
    EXPECT_EQ(lines[0].text, "T3 Track 3");
    EXPECT_EQ(lines[0].swatch, (Rgb{255, 0, 0}));
    EXPECT_EQ(lines[0].text_color, brighten_track_color(Rgb{255, 0, 0}, 0.12));
}

TEST(TrackLegend, LongNamesAreCutByCharacters) {
    // The kept 21 characters and the three dots make 24, the longest name shown whole.
    auto cut = track_legend_lines(summary_with_tracks(1, "ÄbcdefghijklmnopqrstuvwxY"), {}, {}, {}, std::nullopt);
    EXPECT_EQ(cut[0].text, "T1 Äbcdefghijklmnopqrstu...");  // 25 characters: 21 kept
    // The umlaut takes two bytes in UTF-8, so this name has 25 bytes; a limit counted in bytes
    // would cut it.
    auto whole = track_legend_lines(summary_with_tracks(1, "Äbcdefghijklmnopqrstuvwx"), {}, {}, {}, std::nullopt);
    EXPECT_EQ(whole[0].text, "T1 Äbcdefghijklmnopqrstuvwx");  // 24 characters: whole
}

TEST_F(ControllerTest, ShutdownSilencesTrackChannelsAndStopsTheScheduler) {
    {
        // No song: nothing to silence.
        player_->shutdown_audio();
        EXPECT_TRUE(synth_.calls().empty());
    }
    RecordingSynth synth;
    {
        PlayerApplication player(synth);
        ASSERT_TRUE(player.load_soundfont(ARVOLIN_TEST_SF2));
        ASSERT_TRUE(testing::add_and_wait(player, {song("s.mid")}));
        // Starting inside the song avoids the countdown, so the player is really playing when it
        // is shut down.
        player.seek_playback_to(1.0);
        player.play_or_resume();
        // Forgets what loading and starting sent, leaving the calls that follow to be checked.
        synth.clear();
        player.shutdown_audio();
        const auto calls = synth.calls();
        ASSERT_GE(calls.size(), 2u);
        // Controller 123 is All Notes Off and 64 with value 0 lifts the sustain pedal, both on
        // channel 0, the only one the song uses. They are counted from the end because other calls
        // may come before them.
        EXPECT_EQ(calls[calls.size() - 2], testing::cc(0, 123, 0));
        EXPECT_EQ(calls[calls.size() - 1], testing::cc(0, 64, 0));
        const auto wakeups = player.midi_scheduler().wakeup_count();
        // The jump passes the notes that start at 2, 3 and 4 s, so a scheduler still running would
        // have work to do.
        player.playback_clock().set_time(5.0);
        EXPECT_EQ(player.midi_scheduler().wakeup_count(), wakeups);  // the thread is gone
        EXPECT_EQ(synth.calls().size(), calls.size());
    }
}

}  // namespace
}  // namespace arvolin

namespace arvolin {
namespace {

// An idle window is drawn again only when something it shows changed.
TEST(IdleFrameSignature, ChangesExactlyWithWhatTheFrameShows) {
    testing::RecordingSynth synth;
    PlayerApplication player(synth);
    ScriptedDialogs dialogs;
    MainWindowController controller(player, dialogs);
    const std::string first = idle_frame_signature(player, controller, {10, 10});
    // Equal state has to give an equal signature, or an idle window would be drawn again every
    // frame.
    EXPECT_EQ(idle_frame_signature(player, controller, {10, 10}), first);
    EXPECT_NE(idle_frame_signature(player, controller, {11, 10}), first);  // hover looks
    player.set_status("Something else.");
    // A new reference is taken after a change, so that the next comparison can differ only through
    // the next change.
    const std::string second = idle_frame_signature(player, controller, {10, 10});
    EXPECT_NE(second, first);
    player.adjust_volume(-1);
    EXPECT_NE(idle_frame_signature(player, controller, {10, 10}), second);
    const std::string third = idle_frame_signature(player, controller, {10, 10});
    // The polyphony button shows the voice count, so the picture can change while the player
    // itself stands still.
    synth.voice_count_answer = 12;  // voices still dying away after a pause
    EXPECT_NE(idle_frame_signature(player, controller, {10, 10}), third);
}

}  // namespace
}  // namespace arvolin

namespace arvolin {
namespace {

TEST_F(ControllerTest, TheVisualStoryButtonOpensTheStoryOnTheCurrentFile) {
    int opened = 0;
    bool alive = false;
    bool starts = true;
    MainWindowHooks hooks;
    // Stands in for starting the story window: `starts` decides both the result and whether the
    // window then counts as alive.
    hooks.open_visual_story = [&] {
        ++opened;
        alive = starts;
        return starts;
    };
    hooks.visual_story_alive = [&] { return alive; };
    // Replaces the fixture's controller, since hooks can be given only at construction. The player
    // and its state are kept.
    controller_ = std::make_unique<MainWindowController>(*player_, dialogs_, std::move(hooks));
    EXPECT_TRUE(controller_->button_available(ButtonId::visual_story));
    // The hook makes the button available, but enabling it also takes a loaded file.
    EXPECT_FALSE(controller_->button_enabled(ButtonId::visual_story, false));  // no MIDI file yet
    EXPECT_FALSE(click(ButtonId::visual_story));
    EXPECT_EQ(opened, 0);

    ASSERT_TRUE(testing::add_and_wait(*player_, {song("a.mid")}));
    EXPECT_TRUE(controller_->button_enabled(ButtonId::visual_story, false));
    EXPECT_FALSE(controller_->button_active(ButtonId::visual_story));
    EXPECT_TRUE(click(ButtonId::visual_story));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(player_->status_message, "Visual Story opened. Edit the prompt and generate scenes there.");
    // The active look follows visual_story_alive, not the click itself.
    EXPECT_TRUE(controller_->button_active(ButtonId::visual_story));

    // A window that could not start leaves the hook's own failure text.
    alive = false;
    starts = false;
    player_->set_status("Could not open the Visual Story: no executable");
    // The press is handled even though the hook returns false. The controller writes its "opened"
    // text only on success, so the status set above, in place of the hook's own message, has to
    // survive.
    EXPECT_TRUE(click(ButtonId::visual_story));
    EXPECT_EQ(player_->status_message, "Could not open the Visual Story: no executable");
    EXPECT_FALSE(controller_->button_active(ButtonId::visual_story));
}

}  // namespace
}  // namespace arvolin
