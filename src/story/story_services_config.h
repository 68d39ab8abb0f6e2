// Where the story's web services live, which models they run and what each request carries.
// Everything is read from the environment when a request is made, so a run can point the story
// at another address (a local stand-in in tests) without a settings store of its own.
#pragma once

#include "engine/json_document.h"

#include <optional>
#include <string>
#include <string_view>

namespace arvolin {

inline constexpr const char* DEFAULT_OPENAI_BASE_URL = "https://api.openai.com";
inline constexpr const char* DEFAULT_XAI_BASE_URL = "https://api.x.ai";

// Environment variables of the service addresses and of the extra trusted CA file.
inline constexpr const char* OPENAI_BASE_URL_ENV = "ARVOLIN_OPENAI_BASE_URL";
inline constexpr const char* XAI_BASE_URL_ENV = "ARVOLIN_XAI_BASE_URL";
inline constexpr const char* STORY_CA_FILE_ENV = "ARVOLIN_STORY_CA_FILE";

struct StoryServicesConfig {
    std::string openai_base_url;   // without a trailing "/"
    std::string xai_base_url;
    std::string extra_ca_file;     // PEM certificates trusted besides the system's; empty for none
};

// The settings as the environment gives them now; empty or unset variables keep the defaults.
StoryServicesConfig story_services_config();

// Provider key to service: "grok" is the xAI service, anything else OpenAI.
std::string service_base_url(const StoryServicesConfig& config, std::string_view provider);

// Models, each overridable by its environment variable (read on every call).
std::string grok_world_model();
std::string openai_world_model();
std::string grok_image_model();
std::string openai_image_model();
std::string story_video_model();
std::string world_model(std::string_view provider);
std::string image_model(std::string_view provider);

// A finite, non-negative number from the environment, or nothing.
std::optional<double> environment_cost(const char* name);

inline constexpr const char* CHAT_COMPLETIONS_PATH = "/v1/chat/completions";
inline constexpr const char* IMAGE_GENERATIONS_PATH = "/v1/images/generations";
inline constexpr const char* VIDEO_GENERATIONS_PATH = "/v1/videos/generations";
std::string video_status_path(std::string_view request_id);

inline constexpr double CHAT_TIMEOUT_SECONDS = 120.0;
inline constexpr double IMAGE_TIMEOUT_SECONDS = 180.0;
inline constexpr double VIDEO_SUBMIT_TIMEOUT_SECONDS = 90.0;
inline constexpr double VIDEO_STATUS_TIMEOUT_SECONDS = 45.0;
inline constexpr double VIDEO_DOWNLOAD_TIMEOUT_SECONDS = 180.0;

// Request bodies, fields in the order the services document them.
arvolin::OrderedJson chat_completion_body(const std::string& model, const std::string& instruction,
                                            const std::string& user_content,
                                            const arvolin::OrderedJson& schema);
arvolin::OrderedJson image_generation_body(std::string_view provider, const std::string& model,
                                             const std::string& prompt);
arvolin::OrderedJson video_submission_body(const std::string& model, const std::string& prompt,
                                             const std::string& image_data_url, int duration);

// "data:" + MIME type + ";base64," + the picture's bytes in base64.
std::string image_data_url(std::string_view mime_type, std::string_view bytes);
// MIME type by the picture's first bytes: PNG, WebP ("RIFF"), otherwise JPEG.
std::string picture_mime_type(std::string_view bytes);

std::string base64_encode(std::string_view bytes);
// Standard base64 (padding optional, no white space inside); nothing when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace arvolin
