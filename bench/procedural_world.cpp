// One procedural-world frame at the story window's size (1120 x 760) from a dense real song
// (openmsx "tttheme2.mid", about 39 notes a second): 900 frames at 30 fps song time from 20 s on,
// unstyled and in three styled looks. Reports the mean and the 99th percentile frame time.
// ARVOLIN_BENCH_FRAMES shortens the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/midi_reader.h"
#include "engine/track_guidance.h"
#include "render/canvas.h"
#include "story/procedural_world.h"
#include "story/story_analysis.h"
#include "story/story_store.h"

namespace arvolin {
namespace {

constexpr int WIDTH = 1120;
constexpr int HEIGHT = 760;
constexpr double START_TIME = 20.0;

// What the frames need from the MIDI file, worked out before any timing starts. The starts are
// derived from the notes, so the two must be rebuilt together.
struct Song {
    std::vector<StoryScene> scenes;
    std::vector<WorldNote> notes;
    std::vector<double> starts;
    WorldTerrain terrain;
    std::uint64_t seed = 0;
};

// Built on the first call and then shared read-only by all looks, so they draw the same song and
// parsing stays out of the measured loop. The file must yield at least one scene, since the
// terrain's length comes from the end of the last one.
const Song& song() {
    static const Song s = [] {
        const std::string path = std::string(ARVOLIN_OPENMSX_DIR) + "/tttheme2.mid";
        const ParsedMidi parsed = parse_midi(path);
        Song out;
        out.scenes = build_story_scenes(parsed.notes, parsed.length);
        out.notes = build_world_notes(parsed.notes);
        out.starts = world_note_starts(out.notes);
        out.terrain = build_world_terrain(out.notes, out.scenes.back().end);
        out.seed = world_seed_from_fingerprint(midi_fingerprint(path));
        return out;
    }();
    return s;
}

struct Look {
    std::string name;
    std::vector<WorldChapter> chapters;  // one per scene; empty: unstyled
    int response = 1;
};

// Returns the first scene that ends after t, which relies on the scenes being in time order. A
// time equal to a scene's end belongs to the next scene, and a time past the last end stays in the
// last scene. The list must not be empty.
const StoryScene* scene_at(const std::vector<StoryScene>& scenes, double t) {
    for (const StoryScene& s : scenes)
        if (t < s.end) return &s;
    return &scenes.back();
}

void BM_ProceduralWorld(benchmark::State& state, Look look) {
    const Song& s = song();
    Picture frame(WIDTH, HEIGHT);
    frame.set_clip(frame.rect());
    std::vector<double> frame_ms;
    // Room for all samples is taken up front, so the vector does not regrow between frames.
    frame_ms.reserve(static_cast<std::size_t>(state.max_iterations));
    int index = 0;
    for (auto _ : state) {
        // Song time follows the frame index and not the wall clock, so a slow look draws the same
        // moments as a fast one: index 0 is 20.0 s, 30 is 21.0 s and 899 is about 49.97 s.
        const double t = START_TIME + index / 30.0;
        const StoryScene* scene = scene_at(s.scenes, t);
        const WorldChapter* style = nullptr;
        const WorldChapter* previous = nullptr;
        // Chapters are looked up by scene index, so a styled look needs one for each scene that
        // the frames reach. The first scene has no previous chapter, and an unstyled look passes
        // null for both.
        if (!look.chapters.empty()) {
            style = &look.chapters[static_cast<std::size_t>(scene->index)];
            if (scene->index > 0) previous = &look.chapters[static_cast<std::size_t>(scene->index - 1)];
        }
        // The drawing call is clocked by itself because a percentile needs the time of each frame,
        // which the library's averaged result does not give.
        const auto begin = std::chrono::steady_clock::now();
        draw_procedural_world(frame, frame.rect(), t, scene, s.notes, s.starts, s.terrain, s.seed,
                              look.response, true, style, previous);
        const auto end = std::chrono::steady_clock::now();
        frame_ms.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        ++index;
    }
    std::vector<double> sorted = frame_ms;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double ms : frame_ms) sum += ms;
    const auto n = static_cast<double>(frame_ms.size());
    // Nearest-rank percentile as a zero-based index: for 900 frames ceil(891) - 1 = 890, which
    // leaves nine slower frames above it. A single frame gives index 0.
    const std::size_t p99 =
        std::min(sorted.size() - 1, static_cast<std::size_t>(std::ceil(0.99 * n)) - 1);
    state.counters["mean_ms"] = sum / n;
    state.counters["p99_ms"] = sorted[p99];
    state.counters["max_ms"] = sorted.back();
}

WorldChapter look_chapter(const char* biome, const char* palette, const char* terrain,
                          const char* atmosphere, const char* event) {
    return {"Chapter", "Beat", biome, palette, terrain, atmosphere, event};
}

}  // namespace
}  // namespace arvolin

int main(int argc, char** argv) {
    using namespace arvolin;
    int frames = 900;
    // Text that is not a number reads as 0 and is raised to 1; 250000 is cut to 100000. Without
    // the variable the count stays 900.
    if (const char* text = std::getenv("ARVOLIN_BENCH_FRAMES")) frames = std::clamp(std::atoi(text), 1, 100000);
    std::vector<Look> looks;
    looks.push_back({"unstyled", {}, 1});
    // Five equal chapters keep one style through the song, so the previous chapter always equals
    // the current one.
    looks.push_back({"city_rain_fireworks_vivid",
                     std::vector<WorldChapter>(5, look_chapter("city", "ember", "peaks", "rain", "fireworks")),
                     2});
    // Neighbouring chapters differ here, so from the second scene on the drawing gets two
    // different styles.
    looks.push_back({"mixed_chapters",
                     {look_chapter("forest", "jade", "rolling", "stars", "comets"),
                      look_chapter("desert", "rose", "dunes", "embers", "lightning"),
                      look_chapter("cavern", "violet", "plateau", "mist", "aurora"),
                      look_chapter("coast", "azure", "peaks", "rain", "fireworks"),
                      look_chapter("city", "ember", "rolling", "embers", "comets")},
                     1});
    looks.push_back({"forest_embers_aurora_vivid",
                     std::vector<WorldChapter>(5, look_chapter("forest", "violet", "peaks", "embers", "aurora")),
                     2});
    for (const Look& look : looks) {
        // The looks are run-time data, so they are registered by call, before the run below. The
        // fixed iteration count makes one iteration one frame.
        benchmark::RegisterBenchmark(("BM_ProceduralWorld/" + look.name).c_str(),
                                     BM_ProceduralWorld, look)
            ->Iterations(frames)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
