// test-labels: threads
#include "engine/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "engine/support/recording_synth.h"
#include "engine/support/scheduler_pass.h"
#include "support/eventually.h"
#include "engine/support/player_notes.h"

namespace arvolin {
namespace {

using test::make_note;

using testing::cc;
using testing::describe;
using testing::eventually;
using testing::off;
using testing::on;
using testing::RecordingSynth;
using testing::SynthCall;
using namespace std::chrono_literals;

SharedNotes song(NoteList notes) { return std::make_shared<const NoteList>(std::move(notes)); }

std::vector<SynthCall> only(const std::vector<SynthCall>& calls, SynthCall::Kind kind) {
    std::vector<SynthCall> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [kind](const SynthCall& c) { return c.kind == kind; });
    return out;
}

class SchedulerTest : public ::testing::Test {
protected:
    RecordingSynth synth;
    PlaybackClock clock;
    std::unique_ptr<PrecisionMidiScheduler> scheduler = std::make_unique<PrecisionMidiScheduler>(synth, clock);

    void TearDown() override { scheduler->shutdown(); }

    // Loads with the clock parked at `from`, then plays.
    void play_from(SharedNotes notes, double from) {
        clock.pause();
        clock.set_time(from);
        scheduler->load_notes(std::move(notes), from);
        synth.clear();
        clock.play();
    }
    void wait_until_quiet() {
        ASSERT_TRUE(eventually([&] { return !scheduler->has_pending_audio(); }));
    }
};

TEST(SchedulerEvents, OffsBeforeOnsAtOneTimeAndZeroLengthOffJustAfter) {
    const NoteList notes = {make_note({.key = 60, .start = 1.0, .end = 2.0}),
                            make_note({.key = 64, .start = 2.0, .end = 3.0}),
                            make_note({.key = 67, .start = 2.0, .end = 2.0})};
    const auto events = build_note_events(notes);
    ASSERT_EQ(events.size(), 6u);
    const std::pair<NoteEventKind, std::size_t> expected[] = {
        {NoteEventKind::note_on, 0}, {NoteEventKind::note_off, 0}, {NoteEventKind::note_on, 1},
        {NoteEventKind::note_on, 2}, {NoteEventKind::note_off, 2}, {NoteEventKind::note_off, 1}};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind(), expected[i].first) << i;
        EXPECT_EQ(events[i].note_id(), expected[i].second) << i;
    }
    EXPECT_DOUBLE_EQ(event_time(notes, events[4]), 2.000001);
    EXPECT_TRUE(std::is_sorted(events.begin(), events.end(), [&](const auto& a, const auto& b) {
        return event_time(notes, a) < event_time(notes, b);
    }));
}

// One event of one note as the scheduler sends it, its time worked out here.
struct TimedEvent {
    double time;
    std::size_t note_id;
    NoteEventKind kind;
    bool operator==(const TimedEvent&) const = default;
};

// Every note's note-on and note-off in one stable sort by time, note-offs first at one time; a
// note-off at its note's end, but one microsecond after the start of a note that has no length.
std::vector<TimedEvent> events_by_one_stable_sort(const NoteList& notes) {
    std::vector<TimedEvent> events;
    for (std::size_t id = 0; id < notes.size(); ++id) {
        events.push_back({notes[id].start, id, NoteEventKind::note_on});
        events.push_back({std::max(notes[id].end, notes[id].start + 0.000001), id, NoteEventKind::note_off});
    }
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        const bool a_off = a.kind == NoteEventKind::note_off;
        const bool b_off = b.kind == NoteEventKind::note_off;
        return a.time != b.time ? a.time < b.time : a_off && !b_off;
    });
    return events;
}

void expect_events_equal(const NoteList& notes, const std::vector<ScheduledNoteEvent>& events,
                         const std::vector<TimedEvent>& expected) {
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const TimedEvent event{event_time(notes, events[i]), events[i].note_id(), events[i].kind()};
        ASSERT_EQ(event, expected[i]) << "event " << i << " of note " << events[i].note_id();
    }
}

