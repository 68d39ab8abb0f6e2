// test-labels: threads
#include "story/image_generation.h"
#include "story/story_services_config.h"
#include "story/support/story_test_support.h"
#include "support/patience.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace arvolin {
namespace {

using nlohmann::json;

// Chapters are ten seconds long and follow each other without gaps: index 2 covers 20 to 30
// seconds. The index also selects the name, so it must lie within SCENE_NAMES.
StoryScene scene(int index, double energy = 0.5, double pitch = 60.0) {
    StoryScene s;
    s.index = index;
    s.start = index * 10.0;
    s.end = s.start + 10.0;
    s.name = std::string(SCENE_NAMES[size_t(index)]);
    s.energy = energy;
    s.pitch = pitch;
    return s;
}

TEST(StoryKeyframes, BudgetsToChapters) {
    struct Case {
        int count;
        double budget;
        std::vector<int> chapters;
    };
    // The budget is cut to a whole number, so 2.9 acts as 2, and is held between 1 and the chapter
    // count: -4 still gives one picture and 9 gives five. The choices spread from the first
    // chapter to the last. Four of five fall at 0, 1.33, 2.67 and 4, which round to 0, 1, 3 and 4.
    // No chapters give no pictures.
    const Case cases[] = {
        {5, 0, {0}},          {5, 1, {0}},          {5, 2, {0, 4}},       {5, 2.9, {0, 4}},
        {5, 3, {0, 2, 4}},    {5, 4, {0, 1, 3, 4}}, {5, 5, {0, 1, 2, 3, 4}}, {5, 9, {0, 1, 2, 3, 4}},
        {0, 3, {}},           {3, 2, {0, 2}},       {1, 5, {0}},          {5, -4, {0}},
    };
    for (const Case& c : cases) EXPECT_EQ(story_keyframes(c.count, c.budget), c.chapters) << c.count << " " << c.budget;
}

TEST(StoryImagePrompt, MoodAndDirectionThresholds) {
    struct Case {
        double energy, pitch;
        const char* words;
    };
    // The values sit on and just beside the limits. Energy 0.379 is still quiet while 0.38 is
    // already bright, and 0.68 is dramatic; pitch 65.9 is still deep while 66 is airy. The lower
    // limit of each band belongs to that band.
    const Case cases[] = {
        {0.379, 65.9, "Its music feels quiet and spacious, grounded and deep."},
        {0.38, 66.0, "Its music feels bright and rising, soaring and airy."},
        {0.68, 70.0, "Its music feels dramatic and luminous, soaring and airy."},
    };
    for (const Case& c : cases) {
        std::string prompt = story_image_prompt("a fox", scene(2, c.energy, c.pitch), 5);
        EXPECT_NE(prompt.find(c.words), std::string::npos) << prompt;
        // The prompt counts chapters from one, so scene index 2 appears as chapter 3.
        EXPECT_NE(prompt.find("Story premise and recurring subject: a fox. This is chapter 3 of 5, called Discovery."),
                  std::string::npos)
            << prompt;
    }
}

TEST(StoryImageCost, DefaultsAndEnvironment) {
    // The costs can be overridden from the environment, so both variables are removed before the
    // defaults are checked.
    unsetenv("ARVOLIN_GROK_IMAGE_COST_USD");
    unsetenv("ARVOLIN_OPENAI_IMAGE_COST_USD");
    EXPECT_DOUBLE_EQ(story_image_unit_cost("grok"), 0.04);
    EXPECT_DOUBLE_EQ(story_image_unit_cost("openai"), 0.009);
    // Zero is a valid price and must not be taken for a missing one. A negative number or a word
    // falls back to the default of 0.009.
    setenv("ARVOLIN_OPENAI_IMAGE_COST_USD", "0", 1);
    EXPECT_DOUBLE_EQ(story_image_unit_cost("openai"), 0.0);
    setenv("ARVOLIN_OPENAI_IMAGE_COST_USD", "-1", 1);
    EXPECT_DOUBLE_EQ(story_image_unit_cost("openai"), 0.009);
    setenv("ARVOLIN_OPENAI_IMAGE_COST_USD", "cheap", 1);
    EXPECT_DOUBLE_EQ(story_image_unit_cost("openai"), 0.009);
    setenv("ARVOLIN_GROK_IMAGE_COST_USD", "0.5", 1);
    EXPECT_DOUBLE_EQ(story_image_unit_cost("grok"), 0.5);
    // The variables belong to the whole process and would change the costs seen by later tests.
    unsetenv("ARVOLIN_GROK_IMAGE_COST_USD");
    unsetenv("ARVOLIN_OPENAI_IMAGE_COST_USD");
}

// Runs one image job on its own thread and gathers what it posts. The thread uses the queue and
// the cancel event of this object, so the object must stay in place until finish has joined it;
// destroying a thread that is still joinable ends the program.
struct ImageJobRun {
    StoryJobQueue queue;
    CancelEvent cancel;
    std::thread thread;
    std::vector<StoryJobMessage> messages;

