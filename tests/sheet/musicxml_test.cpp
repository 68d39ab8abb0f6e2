// The MusicXML/MXL reader on tiny hand-written fixtures, MXL archives zipped here, and bad input.
#include "sheet/musicxml.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/midi_reader.h"
#include "engine/support/midi_writer.h"
#include "engine/track_guidance.h"
#include "sheet/score_midi.h"
#include "support/files.h"

namespace arvolin {
namespace {

using test::TempDir;
using testing::write_text;

std::string note(const std::string& step, int octave, int duration, const std::string& extra = "",
                 const std::string& alter = "") {
    return "<note>" + extra + "<pitch><step>" + step + "</step>" +
           (alter.empty() ? "" : "<alter>" + alter + "</alter>") + "<octave>" + std::to_string(octave) +
           "</octave></pitch><duration>" + std::to_string(duration) + "</duration></note>";
}

std::string rest(int duration) { return "<note><rest/><duration>" + std::to_string(duration) + "</duration></note>"; }

std::string part(const std::string& id, const std::vector<std::string>& measures) {
    std::string out = "<part id=\"" + id + "\">";
    for (std::size_t i = 0; i < measures.size(); ++i) {
        out += "<measure number=\"" + std::to_string(i + 1) + "\">" + measures[i] + "</measure>";
    }
    return out + "</part>";
}

std::string document(const std::string& parts, const std::string& part_list = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<score-partwise version=\"3.1\"><part-list>" + part_list +
           "</part-list>" + parts + "</score-partwise>";
}

std::string one_part(const std::vector<std::string>& measures) { return document(part("P1", measures)); }

const std::string DIV1 = "<attributes><divisions>1</divisions></attributes>";

ArvolinScore read(const std::string& xml) { return parse_musicxml_bytes(xml, "/x/score.musicxml"); }

TEST(MusicXml, ChordSharesOnsetAndMovesTheCursorOnce) {
    const ArvolinScore s = read(one_part(
        {DIV1 + note("C", 4, 1) + note("E", 4, 1, "<chord/>") + note("G", 4, 1, "<chord/>") + note("D", 4, 1)}));
    ASSERT_EQ(s.notes.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.notes[i].start_tick, 0);
    EXPECT_EQ((std::vector<int>{s.notes[0].note, s.notes[1].note, s.notes[2].note}), (std::vector<int>{60, 64, 67}));
    EXPECT_EQ(s.notes[3].start_tick, 480);
    EXPECT_EQ(s.notes[3].note, 62);
    EXPECT_EQ(s.ticks_per_beat, 480);
    EXPECT_EQ(s.source, "/x/score.musicxml");
    EXPECT_EQ(s.notes[0].velocity, 84);
    EXPECT_EQ(s.notes[0].alter, 0.0);
    EXPECT_FALSE(s.notes[0].alter_whole);
}

TEST(MusicXml, BackupAndForwardStayInsideTheMeasure) {
    const std::string voice2 = "<voice>2</voice>";
    const ArvolinScore s = read(one_part({
        DIV1 + note("C", 5, 4) + "<backup><duration>4</duration></backup>" + note("C", 3, 2, "", "") +
            "<forward><duration>1</duration></forward>" + note("D", 3, 1),
        note("E", 4, 1) + "<backup><duration>9</duration></backup>" + note("F", 4, 1),
    }));
    ASSERT_EQ(s.notes.size(), 5u);
    EXPECT_EQ(s.notes[0].start_tick, 0);
    EXPECT_EQ(s.notes[1].start_tick, 0);
    EXPECT_EQ(s.notes[2].start_tick, 3 * 480);  // after the forward
    ASSERT_EQ(s.measures.size(), 2u);
    EXPECT_EQ(s.measures[0].end_tick, 1920);
    // The backup past the bar line stops at it.
    EXPECT_EQ(s.notes[3].start_tick, 1920);
    EXPECT_EQ(s.notes[4].start_tick, 1920);
    EXPECT_EQ(s.measures[1].start_tick, 1920);
    EXPECT_EQ(s.measures[1].end_tick, 2400);
}

TEST(MusicXml, TiesJoinAcrossTheBarLine) {
    const std::string tied_start =
        "<note><pitch><step>G</step><octave>4</octave></pitch><duration>2</duration><tie type=\"start\"/>"
        "<type>half</type></note>";
    const std::string tied_stop =
        "<note><pitch><step>G</step><octave>4</octave></pitch><duration>1</duration><tie type=\"stop\"/>"
        "<type>quarter</type></note>";
    const ArvolinScore t = read(one_part({DIV1 + rest(2) + tied_start, tied_stop + note("A", 4, 1)}));
    ASSERT_EQ(t.notes.size(), 2u);
    EXPECT_EQ(t.notes[0].start_tick, 960);
    EXPECT_EQ(t.notes[0].end_tick - t.notes[0].start_tick, 1440);
    EXPECT_EQ(t.notes[0].notated_type, "half");
    EXPECT_TRUE(t.notes[0].tie_start);
    EXPECT_EQ(t.notes[1].note, 69);
    EXPECT_EQ(t.notes[1].start_tick, 2400);

    // A stop with no open tie is an ordinary note marked tie_stop.
    const ArvolinScore u = read(one_part({DIV1 + tied_stop}));
    ASSERT_EQ(u.notes.size(), 1u);
    EXPECT_TRUE(u.notes[0].tie_stop);
}

TEST(MusicXml, GraceNotesAndRestsMakeNoNote) {
    const ArvolinScore s = read(one_part({DIV1 + "<note><grace/><pitch><step>B</step><octave>4</octave></pitch></note>" +
                                          note("C", 5, 1) + rest(1) + note("D", 5, 1)}));
    ASSERT_EQ(s.notes.size(), 2u);
    EXPECT_EQ(s.notes[0].start_tick, 0);
    EXPECT_EQ(s.notes[1].start_tick, 960);
}

// The beams of a note that makes no note of its own (a rest, an unpitched note, a tie's
// continuation) go with it, not to the next note.
TEST(MusicXml, BeamsStayWithTheirNote) {
    const std::string beam1 = "<beam number=\"1\">begin</beam>";
    const std::string beam2 = "<beam number=\"2\">forward hook</beam>";
    const std::string tied_start = "<note><pitch><step>G</step><octave>4</octave></pitch><duration>1</duration>"
                                   "<tie type=\"start\"/>" + beam1 + beam2 + "</note>";
    const std::string tied_stop = "<note><pitch><step>G</step><octave>4</octave></pitch><duration>1</duration>"
                                  "<tie type=\"stop\"/>" + beam1 + "</note>";
    const std::string beamed_rest = "<note><rest/><duration>1</duration>" + beam1 + beam2 + "</note>";
    const std::string unpitched = "<note><unpitched><display-step>E</display-step></unpitched><duration>1</duration>" +
                                  beam2 + "</note>";
    const ArvolinScore s = read(one_part({DIV1 + tied_start + tied_stop + beamed_rest + unpitched,
                                          DIV1 + note("A", 4, 1, beam1) + note("B", 4, 1)}));
    ASSERT_EQ(s.notes.size(), 3u);
    ASSERT_EQ(s.notes[0].beams.size(), 2u);
    EXPECT_EQ(s.notes[0].beams[1].number, 2);
    EXPECT_EQ(s.notes[0].beams[1].type, "forward hook");
    EXPECT_EQ(s.notes[0].end_tick, 960);
    ASSERT_EQ(s.notes[1].beams.size(), 1u);
    EXPECT_EQ(s.notes[1].beams[0].type, "begin");
    EXPECT_EQ(s.notes[1].start_tick, 4 * 480);
    EXPECT_TRUE(s.notes[2].beams.empty());
}

// A voice and a step are kept stripped of blanks; missing, empty or blank ones take their
// defaults.
TEST(MusicXml, VoiceAndStepTextsStrippedOrDefaulted) {
    struct Case {
        const char* voice_xml;
        const char* step_xml;
        const char* voice;
        const char* step;
        int midi;
    };
    for (const Case& c : std::vector<Case>{{"<voice>2</voice>", "<step>D</step>", "2", "D", 62},
                                           {"<voice> 2 </voice>", "<step>\n d\t</step>", "2", "d", 62},
                                           {"<voice></voice>", "<step></step>", "1", "C", 60},
                                           {"<voice>  </voice>", "<step> </step>", "1", "C", 60},
                                           {"", "", "1", "C", 60},
                                           {"<voice>V 1</voice>", "<step>B</step>", "V 1", "B", 71}}) {
        const ArvolinScore s = read(one_part({DIV1 + "<note><pitch>" + c.step_xml + "<octave>4</octave></pitch>"
                                              "<duration>1</duration>" + c.voice_xml + "</note>"}));
        ASSERT_EQ(s.notes.size(), 1u) << c.voice_xml << c.step_xml;
        EXPECT_EQ(s.notes[0].voice, c.voice) << c.voice_xml;
        EXPECT_EQ(s.notes[0].step, c.step) << c.step_xml;
        EXPECT_EQ(s.notes[0].note, c.midi) << c.step_xml;
    }
}

TEST(MusicXml, TempoFromMetronomeAndSound) {
    auto direction = [](const std::string& inner, const std::string& sound = "") {
        return "<direction><direction-type>" + inner + "</direction-type>" + sound + "</direction>";
    };
    struct Case {
        std::string direction;
        double bpm;
        std::optional<double> printed;
        std::string source;
    };
    const Case cases[] = {
        {direction("<metronome><beat-unit>quarter</beat-unit><beat-unit-dot/><per-minute>60</per-minute></metronome>"),
         90.0, 60.0, "metronome"},
        {direction("<metronome><beat-unit>half</beat-unit><per-minute>50</per-minute></metronome>"), 100.0, 50.0,
         "metronome"},
        {direction("<metronome><beat-unit>eighth</beat-unit><beat-unit-dot/><beat-unit-dot/><per-minute>80</per-minute>"
                   "</metronome>"),
         70.0, 80.0, "metronome"},
        {direction("<metronome><beat-unit>quarter</beat-unit><per-minute>70</per-minute></metronome>",
                   "<sound tempo=\"72\"/>"),
         72.0, 70.0, "sound+metronome"},
        {direction("<words>Allegro</words>", "<sound tempo=\"132\"/>"), 132.0, std::nullopt, "sound"},
        {direction("<metronome><beat-unit>quarter</beat-unit><per-minute>c. 120</per-minute></metronome>"), 120.0,
         std::nullopt, "fallback"},
    };
    for (const Case& c : cases) {
        const ArvolinScore s = read(one_part({DIV1 + c.direction + note("C", 4, 1)}));
        ASSERT_EQ(s.tempo_events.size(), 1u) << c.direction;
        const ScoreTempoEvent& t = s.tempo_events[0];
        EXPECT_DOUBLE_EQ(t.bpm, c.bpm) << c.direction;
        EXPECT_EQ(t.printed_bpm, c.printed) << c.direction;
        EXPECT_EQ(t.source, c.source) << c.direction;
    }
    // The fallback alone, and the sound-only event holds just its four keys.
    const ArvolinScore none = read(one_part({DIV1 + note("C", 4, 1)}));
    const ScoreJson fallback = score_to_json(none)["tempo_events"][0];
    EXPECT_EQ(fallback.dump(),
              R"({"bpm":120.0,"printed_bpm":null,"beat_unit":"quarter","beat_unit_dots":0,"source":"fallback","tick":0})");
    const ArvolinScore sound = read(one_part({DIV1 + cases[4].direction + note("C", 4, 1)}));
    EXPECT_EQ(score_to_json(sound)["tempo_events"][0].dump(),
              R"({"bpm":132.0,"source":"sound","tick":0,"measure":"1"})");
}

TEST(MusicXml, TempoEventsAtTheirTicksWithOffsets) {
    auto metronome60 = [](const std::string& offset) {
        return "<direction><direction-type><metronome><beat-unit>quarter</beat-unit><per-minute>60</per-minute>"
               "</metronome></direction-type>" + offset + "</direction>";
    };
    // An offset meant to be heard moves the tempo; one that only moves the print does not.
    const struct {
        std::string offset;
        std::int64_t tick;
    } cases[] = {{"<offset sound=\"yes\">1</offset>", 960}, {"<offset>1</offset>", 480},
                 {"<offset sound=\"no\">1</offset>", 480}, {"", 480}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const ArvolinScore s = read(one_part({DIV1 + note("C", 4, 1) + metronome60(c.offset) + note("D", 4, 1)}));
        ASSERT_EQ(s.tempo_events.size(), 2u);
        EXPECT_EQ(s.tempo_events[0].source, "fallback");
        EXPECT_EQ(s.tempo_events[1].tick, c.tick);
        EXPECT_EQ(s.tempo_events[1].measure, "1");
    }
}

TEST(MusicXml, SoundTempoStandingInTheMeasure) {
    const std::string metronome =
        "<direction><direction-type><metronome><beat-unit>quarter</beat-unit><per-minute>96</per-minute>"
        "</metronome></direction-type></direction>";
    // Alone it replaces the fallback.
    ArvolinScore s = read(one_part({DIV1 + "<sound tempo=\"66\"/>" + note("C", 4, 1)}));
    ASSERT_EQ(s.tempo_events.size(), 1u);
    EXPECT_DOUBLE_EQ(s.tempo_events[0].bpm, 66.0);
    EXPECT_EQ(s.tempo_events[0].source, "sound");
    // A direction's own tempo at the same tick wins, whichever comes first.
    for (const std::string& body : {DIV1 + "<sound tempo=\"66\"/>" + metronome + note("C", 4, 1),
                                    DIV1 + metronome + "<sound tempo=\"66\"/>" + note("C", 4, 1)}) {
        s = read(one_part({body}));
        ASSERT_EQ(s.tempo_events.size(), 1u);
        EXPECT_DOUBLE_EQ(s.tempo_events[0].bpm, 96.0);
        EXPECT_EQ(s.tempo_events[0].source, "metronome");
    }
    // Later in the measure it is an event of its own.
    s = read(one_part({DIV1 + metronome + note("C", 4, 1) + "<sound tempo=\"50\"/>" + note("C", 4, 1)}));
    ASSERT_EQ(s.tempo_events.size(), 2u);
    EXPECT_EQ(s.tempo_events[1].tick, 480);
    EXPECT_DOUBLE_EQ(s.tempo_events[1].bpm, 50.0);
}

TEST(MusicXml, KeyNamesFromFifths) {
    struct Case {
        int fifths;
        std::string mode;
        std::string key;
    };
    const Case cases[] = {{0, "major", "C"},  {-2, "dorian", "Bb"}, {3, "minor", "F#m"}, {-7, "major", "Cb"},
                          {7, "minor", "A#m"}, {12, "major", "C#"}, {-9, "minor", "Abm"}, {2, "", "D"}};
    for (const Case& c : cases) {
        EXPECT_EQ(fifths_to_key_name(c.fifths, c.mode), c.key) << c.fifths << " " << c.mode;
    }
    const ArvolinScore s = read(one_part(
        {"<attributes><divisions>2</divisions><key><fifths>-2</fifths><mode>Dorian</mode></key></attributes>" +
         note("C", 4, 2)}));
    ASSERT_EQ(s.key_signatures.size(), 1u);
    EXPECT_EQ(s.key_signatures[0].key, "Bb");
    EXPECT_EQ(s.key_signatures[0].mode, "dorian");
    EXPECT_EQ(s.key_signatures[0].fifths, -2);
}

TEST(MusicXml, PartNamesAndTwoStavesOfOnePart) {
    const std::string list =
        "<score-part id=\"P1\"><part-name>Piano</part-name></score-part><score-part id=\"P2\"></score-part>";
    const std::string piano = DIV1 + "<note><pitch><step>E</step><octave>5</octave></pitch><duration>1</duration>"
                                     "<staff>1</staff></note><backup><duration>1</duration></backup>"
                                     "<note><pitch><step>C</step><octave>3</octave></pitch><duration>1</duration>"
                                     "<staff>2</staff><voice>5</voice></note>";
    const ArvolinScore s = read(document(part("P1", {piano}) + part("P2", {DIV1 + note("A", 4, 1)}) +
                                             "<part><measure>" + DIV1 + note("B", 4, 1) + "</measure></part>",
                                         list));
    ASSERT_EQ(s.tracks.size(), 3u);
    EXPECT_EQ(s.tracks[0].part_name, "Piano");
    EXPECT_EQ(s.tracks[0].staff, 1);
    EXPECT_EQ(s.tracks[1].part_name, "Piano");
    EXPECT_EQ(s.tracks[1].staff, 2);
    EXPECT_EQ(s.tracks[2].part_id, "P2");
    EXPECT_EQ(s.tracks[2].part_name, "P2");
    ASSERT_EQ(s.notes.size(), 4u);
    // Sorted by start, staff, key: the bass note, then the treble notes by key.
    EXPECT_EQ(s.notes[0].staff, 1);
    EXPECT_EQ(s.notes.back().staff, 2);
    EXPECT_EQ(s.notes.back().voice, "5");
    EXPECT_EQ(s.notes.back().part_id, "P1");
    // A part without an id reads as P1, and the parts share their one bar: one measure.
    int p1 = 0;
    for (const ScoreNote& n : s.notes) p1 += n.part_id == "P1";
    EXPECT_EQ(p1, 3);
    EXPECT_EQ(s.measures.size(), 1u);
}

TEST(MusicXml, SignaturesReducedAndPickupBar) {
    const std::string three4 = "<attributes><divisions>1</divisions><time><beats>3</beats><beat-type>4</beat-type></time></attributes>";
    const std::string six8 = "<attributes><divisions>1</divisions><time><beats>6</beats><beat-type>8</beat-type></time></attributes>";
    ArvolinScore s = read(document(part("P1", {three4 + note("C", 4, 1)}) + part("P2", {three4 + note("C", 4, 1)})));
    EXPECT_EQ(s.time_signatures.size(), 1u);
    s = read(document(part("P1", {three4 + note("C", 4, 1), note("C", 4, 3)}) +
                      part("P2", {six8 + note("C", 4, 1)})));
    ASSERT_EQ(s.time_signatures.size(), 2u);
    EXPECT_EQ(s.time_signatures[0].numerator, 3);
    EXPECT_EQ(s.time_signatures[1].numerator, 6);
    // The pickup bar of one quarter, then a full bar from tick 480.
    ASSERT_EQ(s.measures.size(), 2u);
    EXPECT_EQ(s.measures[0].end_tick, 480);
    EXPECT_EQ(s.measures[1].start_tick, 480);
    EXPECT_EQ(s.measures[1].numerator, 3);
}

TEST(MusicXml, NotationDetailsAndNamespaces) {
    const std::string n =
        "<m:note><m:pitch><m:step>F</m:step><m:alter>1</m:alter><m:octave>4</m:octave></m:pitch>"
        "<m:duration>1</m:duration><m:type> Eighth </m:type><m:dot/><m:accidental>Sharp</m:accidental>"
        "<m:stem>up</m:stem><m:beam number=\"1\">begin</m:beam><m:beam number=\"0\"> End </m:beam>"
        "<m:time-modification><m:actual-notes>3</m:actual-notes><m:normal-notes>2</m:normal-notes>"
        "</m:time-modification></m:note>";
    const ArvolinScore s = read("<m:score-partwise xmlns:m=\"urn:x\"><m:part id=\"P9\"><m:measure>" + DIV1 +
                                n + "</m:measure></m:part></m:score-partwise>");
    ASSERT_EQ(s.notes.size(), 1u);
    const ScoreNote& x = s.notes[0];
    EXPECT_EQ(x.note, 66);
    EXPECT_EQ(x.notated_type, "eighth");
    EXPECT_EQ(x.dot_count, 1);
    EXPECT_EQ(x.accidental, "sharp");
    EXPECT_EQ(x.stem, "up");
    ASSERT_EQ(x.beams.size(), 2u);
    EXPECT_EQ(x.beams[1].number, 1);
    EXPECT_EQ(x.beams[1].type, "end");
    EXPECT_EQ(x.tuplet_actual, 3);
    EXPECT_EQ(x.tuplet_normal, 2);
    EXPECT_EQ(x.measure, "1");
}

TEST(MusicXml, PitchSpellingToMidi) {
    EXPECT_EQ(pitch_to_midi("B", 1, 3), 60);
    EXPECT_EQ(pitch_to_midi("c", 0, 4), 60);
    EXPECT_EQ(pitch_to_midi("C", -1, 4), 59);
    EXPECT_EQ(pitch_to_midi("C", 0.5, 4), 60);  // halves to even
    EXPECT_EQ(pitch_to_midi("C", 0, 1e9), 127);
    EXPECT_EQ(pitch_to_midi("C", 1e308, 4), 127);
    EXPECT_EQ(pitch_to_midi("C", -1e308, 4), 0);
    // Whole octaves without an alteration, at and past the ends of the keys and of small octaves.
    for (const auto& [step, alter, octave, midi] : std::vector<std::tuple<const char*, double, double, int>>{
             {"C", 0.0, -1, 0}, {"G", 0.0, 9, 127}, {"A", 0.0, 9, 127}, {"B", -0.0, -2, 0}, {"C", 0.0, 20, 127},
             {"C", 0.0, -20, 0}, {"C", 0.0, 21, 127}, {"C", 0.0, -21, 0}, {"C", 0.0, 4.5, 66}, {"D", 0.0, 3.25, 53},
             {"F", 0.0, 5, 77}, {"E", -0.0, 4, 64}}) {
        EXPECT_EQ(pitch_to_midi(step, alter, octave), midi) << step << " " << octave;
    }
    EXPECT_THROW(pitch_to_midi("H", 0, 4), MusicXmlError);
    try {
        read(one_part({DIV1 + note("X", 4, 1)}));
        FAIL();
    } catch (const MusicXmlError& e) {
        EXPECT_STREQ(e.what(), "Unsupported pitch step: X");
    }
}

TEST(MusicXml, TransposingPartsSoundAndAreSpelledAtConcertPitch) {
    auto transpose = [](int diatonic, int chromatic, const std::string& more = "") {
        return "<transpose><diatonic>" + std::to_string(diatonic) + "</diatonic><chromatic>" +
               std::to_string(chromatic) + "</chromatic>" + more + "</transpose>";
    };
    auto attributes = [](int fifths, const std::string& transposition) {
        return "<attributes><divisions>1</divisions><key><fifths>" + std::to_string(fifths) + "</fifths></key>" +
               transposition + "</attributes>";
    };
    auto signed_note = [](const std::string& step, int octave, int duration, const std::string& sign,
                          const std::string& alter = "") {
        return note(step, octave, duration, "<accidental>" + sign + "</accidental>", alter);
    };
    const std::string xml = document(
        // Written in D major a tone above the sound, doubled an octave below from measure 2.
        part("P1", {attributes(2, transpose(-1, -2)) + note("C", 5, 1) + signed_note("F", 4, 1, "sharp", "1") +
                        signed_note("F", 4, 2, "natural"),
                    "<attributes>" + transpose(-1, -2, "<double/>") + "</attributes>" + note("E", 5, 4)}) +
            // In A a minor third below, in B flat from measure 2.
            part("P2", {attributes(0, transpose(-2, -3)) + note("E", 4, 3, "", "1") +
                            signed_note("B", 4, 1, "flat", "-1"),
                        "<attributes>" + transpose(-1, -2) + "</attributes>" + note("C", 5, 4)}) +
            // A fourth above and an octave down: a fifth below.
            part("P3", {attributes(0, transpose(3, 5, "<octave-change>-1</octave-change>")) + note("G", 4, 4),
                        note("C", 5, 4)}) +
            part("P4", {attributes(0, "") + note("C", 4, 4), note("D", 4, 4)}),
        R"(<score-part id="P1"><part-name>Trumpet in Bb</part-name></score-part>
           <score-part id="P2"><part-name>Clarinet in A</part-name></score-part>
           <score-part id="P3"><part-name>Horn in F</part-name></score-part>
           <score-part id="P4"><part-name>Piano</part-name></score-part>)");
    const struct {
        const char* part;
        std::int64_t start;
        int midi;
        const char* step;
        int alter;
        int octave;
        std::optional<std::string> accidental;
    } sounding[] = {
        {"P1", 0, 70, "B", -1, 4, std::nullopt},  // written C5
        {"P1", 480, 64, "E", 0, 4, "natural"},    // written F sharp 4, its sign the sounding one
        {"P1", 960, 63, "E", -1, 4, "flat"},      // written F natural 4
        {"P1", 1920, 74, "D", 0, 5, std::nullopt},  // written E5, and its octave below
        {"P1", 1920, 62, "D", 0, 4, std::nullopt},
        {"P2", 0, 62, "C", 2, 4, std::nullopt},   // written E sharp 4
        {"P2", 1440, 67, "G", 0, 4, "natural"},   // written B flat 4
        {"P2", 1920, 70, "B", -1, 4, std::nullopt},  // written C5, now in B flat
        {"P3", 0, 60, "C", 0, 4, std::nullopt},   // written G4
        {"P3", 1920, 65, "F", 0, 4, std::nullopt},  // written C5
        {"P4", 0, 60, "C", 0, 4, std::nullopt},   // concert pitch as written
        {"P4", 1920, 62, "D", 0, 4, std::nullopt},
    };
    const ArvolinScore prepared = review_prepare_score(read(xml));
    ASSERT_EQ(prepared.notes.size(), std::size(sounding));
    for (const auto& want : sounding) {
        SCOPED_TRACE(std::string(want.part) + " at " + std::to_string(want.start) + " " + std::to_string(want.midi));
        auto found = std::find_if(prepared.notes.begin(), prepared.notes.end(), [&](const ScoreNote& n) {
            return n.part_id == want.part && n.start_tick == want.start && n.note == want.midi;
        });
        ASSERT_NE(found, prepared.notes.end());
        EXPECT_EQ(found->step, want.step);
        EXPECT_EQ(found->alter, want.alter);
        EXPECT_EQ(found->octave, want.octave);
        EXPECT_EQ(found->accidental, want.accidental);
    }
    // The keys sound too: D for the trumpet is C, C for the clarinet in A is A, for the horn F.
    std::vector<std::string> keys;
    for (const ScoreKeySignature& k : prepared.key_signatures) keys.push_back(k.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"C", "A", "F"}));

