/*
 * Cuts a song into equal time windows, measures how busy, loud and high-pitched each one is, and
 * combines those scenes with the sorted notes into a brief of musical facts. Scenes come first:
 * the brief takes its bounds and figures from them, and a plan must hold one chapter per scene. A
 * plan arriving as JSON is judged strictly, and the first bad field throws WorldPlanError. Stored
 * scenes, notes and briefs are read leniently instead: bad records are skipped and bad fields get
 * defaults. No state is kept between calls, but the JSON writers and readers must agree on keys
 * and positions.
 */
#include "story/story_analysis.h"
#include "engine/json_document.h"
#include "engine/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace arvolin {

namespace {

using ojson = arvolin::OrderedJson;

// A song length as a usable double: never below 1 ms, never NaN or infinite.
double usable_duration(double duration) {
    // NaN fails the comparison with 0, so it ends up at 0.001 together with minus infinity; only
    // plus infinity becomes the long length.
    if (!std::isfinite(duration)) return duration > 0 ? 1.0e9 : 0.001;
    return std::max(0.001, duration);
}

// Ties go to the even neighbour: 64.5 gives 64 and 65.5 gives 66.
int round_half_even(double value) {
    const double r = std::nearbyint(value);  // the default rounding mode sends halves to even
    // Written as a negated range test so that NaN also lands here; casting a value outside int's
    // range would be undefined.
    if (!(r > -2.0e9 && r < 2.0e9)) return 0;
    return static_cast<int>(r);
}

// White space as a text service's tools see it (Unicode White_Space plus the separators).
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Walks whole code points, because white space such as U+3000 takes several bytes and a byte-wise
// trim could cut a character apart. The result is a view into `text`, so it must not outlive it.
std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last non-space code point
    bool seen = false;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8CodePoint cp = utf8_code_point_at(text, at);
        if (!is_space(cp.value)) {
            if (!seen) begin = at;
            seen = true;
            // Moves on with each non-space character, so inner spaces stay and only the trailing
            // run is left out.
            end = at + cp.size;
        }
        at += cp.size;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

// Returns the trimmed text of a required field. Absent, non-string, blank and overlong values
// share one error.
std::string checked_text(const ojson& record, const char* key, std::size_t max_length) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        throw WorldPlanError("World plan text is missing or too long");
    const std::string& value = it->get_ref<const std::string&>();
    const std::string_view inner = trimmed(value);
    // The limit applies to the untrimmed text, so padding counts: with a limit of 10, nine letters
    // and two spaces are refused.
    if (inner.empty() || utf8_length(value) > max_length)
        throw WorldPlanError("World plan text is missing or too long");
    return std::string(inner);
}

// The match is exact, with no trimming or case folding, so an accepted value is always spelled as
// in the table and later lookups by name can rely on it.
template <std::size_t N>
std::string checked_choice(const ojson& chapter, const char* key,
                           const std::array<std::string_view, N>& table) {
    const auto it = chapter.find(key);
    if (it != chapter.end() && it->is_string()) {
        const std::string& value = it->get_ref<const std::string&>();
        if (std::find(table.begin(), table.end(), value) != table.end()) return value;
    }
    // The message quotes the refused value: text as it is, other JSON types dumped, an absent key
    // as null. The prefix keeps a huge value from flooding the error.
    std::string shown = "null";
    if (it != chapter.end()) shown = it->is_string() ? it->get<std::string>() : it->dump();
    throw WorldPlanError("Unsupported world " + std::string(key) + ": " +
                         utf8_prefix(shown, 30));
}

// Built from the same tables that checked_choice searches, so the schema offers exactly the names
// the validation accepts.
template <std::size_t N>
ojson string_enum(const std::array<std::string_view, N>& table) {
    ojson values = ojson::array();
    for (std::string_view name : table) values.push_back(std::string(name));
    return ojson{{"type", "string"}, {"enum", values}};
}

double number_or(const ojson& record, const char* key, double fallback) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return fallback;
    const double value = it->get<double>();
    return std::isfinite(value) ? value : fallback;
}

