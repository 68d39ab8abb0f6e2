// The messages of the world-plan and image jobs, and the world-plan job itself: one chat
// completion with the strict world-plan schema, validated before it is posted.
#pragma once

#include "story/story_analysis.h"
#include "story/story_services_config.h"
#include "story/story_job_queue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace arvolin {

struct StoryImageResult {
    int chapter = 0;
    std::string bytes;   // the picture as the service sent it (PNG, JPEG or WebP)
};

// (token, kind, value): kind "status" (text), "plan" (WorldPlan), "image" (StoryImageResult) or
// "done" (no value), always the last message of a job.
struct StoryJobMessage {
    std::int64_t token = 0;
    std::string kind;
    std::variant<std::monostate, std::string, WorldPlan, StoryImageResult> value;

    static StoryJobMessage status(std::int64_t token, std::string text) { return {token, "status", std::move(text)}; }
    static StoryJobMessage done(std::int64_t token) { return {token, "done", std::monostate{}}; }
    const std::string* text() const { return std::get_if<std::string>(&value); }
};

using StoryJobQueue = JobQueue<StoryJobMessage>;

// The system message of the world-plan request.
std::string world_plan_instruction(size_t scene_count, bool edited);

// The user message: {"midi_sections": brief[, "edited_narrative": text]} as JSON text, non-ASCII kept.
std::string world_plan_user_content(const WorldBrief& brief, const std::optional<std::string>& edited_narrative);

// The body of the world-plan job thread. Posts "status" and/or "plan", then "done". The request
// ends when `timeout_seconds` have passed, however slowly the answer arrives.
void generate_world_plan(const std::string& provider, const std::string& key, const WorldBrief& brief,
                         const std::vector<StoryScene>& scenes, StoryJobQueue& output, std::int64_t token,
                         const CancelEvent& cancel, const std::optional<std::string>& edited_narrative,
                         double timeout_seconds = CHAT_TIMEOUT_SECONDS);

}  // namespace arvolin