    void start(const std::string& provider, const std::string& key, std::vector<StoryScene> scenes, int total) {
        // The arguments are copied into the thread, because the caller's temporaries are gone soon
        // after start returns.
        thread = std::thread([this, provider, key, scenes, total] {
            // The 3 is the token that comes back on image messages, which lets a receiver tell
            // which job a picture belongs to.
            generate_images(provider, key, "a fox", scenes, queue, 3, cancel, total);
        });
    }
    // Collects messages until "done"; fails the test after `limit` seconds.
    void finish(double limit = 30) {
        // After the limit the loop stops collecting, and the caller's checks then see that
        // messages are missing. Messages already in the list are kept, so a test may take some
        // from the queue itself before calling this.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = queue.get_for(std::chrono::milliseconds(50));
            if (!message) continue;
            messages.push_back(std::move(*message));
            if (messages.back().kind == "done") break;
        }
        // Joining waits for the job even when the limit has passed, so no thread outlives the
        // object.
        thread.join();
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& m : messages)
            if (m.kind == "status") out.push_back(*m.text());
        return out;
    }
};

// Builds the service's success answer: a data list with one picture, its bytes in base64.
json image_answer(const std::string& bytes) {
    return {{"status", 200}, {"json", {{"data", json::array({{{"b64_json", base64_encode(bytes)}}})}}}};
}

TEST(GenerateImages, RefusesWithoutProviderOrKey) {
    for (auto [provider, key, text] : {std::tuple{"claude", "k", "Select OpenAI or Grok in Visual Story."},
                                       std::tuple{"grok", "", "Configure a GROK API key using Visual Story > AI Agents."},
                                       std::tuple{"openai", "", "Configure a OPENAI API key using Visual Story > AI Agents."}}) {
        ImageJobRun run;
        run.start(provider, key, {scene(0)}, 5);
        run.finish();
        // A refusal is one status and then done. The line announcing the start of generation is
        // absent, so the job stops before it begins any picture.
        ASSERT_EQ(run.messages.size(), 2u);
        EXPECT_EQ(*run.messages[0].text(), text);
        EXPECT_EQ(run.messages[1].kind, "done");
    }
}

TEST(GenerateImages, OneMissingChapterOfFive) {
    auto& shared = test::shared_standin();
    // The PNG signature followed by filler is not a real picture. It shows that the job hands on
    // the bytes it received without having to decode the image itself.
    std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    shared.standin.set_routes({{"POST /v1/images/generations", {image_answer(picture)}}});
    ImageJobRun run;
    run.start("grok", "k", {scene(2)}, 5);
    run.finish();
    ASSERT_EQ(run.messages.size(), 5u);
    EXPECT_EQ(*run.messages[0].text(), "Generating AI scenes in the background...");
    ASSERT_EQ(run.messages[1].kind, "image");
    // This is the token that start passed to the job.
    EXPECT_EQ(run.messages[1].token, 3);
    const auto& image = std::get<StoryImageResult>(run.messages[1].value);
    EXPECT_EQ(image.chapter, 2);
    EXPECT_EQ(image.bytes, picture);
    // Two different counts appear: 1/1 is the progress within this run, which asked for one
    // picture, and 3/5 is the chapter's place in the whole story, counted from one.
    EXPECT_EQ(*run.messages[2].text(), "Image 1/1 ready (chapter 3/5)");
    EXPECT_EQ(*run.messages[3].text(), "AI story ready. Scenes follow the MIDI playhead.");
    EXPECT_EQ(run.messages[4].kind, "done");

    // The last logged request is the one this job just sent.
    json sent = shared.standin.requests().back();
    EXPECT_EQ(test::logged_header(sent, "Authorization"), "Bearer k");
    json body = json::parse(sent["body"].get<std::string>());
    EXPECT_EQ(body["model"], "grok-imagine-image-2.0");
    EXPECT_EQ(body["aspect_ratio"], "16:9");
    EXPECT_EQ(body["prompt"], story_image_prompt("a fox", scene(2), 5));
}

TEST(GenerateImages, ServerDelayOverNinetySecondsGivesUp) {
    auto& shared = test::shared_standin();
    shared.standin.set_routes({{"POST /v1/images/generations",
                                {{{"status", 429}, {"headers", {{"Retry-After", "120"}}},
                                  {"json", {{"error", {{"type", "rate_limit_error"}}}}}}}}});
    ImageJobRun run;
    // Two scenes are asked for, but a delay of 120 seconds is over the limit of 90, so the job
    // ends after the first answer. There is no retry line and no attempt at the second scene.
    run.start("openai", "k", {scene(0), scene(4)}, 5);
    run.finish();
    EXPECT_EQ(run.statuses(), (std::vector<std::string>{"Generating AI scenes in the background...",
                                                         "Rate limited. Retry later after the server's delay."}));
    EXPECT_EQ(run.messages.back().kind, "done");
}

