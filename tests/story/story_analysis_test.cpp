// Song analysis into chapters and brief, and the world-plan gate.
#include "engine/json_document.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/midi_reader.h"
#include "engine/support/midi_writer.h"
#include "engine/track_guidance.h"
#include "story/story_analysis.h"
#include "support/files.h"

namespace arvolin {
namespace {

using ordered_json = arvolin::OrderedJson;
using test::MidiWriterTrack;
using testing::read_text;

// The key comes first here, unlike in WorldNote, which starts with the two times. Velocity 90 is
// the average that the tests below expect wherever they leave it out.
PlayerNote note(int key, double start, double end, int velocity = 90) {
    PlayerNote n;
    n.note = key;
    n.start = start;
    n.end = end;
    n.velocity = velocity;
    return n;
}

// The note table of tests/story/data/small_song_reference.py: (track, tick, length, key, velocity).
const std::vector<std::tuple<int, int, int, int, int>> SMALL_SONG = {
    {0, 0, 480, 60, 100},    {0, 480, 480, 64, 90},    {0, 960, 1920, 67, 80},
    {1, 0, 1440, 43, 70},    {1, 0, 960, 48, 110},     {0, 1920, 240, 72, 100},
    {0, 2160, 240, 72, 101}, {1, 2160, 120, 36, 99},   {0, 2400, 240, 74, 100},
    {0, 2640, 240, 72, 101}, {1, 3000, 600, 55, 64},   {0, 5760, 1560, 79, 70},
    {0, 5880, 120, 67, 71},  {1, 5880, 240, 55, 72},   {0, 6240, 120, 91, 85},
    {1, 7000, 200, 31, 127}, {0, 7680, 480, 84, 81},   {0, 8160, 480, 83, 80},
    {0, 8640, 960, 84, 79},
};

std::vector<std::uint8_t> small_song_file() {
    std::vector<MidiWriterTrack> tracks(2);
    for (int t = 0; t < 2; ++t) {
        std::vector<std::tuple<int, int, int, int>> events;  // tick, off-before-on, key, velocity
        for (const auto& [track, tick, length, key, velocity] : SMALL_SONG) {
            if (track != t) continue;
            // The second field sorts a note-off (0) before a note-on (1) at the same tick. On
            // track 0, key 72 ends and starts again at tick 2160; with the on first, the off that
            // follows would cut the new note at once.
            events.emplace_back(tick, 1, key, velocity);
            events.emplace_back(tick + length, 0, key, 0);
        }
        std::sort(events.begin(), events.end());
        int at = 0;
        for (const auto& [tick, on, key, velocity] : events) {
            // MIDI tracks store the distance to the previous event, not absolute ticks. Track 0
            // begins with on at 0, off at 480 and on at 480, which gives the deltas 0, 480 and 0.
            // Counting starts anew for each track.
            const auto delta = static_cast<std::uint32_t>(tick - at);
            tracks[t].push_back(on ? test::note_on(delta, t, key, velocity)
                                   : test::note_off(delta, t, key));
            at = tick;
        }
    }
    return test::build_midi_file(1, 480, tracks);
}

TEST(StoryAnalysis, SmallSongScenesAndBriefMatchTheReferenceByteForByte) {
    test::TempDir dir;
    test::write_bytes(dir.file("small.mid"), small_song_file());
    const ParsedMidi song = parse_midi(dir.file("small.mid"));
    // A parser that loses or adds notes is reported here by count, before the long text comparison
    // hides the cause.
    ASSERT_EQ(song.notes.size(), SMALL_SONG.size());
    const auto scenes = build_story_scenes(song.notes, song.length);
    const auto notes = build_world_notes(song.notes);
    // The ordered type keeps keys as they are inserted, which the comparison needs: swapping
    // scenes and brief would change the text although the values stay the same.
    const ordered_json out{{"scenes", story_scenes_to_json(scenes)},
                           {"brief", world_brief_to_json(build_world_story_brief(notes, scenes))}};
    const std::string golden =
        read_text(ARVOLIN_SOURCE_DIR "/tests/story/data/small_song_story.json");
    ASSERT_FALSE(golden.empty());
    // The text is compared and not the parsed values, so indentation, key order, number format and
    // the final line break all count.
    EXPECT_EQ(out.dump(2) + "\n", golden);
}

TEST(StoryAnalysis, ScenesTileTheSongAndBoundaryNotesGoToTheLaterChapter) {
    // A length of 10 s makes five chapters of 2 s. The notes at 0.0, 2.0 and 9.999 s fall into
    // chapters 0, 1 and 4; the ones at 10.0 and 12.0 s start too late to count.
    const NoteList notes = {note(60, 0.0, 1.0), note(62, 2.0, 2.5), note(64, 9.999, 10.0),
                            note(65, 10.0, 10.0), note(67, 12.0, 13.0)};
    const auto scenes = build_story_scenes(notes, 10.0);
    ASSERT_EQ(scenes.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(scenes[i].index, i);
        EXPECT_EQ(scenes[i].name, SCENE_NAMES[i]);
        // The comparison is exact on purpose: even a tiny gap or overlap between neighbours could
        // lose a note or count it twice.
        if (i > 0) { EXPECT_EQ(scenes[i].start, scenes[i - 1].end); }
    }
    // One note in 2 s gives a density of 0.5. A second note, from the boundary at 2.0, would make
    // it 1.0.
    EXPECT_EQ(scenes[0].density, 0.5);  // the note at 2.0 belongs to chapter 1
    EXPECT_EQ(scenes[1].density, 0.5);
    EXPECT_EQ(scenes[4].density, 0.5);  // notes at or after the length belong to none
    // The mean key is that of the note at 9.999 s alone; counting key 65 or 67 as well would raise
    // it.
    EXPECT_EQ(scenes[4].pitch, 64.0);
}

TEST(StoryAnalysis, EmptyAndZeroLengthSongs) {
    const auto scenes = build_story_scenes({}, 0.0);
    ASSERT_EQ(scenes.size(), 5u);
    // A song without length is treated as 0.001 s long, so each of the five chapters still has a
    // width of 0.0002 s and its times stay distinct.
    EXPECT_DOUBLE_EQ(scenes[0].end, 0.0002);
    EXPECT_DOUBLE_EQ(scenes[4].end, 0.001);
    // Silent chapters still get an entry, so the brief stays parallel to the chapters. Averages
    // are then 0 rather than the result of a division by zero, and the lists are empty.
    const auto brief = build_world_story_brief({}, build_story_scenes({}, 30.0));
    ASSERT_EQ(brief.size(), 5u);
    for (const auto& entry : brief) {
        EXPECT_EQ(entry.note_count, 0);
        EXPECT_EQ(entry.average_velocity, 0);
        EXPECT_EQ(entry.energy, 0.0);
        EXPECT_EQ(entry.average_pitch, 0.0);
        EXPECT_TRUE(entry.pitch_range.empty());
        EXPECT_TRUE(entry.prominent_pitch_classes.empty());
        EXPECT_EQ(entry.pitch_motion, "sparse");
    }
}

// Motion compares the first and last key of a chapter in note order and needs two notes; a single
// one is sparse. Keys 60, 90, 60 are steady, since the detour in the middle does not count.
TEST(StoryAnalysis, PitchMotionPitchClassesAndTies) {
    struct Case {
        const char* name;
        NoteList notes;
        std::string motion;
        // Three classes are expected, the most frequent first and the lower one first on a tie.
        // Classes that do not occur fill the list: key 67 alone is class 67 % 12 = 7, followed by
        // 0 and 1.
        std::vector<int> classes;
        // Halves round to the even number: 100 and 101 average 100.5 and give 100, while 102 and
        // 101 average 101.5 and give 102.
        int average_velocity;
    };
    const std::vector<Case> cases = {
        {"one note", {note(67, 0.5, 1.0, 80)}, "sparse", {7, 0, 1}, 80},
        {"same first and last key", {note(60, 0.1, 1), note(90, 0.2, 1), note(60, 0.3, 1)},
         "steady", {0, 6, 1}, 90},
        {"rising", {note(50, 0.1, 1, 100), note(52, 0.2, 1, 101)}, "rising", {2, 4, 0}, 100},
        {"falling, velocity tie to even", {note(52, 0.1, 1, 102), note(50, 0.2, 1, 101)},
         "falling", {2, 4, 0}, 102},
        // Same start: the shorter note comes first, so it is "first".
        {"same start ordered by end", {note(70, 0.5, 2.0), note(40, 0.5, 1.0)}, "rising",
         {4, 10, 0}, 90},
        {"same start and end ordered by key", {note(70, 0.5, 1.0), note(40, 0.5, 1.0)}, "rising",
         {4, 10, 0}, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Five seconds make chapters of 1 s. The notes in the table start before 1.0, so chapter 0
        // holds them all and the other entries need no check.
        const auto scenes = build_story_scenes(c.notes, 5.0);
        // build_world_notes puts the notes in order first. The last two cases list key 70 before
        // key 40 and still expect rising, because 40 is sorted to the front.
        const auto brief = build_world_story_brief(build_world_notes(c.notes), scenes);
        EXPECT_EQ(brief[0].pitch_motion, c.motion);
        EXPECT_EQ(brief[0].prominent_pitch_classes, c.classes);
        EXPECT_EQ(brief[0].average_velocity, c.average_velocity);
    }
}

TEST(StoryAnalysis, BriefCountsBassHighAndSustainedNotes) {
    // The keys sit on both sides of each limit: 59 is bass and 60 is not, 72 is high and 71 is
    // not. Key 30 has no length at all, yet it counts as bass and sets the lower end of the range.
    const NoteList notes = {note(59, 0.0, 1.5), note(60, 0.1, 1.59), note(71, 0.2, 0.3),
                            note(72, 0.3, 0.4), note(30, 0.4, 0.4)};
    const auto brief = build_world_story_brief(build_world_notes(notes), build_story_scenes(notes, 5));
    EXPECT_EQ(brief[0].bass_notes, 2);
    EXPECT_EQ(brief[0].high_notes, 1);
    EXPECT_EQ(brief[0].sustained_notes, 1);  // 1.49 s is not sustained, 1.5 s is
    EXPECT_EQ(brief[0].pitch_range, (std::vector<int>{30, 72}));
}

TEST(StoryAnalysis, DecimalRoundingUsesTheExactBinaryValue) {
    struct Case {
        double value;
        int decimals;
        double expected;
    };
    // Multiplying by 100 and rounding the product would fail the first row: 2.675 * 100 comes out
    // as exactly 267.5 in doubles and would give 2.68, although the stored value lies below the
    // half. Real halves go to the even digit, so 0.125 gives 0.12 and 0.375 gives 0.38.
    for (const Case& c : std::vector<Case>{{2.675, 2, 2.67},   // 2.67499999... in binary
                                           {0.125, 2, 0.12},   // an exact half: to even
                                           {0.375, 2, 0.38},
                                           {60.25, 1, 60.2},
                                           {60.35, 1, 60.4},   // 60.350000000000001...
                                           {-0.0004, 3, -0.0},
                                           {7.5, 0, 8.0},
                                           {6.5, 0, 6.0}}) {
        // The comparison is exact, but -0.0 and 0.0 compare equal, so the row with -0.0004 fixes
        // the value and not its sign.
        EXPECT_EQ(round_decimals(c.value, c.decimals), c.expected) << c.value;
    }
}

// ---- world plans ----

ordered_json chapter_json(const std::string& palette = "azure") {
    // Each field holds an accepted value, so a test can spoil a single one and know that the
    // message comes from that change.
    return ordered_json{{"title", "Gate"},     {"beat", "The road opens."}, {"biome", "forest"},
                        {"palette", palette},  {"terrain", "rolling"},      {"atmosphere", "stars"},
                        {"event", "comets"}};
}

ordered_json plan_json(int chapters = 5) {
    // Starting from an explicit array matters for zero chapters: a default value would stay null,
    // and the plan would fail for having no list instead of for its count.
    ordered_json list = ordered_json::array();
    for (int i = 0; i < chapters; ++i) list.push_back(chapter_json());
    return ordered_json{{"title", "The Long Road"}, {"story", "A journey."}, {"chapters", list}};
}

std::string repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// An empty text means that the plan was accepted. Other kinds of exception are not caught here and
// fail the calling test by themselves.
std::string failure_of(const ordered_json& plan, const std::vector<StoryScene>& scenes) {
    try {
        validate_world_plan(plan, scenes);
    } catch (const WorldPlanError& error) {
        return error.what();
    }
    return "";
}

TEST(WorldPlanValidation, MessagesForEachKindOfBadPlan) {
    const auto scenes = build_story_scenes({}, 60.0);
    // The plan comes in by value, so each case changes its own copy and no case can spoil the
    // next.
    const auto with = [](ordered_json plan, const std::function<void(ordered_json&)>& change) {
        change(plan);
        return plan;
    };
    const std::string long_choice = repeat("x", 40);
    struct Case {
        const char* name;
        ordered_json plan;
        std::string message;
    };
    // The lengths 81, 1601 and 71 are rejected for the title, the story and a chapter title.
    // Eighty letters between two blanks fail as well, so the length is measured before trimming. A
    // choice that is not text, such as the number 3, appears in the message as it would be written
    // in JSON.
    const std::vector<Case> cases = {
        {"not a record", ordered_json::array({1, 2}), "World plan is missing chapters"},
        {"chapters not a list", with(plan_json(), [](auto& p) { p["chapters"] = "five"; }),
         "World plan is missing chapters"},
        {"six chapters", plan_json(6), "Expected 5 world chapters"},
        {"81-character title", with(plan_json(), [](auto& p) { p["title"] = repeat("t", 81); }),
         "World plan text is missing or too long"},
        {"80 characters with blanks",
         with(plan_json(), [](auto& p) { p["title"] = " " + repeat("t", 80) + " "; }),
         "World plan text is missing or too long"},
        {"blank story", with(plan_json(), [](auto& p) { p["story"] = " \t\n"; }),
         "World plan text is missing or too long"},
        {"story not text", with(plan_json(), [](auto& p) { p["story"] = 5; }),
         "World plan text is missing or too long"},
        {"story of 1601", with(plan_json(), [](auto& p) { p["story"] = repeat("s", 1601); }),
         "World plan text is missing or too long"},
        {"chapter not a record", with(plan_json(), [](auto& p) { p["chapters"][2] = "x"; }),
         "Invalid world chapter"},
        {"beat missing", with(plan_json(), [](auto& p) { p["chapters"][1].erase("beat"); }),
         "World plan text is missing or too long"},
        {"chapter title of 71",
         with(plan_json(), [](auto& p) { p["chapters"][0]["title"] = repeat("c", 71); }),
         "World plan text is missing or too long"},
        {"palette with the wrong case",
         with(plan_json(), [](auto& p) { p["chapters"][3]["palette"] = "Azure"; }),
         "Unsupported world palette: Azure"},
        {"long choice value cut to 30",
         with(plan_json(), [&](auto& p) { p["chapters"][0]["event"] = long_choice; }),
         "Unsupported world event: " + repeat("x", 30)},
        {"biome checked before palette",
         with(plan_json(),
              [](auto& p) {
                  // Both values are wrong, but the message names the biome: checking stops at the
                  // first bad field, in a fixed order.
                  p["chapters"][0]["biome"] = "moon";
                  p["chapters"][0]["palette"] = "grey";
              }),
         "Unsupported world biome: moon"},
        {"choice not text", with(plan_json(), [](auto& p) { p["chapters"][0]["terrain"] = 3; }),
         "Unsupported world terrain: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_of(c.plan, scenes), c.message);
    }
    // The expected count comes from the scenes. Without any scenes even a plan with a matching
    // empty list is refused, so no empty plan gets through.
    EXPECT_EQ(failure_of(plan_json(0), {}), "Expected 0 world chapters");
}

TEST(WorldPlanValidation, LengthsCountCodePointsAndTextsAreTrimmed) {
    const auto scenes = build_story_scenes({}, 60.0);
    ordered_json plan = plan_json();
    plan["title"] = repeat("\xC3\xA9", 80);  // 80 code points, 160 bytes
    plan["story"] = "\xE2\x80\x83  A journey.\n";  // an em space is white space too
    const WorldPlan valid = validate_world_plan(plan, scenes);
    // The accepted title comes back byte for byte; checking its length does not alter it.
    EXPECT_EQ(valid.title, repeat("\xC3\xA9", 80));
    EXPECT_EQ(valid.story, "A journey.");
    // One code point more is too long. As 80 of these passed with 160 bytes, the limit of 80
    // cannot be one on bytes.
    plan["title"] = repeat("\xC3\xA9", 81);
    EXPECT_EQ(failure_of(plan, scenes), "World plan text is missing or too long");
    plan["title"] = repeat("t", 80);
    EXPECT_NO_THROW(validate_world_plan(plan, scenes));
}

TEST(WorldPlanValidation, MalformedUtf8CountsByteByByteAndIsNeverWhiteSpace) {
    const auto scenes = build_story_scenes({}, 60.0);
    ordered_json plan = plan_json();
    // An overlong space (C0 A0) is no space: it stays where it stands.
    plan["story"] = "\xC0\xA0" "A journey.";
    EXPECT_EQ(validate_world_plan(plan, scenes).story, "\xC0\xA0" "A journey.");
    // A surrogate written as three bytes is three characters, not one.
    plan["title"] = repeat("\xED\xA0\x80", 27);  // 81 bytes that are no UTF-8
    // 27 pieces of three bytes count as 81 characters, one over the limit. Taken as one character
    // each they would be 27 and pass.
    EXPECT_EQ(failure_of(plan, scenes), "World plan text is missing or too long");
    // 26 * 3 + 2 = 80 characters, exactly at the limit, so malformed bytes alone are no reason to
    // reject a title.
    plan["title"] = repeat("\xED\xA0\x80", 26) + "ab";
    EXPECT_NO_THROW(validate_world_plan(plan, scenes));
}

TEST(WorldPlanValidation, ExtraFieldsAreDroppedAndKeyOrderIsFixed) {
    const auto scenes = build_story_scenes({}, 60.0);
    // The keys stand in a different order than in the result, and mood is not a known field. The
    // first chapter is built the same way, with its keys reversed and a stray seed.
    ordered_json plan = {{"mood", "dark"}, {"chapters", plan_json()["chapters"]},
                         {"story", " A journey. "}, {"title", "Road"}};
    plan["chapters"][0] = ordered_json{{"event", "aurora"},   {"atmosphere", "rain"},
                                       {"terrain", "peaks"},  {"palette", "rose"},
                                       {"biome", "city"},     {"beat", "Lights."},
                                       {"title", "Town"},     {"seed", 7}};
    const ordered_json before = plan;
    const ordered_json clean = world_plan_to_json(validate_world_plan(plan, scenes));
    EXPECT_EQ(plan, before);  // the candidate is not changed
    std::vector<std::string> keys;
    for (const auto& item : clean.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "story", "chapters"}));
    EXPECT_EQ(clean["story"], "A journey.");
    // Comparing the written text checks the order of the keys along with their values, and shows
    // that seed is gone.
    EXPECT_EQ(clean["chapters"][0].dump(),
              R"({"title":"Town","beat":"Lights.","biome":"city","palette":"rose",)"
              R"("terrain":"peaks","atmosphere":"rain","event":"aurora"})");
    // A plain JSON value goes through the same gate.
    EXPECT_EQ(validate_world_plan(nlohmann::json::parse(plan.dump()), scenes),
              validate_world_plan(plan, scenes));
}

TEST(WorldPlanSchema, ListsEveryChoiceAndNoLimits) {
    const ordered_json schema = world_plan_schema();
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_EQ(schema["required"], ordered_json::array({"title", "story", "chapters"}));
    // This is a reference into schema, which must therefore stay alive and unchanged while it is
    // used.
    const ordered_json& chapter = schema["properties"]["chapters"]["items"];
    EXPECT_EQ(chapter["additionalProperties"], false);
    EXPECT_EQ(chapter["required"].size(), 7u);
    EXPECT_EQ(chapter["properties"]["palette"]["enum"],
              ordered_json::array({"azure", "violet", "ember", "jade", "rose"}));
    EXPECT_EQ(chapter["properties"]["event"]["enum"],
              ordered_json::array({"fireworks", "comets", "lightning", "aurora"}));
    // Searching the whole text finds limits such as maxLength or maxItems at any depth. It also
    // means that no choice or description in the schema may contain "max". The lengths are
    // enforced by validate_world_plan instead.
    EXPECT_EQ(schema.dump().find("max"), std::string::npos);
    // Every value the schema offers passes validation.
    const auto scenes = build_story_scenes({}, 10.0);
    // The choices are read from the schema itself, so a value added there but not accepted by
    // validation fails here. One field is changed at a time in a plan that is otherwise valid,
    // which ties a failure to that value.
    for (const char* field : {"biome", "palette", "terrain", "atmosphere", "event"}) {
        for (const auto& value : chapter["properties"][field]["enum"]) {
            ordered_json plan = plan_json();
            plan["chapters"][0][field] = value;
            EXPECT_NO_THROW(validate_world_plan(plan, scenes)) << field << " " << value;
        }
    }
}

TEST(StoryJson, ScenesNotesAndPlansComeBackFromTheirJson) {
    const NoteList notes = {note(60, 0.0, 1.0), note(40, 2.0, 2.5, 127)};
    const auto scenes = build_story_scenes(notes, 4.0);
    // The chapters are compared as they come back, so their numbers must survive the way through
    // JSON without any rounding.
    EXPECT_EQ(story_scenes_from_json(story_scenes_to_json(scenes)), scenes);
    const auto world = build_world_notes(notes);
    EXPECT_EQ(world_notes_from_json(world_notes_to_json(world)), world);
    const auto brief = build_world_story_brief(world, scenes);
    EXPECT_EQ(world_brief_from_json(world_brief_to_json(brief)), brief);
    // Broken entries of a received list are skipped, not fatal.
    const auto parsed = world_notes_from_json(ordered_json::parse(
        R"([[0.5, 1.0, 60, 90], "x", [1, 2], [0.1, 0.2, 300, 90], [0.1, 0.0, 61, 90]])"));
    // The text, the pair and key 300 are dropped. The last entry ends before it starts, so it is
    // kept with its end raised to 0.1, and sorting by start then puts it ahead of the note at 0.5.
    EXPECT_EQ(parsed, (std::vector<WorldNote>{{0.1, 0.1, 61, 90}, {0.5, 1.0, 60, 90}}));
}

}  // namespace
}  // namespace arvolin
