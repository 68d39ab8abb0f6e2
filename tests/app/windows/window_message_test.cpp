/*
 * Checks how window messages are turned into JSON text and back, and how their fields are read.
 * Many tests send a message through round_trip() and compare it with the original. A round trip
 * cannot show an error that encoder and decoder share, so others compare the written text itself
 * or decode JSON written by hand. The rest cover input that must be refused with
 * MessageFormatError, and the defaults the field readers give for a missing or unsuitable value.
 */
#include "app/windows/window_message.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace arvolin {
namespace {

WindowMessage round_trip(const WindowMessage& message) {
    return decode_window_message(encode_window_message(message));
}

struct ValueCase {
    const char* name;
    MessageValue value;
};

TEST(WindowMessageCodec, ValuesComeBackWithTheirKinds) {
    // Maps with the keys "$map" and "$real" are included because the codec uses these names for
    // its own marks, and a user's map must not be mistaken for one. The control character text has
    // a length of 8, which counts the literal's closing null, so it holds a null in the middle and
    // another at its end.
    const ValueCase cases[] = {
        {"null", nullptr},
        {"true", true},
        {"false", false},
        {"zero", 0},
        {"whole", 3},
        {"whole-valued real", 3.0},
        {"negative zero real", -0.0},
        {"fraction", 0.1},
        {"huge real", 1e300},
        {"tiny real", 5e-324},
        {"largest whole", std::numeric_limits<std::int64_t>::max()},
        {"smallest whole", std::numeric_limits<std::int64_t>::min()},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"minus infinity", -std::numeric_limits<double>::infinity()},
        {"empty text", ""},
        {"accents", "Für Elise – Étude"},
        {"symbols", "♮ ♯ ♭ 𝄞 ピアノ"},
        {"control characters", std::string("a\0b\n\t\"\\", 8)},
        {"list of mixed kinds", MessageList{1, 1.0, "1", true, nullptr}},
        {"empty list", MessageList{}},
        {"empty map", MessageMap{}},
        {"text-keyed map", message_map({{"bank", 0}, {"preset", 12}})},
        {"whole-keyed map", message_map({{0, "melody"}, {2, "chord"}, {15, "ignore"}})},
        {"negative keys", message_map({{-1, 1}, {-40, 2}})},
        {"mixed keys", message_map({{1, "number"}, {"1", "text"}})},
        {"map that looks like a tag", message_map({{"$map", MessageList{MessageList{1, 2}}}})},
        {"map that looks like a real", message_map({{"$real", "nan"}})},
        {"nested", message_map({{3, message_map({{4, MessageList{message_map({{5, 0.5}})}}})}})},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        const WindowMessage sent("probe", {{"value", c.value}});
        const WindowMessage received = round_trip(sent);
        EXPECT_EQ(received, sent);
        // Compares which kind of value is stored, so a 3.0 that came back as the whole number 3
        // fails here whatever equality says.
        EXPECT_EQ(received.get("value").storage().index(), c.value.storage().index());
    }
}

TEST(WindowMessageCodec, WholeAndRealNumbersStayApart) {
    const WindowMessage received =
        round_trip(WindowMessage("track_preset", {{"track_index", 3}, {"gain", 3.0}, {"speed", 1.25}}));
    EXPECT_TRUE(received.get("track_index").is_int());
    EXPECT_TRUE(received.get("gain").is_double());
    EXPECT_EQ(received.get_int("track_index"), 3);
    EXPECT_DOUBLE_EQ(received.get_double("gain"), 3.0);
    EXPECT_DOUBLE_EQ(received.get_double("speed"), 1.25);
    // -0.0 equals 0.0 in a comparison, so only the sign bit shows that the sign was kept.
    EXPECT_TRUE(std::signbit(round_trip(WindowMessage("x", {{"v", -0.0}})).get_double("v")));
}

// Stands apart from the table of cases because NaN is not equal even to itself; only its kind and
// isnan() can be checked.
TEST(WindowMessageCodec, NotANumberSurvives) {
    const WindowMessage received =
        round_trip(WindowMessage("x", {{"v", std::numeric_limits<double>::quiet_NaN()}}));
    ASSERT_TRUE(received.get("v").is_double());
    EXPECT_TRUE(std::isnan(received.get_double("v")));
}

