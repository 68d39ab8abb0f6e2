// What the score files hold, record by record: the keys of each record, how a read takes
// each field from a value, and what a save writes. Shared by the reading, the writing and the JSON
// value of a score; no other code includes it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sheet/score.h"

namespace arvolin::score_detail {

template <std::size_t N>
using KeyList = std::array<std::string_view, N>;

inline std::int64_t clamp_whole(double value) {
    const double limit = static_cast<double>(SAFE_INT_LIMIT);
    return static_cast<std::int64_t>(std::clamp(value, -limit, limit));
}


// One value of a record as the reader met it: a scalar as it is, a text where it stands (in the
// text being read, or in the document walked), a list of records as read into its member
// meanwhile, anything else nested only as such. Every field kind is read from it.
struct ReadValue {
    enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, real, text, nested, list };
    Kind kind = Kind::null;
    bool flag = false;  // a boolean's value; for a list, that an entry was no record
    union {  // the number of its kind: kept small, as a record's values are gathered side by side
        std::int64_t integer = 0;
        std::uint64_t unsigned_integer;
        double real;
    };
    std::string_view text;

    bool is_null() const { return kind == Kind::null; }
    bool is_string() const { return kind == Kind::text; }
    bool is_number() const { return kind == Kind::integer || kind == Kind::unsigned_integer || kind == Kind::real; }
    bool is_number_integer() const { return kind == Kind::integer || kind == Kind::unsigned_integer; }
    double as_double() const {
        if (kind == Kind::integer) return static_cast<double>(integer);
        if (kind == Kind::unsigned_integer) return static_cast<double>(unsigned_integer);
        return real;
    }
    // A scalar as the JSON library holds it.
    ScoreJson json() const {
        switch (kind) {
        case Kind::boolean: return ScoreJson(flag);
        case Kind::integer: return ScoreJson(integer);
        case Kind::unsigned_integer: return ScoreJson(unsigned_integer);
        case Kind::real: return ScoreJson(real);
        case Kind::text: return ScoreJson(std::string(text));
        case Kind::null:
        case Kind::nested:
        case Kind::list: break;
        }
        return ScoreJson();
    }
};

// The overloads below add to these, not hide them.
using arvolin::safe_float;
using arvolin::safe_int;
using arvolin::safe_number;

// Text of a value: a string as it stands, a number as JSON writes it, otherwise the fallback.
inline std::string text_of(const ReadValue& value, std::string fallback) {
    if (value.is_string()) return std::string(value.text);
    if (value.is_number()) return value.json().dump();
    return fallback;
}

// Read into the member where it stands, which keeps the room it has.
inline void optional_text_into(std::optional<std::string>& m, const ReadValue& value) {
    if (value.is_string()) {
        if (m) {
            m->assign(value.text);
        } else {
            m.emplace(value.text);
        }
    } else if (value.is_number()) {
        m = value.json().dump();
    } else {
        m.reset();
    }
}

inline bool safe_number(const ReadValue& value, double* out = nullptr) {
    if (value.is_number()) {
        const double v = value.as_double();
        if (!std::isfinite(v)) return false;
        if (out) *out = v;
        return true;
    }
    if (value.is_string()) return safe_number(value.text, out);
    return false;
}

inline std::int64_t safe_int(const ReadValue& value, std::int64_t fallback) {
    if (value.kind == ReadValue::Kind::unsigned_integer) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(value.unsigned_integer, SAFE_INT_LIMIT));
    }
    if (value.kind == ReadValue::Kind::integer) return std::clamp(value.integer, -SAFE_INT_LIMIT, SAFE_INT_LIMIT);
    double v = 0.0;
    if (!safe_number(value, &v)) return fallback;
    return safe_int(v, fallback);
}

inline double safe_float(const ReadValue& value, double fallback) {
    double v = 0.0;
    return safe_number(value, &v) ? v : fallback;
}

