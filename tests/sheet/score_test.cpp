// The score document: tolerant numbers, sharp spelling, preparation, measure lookup, JSON edges.
#include "sheet/score.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/support/midi_writer.h"
#include "support/files.h"

namespace arvolin {
namespace {

using test::TempDir;
using testing::read_text;

// A note record with only the fields that matter for timing and pitch; reading it has to supply
// the rest, such as staff, voice and velocity.
ScoreJson note_json(std::int64_t id, std::int64_t start, std::int64_t end, int key = 60) {
    return {{"note_id", id}, {"start_tick", start}, {"end_tick", end}, {"note", key}};
}

TEST(SafeNumbers, ReadNumbersAndNumericTextAndFallBackOtherwise) {
    // Both readers are called with a fallback of -1, so -1 in a row means the value was not
    // accepted as a number.
    struct Case {
        ScoreJson value;
        std::int64_t as_int;
        double as_float;
    };
    // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. Text may
    // have a sign, an exponent or blanks around it. Hexadecimal, "inf", booleans, null and arrays
    // take the fallback.
    const Case cases[] = {
        {2.5, 2, 2.5},          {3.5, 4, 3.5},   {-2.5, -2, -2.5}, {"3.6", 4, 3.6},
        {" 7 ", 7, 7.0},        {"1e3", 1000, 1000.0}, {"abc", -1, -1.0}, {"", -1, -1.0},
        {nullptr, -1, -1.0},    {true, -1, -1.0}, {ScoreJson::array(), -1, -1.0}, {"0x10", -1, -1.0},
        {"inf", -1, -1.0},      {42, 42, 42.0},
        {"+5", 5, 5.0},         {"007", 7, 7.0}, {"-", -1, -1.0}, {"+", -1, -1.0}, {"--1", -1, -1.0},
        {"1 2", -1, -1.0},      {"999999999999999", 999999999999999, 999999999999999.0},
        {"-1234567890123456", -1234567890123456, -1234567890123456.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(safe_int(c.value, -1), c.as_int) << c.value.dump();
        EXPECT_DOUBLE_EQ(safe_float(c.value, -1.0), c.as_float) << c.value.dump();
    }
    // A plain comparison cannot tell -0.0 from 0.0, so the sign bit itself is looked at.
    double zero = 0.0;
    ASSERT_TRUE(safe_number(std::string_view("-0"), &zero));
    EXPECT_TRUE(std::signbit(zero));  // as strtod reads it
    // Absurd magnitudes are held where tick arithmetic cannot overflow.
    EXPECT_EQ(safe_int(ScoreJson(1e308)), SAFE_INT_LIMIT);
    EXPECT_EQ(safe_int(ScoreJson(-1e308)), -SAFE_INT_LIMIT);
    // The largest unsigned 64-bit number has no signed counterpart. It must stop at the limit and
    // not wrap round to -1.
    EXPECT_EQ(safe_int(ScoreJson(std::uint64_t{18446744073709551615u})), SAFE_INT_LIMIT);
}

TEST(PitchSpelling, SharpsOnlyAndClamped) {
    // The octave is key / 12 - 1 and the rest gives the step: 61 = 5 x 12 + 1 is C sharp in octave
    // 4, and 127 = 10 x 12 + 7 is G in octave 9. Keys outside 0 to 127 are clamped first.
    EXPECT_EQ(review_pitch_metadata_from_midi(61), (PitchSpelling{"C", 1, 4}));
    EXPECT_EQ(review_pitch_metadata_from_midi(0), (PitchSpelling{"C", 0, -1}));
    EXPECT_EQ(review_pitch_metadata_from_midi(127), (PitchSpelling{"G", 0, 9}));
    EXPECT_EQ(review_pitch_metadata_from_midi(70), (PitchSpelling{"A", 1, 4}));
    EXPECT_EQ(review_pitch_metadata_from_midi(-5), (PitchSpelling{"C", 0, -1}));
    EXPECT_EQ(review_pitch_metadata_from_midi(1000), (PitchSpelling{"G", 0, 9}));
}

TEST(Prepare, EmptyDocumentGetsTwoBarsOfFourFour) {
    const ArvolinScore s = review_prepare_score(ScoreJson::object());
    ASSERT_EQ(s.measures.size(), 2u);
    EXPECT_EQ(s.measures[0].start_tick, 0);
    EXPECT_EQ(s.measures[0].end_tick, 1920);
    EXPECT_EQ(s.measures[1].start_tick, 1920);
    // One tick past a full 4/4 bar of 4 x 480 ticks, so even an empty score has a second bar, one
    // tick long.
    EXPECT_EQ(s.measures[1].end_tick, 1921);
    EXPECT_EQ(s.measures[1].number, "2");
    EXPECT_EQ(review_prepare_score(ScoreJson()).measures.size(), 2u);  // no score at all
    EXPECT_EQ(s.format, "arvolin_score");  // so that a save of it opens again as a score
}

TEST(Prepare, LastBarEndsOneTickAfterTheLastNote) {
    // The note ends one tick into the second bar. With the extra tick after the last note, that
    // bar runs from 1920 to 1922.
    ScoreJson doc = {{"notes", {note_json(1, 0, 1921)}}};
    const ArvolinScore s = review_prepare_score(doc);
    ASSERT_EQ(s.measures.size(), 2u);
    EXPECT_EQ(s.measures[1].start_tick, 1920);
    EXPECT_EQ(s.measures[1].end_tick, 1922);
}

TEST(Prepare, NoteIdsKeepTheFirstAndFillTheRest) {
    ScoreJson notes = ScoreJson::array();
    for (ScoreJson id : {ScoreJson(5), ScoreJson(5), ScoreJson(0), ScoreJson(2)}) {
        notes.push_back({{"note_id", id}, {"start_tick", 0}});
    }
    ArvolinScore s = review_prepare_score(ScoreJson{{"notes", notes}});
    std::vector<std::int64_t> ids;
    for (const ScoreNote& n : s.notes) ids.push_back(n.note_id);
    // The first 5 and the 2 keep their ids. The repeated 5 and the 0 get new ones above the
    // largest in use, 6 and then 7.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 6, 7, 2}));

    notes = ScoreJson::array({{{"note_id", "3.6"}}, {{"note_id", -4}}, {{"note_id", 1}}});
    s = review_prepare_score(ScoreJson{{"notes", notes}});
    // The text "3.6" is rounded to 4 and counts as a given id, so the negative one becomes 5. The
    // 1 in the last place is free and stays.
    EXPECT_EQ(s.notes[0].note_id, 4);
    EXPECT_EQ(s.notes[1].note_id, 5);
    EXPECT_EQ(s.notes[2].note_id, 1);
}

TEST(Prepare, NoteFieldsAreClampedAndRespelled) {
    // Four notes, each with its own faults: an end before the start, a negative start, values
    // below their least, and values above their greatest or given as text.
    ScoreJson doc = {{"ticks_per_beat", 480},
                     {"notes",
                      {{{"note_id", 1}, {"start_tick", 100}, {"end_tick", 50}},
                       {{"note_id", 2}, {"start_tick", -30}},
                       {{"note_id", 3},
                        {"step", "B"},
                        {"alter", -1.0},
                        {"note", 70},
                        {"accidental", "flat"},
                        {"velocity", 500},
                        {"staff", 0},
                        {"voice", 0}},
                       {{"note_id", 4}, {"note", "300"}, {"velocity", -3}, {"voice", ""}}}}};
    const ArvolinScore s = review_prepare_score(doc);
    EXPECT_EQ(s.notes[0].end_tick, 101);  // at or before its start: one tick
    EXPECT_EQ(s.notes[1].start_tick, 0);
    EXPECT_EQ(s.notes[1].end_tick, 480);  // missing: one beat
    EXPECT_EQ(s.notes[2].step, "B");  // the written B flat names key 70: kept
    EXPECT_EQ(s.notes[2].alter, -1.0);
    // No octave was given. It follows from key 70, which the written B flat names in octave 4: 60
    // + 11 - 1 = 70.
    EXPECT_EQ(s.notes[2].octave, 4);
    EXPECT_EQ(s.notes[2].accidental, "flat");
    EXPECT_EQ(s.notes[2].velocity, 127);
    EXPECT_EQ(s.notes[2].staff, 1);
    // A voice of 0 and an empty voice both become "1", so a prepared note has a voice that is not
    // blank.
    EXPECT_EQ(s.notes[2].voice, "1");
    EXPECT_EQ(s.notes[3].note, 127);
    EXPECT_EQ(s.notes[3].velocity, 1);
    EXPECT_EQ(s.notes[3].voice, "1");
    EXPECT_EQ(score_to_json(s)["notes"][2]["alter"].dump(), "-1");  // a whole number once prepared
}

TEST(Prepare, SmallResolutionStaysStoredButCountsAsTwentyFour) {
    const ArvolinScore s = review_prepare_score(ScoreJson{{"ticks_per_beat", 12}});
    EXPECT_EQ(s.ticks_per_beat, 12);
    EXPECT_EQ(score_ticks_per_beat(s), 24);
    // The bar is reckoned with 24 ticks to a beat, 4 x 24 = 96, although 12 is what the score
    // stores and saves.
    EXPECT_EQ(s.measures[0].end_tick, 96);
    EXPECT_EQ(score_to_json(s)["ticks_per_beat"], 12);
}

TEST(Prepare, SixEightBarsAndQuarterNoteBeats) {
    ScoreJson doc = {{"time_signatures", {{{"tick", 0}, {"numerator", 6}, {"denominator", 8}}}},
                     {"notes", {note_json(1, 720, 3000)}}};
    const ArvolinScore s = review_prepare_score(doc);
    ASSERT_FALSE(s.measures.empty());
    // Six eighths of 240 ticks each.
    EXPECT_EQ(s.measures[0].end_tick - s.measures[0].start_tick, 1440);
    ScoreNote n = s.notes[0];
    review_refresh_note_measure_metadata(s, n);
    // Beats count from 1 and in quarter notes, even in 6/8: 720 / 480 + 1 = 2.5.
    EXPECT_DOUBLE_EQ(*n.beat, 2.5);
    EXPECT_EQ(n.measure, "1");
    EXPECT_EQ(n.measure_index, 1);
    EXPECT_EQ(n.measure_start_tick, 0);
}

TEST(Prepare, IsIdempotentAndLeavesItsArgumentAlone) {
    // The notes have repairs to be made, such as no ids, an end before its start and a key of 200,
    // so the first preparation has real work and the second must find none left.
    ScoreJson doc = {{"format", "arvolin_score"},
                     {"notes", {note_json(0, 10, 5, 61), note_json(0, 0, 2000, 200)}},
                     {"time_signatures", {{{"tick", 0}, {"numerator", 3}, {"denominator", 4}}}}};
    const ArvolinScore original = score_from_json(doc);
    const ArvolinScore once = review_prepare_score(original);
    const ArvolinScore twice = review_prepare_score(once);
    EXPECT_EQ(score_json_text(once), score_json_text(twice));
    EXPECT_TRUE(once == twice);
    // An id of 0 and an empty measure list show that the work was done on a copy.
    EXPECT_EQ(original.notes[0].note_id, 0);
    EXPECT_TRUE(original.measures.empty());
}

TEST(Prepare, MalformedDocumentsFailWithAClearError) {
    // Each of these is wrong in the shape of the document or in a value that the bars depend on. A
    // bad value inside one note is replaced by a default instead.
    const ScoreJson bad[] = {
        {{"ticks_per_beat", "many"}},
        {{"notes", "none"}},
        {{"notes", {1, 2}}},
        {{"measures", {{"a", 1}}}},
        {{"time_signatures", {{{"numerator", "three"}}}}},
    };
    for (const ScoreJson& doc : bad) {
        EXPECT_THROW(review_prepare_score(doc), ScoreError) << doc.dump();
    }
    // A note whose end lies absurdly far away would need billions of bars: refused, not built.
    EXPECT_THROW(review_prepare_score(ScoreJson{{"notes", {note_json(1, 0, 1e15)}}}), ScoreError);
    // Bad per-note values never fail.
    EXPECT_NO_THROW(review_prepare_score(ScoreJson{{"notes", {{{"note", "x"}, {"start_tick", {1}}}}}}));
}

TEST(MeasureLookup, BisectsAndClampsToTheEnds) {
    // An end at 5000 gives bars that start at 0, 1920 and 3840.
    const ArvolinScore s = review_prepare_score(ScoreJson{{"notes", {note_json(1, 0, 5000)}}});
    ASSERT_EQ(s.measures.size(), 3u);
    EXPECT_EQ(review_measure_for_tick(s, -10)->index, 1);
    // A bar includes its first tick and excludes its end, so 1919 is in bar 1 and 1920 in bar 2.
    // Ticks before the first bar or after the last go to the nearest one.
    EXPECT_EQ(review_measure_for_tick(s, 1919)->index, 1);
    EXPECT_EQ(review_measure_for_tick(s, 1920)->index, 2);
    EXPECT_EQ(review_measure_for_tick(s, 100000)->index, 3);
    // Without measures there is nothing to clamp to and the answer is null, so a caller has to
    // check before using the result.
    EXPECT_EQ(review_measure_for_tick(ArvolinScore{}, 0), nullptr);
}

TEST(ScoreJsonEdges, UnknownKeysAndKeyOrderSurviveASave) {
    // The keys are in an unusual order, and my_tool, colour and why are unknown to the score at
    // three different levels: the document, a note and a tempo event.
    const std::string text = R"({
  "measures": [],
  "format": "arvolin_score",
  "my_tool": {"x": [1, 2]},
  "notes": [{"start_tick": 0, "note_id": 1, "note": 64, "colour": "red", "end_tick": 480}],
  "tempo_events": [{"tick": 0, "bpm": 90.5, "source": "review_override", "why": "slow"}],
  "version": 2
})";
    const ArvolinScore s = score_from_json(ScoreJson::parse(text));
    const ScoreJson back = score_to_json(s);
    std::vector<std::string> keys;
    for (auto it = back.begin(); it != back.end(); ++it) keys.push_back(it.key());
    ASSERT_GE(keys.size(), 6u);
    // Only the first six keys are compared, as the save may add fields that the text lacked after
    // them.
    EXPECT_EQ((std::vector<std::string>(keys.begin(), keys.begin() + 6)),
              (std::vector<std::string>{"measures", "format", "my_tool", "notes", "tempo_events", "version"}));
    EXPECT_EQ(back["my_tool"], ScoreJson::parse(R"({"x": [1, 2]})"));
    const ScoreJson& note = back["notes"][0];
    EXPECT_EQ(note.begin().key(), "start_tick");
    EXPECT_EQ(note["colour"], "red");
    EXPECT_EQ(back["tempo_events"][0]["why"], "slow");
    // An optional field that was absent is not written as null, but stays absent.
    EXPECT_FALSE(back["tempo_events"][0].contains("printed_bpm"));
    // Preparation keeps them too.
    const ScoreJson prepared = score_to_json(review_prepare_score(s));
    EXPECT_EQ(prepared["my_tool"], back["my_tool"]);
    EXPECT_EQ(prepared["notes"][0]["colour"], "red");
}

TEST(ScoreJsonEdges, SaveIsAtomicAndLoadRefusesOtherFiles) {
    TempDir dir;
    ArvolinScore s = review_prepare_score(ScoreJson{{"format", "arvolin_score"}, {"notes", {note_json(1, 0, 480)}}});
    s.tracks.push_back({"P1", "Flügel", 1, {}, {}});
    const auto path = dir.file("sub/score.json");
    // The test makes the folder itself, before the save that needs it.
    std::filesystem::create_directories(path.parent_path());
    save_arvolin_score(s, path);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Fl\\u00fcgel"), std::string::npos);  // non-ASCII as escapes
    EXPECT_NE(text.str().find("\n  \"version\": 2,"), std::string::npos);  // indent 2
    const ArvolinScore back = load_arvolin_score(path);
    // Loading and writing again must give back the file byte for byte, so opening and saving a
    // score changes nothing.
    EXPECT_EQ(score_json_text(back), text.str());
    EXPECT_EQ(back.tracks[0].part_name, "Flügel");
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        EXPECT_EQ(entry.path().filename(), "score.json");  // no temporary left
    }

