#include "sheet/musicxml.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <type_traits>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "engine/large_pages.h"
#include "engine/regular_file.h"
#include "sheet/packed_sort.h"
#include "sheet/sheet_file.h"

namespace arvolin {
namespace {

// ---- text ----------------------------------------------------------------------------------

// Plain ASCII (nearly every text of a score) is valid as it is.
std::string clean_text(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return valid_utf8_text(s);
    }
    return std::string(s);
}

constexpr bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view stripped(std::string_view s) {
    std::size_t a = 0;
    std::size_t b = s.size();
    while (a < b && blank(s[a])) ++a;
    while (b > a && blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// ---- element access ------------------------------------------------------------------------

// The name without its namespace: after the last closing brace or prefix's colon. One pass, with
// lower-case letters (most of every name) taken without a second look.
std::string_view local_name(const char* tag) {
    const char* start = tag;
    const char* p = tag;
    for (;; ++p) {
        const char c = *p;
        if (c >= 'a' && c <= 'z') continue;
        if (c == 0) break;
        if (c == '}' || c == ':') start = p + 1;
    }
    return std::string_view(start, static_cast<std::size_t>(p - start));
}

// An element whose local name is `name` (names asked for hold no separator). Documents are parsed
// with the default options (which keep no processing instruction or declaration) and with texts
// held by their elements where they can be: elements are the only nodes with a name, so the name
// alone tells them apart from texts.
bool named(const pugi::xml_node& node, std::string_view name) { return local_name(node.name()) == name; }

// A node as the reader walks a document: whether there is one is told without a call into the
// parser (the handle is the node's pointer, which the parser's class keeps for its derived ones).
class Node : public pugi::xml_node {
public:
    Node(const pugi::xml_node& node) : pugi::xml_node(node) {}  // NOLINT(google-explicit-constructor)
    explicit operator bool() const { return _root != nullptr; }
};

// A name that is exactly `word` (its NUL included), compared byte by byte up to the first
// difference: nothing past the name's end is read.
template <std::size_t N>
bool is_name(const char* name, const char (&word)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (name[i] != word[i]) return false;
    }
    return true;
}

// The value of the element's first attribute of that name, "" when there is none; the first
// attribute (nearly always the one asked for) is looked at without a search by name.
template <std::size_t N>
const char* attribute_value(const pugi::xml_node& element, const char (&name)[N]) {
    const pugi::xml_attribute first = element.first_attribute();
    if (!first.empty() && is_name(first.name(), name)) return first.value();
    return element.attribute(name).value();
}

pugi::xml_node child(const pugi::xml_node& element, std::string_view name) {
    if (!element) return {};
    for (Node c = element.first_child(); c; c = c.next_sibling()) {
        if (named(c, name)) return c;
    }
    return {};
}

template <typename F>
void each_child(const pugi::xml_node& element, std::string_view name, F f) {
    if (!element) return;
    for (Node c = element.first_child(); c; c = c.next_sibling()) {
        if (named(c, name)) f(c);
    }
}

// The element's text: its first text or CDATA child's, "" when it has none or is missing. The
// same as text().get() in one call (parsing never leaves a text child without a value).
const char* text_value(const pugi::xml_node& element) { return element.child_value(); }

// An element's text stripped of blanks at both ends, read in one pass (no length first), with
// what the reader asks of its bytes.
struct ValueText {
    std::string_view text;
    bool ascii = true;  // no byte of 0x80 or above
    bool lower = true;  // and no capital letter: lower-casing leaves it as it is
};

// What each byte is to value_text. A plain byte is printable ASCII and neither blank nor capital.
constexpr std::uint8_t BLANK_BYTE = 1;
constexpr std::uint8_t HIGH_BYTE = 2;
constexpr std::uint8_t CAPITAL_BYTE = 4;
constexpr std::uint8_t PLAIN_BYTE = 8;
constexpr auto BYTE_KINDS = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t& kind = kinds[static_cast<std::size_t>(c)];
        if (blank(static_cast<char>(c))) {
            kind = BLANK_BYTE;
        } else if (c >= 0x80) {
            kind = HIGH_BYTE;
        } else if (c >= 'A' && c <= 'Z') {
            kind = CAPITAL_BYTE;
        } else if (c > ' ' && c < 0x7F) {
            kind = PLAIN_BYTE;
        }
    }
    return kinds;
}();

ValueText value_text(const char* s) {
    // Most texts are plain from start to end: they are as they stand.
    const char* p = s;
    while (BYTE_KINDS[static_cast<unsigned char>(*p)] & PLAIN_BYTE) ++p;
    if (*p == 0) return {std::string_view(s, static_cast<std::size_t>(p - s)), true, true};
    while (blank(*s)) ++s;  // the terminating NUL is no blank
    const char* end = s;
    std::uint8_t seen = 0;
    for (const char* p = s; *p; ++p) {
        const std::uint8_t kind = BYTE_KINDS[static_cast<unsigned char>(*p)];
        seen |= kind;
        if (!(kind & BLANK_BYTE)) end = p + 1;
    }
    const bool ascii = !(seen & HIGH_BYTE);
    return {std::string_view(s, static_cast<std::size_t>(end - s)), ascii, ascii && !(seen & CAPITAL_BYTE)};
}

// A text of one to nine plain digits and nothing else (most numbers of a score), read at once:
// exactly what safe_int and safe_float make of it.
bool plain_digits(const char* text, std::int64_t* out) {
    std::int64_t v = 0;
    int i = 0;
    for (; i < 10; ++i) {
        const unsigned digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
        if (digit > 9) break;
        v = v * 10 + digit;
    }
    if (i == 0 || i == 10 || text[i] != 0) return false;
    *out = v;
    return true;
}

// A number as safe_int and safe_float read the text, stripped, of an element or attribute.
std::int64_t whole_or(const char* text, std::int64_t fallback) {
    std::int64_t v = 0;
    if (plain_digits(text, &v)) return v;
    return *text == 0 ? fallback : safe_int(value_text(text).text, fallback);
}

double real_or(const char* text, double fallback) {
    std::int64_t v = 0;
    if (plain_digits(text, &v)) return static_cast<double>(v);
    return *text == 0 ? fallback : safe_float(value_text(text).text, fallback);
}

// Stripped text of the element, or the fallback when it is missing or blank.
std::string own_text(const pugi::xml_node& element, std::string_view fallback) {
    if (!element) return std::string(fallback);
    const std::string_view text = stripped(text_value(element));
    if (text.empty()) return std::string(fallback);
    return clean_text(text);
}

std::string text_of(const pugi::xml_node& element, std::string_view name, std::string_view fallback) {
    return own_text(child(element, name), fallback);
}

// ---- numbers -------------------------------------------------------------------------------

std::int64_t saturated_add(std::int64_t a, std::int64_t b) {
    return std::clamp(a + b, -SAFE_INT_LIMIT, SAFE_INT_LIMIT);  // both within +-2^53: no overflow
}

// What a <transpose> moves a written note by to give the note that sounds.
struct Transposition {
    double chromatic = 0.0;     // semitones, the octave change included
    std::int64_t diatonic = 0;  // letter steps, the octave change included
    int doubled = 0;            // an octave sounding with every note: -12 below, 12 above, 0 none
};

