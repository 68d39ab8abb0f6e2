/*
 * Checks how SoundFont preset tables are read, ordered and looked up, using two real files and
 * many byte strings built in memory. Small string builders nest from integers to chunks, lists and
 * a whole RIFF file, so a case can break one size or record and leave the rest well formed. Most
 * hand-made cases write the bytes into a temporary folder, read them back by path and compare bank
 * and preset pairs. The path reader and the byte reader are also held to the same result. The
 * closing tests cover refused paths, the limit on chunk walking, the fallback list and the
 * lookups.
 */
#include "engine/soundfont_presets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/support/midi_writer.h"
#include "support/files.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;

// ---- a tiny SoundFont writer for hand-made files ----

std::string le32(std::uint32_t v) {
    // Lowest byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v >> 16 & 0xff),
            static_cast<char>(v >> 24 & 0xff)};
}
std::string le16(int v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff)}; }

// A chunk with its real size and a pad byte after an odd payload.
std::string chunk(const std::string& id, const std::string& payload) {
    // The declared size leaves out the pad byte, but the pad is part of the returned string, so an
    // enclosing chunk counts it. A payload of "abc" declares 3 and takes 8 + 3 + 1 = 12 bytes.
    return id + le32(static_cast<std::uint32_t>(payload.size())) + payload + (payload.size() % 2 ? std::string(1, '\0') : "");
}
// A chunk that declares `declared` bytes whatever it holds.
std::string chunk_declaring(const std::string& id, std::uint32_t declared, const std::string& payload) {
    // No pad byte is added here, so an odd payload would shift whatever follows it.
    return id + le32(declared) + payload;
}
// The four-letter type is part of the payload, so the LIST size includes it.
std::string list(const std::string& type, const std::string& body) { return chunk("LIST", type + body); }

// Builds one 38-byte preset record: 20 name bytes, 2 for the preset, 2 for the bank and 14 zero
// bytes. The preset comes before the bank here, the reverse of the order in Pairs.
std::string record(const std::string& raw_name, int preset, int bank) {
    // Longer names are cut and shorter ones filled with NULs, so the numbers stay at offsets 20
    // and 22.
    std::string name = raw_name.substr(0, 20);
    name.resize(20, '\0');
    return name + le16(preset) + le16(bank) + std::string(14, '\0');
}
// Closes a table. The reader drops the last whole record, so a table built without this would lose
// a real preset.
const std::string TERMINAL = record("EOP", 0, 255);

std::string riff(const std::string& form, const std::string& body) {
    // The RIFF size covers the form type as well as the body, hence the 4.
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + body.size())) + form + body;
}
std::string sf2_with_table(const std::string& records) {
    // The odd "abc" payload puts a pad byte ahead of the preset list, so ordinary cases depend on
    // sizes that count padding too.
    return riff("sfbk", list("INFO", chunk("ifil", le16(2) + le16(1))) + list("sdta", chunk("smpl", "abc")) +
                            list("pdta", chunk("phdr", records) + chunk("pbag", std::string(4, '\0'))));
}

// A fresh folder with the files a case writes into it.
class Sf2Folder : public test::TempDir {
public:
    fs::path write(const std::string& name, const std::string& bytes) const {
        const fs::path written = file(name);
        testing::write_text(written, bytes);
        return written;
    }
};

using Pairs = std::vector<std::pair<int, int>>;
// Bank first, to match the sort order: record("Organ", 19, 0) is expected as {0, 19}.
Pairs pairs(const std::vector<SoundFontPreset>& presets) {
    Pairs out;
    for (const SoundFontPreset& p : presets) out.emplace_back(p.bank, p.preset);
    return out;
}
std::vector<std::string> names(const std::vector<SoundFontPreset>& presets) {
    std::vector<std::string> out;
    for (const SoundFontPreset& p : presets) out.push_back(p.name);
    return out;
}

// ---- real SoundFonts ----

