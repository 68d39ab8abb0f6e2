// The Track Inspector: its window logic in-process, its protocol with real child processes of the
// built program (SDL's dummy video driver, or the X display for the screenshot and real clicks),
// and how the hub applies its events to a player on a recording synthesizer.
#include <gtest/gtest.h>

#include "app/support/display_lock.h"
#include "app/support/player_loads.h"
#include "app/support/program_under_x.h"

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/track_inspector/track_inspector.h"
#include "app/track_inspector/track_inspector_hub.h"
#include "engine/pitch.h"
#include "engine/support/midi_writer.h"
#include "support/eventually.h"
#include "engine/support/recording_synth.h"
#include "engine/synth.h"
#include "process/captured_process.h"
#include "render/drawing_kit.h"
#include "support/installed.h"
#include "support/pushed_events.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
namespace mw = arvolin::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using testing::key_press;
using testing::mouse_motion;
using testing::mouse_press;
using testing::mouse_release;
using testing::mouse_wheel;
using testing::RecordingSynth;
using testing::SynthCall;
using testing::text_input;

// Creates the directory on first use; an existing one is no error.
fs::path artifact_dir() {
    const fs::path dir = fs::path(ARVOLIN_BINARY_DIR) / "test-artifacts";
    fs::create_directories(dir);
    return dir;
}

// Four tracks: Melody (channel 1, C4-G4), Bass (channel 2, C2), an empty conductor track and Pad.
std::vector<std::uint8_t> four_track_song() {
    // The first argument of an event is the time in ticks since the one before it, the second the
    // channel counted from 0. At 480 ticks to a quarter note, Melody's two notes last a quarter
    // each, Bass's note two quarters and Pad's four.
    mw::MidiWriterTrack melody{mw::track_name(0, "Melody"), mw::note_on(0, 0, 60), mw::note_off(480, 0, 60),
                               mw::note_on(0, 0, 67), mw::note_off(480, 0, 67)};
    mw::MidiWriterTrack bass{mw::track_name(0, "Bass"), mw::program_change(0, 1, 32), mw::note_on(0, 1, 36),
                             mw::note_off(960, 1, 36)};
    // This track has index 2 and no notes. The hub tests count on that: Pad is index 3, and row 2
    // cannot be switched off.
    mw::MidiWriterTrack conductor{mw::track_name(0, "Tempo"), mw::set_tempo(0, 500000)};
    mw::MidiWriterTrack pad{mw::track_name(0, "Pad"), mw::note_on(0, 2, 72), mw::note_off(1920, 2, 72)};
    return mw::build_midi_file(1, 480, {melody, bass, conductor, pad});
}

// ---- window logic, in-process ---------------------------------------------------------------

TrackInfo track(int index, std::string name, std::vector<int> channels, int count, std::optional<int> low = {},
                std::optional<int> high = {}) {
    TrackInfo info;
    info.index = index;
    info.name = std::move(name);
    info.channels = std::move(channels);
    info.note_count = count;
    info.lowest_note = low;
    info.highest_note = high;
    return info;
}

// Programs run from 0 to count - 1 without gaps, so an option's position in the preset list equals
// its preset number.
std::vector<SoundFontPreset> presets_of_bank(int bank, int count) {
    std::vector<SoundFontPreset> presets;
    for (int p = 0; p < count; ++p) presets.push_back({bank, p, "Instrument " + std::to_string(p)});
    return presets;
}

// Row 1 is the odd one out whatever the number of tracks: no name, no channels, no notes. The
// others play on channels 0 and 9 between notes 36 and 79.
TrackInspectorStartup sample_startup(int tracks = 3, std::vector<SoundFontPreset> presets = presets_of_bank(0, 16)) {
    TrackInspectorStartup startup;
    startup.filename = "/music/song.mid";
    startup.summary.midi_type = 1;
    startup.summary.track_count = tracks;
    for (int i = 0; i < tracks; ++i) {
        startup.summary.tracks.push_back(i == 1 ? track(1, "", {}, 0)
                                                : track(i, "Part " + std::to_string(i), {0, 9}, 1234, 36, 79));
    }
    startup.soundfont_presets = std::move(presets);
    return startup;
}

// Runs the model without a window or a child process. Whatever it would send to the main window is
// collected in `sent`, in order; the callback points back at the fixture, so a model must not
// outlive its test.
class InspectorModelTest : public ::testing::Test {
protected:
    TrackInspectorModel make(TrackInspectorStartup startup) {
        return TrackInspectorModel(std::move(startup), [this](const WindowMessage& m) { sent.push_back(m); });
    }
    std::vector<WindowMessage> sent;
};

