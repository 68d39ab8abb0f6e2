// test-labels: threads
// The score preview against the recording synthesizer: channels, event order, timing, stops from
// every side, and runners that outlive their stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/midi_file.h"
#include "engine/playback_clock.h"
#include "engine/support/recording_synth.h"
#include "sheet/manager/preview_player.h"
#include "sheet/score_midi.h"
#include "support/eventually.h"
#include "support/threads.h"
#include "sheet/support/score_notes.h"

namespace arvolin {
namespace {

using testing::make_note;

using namespace std::chrono_literals;
using testing::eventually;
using testing::RecordingSynth;
using testing::SynthCall;

// 120 BPM at 480 ticks per quarter: 960 ticks a second.
ArvolinScore score_of(std::vector<ScoreNote> notes) {
    ArvolinScore score;
    score.notes = std::move(notes);
    return score;
}

const std::vector<SoundFontPreset> PRESETS{{0, 0, "Grand Piano"}, {0, 1, "Bright"}};

// One-shot latch the preview thread signals.
struct Flag {
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
    double at = 0.0;
    void raise() {
        std::lock_guard guard(mutex);
        set = true;
        at = monotonic_seconds();
        changed.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, limit, [&] { return set; });
    }
};

std::vector<SynthCall> of_kind(const std::vector<SynthCall>& calls, SynthCall::Kind kind) {
    std::vector<SynthCall> out;
    for (const SynthCall& call : calls) {
        if (call.kind == kind) out.push_back(call);
    }
    return out;
}

TEST(PreviewPlan, OnePartOnTwoStavesUsesChannelsZeroAndOneAndSixteenKeysWrap) {
    const PreviewPlan two =
        build_preview_plan(score_of({make_note({.key = 60, .start = 0, .end = 480, .velocity = 90}),
                                     make_note({.staff = 2, .key = 48, .start = 0, .end = 480, .velocity = 90}),
                                     make_note({.key = 62, .start = 480, .end = 960, .velocity = 90})}),
                           0);
    EXPECT_EQ(two.channels, (std::vector<int>{0, 1}));
    ASSERT_EQ(two.events.size(), 6u);
    EXPECT_EQ(two.events[0].channel, 0);
    EXPECT_EQ(two.events[1].channel, 1);

    std::vector<ScoreNote> notes;
    for (int key = 0; key < 16; ++key)
        notes.push_back(make_note(
            {.part = "P" + std::to_string(key + 1), .key = 60 + key, .start = 0, .end = 480, .velocity = 90}));
    const PreviewPlan sixteen = build_preview_plan(score_of(notes), 0);
    EXPECT_EQ(sixteen.channels.size(), 15u);
    const auto last_on = std::find_if(sixteen.events.begin(), sixteen.events.end(),
                                      [](const PreviewEvent& e) { return e.kind == 1 && e.pitch == 75; });
    ASSERT_NE(last_on, sixteen.events.end());
    EXPECT_EQ(last_on->channel, 0);  // the 16th key shares channel 0 with the first
}

TEST(PreviewPlan, OffBeforeOnAtOneTimeAndStartInsideANote) {
    // A repeated key: the first note's end and the second's start fall on tick 480.
    const ArvolinScore score = score_of({make_note({.key = 60, .start = 0, .end = 480, .velocity = 90}),
                                         make_note({.key = 60, .start = 480, .end = 960, .velocity = 90}),
                                         make_note({.key = 72, .start = 0, .end = 1920, .velocity = 90}),
                                         make_note({.key = 40, .start = 0, .end = 240, .velocity = 90})});
    const PreviewPlan plan = build_preview_plan(score, 0);
    std::vector<std::pair<double, int>> at_half;
    for (const PreviewEvent& e : plan.events) {
        if (e.time == 0.5 && e.pitch == 60) at_half.push_back({e.time, e.kind});
    }
    EXPECT_EQ(at_half, (std::vector<std::pair<double, int>>{{0.5, 0}, {0.5, 1}}));

    // From tick 600.7 (truncated to 600): the long note sounds from the start, the ended ones not.
    const PreviewPlan later = build_preview_plan(score, 600.7);
    EXPECT_DOUBLE_EQ(later.start_seconds, 600.0 / 960.0);
    std::vector<int> struck;
    for (const PreviewEvent& e : later.events) {
        if (e.kind == 1) {
            struck.push_back(e.pitch);
            EXPECT_EQ(e.time, 0.0);
        }
    }
    std::sort(struck.begin(), struck.end());
    EXPECT_EQ(struck, (std::vector<int>{60, 72}));
    EXPECT_DOUBLE_EQ(later.end_seconds, 2.0);
}

// A held A4 against two repeated A4s on the treble staff, and in the bass two C3s that overlap: the
// preview sends what the written MIDI holds, each key struck at its onsets and let go at its last end.
TEST(PreviewPlan, OverlappingNotesOfOneKeyPlayAsTheWrittenMidiHoldsThem) {
    const ArvolinScore score = score_of({make_note({.key = 69, .start = 0, .end = 2880}),
                                         make_note({.key = 69, .start = 0, .end = 480}),
                                         make_note({.key = 69, .start = 480, .end = 960}),
                                         make_note({.staff = 2, .key = 48, .start = 0, .end = 960}),
                                         make_note({.staff = 2, .key = 48, .start = 480, .end = 1440})});
    const PreviewPlan plan = build_preview_plan(score, 0);
    using Sent = std::tuple<double, int, int, int>;  // seconds, kind, channel, key
    std::vector<Sent> sent;
    for (const PreviewEvent& e : plan.events) sent.emplace_back(e.time, e.kind, e.channel, e.pitch);
    EXPECT_EQ(sent, (std::vector<Sent>{{0.0, 1, 0, 69},
                                       {0.0, 1, 1, 48},
                                       {0.5, 0, 0, 69},
                                       {0.5, 1, 0, 69},
                                       {0.5, 0, 1, 48},
                                       {0.5, 1, 1, 48},
                                       {1.5, 0, 1, 48},
                                       {3.0, 0, 0, 69}}));

    // The same from the MIDI file of the score (treble on channel 0, bass on 1, 960 ticks a second).
    const MidiFile midi = read_midi_bytes(encode_arvolin_score_midi(score));
    std::vector<Sent> written;
    for (std::size_t t = 1; t < midi.tracks.size(); ++t) {
        std::int64_t tick = 0;
        for (const MidiEvent& e : midi.tracks[t].events) {
            tick += e.delta;
            if (!e.is_channel() || (e.kind() != 0x90 && e.kind() != 0x80)) continue;
            written.emplace_back(static_cast<double>(tick) / 960.0, e.kind() == 0x90 ? 1 : 0, e.channel(), e.data1);
        }
    }
    std::sort(written.begin(), written.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(written, sent);
}

// Notes struck at one instant on one key sound as one strike, as loud as the loudest of them, as
// the written MIDI holds it: here the quieter note comes first in the score.
TEST(PreviewPlan, NotesJoinedOnOneKeyStrikeAsTheLouderOne) {
    const ArvolinScore score = score_of({make_note({.key = 60, .start = 0, .end = 480, .velocity = 40}),
                                         make_note({.key = 64, .start = 0, .end = 480, .velocity = 20}),
                                         make_note({.key = 60, .start = 0, .end = 960, .velocity = 100})});
    const PreviewPlan plan = build_preview_plan(score, 0);
    using Struck = std::tuple<double, int, int>;  // seconds, key, velocity
    std::vector<Struck> struck;
    for (const PreviewEvent& e : plan.events) {
        if (e.kind == 1) struck.emplace_back(e.time, e.pitch, e.velocity);
    }
    std::sort(struck.begin(), struck.end());
    EXPECT_EQ(struck, (std::vector<Struck>{{0.0, 60, 100}, {0.0, 64, 20}}));
}

TEST(PreviewPlan, PitchAndVelocityAreClamped) {
    ScoreNote loud = make_note({.key = 60, .start = 0, .end = 480, .velocity = 500});
    ScoreNote quiet = make_note({.key = 61, .start = 0, .end = 480, .velocity = 0});
    const PreviewPlan plan = build_preview_plan(score_of({loud, quiet}), -50);
    for (const PreviewEvent& e : plan.events) {
        if (e.kind == 1) { EXPECT_TRUE(e.velocity >= 1 && e.velocity <= 127) << e.velocity; }
    }
}

class PreviewPlayerTest : public ::testing::Test {
protected:
    RecordingSynth synth;
};

TEST_F(PreviewPlayerTest, SetsPresetAndVolumeOnItsChannelsAndSilencesThemOnStop) {
    SheetReviewPreviewPlayer player(synth);
    player.play(score_of({make_note({.key = 60, .start = 0, .end = 9600, .velocity = 90}),
                          make_note({.staff = 2, .key = 48, .start = 0, .end = 9600, .velocity = 90})}),
                0, 3, PRESETS, 50);
    EXPECT_EQ(player.channels(), (std::vector<int>{0, 1}));
    ASSERT_TRUE(eventually([&] { return synth.note_calls().size() >= 2; }));
    const std::vector<SynthCall> setup = synth.calls();
    const auto selects = of_kind(setup, SynthCall::program_select);
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[0].channel, 0);
    EXPECT_EQ(selects[1].channel, 1);
    EXPECT_EQ(selects[0].key, 0);    // bank
    EXPECT_EQ(selects[0].value, 0);  // preset of the default
    int volumes = 0;
    for (const SynthCall& call : setup) {
        if (call.kind == SynthCall::control_change && call.key == 7) {
            EXPECT_EQ(call.value, channel_volume_value(50));
            ++volumes;
        }
    }
    EXPECT_EQ(volumes, 2);

    synth.clear();
    player.stop(true);
    EXPECT_FALSE(player.has_thread());
    EXPECT_TRUE(player.channels().empty());
    // The runner's own note-offs, then controller 123 and then 64 on each channel, once.
    std::vector<SynthCall> controls = of_kind(synth.calls(), SynthCall::control_change);
    EXPECT_EQ(controls, (std::vector<SynthCall>{testing::cc(0, 123, 0), testing::cc(0, 64, 0), testing::cc(1, 123, 0),
                                                testing::cc(1, 64, 0)}))
        << testing::describe(synth.calls());
    const auto offs = of_kind(synth.calls(), SynthCall::note_off);
    EXPECT_EQ(offs.size(), 2u);
}

TEST_F(PreviewPlayerTest, EventsReachTheSynthesizerOffBeforeOnAtOneTick) {
    SheetReviewPreviewPlayer player(synth);
    Flag finished;
    player.play(score_of({make_note({.key = 60, .start = 0, .end = 96, .velocity = 90}),
                          make_note({.key = 60, .start = 96, .end = 192, .velocity = 90})}),
                0, 1, PRESETS, 80, {}, [&] { finished.raise(); });
    ASSERT_TRUE(finished.wait(testing::PATIENCE));
    EXPECT_EQ(synth.note_calls(), (std::vector<SynthCall>{testing::on(0, 60, 90), testing::off(0, 60),
                                                          testing::on(0, 60, 90), testing::off(0, 60)}))
        << testing::describe(synth.note_calls());
}

TEST_F(PreviewPlayerTest, AOneSecondScoreFinishesNoSoonerThanItsLength) {
    SheetReviewPreviewPlayer player(synth);
    Flag finished;
    std::mutex mutex;
    std::vector<double> reports;
    std::size_t calls_at_first_report = 0;
    const double started = monotonic_seconds();
    player.play(
        score_of({make_note({.key = 60, .start = 0, .end = 480, .velocity = 90}),
                  make_note({.key = 64, .start = 480, .end = 960, .velocity = 90})}),
        0, 1, PRESETS, 80,
        [&](double tick) {
            std::lock_guard guard(mutex);
            if (reports.empty()) calls_at_first_report = synth.note_calls().size();
            reports.push_back(tick);
        },
        [&] { finished.raise(); });
    ASSERT_TRUE(finished.wait(testing::PATIENCE));
    EXPECT_GE(finished.at - started, 0.95);
    // The second note sounds at half a second, not before.
    const auto calls = synth.note_calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_GE(calls[2].time - calls[0].time, 0.49);
    std::lock_guard guard(mutex);
    ASSERT_FALSE(reports.empty());
    // The first report comes at once: on the runner's first pass, right after the first note.
    EXPECT_EQ(calls_at_first_report, 1u);
    EXPECT_LT(reports.front(), 480.0);
    EXPECT_LE(reports.back(), 960.0);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_LE(reports.size(), 34u);  // at most 30 a second
    EXPECT_FALSE(player.has_thread());
}

TEST_F(PreviewPlayerTest, AStartInsideANoteStrikesItAtOnce) {
    SheetReviewPreviewPlayer player(synth);
    std::mutex mutex;
    std::optional<std::size_t> calls_at_first_report;
    std::optional<double> first_position;
    player.play(score_of({make_note({.key = 50, .start = 0, .end = 100, .velocity = 90}),
                          make_note({.key = 72, .start = 0, .end = 19200, .velocity = 90})}),
                4800, 1, PRESETS, 80, [&](double tick) {
                    std::lock_guard guard(mutex);
                    if (calls_at_first_report) return;
                    calls_at_first_report = synth.note_calls().size();
                    first_position = tick;
                });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(mutex);
        return calls_at_first_report.has_value();
    }));
    ASSERT_FALSE(synth.note_calls().empty());
    EXPECT_EQ(synth.note_calls().front(), testing::on(0, 72, 90));
    {
        // Struck on the runner's first pass, before it reported the start position: not at the
        // note's own start, five seconds back, nor at any later point.
        std::lock_guard guard(mutex);
        EXPECT_EQ(calls_at_first_report, 1u);
        EXPECT_GE(first_position.value_or(0.0), 4800.0);
    }
    player.stop(true);
    for (const SynthCall& call : synth.note_calls()) EXPECT_NE(call.key, 50);
}