// The merged event list must equal one stable sort of all events, also with many ties.
TEST(SchedulerEvents, MergedOrderEqualsOneStableSort) {
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        NoteList notes;
        double start = 0.0;
        for (int i = 0; i < 300; ++i) {
            start += (random() % 4) * 0.125;  // many notes share a start
            const double length = (random() % 5) * 0.125;  // zero lengths and shared ends
            notes.push_back(
                make_note({.key = 40 + static_cast<int>(random() % 40), .start = start, .end = start + length}));
        }
        if (round % 2 == 1) std::swap(notes[10], notes[200]);  // out of start order: the slow path
        expect_events_equal(notes, build_note_events(notes), events_by_one_stable_sort(notes));
    }
}

// Songs whose note-offs pile up or fall on note-ons in unusual ways, in start order.
TEST(SchedulerEvents, MergedOrderEqualsOneStableSortForOddSongs) {
    auto chord = [](int size, double start, double step) {
        NoteList notes;
        for (int i = 0; i < size; ++i) {
            notes.push_back(make_note({.key = 21 + i % 88, .start = start, .end = start + step * (size - i)}));
        }
        return notes;
    };
    // Beyond 2^33 s a microsecond no longer changes a start: zero-length notes end as they start.
    const double far = 1e13;
    NoteList far_notes;
    for (int i = 0; i < 6; ++i) {
        const double at = far + (i / 2) * 4096.0;
        far_notes.push_back(make_note({.key = 60 + i, .start = at, .end = i % 3 == 0 ? at : at + 8192.0}));
    }
    NoteList overlapping;  // each note held over the next ten
    for (int i = 0; i < 500; ++i) {
        overlapping.push_back(make_note({.key = 30 + i % 60, .start = i * 0.01, .end = i * 0.01 + 0.1}));
    }
    NoteList reversed = chord(8, 1.0, -0.5);  // ends before their starts
    NoteList infinite = {make_note({.key = 60, .start = 0.0, .end = 1.0}),
                         make_note({.key = 62, .start = 0.5, .end = std::numeric_limits<double>::infinity()}),
                         make_note({.key = 64, .start = std::numeric_limits<double>::infinity(),
                                    .end = std::numeric_limits<double>::infinity()})};
    const std::pair<const char*, NoteList> songs[] = {
        {"empty", {}},
        {"one zero-length note", {make_note({.key = 60, .start = 2.0, .end = 2.0})}},
        {"a chord of 2,000 released one by one", chord(2000, 0.0, 0.001)},
        {"a chord of 300 released together", chord(300, 1.0, 0.0)},
        {"far starts", far_notes},
        {"overlapping notes", overlapping},
        {"ends before starts", reversed},
        {"infinite times", infinite},
    };
    for (const auto& [name, notes] : songs) {
        SCOPED_TRACE(name);
        expect_events_equal(notes, build_note_events(notes), events_by_one_stable_sort(notes));
    }
}

