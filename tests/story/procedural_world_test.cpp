// The procedural world: height map, sampling and frames drawn on real pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "story/procedural_world.h"

namespace arvolin {
namespace {

// The pixels of the area go into the digest row by row, left to right, four bytes each, so equal
// texts stand for equal pixels in equal order. The size of the area is not hashed: a 2 by 3 and a
// 3 by 2 area with the same pixel sequence give the same text, so compare areas of one size.
std::string pixel_sha256(const Picture& picture, const Rect& area) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (int y = area.y; y < area.bottom(); ++y) {
        for (int x = area.x; x < area.right(); ++x) {
            const Rgba p = picture.pixel(x, y);
            // Copying the channels into a fixed r, g, b, a order keeps the digest independent of
            // how Rgba lays out its members in memory.
            const unsigned char bytes[4] = {static_cast<unsigned char>(p.r),
                                            static_cast<unsigned char>(p.g),
                                            static_cast<unsigned char>(p.b),
                                            static_cast<unsigned char>(p.a)};
            EVP_DigestUpdate(ctx, bytes, 4);
        }
    }
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // Each byte becomes two digits, high half first: 0xAF gives "a" then "f", and a digest of 32
    // bytes gives 64 characters.
    for (unsigned int i = 0; i < size; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return text;
}

std::string pixel_sha256(const Picture& picture) { return pixel_sha256(picture, picture.rect()); }

// A song with bass, featured high notes and chords over 40 s.
std::vector<WorldNote> busy_song() {
    std::vector<WorldNote> notes;
    // The 320 starts, 0.125 s apart, run from 0 to 39.875 s. Lengths go from 0.4 to 2.2 s, so
    // neighbours overlap; keys stay within 36 to 95 and velocities within 60 to 126. For i = 1 the
    // note lasts from 0.125 to 0.825 s with key 43 and velocity 73.
    for (int i = 0; i < 320; ++i) {
        const double start = i * 0.125;
        notes.push_back({start, start + 0.4 + (i % 7) * 0.3, 36 + (i * 7) % 60, 60 + (i * 13) % 67});
        if (i % 8 == 0) notes.push_back({start, start + 2.0, 84, 100});  // featured
        if (i % 16 == 4) notes.push_back({start, start + 1.0, 40, 110});  // ripple
        if (i % 12 == 2) notes.push_back({start, start + 0.5, 72, 90});   // featured C
    }
    // The extra notes share their start with the loop's own note, so pushing in time order leaves
    // ties unsettled. Sorting settles them before World derives its starts from this list.
    std::sort(notes.begin(), notes.end());
    return notes;
}

// Title and beat are fixed fillers. The five style arguments have one type, so a swapped pair
// still compiles; keep them in the order biome, palette, terrain, atmosphere, event.
WorldChapter chapter(const char* biome, const char* palette, const char* terrain,
                     const char* atmosphere, const char* event) {
    return {"t", "b", biome, palette, terrain, atmosphere, event};
}

struct World {
    std::vector<WorldNote> notes = busy_song();
    // Members are initialised in declaration order, so this must stay below notes; above it, it
    // would read a vector that is not constructed yet.
    std::vector<double> starts = world_note_starts(notes);
    std::vector<StoryScene> scenes;
    WorldTerrain terrain;
    World() {
        NoteList players;
        for (const WorldNote& n : notes) {
            PlayerNote p;
            p.note = n.key;
            p.start = n.start;
            p.end = n.end;
            p.velocity = n.velocity;
            players.push_back(p);
        }
        scenes = build_story_scenes(players, 40.0);
        // The map takes its length from the last chapter and not from the last note, which still
        // sounds until 41.475 s.
        terrain = build_world_terrain(notes, scenes.back().end);
    }
    // Chapters follow each other without gaps, so the first one that ends after t is the right
    // one: a time on a boundary belongs to the later chapter, and a negative time to the first.
    // The pointer leads into scenes and is good only while this World lives.
    const StoryScene* scene_at(double t) const {
        for (const StoryScene& s : scenes)
            if (t < s.end) return &s;
        // Times at or past the end of the song keep the last chapter, so callers get no null
        // pointer here.
        return &scenes.back();
    }
};

TEST(WorldTerrain, SampleCountsFollowTheSongLength) {
    struct Case {
        double length;
        double step;
        std::size_t samples;
    };
    // The expected count is length / step + 2: 600 / 0.5 + 2 = 1202. At 7200 s the step has
    // widened to 0.6, which gives 12000 + 2 samples. A negative length counts as zero. The 0 in
    // the last row marks the case that has just an upper bound.
    for (const Case& c : std::vector<Case>{{0.0, 0.5, 2}, {-5.0, 0.5, 2}, {600.0, 0.5, 1202},
                                           {7200.0, 0.6, 12002}, {1.0e300, 0, 0}}) {
        const WorldTerrain t = build_world_terrain({}, c.length);
        if (c.samples == 0) {  // absurd lengths stay bounded
            EXPECT_LE(t.heights.size(), 12003u);
            continue;
        }
        EXPECT_DOUBLE_EQ(t.step, c.step) << c.length;
        EXPECT_EQ(t.heights.size(), c.samples) << c.length;
        for (double h : t.heights) EXPECT_EQ(h, 0.0);
    }
}

TEST(WorldTerrain, OnlyLowNotesShapeTheirFirstThreeSeconds) {
    const WorldTerrain high = build_world_terrain(std::vector<WorldNote>{{10, 20, 60, 127}}, 40);
    for (double h : high.heights) EXPECT_EQ(h, 0.0);

    // A 10-second note at 10 s shapes samples 20 to 26 (10 to 13 s) only.
    const WorldTerrain deep = build_world_terrain(std::vector<WorldNote>{{10, 20, 22, 127}}, 40);
    // With a step of 0.5 s, sample 23 lies at 11.5 s, in the middle of the shaped samples 20 to
    // 26. Smoothing spreads the edge by three samples: 29 still gets a sixteenth, while 30 and 16,
    // four away from the nearest shaped sample, get nothing.
    EXPECT_DOUBLE_EQ(deep.heights[23], 1.0);  // full velocity share
    EXPECT_DOUBLE_EQ(deep.heights[29], 1.0 / 16);
    EXPECT_EQ(deep.heights[30], 0.0);
    EXPECT_EQ(deep.heights[16], 0.0);
    const WorldTerrain mid = build_world_terrain(std::vector<WorldNote>{{10, 20, 43, 127}}, 40);
    // At the same velocity, key 43 lifts the ground half as far as key 22.
    EXPECT_DOUBLE_EQ(mid.heights[23], 0.5);
    // Overlapping notes average, they do not add up.
    const WorldTerrain two = build_world_terrain(
        std::vector<WorldNote>{{10, 20, 22, 127}, {10, 20, 43, 127}}, 40);
    // (1.0 + 0.5) / 2 = 0.75, where a sum would give 1.5.
    EXPECT_DOUBLE_EQ(two.heights[23], 0.75);
}

TEST(WorldTerrain, HeightStaysInRangeEverywhere) {
    const World world;
    const WorldTerrain full{0.5, std::vector<double>(100, 1.0)};
    // The sweep leaves both maps at both ends: the full one covers 50 s, the song about 40 s. A
    // step of 0.37 does not line up with the samples 0.5 s apart, so times between samples are
    // tried too.
    for (double t = -100; t <= 200; t += 0.37) {
        for (const WorldTerrain* terrain : {&world.terrain, &full}) {
            const double h = world_terrain_height(*terrain, t, 4294967295u);
            EXPECT_GE(h, 0.05);
            EXPECT_LE(h, 1.0);
        }
    }
    // Past the map the last sample holds; only the waves move.
    const WorldTerrain empty;
    EXPECT_NEAR(world_terrain_height(empty, 0.0, 0), 0.5 * 0.42, 1e-12);
    // The first eight hex digits become the seed; the rest of the fingerprint has no effect.
    EXPECT_EQ(world_seed_from_fingerprint("00ff00ffdeadbeef"), 0x00ff00ffu);
    EXPECT_EQ(world_seed_from_fingerprint(""), 0u);
}

// A frame may depend on its arguments alone. One picture is drawn over and over for three seconds,
// the other gets a single frame, and equal digests show that nothing carries over from earlier
// frames.
TEST(ProceduralWorld, SeekingDrawsWhatPlayingDrew) {
    const World world;
    const WorldChapter first = chapter("city", "violet", "plateau", "rain", "lightning");
    const WorldChapter second = chapter("forest", "ember", "peaks", "embers", "fireworks");
    struct Case {
        const char* name;
        const WorldChapter* style;
        const WorldChapter* previous;
        bool camera;
        int response;
    };
    for (const Case& c : std::vector<Case>{{"unstyled", nullptr, nullptr, true, 1},
                                           {"styled, cross-fading", &second, &first, true, 2},
                                           {"styled, still camera", &first, nullptr, false, 0}}) {
        SCOPED_TRACE(c.name);
        // Half a second into the second chapter lies within the cross-fade, so the styled case
        // compares a blended frame. Playback starts 2.5 s before the chapter boundary and crosses
        // it.
        const double target = world.scenes[1].start + 0.5;
        Picture played(480, 320);
        for (double t = target - 3.0; t < target; t += 1.0 / 30)
            draw_procedural_world(played, played.rect(), t, world.scene_at(t), world.notes,
                                  world.starts, world.terrain, 1234, c.response, c.camera, c.style,
                                  c.previous);
        // The loop adds 1/30 again and again and stops short of the target, so its times carry
        // rounding errors. The last frame is drawn at the exact target, the same value that the
        // seeked picture uses.
        draw_procedural_world(played, played.rect(), target, world.scene_at(target), world.notes,
                              world.starts, world.terrain, 1234, c.response, c.camera, c.style,
                              c.previous);
        Picture seeked(480, 320);
        draw_procedural_world(seeked, seeked.rect(), target, world.scene_at(target), world.notes,
                              world.starts, world.terrain, 1234, c.response, c.camera, c.style,
                              c.previous);
        EXPECT_EQ(pixel_sha256(played), pixel_sha256(seeked));
        // The frame is not trivially constant: another time draws something else.
        Picture later(480, 320);
        draw_procedural_world(later, later.rect(), target + 0.7, world.scene_at(target + 0.7),
                              world.notes, world.starts, world.terrain, 1234, c.response, c.camera,
                              c.style, c.previous);
        EXPECT_NE(pixel_sha256(later), pixel_sha256(seeked));
    }
}

TEST(ProceduralWorld, ARectangleInsideALargerPictureDrawsTheSameFrame) {
    const World world;
    const WorldChapter style = chapter("coast", "jade", "dunes", "stars", "comets");
    const double t = 12.3;
    Picture alone(400, 300);
    draw_procedural_world(alone, alone.rect(), t, world.scene_at(t), world.notes, world.starts,
                          world.terrain, 77, 1, true, &style);
    Picture big(520, 400);
    // The red ground makes any pixel drawn outside the rectangle visible to the checks at the end.
    big.fill(Rgba(200, 0, 0));
    const Rect rect{70, 45, 400, 300};
    // The clip is in force while the world is drawn, so the red checks cover drawing and clipping
    // together.
    big.set_clip(rect);
    draw_procedural_world(big, rect, t, world.scene_at(t), world.notes, world.starts,
                          world.terrain, 77, 1, true, &style);
    big.set_clip(std::nullopt);
    // Antialiased edges may round one step apart at another offset; a misplaced shape would not.
    int worst = 0;
    for (int y = 0; y < rect.h; ++y) {
        for (int x = 0; x < rect.w; ++x) {
            const Rgba a = alone.pixel(x, y);
            const Rgba b = big.pixel(rect.x + x, rect.y + y);
            // The largest difference over the four channels of every pixel is kept, so a single
            // misplaced pixel is enough to fail.
            worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b),
                              std::abs(a.a - b.a)});
        }
    }
    EXPECT_LE(worst, 2);
    // These two pixels touch the rectangle diagonally from outside: (69, 44) before its top left
    // corner, and (470, 345) = (70 + 400, 45 + 300) just past its bottom right one.
    EXPECT_EQ(big.pixel(69, 44), Rgba(200, 0, 0));
    EXPECT_EQ(big.pixel(470, 345), Rgba(200, 0, 0));
}

