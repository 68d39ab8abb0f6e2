// The musical material of the Visual Story (five chapters, plain notes, the per-chapter outline
// sent to a text service) and the world plan a text service writes for it.
#pragma once

#include <array>
#include <compare>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json_document.h"

#include "engine/song.h"

namespace arvolin {

inline constexpr std::array<std::string_view, 5> SCENE_NAMES{
    "Opening", "Departure", "Discovery", "Turning point", "Finale"};
// Every chapter count of the story follows this.
inline constexpr int STORY_CHAPTER_COUNT = static_cast<int>(SCENE_NAMES.size());

inline constexpr std::array<std::string_view, 5> WORLD_BIOMES{"forest", "cavern", "city", "desert",
                                                              "coast"};
// The names of WORLD_PALETTES (colours in procedural_world.h), in table order.
inline constexpr std::array<std::string_view, 5> WORLD_PALETTE_NAMES{"azure", "violet", "ember",
                                                                     "jade", "rose"};
inline constexpr std::array<std::string_view, 4> WORLD_TERRAINS{"rolling", "peaks", "dunes",
                                                                "plateau"};
inline constexpr std::array<std::string_view, 4> WORLD_ATMOSPHERES{"stars", "mist", "rain",
                                                                   "embers"};
inline constexpr std::array<std::string_view, 4> WORLD_EVENTS{"fireworks", "comets", "lightning",
                                                              "aurora"};

// Stored in place of a user prompt for world plans, so they get a project of their own.
inline constexpr std::string_view AUTO_WORLD_PROMPT = "__midi_directed_world_v48__";

inline constexpr std::size_t WORLD_TITLE_MAX = 80;
inline constexpr std::size_t WORLD_STORY_MAX = 1600;
inline constexpr std::size_t WORLD_CHAPTER_TITLE_MAX = 70;
inline constexpr std::size_t WORLD_BEAT_MAX = 120;

struct StoryScene {
    int index = 0;
    double start = 0.0;  // song seconds, not rounded
    double end = 0.0;
    std::string name;
    double energy = 0.0;   // 0..1, 3 decimals
    double pitch = 0.0;    // mean key, 1 decimal; 0.0 without notes
    double density = 0.0;  // note starts per second, 2 decimals
    bool operator==(const StoryScene&) const = default;
};

// One note as the story process sees it; lists are sorted by the whole quadruple.
struct WorldNote {
    double start = 0.0;
    double end = 0.0;
    int key = 0;
    int velocity = 0;
    auto operator<=>(const WorldNote&) const = default;
};

struct WorldBriefSection {
    int section = 1;  // scene index + 1
    double start_s = 0.0;
    double end_s = 0.0;
    double energy = 0.0;
    double density = 0.0;
    int note_count = 0;
    int average_velocity = 0;
    double average_pitch = 0.0;
    std::vector<int> pitch_range;  // [lowest, highest] or empty
    std::string pitch_motion;      // "rising", "falling", "steady" or "sparse"
    std::vector<int> prominent_pitch_classes;
    int bass_notes = 0;
    int high_notes = 0;
    int sustained_notes = 0;
    bool operator==(const WorldBriefSection&) const = default;
};
using WorldBrief = std::vector<WorldBriefSection>;

struct WorldChapter {
    std::string title;
    std::string beat;
    std::string biome;
    std::string palette;
    std::string terrain;
    std::string atmosphere;
    std::string event;
    bool operator==(const WorldChapter&) const = default;
};

struct WorldPlan {
    std::string title;
    std::string story;
    std::vector<WorldChapter> chapters;
    bool operator==(const WorldPlan&) const = default;
};

// A plan refused by validate_world_plan; what() is the text shown to the user.
class WorldPlanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::vector<StoryScene> build_story_scenes(const NoteList& notes, double duration);
std::vector<WorldNote> build_world_notes(const NoteList& notes);
WorldBrief build_world_story_brief(const std::vector<WorldNote>& note_events,
                                   const std::vector<StoryScene>& scenes);

// The strict answer schema of the world-plan request, built anew from the vocabulary tables.
arvolin::OrderedJson world_plan_schema();

// The only way in for a plan. Throws WorldPlanError with the text to show.
WorldPlan validate_world_plan(const arvolin::OrderedJson& plan,
                              const std::vector<StoryScene>& scenes);
WorldPlan validate_world_plan(const nlohmann::json& plan, const std::vector<StoryScene>& scenes);

// Decimal rounding of the exact binary value, exact halves to the even neighbour.
double round_decimals(double value, int decimals);

// JSON at the edges (window messages, manifests, request bodies), keys in field order.
arvolin::OrderedJson story_scene_to_json(const StoryScene& scene);
arvolin::OrderedJson story_scenes_to_json(const std::vector<StoryScene>& scenes);
// Tolerant reading of a stored or received scene list: records that are not usable are skipped.
std::vector<StoryScene> story_scenes_from_json(const arvolin::OrderedJson& value);
arvolin::OrderedJson world_notes_to_json(const std::vector<WorldNote>& notes);  // [[s, e, k, v]]
std::vector<WorldNote> world_notes_from_json(const arvolin::OrderedJson& value);
arvolin::OrderedJson world_brief_to_json(const WorldBrief& brief);
WorldBrief world_brief_from_json(const arvolin::OrderedJson& value);
arvolin::OrderedJson world_plan_to_json(const WorldPlan& plan);
arvolin::OrderedJson world_chapter_to_json(const WorldChapter& chapter);

}  // namespace arvolin
