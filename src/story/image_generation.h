// Chapter pictures: which chapters a budget covers, the image job with bounded retries on rate
// limits, and the planning cost of one picture.
#pragma once

#include "story/story_analysis.h"
#include "story/world_plan_request.h"

#include <cstdint>
#include <string>
#include <vector>

namespace arvolin {

// Sorted chapter indexes for a budget (the budget is truncated to a whole number).
std::vector<int> story_keyframes(int scene_count, double image_budget);

// The picture prompt for one chapter.
std::string story_image_prompt(const std::string& prompt, const StoryScene& scene, int total_scenes);

// The body of the image job thread; `scenes` are those still without a picture, in chapter order.
void generate_images(const std::string& provider, const std::string& key, const std::string& prompt,
                     const std::vector<StoryScene>& scenes, StoryJobQueue& output, std::int64_t generation,
                     const CancelEvent& cancel, int total_scenes = 0);

// Planning cost of one picture in US dollars.
double story_image_unit_cost(const std::string& provider);

}  // namespace arvolin