    // Three different failures end in the same ScoreError: valid JSON that is no score, text cut
    // off in the middle, and a file that does not exist.
    test::write_bytes(dir.file("other.json"), {'{', '"', 'a', '"', ':', '1', '}'});
    test::write_bytes(dir.file("broken.json"), {'{', '"'});
    EXPECT_THROW(load_arvolin_score(dir.file("other.json")), ScoreError);
    EXPECT_THROW(load_arvolin_score(dir.file("broken.json")), ScoreError);
    EXPECT_THROW(load_arvolin_score(dir.file("missing.json")), ScoreError);
}

// A part staff's clef is saved with its part and read back; a document saved before parts had
// one reads without it and is saved again byte for byte as it was.
TEST(ScoreJsonEdges, APartsClefTravelsWithItAndOldPartsHaveNone) {
    TempDir dir;
    // Compared byte for byte further down, so the key order, the two-space indent and the final
    // newline all have to match what the writer produces.
    const std::string old_text = R"({
  "format": "arvolin_score",
  "version": 2,
  "source": "",
  "ticks_per_beat": 480,
  "notes": [],
  "tracks": [
    {
      "part_id": "P1",
      "part_name": "Cello",
      "staff": 1
    }
  ],
  "tempo_events": [],
  "time_signatures": [],
  "key_signatures": [],
  "measures": []
}
)";
    testing::write_text(dir.file("old.json"), old_text);
    ArvolinScore s = load_arvolin_score(dir.file("old.json"));
    ASSERT_EQ(s.tracks.size(), 1u);
    EXPECT_EQ(s.tracks[0].clef, std::nullopt);
    // No clef key may appear, not even as null, or every older file would change when it is saved.
    EXPECT_EQ(score_json_text(s), old_text);
    s = review_prepare_score(s);
    // Preparation must not fill in a guess for the clef.
    EXPECT_EQ(s.tracks[0].clef, std::nullopt);

    s.tracks[0].clef = "F";
    ScorePart treble{"P2", "Flute", 1, {}, {}};
    treble.clef = "G";
    s.tracks.push_back(treble);
    save_arvolin_score(s, dir.file("new.json"));
    const std::string text = read_text(dir.file("new.json"));
    // Pins the place of the new key directly after the staff, and the text form of the whole
    // entry.
    EXPECT_NE(text.find("\"staff\": 1,\n      \"clef\": \"F\"\n"), std::string::npos) << text;
    // Four ways a score can travel: through a file, through parsed JSON, through the copy and
    // through preparation. The clef must survive each, and the text must come out the same.
    for (const ArvolinScore& back : {load_arvolin_score(dir.file("new.json")), score_from_json(ScoreJson::parse(text)),
                                     json_safe_score(s), review_prepare_score(s)}) {
        ASSERT_EQ(back.tracks.size(), 2u);
        EXPECT_EQ(back.tracks[0].clef, "F");
        EXPECT_EQ(back.tracks[1].clef, "G");
        EXPECT_EQ(score_json_text(back), text);
    }
}

