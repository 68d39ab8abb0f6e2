/*
 * Reads the preset list out of a SoundFont by touching only chunk headers and the preset table.
 * Each entry point wraps its input in a ByteSource, over memory or an open file, and hands it to
 * read_catalogue. That function walks the RIFF chunks to find the tables, checks their record
 * counts against the limits, and only then decodes, deduplicates and sorts the presets. Input that
 * cannot be read or recognised gives an empty catalogue, while an oversized table also gives a
 * refusal text. The lookups at the end work on any preset list, in whatever order it comes.
 */
#include "engine/soundfont_presets.h"

#include "engine/regular_file.h"
#include "engine/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_set>

namespace arvolin {

namespace {

constexpr std::uint64_t PRESET_RECORD_SIZE = 38;
// A full block is 1024 * 38 = 38,912 bytes, so the memory for raw records stays bounded however
// long the table is.
constexpr std::uint64_t RECORDS_PER_READ = 1024;

// Random access to the bytes of a SoundFont: only chunk headers and the preset table are read.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly `count` bytes at `offset`; false when that is not possible.
    virtual bool read(std::uint64_t offset, std::size_t count, unsigned char* out) = 0;
};

// Holds a view, not a copy: the bytes must stay valid for as long as the source is used.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, std::size_t count, unsigned char* out) override {
        // Subtracting after the first test cannot wrap, whereas `offset + count` could. With 100
        // bytes, offset 98 and count 4, 4 > 2 fails the read.
        if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
        std::memcpy(out, bytes_.data() + offset, count);
        return true;
    }

private:
    std::string_view bytes_;
};

// Reads through a buffer of its own, so walking many small chunk headers costs a system call per
// buffer, not two per header.
class FileSource final : public ByteSource {
public:
    // Keeps a reference to the file, which must outlive this source. The size is taken once, so
    // every bounds check uses the same value.
    explicit FileSource(const RegularFile& file) : file_(file), size_(file.size()) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, std::size_t count, unsigned char* out) override {
        if (offset > size_ || count > size_ - offset) return false;
        if (count > BUFFER_SIZE) {  // the preset table: read straight into place
            return file_.read_at(offset, out, count) == static_cast<long long>(count);
        }
        // A request must lie wholly inside the buffered range. Otherwise the buffer is refilled
        // starting at `offset`, so a read that goes backwards or straddles the buffer's end also
        // refills.
        if (offset < buffer_offset_ || offset + count > buffer_offset_ + buffer_filled_) {
            const long long n = file_.read_at(offset, buffer_.data(), BUFFER_SIZE);
            if (n < 0) return false;
            buffer_offset_ = offset;
            buffer_filled_ = static_cast<std::size_t>(n);
            // Fewer bytes than BUFFER_SIZE are normal near the end of the file; it is a failure
            // only if the request itself is not covered.
            if (buffer_filled_ < count) return false;
        }
        std::memcpy(out, buffer_.data() + (offset - buffer_offset_), count);
        return true;
    }

private:
    static constexpr std::size_t BUFFER_SIZE = 64 * 1024;
    const RegularFile& file_;
    std::uint64_t size_;
    std::vector<unsigned char> buffer_ = std::vector<unsigned char>(BUFFER_SIZE);
    std::uint64_t buffer_offset_ = 0;
    std::size_t buffer_filled_ = 0;
};

// Real SoundFonts have a handful of top-level chunks and about a dozen in "pdta"; a walk stops
// after this many, so a file of millions of tiny junk chunks cannot hold up the load.
constexpr std::size_t MAX_RIFF_CHUNKS = 4096;

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more never reaches a
// sign bit.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

int le16(const unsigned char* p) { return p[0] | p[1] << 8; }

