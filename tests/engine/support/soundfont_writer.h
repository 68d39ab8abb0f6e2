// A tiny SoundFont 2 writer for tests: a file FluidSynth loads, with as many presets as asked
// (banks of 128 programs in order), each playing one instrument of one short sample.
#pragma once

#include <filesystem>
#include <string>

namespace arvolin::test {

std::string soundfont_with_presets(int presets);
void write_soundfont_with_presets(const std::filesystem::path& path, int presets);

}  // namespace arvolin::test