TEST(ScoreJsonEdges, CopyIsIndependentAndEqual) {
    ArvolinScore s = review_prepare_score(ScoreJson{{"notes", {note_json(1, 0, 480)}}});
    ArvolinScore copy = json_safe_score(s);
    EXPECT_TRUE(copy == s);
    // The change to the copy must not reach the original, so the two cannot share their notes.
    copy.notes[0].note = 10;
    EXPECT_EQ(s.notes[0].note, 60);
}

// Documents with keys out of order, unknown keys at every level, numbers of every JSON kind and
// non-ASCII texts: read, prepared and written, they give the text the JSON round-trip path gave
// (the ".prepared.json" files were written by it).
TEST(ScoreJsonEdges, OddDocumentsPrepareToTheSameText) {
    const std::filesystem::path data = std::filesystem::path(ARVOLIN_SOURCE_DIR) / "tests/sheet/data";
    TempDir dir;
    for (const char* name : {"odd_order", "odd_order_measured"}) {
        SCOPED_TRACE(name);
        const std::string expected = read_text(data / (std::string(name) + ".prepared.json"));
        ASSERT_FALSE(expected.empty());
        const ArvolinScore read = load_arvolin_score(data / (std::string(name) + ".arvolin-score.json"));
        const ArvolinScore prepared = review_prepare_score(read);
        EXPECT_EQ(score_json_compact_text(prepared), expected);
        // The direct writer must agree with the text the JSON library dumps: no indent, non-ASCII
        // as escapes, and broken UTF-8 replaced instead of raising an error.
        EXPECT_EQ(score_to_json(prepared).dump(-1, ' ', true, ScoreJson::error_handler_t::replace), expected);

        // Saved and read back: the same file text, the same prepared document.
        const std::string pretty = ScoreJson::parse(expected).dump(2, ' ', true) + "\n";
        // The compact text is parsed and dumped with an indent to get the expected file, so
        // saving, loading and preparing again are all held to the one stored result.
        save_arvolin_score(prepared, dir.file(std::string(name) + ".json"));
        EXPECT_EQ(read_text(dir.file(std::string(name) + ".json")), pretty);
        const ArvolinScore back = load_arvolin_score(dir.file(std::string(name) + ".json"));
        EXPECT_EQ(score_json_text(back), pretty);
        EXPECT_EQ(score_json_text(review_prepare_score(back)), pretty);
        // Unprepared, the written text is the ordered JSON value's own.
        EXPECT_EQ(score_json_text(read), score_to_json(read).dump(2, ' ', true) + "\n");
    }
}

