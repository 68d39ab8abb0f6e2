/*
 * Checks the ASCII text helpers by comparing their results with literal strings, often byte by
 * byte. The common rule is that only ASCII blanks and letters are special: UTF-8 bytes and NUL
 * pass through trimming and case changes as ordinary text. The caller picks the set of blanks, and
 * ASCII_BLANKS is the default. decimal_text is held to printf's rounding and must not cut long
 * numbers.
 */
#include "engine/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace arvolin {
namespace {

TEST(Text, TrimmingKeepsWhatItsBlankSetLeaves) {
    struct Case {
        std::string text;
        std::string_view blanks;
        std::string both;
        std::string right;
    };
    // The row with a NUL gives its lengths explicitly, because a string built from a plain literal
    // would end at the NUL and the test would lose the part after it.
    const Case cases[] = {
        {" \t\r\n a b \n\t ", ASCII_BLANKS, "a b", " \t\r\n a b"},
        {"\f\v word \v\f", ASCII_BLANKS, "word", "\f\v word"},
        // A typed line loses spaces, tabs and line ends, never a form feed or vertical tab.
        {"\f\v word \v\f", LINE_BLANKS, "\f\v word \v\f", "\f\v word \v\f"},
        {" \r\n7 \n", LINE_BLANKS, "7", " \r\n7"},
        {"", ASCII_BLANKS, "", ""},
        {" \t\n\v\f\r", ASCII_BLANKS, "", ""},
        // A no-break space (C2 A0) and other UTF-8 bytes are text.
        {"\xC2\xA0x\xC2\xA0 ", ASCII_BLANKS, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
        {std::string(" a\0b ", 5), ASCII_BLANKS, std::string("a\0b", 3), std::string(" a\0b", 4)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ascii_trimmed(c.text, c.blanks), c.both) << c.text;
        if (c.blanks == ASCII_BLANKS) {
            EXPECT_EQ(ascii_trimmed(c.text), c.both) << c.text;  // the inline form
        }
        EXPECT_EQ(ascii_trimmed_right(c.text, c.blanks), c.right) << c.text;
    }
}

TEST(Text, CaseChangesOnlyAsciiLetters) {
    // The signs @, [, ` and { are the direct neighbours of A, Z, a and z in ASCII, so a range
    // check that is off by one would change them.
    const std::string mixed = "Grok-2 \xC3\x89t\xC3\xA9 [Z]@`{a}";  // "Été" in UTF-8
    EXPECT_EQ(ascii_lower(mixed), "grok-2 \xC3\x89t\xC3\xA9 [z]@`{a}");
    EXPECT_EQ(ascii_upper(mixed), "GROK-2 \xC3\x89T\xC3\xA9 [Z]@`{A}");
    EXPECT_TRUE(ascii_ends_with_ignoring_case("Song.MID", ".mid"));
    EXPECT_TRUE(ascii_ends_with_ignoring_case("x", ""));
    EXPECT_FALSE(ascii_ends_with_ignoring_case("mid", ".mid"));
    // The literals are split before the d because a hex escape takes in every hex digit that
    // follows, and d is one.
    EXPECT_FALSE(ascii_ends_with_ignoring_case("song.m\xC3\x8D" "d", ".m\xC3\xAD" "d"));  // no case outside ASCII
    EXPECT_TRUE(ascii_equal_ignoring_case("StArT", "start"));
    EXPECT_FALSE(ascii_equal_ignoring_case("start ", "start"));
    EXPECT_FALSE(ascii_equal_ignoring_case("\xC3\x89", "\xC3\xA9"));
}

TEST(Text, WordsAndReplacements) {
    EXPECT_EQ(ascii_words("  *.mid\t*.MIDI\r\n*.kar ", LINE_BLANKS),
              (std::vector<std::string>{"*.mid", "*.MIDI", "*.kar"}));
    EXPECT_EQ(ascii_words("a\fb", LINE_BLANKS), (std::vector<std::string>{"a\fb"}));
    EXPECT_EQ(ascii_words("a\fb"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(ascii_words(" \t ").empty());

    std::string text = "one\r\ntwo\nthree\r\n";
    replace_all(text, "\r\n", "\n");
    EXPECT_EQ(text, "one\ntwo\nthree\n");
    std::string doubled = "aaaa";
    replace_all(doubled, "aa", "a");  // a replacement is not searched again
    EXPECT_EQ(doubled, "aa");
    std::string grown = "x-x";
    // The replacement contains the pattern, so searching it again would never end.
    replace_all(grown, "x", "xx");
    EXPECT_EQ(grown, "xx-xx");
}

TEST(Text, DecimalsAreWrittenAsPrintfWritesThemAtAnyLength) {
    struct Case {
        double value;
        int places;
        std::string text;
    };
    // 1.25 and 2.5 are exact in binary, so they are true ties and go to the even digit, 1.2 and 2.
    // The double nearest to 1.35 lies slightly above it and gives 1.4. A small negative keeps its
    // sign even when it rounds to zero.
    const Case cases[] = {
        {1.25, 1, "1.2"},   {1.35, 1, "1.4"},  {-0.04, 1, "-0.0"}, {120.0, 2, "120.00"},
        {2.5, 0, "2"},      {0.125, 3, "0.125"}, {1e22, 1, "1" + std::string(22, '0') + ".0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decimal_text(c.value, c.places), c.text);
    }
    // Longer than any fixed buffer the copies used: written whole.
    const std::string long_text = decimal_text(1e300, 2);
    // 1e300 has 301 digits before the point; the point and two decimals add three.
    EXPECT_EQ(long_text.size(), 301u + 3u);
    EXPECT_EQ(long_text.substr(long_text.size() - 3), ".00");
}

}  // namespace
}  // namespace arvolin
