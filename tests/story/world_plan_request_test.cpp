#include "story/world_plan_request.h"
#include "story/support/story_test_support.h"

#include "story/story_services_config.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <thread>

namespace arvolin {
namespace {

using nlohmann::json;

// Five scenes of ten seconds that join without gaps, with energy and pitch rising: the scene with
// index 3 runs from 30 to 40 with energy 0.6 and pitch 63.
std::vector<StoryScene> five_scenes() {
    std::vector<StoryScene> scenes;
    for (int i = 0; i < 5; ++i) {
        StoryScene scene;
        scene.index = i;
        scene.start = i * 10.0;
        scene.end = (i + 1) * 10.0;
        scene.name = std::string(SCENE_NAMES[size_t(i)]);
        scene.energy = 0.2 * i;
        scene.pitch = 60 + i;
        scenes.push_back(scene);
    }
    return scenes;
}

WorldBrief brief_for(const std::vector<StoryScene>& scenes) { return build_world_story_brief({}, scenes); }

// The chapter count is free so that an answer can disagree with the five scenes. Chapters differ
// only in their titles.
json served_plan_json(int chapters, const std::string& story = "A river of light.") {
    json plan = {{"title", "Night Road"}, {"story", story}, {"chapters", json::array()}};
    for (int i = 0; i < chapters; ++i)
        plan["chapters"].push_back({{"title", "Chapter " + std::to_string(i + 1)},
                                    {"beat", "Something moves."},
                                    {"biome", "forest"},
                                    {"palette", "azure"},
                                    {"terrain", "peaks"},
                                    {"atmosphere", "mist"},
                                    {"event", "comets"}});
    return plan;
}

// The plan travels as a string inside the answer, so the job has to parse twice: the answer, then
// its content. The extra braces make "choices" an array holding one object, since nlohmann reads a
// list of key and value pairs as an object.
json chat_answer(const json& plan) {
    return {{"status", 200}, {"json", {{"choices", {{{"message", {{"content", plan.dump()}}}}}}}}};
}

// A non-null cancel_after_start only switches cancelling on; the event that gets set is the local
// one handed to the job.
std::vector<StoryJobMessage> run_plan(const std::string& provider, const std::optional<std::string>& edited,
                                      CancelEvent* cancel_after_start = nullptr,
                                      double timeout_seconds = CHAT_TIMEOUT_SECONDS) {
    auto scenes = five_scenes();
    StoryJobQueue queue;
    CancelEvent cancel;
    // Taken before the job reads the settings, which taking it sets.
    const test::HttpsStandin* standin = cancel_after_start ? &test::shared_standin().standin : nullptr;
    // Counted before the thread starts, because the log may already hold requests from earlier
    // tests and only growth shows that this job's request arrived.
    const size_t requests_before = standin ? standin->requests().size() : 0;
    std::thread job([&] {
        generate_world_plan(provider, "k", brief_for(scenes), scenes, queue, 7, cancel, edited, timeout_seconds);
    });
    // Waiting for the logged request puts the cancel in the middle of the exchange, not before it.
    // A failed wait is only recorded, so the code still reaches the join; destroying a joinable
    // thread would end the process.
    if (cancel_after_start) {
        // Once the stand-in holds the request.
        EXPECT_TRUE(testing::eventually(
            [&] { return standin->requests().size() > requests_before; }));
        cancel.set();
    }
    // After the join nothing more can be posted, so an empty queue below means the end of the
    // messages and not a pause. The job also uses locals of this function by reference.
    job.join();
    std::vector<StoryJobMessage> out;
    while (auto message = queue.try_get()) out.push_back(std::move(*message));
    return out;
}

TEST(WorldPlanRequest, ValidPlanIsPostedThenDone) {
    auto& shared = test::shared_standin();
    shared.standin.set_routes({{"POST /v1/chat/completions", {chat_answer(served_plan_json(5))}}});
    auto messages = run_plan("openai", std::nullopt);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].kind, "plan");
    EXPECT_EQ(messages[0].token, 7);
    const WorldPlan& plan = std::get<WorldPlan>(messages[0].value);
    EXPECT_EQ(plan.title, "Night Road");
    EXPECT_EQ(plan.chapters.size(), 5u);
    EXPECT_EQ(messages[1].kind, "done");