inline std::optional<std::int64_t> optional_int(const ReadValue& value) {
    if (value.is_number_integer()) return safe_int(value, 0);  // held as a real would be
    double v = 0.0;
    if (!safe_number(value, &v)) return std::nullopt;
    return safe_int(v);
}

inline std::optional<double> optional_float(const ReadValue& value) {
    double v = 0.0;
    if (!safe_number(value, &v)) return std::nullopt;
    return v;
}

// The voice as text; the default ("1") when it is missing, empty, zero or false.
inline void voice_into(std::string& m, const ReadValue& v) {
    if (v.is_string() && !v.text.empty()) {
        m.assign(v.text);
    } else if (v.is_number() && v.as_double() != 0.0) {
        m = v.json().dump();
    } else {
        m.assign(v.kind == ReadValue::Kind::boolean && v.flag ? std::string_view("true") : DEFAULT_SCORE_VOICE);
    }
}

inline bool flag_of(const ReadValue& v) {
    if (v.kind == ReadValue::Kind::boolean) return v.flag;
    if (v.is_number()) return v.as_double() != 0.0;
    if (v.is_string()) return !v.text.empty();
    return false;
}

inline const ScoreJson& member(const ScoreJson& object, const char* key) {
    static const ScoreJson missing;
    if (!object.is_object()) return missing;
    auto it = object.find(key);
    return it == object.end() ? missing : *it;
}

// Unknown keys go after the known ones, then the read order (when there was one) is restored.
inline ScoreJson finish_record(ScoreJson out, const ScoreJson& extra, const std::vector<std::string>& key_order) {
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
    if (key_order.empty()) return out;
    ScoreJson ordered = ScoreJson::object();
    for (const std::string& key : key_order) {
        auto it = out.find(key);
        if (it != out.end()) ordered[key] = *it;
    }
    for (auto it = out.begin(); it != out.end(); ++it) {
        if (!ordered.contains(it.key())) ordered[it.key()] = it.value();
    }
    return ordered;
}
inline ScoreJson nullable(const std::optional<std::string>& v) { return v ? ScoreJson(*v) : ScoreJson(); }
inline ScoreJson nullable(const std::optional<std::int64_t>& v) { return v ? ScoreJson(*v) : ScoreJson(); }
inline ScoreJson nullable(const std::optional<double>& v) { return v ? ScoreJson(*v) : ScoreJson(); }

// ---- records -------------------------------------------------------------------------------

// Each record is described once, by a table of its fields in the order a save writes them: the
// key, the member, and its kind. The kind says how a read takes the field from a value (with the
// fallback for a missing or unusable one), what a save writes, and what a round trip through JSON
// makes of it; the readers, the writers and the JSON-safe pass all run from these tables.
namespace kinds {

// A whole number; `refusal`, when given, names the record whose field must be a number when it
// is there at all.
struct Whole {
    std::int64_t fallback = 0;
    const char* refusal = nullptr;
};
// A whole number a read holds to a range.
struct Held {
    int fallback;
    int low;
    int high;
};
// A value that falls back to another field's value (read before it).
template <auto Other>
struct Or {
    static constexpr auto other = Other;
};
// A note's end: one beat after its start when it has none.
struct EndTick {
    template <typename Note>
    static std::int64_t fallback(const Note& n, int ticks_per_beat) {
        return std::max<std::int64_t>(0, n.start_tick) + ticks_per_beat;
    }
};
// A text: a string as it stands, a number as JSON writes it, otherwise the fallback.
struct Text {
    std::string_view fallback;
};
// A voice: "1" when it is missing, empty, zero or false.
struct Voice {};
// A measure's number: its index when it has one, else "1".
struct MeasureNumber {};
// A file's path: a text whose bytes a save keeps, also those that are no UTF-8.
struct Path {
    std::string_view fallback;
};
struct Flag {};
struct Real {
    double fallback;
};
// Optional values a save leaves out when missing, or writes as null.
enum class Missing : std::uint8_t { absent, null };
struct OptionalText {
    Missing missing;
};
struct OptionalWhole {
    Missing missing;
};
struct OptionalReal {
    Missing missing;
};
struct OptionalPath {
    static constexpr Missing missing = Missing::absent;
};
// A note's alteration: whole or real as it was read (see ScoreNote::alter_whole).
struct Alter {};
// A list of records; a read keeps the entries that are objects.
struct Records {};
// The score's resolution and notes, read by the score's own reader.
struct TicksPerBeat {};
struct Notes {};

}  // namespace kinds

