/*
 * Checks the UTF-8 helpers first on one string mixing characters of one to four bytes, then on a
 * table of sound and broken byte strings, where validating, repairing and decoding must agree.
 */
#include "engine/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace arvolin {
namespace {

TEST(Utf8, HelpersCountCodePointsNeverBytes) {
    const std::string text = "a\u00e9\u266F\U0001F3B9";  // 1 + 2 + 3 + 4 bytes
    EXPECT_TRUE(utf8_valid(text));
    EXPECT_EQ(utf8_length(text), 4u);
    EXPECT_EQ(utf8_prefix(text, 2), "a\u00e9");
    // A count past the end gives the whole text, not an error.
    EXPECT_EQ(utf8_prefix(text, 99), text);
    EXPECT_EQ(utf8_drop_last(text), "a\u00e9\u266F");
    EXPECT_EQ(utf8_drop_last(""), "");
    EXPECT_EQ(utf8_drop_last("\u00e9"), "");
    EXPECT_EQ(utf8_encode(0x266F), "\u266F");
    // A surrogate has no UTF-8 form, so U+FFFD is encoded in its place.
    EXPECT_EQ(utf8_encode(0xD800), "\uFFFD");
    EXPECT_EQ(utf8_decode(text), U"a\u00e9\u266F\U0001F3B9");

    struct Case {
        const char* bytes;
        bool valid;
        const char* sanitized;
    };
    // F4 cannot be followed by 90, so F4 is replaced alone and the three bytes after it one by
    // one: four marks. The cut C3 gives one.
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xFF", false, "\uFFFD"},
        {"a\xC3", false, "a\uFFFD"},             // cut sequence
        {"\xC0\xAF", false, "\uFFFD\uFFFD"},     // overlong
        {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},              // a surrogate
        {"\xE2\x99\xAF", true, "\u266F"},
        {"eight ascii then \xC3\xA9", true, "eight ascii then \u00e9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_valid(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8_sanitize(c.bytes), c.sanitized) << c.bytes;
        // Every reader decides alike: the decoder gives U+FFFD for the bytes the check refuses.
        EXPECT_EQ(utf8_decode(c.bytes), utf8_decode(utf8_sanitize(c.bytes))) << c.bytes;
    }
}

}  // namespace
}  // namespace arvolin