    json sent = shared.standin.requests().back();
    EXPECT_EQ(sent["path"], "/v1/chat/completions");
    EXPECT_EQ(test::logged_header(sent, "Authorization"), "Bearer k");
    EXPECT_EQ(test::logged_header(sent, "Content-Type"), "application/json");
    json body = json::parse(sent["body"].get<std::string>());
    EXPECT_EQ(body["model"], "gpt-5.4-mini");
    EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
    // Both sides are compared as parsed values, so the order of keys plays no part.
    EXPECT_EQ(body["response_format"]["json_schema"]["schema"], json::parse(world_plan_schema().dump()));
    std::string instruction = body["messages"][0]["content"];
    EXPECT_NE(instruction.find("Return exactly 5 ordered chapters"), std::string::npos);
    EXPECT_NE(instruction.find(" Keep the story under 500 characters."), std::string::npos);
    // The user message is JSON text of its own. A size of one shows that no edited_narrative key
    // is sent when there is no edit.
    json user = json::parse(body["messages"][1]["content"].get<std::string>());
    EXPECT_EQ(user.size(), 1u);
    EXPECT_EQ(user["midi_sections"].size(), 5u);
}

TEST(WorldPlanRequest, SixChaptersForFiveScenesStopsTheJob) {
    auto& shared = test::shared_standin();
    shared.standin.set_routes({{"POST /v1/chat/completions", {chat_answer(served_plan_json(6))}}});
    auto messages = run_plan("grok", std::nullopt);
    // Two messages, a status and "done", leave no room for a plan: the surplus chapter is not cut
    // off to make the answer fit.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(*messages[0].text(), "World plan request stopped: Expected 5 world chapters");
    EXPECT_EQ(messages[1].kind, "done");
    json body = json::parse(shared.standin.requests().back()["body"].get<std::string>());
    EXPECT_EQ(body["model"], "grok-4.7");
}

TEST(WorldPlanRequest, EditedNarrativeReplacesTheServicesStory) {
    auto& shared = test::shared_standin();
    shared.standin.set_routes({{"POST /v1/chat/completions", {chat_answer(served_plan_json(5, "The service's own tale."))}}});
    // The text mixes two-byte and three-byte UTF-8 characters, so damage in either layer of JSON
    // would show.
    std::string narrative = "Über die Brücke, into the night \xE2\x80\x94 together.";
    auto messages = run_plan("openai", narrative);
    ASSERT_EQ(messages.size(), 2u);
    ASSERT_EQ(messages[0].kind, "plan");
    EXPECT_EQ(std::get<WorldPlan>(messages[0].value).story, narrative);

    std::string raw = shared.standin.requests().back()["body"];
    // The outer body is ASCII only; the inner user text keeps the characters as they are.
    for (unsigned char c : raw) EXPECT_LT(c, 0x80);
    json body = json::parse(raw);
    EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("Preserve its exact text in the story field"),
              std::string::npos);
    std::string user = body["messages"][1]["content"];
    EXPECT_NE(user.find(narrative), std::string::npos);
    EXPECT_EQ(json::parse(user)["edited_narrative"], narrative);
}