template <typename Record, typename Member, typename Kind>
struct Field {
    using record_type = Record;
    using kind_type = Kind;
    std::string_view key;
    Member Record::*member;
    Kind kind;
    bool Record::*with = nullptr;  // written only while this flag is set (see ScoreTempoEvent)
};

template <typename Record, typename Member, typename Kind>
constexpr Field<Record, Member, Kind> field(std::string_view key, Member Record::*member, Kind kind,
                                            bool Record::*with = nullptr) {
    return {key, member, kind, with};
}

template <typename... F>
struct RecordTable {
    std::tuple<F...> fields;
    KeyList<sizeof...(F)> keys;
    static constexpr std::size_t size = sizeof...(F);

    // The index of a key of the record (a compile-time check where it is used).
    constexpr int index(std::string_view key) const {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) return static_cast<int>(i);
        }
        return -1;
    }
};

template <typename... F>
constexpr RecordTable<F...> table(F... fields) {
    return {{fields...}, {fields.key...}};
}

// Calls `f(field, index)` for every field of the table, in order.
template <typename Table, typename F>
[[gnu::always_inline]] inline void each_field(const Table& table, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::get<I>(table.fields), std::integral_constant<int, static_cast<int>(I)>{}), ...);
    }(std::make_index_sequence<Table::size>{});
}

// Calls `f(field)` for the field at `index`.
template <typename Table, typename F>
void at_field(const Table& table, int index, F&& f) {
    each_field(table, [&](const auto& fd, auto i) {
        if (i() == index) f(fd);
    });
}

using kinds::Missing;

inline constexpr auto BEAM_TABLE = table(
    field("number", &ScoreBeam::number, kinds::Held{DEFAULT_SCORE_BEAM_NUMBER, 1, 1 << 30}),
    field("type", &ScoreBeam::type, kinds::Text{""}));

inline constexpr auto NOTE_TABLE = table(
    field("note_id", &ScoreNote::note_id, kinds::Whole{0}),
    field("part_id", &ScoreNote::part_id, kinds::Text{""}),  // notes without a part form their own
    field("part_name", &ScoreNote::part_name, kinds::Or<&ScoreNote::part_id>{}),
    field("staff", &ScoreNote::staff, kinds::Whole{DEFAULT_SCORE_STAFF}),
    field("voice", &ScoreNote::voice, kinds::Voice{}),
    field("measure", &ScoreNote::measure, kinds::OptionalText{Missing::absent}),
    field("measure_index", &ScoreNote::measure_index, kinds::OptionalWhole{Missing::absent}),
    field("measure_start_tick", &ScoreNote::measure_start_tick, kinds::OptionalWhole{Missing::absent}),
    field("beat", &ScoreNote::beat, kinds::OptionalReal{Missing::absent}),
    field("step", &ScoreNote::step, kinds::Text{DEFAULT_SCORE_STEP}),
    field("alter", &ScoreNote::alter, kinds::Alter{}),
    field("octave", &ScoreNote::octave, kinds::Whole{DEFAULT_SCORE_OCTAVE}),
    field("note", &ScoreNote::note, kinds::Held{DEFAULT_SCORE_NOTE, 0, 127}),
    field("start_tick", &ScoreNote::start_tick, kinds::Whole{0}),
    field("end_tick", &ScoreNote::end_tick, kinds::EndTick{}),
    field("velocity", &ScoreNote::velocity, kinds::Held{DEFAULT_SCORE_VELOCITY, 1, 127}),
    field("tie_start", &ScoreNote::tie_start, kinds::Flag{}),
    field("tie_stop", &ScoreNote::tie_stop, kinds::Flag{}),
    field("notated_type", &ScoreNote::notated_type, kinds::OptionalText{Missing::null}),
    field("dot_count", &ScoreNote::dot_count, kinds::Whole{0}),
    field("accidental", &ScoreNote::accidental, kinds::OptionalText{Missing::null}),
    field("stem", &ScoreNote::stem, kinds::OptionalText{Missing::null}),
    field("beams", &ScoreNote::beams, kinds::Records{}),
    field("tuplet_actual", &ScoreNote::tuplet_actual, kinds::OptionalWhole{Missing::null}),
    field("tuplet_normal", &ScoreNote::tuplet_normal, kinds::OptionalWhole{Missing::null}),
    field("clef", &ScoreNote::clef, kinds::OptionalText{Missing::absent}));