// Values that JSON cannot hold come out of the copy as they would come out of a file.
TEST(ScoreJsonEdges, CopyGivesTheValuesAFileWouldGive) {
    ArvolinScore s;
    ScoreNote n;
    n.voice = "";
    n.note = 300;
    n.velocity = 0;
    n.start_tick = std::int64_t{1} << 60;
    // JSON has no NaN or infinity and the library writes them as null. Read back, the beat is then
    // missing and the tempo takes its default of 120.
    n.beat = std::numeric_limits<double>::quiet_NaN();
    // Marked as a whole number although it is not, so the copy has to settle the contradiction in
    // the same way as the file does.
    n.alter = 0.6;
    n.alter_whole = true;
    n.part_name = "bad \xff byte";
    ScoreBeam beam;
    beam.number = 0;
    beam.type = "begin";
    n.beams.push_back(beam);
    n.extra["x"] = std::numeric_limits<double>::infinity();
    s.notes.push_back(n);
    ScoreTempoEvent t;
    t.bpm = std::numeric_limits<double>::infinity();
    s.tempo_events.push_back(t);
    // The long way round, through text and back, is the reference against which the direct copy is
    // measured.
    const ArvolinScore through_file = score_from_json(ScoreJson::parse(score_json_text(s)));
    const ArvolinScore copy = json_safe_score(s);
    EXPECT_EQ(score_json_text(copy), score_json_text(through_file));
    EXPECT_EQ(copy.notes[0].voice, "1");
    EXPECT_EQ(copy.notes[0].note, 127);
    EXPECT_FALSE(copy.notes[0].beat.has_value());
    EXPECT_EQ(copy.tempo_events[0].bpm, 120.0);
}

// Texts of every kind come out of the copy and the preparation byte for byte as out of a file:
// well-formed UTF-8 (controls, NUL, DEL, the largest code points) untouched, broken sequences
// replaced as the writer replaces them.
TEST(ScoreJsonEdges, TextsComeOutAsAFileGivesThem) {
    // The first nine are valid. The others are a stray byte, cut-off sequences, a surrogate,
    // overlong forms and a value beyond U+10FFFF. The text with a NUL is given its length of 6, or
    // it would end early.
    const std::string texts[] = {
        "plain", std::string("nul\0in", 6), "del \x7f", "tab\tline\n\x01\x1f", "Zo\xc3\xab", "\xe2\x82\xac",
        "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf0\x9f\x8e\xb9", "\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf",
        "\xf4\x90\x80\x80", "\xe0\x80\xaf", "a\xc3\xab\xff", "\xe2\x82"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        ArvolinScore s;
        s.source = text;
        ScoreNote n;
        n.part_name = text;
        n.voice = text;
        n.measure = text;
        n.stem = text;
        ScoreBeam beam;
        beam.type = text;
        n.beams.push_back(beam);
        s.notes.push_back(n);
        ScorePart part;
        part.part_name = text;
        s.tracks.push_back(part);
        const ArvolinScore through_file = score_from_json(*parse_json_document<ScoreJson>(score_json_text(s)));
        // The other texts have broken bytes replaced, but a path must keep them, or it would no
        // longer name the same file.
        EXPECT_EQ(through_file.source, text);  // a path keeps its bytes
        for (const ArvolinScore& out : {json_safe_score(s), review_prepare_score(s)}) {
            EXPECT_EQ(out.source, through_file.source);
            EXPECT_EQ(out.notes[0].part_name, through_file.notes[0].part_name);
            EXPECT_EQ(out.notes[0].voice, through_file.notes[0].voice);
            EXPECT_EQ(out.notes[0].measure, through_file.notes[0].measure);
            EXPECT_EQ(out.notes[0].stem, through_file.notes[0].stem);
            EXPECT_EQ(out.notes[0].beams[0].type, through_file.notes[0].beams[0].type);
            EXPECT_EQ(out.tracks[0].part_name, through_file.tracks[0].part_name);
        }
        // Preparing the score directly and preparing it after a trip through a file must end in
        // the same text.
        EXPECT_EQ(score_json_text(review_prepare_score(s)), score_json_text(review_prepare_score(through_file)));
    }
}

