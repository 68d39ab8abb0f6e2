// The configuration file: the exact saved text, moved folders, the load's tolerance rules, hostile
// files, failed saves and a full round trip, on real files with the real SoundFont.
#include "engine/json_document.h"
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "app/player/configuration.h"
#include "app/support/player_loads.h"
#include "engine/atomic_file.h"
#include "engine/midi_reader.h"
#include "engine/pitch.h"
#include "engine/synth_fluid.h"
#include "engine/support/midi_writer.h"
#include "engine/support/recording_synth.h"
#include "support/files.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
namespace mw = arvolin::test;
using json = nlohmann::json;
using testing::RecordingSynth;
using testing::read_text;
using testing::write_text;

// Three tracks: "Right" (key 72), "Left" (program 40 on channel 1, key 48) and "Empty" (no notes).
std::vector<std::uint8_t> three_track_song() {
    // The first number of each event is its delay in ticks after the one before. At 480 ticks per
    // quarter note, the note lasts one quarter.
    mw::MidiWriterTrack right{mw::track_name(0, "Right"), mw::note_on(0, 0, 72), mw::note_off(480, 0, 72)};
    mw::MidiWriterTrack left{mw::track_name(0, "Left"), mw::program_change(0, 1, 40), mw::note_on(0, 1, 48),
                             mw::note_off(480, 1, 48)};
    // A track without notes still takes index 2, so tests can store settings for it and see them
    // survive.
    mw::MidiWriterTrack empty{mw::track_name(0, "Empty")};
    return mw::build_midi_file(1, 480, {right, left, empty});
}

// One unnamed track without a program change, whose single note lasts 960 ticks, twice as long as
// those above. The key tells the songs of a test apart.
std::vector<std::uint8_t> one_track_song(int key) {
    mw::MidiWriterTrack track{mw::note_on(0, 0, key), mw::note_off(960, 0, key)};
    return mw::build_midi_file(1, 480, {track});
}

// Creates the parent folders first, so tests can name a song in a nested folder that does not
// exist yet.
void write_song(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    mw::write_bytes(path, bytes);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text. This matters when `to` contains `from`, as when
    // "absolute" is replaced by a text that holds "absolute" again: starting at the same place
    // would never end. `from` must not be empty for the same reason.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Names, sizes and modification times of everything under a folder.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& folder) {
    // Folders are recorded too. Adding or removing an entry changes its folder's modification
    // time, so even a temporary file that came and went leaves a trace in the comparison.
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // A size is defined for regular files, so folders are entered with 0.
        const auto size = entry.is_regular_file() ? entry.file_size() : 0;
        files[entry.path().string()] = {size, entry.last_write_time()};
    }
    return files;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator gives no particular order, so sorting is what makes two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override { player_ = std::make_unique<PlayerApplication>(synth_); }
    // The player was built on synth_, so it is destroyed here, while the synthesizer and the
    // temporary folder still exist.
    void TearDown() override { player_.reset(); }

    // A player with the SoundFont and the given songs in its playlist (the first one loaded).
    void ready_player(PlayerApplication& player, const std::string& soundfont, const std::vector<std::string>& songs) {
        ASSERT_TRUE(player.load_soundfont(soundfont)) << player.status_message;
        // Waits for the loads to end, so callers can go on with the first song current and its
        // notes in place.
        ASSERT_TRUE(testing::add_and_wait(player, songs)) << player.status_message;
        ASSERT_EQ(player.current_track_index, 0) << player.status_message;
    }

    // The per-file setting maps are keyed by the normalized path, not by the text in the playlist.
    // Tests go through this to reach the same entry as the player.
    std::string key(const fs::path& path) const { return normalized_track_path(path.string()); }

    // Declared first and so destroyed last, after the members that may work with files in it.
    mw::TempDir dir_;
    RecordingSynth synth_;
    std::unique_ptr<PlayerApplication> player_;
};

// ---------------------------------------------------------------------------------------------
// Saving

TEST_F(ConfigurationTest, SavedFileHasTheExactKeysOrderEscapesAndTrackOrder) {
    const fs::path song = dir_.path() / "Songs \xC3\xA9" / "\xF0\x9F\x8E\xB9 piano.mid";
    const fs::path gone = dir_.path() / "gone.mid";
    const fs::path soundfont = dir_.path() / "sf" / "TimGM6mb.sf2";
    write_song(song, three_track_song());
    write_song(gone, one_track_song(60));
    fs::create_directories(soundfont.parent_path());
    fs::copy_file(ARVOLIN_TEST_SF2, soundfont);
    ready_player(*player_, soundfont.string(), {song.string(), gone.string()});
    fs::remove(gone);  // saved with the indices of its stored maps only (none)

    PerFileTrackSettings& s = player_->track_settings;
    // The role is stored with a capital and expected as "melody" in the file, so the save writes
    // the normalized form.
    s.track_role_configs[key(song)][0] = "Melody";
    s.track_enabled_configs[key(song)][2] = false;
    s.track_hand_configs[key(song)][1] = "left";
    // Index 10 also shows the order of the keys. They are sorted as numbers (0, 1, 2, 10), while a
    // sort by text would put "10" before "2".
    s.track_color_configs[key(song)][10] = Rgb{1, 2, 3};  // an index beyond the file's tracks
    s.velocity_strength_configs[key(song)] = 125;
    s.gain_multiplier_configs[key(song)] = 2.5;
    // One step down takes the volume from 80 to 75, and the next line takes the speed from 1.0 to
    // 0.9.
    player_->adjust_volume(-1);
    player_->adjust_speed(-1);
    player_->staff_mode = "score";
    player_->show_staff_upcoming_preview = false;
    player_->show_advanced_score = true;
    player_->keyboard_vfx_preset = "flames";
    player_->staff_score_zoom = 1.25;

    const fs::path config = dir_.path() / "config.json";
    ASSERT_TRUE(save_configuration(*player_, config.string())) << player_->status_message;
    // The status shows the file name alone, without its folder.
    EXPECT_EQ(player_->status_message, "Configuration saved: config.json");
    EXPECT_EQ(player_->status_color, STATUS_COLOR);

    const std::string expected = R"({
  "format": "rodu_dizov_udidazid_ozededoziv",
  "version": 17,
  "soundfont": {
    "absolute": "@DIR@/sf/TimGM6mb.sf2",
    "relative": "sf/TimGM6mb.sf2"
  },
  "playlist": [
    {
      "file": {
        "absolute": "@DIR@/Songs \u00e9/\ud83c\udfb9 piano.mid",
        "relative": "Songs \u00e9/\ud83c\udfb9 piano.mid"
      },
      "tracks": {
        "0": {
          "role": "melody"
        },
        "1": {
          "preset": 40,
          "hand": "left"
        },
        "2": {
          "enabled": false
        },
        "10": {
          "color": [
            1,
            2,
            3
          ]
        }
      },
      "velocity_strength_percent": 125,
      "gain_multiplier": 2.5
    },
    {
      "file": {
        "absolute": "@DIR@/gone.mid",
        "relative": "gone.mid"
      },
      "tracks": {}
    }
  ],
  "current_track_index": 0,
  "current_track": {
    "absolute": "@DIR@/Songs \u00e9/\ud83c\udfb9 piano.mid",
    "relative": "Songs \u00e9/\ud83c\udfb9 piano.mid"
  },
  "settings": {
    "volume_percent": 75,
    "playback_speed": 0.9,
    "polyphony": 512,
    "staff_mode": "score",
    "staff_layout_mode": "compact",
    "show_hand_guidance": true,
    "show_keyboard_vfx": true,
    "keyboard_vfx_preset": "flames",
    "show_grand_staff": true,
    "show_staff_beat_grid": true,
    "show_staff_note_durations": true,
    "show_staff_upcoming_preview": false,
    "show_advanced_score": true,
    "staff_score_zoom": 1.25
  }
}
)";
    // The comparison is byte for byte, so the order of the keys, the indentation and the final
    // newline are part of the format that this test pins.
    EXPECT_EQ(read_text(config), replace_all(expected, "@DIR@", dir_.path().string()));
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"Songs \xC3\xA9", "config.json", "sf"}));
}

// The view settings are written in their fixed order and within their bounds; texts as they are.
TEST_F(ConfigurationTest, SavedViewSettingsStayWithinTheirBounds) {
    // `set` changes a new player, and `settings` is the exact text its settings must then give,
    // with an indentation of two.
    struct Case {
        const char* name;
        std::function<void(PlayerApplication&)> set;
        std::string settings;
    };
    const Case cases[] = {
        {"above every bound",
         [](PlayerApplication& p) {
             // The numbers are cut to their limits on saving: 150 to 100, 7.0 to 2.0, 70000 to
             // 65535 and 9.0 to 2.5. The unknown texts below go out as they are, since it is the
             // load that checks them.
             p.volume_percent = 150;
             p.playback_speed = 7.0;
             p.polyphony = 70000;
             p.staff_mode = "Score";
             p.staff_layout_mode = "sideways";
             p.show_hand_guidance = false;
             p.show_keyboard_vfx = false;
             p.keyboard_vfx_preset = "nonsense";
             p.show_grand_staff = false;
             p.show_staff_beat_grid = false;
             p.show_staff_note_durations = false;
             p.show_staff_upcoming_preview = false;
             p.show_advanced_score = true;
             p.staff_score_zoom = 9.0;
         },
         R"({
  "volume_percent": 100,
  "playback_speed": 2.0,
  "polyphony": 65535,
  "staff_mode": "Score",
  "staff_layout_mode": "sideways",
  "show_hand_guidance": false,
  "show_keyboard_vfx": false,
  "keyboard_vfx_preset": "nonsense",
  "show_grand_staff": false,
  "show_staff_beat_grid": false,
  "show_staff_note_durations": false,
  "show_staff_upcoming_preview": false,
  "show_advanced_score": true,
  "staff_score_zoom": 2.5
})"},
        {"below every bound",
         [](PlayerApplication& p) {
             // The lower limits: -5 becomes 0, 0.1 becomes 0.25 for the speed and 0.5 for the
             // zoom, and a polyphony of 0 becomes 1.
             p.volume_percent = -5;
             p.playback_speed = 0.1;
             p.polyphony = 0;
             p.staff_layout_mode = "expanded";
             p.keyboard_vfx_preset = "particles";
             p.staff_score_zoom = 0.1;
         },
         R"({
  "volume_percent": 0,
  "playback_speed": 0.25,
  "polyphony": 1,
  "staff_mode": "keyboard",
  "staff_layout_mode": "expanded",
  "show_hand_guidance": true,
  "show_keyboard_vfx": true,
  "keyboard_vfx_preset": "particles",
  "show_grand_staff": true,
  "show_staff_beat_grid": true,
  "show_staff_note_durations": true,
  "show_staff_upcoming_preview": true,
  "show_advanced_score": false,
  "staff_score_zoom": 0.5
})"},
        {"not numbers",
         [](PlayerApplication& p) {
             // NaN has no nearest limit, so both values fall back to their default of 1.0,
             // whatever the sign of the NaN.
             p.playback_speed = std::nan("");
             p.staff_score_zoom = -std::nan("");
             p.staff_mode = "";
         },
         R"({
  "volume_percent": 80,
  "playback_speed": 1.0,
  "polyphony": 512,
  "staff_mode": "",
  "staff_layout_mode": "compact",
  "show_hand_guidance": true,
  "show_keyboard_vfx": true,
  "keyboard_vfx_preset": "shock",
  "show_grand_staff": true,
  "show_staff_beat_grid": true,
  "show_staff_note_durations": true,
  "show_staff_upcoming_preview": true,
  "show_advanced_score": false,
  "staff_score_zoom": 1.0
})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new player for each case, so that a setting the case leaves alone appears with its
        // default and not with the value of the case before.
        PlayerApplication player(synth_);
        c.set(player);
        EXPECT_EQ(build_configuration(player, (dir_.path() / "c.json").string())["settings"].dump(2), c.settings);
    }
}