TEST(SchedulerThreadName, CutToFifteenBytesWithoutSplittingCharacters) {
    EXPECT_EQ(truncated_thread_name("PrecisionMidiScheduler"), "PrecisionMidiSc");
    EXPECT_EQ(truncated_thread_name("short"), "short");
    EXPECT_EQ(truncated_thread_name("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");  // é would straddle byte 15
}

TEST_F(SchedulerTest, NoteOffPrecedesNoteOnAtASharedBoundary) {
    play_from(
        song({make_note({.key = 60, .start = 0.10, .end = 0.15}), make_note({.key = 60, .start = 0.15, .end = 0.20}),
              make_note({.key = 64, .start = 0.20, .end = 0.25})}),
        0.05);
    ASSERT_TRUE(eventually([&] { return synth.note_calls().size() == 6; }));
    wait_until_quiet();
    EXPECT_EQ(synth.note_calls(), (std::vector<SynthCall>{on(0, 60, 100), off(0, 60), on(0, 60, 100), off(0, 60),
                                                          on(0, 64, 100), off(0, 64)}))
        << describe(synth.note_calls());
}

TEST_F(SchedulerTest, ShortNotesSoundTheMinimumTime) {
    play_from(
        song({make_note({.key = 60, .start = 0.05, .end = 0.05}), make_note({.key = 62, .start = 0.10, .end = 0.11}),
              make_note({.key = 64, .start = 0.2, .end = 0.3})}),
        0.0);
    ASSERT_TRUE(eventually([&] { return synth.note_calls().size() == 6; }));
    const auto calls = synth.note_calls();
    auto sounded = [&](int key) {
        double struck = -1, released = -1;
        for (const auto& call : calls) {
            if (call.key != key) continue;
            (call.kind == SynthCall::note_on ? struck : released) = call.time;
        }
        return released - struck;
    };
    for (int key : {60, 62}) EXPECT_GE(sounded(key), 0.025) << key;
    EXPECT_GE(sounded(64), 0.09);
    // Deferred by the minimum, not held to a later event: each short note ends before the next
    // one starts.
    EXPECT_EQ(calls, (std::vector<SynthCall>{on(0, 60, 100), off(0, 60), on(0, 62, 100), off(0, 62), on(0, 64, 100),
                                             off(0, 64)}))
        << describe(calls);
}

TEST_F(SchedulerTest, DeferredNoteIsPendingAndListedUntilReleased) {
    scheduler->shutdown();
    scheduler = std::make_unique<PrecisionMidiScheduler>(synth, clock, 0.3);  // a wide window to look into
    play_from(song({make_note({.key = 60, .start = 0.02, .end = 0.02, .velocity = 90})}), 0.0);
    ASSERT_TRUE(eventually([&] { return !synth.note_calls().empty(); }));
    clock.pause();  // deferred note-offs are delivered while paused too
    EXPECT_TRUE(scheduler->has_pending_audio());
    const auto active = scheduler->get_active_notes();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].note, 60);
    wait_until_quiet();
    EXPECT_EQ(synth.note_calls(), (std::vector<SynthCall>{on(0, 60, 90), off(0, 60)}));
    EXPECT_GE(synth.note_calls()[1].time - synth.note_calls()[0].time, 0.3);
    EXPECT_TRUE(scheduler->get_active_notes().empty());
}

TEST_F(SchedulerTest, LaterNoteOfTheSameKeyIsReleasedByTheDeferredNoteOff) {
    scheduler->shutdown();
    scheduler = std::make_unique<PrecisionMidiScheduler>(synth, clock, 0.15);
    play_from(
        song({make_note({.key = 60, .start = 0.02, .end = 0.02}), make_note({.key = 60, .start = 0.07, .end = 0.5})}),
        0.0);
    // The first release is the deferred one: the second note's own still follows it.
    ASSERT_TRUE(eventually([&] { return synth.note_calls().size() >= 4; }));
    const auto calls = synth.note_calls();
    EXPECT_EQ(std::vector<SynthCall>(calls.begin(), calls.begin() + 4),
              (std::vector<SynthCall>{on(0, 60, 100), on(0, 60, 100), off(0, 60), off(0, 60)}))
        << describe(calls);
}

TEST_F(SchedulerTest, SeekWithRestrikeStrikesExactlyTheNotesSoundingThere) {
    const auto notes =
        song({make_note({.key = 50, .start = 0.0, .end = 0.0}), make_note({.key = 52, .start = 0.2, .end = 1.0}),
              make_note({.key = 55, .start = 0.5, .end = 1.5, .velocity = 70, .track = 1}),
              make_note({.key = 57, .start = 1.0, .end = 2.0, .velocity = 60, .track = 9}),
              make_note({.key = 59, .start = 1.2, .end = 1.4})});
    scheduler->load_notes(notes);
    synth.clear();
    scheduler->seek(1.0, true);
    EXPECT_EQ(synth.calls(), (std::vector<SynthCall>{cc(0, 123, 0), cc(0, 64, 0), cc(1, 123, 0), cc(1, 64, 0),
                                                     cc(10, 123, 0), cc(10, 64, 0), on(1, 55, 70), on(10, 57, 60)}))
        << describe(synth.calls());
    ASSERT_TRUE(testing::scheduler_caught_up(*scheduler));  // paused: a later pass sends nothing more
    EXPECT_EQ(synth.note_calls().size(), 2u);

    synth.clear();
    scheduler->seek(-0.5, true);
    EXPECT_TRUE(only(synth.calls(), SynthCall::note_on).empty());
}