struct PartState {
    double divisions = 1.0;
    std::int64_t measure_start = 0;
    std::int64_t numerator = 4;
    std::int64_t denominator = 4;
    // The transpositions in force, by staff (0: every staff without one of its own); empty for a
    // part written at concert pitch.
    std::vector<std::pair<std::int64_t, Transposition>> transpositions;

    const Transposition* transposition_for(std::int64_t staff) const {
        const Transposition* every = nullptr;
        for (const auto& [number, t] : transpositions) {
            if (number == staff) return &t;
            if (number == 0) every = &t;
        }
        return every;
    }
};

std::int64_t to_ticks(double value, double divisions, int resolution) {
    const double ticks = value / divisions * resolution;
    if (std::isnan(ticks)) return 0;
    if (std::isinf(ticks)) return ticks > 0 ? SAFE_INT_LIMIT : -SAFE_INT_LIMIT;
    return safe_int(ticks);
}

double unit_quarters(std::string_view unit) {
    static const std::pair<std::string_view, double> UNITS[] = {
        {"whole", 4.0}, {"half", 2.0}, {"quarter", 1.0}, {"eighth", 0.5},
        {"16th", 0.25}, {"32nd", 0.125}, {"64th", 0.0625}};
    for (const auto& [name, quarters] : UNITS) {
        if (name == unit) return quarters;
    }
    return 1.0;
}

// Tempo of a direction (only its first direction-type is searched), or nothing.
std::optional<ScoreTempoEvent> tempo_from_direction(const pugi::xml_node& direction) {
    std::optional<ScoreTempoEvent> record;
    const pugi::xml_node type = child(direction, "direction-type");
    for (pugi::xml_node m = type.first_child(); m && !record; m = m.next_sibling()) {
        if (!named(m, "metronome")) continue;
        double printed = 0.0;
        if (!safe_number(stripped(child(m, "per-minute").text().get()), &printed) || printed <= 0.0) continue;
        ScoreTempoEvent t;
        t.has_metronome_keys = true;
        t.printed_bpm = printed;
        t.beat_unit = lower(text_of(m, "beat-unit", "quarter"));
        int dots = 0;
        each_child(m, "beat-unit-dot", [&](const pugi::xml_node&) { ++dots; });
        t.beat_unit_dots = dots;
        double factor = 1.0;
        double add = 0.5;
        for (int i = 0; i < dots; ++i, add /= 2.0) factor += add;
        t.bpm = printed * unit_quarters(t.beat_unit) * factor;
        t.source = "metronome";
        record = std::move(t);
    }
    for (pugi::xml_node s = direction.first_child(); s; s = s.next_sibling()) {
        if (!named(s, "sound")) continue;
        const std::string_view tempo = stripped(s.attribute("tempo").value());
        if (tempo.empty()) continue;
        double bpm = 0.0;
        if (!safe_number(tempo, &bpm) || bpm <= 0.0) continue;
        if (record) {
            record->bpm = bpm;
            record->source = "sound+metronome";
        } else {
            ScoreTempoEvent t;
            t.has_metronome_keys = false;
            t.bpm = bpm;
            t.source = "sound";
            record = std::move(t);
        }
        break;
    }
    return record;
}

// A tempo event with the strength it has when several share a tick: the fallback gives way to
// everything, a measure's own sound tempo to a direction's tempo.
struct PendingTempo {
    ScoreTempoEvent event;
    int strength = 0;
};

// lower(s) == word (a lower-case word), without making the lowered copy.
bool lower_equals(std::string_view s, std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))) != word[i]) return false;
    }
    return true;
}

