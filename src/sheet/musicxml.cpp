#include "sheet/musicxml.h"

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

#include "engine/large_pages.h"
#include "sheet/musicxml_notes.h"
#include "sheet/musicxml_text.h"
#include "sheet/packed_sort.h"

namespace arvolin {

using namespace musicxml_detail;

namespace {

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
    // Bar i of every part starts at one place and lasts as long as the longest part's bar i (a
    // part's bar without timed content as long as its time signature). A read places each part's
    // bar where the first part to reach it put it; when the bars turn out longer than that, the
    // document is read again with the bars' starts given.
    struct Bar {
        Exact start;   // where the first part to reach it put it
        Exact length;  // the longest of its parts
    };
    std::vector<Bar> bars;
    std::vector<Exact> given_starts;  // when read again: every bar's start, and the end of the last
    bool bars_kept_step = true;       // each bar started where the bars before it end

    // The bars' starts from their lengths, and the end of the last.
    std::vector<Exact> bar_starts() const {
        std::vector<Exact> starts(bars.size() + 1);
        for (std::size_t i = 0; i < bars.size(); ++i) starts[i + 1] = exact_add(starts[i], bars[i].length);
        return starts;
    }
    // Every clef met after a staff's first, in document order.
    struct ClefChange {
        std::string part_id;
        std::int64_t staff;
        std::int64_t tick;
        std::string sign;
    };
    std::vector<ClefChange> clef_changes;

    void read(const pugi::xml_node& root, const std::map<std::string, std::string>& names);
    void read_note(const pugi::xml_node& note, PartContext& part);
    void list_track(PartContext& part, std::int64_t staff);
    void read_clef(PartContext& part, const pugi::xml_node& clef);
    std::map<OpenTieKey, std::size_t>::iterator open_tie(PartContext& part, const OpenTieKey& key,
                                                         std::int64_t onset);
    std::vector<std::uint32_t> score_order() const;
    std::vector<ScoreNote> note_records();

    // The exact length of a note's duration. Most notes of a part have one of a few durations:
    // the last one is kept with its length.
    Exact note_length(double value, double divisions) {
        if (value != last_duration_ || divisions != last_divisions_) {
            last_duration_ = value;
            last_divisions_ = divisions;
            last_length_ = exact_quarters(value, divisions);
            if (last_length_.num < 0) last_length_.num = 0;
        }
        return last_length_;
    }
    double last_duration_ = std::numeric_limits<double>::quiet_NaN();  // equal to nothing
    double last_divisions_ = 0.0;
    Exact last_length_;

    // exact_ticks; where the positions' denominator divides the resolution (divisions of 480,
    // 240, 96...) a multiplication is enough.
    std::int64_t ticks(Exact e) {
        if (e.den != factor_den_) {
            factor_den_ = e.den;
            factor_ = resolution % e.den == 0 ? resolution / e.den : 0;
        }
        std::int64_t t = 0;
        if (factor_ == 0 || __builtin_mul_overflow(e.num, factor_, &t)) return exact_ticks(e, resolution);
        return std::clamp(t, -SAFE_INT_LIMIT, SAFE_INT_LIMIT);
    }
    std::int64_t factor_den_ = 0;
    std::int64_t factor_ = 0;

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
    // The same lower-cased as ascii_lower_in_place does it, "" for none. A text of plain bytes only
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
        ascii_lower_in_place(lowered);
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
        for (const auto& [clef_staff, sign] : part.state.clefs) {
            if (clef_staff == staff && !sign.empty()) p.clef = sign;
        }
    }
    if (part.staves_listed.size() < 16) part.staves_listed.push_back(staff);
}

// A staff's track keeps the clef it starts with; a later clef is kept as a change from its tick,
// which the notes it reaches carry (the view draws each note on the staff of its clef).
void Reader::read_clef(PartContext& part, const pugi::xml_node& clef) {
    const std::int64_t staff = std::max<std::int64_t>(1, whole_or(attribute_value(clef, "number"), 1));
    std::string sign = std::string(ascii_trimmed(text_value(child(clef, "sign"))));
    for (char& c : sign) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (sign != "G" && sign != "F" && sign != "C") sign.clear();
    for (const auto& entry : part.state.clefs) {
        if (entry.first != staff) continue;
        if (!sign.empty()) clef_changes.push_back({part.part_id, staff, ticks(part.cursor), std::move(sign)});
        return;
    }
    part.state.clefs.emplace_back(staff, sign);
    // A staff whose notes came before its clef is listed already.
    auto listed = part_index.find(std::make_pair(part.part_id, staff));
    if (listed != part_index.end() && !sign.empty() && !parts[listed->second].clef) parts[listed->second].clef = sign;
}

