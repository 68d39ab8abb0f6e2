// The pieces a MusicXML document is read into before its records are made: tempo, transposition,
// the notes as read and where a part stands. Only the MusicXML reader includes it.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "sheet/musicxml_text.h"

namespace arvolin::musicxml_detail {

// ---- numbers -------------------------------------------------------------------------------

// A position or length in quarter notes, kept exactly as num / den while a part is read (den is
// the divisions it was written in, or a common multiple of several), so that tuplets and
// divisions that do not divide the resolution never drift: each position is rounded to ticks
// once, from where it exactly lies.
struct Exact {
    std::int64_t num = 0;
    std::int64_t den = 1;  // above 0
};

// Past every tick kept: what a sum that would not fit becomes.
inline constexpr Exact EXACT_PAST_END{SAFE_INT_LIMIT, 1};

// exact_add of two positions in different divisions, or of a sum that does not fit.
inline Exact exact_add_apart(Exact a, Exact b) {
    const std::int64_t g = std::gcd(a.den, b.den);
    std::int64_t den = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t num = 0;
    if (!__builtin_mul_overflow(a.den / g, b.den, &den) && !__builtin_mul_overflow(a.num, b.den / g, &x) &&
        !__builtin_mul_overflow(b.num, a.den / g, &y) && !__builtin_add_overflow(x, y, &num)) {
        return {num, den};
    }
    const bool down = static_cast<__int128>(a.num) * b.den + static_cast<__int128>(b.num) * a.den < 0;
    return down ? Exact{-EXACT_PAST_END.num, 1} : EXACT_PAST_END;
}

inline Exact exact_add(Exact a, Exact b) {
    std::int64_t num = 0;
    // Nearly always: one part in one divisions.
    if (a.den == b.den && !__builtin_add_overflow(a.num, b.num, &num)) return {num, a.den};
    return exact_add_apart(a, b);
}

inline Exact exact_negated(Exact a) {
    if (a.num == std::numeric_limits<std::int64_t>::min()) return EXACT_PAST_END;
    return {-a.num, a.den};
}

inline bool exact_less(Exact a, Exact b) {
    if (a.den == b.den) return a.num < b.num;
    return static_cast<__int128>(a.num) * b.den < static_cast<__int128>(b.num) * a.den;
}

inline Exact exact_max(Exact a, Exact b) { return exact_less(a, b) ? b : a; }

// A length of `value` divisions: exact for whole numbers (every file seen), else on a grid of
// 2^-20 quarter notes.
inline Exact exact_quarters(double value, double divisions) {
    constexpr double WHOLE_LIMIT = 9007199254740992.0;  // 2^53
    if (value == std::trunc(value) && std::fabs(value) <= WHOLE_LIMIT && divisions == std::trunc(divisions) &&
        divisions >= 1.0 && divisions <= 2147483648.0) {
        return {static_cast<std::int64_t>(value), static_cast<std::int64_t>(divisions)};
    }
    const double quarters = value / divisions;
    if (std::isnan(quarters)) return {};
    constexpr double GRID = 1048576.0;  // 2^20
    if (std::fabs(quarters) < 4398046511104.0) {  // 2^42: the grid's numerator fits
        return {static_cast<std::int64_t>(std::nearbyint(quarters * GRID)), static_cast<std::int64_t>(GRID)};
    }
    return quarters > 0 ? EXACT_PAST_END : Exact{-EXACT_PAST_END.num, 1};
}

// The nearest tick, halves to even, within +-SAFE_INT_LIMIT.
inline std::int64_t exact_ticks(Exact e, int resolution) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(e.num, static_cast<std::int64_t>(resolution), &product)) {
        return e.num > 0 ? SAFE_INT_LIMIT : -SAFE_INT_LIMIT;
    }
    std::int64_t q = product / e.den;
    std::int64_t r = product % e.den;
    if (r < 0) {  // toward minus infinity, so that the remainder lies in [0, den)
        --q;
        r += e.den;
    }
    if (r > e.den - r || (r == e.den - r && (q & 1) != 0)) ++q;
    return std::clamp(q, -SAFE_INT_LIMIT, SAFE_INT_LIMIT);
}

// What a <transpose> moves a written note by to give the note that sounds.
struct Transposition {
    double chromatic = 0.0;     // semitones, the octave change included
    std::int64_t diatonic = 0;  // letter steps, the octave change included
    int doubled = 0;            // an octave sounding with every note: -12 below, 12 above, 0 none
};

struct PartState {
    double divisions = 1.0;
    Exact measure_start;
    std::int64_t numerator = 4;
    std::int64_t denominator = 4;
    // The transpositions in force, by staff (0: every staff without one of its own); empty for a
    // part written at concert pitch.
    std::vector<std::pair<std::int64_t, Transposition>> transpositions;
    // The first clef sign of each staff met so far ("G", "F", "C", or empty for another sign).
    std::vector<std::pair<std::int64_t, std::string>> clefs;

    const Transposition* transposition_for(std::int64_t staff) const {
        const Transposition* every = nullptr;
        for (const auto& [number, t] : transpositions) {
            if (number == staff) return &t;
            if (number == 0) every = &t;
        }
        return every;
    }
};