// Files whose notes are not a plain list of records are read the plain way, with its results.
TEST(ScoreJsonEdges, UnusualNoteListsReadAsTheJsonValueSays) {
    TempDir dir;
    struct Case {
        const char* text;
        bool fails;
        std::size_t notes;
    };
    // When "notes" is repeated, the later list wins, so two notes are expected. A null list counts
    // as empty. The row with "format" after the notes shows that a file can be refused only once
    // its notes are already read.
    const Case cases[] = {
        {R"({"format": "arvolin_score", "notes": [1]})", true, 0},
        {R"({"format": "arvolin_score", "notes": [[]]})", true, 0},
        {R"({"format": "arvolin_score", "notes": [{"note": 60}], "notes": [{"note": 61}, {"note": 62}]})", false, 2},
        {R"({"format": "arvolin_score", "notes": null})", false, 0},
        {R"({"notes": [{"note": 60}], "format": "other"})", true, 0},
        {R"({"format": "arvolin_score", "notes": [{"start_tick": 10}], "ticks_per_beat": 96})", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = dir.file("case.json");
        {
            // The stream lives in a block of its own, so the text is flushed and the file closed
            // before it is loaded.
            std::ofstream out(path, std::ios::binary);
            out << c.text;
        }
        if (c.fails) {
            EXPECT_THROW(load_arvolin_score(path), ScoreError);
            // A refused text has no score to compare, so the checks below are skipped.
            continue;
        }
        const ArvolinScore read = load_arvolin_score(path);
        EXPECT_EQ(score_json_text(read), score_json_text(score_from_json(ScoreJson::parse(c.text))));
        EXPECT_EQ(read.notes.size(), c.notes);
    }
}

// The score reader gives what nlohmann's reading of the same text gives, and refuses what it
// refuses with the same sentence: numbers at the edges of their kinds, escapes, repeated keys,
// texts that are not UTF-8, byte-order marks and NUL bytes.
TEST(ScoreJsonEdges, ReaderAgreesWithThePlainParseAtTheEdges) {
    TempDir dir;
    const std::string head = R"({"format": "arvolin_score", "ticks_per_beat": 480, "notes": [)";
    // The first entry has the largest unsigned 64-bit number, one more than that, and one less
    // than the smallest signed one; the last two fit no integer type and are read as reals. Later
    // entries mix key orders, repeated keys and values of the wrong kind.
    const std::string notes[] = {
        R"({"note_id": 18446744073709551615, "start_tick": 18446744073709551616, "end_tick": -9223372036854775809})",
        R"({"note_id": -0, "beat": -0.0, "alter": 1E0, "octave": 4e0, "velocity": 0.1e1, "staff": 2.50})",
        R"({"note_id": 1, "beat": 1e-400, "alter": 2.2250738585072011e-308, "start_tick": 123456789012345678901234567890})",
        R"({"note_id": 1, "beat": 12345678901234567.90, "alter": 0.12345678901234567890, "z": [1234567890123456789.5]})",
        R"({"note_id": 1, "note": 61, "note": 62, "start_tick": 0, "start_tick": 480})",
        R"({"note_id": 1, "colour": "red", "colour": "blue", "z": [1, {"a": [2.5, null]}], "note": 60})",
        R"({"end_tick": 960, "note": 64, "note_id": 3, "step": "E", "x": {"y": {}}})",
        R"({"part_name": "Fl\u00fcgel \ud83c\udfb9 \"q\" \\ \/ \b\f\n\r\t", "voice": "\u0000"})",
        "{\"part_name\": \"Fl\xc3\xbcgel\", \"stem\": \"\xe2\x82\xac\"}",
        R"({"beams": [{"number": 1, "type": "begin", "number": 2}], "start_tick": 5})",
        R"({})",
        // Values of every kind where a field expects another.
        R"({"part_id": 5, "part_name": 2.5, "voice": true, "measure": 12, "step": null, "tie_start": "yes",)"
        R"( "tie_stop": 0.0, "accidental": {}, "stem": [], "beams": "x", "velocity": "100", "octave": "5",)"
        R"( "notated_type": 1e2, "staff": false, "note": -3})",
        R"({"voice": false, "tie_start": 1, "tie_stop": "", "beams": [{"number": "2", "type": 3}],)"
        R"( "measure_index": "7", "tuplet_actual": true, "dot_count": null, "alter": "-1", "note_id": 2.5})",
        R"({"voice": 0, "beat": "2.5", "measure_start_tick": 18446744073709551615, "z": "\u00e9", "y": true,)"
        R"( "x": null, "part_id": -7, "part_name": "", "end_tick": "12"})",
    };
    // Breaches of JSON itself, so the whole file has to be refused: lone surrogates, broken UTF-8,
    // reals too large for a double, malformed numbers, a trailing comma and a raw tab inside a
    // text.
    const std::string refused[] = {
        R"({"part_name": "\udc00"})",
        R"({"part_name": "\ud800"})",
        "{\"part_name\": \"\xc3\"}",
        "{\"part_name\": \"\xed\xa0\x80\"}",
        "{\"part_name\": \"\xc0\xaf\"}",
        R"({"beat": 1e400})",
        R"({"beat": -1e400})",
        R"({"beat": 01})",
        R"({"beat": 1.})",
        R"({"beat": .5})",
        R"({"beat": +1})",
        R"({"beat": NaN})",
        R"({"a": 1,})",
        "{\"part_name\": \"a\tb\"}",
    };
    // The stream is destroyed on return, which writes out the text before the caller loads the
    // path.
    auto write = [&](const std::string& text) {
        const auto path = dir.file("case.json");
        std::ofstream out(path, std::ios::binary);
        out << text;
        return path;
    };
    for (const std::string& note : notes) {
        // The note stands twice, so its second reading follows one that has just filled the same
        // fields.
        const std::string text = head + note + ", " + note + "]}";
        SCOPED_TRACE(text);
        const ArvolinScore read = load_arvolin_score(write(text));
        const ArvolinScore plain = score_from_json(ScoreJson::parse(text));
        EXPECT_TRUE(read == plain);
        // Equality alone would miss a lost sign, as -0.0 == 0.0 holds, but the two are written
        // differently.
        EXPECT_EQ(score_json_text(read), score_json_text(plain));
        EXPECT_EQ(read.notes.size(), 2u);
    }
    // Notes of changing shapes one after another (the reader keeps its room from note to note).
    {
        std::string text = head;
        for (std::size_t i = 0; i < std::size(notes); ++i) text += notes[i] + ", ";
        // The condition tests i and then lowers it, so the body runs from the last note down to 0,
        // where the list is closed. Forwards and backwards together, each note appears twice.
        for (std::size_t i = std::size(notes); i-- > 0;) text += notes[i] + (i > 0 ? ", " : "]}");
        const ArvolinScore read = load_arvolin_score(write(text));
        const ArvolinScore plain = score_from_json(ScoreJson::parse(text));
        EXPECT_TRUE(read == plain);
        EXPECT_EQ(score_json_text(read), score_json_text(plain));
        EXPECT_EQ(read.notes.size(), 2 * std::size(notes));
    }
    const std::string invalid = ": " + json_read_error_text(JsonReadError::invalid);
    for (const std::string& note : refused) {
        const std::string text = head + note + "]}";
        SCOPED_TRACE(text);
        // Makes sure the entry is truly invalid for the library too. With exceptions turned off, a
        // failed parse returns a discarded value.
        EXPECT_TRUE(ScoreJson::parse(text, nullptr, false).is_discarded());
        try {
            load_arvolin_score(write(text));
            ADD_FAILURE() << "read";
        } catch (const ScoreError& error) {
            // Only the end of the message is compared, as what comes before the colon is not this
            // test's concern.
            EXPECT_TRUE(std::string(error.what()).ends_with(invalid)) << error.what();
        }
    }
    // A byte-order mark and a NUL byte after the document read as nlohmann reads them.
    const std::string plain_text = head + notes[0] + "]}";
    // No outcome is written down here: whichever way the library decides, the reader must follow.
    // The NUL is appended as a string of length 1, because a literal would end at it.
    for (const std::string& text : {"\xef\xbb\xbf" + plain_text, plain_text + std::string(1, '\0')}) {
        const ScoreJson document = ScoreJson::parse(text, nullptr, false);
        if (document.is_discarded()) {
            EXPECT_THROW(load_arvolin_score(write(text)), ScoreError);
        } else {
            EXPECT_EQ(score_json_text(load_arvolin_score(write(text))), score_json_text(score_from_json(document)));
        }
    }
    // Nesting past the limit keeps its own sentence.
    const std::string deep = head + "{\"x\": " + std::string(600, '[') + std::string(600, ']') + "}]}";
    // The text has 600 nested lists and is well formed, so the message must speak of depth and not
    // of invalid JSON.
    try {
        load_arvolin_score(write(deep));
        ADD_FAILURE() << "read";
    } catch (const ScoreError& error) {
        EXPECT_TRUE(std::string(error.what()).ends_with(json_read_error_text(JsonReadError::too_deep))) << error.what();
    }
}

// The text written in pieces is the whole text, in order, and a large score comes in several.
TEST(ScoreJsonEdges, TextInPiecesIsTheWholeText) {
    ScoreJson document = {{"format", "arvolin_score"}, {"notes", ScoreJson::array()}};
    for (int i = 0; i < 6000; ++i) document["notes"].push_back(note_json(i + 1, i * 240, i * 240 + 240, 40 + i % 40));
    // An unknown key after the notes, so the end of the text is also checked, not just the long
    // list.
    document["zz"] = "after";
    const ArvolinScore score = review_prepare_score(score_from_json(document));
    std::string joined;
    int pieces = 0;
    write_score_json_text(score, [&](std::string_view piece) {
        joined += piece;
        ++pieces;
    });
    // No piece may be lost, repeated or out of order. The count after it shows that the text was
    // not simply handed over in one go.
    EXPECT_EQ(joined, score_json_text(score));
    EXPECT_GT(pieces, 1);
}

// A note carrying many keys the score does not know (a hand-edited or hostile file): the writer's
// buffer grows with the text, not with the text for every key. Ten times the keys cost at most
// 15 times the growth (a writer that regrows its buffer for each key costs over 20 times here).
TEST(ScoreJsonEdges, WritingManyUnknownKeysGrowsTheBufferLinearly) {
    // Writes one note with the given number of unknown keys and returns what the writer's buffer
    // cost. It also checks that measuring does not change the text.
    const auto growth_with = [](int keys) {
        ArvolinScore score = review_prepare_score(ArvolinScore{});
        ScoreNote note;
        note.note_id = 1;
        note.end_tick = 480;
        for (int i = 0; i < keys; ++i) note.extra["k" + std::to_string(i)] = i % 10;
        score.notes.push_back(std::move(note));
        ScoreTextGrowth growth;
        const std::string text = score_json_text(score, growth);
        EXPECT_EQ(text, score_json_text(score));
        const ScoreJson note_read = ScoreJson::parse(text)["notes"][0];
        // The last key is looked up with -1 as the default, which no stored value can be, so a
        // missing key shows. With 10,000 keys it is k9999, holding 9.
        EXPECT_EQ(note_read.value("k" + std::to_string(keys - 1), -1), (keys - 1) % 10);
        return growth;
    };
    const ScoreTextGrowth small = growth_with(10000);
    const ScoreTextGrowth large = growth_with(100000);
    // A count of 0 would mean nothing was measured, and the bound below would then be 0 as well.
    ASSERT_GT(small.bytes, 0u);
    EXPECT_LE(large.bytes, 15 * small.bytes) << small.bytes << " then " << large.bytes << " bytes";
    // The small score may do without regrowing at all. Taking at least 1 keeps the bound from
    // becoming 0.
    EXPECT_LE(large.grows, 15 * std::max<std::size_t>(small.grows, 1)) << small.grows << " then " << large.grows;
}

