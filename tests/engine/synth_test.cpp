/*
 * Pins down how a player's values reach the synthesizer, in three layers. Pure functions turn
 * numbers, texts or JSON into values in range, with a fallback for input that holds no number.
 * RecordingSynth then notes the calls that helpers such as set_synth_polyphony make and gives back
 * answers planted by the test, so that order and arguments can be compared exactly. The
 * FluidSynthLayer fixture runs the same helpers on a real FluidSynth with audio output off. The
 * last tests choose a library file for a macOS bundle from name lists and a temporary folder.
 */
#include "engine/synth.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/synth_fluid.h"
#include "engine/support/recording_synth.h"
#include "support/temp_dir.h"

namespace arvolin {
namespace {

using testing::RecordingSynth;
using testing::SynthCall;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SynthChannelPlan, TracksSkipThePercussionChannelAndWrap) {
    // The expected channels come from adding one to tracks from 9 up and wrapping at 256: track
    // 255 becomes 256 and so 0, track 263 becomes 264 and so 8. Track 264 becomes 265 and so 9,
    // the percussion channel, and has to move on to 10. A negative track gets channel 0.
    const std::pair<long long, int> table[] = {{0, 0},    {8, 8},   {9, 10},  {10, 11}, {254, 255},
                                               {255, 0},  {263, 8}, {264, 10}, {-5, 0},  {1000000, 1000001 % 256}};
    for (auto [track, channel] : table) EXPECT_EQ(synth_channel_for_track(track), channel) << "track " << track;
    for (long long track = 0; track < 2000; ++track) EXPECT_NE(synth_channel_for_track(track), 9) << track;
    PlayerNote note;
    note.track_index = 9;
    EXPECT_EQ(synth_channel_for(note), 10);
}

TEST(SynthClamps, PolyphonyFromNumbersTextsAndJson) {
    // Fractions are cut off, not rounded, and the result stays within 1 to 65535. A huge finite
    // number takes the upper limit, whereas NaN and both infinities count as no number and give
    // the default of 512.
    const std::pair<double, int> numbers[] = {{0, 1}, {-7, 1}, {300.9, 300}, {512, 512}, {65536, 65535},
                                              {1e300, 65535}, {kNaN, 512}, {kInf, 512}, {-kInf, 512}};
    for (auto [value, expected] : numbers) EXPECT_EQ(clamp_polyphony(value), expected) << value;
    // Blanks around a number are accepted, but letters after it spoil the whole text. 1e9 is
    // finite and stops at 65535; 1e999 is too large for a double and gets the default instead.
    const std::pair<const char*, int> texts[] = {{"128", 128}, {" 256 ", 256}, {"1e9", 65535}, {"abc", 512},
                                                 {"", 512},    {"12abc", 512}, {"nan", 512}, {"1e999", 512}};
    for (auto [text, expected] : texts) EXPECT_EQ(clamp_polyphony(std::string_view(text)), expected) << text;
    EXPECT_EQ(clamp_polyphony(nlohmann::json(300.9)), 300);
    EXPECT_EQ(clamp_polyphony(nlohmann::json("128")), 128);
    EXPECT_EQ(clamp_polyphony(nlohmann::json(nullptr)), 512);
    EXPECT_EQ(clamp_polyphony(nlohmann::json::array({1})), 512);
}

TEST(SynthClamps, GainMultiplier) {
    // The multiplier stays within 0.5 to 25. Unlike polyphony, an infinity goes to the limit on
    // its side, and NaN gives the neutral 1.0.
    const std::pair<double, double> numbers[] = {{0.1, 0.5}, {30, 25.0}, {2.5, 2.5}, {kNaN, 1.0}, {kInf, 25.0}, {-kInf, 0.5}};
    for (auto [value, expected] : numbers) EXPECT_DOUBLE_EQ(clamp_gain_multiplier(value), expected) << value;
    EXPECT_DOUBLE_EQ(clamp_gain_multiplier(std::string_view("3.5")), 3.5);
    EXPECT_DOUBLE_EQ(clamp_gain_multiplier(std::string_view("loud")), 1.0);
    EXPECT_DOUBLE_EQ(clamp_gain_multiplier(nlohmann::json(true)), 1.0);
    EXPECT_DOUBLE_EQ(clamp_gain_multiplier(nlohmann::json(100)), 25.0);
}

TEST(SynthClamps, VelocityStrengthRoundsHalvesToEven) {
    // Rounding half up would turn 62.5 into 63. The range is 50 to 800, and 100 is the fallback
    // for input that is no number.
    const std::pair<double, int> numbers[] = {{62.5, 62}, {87.5, 88}, {10, 50}, {1000, 800}, {37, 50},
                                              {100.4, 100}, {kNaN, 100}, {kInf, 800}, {-kInf, 50}, {1e300, 800}};
    for (auto [value, expected] : numbers) EXPECT_EQ(clamp_velocity_strength(value), expected) << value;
    EXPECT_EQ(clamp_velocity_strength(std::string_view("125")), 125);
    EXPECT_EQ(clamp_velocity_strength(std::string_view("strong")), 100);
    EXPECT_EQ(clamp_velocity_strength(nlohmann::json("62.5")), 62);
    EXPECT_EQ(clamp_velocity_strength(nlohmann::json::object()), 100);
}

TEST(SynthVelocityCurve, KnownPoints) {
    struct Case { double velocity, strength; int expected; };
    // The curve is not a plain factor: at 125 % a velocity of 64 gives the proportional 80, but 10
    // gives 17 where a factor would give 12.5. Results stay within 1 to 127, because a MIDI
    // note-on with velocity 0 acts as a note-off. A strength of 37 is first raised to 50, so 64
    // gives 32.
    const Case table[] = {{127, 50, 64}, {1, 50, 1},    {10, 125, 17}, {64, 125, 80}, {10, 200, 36},
                          {64, 200, 127}, {32, 400, 127}, {1, 800, 127}, {0, 100, 1}, {500, 100, 127},
                          {64.9, 100, 64}, {kNaN, 100, 1}, {64, kNaN, 64}, {64, 37, 32}, {3, 50, 2}};
    for (const auto& c : table)
        EXPECT_EQ(scale_midi_velocity(c.velocity, c.strength), c.expected) << c.velocity << " at " << c.strength;
    for (int velocity = 1; velocity <= 127; ++velocity) EXPECT_EQ(scale_midi_velocity(velocity), velocity);
    // Above 100 % the curve only ever raises a note, and never lowers a louder one below a softer one.
    for (int strength : {125, 300, 799}) {
        int previous = 0;
        for (int velocity = 1; velocity <= 127; ++velocity) {
            int scaled = scale_midi_velocity(velocity, strength);
            EXPECT_GE(scaled, velocity);
            // Equal neighbours are allowed, because loud notes pile up at 127 once the curve
            // reaches the top.
            EXPECT_GE(scaled, previous);
            previous = scaled;
        }
    }
}

TEST(SynthVolume, PercentToController7) {
    // Percent is scaled to 127 and rounded: 80 % is 101.6 and gives 102, 50 % is 63.5 and gives
    // 64. NaN counts as full volume, not as silence.
    const std::pair<double, int> table[] = {{0, 0}, {80, 102}, {100, 127}, {150, 127}, {-10, 0}, {50, 64}, {kNaN, 127}};
    for (auto [percent, value] : table) EXPECT_EQ(channel_volume_value(percent), value) << percent;
    RecordingSynth synth;
    set_master_volume(synth, {0, 10}, 80);
    EXPECT_EQ(synth.calls(), (std::vector<SynthCall>{testing::cc(0, 7, 102), testing::cc(10, 7, 102)}));
}

TEST(SynthCalls, StopAllNotesSendsAllNotesOffThenSustainOffPerChannel) {
    RecordingSynth synth;
    stop_all_notes(synth, {3, 0});
    using testing::cc;
    // Controller 123 releases the notes, and controller 64 at 0 lifts the sustain pedal; without
    // the second, notes held by the pedal would ring on. Channels keep the order of the list, 3
    // before 0.
    EXPECT_EQ(synth.calls(), (std::vector<SynthCall>{cc(3, 123, 0), cc(3, 64, 0), cc(0, 123, 0), cc(0, 64, 0)}));
}

TEST(SynthCalls, OutOfRangeNotesAreNotSent) {
    RecordingSynth synth;
    // Key, channel and velocity each go one step out of range. The -1 has to come from the helper
    // itself, since the recorder must not see a call.
    EXPECT_EQ(synth_note_on(synth, 0, 128, 100), -1);
    EXPECT_EQ(synth_note_on(synth, -1, 60, 100), -1);
    EXPECT_EQ(synth_note_on(synth, 0, 60, 128), -1);
    EXPECT_EQ(synth_note_off(synth, 0, -1), -1);
    EXPECT_TRUE(synth.calls().empty());
    EXPECT_EQ(synth_note_on(synth, 255, 127, 0), 0);
    EXPECT_EQ(synth.calls().size(), 1u);
}

TEST(SynthCalls, SelectPresetFailsExactlyOnMinusOne) {
    RecordingSynth synth;
    const SoundFontPreset piano{0, 0, "Piano"};
    for (auto [answer, expected] : {std::pair{0, true}, {-1, false}, {1, true}, {-2, true}}) {
        // Another negative answer such as -2 must still read as success, so a test for "below
        // zero" in select_preset would fail here.
        synth.program_select_answer = answer;
        EXPECT_EQ(select_preset(synth, 1, 4, piano), expected) << answer;
    }
}

TEST(SynthCalls, PolyphonyReadBack) {
    using Value = std::optional<SynthSettingValue>;
    struct Case { double request; Value readback; int expected; };
    // The last row shows which fallback applies: an unusable read-back gives the clamped request,
    // 0 raised to 1, and not the general default of 512.
    const Case table[] = {
        {300, std::nullopt, 300},                        // no value: the clamped request
        {300, Value(SynthSettingValue(256LL)), 256},     // refused by the synthesizer
        {300, Value(SynthSettingValue(99999LL)), 65535}, // clamped read-back
        {300, Value(SynthSettingValue(std::string("200"))), 200},
        {300, Value(SynthSettingValue(std::string("lots"))), 300},
        {300, Value(SynthSettingValue(128.4)), 128},
        {0, Value(SynthSettingValue(kNaN)), 1},
    };
    for (const auto& c : table) {
        RecordingSynth synth;
        // The override decides what a later read returns, whatever was written, so the recorder
        // can play a synthesizer that refuses or changes the value.
        synth.readback_override["synth.polyphony"] = c.readback;
        EXPECT_EQ(set_synth_polyphony(synth, c.request), c.expected) << c.request;
        ASSERT_FALSE(synth.calls().empty());
        // The write comes first and carries the clamped number, 1 for a request of 0, so the raw
        // request does not reach the synthesizer.
        EXPECT_EQ(synth.calls().front().name, "synth.polyphony");
        EXPECT_EQ(synth.calls().front().value, clamp_polyphony(c.request));
    }
    RecordingSynth empty;
    // Here there is no request to fall back on, so a missing answer gives 512.
    EXPECT_EQ(read_synth_polyphony(empty), 512);
    empty.readback_override["synth.polyphony"] = SynthSettingValue(std::string("70000"));
    EXPECT_EQ(read_synth_polyphony(empty), 65535);
}

TEST(SynthCalls, VoiceCountWithoutAnswerIsNoValue) {
    RecordingSynth synth;
    synth.voice_count_answer = -1;
    EXPECT_EQ(get_active_voice_count(synth), std::nullopt);
    synth.voice_count_answer = 7;
    EXPECT_EQ(get_active_voice_count(synth), 7);
}

class FluidSynthLayer : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own backend, so a change of polyphony or gain in one does not reach
        // the next. With audio off, no sound device is needed.
        FluidSynthOptions options;
        options.start_audio = false;
        synth = FluidSynthBackend::create(options);
    }
    std::unique_ptr<FluidSynthBackend> synth;
};

