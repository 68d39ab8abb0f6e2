/*
 * Reads loosely typed numbers into bounded values and carries a score between its structs and a
 * JSON tree. Number text and JSON values meet in safe_number, which tells success apart from the
 * value; the safe_int and safe_float forms add a fallback, and safe_int also rounds and clamps.
 * Going in, the tree is replayed as parser events, so a ScoreReader fills the structs from a value
 * already in memory. Going out, the field tables drive the work.
 */
#include "sheet/score.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "engine/midi_file.h"
#include "engine/text.h"
#include "sheet/score_fields.h"
#include "sheet/score_reader.h"

namespace arvolin {

using namespace score_detail;

// ---- numbers -------------------------------------------------------------------------------

// Invalid UTF-8 is read as Latin-1, as MIDI texts are.
std::string valid_utf8_text(std::string_view s) {
    return meta_text(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

bool safe_number(std::string_view text, double* out) {
    const std::string_view inner = ascii_trimmed(text);
    const std::size_t first = static_cast<std::size_t>(inner.data() - text.data());
    const std::size_t last = first + inner.size();
    // Blank text is no number, and a length over 400 is refused before a copy is made. `out` stays
    // untouched on every failure.
    if (first == last || last - first > 400) return false;
    // Plain whole numbers (most of what documents hold) are exact in a double up to 15 digits:
    // read directly, as strtod reads them (a minus zero included).
    {
        std::size_t i = first;
        const bool minus = text[i] == '-';
        if (minus || text[i] == '+') ++i;
        // Fifteen digits stay below 2^53, so neither the sum nor the cast loses anything. "-12"
        // gives -12; a lone "-" has no digits and falls through to strtod, which refuses it.
        if (i < last && last - i <= 15) {
            std::int64_t whole = 0;
            std::size_t k = i;
            for (; k < last && text[k] >= '0' && text[k] <= '9'; ++k) whole = whole * 10 + (text[k] - '0');
            if (k == last) {
                if (out) *out = minus ? -static_cast<double>(whole) : static_cast<double>(whole);
                return true;
            }
        }
    }
    // strtod needs a terminating zero, which a view does not promise.
    const std::string s(text.substr(first, last - first));
    // Hexadecimal and other strtod extras are not numbers in a document.
    for (char c : s) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
              c == 'E')) {
            return false;
        }
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // The whole text must be consumed: "1-2" passes the character test but strtod stops after the
    // 1. "1e999" overflows to infinity and is refused too.
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return false;
    if (out) *out = v;
    return true;
}

bool safe_number(const ScoreJson& value, double* out) {
    if (value.is_number()) {
        const double v = value.get<double>();
        if (!std::isfinite(v)) return false;
        if (out) *out = v;
        return true;
    }
    if (value.is_string()) return safe_number(std::string_view(value.get_ref<const std::string&>()), out);
    return false;
}

std::int64_t safe_int(double value, std::int64_t fallback) {
    // Tested first because a NaN would pass through the clamp, and its cast to an integer is
    // undefined. The fallback is returned as given, without clamping.
    if (!std::isfinite(value)) return fallback;
    return clamp_whole(std::nearbyint(value));  // the default rounding mode: halves to even
}

std::int64_t safe_int(const ScoreJson& value, std::int64_t fallback) {
    // Integers skip the route through double, which also lets huge ones be clamped exactly.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            // Compared while still unsigned: 2^64-1 becomes 2^53, where casting first would give
            // -1.
            return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), SAFE_INT_LIMIT));
        }
        return std::clamp(value.get<std::int64_t>(), -SAFE_INT_LIMIT, SAFE_INT_LIMIT);
    }
    double v = 0.0;
    if (!safe_number(value, &v)) return fallback;
    return safe_int(v, fallback);
}

std::int64_t safe_int(std::string_view text, std::int64_t fallback) {
    double v = 0.0;
    if (!safe_number(text, &v)) return fallback;
    return safe_int(v, fallback);
}

double safe_float(const ScoreJson& value, double fallback) {
    double v = 0.0;
    return safe_number(value, &v) ? v : fallback;
}

double safe_float(std::string_view text, double fallback) {
    double v = 0.0;
    return safe_number(text, &v) ? v : fallback;
}

int score_ticks_per_beat(const ArvolinScore& score) {
    // The upper bound of 2^30 makes the narrowing to int lossless. A stored 0 gives 24 here, while
    // the score keeps its 0.
    return static_cast<int>(std::clamp<std::int64_t>(score.ticks_per_beat, MIN_SCORE_TICKS_PER_BEAT, 1 << 30));
}

// ---- JSON edges ----------------------------------------------------------------------------

namespace {

// The value's events, in order, as a JSON reader would give them for its text.
void walk(const ScoreJson& value, ScoreReader& reader) {
    // Recurses once per nesting level. Keys and strings are handed over by reference into the
    // document, so it must outlive the reader's use of them.
    switch (value.type()) {
    case ScoreJson::value_t::object:
        reader.start_object(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) {
            reader.key_in_text(it.key());
            walk(it.value(), reader);
        }
        reader.end_object();
        return;
    case ScoreJson::value_t::array:
        reader.start_array(value.size());
        for (const ScoreJson& item : value) walk(item, reader);
        reader.end_array();
        return;
    case ScoreJson::value_t::string: reader.string_in_text(value.get_ref<const std::string&>()); return;
    case ScoreJson::value_t::boolean: reader.boolean(value.get<bool>()); return;
    case ScoreJson::value_t::number_integer: reader.number_integer(value.get<std::int64_t>()); return;
    case ScoreJson::value_t::number_unsigned: reader.number_unsigned(value.get<std::uint64_t>()); return;
    case ScoreJson::value_t::number_float: reader.number_float(value.get<double>()); return;
    case ScoreJson::value_t::null:
    case ScoreJson::value_t::binary:
    case ScoreJson::value_t::discarded: break;
    }
    // Binary and discarded values have no JSON text, so they reach the reader as null.
    reader.null();
}

}  // namespace

ArvolinScore score_from_json(const ScoreJson& document) {
    if (!document.is_object()) throw ScoreError("A score document must be a JSON object.");
    ArvolinScore s;
    ScoreReader reader(s, ScoreReader::Source::value);
    walk(document, reader);
    // A refusal met during the walk is raised here, after the whole document was read, so a partly
    // filled score is not returned.
    reader.throw_refusal();
    return s;
}

ScoreJson score_to_json(const ArvolinScore& score) { return record_json(score); }

bool is_arvolin_score_json(const ScoreJson& document) {
    // `member` gives a shared null for a non-object or an absent key, so any value can be asked
    // about. The version is not looked at.
    const ScoreJson& format = member(document, "format");
    return format.is_string() && format.get_ref<const std::string&>() == ARVOLIN_SCORE_FORMAT;
}

}  // namespace arvolin
