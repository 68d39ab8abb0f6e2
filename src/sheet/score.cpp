#include "sheet/score.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "engine/atomic_file.h"
#include "engine/json_document.h"
#include "engine/midi_file.h"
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

std::optional<std::int64_t> optional_int(const ScoreJson& value) {
    double v = 0.0;
    if (!safe_number(value, &v)) return std::nullopt;
    return safe_int(v);
}

std::optional<double> optional_float(const ScoreJson& value) {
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

bool has(const ScoreJson& object, const char* key) { return object.is_object() && object.contains(key); }

template <std::size_t N>
ScoreJson unknown_keys(const ScoreJson& object, const char* const (&known)[N]) {
    ScoreJson extra = ScoreJson::object();
    if (!object.is_object()) return extra;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return it.key() == k; }) ==
            std::end(known)) {
            extra[it.key()] = it.value();
        }
    }
    return extra;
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

// The keys as read, kept only when a save would not write them in that order anyway.
template <typename Record, typename ToJson>
void remember_key_order(Record& record, const ScoreJson& object, ToJson to_json) {
    record.key_order.clear();
    if (!object.is_object()) return;
    const ScoreJson written = to_json(record);
    auto a = written.begin();
    auto b = object.begin();
    bool same = true;
    for (; a != written.end() && b != object.end(); ++a, ++b) {
        if (a.key() != b.key()) {
            same = false;
            break;
        }
    }
    if (same && b == object.end()) return;
    for (auto it = object.begin(); it != object.end(); ++it) record.key_order.push_back(it.key());
}

ScoreJson nullable(const std::optional<std::string>& v) { return v ? ScoreJson(*v) : ScoreJson(); }
ScoreJson nullable(const std::optional<std::int64_t>& v) { return v ? ScoreJson(*v) : ScoreJson(); }
ScoreJson nullable(const std::optional<double>& v) { return v ? ScoreJson(*v) : ScoreJson(); }

// ---- records -------------------------------------------------------------------------------

constexpr const char* BEAM_KEYS[] = {"number", "type"};

ScoreJson beam_json(const ScoreBeam& b) {
    ScoreJson out = ScoreJson::object();
    out["number"] = b.number;
    out["type"] = b.type;
    return finish_record(std::move(out), b.extra, b.key_order);
}

ScoreBeam beam_from(const ScoreJson& j) {
    ScoreBeam b;
    b.number = static_cast<int>(std::clamp<std::int64_t>(safe_int(member(j, "number"), 1), 1, 1 << 30));
    b.type = text_of(member(j, "type"), "");
    b.extra = unknown_keys(j, BEAM_KEYS);
    remember_key_order(b, j, beam_json);
    return b;
}