inline constexpr auto PART_TABLE = table(
    field("part_id", &ScorePart::part_id, kinds::Text{""}),
    field("part_name", &ScorePart::part_name, kinds::Text{""}),
    field("staff", &ScorePart::staff, kinds::Whole{DEFAULT_SCORE_STAFF}),
    field("clef", &ScorePart::clef, kinds::OptionalText{Missing::absent}));

inline constexpr auto TEMPO_TABLE = table(
    field("bpm", &ScoreTempoEvent::bpm, kinds::Real{DEFAULT_SCORE_BPM}),
    field("printed_bpm", &ScoreTempoEvent::printed_bpm, kinds::OptionalReal{Missing::null},
          &ScoreTempoEvent::has_metronome_keys),
    field("beat_unit", &ScoreTempoEvent::beat_unit, kinds::Text{DEFAULT_SCORE_BEAT_UNIT}, &ScoreTempoEvent::has_metronome_keys),
    field("beat_unit_dots", &ScoreTempoEvent::beat_unit_dots, kinds::Whole{0}, &ScoreTempoEvent::has_metronome_keys),
    field("source", &ScoreTempoEvent::source, kinds::Text{DEFAULT_SCORE_TEMPO_SOURCE}),
    field("tick", &ScoreTempoEvent::tick, kinds::Whole{0}),
    field("measure", &ScoreTempoEvent::measure, kinds::OptionalText{Missing::absent}));

inline constexpr auto TIME_TABLE = table(
    field("tick", &ScoreTimeSignature::tick, kinds::Whole{0}),
    field("numerator", &ScoreTimeSignature::numerator, kinds::Whole{DEFAULT_SCORE_METER, "Score time signature "}),
    field("denominator", &ScoreTimeSignature::denominator, kinds::Whole{DEFAULT_SCORE_METER, "Score time signature "}));

inline constexpr auto KEY_TABLE = table(
    field("tick", &ScoreKeySignature::tick, kinds::Whole{0}),
    field("fifths", &ScoreKeySignature::fifths, kinds::Whole{0}),
    field("mode", &ScoreKeySignature::mode, kinds::Text{DEFAULT_SCORE_MODE}),
    field("key", &ScoreKeySignature::key, kinds::Text{DEFAULT_SCORE_KEY}));

inline constexpr auto MEASURE_TABLE = table(
    field("index", &ScoreMeasure::index, kinds::Whole{DEFAULT_SCORE_MEASURE_INDEX}),
    field("number", &ScoreMeasure::number, kinds::MeasureNumber{}),
    field("start_tick", &ScoreMeasure::start_tick, kinds::Whole{0}),
    field("end_tick", &ScoreMeasure::end_tick, kinds::Or<&ScoreMeasure::start_tick>{}),
    field("numerator", &ScoreMeasure::numerator, kinds::Whole{DEFAULT_SCORE_METER}),
    field("denominator", &ScoreMeasure::denominator, kinds::Whole{DEFAULT_SCORE_METER}));