// Goes through double, so a fraction is cut toward zero (2.9 gives 2) and a number too large for
// int falls back instead of overflowing in the cast.
int int_or(const ojson& record, const char* key, int fallback) {
    const double value = number_or(record, key, fallback);
    if (!(value > -2.0e9 && value < 2.0e9)) return fallback;
    return static_cast<int>(value);
}

}  // namespace

double round_decimals(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    // printf rounds the exact binary value, halves to even; reading it back gives the nearest
    // double to that decimal.
    char buffer[400];
    // The longest double has 309 digits before the point; with sign, point, 17 decimals and the
    // terminator that makes 329 characters, so the buffer holds any finite value.
    std::snprintf(buffer, sizeof buffer, "%.*f", std::clamp(decimals, 0, 17), value);
    return std::strtod(buffer, nullptr);
}

// The notes may come in any order, since each scene scans the whole list. Notes starting at or
// after `duration` fall in no scene.
std::vector<StoryScene> build_story_scenes(const NoteList& notes, double duration) {
    const double length = usable_duration(duration);
    std::vector<StoryScene> scenes;
    scenes.reserve(SCENE_NAMES.size());
    for (int i = 0; i < STORY_CHAPTER_COUNT; ++i) {
        const double start = length * i / STORY_CHAPTER_COUNT;
        // The same expression gives the next scene's start, so neighbouring bounds are
        // bit-identical and no note can slip between two scenes.
        const double end = length * (i + 1) / STORY_CHAPTER_COUNT;
        int count = 0;
        long long velocity_sum = 0;
        long long key_sum = 0;
        for (const PlayerNote& note : notes) {
            // Half-open window: a note starting exactly on a boundary counts for the later scene
            // only. Where a note ends plays no part.
            if (note.start >= start && note.start < end) {
                ++count;
                velocity_sum += note.velocity;
                key_sum += note.note;
            }
        }
        const double density = count / std::max(0.001, end - start);
        // Dividing by at least 1 makes a scene without notes come out as 0 instead of NaN.
        const double velocity =
            static_cast<double>(velocity_sum) / std::max(1, count) / 127.0;
        const double pitch = static_cast<double>(key_sum) / std::max(1, count);
        // Density weighs 65 percent and saturates at 13 notes per second; loudness weighs 35. For
        // example, 65 notes in 10 seconds at an average velocity of 63.5 give 0.5 * 0.65 + 0.5 *
        // 0.35 = 0.5.
        const double energy = std::min(1.0, density / 13.0) * 0.65 + velocity * 0.35;
        scenes.push_back(StoryScene{i, start, end, std::string(SCENE_NAMES[i]),
                                    round_decimals(energy, 3), round_decimals(pitch, 1),
                                    round_decimals(density, 2)});
    }
    return scenes;
}

std::vector<WorldNote> build_world_notes(const NoteList& notes) {
    std::vector<WorldNote> result;
    result.reserve(notes.size());
    // An end before the start is raised to the start, so no note has a negative length.
    for (const PlayerNote& note : notes)
        result.push_back(WorldNote{note.start, std::max(note.start, note.end), note.note,
                                   note.velocity});
    // build_world_story_brief bisects by start time, so this order must keep the starts ascending.
    std::sort(result.begin(), result.end());
    return result;
}

