// A tiny SoundFont 2 writer for tests: a file FluidSynth loads, with as many presets as asked
// (banks of 128 programs in order), each playing one instrument of one short sample.
#pragma once

#include <filesystem>
#include <string>

namespace arvolin::test {

std::string soundfont_with_presets(int presets);
void write_soundfont_with_presets(const std::filesystem::path& path, int presets);

// A SoundFont with tables of the given sizes, for the loader's limits: the preset zones are
// spread over the presets in order and the instrument zones over the instruments, each preset
// zone plays instrument (zone mod instruments) and each instrument zone the one sample; the
// modulators all sit in the first zone of their table.
struct SoundFontShape {
    int presets = 1;
    int preset_zones = 1;
    int instruments = 1;
    int instrument_zones = 1;
    int preset_modulators = 0;
    int instrument_modulators = 0;
};
std::string soundfont_with_shape(const SoundFontShape& shape);
void write_soundfont_with_shape(const std::filesystem::path& path, const SoundFontShape& shape);

}  // namespace arvolin::test