inline constexpr auto SCORE_TABLE = table(
    field("format", &ArvolinScore::format, kinds::Text{ARVOLIN_SCORE_FORMAT}),
    field("version", &ArvolinScore::version, kinds::Whole{ARVOLIN_SCORE_VERSION}),
    field("source", &ArvolinScore::source, kinds::Path{""}),
    field("ticks_per_beat", &ArvolinScore::ticks_per_beat, kinds::TicksPerBeat{}),
    field("notes", &ArvolinScore::notes, kinds::Notes{}),
    field("tracks", &ArvolinScore::tracks, kinds::Records{}),
    field("tempo_events", &ArvolinScore::tempo_events, kinds::Records{}),
    field("time_signatures", &ArvolinScore::time_signatures, kinds::Records{}),
    field("key_signatures", &ArvolinScore::key_signatures, kinds::Records{}),
    field("measures", &ArvolinScore::measures, kinds::Records{}),
    field("original_source", &ArvolinScore::original_source, kinds::OptionalPath{}),
    field("musicxml_source", &ArvolinScore::musicxml_source, kinds::OptionalPath{}),
    field("sheet_project_manifest", &ArvolinScore::sheet_project_manifest, kinds::OptionalPath{}));

// The table of each record.
constexpr const auto& table_of(const ScoreBeam*) { return BEAM_TABLE; }
constexpr const auto& table_of(const ScoreNote*) { return NOTE_TABLE; }
constexpr const auto& table_of(const ScorePart*) { return PART_TABLE; }
constexpr const auto& table_of(const ScoreTempoEvent*) { return TEMPO_TABLE; }
constexpr const auto& table_of(const ScoreTimeSignature*) { return TIME_TABLE; }
constexpr const auto& table_of(const ScoreKeySignature*) { return KEY_TABLE; }
constexpr const auto& table_of(const ScoreMeasure*) { return MEASURE_TABLE; }
constexpr const auto& table_of(const ArvolinScore*) { return SCORE_TABLE; }
template <typename Record>
constexpr const auto& table_for() {
    return table_of(static_cast<const Record*>(nullptr));
}

// Whether a save writes the field of the record: all but the optional ones it lacks, and those
// of a group whose flag is clear.
template <typename Record, typename Member, typename Kind>
[[gnu::always_inline]] inline bool present(const Field<Record, Member, Kind>& f, const Record& r) {
    if (f.with && !(r.*f.with)) return false;
    if constexpr (requires { f.kind.missing; }) {
        if (f.kind.missing == Missing::absent) return (r.*f.member).has_value();
    }
    return true;
}

template <typename Record>
bool present_at(const Record& r, int index) {
    bool out = false;
    at_field(table_for<Record>(), index, [&](const auto& f) { out = present(f, r); });
    return out;
}

// ---- reading -------------------------------------------------------------------------------

// The keys and values of one object as read: each known key's value by its index in the record's
// key list (a key given again replaces its value, as the JSON library takes it), and every key once,
// in the order first read.
template <std::size_t N>
struct GatheredKeys {
    static_assert(N <= 64);
    struct Key {
        std::string_view name;  // where it stands in what is being read
        int index;  // in the record's known keys, -1 for another key
    };
    ReadValue values[N];
    std::uint64_t present = 0;
    std::size_t next = 0;  // the index of the key a save writes next

