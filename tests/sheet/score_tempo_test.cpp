// The score tempo map: ticks to seconds and back.
#include "sheet/score_tempo.h"

#include <gtest/gtest.h>

namespace arvolin {
namespace {

// Events go in exactly as listed, neither sorted nor merged, so a case can pass late, repeated or
// negative ticks to the code under test.
ArvolinScore with_tempi(std::vector<std::pair<std::int64_t, double>> events, std::int64_t tpb = 480) {
    ArvolinScore s;
    s.ticks_per_beat = tpb;
    for (auto [tick, bpm] : events) {
        ScoreTempoEvent e;
        e.tick = tick;
        e.bpm = bpm;
        s.tempo_events.push_back(e);
    }
    return s;
}

TEST(ScoreTempo, ConversionTable) {
    struct Case {
        const char* what;
        ArvolinScore score;
        double tick;
        double seconds;
    };
    // At 120 BPM a beat of 480 ticks lasts half a second, so tick 1920 falls at 2.0 s. From there
    // 60 BPM gives one second a beat, and tick 2400 falls at 3.0 s.
    const Case cases[] = {
        {"no events: 120 BPM", with_tempi({}), 960, 1.0},
        {"no events: 120 BPM", with_tempi({}), 1440, 1.5},
        {"120 then 60", with_tempi({{0, 120.0}, {1920, 60.0}}), 1920, 2.0},
        {"120 then 60", with_tempi({{0, 120.0}, {1920, 60.0}}), 2400, 3.0},
        {"first event late", with_tempi({{480, 90.0}}), 480, 0.5},
        {"first event late", with_tempi({{480, 90.0}}), 960, 0.5 + 60.0 / 90.0},
        {"later of one tick wins", with_tempi({{0, 60.0}, {0, 120.0}}), 960, 1.0},
        {"bpm 0 counts as 1", with_tempi({{0, 0.0}}), 480, 60.0},
        {"negative bpm counts as 1", with_tempi({{0, -5.0}}), 48, 6.0},
        {"tpb 10 counts as 24", with_tempi({}, 10), 48, 1.0},
        {"negative ticks fold onto 0", with_tempi({{-100, 60.0}}), 480, 1.0},
        {"tick 0 event beats negative ones", with_tempi({{-100, 60.0}, {0, 120.0}}), 480, 0.5},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(score_tick_to_seconds(c.score, c.tick), c.seconds, 1e-9) << c.what;
        // The same pair is checked backwards, so both directions must use one and the same tempo
        // map.
        EXPECT_NEAR(score_seconds_to_tick(c.score, c.seconds), c.tick, 1e-6) << c.what;
    }
}

TEST(ScoreTempo, SegmentsAndNegativeInputs) {
    // Out of order on purpose, with two events at 1920, of which the later one, 30 BPM, counts.
    // Its four beats of 2 s each put the next segment at 2 + 8 = 10 s.
    const ArvolinScore s = with_tempi({{1920, 60.0}, {0, 120.0}, {1920, 30.0}, {3840, 240.0}});
    const std::vector<ScoreTempoSegment> segs = score_tempo_segments(s);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0], (ScoreTempoSegment{0, 0.0, 120.0}));
    EXPECT_EQ(segs[1], (ScoreTempoSegment{1920, 2.0, 30.0}));
    EXPECT_EQ(segs[2], (ScoreTempoSegment{3840, 10.0, 240.0}));
    EXPECT_EQ(score_tick_to_seconds(s, -50, segs), 0.0);
    EXPECT_EQ(score_seconds_to_tick(s, -2.0, segs), 0.0);
    for (double tick : {0.0, 1.0, 1919.5, 1920.0, 3000.0, 3840.0, 1e7}) {
        // The tolerance grows with the tick, because the rounding error of a double does too.
        EXPECT_NEAR(score_seconds_to_tick(s, score_tick_to_seconds(s, tick, segs), segs), tick, 1e-6 * (1 + tick));
    }
}

}  // namespace
}  // namespace arvolin
