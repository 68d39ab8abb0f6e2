// Real audio: FluidSynth with the test SoundFont, rendered offline with no audio driver.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "engine/scheduler.h"
#include "engine/synth_fluid.h"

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

TEST_F(RenderTest, ScheduledSongSoundsAtItsNoteTimes) {
    // The scheduler plays in real time; a thread renders in step with the wall clock, like an audio
    // driver would, so sample positions are wall-clock times since playback started.
    NoteList notes;
    auto add = [&](int key, double start, double end, int track) {
        PlayerNote note;
        note.note = key;
        note.start = start;
        note.end = end;
        note.velocity = 100;
        note.track_index = track;
        notes.push_back(note);
    };
    add(60, 0.30, 0.50, 0);
    add(67, 0.80, 1.00, 1);
    add(72, 0.80, 0.80, 1);  // zero length: still sounds 25 ms
    PlaybackClock clock;
    PrecisionMidiScheduler scheduler(*synth, clock);
    scheduler.load_notes(std::make_shared<const NoteList>(notes), -0.01);
    clock.set_time(-0.01);

    std::vector<float> audio;
    std::atomic<bool> done{false};
    const double duration = 1.4;
    std::thread renderer([&] {
        const double t0 = monotonic_seconds();
        std::vector<float> left(64), right(64);
        long rendered = 0;
        while (rendered < long(duration * kRate)) {
            const long due = long((monotonic_seconds() - t0) * kRate);
            while (rendered + 64 <= due) {
                synth->render_float(64, left.data(), right.data());
                for (int i = 0; i < 64; ++i) audio.push_back(0.5f * (left[i] + right[i]));
                rendered += 64;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        done = true;
    });
    clock.play();
    renderer.join();
    scheduler.shutdown();

    // Clock at -0.01 s when the render started: the first note sounds ~0.31 s in.
    // The renderer may lag a little on a busy machine, which moves sounds earlier in the buffer.
    EXPECT_LT(rms(audio, 0.0, 0.25), 1e-5);
    EXPECT_GT(onset(audio), 0.25);
    EXPECT_LT(onset(audio), 0.40);
    const double first = rms(audio, 0.34, 0.50);
    const double second = rms(audio, 0.84, 1.00);
    EXPECT_GT(first, 0.005);
    EXPECT_GT(second, 0.005);
    EXPECT_LT(rms(audio, 0.70, 0.80), first / 4);  // the first note was released
    EXPECT_FALSE(scheduler.has_pending_audio());
}

}  // namespace
}  // namespace arvolin