// Absent paths keep their two keys with null values, so a reader finds the same shape in each
// file. Index -1 stands for "no current entry".
TEST_F(ConfigurationTest, NoCurrentEntryAndNoSoundFontAreWrittenAsNulls) {
    const arvolin::OrderedJson config = build_configuration(*player_, (dir_.path() / "c.json").string());
    EXPECT_EQ(config["soundfont"].dump(), R"({"absolute":null,"relative":null})");
    EXPECT_EQ(config["current_track"].dump(), R"({"absolute":null,"relative":null})");
    EXPECT_EQ(config["current_track_index"], -1);
    EXPECT_EQ(config["playlist"].dump(), "[]");
}

// Pairs an absolute path with its form relative to the configuration's folder. None of these paths
// needs to exist, so the results rest on the text of the paths alone.
TEST(PortablePath, AbsoluteAndRelativeToTheConfigurationFolder) {
    EXPECT_EQ(make_portable_path(std::nullopt, "/a/b/c.json"), PortablePath{});
    EXPECT_EQ(make_portable_path(std::string(), "/a/b/c.json"), PortablePath{});
    EXPECT_EQ(make_portable_path(std::string("/a/b/x/song.mid"), "/a/b/c.json"),
              (PortablePath{"/a/b/x/song.mid", "x/song.mid"}));
    // A file outside the configuration's folder is reached by climbing: from /a/b to /a/sf/g.sf2
    // is "../sf/g.sf2".
    EXPECT_EQ(make_portable_path(std::string("/a/sf/g.sf2"), "/a/b/c.json"), (PortablePath{"/a/sf/g.sf2", "../sf/g.sf2"}));
    // Dot parts are folded before either form is made: "/a/b/./x/../song.mid" becomes
    // "/a/b/song.mid".
    EXPECT_EQ(make_portable_path(std::string("/a/b/./x/../song.mid"), "/a/b/c.json"),
              (PortablePath{"/a/b/song.mid", "song.mid"}));
}

// ---------------------------------------------------------------------------------------------
// Paths on load

TEST_F(ConfigurationTest, AMovedFolderLoadsThroughTheRelativePaths) {
    // The song, the SoundFont and the configuration all lie below A, so every saved relative path
    // stays valid when A moves as a whole.
    const fs::path a = dir_.path() / "A";
    write_song(a / "songs" / "x.mid", three_track_song());
    write_song(a / "y.mid", one_track_song(64));
    fs::create_directories(a / "sf");
    fs::copy_file(ARVOLIN_TEST_SF2, a / "sf" / "font.sf2");
    ready_player(*player_, (a / "sf" / "font.sf2").string(), {(a / "songs" / "x.mid").string(), (a / "y.mid").string()});
    // Making the second entry current tells a restored index from the default of 0.
    ASSERT_TRUE(testing::load_and_wait(*player_, 1, false));
    player_->track_settings.track_hand_configs[key(a / "songs" / "x.mid")][1] = "right";
    ASSERT_TRUE(save_configuration(*player_, (a / "config.json").string())) << player_->status_message;

    // A copy still resolves through the absolute paths, which exist.
    fs::copy(a, dir_.path() / "C", fs::copy_options::recursive);
    {
        // The scope ends this player before A is renamed. Its SoundFont comes from A and not from
        // C, since an absolute path that exists is preferred to the relative one.
        RecordingSynth synth;
        PlayerApplication copy(synth);
        ASSERT_TRUE(load_configuration(copy, (dir_.path() / "C" / "config.json").string())) << copy.status_message;
        EXPECT_EQ(copy.soundfont_filename, (a / "sf" / "font.sf2").string());
    }

    const fs::path b = dir_.path() / "B";
    // The rename makes every absolute path in the file stale. From here on, only the relative
    // paths, taken from the new folder of the configuration, can find the files.
    fs::rename(a, b);
    RecordingSynth synth;
    PlayerApplication moved(synth);
    ASSERT_TRUE(load_configuration(moved, (b / "config.json").string())) << moved.status_message;
    EXPECT_EQ(moved.soundfont_filename, (b / "sf" / "font.sf2").string());
    EXPECT_EQ(moved.midi_playlist,
              (std::vector<std::string>{(b / "songs" / "x.mid").string(), (b / "y.mid").string()}));
    EXPECT_EQ(moved.current_track_index, 1);
    EXPECT_EQ(moved.midi_filename, (b / "y.mid").string());
    EXPECT_TRUE(moved.files_ready());
    EXPECT_EQ(moved.playback_state, PlaybackState::stopped);
    // The hand was saved under the song's old path and is found under its new one, so the settings
    // are keyed by the path that was resolved, not by the one written.
    EXPECT_EQ(moved.track_settings.track_hand_configs[key(b / "songs" / "x.mid")][1], "right");
    EXPECT_EQ(moved.status_message,
              "Configuration loaded: 2 MIDI file(s), per-track instruments/colors/hands/states, gain/velocity "
              "settings, and 512-voice polyphony restored.");
}