TEST_F(SchedulerTest, LoadAtAPositionSkipsANoteStartingExactlyThere) {
    play_from(
        song({make_note({.key = 60, .start = 0.1, .end = 0.3}), make_note({.key = 64, .start = 0.15, .end = 0.2})}),
        0.1);
    ASSERT_TRUE(eventually([&] { return synth.note_calls().size() >= 3; }));
    wait_until_quiet();
    // Note 60 was never struck; its note-off is sent anyway.
    EXPECT_EQ(synth.note_calls(), (std::vector<SynthCall>{on(0, 64, 100), off(0, 64), off(0, 60)}))
        << describe(synth.note_calls());
}

TEST_F(SchedulerTest, NegativeLeadInReachesTheFirstNotes) {
    clock.set_time(-0.1);
    scheduler->load_notes(song({make_note({.key = 60, .start = 0.0, .end = 0.05})}), -0.1);
    scheduler->seek(-0.1, true);
    synth.clear();
    const double started = monotonic_seconds();
    clock.play();
    ASSERT_TRUE(eventually([&] { return synth.note_calls().size() == 2; }));
    // Struck when the clock reaches 0.0, a tenth of a second into the lead-in: not at once.
    EXPECT_GE(synth.note_calls()[0].time - started, 0.1);
    EXPECT_EQ(synth.note_calls()[0], on(0, 60, 100));
}

TEST_F(SchedulerTest, SilenceStopsEverySongChannelAndCancelsDeferredOffs) {
    scheduler->shutdown();
    scheduler = std::make_unique<PrecisionMidiScheduler>(synth, clock, 0.3);
    const auto notes = song({make_note({.key = 60, .start = 0.02, .end = 0.02, .velocity = 100, .track = 3}),
                             make_note({.key = 61, .start = 5.0, .end = 6.0, .velocity = 100, .track = 0}),
                             make_note({.key = 62, .start = 5.0, .end = 6.0, .velocity = 100, .track = 9})});
    scheduler->load_notes(notes);
    synth.clear();
    scheduler->silence();  // nothing sounds: still every channel of the song
    EXPECT_EQ(synth.calls(), (std::vector<SynthCall>{cc(0, 123, 0), cc(0, 64, 0), cc(3, 123, 0), cc(3, 64, 0),
                                                     cc(10, 123, 0), cc(10, 64, 0)}));

    play_from(notes, 0.0);
    ASSERT_TRUE(eventually([&] { return !synth.note_calls().empty(); }));
    ASSERT_TRUE(scheduler->has_pending_audio());  // the note-off is deferred
    scheduler->silence();
    EXPECT_FALSE(scheduler->has_pending_audio());
    EXPECT_TRUE(scheduler->get_active_notes().empty());
    std::this_thread::sleep_for(400ms);  // past the deferred note-off's due time
    EXPECT_EQ(synth.note_calls(), (std::vector<SynthCall>{on(3, 60, 100)})) << describe(synth.note_calls());
}

TEST_F(SchedulerTest, PausedOrWaitingForAFarEventItDoesNotWake) {
    play_from(song({make_note({.key = 60, .start = 100.0, .end = 101.0})}), 0.0);
    std::this_thread::sleep_for(50ms);
    const auto running_count = scheduler->wakeup_count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(scheduler->wakeup_count(), running_count);  // one exact wait, no polling
    clock.pause();
    std::this_thread::sleep_for(50ms);
    const auto paused_count = scheduler->wakeup_count();
    EXPECT_GT(paused_count, running_count);  // the pause woke it once
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(scheduler->wakeup_count(), paused_count);
    clock.set_speed(1.5);
    EXPECT_TRUE(eventually([&] { return scheduler->wakeup_count() > paused_count; }));
}