// As lower() does it: a byte that is no capital letter is left as it is without asking.
void lower_in_place(std::string& s) {
    for (char& c : s) {
        if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
}

// A text as the reader holds it until the records are made: a view into the parsed document, or
// into a cleaned copy the reader keeps when the bytes were not plain ASCII. Either way it is the
// text the record gets, so two views are equal exactly when the records' texts would be.
using Text = std::string_view;

// The onset of the last note that was no chord member, per voice and staff, within one measure.
// A measure holds a few voices: they are searched in a short list, any beyond it in a map.
class VoiceOnsets {
public:
    void clear() {
        few_.clear();
        many_.clear();
    }
    std::int64_t* find(Text voice, std::int64_t staff) {
        for (Entry& e : few_) {
            if (e.staff == staff && e.voice == voice) return &e.onset;
        }
        if (many_.empty()) return nullptr;
        auto it = many_.find(std::make_pair(voice, staff));
        return it != many_.end() ? &it->second : nullptr;
    }
    void set(Text voice, std::int64_t staff, std::int64_t onset) {
        if (std::int64_t* held = find(voice, staff)) {
            *held = onset;
        } else if (few_.size() < FEW) {
            few_.push_back({voice, staff, onset});
        } else {
            many_.emplace(std::make_pair(voice, staff), onset);
        }
    }

private:
    static constexpr std::size_t FEW = 16;
    struct Entry {
        Text voice;
        std::int64_t staff;
        std::int64_t onset;
    };
    std::vector<Entry> few_;
    std::map<std::pair<Text, std::int64_t>, std::int64_t> many_;
};

// The children of a <note> the reader takes, told apart by length first.
enum class NoteChild {
    other, pitch, duration, voice, type, stem, staff, beam, rest, chord, grace, tie, dot, accidental,
    time_modification
};

template <std::size_t N>
bool spells(std::string_view n, const char (&word)[N]) {
    return std::memcmp(n.data(), word, N - 1) == 0;  // the length is checked by the caller
}

NoteChild note_child_kind(std::string_view n) {
    switch (n.size()) {
        case 3:
            if (spells(n, "dot")) return NoteChild::dot;
            if (spells(n, "tie")) return NoteChild::tie;
            break;
        case 4:
            if (spells(n, "type")) return NoteChild::type;
            if (spells(n, "stem")) return NoteChild::stem;
            if (spells(n, "beam")) return NoteChild::beam;
            if (spells(n, "rest")) return NoteChild::rest;
            break;
        case 5:
            if (spells(n, "pitch")) return NoteChild::pitch;
            if (spells(n, "voice")) return NoteChild::voice;
            if (spells(n, "staff")) return NoteChild::staff;
            if (spells(n, "chord")) return NoteChild::chord;
            if (spells(n, "grace")) return NoteChild::grace;
            break;
        case 8:
            if (spells(n, "duration")) return NoteChild::duration;
            break;
        case 10:
            if (spells(n, "accidental")) return NoteChild::accidental;
            break;
        case 17:
            if (spells(n, "time-modification")) return NoteChild::time_modification;
            break;
        default:
            break;
    }
    return NoteChild::other;
}

// The same from the name as it stands: a plain name of the ones taken is told by its first letter
// (nearly every child is one); any other name, or one with a namespace, through local_name.
NoteChild note_child_kind(const char* name) {
    switch (name[0]) {
        case 'p':
            if (is_name(name, "pitch")) return NoteChild::pitch;
            break;
        case 'd':
            if (is_name(name, "duration")) return NoteChild::duration;
            if (is_name(name, "dot")) return NoteChild::dot;
            break;
        case 'v':
            if (is_name(name, "voice")) return NoteChild::voice;
            break;
        case 't':
            if (is_name(name, "type")) return NoteChild::type;
            if (is_name(name, "tie")) return NoteChild::tie;
            break;
        case 's':
            if (is_name(name, "stem")) return NoteChild::stem;
            if (is_name(name, "staff")) return NoteChild::staff;
            break;
        case 'b':
            if (is_name(name, "beam")) return NoteChild::beam;
            break;
        case 'c':
            if (is_name(name, "chord")) return NoteChild::chord;
            break;
        case 'a':
            if (is_name(name, "accidental")) return NoteChild::accidental;
            break;
        case 'r':
            if (is_name(name, "rest")) return NoteChild::rest;
            break;
        case 'g':
            if (is_name(name, "grace")) return NoteChild::grace;
            break;
        // Children the reader passes over, as common as those it takes.
        case 'n':
            if (is_name(name, "notations") || is_name(name, "notehead")) return NoteChild::other;
            break;
        case 'u':
            if (is_name(name, "unpitched")) return NoteChild::other;
            break;
        case 'i':
            if (is_name(name, "instrument")) return NoteChild::other;
            break;
        case 'l':
            if (is_name(name, "lyric")) return NoteChild::other;
            break;
        default:
            break;
    }
    return note_child_kind(local_name(name));
}

// A note as read, before the records are made: small, so that reading and ordering 20,000 of
// them moves little memory; its record is built once, in its final place.
struct ReadNote {
    std::int64_t note_id;
    std::int64_t staff;
    std::int64_t octave;
    std::int64_t start_tick;
    std::int64_t end_tick;
    std::int64_t dot_count;
    std::int64_t tuplet_actual;  // 0: none
    std::int64_t tuplet_normal;
    double alter;
    std::uint32_t measure;  // in Reader::note_measures
    std::uint32_t beams_first;
    std::uint32_t beams_count;
    int note;
    bool tie_start;
    bool tie_stop;
    Text voice;
    Text step;
    Text notated_type;  // lower-cased, empty: none; as are the two below
    Text accidental;
    Text stem;
};

// The notes as read, in blocks that never move: how many there are is known only once the
// document is read, and a list grown by copying would take new memory at every step. A block's
// room is written only as notes fill it.
class ReadNotes {
public:
    void push_back(const ReadNote& note) {
        if (size_ % BLOCK == 0) blocks_.push_back(std::make_unique_for_overwrite<Slot[]>(BLOCK));
        std::construct_at(reinterpret_cast<ReadNote*>(blocks_.back()[size_ % BLOCK].bytes), note);
        ++size_;
    }
    const ReadNote& operator[](std::size_t i) const {
        return *std::launder(reinterpret_cast<const ReadNote*>(blocks_[i / BLOCK][i % BLOCK].bytes));
    }
    ReadNote& operator[](std::size_t i) {
        return *std::launder(reinterpret_cast<ReadNote*>(blocks_[i / BLOCK][i % BLOCK].bytes));
    }
    std::size_t size() const { return size_; }

private:
    static_assert(std::is_trivially_copyable_v<ReadNote> && std::is_trivially_destructible_v<ReadNote>);
    struct Slot {
        alignas(ReadNote) std::byte bytes[sizeof(ReadNote)];
    };
    static constexpr std::size_t BLOCK = 256;
    std::vector<std::unique_ptr<Slot[]>> blocks_;
    std::size_t size_ = 0;
};

struct ReadBeam {
    int number = 1;
    Text type;  // lower-cased
};

// What the notes of one measure of one part share.
struct NoteMeasure {
    std::uint32_t part = 0;  // in Reader::part_texts
    std::string number;
    std::int64_t index = 0;
    std::int64_t start_tick = 0;
};

struct PartTexts {
    std::string part_id;
    std::string part_name;
};

struct OpenTieKey {
    std::int64_t staff;
    Text voice;
    int note;
    bool operator<(const OpenTieKey& o) const {
        return std::tie(staff, voice, note) < std::tie(o.staff, o.voice, o.note);
    }
};

// ---- transposing instruments ------------------------------------------------------------

void read_transposition(PartState& state, const pugi::xml_node& element) {
    Transposition t;
    const std::int64_t octaves =
        std::clamp<std::int64_t>(whole_or(text_value(child(element, "octave-change")), 0), -10, 10);
    const double chromatic = real_or(text_value(child(element, "chromatic")), 0.0);
    t.chromatic = (std::isfinite(chromatic) ? std::clamp(chromatic, -127.0, 127.0) : 0.0) + 12.0 * octaves;
    t.diatonic =
        std::clamp<std::int64_t>(whole_or(text_value(child(element, "diatonic")), 0), -75, 75) + 7 * octaves;
    if (const pugi::xml_node doubled = child(element, "double")) {
        t.doubled = lower_equals(stripped(attribute_value(doubled, "above")), "yes") ? 12 : -12;
    }
    const std::int64_t staff = std::max<std::int64_t>(0, whole_or(attribute_value(element, "number"), 0));
    if (staff == 0) {
        // A new transposition of the whole part replaces every earlier one; back at concert pitch
        // the part needs none.
        state.transpositions.clear();
        if (t.chromatic == 0.0 && t.diatonic == 0 && t.doubled == 0) return;
    } else {
        std::erase_if(state.transpositions, [&](const auto& entry) { return entry.first == staff; });
    }
    state.transpositions.emplace_back(staff, t);
}

constexpr std::string_view LETTER_NAMES[7] = {"C", "D", "E", "F", "G", "A", "B"};
constexpr int LETTER_SEMITONES_FROM_C[7] = {0, 2, 4, 5, 7, 9, 11};

// A spelled pitch as the reader holds it.
struct Spelled {
    Text step;
    double alter;
    std::int64_t octave;
    int note;
    Text accidental;
};

// The written pitch as it sounds: the letter moved by the diatonic steps, the alteration that then
// names the sounding key (the sharp spelling when no alteration up to a double sign does), and a
// printed sign renamed to the sounding alteration. The step has been checked by pitch_to_midi.
Spelled sounding_pitch(const Spelled& written, const Transposition& t) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(written.step[0])));
    const int letter = static_cast<int>(std::string_view("CDEFGAB").find(c));
    const std::int64_t moved = letter + t.diatonic;
    const auto new_letter = static_cast<std::size_t>(((moved % 7) + 7) % 7);
    const std::int64_t new_octave = written.octave + (moved - static_cast<std::int64_t>(new_letter)) / 7;
    const double natural_shift = LETTER_SEMITONES_FROM_C[new_letter] + 12.0 * static_cast<double>(new_octave) -
                                 (LETTER_SEMITONES_FROM_C[letter] + 12.0 * static_cast<double>(written.octave));
    Spelled out{LETTER_NAMES[new_letter], written.alter + t.chromatic - natural_shift, new_octave,
                pitch_to_midi(written.step, written.alter + t.chromatic, static_cast<double>(written.octave)),
                written.accidental};
    if (!(std::abs(out.alter) <= 2.0)) {
        const PitchSpelling sharp = review_pitch_metadata_from_midi(out.note);
        out.step = LETTER_NAMES[std::string_view("CDEFGAB").find(sharp.step[0])];
        out.alter = sharp.alter;
        out.octave = sharp.octave;
    }
    static constexpr std::string_view SIGNS[5] = {"flat-flat", "flat", "natural", "sharp", "double-sharp"};
    if (!out.accidental.empty() && out.alter == std::nearbyint(out.alter)) {
        out.accidental = SIGNS[static_cast<std::size_t>(out.alter + 2.0)];
    }
    return out;
}