constexpr const char* NOTE_KEYS[] = {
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

ScoreNote note_from(const ScoreJson& j, int tpb) {
    ScoreNote n;
    n.note_id = safe_int(member(j, "note_id"), 0);
    n.part_id = text_of(member(j, "part_id"), "");  // notes without a part form their own
    n.part_name = text_of(member(j, "part_name"), n.part_id);
    n.staff = safe_int(member(j, "staff"), 1);
    n.voice = voice_text(member(j, "voice"));
    n.measure = optional_text(member(j, "measure"));
    n.measure_index = optional_int(member(j, "measure_index"));
    n.measure_start_tick = optional_int(member(j, "measure_start_tick"));
    n.beat = optional_float(member(j, "beat"));
    n.step = text_of(member(j, "step"), "C");
    const ScoreJson& alter = member(j, "alter");
    n.alter = safe_float(alter, 0.0);
    n.alter_whole = alter.is_number_integer();
    n.octave = safe_int(member(j, "octave"), 4);
    n.note = static_cast<int>(std::clamp<std::int64_t>(safe_int(member(j, "note"), 60), 0, 127));
    n.start_tick = safe_int(member(j, "start_tick"), 0);
    n.end_tick = safe_int(member(j, "end_tick"), std::max<std::int64_t>(0, n.start_tick) + tpb);
    n.velocity = static_cast<int>(
        std::clamp<std::int64_t>(safe_int(member(j, "velocity"), DEFAULT_SCORE_VELOCITY), 1, 127));
    n.tie_start = flag_of(member(j, "tie_start"));
    n.tie_stop = flag_of(member(j, "tie_stop"));
    n.notated_type = optional_text(member(j, "notated_type"));
    n.dot_count = safe_int(member(j, "dot_count"), 0);
    n.accidental = optional_text(member(j, "accidental"));
    n.stem = optional_text(member(j, "stem"));
    const ScoreJson& beams = member(j, "beams");
    if (beams.is_array()) {
        for (const ScoreJson& b : beams) {
            if (b.is_object()) n.beams.push_back(beam_from(b));
        }
    }
    n.tuplet_actual = optional_int(member(j, "tuplet_actual"));
    n.tuplet_normal = optional_int(member(j, "tuplet_normal"));
    n.extra = unknown_keys(j, NOTE_KEYS);
    remember_key_order(n, j, note_json);
    return n;
}

constexpr const char* PART_KEYS[] = {"part_id", "part_name", "staff"};

ScoreJson part_json(const ScorePart& p) {
    ScoreJson out = ScoreJson::object();
    out["part_id"] = p.part_id;
    out["part_name"] = p.part_name;
    out["staff"] = p.staff;
    return finish_record(std::move(out), p.extra, p.key_order);
}

ScorePart part_from(const ScoreJson& j) {
    ScorePart p;
    p.part_id = text_of(member(j, "part_id"), "");
    p.part_name = text_of(member(j, "part_name"), "");
    p.staff = safe_int(member(j, "staff"), 1);
    p.extra = unknown_keys(j, PART_KEYS);
    remember_key_order(p, j, part_json);
    return p;
}

constexpr const char* TEMPO_KEYS[] = {"bpm", "printed_bpm", "beat_unit", "beat_unit_dots", "source", "tick", "measure"};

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

ScoreTempoEvent tempo_from(const ScoreJson& j) {
    ScoreTempoEvent t;
    t.bpm = safe_float(member(j, "bpm"), 120.0);
    t.has_metronome_keys = has(j, "printed_bpm") || has(j, "beat_unit") || has(j, "beat_unit_dots");
    t.printed_bpm = optional_float(member(j, "printed_bpm"));
    t.beat_unit = text_of(member(j, "beat_unit"), "quarter");
    t.beat_unit_dots = safe_int(member(j, "beat_unit_dots"), 0);
    t.source = text_of(member(j, "source"), "fallback");
    t.tick = safe_int(member(j, "tick"), 0);
    t.measure = optional_text(member(j, "measure"));
    t.extra = unknown_keys(j, TEMPO_KEYS);
    remember_key_order(t, j, tempo_json);
    return t;
}

constexpr const char* TIME_KEYS[] = {"tick", "numerator", "denominator"};

ScoreJson time_json(const ScoreTimeSignature& s) {
    ScoreJson out = ScoreJson::object();
    out["tick"] = s.tick;
    out["numerator"] = s.numerator;
    out["denominator"] = s.denominator;
    return finish_record(std::move(out), s.extra, s.key_order);
}

ScoreTimeSignature time_from(const ScoreJson& j) {
    ScoreTimeSignature s;
    for (const char* key : {"numerator", "denominator"}) {
        if (has(j, key) && !member(j, key).is_null() && !safe_number(member(j, key))) {
            throw ScoreError(std::string("Score time signature ") + key + " is not a number.");
        }
    }
    s.tick = safe_int(member(j, "tick"), 0);
    s.numerator = safe_int(member(j, "numerator"), 4);
    s.denominator = safe_int(member(j, "denominator"), 4);
    s.extra = unknown_keys(j, TIME_KEYS);
    remember_key_order(s, j, time_json);
    return s;
}

constexpr const char* KEY_KEYS[] = {"tick", "fifths", "mode", "key"};

ScoreJson key_json(const ScoreKeySignature& k) {
    ScoreJson out = ScoreJson::object();
    out["tick"] = k.tick;
    out["fifths"] = k.fifths;
    out["mode"] = k.mode;
    out["key"] = k.key;
    return finish_record(std::move(out), k.extra, k.key_order);
}

ScoreKeySignature key_from(const ScoreJson& j) {
    ScoreKeySignature k;
    k.tick = safe_int(member(j, "tick"), 0);
    k.fifths = safe_int(member(j, "fifths"), 0);
    k.mode = text_of(member(j, "mode"), "major");
    k.key = text_of(member(j, "key"), "C");
    k.extra = unknown_keys(j, KEY_KEYS);
    remember_key_order(k, j, key_json);
    return k;
}

constexpr const char* MEASURE_KEYS[] = {"index", "number", "start_tick", "end_tick", "numerator", "denominator"};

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

ScoreMeasure measure_from(const ScoreJson& j) {
    ScoreMeasure m;
    m.index = safe_int(member(j, "index"), 1);
    const bool has_index = safe_number(member(j, "index"));
    m.number = text_of(member(j, "number"), has_index ? std::to_string(m.index) : std::string("1"));
    m.start_tick = safe_int(member(j, "start_tick"), 0);
    m.end_tick = safe_int(member(j, "end_tick"), m.start_tick);
    m.numerator = safe_int(member(j, "numerator"), 4);
    m.denominator = safe_int(member(j, "denominator"), 4);
    m.extra = unknown_keys(j, MEASURE_KEYS);
    remember_key_order(m, j, measure_json);
    return m;
}

constexpr const char* SCORE_KEYS[] = {"format", "version", "source", "ticks_per_beat", "notes", "tracks",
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

PitchSpelling review_pitch_metadata_from_midi(std::int64_t midi_note) {
    static constexpr const char* STEPS[12] = {"C", "C", "D", "D", "E", "F", "F", "G", "G", "A", "A", "B"};
    static constexpr int ALTERS[12] = {0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0};
    const int note = static_cast<int>(std::clamp<std::int64_t>(midi_note, 0, 127));
    return {STEPS[note % 12], ALTERS[note % 12], note / 12 - 1};
}

// ---- JSON edges ----------------------------------------------------------------------------

ArvolinScore score_from_json(const ScoreJson& document) {
    if (!document.is_object()) throw ScoreError("A score document must be a JSON object.");
    ArvolinScore s;
    s.format = text_of(member(document, "format"), std::string(ARVOLIN_SCORE_FORMAT));
    s.version = safe_int(member(document, "version"), ARVOLIN_SCORE_VERSION);
    s.source = text_of(member(document, "source"), "");
    const ScoreJson& tpb = member(document, "ticks_per_beat");
    if (has(document, "ticks_per_beat")) {
        double v = 0.0;
        if (!safe_number(tpb, &v)) throw ScoreError("Score ticks_per_beat is not a number.");
        s.ticks_per_beat = clamp_whole(std::trunc(v));
    }
    const int effective_tpb = score_ticks_per_beat(s);

    const ScoreJson& notes = member(document, "notes");
    if (has(document, "notes") && !notes.is_null()) {
        if (!notes.is_array()) throw ScoreError("Score notes must be a list of records.");
        s.notes.reserve(notes.size());
        for (const ScoreJson& n : notes) {
            if (!n.is_object()) throw ScoreError("Score notes must be a list of records.");
            s.notes.push_back(note_from(n, effective_tpb));
        }
    }
    const ScoreJson& measures = member(document, "measures");
    if (has(document, "measures") && !measures.is_null() && !measures.is_array()) {
        throw ScoreError("Score measures must be a list.");
    }
    s.tracks = records_of(member(document, "tracks"), part_from);
    s.tempo_events = records_of(member(document, "tempo_events"), tempo_from);
    s.time_signatures = records_of(member(document, "time_signatures"), time_from);
    s.key_signatures = records_of(member(document, "key_signatures"), key_from);
    s.measures = records_of(measures, measure_from);
    s.original_source = optional_text(member(document, "original_source"));
    s.musicxml_source = optional_text(member(document, "musicxml_source"));
    s.sheet_project_manifest = optional_text(member(document, "sheet_project_manifest"));
    s.extra = unknown_keys(document, SCORE_KEYS);
    remember_key_order(s, document, document_json);
    return s;
}

ScoreJson score_to_json(const ArvolinScore& score) { return document_json(score); }

std::string score_json_text(const ArvolinScore& score) {
    return score_to_json(score).dump(2, ' ', true, ScoreJson::error_handler_t::replace) + "\n";
}

bool is_arvolin_score_json(const ScoreJson& document) {
    const ScoreJson& format = member(document, "format");
    return format.is_string() && format.get_ref<const std::string&>() == ARVOLIN_SCORE_FORMAT;
}

ArvolinScore load_arvolin_score(const std::filesystem::path& filename) {
    std::string text;
    std::string why;
    const FileReadStatus read = read_regular_file_text(filename, &text, &why, MAX_SCORE_FILE_SIZE);
    if (read == FileReadStatus::too_large) throw ScoreError("Score file is too large: " + filename.string());
    if (read != FileReadStatus::ok) throw ScoreError("Cannot read score file " + filename.string() + ": " + why);
    JsonReadError error = JsonReadError::none;
    std::optional<ScoreJson> document = parse_json_document(text, &error);
    if (!document) throw ScoreError("Cannot read score file " + filename.string() + ": " + json_read_error_text(error));
    if (!is_arvolin_score_json(*document)) throw ScoreError("Not an Arvolin score file: " + filename.string());
    return score_from_json(*document);
}

void save_arvolin_score(const ArvolinScore& score, const std::filesystem::path& filename) {
    const std::string text = score_json_text(score);
    // A score lives in a project folder: a symbolic link at its name is replaced, never written through.
    write_file_atomically(filename, std::string_view(text),
                          {.create_folder = true, .plain_temporary_name = false, .follow_symlink = false});
}

ArvolinScore json_safe_score(const ArvolinScore& score) { return score_from_json(score_to_json(score)); }

// ---- preparation ---------------------------------------------------------------------------

ArvolinScore review_prepare_score(const ScoreJson& document) {
    if (document.is_null()) return review_prepare_score(ArvolinScore{});
    return review_prepare_score(score_from_json(document));
}

ArvolinScore review_prepare_score(const ArvolinScore& score) {
    ArvolinScore out = json_safe_score(score);
    const int tpb = score_ticks_per_beat(out);

    std::unordered_set<std::int64_t> taken;
    taken.reserve(out.notes.size() * 2);
    std::int64_t next_id = 1;
    std::int64_t last_end = -1;
    for (ScoreNote& n : out.notes) {
        std::int64_t id = n.note_id;
        if (id <= 0 || taken.contains(id)) {
            while (taken.contains(next_id)) ++next_id;
            id = next_id;
        }
        taken.insert(id);
        next_id = std::max(next_id, id + 1);
        n.note_id = id;

        n.start_tick = std::max<std::int64_t>(0, n.start_tick);
        n.end_tick = std::max(n.start_tick + 1, n.end_tick);
        n.note = std::clamp(n.note, 0, 127);
        n.velocity = std::clamp(n.velocity, 1, 127);
        n.staff = std::max<std::int64_t>(1, n.staff);
        if (n.voice.empty()) n.voice = "1";
        const PitchSpelling spelling = review_pitch_metadata_from_midi(n.note);
        n.step = spelling.step;
        n.alter = spelling.alter;
        n.alter_whole = true;
        n.octave = spelling.octave;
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

}  // namespace arvolin