// Many small damages to a stored document (bytes dropped, doubled, replaced by JSON's own
// characters): the reader takes or refuses each as nlohmann's reading of the same text does.
TEST(ScoreJsonEdges, DamagedDocumentsReadAsThePlainParseReadsThem) {
    TempDir dir;
    // Short, but with nested unknown values, beams, an escape, keys in different orders and fields
    // of unusual kinds, so that one changed byte can land in each of these.
    const std::string base =
        R"({"format": "arvolin_score", "version": 2, "ticks_per_beat": 480, "zz": [1, -2.5e3, "\u00e9"],)"
        R"( "notes": [{"note_id": 1, "note": 60, "start_tick": 0, "end_tick": 480, "beams": [{"number": 1,)"
        R"( "type": "begin"}], "x": {"y": [true, null]}}, {"end_tick": 960, "note_id": 2, "note": 62,)"
        R"( "voice": 2, "alter": -1, "beat": 1.5, "part_name": "Fl\u00fcgel"}], "measures": [{"index": 1}]})";
    const char alphabet[] = "{}[]:,\"\\0123456789.-+eE \u00e9\x01";
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    const auto path = dir.file("case.json");
    int read = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = base;
        const int damages = 1 + static_cast<int>(next(3));
        for (int d = 0; d < damages; ++d) {
            // The size is taken anew for each damage, since dropping and doubling bytes change it.
            // At most three are dropped, so the text never becomes empty.
            const std::size_t at = next(static_cast<std::uint32_t>(text.size()));
            switch (next(3)) {
            case 0: text.erase(at, 1); break;
            case 1: text.insert(at, 1, text[at]); break;
            // sizeof counts the closing NUL of the literal, and the subtraction keeps it out of
            // the choice.
            default: text[at] = alphabet[next(sizeof(alphabet) - 1)]; break;
            }
        }
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << text;
        }
        SCOPED_TRACE(text);
        // Stays empty when the library refuses the text or the result is no score, which is how a
        // refusal is expected below.
        std::optional<std::string> expected;
        try {
            const ScoreJson document = ScoreJson::parse(text);
            if (is_arvolin_score_json(document)) expected = score_json_text(score_from_json(document));
        } catch (const std::exception&) {
        }
        try {
            const std::string got = score_json_text(load_arvolin_score(path));
            // Assertions, not expectations: the first disagreement ends the test, with the damaged
            // text in the trace.
            ASSERT_TRUE(expected.has_value());
            ASSERT_EQ(got, *expected);
            ++read;
        } catch (const ScoreError&) {
            ASSERT_FALSE(expected.has_value());
        }
    }
    // Agreement on refusals alone would prove little, so a fair share of the rounds has to reach
    // the comparison of texts.
    EXPECT_GT(read, 100);  // the damages leave many documents readable
}

// A score whose notes take every form a save gives a note: with and without the measure fields,
// alterations written whole and as reals, beams, tuplets, nulls, and texts that need escapes.
ArvolinScore saved_forms_score() {
    ArvolinScore s;
    s.source = "/scores/Fl\xc3\xbcgel \"1\".musicxml";
    ScoreNote a;
    a.note_id = 1;
    a.part_name = "Fl\xc3\xbcgel \xf0\x9f\x8e\xb9";
    a.measure = "1";
    a.measure_index = 1;
    a.measure_start_tick = 0;
    a.beat = 1.0;
    a.alter = 0.0;
    a.start_tick = 0;
    a.end_tick = 480;
    a.notated_type = "16th";
    a.accidental = "sharp";
    a.stem = "up";
    // Two beams on one note, and the copy below has none, so the list changes its length from note
    // to note.
    a.beams = {ScoreBeam{.number = 1, .type = "begin", .extra = {}, .key_order = {}},
               ScoreBeam{.number = 2, .type = "begin", .extra = {}, .key_order = {}}};
    a.tuplet_actual = 3;
    a.tuplet_normal = 2;
    ScoreNote b;
    b.note_id = 999999999999999;
    b.part_id = "P\"2\\";
    b.part_name = "Bass";
    b.staff = 2;
    b.voice = "2";
    b.step = "E";
    b.alter = -1.0;
    // Tells the writer to put the alteration down as -1, where the notes without this mark have
    // theirs written as a real.
    b.alter_whole = true;
    b.octave = 3;
    b.note = 51;
    // The largest ticks that reading lets through unchanged, so this note tests the upper edge
    // without being clamped.
    b.start_tick = SAFE_INT_LIMIT - 1;
    b.end_tick = SAFE_INT_LIMIT;
    b.velocity = 127;
    b.tie_start = true;
    b.tie_stop = true;
    // Starts as a full copy of the first note and changes just what is set below, so both keep the
    // tuplet_normal and the beams' neighbours differ.
    ScoreNote c = a;
    c.note_id = 3;
    c.measure = "2a";
    c.beat = 2.25;
    c.alter = 0.5;
    c.step = "c";
    c.voice = "\x01";
    c.beams.clear();
    c.tuplet_actual.reset();
    // The first note returns at the end under a new id, so a plain record also follows one without
    // beams and with an empty tuplet.
    s.notes = {a, b, c, a};
    s.notes[3].note_id = 4;
    ScorePart part;
    part.part_id = "P1";
    part.part_name = a.part_name;
    s.tracks.push_back(part);
    s.tempo_events.push_back(ScoreTempoEvent{});
    s.measures.push_back(ScoreMeasure{});
    s.original_source = "/scores/x.pdf";
    return s;
}