TEST(SoundFontPresets, ReadsTheGeneralMidiSoundFont) {
    const auto presets = read_sf2_presets(ARVOLIN_TEST_SF2);
    // Must stop the test on failure, because front() and back() below need a non-empty list.
    ASSERT_EQ(presets.size(), 136U);
    EXPECT_TRUE(std::is_sorted(presets.begin(), presets.end(), [](const auto& a, const auto& b) {
        return std::tie(a.bank, a.preset, a.name) < std::tie(b.bank, b.preset, b.name);
    }));
    // The sort check would accept two names sharing one bank and preset, so uniqueness is checked
    // separately through a set.
    const Pairs all = pairs(presets);
    EXPECT_EQ((std::set<std::pair<int, int>>(all.begin(), all.end()).size()), all.size());
    EXPECT_EQ(std::count_if(presets.begin(), presets.end(), [](const auto& p) { return p.bank == 0; }), 128);
    EXPECT_EQ(presets.front().bank, 0);
    EXPECT_EQ(presets.front().preset, 0);
    EXPECT_EQ(presets.front().name, "Piano 1");
    EXPECT_EQ(presets.back().bank, 128);  // percussion after every melodic preset
    EXPECT_EQ(find_default_preset(presets), presets.front());
    for (const SoundFontPreset& p : presets) EXPECT_FALSE(p.name.empty() || p.name.front() == ' ' || p.name.back() == ' ');

    std::ifstream in(ARVOLIN_TEST_SF2, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(read_sf2_presets_from_bytes(bytes), presets);
}

TEST(SoundFontPresets, SoundFontWithoutBankZeroDefaultsToItsFirstPreset) {
    const auto presets = read_sf2_presets(ARVOLIN_TEST_SF2_GS);
    ASSERT_EQ(presets.size(), 33U);
    EXPECT_TRUE(std::none_of(presets.begin(), presets.end(), [](const auto& p) { return p.bank == 0; }));
    // With no bank 0 to choose from, the default falls back to the first entry in sorted order.
    EXPECT_EQ(find_default_preset(presets), presets.front());
    EXPECT_EQ(presets.front(), (SoundFontPreset{1, 120, "Gtr. Cut Noise"}));
    EXPECT_FALSE(find_preset_by_numbers(presets, 0, 0).has_value());
    EXPECT_EQ(find_preset_by_numbers(presets, 128, 56), (SoundFontPreset{128, 56, "SFX"}));
}

// ---- hand-made files ----

struct Case {
    const char* what;
    std::string bytes;
    // Bank and preset pairs in sorted order; empty when the bytes must yield no presets.
    Pairs expected;
};

TEST(SoundFontPresets, HandMadeFiles) {
    const std::string two = record("Piano", 0, 0) + record("Organ", 19, 0);
    const std::string pdta_two = list("pdta", chunk("phdr", two + TERMINAL));
    std::string riff_huge = sf2_with_table(two + TERMINAL);
    // Offset 4 holds the RIFF size, right after the four-letter tag.
    riff_huge.replace(4, 4, le32(0xffffffffU));
    const std::string full = sf2_with_table(two + TERMINAL);
    std::string riff_short = riff("sfbk", list("INFO", chunk("ifil", "abcd")) + pdta_two);
    // The INFO list takes 8 + 4 + 12 = 24 bytes and the form type 4, so the body ends just where
    // the preset list starts.
    riff_short.replace(4, 4, le32(4 + 24));  // the RIFF body ends after the INFO list
    // Two cases need arithmetic. The table cut short keeps two whole 38-byte records and 5 stray
    // bytes; the last whole record is dropped as the terminal one even though it is Organ, leaving
    // only {0, 0}. In the absurd chunk before the preset data, the payload starts at offset 20,
    // and 20 + 0xfffffff0 would wrap to 4 in 32 bits, so the walk must run off the end instead of
    // turning back into the file. The 11-byte header case passes its length because the literal
    // contains NULs.
    const std::vector<Case> cases = {
        {"two presets and the terminal record", full, {{0, 0}, {0, 19}}},
        {"only the terminal record", sf2_with_table(TERMINAL), {}},
        {"empty preset table", sf2_with_table(""), {}},
        {"wave file", riff("WAVE", chunk("fmt ", std::string(16, '\0')) + chunk("data", "xxxx")), {}},
        {"not RIFF", "RIFX" + full.substr(4), {}},
        {"shorter than a header", std::string("RIFF\4\0\0\0sfb", 11), {}},
        {"empty file", "", {}},
        {"partial record at the end is ignored",
         riff("sfbk", list("pdta", chunk("phdr", two + TERMINAL + std::string(10, 'x')))), {{0, 0}, {0, 19}}},
        {"table cut short by the end of the file", full.substr(0, full.find("phdr") + 8 + 38 * 2 + 5), {{0, 0}}},
        {"absurd RIFF size is clipped to the file", riff_huge, {{0, 0}, {0, 19}}},
        {"preset data past the RIFF end is ignored", riff_short, {}},
        {"absurd chunk size before the preset data",
         riff("sfbk", chunk_declaring("junk", 0xfffffff0U, "zz") + pdta_two), {}},
        {"absurd table size is clipped",
         riff("sfbk", list("pdta", chunk_declaring("phdr", 0xfffffff0U, two + TERMINAL))), {{0, 0}, {0, 19}}},
        {"odd chunk before the list keeps its pad byte", riff("sfbk", chunk("odd ", "abc") + pdta_two), {{0, 0}, {0, 19}}},
        {"list too short for a type", riff("sfbk", chunk("LIST", "pd") + pdta_two), {{0, 0}, {0, 19}}},
        {"preset list without a table is passed over",
         riff("sfbk", list("pdta", chunk("pbag", "abcd")) + list("pdta", chunk("phdr", record("Flute", 73, 0) + TERMINAL))),
         {{0, 73}}},
        {"first table wins", riff("sfbk", pdta_two + list("pdta", chunk("phdr", record("Flute", 73, 0) + TERMINAL))),
         {{0, 0}, {0, 19}}},
        {"other lists are not searched", riff("sfbk", list("INFO", chunk("phdr", two + TERMINAL))), {}},
        {"sorted by bank then preset",
         sf2_with_table(record("Drums", 0, 128) + record("Strings", 48, 0) + record("Bass", 33, 8) +
                        record("Piano", 0, 0) + TERMINAL),
         {{0, 0}, {0, 48}, {8, 33}, {128, 0}}},
        {"largest numbers", sf2_with_table(record("Top", 65535, 65535) + TERMINAL), {{65535, 65535}}},
    };
    Sf2Folder dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir.write("case" + std::to_string(n++) + ".sf2", c.bytes);
        const auto from_file = read_sf2_presets(file);
        EXPECT_EQ(pairs(from_file), c.expected);
        // Compares whole presets, so names must agree between the two readers as well as numbers.
        EXPECT_EQ(read_sf2_presets_from_bytes(c.bytes), from_file);
    }
}