TEST_F(PreviewPlayerTest, AStartAtTheLastTickReportsOnceAndFinishesAtOnce) {
    SheetReviewPreviewPlayer player(synth);
    Flag finished;
    std::atomic<int> reports{0};
    player.play(
        score_of({make_note({.key = 60, .start = 0, .end = 480, .velocity = 90})}), 480, 1, PRESETS, 80,
        [&](double) { ++reports; }, [&] { finished.raise(); });
    ASSERT_TRUE(finished.wait(testing::PATIENCE));
    EXPECT_EQ(reports.load(), 1);
    EXPECT_TRUE(synth.note_calls().empty());
}

TEST_F(PreviewPlayerTest, WithoutASoundFontPlayFailsAfterStoppingTheRunningPreview) {
    SheetReviewPreviewPlayer player(synth);
    player.play(score_of({make_note({.key = 60, .start = 0, .end = 96000, .velocity = 90})}), 0, 1, PRESETS, 80);
    ASSERT_TRUE(eventually([&] { return !synth.note_calls().empty(); }));
    try {
        player.play(score_of({make_note({.key = 62, .start = 0, .end = 480, .velocity = 90})}), 0, std::nullopt,
                    PRESETS, 80);
        FAIL() << "no error";
    } catch (const SheetPreviewError& error) {
        EXPECT_STREQ(error.what(), PREVIEW_NEEDS_SOUNDFONT_ERROR);
    }
    EXPECT_FALSE(player.has_thread());
    EXPECT_EQ(synth.note_calls().back(), testing::off(0, 60));
}