// A score needs no copy before it is written only when the copy would equal it: every value a
// round trip through a file would change is seen.
TEST(ScoreJsonEdges, AScoreThatAFileGivesBackAsItIsNeedsNoCopy) {
    // Preparation brings fields into range, so the base passes the check and each change below is
    // the single reason for a different answer.
    const ArvolinScore base = review_prepare_score(saved_forms_score());
    EXPECT_TRUE(is_json_safe(base));
    EXPECT_TRUE(json_safe_score(base) == base);
    const double inf = std::numeric_limits<double>::infinity();
    // Each entry spoils one value: out of range, not finite, broken UTF-8, an empty voice, or an
    // alteration marked whole that is not. The é and the list under extra are well formed and
    // still answer false, so false means that a copy is made, not that it must differ.
    const std::function<void(ArvolinScore&)> changes[] = {
        [](ArvolinScore& s) { s.version = SAFE_INT_LIMIT + 1; },
        [](ArvolinScore& s) { s.notes[1].part_name = "\xc3"; },
        [](ArvolinScore& s) { s.notes[1].voice = ""; },
        [](ArvolinScore& s) { s.notes[1].measure = "\xed\xa0\x80"; },
        [](ArvolinScore& s) { s.notes[1].measure_index = -SAFE_INT_LIMIT - 1; },
        [=](ArvolinScore& s) { s.notes[1].beat = inf; },
        [](ArvolinScore& s) {
            s.notes[1].alter = 0.5;
            s.notes[1].alter_whole = true;
        },
        [](ArvolinScore& s) {
            s.notes[1].alter = -0.0;
            s.notes[1].alter_whole = true;
        },
        [](ArvolinScore& s) {
            s.notes[1].alter = std::nan("");
            s.notes[1].alter_whole = false;
        },
        [](ArvolinScore& s) { s.notes[1].note = 128; },
        [](ArvolinScore& s) { s.notes[1].velocity = 0; },
        [](ArvolinScore& s) { s.notes[1].end_tick = std::numeric_limits<std::int64_t>::max(); },
        [](ArvolinScore& s) { s.notes[1].stem = "\x80"; },
        [](ArvolinScore& s) { s.notes[0].beams[0].number = 0; },
        [](ArvolinScore& s) { s.notes[0].beams[0].type = "\xfe"; },
        [](ArvolinScore& s) { s.notes[0].beams[0].extra["x"] = "\xc3\xa9"; },
        [](ArvolinScore& s) { s.notes[1].tuplet_normal = SAFE_INT_LIMIT + 5; },
        [=](ArvolinScore& s) { s.notes[1].extra["x"] = inf; },
        [](ArvolinScore& s) { s.notes[1].extra["y"] = ScoreJson::array({1}); },
        [](ArvolinScore& s) { s.tracks[0].staff = SAFE_INT_LIMIT + 1; },
        [=](ArvolinScore& s) { s.tempo_events[0].bpm = -inf; },
        [=](ArvolinScore& s) { s.tempo_events[0].printed_bpm = inf; },
        [](ArvolinScore& s) { s.tempo_events[0].measure = "\xc0\xaf"; },
        [](ArvolinScore& s) { s.measures[0].number = "\xf5"; },
        [](ArvolinScore& s) { s.extra["z"] = "\xc3\xa9"; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        // A fresh score each time, so the changes do not add up and the traced index names the one
        // at fault.
        ArvolinScore s = base;
        changes[i](s);
        EXPECT_FALSE(is_json_safe(s));
    }
    // Well-formed texts of any kind and whole alterations need nothing.
    ArvolinScore texts = base;
    // A four-byte character, DEL and a control character need escapes in the text, yet come back
    // unchanged, so they call for no copy.
    texts.notes[1].part_name = "Fl\xc3\xbcgel \xf0\x9f\x8e\xb9 \x7f\x01";
    texts.notes[1].alter = -2.0;
    texts.notes[1].alter_whole = true;
    texts.notes[1].extra["n"] = 1.5;
    EXPECT_TRUE(is_json_safe(texts));
    EXPECT_TRUE(json_safe_score(texts) == texts);
    // Nor do paths, whatever their bytes: a file gives them back as they are.
    ArvolinScore paths = base;
    // A lone 0xFF would make any other text fail the check, but paths are kept by their bytes.
    paths.source = "a\xff";
    paths.sheet_project_manifest = "/m\xe2\x82/x.arvolin-sheet.json";
    EXPECT_TRUE(is_json_safe(paths));
    EXPECT_TRUE(json_safe_score(paths) == paths);
}

// The score of a text as nlohmann's reading of it gives it, written as a file; nothing when
// that reading refuses it.
std::optional<std::string> plain_reading(const std::string& text) {
    // The reference for the tests below. Every kind of failure, from a syntax error to a field the
    // score cannot take, becomes an empty result.
    try {
        const ScoreJson document = ScoreJson::parse(text);
        if (is_arvolin_score_json(document)) return score_json_text(score_from_json(document));
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A saved score, changed in any way, is read as nlohmann's reading of the same text reads it.
TEST(SavedScores, ReadAsThePlainParseReadsThemHoweverChanged) {
    TempDir dir;
    const auto path = dir.file("case.arvolin-score.json");
    // Writes the text, loads it and compares with the plain reading. Two empty results count as
    // equal, so both sides must refuse or both must give the same score. The return value says
    // which of the two it was.
    auto check = [&](const std::string& text) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << text;
        }
        SCOPED_TRACE(text.substr(0, 2000));
        const std::optional<std::string> expected = plain_reading(text);
        std::optional<std::string> got;
        try {
            got = score_json_text(load_arvolin_score(path));
        } catch (const ScoreError&) {
        }
        EXPECT_EQ(got, expected);
        return got.has_value();
    };
    const std::string base = score_json_text(saved_forms_score());
    // The unchanged text has to load first. If it were refused, the changed ones could agree
    // merely by being refused as well.
    ASSERT_TRUE(check(base));
    EXPECT_EQ(score_json_text(load_arvolin_score(path)), base);
    auto compact = [](std::string text) {
        std::string out;
        bool in_text = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) in_text = !in_text;
            if (!in_text && (text[i] == '\n' || text[i] == ' ')) continue;
            out += text[i];
        }
        return out;
    };
    // Each pair replaces one piece of the saved text. Some keep the meaning in another spelling,
    // such as 1.0 for 1 or an escaped letter in a key; others change the kind of a value, repeat
    // or move a key, or break the syntax.
    const std::pair<std::string, std::string> changes[] = {
        {"\"note_id\": 1,", "\"note_id\": 1.0,"},      {"\"note_id\": 1,", "\"note_id\": \"1\","},
        {"\"note_id\": 1,", "\"note_id\": -0,"},       {"\"note_id\": 1,", "\"note_id\": 1e0,"},
        {"\"note_id\": 1,", "\"note_id\": 01,"},       {"\"note_id\": 1,", "\"zz\": 1, \"note_id\": 1,"},
        {"\"note_id\": 1,", "\"note\\u005fid\": 1,"},  {"\"voice\": \"1\"", "\"voice\": 1"},
        {"\"voice\": \"1\"", "\"voice\": \"\""},       {"\"voice\": \"1\"", "\"voice\": null"},
        {"\"measure\": \"1\",", "\"measure\": null,"}, {"\"measure\": \"1\",", "\"measure\": 1,"},
        {"\"measure\": \"1\",", ""},                   {"\"beat\": 1.0,", "\"beat\": 1,"},
        {"\"beat\": 1.0,", "\"beat\": \"1.0\","},      {"\"beat\": 1.0,", "\"beat\": 1.0e0,"},
        {"\"beat\": 1.0,", "\"beat\": 0.30000000000000004,"},
        {"\"beat\": 1.0,", "\"beat\": 123456789012345.67,"},
        {"\"beat\": 1.0,", "\"beat\": 1e400,"},        {"\"alter\": 0.0,", "\"alter\": 0,"},
        {"\"alter\": 0.0,", "\"alter\": -0.0,"},       {"\"alter\": 0.0,", "\"alter\": 5e-324,"},
        {"\"alter\": 0.0,", "\"alter\": 12345678901234567890,"},
        {"\"velocity\": 84,", "\"velocity\": 84.5,"},  {"\"velocity\": 84,", "\"velocity\": 999999999999999999999,"},
        {"\"velocity\": 84,", "\"velocity\": -9007199254740993,"},
        {"\"tie_start\": false,", "\"tie_start\": 0,"}, {"\"tie_start\": false,", "\"tie_start\": \"no\","},
        {"\"beams\": [],", "\"beams\": {},"},          {"\"beams\": [],", "\"beams\": [1],"},
        {"\"beams\": [],", "\"beams\": [{\"type\": \"x\", \"number\": 1}],"},
        {"\"beams\": [],", "\"beams\": [{\"number\": 1.5, \"type\": \"x\"}],"},
        {"\"tuplet_normal\": null", "\"tuplet_normal\": null, \"zz\": [true]"},
        {"\"stem\": \"up\"", "\"stem\": \"u\\u0070\""}, {"\"stem\": \"up\"", "\"stem\": \"\\ud800\""},
        {"\"stem\": \"up\"", "\"stem\": \"\\u0000\""}, {"\"stem\": \"up\"", "\"stem\": \"\xc3\xa9\""},
        {"\"stem\": \"up\"", "\"stem\": \"\xc3\""},     {"\"stem\": \"up\"", "\"stem\": \"a\tb\""},
        {"\"version\": 2,", "\"version\": [2],"},      {"\"version\": 2,", "\"ver\\u0073ion\": 2, \"notes\": [],"},
        {"\"notes\": [", "\"zz\": {\"notes\": [1]},\n  \"notes\": ["},
        {"\"notes\": [", "\"notes\": [1, "},          {"\"notes\": [", "\"notes\": [[], "},
        {"\n  \"tracks\"", "\n  \"notes\": [],\n  \"tracks\""},
        {"{\n  \"format\"", "{\n  \"notes\": [],\n  \"format\""},
        {"\"format\": \"arvolin_score\"", "\"format\": \"other\""},
    };
    for (const auto& [from, to] : changes) {
        std::string text = base;
        const std::size_t at = text.find(from);
        // A piece that is not found would leave the text as it was and the case would test
        // nothing, so a change in the writer's format shows up here.
        ASSERT_NE(at, std::string::npos) << from;
        check(text.replace(at, from.size(), to));
    }
    // Whole-file variants: other spacing, a byte-order mark, a stray letter or NUL after the end,
    // and a file cut off halfway.
    for (const std::string& text : {compact(base), "\xef\xbb\xbf" + base, base + "x", base + std::string(1, '\0'),
                                    base.substr(0, base.size() / 2)}) {
        check(text);
    }
    {
        std::string blanks = base;
        // The step of 2 passes over the newline just inserted. With a smaller step the search
        // would find it again and never end.
        for (std::size_t at = 0; (at = blanks.find('\n', at)) != std::string::npos; at += 2) blanks.replace(at, 1, "\r\n\t");
        check(blanks);
    }
    // Small damages anywhere.
    const char alphabet[] = "{}[]:,\"\\0123456789.-+eEnul \x01\xc3";
    std::uint32_t seed = 4321;
    auto next = [&seed](std::uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    int read = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string text = base;
        // One or two damages a round; the generator is asked once, when the loop starts.
        for (int d = 1 + static_cast<int>(next(2)); d > 0; --d) {
            const std::size_t at = next(static_cast<std::uint32_t>(text.size()));
            switch (next(3)) {
            case 0: text.erase(at, 1); break;
            case 1: text.insert(at, 1, text[at]); break;
            default: text[at] = alphabet[next(sizeof(alphabet) - 1)]; break;
            }
        }
        if (check(text)) ++read;
        // The check only records a mismatch and goes on. Leaving here keeps one fault from being
        // reported up to 1500 times.
        if (HasFailure()) return;
    }
    EXPECT_GT(read, 100);
}