TEST(SoundFontPresets, NamesAreTrimmedDecodedAndFiltered) {
    // Each record tests one name rule. A name ends at its first NUL, so " x" is ignored and
    // "\0Hidden" counts as empty. Blank names and "eop" in any letter case are dropped. Byte e9
    // becomes the UTF-8 pair c3 a9, and the trailing a0 is trimmed like a space. The twenty-letter
    // name fills its field with no NUL to end it. Explicit lengths keep the embedded NULs in the
    // literals.
    const std::string table = record(std::string("  Strings \0\0 x", 14), 48, 0) + record("eop", 1, 0) + record("EoP", 2, 0) +
                              record("   ", 3, 0) + record(std::string("\0Hidden", 7), 4, 0) +
                              record("Cor Anglais \xe9\xa0", 69, 0) + record("ExactlyTwentyLetters", 70, 0) +
                              record("Piano B", 0, 0) + record("Piano A", 0, 0) + TERMINAL;
    const auto presets = read_sf2_presets_from_bytes(sf2_with_table(table));
    // Both pianos claim bank 0, preset 0. The one stored first in the table is kept, not the one
    // that sorts first by name.
    EXPECT_EQ(names(presets), (std::vector<std::string>{"Piano B", "Strings", "Cor Anglais \xc3\xa9", "ExactlyTwentyLetters"}));
    EXPECT_EQ(pairs(presets), (Pairs{{0, 0}, {0, 48}, {0, 69}, {0, 70}}));
}