TEST_F(InspectorModelTest, RowsComeFromTheSummaryAndTheStoredMapsNormalized) {
    TrackInspectorStartup startup = sample_startup();
    // The stored values are off on purpose. The rows must turn "Melody" into "melody", the unknown
    // "bogus" into "auto", "LEFT" into "left", and the colour 300, -4, 17 into 255, 0, 17.
    startup.assignments.roles = {{0, "Melody"}, {2, "bogus"}};
    startup.assignments.hands = {{2, "LEFT"}};
    startup.assignments.enabled = {{0, false}};
    startup.assignments.colors = {{2, Rgb{300, -4, 17}}};
    startup.assignments.presets = {{0, {0, 5, ""}}, {2, {7, 99, ""}}};  // 7/99 is not in the SoundFont
    // The rows read what the main window put on the pipe, text keys included.
    WindowMessage wire = encode_track_inspector_startup(startup);
    // The copy is emptied and gets its one entry back under the text "2" instead of the number 2.
    // Row 2 must still find its hand there.
    MessageMap hands = *wire.get("current_hands").map();
    hands.clear();
    hands[MessageKey(std::string("2"))] = "LEFT";
    wire.set("current_hands", hands);
    TrackInspectorModel model = make(decode_track_inspector_startup(wire));

    ASSERT_EQ(model.rows().size(), 3u);
    const TrackInspectorRow& first = model.rows()[0];
    EXPECT_EQ(first.name, "Part 0");
    // Channels are shown counted from 1, so 0 and 9 read "1, 10". With note 60 as C4, notes 36 and
    // 79 read C2 and G5.
    EXPECT_EQ(first.channels, "1, 10");
    EXPECT_EQ(first.range, "C2-G5");
    EXPECT_EQ(first.role, "melody");
    EXPECT_FALSE(first.enabled);
    EXPECT_EQ(first.preset, 5);
    const TrackInspectorRow& empty = model.rows()[1];
    // A track without a name is called by its number counted from 1: index 1 is "Track 2".
    EXPECT_EQ(empty.name, "Track 2");
    EXPECT_EQ(empty.channels, "--");
    EXPECT_EQ(empty.range, "--");
    EXPECT_TRUE(empty.enabled);
    EXPECT_EQ(empty.color, default_track_color(1));
    const TrackInspectorRow& third = model.rows()[2];
    EXPECT_EQ(third.role, "auto");
    EXPECT_EQ(third.hand, "left");
    EXPECT_EQ(third.color, (Rgb{255, 0, 17}));
    EXPECT_EQ(third.bank, 0);  // missing pair: bank 0 preset 0
    EXPECT_EQ(third.preset, 0);
    EXPECT_EQ(grouped_number(1234567), "1,234,567");
    EXPECT_EQ(model.status(), "Track controls are synchronized live with the main visualizer.");
}

// With no preset list there is nothing to check a pair against, so 3/44 is kept, whereas the test
// above sees an unlisted pair fall back to 0/0. There is nothing to choose from either, so the
// presses open no menu.
TEST_F(InspectorModelTest, WithoutSoundFontBankAndPresetStayStoredAndDoNotOpen) {
    TrackInspectorStartup startup = sample_startup(3, {});
    startup.assignments.presets = {{0, {3, 44, ""}}};
    TrackInspectorModel model = make(startup);
    EXPECT_EQ(model.rows()[0].bank, 3);
    EXPECT_EQ(model.rows()[0].preset, 44);
    model.handle_event(mouse_press(model.control_rect(0, InspectorColumn::bank)));
    model.handle_event(mouse_press(model.control_rect(0, InspectorColumn::preset)));
    EXPECT_FALSE(model.menu().has_value());
    EXPECT_TRUE(sent.empty());
}

TEST_F(InspectorModelTest, ColumnsAndMinimumSize) {
    TrackInspectorModel model = make(sample_startup());
    // Fetches the layout anew on each call, because a resize changes it.
    auto widths = [&] {
        const TrackInspectorLayout l = model.layout();
        return std::pair{l.headings[1].w, l.headings[10].w};
    };
    EXPECT_EQ(widths(), (std::pair{244, 385}));
    // The return value is the size in force: both 900 and 300 lie below the minimum and are raised
    // to it.
    EXPECT_EQ(model.resize(900, 300), (std::pair{1160, 440}));
    EXPECT_EQ(widths(), (std::pair{168, 247}));
    const TrackInspectorLayout l = model.layout();
    EXPECT_LT(l.reset_roles.rect.x, l.reset_hands.rect.x);
    EXPECT_EQ(l.close.rect.right(), l.footer.right() - 10);
}

TEST_F(InspectorModelTest, EnabledTogglesOnlyTracksWithNotes) {
    TrackInspectorModel model = make(sample_startup());
    // Row 1 has no notes, so a press on its cell neither toggles nor sends anything.
    model.handle_event(mouse_press(model.control_rect(1, InspectorColumn::enabled)));
    EXPECT_TRUE(sent.empty());
    model.handle_event(mouse_press(model.control_rect(2, InspectorColumn::enabled)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), "track_enabled");
    EXPECT_EQ(sent[0].get_string("filename"), "/music/song.mid");
    // The fallbacks here and below, -1 and true, are values the checks would reject, so a missing
    // field cannot pass for a right one.
    EXPECT_EQ(sent[0].get_int("track_index", -1), 2);
    EXPECT_FALSE(sent[0].get_bool("enabled", true));
    EXPECT_EQ(model.status(), "Track 3 OFF.");
}

