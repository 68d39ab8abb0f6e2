// What the score files hold, record by record: the keys of each record, how a read takes
// each field from a value, and what a save writes. Shared by the reading, the writing and the JSON
// value of a score; no other code includes it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sheet/score.h"

namespace arvolin::score_detail {

inline std::int64_t clamp_whole(double value) {
    const double limit = static_cast<double>(SAFE_INT_LIMIT);
    return static_cast<std::int64_t>(std::clamp(value, -limit, limit));
}


// Text of a value: a string as it stands, a number as JSON writes it, otherwise the fallback.
inline std::string text_of(const ScoreJson& value, std::string fallback) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    return fallback;
}

inline std::optional<std::string> optional_text(const ScoreJson& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

// One value of a note as a reader gathered it: a scalar as it is, a text where it stands in the
// text being read, anything nested as JSON. Only what becomes a record field is read from it.
struct ReadValue {
    enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, real, text, nested };
    Kind kind = Kind::null;
    bool flag = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double real = 0.0;
    std::string_view text;
    ScoreJson nested;  // kept from note to note, so its room is kept too

    bool is_string() const { return kind == Kind::text; }
    bool is_number() const { return kind == Kind::integer || kind == Kind::unsigned_integer || kind == Kind::real; }
    bool is_number_integer() const { return kind == Kind::integer || kind == Kind::unsigned_integer; }
    double as_double() const {
        if (kind == Kind::integer) return static_cast<double>(integer);
        if (kind == Kind::unsigned_integer) return static_cast<double>(unsigned_integer);
        return real;
    }
    // The value as the JSON reader would have given it.
    ScoreJson json() const {
        switch (kind) {
        case Kind::boolean: return ScoreJson(flag);
        case Kind::integer: return ScoreJson(integer);
        case Kind::unsigned_integer: return ScoreJson(unsigned_integer);
        case Kind::real: return ScoreJson(real);
        case Kind::text: return ScoreJson(std::string(text));
        case Kind::nested: return nested;
        case Kind::null: break;
        }
        return ScoreJson();
    }
};

// The overloads below add to these, not hide them.
using arvolin::safe_float;
using arvolin::safe_int;
using arvolin::safe_number;

inline const ScoreJson& json_of(const ScoreJson& value) { return value; }
inline ScoreJson json_of(const ReadValue& value) { return value.json(); }
inline const ScoreJson& nested_of(const ScoreJson& value) { return value; }
inline const ScoreJson& nested_of(const ReadValue& value) {
    static const ScoreJson none;
    return value.kind == ReadValue::Kind::nested ? value.nested : none;
}

inline std::string text_of(const ReadValue& value, std::string fallback) {
    if (value.is_string()) return std::string(value.text);
    if (value.is_number()) return value.json().dump();
    return fallback;
}

inline std::optional<std::string> optional_text(const ReadValue& value) {
    if (value.is_string()) return std::string(value.text);
    if (value.is_number()) return value.json().dump();
    return std::nullopt;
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

// For a JSON value and a gathered one alike.
template <typename Value>
std::optional<std::int64_t> optional_int(const Value& value) {
    double v = 0.0;
    if (!safe_number(value, &v)) return std::nullopt;
    return safe_int(v);
}

template <typename Value>
std::optional<double> optional_float(const Value& value) {
    double v = 0.0;
    if (!safe_number(value, &v)) return std::nullopt;
    return v;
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

// The keys of one object read in a single pass: each known key's value found by its index in the
// record's key list, every other key copied to `extra` in the order read.
template <std::size_t N, typename Value = ScoreJson>
struct RecordKeys {
    const std::string_view (&known)[N];
    const Value* values[N] = {};

    static int index_of(std::string_view key, const std::string_view (&known)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key.size() == known[i].size() && key == known[i]) return static_cast<int>(i);
        }
        return -1;
    }
    // A gathered object knows its keys' indexes already.
    template <typename Iterator>
    static int key_index(const Iterator& it, const std::string_view (&known)[N]) {
        if constexpr (requires { it.index(); }) {
            return it.index();
        } else {
            return index_of(it.key(), known);
        }
    }

    template <typename Object>
    RecordKeys(const Object& object, const std::string_view (&k)[N], ScoreJson& extra) : known(k) {
        if (!object.is_object()) return;
        for (auto it = object.begin(); it != object.end(); ++it) {
            const int index = key_index(it, known);
            if (index >= 0) {
                values[index] = &it.value();
            } else {
                extra[std::string(it.key())] = json_of(it.value());
            }
        }
    }
    bool has(int index) const { return values[index] != nullptr; }
    const Value& operator[](int index) const {
        static const Value missing;
        return values[index] ? *values[index] : missing;
    }
};