TEST(ProceduralWorld, OnlyTheEarliest180NotesOfTheWindowAreDrawn) {
    const WorldTerrain terrain;
    // Quiet notes (never featured) starting ahead of the playhead, inside the 3.8 s window.
    std::vector<WorldNote> notes;
    // Starts rise by 0.01 s, so the list is already in order and its first 180 entries are the
    // earliest. The last note starts at 11.8 s with key 60, 2.8 s ahead of the frame at 9.0 s.
    for (int i = 0; i < 181; ++i) notes.push_back({10.0 + i * 0.01, 10.5 + i * 0.01, 40 + i % 40, 30});
    const std::vector<WorldNote> first(notes.begin(), notes.begin() + 180);
    const std::vector<WorldNote> last_only(notes.end() - 1, notes.end());
    // The starts are rebuilt for each list, since they must match the notes index by index.
    // Everything else stays the same, so a different digest can come only from the notes.
    const auto frame = [&](const std::vector<WorldNote>& list) {
        Picture p(480, 320);
        draw_procedural_world(p, p.rect(), 9.0, nullptr, list, world_note_starts(list), terrain, 5,
                              1, true);
        return pixel_sha256(p);
    };
    EXPECT_EQ(frame(notes), frame(first));
    // Without this check the first one would also pass if the last note were invisible for some
    // other reason.
    EXPECT_NE(frame(last_only), frame({}));  // that note alone would show
}

