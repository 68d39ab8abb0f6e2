// Ordered JSON documents: key order, lookups and edits with the hash index, and the nesting limit
// of outside text.
#include "engine/json_document.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

using arvolin::JsonReadError;
using arvolin::OrderedJson;

namespace {

std::string nested(std::size_t depth, const std::string& inner = "0") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace

TEST(OrderedJsonDocument, ManyKeysKeepTheirOrderAndAreFoundAfterEdits) {
    // Keys in an order no sort or hash would give; far past the size where the index starts.
    OrderedJson object = OrderedJson::object();
    std::vector<std::string> keys;
    for (int i = 0; i < 5000; ++i) keys.push_back("k" + std::to_string((i * 7919) % 5000));
    for (std::size_t i = 0; i < keys.size(); ++i) object[keys[i]] = static_cast<int>(i);
    ASSERT_EQ(object.size(), keys.size());
    std::size_t position = 0;
    for (const auto& [key, value] : object.items()) {
        ASSERT_EQ(key, keys[position]);
        ASSERT_EQ(value.get<int>(), static_cast<int>(position));
        ++position;
    }
    EXPECT_TRUE(object.contains("k4999"));
    EXPECT_FALSE(object.contains("k5000"));
    EXPECT_EQ(object.at(keys[1234]).get<int>(), 1234);

    // A key written again keeps its place; erased keys go and the others are still found.
    object[keys[10]] = "again";
    EXPECT_EQ(std::next(object.begin(), 10).key(), keys[10]);
    EXPECT_EQ(object.size(), keys.size());
    EXPECT_EQ(object.erase(keys[0]), 1u);
    object.erase(object.find(keys[100]));
    EXPECT_EQ(object.erase("absent"), 0u);
    EXPECT_EQ(object.size(), keys.size() - 2);
    EXPECT_FALSE(object.contains(keys[0]));
    EXPECT_FALSE(object.contains(keys[100]));
    EXPECT_EQ(object.begin().key(), keys[1]);
    for (std::size_t i = 1; i < keys.size(); i += 97) {
        if (i == 100) continue;
        ASSERT_TRUE(object.contains(keys[i])) << keys[i];
        EXPECT_EQ(object[keys[i]], i == 10 ? OrderedJson("again") : OrderedJson(static_cast<int>(i)));
    }
    object["new"] = true;
    EXPECT_EQ(std::prev(object.end()).key(), "new");
    EXPECT_TRUE(object.at("new").get<bool>());

    // Copies and merged objects find their keys too.
    const OrderedJson copy = object;
    EXPECT_EQ(copy, object);
    EXPECT_EQ(copy.at(keys[4000]), object.at(keys[4000]));
    OrderedJson merged = OrderedJson::object();
    merged.update(object);
    EXPECT_EQ(merged.dump(), object.dump());
    merged.clear();
    EXPECT_TRUE(merged.empty());
    merged["a"] = 1;
    EXPECT_EQ(merged.dump(), R"({"a":1})");
}

TEST(OrderedJsonDocument, ATextOfManyKeysReadsAndWritesBackAsItWas) {
    // 200,000 keys: a list search per key would take minutes here.
    // The text as written back: u5's value "later" stands at u5's first place.
    std::string expected = "{";
    for (int i = 0; i < 200000; ++i) {
        if (i) expected += ',';
        const int key = 199999 - i;
        expected += "\"u" + std::to_string(key) + "\":";
        expected += key == 5 ? std::string("\"later\"") : std::to_string(i);
    }
    expected += "}";
    // Read with u5 given a first value and then again: the later value wins, as before.
    std::string text = expected;
    text.replace(text.find("\"later\""), 7, "1");
    text.insert(text.size() - 1, ",\"u5\":\"later\"");
    const std::optional<OrderedJson> value = arvolin::parse_json_document(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), 200000u);
    EXPECT_EQ(value->at("u5"), "later");
    EXPECT_EQ(value->at("u199999"), 0);
    EXPECT_EQ(value->dump(), expected);
}