// Fifths of a written key signature as it sounds (enharmonically the nearest key of at most seven
// signs); a transposition by a fraction of a semitone leaves it as written.
std::int64_t sounding_fifths(std::int64_t fifths, const Transposition& t) {
    if (t.chromatic != std::nearbyint(t.chromatic)) return fifths;
    const std::int64_t shift = 7 * static_cast<std::int64_t>(t.chromatic) - 12 * t.diatonic;
    std::int64_t f = fifths + ((shift % 12) + 12) % 12;
    if (f > 7) f -= 12 * ((f - 7 + 11) / 12);
    return f;
}

// Where the part being read stands: its name, the measure, and what its notes share.
struct PartContext {
    std::string part_id;
    std::string part_name;
    std::string measure_number;
    std::int64_t measure_index = 0;
    PartState state;
    std::int64_t cursor = 0;
    std::int64_t furthest = 0;
    VoiceOnsets last_onset;
    std::map<OpenTieKey, std::size_t> open_ties;  // within this part only
    std::vector<std::int64_t> staves_listed;  // staves of this part already in the track list (a few)
};

struct Reader {
    int resolution;
    ReadNotes notes;
    std::vector<ReadBeam> beams;
    std::vector<pugi::xml_node> beam_elements;  // the beams of the note being read, read if it is kept
    std::vector<NoteMeasure> note_measures;
    std::vector<PartTexts> part_texts;
    std::deque<std::string> owned;  // cleaned texts the views point into (never moved)
    std::int64_t next_note_id = 1;
    std::vector<PendingTempo> tempo;
    std::vector<ScoreTimeSignature> times;
    std::vector<ScoreKeySignature> keys;
    std::vector<ScoreMeasure> measures;
    std::vector<ScorePart> parts;
    std::map<std::pair<std::string, std::int64_t>, std::size_t> part_index;

    void read(const pugi::xml_node& root, const std::map<std::string, std::string>& names);
    void read_note(const pugi::xml_node& note, PartContext& part);
    void list_track(PartContext& part, std::int64_t staff);
    std::vector<std::uint32_t> score_order() const;
    std::vector<ScoreNote> note_records();

    // to_ticks of a note's duration. Most notes of a part have one of a few durations: the last
    // one is kept with its ticks (a division is slow, and the next onset waits for it).
    std::int64_t note_ticks(double value, double divisions) {
        if (value != last_duration_ || divisions != last_divisions_) {
            last_duration_ = value;
            last_divisions_ = divisions;
            last_ticks_ = to_ticks(value, divisions, resolution);
        }
        return last_ticks_;
    }
    double last_duration_ = std::numeric_limits<double>::quiet_NaN();  // equal to nothing
    double last_divisions_ = 0.0;
    std::int64_t last_ticks_ = 0;

    // clean_text of the text, without a copy when it is plain ASCII.
    Text cleaned(const ValueText& v) {
        return v.ascii ? v.text : Text(owned.emplace_back(valid_utf8_text(v.text)));
    }
    // own_text of an element's text, as a view (the fallback is a literal). A text of printable
    // ASCII without blanks (a voice, a step) is told in place.
    [[gnu::always_inline]] Text own(const char* element_text, Text fallback) {
        const char* p = element_text;
        while (BYTE_KINDS[static_cast<unsigned char>(*p)] & (PLAIN_BYTE | CAPITAL_BYTE)) ++p;
        if (*p == 0 && p != element_text) return Text(element_text, static_cast<std::size_t>(p - element_text));
        return own_other(element_text, fallback);
    }
    [[gnu::noinline]] Text own_other(const char* element_text, Text fallback) {
        const ValueText v = value_text(element_text);
        return v.text.empty() ? fallback : cleaned(v);
    }
    // The same lower-cased as lower_in_place does it, "" for none. A text of plain bytes only
    // (nearly all of them: "quarter", "up", "begin") is told in place.
    [[gnu::always_inline]] Text own_lower(const char* element_text) {
        const char* p = element_text;
        while (BYTE_KINDS[static_cast<unsigned char>(*p)] & PLAIN_BYTE) ++p;
        if (*p == 0) return Text(element_text, static_cast<std::size_t>(p - element_text));
        return own_lower_other(element_text);
    }
    [[gnu::noinline]] Text own_lower_other(const char* element_text) {
        const ValueText v = value_text(element_text);
        if (v.lower) return v.text;
        std::string& lowered = owned.emplace_back(v.ascii ? std::string(v.text) : valid_utf8_text(v.text));
        lower_in_place(lowered);
        return lowered;
    }
};

void Reader::list_track(PartContext& part, std::int64_t staff) {
    for (std::int64_t listed : part.staves_listed) {
        if (listed == staff) return;
    }
    auto pair = std::make_pair(part.part_id, staff);
    if (!part_index.contains(pair)) {
        part_index.emplace(std::move(pair), parts.size());
        ScorePart& p = parts.emplace_back();
        p.part_id = part.part_id;
        p.part_name = part.part_name;
        p.staff = staff;
    }
    if (part.staves_listed.size() < 16) part.staves_listed.push_back(staff);
}

// The text of a child that is not there: empty, and told apart from any text of the document.
constexpr const char NONE[] = "";

