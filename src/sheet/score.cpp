#include "sheet/score.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <charconv>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "engine/atomic_file.h"
#include "engine/fast_json.h"
#include "engine/json_document.h"
#include "engine/large_pages.h"
#include "engine/midi_file.h"
#include "engine/pitch.h"
#include "sheet/sheet_file.h"

namespace arvolin {
namespace {

// Score files are far smaller; larger ones are refused before they are read.
constexpr std::uintmax_t MAX_SCORE_FILE_SIZE = std::uintmax_t{256} << 20;

std::int64_t clamp_whole(double value) {
    const double limit = static_cast<double>(SAFE_INT_LIMIT);
    return static_cast<std::int64_t>(std::clamp(value, -limit, limit));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Text of a value: a string as it stands, a number as JSON writes it, otherwise the fallback.
std::string text_of(const ScoreJson& value, std::string fallback) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    return fallback;
}

std::optional<std::string> optional_text(const ScoreJson& value) {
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

const ScoreJson& json_of(const ScoreJson& value) { return value; }
ScoreJson json_of(const ReadValue& value) { return value.json(); }
const ScoreJson& nested_of(const ScoreJson& value) { return value; }
const ScoreJson& nested_of(const ReadValue& value) {
    static const ScoreJson none;
    return value.kind == ReadValue::Kind::nested ? value.nested : none;
}

std::string text_of(const ReadValue& value, std::string fallback) {
    if (value.is_string()) return std::string(value.text);
    if (value.is_number()) return value.json().dump();
    return fallback;
}

std::optional<std::string> optional_text(const ReadValue& value) {
    if (value.is_string()) return std::string(value.text);
    if (value.is_number()) return value.json().dump();
    return std::nullopt;
}

bool safe_number(const ReadValue& value, double* out = nullptr) {
    if (value.is_number()) {
        const double v = value.as_double();
        if (!std::isfinite(v)) return false;
        if (out) *out = v;
        return true;
    }
    if (value.is_string()) return safe_number(value.text, out);
    return false;
}

std::int64_t safe_int(const ReadValue& value, std::int64_t fallback) {
    if (value.kind == ReadValue::Kind::unsigned_integer) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(value.unsigned_integer, SAFE_INT_LIMIT));
    }
    if (value.kind == ReadValue::Kind::integer) return std::clamp(value.integer, -SAFE_INT_LIMIT, SAFE_INT_LIMIT);
    double v = 0.0;
    if (!safe_number(value, &v)) return fallback;
    return safe_int(v, fallback);
}

double safe_float(const ReadValue& value, double fallback) {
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

const ScoreJson& member(const ScoreJson& object, const char* key) {
    static const ScoreJson missing;
    if (!object.is_object()) return missing;
    auto it = object.find(key);
    return it == object.end() ? missing : *it;
}

// Unknown keys go after the known ones, then the read order (when there was one) is restored.
ScoreJson finish_record(ScoreJson out, const ScoreJson& extra, const std::vector<std::string>& key_order) {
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

ScoreJson nullable(const std::optional<std::string>& v) { return v ? ScoreJson(*v) : ScoreJson(); }
ScoreJson nullable(const std::optional<std::int64_t>& v) { return v ? ScoreJson(*v) : ScoreJson(); }
ScoreJson nullable(const std::optional<double>& v) { return v ? ScoreJson(*v) : ScoreJson(); }

// ---- records -------------------------------------------------------------------------------

constexpr std::string_view BEAM_KEYS[] = {"number", "type"};

ScoreJson beam_json(const ScoreBeam& b) {
    ScoreJson out = ScoreJson::object();
    out["number"] = b.number;
    out["type"] = b.type;
    return finish_record(std::move(out), b.extra, b.key_order);
}

bool beam_present(const ScoreBeam&, int) { return true; }

ScoreBeam beam_from(const ScoreJson& j) {
    ScoreBeam b;
    const RecordKeys keys(j, BEAM_KEYS, b.extra);
    b.number = static_cast<int>(std::clamp<std::int64_t>(safe_int(keys[0], 1), 1, 1 << 30));
    b.type = text_of(keys[1], "");
    remember_key_order(b, j, BEAM_KEYS, beam_present);
    return b;
}

constexpr std::string_view NOTE_KEYS[] = {
    "note_id", "part_id", "part_name", "staff", "voice", "measure", "measure_index",
    "measure_start_tick", "beat", "step", "alter", "octave", "note", "start_tick", "end_tick",
    "velocity", "tie_start", "tie_stop", "notated_type", "dot_count", "accidental", "stem", "beams",
    "tuplet_actual", "tuplet_normal"};

ScoreJson note_json(const ScoreNote& n) {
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
std::string voice_text(const ScoreJson& v) {
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        return s.empty() ? "1" : s;
    }
    if (v.is_number()) return v.get<double>() == 0.0 ? "1" : v.dump();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "1";
    return "1";
}

bool flag_of(const ScoreJson& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return false;
}

std::string voice_text(const ReadValue& v) {
    if (v.is_string()) return v.text.empty() ? "1" : std::string(v.text);
    if (v.is_number()) return v.as_double() == 0.0 ? "1" : v.json().dump();
    if (v.kind == ReadValue::Kind::boolean) return v.flag ? "true" : "1";
    return "1";
}

bool flag_of(const ReadValue& v) {
    if (v.kind == ReadValue::Kind::boolean) return v.flag;
    if (v.is_number()) return v.as_double() != 0.0;
    if (v.is_string()) return !v.text.empty();
    return false;
}

// Keys a save writes for the note, by index into NOTE_KEYS: all but the measure fields it lacks.
bool note_present(const ScoreNote& n, int index) {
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

constexpr std::string_view PART_KEYS[] = {"part_id", "part_name", "staff"};

ScoreJson part_json(const ScorePart& p) {
    ScoreJson out = ScoreJson::object();
    out["part_id"] = p.part_id;
    out["part_name"] = p.part_name;
    out["staff"] = p.staff;
    return finish_record(std::move(out), p.extra, p.key_order);
}

bool part_present(const ScorePart&, int) { return true; }

ScorePart part_from(const ScoreJson& j) {
    ScorePart p;
    const RecordKeys k(j, PART_KEYS, p.extra);
    p.part_id = text_of(k[0], "");
    p.part_name = text_of(k[1], "");
    p.staff = safe_int(k[2], 1);
    remember_key_order(p, j, PART_KEYS, part_present);
    return p;
}

constexpr std::string_view TEMPO_KEYS[] = {"bpm", "printed_bpm", "beat_unit", "beat_unit_dots", "source", "tick", "measure"};

ScoreJson tempo_json(const ScoreTempoEvent& t) {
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

bool tempo_present(const ScoreTempoEvent& t, int index) {
    if (index >= 1 && index <= 3) return t.has_metronome_keys;
    if (index == 6) return t.measure.has_value();
    return true;
}

ScoreTempoEvent tempo_from(const ScoreJson& j) {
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

constexpr std::string_view TIME_KEYS[] = {"tick", "numerator", "denominator"};

ScoreJson time_json(const ScoreTimeSignature& s) {
    ScoreJson out = ScoreJson::object();
    out["tick"] = s.tick;
    out["numerator"] = s.numerator;
    out["denominator"] = s.denominator;
    return finish_record(std::move(out), s.extra, s.key_order);
}

bool time_present(const ScoreTimeSignature&, int) { return true; }

ScoreTimeSignature time_from(const ScoreJson& j) {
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

constexpr std::string_view KEY_KEYS[] = {"tick", "fifths", "mode", "key"};

ScoreJson key_json(const ScoreKeySignature& k) {
    ScoreJson out = ScoreJson::object();
    out["tick"] = k.tick;
    out["fifths"] = k.fifths;
    out["mode"] = k.mode;
    out["key"] = k.key;
    return finish_record(std::move(out), k.extra, k.key_order);
}

bool key_present(const ScoreKeySignature&, int) { return true; }

ScoreKeySignature key_from(const ScoreJson& j) {
    ScoreKeySignature s;
    const RecordKeys k(j, KEY_KEYS, s.extra);
    s.tick = safe_int(k[0], 0);
    s.fifths = safe_int(k[1], 0);
    s.mode = text_of(k[2], "major");
    s.key = text_of(k[3], "C");
    remember_key_order(s, j, KEY_KEYS, key_present);
    return s;
}

constexpr std::string_view MEASURE_KEYS[] = {"index", "number", "start_tick", "end_tick", "numerator", "denominator"};

ScoreJson measure_json(const ScoreMeasure& m) {
    ScoreJson out = ScoreJson::object();
    out["index"] = m.index;
    out["number"] = m.number;
    out["start_tick"] = m.start_tick;
    out["end_tick"] = m.end_tick;
    out["numerator"] = m.numerator;
    out["denominator"] = m.denominator;
    return finish_record(std::move(out), m.extra, m.key_order);
}

bool measure_present(const ScoreMeasure&, int) { return true; }

ScoreMeasure measure_from(const ScoreJson& j) {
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

constexpr std::string_view SCORE_KEYS[] = {"format", "version", "source", "ticks_per_beat", "notes", "tracks",
                                      "tempo_events", "time_signatures", "key_signatures", "measures",
                                      "original_source", "musicxml_source", "sheet_project_manifest"};

template <typename T, typename F>
ScoreJson list_json(const std::vector<T>& items, F f) {
    ScoreJson out = ScoreJson::array();
    for (const T& item : items) out.push_back(f(item));
    return out;
}

ScoreJson document_json(const ArvolinScore& s) {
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

bool score_present(const ArvolinScore& s, int index) {
    switch (index) {
    case 10: return s.original_source.has_value();
    case 11: return s.musicxml_source.has_value();
    case 12: return s.sheet_project_manifest.has_value();
    default: return true;
    }
}

// ---- text ------------------------------------------------------------------------------------

// Writes a document's JSON text straight from the records, byte for byte as the ordered JSON
// value of score_to_json would dump it (indent 2 or compact, non-ASCII as escapes, invalid UTF-8
// replaced), without building that value.
//
// The text is written into `out`, which is grown in large steps and written through: the text
// written so far is its first size() bytes until finish() cuts it there. Beyond them the string
// keeps room for a few pieces of fixed size, which are copied whole and then partly taken back.

// Printable ASCII without quote or backslash, looked at eight bytes at a time: a byte below 0x20
// or above 0x7E, or one equal to '"' or '\\', sets the high bit of its lane in one of the tests
// (each exact for a lane whose byte is below 0x80, and a byte of 0x80 or above sets the first).
inline bool plain_text(std::string_view text) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, 8);
        const std::uint64_t above = w + ONES * (0x80 - 0x7F);  // lane >= 0x7F sets its high bit
        const std::uint64_t below = w - ONES * 0x20;             // lane < 0x20 borrows into it
        const std::uint64_t quote = w ^ (ONES * '"');
        const std::uint64_t slash = w ^ (ONES * '\\');
        const std::uint64_t bad =
            w | above | (below & ~w) | ((quote - ONES) & ~quote) | ((slash - ONES) & ~slash);
        if ((bad & HIGHS) != 0) return false;
    }
    for (; n > 0; --n, ++p) {
        const char c = *p;
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

// A record's own key as a pretty text writes it, `"name": `, in a piece of fixed size.
struct WrittenKey {
    static constexpr std::size_t PIECE = 32;
    char text[PIECE] = {};
    std::size_t size = 0;
};

template <std::size_t N>
struct WrittenKeys {
    WrittenKey keys[N];
    explicit WrittenKeys(const std::string_view (&known)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            WrittenKey& k = keys[i];
            k.size = known[i].size() + 4;
            if (k.size > WrittenKey::PIECE) std::abort();  // the lists hold short names only
            k.text[0] = '"';
            std::memcpy(k.text + 1, known[i].data(), known[i].size());
            std::memcpy(k.text + 1 + known[i].size(), "\": ", 3);
        }
    }
};

constexpr char SPACES[64] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                             ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                             ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                             ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

class ScoreTextWriter {
public:
    ScoreTextWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty), size_(out.size()) {}
    // Hands the text written so far to `drain` (after which it starts again) whenever it passes
    // `chunk` bytes between two records of a list.
    ScoreTextWriter(std::string& out, bool pretty, const ScoreTextSink& drain, std::size_t chunk)
        : out_(out), pretty_(pretty), drain_(&drain), chunk_(chunk), size_(out.size()) {}

    std::size_t size() const { return size_; }
    // The text as written: `out` holds it, and nothing more.
    void finish() {
        out_.resize(size_);
        data_ = out_.data();
        room_ = out_.size();
    }

    // One JSON object: keys are opened one at a time; close() ends it.
    class Object {
    public:
        Object(ScoreTextWriter& w, unsigned indent) : w_(w), indent_(indent) {}
        void key(std::string_view name) {
            open_key();
            w_.string(name);
            w_.put(w_.pretty_ ? std::string_view(": ") : std::string_view(":"));
        }
        // A key of the record's own list: plain ASCII, written as it is, with what opens it, in
        // pieces of fixed size.
        [[gnu::always_inline]] void known_key(const WrittenKey& key) {
            const bool pretty = w_.pretty_;
            const std::size_t spaces = pretty ? indent_ + 2 : 0;
            if (spaces > sizeof SPACES) {
                open_key();
                w_.put(std::string_view(key.text, pretty ? key.size : key.size - 1));
                return;
            }
            char* to = w_.room((pretty ? 2 : 1) + spaces + (pretty ? key.size : key.size - 1));
            *to++ = first_ ? '{' : ',';
            first_ = false;
            if (pretty) {
                *to++ = '\n';
                std::memcpy(to, SPACES, sizeof SPACES);
                to += spaces;
            }
            std::memcpy(to, key.text, WrittenKey::PIECE);
        }
        void close() {
            if (first_) {
                w_.put("{}");
                return;
            }
            if (w_.pretty_) {
                char* to = w_.room(1 + indent_);
                *to = '\n';
                std::memset(to + 1, ' ', indent_);
            }
            w_.put("}");
        }
        unsigned inner() const { return indent_ + 2; }

    private:
        void open_key() {
            if (first_) {
                w_.put(w_.pretty_ ? std::string_view("{\n") : std::string_view("{"));
                first_ = false;
            } else {
                w_.put(w_.pretty_ ? std::string_view(",\n") : std::string_view(","));
            }
            if (w_.pretty_) std::memset(w_.room(indent_ + 2), ' ', indent_ + 2);
        }

        ScoreTextWriter& w_;
        unsigned indent_;
        bool first_ = true;
    };

    template <typename T, typename F>
    void list(const std::vector<T>& items, unsigned indent, F record) {
        if (items.empty()) {
            put("[]");
            return;
        }
        bool first = true;
        for (const T& item : items) {
            // "[" or ",", then the item's line and indent.
            const std::size_t spaces = pretty_ ? indent + 2 : 0;
            char* to = room(1 + (pretty_ ? 1 : 0) + spaces);
            *to++ = first ? '[' : ',';
            first = false;
            if (pretty_) {
                *to++ = '\n';
                std::memset(to, ' ', spaces);
            }
            record(*this, item, indent + 2);
            if (drain_ && size_ >= chunk_) {
                (*drain_)(std::string_view(out_.data(), size_));
                size_ = 0;
            }
        }
        if (pretty_) {
            char* to = room(1 + indent);
            *to = '\n';
            std::memset(to + 1, ' ', indent);
        }
        put("]");
    }

    void whole(std::int64_t value) {
        constexpr std::size_t MOST = 24;
        char* to = room(MOST);
        const auto result = std::to_chars(to, to + MOST, value);
        size_ -= MOST - static_cast<std::size_t>(result.ptr - to);
    }
    // Bytes of the string kept beyond the text's end, for the pieces of fixed size.
    static constexpr std::size_t SLACK = 128;
    // Room for `size` more bytes at the end of the text, to be written through the pointer (and
    // SLACK bytes more that may be written but are not the text's).
    [[gnu::always_inline]] char* room(std::size_t size) {
        if (room_ - size_ < size + SLACK) grow(size);
        char* at = data_ + size_;
        size_ += size;
        return at;
    }
    // Grown by an eighth of what is written (at least 64 KB): the string pays its own growth a
    // few dozen times, not once for every key.
    [[gnu::noinline]] void grow(std::size_t size) {
        out_.resize(size_ + size + SLACK + std::max<std::size_t>(size_ / 8, std::size_t{1} << 16));
        data_ = out_.data();
        room_ = out_.size();
    }
    void put(std::string_view text) {
        if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
    }
    void real(double value) {
        if (!std::isfinite(value)) {
            null();
            return;
        }
        // A whole number below 10^15 (most beats and alterations) is written as its digits and
        // ".0", as the JSON library writes it.
        if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
            char* to = room(24);
            char* at = to;
            if (std::signbit(value)) *at++ = '-';
            at = std::to_chars(at, to + 22, static_cast<std::int64_t>(std::fabs(value))).ptr;
            *at++ = '.';
            *at++ = '0';
            size_ -= 24 - static_cast<std::size_t>(at - to);
            return;
        }
        constexpr std::size_t MOST = 64;
        char* to = room(MOST);
        char* end = nlohmann::detail::to_chars(to, to + MOST, value);
        size_ -= MOST - static_cast<std::size_t>(end - to);
    }
    void boolean(bool value) { put(value ? std::string_view("true") : std::string_view("false")); }
    void null() { put("null"); }
    void string(std::string_view text) {
        // Printable ASCII without quote or backslash stands as it is; anything else is escaped by
        // the JSON library itself.
        if (!plain_text(text)) {
            value(ScoreJson(std::string(text)), 0);
            return;
        }
        char* to = room(text.size() + 2);
        *to++ = '"';
        if (!text.empty()) std::memcpy(to, text.data(), text.size());
        to[text.size()] = '"';
    }
    // A file's path keeps its bytes, also those that are no UTF-8 (as surrogate escapes).
    void path(std::string_view text) {
        if (plain_text(text)) {
            string(text);
            return;
        }
        std::string escaped;
        append_json_string(escaped, text);
        put(escaped);
    }
    template <typename T>
    void optional_string(const std::optional<T>& v) {
        if (v) {
            string(*v);
        } else {
            null();
        }
    }
    void optional_whole(const std::optional<std::int64_t>& v) {
        if (v) {
            whole(*v);
        } else {
            null();
        }
    }
    // The JSON library writes at the end of the string itself.
    void value(const ScoreJson& v, unsigned indent) {
        if (!serializer_) {
            serializer_.emplace(nlohmann::detail::output_adapter<char, std::string>(out_), ' ',
                                ScoreJson::error_handler_t::replace);
        }
        out_.resize(size_);
        serializer_->dump(v, pretty_, true, 2, indent);
        size_ = out_.size();
        data_ = out_.data();
        room_ = out_.size();
    }

private:
    std::string& out_;
    bool pretty_;
    const ScoreTextSink* drain_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t size_;
    char* data_ = out_.data();  // the string's bytes and their number
    std::size_t room_ = out_.size();
    std::optional<nlohmann::detail::serializer<ScoreJson>> serializer_;
};

// The keys of one record in the order a save writes them: the known keys the record holds, then
// its unknown keys; when a read order is kept, the keys of that order first.
template <auto present, typename Record, std::size_t N, typename Field>
void write_record(ScoreTextWriter& w, const Record& r, unsigned indent, const std::string_view (&known)[N], Field field) {
    static const WrittenKeys<N> written(known);  // one list per kind of record
    ScoreTextWriter::Object o(w, indent);
    if (r.key_order.empty()) {
        // Key by key in the list's order, each field known where it is written.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            const auto one = [&](auto i) {
                if (!present(r, static_cast<int>(i()))) return;
                o.known_key(written.keys[i()]);
                field(w, r, static_cast<int>(i()), o.inner());
            };
            (one(std::integral_constant<std::size_t, I>{}), ...);
        }(std::make_index_sequence<N>{});
        for (auto it = r.extra.begin(); it != r.extra.end(); ++it) {
            o.key(it.key());
            w.value(it.value(), o.inner());
        }
        o.close();
        return;
    }
    bool done[N] = {};
    std::unordered_set<std::string_view> ordered;
    for (const std::string& key : r.key_order) {
        const int index = RecordKeys<N>::index_of(key, known);
        if (index >= 0) {
            if (done[index] || !present(r, index)) continue;
            done[index] = true;
            o.known_key(written.keys[index]);
            field(w, r, index, o.inner());
            continue;
        }
        const auto it = r.extra.find(key);
        if (it == r.extra.end() || !ordered.insert(it.key()).second) continue;
        o.key(it.key());
        w.value(it.value(), o.inner());
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (done[i] || !present(r, static_cast<int>(i))) continue;
        o.key(known[i]);
        field(w, r, static_cast<int>(i), o.inner());
    }
    for (auto it = r.extra.begin(); it != r.extra.end(); ++it) {
        if (ordered.contains(it.key())) continue;
        o.key(it.key());
        w.value(it.value(), o.inner());
    }
    o.close();
}

void write_beam(ScoreTextWriter& w, const ScoreBeam& b, unsigned indent) {
    write_record<beam_present>(w, b, indent, BEAM_KEYS, [](ScoreTextWriter& w, const ScoreBeam& b, int i, unsigned) {
        if (i == 0) {
            w.whole(b.number);
        } else {
            w.string(b.type);
        }
    });
}

void write_note(ScoreTextWriter& w, const ScoreNote& n, unsigned indent) {
    write_record<note_present>(w, n, indent, NOTE_KEYS, [](ScoreTextWriter& w, const ScoreNote& n, int i, unsigned inner) {
        switch (i) {
        case 0: w.whole(n.note_id); break;
        case 1: w.string(n.part_id); break;
        case 2: w.string(n.part_name); break;
        case 3: w.whole(n.staff); break;
        case 4: w.string(n.voice); break;
        case 5: w.string(*n.measure); break;
        case 6: w.whole(*n.measure_index); break;
        case 7: w.whole(*n.measure_start_tick); break;
        case 8: w.real(*n.beat); break;
        case 9: w.string(n.step); break;
        case 10:
            if (n.alter_whole) {
                w.whole(safe_int(n.alter));
            } else {
                w.real(n.alter);
            }
            break;
        case 11: w.whole(n.octave); break;
        case 12: w.whole(n.note); break;
        case 13: w.whole(n.start_tick); break;
        case 14: w.whole(n.end_tick); break;
        case 15: w.whole(n.velocity); break;
        case 16: w.boolean(n.tie_start); break;
        case 17: w.boolean(n.tie_stop); break;
        case 18: w.optional_string(n.notated_type); break;
        case 19: w.whole(n.dot_count); break;
        case 20: w.optional_string(n.accidental); break;
        case 21: w.optional_string(n.stem); break;
        case 22: w.list(n.beams, inner, write_beam); break;
        case 23: w.optional_whole(n.tuplet_actual); break;
        default: w.optional_whole(n.tuplet_normal); break;
        }
    });
}

void write_part(ScoreTextWriter& w, const ScorePart& p, unsigned indent) {
    write_record<part_present>(w, p, indent, PART_KEYS, [](ScoreTextWriter& w, const ScorePart& p, int i, unsigned) {
        if (i == 0) {
            w.string(p.part_id);
        } else if (i == 1) {
            w.string(p.part_name);
        } else {
            w.whole(p.staff);
        }
    });
}

void write_tempo(ScoreTextWriter& w, const ScoreTempoEvent& t, unsigned indent) {
    write_record<tempo_present>(w, t, indent, TEMPO_KEYS,
                 [](ScoreTextWriter& w, const ScoreTempoEvent& t, int i, unsigned) {
                     switch (i) {
                     case 0: w.real(t.bpm); break;
                     case 1:
                         if (t.printed_bpm) {
                             w.real(*t.printed_bpm);
                         } else {
                             w.null();
                         }
                         break;
                     case 2: w.string(t.beat_unit); break;
                     case 3: w.whole(t.beat_unit_dots); break;
                     case 4: w.string(t.source); break;
                     case 5: w.whole(t.tick); break;
                     default: w.string(*t.measure); break;
                     }
                 });
}

void write_time(ScoreTextWriter& w, const ScoreTimeSignature& s, unsigned indent) {
    write_record<time_present>(w, s, indent, TIME_KEYS, [](ScoreTextWriter& w, const ScoreTimeSignature& s, int i, unsigned) {
        w.whole(i == 0 ? s.tick : i == 1 ? s.numerator : s.denominator);
    });
}

void write_key(ScoreTextWriter& w, const ScoreKeySignature& k, unsigned indent) {
    write_record<key_present>(w, k, indent, KEY_KEYS, [](ScoreTextWriter& w, const ScoreKeySignature& k, int i, unsigned) {
        switch (i) {
        case 0: w.whole(k.tick); break;
        case 1: w.whole(k.fifths); break;
        case 2: w.string(k.mode); break;
        default: w.string(k.key); break;
        }
    });
}

void write_measure(ScoreTextWriter& w, const ScoreMeasure& m, unsigned indent) {
    write_record<measure_present>(w, m, indent, MEASURE_KEYS, [](ScoreTextWriter& w, const ScoreMeasure& m, int i, unsigned) {
        if (i == 1) {
            w.string(m.number);
            return;
        }
        w.whole(i == 0 ? m.index : i == 2 ? m.start_tick : i == 3 ? m.end_tick : i == 4 ? m.numerator : m.denominator);
    });
}

void write_score(ScoreTextWriter& w, const ArvolinScore& s) {
    write_record<score_present>(w, s, 0, SCORE_KEYS, [](ScoreTextWriter& w, const ArvolinScore& s, int i, unsigned inner) {
        switch (i) {
        case 0: w.string(s.format); break;
        case 1: w.whole(s.version); break;
        case 2: w.path(s.source); break;
        case 3: w.whole(s.ticks_per_beat); break;
        case 4: w.list(s.notes, inner, write_note); break;
        case 5: w.list(s.tracks, inner, write_part); break;
        case 6: w.list(s.tempo_events, inner, write_tempo); break;
        case 7: w.list(s.time_signatures, inner, write_time); break;
        case 8: w.list(s.key_signatures, inner, write_key); break;
        case 9: w.list(s.measures, inner, write_measure); break;
        case 10: w.path(*s.original_source); break;
        case 11: w.path(*s.musicxml_source); break;
        default: w.path(*s.sheet_project_manifest); break;
        }
    });
}

std::string score_text(const ArvolinScore& score, bool pretty) {
    std::string out;
    out.reserve(4096 + score.notes.size() * (pretty ? 1000 : 600));
    ScoreTextWriter w(out, pretty);
    write_score(w, score);
    w.finish();
    return out;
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


std::int64_t round_half_even(double value) { return safe_int(value); }

}  // namespace

// ---- numbers -------------------------------------------------------------------------------

// Invalid UTF-8 is read as Latin-1, as MIDI texts are.
std::string valid_utf8_text(std::string_view s) {
    return meta_text(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

bool safe_number(std::string_view text, double* out) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && is_blank(text[first])) ++first;
    while (last > first && is_blank(text[last - 1])) --last;
    if (first == last || last - first > 400) return false;
    // Plain whole numbers (most of what documents hold) are exact in a double up to 15 digits:
    // read directly, as strtod reads them (a minus zero included).
    {
        std::size_t i = first;
        const bool minus = text[i] == '-';
        if (minus || text[i] == '+') ++i;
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
    if (!std::isfinite(value)) return fallback;
    return clamp_whole(std::nearbyint(value));  // the default rounding mode: halves to even
}

std::int64_t safe_int(const ScoreJson& value, std::int64_t fallback) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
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
    return static_cast<int>(std::clamp<std::int64_t>(score.ticks_per_beat, MIN_SCORE_TICKS_PER_BEAT, 1 << 30));
}

namespace {

// A spelling as the tables give it, before it becomes a PitchSpelling.
struct SpellingOf {
    const char* step;
    int alter;
    int octave;
};

SpellingOf spelling_from_midi(std::int64_t midi_note) {
    static constexpr const char* STEPS[12] = {"C", "C", "D", "D", "E", "F", "F", "G", "G", "A", "A", "B"};
    static constexpr int ALTERS[12] = {0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0};
    const int note = static_cast<int>(std::clamp<std::int64_t>(midi_note, 0, 127));
    return {STEPS[note % 12], ALTERS[note % 12], note / 12 - 1};
}

}  // namespace

PitchSpelling review_pitch_metadata_from_midi(std::int64_t midi_note) {
    const SpellingOf s = spelling_from_midi(midi_note);
    return {s.step, s.alter, s.octave};
}

// ---- JSON edges ----------------------------------------------------------------------------

ArvolinScore score_from_json(const ScoreJson& document) {
    if (!document.is_object()) throw ScoreError("A score document must be a JSON object.");
    ArvolinScore s;
    const RecordKeys k(document, SCORE_KEYS, s.extra);
    s.format = text_of(k[0], std::string(ARVOLIN_SCORE_FORMAT));
    s.version = safe_int(k[1], ARVOLIN_SCORE_VERSION);
    s.source = text_of(k[2], "");
    if (k.has(3)) {
        double v = 0.0;
        if (!safe_number(k[3], &v)) throw ScoreError("Score ticks_per_beat is not a number.");
        s.ticks_per_beat = clamp_whole(std::trunc(v));
    }
    const int effective_tpb = score_ticks_per_beat(s);

    const ScoreJson& notes = k[4];
    if (k.has(4) && !notes.is_null()) {
        if (!notes.is_array()) throw ScoreError("Score notes must be a list of records.");
        s.notes.reserve(notes.size());
        for (const ScoreJson& n : notes) {
            if (!n.is_object()) throw ScoreError("Score notes must be a list of records.");
            s.notes.push_back(note_from(n, effective_tpb));
        }
    }
    const ScoreJson& measures = k[9];
    if (k.has(9) && !measures.is_null() && !measures.is_array()) throw ScoreError("Score measures must be a list.");
    s.tracks = records_of(k[5], part_from);
    s.tempo_events = records_of(k[6], tempo_from);
    s.time_signatures = records_of(k[7], time_from);
    s.key_signatures = records_of(k[8], key_from);
    s.measures = records_of(measures, measure_from);
    s.original_source = optional_text(k[10]);
    s.musicxml_source = optional_text(k[11]);
    s.sheet_project_manifest = optional_text(k[12]);
    remember_key_order(s, document, SCORE_KEYS, score_present);
    return s;
}

ScoreJson score_to_json(const ArvolinScore& score) { return document_json(score); }

std::string score_json_text(const ArvolinScore& score) {
    std::string text = score_text(score, true);
    text += '\n';
    return text;
}

void write_score_json_text(const ArvolinScore& score, const ScoreTextSink& sink) {
    constexpr std::size_t CHUNK = std::size_t{1} << 20;
    std::string piece;
    piece.reserve(CHUNK + (CHUNK >> 2));
    ScoreTextWriter w(piece, true, sink, CHUNK);
    write_score(w, score);
    w.finish();
    piece += '\n';
    sink(piece);
}

std::string score_json_compact_text(const ArvolinScore& score) { return score_text(score, false); }

bool is_arvolin_score_json(const ScoreJson& document) {
    const ScoreJson& format = member(document, "format");
    return format.is_string() && format.get_ref<const std::string&>() == ARVOLIN_SCORE_FORMAT;
}

namespace {

// Builds a score document as ordered JSON, except that each record of the top-level "notes" list
// becomes a ScoreNote as soon as it ends and is dropped from the JSON: a large score never exists
// as one JSON value. Anything but a list of records under "notes" leaves `usable` false, and the
// caller reads the text the plain way (whose errors it then reports).
class ScoreSax {
public:
    // With `flat_notes`, a note's own keys and values are gathered without building its object
    // (the nested values, its beams, are still built); a key given twice in a note then stops the
    // reading (a known key at once, an unknown one when the note ends: `usable` is false), and the
    // caller reads the text the other way.
    explicit ScoreSax(bool flat_notes = false) : flat_notes_(flat_notes) {}

    ScoreJson root;
    std::vector<ScoreNote> notes;
    std::vector<std::size_t> default_end;  // notes whose end tick waits for the resolution
    bool usable = true;

    // A scalar of the note being gathered is kept as it is, in its member.
    bool null() { return gathering() ? flat(ReadValue::Kind::null) : value(nullptr); }
    bool boolean(bool v) {
        if (!gathering()) return value(v);
        flat_value_->flag = v;
        return flat(ReadValue::Kind::boolean);
    }
    bool number_integer(ScoreJson::number_integer_t v) {
        if (!gathering()) return value(v);
        flat_value_->integer = v;
        return flat(ReadValue::Kind::integer);
    }
    bool number_unsigned(ScoreJson::number_unsigned_t v) {
        if (!gathering()) return value(v);
        flat_value_->unsigned_integer = v;
        return flat(ReadValue::Kind::unsigned_integer);
    }
    bool number_float(ScoreJson::number_float_t v, const std::string&) {
        if (!gathering()) return value(v);
        flat_value_->real = v;
        return flat(ReadValue::Kind::real);
    }
    bool string(std::string& v) { return value(std::move(v)); }
    // A note's own text stays where it stands in the text being read, which outlives the note's
    // gathering.
    bool string_in_text(std::string_view v) {
        if (!gathering()) return value(std::string(v));
        flat_value_->text = v;
        return flat(ReadValue::Kind::text);
    }
    bool binary(ScoreJson::binary_t&) { return false; }
    bool start_object(std::size_t) {
        if (flat_notes_ && notes_list_ && stack_.size() == 2 && stack_.back() == notes_list_) {
            flat_count_ = 0;
            flat_known_ = 0;
            flat_next_ = 0;
            flat_unknown_ = 0;
            stack_.push_back(nullptr);  // the note being gathered
            return true;
        }
        nest();
        stack_.push_back(place(ScoreJson(ScoreJson::value_t::object)));
        return true;
    }
    bool key(std::string& k) {
        if (stack_.size() == 1) top_key_notes_ = k == "notes";
        slot_ = &(*stack_.back())[k];
        return true;
    }
    // A key that stays where it is in the text while the reading lasts (the fast reader's).
    bool key_in_text(std::string_view k) {
        if (stack_.back() == nullptr) return flat_key(k);
        if (stack_.size() == 1) top_key_notes_ = k == "notes";
        slot_ = &(*stack_.back())[std::string(k)];
        return true;
    }
    bool end_object() {
        const bool flat = stack_.back() == nullptr;
        stack_.pop_back();
        if (flat) {
            const FlatObject record(flat_.data(), flat_count_);
            if ((flat_known_ & (std::uint32_t{1} << END_TICK_INDEX)) == 0 || !safe_number(flat_[flat_end_].value)) {
                default_end.push_back(notes.size());
            }
            note_into(notes.emplace_back(), record, 0);
            // An unknown key given twice took one place among the note's unknown keys.
            if (notes.back().extra.size() != flat_unknown_) usable = false;
            return true;
        }
        if (notes_list_ && stack_.size() == 2 && stack_.back() == notes_list_) {
            ScoreJson& record = notes_list_->back();
            const auto end = record.find("end_tick");
            if (end == record.end() || !safe_number(*end)) default_end.push_back(notes.size());
            notes.push_back(note_from(record, 0));
            notes_list_->get_ref<ScoreJson::array_t&>().pop_back();
        }
        return true;
    }
    bool start_array(std::size_t) {
        const bool notes_here = stack_.size() == 1 && top_key_notes_ && root.is_object();
        if (notes_list_ && stack_.size() == 2 && stack_.back() == notes_list_) usable = false;
        nest();
        ScoreJson* list = place(ScoreJson(ScoreJson::value_t::array));
        if (notes_here) {
            if (notes_list_) usable = false;  // "notes" given twice: the plain reading decides
            notes_list_ = list;
        }
        stack_.push_back(list);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool gathering() const { return !stack_.empty() && stack_.back() == nullptr; }
    bool flat(ReadValue::Kind kind) {
        flat_value_->kind = kind;
        return true;
    }
    // A nested value of the note being gathered is built as JSON in its member.
    void nest() {
        if (!gathering()) return;
        flat_value_->kind = ReadValue::Kind::nested;
        slot_ = &flat_value_->nested;
    }

    template <typename V>
    bool value(V&& v) {
        if (notes_list_ && stack_.size() == 2 && stack_.back() == notes_list_) usable = false;
        place(ScoreJson(std::forward<V>(v)));
        return true;
    }
    ScoreJson* place(ScoreJson&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        if (stack_.back() != nullptr && stack_.back()->is_array()) {
            stack_.back()->get_ref<ScoreJson::array_t&>().push_back(std::move(v));
            return &stack_.back()->back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool flat_key(std::string_view k) {
        // Keys mostly come in the order a save writes them.
        int index = flat_next_ < std::size(NOTE_KEYS) && NOTE_KEYS[flat_next_] == k
                        ? static_cast<int>(flat_next_)
                        : RecordKeys<std::size(NOTE_KEYS)>::index_of(k, NOTE_KEYS);
        if (index >= 0) flat_next_ = static_cast<std::size_t>(index) + 1;
        if (index >= 0) {
            const std::uint32_t bit = std::uint32_t{1} << index;
            if (flat_known_ & bit) return false;
            flat_known_ |= bit;
        } else {
            ++flat_unknown_;
        }
        if (flat_count_ == flat_.size()) flat_.emplace_back();
        FlatMember& member = flat_[flat_count_++];
        member.key = k;
        member.index = index;
        flat_value_ = &member.value;  // the value read next replaces what it held
        if (index == END_TICK_INDEX) flat_end_ = flat_count_ - 1;
        return true;
    }

    static constexpr int END_TICK_INDEX = 14;
    static_assert(NOTE_KEYS[END_TICK_INDEX] == "end_tick");
    static_assert(std::size(NOTE_KEYS) <= 32);

    std::vector<ScoreJson*> stack_;  // null: the note being gathered
    ScoreJson* slot_ = nullptr;
    ScoreJson* notes_list_ = nullptr;
    bool top_key_notes_ = false;
    bool flat_notes_ = false;
    std::vector<FlatMember> flat_;  // kept from note to note, so nested values keep their room
    ReadValue* flat_value_ = nullptr;
    std::size_t flat_count_ = 0;
    std::uint32_t flat_known_ = 0;
    std::size_t flat_end_ = 0;
    std::size_t flat_next_ = 0;
    std::size_t flat_unknown_ = 0;  // unknown keys of the note being gathered, repeats counted
};

// ---- saved scores read straight -------------------------------------------------------------

// A score file as a save writes it has its notes at a known place and every note in one form:
// each key in the order a save writes it (the measure fields may be missing), each value of the
// type a save gives it, texts free of control bytes. Such notes are read straight into their
// records; the rest of the document, the notes left out, goes through the general reading. A
// document of any other form is read the general way from the start.
class SavedNotesReader {
public:
    SavedNotesReader(const char* text, std::size_t size) : p_(text), end_(text + size) {}

    // Up to and past the "[" of the document's "notes"; false when the document does not start
    // as a save writes it (its first keys with plain values, then "notes").
    bool find_notes() {
        if (!blank_then('{')) return false;
        for (;;) {
            std::string_view key;
            if (!blank_then('"') || !plain_key(&key) || !blank_then(':')) return false;
            if (key == "notes") return blank_then('[');
            skip_blanks();
            if (p_ == end_ || *p_ == '{' || *p_ == '[') return false;
            if (*p_ == '"') {
                if (!skip_string()) return false;
            } else {
                // A number or a literal: it ends where the value ends.
                while (p_ < end_ && *p_ != ',' && *p_ != '}' && !json_blank(*p_)) ++p_;
            }
            if (!blank_then(',')) return false;
        }
    }
    // The notes of the list, up to its "]" (which stays unread); false as soon as a note is not
    // as a save writes it.
    bool read_notes(std::vector<ScoreNote>& notes) {
        skip_blanks();
        if (p_ < end_ && *p_ == ']') return true;
        for (;;) {
            if (!blank_then('{') || !read_note(notes)) return false;
            skip_blanks();
            if (p_ < end_ && *p_ == ']') return true;
            if (!take(',')) return false;
        }
    }
    const char* at() const { return p_; }

private:
    static bool json_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    // The reading position is kept in a local while bytes are looked at: a member would be read
    // again after every byte (a char may be anything, the position too).
    void skip_blanks() {
        const char* p = p_;
        while (p < end_ && json_blank(*p)) ++p;
        p_ = p;
    }
    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool blank_then(char c) {
        skip_blanks();
        return take(c);
    }
    // After its opening quote: a key of plain characters, up to and past its closing quote.
    bool plain_key(std::string_view* key) {
        const char* start = p_;
        while (p_ < end_ && *p_ != '"') {
            if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
            ++p_;
        }
        if (p_ == end_) return false;
        *key = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }
    // After its opening quote, a string value passed over (the general reading checks it).
    bool skip_string() {
        ++p_;
        while (p_ < end_ && *p_ != '"') p_ += *p_ == '\\' ? 2 : 1;
        if (p_ >= end_) return false;
        ++p_;
        return true;
    }
    // `"name":` with the blanks around it (the name's length is known, so it is compared inline).
    template <std::size_t N>
    bool key(const char (&name)[N]) {
        skip_blanks();
        if (!key_here(p_, name)) return false;
        p_ += N + 1;
        return blank_then(':');
    }
    template <std::size_t N>
    bool key_follows(const char (&name)[N]) const {
        const char* at = p_;
        while (at < end_ && json_blank(*at)) ++at;
        return key_here(at, name);
    }
    template <std::size_t N>
    bool key_here(const char* at, const char (&name)[N]) const {
        return static_cast<std::size_t>(end_ - at) >= N + 1 && at[0] == '"' && same_bytes(at + 1, name, N - 1) &&
               at[N] == '"';
    }
    bool comma() { return blank_then(','); }

    // A whole number of at most eighteen digits, as JSON writes one (no overflow), as it stands.
    bool raw_whole(std::int64_t* out) {
        skip_blanks();
        const char* q = p_;
        const char* const end = end_;
        const bool minus = q < end && *q == '-';
        if (minus) ++q;
        const char* digits = q;
        std::uint64_t v = 0;  // unsigned: a longer number wraps (and is refused) instead of overflowing
        for (; q < end; ++q) {
            const unsigned d = static_cast<unsigned char>(*q) - static_cast<unsigned>('0');
            if (d > 9) break;
            v = v * 10 + d;
        }
        const std::size_t count = static_cast<std::size_t>(q - digits);
        if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
        if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return false;
        p_ = q;
        const auto value = static_cast<std::int64_t>(v);
        *out = minus ? -value : value;
        return true;
    }
    // The same held within +-2^53, as reading holds every whole number of a record.
    bool whole(std::int64_t* out) {
        if (!raw_whole(out)) return false;
        *out = std::clamp(*out, -SAFE_INT_LIMIT, SAFE_INT_LIMIT);
        return true;
    }
    // A number: whole (as above) or real, read as the general reading converts it.
    bool number(double* out, bool* is_whole) {
        skip_blanks();
        const char* q = p_;
        // JSON's form of a number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
        const bool minus = q < end_ && *q == '-';
        if (minus) ++q;
        const char* int_start = q;
        std::int64_t digits = 0;
        int count = 0;
        while (q < end_ && *q >= '0' && *q <= '9') {
            if (++count <= 18) digits = digits * 10 + (*q - '0');
            ++q;
        }
        if (count == 0 || (count > 1 && *int_start == '0')) return false;
        int decimals = 0;
        bool fraction = false;
        if (q < end_ && *q == '.') {
            fraction = true;
            const char* first = ++q;
            while (q < end_ && *q >= '0' && *q <= '9') {
                if (++count <= 18) digits = digits * 10 + (*q - '0');
                ++q;
            }
            decimals = static_cast<int>(q - first);
            if (decimals == 0) return false;
        }
        bool exponent = false;
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            exponent = true;
            ++q;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            const char* first = q;
            while (q < end_ && *q >= '0' && *q <= '9') ++q;
            if (q == first) return false;
        }
        if (!fraction && !exponent) {
            // A whole number (more than eighteen digits are left to the general reading).
            if (count > 18) return false;
            *out = static_cast<double>(minus ? -digits : digits);
            *is_whole = true;
        } else if (!exponent && count <= 15) {
            // At most fifteen digits and no exponent, such as a save writes for a beat or an
            // alteration: the digits and the power of ten are exact doubles, so one division gives
            // the correctly rounded value, the very one from_chars gives.
            static constexpr double TENS[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                                              1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
            const double value = static_cast<double>(digits) / TENS[decimals];
            *out = minus ? -value : value;
            *is_whole = false;
        } else {
            double d = 0.0;
            const auto read = std::from_chars(p_, q, d);
            if (read.ec != std::errc() || read.ptr != q || !std::isfinite(d)) return false;
            *out = d;
            *is_whole = false;
        }
        p_ = q;
        return true;
    }
    bool boolean(bool* out) {
        skip_blanks();
        if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
            p_ += 4;
            *out = true;
            return true;
        }
        if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
            p_ += 5;
            *out = false;
            return true;
        }
        return false;
    }
    bool null() {
        skip_blanks();
        if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
        p_ += 4;
        return true;
    }
    // A string, its escapes decoded as the general reading decodes them (a surrogate pair makes one
    // character; a lone surrogate or an escaped NUL is left to the general reading), its bytes
    // well-formed UTF-8. A text without escapes is seen where it stands.
    bool text(std::string_view* out, std::string& decoded) {
        if (!blank_then('"')) return false;
        const char* start = p_;
        const char* p = p_;
        const char* const end = end_;
        // Eight bytes at a time while none of them ends the text or needs a closer look (a quote,
        // a backslash, a control byte or one of 0x80 or above): the lowest lane any test marks is
        // the first such byte (each test is exact for the lowest lane it marks).
        constexpr std::uint64_t ONES = 0x0101010101010101ULL;
        constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, p, 8);
            const std::uint64_t quote = w ^ (ONES * '"');
            const std::uint64_t slash = w ^ (ONES * '\\');
            const std::uint64_t marks = (((quote - ONES) & ~quote) | ((slash - ONES) & ~slash) |
                                         ((w - ONES * 0x20) & ~w) | w) & HIGHS;
            if (marks == 0) {
                p += 8;
                continue;
            }
            p += std::countr_zero(marks) / 8;
            break;
        }
        for (;;) {
            if (p == end) return false;
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"') {
                *out = std::string_view(start, static_cast<std::size_t>(p - start));
                p_ = p + 1;
                return true;
            }
            if (c == '\\') break;
            if (c < 0x20) return false;
            if (c < 0x80) {
                ++p;
                continue;
            }
            const std::size_t length = utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
            if (length == 0) return false;
            p += length;
        }
        p_ = p;
        decoded.assign(start, static_cast<std::size_t>(p_ - start));
        for (;;) {
            if (p_ == end_) return false;
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                *out = decoded;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                const std::size_t length = c < 0x80 ? 1 : utf8_length_here();
                if (length == 0) return false;
                decoded.append(p_, length);
                p_ += length;
                continue;
            }
            if (end_ - p_ < 2) return false;
            const char e = p_[1];
            p_ += 2;
            switch (e) {
            case '"': decoded += '"'; continue;
            case '\\': decoded += '\\'; continue;
            case '/': decoded += '/'; continue;
            case 'b': decoded += '\b'; continue;
            case 'f': decoded += '\f'; continue;
            case 'n': decoded += '\n'; continue;
            case 'r': decoded += '\r'; continue;
            case 't': decoded += '\t'; continue;
            case 'u': break;
            default: return false;
            }
            unsigned code = 0;
            if (!hex4(&code) || code == 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
            if (code >= 0xD800 && code <= 0xDBFF) {
                unsigned low = 0;
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                p_ += 2;
                if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
                code = (((code - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
            }
            append_utf8(decoded, code);
        }
    }
    // The well-formed UTF-8 sequence that starts here, 0 when there is none.
    std::size_t utf8_length_here() const {
        return utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
    }
    bool hex4(unsigned* out) {
        if (end_ - p_ < 4) return false;
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = p_[i];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        p_ += 4;
        *out = v;
        return true;
    }
    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool optional_whole(std::optional<std::int64_t>* out) {
        skip_blanks();
        if (p_ < end_ && *p_ == 'n') {
            if (!null()) return false;
            out->reset();
            return true;
        }
        std::int64_t v = 0;
        if (!whole(&v)) return false;
        *out = v;
        return true;
    }
    // A text or null, as an optional view (a text with escapes is decoded into `decoded`).
    bool optional_view(std::optional<std::string_view>* out, std::string& decoded) {
        skip_blanks();
        if (p_ < end_ && *p_ == 'n') {
            if (!null()) return false;
            out->reset();
            return true;
        }
        std::string_view t;
        if (!text(&t, decoded)) return false;
        *out = t;
        return true;
    }
    // The beams as number and type (a type with escapes is decoded into a room of its own).
    bool beam_views() {
        beams_.clear();
        if (!blank_then('[')) return false;
        skip_blanks();
        if (take(']')) return true;
        for (;;) {
            std::int64_t number = 0;
            std::string_view type;
            if (beam_rooms_.size() <= beams_.size()) beam_rooms_.emplace_back();
            if (!blank_then('{') || !key("number") || !whole(&number) || !comma() || !key("type") ||
                !text(&type, beam_rooms_[beams_.size()])) {
                return false;
            }
            if (!blank_then('}')) return false;
            beams_.push_back({static_cast<int>(std::clamp<std::int64_t>(number, 1, 1 << 30)), type});
            skip_blanks();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    // A note as read, its texts where they stand (or decoded into the reader's rooms, one per
    // field): its record is then built once, in its place.
    struct SavedNote {
        std::int64_t note_id = 0;
        std::string_view part_id;
        std::string_view part_name;
        std::int64_t staff = 1;
        std::string_view voice;
        std::optional<std::string_view> measure;
        std::optional<std::int64_t> measure_index;
        std::optional<std::int64_t> measure_start_tick;
        std::optional<double> beat;
        std::string_view step;
        double alter = 0.0;
        bool alter_whole = false;
        std::int64_t octave = 4;
        int note = 60;
        std::int64_t start_tick = 0;
        std::int64_t end_tick = 0;
        int velocity = DEFAULT_SCORE_VELOCITY;
        bool tie_start = false;
        bool tie_stop = false;
        std::optional<std::string_view> notated_type;
        std::int64_t dot_count = 0;
        std::optional<std::string_view> accidental;
        std::optional<std::string_view> stem;
        std::optional<std::int64_t> tuplet_actual;
        std::optional<std::int64_t> tuplet_normal;
    };
    struct SavedBeam {
        int number;
        std::string_view type;
    };
    // The record of a note read: converts to it, so that it is made where the list keeps it.
    struct SavedRecord {
        const SavedNote& n;
        const std::vector<SavedBeam>& beams;
        static std::optional<std::string> owned(const std::optional<std::string_view>& text) {
            if (!text) return std::nullopt;
            return std::string(*text);
        }
        operator ScoreNote() const {
            std::vector<ScoreBeam> records;
            records.reserve(beams.size());
            for (const SavedBeam& beam : beams) {
                ScoreBeam& b = records.emplace_back();
                b.number = beam.number;
                b.type.assign(beam.type);
            }
            return ScoreNote{.note_id = n.note_id,
                             .part_id = std::string(n.part_id),
                             .part_name = std::string(n.part_name),
                             .staff = n.staff,
                             .voice = n.voice.empty() ? std::string("1") : std::string(n.voice),
                             .measure = owned(n.measure),
                             .measure_index = n.measure_index,
                             .measure_start_tick = n.measure_start_tick,
                             .beat = n.beat,
                             .step = std::string(n.step),
                             .alter = n.alter,
                             .alter_whole = n.alter_whole,
                             .octave = n.octave,
                             .note = n.note,
                             .start_tick = n.start_tick,
                             .end_tick = n.end_tick,
                             .velocity = n.velocity,
                             .tie_start = n.tie_start,
                             .tie_stop = n.tie_stop,
                             .notated_type = owned(n.notated_type),
                             .dot_count = n.dot_count,
                             .accidental = owned(n.accidental),
                             .stem = owned(n.stem),
                             .beams = std::move(records),
                             .tuplet_actual = n.tuplet_actual,
                             .tuplet_normal = n.tuplet_normal,
                             .extra = {},
                             .key_order = {}};
        }
    };

    // After the note's "{", up to and past its "}". Each field takes what reading the note the
    // general way makes of the value (see note_into).
    bool read_note(std::vector<ScoreNote>& notes) {
        SavedNote n;
        std::string_view t;
        std::int64_t v = 0;
        if (!key("note_id") || !whole(&n.note_id)) return false;
        if (!field("part_id") || !text(&n.part_id, rooms_[0])) return false;
        if (!field("part_name") || !text(&n.part_name, rooms_[1])) return false;
        if (!field("staff") || !whole(&n.staff)) return false;
        if (!field("voice") || !text(&n.voice, rooms_[2])) return false;
        // The measure fields are written only when the note has them.
        if (next_is("measure")) {
            if (!field("measure") || !text(&t, rooms_[3])) return false;
            n.measure = t;
        }
        if (next_is("measure_index")) {
            if (!field("measure_index") || !whole(&v)) return false;
            n.measure_index = v;
        }
        if (next_is("measure_start_tick")) {
            if (!field("measure_start_tick") || !whole(&v)) return false;
            n.measure_start_tick = v;
        }
        double real = 0.0;
        bool is_whole = false;
        if (next_is("beat")) {
            if (!field("beat") || !number(&real, &is_whole)) return false;
            n.beat = real;
        }
        if (!field("step") || !text(&n.step, rooms_[4])) return false;
        if (!field("alter") || !number(&n.alter, &n.alter_whole)) return false;
        if (!field("octave") || !whole(&n.octave)) return false;
        if (!field("note") || !whole(&v)) return false;
        n.note = static_cast<int>(std::clamp<std::int64_t>(v, 0, 127));
        if (!field("start_tick") || !whole(&n.start_tick)) return false;
        if (!field("end_tick") || !whole(&n.end_tick)) return false;
        if (!field("velocity") || !whole(&v)) return false;
        n.velocity = static_cast<int>(std::clamp<std::int64_t>(v, 1, 127));
        if (!field("tie_start") || !boolean(&n.tie_start)) return false;
        if (!field("tie_stop") || !boolean(&n.tie_stop)) return false;
        if (!field("notated_type") || !optional_view(&n.notated_type, rooms_[5])) return false;
        if (!field("dot_count") || !whole(&n.dot_count)) return false;
        if (!field("accidental") || !optional_view(&n.accidental, rooms_[6])) return false;
        if (!field("stem") || !optional_view(&n.stem, rooms_[7])) return false;
        if (!field("beams") || !beam_views()) return false;
        if (!field("tuplet_actual") || !optional_whole(&n.tuplet_actual)) return false;
        if (!field("tuplet_normal") || !optional_whole(&n.tuplet_normal)) return false;
        if (!blank_then('}')) return false;
        notes.emplace_back(SavedRecord{n, beams_});
        return true;
    }

    // The comma that ends a note's value, then the next key: on a line of its own, indented six
    // spaces, as a save writes it (compared at once), or with any other blanks.
    template <std::size_t N>
    bool field(const char (&name)[N]) {
        if (saved_line(name)) {
            p_ += LINE_HEAD_SIZE + N + 2;
            return true;
        }
        return comma() && key(name);
    }
    template <std::size_t N>
    bool next_is(const char (&name)[N]) const {
        if (saved_line(name)) return true;
        const char* at = p_;
        while (at < end_ && json_blank(*at)) ++at;
        if (at == end_ || *at != ',') return false;
        ++at;
        while (at < end_ && json_blank(*at)) ++at;
        return key_here(at, name);
    }
    static constexpr char LINE_HEAD[] = ",\n      \"";
    static constexpr std::size_t LINE_HEAD_SIZE = sizeof LINE_HEAD - 1;
    // `,\n      "name": ` here.
    template <std::size_t N>
    bool saved_line(const char (&name)[N]) const {
        return static_cast<std::size_t>(end_ - p_) >= LINE_HEAD_SIZE + N + 2 &&
               same_bytes(p_, LINE_HEAD, LINE_HEAD_SIZE) && same_bytes(p_ + LINE_HEAD_SIZE, name, N - 1) &&
               same_bytes(p_ + LINE_HEAD_SIZE + N - 1, "\": ", 3);
    }
    // `size` bytes at `a` equal to those at `b` (both readable), eight at a time: the sizes here
    // are known where it is used, so it becomes a few loads and comparisons.
    [[gnu::always_inline]] static bool same_bytes(const char* a, const char* b, std::size_t size) {
        for (; size >= 8; size -= 8, a += 8, b += 8) {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            std::memcpy(&x, a, 8);
            std::memcpy(&y, b, 8);
            if (x != y) return false;
        }
        for (; size > 0; --size) {
            if (*a++ != *b++) return false;
        }
        return true;
    }

    const char* p_;
    const char* end_;
    std::string rooms_[8];  // a note's texts with escapes, decoded: one room per text field
    std::vector<SavedBeam> beams_;  // the beams of the note being read
    std::vector<std::string> beam_rooms_;  // their types with escapes, decoded
};

// The document read with its notes straight when it is a saved score (see SavedNotesReader), or
// nothing when it is not, or when its other parts are not read by the general reading (which
// then reads the whole document as before).
template <typename Finish>
std::optional<ArvolinScore> read_saved_score(const char* text, std::size_t size, Finish finished) {
    SavedNotesReader reader(text, size);
    if (!reader.find_notes()) return std::nullopt;
    const char* list = reader.at();  // just past the "["
    std::vector<ScoreNote> notes;
    notes.reserve(size / 640);  // about the size of a note in a saved score
    prepare_large_fill(notes.data(), notes.capacity() * sizeof(ScoreNote));
    if (!reader.read_notes(notes)) return std::nullopt;
    // The rest of the document, with an empty list of notes.
    std::string rest;
    rest.reserve(static_cast<std::size_t>(list - text) + static_cast<std::size_t>(text + size - reader.at()) + 1);
    rest.append(text, list);
    rest.append(reader.at(), text + size);
    const std::size_t rest_size = rest.size();
    rest.push_back('\0');
    ScoreSax sax(true);
    if (!fast_json_sax_parse_in_place(rest.data(), rest_size, sax, JSON_NESTING_LIMIT) || !sax.usable ||
        !sax.root.is_object() || !sax.notes.empty()) {
        return std::nullopt;
    }
    ArvolinScore score = finished(sax);
    score.notes = std::move(notes);
    return score;
}

ArvolinScore score_from_document(const ScoreJson& document, const std::filesystem::path& filename) {
    if (!is_arvolin_score_json(document)) throw ScoreError("Not an Arvolin score file: " + filename.string());
    return score_from_json(document);
}

}  // namespace

ArvolinScore load_arvolin_score(const std::filesystem::path& filename) { return load_arvolin_score(filename, {}); }

ArvolinScore load_arvolin_score(const std::filesystem::path& filename,
                                const std::function<void(std::string_view)>& read_text) {
    auto finished = [&](ScoreSax& sax) {
        ArvolinScore score = score_from_document(sax.root, filename);
        const int tpb = score_ticks_per_beat(score);
        for (std::size_t i : sax.default_end) {
            ScoreNote& n = sax.notes[i];
            n.end_tick = std::max<std::int64_t>(0, n.start_tick) + tpb;
        }
        score.notes = std::move(sax.notes);
        return score;
    };
    std::string why;
    bool parsed = false;
    {
        LargeText large;
        const FileReadStatus read = read_regular_file_text(filename, &large, &why, MAX_SCORE_FILE_SIZE);
        if (read == FileReadStatus::too_large) throw ScoreError("Score file is too large: " + filename.string());
        if (read != FileReadStatus::ok) throw ScoreError("Cannot read score file " + filename.string() + ": " + why);
        if (read_text) read_text(std::string_view(large.data(), large.size()));
        if (std::optional<ArvolinScore> saved = read_saved_score(large.data(), large.size(), finished)) {
            return std::move(*saved);
        }

        // The text is parsed once: notes become records while it is read. The fast reader gives the
        // same events as nlohmann's; a file it refuses (or one that is no list of notes) is read again
        // and parsed by nlohmann, which decides and reports as before.
        ScoreSax sax(true);
        sax.notes.reserve(large.size() / 640);  // about the size of a note in a saved score
        prepare_large_fill(sax.notes.data(), sax.notes.capacity() * sizeof(ScoreNote));
        const std::size_t size = large.size();
        large.push_back('\0');
        if (fast_json_sax_parse_in_place(large.data(), size, sax, JSON_NESTING_LIMIT)) {
            if (sax.usable && sax.root.is_object()) return finished(sax);
            parsed = true;
        }
    }
    std::string text;
    const FileReadStatus again = read_regular_file_text(filename, &text, &why, MAX_SCORE_FILE_SIZE);
    if (again == FileReadStatus::too_large) throw ScoreError("Score file is too large: " + filename.string());
    if (again != FileReadStatus::ok) throw ScoreError("Cannot read score file " + filename.string() + ": " + why);
    if (!parsed) {
        if (json_nesting_depth(text) > JSON_NESTING_LIMIT) {
            throw ScoreError("Cannot read score file " + filename.string() + ": " +
                             json_read_error_text(JsonReadError::too_deep));
        }
        ScoreSax sax;
        if (ScoreJson::sax_parse(text, &sax) && sax.usable && sax.root.is_object()) return finished(sax);
    }
    JsonReadError error = JsonReadError::none;
    std::optional<ScoreJson> document = parse_json_document(text, &error);
    if (!document) throw ScoreError("Cannot read score file " + filename.string() + ": " + json_read_error_text(error));
    return score_from_document(*document, filename);
}

void save_arvolin_score(const ArvolinScore& score, const std::filesystem::path& filename) {
    // A score lives in a project folder: a symbolic link at its name is replaced, never written through.
    AtomicFileWriter file(filename, {.create_folder = true, .plain_temporary_name = false, .follow_symlink = false});
    write_score_json_text(score, [&file](std::string_view piece) { file.write(piece); });
    file.commit();
}

namespace {

// No byte at or above DEL, looked at eight at a time: a byte of 0x7F becomes 0x80 when one is
// added, one of 0x80 or above has that bit already (a carry out of 0xFF only follows such a byte).
[[gnu::always_inline]] inline bool plain_ascii(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        if ((word | (word + 0x0101010101010101ULL)) & 0x8080808080808080ULL) return false;
    }
    for (; n > 0; --n, ++p) {
        if (static_cast<unsigned char>(*p) >= 0x7F) return false;
    }
    return true;
}

// An unknown value that JSON holds as it is: plain keys, plain values (an unknown value is copied
// as it was read; one the code put there may need the form a save gives it).
bool plain_extra(const ScoreJson& extra) {
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        const bool clean = plain_ascii(it.key()) && (it->is_primitive() || it->empty()) &&
                           !(it->is_number_float() && !std::isfinite(it->get<double>())) &&
                           !(it->is_string() && !plain_ascii(it->get_ref<const std::string&>()));
        if (!clean) return false;
    }
    return true;
}

// What writing a record as JSON and reading it back does to the values it holds: whole numbers
// held within +-2^53, texts made valid UTF-8 as the writer makes them (paths come back as they
// are), non-finite reals as the
// reader takes a null, and the clamps and defaults of reading. With `fix`, done in place; without,
// only asked: `changes` tells whether it would change anything.
template <bool fix>
class AsWritten {
public:
    template <typename T>
    using Ref = std::conditional_t<fix, T&, const T&>;

    bool changes = false;

    void score(Ref<ArvolinScore> s) {
        but_notes(s);
        for (auto& n : s.notes) note(n);
    }
    // Everything but the notes, which the preparation takes one by one.
    void but_notes(Ref<ArvolinScore> s) {
        text(s.format);
        whole(s.version);
        whole(s.ticks_per_beat);
        for (auto& p : s.tracks) {
            text(p.part_id);
            text(p.part_name);
            whole(p.staff);
            extra(p.extra);
        }
        for (auto& t : s.tempo_events) {
            if (!std::isfinite(t.bpm)) set(t.bpm, 120.0);
            if (t.printed_bpm && !std::isfinite(*t.printed_bpm)) set(t.printed_bpm, std::nullopt);
            text(t.beat_unit);
            whole(t.beat_unit_dots);
            text(t.source);
            whole(t.tick);
            text(t.measure);
            extra(t.extra);
        }
        for (auto& t : s.time_signatures) {
            whole(t.tick);
            whole(t.numerator);
            whole(t.denominator);
            extra(t.extra);
        }
        for (auto& k : s.key_signatures) {
            whole(k.tick);
            whole(k.fifths);
            text(k.mode);
            text(k.key);
            extra(k.extra);
        }
        for (auto& m : s.measures) {
            whole(m.index);
            text(m.number);
            whole(m.start_tick);
            whole(m.end_tick);
            whole(m.numerator);
            whole(m.denominator);
            extra(m.extra);
        }
        extra(s.extra);
    }
    void note(Ref<ScoreNote> n) {
        whole(n.note_id);
        text(n.part_id);
        text(n.part_name);
        whole(n.staff);
        text(n.voice);
        if (n.voice.empty()) set(n.voice, std::string("1"));
        text(n.measure);
        whole(n.measure_index);
        whole(n.measure_start_tick);
        if (n.beat && !std::isfinite(*n.beat)) set(n.beat, std::nullopt);
        text(n.step);
        if (n.alter_whole) {
            const double written = static_cast<double>(safe_int(n.alter));
            if (std::bit_cast<std::uint64_t>(written) != std::bit_cast<std::uint64_t>(n.alter)) set(n.alter, written);
        } else if (!std::isfinite(n.alter)) {
            set(n.alter, 0.0);
        }
        whole(n.octave);
        within(n.note, 0, 127);
        whole(n.start_tick);
        whole(n.end_tick);
        within(n.velocity, 1, 127);
        text(n.notated_type);
        whole(n.dot_count);
        text(n.accidental);
        text(n.stem);
        for (auto& b : n.beams) {
            within(b.number, 1, 1 << 30);
            text(b.type);
            extra(b.extra);
        }
        whole(n.tuplet_actual);
        whole(n.tuplet_normal);
        extra(n.extra);
    }

private:
    template <typename Target, typename V>
    void set(Target& value, V&& written) {
        if constexpr (fix) {
            value = std::forward<V>(written);
        } else {
            changes = true;
        }
    }
    void whole(Ref<std::int64_t> v) {
        if (v < -SAFE_INT_LIMIT || v > SAFE_INT_LIMIT) set(v, std::clamp(v, -SAFE_INT_LIMIT, SAFE_INT_LIMIT));
    }
    void whole(Ref<std::optional<std::int64_t>> v) {
        if (v) whole(*v);
    }
    void within(Ref<int> v, int low, int high) {
        if (v < low || v > high) set(v, std::clamp(v, low, high));
    }
    // Texts that are not well-formed UTF-8 go through the JSON library's own writing and
    // reading, so a byte it would replace is replaced here the same way. Well-formed ones come
    // back as they went.
    [[gnu::always_inline]] void text(Ref<std::string> t) {
        if (!plain_ascii(t)) other_text(t);
    }
    [[gnu::noinline]] void other_text(Ref<std::string> t) {
        if (strict_utf8(t)) return;
        if constexpr (fix) {
            const std::string escaped = ScoreJson(t).dump(-1, ' ', true, ScoreJson::error_handler_t::replace);
            t = ScoreJson::parse(escaped).template get<std::string>();
        } else {
            changes = true;
        }
    }
    void text(Ref<std::optional<std::string>> t) {
        if (t) text(*t);
    }
    void extra(Ref<ScoreJson> e) {
        if (e.is_null() || plain_extra(e)) return;  // null: nothing was added
        set(e, ScoreJson::parse(e.dump(-1, ' ', true, ScoreJson::error_handler_t::replace)));
    }
};

}  // namespace

ArvolinScore json_safe_score(const ArvolinScore& score) {
    ArvolinScore copy = score;
    AsWritten<true>().score(copy);
    return copy;
}

bool is_json_safe(const ArvolinScore& score) {
    AsWritten<false> look;
    look.score(score);
    return !look.changes;
}

const ArvolinScore& json_safe_form(const ArvolinScore& score, std::optional<ArvolinScore>& held) {
    return is_json_safe(score) ? score : held.emplace(json_safe_score(score));
}

// ---- preparation ---------------------------------------------------------------------------

ArvolinScore review_prepare_score(const ScoreJson& document) {
    if (document.is_null()) return review_prepare_score(ArvolinScore{});
    return review_prepare_score(score_from_json(document));
}

ArvolinScore review_prepare_score(const ArvolinScore& score) { return review_prepare_score(ArvolinScore(score)); }

void review_prepare_note(ScoreNote& n) {
    n.start_tick = std::max<std::int64_t>(0, n.start_tick);
    n.end_tick = std::max(n.start_tick + 1, n.end_tick);
    n.note = std::clamp(n.note, 0, 127);
    n.velocity = std::clamp(n.velocity, 1, 127);
    n.staff = std::max<std::int64_t>(1, n.staff);
    if (n.voice.empty()) n.voice = "1";
    review_prepare_note_spelling(n);
}

void review_prepare_note_spelling(ScoreNote& n) { review_spell_note(n); }

namespace {

// The note ids handed out so far: those up to a bound (where the ids of a score lie) as flags,
// any beyond it in a set.
class TakenIds {
public:
    explicit TakenIds(std::size_t notes) : low_(notes * 2 + 64, false) {}
    bool contains(std::int64_t id) const {
        if (id > 0 && static_cast<std::uint64_t>(id) < low_.size()) return low_[static_cast<std::size_t>(id)];
        return high_.contains(id);
    }
    void insert(std::int64_t id) {
        if (id > 0 && static_cast<std::uint64_t>(id) < low_.size()) {
            low_[static_cast<std::size_t>(id)] = true;
        } else {
            high_.insert(id);
        }
    }

private:
    std::vector<bool> low_;
    std::unordered_set<std::int64_t> high_;
};

}  // namespace

ArvolinScore review_prepare_score(ArvolinScore&& score) {
    ArvolinScore out = std::move(score);
    AsWritten<true> written;
    written.but_notes(out);
    const int tpb = score_ticks_per_beat(out);

    // One pass over the notes: each is made as written, then given its id and prepared.
    TakenIds taken(out.notes.size());
    std::int64_t next_id = 1;
    std::int64_t last_end = -1;
    for (ScoreNote& n : out.notes) {
        written.note(n);
        std::int64_t id = n.note_id;
        if (id <= 0 || taken.contains(id)) {
            while (taken.contains(next_id)) ++next_id;
            id = next_id;
        }
        taken.insert(id);
        next_id = std::max(next_id, id + 1);
        n.note_id = id;
        review_prepare_note(n);
        last_end = std::max(last_end, n.end_tick);
    }

    if (out.measures.empty()) {
        const std::int64_t last = out.notes.empty() ? std::int64_t{4} * tpb : last_end;
        std::int64_t numerator = 4;
        std::int64_t denominator = 4;
        if (!out.time_signatures.empty()) {
            numerator = std::max<std::int64_t>(1, out.time_signatures.front().numerator);
            denominator = std::max<std::int64_t>(1, out.time_signatures.front().denominator);
        }
        const std::int64_t bar = std::max<std::int64_t>(
            1, round_half_even(static_cast<double>(tpb) * static_cast<double>(numerator) * 4.0 /
                               static_cast<double>(denominator)));
        const std::int64_t count = last / bar + 1;
        if (count > static_cast<std::int64_t>(MAX_SCORE_MEASURES)) {
            throw ScoreError("The score is too long: it would need more than " +
                             std::to_string(MAX_SCORE_MEASURES) + " measures.");
        }
        out.measures.reserve(static_cast<std::size_t>(count));
        std::int64_t index = 1;
        for (std::int64_t start = 0; start <= last; start += bar, ++index) {
            ScoreMeasure m;
            m.index = index;
            m.number = std::to_string(index);
            m.start_tick = start;
            m.end_tick = std::min(last + 1, start + bar);
            m.numerator = numerator;
            m.denominator = denominator;
            out.measures.push_back(std::move(m));
        }
    }
    return out;
}

const ScoreMeasure* review_measure_for_tick(const ArvolinScore& score, std::int64_t tick) {
    if (score.measures.empty()) return nullptr;
    tick = std::max<std::int64_t>(0, tick);
    auto it = std::upper_bound(score.measures.begin(), score.measures.end(), tick,
                               [](std::int64_t t, const ScoreMeasure& m) { return t < m.start_tick; });
    if (it == score.measures.begin()) return &score.measures.front();
    return &*(it - 1);
}

void review_refresh_note_measure_metadata(const ArvolinScore& score, ScoreNote& note) {
    const ScoreMeasure* m = review_measure_for_tick(score, note.start_tick);
    if (!m) return;
    const int tpb = score_ticks_per_beat(score);
    note.measure = m->number;
    note.measure_index = m->index;
    note.measure_start_tick = m->start_tick;
    note.beat = 1.0 + static_cast<double>(note.start_tick - m->start_tick) / static_cast<double>(tpb);
}

// ---- spelling --------------------------------------------------------------------------------

namespace {

int letter_index(char letter) {
    switch (letter) {
        case 'C': case 'c': return 0;
        case 'D': case 'd': return 1;
        case 'E': case 'e': return 2;
        case 'F': case 'f': return 3;
        case 'G': case 'g': return 4;
        case 'A': case 'a': return 5;
        case 'B': case 'b': return 6;
        default: return -1;
    }
}

constexpr int LETTER_SEMITONE[7] = {0, 2, 4, 5, 7, 9, 11};
constexpr const char* LETTERS[7] = {"C", "D", "E", "F", "G", "A", "B"};

}  // namespace

std::optional<int> review_spelling_key(std::string_view step, double alter, std::int64_t octave) {
    if (step.size() != 1) return std::nullopt;
    const int letter = letter_index(step[0]);
    // A whole alteration within two semitones (told without a call: it fits an int once in range).
    if (letter < 0 || !(alter >= -2.0 && alter <= 2.0) || static_cast<double>(static_cast<int>(alter)) != alter) {
        return std::nullopt;
    }
    if (octave < -10 || octave > 20) return std::nullopt;
    return static_cast<int>((octave + 1) * 12 + LETTER_SEMITONE[letter] + static_cast<int>(alter));
}

namespace {

SpellingOf note_spelling(const ScoreNote& note) {
    const std::optional<int> key = review_spelling_key(note.step, note.alter, note.octave);
    if (key && *key == note.note) {
        return {LETTERS[letter_index(note.step[0])], static_cast<int>(note.alter), static_cast<int>(note.octave)};
    }
    return spelling_from_midi(note.note);
}

void set_spelling(ScoreNote& note, std::string_view step, int alter, int octave) {
    if (note.step != step) note.step = step;
    note.alter = alter;
    note.alter_whole = true;
    note.octave = octave;
}

void set_spelling(ScoreNote& note, const PitchSpelling& spelling) {
    set_spelling(note, spelling.step, spelling.alter, spelling.octave);
}

}  // namespace

PitchSpelling review_note_spelling(const ScoreNote& note) {
    const SpellingOf s = note_spelling(note);
    return {s.step, s.alter, s.octave};
}

void review_spell_note(ScoreNote& note) {
    const SpellingOf s = note_spelling(note);
    set_spelling(note, s.step, s.alter, s.octave);
}

void review_spell_note_as(ScoreNote& note, const PitchSpelling& spelling, std::int64_t fifths) {
    const std::optional<int> key = review_spelling_key(spelling.step, spelling.alter, spelling.octave);
    if (key && *key == note.note) {
        set_spelling(note, {LETTERS[letter_index(spelling.step[0])], spelling.alter, spelling.octave});
    } else {
        set_spelling(note, review_pitch_spelling_for_key(note.note, fifths));
    }
}

PitchSpelling review_pitch_spelling_for_key(std::int64_t midi_note, std::int64_t fifths) {
    PitchSpelling sharp = review_pitch_metadata_from_midi(midi_note);
    if (fifths >= 0 || sharp.alter == 0) return sharp;
    // The flat of the next letter up; B sharp never arises, so the octave stays.
    const int letter = letter_index(sharp.step[0]);
    return {LETTERS[letter + 1], -1, sharp.octave};
}

std::int64_t review_key_fifths_at(const ArvolinScore& score, std::int64_t tick) {
    std::int64_t fifths = 0;
    std::int64_t best_tick = 0;
    bool found = false;
    for (const ScoreKeySignature& key : score.key_signatures) {
        if (key.tick > tick) continue;
        if (!found || key.tick >= best_tick) {
            fifths = key.fifths;
            best_tick = key.tick;
            found = true;
        }
    }
    return fifths;
}

std::string review_spelling_name(const PitchSpelling& spelling) {
    std::string name = spelling.step;
    if (spelling.alter == 2) name += "x";
    else if (spelling.alter > 0) name += std::string(static_cast<std::size_t>(spelling.alter), '#');
    else if (spelling.alter < 0) name += std::string(static_cast<std::size_t>(-spelling.alter), 'b');
    return name + std::to_string(spelling.octave);
}

std::optional<PitchSpelling> review_spelling_from_note_name(std::string_view text) {
    try {
        const NoteNameParts parts = review_note_name_parts(text);
        if (std::abs(parts.octave) > 20) return std::nullopt;
        return PitchSpelling{std::string(1, parts.letter), parts.accidental, static_cast<int>(parts.octave)};
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

}  // namespace arvolin
