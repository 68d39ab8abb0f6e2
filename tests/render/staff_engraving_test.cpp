// Duration classes, notated styles, the beam plan of the advanced engraving, and the chord
// placement and flags of its engraved heads (probed pixels).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "render/staff_engraving.h"

namespace arvolin {
namespace {

// Passing 0 as the start tick makes the end tick equal to the note length, so the tables below can
// list plain lengths. At the default 480 ticks per beat, 240 means half a quarter note.
NoteGlyphStyle classify(double ticks, double tpb = 480.0) {
    return _advanced_score_duration_style(0.0, ticks, tpb);
}

TEST(StaffDuration, ClassifierTable) {
    struct Case {
        double ticks;
        const char* name;
        bool filled, stem;
        int flags;
        bool dotted;
        // An empty optional stands for a note without a tuplet. It is compared as an optional, so
        // a missing tuplet and a tuplet of 0 would not be taken for the same result.
        std::optional<int> tuplet;
    } cases[] = {
        {480, "quarter", true, true, 0, false, {}},
        {720, "dotted quarter", true, true, 0, true, {}},
        {320, "quarter triplet", true, true, 0, false, 3},
        {240, "eighth", true, true, 1, false, {}},
        {160, "eighth triplet", true, true, 1, false, 3},
        {1700, "whole", false, false, 0, false, {}},
        {1920, "whole", false, false, 0, false, {}},
        {9600, "whole", false, false, 0, false, {}},
        {1440, "dotted half", false, true, 0, true, {}},
        {960, "half", false, true, 0, false, {}},
        {360, "dotted eighth", true, true, 1, true, {}},
        {180, "dotted sixteenth", true, true, 2, true, {}},
        {120, "sixteenth", true, true, 2, false, {}},
        {90, "dotted 32nd", true, true, 3, true, {}},
        {80, "sixteenth triplet", true, true, 2, false, 3},
        {69, "32nd", true, true, 3, false, {}},  // between 1/7 and 0.145 quarters
        {60, "32nd", true, true, 3, false, {}},
        {10, "32nd", true, true, 3, false, {}},  // raised to 0.03 quarters
        {0, "32nd", true, true, 3, false, {}},
        {-500, "32nd", true, true, 3, false, {}},
    };
    for (const Case& c : cases) {
        const NoteGlyphStyle s = classify(c.ticks);
        EXPECT_EQ(s.name, c.name) << c.ticks;
        EXPECT_EQ(s.filled, c.filled) << c.ticks;
        EXPECT_EQ(s.stem, c.stem) << c.ticks;
        EXPECT_EQ(s.flags, c.flags) << c.ticks;
        EXPECT_EQ(s.dotted, c.dotted) << c.ticks;
        EXPECT_EQ(s.tuplet, c.tuplet) << c.ticks;
    }
    // 10 / 480 is 0.0208 quarters, below the floor, so the stored length is 0.03. The target, in
    // contrast, is the nominal value of the matched class: 720 ticks give 1.5 quarters.
    EXPECT_DOUBLE_EQ(classify(10).quarter_units, 0.03);
    EXPECT_DOUBLE_EQ(classify(720).target_quarters, 1.5);
}

// A zero, NaN or infinite ticks-per-beat value must not reach the division as it is. In those
// cases 240 ticks still come out as an eighth, just as they do with 480 ticks per beat.
TEST(StaffDuration, TicksPerBeatFallbacksAndMissingTicks) {
    for (double tpb : {0.0, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(classify(240, tpb).name, "eighth") << tpb;
    }
    EXPECT_EQ(classify(96, 96).name, "quarter");
    // A missing start is not read as tick 0, since 0 to 240 would give an eighth. If either end is
    // missing the length is unknown and the result is a quarter.
    EXPECT_EQ(_advanced_score_duration_style(std::nullopt, 240.0, 480).name, "quarter");
    EXPECT_EQ(_advanced_score_duration_style(0.0, std::nullopt, 480).name, "quarter");
    PlayerNote n;
    n.start_tick = 1000;
    n.end_tick = 1240;
    // The overload for a player note measures the distance between its ticks: 1240 - 1000 = 240,
    // so the position in the song has no influence.
    EXPECT_EQ(_advanced_score_duration_style(n, 480).name, "eighth");
}

// A notated type wins over the played length. This note lasts 1920 ticks, which alone would read
// as a whole note, yet the written eighth is kept. The type is matched without regard to case or
// surrounding spaces.
TEST(StaffDuration, NotatedStyles) {
    StaffReviewNote eighth;
    eighth.notated_type = " Eighth ";
    eighth.start_tick = 0;
    eighth.end_tick = 1920;
    NoteGlyphStyle s = _review_note_style(eighth, 480);
    EXPECT_EQ(s.name, "eighth");
    EXPECT_EQ(s.flags, 1);

    // The 100-tick rows show that the written type alone decides. An unknown type such as "breve"
    // and an empty one fall back to the ticks, but with coarser steps than the classifier above:
    // 360 ticks give a plain quarter here and a dotted eighth there. Changing one set of limits
    // therefore does not change the other.
    struct Case {
        std::string type;
        double ticks;
        const char* name;
        bool filled, stem;
        int flags;
    } cases[] = {
        {"whole", 100, "whole", false, false, 0}, {"half", 100, "half", false, true, 0},
        {"quarter", 100, "quarter", true, true, 0}, {"16th", 100, "16th", true, true, 2},
        {"32nd", 100, "32nd", true, true, 3},      {"64th", 100, "64th", true, true, 4},
        {"breve", 240, "eighth", true, true, 1},   {"", 360, "quarter", true, true, 0},
        {"", 1200, "half", false, true, 0},        {"", 30, "32nd", true, true, 3},
    };
    for (const Case& c : cases) {
        StaffReviewNote n;
        n.notated_type = c.type;
        n.start_tick = 0;
        n.end_tick = c.ticks;
        s = _review_note_style(n, 480);
        EXPECT_EQ(s.name, c.name) << c.type << " " << c.ticks;
        EXPECT_EQ(s.filled, c.filled) << c.type;
        EXPECT_EQ(s.stem, c.stem) << c.type;
        EXPECT_EQ(s.flags, c.flags) << c.type;
    }
}

// The tuplet number is set only when the whole text is a number, so "3a" and " 3" give none;
// unlike the notated type, this text is not trimmed. The raw texts are passed on unchanged even
// when no number could be read from them.
TEST(StaffDuration, NotatedDotsAndTuplets) {
    struct Case {
        std::optional<std::string> actual;
        std::optional<int> tuplet;
    } cases[] = {{"3", 3}, {"5", 5}, {"3a", {}}, {std::nullopt, {}}, {"", {}}, {" 3", {}}};
    for (const Case& c : cases) {
        StaffReviewNote n;
        n.notated_type = "eighth";
        n.tuplet_actual = c.actual;
        n.tuplet_normal = "2";
        const NoteGlyphStyle s = _review_note_style(n, 480);
        EXPECT_EQ(s.tuplet, c.tuplet) << c.actual.value_or("(none)");
        EXPECT_EQ(s.tuplet_actual, c.actual);
        EXPECT_EQ(s.tuplet_normal, std::optional<std::string>("2"));
    }
    StaffReviewNote dotted;
    dotted.notated_type = "quarter";
    dotted.dot_count = 2;
    EXPECT_EQ(_review_note_style(dotted, 480).dots, 2);
    EXPECT_TRUE(_review_note_style(dotted, 480).dotted);
    // A negative dot count is raised to 0, and the dotted flag follows the corrected count rather
    // than the raw one.
    dotted.dot_count = -1;
    EXPECT_EQ(_review_note_style(dotted, 480).dots, 0);
    EXPECT_FALSE(_review_note_style(dotted, 480).dotted);
}

TEST(StaffDuration, AccidentalTexts) {
    struct Case {
        std::string accidental;
        std::optional<double> alter;
        std::string text;
    } cases[] = {
        {"sharp", {}, "#"},        {" FLAT ", {}, "b"},       {"natural", 1, "\u266E"},
        {"Double-Sharp", {}, "x"}, {"sharp-sharp", {}, "x"},  {"double-flat", {}, "bb"},
        {"", -1, "b"},             {"", 0.6, "#"},            {"", 2, "x"},
        {"", -2, "bb"},            {"", 0, ""},               {"quarter-sharp", 3, ""},
        {"", {}, ""},              {"", std::numeric_limits<double>::quiet_NaN(), ""},
    };
    for (const Case& c : cases) {
        StaffReviewNote n;
        n.accidental = c.accidental;
        n.alter = c.alter;
        EXPECT_EQ(_review_accidental_text(n), c.text) << c.accidental;
    }
}

// A beam entry pairs a level with a type, and only the primary level matters here. The level 2
// entry at the front is passed over in favour of level 1. An entry without a level can stand in
// for the primary one, but a lone level 2 entry cannot.
TEST(StaffDuration, PrimaryBeamType) {
    StaffReviewNote n;
    EXPECT_EQ(_review_primary_beam_type(n), "");
    n.beams = {{2, "begin"}, {1, " Continue "}, {std::nullopt, "end"}};
    EXPECT_EQ(_review_primary_beam_type(n), "continue");
    n.beams = {{std::nullopt, "END"}};
    EXPECT_EQ(_review_primary_beam_type(n), "end");
    n.beams = {{2, "begin"}};
    EXPECT_EQ(_review_primary_beam_type(n), "");
}

// The colour of a chord is the mean of its heads' colours per channel, and exact halves go to the
// even number: 10.5 becomes 10 while 11.5 becomes 12. An empty group takes the inactive score
// colour instead of dividing by zero.
TEST(StaffDuration, GroupColor) {
    EXPECT_EQ(_advanced_group_color({}), STAFF_SCORE_INACTIVE_COLOR);
    EXPECT_EQ(_advanced_group_color({Rgb{10, 20, 30}, Rgb{11, 20, 30}}), (Rgb{10, 20, 30}));
    EXPECT_EQ(_advanced_group_color({Rgb{10, 20, 30}, Rgb{13, 20, 31}}), (Rgb{12, 20, 30}));
}

// A glyph on a treble staff with bottom line 200 and spacing 10 (middle line 180).
AdvancedNoteGlyph glyph(int x, int y, double ticks_len, std::int64_t start_tick, int track = 0,
                        double scale = 1.0) {
    // Rows count downwards, so a larger y is a lower pitch. The note length shapes only the style
    // and the start tick only the onset; a test can therefore place an eighth at whatever tick it
    // likes.
    AdvancedNoteGlyph g;
    g.x = x;
    g.y = y;
    g.color = Rgb{100, 150, 200};
    g.bottom_line_y = 200;
    g.line_spacing = 10;
    g.track_index = track;
    g.start_tick = start_tick;
    // 960 ticks per second means 480 ticks last half a second, which keeps the seconds consistent
    // with the ticks.
    g.start = static_cast<double>(start_tick) / 960.0;
    g.style = _advanced_score_duration_style(0.0, ticks_len, 480);
    g.scale = scale;
    return g;
}

// Heads with the same onset and track merge into one group. The stem starts at the lowest head,
// 195, and runs 28 pixels past the highest one, 175, to end at 147. It is thus 48 pixels long, and
// the chord gets one flag instead of three.
TEST(StaffBeams, ChordSharesOneStemAndFlag) {
    const std::vector<AdvancedNoteGlyph> glyphs{glyph(100, 195, 240, 0), glyph(100, 185, 240, 0),
                                                glyph(100, 175, 240, 0)};
    const AdvancedBeamPlan plan = plan_advanced_score_stems_and_beams(glyphs, 480);
    ASSERT_EQ(plan.groups.size(), 1u);
    const AdvancedStemGroup& g = plan.groups[0];
    EXPECT_TRUE(g.up);  // mean 185 >= middle 180
    EXPECT_EQ(g.flags, 1);
    EXPECT_EQ(g.stem_x, 106);
    EXPECT_EQ(g.attach_y, 195);
    EXPECT_EQ(g.default_end_y, 175 - 28);
    ASSERT_EQ(plan.stems.size(), 1u);
    EXPECT_EQ(plan.stems[0].y0, 195);
    EXPECT_EQ(plan.stems[0].y1, 147);
    EXPECT_EQ(plan.unbeamed, std::vector<int>{0});
    EXPECT_TRUE(plan.runs.empty());
}

// Two eighths join only if both the time gap and the screen distance allow it. The rows sit right
// at the limits: 384 / 480 = 0.8 quarters joins and 432 / 480 = 0.9 does not; 5 and 165 pixels
// join, 4 and 166 do not.
TEST(StaffBeams, BeamedOrFlaggedByGapAndDistance) {
    struct Case {
        std::int64_t second_tick;  // onset of the second eighth
        int dx;                    // screen distance of the heads
        bool beamed;
    } cases[] = {
        {240, 60, true},    // 0.5 quarters, 60 px
        {432, 60, false},   // 0.9 quarters
        {384, 60, true},    // 0.8 quarters: still joins
        {240, 4, false},    // stems too close
        {240, 5, true},
        {240, 165, true},   // max(70, 165 x scale)
        {240, 166, false},
        {4, 60, false},     // onset gap 0.0083 quarters: a chord-like smear, not a run
    };
    for (const Case& c : cases) {
        const std::vector<AdvancedNoteGlyph> glyphs{glyph(100, 190, 240, 0),
                                                    glyph(100 + c.dx, 190, 240, c.second_tick)};
        const AdvancedBeamPlan plan = plan_advanced_score_stems_and_beams(glyphs, 480);
        EXPECT_EQ(plan.runs.size(), c.beamed ? 1u : 0u) << c.second_tick << " " << c.dx;
        // The list of unbeamed notes holds group indices, so a pair that fails to join leaves two
        // entries. Even the 4-tick smear stays two groups with two stems; it is not merged into a
        // chord.
        EXPECT_EQ(plan.unbeamed.size(), c.beamed ? 0u : 2u) << c.second_tick << " " << c.dx;
        EXPECT_EQ(plan.stems.size(), 2u);
    }
    // A single eighth never beams; quarters never beam; other tracks are other voices.
    EXPECT_TRUE(plan_advanced_score_stems_and_beams({glyph(100, 190, 240, 0)}, 480).runs.empty());
    // These quarters are 240 ticks and 60 pixels apart, which is close enough for a beam; they are
    // left out because they have no flags.
    EXPECT_TRUE(plan_advanced_score_stems_and_beams(
                    {glyph(100, 190, 480, 0), glyph(160, 190, 480, 240)}, 480)
                    .runs.empty());
    EXPECT_TRUE(plan_advanced_score_stems_and_beams(
                    {glyph(100, 190, 240, 0), glyph(160, 190, 240, 240, 1)}, 480)
                    .runs.empty());
}

TEST(StaffBeams, StemLengthsOfBeamedAndUnbeamedNotes) {
    // Unbeamed: every stem exactly its default length, 28 at scale 1 and 41 at 1.45.
    for (double scale : {1.0, 1.45}) {
        // Eighths on y 190 have their stems up, so the end has the smaller y and the length is y0
        // - y1. At scale 1.45 the products 40.6 and 2.9 round to a length of 41 and a width of 3.
        const AdvancedBeamPlan lone =
            plan_advanced_score_stems_and_beams({glyph(100, 190, 240, 0, 0, scale)}, 480);
        ASSERT_EQ(lone.stems.size(), 1u);
        EXPECT_EQ(lone.stems[0].y0 - lone.stems[0].y1, std::max(27, nearest_int(28 * scale)));
        EXPECT_EQ(lone.stems[0].width, std::max(2, nearest_int(2 * scale)));
    }
    // Beamed, heads 10 px apart: the beam keeps the higher head's stem at 28 and the lower
    // head's stem reaches the (clamped, 5 px) sloped beam, so it is longer.
    const AdvancedBeamPlan run = plan_advanced_score_stems_and_beams(
        {glyph(100, 200, 240, 0), glyph(140, 190, 240, 240)}, 480);
    // The default stem ends are 172 and 162. Since the beam may rise only 4 pixels over the 40
    // between the stems, it passes through 162 at the second stem and 166 at the first, and the
    // first stem becomes 200 - 166 = 34 pixels long.
    ASSERT_EQ(run.runs.size(), 1u);
    ASSERT_EQ(run.stems.size(), 2u);
    EXPECT_EQ(run.stems[0].y0, 200);
    EXPECT_EQ(run.stems[1].y0, 190);
    EXPECT_EQ(run.stems[1].y0 - run.stems[1].y1, 28);
    EXPECT_EQ(run.stems[0].y0 - run.stems[0].y1, 28 + 10 - 4);  // rise clamped to 10 % of 40
    EXPECT_EQ(run.beams.size(), 1u);
    // The beam must end on exactly the same rounded rows as the stems, otherwise a gap or a
    // protruding stem tip would show.
    EXPECT_EQ(run.beams[0].y0, run.stems[0].y1);
    EXPECT_EQ(run.beams[0].y1, run.stems[1].y1);
}

// Beam strokes are planned between neighbours. Three notes give two primary strokes, but a
// second-level stroke needs two flags on both of its ends, and the single sixteenth has an eighth
// on either side. The run still reports a maximum of 2 flags.
TEST(StaffBeams, EighthSixteenthEighthHasNoSecondaryBeam) {
    const std::vector<AdvancedNoteGlyph> glyphs{
        glyph(100, 190, 240, 0), glyph(140, 190, 120, 240), glyph(170, 190, 240, 360)};
    const AdvancedBeamPlan plan = plan_advanced_score_stems_and_beams(glyphs, 480);
    ASSERT_EQ(plan.runs.size(), 1u);
    EXPECT_EQ(plan.runs[0].groups.size(), 3u);
    EXPECT_EQ(plan.runs[0].max_flags, 2);
    int primary = 0, secondary = 0;
    // The conditional yields one of the two counters itself, not a copy, so the increment reaches
    // the chosen variable.
    for (const AdvancedStroke& b : plan.beams) (b.level == 1 ? primary : secondary)++;
    EXPECT_EQ(primary, 2);
    EXPECT_EQ(secondary, 0);

    // Two sixteenths side by side do get the second beam, 6 px below the first (up stems).
    const AdvancedBeamPlan both = plan_advanced_score_stems_and_beams(
        {glyph(100, 190, 120, 0), glyph(130, 190, 120, 120)}, 480);
    ASSERT_EQ(both.beams.size(), 2u);
    EXPECT_EQ(both.beams[1].level, 2);
    EXPECT_EQ(both.beams[1].y0 - both.beams[0].y0, 6);
    EXPECT_EQ(both.beams[1].width, 4);  // max(3, beam width 4 - 1)
    EXPECT_EQ(both.beams[0].width, 5);
}

// The default stem ends of 172, 162 and 152 would give a rise of 20 pixels. Limited to 12 and held
// at the highest head, the beam lies at 164, 158 and 152, so the stems measure 36, 32 and 28
// pixels. Lengthening the lower stems is what keeps the highest one from becoming too short.
TEST(StaffBeams, SteepRunIsFlattenedAndStemsStayLong) {
    // Heads rising 20 px over 120 px: the beam may rise at most min(max(5, 12), max(3, 12)).
    const std::vector<AdvancedNoteGlyph> glyphs{
        glyph(100, 200, 240, 0), glyph(160, 190, 240, 240), glyph(220, 180, 240, 480)};
    const AdvancedBeamPlan plan = plan_advanced_score_stems_and_beams(glyphs, 480);
    ASSERT_EQ(plan.runs.size(), 1u);
    const AdvancedBeamRun& run = plan.runs[0];
    // The comparison in the loop below holds for up stems only, where a smaller y means a longer
    // stem; for down stems it would have to be turned round.
    ASSERT_TRUE(run.up);
    const double span = 120.0;
    EXPECT_NEAR(std::abs(run.slope * span), 12.0, 1e-9);
    // No stem is shorter than its default length.
    for (int gid : run.groups) {
        const AdvancedStemGroup& g = plan.groups[static_cast<std::size_t>(gid)];
        EXPECT_LE(run.beam_y(g.stem_x), g.default_end_y + 1e-9);
    }
    // The highest head's stem keeps exactly its default length.
    const AdvancedStemGroup& last = plan.groups[static_cast<std::size_t>(run.groups.back())];
    EXPECT_NEAR(run.beam_y(last.stem_x), last.default_end_y, 1e-9);
    // Short spans flatten to 10 % of the span.
    const AdvancedBeamPlan narrow = plan_advanced_score_stems_and_beams(
        {glyph(100, 200, 240, 0), glyph(140, 180, 240, 240)}, 480);
    ASSERT_EQ(narrow.runs.size(), 1u);
    EXPECT_NEAR(std::abs(narrow.runs[0].slope * 40.0), 4.0, 1e-9);
}

// The mark is centred between the outer stems, not the heads. Down stems stand 6 pixels left of
// their heads, up stems 6 pixels right, which is why the same head columns give 124 here and 136
// below. The row is the stem end plus or minus 12 pixels, on the side away from the heads.
TEST(StaffBeams, DownRunsAndTripletMark) {
    // Three eighth triplets above the middle line: stems down, the "3" below the beam.
    const std::vector<AdvancedNoteGlyph> down{
        glyph(100, 160, 160, 0), glyph(130, 160, 160, 160), glyph(160, 160, 160, 320)};
    const AdvancedBeamPlan plan = plan_advanced_score_stems_and_beams(down, 480);
    ASSERT_EQ(plan.runs.size(), 1u);
    EXPECT_FALSE(plan.runs[0].up);
    ASSERT_EQ(plan.triplets.size(), 1u);
    EXPECT_EQ(plan.triplets[0].x, 124);  // (94 + 154) / 2
    EXPECT_EQ(plan.triplets[0].y, 160 + 28 + 12);

    const std::vector<AdvancedNoteGlyph> up{
        glyph(100, 190, 160, 0), glyph(130, 190, 160, 160), glyph(160, 190, 160, 320)};
    const AdvancedBeamPlan p2 = plan_advanced_score_stems_and_beams(up, 480);
    ASSERT_EQ(p2.triplets.size(), 1u);
    EXPECT_EQ(p2.triplets[0].x, 136);
    EXPECT_EQ(p2.triplets[0].y, 190 - 28 - 12);
    // Two triplets are not enough for a mark.
    EXPECT_TRUE(plan_advanced_score_stems_and_beams({up[0], up[1]}, 480).triplets.empty());
    // Triplet notes outside a run get no mark.
    const std::vector<AdvancedNoteGlyph> apart{
        glyph(100, 190, 160, 0), glyph(400, 190, 160, 160), glyph(700, 190, 160, 320)};
    // The heads are 300 pixels apart, beyond the 165-pixel limit, so no run forms and there is no
    // beam to hang the mark on.
    EXPECT_TRUE(plan_advanced_score_stems_and_beams(apart, 480).triplets.empty());
}

// Without ticks the onset is compared in whole milliseconds: 1.0004 s rounds to 1000 ms and joins
// the note at 1.0 s. The result is a chord and a single note, two groups that one beam then
// connects.
TEST(StaffBeams, OnsetsWithoutTicksUseMilliseconds) {
    AdvancedNoteGlyph a = glyph(100, 190, 240, 0), b = glyph(100, 180, 240, 0),
                      c = glyph(160, 190, 240, 0);
    a.start_tick = b.start_tick = c.start_tick = std::nullopt;
    a.start = 1.0;
    b.start = 1.0004;  // same millisecond: one chord
    c.start = 1.25;    // 0.25 s later: beamed (gap in seconds)
    const AdvancedBeamPlan plan = plan_advanced_score_stems_and_beams({a, b, c}, 480);
    EXPECT_EQ(plan.groups.size(), 2u);
    EXPECT_EQ(plan.runs.size(), 1u);
}

// ---- engraved chords ------------------------------------------------------------------------

constexpr Rgb INK{250, 40, 40};

// The limits are wider than the exact ink colour so that softened edge pixels of a stroke still
// count, while the black background never does.
bool inked(const Picture& p, int x, int y) {
    const Rgba c = p.pixel(x, y);
    return c.r > 150 && c.g < 120 && c.b < 120;
}

TEST(StaffChords, DownStemFlagsStandRightOfTheStem) {
    Picture picture(200, 200);
    picture.fill(Rgba(0, 0, 0, 255));
    AdvancedStemGroup group;
    group.flags = 1;
    group.scale = 1.0;
    group.color = INK;
    group.up = false;
    group.stem_x = 100;
    group.default_end_y = 120;
    _draw_advanced_flag(picture, group);
    // The flag rises from the stem's foot: 9 pixels across and 6 up at its bend.
    EXPECT_TRUE(inked(picture, 105, 117));
    EXPECT_FALSE(inked(picture, 95, 117));
    group.up = true;
    // The picture is cleared because the ink of the first flag would otherwise remain under the
    // second.
    picture.fill(Rgba(0, 0, 0, 255));
    _draw_advanced_flag(picture, group);
    EXPECT_TRUE(inked(picture, 105, 123));
}

// With the bottom line at 140 and a spacing of 10, E4 sits at 140 and each further staff step is 5
// pixels higher, so F4 sits at 135.
AdvancedChordHead head_of(int pitch, std::int64_t tick) {
    AdvancedChordHead h;
    h.pitch = pitch;
    h.clef = StaffClef::treble;
    h.bottom_line_y = 140.0;
    h.line_spacing = 10.0;
    h.note_x = 150.0;
    h.start_tick = tick;
    return h;
}

TEST(StaffChords, ASecondSitsAcrossTheStemAndSharpsAreStaggered) {
    // E4 F4 (stem up): F4 right of the stem. C5 D5 (stem down): C5 left of it.
    const auto seconds = plan_advanced_chord_heads({head_of(64, 0), head_of(65, 0), head_of(72, 480), head_of(74, 480)});
    // The result keeps the order of the input, and heads with different ticks are separate chords.
    // Only one head of a second moves, by 15 pixels; the other stays in the column at the stem.
    ASSERT_EQ(seconds.size(), 4u);
    EXPECT_EQ(seconds[0].head_dx, 0);
    EXPECT_EQ(seconds[1].head_dx, 15);
    EXPECT_EQ(seconds[2].head_dx, -15);
    EXPECT_EQ(seconds[3].head_dx, 0);

    // C#4 D#4 F#4: sharps closer than a sign's height each stand a column further left, top first.
    const auto sharps = plan_advanced_chord_heads({head_of(61, 0), head_of(63, 0), head_of(66, 0)});
    // The sharp position is optional, so its presence is asserted before it is read. The first
    // column lies 18 pixels left of the note, and further columns follow at steps of 15.
    ASSERT_TRUE(sharps[0].sharp_x && sharps[1].sharp_x && sharps[2].sharp_x);
    EXPECT_EQ(*sharps[2].sharp_x, 150 - 18);
    EXPECT_EQ(*sharps[1].sharp_x, 150 - 18 - 15);
    EXPECT_EQ(*sharps[0].sharp_x, 150 - 18 - 30);

    // Drawn: the displaced F4 head stands right of the E4 head, both inked at their centres.
    Picture picture(300, 240);
    picture.fill(Rgba(0, 0, 0, 255));
    NoteGlyphStyle quarter;
    const auto e4 = _draw_advanced_score_notehead(picture, 64, 0, 0.0, 0, StaffClef::treble, 140.0, 10.0, 150.0, INK,
                                                  INK, 1.0, quarter, seconds[0]);
    const auto f4 = _draw_advanced_score_notehead(picture, 65, 0, 0.0, 0, StaffClef::treble, 140.0, 10.0, 150.0, INK,
                                                  INK, 1.0, quarter, seconds[1]);
    // The returned x remains the chord's column even for a displaced head, because the shared stem
    // is placed from it. The displacement shows only in the head rectangle.
    EXPECT_EQ(e4.x, f4.x);  // one column for the stem
    EXPECT_TRUE(inked(picture, 150, 140));
    EXPECT_TRUE(inked(picture, 165, 135));
    EXPECT_FALSE(inked(picture, 143, 132));  // no F4 head in the column
    EXPECT_EQ(f4.head_rect.x - e4.head_rect.x, 15);
}

}  // namespace
}  // namespace arvolin