// On a counter moved by hand, a note comes exactly when the song reaches it at the clock's speed, and
// a change of speed moves the wait it is in.
TEST(SchedulerSpeed, WaitFollowsTheSpeedAndASpeedChangeRecomputesIt) {
    auto now = std::make_shared<std::atomic<double>>(100.0);
    RecordingSynth synth;
    PlaybackClock clock{1.0, [now] { return now->load(); }};
    PrecisionMidiScheduler scheduler(synth, clock);
    // Moves the counter, waits for a whole pass to have read it, and tells whether the note came.
    auto sounded_at = [&](double counter) {
        now->store(counter);
        const std::uint64_t seen = scheduler.wakeup_count();
        // A wake given before the thread's next pass is taken by that pass: given until it woke twice.
        EXPECT_TRUE(eventually([&] {
            scheduler.wake();
            return scheduler.wakeup_count() >= seen + 2;
        }));
        return !synth.note_calls().empty();
    };
    scheduler.load_notes(song({make_note({.key = 60, .start = 0.4, .end = 0.5})}), 0.0);
    clock.set_speed(2.0);
    clock.play();
    EXPECT_FALSE(sounded_at(100.19));  // the song at 0.38
    EXPECT_TRUE(sounded_at(100.21));   // 0.42; at normal speed it would be at 0.21

    clock.pause();
    clock.set_speed(0.25);
    clock.set_time(0.0);
    scheduler.seek(0.0);
    synth.clear();
    clock.play();                      // 1.6 s of counter away at this speed ...
    EXPECT_FALSE(sounded_at(100.26));  // the song at 0.0125
    clock.set_speed(2.0);              // ... then 0.19375 s
    EXPECT_FALSE(sounded_at(100.44));  // 0.3725
    EXPECT_TRUE(sounded_at(100.47));   // 0.4325
    scheduler.shutdown();
}

TEST_F(SchedulerTest, JumpWhilePlayingFollowingTheTransportRuleSendsNoBurst) {
    // Note i starts at i x 50 ms; its velocity tells which note was struck.
    NoteList notes;
    for (int i = 0; i < 120; ++i)
        notes.push_back(make_note({.key = 40 + i % 40, .start = i * 0.05, .end = i * 0.05 + 0.04, .velocity = 1 + i}));
    play_from(song(notes), 0.0);
    std::this_thread::sleep_for(120ms);
    clock.pause();
    const double left_at = clock.get_time();
    const std::size_t before_jump = only(synth.calls(), SynthCall::note_on).size();
    scheduler->seek(5.0, true);
    clock.set_time(5.0);
    clock.play();
    std::this_thread::sleep_for(120ms);
    clock.pause();
    const double ended_at = clock.get_time();
    const auto ons = only(synth.calls(), SynthCall::note_on);
    ASSERT_GT(ons.size(), before_jump);
    for (std::size_t i = 0; i < ons.size(); ++i) {
        const int index = ons[i].value - 1;
        if (i < before_jump) {
            EXPECT_LE(index * 0.05, left_at) << index;
        } else {
            EXPECT_GE(index, 100) << index;  // nothing between the old and the new position
            EXPECT_LE(index * 0.05, ended_at) << index;
        }
    }
    EXPECT_EQ(ons[before_jump].value - 1, 100);  // the re-strike at 5.0 s comes first
}

TEST_F(SchedulerTest, VelocityStrengthRestrikesHeldNotesOnlyWhenAskedAndChanged) {
    play_from(song({make_note({.key = 60, .start = 0.01, .end = 30.0, .velocity = 64, .track = 0}),
                    make_note({.key = 67, .start = 0.01, .end = 30.0, .velocity = 10, .track = 2})}),
              0.0);
    ASSERT_TRUE(eventually([&] { return synth.note_calls().size() == 2; }));
    EXPECT_EQ(scheduler->set_velocity_strength(100, true), 100);  // unchanged
    EXPECT_EQ(scheduler->set_velocity_strength(125, false), 125);  // not asked
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(synth.note_calls().size(), 2u);
    synth.clear();
    EXPECT_EQ(scheduler->set_velocity_strength(200, true), 200);
    EXPECT_EQ(synth.calls(), (std::vector<SynthCall>{cc(0, 123, 0), cc(0, 64, 0), cc(2, 123, 0), cc(2, 64, 0),
                                                     on(0, 60, 127), on(2, 67, 36)}))
        << describe(synth.calls());
    EXPECT_EQ(scheduler->set_velocity_strength(37), 50);
    EXPECT_EQ(scheduler->get_velocity_strength(), 50);
    const auto active = scheduler->get_active_notes();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].note, 60);
    EXPECT_EQ(active[1].note, 67);
}

