#include "sheet/musicxml.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "engine/large_pages.h"
#include "engine/regular_file.h"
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

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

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

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// ---- element access ------------------------------------------------------------------------

// The name without its namespace: after the last closing brace or prefix's colon. One pass.
std::string_view local_name(const char* tag) {
    const char* start = tag;
    const char* p = tag;
    for (; *p; ++p) {
        if (*p == '}' || *p == ':') start = p + 1;
    }
    return std::string_view(start, static_cast<std::size_t>(p - start));
}

// An element whose local name is `name` (names asked for hold no separator). Documents are parsed
// with the default options, which keep no processing instruction or declaration: elements are
// the only nodes with a name, so the name alone tells them apart from texts.
bool named(const pugi::xml_node& node, std::string_view name) { return local_name(node.name()) == name; }

pugi::xml_node child(const pugi::xml_node& element, std::string_view name) {
    if (!element) return {};
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
        if (named(c, name)) return c;
    }
    return {};
}

template <typename F>
void each_child(const pugi::xml_node& element, std::string_view name, F f) {
    if (!element) return;
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
        if (named(c, name)) f(c);
    }
}

// The element's text: its first text or CDATA child's, "" when it has none or is missing. The
// same as text().get() in one call (parsing never leaves a text child without a value).
const char* text_value(const pugi::xml_node& element) { return element.child_value(); }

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

struct PartState {
    double divisions = 1.0;
    std::int64_t measure_start = 0;
    std::int64_t numerator = 4;
    std::int64_t denominator = 4;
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

struct OpenTieKey {
    std::string part_id;
    std::int64_t staff;
    std::string voice;
    int note;
    bool operator<(const OpenTieKey& o) const {
        return std::tie(part_id, staff, voice, note) < std::tie(o.part_id, o.staff, o.voice, o.note);
    }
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

// The onset of the last note that was no chord member, per voice and staff, within one measure.
// A measure holds a few voices: they are searched in a short list, any beyond it in a map.
class VoiceOnsets {
public:
    void clear() {
        few_.clear();
        many_.clear();
    }
    const std::int64_t* find(const std::string& voice, std::int64_t staff) const {
        for (const Entry& e : few_) {
            if (e.staff == staff && e.voice == voice) return &e.onset;
        }
        if (many_.empty()) return nullptr;
        auto it = many_.find(std::make_pair(voice, staff));
        return it != many_.end() ? &it->second : nullptr;
    }
    void set(const std::string& voice, std::int64_t staff, std::int64_t onset) {
        if (const std::int64_t* held = find(voice, staff)) {
            *const_cast<std::int64_t*>(held) = onset;
        } else if (few_.size() < FEW) {
            few_.push_back({voice, staff, onset});
        } else {
            many_.emplace(std::make_pair(voice, staff), onset);
        }
    }

private:
    static constexpr std::size_t FEW = 16;
    struct Entry {
        std::string voice;
        std::int64_t staff;
        std::int64_t onset;
    };
    std::vector<Entry> few_;
    std::map<std::pair<std::string, std::int64_t>, std::int64_t> many_;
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
    std::map<OpenTieKey, std::size_t> open_ties;
    std::vector<std::int64_t> staves_listed;  // staves of this part already in the track list (a few)
};

struct Reader {
    int resolution;
    std::vector<ScoreNote> notes;
    std::int64_t next_note_id = 1;
    std::vector<PendingTempo> tempo;
    std::vector<ScoreTimeSignature> times;
    std::vector<ScoreKeySignature> keys;
    std::vector<ScoreMeasure> measures;
    std::vector<ScorePart> parts;
    std::map<std::pair<std::string, std::int64_t>, std::size_t> part_index;
    std::vector<pugi::xml_node> beam_nodes;  // the note's beams, kept between notes for its room

