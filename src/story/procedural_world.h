// The procedural world: a landscape drawn from the song's notes, a pure function of the playhead
// time (so seeking and playing draw the same frame).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/color.h"
#include "render/canvas.h"
#include "story/story_analysis.h"

namespace arvolin {

// The song's height map: sample k stands for song time k * step; at least two samples in 0..1.
struct WorldTerrain {
    double step = 0.5;
    std::vector<double> heights{0.0, 0.0};
    bool operator==(const WorldTerrain&) const = default;
};

struct WorldColors {
    Rgb top;
    Rgb bottom;
    Rgb accent;
    bool operator==(const WorldColors&) const = default;
};

// Unstyled worlds, chosen by chapter index modulo 5.
inline constexpr std::array<WorldColors, 5> PALETTES{{
    {{5, 15, 38}, {25, 95, 151}, {21, 217, 255}},
    {{10, 15, 42}, {50, 62, 143}, {132, 89, 255}},
    {{15, 13, 42}, {100, 52, 127}, {235, 73, 215}},
    {{8, 17, 40}, {26, 109, 132}, {35, 137, 255}},
    {{22, 12, 37}, {135, 50, 115}, {255, 154, 196}},
}};

// The palette choices of a WorldChapter, in the order of WORLD_PALETTE_NAMES.
inline constexpr std::array<WorldColors, 5> WORLD_PALETTES{{
    {{5, 15, 38}, {25, 95, 151}, {21, 217, 255}},
    {{13, 10, 40}, {66, 39, 117}, {172, 112, 255}},
    {{32, 9, 24}, {128, 47, 49}, {255, 151, 73}},
    {{4, 24, 35}, {28, 107, 93}, {79, 242, 179}},
    {{27, 10, 39}, {126, 50, 113}, {255, 135, 199}},
}};

// The colours of a palette name; none for a name outside WORLD_PALETTE_NAMES.
std::optional<WorldColors> world_palette(std::string_view name);

// "Calm", "Balanced", "Vivid": strength 0.55, 1.0, 1.55 (other indexes are clamped).
double world_response_strength(int response);
// "rolling" 1.0, "peaks" 1.5, "dunes" 0.65, "plateau" 0.9; anything else counts as "rolling".
double world_terrain_scale(std::string_view terrain);

// The first eight hexadecimal digits of a MIDI fingerprint as a number, 0 without them.
std::uint64_t world_seed_from_fingerprint(std::string_view fingerprint);

WorldTerrain build_world_terrain(std::span<const WorldNote> note_events, double duration);
// Height in 0.05..1.0 at any song time (negative included).
double world_terrain_height(const WorldTerrain& terrain, double seconds, std::uint64_t seed);

// The start times of the notes, in the same order (the renderer bisects them).
std::vector<double> world_note_starts(std::span<const WorldNote> note_events);

// At most this many pillars and featured events per frame.
inline constexpr std::size_t WORLD_MAX_PILLARS = 180;
inline constexpr std::size_t WORLD_MAX_EVENTS = 10;

// Draws the world for the playhead `seconds` into `screen` inside `rect` (the caller clips;
// shapes may reach past it). `scene`, `style` and `previous_style` may be null.
void draw_procedural_world(Picture& screen, const Rect& rect, double seconds,
                           const StoryScene* scene, std::span<const WorldNote> note_events,
                           std::span<const double> note_starts, const WorldTerrain& terrain,
                           std::uint64_t seed, int response, bool camera_motion,
                           const WorldChapter* style = nullptr,
                           const WorldChapter* previous_style = nullptr);

}  // namespace arvolin