void Reader::read_note(const pugi::xml_node& note, PartContext& part) {
    // One pass over the children picks out everything the note needs: the first child of each
    // kind (its text as it stands; NONE, an empty text, while there is none), and every beam, tie
    // and dot.
    std::optional<pugi::xml_node> pitch;
    std::optional<pugi::xml_node> time_mod;
    const char* duration = NONE;
    const char* voice_text = NONE;
    const char* staff_text = NONE;
    const char* type_text = NONE;
    const char* accidental_text = NONE;
    const char* stem_text = NONE;
    bool rest = false;
    bool chord = false;
    bool grace = false;
    bool tie_start = false;
    bool tie_stop = false;
    std::int64_t dots = 0;
    beam_elements.clear();
    auto first_text = [](const char*& into, const pugi::xml_node& c) {
        if (into == NONE) into = text_value(c);
    };
    for (Node c = note.first_child(); c; c = c.next_sibling()) {
        switch (note_child_kind(c.name())) {
            case NoteChild::pitch:
                if (!pitch) pitch = c;
                break;
            case NoteChild::duration:
                first_text(duration, c);
                break;
            case NoteChild::voice:
                first_text(voice_text, c);
                break;
            case NoteChild::type:
                first_text(type_text, c);
                break;
            case NoteChild::stem:
                first_text(stem_text, c);
                break;
            case NoteChild::staff:
                first_text(staff_text, c);
                break;
            case NoteChild::beam:
                beam_elements.push_back(c);
                break;
            case NoteChild::rest:
                rest = true;
                break;
            case NoteChild::chord:
                chord = true;
                break;
            case NoteChild::grace:
                grace = true;
                break;
            case NoteChild::tie: {
                const std::string_view type = stripped(attribute_value(c, "type"));
                if (lower_equals(type, "start")) tie_start = true;
                if (lower_equals(type, "stop")) tie_stop = true;
                break;
            }
            case NoteChild::dot:
                ++dots;
                break;
            case NoteChild::accidental:
                first_text(accidental_text, c);
                break;
            case NoteChild::time_modification:
                if (!time_mod) time_mod = c;
                break;
            case NoteChild::other:
                break;
        }
    }
    PartState& state = part.state;
    const std::int64_t length = std::max<std::int64_t>(0, note_ticks(real_or(duration, 0.0), state.divisions));
    const Text voice = own(voice_text, "1");
    const std::int64_t staff = std::max<std::int64_t>(1, whole_or(staff_text, 1));

    std::int64_t onset = part.cursor;
    if (chord) {
        if (const std::int64_t* last = part.last_onset.find(voice, staff)) onset = *last;
    } else {
        part.last_onset.set(voice, staff, part.cursor);
    }

    // A note whose end would pass the largest tick we keep has no length left: it is dropped.
    if (pitch && !rest && length > 0 && saturated_add(onset, length) > onset) {
        const char* step_text = NONE;
        const char* alter_text = NONE;
        const char* octave_text = NONE;
        for (Node c = pitch->first_child(); c; c = c.next_sibling()) {
            const char* name = c.name();
            const std::string_view n = is_name(name, "step")     ? std::string_view("step")
                                       : is_name(name, "octave") ? std::string_view("octave")
                                       : is_name(name, "alter")  ? std::string_view("alter")
                                                                 : local_name(name);
            if (n == "step") {
                first_text(step_text, c);
            } else if (n == "alter") {
                first_text(alter_text, c);
            } else if (n == "octave") {
                first_text(octave_text, c);
            }
        }
        Spelled pitch{own(step_text, "C"), real_or(alter_text, 0.0), whole_or(octave_text, 4), 0,
                      own_lower(accidental_text)};
        pitch.note = pitch_to_midi(pitch.step, pitch.alter, static_cast<double>(pitch.octave));
        int doubled = 0;
        if (!part.state.transpositions.empty()) {
            if (const Transposition* t = part.state.transposition_for(staff)) {
                pitch = sounding_pitch(pitch, *t);
                doubled = t->doubled;
            }
        }
        const std::int64_t end = saturated_add(onset, length);

        // Inlined: a call per note costs more than the rare doubled note's second copy of it.
        auto sound = [&](const Spelled& p) __attribute__((always_inline)) {
            const int midi = p.note;
            std::map<OpenTieKey, std::size_t>::iterator open = part.open_ties.end();
            if (tie_stop) open = part.open_ties.find(OpenTieKey{staff, voice, midi});
            if (open != part.open_ties.end()) {
                ReadNote& first = notes[open->second];
                first.end_tick = std::max(first.end_tick, end);
                if (!tie_start) part.open_ties.erase(open);
                return;
            }
            if (tie_start) part.open_ties[OpenTieKey{staff, voice, midi}] = notes.size();
            std::int64_t tuplet_actual = 0;
            std::int64_t tuplet_normal = 0;
            if (time_mod) {
                const char* actual = NONE;
                const char* normal = NONE;
                for (pugi::xml_node c = time_mod->first_child(); c; c = c.next_sibling()) {
                    const std::string_view name = local_name(c.name());
                    if (name == "actual-notes") {
                        first_text(actual, c);
                    } else if (name == "normal-notes") {
                        first_text(normal, c);
                    }
                }
                tuplet_actual = whole_or(actual, 0);
                tuplet_normal = whole_or(normal, 0);
            }
            const std::size_t beams_first = beams.size();
            for (const pugi::xml_node& c : beam_elements) {
                ReadBeam& b = beams.emplace_back();
                b.number = static_cast<int>(
                    std::clamp<std::int64_t>(whole_or(attribute_value(c, "number"), 1), 1, 1 << 30));
                b.type = own_lower(text_value(c));
            }
            notes.push_back(ReadNote{.note_id = next_note_id++,
                                     .staff = staff,
                                     .octave = p.octave,
                                     .start_tick = onset,
                                     .end_tick = end,
                                     .dot_count = dots,
                                     .tuplet_actual = tuplet_actual,
                                     .tuplet_normal = tuplet_normal,
                                     .alter = p.alter,
                                     .measure = static_cast<std::uint32_t>(note_measures.size() - 1),
                                     .beams_first = static_cast<std::uint32_t>(beams_first),
                                     .beams_count = static_cast<std::uint32_t>(beams.size() - beams_first),
                                     .note = midi,
                                     .tie_start = tie_start,
                                     .tie_stop = tie_stop,
                                     .voice = voice,
                                     .step = p.step,
                                     .notated_type = own_lower(type_text),
                                     .accidental = p.accidental,
                                     .stem = own_lower(stem_text)});
        };
        sound(pitch);
        // A doubled part sounds each note in a second octave as well, where the keyboard has it.
        if (doubled != 0 && pitch.note + doubled >= 0 && pitch.note + doubled <= 127) {
            Spelled octave = pitch;
            octave.note += doubled;
            octave.octave += doubled / 12;
            sound(octave);
        }
        list_track(part, staff);
        part.furthest = std::max(part.furthest, end);
    }

    if (!chord && !grace) {
        part.cursor = saturated_add(part.cursor, length);
        part.furthest = std::max(part.furthest, part.cursor);
    }
}