    void read(const pugi::xml_node& root, const std::map<std::string, std::string>& names);
    void read_note(const pugi::xml_node& note, PartContext& part);
    void list_track(PartContext& part, std::int64_t staff);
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

void Reader::read_note(const pugi::xml_node& note, PartContext& part) {
    // One pass over the children picks out everything the note needs.
    pugi::xml_node pitch, rest, duration, voice_node, staff_node, type_node, accidental_node, stem_node,
        time_mod;
    bool chord = false;
    bool grace = false;
    bool tie_start = false;
    bool tie_stop = false;
    std::int64_t dots = 0;
    beam_nodes.clear();
    for (pugi::xml_node c = note.first_child(); c; c = c.next_sibling()) {
        switch (note_child_kind(local_name(c.name()))) {
            case NoteChild::pitch:
                if (!pitch) pitch = c;
                break;
            case NoteChild::duration:
                if (!duration) duration = c;
                break;
            case NoteChild::voice:
                if (!voice_node) voice_node = c;
                break;
            case NoteChild::type:
                if (!type_node) type_node = c;
                break;
            case NoteChild::stem:
                if (!stem_node) stem_node = c;
                break;
            case NoteChild::staff:
                if (!staff_node) staff_node = c;
                break;
            case NoteChild::beam:
                beam_nodes.push_back(c);
                break;
            case NoteChild::rest:
                rest = c;
                break;
            case NoteChild::chord:
                chord = true;
                break;
            case NoteChild::grace:
                grace = true;
                break;
            case NoteChild::tie: {
                const std::string_view type = stripped(c.attribute("type").value());
                if (lower_equals(type, "start")) tie_start = true;
                if (lower_equals(type, "stop")) tie_stop = true;
                break;
            }
            case NoteChild::dot:
                ++dots;
                break;
            case NoteChild::accidental:
                if (!accidental_node) accidental_node = c;
                break;
            case NoteChild::time_modification:
                if (!time_mod) time_mod = c;
                break;
            case NoteChild::other:
                break;
        }
    }

    PartState& state = part.state;
    const std::int64_t length = std::max<std::int64_t>(
        0, to_ticks(safe_float(stripped(text_value(duration)), 0.0), state.divisions, resolution));
    std::string voice = own_text(voice_node, "1");
    const std::int64_t staff = std::max<std::int64_t>(1, safe_int(stripped(text_value(staff_node)), 1));

    std::int64_t onset = part.cursor;
    if (chord) {
        if (const std::int64_t* last = part.last_onset.find(voice, staff)) onset = *last;
    } else {
        part.last_onset.set(voice, staff, part.cursor);
    }

    // A note whose end would pass the largest tick we keep has no length left: it is dropped.
    if (pitch && !rest && length > 0 && saturated_add(onset, length) > onset) {
        pugi::xml_node step_node, alter_node, octave_node;
        for (pugi::xml_node c = pitch.first_child(); c; c = c.next_sibling()) {
                const std::string_view n = local_name(c.name());
            if (n == "step") {
                if (!step_node) step_node = c;
            } else if (n == "alter") {
                if (!alter_node) alter_node = c;
            } else if (n == "octave") {
                if (!octave_node) octave_node = c;
            }
        }
        std::string step = own_text(step_node, "C");
        const double alter = safe_float(stripped(text_value(alter_node)), 0.0);
        const std::int64_t octave = safe_int(stripped(text_value(octave_node)), 4);
        const int midi = pitch_to_midi(step, alter, static_cast<double>(octave));
        const std::int64_t end = saturated_add(onset, length);

        std::map<OpenTieKey, std::size_t>::iterator open = part.open_ties.end();
        if (tie_stop) open = part.open_ties.find(OpenTieKey{part.part_id, staff, voice, midi});
        if (open != part.open_ties.end()) {
            ScoreNote& first = notes[open->second];
            first.end_tick = std::max(first.end_tick, end);
            if (!tie_start) part.open_ties.erase(open);
        } else {
            if (tie_start) part.open_ties[OpenTieKey{part.part_id, staff, voice, midi}] = notes.size();
            ScoreNote& n = notes.emplace_back();
            n.note_id = next_note_id++;
            n.part_id = part.part_id;
            n.part_name = part.part_name;
            n.staff = staff;
            n.voice = std::move(voice);
            n.measure = part.measure_number;
            n.measure_index = part.measure_index;
            n.measure_start_tick = state.measure_start;
            n.beat = 1.0 + static_cast<double>(onset - state.measure_start) / resolution;
            n.step = std::move(step);
            n.alter = alter;
            n.alter_whole = false;
            n.octave = octave;
            n.note = midi;
            n.start_tick = onset;
            n.end_tick = end;
            n.velocity = DEFAULT_SCORE_VELOCITY;
            n.tie_start = tie_start;
            n.tie_stop = tie_stop;
            auto optional_lower = [](const pugi::xml_node& e) -> std::optional<std::string> {
                std::optional<std::string> t = own_text(e, "");
                if (t->empty()) return std::nullopt;
                lower_in_place(*t);
                return t;
            };
            n.notated_type = optional_lower(type_node);
            n.dot_count = dots;
            n.accidental = optional_lower(accidental_node);
            n.stem = optional_lower(stem_node);
            n.beams.reserve(beam_nodes.size());
            for (const pugi::xml_node& c : beam_nodes) {
                ScoreBeam& b = n.beams.emplace_back();
                b.number = static_cast<int>(std::clamp<std::int64_t>(
                    safe_int(std::string_view(c.attribute("number").value()), 1), 1, 1 << 30));
                b.type = clean_text(stripped(text_value(c)));
                lower_in_place(b.type);
            }
            pugi::xml_node actual, normal;
            for (pugi::xml_node c = time_mod.first_child(); c; c = c.next_sibling()) {
                        const std::string_view name = local_name(c.name());
                if (name == "actual-notes") {
                    if (!actual) actual = c;
                } else if (name == "normal-notes") {
                    if (!normal) normal = c;
                }
            }
            auto ratio = [](const pugi::xml_node& e) -> std::optional<std::int64_t> {
                if (!e) return std::nullopt;
                const std::int64_t v = safe_int(stripped(text_value(e)), 0);
                if (v == 0) return std::nullopt;
                return v;
            };
            n.tuplet_actual = ratio(actual);
            n.tuplet_normal = ratio(normal);
        }
        list_track(part, staff);
        part.furthest = std::max(part.furthest, end);
    }

    if (!chord && !grace) {
        part.cursor = saturated_add(part.cursor, length);
        part.furthest = std::max(part.furthest, part.cursor);
    }
}

// Whether a <note> element may become a record: it has a pitch, and no rest before it (a pitch
// and a rest both are no real note's; counted, they only leave a little room unused).
bool pitched(const pugi::xml_node& note) {
    for (pugi::xml_node c = note.first_child(); c; c = c.next_sibling()) {
        const NoteChild kind = note_child_kind(local_name(c.name()));
        if (kind == NoteChild::rest) return false;
        if (kind == NoteChild::pitch) return true;
    }
    return false;
}

void Reader::read(const pugi::xml_node& root, const std::map<std::string, std::string>& names) {
    {
        ScoreTempoEvent fallback;  // the defaults are the fallback event
        tempo.push_back({std::move(fallback), 0});
    }
    // Room for every pitched note up front: growing a list of 20,000 large records would briefly
    // hold it twice. Only notes with a pitch count, so the room never exceeds what they would take.
    // A part of more measures than a score may hold is refused before anything is read: its
    // score files could never be opened again.
    std::size_t note_elements = 0;
    each_child(root, "part", [&](const pugi::xml_node& part) {
        std::size_t part_measures = 0;
        each_child(part, "measure", [&](const pugi::xml_node&) { ++part_measures; });
        if (part_measures > MAX_SCORE_MEASURES) {
            throw MusicXmlError("The score is too long: it has more than " + std::to_string(MAX_SCORE_MEASURES) +
                                " measures.");
        }
        each_child(part, "measure", [&](const pugi::xml_node& measure) {
            each_child(measure, "note", [&](const pugi::xml_node& n) {
                if (pitched(n)) ++note_elements;
            });
        });
    });
    notes.reserve(note_elements);
    prepare_large_fill(notes.data(), notes.capacity() * sizeof(ScoreNote));

    bool first_part = true;
    PartContext p;
    for (pugi::xml_node part = root.first_child(); part; part = part.next_sibling()) {
        if (!named(part, "part")) continue;
        const pugi::xml_attribute id_attr = part.attribute("id");
        p.part_id = id_attr ? clean_text(id_attr.value()) : std::string("P1");
        auto name_it = names.find(p.part_id);
        p.part_name = name_it != names.end() ? name_it->second : p.part_id;
        p.state = PartState{};
        p.open_ties.clear();
        p.staves_listed.clear();
        PartState& state = p.state;
        std::int64_t measure_index = 0;
        for (pugi::xml_node measure = part.first_child(); measure; measure = measure.next_sibling()) {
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
            std::int64_t& cursor = p.cursor;
            std::int64_t& furthest = p.furthest;

            for (pugi::xml_node item = measure.first_child(); item; item = item.next_sibling()) {
                const std::string_view kind = local_name(item.name());
                if (kind == "note") {
                    read_note(item, p);
                } else if (kind == "attributes") {
                    const pugi::xml_node divisions = child(item, "divisions");
                    if (divisions) {
                        double d = 0.0;
                        const std::string_view text = stripped(divisions.text().get());
                        if (!text.empty() && safe_number(text, &d)) state.divisions = std::max(1e-9, d);
                    }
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
    // Sorted through their positions, so each (large) note record moves once.
    std::vector<std::uint32_t> order(reader.notes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&notes = reader.notes](std::uint32_t x, std::uint32_t y) {
        const ScoreNote& a = notes[x];
        const ScoreNote& b = notes[y];
        return std::tie(a.start_tick, a.staff, a.note) < std::tie(b.start_tick, b.staff, b.note);
    });
    // Put in that order where they are (each cycle of the permutation followed once): a second
    // list of records would be as many megabytes of new memory again.
    std::vector<ScoreNote>& notes = reader.notes;
    std::vector<bool> placed(order.size(), false);
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (placed[start] || order[start] == start) continue;
        ScoreNote held = std::move(notes[start]);
        std::size_t at = start;
        for (;;) {
            placed[at] = true;
            const std::size_t from = order[at];
            if (from == start) break;
            notes[at] = std::move(notes[from]);
            at = from;
        }
        notes[at] = std::move(held);
    }
    score.notes = std::move(notes);
    score.tracks = std::move(reader.parts);
    score.measures = std::move(reader.measures);
    return score;
}

// pugixml never loads an external DTD or entity; the document type is skipped. A text we own is
// parsed in place (the document then points into it), saving a copy of the whole file.
template <typename Text = std::string>
void parse_xml(pugi::xml_document& doc, std::string_view text, Text* owned = nullptr) {
    const pugi::xml_parse_result result =
        owned ? doc.load_buffer_inplace(owned->data(), owned->size(), pugi::parse_default, pugi::encoding_auto)
              : doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result) {
        throw MusicXmlError(std::string("XML parse error: ") + result.description() + " at offset " +
                            std::to_string(result.offset));
    }
}

// ---- files and archives --------------------------------------------------------------------

template <typename Text = std::string>
Text read_plain_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw MusicXmlError("MusicXML file not found: " + path.string());
    if (std::filesystem::is_directory(path, ec)) throw MusicXmlError("Not a MusicXML file: " + path.string());
    Text text;
    std::string why;
    const FileReadStatus read = read_regular_file_text(path, &text, &why, MAX_MUSICXML_SIZE);
    if (read == FileReadStatus::too_large) {
        throw MusicXmlError("MusicXML file is too large (over " + std::to_string(MAX_MUSICXML_SIZE >> 20) +
                            " MB): " + path.string());
    }
    if (read != FileReadStatus::ok) throw MusicXmlError("Cannot read " + path.string() + ": " + why);
    return text;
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
    const std::string s = upper(step);
    int semitone = -1;
    if (s.size() == 1) {
        for (const auto& [letter, value] : SEMITONES) {
            if (letter == s[0]) semitone = value;
        }
    }
    if (semitone < 0) throw MusicXmlError(std::string(UNSUPPORTED_PITCH_STEP_ERROR) + clean_text(step));
    const double value = (octave + 1.0) * 12.0 + semitone + alter;
    if (std::isnan(value)) return 60;
    return static_cast<int>(std::clamp(std::nearbyint(std::clamp(value, -1e9, 1e9)), 0.0, 127.0));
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
    pugi::xml_document doc;
    parse_xml(doc, xml);
    return read_document(doc, source, ticks_per_beat);
}

ArvolinScore parse_mxl_bytes(std::string_view archive, const std::string& source, int ticks_per_beat) {
    std::string text = mxl_score_text(archive);
    pugi::xml_document doc;
    parse_xml(doc, text, &text);
    return read_document(doc, source, ticks_per_beat);
}

ArvolinScore parse_musicxml_score(const std::filesystem::path& filename, int ticks_per_beat) {
    const std::filesystem::path path = std::filesystem::absolute(filename);
    pugi::xml_document doc;
    if (is_mxl(path)) {
        std::string text = load_musicxml_text(path);
        parse_xml(doc, text, &text);
        return read_document(doc, clean_text(path.string()), ticks_per_beat);
    }
    // A plain file is read into memory meant for a large text filled once (the document points
    // into it while it is read).
    LargeText text = read_plain_file<LargeText>(path);
    parse_xml(doc, std::string_view(text.data(), text.size()), &text);
    return read_document(doc, clean_text(path.string()), ticks_per_beat);
}

}  // namespace arvolin
