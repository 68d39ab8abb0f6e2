// Real audio: FluidSynth with the test SoundFont, rendered offline with no audio driver.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <tuple>

#include <fluidsynth.h>
#include <gtest/gtest.h>

#include "engine/midi_reader.h"
#include "engine/scheduler.h"
#include "engine/synth_fluid.h"
#include "engine/track_guidance.h"
#include "engine/support/midi_writer.h"
#include "support/patience.h"
#include "engine/support/player_notes.h"

namespace arvolin {
namespace {

using test::make_note;

constexpr int kRate = 44100;

double rms(const std::vector<float>& samples, double from_seconds, double to_seconds) {
    const auto first = static_cast<std::size_t>(std::max(0.0, from_seconds) * kRate);
    const auto last = std::min(samples.size(), static_cast<std::size_t>(to_seconds * kRate));
    if (last <= first) return 0.0;
    double sum = 0.0;
    for (std::size_t i = first; i < last; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(last - first));
}

// First time (seconds) at which the signal leaves near-silence.
double onset(const std::vector<float>& samples, double threshold = 0.002) {
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > threshold) return double(i) / kRate;
    return -1.0;
}

class RenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        FluidSynthOptions options;
        options.start_audio = false;
        options.start_midi_input = false;
        synth = FluidSynthBackend::create(options);
        soundfont = synth_load_soundfont(*synth, ARVOLIN_TEST_SF2);
        ASSERT_GE(soundfont, 0);
        for (int channel : {0, 1}) {
            ASSERT_TRUE(select_preset(*synth, soundfont, channel, {0, 0, "Piano"}));
            set_channel_volume(*synth, channel, 100);
        }
    }
    void render(std::vector<float>& out, double seconds) {
        const int frames = static_cast<int>(seconds * kRate);
        std::vector<float> left(frames), right(frames);
        ASSERT_TRUE(synth->render_float(frames, left.data(), right.data()));
        for (int i = 0; i < frames; ++i) out.push_back(0.5f * (left[i] + right[i]));
    }
    std::unique_ptr<FluidSynthBackend> synth;
    int soundfont = -1;
};

TEST_F(RenderTest, NotesVolumeAndGainShapeTheRenderedSound) {
    std::vector<float> audio;
    render(audio, 0.2);
    ASSERT_EQ(synth_note_on(*synth, 0, 60, scale_midi_velocity(100)), 0);
    render(audio, 0.3);
    const double loud = rms(audio, 0.2, 0.5);
    EXPECT_LT(rms(audio, 0.0, 0.2), 1e-5);
    EXPECT_GT(loud, 0.005);

    stop_all_notes(*synth, {0});
    render(audio, 0.6);  // the release dies away
    EXPECT_LT(rms(audio, 1.0, 1.1), loud / 100);

    set_channel_volume(*synth, 0, 0);
    synth_note_on(*synth, 0, 60, 100);
    render(audio, 0.3);
    EXPECT_LT(rms(audio, 1.1, 1.4), 1e-5);  // channel volume 0: silent
    stop_all_notes(*synth, {0});
    render(audio, 0.6);

    set_channel_volume(*synth, 0, 100);
    set_synth_gain_multiplier(*synth, 4.0);
    synth_note_on(*synth, 0, 60, scale_midi_velocity(100));
    render(audio, 0.3);
    EXPECT_NEAR(rms(audio, 2.0, 2.3) / loud, 4.0, 0.4);  // gain scales the output linearly
}