void Reader::read(const pugi::xml_node& root, const std::map<std::string, std::string>& names) {
    {
        ScoreTempoEvent fallback;  // the defaults are the fallback event
        tempo.push_back({std::move(fallback), 0});
    }
    // A part of more measures than a score may hold is refused before anything is read: its
    // score files could never be opened again.
    each_child(root, "part", [&](const pugi::xml_node& part) {
        std::size_t part_measures = 0;
        each_child(part, "measure", [&](const pugi::xml_node&) { ++part_measures; });
        if (part_measures > MAX_SCORE_MEASURES) {
            throw MusicXmlError("The score is too long: it has more than " + std::to_string(MAX_SCORE_MEASURES) +
                                " measures.");
        }
    });

    bool first_part = true;
    PartContext p;
    for (Node part = root.first_child(); part; part = part.next_sibling()) {
        if (!named(part, "part")) continue;
        const pugi::xml_attribute id_attr = part.attribute("id");
        p.part_id = id_attr ? clean_text(id_attr.value()) : std::string("P1");
        auto name_it = names.find(p.part_id);
        p.part_name = name_it != names.end() ? name_it->second : p.part_id;
        part_texts.push_back({p.part_id, p.part_name});
        p.state = PartState{};
        p.open_ties.clear();
        p.staves_listed.clear();
        PartState& state = p.state;
        std::int64_t measure_index = 0;
        for (Node measure = part.first_child(); measure; measure = measure.next_sibling()) {
            if (!named(measure, "measure")) continue;
            ++measure_index;
            const pugi::xml_attribute number_attr = measure.attribute("number");
            p.measure_number = number_attr && *number_attr.value() ? clean_text(number_attr.value())
                                                                    : std::to_string(measure_index);
            const std::string& number = p.measure_number;
            p.measure_index = measure_index;
            p.cursor = state.measure_start;
            p.furthest = state.measure_start;
            p.last_onset.clear();
            note_measures.push_back({static_cast<std::uint32_t>(part_texts.size() - 1), number, measure_index,
                                     state.measure_start});
            std::int64_t& cursor = p.cursor;
            std::int64_t& furthest = p.furthest;

            for (Node item = measure.first_child(); item; item = item.next_sibling()) {
                const char* name = item.name();
                const std::string_view kind = is_name(name, "note") ? std::string_view("note") : local_name(name);
                if (kind == "note") {
                    read_note(item, p);
                } else if (kind == "attributes") {
                    const pugi::xml_node divisions = child(item, "divisions");
                    if (divisions) {
                        double d = 0.0;
                        const std::string_view text = stripped(divisions.text().get());
                        if (!text.empty() && safe_number(text, &d)) state.divisions = std::max(1e-9, d);
                    }
                    // Read first (it follows the key in the element): the key sounds transposed too.
                    each_child(item, "transpose", [&](const pugi::xml_node& t) { read_transposition(state, t); });
                    if (const pugi::xml_node time = child(item, "time")) {
                        state.numerator =
                            std::max<std::int64_t>(1, safe_int(stripped(child(time, "beats").text().get()), 4));
                        state.denominator = std::max<std::int64_t>(
                            1, safe_int(stripped(child(time, "beat-type").text().get()), 4));
                        ScoreTimeSignature ts;
                        ts.tick = cursor;
                        ts.numerator = state.numerator;
                        ts.denominator = state.denominator;
                        times.push_back(std::move(ts));
                    }
                    if (const pugi::xml_node key = child(item, "key")) {
                        ScoreKeySignature ks;
                        ks.tick = cursor;
                        ks.fifths = safe_int(stripped(child(key, "fifths").text().get()), 0);
                        if (const Transposition* t = state.transposition_for(1)) {
                            ks.fifths = sounding_fifths(ks.fifths, *t);
                        }
                        ks.mode = lower(text_of(key, "mode", "major"));
                        ks.key = fifths_to_key_name(ks.fifths, ks.mode);
                        keys.push_back(std::move(ks));
                    }
                } else if (kind == "direction") {
                    if (std::optional<ScoreTempoEvent> t = tempo_from_direction(item)) {
                        std::int64_t offset = 0;
                        if (const pugi::xml_node o = child(item, "offset")) {
                            offset = to_ticks(safe_float(stripped(o.text().get()), 0.0), state.divisions, resolution);
                        }
                        t->tick = saturated_add(cursor, offset);
                        t->measure = number;
                        tempo.push_back({std::move(*t), 2});
                    }
                } else if (kind == "sound") {
                    // Notation programs often put the playback tempo straight into the measure.
                    double bpm = 0.0;
                    const std::string_view text = stripped(item.attribute("tempo").value());
                    if (!text.empty() && safe_number(text, &bpm) && bpm > 0.0) {
                        ScoreTempoEvent t;
                        t.has_metronome_keys = false;
                        t.bpm = bpm;
                        t.source = "sound";
                        t.tick = cursor;
                        t.measure = number;
                        tempo.push_back({std::move(t), 1});
                    }
                } else if (kind == "backup" || kind == "forward") {
                    const std::int64_t d = to_ticks(safe_float(stripped(child(item, "duration").text().get()), 0.0),
                                                    state.divisions, resolution);
                    cursor = kind == "backup" ? saturated_add(cursor, -d) : saturated_add(cursor, d);
                    cursor = std::max(cursor, state.measure_start);
                    furthest = std::max(furthest, cursor);
                }
            }

            const std::int64_t end = std::max(state.measure_start, furthest);
            if (first_part) {
                ScoreMeasure m;
                m.index = measure_index;
                m.number = number;
                m.start_tick = state.measure_start;
                m.end_tick = end;
                m.numerator = state.numerator;
                m.denominator = state.denominator;
                measures.push_back(std::move(m));
            }
            state.measure_start = end;
        }
        first_part = false;
    }
}

// A note's record, made where the list keeps it: it converts to the record it builds, which is
// then made in its place (nothing is copied or moved).
struct NoteRecord {
    const Reader& reader;
    const ReadNote& r;

    static std::optional<std::string> optional_text(Text text) {
        if (text.empty()) return std::nullopt;
        return std::string(text);
    }
    static std::optional<std::int64_t> ratio(std::int64_t value) {
        if (value == 0) return std::nullopt;
        return value;
    }
    std::vector<ScoreBeam> beam_records() const {
        std::vector<ScoreBeam> records;
        records.reserve(r.beams_count);
        for (std::uint32_t i = 0; i < r.beams_count; ++i) {
            const ReadBeam& read = reader.beams[r.beams_first + i];
            ScoreBeam& b = records.emplace_back();
            b.number = read.number;
            b.type.assign(read.type);
        }
        return records;
    }

    operator ScoreNote() const {
        const NoteMeasure& m = reader.note_measures[r.measure];
        const PartTexts& texts = reader.part_texts[m.part];
        return ScoreNote{
            .note_id = r.note_id,
            .part_id = texts.part_id,
            .part_name = texts.part_name,
            .staff = r.staff,
            .voice = std::string(r.voice),
            .measure = m.number,
            .measure_index = m.index,
            .measure_start_tick = m.start_tick,
            .beat = 1.0 + static_cast<double>(r.start_tick - m.start_tick) / reader.resolution,
            .step = std::string(r.step),
            .alter = r.alter,
            .alter_whole = false,
            .octave = r.octave,
            .note = r.note,
            .start_tick = r.start_tick,
            .end_tick = r.end_tick,
            .velocity = DEFAULT_SCORE_VELOCITY,
            .tie_start = r.tie_start,
            .tie_stop = r.tie_stop,
            .notated_type = optional_text(r.notated_type),
            .dot_count = r.dot_count,
            .accidental = optional_text(r.accidental),
            .stem = optional_text(r.stem),
            .beams = beam_records(),
            .tuplet_actual = ratio(r.tuplet_actual),
            .tuplet_normal = ratio(r.tuplet_normal),
            .extra = {},
            .key_order = {},
        };
    }
};

// The notes' places in score order: by onset, staff and key, in reading order among equals.
std::vector<std::uint32_t> Reader::score_order() const {
    const std::size_t count = notes.size();
    std::vector<std::uint32_t> order(count);
    // Where onset, staff, key and place fit in 64 bits together (onsets are never negative,
    // staves never below one, keys within 0-127), the order is that of one packed number.
    std::uint64_t last_start = 0;
    std::uint64_t last_staff = 0;
    bool in_range = true;
    for (std::size_t i = 0; i < count; ++i) {
        const ReadNote& n = notes[i];
        in_range = in_range && n.start_tick >= 0 && n.staff >= 1 && n.note >= 0 && n.note <= 127;
        last_start = std::max(last_start, static_cast<std::uint64_t>(n.start_tick));
        last_staff = std::max(last_staff, static_cast<std::uint64_t>(n.staff));
    }
    const int index_bits = std::bit_width(count);
    const int staff_bits = std::bit_width(last_staff);
    if (in_range && std::bit_width(last_start) + staff_bits + 7 + index_bits <= 64) {
        std::vector<std::uint64_t> keys(count);
        for (std::size_t i = 0; i < count; ++i) {
            const ReadNote& n = notes[i];
            const std::uint64_t key = (static_cast<std::uint64_t>(n.start_tick) << staff_bits) |
                                      static_cast<std::uint64_t>(n.staff);
            keys[i] = (((key << 7) | static_cast<std::uint64_t>(n.note)) << index_bits) | i;
        }
        sort_packed_keys(keys, std::bit_width(last_start) + staff_bits + 7 + index_bits);
        const std::uint64_t index_mask = (std::uint64_t{1} << index_bits) - 1;
        for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(keys[i] & index_mask);
        return order;
    }
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [this](std::uint32_t x, std::uint32_t y) {
        const ReadNote& a = notes[x];
        const ReadNote& b = notes[y];
        return std::tie(a.start_tick, a.staff, a.note) < std::tie(b.start_tick, b.staff, b.note);
    });
    return order;
}