TEST_F(InspectorModelTest, MenusChooseByPressAndReturn) {
    TrackInspectorModel model = make(sample_startup());
    model.handle_event(mouse_press(model.control_rect(2, InspectorColumn::role)));
    ASSERT_TRUE(model.menu().has_value());
    // The role menu has four options. Its rectangle is worked out from the control, as the model
    // does when it opens the menu.
    const Rect menu = model.menu_rect(model.control_rect(2, InspectorColumn::role), 4);
    // Options are 31 pixels high below a border of 1, so 1 + 62 + 15 = 78 pixels down lies in the
    // middle of the third one.
    model.handle_event(mouse_press(menu.x + 10, menu.y + 1 + 31 * 2 + 15));  // "Chords"
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), "track_roles");
    const MessageValue* role = sent[0].get("roles").find(2);
    ASSERT_NE(role, nullptr);
    EXPECT_EQ(role->as_string(), "chord");
    EXPECT_EQ(model.status(), "Track role assignments synchronized.");

    // Return always takes the first shown option of a short menu: "Auto".
    model.handle_event(mouse_press(model.control_rect(0, InspectorColumn::hand)));
    // Down does not move a choice: the menu is too short to scroll, so its first shown option
    // stays "Auto".
    model.handle_event(key_press(SDLK_DOWN));
    model.handle_event(key_press(SDLK_RETURN));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].get_string("hand"), "auto");
    EXPECT_EQ(model.status(), "Track 1 hand guidance: Auto.");
    EXPECT_FALSE(model.menu().has_value());

    // Escape closes a menu first, then the window.
    model.handle_event(mouse_press(model.control_rect(0, InspectorColumn::hand)));
    model.handle_event(key_press(SDLK_ESCAPE));
    EXPECT_TRUE(model.running());
    model.handle_event(key_press(SDLK_ESCAPE));
    EXPECT_FALSE(model.running());
}

TEST_F(InspectorModelTest, LongPresetListsOpenAtTheCurrentPresetAndBankChangesSendExistingPairs) {
    // Bank 0 is full, with presets 0 to 127, while bank 128 holds a single preset. A change of
    // bank therefore often finds no preset of the same number.
    std::vector<SoundFontPreset> presets = presets_of_bank(0, 128);
    presets.push_back({128, 0, "Drums"});
    TrackInspectorStartup startup = sample_startup(3, presets);
    startup.assignments.presets = {{0, {0, 99, ""}}, {2, {0, 124, ""}}};
    TrackInspectorModel model = make(startup);
    model.handle_event(mouse_press(model.control_rect(0, InspectorColumn::preset)));
    ASSERT_TRUE(model.menu().has_value());
    // A long list opens with the current preset at its top. Return takes the first shown option,
    // so scrolling is what changes the choice: two steps up from 99 give 97.
    EXPECT_EQ(model.menu()->first, 99);
    model.handle_event(mouse_wheel(2));  // wheel up shows earlier options
    EXPECT_EQ(model.menu()->first, 97);
    model.handle_event(key_press(SDLK_RETURN));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), "track_preset");
    EXPECT_EQ(sent[0].get_int("preset", -1), 97);
    EXPECT_EQ(model.status(), "Track 1: Bank 0 / Preset 97 - Instrument 97");

    model.handle_event(mouse_press(model.control_rect(2, InspectorColumn::preset)));
    // Opening at 124 would leave empty places below 127. The list stops at 120, so that its last
    // page shows the eight presets 120 to 127.
    EXPECT_EQ(model.menu()->first, 120);
    model.handle_event(key_press(SDLK_ESCAPE));

    // Bank 128 lacks preset 124: the row takes the bank's first preset and sends it.
    model.handle_event(mouse_press(model.control_rect(2, InspectorColumn::bank)));
    // The banks are 0 and 128, so option 1 is bank 128.
    model.choose_option(1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].get_int("bank", -1), 128);
    EXPECT_EQ(sent[1].get_int("preset", -1), 0);

    // The main window refused: it sends the pair in force back.
    model.handle_command(WindowMessage("preset_state", {{"track_index", 2}, {"bank", 0}, {"preset", 124}}));
    // The row had already moved to 128/0 on its own; the command takes it back to the earlier
    // pair.
    EXPECT_EQ(model.rows()[2].bank, 0);
    EXPECT_EQ(model.rows()[2].preset, 124);
}

