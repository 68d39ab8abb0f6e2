// The one road of the story's web traffic: HTTPS through libcurl with certificate and host-name
// verification always on, plus the policies every request shares (error texts, retry delays).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arvolin {

// Answers are read into memory; these caps keep a misbehaving server from filling it.
inline constexpr size_t STORY_ERROR_BODY_LIMIT = 65536;
inline constexpr size_t STORY_TEXT_ANSWER_LIMIT = 16u << 20;      // chat and status answers
inline constexpr size_t STORY_IMAGE_ANSWER_LIMIT = 64u << 20;     // a base64 picture
inline constexpr size_t STORY_VIDEO_DOWNLOAD_LIMIT = 209715200;   // 200 MB of MP4
// The connect phase never waits longer than this, whatever the request's own limit.
inline constexpr double STORY_CONNECT_LIMIT_SECONDS = 30.0;

struct StoryRequest {
    std::string method = "GET";   // "GET" or "POST"
    std::string url;              // https only
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;             // sent for POST
    // Follow redirects to https addresses; never done for a request that carries "Authorization".
    bool follow_redirects = false;
    size_t max_body_bytes = STORY_TEXT_ANSWER_LIMIT;
    // When set, a 2xx body goes here as it arrives instead of into the answer (the cap still
    // applies as bytes arrive); an exception it throws ends the transfer and reaches the caller.
    std::function<void(std::string_view)> body_sink;
};

struct StoryAnswer {
    long status = 0;
    std::map<std::string, std::string> headers;   // names in lower case
    std::string body;
};

// The service answered with a status outside 2xx; the body holds at most STORY_ERROR_BODY_LIMIT bytes.
class StoryHttpError : public std::runtime_error {
public:
    StoryHttpError(long status, std::string body, std::map<std::string, std::string> headers);
    long status;
    std::string body;
    std::map<std::string, std::string> headers;
    std::optional<std::string> header(std::string_view name) const;
};

enum class StoryNetworkFailure { other, certificate, timed_out, not_https };

// No usable answer: connection, time-out, TLS or input/output failure. what() is a plain sentence
// of this system's own, never the HTTP library's wording.
class StoryNetworkError : public std::runtime_error {
public:
    StoryNetworkError(const std::string& message, bool certificate_failure = false);
    StoryNetworkError(const std::string& message, StoryNetworkFailure kind);
    bool certificate_failure;
    StoryNetworkFailure kind = StoryNetworkFailure::other;
};

// An answer body grew past the request's cap; the transfer was stopped there.
class StoryAnswerTooLarge : public StoryNetworkError {
public:
    explicit StoryAnswerTooLarge(size_t limit);
    size_t limit;
};

// The process's TLS configuration could not be made (an extra CA that does not load, say).
class StoryTlsConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Extra trusted certificates, loaded once; verification itself is libcurl's, against the
// platform's default trust store.
struct StoryTlsContext {
    std::string extra_ca_file;
    std::shared_ptr<void> certificates;   // STACK_OF(X509), opaque here
};

// The process's TLS configuration; made on first use and kept; a failure is not kept, so the next
// request tries again. Raises StoryTlsConfigError.
std::shared_ptr<const StoryTlsContext> story_tls_context();

// Performs the request; the time-out is a deadline for the whole request, however slowly the answer
// trickles in. Raises StoryHttpError, StoryNetworkError (or StoryAnswerTooLarge) and
// StoryTlsConfigError.
StoryAnswer story_urlopen(const StoryRequest& request, double timeout_seconds);

// The status text for a failed request or job step: the system's own texts pass unchanged, a
// library's or the operating system's wording is replaced by a plain sentence.
std::string story_network_message(const std::exception& error);

// The network message of a request that outlived its deadline.
std::string story_timeout_text(double timeout_seconds);

inline constexpr const char* TLS_VERIFICATION_FAILED_TEXT =
    "TLS certificate verification failed. Update the CA bundle and the macOS application build.";

struct ApiErrorExplanation {
    std::string message;
    bool retryable = false;
};

ApiErrorExplanation explain_api_error(const StoryHttpError& error, std::string_view provider = "openai");

// Seconds to wait before retry number attempt + 1, or nothing when the job must give up.
std::optional<double> retry_seconds(const StoryHttpError& error, int attempt);
std::optional<double> retry_seconds(const StoryHttpError& error, int attempt, std::mt19937_64& random);

// The first count code points of a UTF-8 text (whole characters only).
std::string first_code_points(std::string_view text, size_t count);

}  // namespace arvolin
