// test-labels: threads
#include "engine/note_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "engine/constants.h"
#include "engine/support/player_notes.h"

namespace arvolin {
namespace {

using test::make_note;

// Checks the note index against hand-worked times and against a plain linear scan that applies the
// same bucket and time rules to each note. Tests wrap a note list with share, build a TrackRuntime
// over it, query it and reduce the entries to list positions with ids, so both membership and
// order are compared. Random songs and probe times aimed at bucket edges feed the comparison. The
// scan and the index must change together: a rule altered in one alone makes the comparisons fail.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Moves the list into shared, read-only storage. A caller that passes a named list keeps its own
// copy, so entry pointers refer to the shared list and not to the caller's.
SharedNotes share(NoteList notes) { return std::make_shared<const NoteList>(std::move(notes)); }

// Keeps the order of the entries, so comparing the result also checks the order in which a query
// lists its notes.
std::vector<std::size_t> ids(const std::vector<RuntimeEntry>& entries) {
    std::vector<std::size_t> out;
    for (const RuntimeEntry& entry : entries) out.push_back(entry.id);
    return out;
}

using Ids = std::vector<std::size_t>;

// ---- the linear-scan oracle: the exact bucket rules and query conditions, note by note ----

struct Buckets {
    // Bucket numbers stay in double because a time such as 1e300, or an infinity, gives a number
    // that no integer type here could hold.
    double first, last;
};

// The end is pulled back by 1e-9 so that an interval ending exactly on an edge does not enter the
// next bucket. With size 0.5, the interval -2.0 to 2.0 gives buckets -4 to 3, not 4. The max keeps
// a zero-length interval in its starting bucket, where the pull-back alone could put last before
// first.
Buckets oracle_buckets(double a, double b, double size) {
    return {std::floor(a / size), std::floor(std::max(a, b - 0.000000001) / size)};
}

bool in_bucket(Buckets b, double t, double size) {
    const double bucket = std::floor(t / size);
    return b.first <= bucket && bucket <= b.last;
}

// A note is visible from 3 s before its start to 0.2 s after its end, provided that its 0.5 s
// buckets also cover t. The bucket test can reject a time that the two comparisons accept, so it
// is part of the answer and not just a shortcut.
Ids oracle_visible(const NoteList& notes, double t) {
    Ids out;
    if (std::isnan(t)) return out;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const PlayerNote& n = notes[i];
        if (std::isnan(n.start) || std::isnan(n.end)) continue;
        // Only the bucket range uses the clamped end. The comparison below uses the raw one, so a
        // reversed note from 5.0 to 4.0 has buckets up to 5.2 s but stops being visible after 4.2
        // s.
        const double end = std::max(n.end, n.start);
        if (in_bucket(oracle_buckets(n.start - 3.0, end + 0.2, 0.5), t, 0.5) && n.start <= t + 3.0 &&
            n.end >= t - 0.2)
            out.push_back(i);
    }
    return out;
}

Ids oracle_active(const NoteList& notes, double t) {
    Ids out;
    // Written as a negated comparison so that NaN is rejected along with negative times; -0.0
    // still passes.
    if (!(t >= 0.0)) return out;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const PlayerNote& n = notes[i];
        if (std::isnan(n.start) || std::isnan(n.end)) continue;
        const double end = std::max(n.end, n.start);
        // Sounding is half-open: a note sounds at its start but not at its end, so a zero-length
        // note never sounds.
        if (in_bucket(oracle_buckets(n.start, end, 0.25), t, 0.25) && n.start <= t && t < n.end) out.push_back(i);
    }
    return out;
}

