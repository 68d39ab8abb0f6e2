// Story inputs from outside: world plans from a text service, manifests from disk, notes and
// scenes from window messages, picture headers from a web answer. None may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/json_document.h"

#include "story/story_analysis.h"
#include "story/story_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace arvolin;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)picture_extension(bytes);
    (void)picture_dimensions(bytes);
    (void)picture_within_limits(bytes);
    (void)is_video_request_id(bytes);
    (void)is_midi_id(bytes);
    // Read as the story code reads outside JSON: nesting beyond the limit is refused up front.
    const auto parsed = parse_json_document(bytes);
    if (!parsed) return 0;
    const arvolin::OrderedJson& value = *parsed;
    static const std::vector<StoryScene> scenes = build_story_scenes({}, 100.0);
    try {
        const WorldPlan plan = validate_world_plan(value, scenes);
        // A plan that passes once passes again unchanged.
        if (validate_world_plan(world_plan_to_json(plan), scenes) != plan) __builtin_trap();
    } catch (const WorldPlanError&) {
    }
    (void)story_manifest_from_json(value);
    (void)world_plan_manifest_from_json(value);
    if (const auto images = value.find("images"); images != value.end()) {
        // Only the chapters "0" to "4" are ever taken from an "images" map.
        if (stored_picture_names(*images).size() > static_cast<std::size_t>(STORY_CHAPTER_COUNT)) __builtin_trap();
    }
    const auto notes = world_notes_from_json(value);
    const auto received = story_scenes_from_json(value);
    (void)build_world_story_brief(notes, received);
    (void)world_brief_from_json(value);
    return 0;
}
