#include "story/story_services_config.h"
#include "story/story_transport.h"
#include "story/support/story_test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace arvolin {
namespace {

using nlohmann::json;
using test::HttpsStandin;

// One trusted and one untrusted certificate and a stand-in on each, made once for the program.
class TransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new test::TempFolder();
        trusted = new test::Certificate(test::make_certificate(folder->path(), "trusted"));
        untrusted = new test::Certificate(test::make_certificate(folder->path(), "untrusted"));
        std::filesystem::create_directories(folder->path() / "a");
        std::filesystem::create_directories(folder->path() / "b");
        standin = new HttpsStandin(*trusted, folder->path() / "a");
        stranger = new HttpsStandin(*untrusted, folder->path() / "b");
    }
    static void TearDownTestSuite() {
        delete stranger;
        delete standin;
        delete untrusted;
        delete trusted;
        delete folder;
    }
    // Runs before each test, so a test that changes the CA file setting, as the missing file test
    // does, leaves nothing behind for the next one.
    void SetUp() override { test::use_standin(*standin, *trusted); }

    // The Authorization header is what makes a request "keyed". Tests of plain downloads build a
    // StoryRequest themselves, without it, because redirects are treated differently when it is
    // present.
    static StoryRequest keyed(const std::string& path) {
        StoryRequest request;
        request.url = standin->url() + path;
        request.headers = {{"Authorization", "Bearer k"}};
        return request;
    }

    // Static because SetUpTestSuite is static and runs once, while gtest builds a new fixture
    // object for each test.
    static test::TempFolder* folder;
    static test::Certificate* trusted;
    static test::Certificate* untrusted;
    static HttpsStandin* standin;
    static HttpsStandin* stranger;
};
test::TempFolder* TransportTest::folder = nullptr;
test::Certificate* TransportTest::trusted = nullptr;
test::Certificate* TransportTest::untrusted = nullptr;
HttpsStandin* TransportTest::standin = nullptr;
HttpsStandin* TransportTest::stranger = nullptr;

}  // namespace
}  // namespace arvolin

