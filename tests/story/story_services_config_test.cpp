/*
 * Checks how the story services take their addresses, model names and costs from environment
 * variables, and how they build request bodies, picture types, data URLs and Base64 text from
 * plain arguments. The environment cases set or clear a variable and then call the reader, so a
 * reader has to look at the environment when it is called and not keep an earlier answer. The body
 * cases compare dumped text, which fixes the order of the keys as well as their values.
 */
#include "engine/json_document.h"
#include "story/story_services_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace arvolin {
namespace {

using ordered_json = arvolin::OrderedJson;

// Keys come back in the order they were inserted, which lets a test see the order a body was built
// in.
std::vector<std::string> keys(const ordered_json& record) {
    std::vector<std::string> out;
    for (auto& [key, value] : record.items()) out.push_back(key);
    return out;
}

TEST(StoryServicesConfig, BaseAddressesAndCaFileFromTheEnvironment) {
    unsetenv(OPENAI_BASE_URL_ENV);
    // Both trailing slashes must be gone from the result, because request paths such as
    // "/v1/videos/abc-1" bring their own leading slash.
    setenv(XAI_BASE_URL_ENV, "https://127.0.0.1:8443//", 1);
    setenv(STORY_CA_FILE_ENV, "/tmp/ca.pem", 1);
    StoryServicesConfig config = story_services_config();
    EXPECT_EQ(config.openai_base_url, "https://api.openai.com");
    EXPECT_EQ(config.xai_base_url, "https://127.0.0.1:8443");
    EXPECT_EQ(config.extra_ca_file, "/tmp/ca.pem");
    EXPECT_EQ(service_base_url(config, "grok"), "https://127.0.0.1:8443");
    // A provider name that is not known gets the OpenAI address and is not refused.
    EXPECT_EQ(service_base_url(config, "anything"), "https://api.openai.com");
}

TEST(StoryServicesConfig, ModelsHaveDefaultsAndEnvironmentOverrides) {
    struct Case {
        const char* variable;
        std::string (*read)();
        const char* fallback;
    };
    const Case cases[] = {
        {"ARVOLIN_GROK_WORLD_MODEL", grok_world_model, "grok-4.7"},
        {"ARVOLIN_OPENAI_WORLD_MODEL", openai_world_model, "gpt-5.4-mini"},
        {"ARVOLIN_GROK_IMAGE_MODEL", grok_image_model, "grok-imagine-image-2.0"},
        {"ARVOLIN_STORY_IMAGE_MODEL", openai_image_model, "gpt-image-1.5"},
        {"ARVOLIN_STORY_VIDEO_MODEL", story_video_model, "grok-imagine-video-1.5-lite"},
    };
    for (const Case& c : cases) {
        unsetenv(c.variable);
        EXPECT_EQ(c.read(), c.fallback);
        // getenv tells an empty variable from an unset one, so this is a second way to reach the
        // default.
        setenv(c.variable, "", 1);
        EXPECT_EQ(c.read(), c.fallback) << "an empty value keeps the default";
        setenv(c.variable, "custom-model", 1);
        EXPECT_EQ(c.read(), "custom-model");
        unsetenv(c.variable);
    }
    // The loop has cleared its variables again, so the lookup by provider must give the defaults.
    EXPECT_EQ(world_model("grok"), "grok-4.7");
    EXPECT_EQ(image_model("openai"), "gpt-image-1.5");
}

TEST(StoryServicesConfig, CostsReadOnlyFiniteNonNegativeNumbers) {
    // A cost is a finite number of zero or more, or no value. Blanks around the number are
    // accepted, a trailing letter is not, and "1e999" is too large for a double.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"0", 0.0}, {"0.25", 0.25}, {" 2 ", 2.0}, {"1e-3", 0.001}, {"-1", std::nullopt}, {"word", std::nullopt},
        {"", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e999", std::nullopt}, {"3x", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        setenv("ARVOLIN_TEST_COST", text, 1);
        EXPECT_EQ(environment_cost("ARVOLIN_TEST_COST"), expected) << "'" << text << "'";
    }
    unsetenv("ARVOLIN_TEST_COST");
    EXPECT_EQ(environment_cost("ARVOLIN_TEST_COST"), std::nullopt);
}

TEST(StoryRequestBodies, FieldsInOrder) {
    ordered_json schema = {{"type", "object"}};
    ordered_json chat = chat_completion_body("m", "sys", "{\"a\":1}", schema);
    EXPECT_EQ(keys(chat), (std::vector<std::string>{"model", "messages", "response_format"}));
    EXPECT_EQ(chat["messages"][0], (ordered_json{{"role", "system"}, {"content", "sys"}}));
    // The user message stays a string holding JSON text and is not turned into a nested object.
    EXPECT_EQ(chat["messages"][1], (ordered_json{{"role", "user"}, {"content", "{\"a\":1}"}}));
    EXPECT_EQ(chat["response_format"].dump(),
              R"({"type":"json_schema","json_schema":{"name":"arvolin_world_plan","strict":true,"schema":{"type":"object"}}})");

    EXPECT_EQ(image_generation_body("grok", "g", "p").dump(),
              R"({"model":"g","prompt":"p","quality":"low","n":1,"response_format":"b64_json","aspect_ratio":"16:9"})");
    EXPECT_EQ(image_generation_body("openai", "o", "p").dump(),
              R"({"model":"o","prompt":"p","quality":"low","n":1,"size":"1024x1024"})");
    EXPECT_EQ(video_submission_body("v", "p", "data:image/png;base64,AA==", 8).dump(),
              R"({"model":"v","prompt":"p","image":{"url":"data:image/png;base64,AA=="},"duration":8,"resolution":"720p","generate_audio":false})");
    EXPECT_EQ(video_status_path("abc-1"), "/v1/videos/abc-1");
}

TEST(StoryRequestBodies, PictureTypesAndDataAddresses) {
    EXPECT_EQ(picture_mime_type(std::string("\x89PNG\r\n\x1a\n", 8)), "image/png");
    EXPECT_EQ(picture_mime_type("RIFF....WEBP"), "image/webp");
    EXPECT_EQ(picture_mime_type("\xFF\xD8\xFF"), "image/jpeg");
    // Empty input falls back to JPEG here, while an unknown picture gets no extension at all from
    // picture_extension.
    EXPECT_EQ(picture_mime_type(""), "image/jpeg");
    EXPECT_EQ(image_data_url("image/png", "hi!"), "data:image/png;base64,aGkh");
}

TEST(Base64, RoundTripsAndRefusesBadText) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    // The lengths cover every remainder modulo 3: 0, 3 and 255 fill whole groups, 1, 4 and 256
    // leave one byte over, and 2 leaves two.
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
        std::string part = all.substr(0, n);
        EXPECT_EQ(base64_decode(base64_encode(part)), part) << n;
    }
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    EXPECT_EQ(base64_decode("YWI"), "ab");
    EXPECT_EQ(base64_decode("YW\nI="), "ab");
    // Missing padding and line breaks are tolerated, but one character carries 6 bits, too few for
    // a byte.
    EXPECT_EQ(base64_decode("Y"), std::nullopt);
    EXPECT_EQ(base64_decode("YW*="), std::nullopt);
    // Text after the padding is refused, so two encoded pieces cannot simply be joined.
    EXPECT_EQ(base64_decode("YQ==YQ=="), std::nullopt);
}

}  // namespace
}  // namespace arvolin