// Lists the notes sounding at the window's start, then those that start inside the window, each
// part in list order. Reversed bounds are swapped first. The start is raised to 0 for the sounding
// part only, since nothing sounds earlier; the second part still uses the negative start.
Ids oracle_between(const NoteList& notes, double s, double e) {
    if (std::isnan(s) || std::isnan(e)) return {};
    if (e < s) std::swap(s, e);
    Ids out = oracle_active(notes, std::max(s, 0.0));
    // A note that starts exactly at s can qualify for both parts; this copy of the first part is
    // what keeps it from being listed twice.
    const Ids sounding = out;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // NaN times need no check of their own here, because a comparison with NaN is false. The
        // test of the end against s drops a reversed note that starts in the window but ends
        // before it.
        const PlayerNote& n = notes[i];
        if (n.start >= s && n.start <= e && n.end >= s &&
            std::find(sounding.begin(), sounding.end(), i) == sounding.end())
            out.push_back(i);
    }
    return out;
}

// ---- behaviour at named times ----

TEST(TrackRuntime, OneSecondNoteIsVisibleAndActiveAtTheRightTimes) {
    const TrackRuntime runtime(share({make_note({.start = 1.0, .end = 2.0, .velocity = 80})}));
    struct Case {
        double t;
        bool visible, active;
    };
    // The limits follow from the note's 1.0 to 2.0 span: visible from 1.0 - 3.0 = -2.0 until about
    // 2.2, active from 1.0 up to but not including 2.0.
    for (const Case c : {Case{-2.0, true, false}, Case{-2.01, false, false}, Case{0.99, true, false},
                         Case{1.0, true, true}, Case{1.9, true, true}, Case{2.0, true, false},
                         Case{2.1, true, false}, Case{2.3, false, false}}) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(runtime.visible_entries_at(c.t).size(), c.visible ? 1U : 0U);
        EXPECT_EQ(runtime.active_entries_at(c.t).size(), c.active ? 1U : 0U);
    }
}

TEST(TrackRuntime, ZeroLengthNoteIsNeverActiveButVisibleAroundItsStart) {
    const TrackRuntime runtime(share({make_note({.start = 5.0, .end = 5.0, .velocity = 80})}));
    for (double t : {5.0, 4.0, 2.0, 5.2}) EXPECT_EQ(runtime.visible_entries_at(t).size(), 1U) << t;
    for (double t : {1.99, 5.21}) EXPECT_TRUE(runtime.visible_entries_at(t).empty()) << t;
    for (double t : {4.99, 5.0, 5.01}) EXPECT_TRUE(runtime.active_entries_at(t).empty()) << t;
}

TEST(TrackRuntime, ReversedNoteCountsAsZeroLength) {
    const TrackRuntime runtime(share({make_note({.start = 5.0, .end = 4.0, .velocity = 80})}));
    EXPECT_TRUE(runtime.active_entries_at(4.5).empty());
    EXPECT_TRUE(runtime.active_entries_at(5.0).empty());
    // Drawable until 0.2 s after its (raw) end only: the end condition uses the record's end.
    EXPECT_EQ(ids(runtime.visible_entries_at(3.0)), Ids{0});
    EXPECT_TRUE(runtime.visible_entries_at(4.3).empty());
}

TEST(TrackRuntime, NothingIsActiveBeforeTheSongStarts) {
    const TrackRuntime runtime(share({make_note({.start = -5.0, .end = 5.0, .velocity = 80})}));
    EXPECT_TRUE(runtime.active_entries_at(-0.1).empty());
    EXPECT_TRUE(runtime.active_entries_at(-3.0).empty());
    // A note that began before the song is picked up at exactly 0.0, with its negative start left
    // as it is.
    EXPECT_EQ(ids(runtime.active_entries_at(0.0)), Ids{0});
}

TEST(TrackRuntime, EndingOnABucketBoundaryStaysOutOfTheNextBucket) {
    // Its drawing interval ends at exactly 2.0 s, where render bucket 4 begins.
    const TrackRuntime runtime(share({make_note({.start = 1.0, .end = 1.8, .velocity = 80})}));
    EXPECT_EQ(runtime.visible_entries_at(1.99).size(), 1U);
    // The time comparison alone would accept 2.0, since the end at 1.8 is not before 2.0 - 0.2.
    // The bucket rule decides: the interval's last bucket is 3.
    EXPECT_TRUE(runtime.visible_entries_at(2.0).empty());
}