// Plays `notes` through the scheduler in real time from song time `from` while a thread renders in
// step with the wall clock, as an audio driver would: sample positions are wall-clock times since
// playback started.
// Plays `notes` from `from` and renders `seconds` of the synthesizer's output in 64-frame blocks, on
// a clock that runs on the rendered samples. Each block is rendered only once the scheduler has
// looked at the clock at that block's start, so every sound lands where the song puts it, however
// busy the machine is.
std::vector<float> play_and_render(FluidSynthBackend& synth, const NoteList& notes, double from, double seconds) {
    auto rendered_seconds = std::make_shared<std::atomic<double>>(0.0);
    PlaybackClock clock{1.0, [rendered_seconds] { return rendered_seconds->load(); }};
    PrecisionMidiScheduler scheduler(synth, clock);
    scheduler.load_notes(std::make_shared<const NoteList>(notes), from);
    clock.set_time(from);
    clock.play();
    // Two wake-ups after the clock moved: the pass between them read the moved clock. A wake given
    // while the thread is still between its wait and its next pass is taken by that pass, so it is
    // given again until the thread has woken twice.
    auto one_pass = [&] {
        const std::uint64_t seen = scheduler.wakeup_count();
        const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
        while (scheduler.wakeup_count() < seen + 2) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            scheduler.wake();
            std::this_thread::yield();
        }
        return true;
    };
    std::vector<float> audio;
    std::vector<float> left(64), right(64);
    for (long rendered = 0; rendered < long(seconds * kRate); rendered += 64) {
        rendered_seconds->store(double(rendered) / kRate);
        if (!one_pass()) {
            ADD_FAILURE() << "the scheduler stopped looking at the clock";
            break;
        }
        synth.render_float(64, left.data(), right.data());
        for (int i = 0; i < 64; ++i) audio.push_back(0.5f * (left[i] + right[i]));
    }
    scheduler.shutdown();
    EXPECT_FALSE(scheduler.has_pending_audio());
    return audio;
}

// Energy where the notes are and near-silence before the first one.
void expect_two_notes_at(const std::vector<float>& audio, double first_at, double second_at) {
    EXPECT_LT(rms(audio, 0.0, first_at - 0.06), 1e-5);
    EXPECT_GT(onset(audio), first_at - 0.06);
    EXPECT_LT(onset(audio), first_at + 0.09);
    const double first = rms(audio, first_at + 0.03, first_at + 0.19);
    const double second = rms(audio, second_at + 0.03, second_at + 0.19);
    EXPECT_GT(first, 0.005);
    EXPECT_GT(second, 0.005);
    // The first note was released before the second one came.
    EXPECT_LT(rms(audio, second_at - 0.1, second_at), first / 4);
}

TEST_F(RenderTest, ScheduledSongSoundsAtItsNoteTimes) {
    const NoteList notes = {
        make_note({.key = 60, .start = 0.30, .end = 0.50, .track = 0}),
        make_note({.key = 67, .start = 0.80, .end = 1.00, .track = 1}),
        make_note({.key = 72, .start = 0.80, .end = 0.80, .track = 1})};  // zero length: still sounds 25 ms
    // The clock starts at -0.01 s: the first note sounds 0.31 s into the buffer.
    expect_two_notes_at(play_and_render(*synth, notes, -0.01, 1.4), 0.31, 0.81);
}

TEST_F(RenderTest, MidiFileSoundsAtItsTempoMappedTimes) {
    // 480 ticks per beat at 120 bpm: tick 288 is 0.3 s, tick 768 is 0.8 s.
    using namespace arvolin::test;
    TempDir dir;
    const auto path = dir.file("two-notes.mid");
    write_bytes(path, build_midi_file(1, 480,
                                      {{set_tempo(0, 500000)},
                                       {track_name(0, "Piano"), note_on(288, 0, 60), note_off(192, 0, 60),
                                        note_on(288, 0, 67), note_off(192, 0, 67)}}));
    const ParsedMidi song = parse_midi(path);
    ASSERT_EQ(song.notes.size(), 2u);
    EXPECT_EQ(synth_channel_for(song.notes[0]), 1);
    expect_two_notes_at(play_and_render(*synth, song.notes, -0.01, 1.4), 0.31, 0.81);
}