    // The MIDI file the player loads holds the same sounding keys.
    TempDir dir;
    const auto midi = dir.file("concert.mid");
    write_arvolin_score_midi(prepared, midi);
    std::vector<std::tuple<std::string, std::int64_t, int>> heard, want;
    const ParsedMidi parsed = parse_midi(midi);
    for (const PlayerNote& n : parsed.notes) {
        const std::string name = parsed.summary.tracks[static_cast<std::size_t>(n.track_index)].name;
        heard.emplace_back(name.substr(0, name.find(" - ")), n.start_tick, n.note);
    }
    const std::map<std::string, std::string> names{
        {"P1", "Trumpet in Bb"}, {"P2", "Clarinet in A"}, {"P3", "Horn in F"}, {"P4", "Piano"}};
    for (const auto& s : sounding) want.emplace_back(names.at(s.part), s.start, s.midi);
    std::sort(heard.begin(), heard.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(heard, want);
}

TEST(MusicXml, AbsurdNumbersFallBackOrClamp) {
    const ArvolinScore s = read(one_part({
        "<attributes><divisions>0</divisions></attributes>" + note("C", 4, 1),  // 1e-9 divisions
        "<attributes><divisions>x</divisions></attributes>" + note("C", 1000000000, 1),
        "<attributes><divisions>1</divisions></attributes><note><pitch><step>C</step><alter>1e308</alter>"
        "<octave>4</octave></pitch><duration>-5</duration></note>" +
            note("D", 4, 1, "", "1e308"),
    }));
    ASSERT_EQ(s.notes.size(), 3u);
    EXPECT_EQ(s.notes[1].note, 127);
    EXPECT_EQ(s.notes[2].note, 127);
    for (const ScoreNote& n : s.notes) {
        EXPECT_GT(n.end_tick, n.start_tick);
        EXPECT_LE(n.end_tick, SAFE_INT_LIMIT);
    }
}

// A note that runs the cursor to the largest kept tick leaves no room for the next: that one is
// dropped rather than kept with no length.
TEST(MusicXml, NotesPastTheLargestTickAreDropped) {
    const std::string huge =
        "<note><pitch><step>C</step><octave>4</octave></pitch><duration>100000000000000000</duration></note>";
    const ArvolinScore s = read(one_part({DIV1 + huge + note("D", 4, 1)}));
    ASSERT_EQ(s.notes.size(), 1u);
    EXPECT_EQ(s.notes[0].step, "C");
    EXPECT_EQ(s.notes[0].end_tick, SAFE_INT_LIMIT);
}

// ---- scores as they sound: read, written to MIDI and read back by the player's reader ----------

// A note with its voice, staff and other children, for the fixtures below.
std::string voiced(const std::string& step, int octave, int duration, int voice, int staff,
                   const std::string& extra = "") {
    return note(step, octave, duration,
                extra + "<voice>" + std::to_string(voice) + "</voice><staff>" + std::to_string(staff) + "</staff>");
}

std::string voiced_rest(int duration, int voice) {
    return "<note><rest/><duration>" + std::to_string(duration) + "</duration><voice>" + std::to_string(voice) +
           "</voice></note>";
}

std::string divisions_and_time(int divisions, int beats, int beat_type) {
    return "<attributes><divisions>" + std::to_string(divisions) + "</divisions><time><beats>" +
           std::to_string(beats) + "</beats><beat-type>" + std::to_string(beat_type) +
           "</beat-type></time></attributes>";
}

std::string backup(int duration) { return "<backup><duration>" + std::to_string(duration) + "</duration></backup>"; }
std::string forward(int duration) { return "<forward><duration>" + std::to_string(duration) + "</duration></forward>"; }

// (track name, start tick, end tick, key) of a note as the player reads it.
using Heard = std::tuple<std::string, std::int64_t, std::int64_t, int>;

// What a synthesizer would make of each note track: no note-on may find its key sounding, and
// every release. (track name, key, tick at which the key is let go).
std::vector<std::tuple<std::string, int, std::int64_t>> releases(const MidiFile& midi) {
    std::vector<std::tuple<std::string, int, std::int64_t>> out;
    const TrackSummary summary = read_midi_track_structure(midi).summary;
    for (std::size_t t = 1; t < midi.tracks.size(); ++t) {
        std::map<std::pair<int, int>, bool> sounding;  // (channel, key)
        std::int64_t tick = 0;
        for (const MidiEvent& e : midi.tracks[t].events) {
            tick += e.delta;
            if (!e.is_channel() || (e.kind() != 0x90 && e.kind() != 0x80)) continue;
            bool& on = sounding[{e.channel(), e.data1}];
            if (e.kind() == 0x90 && e.data2 > 0) {
                EXPECT_FALSE(on) << summary.tracks[t].name << ": key " << int(e.data1) << " struck at " << tick
                                 << " while it sounds";
                on = true;
            } else {
                on = false;
                out.emplace_back(summary.tracks[t].name, e.data1, tick);
            }
        }
    }
    return out;
}

TEST(MusicXmlToMidi, ScoresSoundAsWritten) {
    const std::string piano = R"(<score-part id="P1"><part-name>Piano</part-name></score-part>)";
    const std::string two_parts = R"(<score-part id="P1"><part-name>Flute</part-name></score-part>
                                     <score-part id="P2"><part-name>Cello</part-name></score-part>)";
    const std::string chord = "<chord/>";