TEST(TrackRuntime, EndingJustPastABucketEdgeDoesNotSoundAtThatEdge) {
    // Its sounding interval is nudged back into bucket 4, so bucket 5 (from 1.25 s) does not list it.
    const TrackRuntime runtime(share({make_note({.start = 0.5, .end = 1.25 + 5e-10, .velocity = 80})}));
    EXPECT_EQ(runtime.active_entries_at(1.24).size(), 1U);
    // The note's end is later than 1.25, so only the bucket rule keeps it out: 1.25 + 5e-10 - 1e-9
    // falls just below the edge.
    EXPECT_TRUE(runtime.active_entries_at(1.25).empty());
}

TEST(TrackRuntime, EntriesBetweenTakesSoundingNotesThenStartingNotes) {
    const TrackRuntime runtime(share({make_note({.key = 60, .start = 0.0, .end = 4.0, .velocity = 80}),
                                      make_note({.key = 62, .start = 1.0, .end = 1.5, .velocity = 80}),
                                      make_note({.key = 64, .start = 2.0, .end = 3.0, .velocity = 80})}));
    EXPECT_EQ(ids(runtime.entries_between(1.2, 2.5)), (Ids{0, 1, 2}));
    EXPECT_EQ(ids(runtime.entries_between(2.5, 1.2)), (Ids{0, 1, 2}));
    // Note 0 sounds at the raised start 0.0 and also starts inside the window, yet is listed once.
    EXPECT_EQ(ids(runtime.entries_between(-1.0, 0.5)), Ids{0});
    EXPECT_EQ(ids(runtime.entries_between(3.5, 10.0)), Ids{0});
    // Note 0 ends at exactly 4.0, so it no longer sounds there, and it started before the window.
    EXPECT_TRUE(runtime.entries_between(4.0, 10.0).empty());
}

TEST(TrackRuntime, EntriesBetweenListsSoundingNotesFirst) {
    // Both start at 1.0; only the second sounds there, so it comes before the zero-length one.
    const TrackRuntime runtime(share({make_note({.key = 60, .start = 1.0, .end = 1.0, .velocity = 80}),
                                      make_note({.key = 62, .start = 1.0, .end = 2.0, .velocity = 80})}));
    EXPECT_EQ(ids(runtime.entries_between(1.0, 3.0)), (Ids{1, 0}));
}

TEST(TrackRuntime, EmptyIndexAnswersEveryQueryEmpty) {
    for (const TrackRuntime& runtime : {TrackRuntime(), TrackRuntime(nullptr), TrackRuntime(share({}))}) {
        EXPECT_EQ(runtime.size(), 0U);
        // Even without a list, notes() must return a usable pointer, so callers can dereference it
        // unchecked.
        ASSERT_NE(runtime.notes(), nullptr);
        EXPECT_TRUE(runtime.visible_entries_at(0.0).empty());
        EXPECT_TRUE(runtime.active_entries_at(0.0).empty());
        EXPECT_TRUE(runtime.entries_between(-10.0, 10.0).empty());
    }
}

TEST(TrackRuntime, MovedFromRuntimeIsEmpty) {
    TrackRuntime first(share({make_note({.start = 0.0, .end = 1.0, .velocity = 80})}));
    TrackRuntime second(std::move(first));
    EXPECT_EQ(second.active_entries_at(0.5).size(), 1U);
    EXPECT_EQ(first.size(), 0U);  // NOLINT(bugprone-use-after-move): the moved-from state is promised
    EXPECT_TRUE(first.active_entries_at(0.5).empty());
    EXPECT_TRUE(first.entries_between(0.0, 1.0).empty());
    TrackRuntime third;
    third = std::move(second);
    EXPECT_EQ(third.visible_entries_at(0.5).size(), 1U);
    EXPECT_TRUE(second.visible_entries_at(0.5).empty());  // NOLINT(bugprone-use-after-move)
}