template <typename Object>
using value_of = std::remove_cvref_t<decltype(std::declval<const Object&>().begin().value())>;

template <typename Object, std::size_t N>
RecordKeys(const Object&, const std::string_view (&)[N], ScoreJson&) -> RecordKeys<N, value_of<Object>>;

// The keys as read, kept only when a save would not write them in that order anyway: that is when
// the keys read are not a prefix of the keys a save writes (the record's known keys, then its
// unknown ones in the order read).
template <typename Record, typename Object, std::size_t N, typename Present>
void remember_key_order(Record& record, const Object& object, const std::string_view (&known)[N], Present present) {
    record.key_order.clear();
    if (!object.is_object()) return;
    int written[N];
    std::size_t count = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (present(record, static_cast<int>(i))) written[count++] = static_cast<int>(i);
    }
    std::size_t position = 0;
    bool same = true;
    for (auto it = object.begin(); it != object.end(); ++it, ++position) {
        bool differs = false;
        if constexpr (requires { it.index(); }) {
            // A gathered object's keys are distinct and carry their index: no text to compare.
            differs = position < count ? it.index() != written[position] : it.index() >= 0;
        } else {
            differs = position < count ? it.key() != known[written[position]] : RecordKeys<N>::key_index(it, known) >= 0;
        }
        if (differs) {
            same = false;
            break;
        }
    }
    if (same) return;
    record.key_order.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) record.key_order.emplace_back(it.key());
}

// The keys and values of one object as read, in order, without building the object: what the
// record readers need of a JSON object. Keys are distinct.
struct FlatMember {
    std::string_view key;  // where it stands in the text being read
    int index = -1;  // in the record's known keys, -1 for another key
    ReadValue value;
};

class FlatObject {
public:
    class iterator {
    public:
        explicit iterator(const FlatMember* at) : at_(at) {}
        std::string_view key() const { return at_->key; }
        const ReadValue& value() const { return at_->value; }
        int index() const { return at_->index; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator==(const iterator&) const = default;

    private:
        const FlatMember* at_;
    };
    FlatObject(const FlatMember* first, std::size_t count) : first_(first), count_(count) {}
    bool is_object() const { return true; }
    std::size_t size() const { return count_; }
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(first_ + count_); }

private:
    const FlatMember* first_;
    std::size_t count_;
};

inline ScoreJson nullable(const std::optional<std::string>& v) { return v ? ScoreJson(*v) : ScoreJson(); }
inline ScoreJson nullable(const std::optional<std::int64_t>& v) { return v ? ScoreJson(*v) : ScoreJson(); }
inline ScoreJson nullable(const std::optional<double>& v) { return v ? ScoreJson(*v) : ScoreJson(); }

// ---- records -------------------------------------------------------------------------------

inline constexpr std::string_view BEAM_KEYS[] = {"number", "type"};

inline ScoreJson beam_json(const ScoreBeam& b) {
    ScoreJson out = ScoreJson::object();
    out["number"] = b.number;
    out["type"] = b.type;
    return finish_record(std::move(out), b.extra, b.key_order);
}

inline bool beam_present(const ScoreBeam&, int) { return true; }

inline ScoreBeam beam_from(const ScoreJson& j) {
    ScoreBeam b;
    const RecordKeys keys(j, BEAM_KEYS, b.extra);
    b.number = static_cast<int>(std::clamp<std::int64_t>(safe_int(keys[0], 1), 1, 1 << 30));
    b.type = text_of(keys[1], "");
    remember_key_order(b, j, BEAM_KEYS, beam_present);
    return b;
}

inline constexpr std::string_view NOTE_KEYS[] = {
    "note_id", "part_id", "part_name", "staff", "voice", "measure", "measure_index",
    "measure_start_tick", "beat", "step", "alter", "octave", "note", "start_tick", "end_tick",
    "velocity", "tie_start", "tie_stop", "notated_type", "dot_count", "accidental", "stem", "beams",
    "tuplet_actual", "tuplet_normal"};