    // Septuplet sixteenths (7 divisions a quarter) against quarters for 40 bars of 4/4.
    std::vector<std::string> septuplet_bars, quarter_bars;
    std::vector<Heard> septuplets_heard;
    for (int bar = 0; bar < 40; ++bar) {
        std::string s = bar == 0 ? divisions_and_time(7, 4, 4) : "";
        std::string q = s;
        for (int beat = 0; beat < 4; ++beat) {
            const std::int64_t beat_tick = (bar * 4 + beat) * 480;
            for (int j = 0; j < 7; ++j) {
                s += note("C", 5, 1);
                // The j-th of seven in a beat starts j/7 of a quarter into it.
                septuplets_heard.emplace_back("Flute - Treble", beat_tick + std::lround(480.0 * j / 7),
                                              beat_tick + std::lround(480.0 * (j + 1) / 7), 72);
            }
            q += note("C", 3, 7);
            septuplets_heard.emplace_back("Cello - Treble", beat_tick, beat_tick + 480, 48);
        }
        septuplet_bars.push_back(s);
        quarter_bars.push_back(q);
    }

    // Eighth triplets as a notation program writes them at 256 divisions a quarter (85 + 85 + 86),
    // four bars of 4/4; then a note after a forward of 12/256 of a quarter (22.5 ticks).
    std::vector<std::string> triplet_bars;
    std::vector<Heard> triplets_heard;
    for (int bar = 0; bar < 4; ++bar) {
        std::string m = bar == 0 ? divisions_and_time(256, 4, 4) : "";
        for (int beat = 0; beat < 4; ++beat) {
            const std::int64_t beat_tick = (bar * 4 + beat) * 480;
            m += note("E", 4, 85) + note("F", 4, 85) + note("G", 4, 86);
            // 85/256 and 170/256 of a quarter: 159.375 and 318.75 ticks.
            triplets_heard.emplace_back("P1 - Treble", beat_tick, beat_tick + 159, 64);
            triplets_heard.emplace_back("P1 - Treble", beat_tick + 159, beat_tick + 319, 65);
            triplets_heard.emplace_back("P1 - Treble", beat_tick + 319, beat_tick + 480, 67);
        }
        triplet_bars.push_back(m);
    }
    triplet_bars.push_back(forward(12) + note("A", 4, 244) + rest(768));
    triplets_heard.emplace_back("P1 - Treble", 16 * 480 + 22, 17 * 480, 69);  // 22.5: halves to even

