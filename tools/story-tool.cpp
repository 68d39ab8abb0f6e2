// Test-only: the story material of a MIDI file, and one frame of its procedural world.
//   story-tool brief MIDI                                  scenes and brief as JSON
//   story-tool render MIDI SECONDS OUT.png [--size 1120x760]
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include "engine/json_document.h"

#include "engine/midi_reader.h"
#include "engine/track_guidance.h"
#include "render/canvas.h"
#include "story/procedural_world.h"
#include "story/story_analysis.h"
#include "story/story_store.h"

using namespace arvolin;

namespace {

// Returns the exit code for a wrong command line, 2, so callers can tell it from 1, which main
// returns when the work itself fails.
int usage() {
    std::cerr << "usage: story-tool brief MIDI\n"
                 "       story-tool render MIDI SECONDS OUT.png [--size WIDTHxHEIGHT]\n";
    return 2;
}

// The extra %c catches trailing text: "1120x760" converts two fields and passes, while
// "1120x760px" converts three and is refused. width and height are written only on success, so the
// caller's defaults survive a refusal.
bool parse_size(const std::string& text, int& width, int& height) {
    int w = 0;
    int h = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &tail) != 2) return false;
    if (w < 1 || h < 1 || w > 8192 || h > 8192) return false;
    width = w;
    height = h;
    return true;
}

// Takes the first scene that ends after the given time, which relies on scenes being in time
// order. An end belongs to the next scene: with ends at 10 and 25, 10.0 gives the second. Times
// past the last end keep the last scene; an empty list gives null.
const StoryScene* scene_at(const std::vector<StoryScene>& scenes, double seconds) {
    for (const StoryScene& scene : scenes)
        if (seconds < scene.end) return &scene;
    return scenes.empty() ? nullptr : &scenes.back();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    try {
        // Argument counts are matched exactly; a known command with the wrong number falls through
        // to the usage text at the end.
        if (command == "brief" && argc == 3) {
            const ParsedMidi song = parse_midi(argv[2]);
            const auto scenes = build_story_scenes(song.notes, song.length);
            const auto notes = build_world_notes(song.notes);
            const auto brief = build_world_story_brief(notes, scenes);
            const arvolin::OrderedJson out{{"scenes", story_scenes_to_json(scenes)},
                                             {"brief", world_brief_to_json(brief)}};
            std::cout << out.dump(2) << "\n";
            return 0;
        }
        if (command == "render" && (argc == 5 || argc == 7)) {
            int width = 1120;
            int height = 760;
            if (argc == 7 && (std::string(argv[5]) != "--size" || !parse_size(argv[6], width, height))) {
                std::cerr << "story-tool: --size takes WIDTHxHEIGHT (1 to 8192 each)\n";
                return 2;
            }
            char* end = nullptr;
            const double seconds = std::strtod(argv[3], &end);
            // strtod stops quietly at the first bad character, so "12s" is caught by the leftover
            // text and "abc" by no progress at all. It also accepts "nan" and "inf", hence the
            // finite check.
            if (end == argv[3] || *end != '\0' || !std::isfinite(seconds)) {
                std::cerr << "story-tool: SECONDS must be a number\n";
                return 2;
            }
            const ParsedMidi song = parse_midi(argv[2]);
            const auto scenes = build_story_scenes(song.notes, song.length);
            const auto notes = build_world_notes(song.notes);
            const auto starts = world_note_starts(notes);
            const WorldTerrain terrain = build_world_terrain(notes, scenes.back().end);
            // The seed is derived from the MIDI file, not from the clock, so rendering the same
            // file again starts from the same seed.
            const std::uint64_t seed = world_seed_from_fingerprint(midi_fingerprint(argv[2]));
            Picture frame(width, height);
            // Drawing is clipped to the whole picture, and the clip is lifted again before saving.
            frame.set_clip(frame.rect());
            draw_procedural_world(frame, frame.rect(), seconds, scene_at(scenes, seconds), notes,
                                  starts, terrain, seed, 1, true);
            frame.set_clip(std::nullopt);
            frame.save_png(argv[4]);
            return 0;
        }
    } catch (const std::exception& error) {
        std::cerr << "story-tool: " << error.what() << "\n";
        return 1;
    }
    return usage();
}