// The open tie a tie stop continues: that of its own voice, else one of another voice on the same
// staff and key (a held note passed from one voice to another at a bar line), one that ends where
// the stop starts before any other.
std::map<OpenTieKey, std::size_t>::iterator Reader::open_tie(PartContext& part, const OpenTieKey& key,
                                                             std::int64_t onset) {
    auto exact = part.open_ties.find(key);
    if (exact != part.open_ties.end()) return exact;
    auto found = part.open_ties.end();
    for (auto it = part.open_ties.lower_bound(OpenTieKey{key.staff, key.note, Text()});
         it != part.open_ties.end() && it->first.staff == key.staff && it->first.note == key.note; ++it) {
        if (notes[it->second].end_tick == onset) return it;
        if (found == part.open_ties.end()) found = it;
    }
    return found;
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
    bool tie_written = false;  // a <tie> says what the note does, whatever its notations say
    std::optional<pugi::xml_node> notations;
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
                const std::string_view type = ascii_trimmed(attribute_value(c, "type"));
                if (ascii_equal_ignoring_case(type, "start")) tie_start = true;
                if (ascii_equal_ignoring_case(type, "stop")) tie_stop = true;
                tie_written = true;
                break;
            }
            case NoteChild::notations:
                if (!notations) notations = c;
                break;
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
    // A grace note sounds nothing and takes no time, whatever duration it is given.
    if (grace) return;
    // Many files mark their ties only among the notations.
    if (!tie_written && notations) {
        for (Node n = *notations; n; n = n.next_sibling()) {
            if (!named(n, "notations")) continue;
            for (Node t = n.first_child(); t; t = t.next_sibling()) {
                if (!named(t, "tied")) continue;
                const std::string_view type = ascii_trimmed(attribute_value(t, "type"));
                const bool both = ascii_equal_ignoring_case(type, "continue");
                if (both || ascii_equal_ignoring_case(type, "start")) tie_start = true;
                if (both || ascii_equal_ignoring_case(type, "stop")) tie_stop = true;
            }
        }
    }
    PartState& state = part.state;
    const Exact length = note_length(real_or(duration, 0.0), state.divisions);
    const Text voice = own(voice_text, "1");
    const std::int64_t staff = std::max<std::int64_t>(1, whole_or(staff_text, 1));

    const Exact onset = chord && part.last_onset ? *part.last_onset : part.cursor;
    part.last_onset = onset;
    part.measure_has_content = true;
    const Exact exact_end = exact_add(onset, length);

    // A note whose end would pass the largest tick we keep has no length left: it is dropped, as
    // is one too short to reach the next tick.
    const bool heard = pitch && !rest && length.num > 0;
    const std::int64_t onset_tick = heard ? ticks(onset) : 0;
    const std::int64_t end = heard ? ticks(exact_end) : 0;
    if (heard && end > onset_tick) {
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

        // Inlined: a call per note costs more than the rare doubled note's second copy of it.
        auto sound = [&](const Spelled& p) __attribute__((always_inline)) {
            const int midi = p.note;
            std::map<OpenTieKey, std::size_t>::iterator open = part.open_ties.end();
            if (tie_stop) open = open_tie(part, OpenTieKey{staff, midi, voice}, onset_tick);
            if (open != part.open_ties.end()) {
                ReadNote& first = notes[open->second];
                first.end_tick = std::max(first.end_tick, end);
                if (!tie_start) part.open_ties.erase(open);
                return;
            }
            if (tie_start) part.open_ties[OpenTieKey{staff, midi, voice}] = notes.size();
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
                                     .start_tick = onset_tick,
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
        part.furthest = exact_max(part.furthest, exact_end);
    }

    if (!chord) {
        part.cursor = exact_end;  // the note started at the cursor
        part.furthest = exact_max(part.furthest, part.cursor);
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
            const auto index = static_cast<std::size_t>(measure_index - 1);
            if (index < given_starts.size()) {
                state.measure_start = given_starts[index];
            } else if (index < bars.size()) {
                state.measure_start = bars[index].start;
            }
            p.cursor = state.measure_start;
            p.furthest = state.measure_start;
            p.last_onset.reset();
            p.measure_has_content = false;
            const std::int64_t start_tick = ticks(state.measure_start);
            note_measures.push_back(
                {static_cast<std::uint32_t>(part_texts.size() - 1), number, measure_index, start_tick});
            Exact& cursor = p.cursor;
            Exact& furthest = p.furthest;

            for (Node item = measure.first_child(); item; item = item.next_sibling()) {
                const char* name = item.name();
                const std::string_view kind = is_name(name, "note") ? std::string_view("note") : local_name(name);
                if (kind == "note") {
                    read_note(item, p);
                } else if (kind == "attributes") {
                    const pugi::xml_node divisions = child(item, "divisions");
                    if (divisions) {
                        double d = 0.0;
                        const std::string_view text = ascii_trimmed(divisions.text().get());
                        if (!text.empty() && safe_number(text, &d)) state.divisions = std::max(1e-9, d);
                    }
                    // Read first (it follows the key in the element): the key sounds transposed too.
                    each_child(item, "transpose", [&](const pugi::xml_node& t) { read_transposition(state, t); });
                    each_child(item, "clef", [&](const pugi::xml_node& c) { read_clef(p, c); });
                    if (const pugi::xml_node time = child(item, "time")) {
                        state.numerator =
                            std::max<std::int64_t>(1, safe_int(ascii_trimmed(child(time, "beats").text().get()), 4));
                        state.denominator = std::max<std::int64_t>(
                            1, safe_int(ascii_trimmed(child(time, "beat-type").text().get()), 4));
                        ScoreTimeSignature ts;
                        ts.tick = ticks(cursor);
                        ts.numerator = state.numerator;
                        ts.denominator = state.denominator;
                        times.push_back(std::move(ts));
                    }
                    if (const pugi::xml_node key = child(item, "key")) {
                        ScoreKeySignature ks;
                        ks.tick = ticks(cursor);
                        ks.fifths = safe_int(ascii_trimmed(child(key, "fifths").text().get()), 0);
                        if (const Transposition* t = state.transposition_for(1)) {
                            ks.fifths = sounding_fifths(ks.fifths, *t);
                        }
                        ks.mode = ascii_lower(text_of(key, "mode", "major"));
                        ks.key = fifths_to_key_name(ks.fifths, ks.mode);
                        keys.push_back(std::move(ks));
                    }
                } else if (kind == "direction") {
                    if (std::optional<ScoreTempoEvent> t = tempo_from_direction(item)) {
                        Exact at = cursor;
                        // An offset moves the mark on the page; only one meant to be heard moves
                        // the tempo.
                        const pugi::xml_node o = child(item, "offset");
                        if (o && ascii_equal_ignoring_case(ascii_trimmed(attribute_value(o, "sound")), "yes")) {
                            at = exact_add(at, exact_quarters(safe_float(ascii_trimmed(o.text().get()), 0.0),
                                                              state.divisions));
                        }
                        t->tick = ticks(at);
                        t->measure = number;
                        tempo.push_back({std::move(*t), 2});
                    }
                } else if (kind == "sound") {
                    // Notation programs often put the playback tempo straight into the measure.
                    double bpm = 0.0;
                    const std::string_view text = ascii_trimmed(item.attribute("tempo").value());
                    if (!text.empty() && safe_number(text, &bpm) && bpm > 0.0) {
                        ScoreTempoEvent t;
                        t.has_metronome_keys = false;
                        t.bpm = bpm;
                        t.source = "sound";
                        t.tick = ticks(cursor);
                        t.measure = number;
                        tempo.push_back({std::move(t), 1});
                    }
                } else if (kind == "backup" || kind == "forward") {
                    const Exact d = exact_quarters(
                        safe_float(ascii_trimmed(child(item, "duration").text().get()), 0.0), state.divisions);
                    cursor = exact_add(cursor, kind == "backup" ? exact_negated(d) : d);
                    cursor = exact_max(cursor, state.measure_start);
                    furthest = exact_max(furthest, cursor);
                    p.measure_has_content = true;
                }
            }

            // A bar with nothing timed in it lasts its time signature.
            const Exact end = p.measure_has_content
                                  ? exact_max(state.measure_start, furthest)
                                  : exact_add(state.measure_start, {4 * state.numerator, state.denominator});
            const Exact length = exact_add(end, exact_negated(state.measure_start));
            if (index == bars.size()) {
                bars.push_back({state.measure_start, length});
                ScoreMeasure m;  // its end once every part is read
                m.index = measure_index;
                m.number = number;
                m.start_tick = start_tick;
                m.numerator = state.numerator;
                m.denominator = state.denominator;
                measures.push_back(std::move(m));
            } else {
                bars[index].length = exact_max(bars[index].length, length);
            }
            state.measure_start = end;
        }
    }

    const std::vector<Exact> starts = given_starts.empty() ? bar_starts() : given_starts;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        if (exact_less(bars[i].start, starts[i]) || exact_less(starts[i], bars[i].start)) bars_kept_step = false;
        measures[i].end_tick = ticks(starts[i + 1]);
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
            .clef = std::nullopt,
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

