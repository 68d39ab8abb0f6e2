/*
 * Assembles a SoundFont 2 file in memory as nested RIFF chunks, then writes it out if asked.
 * soundfont_with_shape does the real work: it makes one short sample, fills the preset and
 * instrument tables, and wraps them in the INFO, sdta and pdta lists. The tables refer to each
 * other by record index, so their counts and closing records must agree. The other public
 * functions go through it.
 */
#include "engine/support/soundfont_writer.h"

#include <cstdint>
#include <fstream>

namespace arvolin::test {

namespace {

// Lowest byte first, and bits beyond the asked width are dropped: le(300, 2) gives 2C 01.
std::string le(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
    return out;
}

// RIFF chunks start on even offsets, so an odd payload gets a zero byte after it, which the size
// field does not count.
std::string chunk(const std::string& id, const std::string& payload) {
    return id + le(static_cast<std::uint32_t>(payload.size()), 4) + payload + (payload.size() % 2 ? std::string(1, '\0') : "");
}

std::string list(const std::string& type, const std::string& body) { return chunk("LIST", type + body); }

// Name fields are exactly 20 bytes: longer names are cut, shorter ones filled with zeros.
std::string name20(const std::string& name) {
    std::string out = name.substr(0, 20);
    out.resize(20, '\0');
    return out;
}

}  // namespace

std::string soundfont_with_presets(int presets) {
    return soundfont_with_shape({presets, presets, 1, 1});
}

std::string soundfont_with_shape(const SoundFontShape& shape) {
    constexpr int FRAMES = 64;
    std::string samples;
    // A ramp of 16 steps from -16000 to 14000, run four times. The cast through int16_t keeps the
    // two's complement bits of the negative values.
    for (int i = 0; i < FRAMES; ++i) samples += le(static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 16) * 2000 - 16000)), 2);
    samples += std::string(92, '\0');  // the zeros the format wants after every sample
    // Record r of `count` gets the zones [first(r), first(r + 1)).
    const auto first = [](long long record, long long records, long long zones) {
        // Rounding down spreads the zones without gaps or overlap: 3 records over 7 zones start at
        // 0, 2 and 4, and the last range ends at 7. There must be at least one record.
        return static_cast<std::uint32_t>(record * zones / records);
    };
    // Modulation wheel to the filter cutoff, as many times as asked (FluidSynth keeps the copies).
    const auto modulators = [](int count) {
        std::string out;
        for (int m = 0; m < count; ++m) out += le(0x0081, 2) + le(8, 2) + le(static_cast<std::uint32_t>(m % 1000), 2) + le(0, 2) + le(0, 2);
        // The ten zeros are the closing record that ends a modulator table, written even when the
        // count is 0.
        return out + std::string(10, '\0');
    };
    // The first zone holds them all: its bag points at modulator 0, every later one at the end.
    const auto modulator_index = [](int zone, int count) { return static_cast<std::uint32_t>(zone == 0 ? 0 : count); };
    std::string phdr, pbag, pgen;
    for (int p = 0; p < shape.presets; ++p) {
        // Preset 300 becomes program 44 of bank 2. The twelve zeros fill the record's remaining
        // three fields, for 38 bytes in all.
        phdr += name20("Preset " + std::to_string(p)) + le(p % 128, 2) + le(p / 128, 2) +
                le(first(p, shape.presets, shape.preset_zones), 2) + std::string(12, '\0');
    }
    for (int z = 0; z < shape.preset_zones; ++z) {
        // Each zone has exactly one generator, so the zone number is also its generator index.
        // Adding a second generator would break this.
        pbag += le(z, 2) + le(modulator_index(z, shape.preset_modulators), 2);
        pgen += le(41, 2) + le(static_cast<std::uint32_t>(z % shape.instruments), 2);  // its instrument
    }
    // A record's range ends where the next record's begins, so each table closes with an extra
    // record holding the total count. Without it the last preset or zone would have no end.
    phdr += name20("EOP") + le(0, 2) + le(0, 2) + le(shape.preset_zones, 2) + std::string(12, '\0');
    pbag += le(shape.preset_zones, 2) + le(static_cast<std::uint32_t>(shape.preset_modulators), 2);
    pgen += std::string(4, '\0');
    std::string inst, ibag, igen;
    for (int i = 0; i < shape.instruments; ++i)
        inst += name20("Tone " + std::to_string(i)) + le(first(i, shape.instruments, shape.instrument_zones), 2);
    inst += name20("EOI") + le(shape.instrument_zones, 2);
    for (int z = 0; z < shape.instrument_zones; ++z) {
        // Instrument zones follow the same scheme as preset zones: one generator each, with the
        // modulators in the first zone.
        ibag += le(z, 2) + le(modulator_index(z, shape.instrument_modulators), 2);
        igen += le(53, 2) + le(0, 2);  // sample 0
    }
    ibag += le(shape.instrument_zones, 2) + le(static_cast<std::uint32_t>(shape.instrument_modulators), 2);
    igen += std::string(4, '\0');
    // The loop runs from frame 8 to 56, which is 48 frames or three whole ramps, so it joins
    // without a jump. The root key is 0x3c, middle C, and type 1 marks a mono sample.
    const std::string shdr = name20("Wave") + le(0, 4) + le(FRAMES, 4) + le(8, 4) + le(FRAMES - 8, 4) + le(44100, 4) +
                             std::string(1, '\x3c') + std::string(1, '\0') + le(0, 2) + le(1, 2) + name20("EOS") +
                             std::string(26, '\0');
    // The format fixes the order of the nine pdta tables. The INFO strings are given explicit
    // lengths so that their zero bytes are kept.
    const std::string body =
        "sfbk" + list("INFO", chunk("ifil", le(2, 2) + le(1, 2)) + chunk("isng", std::string("EMU8000\0", 8)) +
                                  chunk("INAM", std::string("Test\0\0", 6))) +
        list("sdta", chunk("smpl", samples)) +
        list("pdta", chunk("phdr", phdr) + chunk("pbag", pbag) + chunk("pmod", modulators(shape.preset_modulators)) +
                         chunk("pgen", pgen) + chunk("inst", inst) + chunk("ibag", ibag) +
                         chunk("imod", modulators(shape.instrument_modulators)) + chunk("igen", igen) + chunk("shdr", shdr));
    // The size counts from "sfbk" onwards, leaving out the first eight bytes.
    return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

void write_soundfont_with_shape(const std::filesystem::path& path, const SoundFontShape& shape) {
    const std::string bytes = soundfont_with_shape(shape);
    // The temporary stream closes at the end of this statement, so the file can be opened by a
    // reader once the function returns.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_soundfont_with_presets(const std::filesystem::path& path, int presets) {
    const std::string bytes = soundfont_with_presets(presets);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace arvolin::test