TEST_F(SchedulerTest, ShutdownEndsTheThreadForSureAndSilences) {
    play_from(song({make_note({.key = 60, .start = 0.01, .end = 10.0, .velocity = 100, .track = 4})}), 0.0);
    ASSERT_TRUE(eventually([&] { return !synth.note_calls().empty(); }));
    synth.clear();
    scheduler->shutdown();
    EXPECT_EQ(synth.calls(), (std::vector<SynthCall>{cc(4, 123, 0), cc(4, 64, 0)}));
    const auto count = scheduler->wakeup_count();
    clock.pause();
    clock.play();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(scheduler->wakeup_count(), count);  // the clock no longer wakes anything
    scheduler->shutdown();                          // idempotent
    EXPECT_EQ(synth.calls().size(), 2u);
}

// Every call against its ideal wall time, from the clock's own anchor: nothing early, ever; a
// note-off late only to go out together with the next event, within the grace.
TEST_F(SchedulerTest, NothingIsEarlyAndNoteOffsRideOnlyWithinTheGrace) {
    for (const double speed : {1.0, 1.7}) {
        SCOPED_TRACE(speed);
        std::mt19937 random(11);
        std::uniform_real_distribution<double> start(0.0, 0.6), length(0.03, 0.2);
        NoteList notes;
        for (int i = 0; i < 120; ++i) {
            const double at = std::round(start(random) * 2000.0) / 2000.0;  // shared times too
            notes.push_back(make_note({.key = i,
                                       .start = at,
                                       .end = at + std::round(length(random) * 2000.0) / 2000.0,
                                       .velocity = 100,
                                       .track = 0}));
        }
        // A note-off 1 ms before a note-on rides with it; one 60 ms from anything goes alone.
        notes.push_back(make_note({.key = 120, .start = 0.70, .end = 0.80, .velocity = 100, .track = 0}));
        notes.push_back(make_note({.key = 121, .start = 0.801, .end = 0.86, .velocity = 100, .track = 0}));
        notes.push_back(make_note({.key = 122, .start = 0.92, .end = 1.0, .velocity = 100, .track = 0}));
        std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
        clock.pause();
        clock.set_speed(speed);
        play_from(song(notes), 0.0);
        const ClockReading reading = clock.read();
        const double anchor = reading.counter - reading.time / speed;
        auto ideal = [&](double song_time) { return anchor + song_time / speed; };
        ASSERT_TRUE(eventually([&] { return synth.note_calls().size() == 2 * notes.size(); }));
        wait_until_quiet();
        std::map<int, double> struck;
        for (const SynthCall& call : synth.note_calls()) {
            const PlayerNote& note = notes[static_cast<std::size_t>(
                std::find_if(notes.begin(), notes.end(), [&](const PlayerNote& n) { return n.note == call.key; }) -
                notes.begin())];
            if (call.kind == SynthCall::note_on) {
                EXPECT_GE(call.time, ideal(note.start)) << call.key;
                struck[call.key] = call.time;
            } else {
                EXPECT_GE(call.time, ideal(note.end)) << call.key;
                EXPECT_GE(call.time - struck[call.key], MIN_AUDIBLE_NOTE_SECONDS) << call.key;
            }
        }
        // A note-off may wait for the next event within the grace, and then goes first, in event
        // order. Whether it waits depends on when the thread wakes: a pass woken for anything else
        // between 0.800 and 0.801 sends it alone, which keeps the promise too (it is not early).
        const auto calls = synth.note_calls();
        const auto off_120 = std::find(calls.begin(), calls.end(), off(0, 120));
        const auto on_121 = std::find(calls.begin(), calls.end(), on(0, 121, 100));
        ASSERT_NE(off_120, calls.end());
        ASSERT_NE(on_121, calls.end());
        EXPECT_LT(off_120, on_121);
        if (off_120->time >= ideal(0.801)) {
            EXPECT_EQ(off_120 + 1, on_121) << "rode, so in one batch";
        }
        // A note-off with nothing within the grace never waits for a later event: it is not sent
        // after the note-on that comes 60 ms later.
        const auto off_121 = std::find(calls.begin(), calls.end(), off(0, 121));
        const auto on_122 = std::find(calls.begin(), calls.end(), on(0, 122, 100));
        ASSERT_NE(off_121, calls.end());
        ASSERT_NE(on_122, calls.end());
        EXPECT_LT(off_121, on_122);
    }
}