    void clear() {
        present = 0;
        next = 0;
        count_ = 0;
        in_order_ = true;
        last_ = -1;
        short_path_ = true;
    }
    // A key read for the first time (its bit is set in `present` already). While the known keys
    // come in the table's order before any unknown one, only the unknown ones are listed: the
    // order is then that of the bits.
    [[gnu::always_inline]] void add(std::string_view name, int index, const KeyList<N>& known) {
        if (in_order_ && index >= 0 && count_ == 0 && index > last_) {
            last_ = index;
            return;
        }
        add_listed(name, index, known);
    }
    // While every key so far took this path (so came in the table's order, each once), the key
    // that follows the last one in that order: its index, taken as index_of and add would take
    // it. Else -1, and the caller takes the key through index_of and add, as all keys after it.
    [[gnu::always_inline]] int next_in_order(std::string_view name, const KeyList<N>& known) {
        const std::size_t i = next;
        if (!short_path_ || i >= N || !same_key(known[i], name)) {
            short_path_ = false;
            return -1;
        }
        next = i + 1;
        present |= std::uint64_t{1} << i;
        last_ = static_cast<int>(i);
        return static_cast<int>(i);
    }
    // Only the known keys, in the table's order: they are then those of the bits in `present`.
    bool only_known_in_order() const { return in_order_ && count_ == 0; }
    // Calls f(name, index) for every key in the order read.
    template <typename F>
    void each_key(const KeyList<N>& known, F&& f) const {
        if (in_order_) {
            for (int i = 0; i < static_cast<int>(N); ++i) {
                if (has(i)) f(known[static_cast<std::size_t>(i)], i);
            }
        }
        for (std::size_t i = 0; i < count_; ++i) f(keys_[i].name, keys_[i].index);
    }
    bool has(int i) const { return (present >> i) & 1; }
    const ReadValue& operator[](int i) const {
        static const ReadValue missing{};
        return has(i) ? values[i] : missing;
    }
    // Keys are short: compared a word at a time, the last word overlapping the one before it, so
    // that a key's length costs no loop of unpredictable count.
    [[gnu::always_inline]] static bool same_key(std::string_view a, std::string_view b) {
        const std::size_t n = a.size();
        if (n != b.size()) return false;
        const auto word = [](std::string_view s, std::size_t at) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + at, 8);
            return w;
        };
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 < n; i += 8) {
                if (word(a, i) != word(b, i)) return false;
            }
            return word(a, n - 8) == word(b, n - 8);
        }
        if (n >= 4) {
            const auto half = [](std::string_view s, std::size_t at) {
                std::uint32_t w;
                std::memcpy(&w, s.data() + at, 4);
                return w;
            };
            return ((half(a, 0) ^ half(b, 0)) | (half(a, n - 4) ^ half(b, n - 4))) == 0;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }

private:
    [[gnu::noinline]] void add_listed(std::string_view name, int index, const KeyList<N>& known) {
        if (in_order_ && index >= 0) {
            // Out of order from here: the keys so far are listed first.
            std::vector<Key> unknown(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(count_));
            count_ = 0;
            in_order_ = false;
            for (int i = 0; i < static_cast<int>(N); ++i) {
                if (i != index && has(i)) push(known[static_cast<std::size_t>(i)], i);
            }
            for (const Key& k : unknown) push(k.name, k.index);
        }
        push(name, index);
    }
    void push(std::string_view name, int index) {
        if (count_ == keys_.size()) keys_.resize(count_ * 2 + N);
        Key& key = keys_[count_++];
        key.name = name;  // member by member: a copy through a temporary pair stalls on its own stores
        key.index = index;
    }

    std::vector<Key> keys_;  // the first `count_`; kept from record to record, so its room is kept too
    std::size_t count_ = 0;
    bool in_order_ = true;
    bool short_path_ = true;  // see next_in_order
    int last_ = -1;

public:
    // The index of a key, -1 for an unknown one. Keys mostly come in the order a save writes them.
    [[gnu::always_inline]] int index_of(std::string_view key, const KeyList<N>& known) {
        if (next < N && same_key(known[next], key)) return static_cast<int>(next++);
        return index_of_other(key, known);
    }

private:
    [[gnu::noinline]] int index_of_other(std::string_view key, const KeyList<N>& known) {
        for (std::size_t i = 0; i < N; ++i) {
            if (same_key(known[i], key)) {
                next = i + 1;
                return static_cast<int>(i);
            }
        }
        return -1;
    }
};