TEST_F(PreviewPlayerTest, StopFromACallbackDoesNotWaitForItsOwnThread) {
    SheetReviewPreviewPlayer player(synth);
    Flag stopped;
    std::atomic<bool> asked{false};
    std::atomic<double> stop_took{-1.0};
    std::atomic<bool> finished{false};
    player.play(
        score_of({make_note({.key = 60, .start = 0, .end = 96000, .velocity = 90})}), 0, 1, PRESETS, 80,
        [&](double) {
            if (asked.exchange(true)) return;
            const double before = monotonic_seconds();
            player.stop(true);
            stop_took = monotonic_seconds() - before;
            stopped.raise();
        },
        [&] { finished = true; });
    ASSERT_TRUE(stopped.wait(testing::PATIENCE));
    // Waiting for its own thread would sit out the whole bounded wait of a stop.
    EXPECT_GE(stop_took.load(), 0.0);
    EXPECT_LT(stop_took.load(), PREVIEW_STOP_WAIT_SECONDS);
    ASSERT_TRUE(eventually([&] { return !player.has_thread(); }));
    EXPECT_FALSE(finished.load());  // a stopped preview has not finished
    EXPECT_EQ(synth.note_calls().back(), testing::off(0, 60));
}

// A runner stuck in a callback outlives the stop's one-second wait while a newer preview starts.
TEST_F(PreviewPlayerTest, AStaleRunnerNeverSilencesANewerPreview) {
    SheetReviewPreviewPlayer player(synth);
    std::mutex gate;
    gate.lock();
    std::atomic<bool> stuck{false};
    // The callback's copy of the token goes with the runner's record, when the runner has ended.
    auto token = std::make_shared<int>();
    const std::weak_ptr<int> runner_alive = token;
    player.play(score_of({make_note({.key = 60, .start = 0, .end = 96000, .velocity = 90})}), 0, 1, PRESETS, 80,
                [&, token](double) {
                    if (stuck.exchange(true)) return;
                    std::lock_guard wait_here(gate);  // held until the test lets go
                });
    token.reset();
    ASSERT_TRUE(eventually([&] { return stuck.load(); }));
    player.play(score_of({make_note({.key = 64, .start = 0, .end = 96000, .velocity = 90})}), 0, 1, PRESETS,
                80);  // waits 1 s for the old runner
    ASSERT_TRUE(eventually([&] {
        for (const SynthCall& call : synth.note_calls()) {
            if (call == testing::on(0, 64, 90)) return true;
        }
        return false;
    }));
    const std::size_t newer_started = synth.calls().size();
    gate.unlock();  // the old runner ends now, while the newer preview sounds
    ASSERT_TRUE(eventually([&] {
        const std::vector<SynthCall> all = synth.calls();
        return std::find(all.begin() + static_cast<long>(newer_started), all.end(), testing::off(0, 60)) != all.end();
    }));
    ASSERT_TRUE(eventually([&] { return runner_alive.expired(); }));  // all it sent is in
    const std::vector<SynthCall> all = synth.calls();
    const std::vector<SynthCall> after(all.begin() + static_cast<long>(newer_started), all.end());
    // Only its own note ends; no all-notes-off, no sustain-off, the newer note untouched.
    EXPECT_EQ(after, (std::vector<SynthCall>{testing::off(0, 60)})) << testing::describe(after);
    EXPECT_TRUE(player.has_thread());
    EXPECT_EQ(player.channels(), (std::vector<int>{0}));
    player.stop(true);
    EXPECT_EQ(of_kind(synth.calls(), SynthCall::control_change).back(), testing::cc(0, 64, 0));
}