TEST_F(InspectorModelTest, ColorDialogAppliesSixHexDigitsAndReportsOthers) {
    TrackInspectorModel model = make(sample_startup());
    model.handle_event(mouse_press(model.control_rect(0, InspectorColumn::color)));
    ASSERT_EQ(model.dialog_row(), 0);
    // The field starts with the row's present colour, here the default one, as none was stored.
    EXPECT_EQ(model.hex_field().value, hex_color_text(default_track_color(0)));
    const TrackInspectorLayout l = model.layout();

    // A swatch only fills the field.
    model.handle_event(mouse_press(l.swatches[3]));
    EXPECT_EQ(model.hex_field().value, "#EB49D7");
    EXPECT_TRUE(sent.empty());

    model.handle_event(mouse_press(l.hex_field));
    model.handle_event(key_press(SDLK_BACKSPACE));
    // With the press before it this makes eight, enough for the seven characters of "#EB49D7".
    for (int i = 0; i < 7; ++i) model.handle_event(key_press(SDLK_BACKSPACE));
    // Five digits are one too few. Return must leave the dialog open on the same row and send
    // nothing, so that the entry can be corrected.
    model.handle_event(text_input("#15d9f"));
    model.handle_event(key_press(SDLK_RETURN));
    EXPECT_EQ(model.status(), "Enter a six-digit hex color, such as #15D9FF.");
    EXPECT_EQ(model.dialog_row(), 0);
    EXPECT_TRUE(sent.empty());

    // One press for each of the six characters of "#15d9f".
    for (int i = 0; i < 6; ++i) model.handle_event(key_press(SDLK_BACKSPACE));
    model.handle_event(mouse_press(l.hex_field));
    // Neither the "#" nor capital letters are needed. The pairs 15, d9 and ff are 21, 217 and 255
    // in decimal.
    model.handle_event(text_input("15d9ff"));
    model.handle_event(mouse_press(l.apply.rect));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), "track_color");
    EXPECT_EQ(*sent[0].get("color").list(), (MessageList{21, 217, 255}));
    EXPECT_EQ(model.rows()[0].color, (Rgb{21, 217, 255}));
    EXPECT_EQ(model.status(), "Track 1 visualization color updated.");
    EXPECT_FALSE(model.dialog_row().has_value());

    // A close command while the dialog is open ends the window without applying anything.
    model.handle_event(mouse_press(model.control_rect(2, InspectorColumn::color)));
    model.handle_command(WindowMessage("close"));
    EXPECT_FALSE(model.running());
    // Still the one message from before: closing sent no colour.
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(InspectorModelTest, TwentyTracksScrollByWheelAndThumb) {
    TrackInspectorModel model = make(sample_startup(20));
    const TrackInspectorLayout l = model.layout();
    // Twenty rows of 44 pixels are 880, of which 499 are visible, so the list can scroll by 381.
    EXPECT_EQ(l.largest_scroll, 20 * 44 - 499);
    model.handle_event(mouse_wheel(-3));
    // Three steps down are three rows: 3 * 44 = 132.
    EXPECT_EQ(model.scroll(), 132);
    model.handle_event(mouse_wheel(-30));
    // Thirty more steps would ask for another 1320 pixels; the scroll stops at its largest value.
    EXPECT_EQ(model.scroll(), 381);

    // A press on the strip jumps, a drag moves proportionally.
    const Rect thumb = model.thumb_rect();
    // Half a thumb's height below the top of the strip is where the thumb's middle sits at scroll
    // 0. The press therefore jumps to the very start, and it also begins a drag.
    model.handle_event(mouse_press(l.table.right() - 10, l.viewport.y + thumb.h / 2));
    EXPECT_EQ(model.scroll(), 0);
    EXPECT_TRUE(model.dragging());
    SDL_Event motion = mouse_motion(0, 0);
    // The drag follows the relative movement, so the position 0, 0 given above plays no part.
    motion.motion.yrel = 50;
    model.handle_event(motion);
    // The thumb can move through the strip's height, less 4 pixels and its own height. Moving it
    // 50 pixels scrolls by the same share of 381. The product comes before the integer division,
    // as the other order would round the share down to 0.
    const int travel = (l.viewport.h - 4) - thumb.h;
    EXPECT_EQ(model.scroll(), 50 * 381 / travel);
    model.handle_event(mouse_release(0, 0));
    EXPECT_FALSE(model.dragging());

    // A press on a scrolled row hits that row; a menu near the bottom opens above its control and
    // stays clear of the footer.
    model.set_scroll(381);
    const int last = 19;
    const Rect control = model.control_rect(last, InspectorColumn::hand);
    model.handle_event(mouse_press(control));
    ASSERT_TRUE(model.menu().has_value());
    EXPECT_EQ(model.menu()->row, last);
    // The hand menu has five options, and below the last row there is no room for them above the
    // footer.
    const Rect menu = model.menu_rect(control, 5);
    EXPECT_LT(menu.bottom(), control.y);
    EXPECT_LE(menu.bottom(), l.footer.y);
}

TEST_F(InspectorModelTest, ResetsSendOneEventPerRowOrOneRoleMap) {
    TrackInspectorStartup startup = sample_startup(5);
    startup.assignments.roles = {{0, "melody"}};
    TrackInspectorModel model = make(startup);
    const TrackInspectorLayout l = model.layout();
    model.handle_event(mouse_press(l.reset_hands.rect));
    // One message for each of the five rows, the one without notes included.
    EXPECT_EQ(sent.size(), 5u);
    EXPECT_EQ(model.status(), "Automatic hand guidance restored.");
    sent.clear();
    model.handle_event(mouse_press(l.reset_roles.rect));
    ASSERT_EQ(sent.size(), 1u);
    // An empty map stands for "auto" on every track, so a single message resets them all.
    EXPECT_TRUE(sent[0].get("roles").map()->empty());
    EXPECT_EQ(model.rows()[0].role, "auto");
    sent.clear();
    model.handle_event(mouse_press(l.reset_colors.rect));
    ASSERT_EQ(sent.size(), 5u);
    // The messages go out in row order, so the last one belongs to row 4.
    EXPECT_EQ(*sent[4].get("color").list(),
              (MessageList{DEFAULT_TRACK_COLORS[4].r, DEFAULT_TRACK_COLORS[4].g, DEFAULT_TRACK_COLORS[4].b}));
    model.handle_event(mouse_press(l.close.rect));
    EXPECT_FALSE(model.running());
}

