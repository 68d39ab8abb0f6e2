// The SoundFont limits and FluidSynth's reads apart from the synthesizer in use: each read on its
// own, given up on a stop request, and never handed a file beyond the limits.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "engine/soundfont_presets.h"
#include "engine/synth_fluid.h"
#include "engine/support/midi_writer.h"
#include "engine/support/soundfont_writer.h"
#include "support/eventually.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using test::SoundFontShape;

std::unique_ptr<FluidSynthBackend> offline_synth() {
    FluidSynthOptions options;
    options.start_audio = false;
    options.start_midi_input = false;
    return FluidSynthBackend::create(options);
}

// Every table at its limit at once.
constexpr SoundFontShape AT_THE_LIMITS{static_cast<int>(MAX_SF2_PRESETS),          static_cast<int>(MAX_SF2_PRESET_ZONES),
                                       static_cast<int>(MAX_SF2_INSTRUMENTS),      static_cast<int>(MAX_SF2_INSTRUMENT_ZONES),
                                       static_cast<int>(MAX_SF2_MODULATORS),       static_cast<int>(MAX_SF2_MODULATORS)};

// Each table is read to its limit and refused one record beyond it, with the count in the words.
TEST(SoundFontLimits, EachTableIsTakenToItsLimitAndRefusedBeyondIt) {
    struct Case {
        const char* what;
        SoundFontShape at_limit;
        SoundFontShape beyond;
        const char* refusal;
    };
    const int presets = static_cast<int>(MAX_SF2_PRESETS), zones = static_cast<int>(MAX_SF2_PRESET_ZONES),
              instruments = static_cast<int>(MAX_SF2_INSTRUMENTS),
              instrument_zones = static_cast<int>(MAX_SF2_INSTRUMENT_ZONES),
              modulators = static_cast<int>(MAX_SF2_MODULATORS);
    const Case cases[] = {
        {"presets", {presets, presets, 1, 1, 0, 0}, {presets + 1, presets + 1, 1, 1, 0, 0},
         "the file lists 4097 presets, more than a SoundFont may list here (4096)"},
        {"preset zones", {1, zones, 1, 1, 0, 0}, {1, zones + 1, 1, 1, 0, 0},
         "the file lists 16385 preset zones, more than a SoundFont may list here (16384)"},
        {"preset modulators", {1, 1, 1, 1, modulators, 0}, {1, 1, 1, 1, modulators + 1, 0},
         "the file lists 16385 preset modulators, more than a SoundFont may list here (16384)"},
        {"instruments", {1, 1, instruments, instruments, 0, 0}, {1, 1, instruments + 1, instruments + 1, 0, 0},
         "the file lists 4097 instruments, more than a SoundFont may list here (4096)"},
        {"instrument zones", {1, 1, 1, instrument_zones, 0, 0}, {1, 1, 1, instrument_zones + 1, 0, 0},
         "the file lists 16385 instrument zones, more than a SoundFont may list here (16384)"},
        {"instrument modulators", {1, 1, 1, 1, 0, modulators}, {1, 1, 1, 1, 0, modulators + 1},
         "the file lists 16385 instrument modulators, more than a SoundFont may list here (16384)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SoundFontCatalogue taken = read_sf2_catalogue_from_bytes(test::soundfont_with_shape(c.at_limit));
        EXPECT_EQ(taken.refusal, "");
        EXPECT_EQ(taken.presets.size(), static_cast<std::size_t>(c.at_limit.presets));
        const SoundFontCatalogue refused = read_sf2_catalogue_from_bytes(test::soundfont_with_shape(c.beyond));
        EXPECT_EQ(refused.refusal, c.refusal);
        EXPECT_TRUE(refused.presets.empty());
    }
}

// A file at every limit at once loads in FluidSynth (how long it takes is bench_soundfont_presets'
// business); one beyond a limit never reaches it: the reader answers with the refusal and no font.
TEST(FluidSynthSoundFontReader, AFileAtTheLimitsLoadsAndOneBeyondThemIsNotGivenToFluidSynth) {
    test::TempDir dir;
    const fs::path at_limits = dir.file("AtLimits.sf2");
    test::write_soundfont_with_shape(at_limits, AT_THE_LIMITS);
    SoundFontShape beyond = AT_THE_LIMITS;
    ++beyond.instruments;
    const fs::path too_many = dir.file("TooMany.sf2");
    test::write_soundfont_with_shape(too_many, beyond);

    auto synth = offline_synth();
    const auto read = synth_soundfont_reader(*synth);
    std::unique_ptr<ReadSoundFont> loaded = read(at_limits.string(), {});
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->loaded());
    ASSERT_TRUE(loaded->catalogue);
    EXPECT_EQ(loaded->catalogue->presets.size(), MAX_SF2_PRESETS);
    EXPECT_GT(synth_add_soundfont(*synth, std::move(loaded)), 0);

    const std::unique_ptr<ReadSoundFont> refused = read(too_many.string(), {});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->loaded());
    ASSERT_TRUE(refused->catalogue);
    EXPECT_EQ(refused->catalogue->refusal,
              "the file lists 4097 instruments, more than a SoundFont may list here (4096)");
    EXPECT_FALSE(refused->stopped);
}

// A read started while an older one still works is not held up by it: the small file is read and
// ready while FluidSynth still works on the large one, which then gives up on its stop.
TEST(FluidSynthSoundFontReader, ANewerReadNeverWaitsForAnOlderOne) {
    test::TempDir dir;
    const fs::path large = dir.file("Large.sf2");
    test::write_soundfont_with_shape(large, AT_THE_LIMITS);
    const fs::path small = dir.file("Small.sf2");
    test::write_soundfont_with_presets(small, 3);

    auto synth = offline_synth();
    const auto read = synth_soundfont_reader(*synth);
    std::stop_source stop_large;
    std::atomic<bool> large_started{false}, large_done{false};
    std::unique_ptr<ReadSoundFont> large_read;
    std::thread older([&] {
        large_started = true;
        large_read = read(large.string(), stop_large.get_token());
        large_done = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return large_started.load(); }));
    const std::unique_ptr<ReadSoundFont> small_read = read(small.string(), {});
    const bool older_still_reading = !large_done;
    stop_large.request_stop();
    older.join();
    ASSERT_TRUE(small_read);
    EXPECT_TRUE(small_read->loaded());
    ASSERT_TRUE(small_read->catalogue);
    EXPECT_EQ(small_read->catalogue->presets.size(), 3U);
    EXPECT_TRUE(older_still_reading) << "the small file waited for the large one";
}

// A read whose stop is requested gives up at FluidSynth's next read of the file: no font, and it
// says it stopped; no other loader of FluidSynth takes the file up instead.
TEST(FluidSynthSoundFontReader, AStoppedReadGivesUpWithoutAFont) {
    test::TempDir dir;
    const fs::path large = dir.file("Large.sf2");
    test::write_soundfont_with_shape(large, AT_THE_LIMITS);
    auto synth = offline_synth();
    const auto read = synth_soundfont_reader(*synth);
    std::stop_source stop;
    stop.request_stop();
    const long long stopped_before = FluidSynthBackend::stopped_read_count();
    std::unique_ptr<ReadSoundFont> given_up = read(large.string(), stop.get_token());
    ASSERT_TRUE(given_up);
    EXPECT_FALSE(given_up->loaded());
    EXPECT_TRUE(given_up->stopped);
    EXPECT_EQ(FluidSynthBackend::stopped_read_count(), stopped_before + 1);
    EXPECT_EQ(synth_add_soundfont(*synth, std::move(given_up)), -1);
}

}  // namespace
}  // namespace arvolin
