// A drum track (all its channel messages on channel 9) is moved to another synthesizer channel
// by the channel plan, so its default instrument must be a kit of bank 128: checked on a real
// openmsx drum track with real SoundFonts, and by the sound FluidSynth renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "app/player/player_application.h"
#include "app/support/player_loads.h"
#include "engine/midi_reader.h"
#include "engine/soundfont_presets.h"
#include "engine/synth_fluid.h"
#include "engine/track_guidance.h"
#include "support/installed.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;

struct DrumTrack {
    fs::path file;
    TrackInfo track;
};

// The first openmsx file (by name) with a drum track that has a program change and notes.
DrumTrack find_drum_track() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(ARVOLIN_OPENMSX_DIR, ec)) {
        if (entry.path().extension() == ".mid") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        for (const TrackInfo& track : inspect_midi_file(file).tracks) {
            if (is_percussion_track(track) && track.note_count > 20 &&
                !track.program_entries.empty()) {
                return {file, track};
            }
        }
    }
    return {};
}

constexpr int RATE = 44100;

// The track's first notes (up to 2 s) played on its channel as the player set it up, rendered.
std::vector<float> render_track(FluidSynthBackend& synth, const NoteList& notes, int track_index) {
    const int channel = synth_channel_for_track(track_index);
    std::vector<const PlayerNote*> chosen;
    for (const PlayerNote& n : notes) {
        if (n.track_index == track_index && n.start < 2.0) chosen.push_back(&n);
    }
    const double first = chosen.empty() ? 0.0 : chosen.front()->start;
    std::vector<float> out;
    std::vector<float> left(441), right(441);  // 10 ms blocks
    std::size_t next = 0;
    for (int block = 0; block < 250; ++block) {
        const double now = block * 0.01;
        while (next < chosen.size() && chosen[next]->start - first <= now) {
            synth_note_on(synth, channel, chosen[next]->note, 100);
            ++next;
        }
        EXPECT_TRUE(synth.render_float(441, left.data(), right.data()));
        for (int i = 0; i < 441; ++i) out.push_back(0.5f * (left[i] + right[i]));
    }
    stop_all_notes(synth, {channel});
    std::vector<float> tail(RATE);
    synth.render_float(RATE, tail.data(), tail.data());  // let the release die away
    return out;
}

double correlation(const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 1.0;
}

double energy(const std::vector<float>& a) {
    double sum = 0;
    for (float x : a) sum += double(x) * x;
    return sum;
}

class DrumDefault : public ::testing::TestWithParam<const char*> {};

TEST_P(DrumDefault, DrumTrackDefaultsToTheKitAndSoundsUnlikeThePiano) {
    const fs::path soundfont = GetParam();
    ARVOLIN_NEEDS_INSTALLED(testing::missing_installed({GetParam()}));
    const DrumTrack drums = find_drum_track();
    ASSERT_FALSE(drums.file.empty()) << "no openmsx drum track found";
    SCOPED_TRACE(drums.file.filename().string() + " track " + std::to_string(drums.track.index));

    FluidSynthOptions options;
    options.start_audio = false;
    options.start_midi_input = false;
    auto synth = FluidSynthBackend::create(options);
    PlayerApplication player(*synth);
    ASSERT_TRUE(player.load_soundfont(soundfont.string())) << player.status_message;
    const std::vector<SoundFontPreset> presets = player.soundfont_presets;
    ASSERT_TRUE(std::any_of(presets.begin(), presets.end(),
                            [](const SoundFontPreset& p) { return p.bank == PERCUSSION_BANK; }));
    ASSERT_TRUE(testing::add_and_wait(player, {drums.file.string()})) << player.status_message;
    ASSERT_TRUE(player.midi_filename) << player.status_message;

    const std::string key = normalized_track_path(drums.file.string());
    const SoundFontPreset chosen =
        player.track_settings.track_preset_configs.at(key).at(drums.track.index);
    const int program = drums.track.program_entries.front().program;
    const SoundFontPreset expected = find_preset_by_numbers(presets, PERCUSSION_BANK, program)
                                         .value_or(*find_percussion_preset(presets, program));
    EXPECT_EQ(chosen, expected);
    EXPECT_EQ(chosen.bank, PERCUSSION_BANK);

    // The same notes on the same channel: the kit the player selected, then a piano.
    const std::vector<float> kit = render_track(*synth, player.notes ? *player.notes : NoteList{},
                                                drums.track.index);
    const SoundFontPreset piano = find_default_preset(presets);
    ASSERT_NE(piano.bank, PERCUSSION_BANK);
    ASSERT_TRUE(player.apply_single_track_preset(*player.midi_filename, drums.track.index, piano,
                                                 false));
    const std::vector<float> keys = render_track(*synth, player.notes ? *player.notes : NoteList{},
                                                 drums.track.index);
    EXPECT_GT(energy(kit), 1e-3);
    EXPECT_GT(energy(keys), 1e-3);
    EXPECT_LT(std::abs(correlation(kit, keys)), 0.5);

    // That piano is now the track's explicit choice: a new SoundFont load keeps it.
    ASSERT_TRUE(player.load_soundfont(soundfont.string())) << player.status_message;
    EXPECT_EQ(player.track_settings.track_preset_configs.at(key).at(drums.track.index), piano);
}

INSTANTIATE_TEST_SUITE_P(SoundFonts, DrumDefault,
                         ::testing::Values(ARVOLIN_TEST_SF2, ARVOLIN_TEST_SF2_GS,
                                           "/usr/share/sounds/sf2/FluidR3_GM.sf2"));

// A track that only shares channel 9 with others is no drum track; without bank 128 the
// ordinary default stays.
TEST(DrumDefaultRule, OnlyAllPercussionTracksWithAKitAvailable) {
    TrackInfo drums;
    drums.channels = {9};
    TrackInfo mixed;
    mixed.channels = {0, 9};
    EXPECT_TRUE(is_percussion_track(drums));
    EXPECT_FALSE(is_percussion_track(mixed));
    EXPECT_FALSE(is_percussion_track(TrackInfo{}));
    const std::vector<SoundFontPreset> melodic{{0, 0, "Piano"}, {0, 25, "Guitar"}};
    const std::vector<SoundFontPreset> with_kits{{0, 0, "Piano"}, {128, 8, "Room"}, {128, 16, "Power"}};
    EXPECT_EQ(find_percussion_preset(melodic, 0), std::nullopt);
    EXPECT_EQ(find_percussion_preset(with_kits, 16), (SoundFontPreset{128, 16, "Power"}));
    EXPECT_EQ(find_percussion_preset(with_kits, 0), (SoundFontPreset{128, 8, "Room"}));
}

}  // namespace
}  // namespace arvolin