TEST(ProceduralWorld, ChapterPalettesCrossFadeOverTheirFirstSeconds) {
    const WorldTerrain terrain;
    const WorldChapter violet = chapter("desert", "violet", "rolling", "mist", "aurora");
    const WorldChapter ember = chapter("cavern", "ember", "rolling", "mist", "aurora");
    const StoryScene scene{1, 10.0, 20.0, "Departure", 0.5, 60.0, 1.0};
    const auto top_row = [&](double t, const WorldChapter* previous) {
        Picture p(300, 200);
        draw_procedural_world(p, p.rect(), t, &scene, {}, {}, terrain, 0, 1, true, &ember, previous);
        // The sky's first row, away from weather dots: the most common colour of the row.
        std::map<std::tuple<int, int, int>, int> counts;
        for (int x = 0; x < 300; ++x) {
            const Rgba c = p.pixel(x, 0);
            ++counts[{c.r, c.g, c.b}];
        }
        // On equal counts the first entry in map order wins, that is the smallest colour, so the
        // result does not depend on the order of the pixels.
        return std::max_element(counts.begin(), counts.end(),
                                [](auto& a, auto& b) { return a.second < b.second; })
            ->first;
    };
    // Each channel is the mean of both palettes with the fraction cut off: (13 + 32) / 2 = 22.5
    // gives 22, (10 + 9) / 2 = 9.5 gives 9, (40 + 24) / 2 = 32.
    EXPECT_EQ(top_row(10.625, &violet), std::make_tuple(22, 9, 32));  // halfway from (13, 10, 40)
    EXPECT_EQ(top_row(10.0, &violet), std::make_tuple(13, 10, 40));
    EXPECT_EQ(top_row(11.5, &violet), std::make_tuple(32, 9, 24));
    EXPECT_EQ(top_row(10.625, nullptr), std::make_tuple(32, 9, 24));  // no previous chapter
    // Unstyled: the chapter's own table entry.
    Picture p(300, 200);
    // Scene index 1 selects PALETTES[1]. At 10.6 s a styled chapter with a predecessor would still
    // be blending, but here the plain table colour is expected.
    draw_procedural_world(p, p.rect(), 10.6, &scene, {}, {}, terrain, 0, 1, true);
    EXPECT_EQ(p.pixel(5, 0), Rgba(PALETTES[1].top));
}