// `note_events` must be sorted by start, as build_world_notes leaves them. Energy, density and
// pitch are copied from the scene, so they carry its rounding.
WorldBrief build_world_story_brief(const std::vector<WorldNote>& note_events,
                                   const std::vector<StoryScene>& scenes) {
    WorldBrief brief;
    brief.reserve(scenes.size());
    const auto by_start = [](const WorldNote& n, double t) { return n.start < t; };
    for (const StoryScene& scene : scenes) {
        WorldBriefSection entry;
        entry.section = scene.index + 1;
        entry.start_s = round_decimals(scene.start, 1);
        entry.end_s = round_decimals(scene.end, 1);
        entry.energy = scene.energy;
        entry.density = scene.density;
        entry.average_pitch = scene.pitch;
        // The search uses the scene's exact bounds, not the rounded start_s and end_s; rounded
        // ones could move a note near a boundary into the wrong section.
        const auto first =
            std::lower_bound(note_events.begin(), note_events.end(), scene.start, by_start);
        // Starting from `first` keeps the range valid even for a scene whose end lies before its
        // start; it is then empty.
        const auto last = std::lower_bound(first, note_events.end(), scene.end, by_start);
        const std::span<const WorldNote> inside(first, last);
        entry.note_count = static_cast<int>(inside.size());
        // Leaves early because front() and the average below need at least one note; the fields
        // not yet set keep their defaults.
        if (inside.empty()) {
            entry.pitch_motion = "sparse";
            brief.push_back(std::move(entry));
            continue;
        }
        long long velocity_sum = 0;
        int lowest = inside.front().key;
        int highest = inside.front().key;
        std::array<int, 12> class_counts{};
        for (const WorldNote& note : inside) {
            velocity_sum += note.velocity;
            lowest = std::min(lowest, note.key);
            highest = std::max(highest, note.key);
            // The second modulo keeps the index in 0..11 for negative keys: -1 % 12 is -1, then 11
            // after adding 12.
            class_counts[((note.key % 12) + 12) % 12] += 1;
            // Keys 60 to 71 count as neither bass nor high, so the two counts need not add up to
            // note_count.
            if (note.key < 60) ++entry.bass_notes;
            if (note.key >= 72) ++entry.high_notes;
            if (note.end - note.start >= 1.5) ++entry.sustained_notes;
        }
        entry.average_velocity =
            round_half_even(static_cast<double>(velocity_sum) / static_cast<double>(inside.size()));
        entry.pitch_range = {lowest, highest};
        if (inside.size() < 2) {
            entry.pitch_motion = "sparse";
        } else {
            const int a = inside.front().key;
            const int b = inside.back().key;
            // Only the first and last notes are compared: 60, 72, 60 counts as steady.
            entry.pitch_motion = b > a ? "rising" : b < a ? "falling" : "steady";
        }
        std::array<int, 12> classes{};
        for (int c = 0; c < 12; ++c) classes[c] = c;
        // The sort is stable over ascending classes, so equal counts put the lower class first and
        // the brief is the same on every run.
        std::stable_sort(classes.begin(), classes.end(),
                         [&](int x, int y) { return class_counts[x] > class_counts[y]; });
        // Always three entries, even if fewer classes sound: a section holding only key 64 yields
        // 4, 0, 1, the last two with a count of zero.
        entry.prominent_pitch_classes.assign(classes.begin(), classes.begin() + 3);
        brief.push_back(std::move(entry));
    }
    return brief;
}

// In these brace lists, pairs headed by a string become an object and a list of plain strings
// becomes an array. The schema states neither text lengths nor the number of chapters;
// validate_world_plan checks those.
arvolin::OrderedJson world_plan_schema() {
    ojson text = {{"type", "string"}};
    ojson chapter = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"title", "beat", "biome", "palette", "terrain", "atmosphere", "event"}},
        {"properties",
         {{"title", text},
          {"beat", text},
          {"biome", string_enum(WORLD_BIOMES)},
          {"palette", string_enum(WORLD_PALETTE_NAMES)},
          {"terrain", string_enum(WORLD_TERRAINS)},
          {"atmosphere", string_enum(WORLD_ATMOSPHERES)},
          {"event", string_enum(WORLD_EVENTS)}}}};
    return ojson{{"type", "object"},
                 {"additionalProperties", false},
                 {"required", {"title", "story", "chapters"}},
                 {"properties",
                  {{"title", text},
                   {"story", text},
                   {"chapters", {{"type", "array"}, {"items", chapter}}}}}};
}

