// Real audio: FluidSynth with the test SoundFont, rendered offline with no audio driver.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "engine/scheduler.h"
#include "engine/synth_fluid.h"
#include "engine/track_guidance.h"
#include "engine/support/midi_writer.h"

namespace arvolin {
namespace {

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
struct RenderedAudio {
    std::vector<float> samples;
    double most_behind = 0;  // seconds the renderer was behind the wall clock at worst
};

RenderedAudio play_and_render(FluidSynthBackend& synth, const NoteList& notes, double from, double seconds) {
    PlaybackClock clock;
    PrecisionMidiScheduler scheduler(synth, clock);
    scheduler.load_notes(std::make_shared<const NoteList>(notes), from);
    clock.set_time(from);
    RenderedAudio result;
    std::vector<float>& audio = result.samples;
    std::thread renderer([&] {
        const double t0 = monotonic_seconds();
        std::vector<float> left(64), right(64);
        long rendered = 0;
        while (rendered < long(seconds * kRate)) {
            const long due = long((monotonic_seconds() - t0) * kRate);
            result.most_behind = std::max(result.most_behind, double(due - rendered - 64) / kRate);
            while (rendered + 64 <= due) {
                synth.render_float(64, left.data(), right.data());
                for (int i = 0; i < 64; ++i) audio.push_back(0.5f * (left[i] + right[i]));
                rendered += 64;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    clock.play();
    renderer.join();
    scheduler.shutdown();
    EXPECT_FALSE(scheduler.has_pending_audio());
    return result;
}

// Energy where the notes are and near-silence before the first one. A renderer that falls behind
// on a busy machine moves sounds earlier in the buffer (never later), by as much as it was behind.
void expect_two_notes_at(const RenderedAudio& rendered, double first_at, double second_at) {
    const std::vector<float>& audio = rendered.samples;
    const double early = rendered.most_behind;
    EXPECT_LT(rms(audio, 0.0, first_at - 0.06 - early), 1e-5);
    EXPECT_GT(onset(audio), first_at - 0.06 - early);
    EXPECT_LT(onset(audio), first_at + 0.09);
    const double first = rms(audio, first_at + 0.03, first_at + 0.19);
    const double second = rms(audio, second_at + 0.03, second_at + 0.19);
    EXPECT_GT(first, 0.005);
    EXPECT_GT(second, 0.005);
    // The first note was released before the second one came.
    if (early < 0.07) {
        EXPECT_LT(rms(audio, second_at - 0.1, second_at - early), first / 4);
    } else {
        std::printf("renderer %.0f ms behind: the release before the second note is not told apart\n", early * 1e3);
    }
}

PlayerNote make_note(int key, double start, double end, int track) {
    PlayerNote note;
    note.note = key;
    note.start = start;
    note.end = end;
    note.velocity = 100;
    note.track_index = track;
    return note;
}

TEST_F(RenderTest, ScheduledSongSoundsAtItsNoteTimes) {
    const NoteList notes = {make_note(60, 0.30, 0.50, 0), make_note(67, 0.80, 1.00, 1),
                            make_note(72, 0.80, 0.80, 1)};  // zero length: still sounds 25 ms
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

}  // namespace
}  // namespace arvolin