// Takes either a plain text or an object with "absolute" and "relative". The absolute path is
// tried first, then the relative one from the configuration's folder, and only an existing file
// counts.
TEST_F(ConfigurationTest, SavedPathsResolveInOrderAndOnlyToFiles) {
    const std::string config = (dir_.path() / "c.json").string();
    write_song(dir_.path() / "here.mid", one_track_song(60));
    fs::create_directories(dir_.path() / "folder.mid");
    const std::string here = (dir_.path() / "here.mid").string();
    EXPECT_EQ(resolve_saved_path(json(here), config), here);  // older files: a plain text
    // Empty text, null and a number are not errors. They give no path, just like a file that is
    // not there.
    EXPECT_EQ(resolve_saved_path(json(""), config), std::nullopt);
    EXPECT_EQ(resolve_saved_path(json(nullptr), config), std::nullopt);
    EXPECT_EQ(resolve_saved_path(json(12), config), std::nullopt);
    EXPECT_EQ(resolve_saved_path(json{{"absolute", "/nowhere/x.mid"}, {"relative", "here.mid"}}, config), here);
    // An "absolute" of the wrong type is passed over and "relative" still gets its turn. The
    // result is normalized, without the "./".
    EXPECT_EQ(resolve_saved_path(json{{"absolute", 5}, {"relative", "./here.mid"}}, config), here);
    EXPECT_EQ(resolve_saved_path(json{{"absolute", nullptr}, {"relative", nullptr}}, config), std::nullopt);
    // The folder exists and even has a song's name, but it is not a file and so does not resolve.
    EXPECT_EQ(resolve_saved_path(json{{"absolute", (dir_.path() / "folder.mid").string()}}, config), std::nullopt);
    // The length of 10 covers "here.mid", a zero byte and an "x". If the text were cut at the zero
    // byte, it would name the existing here.mid, so this checks that the whole text counts.
    EXPECT_EQ(resolve_saved_path(json{{"relative", std::string("here.mid\0x", 10)}}, config), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Tolerance rules

class ConfigurationLoadTest : public ConfigurationTest {
protected:
    // The base SetUp makes the player. The two songs differ in their tracks and notes, so a test
    // can tell which one was loaded.
    void SetUp() override {
        ConfigurationTest::SetUp();
        one_ = (dir_.path() / "one.mid").string();
        two_ = (dir_.path() / "two.mid").string();
        write_song(one_, three_track_song());
        write_song(two_, one_track_song(67));
    }

    // A small valid configuration with both songs, the first one current and no view settings.
    // Tests change just the part they examine, so any other effect on the player comes from that
    // change.
    json base_config() const {
        return json{{"format", "rodu_dizov_udidazid_ozededoziv"},
                    {"version", 17},
                    {"soundfont", {{"absolute", ARVOLIN_TEST_SF2}, {"relative", nullptr}}},
                    {"playlist", json::array({json{{"file", {{"absolute", one_}, {"relative", "one.mid"}}}},
                                              json{{"file", {{"absolute", two_}, {"relative", "two.mid"}}}}})},
                    {"current_track_index", 0},
                    {"current_track", {{"absolute", one_}, {"relative", "one.mid"}}},
                    {"settings", json::object()}};
    }

    // The file is written into dir_, next to the songs, so a relative path such as "one.mid"
    // resolves from there.
    bool load_text(const std::string& text) {
        const fs::path path = dir_.path() / "load.json";
        write_text(path, text);
        return load_configuration(*player_, path.string());
    }
    bool load_json(const json& config) { return load_text(config.dump(2)); }

    std::string one_;
    std::string two_;
};

TEST_F(ConfigurationLoadTest, RefusedFilesChangeNothing) {
    struct Case {
        const char* name;
        std::string text;  // empty: the file does not exist
        std::string status;
    };
    const std::string missing_path = (dir_.path() / "load.json").string();
    const std::string not_config = "This JSON file is not a visualizer configuration.";
    // The columns in the messages count bytes from 1. The text {"format": and its space take 11
    // bytes, so the truncated file ends at column 12. The quote and "rodu" fill columns 12 to 16,
    // which puts the bad byte at 17.
    const std::vector<Case> cases = {
        {"missing file", "", "Could not load configuration: " + missing_path + ": No such file or directory"},
        {"invalid UTF-8", "{\"format\": \"rodu\xFF\"}",
         "Could not load configuration: parse error at line 1, column 17: syntax error while parsing value - "
         "invalid string: ill-formed UTF-8 byte"},
        {"invalid JSON", "{\"format\": ",
         "Could not load configuration: parse error at line 1, column 12: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
        {"number overflow", "{\"format\": 1e999}",
         "Could not load configuration: number overflow parsing '1e999'"},
        {"not an object", "[\"rodu_dizov_udidazid_ozededoziv\"]", not_config},
        {"a bare text", "\"rodu_dizov_udidazid_ozededoziv\"", not_config},
        {"wrong format", "{\"format\": \"rodu_dizov_udidazid_ozededozi\", \"playlist\": []}", not_config},
        {"format not a text", "{\"format\": 17}", not_config},
        {"no format", "{\"version\": 17}", not_config},
    };
    // The player gets a state that differs from a fresh one: two songs, the second one current,
    // and playback started. Any part that a refused load touched would show.
    ready_player(*player_, ARVOLIN_TEST_SF2, {one_, two_});
    ASSERT_TRUE(testing::load_and_wait(*player_, 1, false));
    ASSERT_TRUE(player_->start_from_beginning());
    const auto notes = player_->notes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the round before, so that the missing-file case really finds none.
        fs::remove(dir_.path() / "load.json");
        const bool loaded = c.text.empty() ? load_configuration(*player_, missing_path) : load_text(c.text);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(player_->status_message, c.status);
        EXPECT_EQ(player_->status_color, ERROR_COLOR);
        EXPECT_EQ(player_->midi_playlist, (std::vector<std::string>{one_, two_}));
        EXPECT_EQ(player_->current_track_index, 1);
        EXPECT_EQ(player_->notes, notes);
        // Playback is still in its lead-in, so a refused load does not even stop the song.
        EXPECT_EQ(player_->playback_state, PlaybackState::preroll);
    }
}

// The SoundFont is looked up before the playlist is taken over. The file names an empty playlist,
// yet the old one stays, while the current song is unloaded and the old SoundFont remains.
TEST_F(ConfigurationLoadTest, AMissingSoundFontDropsTheSongButKeepsThePlaylist) {
    ready_player(*player_, ARVOLIN_TEST_SF2, {one_, two_});
    json config = base_config();
    config["soundfont"] = {{"absolute", "/nowhere/font.sf2"}, {"relative", "font.sf2"}};
    config["playlist"] = json::array();
    EXPECT_FALSE(load_json(config));
    EXPECT_EQ(player_->status_message, "Configuration SF2 file could not be found.");
    EXPECT_EQ(player_->status_color, ERROR_COLOR);
    EXPECT_FALSE(player_->midi_filename);
    EXPECT_EQ(player_->current_track_index, -1);
    EXPECT_TRUE(player_->notes->empty());
    EXPECT_DOUBLE_EQ(player_->song_length, 0.0);
    EXPECT_EQ(player_->midi_playlist, (std::vector<std::string>{one_, two_}));
    EXPECT_EQ(player_->soundfont_filename, ARVOLIN_TEST_SF2);
    // An entry can be chosen again as usual.
    EXPECT_TRUE(testing::load_and_wait(*player_, 0, false));
}

// Four of the six entries give no file: one with two dead paths, one with a null file, a bare
// number and a record without "file". The other two show that a null relative path and a plain
// text are both accepted.
TEST_F(ConfigurationLoadTest, MissingMidiFilesAreCountedAndSkipped) {
    json config = base_config();
    config["playlist"] = json::array({json{{"file", {{"absolute", "/nowhere/a.mid"}, {"relative", "a.mid"}}}},
                                      json{{"file", {{"absolute", two_}, {"relative", nullptr}}}},
                                      json{{"file", nullptr}}, json(42), json{{"tracks", {}}},
                                      json{{"file", one_}}});
    config["current_track"] = {{"absolute", one_}, {"relative", nullptr}};
    ASSERT_TRUE(load_json(config));
    EXPECT_EQ(player_->status_message, "Configuration loaded with 2 MIDI file(s); 4 missing file(s) were skipped.");
    // Skipped files make the load a warning and not a failure, since the rest of the configuration
    // is in force.
    EXPECT_EQ(player_->status_color, WARNING_COLOR);
    EXPECT_EQ(player_->midi_playlist, (std::vector<std::string>{two_, one_}));
    // Positions are counted in the playlist that remains after the skips, where one_ comes second.
    // The saved index 0 would have picked two_.
    EXPECT_EQ(player_->current_track_index, 1);  // "current_track" wins over the index
    EXPECT_EQ(player_->midi_filename, one_);
}

// The file named in "current_track" is preferred. If it is null or cannot be found, the index
// decides, cut to the playlist: -1 gives entry 0, and 99 gives entry 1 of two. An index that is
// not a number counts as 0.
TEST_F(ConfigurationLoadTest, TheCurrentEntryLoadsStoppedWithoutPlaying) {
    struct Case {
        const char* name;
        json index;
        json current;
        long long expected;
    };
    const json none = {{"absolute", nullptr}, {"relative", nullptr}};
    // The last case, 1e300, is far beyond any integer type, so it must be limited before it is
    // converted. It ends at the last entry like 99.
    const std::vector<Case> cases = {
        {"no current entry", json(-1), none, 0},
        {"index only", json(1), none, 1},
        {"index beyond the playlist", json(99), none, 1},
        {"index not a number", json("one"), none, 0},
        {"current file wins", json(0), json{{"absolute", two_}}, 1},
        {"current file missing", json(1), json{{"absolute", "/nowhere.mid"}}, 1},
        {"huge index", json(1e300), none, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2));
        ASSERT_TRUE(testing::add_and_wait(*player_, {one_}));
        // Playback runs before each load, so the stopped state checked below is the work of the
        // load.
        ASSERT_TRUE(player_->start_from_beginning());
        json config = base_config();
        config["current_track_index"] = c.index;
        config["current_track"] = c.current;
        ASSERT_TRUE(load_json(config)) << player_->status_message;
        EXPECT_EQ(player_->current_track_index, c.expected);
        EXPECT_EQ(player_->midi_filename, player_->midi_playlist[static_cast<std::size_t>(c.expected)]);
        EXPECT_EQ(player_->playback_state, PlaybackState::stopped);
        EXPECT_TRUE(player_->files_ready());
    }
    // Without the key: entry 0.
    json config = base_config();
    config.erase("current_track_index");
    config.erase("current_track");
    ASSERT_TRUE(load_json(config));
    EXPECT_EQ(player_->current_track_index, 0);
}

// A playlist that is not a list counts as an empty one. It gives no warning about skipped files,
// and the settings kept for the old songs go as well.
TEST_F(ConfigurationLoadTest, AnEmptyPlaylistClearsThePlayer) {
    ready_player(*player_, ARVOLIN_TEST_SF2, {one_, two_});
    for (const json& playlist : {json::array(), json("not a list"), json::object()}) {
        json config = base_config();
        config["playlist"] = playlist;
        ASSERT_TRUE(load_json(config));
        EXPECT_TRUE(player_->midi_playlist.empty());
        EXPECT_EQ(player_->current_track_index, -1);
        EXPECT_TRUE(player_->track_settings.velocity_strength_configs.empty());
        EXPECT_EQ(player_->status_message,
                  "Configuration loaded: 0 MIDI file(s), per-track instruments/colors/hands/states, gain/velocity "
                  "settings, and 512-voice polyphony restored.");
        EXPECT_EQ(player_->status_color, STATUS_COLOR);
    }
}

// Texts are compared without regard to case or outer spaces: "off", "no", "0" and "false" in these
// cases mean off, and other texts, even an empty one, mean on. Values that are not texts go by
// their truth, so null, 0 and empty containers are off.
TEST_F(ConfigurationLoadTest, EnabledValuesAreReadAsTheyAreMeant) {
    const std::vector<std::pair<json, bool>> cases = {
        {json("Off"), false}, {json("yes"), true},   {json(" NO "), false}, {json("0"), false},
        {json("FALSE"), false}, {json("on"), true},  {json(""), true},      {json(false), false},
        {json(true), true},   {json(0), false},      {json(2), true},       {json(nullptr), false},
        {json::array(), false}, {json::array({0}), true}, {json::object(), false},
    };
    json config = base_config();
    json tracks = json::object();
    // Each case becomes a track index of its own, so one load tests them all. The song has three
    // tracks, and the higher indices are kept as well.
    for (std::size_t i = 0; i < cases.size(); ++i) tracks[std::to_string(i)] = {{"enabled", cases[i].first}};
    tracks["20"] = json::object();  // a missing key means on
    config["playlist"][0]["tracks"] = tracks;
    // With the second song current, the first one is not loaded, and its maps hold just what was
    // read from the file.
    config["current_track_index"] = 1;
    config["current_track"] = nullptr;
    ASSERT_TRUE(load_json(config)) << player_->status_message;
    const TrackEnabledMap& enabled = player_->track_settings.track_enabled_configs[key(one_)];
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(track_is_enabled(enabled, static_cast<int>(i)), cases[i].second) << cases[i].first.dump();
    }
    EXPECT_TRUE(enabled.at(20));
}