inline ScoreJson note_json(const ScoreNote& n) {
    ScoreJson out = ScoreJson::object();
    out["note_id"] = n.note_id;
    out["part_id"] = n.part_id;
    out["part_name"] = n.part_name;
    out["staff"] = n.staff;
    out["voice"] = n.voice;
    if (n.measure) out["measure"] = *n.measure;
    if (n.measure_index) out["measure_index"] = *n.measure_index;
    if (n.measure_start_tick) out["measure_start_tick"] = *n.measure_start_tick;
    if (n.beat) out["beat"] = *n.beat;
    out["step"] = n.step;
    if (n.alter_whole) {
        out["alter"] = safe_int(n.alter);
    } else {
        out["alter"] = n.alter;
    }
    out["octave"] = n.octave;
    out["note"] = n.note;
    out["start_tick"] = n.start_tick;
    out["end_tick"] = n.end_tick;
    out["velocity"] = n.velocity;
    out["tie_start"] = n.tie_start;
    out["tie_stop"] = n.tie_stop;
    out["notated_type"] = nullable(n.notated_type);
    out["dot_count"] = n.dot_count;
    out["accidental"] = nullable(n.accidental);
    out["stem"] = nullable(n.stem);
    ScoreJson beams = ScoreJson::array();
    for (const ScoreBeam& b : n.beams) beams.push_back(beam_json(b));
    out["beams"] = std::move(beams);
    out["tuplet_actual"] = nullable(n.tuplet_actual);
    out["tuplet_normal"] = nullable(n.tuplet_normal);
    return finish_record(std::move(out), n.extra, n.key_order);
}

// The voice as text; "1" when it is missing, empty, zero or false.
inline std::string voice_text(const ScoreJson& v) {
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        return s.empty() ? "1" : s;
    }
    if (v.is_number()) return v.get<double>() == 0.0 ? "1" : v.dump();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "1";
    return "1";
}

inline bool flag_of(const ScoreJson& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return false;
}

inline std::string voice_text(const ReadValue& v) {
    if (v.is_string()) return v.text.empty() ? "1" : std::string(v.text);
    if (v.is_number()) return v.as_double() == 0.0 ? "1" : v.json().dump();
    if (v.kind == ReadValue::Kind::boolean) return v.flag ? "true" : "1";
    return "1";
}

inline bool flag_of(const ReadValue& v) {
    if (v.kind == ReadValue::Kind::boolean) return v.flag;
    if (v.is_number()) return v.as_double() != 0.0;
    if (v.is_string()) return !v.text.empty();
    return false;
}

// Keys a save writes for the note, by index into NOTE_KEYS: all but the measure fields it lacks.
inline bool note_present(const ScoreNote& n, int index) {
    switch (index) {
    case 5: return n.measure.has_value();
    case 6: return n.measure_index.has_value();
    case 7: return n.measure_start_tick.has_value();
    case 8: return n.beat.has_value();
    default: return true;
    }
}

// A note read from an object: a JSON object, or the keys and values of one as a reader gathered them.
// Into `n`, a note as default-constructed (so that a reader can build it where it stays).
template <typename Object>
void note_into(ScoreNote& n, const Object& j, int tpb) {
    const RecordKeys k(j, NOTE_KEYS, n.extra);
    n.note_id = safe_int(k[0], 0);
    n.part_id = text_of(k[1], "");  // notes without a part form their own
    n.part_name = text_of(k[2], n.part_id);
    n.staff = safe_int(k[3], 1);
    n.voice = voice_text(k[4]);
    n.measure = optional_text(k[5]);
    n.measure_index = optional_int(k[6]);
    n.measure_start_tick = optional_int(k[7]);
    n.beat = optional_float(k[8]);
    n.step = text_of(k[9], "C");
    const auto& alter = k[10];
    n.alter = safe_float(alter, 0.0);
    n.alter_whole = alter.is_number_integer();
    n.octave = safe_int(k[11], 4);
    n.note = static_cast<int>(std::clamp<std::int64_t>(safe_int(k[12], 60), 0, 127));
    n.start_tick = safe_int(k[13], 0);
    n.end_tick = safe_int(k[14], std::max<std::int64_t>(0, n.start_tick) + tpb);
    n.velocity = static_cast<int>(std::clamp<std::int64_t>(safe_int(k[15], DEFAULT_SCORE_VELOCITY), 1, 127));
    n.tie_start = flag_of(k[16]);
    n.tie_stop = flag_of(k[17]);
    n.notated_type = optional_text(k[18]);
    n.dot_count = safe_int(k[19], 0);
    n.accidental = optional_text(k[20]);
    n.stem = optional_text(k[21]);
    const ScoreJson& beams = nested_of(k[22]);
    if (beams.is_array()) {
        n.beams.reserve(beams.size());
        for (const ScoreJson& b : beams) {
            if (b.is_object()) n.beams.push_back(beam_from(b));
        }
    }
    n.tuplet_actual = optional_int(k[23]);
    n.tuplet_normal = optional_int(k[24]);
    remember_key_order(n, j, NOTE_KEYS, note_present);
}