inline double unit_quarters(std::string_view unit) {
    static const std::pair<std::string_view, double> UNITS[] = {
        {"whole", 4.0}, {"half", 2.0}, {"quarter", 1.0}, {"eighth", 0.5},
        {"16th", 0.25}, {"32nd", 0.125}, {"64th", 0.0625}};
    for (const auto& [name, quarters] : UNITS) {
        if (name == unit) return quarters;
    }
    return 1.0;
}

// The first metronome of a direction with a number above 0, in any of its direction-types (words
// such as "Andante" often stand in one before it), or nothing.
inline std::optional<ScoreTempoEvent> metronome_of_direction(const pugi::xml_node& direction) {
    for (pugi::xml_node type = direction.first_child(); type; type = type.next_sibling()) {
        if (!named(type, "direction-type")) continue;
        for (pugi::xml_node m = type.first_child(); m; m = m.next_sibling()) {
            if (!named(m, "metronome")) continue;
            double printed = 0.0;
            if (!safe_number(ascii_trimmed(child(m, "per-minute").text().get()), &printed) || printed <= 0.0) {
                continue;
            }
            ScoreTempoEvent t;
            t.has_metronome_keys = true;
            t.printed_bpm = printed;
            t.beat_unit = ascii_lower(text_of(m, "beat-unit", "quarter"));
            int dots = 0;
            each_child(m, "beat-unit-dot", [&](const pugi::xml_node&) { ++dots; });
            t.beat_unit_dots = dots;
            double factor = 1.0;
            double add = 0.5;
            for (int i = 0; i < dots; ++i, add /= 2.0) factor += add;
            t.bpm = printed * unit_quarters(t.beat_unit) * factor;
            t.source = "metronome";
            return t;
        }
    }
    return std::nullopt;
}

// Tempo of a direction, or nothing: its metronome, the effective tempo of a sound tempo above all.
inline std::optional<ScoreTempoEvent> tempo_from_direction(const pugi::xml_node& direction) {
    std::optional<ScoreTempoEvent> record = metronome_of_direction(direction);
    for (pugi::xml_node s = direction.first_child(); s; s = s.next_sibling()) {
        if (!named(s, "sound")) continue;
        const std::string_view tempo = ascii_trimmed(s.attribute("tempo").value());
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

// A text as the reader holds it until the records are made: a view into the parsed document, or
// into a cleaned copy the reader keeps when the bytes were not plain ASCII. Either way it is the
// text the record gets, so two views are equal exactly when the records' texts would be.
using Text = std::string_view;

// The children of a <note> the reader takes, told apart by length first.
enum class NoteChild {
    other, pitch, duration, voice, type, stem, staff, beam, rest, chord, grace, tie, dot, accidental,
    time_modification, notations
};

template <std::size_t N>
bool spells(std::string_view n, const char (&word)[N]) {
    return std::memcmp(n.data(), word, N - 1) == 0;  // the length is checked by the caller
}

inline NoteChild note_child_kind(std::string_view n) {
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
        case 9:
            if (spells(n, "notations")) return NoteChild::notations;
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
inline NoteChild note_child_kind(const char* name) {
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
            if (is_name(name, "notations")) return NoteChild::notations;
            if (is_name(name, "notehead")) return NoteChild::other;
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

// By staff and key first: the open ties of one key on one staff, in any voice, stand together.
struct OpenTieKey {
    std::int64_t staff;
    int note;
    Text voice;
    bool operator<(const OpenTieKey& o) const {
        return std::tie(staff, note, voice) < std::tie(o.staff, o.note, o.voice);
    }
};

// ---- transposing instruments ------------------------------------------------------------

inline void read_transposition(PartState& state, const pugi::xml_node& element) {
    Transposition t;
    const std::int64_t octaves =
        std::clamp<std::int64_t>(whole_or(text_value(child(element, "octave-change")), 0), -10, 10);
    const double chromatic = real_or(text_value(child(element, "chromatic")), 0.0);
    t.chromatic = (std::isfinite(chromatic) ? std::clamp(chromatic, -127.0, 127.0) : 0.0) + 12.0 * octaves;
    t.diatonic =
        std::clamp<std::int64_t>(whole_or(text_value(child(element, "diatonic")), 0), -75, 75) + 7 * octaves;
    if (const pugi::xml_node doubled = child(element, "double")) {
        t.doubled = ascii_equal_ignoring_case(ascii_trimmed(attribute_value(doubled, "above")), "yes") ? 12 : -12;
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

inline constexpr std::string_view LETTER_NAMES[7] = {"C", "D", "E", "F", "G", "A", "B"};
inline constexpr int LETTER_SEMITONES_FROM_C[7] = {0, 2, 4, 5, 7, 9, 11};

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
inline Spelled sounding_pitch(const Spelled& written, const Transposition& t) {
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
inline std::int64_t sounding_fifths(std::int64_t fifths, const Transposition& t) {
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
    Exact cursor;
    Exact furthest;
    // The onset of the note read last in this measure, chord member or not (grace notes aside): a
    // chord member starts with the note it follows, whatever its staff or voice.
    std::optional<Exact> last_onset;
    bool measure_has_content = false;  // a note other than a grace note, a rest, a backup or forward
    std::map<OpenTieKey, std::size_t> open_ties;  // within this part only
    std::vector<std::int64_t> staves_listed;  // staves of this part already in the track list (a few)
};

}  // namespace arvolin::musicxml_detail