TEST(TrackRuntime, RuntimesOverOneListShareTheRecords) {
    // Kept as a pointer to a mutable list so that the test can edit a record after both runtimes
    // are built. Only the hand is changed; the times, which decide what the queries return, stay
    // as they were.
    auto notes = std::make_shared<NoteList>(NoteList{make_note({.start = 0.0, .end = 1.0, .velocity = 80}),
                                                     make_note({.start = 0.5, .end = 2.0, .velocity = 80})});
    const SharedNotes shared = notes;
    const TrackRuntime first(shared);
    const TrackRuntime second(shared);
    (*notes)[1].hand = NoteHand::left;
    const auto a = first.active_entries_at(0.75);
    const auto b = second.active_entries_at(0.75);
    ASSERT_EQ(a.size(), 2U);
    ASSERT_EQ(b.size(), 2U);
    EXPECT_EQ(a[1].note, &(*notes)[1]);
    EXPECT_EQ(b[1].note, &(*notes)[1]);
    EXPECT_EQ(a[1].note->hand, NoteHand::left);
    // Equal pointers show that neither runtime made a list of its own.
    EXPECT_EQ(first.notes().get(), second.notes().get());
}

// ---- absurd input: bounded memory, no undefined behaviour ----

TEST(TrackRuntime, UnclosedNoteSpanningAgesCostsNoBucketPerSecond) {
    // Listed in every bucket it touches, this one note would need some 10^11 entries.
    const TrackRuntime runtime(share({make_note({.key = 60, .start = 0.0, .end = 1.0, .velocity = 80}),
                                      make_note({.key = 61, .start = 0.5, .end = 5e10, .velocity = 80}),
                                      make_note({.key = 62, .start = 2.0, .end = 3.0, .velocity = 80})}));
    EXPECT_EQ(ids(runtime.active_entries_at(0.75)), (Ids{0, 1}));
    // The very long note keeps its place by list position, ahead of the shorter note that starts
    // after it.
    EXPECT_EQ(ids(runtime.active_entries_at(2.5)), (Ids{1, 2}));
    EXPECT_EQ(ids(runtime.visible_entries_at(1e9)), Ids{1});
    EXPECT_EQ(ids(runtime.entries_between(1e6, 1e6 + 1.0)), Ids{1});
}

TEST(TrackRuntime, NonFiniteTimesAreHandledWithoutFailing) {
    // By position, 1 and 2 have a NaN time and must never be listed. Notes 0, 3 and 5 have
    // infinite times and note 4 has times too large for an integer bucket number, yet these four
    // must still be found where they apply.
    const TrackRuntime runtime(share(
        {make_note({.start = -INF, .end = 1.0, .velocity = 80}), make_note({.start = NaN, .end = 2.0, .velocity = 80}),
         make_note({.start = 0.0, .end = NaN, .velocity = 80}), make_note({.start = 0.5, .end = INF, .velocity = 80}),
         make_note({.start = 1e300, .end = 1e301, .velocity = 80}),
         make_note({.start = INF, .end = INF, .velocity = 80})}));
    EXPECT_EQ(ids(runtime.active_entries_at(0.75)), (Ids{0, 3}));
    EXPECT_EQ(ids(runtime.active_entries_at(1e12)), Ids{3});
    EXPECT_EQ(ids(runtime.active_entries_at(2e300)), (Ids{3, 4}));
    EXPECT_TRUE(runtime.active_entries_at(NaN).empty());
    EXPECT_TRUE(runtime.visible_entries_at(NaN).empty());
    EXPECT_TRUE(runtime.entries_between(NaN, 1.0).empty());
    EXPECT_TRUE(runtime.entries_between(0.0, NaN).empty());
    // At infinity, note 4 is gone because its end is finite, while notes 3 and 5 have ends that no
    // time can pass.
    EXPECT_EQ(ids(runtime.visible_entries_at(INF)), (Ids{3, 5}));
    for (double t : {-INF, -1e308, 1e308, INF}) {
        EXPECT_EQ(ids(runtime.visible_entries_at(t)), oracle_visible(*runtime.notes(), t)) << t;
        EXPECT_EQ(ids(runtime.active_entries_at(t)), oracle_active(*runtime.notes(), t)) << t;
    }
}