namespace arvolin {
namespace {

TEST_F(TransportTest, PostsWithTheKeyAndReadsTheAnswer) {
    // A route maps "METHOD path" to an array of answers, which explains the depth of the braces.
    standin->set_routes({{"POST /echo", {{{"status", 200}, {"json", {{"ok", true}}}}}}});
    StoryRequest request = keyed("/echo");
    request.method = "POST";
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = R"({"a":1})";
    StoryAnswer answer = story_urlopen(request, 10);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(json::parse(answer.body), json({{"ok", true}}));
    // Header names in an answer are looked up in lower case.
    EXPECT_EQ(answer.headers.at("content-type"), "application/json");
    json logged = standin->requests().back();
    EXPECT_EQ(logged["method"], "POST");
    EXPECT_EQ(test::logged_header(logged, "Authorization"), "Bearer k");
    EXPECT_EQ(logged["body"], R"({"a":1})");
    // An Expect header would ask the server for an interim reply before the body is sent, adding a
    // wait to a POST.
    EXPECT_FALSE(test::has_header(logged, "Expect"));
}

TEST_F(TransportTest, UntrustedCertificateGivesTheVerificationText) {
    StoryRequest request = keyed("/x");
    // Only the address changes; the key header stays on the request, so the empty log checked at
    // the end also shows that the key never reached this server.
    request.url = stranger->url() + "/x";
    try {
        story_urlopen(request, 10);
        FAIL() << "an untrusted certificate was accepted";
    } catch (const StoryNetworkError& error) {
        EXPECT_TRUE(error.certificate_failure);
        std::string text = story_network_message(error);
        // rfind with position 0 can match only at the start, so this is a prefix test that leaves
        // the rest of the text free.
        EXPECT_EQ(text.rfind("TLS certificate verification failed.", 0), 0u) << text;
    }
    EXPECT_TRUE(stranger->requests().empty());
}

TEST_F(TransportTest, OnlyHttpsAddressesAreUsed) {
    StoryRequest request;
    request.url = "http://127.0.0.1:1/x";
    EXPECT_THROW(story_urlopen(request, 5), StoryNetworkError);
}

TEST_F(TransportTest, RequestWithTheKeyNeverFollowsARedirect) {
    standin->set_routes({{"GET /moved", {{{"status", 302}, {"headers", {{"Location", standin->url() + "/target"}}}}}},
                         {"GET /target", {{{"status", 200}, {"body", "secret place"}}}}});
    // Counted beforehand because the log may already hold requests. Growth by exactly one proves
    // that /target was not fetched, which the 302 status alone would not show.
    size_t before = standin->requests().size();
    StoryRequest request = keyed("/moved");
    request.follow_redirects = true;   // asked for, but the key forbids it
    try {
        story_urlopen(request, 10);
        FAIL() << "a redirect was taken for a keyed request";
    } catch (const StoryHttpError& error) {
        EXPECT_EQ(error.status, 302);
    }
    auto log = standin->requests();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back()["path"], "/moved");
}

TEST_F(TransportTest, DownloadSendsNoKeyAndFollowsHttpsRedirects) {
    // The Location is relative, so it resolves against the https address of the request and stays
    // on https.
    standin->set_routes({{"GET /video", {{{"status", 302}, {"headers", {{"Location", "/files/v.mp4"}}}}}},
                         {"GET /files/v.mp4", {{{"status", 200}, {"body", "....ftypmp42"}}}}});
    StoryRequest request;
    request.url = standin->url() + "/video";
    request.follow_redirects = true;
    StoryAnswer answer = story_urlopen(request, 10);
    EXPECT_EQ(answer.body, "....ftypmp42");
    auto log = standin->requests();
    // Must stop the test if it fails: with fewer than two entries, the unsigned log.size() - 2
    // below would wrap to a huge index.
    ASSERT_GE(log.size(), 2u);
    for (size_t i = log.size() - 2; i < log.size(); ++i) EXPECT_FALSE(test::has_header(log[i], "Authorization"));
    EXPECT_EQ(log.back()["path"], "/files/v.mp4");
}

TEST_F(TransportTest, RedirectToPlainHttpIsRefused) {
    standin->set_routes({{"GET /down", {{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/v.mp4"}}}}}}});
    StoryRequest request;
    request.url = standin->url() + "/down";
    request.follow_redirects = true;
    // The refused hop surfaces as a network error, whereas a keyed request gets its 302 back as
    // StoryHttpError.
    EXPECT_THROW(story_urlopen(request, 10), StoryNetworkError);
}

TEST_F(TransportTest, AnswerBodiesAreCappedExactlyAtTheLimit) {
    json routes;
    routes["GET /exact"] = json::array({{{"status", 200}, {"size", STORY_VIDEO_DOWNLOAD_LIMIT}}});
    routes["GET /over"] = json::array({{{"status", 200}, {"size", STORY_VIDEO_DOWNLOAD_LIMIT + 1}}});
    standin->set_routes(routes);
    StoryRequest request;
    request.max_body_bytes = STORY_VIDEO_DOWNLOAD_LIMIT;
    request.url = standin->url() + "/exact";
    // The literal is 200 * 1024 * 1024, written out so that a change to the constant fails here.
    // One byte more must throw instead of returning a shortened video.
    EXPECT_EQ(story_urlopen(request, 60).body.size(), 209715200u);
    request.url = standin->url() + "/over";
    EXPECT_THROW(story_urlopen(request, 60), StoryAnswerTooLarge);
}

TEST_F(TransportTest, ErrorBodyIsCutAtItsLimitAndStillExplained) {
    // The body is 5 << 20 = 5242880 bytes. An oversized error body is cut, not reported as
    // StoryAnswerTooLarge, so the status and Retry-After survive for the caller.
    standin->set_routes({{"GET /big-error",
                          {{{"status", 429}, {"headers", {{"Retry-After", "3"}}}, {"size", 5 << 20}, {"prefix", "xx"}}}}});
    try {
        story_urlopen(keyed("/big-error"), 10);
        FAIL();
    } catch (const StoryHttpError& error) {
        EXPECT_EQ(error.status, 429);
        EXPECT_EQ(error.body.size(), STORY_ERROR_BODY_LIMIT);
        EXPECT_EQ(error.header("retry-after").value_or(""), "3");
        EXPECT_EQ(explain_api_error(error).message,
                  "API returned 429. Check API billing, credits, and model rate limits.");
    }
}

TEST_F(TransportTest, SilentServerStopsAtTheLowSpeedLimit) {
    standin->set_routes({{"GET /silent", {{{"status", 200}, {"hang", 30}, {"body", "late"}}}}});
    // A read that waited for the server would get "late" after 30 s instead of an error.
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(story_urlopen(keyed("/silent"), 2), StoryNetworkError);
    // The lower bound shows that the error came from waiting, not from a failed connection; 1.5
    // leaves slack below the 2 s limit.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5);
}

TEST_F(TransportTest, MissingExtraCaFileIsATlsConfigurationError) {
    // The final 1 makes setenv replace a value that is already set.
    setenv(STORY_CA_FILE_ENV, (folder->path() / "missing.pem").c_str(), 1);
    EXPECT_THROW(story_urlopen(keyed("/x"), 5), StoryTlsConfigError);
    // A failed configuration is not kept: the next request with a good file works.
    test::use_standin(*standin, *trusted);
    standin->set_routes({{"GET /x", {{{"status", 200}, {"body", "fine"}}}}});
    EXPECT_EQ(story_urlopen(keyed("/x"), 5).body, "fine");
}

// Builds the error directly, so the tables below need no server.
StoryHttpError http_error(long status, std::string body, std::map<std::string, std::string> headers = {}) {
    return StoryHttpError(status, std::move(body), std::move(headers));
}

TEST(ExplainApiError, TablesGiveTheirTexts) {
    struct Case {
        const char* provider;
        long status;
        const char* body;
        const char* message;
        bool retryable;
    };
    // Only recognised rate limits are retryable: an openai 429 with an empty body is not. The grok
    // row with status 200 shows that "CREDIT" is matched in any case and outweighs the status. In
    // the row with status 500 the error sits inside an array, so its insufficient_quota code is
    // ignored and the general text results.
    const Case cases[] = {
        {"grok", 402, R"({"error":{"code":"billing_hard_limit"}})",
         "Grok API credits or billing limit reached. Check the xAI Console.", false},
        {"grok", 402, R"({"error":{"code":"payment_required"}})",
         "Grok image request failed (HTTP 402). Check xAI Console.", false},
        {"grok", 200, R"({"error":"Your CREDIT balance is low"})",
         "Grok API credits or billing limit reached. Check the xAI Console.", false},
        {"grok", 429, "{}", "Temporary Grok API rate limit", true},
        {"grok", 403, "not json", "Grok API key, permissions, or request rejected. Check xAI Console.", false},
        {"openai", 429, R"({"error":{"type":"rate_limit_error","message":"slow"}})", "Temporary API rate limit", true},
        {"openai", 429, R"({"error":{"code":"slow_down"}})", "Temporary API rate limit", true},
        {"openai", 429, R"({"error":{"message":"Rate limit reached"}})", "Temporary API rate limit", true},
        {"openai", 429, "", "API returned 429. Check API billing, credits, and model rate limits.", false},
        {"openai", 429, R"({"error":{"code":"insufficient_quota"}})",
         "API quota unavailable. Check API billing, credits, and project limits.", false},
        {"openai", 400, R"({"error":{"code":"credit_balance_exhausted"}})",
         "API credits exhausted. Check your OpenAI API billing balance.", false},
        {"openai", 400, R"({"error":{"code":"organization_usage_limit_exceeded"}})",
         "API organization usage limit reached. Check API Limits.", false},
        {"openai", 400, R"({"error":{"code":"organization_spend_limit_exceeded"}})",
         "API organization spend limit reached. Check API spend controls.", false},
        {"openai", 400, R"({"error":{"code":"project_spend_limit_exceeded"}})",
         "API project spend limit reached. Check its spend controls.", false},
        {"openai", 401, "<html>nope</html>",
         "API key rejected or image-model access unavailable. Check key permissions.", false},
        {"openai", 500, R"([{"error":{"code":"insufficient_quota"}}])",
         "API request failed (HTTP 500). Check API project access.", false},
        {"", 503, "{\"error\": 5}", "API request failed (HTTP 503). Check API project access.", false},
    };
    for (const Case& c : cases) {
        ApiErrorExplanation got = explain_api_error(http_error(c.status, c.body), c.provider);
        EXPECT_EQ(got.message, c.message) << c.provider << " " << c.status << " " << c.body;
        EXPECT_EQ(got.retryable, c.retryable) << c.provider << " " << c.status << " " << c.body;
    }
}

TEST(RetrySeconds, RetryAfterAndBackoff) {
    // The fixed seed makes the random part of each delay repeat from run to run.
    std::mt19937_64 random(7);
    struct Case {
        const char* retry_after;   // nullptr: no header
        int attempt;
        double low, high;          // low > high: none expected
    };
    // A usable header sets the base and the attempt is ignored: "90" at attempt 2 gives 90 plus
    // 0.1 to 0.4. "91" is too long a wait, so there is no retry at all. A missing, negative or
    // date value falls back to backoff, 2.1 to 2.8 s at attempt 0 and 4.1 to 4.8 s at attempt 1.
    const Case cases[] = {
        {"0", 0, 0.1, 0.4},          {"200", 0, 1, 0},           {"90", 2, 90.1, 90.4},
        {"91", 0, 1, 0},             {" 12 ", 0, 12.1, 12.4},    {"1.5", 0, 1.6, 1.9},
        {nullptr, 0, 2.1, 2.8},      {nullptr, 1, 4.1, 4.8},     {"-3", 0, 2.1, 2.8},
        {"Wed, 21 Oct 2026 07:28:00 GMT", 1, 4.1, 4.8},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> headers;
        if (c.retry_after) headers["retry-after"] = c.retry_after;
        // The delay is random, so one draw could land inside the range by luck; fifty make a wrong
        // range likely to show.
        for (int draw = 0; draw < 50; ++draw) {
            std::optional<double> delay = retry_seconds(http_error(429, "", headers), c.attempt, random);
            if (c.low > c.high) {
                EXPECT_FALSE(delay) << (c.retry_after ? c.retry_after : "none");
            } else {
                // ASSERT, not EXPECT, because the lines below dereference the optional, which is
                // undefined when it is empty.
                ASSERT_TRUE(delay) << (c.retry_after ? c.retry_after : "none");
                EXPECT_GE(*delay, c.low);
                EXPECT_LE(*delay, c.high);
            }
        }
    }
}

TEST(FirstCodePoints, CutsWholeCharacters) {
    EXPECT_EQ(first_code_points("abc", 2), "ab");
    // C3 A9 is one character in two bytes, so two characters take three bytes here; a cut by bytes
    // would lose the "t". A hex escape swallows following hex digits, so a letter from a to f in
    // place of "t" would change the string.
    EXPECT_EQ(first_code_points("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
    EXPECT_EQ(first_code_points("\xF0\x9F\x8E\xB5x", 1), "\xF0\x9F\x8E\xB5");
    // A limit beyond the end returns the whole text.
    EXPECT_EQ(first_code_points("ab", 10), "ab");
}

}  // namespace
}  // namespace arvolin