TEST(GenerateImages, ThreeRateLimitsInARowStopWithTheExplanation) {
    auto& shared = test::shared_standin();
    // The single listed answer is served again for each repeated request, so all the attempts are
    // rate limited. A delay of 0 keeps the test fast.
    shared.standin.set_routes({{"POST /v1/images/generations",
                                {{{"status", 429}, {"headers", {{"Retry-After", "0"}}}, {"body", "{}"}}}}});
    // The log already holds requests from earlier tests, so this job's share is the growth from
    // here.
    size_t before = shared.standin.requests().size();
    ImageJobRun run;
    run.start("grok", "k", {scene(0)}, 5);
    run.finish();
    EXPECT_EQ(run.statuses(),
              (std::vector<std::string>{"Generating AI scenes in the background...",
                                        "Rate limited. Retrying scene 1 in 0s...",
                                        "Rate limited. Retrying scene 1 in 0s...", "Temporary Grok API rate limit"}));
    // Three requests match the status lines: the first two refusals each announce a retry, and the
    // third ends the job with the explanation.
    EXPECT_EQ(shared.standin.requests().size(), before + 3);
}

TEST(GenerateImages, CancelDuringALongWaitEndsAtOnce) {
    auto& shared = test::shared_standin();
    shared.standin.set_routes({{"POST /v1/images/generations",
                                {{{"status", 429}, {"headers", {{"Retry-After", "30"}}},
                                  {"json", {{"error", {{"type", "rate_limit_error"}}}}}}}}});
    ImageJobRun run;
    run.start("openai", "k", {scene(0)}, 5);
    // Wait for the announcement of the 30 s wait, then cancel.
    const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
    // Messages are taken from the queue here and put into the same list that finish extends, so
    // the order is kept. The loop ends on the retry line, when the job is about to wait or already
    // waiting.
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = run.queue.get_for(std::chrono::milliseconds(50));
        if (message) run.messages.push_back(std::move(*message));
        if (!run.messages.empty() && run.messages.back().kind == "status" &&
            run.messages.back().text()->rfind("Rate limited. Retrying", 0) == 0)
            break;
    }
    ASSERT_EQ(*run.messages.back().text(), "Rate limited. Retrying scene 1 in 30s...");
    run.cancel.set();
    // After the cancel just one more message may arrive, the final done. A status or a picture on
    // top of that would mean the job went on working.
    size_t seen = run.messages.size();
    // Given longer than the 30 s wait: a cancel that did not end it would show the retry's
    // messages before "done".
    run.finish(std::chrono::duration<double>(testing::PATIENCE).count());
    ASSERT_EQ(run.messages.size(), seen + 1);
    EXPECT_EQ(run.messages.back().kind, "done");
}

TEST(GenerateImages, AnswersOfTheWrongFormStopWithPlainTexts) {
    struct Case {
        const char* answer;
        const char* status;
    };
    // Each answer arrives with status 200, so the fault lies in its content: text that is not
    // base64, a body that is not JSON, an empty list, a number in place of the text, and an object
    // where the list belongs. The last three share one message because none of them yields a
    // picture.
    const Case cases[] = {
        {R"({"status": 200, "json": {"data": [{"b64_json": "**"}]}})",
         "Image request stopped: The picture's base64 text does not decode."},
        {R"({"status": 200, "body": "<html>busy</html>"})", "Image request stopped: The image answer is not valid JSON."},
        {R"({"status": 200, "json": {"data": []}})", "Image request stopped: The image answer has no picture."},
        {R"({"status": 200, "json": {"data": [{"b64_json": 7}]}})", "Image request stopped: The image answer has no picture."},
        {R"({"status": 200, "json": {"data": {"b64_json": "AAAA"}}})", "Image request stopped: The image answer has no picture."},
    };
    auto& shared = test::shared_standin();
    for (const Case& c : cases) {
        shared.standin.set_routes({{"POST /v1/images/generations", json::array({json::parse(c.answer)})}});
        ImageJobRun run;
        run.start("openai", "k", {scene(0)}, 5);
        run.finish();
        auto statuses = run.statuses();
        // Just the starting line and the stop: such an answer is not retried.
        ASSERT_EQ(statuses.size(), 2u) << c.answer;
        EXPECT_EQ(statuses[1], c.status) << c.answer;
        EXPECT_EQ(run.messages.back().kind, "done");
    }
}

}  // namespace
}  // namespace arvolin