// After shutdown nothing reaches the synthesizer, even from a runner that outlived the wait.
TEST_F(PreviewPlayerTest, ShutdownFencesOffARunnerThatOutlivesItsWait) {
    auto player = std::make_unique<SheetReviewPreviewPlayer>(synth);
    std::mutex gate;
    gate.lock();
    std::atomic<bool> stuck{false};
    auto token = std::make_shared<int>();  // gone with the runner's record, as above
    const std::weak_ptr<int> runner_alive = token;
    player->play(score_of({make_note({.key = 60, .start = 0, .end = 96000, .velocity = 90}),
                           make_note({.key = 62, .start = 480, .end = 96000, .velocity = 90})}),
                 0, 1, PRESETS, 80, [&, token](double) {
                     if (stuck.exchange(true)) return;
                     std::lock_guard wait_here(gate);
                 });
    token.reset();
    ASSERT_TRUE(eventually([&] { return stuck.load(); }));
    // Shutdown gives up on the stuck runner after its bounded wait instead of waiting for it.
    auto shut = std::async(std::launch::async, [&] { player->shutdown(); });
    const bool returned = shut.wait_for(testing::PATIENCE) == std::future_status::ready;
    if (!returned) gate.unlock();
    ASSERT_TRUE(returned) << "shutdown waited for a runner stuck in its callback";
    player.reset();
    const std::size_t calls_at_shutdown = synth.calls().size();
    gate.unlock();
    ASSERT_TRUE(eventually([&] { return runner_alive.expired(); }));  // the runner has ended
    EXPECT_EQ(synth.calls().size(), calls_at_shutdown) << testing::describe(synth.calls());
}

TEST_F(PreviewPlayerTest, ThePreviewThreadCarriesItsNameCutToFifteenBytes) {
    SheetReviewPreviewPlayer player(synth);
    player.play(score_of({make_note({.key = 60, .start = 0, .end = 96000, .velocity = 90})}), 0, 1, PRESETS, 80);
    auto named = [] { return testing::thread_running("ArvolinSheetPre"); };
    EXPECT_TRUE(eventually(named));
    player.stop(true);
    EXPECT_TRUE(eventually([&] { return !named(); }));
}

TEST_F(PreviewPlayerTest, AScoreThatCannotBePreparedFails) {
    SheetReviewPreviewPlayer player(synth);
    ScoreJson broken = {{"format", "arvolin_score"}, {"notes", "not a list"}};
    EXPECT_THROW(player.play(broken, 0, 1, PRESETS, 80), ScoreError);
    EXPECT_FALSE(player.has_thread());
}

}  // namespace
}  // namespace arvolin