// Keys of a JSON object are always text, so number keys need a form of their own. A lookup must
// match in kind too: 0 is not found as "0", nor "7" as 7.
TEST(WindowMessageCodec, WholeNumberKeysStayNumbers) {
    const WindowMessage received = round_trip(
        WindowMessage("track_roles", {{"roles", message_map({{0, "melody"}, {"7", "chord"}})}}));
    const MessageValue& roles = received.get("roles");
    ASSERT_TRUE(roles.is_map());
    ASSERT_NE(roles.find(0), nullptr);
    EXPECT_EQ(roles.find(0)->as_string(), "melody");
    EXPECT_EQ(roles.find("0"), nullptr);
    ASSERT_NE(roles.find("7"), nullptr);
    EXPECT_EQ(roles.find(7), nullptr);
}

TEST(WindowMessageCodec, TextIsEscapedAsTheJsonLibraryEscapesIt) {
    std::string every_ascii_byte;
    // Covers 0 to 127: the null, the other control characters, the quote and the backslash.
    for (int c = 0; c < 0x80; ++c) every_ascii_byte.push_back(static_cast<char>(c));
    const std::string texts[] = {
        "",
        "plain text with nothing to escape",
        every_ascii_byte,
        "\"quoted\" \\ back\\slash\n\u00e9t\u00e9 \xF0\x9F\x8E\xB9\x1F",
        std::string(100000, '"') + std::string(3, '\x01'),  // a long text of escapes, as a score's document is
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const WindowMessage sent("probe", {{"v", text}});
        // Compares the exact text, not just its meaning: writing the same character with a
        // different but valid escape would fail. "type" comes first because the fields go out
        // sorted by name.
        EXPECT_EQ(encode_window_message(sent), "{\"type\":\"probe\",\"v\":" + nlohmann::json(text).dump() + "}");
        EXPECT_EQ(round_trip(sent), sent);
    }
}

// A file name of another encoding keeps its bytes: each byte that is no UTF-8 travels as its
// surrogate escape, wherever it stands, after escapes too, in keys as in values.
TEST(WindowMessageCodec, TextThatIsNotUtf8KeepsItsBytes) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"caf\xE9", "caf\\udce9"},
        {std::string(5000, '"') + "\xC3", [] {
             // Each quote is written as two characters, so 10,000 come before the escaped byte. C3
             // opens a two-byte character that never gets its second byte.
             std::string quotes;
             for (int i = 0; i < 5000; ++i) quotes += "\\\"";
             return quotes + "\\udcc3";
         }()},
        {"/m\xFF\xFEsic/\xC3\xA9t\xE9.pdf", "/m\\udcff\\udcfesic/\xC3\xA9t\\udce9.pdf"},
        {"\xED\xA0\x80", "\\udced\\udca0\\udc80"},  // an encoded surrogate is bytes too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written.substr(0, 40));
        const WindowMessage sent("x", {{"name", c.text}, {"map", message_map({{c.text, 1}})}});
        EXPECT_EQ(encode_window_message(sent),
                  "{\"map\":{\"" + c.written + "\":1},\"name\":\"" + c.written + "\",\"type\":\"x\"}");
        EXPECT_EQ(round_trip(sent), sent);
    }
}

TEST(WindowMessageCodec, MalformedTextIsRefused) {
    const char* inputs[] = {
        "",
        "not json",
        "[1, 2]",
        "\"text\"",
        "{\"type\": ",
        "{\"v\": {\"$map\": 3}}",
        "{\"v\": {\"$map\": [[1]]}}",
        "{\"v\": {\"$map\": [[1.5, 2]]}}",
        "{\"v\": {\"$real\": \"big\"}}",
        "{\"v\": 18446744073709551615}",
        "{\"v\": \"caf\xE9\"}",
        "{\"v\": \"\\udc00\"}",
        "{\"v\": \"\\ud800x\"}",
        "{\"v\": \"\xED\xA0\x80\"}",
        "{\"v\": 1e400}",
        "{\"v\": 01}",
        "{\"v\": 1,}",
        "{\"v\": \"a\tb\"}",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_THROW(decode_window_message(input), MessageFormatError);
    }
}