// Builds a fresh plan from the known keys, so extra keys are dropped, and throws before returning
// anything partial.
WorldPlan validate_world_plan(const arvolin::OrderedJson& plan,
                              const std::vector<StoryScene>& scenes) {
    if (!plan.is_object()) throw WorldPlanError("World plan is missing chapters");
    const auto chapters = plan.find("chapters");
    if (chapters == plan.end() || !chapters->is_array())
        throw WorldPlanError("World plan is missing chapters");
    // Chapters carry no index of their own; their position ties them to a scene, so the counts
    // must match. Without scenes no plan is accepted.
    if (scenes.empty() || chapters->size() != scenes.size())
        throw WorldPlanError("Expected " + std::to_string(scenes.size()) + " world chapters");
    WorldPlan result;
    result.title = checked_text(plan, "title", WORLD_TITLE_MAX);
    result.story = checked_text(plan, "story", WORLD_STORY_MAX);
    for (const ojson& candidate : *chapters) {
        if (!candidate.is_object()) throw WorldPlanError("Invalid world chapter");
        WorldChapter chapter;
        chapter.title = checked_text(candidate, "title", WORLD_CHAPTER_TITLE_MAX);
        chapter.beat = checked_text(candidate, "beat", WORLD_BEAT_MAX);
        chapter.biome = checked_choice(candidate, "biome", WORLD_BIOMES);
        chapter.palette = checked_choice(candidate, "palette", WORLD_PALETTE_NAMES);
        chapter.terrain = checked_choice(candidate, "terrain", WORLD_TERRAINS);
        chapter.atmosphere = checked_choice(candidate, "atmosphere", WORLD_ATMOSPHERES);
        chapter.event = checked_choice(candidate, "event", WORLD_EVENTS);
        result.chapters.push_back(std::move(chapter));
    }
    return result;
}

// Converts to the ordered document type so that both input types pass through the same checks.
WorldPlan validate_world_plan(const nlohmann::json& plan, const std::vector<StoryScene>& scenes) {
    return validate_world_plan(arvolin::OrderedJson(plan), scenes);
}

arvolin::OrderedJson story_scene_to_json(const StoryScene& scene) {
    return ojson{{"index", scene.index},   {"start", scene.start},   {"end", scene.end},
                 {"name", scene.name},     {"energy", scene.energy}, {"pitch", scene.pitch},
                 {"density", scene.density}};
}

arvolin::OrderedJson story_scenes_to_json(const std::vector<StoryScene>& scenes) {
    ojson list = ojson::array();
    for (const StoryScene& scene : scenes) list.push_back(story_scene_to_json(scene));
    return list;
}

// Skipped records leave no gap, and the scenes keep the stored order.
std::vector<StoryScene> story_scenes_from_json(const arvolin::OrderedJson& value) {
    std::vector<StoryScene> scenes;
    if (!value.is_array()) return scenes;
    for (const ojson& record : value) {
        if (!record.is_object()) continue;
        StoryScene scene;
        // A missing index becomes the position among the scenes kept so far, not the position in
        // the stored array.
        scene.index = int_or(record, "index", static_cast<int>(scenes.size()));
        scene.start = number_or(record, "start", 0.0);
        // A missing or earlier end gives a scene of zero length rather than a negative one.
        scene.end = std::max(scene.start, number_or(record, "end", scene.start));
        const auto name = record.find("name");
        if (name != record.end() && name->is_string()) scene.name = name->get<std::string>();
        scene.energy = std::clamp(number_or(record, "energy", 0.0), 0.0, 1.0);
        scene.pitch = number_or(record, "pitch", 0.0);
        scene.density = std::max(0.0, number_or(record, "density", 0.0));
        scenes.push_back(std::move(scene));
    }
    return scenes;
}

// Each note is a bare array of four numbers; world_notes_from_json reads them by position, so this
// order is part of the stored format.
arvolin::OrderedJson world_notes_to_json(const std::vector<WorldNote>& notes) {
    ojson list = ojson::array();
    for (const WorldNote& note : notes)
        list.push_back(ojson::array({note.start, note.end, note.key, note.velocity}));
    return list;
}