TEST(WorldPlanRequest, FailuresPostOneStatusThenDone) {
    struct Case {
        const char* answer;
        const char* provider;
        // Null where the exact wording is left open; then only the prefix and the length are
        // checked.
        const char* status;
    };
    const Case cases[] = {
        {R"({"status": 402, "json": {"error": {"code": "billing"}}})", "grok",
         "Grok API credits or billing limit reached. Check the xAI Console."},
        {R"({"status": 429, "body": "busy"})", "openai",
         "API returned 429. Check API billing, credits, and model rate limits."},
        {R"({"status": 200, "body": "not json"})", "openai",
         "World plan request stopped: The world plan answer is not valid JSON."},
        {R"({"status": 200, "json": {"choices": []}})", "openai",
         "World plan request stopped: The world plan answer has no choices."},
        {R"({"status": 200, "json": {"id": 5}})", "openai",
         "World plan request stopped: The world plan answer has no choices."},
        {R"({"status": 200, "json": {"choices": [{"message": {"content": 12}}]}})", "openai",
         "World plan request stopped: The world plan answer has no plan text."},
        {R"({"status": 200, "json": {"choices": [{"message": {"content": "{{plan"}}]}})", "openai",
         "World plan request stopped: The world plan text is not valid JSON."},
        {R"({"status": 200, "json": {"choices": [{"message": {"content": "[1, 2]"}}]}})", "openai", nullptr},
    };
    auto& shared = test::shared_standin();
    for (const Case& c : cases) {
        shared.standin.set_routes({{"POST /v1/chat/completions", json::array({json::parse(c.answer)})}});
        auto messages = run_plan(c.provider, std::nullopt);
        ASSERT_EQ(messages.size(), 2u) << c.answer;
        ASSERT_EQ(messages[0].kind, "status");
        if (c.status) {
            EXPECT_EQ(*messages[0].text(), c.status);
        } else {
            const std::string& text = *messages[0].text();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. With the 28 characters of the prefix, the bound below allows 120 bytes in all.
            EXPECT_EQ(text.rfind("World plan request stopped: ", 0), 0u) << text;
            EXPECT_LE(text.size(), std::string("World plan request stopped: ").size() + 92);
        }
        // Wording of the JSON and HTTP libraries must not reach the status line, whichever case
        // produced it.
        for (const char* library : {"json.exception", "parse error", "[json", "libcurl"}) {
            EXPECT_EQ(messages[0].text()->find(library), std::string::npos) << *messages[0].text();
        }
        EXPECT_EQ(messages[1].kind, "done");
    }
}

TEST(WorldPlanRequest, CancelDuringTheRequestPostsOnlyDone) {
    auto& shared = test::shared_standin();
    json slow = chat_answer(served_plan_json(5));
    // The delay leaves time for the cancel to land while the answer is still outstanding.
    slow["hang"] = 1.0;
    shared.standin.set_routes({{"POST /v1/chat/completions", {slow}}});
    size_t before = shared.standin.requests().size();
    CancelEvent marker;
    auto messages = run_plan("openai", std::nullopt, &marker);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, "done");
    // Growth by exactly one also rules out a retry. The answer holds a valid plan, yet no plan
    // message may follow a cancel.
    EXPECT_EQ(shared.standin.requests().size(), before + 1) << "the request itself was let finish";
}

TEST(WorldPlanRequest, ATricklingAnswerEndsAtTheDeadline) {
    // Two bytes a second would keep a low-speed limit happy for ever; the deadline ends it.
    auto& shared = test::shared_standin();
    json dripping = chat_answer(served_plan_json(5));
    // The plan alone is over 500 bytes, which at this pace would take more than four minutes, so
    // only the two-second limit passed below can end the job in time.
    dripping["drip"] = 0.5;
    shared.standin.set_routes({{"POST /v1/chat/completions", {dripping}}});
    auto messages = run_plan("openai", std::nullopt, nullptr, 2.0);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(*messages[0].text(), "World plan request stopped: The service did not answer within 2 seconds.");
    EXPECT_EQ(messages[1].kind, "done");
}

TEST(WorldPlanRequest, UnreachableServiceStops) {
    test::shared_standin();
    setenv(OPENAI_BASE_URL_ENV, "https://127.0.0.1:1", 1);
    auto messages = run_plan("openai", std::nullopt);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(*messages[0].text(), "World plan request stopped: Could not connect to the service.");
    EXPECT_EQ(messages[1].kind, "done");
}

}  // namespace
}  // namespace arvolin