// FluidSynth drops a call that finds its voice-event ring full (64 entries per voice of the
// polyphony it was made with), and only rendering empties the ring. Bursts far larger than the
// ring, sent while nothing renders, must still release every note once rendering catches up.
// A synthesizer rendered only when the test says so, with the piano on channels 0 .. channels - 1.
std::unique_ptr<FluidSynthBackend> offline_piano_synth(int polyphony, int channels) {
    FluidSynthOptions options;
    options.start_audio = false;
    options.start_midi_input = false;
    options.polyphony = polyphony;
    auto synth = FluidSynthBackend::create(options);
    const int soundfont = synth_load_soundfont(*synth, ARVOLIN_TEST_SF2);
    EXPECT_GE(soundfont, 0);
    for (int channel = 0; channel < channels; ++channel) {
        EXPECT_TRUE(select_preset(*synth, soundfont, channel, {0, 0, "Piano"}));
        set_channel_volume(*synth, channel, 100);
    }
    return synth;
}

class EventRingTest : public ::testing::Test {
protected:
    static constexpr int kPolyphony = 64;  // a ring of 4096 entries
    static constexpr int kChannels = 8;

    // The renderer runs late: only when the test says so.
    static std::unique_ptr<FluidSynthBackend> make_synth() { return offline_piano_synth(kPolyphony, kChannels); }
    static std::vector<int> channels() {
        std::vector<int> all;
        for (int channel = 0; channel < kChannels; ++channel) all.push_back(channel);
        return all;
    }

    // Renders until no voice sounds and nothing waits, at most `limit` seconds of audio; returns
    // the audio seconds that took, or a negative number when the limit was reached.
    static double render_until_silent(FluidSynthBackend& synth, double limit, int* most_voices = nullptr) {
        std::vector<float> left(441), right(441);
        for (int step = 0; step * 0.01 < limit; ++step) {
            if (synth.queued_calls() == 0 && get_active_voice_count(synth) == 0) return step * 0.01;
            EXPECT_TRUE(synth.render_float(441, left.data(), right.data()));
            if (most_voices) *most_voices = std::max(*most_voices, get_active_voice_count(synth).value_or(0));
        }
        return -1.0;
    }
};

TEST_F(EventRingTest, BurstFarLargerThanTheRingReleasesEveryNote) {
    enum class End { NoteOffs, AllNotesOff, PedalThenAllNotesOff };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"every note gets its note-off", End::NoteOffs},
        {"no note-offs, then all-notes-off", End::AllNotesOff},
        {"sustain pedal down halfway, note-offs, then all-notes-off", End::PedalThenAllNotesOff},
    };
    constexpr int kRounds = 40, kKeys = 60, kRepeats = 20;
    // Each round repeats one key 20 times and strikes 60 keys on 8 channels (a key struck again
    // while its earlier voices still sound fills the ring fastest). Nothing renders meanwhile; the
    // all-notes-off of a Stop comes once the late audio thread has caught up for 0.5 s.
    auto burst = [&](FluidSynthBackend& synth, const Case& c, auto&& note_on, auto&& note_off, auto&& cc) {
        const bool offs = c.end != End::AllNotesOff;
        for (int round = 0; round < kRounds; ++round) {
            if (c.end == End::PedalThenAllNotesOff && round == kRounds / 2) {
                for (int channel : channels()) cc(channel, 64, 127);  // the pedal goes down halfway
            }
            for (int channel : channels()) {
                for (int repeat = 0; repeat < kRepeats; ++repeat) {
                    note_on(channel, 60);
                    if (offs) note_off(channel, 60);
                }
                for (int key = 36; key < 36 + kKeys; ++key) note_on(channel, key);
            }
            if (offs) {
                for (int channel : channels())
                    for (int key = 36; key < 36 + kKeys; ++key) note_off(channel, key);
            }
        }
        if (c.end != End::NoteOffs) {
            std::vector<float> left(22050), right(22050);
            ASSERT_TRUE(synth.render_float(22050, left.data(), right.data()));
            for (int channel : channels()) {
                cc(channel, 123, 0);
                cc(channel, 64, 0);
            }
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long long overflows_before = FluidSynthBackend::ring_overflow_count();
        auto synth = make_synth();
        ASSERT_EQ(synth->event_ring_capacity(), 64LL * kPolyphony);
        int sounding = 0;
        burst(*synth, c, [&](int channel, int key) { synth_note_on(*synth, channel, key, 100); },
              [&](int channel, int key) { synth_note_off(*synth, channel, key); },
              [&](int channel, int control, int value) {
                  if (control == 123) sounding = std::max(sounding, get_active_voice_count(*synth).value_or(0));
                  synth_control_change(*synth, channel, control, value);
              });
        EXPECT_GT(synth->queued_calls(), 0u) << "the burst was meant to outgrow the ring";
        int most_voices = std::max(sounding, get_active_voice_count(*synth).value_or(0));
        const double took = render_until_silent(*synth, 120.0, &most_voices);
        EXPECT_GE(took, 0.0) << "voices still sounding: " << get_active_voice_count(*synth).value_or(-1);
        EXPECT_GE(most_voices, kPolyphony / 2) << "the notes were struck";
        EXPECT_EQ(synth->queued_calls(), 0u);
        EXPECT_EQ(FluidSynthBackend::ring_overflow_count(), overflows_before) << "FluidSynth dropped calls";
        std::printf("%s: %.2f s of audio until 0 voices (most %d)\n", c.name, took, most_voices);

        // The same burst made straight into FluidSynth overflows its ring: the case tests the fault.
        auto direct = make_synth();
        fluid_synth_t* raw = direct->raw();
        burst(*direct, c, [&](int channel, int key) { fluid_synth_noteon(raw, channel, key, 100); },
              [&](int channel, int key) { fluid_synth_noteoff(raw, channel, key); },
              [&](int channel, int control, int value) { fluid_synth_cc(raw, channel, control, value); });
        EXPECT_GT(FluidSynthBackend::ring_overflow_count(), overflows_before);
    }
}

