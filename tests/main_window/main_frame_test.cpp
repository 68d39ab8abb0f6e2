// Frames drawn over the last one (only the changed pieces of the panel area) must come out pixel
// for pixel as frames drawn whole.
#include <gtest/gtest.h>

#include <SDL.h>
#include <cairo.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>

#include "main_window/main_controller.h"
#include "main_window/main_frame.h"
#include "app/support/player_loads.h"
#include "main_window/support/button_points.h"
#include "main_window/support/no_dialogs.h"
#include "engine/support/midi_writer.h"
#include "engine/support/recording_synth.h"
#include "render/drawing_kit.h"
#include "render/panels.h"
#include "support/temp_dir.h"
#include "render/support/pixels.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
namespace mw = arvolin::test;

using test::NoDialogs;

using testing::first_difference;

class IncrementalFrames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        resources_ = new MainWindowResources();
    }
    static void TearDownTestSuite() {
        delete resources_;
        resources_ = nullptr;
        SDL_Quit();
    }
    void SetUp() override {
        player_ = std::make_unique<PlayerApplication>(synth_);
        controller_ = std::make_unique<MainWindowController>(*player_, dialogs_);
    }
    void TearDown() override {
        controller_.reset();
        player_.reset();
    }
    std::string song(const std::string& name) {
        mw::MidiWriterTrack track;
        for (int t = 0; t < 40; ++t) {
            track.push_back(mw::note_on(0, 0, 36 + t, 100));
            track.push_back(mw::note_on(0, 0, 52 + t, 90));
            track.push_back(mw::note_off(240, 0, 36 + t));
            track.push_back(mw::note_off(0, 0, 52 + t));
        }
        const auto bytes = mw::build_midi_file(1, 480, {track});
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    // Draws the frame both ways and compares them.
    void check(SDL_Point mouse, const std::string& what) {
        const FrameInputs inputs = controller_->frame_inputs(mouse);
        compose_main_frame(kept_, *resources_, *player_, *controller_, inputs, &cache_);
        compose_main_frame(whole_, *resources_, *player_, *controller_, inputs);
        const auto difference = first_difference(kept_, whole_);
        ASSERT_FALSE(difference.has_value()) << what << ": first difference at (" << difference->first << ", "
                                             << difference->second << ")";
        ++frames_;
        if (cache_.drawn_last < cache_.items.size()) ++partial_frames_;
    }

    static MainWindowResources* resources_;
    const testing::TempDir folder_;
    const fs::path& dir_ = folder_.path();
    testing::RecordingSynth synth_;
    NoDialogs dialogs_;
    std::unique_ptr<PlayerApplication> player_;
    std::unique_ptr<MainWindowController> controller_;
    Picture kept_{WINDOW_WIDTH, WINDOW_HEIGHT};
    Picture whole_{WINDOW_WIDTH, WINDOW_HEIGHT};
    MainFrameCache cache_;
    int frames_ = 0;
    int partial_frames_ = 0;
};

MainWindowResources* IncrementalFrames::resources_ = nullptr;

using testing::center_of;

TEST_F(IncrementalFrames, ScriptedChangesMatchWholeFrames) {
    const SDL_Point away{700, 600};
    check(away, "first frame");
    check(away, "unchanged frame");
    synth_.voice_count_answer = 17;  // the live voice readout alone
    check(away, "voice count");
    synth_.voice_count_answer = 512;
    check(away, "voice count, wider text");
    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
    ASSERT_TRUE(testing::add_and_wait(*player_, {song("first.mid"), song("second-with-a-longer-name.mid")}));
    check(away, "songs loaded");
    for (ButtonId id : {ButtonId::play, ButtonId::vol_up, ButtonId::poly_down, ButtonId::poly_value,
                        ButtonId::poly_up, ButtonId::toggle_vfx, ButtonId::exit, ButtonId::playlist_add}) {
        check(center_of(id), "hover " + std::string(button_spec(id).key));
        synth_.voice_count_answer += 3;
        check(center_of(id), "hover and voices " + std::string(button_spec(id).key));
    }
    check({300, 220}, "hover over a playlist row");
    player_->set_status("Short.");
    check(away, "short status");
    player_->set_status(std::string(140, 'W'), ERROR_COLOR);  // runs under the level buttons
    check(away, "long status");
    synth_.voice_count_answer = 3;
    check(away, "voices beside a long status");
    player_->set_status("Back to short.");
    check(away, "status shortened");
    player_->adjust_volume(1);
    check(away, "volume readout");
    player_->set_free_view_time(3.0);
    player_->settle_view_time();
    check(away, "free view");
    EXPECT_GT(partial_frames_, 4) << "the partial path should have been taken";
}