// The records in score order, each built once where it stays.
std::vector<ScoreNote> Reader::note_records() {
    const std::vector<std::uint32_t> order = score_order();
    std::vector<ScoreNote> records;
    records.reserve(notes.size());
    prepare_large_fill(records.data(), records.capacity() * sizeof(ScoreNote));
    for (const std::uint32_t place : order) records.emplace_back(NoteRecord{*this, notes[place]});
    return records;
}

// Of entries with the same key the last stays, at the place where its key first appeared; then
// a stable sort by tick.
template <typename T, typename Key>
std::vector<T> reduce_by(std::vector<T> items, Key key_of) {
    std::vector<T> out;
    std::map<decltype(key_of(items.front())), std::size_t> where;
    for (T& item : items) {
        auto key = key_of(item);
        auto it = where.find(key);
        if (it == where.end()) {
            where.emplace(std::move(key), out.size());
            out.push_back(std::move(item));
        } else {
            out[it->second] = std::move(item);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const T& a, const T& b) { return a.tick < b.tick; });
    return out;
}

std::map<std::string, std::string> part_names(const pugi::xml_node& root) {
    std::map<std::string, std::string> names;
    each_child(child(root, "part-list"), "score-part", [&](const pugi::xml_node& sp) {
        const std::string id = clean_text(sp.attribute("id").value());
        std::string name = text_of(sp, "part-name", "");
        if (name.empty()) name = id.empty() ? std::string("Part") : id;
        names[id] = std::move(name);
    });
    return names;
}

ArvolinScore read_document(const pugi::xml_document& doc, const std::string& source, int ticks_per_beat) {
    const pugi::xml_node root = doc.document_element();
    if (!root || local_name(root.name()) != "score-partwise") {
        throw MusicXmlError(std::string(MUSICXML_NOT_PARTWISE_ERROR));
    }
    Reader reader;
    reader.resolution = std::max(MIN_SCORE_TICKS_PER_BEAT, ticks_per_beat);
    reader.read(root, part_names(root));

    ArvolinScore score;
    score.source = source;
    score.ticks_per_beat = reader.resolution;

    // Tempo: one event per tick; a stronger event replaces a weaker or equal one, never the
    // other way round.
    std::vector<PendingTempo> tempo;
    std::map<std::int64_t, std::size_t> where;
    for (PendingTempo& t : reader.tempo) {
        auto it = where.find(t.event.tick);
        if (it == where.end()) {
            where.emplace(t.event.tick, tempo.size());
            tempo.push_back(std::move(t));
        } else if (t.strength >= tempo[it->second].strength) {
            tempo[it->second] = std::move(t);
        }
    }
    std::stable_sort(tempo.begin(), tempo.end(),
                     [](const PendingTempo& a, const PendingTempo& b) { return a.event.tick < b.event.tick; });
    for (PendingTempo& t : tempo) score.tempo_events.push_back(std::move(t.event));

    if (!reader.times.empty()) {
        score.time_signatures = reduce_by(std::move(reader.times), [](const ScoreTimeSignature& s) {
            return std::make_tuple(s.tick, s.numerator, s.denominator);
        });
    }
    if (!reader.keys.empty()) {
        score.key_signatures = reduce_by(std::move(reader.keys), [](const ScoreKeySignature& k) {
            return std::make_pair(k.tick, k.key);
        });
    }
    score.notes = reader.note_records();
    score.tracks = std::move(reader.parts);
    score.measures = std::move(reader.measures);
    return score;
}

// pugixml never loads an external DTD or entity; the document type is skipped. Texts are kept in
// their elements where they can be (an element of one text is one node, not two).
constexpr unsigned PARSE_OPTIONS = pugi::parse_default | pugi::parse_embed_pcdata;

[[noreturn]] void throw_parse_error(const pugi::xml_parse_result& result) {
    throw MusicXmlError(std::string("XML parse error: ") + result.description() + " at offset " +
                        std::to_string(result.offset));
}

// A text of ours is parsed in place (the document then points into it), saving a copy of it.
template <typename Text>
void parse_xml(pugi::xml_document& doc, Text& text) {
    const pugi::xml_parse_result result =
        doc.load_buffer_inplace(text.data(), text.size(), PARSE_OPTIONS, pugi::encoding_auto);
    if (!result) throw_parse_error(result);
}

// ---- files and archives --------------------------------------------------------------------

template <typename Text = std::string>
Text read_plain_file(const std::filesystem::path& path) {
    Text text;
    std::string why;
    const FileReadStatus read = read_regular_file_text(path, &text, &why, MAX_MUSICXML_SIZE);
    if (read == FileReadStatus::ok) return text;
    // What stood in the way is asked only once the reading failed.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw MusicXmlError("MusicXML file not found: " + path.string());
    if (std::filesystem::is_directory(path, ec)) throw MusicXmlError("Not a MusicXML file: " + path.string());
    if (read == FileReadStatus::too_large) {
        throw MusicXmlError("MusicXML file is too large (over " + std::to_string(MAX_MUSICXML_SIZE >> 20) +
                            " MB): " + path.string());
    }
    throw MusicXmlError("Cannot read " + path.string() + ": " + why);
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

ZipHandle open_archive_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw MusicXmlError("MusicXML file not found: " + path.string());
    // Opened as a regular file first: a FIFO or device under an ".mxl" name would never end.
    const RegularFile file(path);
    if (!file.is_open()) throw MusicXmlError("Cannot read " + path.string() + ": " + file.error());
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw MusicXmlError("Cannot read " + path.string() + ": " + std::strerror(errno));
    int code = 0;
    zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &code);  // owns the descriptor once it succeeds
    if (!z) {
        ::close(fd);
        if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) {
            throw MusicXmlError("Compressed MusicXML is not a ZIP archive: " + path.string());
        }
        throw MusicXmlError("Cannot open compressed MusicXML " + path.string() + ": " + zip_error_text(code));
    }
    return ZipHandle(z);
}

ZipHandle open_archive_bytes(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!src) {
        zip_error_fini(&error);
        throw MusicXmlError("Cannot read compressed MusicXML.");
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (!z) {
        const int code = zip_error_code_zip(&error);
        zip_source_free(src);
        zip_error_fini(&error);
        if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) {
            throw MusicXmlError("Compressed MusicXML is not a ZIP archive.");
        }
        throw MusicXmlError("Cannot open compressed MusicXML: " + zip_error_text(code));
    }
    zip_error_fini(&error);
    return ZipHandle(z);
}