template <typename Object>
ScoreNote note_from(const Object& j, int tpb) {
    ScoreNote n;
    note_into(n, j, tpb);
    return n;
}

inline constexpr std::string_view PART_KEYS[] = {"part_id", "part_name", "staff"};

inline ScoreJson part_json(const ScorePart& p) {
    ScoreJson out = ScoreJson::object();
    out["part_id"] = p.part_id;
    out["part_name"] = p.part_name;
    out["staff"] = p.staff;
    return finish_record(std::move(out), p.extra, p.key_order);
}

inline bool part_present(const ScorePart&, int) { return true; }

inline ScorePart part_from(const ScoreJson& j) {
    ScorePart p;
    const RecordKeys k(j, PART_KEYS, p.extra);
    p.part_id = text_of(k[0], "");
    p.part_name = text_of(k[1], "");
    p.staff = safe_int(k[2], 1);
    remember_key_order(p, j, PART_KEYS, part_present);
    return p;
}

inline constexpr std::string_view TEMPO_KEYS[] = {"bpm", "printed_bpm", "beat_unit", "beat_unit_dots", "source", "tick", "measure"};

inline ScoreJson tempo_json(const ScoreTempoEvent& t) {
    ScoreJson out = ScoreJson::object();
    out["bpm"] = t.bpm;
    if (t.has_metronome_keys) {
        out["printed_bpm"] = nullable(t.printed_bpm);
        out["beat_unit"] = t.beat_unit;
        out["beat_unit_dots"] = t.beat_unit_dots;
    }
    out["source"] = t.source;
    out["tick"] = t.tick;
    if (t.measure) out["measure"] = *t.measure;
    return finish_record(std::move(out), t.extra, t.key_order);
}

inline bool tempo_present(const ScoreTempoEvent& t, int index) {
    if (index >= 1 && index <= 3) return t.has_metronome_keys;
    if (index == 6) return t.measure.has_value();
    return true;
}

inline ScoreTempoEvent tempo_from(const ScoreJson& j) {
    ScoreTempoEvent t;
    const RecordKeys k(j, TEMPO_KEYS, t.extra);
    t.bpm = safe_float(k[0], 120.0);
    t.has_metronome_keys = k.has(1) || k.has(2) || k.has(3);
    t.printed_bpm = optional_float(k[1]);
    t.beat_unit = text_of(k[2], "quarter");
    t.beat_unit_dots = safe_int(k[3], 0);
    t.source = text_of(k[4], "fallback");
    t.tick = safe_int(k[5], 0);
    t.measure = optional_text(k[6]);
    remember_key_order(t, j, TEMPO_KEYS, tempo_present);
    return t;
}

inline constexpr std::string_view TIME_KEYS[] = {"tick", "numerator", "denominator"};

inline ScoreJson time_json(const ScoreTimeSignature& s) {
    ScoreJson out = ScoreJson::object();
    out["tick"] = s.tick;
    out["numerator"] = s.numerator;
    out["denominator"] = s.denominator;
    return finish_record(std::move(out), s.extra, s.key_order);
}

inline bool time_present(const ScoreTimeSignature&, int) { return true; }

inline ScoreTimeSignature time_from(const ScoreJson& j) {
    ScoreTimeSignature s;
    const RecordKeys k(j, TIME_KEYS, s.extra);
    for (int index : {1, 2}) {
        if (k.has(index) && !k[index].is_null() && !safe_number(k[index])) {
            throw ScoreError(std::string("Score time signature ") + std::string(TIME_KEYS[index]) + " is not a number.");
        }
    }
    s.tick = safe_int(k[0], 0);
    s.numerator = safe_int(k[1], 4);
    s.denominator = safe_int(k[2], 4);
    remember_key_order(s, j, TIME_KEYS, time_present);
    return s;
}