inline void text_into(std::string& m, const ReadValue& v, std::string_view fallback) {
    if (v.is_string()) {
        m.assign(v.text);
    } else if (v.is_number()) {
        m = v.json().dump();
    } else {
        m.assign(fallback);
    }
}

// One field read from the value gathered for it (`k[i]`, missing when there was none). The reader
// is `cx`: it is told of refusals (the document is refused once it has been read whole) and of a
// note whose end waits for the score's resolution, which is known only at the end.
template <typename Record, typename Member, typename Kind, typename Keys, typename Context>
[[gnu::always_inline]] inline void read_field(const Field<Record, Member, Kind>& f, Record& r, const Keys& k, int i,
                                              Context& cx) {
    Member& m = r.*f.member;
    const ReadValue& v = k[i];
    if constexpr (std::is_same_v<Kind, kinds::Whole>) {
        if (f.kind.refusal && k.has(i) && !v.is_null() && !safe_number(v)) {
            cx.refuse(std::string(f.kind.refusal) + std::string(f.key) + " is not a number.");
        }
        m = safe_int(v, f.kind.fallback);
    } else if constexpr (std::is_same_v<Kind, kinds::Held>) {
        m = static_cast<int>(std::clamp<std::int64_t>(safe_int(v, f.kind.fallback), f.kind.low, f.kind.high));
    } else if constexpr (requires { Kind::other; } && std::is_same_v<Member, std::int64_t>) {
        m = safe_int(v, r.*Kind::other);
    } else if constexpr (std::is_same_v<Kind, kinds::EndTick>) {
        m = safe_int(v, Kind::fallback(r, 0));
        if (!safe_number(v)) cx.end_falls_back();
    } else if constexpr (std::is_same_v<Kind, kinds::Text> || std::is_same_v<Kind, kinds::Path>) {
        text_into(m, v, f.kind.fallback);
    } else if constexpr (requires { Kind::other; }) {
        text_into(m, v, r.*Kind::other);
    } else if constexpr (std::is_same_v<Kind, kinds::Voice>) {
        voice_into(m, v);
    } else if constexpr (std::is_same_v<Kind, kinds::MeasureNumber>) {
        m = text_of(v, safe_number(k[MEASURE_TABLE.index("index")]) ? std::to_string(r.index) : std::string(DEFAULT_SCORE_MEASURE_NUMBER));
    } else if constexpr (std::is_same_v<Kind, kinds::Flag>) {
        m = flag_of(v);
    } else if constexpr (std::is_same_v<Kind, kinds::Real>) {
        m = safe_float(v, f.kind.fallback);
    } else if constexpr (std::is_same_v<Kind, kinds::OptionalText> || std::is_same_v<Kind, kinds::OptionalPath>) {
        optional_text_into(m, v);
    } else if constexpr (std::is_same_v<Kind, kinds::OptionalWhole>) {
        m = optional_int(v);
    } else if constexpr (std::is_same_v<Kind, kinds::OptionalReal>) {
        m = optional_float(v);
    } else if constexpr (std::is_same_v<Kind, kinds::Alter>) {
        m = safe_float(v, 0.0);
        r.alter_whole = v.is_number_integer();
    } else if constexpr (std::is_same_v<Kind, kinds::Records>) {
        // Read into the member as they came; any other value leaves no records.
        if (v.kind != ReadValue::Kind::list) m.clear();
    } else if constexpr (std::is_same_v<Kind, kinds::TicksPerBeat>) {
        if (k.has(i)) {
            double value = 0.0;
            if (safe_number(v, &value)) {
                m = clamp_whole(std::trunc(value));
            } else {
                cx.refuse("Score ticks_per_beat is not a number.");
            }
        }
    } else {
        static_assert(std::is_same_v<Kind, kinds::Notes>);
        if (v.kind != ReadValue::Kind::list) m.clear();
        if (k.has(i) && !v.is_null() && (v.kind != ReadValue::Kind::list || v.flag)) {
            cx.refuse("Score notes must be a list of records.");
        }
        // The one list whose shape is checked, before the other lists are read.
        const int measures = SCORE_TABLE.index("measures");
        if (k.has(measures) && !k[measures].is_null() && k[measures].kind != ReadValue::Kind::list) {
            cx.refuse("Score measures must be a list.");
        }
        if (v.kind == ReadValue::Kind::list) cx.notes_read(r);
    }
}

