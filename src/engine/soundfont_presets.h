// The presets a SoundFont 2 file offers, read from its preset header table without the synthesizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/song.h"

namespace arvolin {

class RegularFile;

// Presets sorted by bank, preset, name, one per (bank, preset) pair. Empty when the file cannot
// be read, is not a regular file (a FIFO or device is refused unread), is no SoundFont 2, holds
// more chunks, presets, zones, instruments or modulators than the limits below or no usable
// preset header. Never throws. Only the chunk
// headers (through a buffer) and the preset header table are read, so large files cost no more
// than small ones.
std::vector<SoundFontPreset> read_sf2_presets(const std::filesystem::path& filename);

// The same for a file already in memory (used by the fuzz target).
std::vector<SoundFontPreset> read_sf2_presets_from_bytes(std::string_view bytes);

// The largest preset data FluidSynth is given. Its load grows with the square of these counts
// (and with preset zones times instruments): at these sizes together a file loads in about two
// seconds, at the format's own bounds (16,512 presets, 65,535 of the rest) in minutes, while the
// largest real SoundFonts stay far below them (FluidR3_GM: 189 presets, 1,054 preset zones, 193
// instruments, 2,818 instrument zones, 746 modulators). bench_soundfont_presets measures it.
inline constexpr std::uint64_t MAX_SF2_PRESETS = 4096;
inline constexpr std::uint64_t MAX_SF2_PRESET_ZONES = 16384;
inline constexpr std::uint64_t MAX_SF2_INSTRUMENTS = 4096;
inline constexpr std::uint64_t MAX_SF2_INSTRUMENT_ZONES = 16384;
inline constexpr std::uint64_t MAX_SF2_MODULATORS = 16384;  // of presets, and of instruments

// A SoundFont's presets, or why it is refused: its preset data lists more presets, zones,
// instruments or modulators than the limits above. `refusal` names the count; the presets are
// then empty. A file that is no SoundFont is not refused here: it has no presets.
struct SoundFontCatalogue {
    std::vector<SoundFontPreset> presets;
    std::string refusal;
};
SoundFontCatalogue read_sf2_catalogue(const std::filesystem::path& filename);
// The same from a file already open, read at its offsets (its position is not used).
SoundFontCatalogue read_sf2_catalogue(const RegularFile& file);
SoundFontCatalogue read_sf2_catalogue_from_bytes(std::string_view bytes);

// Bank 0, presets 0-127, named "Program 0" ... "Program 127": for a SoundFont without a readable
// preset table.
std::vector<SoundFontPreset> fallback_gm_presets();

// Copy of the first bank 0 preset 0; else of the first record; for an empty list "Program 0".
SoundFontPreset find_default_preset(const std::vector<SoundFontPreset>& presets);

// General MIDI SoundFonts keep their drum kits in bank 128.
inline constexpr int PERCUSSION_BANK = 128;

// Copy of the bank-128 record with this program, else of the first bank-128 record; no value
// when the list has no percussion presets.
std::optional<SoundFontPreset> find_percussion_preset(const std::vector<SoundFontPreset>& presets,
                                                      int program);

// Copy of the first record with exactly this bank and preset number.
std::optional<SoundFontPreset> find_preset_by_numbers(const std::vector<SoundFontPreset>& presets, int bank,
                                                      int preset);

}  // namespace arvolin