inline constexpr std::string_view KEY_KEYS[] = {"tick", "fifths", "mode", "key"};

inline ScoreJson key_json(const ScoreKeySignature& k) {
    ScoreJson out = ScoreJson::object();
    out["tick"] = k.tick;
    out["fifths"] = k.fifths;
    out["mode"] = k.mode;
    out["key"] = k.key;
    return finish_record(std::move(out), k.extra, k.key_order);
}

inline bool key_present(const ScoreKeySignature&, int) { return true; }

inline ScoreKeySignature key_from(const ScoreJson& j) {
    ScoreKeySignature s;
    const RecordKeys k(j, KEY_KEYS, s.extra);
    s.tick = safe_int(k[0], 0);
    s.fifths = safe_int(k[1], 0);
    s.mode = text_of(k[2], "major");
    s.key = text_of(k[3], "C");
    remember_key_order(s, j, KEY_KEYS, key_present);
    return s;
}

inline constexpr std::string_view MEASURE_KEYS[] = {"index", "number", "start_tick", "end_tick", "numerator", "denominator"};

inline ScoreJson measure_json(const ScoreMeasure& m) {
    ScoreJson out = ScoreJson::object();
    out["index"] = m.index;
    out["number"] = m.number;
    out["start_tick"] = m.start_tick;
    out["end_tick"] = m.end_tick;
    out["numerator"] = m.numerator;
    out["denominator"] = m.denominator;
    return finish_record(std::move(out), m.extra, m.key_order);
}

inline bool measure_present(const ScoreMeasure&, int) { return true; }

inline ScoreMeasure measure_from(const ScoreJson& j) {
    ScoreMeasure m;
    const RecordKeys k(j, MEASURE_KEYS, m.extra);
    m.index = safe_int(k[0], 1);
    const bool has_index = safe_number(k[0]);
    m.number = text_of(k[1], has_index ? std::to_string(m.index) : std::string("1"));
    m.start_tick = safe_int(k[2], 0);
    m.end_tick = safe_int(k[3], m.start_tick);
    m.numerator = safe_int(k[4], 4);
    m.denominator = safe_int(k[5], 4);
    remember_key_order(m, j, MEASURE_KEYS, measure_present);
    return m;
}

inline constexpr std::string_view SCORE_KEYS[] = {"format", "version", "source", "ticks_per_beat", "notes", "tracks",
                                      "tempo_events", "time_signatures", "key_signatures", "measures",
                                      "original_source", "musicxml_source", "sheet_project_manifest"};

template <typename T, typename F>
ScoreJson list_json(const std::vector<T>& items, F f) {
    ScoreJson out = ScoreJson::array();
    for (const T& item : items) out.push_back(f(item));
    return out;
}

inline ScoreJson document_json(const ArvolinScore& s) {
    ScoreJson out = ScoreJson::object();
    out["format"] = s.format;
    out["version"] = s.version;
    out["source"] = s.source;
    out["ticks_per_beat"] = s.ticks_per_beat;
    out["notes"] = list_json(s.notes, note_json);
    out["tracks"] = list_json(s.tracks, part_json);
    out["tempo_events"] = list_json(s.tempo_events, tempo_json);
    out["time_signatures"] = list_json(s.time_signatures, time_json);
    out["key_signatures"] = list_json(s.key_signatures, key_json);
    out["measures"] = list_json(s.measures, measure_json);
    if (s.original_source) out["original_source"] = *s.original_source;
    if (s.musicxml_source) out["musicxml_source"] = *s.musicxml_source;
    if (s.sheet_project_manifest) out["sheet_project_manifest"] = *s.sheet_project_manifest;
    return finish_record(std::move(out), s.extra, s.key_order);
}

inline bool score_present(const ArvolinScore& s, int index) {
    switch (index) {
    case 10: return s.original_source.has_value();
    case 11: return s.musicxml_source.has_value();
    case 12: return s.sheet_project_manifest.has_value();
    default: return true;
    }
}

// Only the shape of a record list; its entries are read tolerantly.
template <typename F>
auto records_of(const ScoreJson& list, F f) {
    std::vector<decltype(f(list))> out;
    if (!list.is_array()) return out;
    out.reserve(list.size());
    for (const ScoreJson& item : list) {
        if (item.is_object()) out.push_back(f(item));
    }
    return out;
}


}  // namespace arvolin::score_detail