// Keys that are no usable index ("x", "1.5" and one with twenty digits) drop their record. A
// record that is null or a text keeps its index and gets the defaults, and index 7 stays although
// the song has three tracks.
TEST_F(ConfigurationLoadTest, TrackRecordsAreNormalizedAndOddIndicesKept) {
    json config = base_config();
    config["playlist"][0]["tracks"] = {
        {"0", {{"role", "Melody"}, {"bank", 0}, {"preset", 40}, {"color", "#102030"}, {"hand", "LEFT"}}},
        {"1", nullptr},
        {"2", "not a record"},
        {"7", {{"role", "chord"}, {"color", {300, -5, "7"}}, {"hand", "sideways"}, {"bank", "x"}, {"preset", 1e300}}},
        {"x", {{"role", "melody"}}},
        {"1.5", {{"role", "melody"}}},
        {"99999999999999999999", {{"role", "melody"}}},
    };
    // The strength is cut to its upper limit of 800, and the gain is accepted as a text that holds
    // a number.
    config["playlist"][0]["velocity_strength_percent"] = 10000;
    config["playlist"][0]["gain_multiplier"] = "3.5";
    config["current_track_index"] = 1;
    config["current_track"] = nullptr;
    ASSERT_TRUE(load_json(config)) << player_->status_message;
    const std::string k = key(one_);
    PerFileTrackSettings& s = player_->track_settings;
    // Tracks 1 and 2 have no entry here but do have "auto" in the hand map below: a role that is
    // not set is left out, while a hand is filled in. The unknown hand "sideways" also becomes
    // "auto".
    EXPECT_EQ(s.track_role_configs.at(k), (TrackRoleMap{{0, "melody"}, {7, "chord"}}));
    EXPECT_EQ(s.track_hand_configs.at(k), (TrackHandMap{{0, "left"}, {1, "auto"}, {2, "auto"}, {7, "auto"}}));
    // The text "#102030" is read as hex pairs: 16, 32, 48. In the list, 300 is cut to 255, -5 is
    // raised to 0 and the text "7" counts as 7.
    EXPECT_EQ(s.track_color_configs.at(k),
              (TrackColorMap{{0, Rgb{16, 32, 48}}, {1, default_track_color(1)}, {2, default_track_color(2)},
                             {7, Rgb{255, 0, 7}}}));
    EXPECT_EQ(s.track_enabled_configs.at(k), (TrackEnabledMap{{0, true}, {1, true}, {2, true}, {7, true}}));
    // The preset's name stays empty, because the file holds just bank and program. The name is
    // filled in when the song itself is loaded.
    EXPECT_EQ(s.track_preset_configs.at(k).at(0), (SoundFontPreset{0, 40, {}}));
    EXPECT_EQ(s.track_preset_configs.at(k).at(1), (SoundFontPreset{0, 0, {}}));
    EXPECT_EQ(s.track_preset_configs.at(k).at(7).bank, 0);
    // The value 1e300 is cut to a limit that fits an integer, and the bank "x", which is not a
    // number, becomes 0.
    EXPECT_EQ(s.track_preset_configs.at(k).at(7).preset, 1'000'000'000);
    EXPECT_EQ(s.velocity_strength_configs.at(k), 800);
    EXPECT_DOUBLE_EQ(s.gain_multiplier_configs.at(k), 3.5);
    // The second file had no track settings: only its levels are stored.
    EXPECT_TRUE(s.track_role_configs[key(two_)].empty());
    EXPECT_EQ(s.velocity_strength_configs.at(key(two_)), 100);
    EXPECT_DOUBLE_EQ(s.gain_multiplier_configs.at(key(two_)), 1.0);

    // Loading the file resolves the presets against the SoundFont; index 7 applies to no track.
    ASSERT_TRUE(testing::load_and_wait(*player_, 0, false));
    EXPECT_EQ(player_->track_settings.track_preset_configs.at(k).at(0).preset, 40);
    EXPECT_FALSE(player_->track_settings.track_preset_configs.at(k).at(0).name.empty());
    EXPECT_EQ(player_->track_settings.track_role_configs.at(k).at(7), "chord");
}

// In this form the song is a plain path, roles and flags are separate maps by track index, and
// instruments belong to the melody and chord layers. A role of "auto" is not stored, and the key
// "z" is skipped.
TEST_F(ConfigurationLoadTest, TheOlderFormGivesRolesFlagsAndLayerPresets) {
    json config = base_config();
    config["playlist"][0] = {{"file", one_},
                             {"tracks", json::object()},
                             {"track_roles", {{"0", "Melody"}, {"1", "auto"}, {"2", "Chord"}, {"z", "melody"}}},
                             {"track_enabled", {{"2", "Off"}, {"1", "yes"}}},
                             {"melody", {{"bank", 0}, {"preset", 40}}},
                             {"chord", {{"bank", 0}}}};  // lacks "preset": no chord layer
    // The SoundFont may be a plain path as well, as in the resolve test above.
    config["soundfont"] = ARVOLIN_TEST_SF2;
    ASSERT_TRUE(load_json(config)) << player_->status_message;
    const std::string k = key(one_);
    const PerFileTrackSettings& s = player_->track_settings;
    EXPECT_EQ(s.track_role_configs.at(k), (TrackRoleMap{{0, "melody"}, {2, "chord"}}));
    EXPECT_FALSE(track_is_enabled(s.track_enabled_configs.at(k), 2));
    EXPECT_TRUE(track_is_enabled(s.track_enabled_configs.at(k), 1));
    ASSERT_TRUE(s.legacy_layer_configs.count(k));
    EXPECT_EQ(s.legacy_layer_configs.at(k).melody, (SoundFontPreset{0, 40, {}}));
    // A layer needs both "bank" and "preset". With only a bank, the chord layer stays unset and is
    // not filled with program 0.
    EXPECT_FALSE(s.legacy_layer_configs.at(k).chord);
    // The file is current: track 0 got the melody layer's instrument from the SoundFont.
    ASSERT_EQ(player_->midi_filename, one_);
    const SoundFontPreset& preset = s.track_preset_configs.at(k).at(0);
    EXPECT_EQ(preset.bank, 0);
    EXPECT_EQ(preset.preset, 40);
    EXPECT_FALSE(preset.name.empty());
}

TEST_F(ConfigurationLoadTest, ViewSettingsAreReadWithTheirDefaultsAndBounds) {
    // The player starts with values that are not the defaults. This shows that a file without
    // "settings" resets them and does not leave the old ones standing.
    player_->staff_mode = "score";
    player_->show_hand_guidance = false;
    player_->staff_score_zoom = 2.0;
    player_->volume_percent = 10;
    // Key effects still on show belong to the song before, so a load must clear them together with
    // the time of the last impact.
    player_->keyboard_impacts.set(1, KeyboardImpact{});
    player_->previous_impact_time = 3.0;
    json config = base_config();
    config.erase("settings");
    ASSERT_TRUE(load_json(config));
    EXPECT_EQ(player_->volume_percent, 80);
    EXPECT_DOUBLE_EQ(player_->playback_speed, 1.0);
    EXPECT_EQ(player_->polyphony, 512);
    EXPECT_EQ(player_->staff_mode, "keyboard");
    EXPECT_TRUE(player_->show_hand_guidance);
    EXPECT_FALSE(player_->show_advanced_score);
    EXPECT_DOUBLE_EQ(player_->staff_score_zoom, 1.0);
    EXPECT_TRUE(player_->keyboard_impacts.empty());
    EXPECT_FALSE(player_->previous_impact_time);

    // The rules differ by setting: 55.9 and 300.7 lose their fraction, "SCORE" is accepted in any
    // case, " expanded" fails because of its space, and "Flames" fails because effect names must
    // match exactly.
    config["settings"] = {{"volume_percent", 55.9},      {"playback_speed", 5},
                          {"polyphony", 300.7},          {"staff_mode", "SCORE"},
                          {"staff_layout_mode", " expanded"}, {"show_hand_guidance", 0},
                          {"show_keyboard_vfx", "no"},   {"keyboard_vfx_preset", "Flames"},
                          {"show_grand_staff", ""},      {"show_staff_beat_grid", json::array()},
                          {"show_staff_note_durations", nullptr}, {"show_staff_upcoming_preview", {{"a", 1}}},
                          {"show_advanced_score", 1},    {"staff_score_zoom", 9}};
    ASSERT_TRUE(load_json(config));
    EXPECT_EQ(player_->volume_percent, 55);
    EXPECT_DOUBLE_EQ(player_->playback_speed, 2.0);
    // The speed has to reach the clock too, not just the player's field, or playback would go on
    // at the old pace.
    EXPECT_DOUBLE_EQ(player_->playback_clock().get_speed(), 2.0);
    EXPECT_EQ(player_->polyphony, 300);
    EXPECT_EQ(player_->status_message,
              "Configuration loaded: 2 MIDI file(s), per-track instruments/colors/hands/states, gain/velocity "
              "settings, and 300-voice polyphony restored.");
    EXPECT_EQ(player_->staff_mode, "score");
    EXPECT_EQ(player_->staff_layout_mode, "compact");
    EXPECT_FALSE(player_->show_hand_guidance);
    EXPECT_TRUE(player_->show_keyboard_vfx);  // a non-empty text is true
    EXPECT_EQ(player_->keyboard_vfx_preset, "shock");
    EXPECT_FALSE(player_->show_grand_staff);
    EXPECT_FALSE(player_->show_staff_beat_grid);
    EXPECT_FALSE(player_->show_staff_note_durations);
    EXPECT_TRUE(player_->show_staff_upcoming_preview);
    EXPECT_TRUE(player_->show_advanced_score);
    EXPECT_DOUBLE_EQ(player_->staff_score_zoom, 2.5);

    // These are texts that parse as numbers without being finite. NaN and infinity give the
    // defaults here, but "-1e999" for the zoom is read as minus infinity and cut to the lower
    // limit of 0.5.
    config["settings"] = {{"volume_percent", "NaN"}, {"playback_speed", "nan"}, {"polyphony", "inf"},
                          {"staff_score_zoom", "-1e999"}, {"keyboard_vfx_preset", 3}, {"staff_mode", 1}};
    ASSERT_TRUE(load_json(config));
    EXPECT_EQ(player_->volume_percent, 80);
    EXPECT_DOUBLE_EQ(player_->playback_speed, 1.0);
    EXPECT_EQ(player_->polyphony, 512);
    EXPECT_DOUBLE_EQ(player_->staff_score_zoom, 0.5);
    EXPECT_EQ(player_->keyboard_vfx_preset, "shock");
    EXPECT_EQ(player_->staff_mode, "keyboard");
}

// Each view setting read alone, from every kind of value a hand-edited file may hold.
TEST_F(ConfigurationLoadTest, EachViewSettingIsReadByItsOwnRule) {
    // One reader per key, each returning JSON, so that numbers, flags and texts can go through the
    // same comparison.
    const std::map<std::string, std::function<json(const PlayerApplication&)>> read = {
        {"volume_percent", [](const PlayerApplication& p) { return json(p.volume_percent); }},
        {"playback_speed", [](const PlayerApplication& p) { return json(p.playback_speed); }},
        {"polyphony", [](const PlayerApplication& p) { return json(p.polyphony); }},
        {"staff_mode", [](const PlayerApplication& p) { return json(p.staff_mode); }},
        {"staff_layout_mode", [](const PlayerApplication& p) { return json(p.staff_layout_mode); }},
        {"show_hand_guidance", [](const PlayerApplication& p) { return json(p.show_hand_guidance); }},
        {"show_keyboard_vfx", [](const PlayerApplication& p) { return json(p.show_keyboard_vfx); }},
        {"keyboard_vfx_preset", [](const PlayerApplication& p) { return json(p.keyboard_vfx_preset); }},
        {"show_grand_staff", [](const PlayerApplication& p) { return json(p.show_grand_staff); }},
        {"show_staff_beat_grid", [](const PlayerApplication& p) { return json(p.show_staff_beat_grid); }},
        {"show_staff_note_durations", [](const PlayerApplication& p) { return json(p.show_staff_note_durations); }},
        {"show_staff_upcoming_preview",
         [](const PlayerApplication& p) { return json(p.show_staff_upcoming_preview); }},
        {"show_advanced_score", [](const PlayerApplication& p) { return json(p.show_advanced_score); }},
        {"staff_score_zoom", [](const PlayerApplication& p) { return json(p.staff_score_zoom); }},
    };
    // What the player must hold for a key that is absent or unreadable. It also serves as the
    // expected state of all the settings that a case does not name.
    const json defaults = {{"volume_percent", 80},
                           {"playback_speed", 1.0},
                           {"polyphony", 512},
                           {"staff_mode", "keyboard"},
                           {"staff_layout_mode", "compact"},
                           {"show_hand_guidance", true},
                           {"show_keyboard_vfx", true},
                           {"keyboard_vfx_preset", "shock"},
                           {"show_grand_staff", true},
                           {"show_staff_beat_grid", true},
                           {"show_staff_note_durations", true},
                           {"show_staff_upcoming_preview", true},
                           {"show_advanced_score", false},
                           {"staff_score_zoom", 1.0}};
    // A settings value that is no object gives every default.
    for (const json& settings : {json("text"), json::array({1}), json(nullptr)}) {
        json config = base_config();
        config["settings"] = settings;
        ASSERT_TRUE(load_json(config)) << player_->status_message;
        for (const auto& [key, value] : defaults.items()) EXPECT_EQ(read.at(key)(*player_), value) << key;
    }

    struct Case {
        const char* key;
        json value;  // as written in the file
        json read;   // as the player holds it afterwards
    };
    const std::vector<std::string> flags = {"show_hand_guidance",        "show_keyboard_vfx",
                                            "show_grand_staff",          "show_staff_beat_grid",
                                            "show_staff_note_durations", "show_staff_upcoming_preview",
                                            "show_advanced_score"};
    // The whole-number settings treat infinity as unreadable ("1e999" gives a volume of 80), while
    // speed and zoom cut it to a limit ("-1e999" gives a speed of 0.25). A leading form feed is
    // skipped for volume and speed but not for the zoom, where "\f2" gives 1.0. Booleans do not
    // count as numbers.
    std::vector<Case> cases = {
        {"volume_percent", 55.9, 55},
        {"volume_percent", -55.9, 0},
        {"volume_percent", 101, 100},
        {"volume_percent", " +42 ", 42},
        {"volume_percent", "\f7\v", 7},
        {"volume_percent", "1e999", 80},  // not finite
        {"volume_percent", "-1e999", 80},
        {"volume_percent", "4x", 80},
        {"volume_percent", true, 80},
        {"volume_percent", nullptr, 80},
        {"volume_percent", json::array({50}), 80},
        {"playback_speed", 5, 2.0},
        {"playback_speed", 0.5, 0.5},
        {"playback_speed", " 1.5 ", 1.5},
        {"playback_speed", "\f1.25", 1.25},
        {"playback_speed", "nan", 1.0},
        {"playback_speed", "-1e999", 0.25},
        {"playback_speed", false, 1.0},
        {"playback_speed", json::object(), 1.0},
        {"polyphony", 300.7, 300},
        {"polyphony", 0, 1},
        {"polyphony", 70000, 65535},
        {"polyphony", "inf", 512},
        {"polyphony", "abc", 512},
        {"polyphony", nullptr, 512},
        {"staff_mode", "SCORE", "score"},
        {"staff_mode", "Keyboard", "keyboard"},
        {"staff_mode", "score ", "keyboard"},
        {"staff_mode", 1, "keyboard"},
        {"staff_layout_mode", "EXPANDED", "expanded"},
        {"staff_layout_mode", " expanded", "compact"},
        {"staff_layout_mode", nullptr, "compact"},
        {"keyboard_vfx_preset", "blobs", "blobs"},
        {"keyboard_vfx_preset", "particles", "particles"},
        {"keyboard_vfx_preset", "Flames", "shock"},
        {"keyboard_vfx_preset", " blobs", "shock"},
        {"keyboard_vfx_preset", 3, "shock"},
        {"keyboard_vfx_preset", nullptr, "shock"},
        {"staff_score_zoom", 9, 2.5},
        {"staff_score_zoom", 0.1, 0.5},
        {"staff_score_zoom", 1.75, 1.75},
        {"staff_score_zoom", " +2 ", 2.0},
        {"staff_score_zoom", "1.5x", 1.0},
        {"staff_score_zoom", "\f2", 1.0},
        {"staff_score_zoom", "-1e999", 0.5},
        {"staff_score_zoom", "1e999", 2.5},
        {"staff_score_zoom", "", 1.0},
        {"staff_score_zoom", true, 1.0},
        {"staff_score_zoom", nullptr, 1.0},
    };
    // Truth values: false, null, 0, and empty text, list or object are false; all else is true.
    for (const std::string& flag : flags) {
        // The text "no" is true and the empty text false, the reverse of the rule for a track's
        // "enabled". The two readers must not be merged.
        for (const auto& [value, truth] : std::vector<std::pair<json, bool>>{
                 {true, true}, {false, false}, {nullptr, false}, {0, false}, {2.5, true}, {"", false},
                 {"no", true}, {json::array(), false}, {json::array({0}), true}, {json::object(), false},
                 {json{{"a", 1}}, true}}) {
            // The case keeps a bare pointer into the string in `flags`, so that vector must
            // outlive the cases and stay unchanged.
            cases.push_back({flag.c_str(), value, truth});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        json config = base_config();
        // One key alone in the settings. The loop below then proves that it changed nothing else
        // and that no value of the case before is left in the player.
        config["settings"] = {{c.key, c.value}};
        ASSERT_TRUE(load_json(config)) << player_->status_message;
        EXPECT_EQ(read.at(c.key)(*player_), c.read);
        for (const auto& [key, value] : defaults.items()) {
            if (key != c.key) {
                EXPECT_EQ(read.at(key)(*player_), value) << key;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile files

// Every value of the document with its JSON pointer (the root excluded).
void collect_pointers(const json& value, const std::string& at, std::vector<std::string>& out) {
    // A container is listed before its children, so whole lists and records are mutated as well as
    // single values.
    if (!at.empty()) out.push_back(at);
    if (value.is_object()) {
        // The key goes into the pointer as it is. A key with "/" or "~" would need escaping, but
        // the saved file has just plain words and track numbers.
        for (const auto& [k, v] : value.items()) collect_pointers(v, at + "/" + k, out);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) collect_pointers(value[i], at + "/" + std::to_string(i), out);
    }
}

TEST_F(ConfigurationTest, TypeMutatedFilesNeverCrashOrWrite) {
    // The songs, the SoundFont and the good configuration lie in a folder of their own. The
    // hostile file and the saves go elsewhere, so any change inside this folder must come from a
    // load.
    const fs::path data = dir_.path() / "data";
    write_song(data / "one.mid", three_track_song());
    write_song(data / "two.mid", one_track_song(62));
    fs::create_directories(data / "sf");
    fs::copy_file(ARVOLIN_TEST_SF2, data / "sf" / "font.sf2");
    ready_player(*player_, (data / "sf" / "font.sf2").string(), {(data / "one.mid").string(), (data / "two.mid").string()});
    // Besides giving a role to mutate, this puts the text "role":"melody" into the file, which the
    // splicing step further down searches for.
    player_->track_settings.track_role_configs[key(data / "one.mid")][0] = "melody";
    const fs::path good_path = data / "good.json";
    ASSERT_TRUE(save_configuration(*player_, good_path.string()));
    // Parsing into the plain json type sorts the keys and allows changes by pointer. The mutations
    // therefore do not depend on the saved order.
    json good = json::parse(read_text(good_path));
    // Every key a record and an entry may hold, as older versions wrote them all: each is mutated.
    for (json& item : good["playlist"]) {
        for (auto& [index, record] : item["tracks"].items()) {
            const Rgb color = default_track_color(std::stoi(index));
            const json full = {{"enabled", true}, {"role", "auto"},  {"bank", 0},
                               {"preset", 0},     {"hand", "auto"}, {"color", {color.r, color.g, color.b}}};
            for (const auto& [name, value] : full.items()) {
                // Values the save wrote stay as they are. Only missing ones are added, so that the
                // mutations can reach every key.
                if (!record.contains(name)) record[name] = value;
            }
        }
        if (!item.contains("velocity_strength_percent")) item["velocity_strength_percent"] = 100;
        if (!item.contains("gain_multiplier")) item["gain_multiplier"] = 1.0;
    }

    // Nested lists: a shallow one the mutations copy around, and a very deep one spliced into the
    // text only (the loader must read it without copying, which would recurse).
    auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
    // A depth of 200 is small enough for the copies made with each mutation, while the second one
    // exists just as text and is never parsed here.
    const std::string deep = nested(200);
    const std::string abyss = nested(200000);
    // There are 21 values: each JSON type, numbers at the limits of their types, texts that look
    // like numbers, a very long text and a deeply nested list.
    const std::vector<json> replacements = {
        json(nullptr), json(true), json(false), json(0), json(-1), json(1e308), json(-1e308),
        json(std::numeric_limits<std::uint64_t>::max()), json(std::numeric_limits<std::int64_t>::min()),
        json("NaN"), json("inf"), json("-1e999"), json(""), json("  7 "), json(std::string(100000, 'x')),
        json::array(), json::object(), json::array({1, 2, 3}), json{{"0", json::object()}}, json(1.5),
        json::parse(deep),
    };
    const std::size_t kinds = replacements.size() + 1;  // the last kind drops the key
    std::vector<std::string> pointers;
    collect_pointers(good, "", pointers);
    ASSERT_GT(pointers.size(), 40u);

    std::vector<std::string> files;
    for (std::size_t p = 0; p < pointers.size(); ++p) {
        for (std::size_t j = 0; j < 3; ++j) {
            // Walks through the 22 kinds, three per value: the first value gets kinds 0, 1 and 2,
            // the eighth gets 21, 0 and 1. After eight values each kind has been used, without the
            // cost of trying every kind on every value.
            const std::size_t kind = (p * 3 + j) % kinds;
            json mutated = good;
            const json::json_pointer pointer(pointers[p]);
            if (kind == replacements.size()) {
                // Dropping needs the parent, because the way to erase depends on it: by key in an
                // object, by position in a list such as the three parts of a color.
                json& parent = mutated[pointer.parent_pointer()];
                if (parent.is_object()) {
                    parent.erase(pointer.back());
                } else {
                    parent.erase(static_cast<json::size_type>(std::stoul(pointer.back())));
                }
            } else {
                mutated[pointer] = replacements[kind];
            }
            files.push_back(mutated.dump());
        }
    }
    // Track index keys of every shape, the whole document replaced, truncated and broken bytes.
    for (const char* index : {"abc", "-3", "1e3", "99999999999999999999", " 2 ", ""}) {
        json mutated = good;
        json& tracks = mutated["playlist"][0]["tracks"];
        // Moves the record of track 0 to an odd key: a word, a negative number, an exponent, a
        // number too big for an integer, one with spaces and an empty text.
        tracks[index] = tracks["0"];
        tracks.erase("0");
        files.push_back(mutated.dump());
    }
    for (const json& root : replacements) files.push_back(root.dump());
    const std::string text = good.dump();
    // Half of the text ends inside the document, so the parser runs out of input.
    files.push_back(text.substr(0, text.size() / 2));
    // Puts a byte that is not valid UTF-8 into the song's name, both in the paths and wherever
    // else the name occurs.
    files.push_back(replace_all(text, "one.mid", "one\xFF.mid"));
    // Gives each path object the key "absolute" twice, first with a number and then with the real
    // path.
    files.push_back(replace_all(text, "\"absolute\"", "\"absolute\":1,\"absolute\""));
    for (const char* value : {"\"hand\":\"auto\"", "\"color\":[", "\"role\":\"melody\"", "\"enabled\":true",
                              "\"volume_percent\":80", "\"staff_mode\":\"keyboard\"", "\"gain_multiplier\":1.0"}) {
        std::string spliced = text;
        const std::size_t at = spliced.find(value);
        // Guards the test itself. If the saved format changed and a snippet were no longer found,
        // the splice would silently test nothing.
        ASSERT_NE(at, std::string::npos) << value;
        // Keeps the key with its colon, so "hand":"auto" turns into "hand": followed by the nested
        // list.
        const std::string name = std::string(value).substr(0, std::string(value).find(':') + 1);
        const std::size_t end = spliced.find_first_of(",}", at);
        // Most values end at the next comma or brace. A color contains commas itself, so its
        // snippet ends in "[" and the replaced part reaches to the closing bracket.
        spliced.replace(at, (std::string(value).back() == '[' ? spliced.find(']', at) + 1 : end) - at, name + abyss);
        files.push_back(spliced);
    }
    ASSERT_GE(files.size(), 50u);

    const fs::path hostile = dir_.path() / "hostile.json";
    const fs::path out = dir_.path() / "out";
    fs::create_directories(out);
    const auto before = snapshot(data);
    int loaded = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Shows only the start of the text, because the spliced files have some 400,000
        // characters.
        SCOPED_TRACE("mutation " + std::to_string(i) + ": " + files[i].substr(0, 300));
        write_text(hostile, files[i]);
        // One player takes all the files in turn, so what a load leaves behind is the starting
        // point of the next. The checks below must hold after accepted and refused files alike.
        const bool ok = load_configuration(*player_, hostile.string());
        // The result and the message must agree: true goes with a status that starts with
        // "Configuration loaded", be it clean or with skipped files.
        EXPECT_EQ(ok, player_->status_message.rfind("Configuration loaded", 0) == 0) << player_->status_message;
        EXPECT_GE(player_->volume_percent, 0);
        EXPECT_LE(player_->volume_percent, 100);
        EXPECT_GE(player_->playback_speed, MIN_SPEED);
        EXPECT_LE(player_->playback_speed, MAX_SPEED);
        EXPECT_GE(player_->polyphony, 1);
        EXPECT_LE(player_->polyphony, 65535);
        EXPECT_GE(player_->staff_score_zoom, 0.5);
        EXPECT_LE(player_->staff_score_zoom, 2.5);
        EXPECT_TRUE(player_->staff_mode == "keyboard" || player_->staff_mode == "score");
        EXPECT_TRUE(player_->staff_layout_mode == "compact" || player_->staff_layout_mode == "expanded");
        EXPECT_NE(std::find(KEYBOARD_VFX_PRESETS.begin(), KEYBOARD_VFX_PRESETS.end(), player_->keyboard_vfx_preset),
                  KEYBOARD_VFX_PRESETS.end());
        EXPECT_EQ(player_->playback_state, PlaybackState::stopped);
        for (const auto& [file, strength] : player_->track_settings.velocity_strength_configs) {
            EXPECT_GE(strength, 50);
            EXPECT_LE(strength, 800);
        }
        // An index of -1 means that no song is current. Otherwise it must point into the playlist,
        // and the loaded file must be the entry it names.
        if (player_->current_track_index >= 0) {
            ASSERT_LT(player_->current_track_index, static_cast<long long>(player_->midi_playlist.size()));
            EXPECT_EQ(player_->midi_filename, player_->midi_playlist[static_cast<std::size_t>(player_->current_track_index)]);
        }
        if (ok) {
            ++loaded;
            // What a hostile file leaves behind still saves and loads again.
            EXPECT_TRUE(save_configuration(*player_, (out / "again.json").string())) << player_->status_message;
            EXPECT_TRUE(load_configuration(*player_, (out / "again.json").string())) << player_->status_message;
        }
    }
    // Without this, a loader that refused every file would pass all the checks above.
    EXPECT_GT(loaded, 20);
    EXPECT_EQ(snapshot(data), before);  // loading never writes
}

// A long playlist of real files is saved off the main thread ("Saving ..." until the finish step
// runs) and loads back with every entry's settings; the file stays far below the load's cap.
TEST_F(ConfigurationTest, ALongPlaylistSavedInTheBackgroundLoadsBackEqual) {
    // Big enough to make the save take real time. Nearly all the songs are hard links to a few
    // files, so the folder needs little space and the links hold the same notes.
    constexpr int kEntries = 80'000;
    const fs::path first = dir_.path() / "songs" / "song-0.mid";
    write_song(first, three_track_song());
    std::vector<std::string> songs{first.string()};
    fs::path source = first;
    for (int i = 1; i < kEntries; ++i) {
        const fs::path name = dir_.path() / "songs" / ("song-" + std::to_string(i) + ".mid");
        // A file system allows some 65,000 links of one file: a fresh copy every 50,000.
        if (i % 50'000 == 0) {
            // Runs once, at i = 50,000. The songs after it are links to this new copy.
            fs::copy_file(first, name);
            source = name;
        } else {
            fs::create_hard_link(source, name);
        }
        songs.push_back(name.string());
    }
    ready_player(*player_, ARVOLIN_TEST_SF2, {first.string()});
    player_->midi_playlist = songs;  // as add_midi_files leaves them, without its duplicate search
    PerFileTrackSettings& s = player_->track_settings;
    // Gives settings to every 97th song, 825 in all, in mixed combinations. Index 0 is divisible
    // by each number, so the first song gets every setting, and the steps are primes to keep the
    // combinations varied.
    for (int i = 0; i < kEntries; i += 97) {
        const std::string k = key(songs[static_cast<std::size_t>(i)]);
        if (i % 2 == 0) s.track_role_configs[k][0] = "melody";
        if (i % 3 == 0) s.track_enabled_configs[k][2] = false;
        if (i % 5 == 0) s.track_hand_configs[k][1] = "left";
        if (i % 7 == 0) s.track_color_configs[k][0] = Rgb{1, 2, 3};
        if (i % 11 == 0) s.track_preset_configs[k][1] = SoundFontPreset{0, 24, {}};
        if (i % 13 == 0) s.velocity_strength_configs[k] = 125;
        if (i % 17 == 0) s.gain_multiplier_configs[k] = 2.5;
    }
    // What the save materializes for every entry: the defaults of the song's tracks.
    PerFileTrackSettings expected = s;
    // One summary serves for all the entries, since each file has the bytes of the first.
    const TrackSummary summary = inspect_midi_file(first);
    for (const std::string& song : songs) {
        materialize_track_defaults(expected, player_->soundfont_presets, key(song), &summary);
    }

    const fs::path config = dir_.path() / "long.json";
    // Returns while the work is still going on. The lane stays busy until wait_for_loads has let
    // the finish step run, and only then does the status report the result.
    begin_save_configuration(*player_, config.string());
    EXPECT_EQ(player_->status_message, "Saving long.json...");
    EXPECT_TRUE(player_->loading(LoadLane::configuration_save));
    ASSERT_TRUE(testing::wait_for_loads(*player_));
    ASSERT_EQ(player_->status_message, "Configuration saved: long.json");
    EXPECT_EQ(player_->status_color, STATUS_COLOR);
    // Staying below half of the limit leaves room for longer paths and more settings per song.
    EXPECT_LT(fs::file_size(config), MAX_CONFIG_FILE_SIZE / 2);

    PlayerApplication b(synth_);
    ASSERT_TRUE(load_configuration(b, config.string())) << b.status_message;
    ASSERT_EQ(b.midi_playlist, songs);
    const PerFileTrackSettings& sb = b.track_settings;
    // A song without a stored map and one with an empty map mean the same, so the missing one is
    // returned as empty before comparing.
    auto stored = [](const auto& maps, const std::string& k) {
        auto found = maps.find(k);
        return found == maps.end() ? typename std::decay_t<decltype(maps)>::mapped_type{} : found->second;
    };
    int differing = 0;
    for (const std::string& song : songs) {
        const std::string k = key(song);
        // A song without stored levels is expected back with the defaults written out, as the load
        // stores strength and gain for each entry.
        bool same = stored(sb.track_role_configs, k) == stored(expected.track_role_configs, k) &&
                    stored(sb.track_enabled_configs, k) == stored(expected.track_enabled_configs, k) &&
                    stored(sb.track_hand_configs, k) == stored(expected.track_hand_configs, k) &&
                    stored(sb.track_color_configs, k) == stored(expected.track_color_configs, k) &&
                    sb.velocity_strength_configs.at(k) ==
                        clamp_velocity_strength(expected.velocity_strength_configs.count(k)
                                                    ? expected.velocity_strength_configs.at(k)
                                                    : INITIAL_VELOCITY_STRENGTH) &&
                    sb.gain_multiplier_configs.at(k) ==
                        (expected.gain_multiplier_configs.count(k) ? expected.gain_multiplier_configs.at(k) : 1.0);
        // Presets are compared by bank and program. The name is not part of the file, so it may
        // differ between the two players.
        const TrackPresetMap presets = stored(sb.track_preset_configs, k);
        const TrackPresetMap want = stored(expected.track_preset_configs, k);
        same = same && presets.size() == want.size();
        for (const auto& [index, preset] : want) {
            same = same && presets.count(index) && presets.at(index).bank == preset.bank &&
                   presets.at(index).preset == preset.preset;
        }
        // Reports the first five songs that differ and goes on counting, so that a general failure
        // does not print 80,000 messages.
        if (!same && ++differing <= 5) ADD_FAILURE() << "the settings of " << song << " differ";
    }
    EXPECT_EQ(differing, 0);
    // The non-default values made it through.
    EXPECT_EQ(sb.track_role_configs.at(key(songs[0])).at(0), "melody");
    // 97 x 11 = 1067 is the first index after 0 that the loop above visits and that is also
    // divisible by 11, so its track 1 was given program 24.
    EXPECT_EQ(sb.track_preset_configs.at(key(songs[97 * 11])).at(1).preset, 24);
    EXPECT_EQ(sb.track_preset_configs.at(key(songs[1])).at(1).preset, 40);  // the song's own program
}

// A save that would write more than a load accepts writes nothing and says so.
TEST_F(ConfigurationTest, ASaveLargerThanALoadAcceptsIsRefused) {
    const fs::path song = dir_.path() / "song.mid";
    write_song(song, three_track_song());
    ready_player(*player_, ARVOLIN_TEST_SF2, {song.string()});
    const fs::path config = dir_.path() / "config.json";
    // A valid save comes first, so that there is an earlier file which the refused one could have
    // damaged.
    ASSERT_TRUE(save_configuration(*player_, config.string()));
    const std::string previous = read_text(config);
    const auto names = folder_names(dir_.path());

    // Entries not on disk, each named by a path of some 3,000 bytes: more than 64 MB in all.
    fs::path deep = dir_.path();
    // Twelve levels of 250 letters and a slash make about 3,000 bytes. The folders are not
    // created, since the paths matter only as text.
    for (int level = 0; level < 12; ++level) deep /= std::string(250, static_cast<char>('a' + level));
    // Each entry writes its path twice, absolute and relative, hence the factor of 2. The extra
    // 1000 entries make up for the relative form being shorter, so the limit is passed for
    // certain.
    const std::size_t entries = MAX_CONFIG_FILE_SIZE / (2 * deep.native().size()) + 1000;
    for (std::size_t i = 0; i < entries; ++i) {
        player_->midi_playlist.push_back((deep / ("song-" + std::to_string(i) + ".mid")).string());
    }
    EXPECT_FALSE(save_configuration(*player_, config.string()));
    EXPECT_EQ(player_->status_message, "Could not save configuration: the configuration would be larger than 64 MB");
    EXPECT_EQ(player_->status_color, ERROR_COLOR);
    // The file from the earlier save must be unchanged, and the listing below shows that no
    // temporary file remains either.
    EXPECT_EQ(read_text(config), previous);
    EXPECT_EQ(folder_names(dir_.path()), names);
}

// ---------------------------------------------------------------------------------------------
// Failed saves

TEST_F(ConfigurationTest, AFailedSaveLeavesThePreviousFileByteIdentical) {
    const fs::path song = dir_.path() / "song.mid";
    write_song(song, three_track_song());
    ready_player(*player_, ARVOLIN_TEST_SF2, {song.string()});
    const fs::path config = dir_.path() / "config.json";
    ASSERT_TRUE(save_configuration(*player_, config.string()));
    // Keeping the bytes and the list of names allows an exact check after each failure: the same
    // content and nothing new beside it.
    const std::string previous = read_text(config);
    const auto names = folder_names(dir_.path());
    player_->adjust_volume(-1);  // the new text would differ

    // A write cut off after a few bytes (the file size limit).
    {
        struct sigaction ignore {};
        struct sigaction old_action {};
        // Going over the file size limit raises SIGXFSZ, which by default ends the process. With
        // the signal ignored, the write fails with an error that the save can report.
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
        rlimit old_limit{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit small = old_limit;
        // Lowers just the soft limit, which an ordinary process may raise again up to the hard
        // one. The configuration is longer than 200 bytes, so its write is cut off.
        small.rlim_cur = 200;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        // The result is kept until the limit and the signal action are restored. A check made
        // earlier could itself fail to write its message into a log file.
        const bool saved = save_configuration(*player_, config.string());
        setrlimit(RLIMIT_FSIZE, &old_limit);
        sigaction(SIGXFSZ, &old_action, nullptr);
        EXPECT_FALSE(saved);
    }
    EXPECT_EQ(player_->status_message.rfind("Could not save configuration: Cannot write ", 0), 0u)
        << player_->status_message;
    EXPECT_NE(player_->status_message.find("File too large"), std::string::npos) << player_->status_message;
    EXPECT_EQ(player_->status_color, ERROR_COLOR);
    EXPECT_EQ(read_text(config), previous);
    EXPECT_EQ(folder_names(dir_.path()), names);  // no temporary file left behind

    // A folder that does not exist.
    EXPECT_FALSE(save_configuration(*player_, (dir_.path() / "none" / "c.json").string()));
    EXPECT_EQ(player_->status_message.rfind("Could not save configuration: Cannot create a temporary file beside ", 0), 0u)
        << player_->status_message;
    EXPECT_FALSE(fs::exists(dir_.path() / "none"));
}

// Replacing a file with a new one would normally lose its mode, and renaming over a link would
// replace the link. This checks that the content changes while the mode, the link and the file it
// points to stay.
TEST(AtomicWrite, KeepsTheFileModeAndWritesThroughALink) {
    mw::TempDir dir;
    const fs::path real = dir.path() / "real.json";
    const fs::path link = dir.path() / "link.json";
    write_text(real, "old");
    // Group read without any right for others differs from the usual modes of new files, so a mode
    // that was not carried over would show.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    fs::create_symlink(real, link);
    write_file_atomically(link.string(), "new text");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(real), "new text");
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    // The mask drops the file type, which st_mode holds as well, and leaves the permission bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"link.json", "real.json"}));
}

// A pid that no process has any more: a child that has ended and been reaped.
pid_t ended_pid() {
    // The child leaves with _exit, which skips the exit handlers and does not write out the output
    // buffers it inherited. Until the parent has waited for it, the ended child still holds its
    // pid.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A save cleans up what interrupted saves of the same target left behind. It goes by the name,
// which must be the target, the mark, a pid, a counter and ".tmp", and by whether that process
// still exists.
TEST(AtomicWrite, RemovesOnlyTheTemporarySiblingsOfEndedProcesses) {
    mw::TempDir dir;
    const fs::path target = dir.path() / "config.json";
    const std::string dead = std::to_string(ended_pid());
    // The parent serves as a process that is surely another one and still runs during the test.
    const std::string alive = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    const std::vector<std::string> stale = {"config.json.arvolin-" + dead + "-0.tmp", "config.json.arvolin-" + dead + "-17.tmp"};
    // Each name misses the pattern in one point or belongs to a living process: no number for a
    // pid, no counter, no second dash, or something after ".tmp".
    const std::vector<std::string> kept = {
        "config.json.arvolin-" + alive + "-3.tmp",  // its process still runs: a save in progress
        "config.json.arvolin-" + self + "-99.tmp",  // this process
        "other.json.arvolin-" + dead + "-0.tmp",  // another file's
        "config.json.arvolin-x" + dead + "-0.tmp", "config.json.arvolin-" + dead + "-.tmp",
        "config.json.arvolin-" + dead + ".tmp", "config.json.arvolin-" + dead + "-0.tmp.bak",
        "config.json." + dead + "-0.tmp"};  // a name without the program's mark is the user's
    for (const std::string& name : stale) write_text(dir.path() / name, "half a save");
    for (const std::string& name : kept) write_text(dir.path() / name, "not ours to remove");
    // The name matches in full and the process has ended, so it is only its type that saves this
    // folder from removal.
    fs::create_directory(dir.path() / ("config.json.arvolin-" + dead + "-5.tmp"));  // not a regular file
    // The cleanup has no call of its own; it happens as part of this write.
    write_file_atomically(target.string(), "new text");
    EXPECT_EQ(read_text(target), "new text");
    for (const std::string& name : stale) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir.path() / ("config.json.arvolin-" + dead + "-5.tmp")));
}

// ---------------------------------------------------------------------------------------------
// Round trip on the real synthesizer

// File names in another encoding than UTF-8 (a folder made on another system) are written with
// the escapes of the sheet files and read back to the very bytes.
TEST_F(ConfigurationTest, PathsThatAreNoUtf8KeepTheirBytesThroughASaveAndALoad) {
    // Neither a sound device nor a MIDI input is opened, so the real synthesizer also runs on a
    // machine without them.
    FluidSynthOptions options;
    options.start_audio = false;
    options.start_midi_input = false;
    auto synth_a = FluidSynthBackend::create(options);
    auto synth_b = FluidSynthBackend::create(options);
    // The bytes 0xE9 and 0xFF do not form valid UTF-8 here, though Linux allows them in a file
    // name. The folder, the song and the SoundFont all carry one, so each saved path is affected.
    const fs::path folder = dir_.path() / "caf\xE9 \xFF";
    const fs::path song = folder / "song\xFF.mid";
    const fs::path soundfont = folder / "piano\xFF.sf2";
    write_song(song, three_track_song());
    fs::copy_file(ARVOLIN_TEST_SF2, soundfont);
    const fs::path config = dir_.path() / "config.json";
    PlayerApplication a(*synth_a);
    ready_player(a, soundfont.string(), {song.string()});
    ASSERT_TRUE(save_configuration(a, config.string())) << a.status_message;
    EXPECT_EQ(a.status_message, "Configuration saved: config.json");

    const std::string text = read_text(config);
    EXPECT_NE(text.find("\"relative\": \"caf\\udce9 \\udcff/piano\\udcff.sf2\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"absolute\": \"" + dir_.path().string() + "/caf\\udce9 \\udcff/song\\udcff.mid\""),
              std::string::npos)
        << text;

    PlayerApplication b(*synth_b);
    ASSERT_TRUE(load_configuration(b, config.string())) << b.status_message;
    EXPECT_EQ(b.soundfont_filename, soundfont.string());
    ASSERT_EQ(b.midi_playlist, std::vector<std::string>{song.string()});
    EXPECT_EQ(b.midi_filename, song.string());
    EXPECT_TRUE(b.files_ready());
    EXPECT_EQ(b.status_message.rfind("Configuration loaded: 1 MIDI file(s)", 0), 0u) << b.status_message;
    // Saved again, the file is the same to the byte.
    const fs::path again = dir_.path() / "again.json";
    ASSERT_TRUE(save_configuration(b, again.string())) << b.status_message;
    // Equal bytes after a load and a second save show that the escapes were turned back into the
    // raw bytes and not kept as characters.
    EXPECT_EQ(read_text(again), text);
    // The folder moved as a whole still loads through the escaped relative paths.
    const fs::path moved = dir_.path() / "moved\xFE";
    // The new parent folder has an odd byte of its own. The saved text does not contain that name,
    // so it must come from the path of the configuration and join with the escaped relative part.
    fs::create_directories(moved);
    fs::rename(folder, moved / folder.filename());
    fs::rename(config, moved / "config.json");
    // Built on the same synthesizer as the player before it, which still exists, so the checks on
    // b come before this load.
    PlayerApplication c(*synth_b);
    ASSERT_TRUE(load_configuration(c, (moved / "config.json").string())) << c.status_message;
    EXPECT_EQ(c.midi_playlist, std::vector<std::string>{(moved / folder.filename() / song.filename()).string()});
    EXPECT_EQ(c.soundfont_filename, (moved / folder.filename() / soundfont.filename()).string());
    // The players give up their audio before the function ends and the synthesizers, which were
    // created first and so go last, are destroyed.
    a.shutdown_audio();
    b.shutdown_audio();
    c.shutdown_audio();
}

// Nearly every setting gets a value other than its default, so one that is not saved or not loaded
// shows up as a difference. The two players use separate synthesizers, and nothing can pass from
// one to the other except through the file.
TEST_F(ConfigurationTest, ARoundTripRestoresEverySetting) {
    FluidSynthOptions options;
    options.start_audio = false;
    options.start_midi_input = false;
    auto synth_a = FluidSynthBackend::create(options);
    auto synth_b = FluidSynthBackend::create(options);
    const fs::path one = dir_.path() / "one.mid";
    const fs::path two = dir_.path() / "two.mid";
    write_song(one, three_track_song());
    write_song(two, one_track_song(55));
    const fs::path config = dir_.path() / "config.json";
    {
        PlayerApplication a(*synth_a);
        ready_player(a, ARVOLIN_TEST_SF2, {one.string(), two.string()});
        PerFileTrackSettings& s = a.track_settings;
        s.track_role_configs[key(one)] = {{0, "melody"}, {1, "ignore"}};
        s.track_enabled_configs[key(one)][2] = false;
        s.track_hand_configs[key(one)] = {{0, "right"}, {1, "both"}};
        s.track_color_configs[key(one)][0] = Rgb{9, 8, 7};
        ASSERT_TRUE(a.apply_single_track_preset(one.string(), 1, SoundFontPreset{0, 24, {}}, false));
        // Set before the song is loaded. The single steps below then raise these values from 175
        // to 200 and from 4.0 to 4.5.
        s.velocity_strength_configs[key(two)] = 175;
        s.gain_multiplier_configs[key(two)] = 4.0;
        // The adjust calls work on the current song, so the second one has to be loaded first.
        ASSERT_TRUE(testing::load_and_wait(a, 1, false));
        a.adjust_gain_multiplier(1);
        a.adjust_velocity_strength(1);
        // Two steps of 5 take the volume from 80 to 70, and one step up takes the speed from 1.0
        // to 1.1.
        a.adjust_volume(-1);
        a.adjust_volume(-1);
        a.adjust_speed(1);
        a.apply_polyphony(320);
        a.staff_mode = "score";
        a.staff_layout_mode = "expanded";
        a.show_hand_guidance = false;
        a.show_keyboard_vfx = false;
        a.keyboard_vfx_preset = "blobs";
        a.show_grand_staff = false;
        a.show_staff_beat_grid = false;
        a.show_staff_note_durations = false;
        a.show_advanced_score = true;
        a.staff_score_zoom = 0.75;
        // The save happens while a song is playing, and the loaded player must nevertheless start
        // out stopped.
        ASSERT_TRUE(a.start_from_beginning());
        ASSERT_TRUE(save_configuration(a, config.string())) << a.status_message;

        PlayerApplication b(*synth_b);
        ASSERT_TRUE(load_configuration(b, config.string())) << b.status_message;
        EXPECT_EQ(b.status_message,
                  "Configuration loaded: 2 MIDI file(s), per-track instruments/colors/hands/states, gain/velocity "
                  "settings, and 320-voice polyphony restored.");
        EXPECT_EQ(b.midi_playlist, a.midi_playlist);
        EXPECT_EQ(b.current_track_index, 1);
        EXPECT_EQ(b.midi_filename, two.string());
        EXPECT_EQ(b.playback_state, PlaybackState::stopped);
        EXPECT_TRUE(b.files_ready());
        EXPECT_EQ(b.soundfont_filename, ARVOLIN_TEST_SF2);
        for (const fs::path& file : {one, two}) {
            SCOPED_TRACE(file.string());
            const std::string k = key(file);
            const PerFileTrackSettings& sa = a.track_settings;
            const PerFileTrackSettings& sb = b.track_settings;
            // The second song has no role set and may have no map at all, so a missing one is read
            // as empty. The other maps are expected to exist for both songs.
            auto roles = [&](const PerFileTrackSettings& s) {
                auto found = s.track_role_configs.find(k);
                return found == s.track_role_configs.end() ? TrackRoleMap{} : found->second;
            };
            EXPECT_EQ(roles(sb), roles(sa));
            EXPECT_EQ(sb.track_enabled_configs.at(k), sa.track_enabled_configs.at(k));
            EXPECT_EQ(sb.track_hand_configs.at(k), sa.track_hand_configs.at(k));
            EXPECT_EQ(sb.track_color_configs.at(k), sa.track_color_configs.at(k));
            ASSERT_EQ(sb.track_preset_configs.at(k).size(), sa.track_preset_configs.at(k).size());
            for (const auto& [index, preset] : sa.track_preset_configs.at(k)) {
                EXPECT_EQ(sb.track_preset_configs.at(k).at(index).bank, preset.bank) << index;
                EXPECT_EQ(sb.track_preset_configs.at(k).at(index).preset, preset.preset) << index;
            }
            // The first song's levels were not set by the test. The load writes out the defaults
            // for it, so a missing value in the original is compared as 100 here and as 1.0 for
            // the gain.
            EXPECT_EQ(sb.velocity_strength_configs.at(k), clamp_velocity_strength(sa.velocity_strength_configs.count(k) ? sa.velocity_strength_configs.at(k) : 100));
            EXPECT_DOUBLE_EQ(sb.gain_multiplier_configs.at(k), sa.gain_multiplier_configs.count(k) ? sa.gain_multiplier_configs.at(k) : 1.0);
        }
        EXPECT_EQ(b.track_settings.track_preset_configs.at(key(one)).at(1).preset, 24);
        EXPECT_EQ(b.track_settings.velocity_strength_configs.at(key(two)), 200);
        EXPECT_DOUBLE_EQ(b.track_settings.gain_multiplier_configs.at(key(two)), 4.5);
        EXPECT_EQ(b.current_velocity_strength(), 200);
        EXPECT_DOUBLE_EQ(b.current_gain_multiplier(), 4.5);
        EXPECT_EQ(b.volume_percent, 70);
        EXPECT_DOUBLE_EQ(b.playback_speed, 1.1);
        EXPECT_EQ(b.polyphony, 320);
        // Asks the synthesizer itself, because the player's own field would show 320 even if the
        // value had not been passed on.
        EXPECT_EQ(read_synth_polyphony(*synth_b), 320);
        EXPECT_EQ(b.staff_mode, "score");
        EXPECT_EQ(b.staff_layout_mode, "expanded");
        EXPECT_FALSE(b.show_hand_guidance);
        EXPECT_FALSE(b.show_keyboard_vfx);
        EXPECT_EQ(b.keyboard_vfx_preset, "blobs");
        EXPECT_FALSE(b.show_grand_staff);
        EXPECT_FALSE(b.show_staff_beat_grid);
        EXPECT_FALSE(b.show_staff_note_durations);
        // The one view setting left at its default, to show that the others being off does not
        // carry over to it.
        EXPECT_TRUE(b.show_staff_upcoming_preview);
        EXPECT_TRUE(b.show_advanced_score);
        EXPECT_DOUBLE_EQ(b.staff_score_zoom, 0.75);

        // Saving the loaded state again gives the same file.
        const fs::path again = dir_.path() / "again.json";
        ASSERT_TRUE(save_configuration(b, again.string()));
        // The loaded state holds defaults that the first player may not have stored. They must not
        // appear as extra keys, or the file would grow with each round.
        EXPECT_EQ(read_text(again), read_text(config));
        a.shutdown_audio();
        b.shutdown_audio();
    }
}

}  // namespace
}  // namespace arvolin