TEST_F(InspectorModelTest, DrawsTheTableWithRowColours) {
    TrackInspectorModel model = make(sample_startup(20));
    InspectorFonts fonts;
    // The model draws into a plain picture of its own size, so neither a window nor a display is
    // needed.
    Picture frame(model.width(), model.height());
    model.draw(frame, fonts, create_fallback_window_icon().scaled(44, 44), {0, 0});
    // The "ON" cell of row 0 is filled with its colour; the empty track's cell is disabled.
    const Rect on = model.control_rect(0, InspectorColumn::enabled);
    // Three pixels in from the corner lies the fill of the cell, not its edge.
    EXPECT_EQ(frame.pixel(on.x + 3, on.y + 3).rgb(), default_track_color(0));
    const Rect off = model.control_rect(1, InspectorColumn::enabled);
    EXPECT_EQ(frame.pixel(off.x + 3, off.y + 3).rgb(), BUTTON_DISABLED_COLOR);
    // The scrollbar thumb is drawn for 20 rows.
    const Rect thumb = model.thumb_rect();
    EXPECT_EQ(frame.pixel(thumb.center_x(), thumb.center_y()).rgb(), ELECTRIC_BLUE);
    frame.save_png((artifact_dir() / "track_inspector_model.png").string());
}

// ---- hub and real child processes -----------------------------------------------------------

class InspectorHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_child_executable_override(ARVOLIN_EXECUTABLE);
        // Children inherit the environment, so this must be set before the first window opens.
        // SetUp runs on the finished object, which is why a derived fixture's answer counts here.
        if (use_dummy_video()) ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        player = std::make_unique<PlayerApplication>(synth);
        hub = std::make_unique<TrackInspectorHub>(*player, queues);
        song = dir.file("song.mid").string();
        other = dir.file("other.mid").string();
        mw::write_bytes(song, four_track_song());
        mw::write_bytes(other, four_track_song());
    }
    void TearDown() override {
        // The hub was built on the player and goes first, so that it never refers to a player that
        // is gone.
        hub.reset();
        player.reset();
        ::unsetenv("SDL_VIDEODRIVER");
        set_child_executable_override("");
    }
    virtual bool use_dummy_video() const { return true; }

    void load_all(bool soundfont = true) {
        if (soundfont) {
            ASSERT_TRUE(player->load_soundfont(ARVOLIN_TEST_SF2)) << player->status_message;
        }
        // Two files with the same tracks: the first becomes the current one, the second is there
        // to step to or to send changes for.
        ASSERT_TRUE(testing::add_and_wait(*player, {song, other})) << player->status_message;
        ASSERT_EQ(player->midi_filename, song);
    }

    // Builds an event as if the open window had sent it, so a window must be open. The sender is
    // taken now, which ties the event to that window even after another has replaced it. A file
    // name already in the message is kept, so a test can name a different file.
    WindowEvent from_window(WindowMessage message) const {
        if (!message.contains("filename")) message.set("filename", song);
        return WindowEvent{hub->window()->sender(), std::move(message)};
    }

    // Drains until the hub has released its window.
    bool released() {
        // The release happens while events are processed, so each poll has to process them itself;
        // waiting alone would change nothing.
        return eventually([&] {
            hub->process_track_inspector_events();
            return hub->window() == nullptr;
        });
    }

    mw::TempDir dir;
    RecordingSynth synth;
    WindowEventQueues queues;
    std::unique_ptr<PlayerApplication> player;
    std::unique_ptr<TrackInspectorHub> hub;
    std::string song;
    std::string other;
};

TEST_F(InspectorHubTest, OpensFocusesAndReleasesOnClosed) {
    EXPECT_FALSE(hub->open_current_track_inspector());  // no MIDI file
    load_all();
    ASSERT_TRUE(hub->open_current_track_inspector()) << player->status_message;
    EXPECT_EQ(player->status_message, "Track Inspector opened. Track controls are live.");
    ASSERT_NE(hub->window(), nullptr);
    EXPECT_TRUE(hub->window()->is_alive());
    ASSERT_TRUE(player->track_inspector.exists());
    EXPECT_EQ(player->track_inspector.shown_file(), normalized_track_path(song));
    // Defaults of every track are stored when the inspector opens.
    EXPECT_EQ(player->track_settings.track_color_configs[normalized_track_path(song)].size(), 4u);

    // The same process id after a second request shows that the running window was kept and not
    // replaced by a new one.
    const std::optional<pid_t> pid = hub->window()->pid();
    EXPECT_TRUE(hub->open_current_track_inspector());
    EXPECT_EQ(player->status_message, "Track Inspector is already open for this MIDI file.");
    EXPECT_EQ(hub->window()->pid(), pid);

    // A close without wait only asks; the child's "closed" then releases the proxy.
    EXPECT_FALSE(hub->window()->close(false));
    ASSERT_TRUE(released());
    EXPECT_EQ(player->status_message, "Track Inspector closed.");
    EXPECT_FALSE(player->track_inspector.exists());
}