// An entry read whole, refused when the directory or the data run past the cap.
std::string read_entry(zip_t* z, zip_int64_t index, std::uint64_t cap, const std::string& name) {
    const std::string too_large = "Compressed MusicXML entry " + name + " is too large (over " +
                                  std::to_string(cap >> 20) + " MB).";
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
        throw MusicXmlError("Cannot read compressed MusicXML entry " + name + ".");
    }
    if ((st.valid & ZIP_STAT_SIZE) && st.size > cap) throw MusicXmlError(too_large);
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0));
    if (!file) {
        throw MusicXmlError("Cannot read compressed MusicXML entry " + name + ": " + zip_strerror(z));
    }
    std::string data;
    if (st.valid & ZIP_STAT_SIZE) data.reserve(static_cast<std::size_t>(st.size));
    char buffer[64 * 1024];
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            throw MusicXmlError("Cannot read compressed MusicXML entry " + name + ": " +
                                zip_file_strerror(file.get()));
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::uint64_t>(n) > cap) throw MusicXmlError(too_large);
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The container's first rootfile with a full path, visiting every element in document order
// without recursion (the container may be nested arbitrarily deep).
std::string container_rootfile(const pugi::xml_document& doc) {
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (named(node, "rootfile")) {
            const char* path = node.attribute("full-path").value();
            if (path && *path) return path;
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling()) node = node.parent();
        if (node) node = node.next_sibling();
    }
    return {};
}

std::string archive_score_text(zip_t* z) {
    std::string score_entry;
    const zip_int64_t container = zip_name_locate(z, "META-INF/container.xml", 0);
    if (container >= 0) {
        try {
            const std::string text = read_entry(z, container, MAX_MXL_CONTAINER_SIZE, "META-INF/container.xml");
            pugi::xml_document doc;
            if (doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto)) {
                score_entry = container_rootfile(doc);
            }
        } catch (const MusicXmlError&) {
            // An unreadable container counts as none: the score entry is searched for below.
        }
    }
    zip_int64_t index = -1;
    if (!score_entry.empty()) {
        index = zip_name_locate(z, score_entry.c_str(), 0);
        if (index < 0) {
            throw MusicXmlError("Compressed MusicXML names a score entry that does not exist: " +
                                clean_text(score_entry));
        }
    } else {
        const zip_int64_t count = zip_get_num_entries(z, 0);
        for (zip_int64_t i = 0; i < count && index < 0; ++i) {
            const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
            if (!name) continue;
            const std::string l = lower(name);
            if ((ends_with(l, ".musicxml") || ends_with(l, ".xml")) && !ends_with(l, "container.xml")) {
                index = i;
                score_entry = name;
            }
        }
        if (index < 0) throw MusicXmlError(std::string(MXL_NO_SCORE_ERROR));
    }
    return read_entry(z, index, MAX_MUSICXML_SIZE, clean_text(score_entry));
}

bool is_mxl(const std::filesystem::path& path) { return lower(path.extension().string()) == ".mxl"; }

}  // namespace

int pitch_to_midi(std::string_view step, double alter, double octave) {
    static const std::pair<char, int> SEMITONES[] = {{'C', 0}, {'D', 2}, {'E', 4}, {'F', 5},
                                                     {'G', 7}, {'A', 9}, {'B', 11}};
    static constexpr int LETTER_SEMITONES[7] = {9, 11, 0, 2, 4, 5, 7};  // A to G
    int semitone = -1;
    if (step.size() == 1) {
        const char c = step[0];
        if (c >= 'A' && c <= 'G') {
            semitone = LETTER_SEMITONES[c - 'A'];
        } else if (c >= 'a' && c <= 'g') {
            semitone = LETTER_SEMITONES[c - 'a'];
        } else {
            const char upper_step = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            for (const auto& [letter, value] : SEMITONES) {
                if (letter == upper_step) semitone = value;
            }
        }
    }
    if (semitone < 0) throw MusicXmlError(std::string(UNSUPPORTED_PITCH_STEP_ERROR) + clean_text(step));
    // No alteration and a whole octave of a sensible size (nearly every note): exact in whole numbers.
    if (alter == 0.0 && octave >= -20.0 && octave <= 20.0 && octave == static_cast<double>(static_cast<int>(octave))) {
        return std::clamp((static_cast<int>(octave) + 1) * 12 + semitone, 0, 127);
    }
    const double value = (octave + 1.0) * 12.0 + semitone + alter;
    if (std::isnan(value)) return 60;
    const double held = std::clamp(value, -1e9, 1e9);
    // A whole number (nearly every pitch) is its own nearest.
    const double whole = held == static_cast<double>(static_cast<std::int64_t>(held)) ? held : std::nearbyint(held);
    return static_cast<int>(std::clamp(whole, 0.0, 127.0));
}

std::string fifths_to_key_name(std::int64_t fifths, std::string_view mode) {
    static constexpr const char* MAJOR[15] = {"Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C",
                                              "G",  "D",  "A",  "E",  "B",  "F#", "C#"};
    static constexpr const char* MINOR[15] = {"Abm", "Ebm", "Bbm", "Fm",  "Cm",  "Gm",  "Dm", "Am",
                                              "Em",  "Bm",  "F#m", "C#m", "G#m", "D#m", "A#m"};
    const auto i = static_cast<std::size_t>(std::clamp<std::int64_t>(fifths, -7, 7) + 7);
    return mode == "minor" ? MINOR[i] : MAJOR[i];
}

std::string mxl_score_text(std::string_view archive) {
    ZipHandle z = open_archive_bytes(archive);
    return archive_score_text(z.get());
}

std::string load_musicxml_text(const std::filesystem::path& filename) {
    const std::filesystem::path path = std::filesystem::absolute(filename);
    if (is_mxl(path)) {
        ZipHandle z = open_archive_file(path);
        return archive_score_text(z.get());
    }
    return read_plain_file(path);
}

ArvolinScore parse_musicxml_bytes(std::string_view xml, const std::string& source, int ticks_per_beat) {
    // Bytes held elsewhere are copied by the parser (its messages count offsets as it reads a copy).
    pugi::xml_document doc;
    const pugi::xml_parse_result result =
        doc.load_buffer(xml.data(), xml.size(), PARSE_OPTIONS, pugi::encoding_auto);
    if (!result) throw_parse_error(result);
    return read_document(doc, source, ticks_per_beat);
}

ArvolinScore parse_mxl_bytes(std::string_view archive, const std::string& source, int ticks_per_beat) {
    std::string text = mxl_score_text(archive);
    pugi::xml_document doc;
    parse_xml(doc, text);
    return read_document(doc, source, ticks_per_beat);
}

ArvolinScore parse_musicxml_score(const std::filesystem::path& filename, int ticks_per_beat) {
    const std::filesystem::path path = std::filesystem::absolute(filename);
    pugi::xml_document doc;
    if (is_mxl(path)) {
        std::string text = load_musicxml_text(path);
        parse_xml(doc, text);
        return read_document(doc, clean_text(path.string()), ticks_per_beat);
    }
    // A plain file is read into memory meant for a large text filled once (the document points
    // into it while it is read).
    LargeText text = read_plain_file<LargeText>(path);
    parse_xml(doc, text);
    return read_document(doc, clean_text(path.string()), ticks_per_beat);
}

}  // namespace arvolin
