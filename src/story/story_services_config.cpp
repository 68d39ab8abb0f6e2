/*
 * Gives the story's web requests their addresses, model names, costs, JSON bodies and base64
 * picture data. Addresses, models and costs come from environment variables on each call, with
 * built-in defaults for the addresses and models. The provider key picks between two services:
 * "grok" takes the xAI side and any other text falls to OpenAI, in addresses, models and picture
 * bodies alike. The body builders do no checking of their arguments; they place them under the
 * field names a request carries. No state is kept between calls.
 */
#include "story/story_services_config.h"
#include "engine/json_document.h"
#include "engine/text.h"

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>

namespace arvolin {
namespace {

std::string environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// An empty variable counts as unset, so exporting it as blank brings back the fallback.
std::string setting_or(const char* name, const char* fallback) {
    std::string value = environment_text(name);
    return value.empty() ? std::string(fallback) : value;
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

StoryServicesConfig story_services_config() {
    StoryServicesConfig config;
    config.openai_base_url = without_trailing_slashes(setting_or(OPENAI_BASE_URL_ENV, DEFAULT_OPENAI_BASE_URL));
    config.xai_base_url = without_trailing_slashes(setting_or(XAI_BASE_URL_ENV, DEFAULT_XAI_BASE_URL));
    config.extra_ca_file = environment_text(STORY_CA_FILE_ENV);
    return config;
}

std::string service_base_url(const StoryServicesConfig& config, std::string_view provider) {
    return provider == "grok" ? config.xai_base_url : config.openai_base_url;
}

std::string grok_world_model() { return setting_or("ARVOLIN_GROK_WORLD_MODEL", "grok-4.7"); }
std::string openai_world_model() { return setting_or("ARVOLIN_OPENAI_WORLD_MODEL", "gpt-5.4-mini"); }
std::string grok_image_model() { return setting_or("ARVOLIN_GROK_IMAGE_MODEL", "grok-imagine-image-2.0"); }
std::string openai_image_model() { return setting_or("ARVOLIN_STORY_IMAGE_MODEL", "gpt-image-1.5"); }
std::string story_video_model() { return setting_or("ARVOLIN_STORY_VIDEO_MODEL", "grok-imagine-video-1.5-lite"); }

std::string world_model(std::string_view provider) {
    return provider == "grok" ? grok_world_model() : openai_world_model();
}

std::string image_model(std::string_view provider) {
    return provider == "grok" ? grok_image_model() : openai_image_model();
}

std::optional<double> environment_cost(const char* name) {
    std::string text = environment_text(name);
    // Surrounding blanks are allowed, as a number read from text usually allows them.
    text = std::string(ascii_trimmed(text, LINE_BLANKS));
    if (text.empty()) return std::nullopt;
    // strtod sets errno on a range error but does not clear it on success, so a value left from an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "0.05" passes, while "0.05 USD" stops at the blank and
    // gives nothing.
    if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
    // strtod also accepts "inf" and "nan", which would spoil any sum of costs.
    if (!std::isfinite(value) || value < 0.0) return std::nullopt;
    return value;
}

std::string video_status_path(std::string_view request_id) {
    return "/v1/videos/" + std::string(request_id);
}

arvolin::OrderedJson chat_completion_body(const std::string& model, const std::string& instruction,
                                            const std::string& user_content,
                                            const arvolin::OrderedJson& schema) {
    arvolin::OrderedJson body;
    body["model"] = model;
    body["messages"] = arvolin::OrderedJson::array({
        arvolin::OrderedJson{{"role", "system"}, {"content", instruction}},
        arvolin::OrderedJson{{"role", "user"}, {"content", user_content}},
    });
    arvolin::OrderedJson json_schema;
    json_schema["name"] = "arvolin_world_plan";
    json_schema["strict"] = true;
    json_schema["schema"] = schema;
    // The schema sits two levels down, under response_format and then json_schema, beside its name
    // and the strict flag.
    body["response_format"] = arvolin::OrderedJson{{"type", "json_schema"}, {"json_schema", json_schema}};
    return body;
}

arvolin::OrderedJson image_generation_body(std::string_view provider, const std::string& model,
                                             const std::string& prompt) {
    arvolin::OrderedJson body;
    body["model"] = model;
    body["prompt"] = prompt;
    body["quality"] = "low";
    body["n"] = 1;
    // The two services shape a picture differently: one takes an aspect ratio and is told to
    // answer in base64, the other takes a size in pixels.
    if (provider == "grok") {
        body["response_format"] = "b64_json";
        body["aspect_ratio"] = "16:9";
    } else {
        body["size"] = "1024x1024";
    }
    return body;
}

arvolin::OrderedJson video_submission_body(const std::string& model, const std::string& prompt,
                                             const std::string& image_data_url, int duration) {
    arvolin::OrderedJson body;
    body["model"] = model;
    body["prompt"] = prompt;
    body["image"] = arvolin::OrderedJson{{"url", image_data_url}};
    body["duration"] = duration;
    body["resolution"] = "720p";
    body["generate_audio"] = false;
    return body;
}

std::string picture_mime_type(std::string_view bytes) {
    if (bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x89 && bytes.substr(1, 3) == "PNG")
        return "image/png";
    // substr clips to what is there, so input shorter than four bytes compares unequal and falls
    // through to JPEG.
    if (bytes.substr(0, 4) == "RIFF") return "image/webp";
    return "image/jpeg";
}

std::string image_data_url(std::string_view mime_type, std::string_view bytes) {
    return "data:" + std::string(mime_type) + ";base64," + base64_encode(bytes);
}

namespace {
constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Every started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        out += BASE64_ALPHABET[(v >> 18) & 63];
        out += BASE64_ALPHABET[(v >> 12) & 63];
        out += BASE64_ALPHABET[(v >> 6) & 63];
        out += BASE64_ALPHABET[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest) {
        // One or two bytes are left. "M" (0x4D) gives the six-bit values 19 and 16, so "TQ==";
        // "Ma" gives "TWE=".
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += BASE64_ALPHABET[(v >> 18) & 63];
        out += BASE64_ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? BASE64_ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Collects six bits per symbol and emits a byte whenever eight are held. "TQ==" gives 19 and 16,
// together 1232 in 12 bits; shifted right by 4 that is 77, "M", and the last 4 bits are dropped.
// Blanks and line breaks are skipped.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t accumulator = 0;
    int bits = 0;
    size_t padding = 0;
    size_t symbols = 0;
    for (unsigned char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding) return std::nullopt;  // data after padding
        int v = base64_value(c);
        if (v < 0) return std::nullopt;
        ++symbols;
        // Old bits run off the top of the 32-bit value; at most 12 low bits are still needed here.
        accumulator = (accumulator << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((accumulator >> bits) & 0xFF);
        }
    }
    // A single symbol left over holds six bits, too few for a byte.
    if (padding > 2 || symbols % 4 == 1) return std::nullopt;
    // Padding may be left out, but when present it must complete a group of four: "TQ" and "TQ=="
    // pass, "TQ=" does not.
    if (padding && (symbols + padding) % 4 != 0) return std::nullopt;
    return out;
}

}  // namespace arvolin