// Each note that a clef change reaches, on its own part and staff from the change's tick on (the
// last change at a tick wins), carries that clef where it differs from its track's first one.
void mark_changed_clefs(ArvolinScore& score, const std::vector<Reader::ClefChange>& changes) {
    std::map<std::pair<std::string_view, std::int64_t>, std::vector<const Reader::ClefChange*>> by_staff;
    for (const Reader::ClefChange& change : changes) by_staff[{change.part_id, change.staff}].push_back(&change);
    for (auto& [key, list] : by_staff) {
        std::stable_sort(list.begin(), list.end(),
                         [](const Reader::ClefChange* a, const Reader::ClefChange* b) { return a->tick < b->tick; });
    }
    std::map<std::pair<std::string_view, std::int64_t>, std::string_view> first;
    for (const ScorePart& part : score.tracks) {
        first[{part.part_id, part.staff}] = part.clef ? std::string_view(*part.clef) : std::string_view();
    }
    for (ScoreNote& note : score.notes) {
        const auto found = by_staff.find({note.part_id, note.staff});
        if (found == by_staff.end()) continue;
        const auto& list = found->second;
        const auto after = std::upper_bound(list.begin(), list.end(), note.start_tick,
                                            [](std::int64_t tick, const Reader::ClefChange* c) { return tick < c->tick; });
        if (after == list.begin()) continue;
        const std::string& sign = (*std::prev(after))->sign;
        const auto own = first.find({note.part_id, note.staff});
        if (own == first.end() || own->second != sign) note.clef = sign;
    }
}