// The output buffer keeps FluidSynth's default latency on every platform.
TEST(AudioBuffer, KeepsTheDefaultLatency) {
    struct Case {
        int size, periods;
        std::optional<AudioBufferPlan> plan;
    };
    // A plan spreads the same number of frames over four periods: 64 x 16 is 1024, hence 256 x 4.
    // No plan means that the values stay as they are, as for 64 x 4, which already has four
    // periods.
    const Case cases[] = {
        {64, 16, AudioBufferPlan{256, 4}},  // Linux and macOS: 1024 frames in four periods
        {512, 8, std::nullopt},             // Windows: already large periods, kept
        {64, 8, AudioBufferPlan{128, 4}},
        {64, 4, std::nullopt},
        {65, 7, std::nullopt},  // 455 frames do not split into four
        {0, 16, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(audio_buffer_plan(c.size, c.periods), c.plan) << c.size << " x " << c.periods;
        if (c.plan) {
            EXPECT_EQ(c.plan->period_size * c.plan->periods, c.size * c.periods);
        }
    }
}

TEST(AudioBuffer, StartedOutputUsesThePlan) {
    const testing::TempDir dir;
    const auto file = dir.path() / "periods.wav";
    FluidSynthOptions options;
    // The file driver starts a real audio output without a sound card, so the plan can be checked
    // as create applies it.
    options.audio_driver = "file";
    options.audio_file = file.string();
    options.start_midi_input = false;
    auto synth = FluidSynthBackend::create(options);
    const auto size = synth->read_setting("audio.period-size");
    const auto periods = synth->read_setting("audio.periods");
    synth.reset();
    ASSERT_TRUE(size && periods);
    // This platform's default is 16 x 64.
    EXPECT_EQ(*size, SynthSettingValue(256LL));
    EXPECT_EQ(*periods, SynthSettingValue(4LL));
}

TEST_F(FluidSynthLayer, StartsWithThePlayersSettings) {
    // synth_channel_for_track hands out channels up to 255, so fewer than 256 would leave some
    // tracks without one.
    EXPECT_EQ(synth->read_setting("synth.midi-channels"), SynthSettingValue(256LL));
    EXPECT_EQ(synth->read_setting("synth.polyphony"), SynthSettingValue(512LL));
    auto gain = synth->read_setting("synth.gain");
    ASSERT_TRUE(gain && std::holds_alternative<double>(*gain));
    EXPECT_NEAR(std::get<double>(*gain), 0.2, 1e-9);
    auto rate = synth->read_setting("synth.sample-rate");
    ASSERT_TRUE(rate && std::holds_alternative<double>(*rate));
    EXPECT_DOUBLE_EQ(std::get<double>(*rate), 44100.0);
    EXPECT_EQ(synth->read_setting("no.such.setting"), std::nullopt);
}

TEST_F(FluidSynthLayer, MidiInputProblemDoesNotStopStartUp) {
    FluidSynthOptions options;
    options.start_audio = false;
    options.start_midi_input = true;  // no ALSA sequencer on a server: reported, not thrown
    std::unique_ptr<FluidSynthBackend> with_input;
    ASSERT_NO_THROW(with_input = FluidSynthBackend::create(options));
    EXPECT_NE(with_input->raw(), nullptr);
}

TEST_F(FluidSynthLayer, UnknownAudioDriverIsAClearError) {
    FluidSynthOptions options;
    options.audio_driver = "no-such-driver";
    options.start_midi_input = false;
    try {
        FluidSynthBackend::create(options);
        // By default FAIL records the failure and returns without throwing, so the handler below
        // cannot take it for the expected error.
        FAIL() << "expected an error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("no-such-driver"), std::string::npos);
    }
}

TEST_F(FluidSynthLayer, PolyphonyAndGainApplyLive) {
    EXPECT_EQ(read_synth_polyphony(*synth), 512);
    EXPECT_EQ(set_synth_polyphony(*synth, 300.9), 300);
    EXPECT_EQ(synth->read_setting("synth.polyphony"), SynthSettingValue(300LL));
    EXPECT_EQ(set_synth_polyphony(*synth, 0), 1);
    EXPECT_EQ(set_synth_polyphony(*synth, 1e9), 65535);
    // The multiplier works on the fixed base gain of 0.2, not on the current gain: 25 gives 5.0,
    // and the fallback of 1.0 for NaN then brings back 0.2 instead of leaving 5.0.
    EXPECT_DOUBLE_EQ(set_synth_gain_multiplier(*synth, 25.0), 25.0);
    EXPECT_NEAR(std::get<double>(*synth->read_setting("synth.gain")), 5.0, 1e-9);
    EXPECT_DOUBLE_EQ(set_synth_gain_multiplier(*synth, kNaN), 1.0);
    EXPECT_NEAR(std::get<double>(*synth->read_setting("synth.gain")), 0.2, 1e-9);
}

TEST_F(FluidSynthLayer, PresetsVoicesAndLoading) {
    // A missing file is reported as -1, while a path that exists but is no regular file throws, as
    // the loop below checks.
    EXPECT_EQ(synth_load_soundfont(*synth, "/nonexistent/file.sf2"), -1);
    // A FIFO or device never reaches FluidSynth, whose loaders would wait on it for ever.
    const testing::TempDir folder;
    const auto& dir = folder.path();
    const auto fifo = dir / "pipe.sf2";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo.string(), std::string("/dev/zero"), dir.string()}) {
        try {
            synth_load_soundfont(*synth, path);
            ADD_FAILURE() << path << " was given to FluidSynth";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
    const int id = synth_load_soundfont(*synth, ARVOLIN_TEST_SF2);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(select_preset(*synth, id, 0, {0, 0, "Piano"}));
    EXPECT_FALSE(select_preset(*synth, id, 0, {77, 5, "missing bank"}));
    EXPECT_FALSE(select_preset(*synth, id + 5, 0, {0, 0, "missing SoundFont"}));
    // The count has to be 0 before the note, so that voices seen afterwards can be put down to it.
    EXPECT_EQ(get_active_voice_count(*synth), 0);
    ASSERT_EQ(synth_note_on(*synth, 0, 60, 100), 0);
    auto voices = get_active_voice_count(*synth);
    ASSERT_TRUE(voices.has_value());
    EXPECT_GT(*voices, 0);
    stop_all_notes(*synth, {0});
    // 4410 frames are a tenth of a second at 44100 Hz.
    std::vector<float> left(4410), right(4410);
    ASSERT_TRUE(synth->render_float(4410, left.data(), right.data()));
}

TEST(MacBundleLibrary, ChoosesVersionThreeThenFirstMatch) {
    using Names = std::vector<std::string>;
    // Version 3 wins although it is listed second. Without it, the first name that starts with
    // libfluidsynth and ends in .dylib is taken, so 2.5 beats the unversioned name by its
    // position.
    EXPECT_EQ(select_bundled_fluidsynth_library(Names{"libfluidsynth.2.dylib", "libfluidsynth.3.dylib"}),
              "libfluidsynth.3.dylib");
    EXPECT_EQ(select_bundled_fluidsynth_library(Names{"README", "libfluidsynth.2.5.dylib", "libfluidsynth.dylib"}),
              "libfluidsynth.2.5.dylib");
    EXPECT_EQ(select_bundled_fluidsynth_library(Names{"libsndfile.dylib", "libfluidsynth.so", "fluidsynth.dylib"}),
              std::nullopt);
    EXPECT_EQ(select_bundled_fluidsynth_library(Names{}), std::nullopt);
    // Case does not matter, and the ending -3 is accepted where -2 and .3 are not.
    for (const char* name : {"fluidsynth", "LibFluidSynth", "libfluidsynth-3"}) EXPECT_TRUE(is_fluidsynth_library_name(name)) << name;
    for (const char* name : {"libfluidsynth-2", "sndfile", "fluidsynth.3", ""}) EXPECT_FALSE(is_fluidsynth_library_name(name)) << name;
}

TEST(MacBundleLibrary, LocatesTheFileOrFailsWithTheInstallMessage) {
    namespace fs = std::filesystem;
    const testing::TempDir dir;
    const fs::path resources = dir.path() / "Resources";
    try {
        // The Resources folder does not exist yet, so this also checks that a missing folder gives
        // the installation message and not a file system error.
        locate_bundled_fluidsynth(resources.string());
        FAIL() << "expected an error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Arvolin installation is missing FluidSynth for macOS.");
    }
    fs::create_directories(resources / "fluidsynth");
    // The temporary stream closes the file at the end of the statement, so it is on disk before
    // the lookup.
    std::ofstream(resources / "fluidsynth" / "libfluidsynth.2.dylib") << "x";
    EXPECT_EQ(locate_bundled_fluidsynth(resources.string()), (resources / "fluidsynth" / "libfluidsynth.2.dylib").string());
    std::ofstream(resources / "fluidsynth" / "libfluidsynth.3.dylib") << "x";
    EXPECT_EQ(locate_bundled_fluidsynth(resources.string()), (resources / "fluidsynth" / "libfluidsynth.3.dylib").string());
}

}  // namespace
}  // namespace arvolin