// Random walks of the mouse, the readouts and the status line.
TEST_F(IncrementalFrames, RandomChangesMatchWholeFrames) {
    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
    ASSERT_TRUE(testing::add_and_wait(*player_, {song("a.mid"), song("b.mid"), song("c.mid")}));
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> x(0, WINDOW_WIDTH - 1), y(0, VISUALIZER_TOP + 40), pick(0, 9);
    SDL_Point mouse{700, 600};
    for (int step = 0; step < 60; ++step) {
        switch (pick(random)) {
            case 0: case 1: case 2: mouse = {x(random), y(random)}; break;
            case 3: synth_.voice_count_answer = pick(random) * 57; break;
            case 4: player_->set_status(std::string(static_cast<std::size_t>(pick(random) * 14 + 1), 'm')); break;
            case 5: player_->adjust_volume(pick(random) < 5 ? -1 : 1); break;
            case 6: player_->adjust_speed(pick(random) < 5 ? -1 : 1); break;
            default: break;
        }
        check(mouse, "step " + std::to_string(step));
    }
    EXPECT_GT(partial_frames_, 10);
}

// Falling notes, lit keys, halos, the embedded staff and the legends move every frame; what the
// notes draw just above the visualizer (halos, hand markers) must not stay behind in the panel area.
TEST_F(IncrementalFrames, MovingNotesMatchWholeFrames) {
    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
    ASSERT_TRUE(testing::add_and_wait(*player_, {song("moving.mid")}));
    for (int step = 0; step < 150; ++step) {
        if (step % 25 == 0) {
            const int variant = step / 25;
            player_->show_grand_staff = variant != 1;
            player_->show_hand_guidance = variant != 2;
            player_->staff_layout_mode = variant >= 3 ? STAFF_LAYOUT_EXPANDED : STAFF_LAYOUT_COMPACT;
            player_->show_advanced_score = variant == 4;
            player_->staff_mode = std::string(variant == 5 ? STAFF_MODE_SCORE : STAFF_MODE_KEYBOARD);
        }
        player_->set_free_view_time(step / 30.0);
        player_->settle_view_time();
        check({700, 600}, "step " + std::to_string(step));
    }
    EXPECT_GT(partial_frames_, 100);
}

// The scrubber is drawn again when what it shows moves, not whenever the clock does.
TEST_F(IncrementalFrames, TheScrubberIsDrawnAgainOnlyWhenItsMarksMove) {
    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
    ASSERT_TRUE(testing::add_and_wait(*player_, {song("scrubbed.mid")}));
    const SDL_Point away{700, 600};
    auto marks_at = [this](double t) {
        return timeline_marks(TIMELINE_BAR_RECT, t, player_->visual_time, player_->song_length, player_->follow_playback);
    };
    const double before = player_->song_length / 3.0;
    const double after = before + 0.001;
    ASSERT_EQ(marks_at(before), marks_at(after));
    player_->current_time = before;
    check(away, "at a third");
    check(away, "unchanged");
    auto scrubber_damaged = [this] {
        return std::any_of(cache_.damage.begin(), cache_.damage.end(),
                           [](const Rect& r) { return r.overlaps(TIMELINE_BAR_RECT); });
    };
    player_->current_time = after;
    check(away, "a millisecond on");
    EXPECT_FALSE(scrubber_damaged()) << "the scrubber shows the same marks";
    player_->current_time = player_->song_length / 2.0;
    ASSERT_NE(marks_at(after), marks_at(player_->current_time));
    check(away, "half way");
    EXPECT_TRUE(scrubber_damaged()) << "the knob moved";
}