// A project saved before a field existed lacks it in every note, whichever field it is: the file
// is read once, by the reader every score file goes through, and as nlohmann reads its text. Only
// a text that reader refuses (here one behind a byte-order mark) is read a second time, the plain
// way, which the count shows.
TEST(SavedScores, AnOlderSaveWithoutAFieldIsReadOnce) {
    TempDir dir;
    const auto path = dir.file("older.arvolin-score.json");
    const ScoreJson document = score_to_json(review_prepare_score(saved_forms_score()));
    const ScoreJson& first = document["notes"][0];
    // The first note has to carry nearly all the fields, because the loop takes the names of the
    // fields to remove from it.
    ASSERT_GT(first.size(), 20u);
    std::string text;
    for (auto field = first.begin(); field != first.end(); ++field) {
        SCOPED_TRACE(field.key());
        ScoreJson older = document;
        // Removed from every note, as in a file written before the field was known, and not just
        // from the one that supplied the name.
        for (ScoreJson& note : older["notes"]) note.erase(field.key());
        text = older.dump(2, ' ', true) + "\n";
        testing::write_text(path, text);
        // The count keeps running across loads, so only the difference around a single load has a
        // meaning.
        const std::size_t before = score_texts_read_again();
        const ArvolinScore read = load_arvolin_score(path);
        EXPECT_EQ(score_texts_read_again(), before);
        EXPECT_EQ(score_json_text(read), score_json_text(score_from_json(ScoreJson::parse(text))));
        EXPECT_EQ(read.notes.size(), document["notes"].size());
    }
    // Reuses the text of the last round, which has just been read at the first attempt, so the
    // mark in front is the only cause of the second reading.
    testing::write_text(path, "\xef\xbb\xbf" + text);
    const std::size_t before = score_texts_read_again();
    EXPECT_EQ(score_json_text(load_arvolin_score(path)), score_json_text(score_from_json(ScoreJson::parse(text))));
    EXPECT_EQ(score_texts_read_again(), before + 1);
}

// The text of a score is what the JSON library writes for it, whatever the bytes of its texts and
// the values of its reals.
TEST(SavedScores, TextIsWhatTheJsonLibraryWrites) {
    std::vector<std::string> texts;
    for (int byte = 0; byte < 256; ++byte) {
        // The lengths lie on both sides of 8 and 16, where a writer that looks at eight bytes at a
        // time would switch to single ones. The byte stands first, in the middle and last.
        for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 17u}) {
            for (std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
                std::string text(length, 'a');
                // From 128 on, such a byte alone is broken UTF-8, so half of the texts also test
                // the replacement.
                text[at] = static_cast<char>(byte);
                texts.push_back(text);
            }
        }
    }
    // Both zeros, whole numbers around 1e15, integers near the limit of what a double holds
    // exactly, and very large and very small values: places where the written form may change.
    const double reals[] = {0.0,  -0.0,   1.0,   -1.0,  2.25, 0.1,       1e14,     999999999999999.0,
                            1e15, -1e15,  1e16,  0.5,   3e-5, 123456.75, -7.0e-300, 9007199254740993.0,
                            1e300, 4503599627370497.0};
    ArvolinScore s;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ScoreNote n;
        n.note_id = static_cast<std::int64_t>(i);
        n.part_name = texts[i];
        n.beat = reals[i % std::size(reals)];
        // Shifted by seven places against the beat, so a note has two different reals. With 4608
        // notes and 18 values, each value is used in both fields.
        n.alter = reals[(i + 7) % std::size(reals)];
        s.notes.push_back(n);
    }
    // The replace handler is needed because the texts contain broken UTF-8, at which the library
    // would otherwise throw. Only the indented form ends with a newline.
    EXPECT_EQ(score_json_text(s), score_to_json(s).dump(2, ' ', true, ScoreJson::error_handler_t::replace) + "\n");
    EXPECT_EQ(score_json_compact_text(s), score_to_json(s).dump(-1, ' ', true, ScoreJson::error_handler_t::replace));
}

}  // namespace
}  // namespace arvolin