TEST_F(InspectorHubTest, MovingToAnotherEntryReplacesTheInspectorAndIgnoresTheOldOnesLateEvents) {
    load_all();
    ASSERT_TRUE(hub->open_current_track_inspector());
    // Both events are made while the first window is open and carry its sender. Handed in after
    // the change, they are the late ones.
    const WindowEvent late = from_window(WindowMessage("track_hand", {{"track_index", 0}, {"hand", "left"}}));
    const WindowEvent late_closed = from_window(WindowMessage("closed"));
    ASSERT_TRUE(testing::step_and_wait(*player, 1));  // the player closes the inspector of the other file
    EXPECT_EQ(hub->window(), nullptr);
    ASSERT_TRUE(hub->open_current_track_inspector());
    EXPECT_EQ(hub->window()->filename, other);

    hub->apply_track_inspector_events({late, late_closed});
    EXPECT_NE(hub->window(), nullptr);
    // "auto" is the default stored when the first inspector opened; "left" would mean that the
    // late event was applied.
    EXPECT_EQ(player->track_settings.track_hand_configs[normalized_track_path(song)][0], "auto");
    // The new window's "closed" for another file does not release it either.
    hub->apply_track_inspector_events({WindowEvent{hub->window()->sender(),
                                                   WindowMessage("closed", {{"filename", song}})}});
    EXPECT_NE(hub->window(), nullptr);
}

TEST_F(InspectorHubTest, ThreeEnabledTogglesInOneBatchReloadOnceAndAColourNone) {
    load_all();
    ASSERT_TRUE(hub->open_current_track_inspector());
    const std::string key = normalized_track_path(song);
    // All tracks are on at this point, so the count covers Melody's two notes and one each of Bass
    // and Pad.
    const std::size_t notes_before = player->notes->size();

    std::uint64_t loads = player->song_load_serial;
    hub->apply_track_inspector_events({from_window(WindowMessage("track_color", {{"track_index", 1},
                                                                                 {"color", MessageList{1, 2, 999}}}))});
    // A colour does not alter which notes are played, so the song is not loaded again. The 999 is
    // stored as 255.
    EXPECT_EQ(player->song_load_serial, loads);
    EXPECT_EQ(player->track_settings.track_color_configs[key][1], (Rgb{1, 2, 255}));
    EXPECT_EQ(player->status_message, "MIDI Track 2 color updated.");

    hub->apply_track_inspector_events(
        {from_window(WindowMessage("track_enabled", {{"track_index", 0}, {"enabled", false}})),
         from_window(WindowMessage("track_enabled", {{"track_index", 1}, {"enabled", false}})),
         from_window(WindowMessage("track_enabled", {{"track_index", 1}, {"enabled", true}}))});
    // Three events, one load: the batch is stored first as a whole. Track 1 goes off and on again
    // within it and ends up on.
    EXPECT_EQ(player->song_load_serial, loads + 1);
    EXPECT_FALSE(player->track_settings.track_enabled_configs[key][0]);
    EXPECT_TRUE(player->track_settings.track_enabled_configs[key][1]);
    EXPECT_EQ(player->notes->size(), notes_before - 2);  // Melody's two notes are gone
    // The status line speaks of the last event in the batch.
    EXPECT_EQ(player->status_message, "MIDI Track 2 ON.");

    // Roles: normalized, "auto" dropped; an empty map removes the file's role map.
    hub->apply_track_inspector_events({from_window(WindowMessage(
        "track_roles", {{"roles", message_map({{3, "IGNORE"}, {std::string("0"), "auto"}, {-5, "melody"}})}}))});
    // "IGNORE" is stored in lower case, the "auto" under the text key "0" is left out as it is the
    // default, and -5 names no track.
    EXPECT_EQ(player->track_settings.track_role_configs[key], (TrackRoleMap{{3, "ignore"}}));
    // Counted from the same starting number: one load for the toggles and one for the roles.
    EXPECT_EQ(player->song_load_serial, loads + 2);
    hub->apply_track_inspector_events({from_window(WindowMessage("track_roles", {{"roles", MessageMap{}}}))});
    // (the reload's defaults step makes an empty map again)
    const auto roles = player->track_settings.track_role_configs.find(key);
    EXPECT_TRUE(roles == player->track_settings.track_role_configs.end() || roles->second.empty());
    EXPECT_EQ(player->status_message, "Track role assignments synchronized.");

    // An index that is no track is dropped where it enters.
    hub->apply_track_inspector_events(
        {from_window(WindowMessage("track_hand", {{"track_index", -1}, {"hand", "left"}}))});
    // count() looks without touching the map; the index operator would itself create the entry
    // that must not exist.
    EXPECT_EQ(player->track_settings.track_hand_configs[key].count(-1), 0u);
}