// A frame whose picture no longer holds the last frame must be drawn whole.
TEST_F(IncrementalFrames, InvalidatedCacheDrawsWhole) {
    check({700, 600}, "first");
    kept_.fill_rect({0, 0, WINDOW_WIDTH, WINDOW_HEIGHT}, Rgb{255, 0, 255});
    cache_.invalidate();
    check({700, 600}, "after the picture was lost");
    EXPECT_EQ(cache_.drawn_last, cache_.items.size());
}

// A long seeded session on a real song with the player's clocks in the test's hands: playing,
// pausing, seeking, free view, stalls, hovering and every view switch. Each frame is drawn over
// the last one and shown only through the rectangles it reports as changed: the window's pixels
// must equal a frame drawn whole, every frame.
TEST_F(IncrementalFrames, DamagedRegionFramesMatchWholeFramesThroughALongSession) {
    double seconds = 100.0;
    std::uint64_t ticks = 100000;
    controller_.reset();
    player_ = std::make_unique<PlayerApplication>(
        synth_, [&ticks] { return ticks; }, [&seconds] { return seconds; });
    controller_ = std::make_unique<MainWindowController>(*player_, dialogs_);
    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
    ASSERT_TRUE(testing::add_and_wait(
        *player_, {std::string(ARVOLIN_OPENMSX_DIR) + "/boogi_marabi_redfarn.mid", song("second.mid")}));
    ASSERT_TRUE(player_->midi_filename.has_value());

    for (const unsigned seed : {20261218u, 7u, 4242u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        cache_ = MainFrameCache{};
        player_->stop_playback();
        Picture window{WINDOW_WIDTH, WINDOW_HEIGHT};  // what the window shows: only the damage reaches it
        std::mt19937 random(seed);
        auto chance = [&random](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
        auto any = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        const std::vector<ButtonId> hover_targets{ButtonId::play, ButtonId::toggle_hands, ButtonId::toggle_staff,
                                                  ButtonId::toggle_vfx, ButtonId::timeline_back5,
                                                  ButtonId::timeline_follow, ButtonId::timeline_seek,
                                                  ButtonId::timeline_forward1, ButtonId::visual_story};
        SDL_Point mouse{700, 600};
        int partial = 0;
        long long damaged_pixels = 0;
        const int frames = 1500;
        ASSERT_TRUE(player_->play_or_resume());
        for (int frame = 0; frame < frames; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            seconds += 1.0 / 60.0;
            ticks += 16;
            if (chance(3)) ticks += 1500;  // the count-in runs out
            if (chance(1)) seconds += 0.5;  // a stall
            if (chance(2)) player_->seek_playback_to(any(0, 120) * 0.7);
            if (chance(1)) player_->nudge_playback(any(0, 1) ? 1.0 : -1.0);
            if (chance(1)) player_->play_or_resume();
            if (chance(1)) player_->pause_playback();
            if (chance(1) && chance(30)) player_->stop_playback();
            if (chance(2)) player_->set_follow_playback(!player_->follow_playback);
            if (!player_->follow_playback && chance(30)) player_->set_free_view_time(player_->view_time + any(-30, 30) / 60.0);
            if (chance(10)) mouse = {any(0, WINDOW_WIDTH - 1), any(0, WINDOW_HEIGHT - 1)};
            if (chance(4)) mouse = center_of(hover_targets[static_cast<std::size_t>(any(0, int(hover_targets.size()) - 1))]);
            if (chance(1)) player_->show_hand_guidance = !player_->show_hand_guidance;
            if (chance(1)) player_->show_grand_staff = !player_->show_grand_staff;
            if (chance(1)) {
                player_->show_keyboard_vfx = !player_->show_keyboard_vfx;
                player_->keyboard_impacts.clear();
            }
            if (chance(1)) {
                player_->keyboard_vfx_preset = std::string(KEYBOARD_VFX_PRESETS[static_cast<std::size_t>(any(0, 3))]);
                player_->keyboard_impacts.clear();
            }
            if (chance(1)) {
                player_->staff_layout_mode =
                    std::string(player_->staff_layout_mode == STAFF_LAYOUT_COMPACT ? STAFF_LAYOUT_EXPANDED : STAFF_LAYOUT_COMPACT);
            }
            if (chance(1)) {
                player_->staff_mode =
                    std::string(player_->staff_mode == STAFF_MODE_SCORE ? STAFF_MODE_KEYBOARD : STAFF_MODE_SCORE);
            }
            if (chance(1)) player_->show_advanced_score = !player_->show_advanced_score;
            if (chance(1)) player_->show_staff_beat_grid = !player_->show_staff_beat_grid;
            if (chance(1)) player_->set_status("Step " + std::to_string(frame), chance(50) ? STATUS_COLOR : ERROR_COLOR);
            if (chance(1)) synth_.voice_count_answer = any(0, 600);
            player_->update_preroll();
            player_->settle_view_time();
            player_->check_end_of_song();

            // The scheduler's thread lights the sounding keys: both ways of drawing must see the same
            // ones, else the frame is drawn again (as the window would draw its next frame).
            const FrameInputs inputs = controller_->frame_inputs(mouse);
            for (int attempt = 0;; ++attempt) {
                ASSERT_LT(attempt, 10000);
                const NoteList before = player_->midi_scheduler().get_active_notes();
                compose_main_frame(kept_, *resources_, *player_, *controller_, inputs, &cache_);
                for (const Rect& rect : cache_.damage) {
                    ASSERT_FALSE(rect.empty());
                    ASSERT_EQ(rect.intersection(kept_.rect()), rect) << "damage outside the frame";
                    window.copy_area_from(kept_, rect);
                    damaged_pixels += static_cast<long long>(rect.w) * rect.h;
                }
                compose_main_frame(whole_, *resources_, *player_, *controller_, inputs);
                const NoteList after = player_->midi_scheduler().get_active_notes();
                if (std::equal(before.begin(), before.end(), after.begin(), after.end(),
                               [](const PlayerNote& a, const PlayerNote& b) {
                                   return a.note == b.note && a.track_index == b.track_index && a.start == b.start &&
                                          a.end == b.end && a.hand == b.hand;
                               })) {
                    break;
                }
            }
            const auto drawn = first_difference(kept_, whole_);
            ASSERT_FALSE(drawn.has_value()) << "the frame drawn over the last one differs at (" << drawn->first << ", "
                                            << drawn->second << ")";
            const auto shown = first_difference(window, whole_);
            ASSERT_FALSE(shown.has_value()) << "a change was left out of the damage at (" << shown->first << ", "
                                            << shown->second << ")";
            const bool whole_damage = cache_.damage.size() == 1 && cache_.damage.front() == kept_.rect();
            if (!whole_damage) ++partial;
        }
        // Most frames show only part of the window: the session is not drawn whole every frame.
        EXPECT_GT(partial, frames * 3 / 4);
        EXPECT_LT(damaged_pixels, static_cast<long long>(frames) * WINDOW_WIDTH * WINDOW_HEIGHT / 2);
    }
}

}  // namespace
}  // namespace arvolin