TEST(SoundFontPresets, UnreadablePathsGiveNoPresets) {
    Sf2Folder dir;
    EXPECT_TRUE(read_sf2_presets(dir.path() / "missing.sf2").empty());
    EXPECT_TRUE(read_sf2_presets(dir.path()).empty());  // a folder
    EXPECT_TRUE(read_sf2_presets("").empty());
    const fs::path locked = dir.write("locked.sf2", sf2_with_table(record("Piano", 0, 0) + TERMINAL));
    fs::permissions(locked, fs::perms::none);
    // Root can read a file whatever its permission bits, so the check would fail when the tests
    // run as root.
    if (::geteuid() != 0) {
        EXPECT_TRUE(read_sf2_presets(locked).empty());
    }
}

// ---- the fallback list and the lookups ----

TEST(SoundFontPresets, PipesAndDevicesAreRefusedWithoutBlocking) {
    Sf2Folder dir;
    const fs::path fifo = dir.path() / "pipe.sf2";
    // Without a real pipe the next check would pass merely because the path is missing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(read_sf2_presets(fifo).empty());  // no writer: a blocking open would hang here
    // This device never reaches an end, so reading it until end of file would not finish.
    EXPECT_TRUE(read_sf2_presets("/dev/zero").empty());
}

// A RIFF body of tiny junk chunks before the preset data: the walk gives up after a bounded
// number of chunks instead of reading them all; a handful of junk chunks is still walked past.
TEST(SoundFontPresets, ChunkWalkIsBounded) {
    Sf2Folder dir;
    const std::string table = record("Piano", 0, 0) + TERMINAL;
    const std::string pdta = list("pdta", chunk("phdr", table));
    std::string few, many;
    // Each empty chunk is a bare 8-byte header, so this adds 800 bytes and the loop below 1.6
    // million.
    for (int i = 0; i < 100; ++i) few += chunk("junk", "");
    for (int i = 0; i < 200000; ++i) many += chunk("junk", "");
    EXPECT_EQ(pairs(read_sf2_presets(dir.write("few.sf2", riff("sfbk", few + pdta)))),
              (Pairs{{0, 0}}));
    // Apart from the number of junk chunks this file matches the one above, so the empty result
    // comes from the limit, which lies somewhere from 100 up to 200000 chunks.
    EXPECT_TRUE(read_sf2_presets(dir.write("many.sf2", riff("sfbk", many + pdta))).empty());
    EXPECT_TRUE(read_sf2_presets_from_bytes(riff("sfbk", many + pdta)).empty());
}

TEST(SoundFontPresets, FallbackListsTheGeneralMidiPrograms) {
    const auto presets = fallback_gm_presets();
    ASSERT_EQ(presets.size(), 128U);
    // Everything sits in bank 0, and the number in the name equals the preset number, counted from
    // 0.
    for (int i = 0; i < 128; ++i) EXPECT_EQ(presets[i], (SoundFontPreset{0, i, "Program " + std::to_string(i)}));
}

TEST(SoundFontPresets, Lookups) {
    const std::vector<SoundFontPreset> melodic = {{0, 0, "Piano"}, {0, 40, "Violin"}, {128, 0, "Drums"}};
    const std::vector<SoundFontPreset> no_piano = {{0, 40, "Violin"}, {128, 0, "Drums"}};
    EXPECT_EQ(find_default_preset(melodic), melodic[0]);
    EXPECT_EQ(find_default_preset(no_piano), no_piano[0]);
    // An empty list still gives a usable preset, equal to the first entry of the fallback list.
    EXPECT_EQ(find_default_preset({}), (SoundFontPreset{0, 0, "Program 0"}));
    EXPECT_EQ(find_preset_by_numbers(melodic, 128, 0), melodic[2]);
    // Bank and preset must both match: here preset 0 exists but not in bank 8, and below bank 0
    // exists but has no preset 41.
    EXPECT_FALSE(find_preset_by_numbers(melodic, 8, 0).has_value());
    EXPECT_FALSE(find_preset_by_numbers(melodic, 0, 41).has_value());
    EXPECT_FALSE(find_preset_by_numbers({}, 0, 0).has_value());
}

}  // namespace
}  // namespace arvolin
