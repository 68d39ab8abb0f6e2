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
    const auto value = arvolin::OrderedJson::parse(bytes, nullptr, false);
    if (value.is_discarded()) return 0;
    static const std::vector<StoryScene> scenes = build_story_scenes({}, 100.0);
    try {
        const WorldPlan plan = validate_world_plan(value, scenes);
        // A plan that passes once passes again unchanged.
        if (validate_world_plan(world_plan_to_json(plan), scenes) != plan) __builtin_trap();
    } catch (const WorldPlanError&) {
    }
    (void)story_manifest_from_json(value);
    (void)world_plan_manifest_from_json(value);
    const auto notes = world_notes_from_json(value);
    const auto received = story_scenes_from_json(value);
    (void)build_world_story_brief(notes, received);
    (void)world_brief_from_json(value);
    return 0;
}