namespace arvolin {
namespace {

// The damage as tiles, then joined within zones: the rectangles never overlap, and they cover
// every damaged pixel, within the area.
TEST(DamageRectangles, TilesAndZonesCoverTheDamageOnce) {
    std::mt19937 random(77);
    auto any = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const Rect area{0, 40, 300, 200};
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Rect> boxes, zones;
        for (int i = any(0, 12); i > 0; --i) boxes.push_back({any(-20, 300), any(0, 260), any(1, 90), any(1, 60)});
        for (int i = any(0, 3); i > 0; --i) zones.push_back({any(0, 250), any(30, 220), any(1, 120), any(1, 90)});
        const std::vector<Rect> rects = gather_in_zones(damage_tiles(boxes, area), zones);
        std::vector<int> covered(static_cast<std::size_t>(300 * 260), 0);
        for (const Rect& rect : rects) {
            ASSERT_FALSE(rect.empty());
            ASSERT_EQ(rect.intersection(area), rect);
            for (int y = rect.y; y < rect.bottom(); ++y) {
                for (int x = rect.x; x < rect.right(); ++x) ++covered[static_cast<std::size_t>(y * 300 + x)];
            }
        }
        for (int y = 0; y < 260; ++y) {
            for (int x = 0; x < 300; ++x) {
                const int times = covered[static_cast<std::size_t>(y * 300 + x)];
                ASSERT_LE(times, 1) << "drawn twice at (" << x << ", " << y << ")";
                const bool damaged = area.contains(x, y) && std::any_of(boxes.begin(), boxes.end(), [&](const Rect& b) {
                                         return b.contains(x, y);
                                     });
                if (damaged) {
                    ASSERT_EQ(times, 1) << "left out at (" << x << ", " << y << ")";
                }
            }
        }
    }
}

// The scene painted back from its runs equals the scene, over whatever the frame held.
// Pixels of a region that differ between two frames.
int changed_in(const Picture& a, const Picture& b, const Rect& region) {
    int count = 0;
    for (int y = region.y; y < region.y + region.h; ++y) {
        for (int x = region.x; x < region.x + region.w; ++x) count += a.pixel(x, y) != b.pixel(x, y);
    }
    return count;
}

TEST_F(IncrementalFrames, LongTextsStopBeforeTheControlsBesideThem) {
    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
    // Six named tracks: the legend's slots reach down beside the title.
    std::vector<mw::MidiWriterTrack> tracks;
    for (int t = 0; t < 6; ++t) {
        tracks.push_back({mw::track_name(0, "Voice " + std::to_string(t + 1) + " of the long piece"),
                          mw::note_on(0, t, 60 + t), mw::note_off(960, t, 60 + t)});
    }
    const fs::path long_name =
        dir_ / "a_very_long_file_name_of_a_piece_for_piano_four_hands_and_orchestra_in_three_movements_and_a_coda.mid";
    mw::write_bytes(long_name, mw::build_midi_file(1, 480, tracks));
    ASSERT_TRUE(testing::add_and_wait(*player_, {song("a.mid"), long_name.string()}));
    ASSERT_EQ(player_->current_track_index, 0);
    const SDL_Point away{700, 600};
    Picture plain{WINDOW_WIDTH, WINDOW_HEIGHT};
    player_->set_status("Loaded.", STATUS_COLOR);
    compose_main_frame(plain, *resources_, *player_, *controller_, controller_->frame_inputs(away));

    // A long status, a long file name (the MIDI line and the title) and a track legend.
    const std::string long_status =
        "Configuration loaded: 11 MIDI file(s), per-track instruments/colors/hands/states, gain/velocity "
        "settings, and 1024-voice polyphony restored.";
    ASSERT_TRUE(testing::load_and_wait(*player_, 1));
    player_->set_status(long_status, STATUS_COLOR);
    Picture crowded{WINDOW_WIDTH, WINDOW_HEIGHT};
    compose_main_frame(crowded, *resources_, *player_, *controller_, controller_->frame_inputs(away));
    EXPECT_EQ(player_->status_message, long_status) << "the status itself keeps the whole text";

    // The strength buttons and the Vel readout beside the status; Previous beside the MIDI line.
    const Rect strength{1000, 98, 86, 32};
    EXPECT_EQ(changed_in(plain, crowded, strength), 0);
    const Rect previous = button_spec(ButtonId::prev_track).rect;  // drawn over the line: the gap shows it
    EXPECT_EQ(changed_in(plain, crowded, {previous.x - TEXT_GAP, previous.y, TEXT_GAP + previous.w, previous.h}), 0);
    // The status and the MIDI line still show, up to their controls.
    EXPECT_GT(changed_in(plain, crowded, {288, 104, 700, 20}), 100);
    EXPECT_GT(changed_in(plain, crowded, {154, 26, 300, 18}), 50);

    // The title stops before the track legend beside it: the columns from the legend's left edge
    // less the gap show the legend alone (as drawn over a blank title).
    const int legend_left = LEGEND_TEXT_RIGHT - resources_->tiny_font.text_width("T4 Voice 4 of the long...");
    const Rect beside_legend{legend_left - TEXT_GAP, 426, WINDOW_WIDTH - (legend_left - TEXT_GAP), 28};
    player_->midi_filename = dir_ / ".mid";  // the same song under a title that is nearly empty
    Picture legend_only{WINDOW_WIDTH, WINDOW_HEIGHT};
    compose_main_frame(legend_only, *resources_, *player_, *controller_, controller_->frame_inputs(away));
    EXPECT_EQ(changed_in(legend_only, crowded, beside_legend), 0) << "the title ran into the legend";
    EXPECT_GT(changed_in(legend_only, crowded, {beside_legend.x - 300, 426, 300, 28}), 50) << "the title reaches it";
}

// A status too wide for its font is drawn whole in a smaller size: the status row of the frame is
// the frame without a status plus the whole text drawn at one size from the floor up.
TEST_F(IncrementalFrames, LongStatusIsDrawnWholeInASmallerSize) {
    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
    ASSERT_TRUE(testing::add_and_wait(*player_, {song("a.mid")}));
    const SDL_Point away{700, 600};
    const std::string long_status =
        "Configuration loaded: 11 MIDI file(s), per-track instruments/colors/hands/states, gain/velocity "
        "settings, and 512-voice polyphony restored.";
    const Font& font = resources_->tiny_font;
    const Rect row{288, 100, button_spec(ButtonId::strength_down).rect.x - 288, 28};
    ASSERT_GT(font.text_width(long_status), row.w) << "the text is too wide for the status font";
    player_->set_status(long_status, WARNING_COLOR);
    Picture drawn{WINDOW_WIDTH, WINDOW_HEIGHT};
    compose_main_frame(drawn, *resources_, *player_, *controller_, controller_->frame_inputs(away));

    std::optional<int> whole_at;
    for (int size = font.size() - 1; size >= STATUS_SMALLEST_FONT_SIZE; --size) {
        player_->set_status("", WARNING_COLOR);
        Picture expected{WINDOW_WIDTH, WINDOW_HEIGHT};
        compose_main_frame(expected, *resources_, *player_, *controller_, controller_->frame_inputs(away));
        draw_panel_text_center_y(expected, font.resized(size), long_status, 288, 114, WARNING_COLOR);
        if (changed_in(expected, drawn, row) == 0) whole_at = size;
    }
    ASSERT_TRUE(whole_at.has_value()) << "the status row is not the whole text at any size from "
                                      << STATUS_SMALLEST_FONT_SIZE << " to " << font.size() - 1;
    EXPECT_LT(*whole_at, font.size());
}

TEST(SceneRows, PaintsBackTheSceneRows) {
    Picture scene(300, 40);
    scene.fill(Rgb{10, 20, 30});
    scene.fill_rect({0, 10, 300, 10}, Rgb{200, 10, 10});
    for (int x = 0; x < 300; x += 7) scene.fill_rect({x, 20, 3, 5}, Rgb{9, 200, 9});  // a row of many runs
    for (int x = 0; x < 300; ++x) scene.fill_rect({x, 30, 1, 2}, Rgb{static_cast<int>(x % 256), 5, 5});  // all different
    scene.draw_ellipse({40, 2, 90, 30}, Rgb{250, 250, 0});
    const SceneRows rows(scene, 5, 35);
    Picture frame(300, 40);
    frame.fill(Rgb{255, 0, 255});
    ASSERT_TRUE(rows.paint(frame));
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 300; ++x) {
            const Rgba expected = (y >= 5 && y < 35) ? scene.pixel(x, y) : Rgba{255, 0, 255, 255};
            const Rgba got = frame.pixel(x, y);
            ASSERT_TRUE(got.r == expected.r && got.g == expected.g && got.b == expected.b && got.a == expected.a)
                << x << "," << y;
        }
    }
    Picture other(301, 40);
    EXPECT_FALSE(rows.paint(other));
}

}  // namespace
}  // namespace arvolin