TEST(OrderedJsonDocument, OutsideTextIsRefusedWhenTooDeepOrInvalidWithoutThrowing) {
    struct Case {
        const char* name;
        std::string text;
        JsonReadError error;
    };
    const Case cases[] = {
        {"at the limit", nested(arvolin::JSON_NESTING_LIMIT), JsonReadError::none},
        {"one past the limit", nested(arvolin::JSON_NESTING_LIMIT + 1), JsonReadError::too_deep},
        {"a hundred thousand deep", nested(100000), JsonReadError::too_deep},
        {"objects past the limit", std::string(600, '{') + "}", JsonReadError::too_deep},
        {"brackets inside strings do not count", "[\"" + std::string(5000, '[') + "\\\"\"]",
         JsonReadError::none},
        {"an escaped quote does not end a string", R"(["\"[[[[", 1])", JsonReadError::none},
        {"not JSON", "{\"a\": nope}", JsonReadError::invalid},
        {"cut short", "{\"a\": [1, 2", JsonReadError::invalid},
        {"empty", "", JsonReadError::invalid},
    };
    for (const Case& c : cases) {
        JsonReadError error = JsonReadError::none;
        const std::optional<OrderedJson> value = arvolin::parse_json_document(c.text, &error);
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(value.has_value(), c.error == JsonReadError::none) << c.name;
        EXPECT_EQ(arvolin::json_read_error_text(error).empty(), c.error == JsonReadError::none) << c.name;
    }
    EXPECT_EQ(arvolin::json_read_error_text(JsonReadError::too_deep), "it nests deeper than 512 levels");
    // The plain map type reads the same way.
    EXPECT_FALSE(arvolin::parse_json_document<nlohmann::json>(nested(1000)));
    EXPECT_TRUE(arvolin::parse_json_document<nlohmann::json>(nested(10)));
}

// A text with bytes that are no UTF-8 (a file name of another encoding) is written with each such
// byte as its surrogate escape, laid out as the JSON library lays out every other document, and
// read back byte for byte; escapes that stand for no byte stay refused.
TEST(OrderedJsonDocument, TextsThatAreNotUtf8KeepTheirBytesThroughAFile) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"/music/u\xff/b\xff.musicxml", R"("/music/u\udcff/b\udcff.musicxml")"},
        {"caf\xe9 \xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb9", R"("caf\udce9 \u00e9t\u00e9 \ud83c\udfb9")"},
        {"\xed\xa0\x80\xc0\xaf", R"("\udced\udca0\udc80\udcc0\udcaf")"},
        {"tab\t\"\\\x01\x7f\xc3", R"("tab\t\"\\\u0001\u007f\udcc3")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        OrderedJson document = {{"name", c.text}, {"list", {1, 2.5, nullptr, OrderedJson::object(), OrderedJson::array()}},
                                {"nested", {{c.text, true}}}};
        // Laid out as the library lays out the same document with a plain text in place.
        OrderedJson plain = document;
        plain["name"] = "@";
        plain["nested"] = {{"@", true}};
        for (int indent : {-1, 2}) {
            std::string expected = plain.dump(indent, ' ', true);
            for (std::size_t at = expected.find("\"@\""); at != std::string::npos; at = expected.find("\"@\"", at)) {
                expected.replace(at, 3, c.written);
                at += c.written.size();
            }
            const std::string text = arvolin::dump_json_text(document, indent);
            EXPECT_EQ(text, expected);
            const std::optional<OrderedJson> back = arvolin::parse_json_document(text);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, document);
        }
    }
    // A document the library writes is written as the library writes it.
    const OrderedJson plain = {{"a", "\xc3\xa9"}, {"b", {1, {{"c", nullptr}}}}};
    EXPECT_EQ(arvolin::dump_json_text(plain, 2), plain.dump(2, ' ', true));
    // A pair of surrogates is one character; surrogate escapes of no byte are not JSON.
    EXPECT_EQ(arvolin::parse_json_document(R"(["\ud800\udcff"])"), OrderedJson::array({"\xf0\x90\x83\xbf"}));
    for (const char* text : {R"(["\udc7f"])", R"(["\ud800"])", R"(["\udfff"])", R"(["\udcff" x])"}) {
        JsonReadError error = JsonReadError::none;
        EXPECT_FALSE(arvolin::parse_json_document(text, &error).has_value()) << text;
        EXPECT_EQ(error, JsonReadError::invalid) << text;
    }
}