// The scheduler's own bursts: a dense song sent while the audio thread is held back, then caught
// up by a late renderer, to its end or to a Stop.
TEST_F(EventRingTest, SchedulerBurstWhileAudioIsHeldBack) {
    NoteList notes;
    for (int i = 0; i < 6000; ++i)
        notes.push_back(
            make_note({.key = 30 + (i * 7) % 70, .start = 0.0001 * i, .end = 0.0001 * i + 0.05, .track = i % 6}));
    std::sort(notes.begin(), notes.end(), [](const PlayerNote& a, const PlayerNote& b) {
        return std::tie(a.start, a.track_index, a.note) < std::tie(b.start, b.track_index, b.note);
    });
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "Stop after 0.3 s of late audio" : "played to its end");
        const long long overflows_before = FluidSynthBackend::ring_overflow_count();
        auto synth = make_synth();
        PlaybackClock clock;
        PrecisionMidiScheduler scheduler(*synth, clock);
        scheduler.load_notes(std::make_shared<const NoteList>(notes), -0.01);
        clock.set_time(-0.01);
        clock.set_speed(2.0);
        clock.play();
        // Nothing renders meanwhile: the song's calls outgrow the ring many times over.
        for (int wait = 0; wait < 6000 && (clock.get_time() < 0.7 || scheduler.has_pending_audio()); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(scheduler.has_pending_audio());
        clock.pause();
        EXPECT_GT(synth->queued_calls(), 1000u) << "the burst was meant to outgrow the ring";
        int most_voices = 0;
        if (stop) {
            std::vector<float> left(13230), right(13230);
            ASSERT_TRUE(synth->render_float(13230, left.data(), right.data()));
            most_voices = get_active_voice_count(*synth).value_or(0);
            scheduler.seek(0.0);  // Stop: all-notes-off and sustain off on every channel of the song
        }
        const double took = render_until_silent(*synth, 120.0, &most_voices);
        EXPECT_GE(took, 0.0) << "voices still sounding: " << get_active_voice_count(*synth).value_or(-1);
        EXPECT_GE(most_voices, kPolyphony / 2) << "the notes were struck";
        EXPECT_EQ(FluidSynthBackend::ring_overflow_count(), overflows_before) << "FluidSynth dropped calls";
        std::printf("scheduler burst%s: %.2f s of audio until 0 voices (most %d)\n", stop ? " and Stop" : "", took,
                    most_voices);
        scheduler.shutdown();
    }
}