    const struct {
        const char* name;
        std::string xml;
        std::vector<Heard> heard;
        std::vector<std::tuple<std::string, int, std::int64_t>> released;  // checked when given
    } cases[] = {
        // A melody in the right hand, then after a backup quarter chords C4 (bass staff) with E4 and
        // G4 (treble staff) marked as its chord members.
        {"chord across both staves after a backup",
         document(part("P1", {divisions_and_time(2, 4, 4) + voiced("C", 5, 2, 1, 1) + voiced("D", 5, 2, 1, 1) +
                                  voiced("E", 5, 2, 1, 1) + voiced("F", 5, 2, 1, 1) + backup(8) +
                                  voiced("C", 4, 2, 5, 2) + voiced("E", 4, 2, 5, 1, chord) +
                                  voiced("G", 4, 2, 5, 1, chord) + voiced("C", 4, 2, 5, 2) +
                                  voiced("E", 4, 2, 5, 1, chord) + voiced("G", 4, 2, 5, 1, chord) +
                                  voiced("B", 3, 4, 5, 2) + voiced("D", 4, 4, 5, 1, chord) +
                                  voiced("G", 4, 4, 5, 1, chord)}),
                  piano),
         {{"Piano - Treble", 0, 480, 72}, {"Piano - Treble", 480, 960, 74}, {"Piano - Treble", 960, 1440, 76},
          {"Piano - Treble", 1440, 1920, 77}, {"Piano - Bass", 0, 480, 60}, {"Piano - Treble", 0, 480, 64},
          {"Piano - Treble", 0, 480, 67}, {"Piano - Bass", 480, 960, 60}, {"Piano - Treble", 480, 960, 64},
          {"Piano - Treble", 480, 960, 67}, {"Piano - Bass", 960, 1920, 59}, {"Piano - Treble", 960, 1920, 62},
          {"Piano - Treble", 960, 1920, 67}},
         {}},
        // Chords whose lower note is in voice 1 and upper note in voice 2, then plain notes.
        {"chord across two voices",
         one_part({DIV1 + voiced("C", 4, 1, 1, 1) + voiced("G", 4, 1, 2, 1, chord) + voiced("D", 4, 1, 1, 1) +
                   voiced("B", 4, 1, 2, 1, chord) + voiced("E", 4, 1, 1, 1) + voiced("F", 4, 1, 1, 1)}),
         {{"P1 - Treble", 0, 480, 60}, {"P1 - Treble", 0, 480, 67}, {"P1 - Treble", 480, 960, 62},
          {"P1 - Treble", 480, 960, 71}, {"P1 - Treble", 960, 1440, 64}, {"P1 - Treble", 1440, 1920, 65}},
         {}},
        // 3/4: voice 1 holds A4 for two bars (tied); voice 2 plays A4 twice and rests. The key is
        // struck at each of voice 2's onsets and held to the end of the tied note.
        {"held note against repeated notes of its pitch",
         one_part({divisions_and_time(1, 3, 4) + voiced("A", 4, 3, 1, 1, "<tie type=\"start\"/>") + backup(3) +
                       voiced("A", 4, 1, 2, 1) + voiced("A", 4, 1, 2, 1) + voiced_rest(1, 2),
                   voiced("A", 4, 3, 1, 1, "<tie type=\"stop\"/>") + backup(3) + voiced_rest(3, 2)}),
         {{"P1 - Treble", 0, 480, 69}, {"P1 - Treble", 480, 2880, 69}},
         {{"P1 - Treble", 69, 480}, {"P1 - Treble", 69, 2880}}},
        {"septuplets against quarters over 40 bars",
         document(part("P1", septuplet_bars) + part("P2", quarter_bars), two_parts), septuplets_heard, {}},
        {"triplets at 256 divisions", one_part(triplet_bars), triplets_heard, {}},
        // The flute's second bar is empty and the cello's holds only a half note: both parts' third
        // bars start on beat 1 of bar 3.
        {"empty measure in one of two parts",
         document(part("P1", {divisions_and_time(1, 4, 4) + note("C", 5, 4), "", note("E", 5, 4)}) +
                      part("P2", {divisions_and_time(1, 4, 4) + note("C", 3, 4), note("D", 3, 2), note("E", 3, 4)}),
                  two_parts),
         {{"Flute - Treble", 0, 1920, 72}, {"Flute - Treble", 3840, 5760, 76}, {"Cello - Treble", 0, 1920, 48},
          {"Cello - Treble", 1920, 2880, 50}, {"Cello - Treble", 3840, 5760, 52}},
         {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ArvolinScore score = read(c.xml);
        const auto path = dir.file("score.mid");
        write_arvolin_score_midi(score, path);
        const MidiFile midi = read_midi_file(path);
        const ParsedMidi parsed = parse_midi(midi);
        std::vector<Heard> heard;
        for (const PlayerNote& n : parsed.notes) {
            heard.emplace_back(parsed.summary.tracks[static_cast<std::size_t>(n.track_index)].name, n.start_tick,
                               n.end_tick, n.note);
        }
        std::vector<Heard> want = c.heard;
        std::sort(heard.begin(), heard.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(heard, want);
        const auto released = releases(midi);
        if (!c.released.empty()) {
            EXPECT_EQ(released, c.released);
        }
    }

    // The score keeps every note as read: the held A4 and both of voice 2's.
    const ArvolinScore held = read(cases[2].xml);
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> notes;
    for (const ScoreNote& n : held.notes) notes.emplace_back(n.voice, n.start_tick, n.end_tick);
    EXPECT_EQ(notes, (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
                         {"1", 0, 2880}, {"2", 0, 480}, {"2", 480, 960}}));
    // Bars of the empty-measure score: the empty one lasts its 4/4.
    const ArvolinScore bars = read(cases[5].xml);
    ASSERT_EQ(bars.measures.size(), 3u);
    EXPECT_EQ(bars.measures[1].start_tick, 1920);
    EXPECT_EQ(bars.measures[1].end_tick, 3840);
}

// The score as the player gets it: written to a MIDI file on disk and read back by its reader,
// with the hands of its guidance.
ParsedMidi through_midi_file(const ArvolinScore& score, const TempDir& dir) {
    const auto path = dir.file("score.mid");
    write_arvolin_score_midi(score, path);
    return parse_midi(read_midi_file(path));
}

std::vector<Heard> heard_notes(const ParsedMidi& parsed) {
    std::vector<Heard> heard;
    for (const PlayerNote& n : parsed.notes) {
        heard.emplace_back(parsed.summary.tracks[static_cast<std::size_t>(n.track_index)].name, n.start_tick,
                           n.end_tick, n.note);
    }
    std::sort(heard.begin(), heard.end());
    return heard;
}

std::string tie(const std::string& type) { return "<tie type=\"" + type + "\"/>"; }
std::string tied(const std::vector<std::string>& types) {
    std::string out = "<notations>";
    for (const std::string& t : types) out += "<tied type=\"" + t + "\"/>";
    return out + "</notations>";
}

// Scores as notation programs and recognition output write them: bars whose parts differ in
// length, a bar without timed content, ties that change voice or stand only among the notations,
// grace notes that carry a duration.
TEST(MusicXmlToMidi, ScoresSoundAsAMusicianReadsThem) {
    const std::string two_parts = R"(<score-part id="P1"><part-name>Flute</part-name></score-part>
                                     <score-part id="P2"><part-name>Cello</part-name></score-part>)";
    const std::string three_parts = two_parts + R"(<score-part id="P3"><part-name>Horn</part-name></score-part>)";
    const std::string four4 = divisions_and_time(1, 4, 4);
    const std::string grace = "<grace/>";
    using Bars = std::vector<std::pair<std::int64_t, std::int64_t>>;
    const struct {
        const char* name;
        std::string xml;
        std::vector<Heard> heard;
        Bars bars;  // checked when given
    } cases[] = {
        // The flute's first bar lacks its last quarter rest: both parts start bar 2 on its downbeat.
        {"a short bar in the first part",
         document(part("P1", {four4 + note("C", 5, 1) + note("D", 5, 1) + note("E", 5, 1), note("F", 5, 4)}) +
                      part("P2", {four4 + note("C", 3, 1) + note("D", 3, 1) + note("E", 3, 1) + note("F", 3, 1),
                                  note("G", 3, 4)}),
                  two_parts),
         {{"Cello - Treble", 0, 480, 48}, {"Cello - Treble", 480, 960, 50}, {"Cello - Treble", 960, 1440, 52},
          {"Cello - Treble", 1440, 1920, 53}, {"Cello - Treble", 1920, 3840, 55}, {"Flute - Treble", 0, 480, 72},
          {"Flute - Treble", 480, 960, 74}, {"Flute - Treble", 960, 1440, 76}, {"Flute - Treble", 1920, 3840, 77}},
         {{0, 1920}, {1920, 3840}}},
        // A half-filled bar, a full one and an over-full one of five quarters: the longest sets the
        // bar, whichever part it is in.
        {"the longest of three parts",
         document(part("P1", {four4 + note("C", 5, 2), note("C", 5, 1)}) +
                      part("P2", {four4 + note("C", 4, 4), note("D", 4, 1)}) +
                      part("P3", {four4 + note("C", 3, 5), note("E", 3, 1)}),
                  three_parts),
         {{"Cello - Treble", 0, 1920, 60}, {"Cello - Treble", 2400, 2880, 62}, {"Flute - Treble", 0, 960, 72},
          {"Flute - Treble", 2400, 2880, 72}, {"Horn - Treble", 0, 2400, 48}, {"Horn - Treble", 2400, 2880, 52}},
         {{0, 2400}, {2400, 2880}}},
        // The cello plays on after the flute's last bar: its bars are the score's too.
        {"a later part with more bars",
         document(part("P1", {four4 + note("C", 5, 3)}) +
                      part("P2", {four4 + note("C", 3, 4), note("D", 3, 2), note("E", 3, 1)}),
                  two_parts),
         {{"Cello - Treble", 0, 1920, 48}, {"Cello - Treble", 1920, 2880, 50}, {"Cello - Treble", 2880, 3360, 52},
          {"Flute - Treble", 0, 1440, 72}},
         {{0, 1920}, {1920, 2880}, {2880, 3360}}},
        // Bar 2 holds only a grace note: it lasts its 4/4, as an empty bar does.
        {"a bar holding only a grace note",
         one_part({four4 + note("C", 4, 4), "<note><grace/><pitch><step>B</step><octave>4</octave></pitch></note>",
                   note("D", 4, 4)}),
         {{"P1 - Treble", 0, 1920, 60}, {"P1 - Treble", 3840, 5760, 62}},
         {{0, 1920}, {1920, 3840}, {3840, 5760}}},
        // Grace notes with a duration, alone and as a chord, sound nothing and take no time.
        {"grace notes with a duration",
         one_part({four4 + note("B", 4, 1, grace) + note("C", 5, 1) + note("D", 5, 1, grace) +
                   note("F", 5, 1, grace + "<chord/>") + note("E", 5, 1) + rest(2)}),
         {{"P1 - Treble", 0, 480, 72}, {"P1 - Treble", 480, 960, 76}},
         {{0, 1920}}},
        // Voice 2 holds G4 over the bar line and voice 1 takes it over: one strike.
        {"a tie from voice 2 into voice 1",
         one_part({four4 + voiced("C", 5, 2, 1, 1) + voiced("D", 5, 2, 1, 1) + backup(4) +
                       voiced("G", 4, 4, 2, 1, tie("start")),
                   voiced("G", 4, 2, 1, 1, tie("stop")) + voiced("A", 4, 2, 1, 1) + backup(4) + voiced_rest(4, 2)}),
         {{"P1 - Treble", 0, 960, 72}, {"P1 - Treble", 0, 2880, 67}, {"P1 - Treble", 960, 1920, 74},
          {"P1 - Treble", 2880, 3840, 69}},
         {}},
        // Both voices hold G4 over the bar line, each tie ending in its own voice.
        {"two voices holding one key over the bar line",
         one_part({four4 + voiced("G", 4, 4, 1, 1, tie("start")) + backup(4) + voiced("G", 4, 4, 2, 1, tie("start")),
                   voiced("G", 4, 2, 1, 1, tie("stop")) + voiced_rest(2, 1) + backup(4) +
                       voiced("G", 4, 4, 2, 1, tie("stop"))}),
         {{"P1 - Treble", 0, 3840, 67}},
         {}},
        // A chain of ties written only as notations: start, stop and start, stop.
        {"ties written only as notations",
         one_part({four4 + note("G", 4, 2, tied({"start"})) + note("G", 4, 1, tied({"stop", "start"})) +
                       note("G", 4, 1, tied({"stop"})),
                   note("G", 4, 4)}),
         {{"P1 - Treble", 0, 1920, 67}, {"P1 - Treble", 1920, 3840, 67}},
         {}},
        // A tie element says what the note does; a notation beside it that says more is not read.
        {"a tie element wins over the notation",
         one_part({four4 + note("G", 4, 2, tie("start")) + note("G", 4, 2, tie("stop") + tied({"stop", "start"})),
                   note("G", 4, 4, tied({"stop"}))}),
         {{"P1 - Treble", 0, 1920, 67}, {"P1 - Treble", 1920, 3840, 67}},
         {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ArvolinScore score = read(c.xml);
        std::vector<Heard> want = c.heard;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(heard_notes(through_midi_file(score, dir)), want);
        releases(read_midi_file(dir.file("score.mid")));  // no key struck while it sounds
        if (!c.bars.empty()) {
            Bars bars;
            for (const ScoreMeasure& m : score.measures) bars.emplace_back(m.start_tick, m.end_tick);
            EXPECT_EQ(bars, c.bars);
        }
    }
}

// A tempo written as words and then a metronome mark, a metronome moved on the page by a visual
// offset, and one whose offset is meant to be heard: the seconds at which each quarter is struck.
TEST(MusicXmlToMidi, TempoMarksAreHeardWhereTheyStand) {
    const std::string andante = "<direction-type><words>Andante</words></direction-type>";
    const std::string mm72 =
        "<direction-type><metronome><beat-unit>quarter</beat-unit><per-minute>72</per-minute></metronome>"
        "</direction-type>";
    const double q72 = 60.0 / 72.0;
    const struct {
        const char* name;
        std::string direction;
        std::vector<double> onsets;
    } cases[] = {
        {"words, then the metronome", "<direction>" + andante + mm72 + "</direction>", {0.0, q72, 2 * q72}},
        {"a visual offset", "<direction>" + mm72 + "<offset>1</offset></direction>", {0.0, q72, 2 * q72}},
        {"an offset that is heard", "<direction>" + mm72 + "<offset sound=\"yes\">1</offset></direction>",
         {0.0, 0.5, 0.5 + q72}},
        {"a sound tempo beside them", "<direction>" + andante + mm72 + "<sound tempo=\"90\"/></direction>",
         {0.0, 60.0 / 90.0, 120.0 / 90.0}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ArvolinScore score =
            read(one_part({DIV1 + c.direction + note("C", 4, 1) + note("D", 4, 1) + note("E", 4, 1)}));
        const ParsedMidi parsed = through_midi_file(score, dir);
        ASSERT_EQ(parsed.notes.size(), c.onsets.size());
        for (std::size_t i = 0; i < c.onsets.size(); ++i) EXPECT_NEAR(parsed.notes[i].start, c.onsets[i], 1e-6) << i;
    }
}

// Each track is named by the staff its part is drawn on, and guided to that staff's hand: a part
// of one staff in the F clef (a cello, a left hand written as its own part) on the bass staff; the
// staves of a piano in staff order whatever their clefs.
TEST(MusicXmlToMidi, TracksAreNamedAndGuidedByTheStaffTheyStandOn) {
    const std::string list = R"(<score-part id="P1"><part-name>Cello</part-name></score-part>
                                <score-part id="P2"><part-name>Flute</part-name></score-part>
                                <score-part id="P3"><part-name>Piano</part-name></score-part>
                                <score-part id="P4"><part-name>Viola</part-name></score-part>)";
    auto clefs = [](const std::string& inner) {
        return "<attributes><divisions>1</divisions>" + inner + "</attributes>";
    };
    const std::string f_clef = "<clef><sign>F</sign><line>4</line></clef>";
    const std::string piano_clefs = "<staves>2</staves><clef number=\"1\"><sign>F</sign><line>4</line></clef>"
                                    "<clef number=\"2\"><sign>F</sign><line>4</line></clef>";
    const std::string xml = document(
        part("P1", {clefs(f_clef) + note("C", 3, 1) + note("G", 3, 1) + note("E", 4, 1)}) +
            part("P2", {clefs("<clef><sign>G</sign><line>2</line></clef>") + note("C", 5, 1)}) +
            part("P3", {clefs(piano_clefs) + voiced("C", 3, 1, 1, 1) + backup(1) + voiced("C", 2, 1, 5, 2)}) +
            part("P4", {clefs("<clef><sign>C</sign><line>3</line></clef>") + note("C", 4, 1)}),
        list);
    TempDir dir;
    const ParsedMidi parsed = through_midi_file(read(xml), dir);
    std::vector<std::pair<std::string, NoteHand>> hands;
    for (const PlayerNote& n : parsed.notes) {
        hands.emplace_back(parsed.summary.tracks[static_cast<std::size_t>(n.track_index)].name, n.hand);
    }
    std::sort(hands.begin(), hands.end());
    EXPECT_EQ(hands, (std::vector<std::pair<std::string, NoteHand>>{{"Cello - Bass", NoteHand::left},
                                                                     {"Cello - Bass", NoteHand::left},
                                                                     {"Cello - Bass", NoteHand::left},
                                                                     {"Flute - Treble", NoteHand::right},
                                                                     {"Piano - Bass", NoteHand::left},
                                                                     {"Piano - Treble", NoteHand::right},
                                                                     {"Viola - Treble", NoteHand::right}}));
}

// Every element name of a document given the prefix "m:" (bound on the root element).
std::string with_prefix(const std::string& xml) {
    std::string out;
    for (std::size_t i = 0; i < xml.size(); ++i) {
        out += xml[i];
        if (xml[i] != '<') continue;
        if (i + 1 < xml.size() && xml[i + 1] == '/') {
            out += '/';
            ++i;
        }
        if (i + 1 < xml.size() && std::isalpha(static_cast<unsigned char>(xml[i + 1]))) out += "m:";
    }
    const std::string root = "<m:score-partwise";
    return out.replace(out.find(root), root.size(), root + " xmlns:m=\"urn:x\"");
}

// Notes of every kind the reader takes apart, in two parts of two staves: chords, voices and a
// backup, ties across the bar, beams and ties whose attribute is not the first, texts in capitals
// and with blanks, a voice that is not ASCII, children in an unusual order, and children the
// reader passes over.
std::string rich_document() {
    const std::string a =
        DIV1 + "<note default-x=\"10\"><pitch><step>C</step><octave>4</octave></pitch><duration>2</duration>"
               "<tie type=\"start\"/><voice>1</voice><type>Half</type><stem>UP</stem><staff>1</staff>"
               "<beam repeater=\"no\" number=\"2\">Begin</beam><notations><tied type=\"start\"/></notations></note>"
               "<note><chord/><pitch><alter>-1</alter><step>e</step><octave>4</octave></pitch><duration>2</duration>"
               "<voice>1</voice><type>half</type><accidental> Flat </accidental><staff>1</staff>"
               "<lyric><text>la</text></lyric></note>"
               "<note><pitch><step>G</step><octave>4</octave></pitch><duration>1</duration><voice>\xc3\xa9</voice>"
               "<type>quarter</type><dot/><time-modification><actual-notes>3</actual-notes>"
               "<normal-notes>2</normal-notes></time-modification><staff>1</staff></note>"
               "<note><rest/><duration>1</duration><voice>2</voice></note>"
               "<backup><duration>4</duration></backup>"
               "<note><pitch><step>C</step><octave>3</octave></pitch><duration>4</duration><voice>5</voice>"
               "<staff>2</staff><beam number=\"1\">continue</beam><beam number=\" 3 \">END</beam></note>";
    const std::string b =
        "<note><pitch><step>C</step><octave>4</octave></pitch><duration>1</duration><tie time-only=\"1\" "
        "type=\"stop\"/><voice>1</voice><staff>1</staff></note>"
        "<note><grace/><pitch><step>D</step><octave>5</octave></pitch><voice>1</voice></note>"
        "<note><unpitched><display-step>E</display-step></unpitched><instrument id=\"I1\"/><duration>1</duration>"
        "<notehead>x</notehead></note>"
        "<note><pitch><step>B</step><octave>3</octave></pitch><duration>3</duration><voice>1</voice></note>";
    const std::string c = DIV1 + note("A", 2, 2) + note("F", 2, 2, "", "1");
    return document(part("P1", {a, b}) + part("P2", {c, c}),
                    "<score-part id=\"P1\"><part-name>Grand Piano, Part 1</part-name></score-part>"
                    "<score-part id=\"P2\"><part-name>Bass</part-name></score-part>");
}

TEST(MusicXml, APrefixedDocumentAndAFileReadAsThePlainBytes) {
    TempDir dir;
    const std::filesystem::path file = dir.path() / "rich.musicxml";
    std::ofstream(file, std::ios::binary) << rich_document();
    const ArvolinScore plain = parse_musicxml_bytes(rich_document(), file.string());
    ASSERT_EQ(plain.notes.size(), 9u);
    const auto tied = std::find_if(plain.notes.begin(), plain.notes.end(),
                                   [](const ScoreNote& n) { return n.part_id == "P1" && n.note == 60; });
    ASSERT_NE(tied, plain.notes.end());
    EXPECT_EQ(tied->stem, "up");
    EXPECT_EQ(tied->end_tick, 5 * 480);  // tied across the bar
    ASSERT_EQ(tied->beams.size(), 1u);
    EXPECT_EQ(tied->beams[0].number, 2);
    EXPECT_EQ(tied->beams[0].type, "begin");
    EXPECT_EQ(tied->part_name, "Grand Piano, Part 1");
    const std::string expected = score_json_text(plain);
    EXPECT_EQ(score_json_text(parse_musicxml_bytes(with_prefix(rich_document()), file.string())), expected);
    EXPECT_EQ(score_json_text(parse_musicxml_score(file)), expected);
    EXPECT_EQ(score_json_text(review_prepare_score(parse_musicxml_score(file))),
              score_json_text(review_prepare_score(plain)));
}

// Notes in score order (onset, staff, key; reading order among equals, which the note ids keep),
// whether there are few or many of them, and when a staff number is too large to pack.
TEST(MusicXml, NotesComeInScoreOrderWhateverTheirNumber) {
    for (const auto& [count, staff_base] : {std::pair<int, long long>{7, 1}, {3000, 1}, {3000, 1LL << 50}}) {
        std::vector<std::string> parts;
        unsigned seed = 12345;
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
        for (int p = 0; p < 3; ++p) {
            std::string measure = DIV1;
            for (int i = 0; i < count / 3; ++i) {
                if (next() % 5 == 0) measure += "<backup><duration>" + std::to_string(next() % 3) + "</duration></backup>";
                const std::string staff = "<staff>" + std::to_string(staff_base + next() % 2) + "</staff>";
                measure += note(std::string(1, "CDEFGAB"[next() % 7]), 2 + static_cast<int>(next() % 5), 1,
                                next() % 4 == 0 ? "<chord/>" : "") ;
                measure.insert(measure.size() - 7, staff);  // before </note>
            }
            parts.push_back(part("P" + std::to_string(p + 1), {measure}));
        }
        const ArvolinScore s = read(document(parts[0] + parts[1] + parts[2]));
        ASSERT_GT(s.notes.size(), static_cast<std::size_t>(count / 2)) << count;
        for (std::size_t i = 1; i < s.notes.size(); ++i) {
            const ScoreNote& a = s.notes[i - 1];
            const ScoreNote& b = s.notes[i];
            ASSERT_LT(std::tie(a.start_tick, a.staff, a.note, a.note_id), std::tie(b.start_tick, b.staff, b.note, b.note_id))
                << "count " << count << " staff " << staff_base << " at " << i;
        }
    }
}

// ---- files and archives ----------------------------------------------------------------


void zip_files(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : entries) {
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

std::string container(const std::string& full_path) {
    return "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"" + full_path +
           "\" media-type=\"application/vnd.recordare.musicxml+xml\"/></rootfiles></container>";
}

TEST(Mxl, ArchivesWithAndWithoutContainer) {
    TempDir dir;
    const std::string a = one_part({DIV1 + note("A", 4, 1)});
    const std::string b = one_part({DIV1 + note("B", 4, 1)});
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        int note;
    };
    const Case cases[] = {
        {"container.mxl", {{"META-INF/container.xml", container("music/b.xml")}, {"a.xml", a}, {"music/b.xml", b}}, 71},
        {"plain.MXL", {{"readme.txt", "x"}, {"z.musicxml", a}, {"b.xml", b}}, 69},
        // The container itself is never the score, and a broken container counts as none.
        {"broken.mxl", {{"META-INF/container.xml", "<container"}, {"b.xml", b}}, 71},
        {"empty-path.mxl", {{"META-INF/container.xml", container("")}, {"a.xml", a}}, 69},
    };
    for (const Case& c : cases) {
        zip_files(dir.file(c.name), c.entries);
        const ArvolinScore s = parse_musicxml_score(dir.file(c.name));
        ASSERT_EQ(s.notes.size(), 1u) << c.name;
        EXPECT_EQ(s.notes[0].note, c.note) << c.name;
        EXPECT_EQ(s.source, dir.file(c.name).string());
    }
}

TEST(Mxl, MissingEntriesAndNonArchivesFail) {
    TempDir dir;
    zip_files(dir.file("missing.mxl"), {{"META-INF/container.xml", container("score.xml")}, {"other.xml", "<x/>"}});
    zip_files(dir.file("noscore.mxl"), {{"META-INF/container.xml", "<container/>"}, {"a.txt", "x"}});
    write_text(dir.file("fake.mxl"), "PK not really a zip");
    zip_files(dir.file("notmxl.mxl"), {{"a.txt", "hello"}});

    EXPECT_THROW(parse_musicxml_score(dir.file("missing.mxl")), MusicXmlError);
    for (const char* name : {"noscore.mxl", "notmxl.mxl"}) {
        try {
            parse_musicxml_score(dir.file(name));
            FAIL() << name;
        } catch (const MusicXmlError& e) {
            EXPECT_EQ(std::string(e.what()), MXL_NO_SCORE_ERROR);
        }
    }
    EXPECT_THROW(parse_musicxml_score(dir.file("fake.mxl")), MusicXmlError);
    EXPECT_THROW(parse_musicxml_score(dir.file("nothere.mxl")), MusicXmlError);
}

TEST(Mxl, OversizedScoreEntryIsRefusedBeforeReading) {
    TempDir dir;
    // 80 MB of blanks compress to almost nothing: the directory tells the size.
    std::string big = one_part({DIV1 + note("A", 4, 1)});
    big.append(80u << 20, ' ');
    zip_files(dir.file("big.mxl"), {{"score.xml", big}});
    big.clear();
    big.shrink_to_fit();
    try {
        parse_musicxml_score(dir.file("big.mxl"));
        FAIL();
    } catch (const MusicXmlError& e) {
        EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    }
}

TEST(MusicXmlFiles, BadInputGivesClearErrors) {
    TempDir dir;
    write_text(dir.file("text.musicxml"), "this is not xml");
    write_text(dir.file("timewise.xml"), "<score-timewise><measure/></score-timewise>");
    write_text(dir.file("page.xml"), "<html><body>hi</body></html>");
    write_text(dir.file("ok.xml"), one_part({DIV1 + note("A", 4, 1)}));
    EXPECT_THROW(parse_musicxml_score(dir.file("text.musicxml")), MusicXmlError);
    for (const char* name : {"timewise.xml", "page.xml"}) {
        try {
            parse_musicxml_score(dir.file(name));
            FAIL() << name;
        } catch (const MusicXmlError& e) {
            EXPECT_EQ(std::string(e.what()), MUSICXML_NOT_PARTWISE_ERROR);
        }
    }
    // A file that cannot be read says why; a FIFO under a score's name is refused at once.
    const std::string fifo = dir.file("fifo.musicxml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [path, start] : std::vector<std::pair<std::string, std::string>>{
             {dir.file("absent.xml").string(), "MusicXML file not found: "},
             {dir.path().string(), "Not a MusicXML file: "},
             {fifo, "Cannot read "}}) {
        try {
            parse_musicxml_score(path);
            FAIL() << path;
        } catch (const MusicXmlError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(start + std::filesystem::absolute(path).string(), 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(parse_musicxml_score(dir.file("ok.xml")).notes.size(), 1u);

    // A file larger than the cap is refused without being read (sparse: no disk is used).
    const auto huge = dir.file("huge.musicxml");
    write_text(huge, "<score-partwise>");
    std::filesystem::resize_file(huge, 200u << 20);
    try {
        parse_musicxml_score(huge);
        FAIL();
    } catch (const MusicXmlError& e) {
        EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos);
    }
}

TEST(MusicXmlFiles, DeepNestingAndEntitiesAreHarmless) {
    std::string deep = "<score-partwise><part id=\"P1\"><measure>";
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    for (int i = 0; i < 100000; ++i) deep += "</a>";
    deep += DIV1 + note("C", 4, 1) + "</measure></part></score-partwise>";
    EXPECT_EQ(read(deep).notes.size(), 1u);

    // A document type naming an outside file is never fetched; its entities stay unexpanded.
    const std::string doctype =
        "<?xml version=\"1.0\"?><!DOCTYPE score-partwise [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<score-partwise><part-list><score-part id=\"P1\"><part-name>&x;</part-name></score-part></part-list>"
        "<part id=\"P1\"><measure>" + DIV1 + note("C", 4, 1) + "</measure></part></score-partwise>";
    const ArvolinScore s = read(doctype);
    ASSERT_EQ(s.tracks.size(), 1u);
    EXPECT_EQ(s.tracks[0].part_name.find("root"), std::string::npos);
}

TEST(MusicXmlFiles, NonUtf8NamesBecomeValidText) {
    std::string xml = one_part({DIV1 + note("C", 4, 1)});
    xml.replace(xml.find("<part-list>"), 11, "<part-list><score-part id=\"P1\"><part-name>Fl\xFC" "gel</part-name></score-part>");
    const ArvolinScore s = read(xml);
    EXPECT_EQ(s.tracks[0].part_name, "Flügel");
    EXPECT_NO_THROW(score_json_text(s));
}

}  // namespace
}  // namespace arvolin
