/*
 * Checks the pitch and colour helpers against tables of inputs with exact results. Key numbers go
 * to names and typed names come back as keys, staff positions become keys, and loosely typed JSON
 * becomes track colours. Bad note names must throw std::invalid_argument with one of two messages,
 * while the staff and colour cases expect a clamped or substituted value instead of an exception.
 * The tests share no state and can run in any order.
 */
#include "engine/pitch.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace arvolin {
namespace {

using nlohmann::json;

TEST(Pitch, WhiteKeysAndNames) {
    EXPECT_TRUE(is_white_key(60));
    EXPECT_FALSE(is_white_key(61));
    EXPECT_TRUE(is_white_key(21));
    EXPECT_TRUE(is_white_key(-1));  // pitch class taken non-negative: B
    // -2 wraps to pitch class 10, a black key; a plain C++ remainder would stay negative.
    EXPECT_FALSE(is_white_key(-2));
    // The octave is the key divided by 12, rounded down, minus one: 60 gives 5 - 1 = 4, and -1
    // gives -1 - 1 = -2.
    const std::pair<int, const char*> names[] = {{60, "C4"},  {21, "A0"},  {0, "C-1"}, {127, "G9"},
                                                 {61, "C#4"}, {108, "C8"}, {59, "B3"}, {-1, "B-2"}};
    for (auto [note, name] : names) EXPECT_EQ(note_name(note), name) << note;
}

// A key is 12 * (octave + 1) plus the letter's offset plus the signs. The octave belongs to the
// letter, so Cb4 is 60 - 1 = 59 although it sounds as B3. In "bbb3" the first b is the letter and
// the other two are flats: 59 - 2 = 57.
TEST(Pitch, TypedNoteNames) {
    const std::pair<const char*, int> good[] = {
        {"C4", 60},      {"Db4", 61}, {"E#4", 65}, {"Cb4", 59},      {"G9", 127},
        {"C-1", 0},      {"Bb3", 58}, {"bb3", 58}, {"B\u266D3", 58}, {"F\u266F3", 54},
        {"  c# 4 ", 61}, {"a0", 21},  {"C+4", 60}, {"D004", 62},
        // Double signs as the score view draws them: "##" or "x", "bb".
        {"C##4", 62},    {"G##4", 69}, {"Gx4", 69}, {"Ebb4", 62},     {"bbb3", 57}, {"F\u266F\u266F3", 55}};
    for (auto [text, key] : good) EXPECT_EQ(review_midi_from_note_name(text), key) << text;

    const char* example = "Enter a note such as C4, D4, or F#4.";
    const char* range = "The note must be within the MIDI range C-1 through G9.";
    // A well-formed name outside 0 to 127 gets the range message: G#9 would be 128 and B##9 133.
    // An octave too large for an int counts as out of range too, not as malformed. Three signs or
    // mixed signs get the example message.
    const std::pair<const char*, const char*> bad[] = {
        {"G#9", range},    {"Cb-1", range},   {"C99999999999", range}, {"H2", example},
        {"C", example},    {"C#", example},   {"", example},           {"   ", example},
        {"C4.5", example}, {"C###4", example}, {"C#b4", example},     {"C - 1", example},
        {"4C", example},   {"Cxx4", example},  {"B##9", range}};
    for (auto [text, message] : bad) {
        try {
            review_midi_from_note_name(text);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message) << text;
        }
    }
}