// Compares exactly four bytes, case included; neither side needs a terminator.
bool same_id(const unsigned char* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// A half-open byte range in the source, measured from its start. An end below begin is walked as
// empty.
struct Area {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Walks the chunks of [area.begin, area.end): a chunk starts wherever 8 bytes remain; its payload
// is clipped to the area; the next chunk follows the declared payload plus a pad byte for odd
// sizes. `visit(id, payload)` returns true to stop. Returns false on a read error or after
// MAX_RIFF_CHUNKS chunks.
template <class Visit>
bool walk_riff_chunks(ByteSource& source, Area area, Visit visit, bool& stopped) {
    stopped = false;
    std::uint64_t pos = area.begin;
    std::size_t walked = 0;
    while (pos < area.end && area.end - pos >= 8) {
        // The limit counts as failure, not as a normal end, so a caller cannot mistake a cut-short
        // walk for a complete one.
        if (++walked > MAX_RIFF_CHUNKS) return false;
        unsigned char header[8];
        if (!source.read(pos, 8, header)) return false;
        const std::uint64_t declared = le32(header + 4);
        const std::uint64_t payload_begin = pos + 8;
        // Offsets are 64-bit and a declared size is at most 32 bits, so the sum cannot wrap within
        // a real file.
        const Area payload{payload_begin, std::min(payload_begin + declared, area.end)};
        if (visit(header, payload)) {
            stopped = true;
            return true;
        }
        // Steps by the declared size, not the clipped one: a chunk at 12 declaring 5 bytes has its
        // payload at 20 to 25 and the next chunk at 26. An oversized declaration moves past the
        // area and ends the loop.
        pos = payload_begin + declared + (declared & 1U);
    }
    return true;
}

// ASCII and Latin-1 white space, as a Unicode-aware trim sees it.
bool latin1_space(unsigned char c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0;
}

// Every Latin-1 byte from 0x80 up becomes two UTF-8 bytes, hence the doubled reserve: 0xe9 turns
// into 0xc3 0xa9.
std::string latin1_to_utf8(const unsigned char* begin, const unsigned char* end) {
    std::string text;
    text.reserve(static_cast<std::size_t>(end - begin) * 2);
    for (const unsigned char* p = begin; p != end; ++p) {
        if (*p < 0x80) {
            text.push_back(static_cast<char>(*p));
        } else {
            text.push_back(static_cast<char>(0xc0 | (*p >> 6)));
            text.push_back(static_cast<char>(0x80 | (*p & 0x3f)));
        }
    }
    return text;
}

// The name field is 20 bytes and has no terminator when full, so the search is bounded. Trimming
// happens on the raw bytes, while each character is still one byte.
std::string preset_name(const unsigned char* record) {
    const unsigned char* end = static_cast<const unsigned char*>(std::memchr(record, 0, 20));
    if (end == nullptr) end = record + 20;
    const unsigned char* begin = record;
    while (begin != end && latin1_space(*begin)) ++begin;
    while (end != begin && latin1_space(*(end - 1))) --end;
    return latin1_to_utf8(begin, end);
}

bool is_eop(const std::string& name) {
    if (name.size() != 3) return false;
    return ascii_upper(name) == "EOP";
}

// The preset data tables whose size decides how long the synthesizer's load takes.
struct TableLimit {
    const char* id;
    std::uint64_t record_size;
    std::uint64_t most;  // records besides the terminal one
    const char* what;
};
// The entry for "phdr" must stay first: read_catalogue takes index 0 as the preset table.
constexpr TableLimit TABLE_LIMITS[] = {
    {"phdr", PRESET_RECORD_SIZE, MAX_SF2_PRESETS, "presets"},
    {"pbag", 4, MAX_SF2_PRESET_ZONES, "preset zones"},
    {"pmod", 10, MAX_SF2_MODULATORS, "preset modulators"},
    {"inst", 22, MAX_SF2_INSTRUMENTS, "instruments"},
    {"ibag", 4, MAX_SF2_INSTRUMENT_ZONES, "instrument zones"},
    {"imod", 10, MAX_SF2_MODULATORS, "instrument modulators"},
};

SoundFontCatalogue read_catalogue(ByteSource& source) {
    const std::uint64_t file_size = source.size();
    if (file_size < 12) return {};
    unsigned char head[12];
    if (!source.read(0, 12, head)) return {};
    if (!same_id(head, "RIFF") || !same_id(head + 8, "sfbk")) return {};
    // The RIFF size counts from byte 8, so a declared 100 ends the area at 108, or at the end of a
    // shorter file.
    const Area riff{12, std::min<std::uint64_t>(file_size, 8 + static_cast<std::uint64_t>(le32(head + 4)))};

    // The first of each table in the first "pdta" list that has a preset table.
    std::array<std::optional<Area>, std::size(TABLE_LIMITS)> tables;
    bool read_failed = false;
    bool stopped = false;
    const bool walked = walk_riff_chunks(
        source, riff,
        [&](const unsigned char* header, Area payload) {
            if (!same_id(header, "LIST") || payload.end - payload.begin < 4) return false;
            unsigned char list_type[4];
            if (!source.read(payload.begin, 4, list_type)) {
                read_failed = true;
                return true;
            }
            if (!same_id(list_type, "pdta")) return false;
            // Collected afresh for each "pdta" list, so tables of two lists are never mixed.
            std::array<std::optional<Area>, std::size(TABLE_LIMITS)> found;
            bool unused = false;
            const bool ok = walk_riff_chunks(
                source, Area{payload.begin + 4, payload.end},
                [&](const unsigned char* sub_header, Area sub_payload) {
                    for (std::size_t i = 0; i < std::size(TABLE_LIMITS); ++i) {
                        if (same_id(sub_header, TABLE_LIMITS[i].id) && !found[i]) found[i] = sub_payload;
                    }
                    return false;
                },
                unused);
            if (!ok) read_failed = true;
            if (found[0]) tables = found;
            return found[0].has_value() || !ok;
        },
        stopped);
    if (!walked || read_failed || !tables[0]) return {};
    for (std::size_t i = 0; i < std::size(TABLE_LIMITS); ++i) {
        if (!tables[i]) continue;
        const TableLimit& limit = TABLE_LIMITS[i];
        // Whole records only; a partial one at the end is ignored.
        const std::uint64_t records = (tables[i]->end - tables[i]->begin) / limit.record_size;
        // The extra one allows for the terminal record: with a limit of 10, 11 records pass and 12
        // are refused as listing 11.
        if (records > limit.most + 1) {
            SoundFontCatalogue refused;
            refused.refusal = "the file lists " + std::to_string(records - 1) + " " + limit.what +
                              ", more than a SoundFont may list here (" + std::to_string(limit.most) + ")";
            return refused;
        }
    }
    const std::optional<Area>& table = tables[0];

    const std::uint64_t record_count = (table->end - table->begin) / PRESET_RECORD_SIZE;
    if (record_count < 2) return {};  // the last record is the terminal one
    // A table of 380 bytes holds 10 records, of which 9 are read.
    const std::uint64_t wanted = record_count - 1;

    std::vector<SoundFontPreset> presets;
    std::unordered_set<std::uint32_t> seen;
    std::vector<unsigned char> block;
    for (std::uint64_t first = 0; first < wanted; first += RECORDS_PER_READ) {
        const std::uint64_t count = std::min(RECORDS_PER_READ, wanted - first);
        block.resize(static_cast<std::size_t>(count * PRESET_RECORD_SIZE));
        // A failed block discards the presets already gathered, so a partial list is never
        // returned.
        if (!source.read(table->begin + first * PRESET_RECORD_SIZE, block.size(), block.data())) return {};
        for (std::uint64_t i = 0; i < count; ++i) {
            const unsigned char* record = block.data() + i * PRESET_RECORD_SIZE;
            std::string name = preset_name(record);
            // Skipped before the pair is recorded below, so a nameless record does not block a
            // later named one with the same numbers.
            if (name.empty() || is_eop(name)) continue;
            const int preset = le16(record + 20);
            const int bank = le16(record + 22);
            // Both numbers fit in 16 bits, so each pair has its own key: bank 128, preset 5 gives
            // 8388613. The first record in file order wins.
            if (!seen.insert(static_cast<std::uint32_t>(bank) << 16 | static_cast<std::uint32_t>(preset)).second)
                continue;
            presets.push_back({bank, preset, std::move(name)});
        }
    }
    std::sort(presets.begin(), presets.end(), [](const SoundFontPreset& a, const SoundFontPreset& b) {
        if (a.bank != b.bank) return a.bank < b.bank;
        if (a.preset != b.preset) return a.preset < b.preset;
        return a.name < b.name;
    });
    SoundFontCatalogue catalogue;
    catalogue.presets = std::move(presets);
    return catalogue;
}

}  // namespace

// Opens the file for this call only. Every exception, running out of memory included, ends as an
// empty catalogue.
SoundFontCatalogue read_sf2_catalogue(const std::filesystem::path& filename) {
    try {
        const RegularFile file(filename);  // a FIFO or device is refused before any read
        if (!file.is_open()) return {};
        FileSource source(file);
        return read_catalogue(source);
    } catch (...) {
        return {};  // an unreadable SoundFont simply offers no presets
    }
}

// Reads through the caller's open file, which is needed only until the call returns.
SoundFontCatalogue read_sf2_catalogue(const RegularFile& file) {
    try {
        if (!file.is_open()) return {};
        FileSource source(file);
        return read_catalogue(source);
    } catch (...) {
        return {};
    }
}

// The view is not kept: names are copied into the result.
SoundFontCatalogue read_sf2_catalogue_from_bytes(std::string_view bytes) {
    try {
        MemorySource source(bytes);
        return read_catalogue(source);
    } catch (...) {
        return {};
    }
}

// Drops the refusal text, so a refused file looks the same as one without presets.
std::vector<SoundFontPreset> read_sf2_presets(const std::filesystem::path& filename) {
    return read_sf2_catalogue(filename).presets;
}

std::vector<SoundFontPreset> read_sf2_presets_from_bytes(std::string_view bytes) {
    return read_sf2_catalogue_from_bytes(bytes).presets;
}

std::vector<SoundFontPreset> fallback_gm_presets() {
    std::vector<SoundFontPreset> presets;
    presets.reserve(128);
    for (int program = 0; program < 128; ++program) presets.push_back({0, program, "Program " + std::to_string(program)});
    return presets;
}

// Prefers bank 0, preset 0, then the first entry, which in a list sorted by read_catalogue has the
// lowest bank and number. An empty list still yields a usable value.
SoundFontPreset find_default_preset(const std::vector<SoundFontPreset>& presets) {
    for (const SoundFontPreset& preset : presets)
        if (preset.bank == 0 && preset.preset == 0) return preset;
    if (!presets.empty()) return presets.front();
    return {0, 0, "Program 0"};
}

std::optional<SoundFontPreset> find_preset_by_numbers(const std::vector<SoundFontPreset>& presets, int bank,
                                                      int preset) {
    for (const SoundFontPreset& candidate : presets)
        if (candidate.bank == bank && candidate.preset == preset) return candidate;
    return std::nullopt;
}

}  // namespace arvolin

namespace arvolin {

// Without an exact match the first percussion entry in list order is taken: asking for 5 when the
// bank has 0 and 8, in that order, gives 0. Only a list with no percussion bank gives nothing.
std::optional<SoundFontPreset> find_percussion_preset(const std::vector<SoundFontPreset>& presets,
                                                      int program) {
    if (auto exact = find_preset_by_numbers(presets, PERCUSSION_BANK, program)) return exact;
    for (const SoundFontPreset& candidate : presets)
        if (candidate.bank == PERCUSSION_BANK) return candidate;
    return std::nullopt;
}

}  // namespace arvolin