// ---- brute force: random songs against the linear scan ----

NoteList random_song(std::mt19937_64& rng, int shape) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> count_of(0, 400);
    const int count = count_of(rng);
    NoteList notes;
    for (int i = 0; i < count; ++i) {
        double start = -5.0 + unit(rng) * 65.0;
        double length = unit(rng) < 0.2 ? 0.0 : unit(rng) * 1.5;
        const double kind = unit(rng);
        if (kind < 0.05) length = unit(rng) * 600.0;  // long held notes
        else if (kind < 0.07) length = 1e9;           // never closed
        else if (kind < 0.09) length = -unit(rng);    // reversed
        // The exponent runs from 3 to 12, so these starts lie between a thousand and 10^12 seconds
        // from zero.
        if (shape == 1 && unit(rng) < 0.1) start = (unit(rng) < 0.5 ? -1.0 : 1.0) * std::pow(10.0, 3.0 + unit(rng) * 9.0);
        if (shape == 2) {  // on bucket edges, some ending just past one
            start = std::round(start * 4.0) / 4.0;
            // The extra 5e-10 is smaller than the 1e-9 pull-back, so such a note ends past an edge
            // without entering the next bucket.
            length = std::round(length * 4.0) / 4.0 + (unit(rng) < 0.2 ? 5e-10 : 0.0);
        }
        notes.push_back(make_note({.key = 21 + static_cast<int>(unit(rng) * 88),
                                   .start = start,
                                   .end = start + length,
                                   .velocity = 80,
                                   .track = static_cast<int>(unit(rng) * 4)}));
    }
    // Sorts by start, then track, then key. Ids are positions in this sorted list, so sorting must
    // come before the list is shared. No start is NaN here, which the comparison needs to be a
    // valid ordering.
    std::sort(notes.begin(), notes.end(), [](const PlayerNote& a, const PlayerNote& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.track_index != b.track_index) return a.track_index < b.track_index;
        return a.note < b.note;
    });
    return notes;
}

// Collects times where an off-by-one answer would show: both zeros, far-off values, quarter-second
// edges from -10 to 69.75, and the limits of sampled notes.
std::vector<double> probe_times(std::mt19937_64& rng, const NoteList& notes) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> times = {0.0, -0.0, -0.1, -3.0, 1e15, -1e15};
    for (int i = 0; i < 60; ++i) times.push_back(-10.0 + unit(rng) * 80.0);
    for (int i = -40; i < 280; ++i) times.push_back(i * 0.25);  // every bucket edge
    for (std::size_t i = 0; i < notes.size() && i < 60; ++i) {
        // Spreads the samples over a long song: with 400 notes, i = 59 picks note 393 rather than
        // note 59.
        const PlayerNote& n = notes[i * notes.size() / 60];
        // The nextafter values are the last double before the end, where a note can still sound,
        // and the first one past its visible limit.
        for (double t : {n.start, n.end, n.start - 3.0, n.end + 0.2, std::nextafter(n.end, -INF),
                         std::nextafter(n.end + 0.2, INF)})
            times.push_back(t);
    }
    return times;
}