// Read as nlohmann reads JSON: the last of a repeated key wins, numbers keep their kinds at the
// edges of the ranges, escapes decode, a leading byte-order mark is skipped.
TEST(WindowMessageCodec, EdgesReadAsJsonSays) {
    // The rule holds at both levels: the map replaces the earlier 1, and inside it 2 replaces 1.
    const WindowMessage repeated = decode_window_message(R"({"type": "a", "v": 1, "v": {"k": 1, "k": 2}})");
    EXPECT_EQ(repeated.get("v"), MessageValue(message_map({{"k", 2}})));
    // "c" lies one below the smallest 64-bit whole number and becomes a real. -0 has no fraction
    // or exponent and reads as whole 0, while 1E2 is real because of its exponent. 1e-400 is too
    // small for a double and becomes 0.0, whereas the overlarge 1e400 is refused.
    const WindowMessage numbers = decode_window_message(
        R"({"a": -9223372036854775808, "b": 9223372036854775807, "c": -9223372036854775809, "d": -0, "e": 1E2, "f": 1e-400})");
    EXPECT_EQ(numbers.get("a"), MessageValue(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(numbers.get("b"), MessageValue(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(numbers.get("c"), MessageValue(-9223372036854775809.0));
    EXPECT_EQ(numbers.get("d"), MessageValue(0));
    EXPECT_EQ(numbers.get("e"), MessageValue(100.0));
    EXPECT_EQ(numbers.get("f"), MessageValue(0.0));
    const WindowMessage escapes = decode_window_message(R"({"v": "Fl\u00fcgel \ud83c\udfb9 \"q\" \\ \/ \n\u0000"})");
    EXPECT_EQ(escapes.get_string("v"), std::string("Fl\xC3\xBCgel \xF0\x9F\x8E\xB9 \"q\" \\ / \n") + std::string(1, '\0'));
    EXPECT_EQ(decode_window_message("\xEF\xBB\xBF{\"type\": \"b\"}").type(), "b");
    // A megabyte text travels whole.
    const std::string big(1 << 20, 'x');
    // The quote and the newline come last, so escaping still has to work after a long run of plain
    // characters.
    EXPECT_EQ(decode_window_message(encode_window_message(WindowMessage("t", {{"v", big + "\"\n"}}))).get_string("v"),
              big + "\"\n");
}

TEST(WindowMessageCodec, AbsurdNestingIsRefusedNotOverflowed) {
    // A parser that calls itself for each level could run out of stack on 100,000 of them, so the
    // limit must apply while reading.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "[";
    for (int i = 0; i < 100000; ++i) deep += "]";
    EXPECT_THROW(decode_window_message("{\"v\": " + deep + "}"), MessageFormatError);

    // The encoder needs its own limit, since a program can build a value this deep without
    // decoding anything.
    MessageValue nested = 1;
    for (int i = 0; i < 1000; ++i) nested = MessageList{nested};
    EXPECT_THROW(encode_window_message(WindowMessage("x", {{"v", nested}})), MessageFormatError);
}

// A reader returns the stored value only if it fits the type asked for, otherwise the caller's
// default. Conversion goes between number kinds only and without loss here: 2.0 reads as 2 and 5
// as 5.0, but 2.5 is not cut to 2.
TEST(WindowMessageFields, ReadersFallBackToTheirDefaults) {
    const WindowMessage message("track_enabled",
                                {{"track_index", 2.0}, {"enabled", "yes"}, {"name", 5}, {"bank", 2.5}});
    EXPECT_EQ(message.type(), "track_enabled");
    EXPECT_EQ(message.get_int("track_index", -1), 2);  // a whole-valued real reads as whole
    EXPECT_EQ(message.get_int("bank", -1), -1);         // a fraction does not
    EXPECT_EQ(message.get_int("missing", 7), 7);
    EXPECT_TRUE(message.get_bool("enabled", true));     // a text is no flag
    EXPECT_FALSE(message.get_bool("enabled", false));
    EXPECT_EQ(message.get_string("name", "none"), "none");
    EXPECT_DOUBLE_EQ(message.get_double("name", 1.5), 5.0);     // whole numbers read as reals
    EXPECT_DOUBLE_EQ(message.get_double("enabled", 1.5), 1.5);
    EXPECT_TRUE(message.get("missing").is_null());
    EXPECT_EQ(WindowMessage().type(), "");
    EXPECT_EQ(WindowMessage("x", {{"type", 3}}).type(), "x");  // the kind given wins
}

TEST(WindowMessageFields, AMessageIsACopy) {
    MessageList notes{60, 64, 67};
    WindowMessage message("state", {{"notes", notes}});
    notes.emplace_back(72);
    EXPECT_EQ(message.get("notes").list()->size(), 3u);
    WindowMessage copy = message;
    // Changes the list inside the copy. If the two messages shared it, the original would now
    // count four notes.
    copy.fields["notes"].list()->emplace_back(1);
    EXPECT_EQ(message.get("notes").list()->size(), 3u);
}

}  // namespace
}  // namespace arvolin
