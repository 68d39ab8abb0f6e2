// Service answers are outside input: error bodies and Retry-After values from any server, and
// the base64 of a picture. None of them may crash or hang the story process.
#include "story/story_services_config.h"
#include "story/story_transport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // First line: the Retry-After value; the rest: the body.
    size_t newline = input.find('\n');
    std::string retry_after = input.substr(0, newline == std::string::npos ? 0 : newline);
    std::string body = newline == std::string::npos ? input : input.substr(newline + 1);
    long status = size ? 400 + long(data[0] % 130) : 500;
    arvolin::StoryHttpError error(status, body, {{"retry-after", retry_after}});
    for (const char* provider : {"grok", "openai"}) arvolin::explain_api_error(error, provider);
    std::mt19937_64 random(1);
    if (auto delay = arvolin::retry_seconds(error, int(size % 5), random); delay && !(*delay >= 0.1)) __builtin_trap();
    if (auto decoded = arvolin::base64_decode(body)) {
        if (arvolin::base64_decode(arvolin::base64_encode(*decoded)) != decoded) __builtin_trap();
    }
    arvolin::first_code_points(body, size % 100);
    return 0;
}
