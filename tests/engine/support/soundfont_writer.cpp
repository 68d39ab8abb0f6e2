#include "engine/support/soundfont_writer.h"

#include <cstdint>
#include <fstream>

namespace arvolin::test {

namespace {

std::string le(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
    return out;
}

std::string chunk(const std::string& id, const std::string& payload) {
    return id + le(static_cast<std::uint32_t>(payload.size()), 4) + payload + (payload.size() % 2 ? std::string(1, '\0') : "");
}

std::string list(const std::string& type, const std::string& body) { return chunk("LIST", type + body); }

std::string name20(const std::string& name) {
    std::string out = name.substr(0, 20);
    out.resize(20, '\0');
    return out;
}

}  // namespace

std::string soundfont_with_presets(int presets) {
    constexpr int FRAMES = 64;
    std::string samples;
    for (int i = 0; i < FRAMES; ++i) samples += le(static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 16) * 2000 - 16000)), 2);
    samples += std::string(92, '\0');  // the zeros the format wants after every sample
    std::string phdr, pbag, pgen;
    for (int p = 0; p < presets; ++p) {
        phdr += name20("Preset " + std::to_string(p)) + le(p % 128, 2) + le(p / 128, 2) + le(p, 2) + std::string(12, '\0');
        pbag += le(p, 2) + le(0, 2);
        pgen += le(41, 2) + le(0, 2);  // instrument 0
    }
    phdr += name20("EOP") + le(0, 2) + le(0, 2) + le(presets, 2) + std::string(12, '\0');
    pbag += le(presets, 2) + le(0, 2);
    pgen += std::string(4, '\0');
    const std::string inst = name20("Tone") + le(0, 2) + name20("EOI") + le(1, 2);
    const std::string ibag = le(0, 2) + le(0, 2) + le(1, 2) + le(0, 2);
    const std::string igen = le(53, 2) + le(0, 2) + std::string(4, '\0');  // sample 0
    const std::string shdr = name20("Wave") + le(0, 4) + le(FRAMES, 4) + le(8, 4) + le(FRAMES - 8, 4) + le(44100, 4) +
                             std::string(1, '\x3c') + std::string(1, '\0') + le(0, 2) + le(1, 2) + name20("EOS") +
                             std::string(26, '\0');
    const std::string body =
        "sfbk" + list("INFO", chunk("ifil", le(2, 2) + le(1, 2)) + chunk("isng", std::string("EMU8000\0", 8)) +
                                  chunk("INAM", std::string("Test\0\0", 6))) +
        list("sdta", chunk("smpl", samples)) +
        list("pdta", chunk("phdr", phdr) + chunk("pbag", pbag) + chunk("pmod", std::string(10, '\0')) +
                         chunk("pgen", pgen) + chunk("inst", inst) + chunk("ibag", ibag) +
                         chunk("imod", std::string(10, '\0')) + chunk("igen", igen) + chunk("shdr", shdr));
    return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

void write_soundfont_with_presets(const std::filesystem::path& path, int presets) {
    const std::string bytes = soundfont_with_presets(presets);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace arvolin::test