// A pass that comes late sends what was due in time order: a deferred note-off due before a later
// note of the same key must not cut that note off.
TEST(SchedulerLatePass, DeferredNoteOffDueFirstGoesBeforeALaterNoteOfTheSameKey) {
    auto now = std::make_shared<std::atomic<double>>(100.0);
    RecordingSynth synth;
    PlaybackClock clock{1.0, [now] { return now->load(); }};  // moved by hand: the test decides lateness
    PrecisionMidiScheduler scheduler(synth, clock);
    scheduler.load_notes(song({make_note({.key = 60, .start = 0.001, .end = 0.001}),
                               make_note({.key = 60, .start = 0.030, .end = 0.5})}),
                         0.0);
    clock.set_time(0.002);  // both events of the zero-length note are due at once
    clock.play();
    ASSERT_TRUE(eventually([&] { return !synth.note_calls().empty(); }));
    {
        std::lock_guard hold(scheduler.lock);  // the first pass has ended: its note-off is deferred
        ASSERT_EQ(synth.note_calls(), (std::vector<SynthCall>{on(0, 60, 100)}));
        ASSERT_TRUE(scheduler.has_pending_audio());
        now->store(100.035);  // late: the deferred note-off (due 100.025) and the second note (100.028)
    }
    scheduler.wake();
    ASSERT_TRUE(eventually([&] { return synth.note_calls().size() == 3; }));
    EXPECT_EQ(synth.note_calls(), (std::vector<SynthCall>{on(0, 60, 100), off(0, 60), on(0, 60, 100)}))
        << describe(synth.note_calls());
    ASSERT_EQ(scheduler.get_active_notes().size(), 1u);
    EXPECT_EQ(scheduler.get_active_notes()[0].start, 0.030);
    scheduler.shutdown();
}

// A synthesizer that counts the notes it is sent once it has been told it is gone.
class GoingSynth : public RecordingSynth {
public:
    int note_on(int channel, int key, int velocity) override {
        if (gone) ++calls_when_gone;
        return RecordingSynth::note_on(channel, key, velocity);
    }
    int note_off(int channel, int key) override {
        if (gone) ++calls_when_gone;
        return RecordingSynth::note_off(channel, key);
    }
    std::atomic<bool> gone{false};
    std::atomic<int> calls_when_gone{0};
};

TEST(SchedulerLifetime, SurvivesTheSynthesizerGoingRightAfterShutdownWhilePlayingDensely) {
    // Repeated with a dense song so the thread is mid-pass when shutdown comes; ASan/TSan would
    // flag any call into the deleted synthesizer, and none reaches it once shutdown has returned.
    NoteList notes;
    for (int i = 0; i < 2000; ++i)
        notes.push_back(make_note({.key = 30 + i % 60, .start = i * 0.001, .end = i * 0.001 + 0.002}));
    auto shared = song(notes);
    std::size_t played = 0;
    for (int round = 0; round < 20; ++round) {
        auto synth = std::make_unique<GoingSynth>();
        PlaybackClock clock;
        PrecisionMidiScheduler scheduler(*synth, clock);
        scheduler.load_notes(shared);
        clock.play();
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        scheduler.shutdown();
        synth->gone = true;
        // Real time for a stray call to come (the test asserts that none does).
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(synth->calls_when_gone, 0) << "round " << round;
        played += synth->note_calls().size();
        synth.reset();
    }
    EXPECT_GT(played, 0u) << "no round was playing when shutdown came";
}

}  // namespace
}  // namespace arvolin