ArvolinScore read_document(const pugi::xml_document& doc, const std::string& source, int ticks_per_beat) {
    const pugi::xml_node root = doc.document_element();
    if (!root || local_name(root.name()) != "score-partwise") {
        throw MusicXmlError(std::string(MUSICXML_NOT_PARTWISE_ERROR));
    }
    const std::map<std::string, std::string> names = part_names(root);
    auto reader = std::make_unique<Reader>();
    reader->resolution = std::max(MIN_SCORE_TICKS_PER_BEAT, ticks_per_beat);
    reader->read(root, names);
    if (!reader->bars_kept_step) {
        // A part's bar was longer than where the next bar was put: read again with every bar in
        // its place (once: the bars' lengths do not depend on where they start).
        auto again = std::make_unique<Reader>();
        again->resolution = reader->resolution;
        again->given_starts = reader->bar_starts();
        reader = std::move(again);
        reader->read(root, names);
    }

    ArvolinScore score;
    score.source = source;
    score.ticks_per_beat = reader->resolution;

    // Tempo: one event per tick; a stronger event replaces a weaker or equal one, never the
    // other way round.
    std::vector<PendingTempo> tempo;
    std::map<std::int64_t, std::size_t> where;
    for (PendingTempo& t : reader->tempo) {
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

    if (!reader->times.empty()) {
        score.time_signatures = reduce_by(std::move(reader->times), [](const ScoreTimeSignature& s) {
            return std::make_tuple(s.tick, s.numerator, s.denominator);
        });
    }
    if (!reader->keys.empty()) {
        score.key_signatures = reduce_by(std::move(reader->keys), [](const ScoreKeySignature& k) {
            return std::make_pair(k.tick, k.key);
        });
    }
    score.notes = reader->note_records();
    score.tracks = std::move(reader->parts);
    if (!reader->clef_changes.empty()) mark_changed_clefs(score, reader->clef_changes);
    score.measures = std::move(reader->measures);
    return score;
}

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
        return read_document(doc, path.string(), ticks_per_beat);
    }
    // A plain file is read into memory meant for a large text filled once (the document points
    // into it while it is read).
    LargeText text = read_plain_file<LargeText>(path);
    parse_xml(doc, text);
    // The path keeps its bytes (the score writes those that are no UTF-8 as escapes).
    return read_document(doc, path.string(), ticks_per_beat);
}

}  // namespace arvolin