TEST(ProceduralWorld, OddInputsDrawWithoutFailing) {
    const World world;
    const WorldChapter style = chapter("forest", "rose", "peaks", "rain", "comets");
    // Far outside the song, scene_at still supplies the first or last chapter. Response 7 here and
    // -1 below lie outside the 0 to 2 used by the other tests.
    for (double t : {-1.0e6, -3.0, 0.0, 1.0e7}) {
        Picture p(64, 48);
        draw_procedural_world(p, p.rect(), t, world.scene_at(t), world.notes, world.starts,
                              world.terrain, 99, 7, true, &style, &style);
        // Full alpha shows that the frame was really painted, as a new picture starts out
        // transparent.
        EXPECT_EQ(p.pixel(0, 0).a, 255);
    }
    Picture tiny(1, 1);
    draw_procedural_world(tiny, tiny.rect(), 5.0, nullptr, world.notes, world.starts,
                          world.terrain, 0, -1, false);
    Picture none(10, 10);
    draw_procedural_world(none, Rect{0, 0, 0, 10}, 5.0, nullptr, {}, {}, world.terrain, 0, 1, true);
    EXPECT_EQ(none.pixel(0, 0).a, 0);  // an empty rectangle draws nothing
}

}  // namespace
}  // namespace arvolin