TEST_F(InspectorHubTest, ChangesForAFileThatIsNotCurrentAreStoredWithoutReload) {
    load_all();
    ASSERT_TRUE(hub->open_current_track_inspector());
    const std::uint64_t loads = player->song_load_serial;
    const WindowEvent hand = WindowEvent{
        hub->window()->sender(),
        WindowMessage("track_hand", {{"filename", other}, {"track_index", 3}, {"hand", "Right"}})};
    const WindowEvent preset = WindowEvent{
        hub->window()->sender(),
        WindowMessage("track_preset", {{"filename", other}, {"track_index", 3}, {"bank", 0}, {"preset", 500}})};
    hub->apply_track_inspector_events({hand, preset});
    // The current song is not affected by settings of another file, so it is not loaded again.
    EXPECT_EQ(player->song_load_serial, loads);
    EXPECT_EQ(player->track_settings.track_hand_configs[normalized_track_path(other)][3], "right");
    EXPECT_EQ(player->track_settings.track_preset_configs[normalized_track_path(other)][3],
              (SoundFontPreset{0, 127, ""}));  // clamped to the MIDI program range
    // The wording differs from that of a preset applied to the current song, which names bank,
    // preset and instrument, as in the next test.
    EXPECT_EQ(player->status_message, "MIDI Track 4 preset saved.");
}

TEST_F(InspectorHubTest, APresetChangeTouchesExactlyOneChannelAndAMissingOneIsRestored) {
    load_all();
    ASSERT_TRUE(hub->open_current_track_inspector());
    const std::string key = normalized_track_path(song);
    // Drops the calls made while loading, so that those left come from the preset change alone.
    synth.clear();
    hub->apply_track_inspector_events(
        {from_window(WindowMessage("track_preset", {{"track_index", 1}, {"bank", 0}, {"preset", 40}}))});
    // A single call on any other channel would make this set larger than one and fail the
    // comparison.
    std::set<int> channels;
    for (const SynthCall& call : synth.calls()) channels.insert(call.channel);
    EXPECT_EQ(channels, (std::set<int>{synth_channel_for_track(1)}));
    bool selected = false;
    for (const SynthCall& call : synth.calls()) {
        // Each program_select overwrites the flag, so the last one decides: bank 0 in `key`,
        // preset 40 in `value`.
        if (call.kind == SynthCall::program_select) selected = call.key == 0 && call.value == 40;
    }
    EXPECT_TRUE(selected);
    const SoundFontPreset stored = player->track_settings.track_preset_configs[key][1];
    EXPECT_EQ(stored.preset, 40);
    // The event carried no name; the one shown is the name stored with the preset.
    EXPECT_EQ(player->status_message, "Track 2: B0/P40 " + stored.name);

    // Bank 77 does not exist: the old preset stays, the apply's warning stays in the status line.
    synth.clear();
    hub->apply_track_inspector_events(
        {from_window(WindowMessage("track_color", {{"track_index", 0}, {"color", MessageList{0, 0, 0}}})),
         from_window(WindowMessage("track_preset", {{"track_index", 1}, {"bank", 77}, {"preset", 3}}))});
    EXPECT_EQ(player->track_settings.track_preset_configs[key][1], stored);
    EXPECT_EQ(player->status_message, "Preset B77/P3 was not found in the current SoundFont.");
    EXPECT_EQ(player->status_color, WARNING_COLOR);
    // The refused preset must not reach the synthesizer at all, not even to be set back
    // afterwards.
    for (const SynthCall& call : synth.calls()) EXPECT_NE(call.kind, SynthCall::program_select);
}

TEST_F(InspectorHubTest, AnUnreadableFileKeepsTheInspectorClosed) {
    load_all();
    // The header chunk of a MIDI file alone takes 14 bytes, so ten cannot be read. The song is
    // already loaded; only reading the file again for the inspector fails.
    fs::resize_file(song, 10);
    EXPECT_FALSE(hub->open_current_track_inspector());
    // Finding the text at position 0 checks the beginning only; what follows is the reader's own
    // message.
    EXPECT_EQ(player->status_message.rfind("Could not inspect MIDI tracks: ", 0), 0u) << player->status_message;
    EXPECT_EQ(player->status_color, ERROR_COLOR);
    EXPECT_EQ(hub->window(), nullptr);
}

TEST_F(InspectorHubTest, ASoundFontLoadReopensTheInspectorAndShutdownClosesIt) {
    load_all();
    ASSERT_TRUE(hub->open_current_track_inspector());
    const std::optional<pid_t> first = hub->window()->pid();
    // The child gets the preset list with its start-up data, so a new SoundFont means a new
    // process. Even loading the same file again must change the process id.
    ASSERT_TRUE(player->load_soundfont(ARVOLIN_TEST_SF2));
    ASSERT_NE(hub->window(), nullptr);
    EXPECT_NE(hub->window()->pid(), first);
    EXPECT_TRUE(hub->window()->is_alive());
    hub->close();
    EXPECT_EQ(hub->window(), nullptr);
}

// ---- under X: real clicks and a screenshot --------------------------------------------------

using arvolin::testing::DisplayLock;

// Repeats the hub's setting with a child that draws on the X display. The lock is taken before the
// base SetUp and released only with the fixture, after TearDown has closed the window, so no other
// holder gets the display in between.
class InspectorUnderX : public InspectorHubTest {
protected:
    void SetUp() override {
        ARVOLIN_NEEDS_INSTALLED(testing::missing_for_x({"/usr/bin/xdotool", "/usr/bin/import"}));
        lock_ = std::make_unique<DisplayLock>();
        InspectorHubTest::SetUp();
    }
    bool use_dummy_video() const override { return false; }