std::vector<WorldNote> world_notes_from_json(const arvolin::OrderedJson& value) {
    std::vector<WorldNote> notes;
    if (!value.is_array()) return notes;
    notes.reserve(value.size());
    for (const ojson& item : value) {
        if (!item.is_array() || item.size() != 4) continue;
        bool numbers = true;
        for (const ojson& part : item) numbers = numbers && part.is_number();
        if (!numbers) continue;
        const double start = item[0].get<double>();
        const double end = item[1].get<double>();
        const double key = item[2].get<double>();
        const double velocity = item[3].get<double>();
        // Keys and velocities are tested as doubles before the cast: 127.5 is refused, while 60.7
        // passes and becomes 60. The negated form also refuses NaN.
        if (!std::isfinite(start) || !std::isfinite(end) || !(key >= 0 && key <= 127) ||
            !(velocity >= 0 && velocity <= 127))
            continue;
        notes.push_back(WorldNote{start, std::max(start, end), static_cast<int>(key),
                                  static_cast<int>(velocity)});
    }
    // Stored notes may be in any order, while the brief's search needs them sorted.
    std::sort(notes.begin(), notes.end());
    return notes;
}

arvolin::OrderedJson world_brief_to_json(const WorldBrief& brief) {
    ojson list = ojson::array();
    for (const WorldBriefSection& s : brief) {
        list.push_back(ojson{{"section", s.section},
                             {"start_s", s.start_s},
                             {"end_s", s.end_s},
                             {"energy", s.energy},
                             {"density", s.density},
                             {"note_count", s.note_count},
                             {"average_velocity", s.average_velocity},
                             {"average_pitch", s.average_pitch},
                             {"pitch_range", s.pitch_range},
                             {"pitch_motion", s.pitch_motion},
                             {"prominent_pitch_classes", s.prominent_pitch_classes},
                             {"bass_notes", s.bass_notes},
                             {"high_notes", s.high_notes},
                             {"sustained_notes", s.sustained_notes}});
    }
    return list;
}

WorldBrief world_brief_from_json(const arvolin::OrderedJson& value) {
    WorldBrief brief;
    if (!value.is_array()) return brief;
    // Drops fractional entries instead of truncating them as int_or does. A missing list comes
    // back empty, so pitch_range may hold fewer than two values after loading.
    const auto int_list = [](const ojson& record, const char* key) {
        std::vector<int> values;
        const auto it = record.find(key);
        if (it == record.end() || !it->is_array()) return values;
        for (const ojson& v : *it)
            if (v.is_number_integer()) values.push_back(v.get<int>());
        return values;
    };
    for (const ojson& record : value) {
        if (!record.is_object()) continue;
        WorldBriefSection s;
        // Sections count from 1, matching scene.index + 1 in the builder.
        s.section = int_or(record, "section", static_cast<int>(brief.size()) + 1);
        s.start_s = number_or(record, "start_s", 0.0);
        s.end_s = number_or(record, "end_s", 0.0);
        s.energy = number_or(record, "energy", 0.0);
        s.density = number_or(record, "density", 0.0);
        s.note_count = int_or(record, "note_count", 0);
        s.average_velocity = int_or(record, "average_velocity", 0);
        s.average_pitch = number_or(record, "average_pitch", 0.0);
        s.pitch_range = int_list(record, "pitch_range");
        const auto motion = record.find("pitch_motion");
        s.pitch_motion =
            motion != record.end() && motion->is_string() ? motion->get<std::string>() : "sparse";
        s.prominent_pitch_classes = int_list(record, "prominent_pitch_classes");
        s.bass_notes = int_or(record, "bass_notes", 0);
        s.high_notes = int_or(record, "high_notes", 0);
        s.sustained_notes = int_or(record, "sustained_notes", 0);
        brief.push_back(std::move(s));
    }
    return brief;
}

// Uses the keys validate_world_plan reads, so a saved plan passes that check again, given the same
// number of scenes.
arvolin::OrderedJson world_chapter_to_json(const WorldChapter& c) {
    return ojson{{"title", c.title},     {"beat", c.beat},
                 {"biome", c.biome},     {"palette", c.palette},
                 {"terrain", c.terrain}, {"atmosphere", c.atmosphere},
                 {"event", c.event}};
}

arvolin::OrderedJson world_plan_to_json(const WorldPlan& plan) {
    ojson chapters = ojson::array();
    for (const WorldChapter& c : plan.chapters) chapters.push_back(world_chapter_to_json(c));
    return ojson{{"title", plan.title}, {"story", plan.story}, {"chapters", chapters}};
}

}  // namespace arvolin