// The keys as read, kept only when a save would not write them in that order anyway: that is when
// the keys read are not a prefix of the keys a save writes (the record's known keys, then its
// unknown ones in the order read).
template <typename Record, typename Keys, std::size_t N>
void remember_key_order(Record& record, const Keys& keys, const KeyList<N>& known, std::uint64_t written) {
    record.key_order.clear();
    // The keys read in the table's order: the same as a save's when the same ones are there.
    if (keys.only_known_in_order() && written == keys.present) return;
    int order[N];
    std::size_t count = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if ((written >> i) & 1) order[count++] = static_cast<int>(i);
    }
    std::size_t position = 0;
    bool same = true;
    keys.each_key(known, [&](std::string_view, int index) {
        same = same && (position < count ? index == order[position] : index < 0);
        ++position;
    });
    if (same) return;
    record.key_order.reserve(position);
    keys.each_key(known, [&](std::string_view name, int) { record.key_order.emplace_back(name); });
}

// A record read from the keys and values gathered for it, into `r`: the record as
// default-constructed where the reader placed it, its lists already read into it and its unknown
// keys into `extra`.
template <typename Record, typename Keys, typename Context>
void read_record(Record& r, const Keys& k, Context& cx) {
    constexpr const auto& table = table_for<Record>();
    bool grouped = false;
    bool any_grouped = false;
    each_field(table, [&](const auto& f, auto i) {
        read_field(f, r, k, i(), cx);
        cx.template field_read<Record>(i());
        if (f.with) {
            any_grouped = true;
            grouped = grouped || k.has(i());
        }
    });
    if (any_grouped) {
        // The flag of the group (there is at most one): set when any of its keys was there.
        each_field(table, [&](const auto& f, auto) {
            if (f.with) r.*f.with = grouped;
        });
    }
    // The fields a save writes, a bit each by their index.
    std::uint64_t written = 0;
    each_field(table, [&](const auto& f, auto i) { written |= std::uint64_t{present(f, r)} << i(); });
    remember_key_order(r, k, table.keys, written);
}
// ---- the JSON value ------------------------------------------------------------------------

template <typename Record>
ScoreJson record_json(const Record& r);

template <typename Record, typename Member, typename Kind>
void field_json(const Field<Record, Member, Kind>& f, const Record& r, ScoreJson& out) {
    const Member& m = r.*f.member;
    ScoreJson& slot = out[std::string(f.key)];
    if constexpr (std::is_same_v<Kind, kinds::Alter>) {
        if (r.alter_whole) {
            slot = safe_int(m);
        } else {
            slot = m;
        }
    } else if constexpr (std::is_same_v<Kind, kinds::Records> || std::is_same_v<Kind, kinds::Notes>) {
        slot = ScoreJson::array();
        for (const auto& item : m) slot.push_back(record_json(item));
    } else if constexpr (requires { f.kind.missing; }) {
        if (f.kind.missing == Missing::absent) {
            slot = *m;
        } else {
            slot = nullable(m);
        }
    } else {
        slot = m;
    }
}

template <typename Record>
ScoreJson record_json(const Record& r) {
    ScoreJson out = ScoreJson::object();
    each_field(table_for<Record>(), [&](const auto& f, auto) {
        if (present(f, r)) field_json(f, r, out);
    });
    return finish_record(std::move(out), r.extra, r.key_order);
}

}  // namespace arvolin::score_detail