    std::string xdotool(const std::vector<std::string>& arguments) {
        return run_captured_process("/usr/bin/xdotool", arguments, "", testing::PATIENCE).standard_output;
    }
    std::unique_ptr<DisplayLock> lock_;
};

TEST_F(InspectorUnderX, ClicksReachThePlayerAndTheWindowIsShown) {
    load_all();
    ASSERT_TRUE(hub->open_current_track_inspector());
    const std::string found =
        xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(*hub->window()->pid())});
    // The search may print several ids, one to a line; the first is used.
    const std::string window = found.substr(0, found.find('\n'));
    ASSERT_FALSE(window.empty());
    // Clicks are aimed at a drawn window: wait until its background shows.
    const fs::path first_shot = artifact_dir() / "track_inspector_window_first.png";
    ASSERT_TRUE(eventually([&] {
        run_captured_process("/usr/bin/import", {"-window", window, first_shot.string()}, "", testing::PATIENCE);
        try {
            // The point 5, 5 lies outside the controls. A screenshot that cannot be loaded yet
            // throws, which counts as not drawn and leads to another try.
            return Picture::load(first_shot.string()).pixel(5, 5).rgb() == BACKGROUND_COLOR;
        } catch (const std::exception&) {
            return false;
        }
    }));

    // The same layout as the child's at its start size.
    TrackInspectorModel model(decode_track_inspector_startup(encode_track_inspector_startup(
                                  {song, *player->midi_track_summary, {}, player->soundfont_presets})),
                              nullptr);
    const std::uint64_t loads = player->song_load_serial;
    // The model only supplies the positions; the clicks go to the child's window. Row 2 is left
    // out because a track without notes does not toggle.
    for (int row : {0, 1, 3}) {
        const Rect cell = model.control_rect(row, InspectorColumn::enabled);
        testing::click_in_window(window, cell.center_x(), cell.center_y());
    }
    // Once the window shows the last cell off, its event is on the way; then one drain takes all three.
    const fs::path shot = artifact_dir() / "track_inspector_window.png";
    const Rect last_cell = model.control_rect(3, InspectorColumn::enabled);
    ASSERT_TRUE(eventually(
        [&] {
            run_captured_process("/usr/bin/import", {"-window", window, shot.string()}, "", testing::PATIENCE);
            try {
                return Picture::load(shot.string()).pixel(last_cell.x + 3, last_cell.y + 3).rgb() ==
                       BUTTON_DISABLED_COLOR;
            } catch (const std::exception&) {
                return false;
            }
        },
        testing::PATIENCE));

    // The main window's frames drain through its event pump. A drain has a time budget that a
    // busy machine may spend after one event, so frames run until the last change is in: the
    // song is loaded again at most once a frame (on a quiet machine one frame takes all three).
    WindowEventPump pump(queues);
    // Nothing has been drained since the clicks, so their events are still waiting when the pump
    // starts.
    hub->install(pump);
    const std::string key = normalized_track_path(song);
    // Index 2 stays true, as the conductor track was never clicked.
    const TrackEnabledMap all_off{{0, false}, {1, false}, {2, true}, {3, false}};
    std::uint64_t frames = 0;
    EXPECT_TRUE(eventually([&] {
        pump.drain_all();
        ++frames;
        return player->track_settings.track_enabled_configs[key] == all_off;
    }));
    EXPECT_GT(player->song_load_serial, loads);
    EXPECT_LE(player->song_load_serial - loads, frames);
    EXPECT_EQ(player->track_settings.track_enabled_configs[key], all_off);
    // The one track still on has no notes, so nothing is left to play.
    EXPECT_TRUE(player->notes->empty());
    // The events are applied in the order of the clicks, so the last clicked row, index 3, gives
    // the status.
    EXPECT_EQ(player->status_message, "MIDI Track 4 OFF.");

    const Picture picture = Picture::load(shot.string());
    ASSERT_EQ(picture.width(), TRACK_INSPECTOR_WINDOW.width);
    // Row 2 (the conductor track, no notes) stays as it was; the window's background is ours.
    EXPECT_EQ(picture.pixel(5, 5).rgb(), BACKGROUND_COLOR);
    const Rect off = model.control_rect(0, InspectorColumn::enabled);
    EXPECT_EQ(picture.pixel(off.x + 3, off.y + 3).rgb(), BUTTON_DISABLED_COLOR);

    // Shrunk below its smallest size, the window sets itself back to it.
    xdotool({"windowsize", window, "900", "300"});
    // The window corrects its size a little after the request, so the geometry is polled. The
    // sizes are those of ColumnsAndMinimumSize above.
    EXPECT_TRUE(eventually(
        [&] { return xdotool({"getwindowgeometry", window}).find("Geometry: 1160x440") != std::string::npos; },
        testing::PATIENCE))
        << xdotool({"getwindowgeometry", window});

    // Escape in the window ends it; its "closed" releases the proxy.
    xdotool({"key", "--window", window, "Escape"});
    ASSERT_TRUE(released());
}

}  // namespace
}  // namespace arvolin