// A polyphony limit holds from the block after it is set, whether voices sounded then or not: no
// more voices sound than the limit, the next notes take places within it, and a voice turned off
// by a lower limit gives its place back (raising the limit again finds every place free).
TEST(PolyphonyLimit, HoldsSetAtRestAndLoweredWhileNotesSound) {
    struct Case {
        const char* name;
        std::vector<int> before;  // limits set before the 96 notes
        std::vector<int> after;   // limits set while they sound
        int limit;
    };
    const Case cases[] = {
        {"set to 16 at rest", {16}, {}, 16},
        {"lowered from 512 to 16 while 96 notes sound", {}, {16}, 16},
        {"raised to 16512, then lowered to 16 while they sound", {16512}, {16}, 16},
        {"lowered twice in one block, to 40 then 24", {}, {40, 24}, 24},
    };
    constexpr int kChannels = 8, kNotes = 96;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto synth = offline_piano_synth(DEFAULT_POLYPHONY, kChannels);
        std::vector<float> left(64), right(64);
        // Renders whole blocks; the most voices counted after any of them.
        auto render_blocks = [&](int blocks) {
            int most = 0;
            for (int i = 0; i < blocks; ++i) {
                EXPECT_TRUE(synth->render_float(64, left.data(), right.data()));
                most = std::max(most, get_active_voice_count(*synth).value_or(-1));
            }
            return most;
        };
        auto set_limits = [&](const std::vector<int>& limits) {
            for (int limit : limits) EXPECT_EQ(set_synth_polyphony(*synth, limit), limit);
        };
        set_limits(c.before);
        render_blocks(2);
        for (int i = 0; i < kNotes; ++i) synth_note_on(*synth, i % kChannels, 30 + i % 70, 100);
        const int struck = render_blocks(40);
        set_limits(c.after);
        EXPECT_EQ(read_synth_polyphony(*synth), c.limit) << "the readout shows the new limit at once";
        if (!c.after.empty()) {
            EXPECT_EQ(struck, kNotes) << "every note sounded before the change";
        }
        render_blocks(1);  // the block that turns the voices above the limit off
        EXPECT_LE(render_blocks(1034), c.limit) << "over 1.5 s";  // 1034 blocks of 64 frames
        EXPECT_EQ(get_active_voice_count(*synth), c.limit) << "the limit's worth of notes still sounds";

        // Eight new notes take places within the limit, each of them sounding.
        for (int key = 100; key < 108; ++key) synth_note_on(*synth, 0, key, 100);
        EXPECT_LE(render_blocks(40), c.limit);
        std::vector<fluid_voice_t*> voices(4096, nullptr);
        fluid_synth_get_voicelist(synth->raw(), voices.data(), static_cast<int>(voices.size()), -1);
        for (int key = 100; key < 108; ++key) {
            EXPECT_TRUE(std::any_of(voices.begin(), voices.end(),
                                    [key](fluid_voice_t* v) { return v && fluid_voice_get_key(v) == key; }))
                << "key " << key << " got no voice";
        }

        // Everything released: no voice stays counted, and every place sounds again at 512.
        stop_all_notes(*synth, {0, 1, 2, 3, 4, 5, 6, 7});
        render_blocks(4);
        for (int wait = 0; wait < 2000 && get_active_voice_count(*synth) != 0; ++wait) render_blocks(10);
        EXPECT_EQ(get_active_voice_count(*synth), 0);
        EXPECT_EQ(set_synth_polyphony(*synth, 512), 512);
        for (int i = 0; i < kNotes; ++i) synth_note_on(*synth, i % kChannels, 30 + i % 70, 100);
        EXPECT_EQ(render_blocks(40), kNotes);
    }
}

}  // namespace
}  // namespace arvolin
