// The score document: every sounding note in integer ticks, with its parts, tempo events,
// signatures and measures. Plain structs inside; JSON only when a document is read or written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/json_document.h"

namespace arvolin {

inline constexpr std::string_view ARVOLIN_SCORE_FORMAT = "arvolin_score";
inline constexpr int ARVOLIN_SCORE_VERSION = 2;
inline constexpr int DEFAULT_SCORE_TICKS_PER_BEAT = 480;
inline constexpr int MIN_SCORE_TICKS_PER_BEAT = 24;
inline constexpr int DEFAULT_SCORE_VELOCITY = 84;
// What a record made here holds, and what a read takes for a value that is missing or unusable
// (the field tables name them as their fallbacks).
inline constexpr int DEFAULT_SCORE_BEAM_NUMBER = 1;
inline constexpr std::int64_t DEFAULT_SCORE_STAFF = 1;
inline constexpr std::string_view DEFAULT_SCORE_VOICE = "1";
inline constexpr std::string_view DEFAULT_SCORE_STEP = "C";
inline constexpr std::int64_t DEFAULT_SCORE_OCTAVE = 4;
inline constexpr int DEFAULT_SCORE_NOTE = 60;
inline constexpr double DEFAULT_SCORE_BPM = 120.0;
inline constexpr std::string_view DEFAULT_SCORE_BEAT_UNIT = "quarter";
inline constexpr std::string_view DEFAULT_SCORE_TEMPO_SOURCE = "fallback";
inline constexpr std::int64_t DEFAULT_SCORE_METER = 4;  // a time signature's numerator and denominator
inline constexpr std::string_view DEFAULT_SCORE_MODE = "major";
inline constexpr std::string_view DEFAULT_SCORE_KEY = "C";
inline constexpr std::int64_t DEFAULT_SCORE_MEASURE_INDEX = 1;
inline constexpr std::string_view DEFAULT_SCORE_MEASURE_NUMBER = "1";
// Whole numbers read from documents are held within +-2^53 so tick arithmetic never overflows.
inline constexpr std::int64_t SAFE_INT_LIMIT = std::int64_t{1} << 53;
// A document whose notes would need more bars than this is refused instead of filling memory.
inline constexpr std::size_t MAX_SCORE_MEASURES = 200'000;

// A document that cannot be read or prepared; the text is meant for the user.
class ScoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using ScoreJson = arvolin::OrderedJson;

// Every record below keeps what a save must give back: `extra` holds the keys it does not know, in
// the order read, and `key_order` the keys of the object as read when their order differs from
// the order a save writes on its own (empty for records made here).

struct ScoreBeam {
    int number = DEFAULT_SCORE_BEAM_NUMBER;
    std::string type;
    ScoreJson extra;  // null (no allocation) until a key is added
    std::vector<std::string> key_order;
    bool operator==(const ScoreBeam&) const = default;
};

struct ScoreNote {
    std::int64_t note_id = 0;
    std::string part_id = "P1";
    std::string part_name = "P1";
    std::int64_t staff = DEFAULT_SCORE_STAFF;
    std::string voice = std::string(DEFAULT_SCORE_VOICE);
    std::optional<std::string> measure;
    std::optional<std::int64_t> measure_index;
    std::optional<std::int64_t> measure_start_tick;
    std::optional<double> beat;
    std::string step = std::string(DEFAULT_SCORE_STEP);
    double alter = 0.0;
    bool alter_whole = false;  // written as a whole number (after preparation), else as a real
    std::int64_t octave = DEFAULT_SCORE_OCTAVE;
    int note = DEFAULT_SCORE_NOTE;
    std::int64_t start_tick = 0;
    std::int64_t end_tick = 0;
    int velocity = DEFAULT_SCORE_VELOCITY;
    bool tie_start = false;
    bool tie_stop = false;
    std::optional<std::string> notated_type;
    std::int64_t dot_count = 0;
    std::optional<std::string> accidental;
    std::optional<std::string> stem;
    std::vector<ScoreBeam> beams;
    std::optional<std::int64_t> tuplet_actual;
    std::optional<std::int64_t> tuplet_normal;
    // The clef sign in force at the note ("G", "F" or "C") where it is not its staff's first
    // clef (the track's "clef"); absent everywhere else.
    std::optional<std::string> clef;
    ScoreJson extra;  // null (no allocation) until a key is added
    std::vector<std::string> key_order;
    bool operator==(const ScoreNote&) const = default;
};

struct ScorePart {
    std::string part_id;
    std::string part_name;
    std::int64_t staff = DEFAULT_SCORE_STAFF;
    ScoreJson extra;  // null (no allocation) until a key is added
    std::vector<std::string> key_order;
    // The staff's first clef sign ("G", "F" or "C"); absent when the file gave none.
    std::optional<std::string> clef = std::nullopt;
    bool operator==(const ScorePart&) const = default;
};

struct ScoreTempoEvent {
    double bpm = DEFAULT_SCORE_BPM;
    // The metronome keys ("printed_bpm", "beat_unit", "beat_unit_dots") travel together: an event
    // taken from a sound tempo alone has none of them.
    bool has_metronome_keys = true;
    std::optional<double> printed_bpm;
    std::string beat_unit = std::string(DEFAULT_SCORE_BEAT_UNIT);
    std::int64_t beat_unit_dots = 0;
    std::string source = std::string(DEFAULT_SCORE_TEMPO_SOURCE);
    std::int64_t tick = 0;
    std::optional<std::string> measure;  // absent on the fallback event
    ScoreJson extra;  // null (no allocation) until a key is added
    std::vector<std::string> key_order;
    bool operator==(const ScoreTempoEvent&) const = default;
};

struct ScoreTimeSignature {
    std::int64_t tick = 0;
    std::int64_t numerator = DEFAULT_SCORE_METER;
    std::int64_t denominator = DEFAULT_SCORE_METER;
    ScoreJson extra;  // null (no allocation) until a key is added
    std::vector<std::string> key_order;
    bool operator==(const ScoreTimeSignature&) const = default;
};

struct ScoreKeySignature {
    std::int64_t tick = 0;
    std::int64_t fifths = 0;
    std::string mode = std::string(DEFAULT_SCORE_MODE);
    std::string key = std::string(DEFAULT_SCORE_KEY);
    ScoreJson extra;  // null (no allocation) until a key is added
    std::vector<std::string> key_order;
    bool operator==(const ScoreKeySignature&) const = default;
};

struct ScoreMeasure {
    std::int64_t index = DEFAULT_SCORE_MEASURE_INDEX;
    std::string number = std::string(DEFAULT_SCORE_MEASURE_NUMBER);
    std::int64_t start_tick = 0;
    std::int64_t end_tick = 0;
    std::int64_t numerator = DEFAULT_SCORE_METER;
    std::int64_t denominator = DEFAULT_SCORE_METER;
    ScoreJson extra;  // null (no allocation) until a key is added
    std::vector<std::string> key_order;
    bool operator==(const ScoreMeasure&) const = default;
};

struct ArvolinScore {
    std::string format = std::string(ARVOLIN_SCORE_FORMAT);
    std::int64_t version = ARVOLIN_SCORE_VERSION;
    std::string source;
    std::int64_t ticks_per_beat = DEFAULT_SCORE_TICKS_PER_BEAT;  // as stored; see score_ticks_per_beat
    std::vector<ScoreNote> notes;
    std::vector<ScorePart> tracks;
    std::vector<ScoreTempoEvent> tempo_events;
    std::vector<ScoreTimeSignature> time_signatures;
    std::vector<ScoreKeySignature> key_signatures;
    std::vector<ScoreMeasure> measures;
    // Added by the import; absent (not written) while empty.
    std::optional<std::string> original_source;
    std::optional<std::string> musicxml_source;
    std::optional<std::string> sheet_project_manifest;
    ScoreJson extra;  // null (no allocation) until a key is added
    std::vector<std::string> key_order;
    bool operator==(const ArvolinScore&) const = default;
};

// Tolerant number reading shared by the reader and the preparation: numbers and numeric text are
// read as reals; safe_int rounds halves to even. Both give the default for anything else and
// never throw.
std::int64_t safe_int(const ScoreJson& value, std::int64_t fallback = 0);
std::int64_t safe_int(std::string_view text, std::int64_t fallback = 0);
std::int64_t safe_int(double value, std::int64_t fallback = 0);
double safe_float(const ScoreJson& value, double fallback = 0.0);
double safe_float(std::string_view text, double fallback = 0.0);
// True when the value reads as a finite number (a number or numeric text).
bool safe_number(const ScoreJson& value, double* out = nullptr);
bool safe_number(std::string_view text, double* out = nullptr);

// The text as valid UTF-8: bytes that are not UTF-8 are read as Latin-1 (as the MIDI reader reads
// track names), so texts from files survive JSON and MIDI alike.
std::string valid_utf8_text(std::string_view text);

// Ticks per quarter note every computation uses: the stored value, at least 24.
int score_ticks_per_beat(const ArvolinScore& score);

// Sharp spelling of a MIDI key (clamped to 0-127): 61 gives ("C", 1, 4).
struct PitchSpelling {
    std::string step;
    int alter = 0;
    int octave = 4;
    bool operator==(const PitchSpelling&) const = default;
};
PitchSpelling review_pitch_metadata_from_midi(std::int64_t midi_note);

// JSON edges. score_from_json reads any document tolerantly (missing lists empty, bad numbers
// their defaults) and throws ScoreError only for a malformed shape: "ticks_per_beat" present but
// no number, "notes" not a list of records, "measures" present but not a list.
ArvolinScore score_from_json(const ScoreJson& document);
ScoreJson score_to_json(const ArvolinScore& score);
// The file text: indent 2, non-ASCII as escapes, closing newline. Written straight from the
// records, the same bytes as score_to_json(score).dump(2, ' ', true, replace) + "\n", except that
// the paths ("source" and the three paths an import adds) keep bytes that are no UTF-8 as their
// surrogate escapes (see dump_json_text).
std::string score_json_text(const ArvolinScore& score);
// The same bytes handed to `sink` in pieces of about a megabyte, in order, so that a large score's
// text is never held whole.
using ScoreTextSink = std::function<void(std::string_view)>;
void write_score_json_text(const ArvolinScore& score, const ScoreTextSink& sink);
// What making room for one text cost the writer: how often its buffer grew and the bytes it was
// grown by (each filled or moved once). Both grow with the text's size, whatever its shape.
struct ScoreTextGrowth {
    std::size_t grows = 0;
    std::size_t bytes = 0;
};
// score_json_text, telling what its buffer's growth cost.
std::string score_json_text(const ArvolinScore& score, ScoreTextGrowth& growth);
// The same document on one line (as score_to_json(score).dump(-1, ' ', true, replace)).
std::string score_json_compact_text(const ArvolinScore& score);
// True when the JSON value is a score document ("format" is "arvolin_score").
bool is_arvolin_score_json(const ScoreJson& document);
// Reads a score JSON file (ScoreError for a missing, unreadable or non-score file).
ArvolinScore load_arvolin_score(const std::filesystem::path& filename);
// The same, showing `read_text` the file's text before it is read as a score.
ArvolinScore load_arvolin_score(const std::filesystem::path& filename,
                                const std::function<void(std::string_view)>& read_text);
// How many score files this process read a second time because the score reader refused their
// text (see load_arvolin_score): a text a save or an older save wrote is read once.
std::size_t score_texts_read_again();
// Writes the document through a temporary sibling that is synced and renamed over the target.
void save_arvolin_score(const ArvolinScore& score, const std::filesystem::path& filename);

// An independent copy holding only what survives a JSON round trip (the values a save and a read
// would give back), made without writing or reading JSON.
ArvolinScore json_safe_score(const ArvolinScore& score);
// True when json_safe_score would give the score back as it is (it need not be copied).
bool is_json_safe(const ArvolinScore& score);
// The score as json_safe_score gives it: the score itself when it already is so, else the copy,
// held in `held` (which must outlive the reference).
const ArvolinScore& json_safe_form(const ArvolinScore& score, std::optional<ArvolinScore>& held);

// The editable form of any document: unique note ids >= 1, clamped notes, each keeping its written
// spelling when that names its key (else respelled with sharps), measures built when missing. Never changes its argument; prepare(prepare(x)) == prepare(x).
// Throws ScoreError when the document is malformed (see score_from_json) or a synthesising time
// signature's numerator or denominator is present but no number.
ArvolinScore review_prepare_score(const ArvolinScore& score);
ArvolinScore review_prepare_score(ArvolinScore&& score);  // prepares the moved-in records in place
ArvolinScore review_prepare_score(const ScoreJson& document);
// The per-note part of preparation: ticks, pitch, velocity, staff and voice held to their ranges,
// then the spelling.
void review_prepare_note(ScoreNote& note);
// The spelling preparation gives a note: the sharp spelling of its MIDI key.
void review_prepare_note_spelling(ScoreNote& note);

// The measure that holds the tick (the first for earlier ticks, the last for later ones), or
// nullptr when the document has no measures. Points into `score.measures`.
const ScoreMeasure* review_measure_for_tick(const ArvolinScore& score, std::int64_t tick);
// Rewrites the note's "measure", "measure_index", "measure_start_tick" and "beat".
void review_refresh_note_measure_metadata(const ArvolinScore& score, ScoreNote& note);

// ---- spelling ----
// The MIDI key a written spelling names, or none when the step is no letter C-B (either case) or
// the alter no whole number from -2 to 2. The key may lie outside 0-127.
std::optional<int> review_spelling_key(std::string_view step, double alter, std::int64_t octave);
// The spelling a note is shown with: its own when it names the note's key, else the sharp one.
PitchSpelling review_note_spelling(const ScoreNote& note);
// Sets the note's step, alter (a whole number) and octave to review_note_spelling.
void review_spell_note(ScoreNote& note);
// Sets them to the given spelling when it names the note's key, else to the key's spelling.
void review_spell_note_as(ScoreNote& note, const PitchSpelling& spelling, std::int64_t fifths);
// Spelling of a key the editor makes: black keys as flats in keys with flats, else as sharps.
PitchSpelling review_pitch_spelling_for_key(std::int64_t midi_note, std::int64_t fifths);
// Fifths of the last key signature at or before the tick; 0 without one.
std::int64_t review_key_fifths_at(const ArvolinScore& score, std::int64_t tick);
// "Db4", "F#3", "Ebb2", "Fx5" style name of a spelling ("x" for a double sharp).
std::string review_spelling_name(const PitchSpelling& spelling);
// The spelling a typed note name writes ("Db4" gives D, -1, 4), or none when it is no name.
std::optional<PitchSpelling> review_spelling_from_note_name(std::string_view text);

}  // namespace arvolin