TEST(Pitch, StaffDiatonicToKey) {
    struct Case {
        long long diatonic, accidental;
        int key;
    };
    // Seven steps make an octave and 28 is C4: 35 with a flat is C5 - 1 = 71. Results are clamped,
    // so -8, which would be key -1, gives 0. The cases near 2^62 need limiting before the
    // multiplication by 12, which would overflow.
    const Case cases[] = {{28, 0, 60}, {29, 0, 62},   {27, 0, 59},         {28, 1, 61},
                          {-7, 0, 0},  {100, 0, 127}, {-1000, 0, 0},       {35, -1, 71},
                          {0, 0, 12},  {-8, 0, 0},    {1LL << 62, 0, 127}, {28, -(1LL << 62), 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(review_midi_from_staff_diatonic(c.diatonic, c.accidental), c.key) << c.diatonic;
    }
}

TEST(Pitch, TrackColours) {
    const Rgb cyan{21, 217, 255};
    EXPECT_EQ(default_track_color(0), cyan);
    EXPECT_EQ(default_track_color(13), (Rgb{35, 137, 255}));
    EXPECT_EQ(default_track_color(-1), (Rgb{218, 143, 231}));
    struct Case {
        json value;
        long long track;
        Rgb expected;
    };
    // Text needs six hex digits after any number of # signs. An array needs exactly three usable
    // components, as numbers, booleans or numeric text; fractions are cut off and values clamped,
    // so 12.9 gives 12 and 300 gives 255. One bad component rejects the whole colour in favour of
    // the track's default.
    const Case cases[] = {
        {"#15D9FF", 5, cyan},
        {"15d9ff", 5, cyan},
        {"##15D9FF", 5, cyan},
        {"F00", 0, DEFAULT_TRACK_COLORS[0]},
        {"123", 1, DEFAULT_TRACK_COLORS[1]},
        {"12345", 2, DEFAULT_TRACK_COLORS[2]},
        {"GG0000", 3, DEFAULT_TRACK_COLORS[3]},
        {json::array({300, -5, 12.9}), 0, Rgb{255, 0, 12}},
        {json::array({"10", " 20 ", "30.7"}), 0, Rgb{10, 20, 30}},
        {json::array({1, 2}), 4, DEFAULT_TRACK_COLORS[4]},
        {json::array({"0x10", 2, 3}), 4, DEFAULT_TRACK_COLORS[4]},
        {json::array({"1e2", true, "nan"}), 4, DEFAULT_TRACK_COLORS[4]},
        {json::array({"1e2", true, false}), 4, Rgb{100, 1, 0}},
        {json::array({1, 2, 3, 4}), 4, DEFAULT_TRACK_COLORS[4]},
        {json::array({1, "x", 3}), 4, DEFAULT_TRACK_COLORS[4]},
        {json::array({1, nullptr, 3}), 4, DEFAULT_TRACK_COLORS[4]},
        {json::array({1, json::array({2}), 3}), 4, DEFAULT_TRACK_COLORS[4]},
        {json::array({-0.9, 255.9, 18446744073709551615ULL}), 0, Rgb{0, 255, 255}},
        {json(), 6, DEFAULT_TRACK_COLORS[6]},
        {json::object({{"r", 1}}), 13, Rgb{35, 137, 255}},
        {json(42), 7, DEFAULT_TRACK_COLORS[7]},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_track_color(c.value, c.track), c.expected) << c.value.dump();
    }
    EXPECT_EQ(normalize_track_color(Rgb{-4, 300, 7}), (Rgb{0, 255, 7}));
}

TEST(Pitch, Brightening) {
    EXPECT_EQ(brighten_track_color(Rgb{0, 0, 0}), (Rgb{56, 56, 56}));
    EXPECT_EQ(brighten_track_color(Rgb{255, 255, 255}), (Rgb{255, 255, 255}));
    // Each component moves towards 255 by the given share and is cut to an integer: 100 + 155 *
    // 0.5 = 177.5 gives 177.
    EXPECT_EQ(brighten_track_color(Rgb{100, 0, 200}, 0.5), (Rgb{177, 127, 227}));
    EXPECT_EQ(brighten_track_color(Rgb{0, 0, 0}, 2.0), (Rgb{255, 255, 255}));
    // An unusable colour brightens the first palette entry.
    const Rgb cyan{21, 217, 255};
    EXPECT_EQ(brighten_track_color(json("nope"), 0.32), brighten_track_color(cyan, 0.32));
    // 21 + 234 * 0.32 = 95.88 gives 95, and 217 + 38 * 0.32 = 229.16 gives 229.
    EXPECT_EQ(brighten_track_color(json("nope"), 0.32), (Rgb{95, 229, 255}));
}

}  // namespace
}  // namespace arvolin
