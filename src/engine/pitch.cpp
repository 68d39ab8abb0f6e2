/*
 * Turns typed note names and staff steps into MIDI keys, keys into names, and stored colour values
 * into RGB triples. A name is first split into letter, accidental and octave, and the key is
 * summed from those. Bad note text is answered with an exception, while an unreadable colour falls
 * back to the track's palette entry. Floor division carries octaves and palette indices below
 * zero.
 */
#include "engine/pitch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/text.h"

namespace arvolin {

namespace {

constexpr std::array<const char*, 12> NOTE_NAMES{"C",  "C#", "D",  "D#", "E",  "F",
                                                 "F#", "G",  "G#", "A",  "A#", "B"};
constexpr std::array<int, 7> LETTER_SEMITONES{0, 2, 4, 5, 7, 9, 11};  // C D E F G A B

constexpr const char* NOTE_NAME_MESSAGE = "Enter a note such as C4, D4, or F#4.";
constexpr const char* NOTE_RANGE_MESSAGE = "The note must be within the MIDI range C-1 through G9.";

// Rounds toward minus infinity where C++ division cuts toward zero: -1 / 12 is 0 with remainder
// -1, so the quotient is lowered to -1 and floor_mod gives 11.
long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

long long floor_mod(long long a, long long b) { return a - floor_div(a, b) * b; }

// The letter must be an upper-case A to G, since the position found is used as an index unchecked.
int letter_semitone(char letter) {
    static constexpr std::string_view LETTERS = "CDEFGAB";
    return LETTER_SEMITONES[LETTERS.find(letter)];
}

// NaN is caught first because clamp would hand it back and converting it to int is undefined.
// Fractions are cut, so 12.9 gives 12.
int clamp_component(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<int>(std::clamp(std::trunc(value), 0.0, 255.0));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A colour component from one array item; false when it cannot be read as a number.
bool component_from_json(const nlohmann::json& item, int& out) {
    if (item.is_boolean()) {
        out = item.get<bool>() ? 1 : 0;
        return true;
    }
    if (item.is_number_integer()) {
        // Unsigned values are capped before the conversion to signed; the largest 64-bit one would
        // otherwise turn into -1 and end as 0 instead of 255.
        long long v = item.is_number_unsigned()
                          ? static_cast<long long>(
                                std::min<unsigned long long>(item.get<unsigned long long>(), 255))
                          : item.get<long long>();
        out = static_cast<int>(std::clamp<long long>(v, 0, 255));
        return true;
    }
    if (item.is_number_float()) {
        double v = item.get<double>();
        if (!std::isfinite(v)) return false;
        out = clamp_component(v);
        return true;
    }
    if (item.is_string()) {
        std::string text(ascii_trimmed(item.get_ref<const std::string&>()));
        // Decimal numbers only (strtod would also take hexadecimal).
        if (text.empty() || text.find_first_of("xX") != std::string::npos) return false;
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        // The number must use up the whole text, so "12px" is refused, and so is "1e999", which
        // overflows to infinity.
        if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
        out = clamp_component(v);
        return true;
    }
    return false;
}

}  // namespace

bool is_white_key(int midi_note) {
    int pc = static_cast<int>(floor_mod(midi_note, 12));
    return std::find(WHITE_NOTES.begin(), WHITE_NOTES.end(), pc) != WHITE_NOTES.end();
}

std::string note_name(int note) {
    // Key 60 gives 60 / 12 - 1 = 4, and key 0 gives octave -1.
    long long octave = floor_div(note, 12) - 1;
    return std::string(NOTE_NAMES[floor_mod(note, 12)]) + std::to_string(octave);
}

NoteNameParts review_note_name_parts(std::string_view value) {
    std::string text = ascii_upper(ascii_trimmed(value));
    replace_all(text, "\u266F", "#");  // ♯
    // The text is already upper case, so the flat sign becomes the same "B" that a typed "b" does.
    replace_all(text, "\u266D", "B");  // ♭
    if (text.size() < 2 || std::string_view("ABCDEFG").find(text[0]) == std::string_view::npos) {
        throw std::invalid_argument(NOTE_NAME_MESSAGE);
    }
    // One sign or two of a kind; "x" is the double sharp as the score view draws it.
    const std::string_view signs = std::string_view(text).substr(1, 2);
    int accidental = 0;
    std::size_t octave_at = 1;
    // Double signs are tested before single ones. "BBB2" has the signs "BB" and is B double flat,
    // while "BB2" has "B2" and is B flat in octave 2.
    if (signs == "##" || signs == "BB") {
        accidental = signs[0] == '#' ? 2 : -2;
        octave_at = 3;
    } else if (signs[0] == '#' || signs[0] == 'B' || signs[0] == 'X') {
        accidental = signs[0] == '#' ? 1 : signs[0] == 'B' ? -1 : 2;
        octave_at = 2;
    }
    // Trimming again allows a space before the octave, as in "C# 4".
    std::string_view rest = ascii_trimmed(std::string_view(text).substr(octave_at));
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty() ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::invalid_argument(NOTE_NAME_MESSAGE);
    }
    while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
    // Leading zeros are gone by now, so "C0004" passes. Six digits at most keep stoll and the key
    // arithmetic from overflowing; a longer octave is out of range anyway.
    if (rest.size() > 6) throw std::invalid_argument(NOTE_RANGE_MESSAGE);
    const long long octave = std::stoll(std::string(rest));
    return {text[0], accidental, negative ? -octave : octave};
}

int review_midi_from_note_name(std::string_view value) {
    const NoteNameParts parts = review_note_name_parts(value);
    // The octave belongs to the letter, not to the sounding key: "Cb4" is 5 * 12 + 0 - 1 = 59, and
    // "B#3" is 48 + 11 + 1 = 60, the same key as C4. "Cb-1" comes to -1 and is refused.
    const long long key = (parts.octave + 1) * 12 + letter_semitone(parts.letter) + parts.accidental;
    if (key < 0 || key > 127) throw std::invalid_argument(NOTE_RANGE_MESSAGE);
    return static_cast<int>(key);
}

int review_midi_from_staff_diatonic(long long diatonic, long long accidental) {
    // Keep the arithmetic far from overflow; anything this large is clamped anyway.
    diatonic = std::clamp<long long>(diatonic, -1'000'000, 1'000'000);
    accidental = std::clamp<long long>(accidental, -1'000'000, 1'000'000);
    // Step 28 gives octave 4 and letter 0, so key 60; step -1 gives octave -1 and letter 6, so key
    // 11.
    long long octave = floor_div(diatonic, 7);
    long long letter = floor_mod(diatonic, 7);
    long long key = (octave + 1) * 12 + LETTER_SEMITONES[letter] + accidental;
    return static_cast<int>(std::clamp<long long>(key, 0, 127));
}

Rgb default_track_color(long long track_index) {
    return DEFAULT_TRACK_COLORS[floor_mod(track_index, 12)];
}

// Bad input never throws here: a wrong length, a non-hex digit or one unreadable array item gives
// the whole fallback colour, not a partly read one.
Rgb normalize_track_color(const nlohmann::json& value, long long track_index) {
    const Rgb fallback = default_track_color(track_index);
    if (value.is_string()) {
        std::string_view text = value.get_ref<const std::string&>();
        while (!text.empty() && text.front() == '#') text.remove_prefix(1);
        if (text.size() != 6) return fallback;
        int digits[6];
        for (int i = 0; i < 6; ++i) {
            digits[i] = hex_digit(text[i]);
            if (digits[i] < 0) return fallback;
        }
        // Two digits make one component: "15D9FF" gives 1 * 16 + 5 = 21, then 217 and 255.
        return Rgb{digits[0] * 16 + digits[1], digits[2] * 16 + digits[3],
                   digits[4] * 16 + digits[5]};
    }
    if (!value.is_array() || value.size() != 3) return fallback;
    int c[3];
    for (int i = 0; i < 3; ++i) {
        if (!component_from_json(value[i], c[i])) return fallback;
    }
    return Rgb{c[0], c[1], c[2]};
}

Rgb normalize_track_color(const Rgb& value, long long /*track_index*/) {
    return Rgb{std::clamp(value.r, 0, 255), std::clamp(value.g, 0, 255),
               std::clamp(value.b, 0, 255)};
}

Rgb brighten_track_color(const Rgb& color, double amount) {
    const Rgb c = normalize_track_color(color, 0);
    // With amount 0.22 a component of 21 becomes 21 + 234 * 0.22 = 72.48, cut to 72; 255 stays as
    // it is.
    auto lift = [amount](int v) { return clamp_component(v + (255 - v) * amount); };
    return Rgb{lift(c.r), lift(c.g), lift(c.b)};
}

Rgb brighten_track_color(const nlohmann::json& color, double amount) {
    return brighten_track_color(normalize_track_color(color, 0), amount);
}

}  // namespace arvolin