TEST(TrackRuntime, MatchesLinearScanOnRandomSongs) {
    // A fixed seed repeats the same songs on each run, so the song number in a failure message is
    // enough to find it again.
    std::mt19937_64 rng(20261215);
    for (int song = 0; song < 120; ++song) {
        const NoteList notes = random_song(rng, song % 3);
        const TrackRuntime runtime(share(notes));
        // Entries point into the runtime's own list, so the pointer check at the end of the loop
        // must use this one and not the local copy.
        const NoteList& held = *runtime.notes();
        const std::vector<double> times = probe_times(rng, notes);
        for (double t : times) {
            ASSERT_EQ(ids(runtime.visible_entries_at(t)), oracle_visible(held, t)) << "song " << song << " t " << t;
            ASSERT_EQ(ids(runtime.active_entries_at(t)), oracle_active(held, t)) << "song " << song << " t " << t;
        }
        // The size minus one cannot wrap around, because probe_times adds fixed values even for an
        // empty song.
        std::uniform_int_distribution<std::size_t> pick(0, times.size() - 1);
        for (int q = 0; q < 150; ++q) {
            const double s = times[pick(rng)];
            // Every fifth window has zero width. The others come in random order, so many have
            // their end before their start.
            const double e = q % 5 == 0 ? s : times[pick(rng)];
            ASSERT_EQ(ids(runtime.entries_between(s, e)), oracle_between(held, s, e))
                << "song " << song << " window " << s << " " << e;
        }
        for (const RuntimeEntry& entry : runtime.visible_entries_at(10.0)) ASSERT_EQ(entry.note, &held[entry.id]);
    }
}

TEST(TrackRuntime, MatchesLinearScanWithFarFlungNotes) {
    // A few notes far from the rest: the dense part must stay small and still answer exactly.
    NoteList notes;
    for (int i = 0; i < 50; ++i) notes.push_back(make_note({.start = i * 0.3, .end = i * 0.3 + 0.4, .velocity = 80}));
    // These get positions 50 to 53. The first two overlap, and the gaps after them are far wider
    // than the song itself.
    for (double far : {1e5, 1e5 + 0.5, 3e6, 1e14})
        notes.push_back(make_note({.start = far, .end = far + 2.0, .velocity = 80}));
    const TrackRuntime runtime(share(notes));
    for (double t : {0.0, 1.0, 7.5, 1e5 + 1.0, 1e5 + 2.3, 3e6 - 2.0, 3e6 + 1.9, 1e14 + 1.0}) {
        EXPECT_EQ(ids(runtime.visible_entries_at(t)), oracle_visible(notes, t)) << t;
        EXPECT_EQ(ids(runtime.active_entries_at(t)), oracle_active(notes, t)) << t;
    }
    // A literal answer, so an error shared by the index and the scan would still be noticed: both
    // notes near 1e5 sound one second after the first begins.
    EXPECT_EQ(ids(runtime.active_entries_at(1e5 + 1.0)), (Ids{50, 51}));
}

TEST(TrackRuntime, ConcurrentReadersSeeTheSameAnswers) {
    std::mt19937_64 rng(7);
    const NoteList notes = random_song(rng, 0);
    // Built before the threads start and then only queried. The readers take no lock, so the const
    // queries must not change shared state.
    const TrackRuntime runtime(share(notes));
    std::vector<std::thread> readers;
    // Sized in advance, with one counter per thread, so the threads never write to the same
    // element or make the vector grow.
    std::vector<int> mismatches(4, 0);
    for (int r = 0; r < 4; ++r) {
        // The reader number is captured by value because the loop goes on changing r; the rest is
        // captured by reference and outlives the threads, which are joined below.
        readers.emplace_back([&, r] {
            for (int i = 0; i < 400; ++i) {
                const double t = -5.0 + i * 0.17;
                if (ids(runtime.visible_entries_at(t)) != oracle_visible(notes, t)) ++mismatches[r];
                if (ids(runtime.active_entries_at(t)) != oracle_active(notes, t)) ++mismatches[r];
            }
        });
    }
    // Joining first makes the counters complete and readable without a race.
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace arvolin
