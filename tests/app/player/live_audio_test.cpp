// The player on a real audio output, as the program's main starts it: FluidSynth's default
// driver renders on its own thread into a private silent sound server while the player changes
// the synthesizer from the test's thread.
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/player/player_application.h"
#include "app/support/player_loads.h"
#include "app/support/program_under_x.h"
#include "engine/synth_fluid.h"
#include "engine/support/midi_writer.h"
#include "support/eventually.h"
#include "support/installed.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
namespace mw = arvolin::test;

// A busy machine, as the player's thread meets it: another thread on its processor, ahead of it,
// lets it run only in short slices between its own, so the player's thread stops anywhere in its
// work while the audio thread, elsewhere, renders on.
class BusyProcessor {
public:
    BusyProcessor() {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        ::sched_getaffinity(0, sizeof before_, &before_);
        ::sched_setaffinity(0, sizeof one, &one);
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        hog_ = std::thread([this, one] {
            ::sched_setaffinity(0, sizeof one, &one);
            // Ahead of every ordinary thread where the system allows it, and back within microseconds.
            sched_param fifo{};
            fifo.sched_priority = 1;
            ::sched_setscheduler(0, SCHED_FIFO, &fifo);
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            while (!stop_.load()) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
                while (std::chrono::steady_clock::now() < until) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(2));
            }
        });
    }
    ~BusyProcessor() {
        stop_ = true;
        hog_.join();
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 0);
        ::sched_setaffinity(0, sizeof before_, &before_);
    }

private:
    cpu_set_t before_;
    std::atomic<bool> stop_{false};
    std::thread hog_;
};

class PlayerOnTheAudioOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ARVOLIN_NEEDS_INSTALLED(testing::missing_installed({"/usr/bin/pulseaudio", ARVOLIN_TEST_SF2}));
        dir_ = fs::temp_directory_path() / ("arvolin-audio-output-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        testing::make_runtime_dir(dir_);
        testing::start_silent_audio(dir_, pulse_);
        // The sound server the audio driver finds, as the program's own environment names it.
        ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
        synth_ = FluidSynthBackend::create();
        ASSERT_TRUE(synth_->has_audio_driver());
        player_ = std::make_unique<PlayerApplication>(*synth_);
    }
    void TearDown() override {
        if (player_) player_->shutdown_audio();
        player_.reset();
        {
            std::lock_guard guard(SYNTH_LOCK);
            synth_.reset();
        }
        pulse_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    int voices() { return get_active_voice_count(*synth_).value_or(-1); }
    // The frame steps of the main loop that move the transport on.
    void frame_steps() {
        player_->update_preroll();
        player_->settle_view_time();
        player_->check_end_of_song();
    }

    fs::path dir_;
    std::unique_ptr<testing::Child> pulse_;
    std::unique_ptr<FluidSynthBackend> synth_;
    std::unique_ptr<PlayerApplication> player_;
};

// The voices a lowered limit turns off are handed back however the audio thread's blocks fall
// between the player's calls: the readout comes down to the voices that sound, a raised limit
// finds every place free, and a later lowering warns only when voices are above it. The limit is
// lowered while chords sound far above it, again and again, with the player's thread held up at
// any point of its work by a busy processor.
TEST_F(PlayerOnTheAudioOutput, LoweredPolyphonyGivesEveryVoiceBack) {
    constexpr int kLowerings = 400;
    int lowered = 0;
    const fs::path song = dir_ / "chords.mid";
    mw::write_bytes(song, mw::dense_chord_song(8));  // 8 parts of 4-note chords, 8 a second
    ASSERT_TRUE(player_->load_soundfont(ARVOLIN_TEST_SF2)) << player_->status_message;
    ASSERT_TRUE(testing::add_and_wait(*player_, {song.string()}));
    ASSERT_TRUE(player_->play_or_resume());
    ASSERT_TRUE(testing::eventually([&] {
        frame_steps();
        return voices() > 64;
    })) << "the chords sound";

    {
        BusyProcessor busy;
        for (int i = 0; i < kLowerings; ++i) {
            ASSERT_TRUE(testing::eventually([&] {
                frame_steps();
                return voices() > 24 || player_->playback_state == PlaybackState::finished;
            }));
            if (player_->playback_state == PlaybackState::finished) break;
            player_->apply_polyphony(16);
            player_->apply_polyphony(DEFAULT_POLYPHONY);
            ++lowered;
        }
    }
    EXPECT_GE(lowered, 50) << "lowered while voices sounded above the limit";
    EXPECT_EQ(player_->polyphony, DEFAULT_POLYPHONY);
    EXPECT_EQ(player_->apply_polyphony(16), 16);
    EXPECT_TRUE(testing::eventually([&] {
        frame_steps();
        return voices() <= 16;
    })) << "the limit holds: " << voices() << " voices";

    ASSERT_TRUE(testing::eventually([&] {
        frame_steps();
        return player_->playback_state == PlaybackState::finished && voices() == 0;
    })) << "after the song " << voices() << " voices are still counted at a limit of 16";
    EXPECT_EQ(player_->apply_polyphony(DEFAULT_POLYPHONY), DEFAULT_POLYPHONY);
    EXPECT_EQ(voices(), 0);
    EXPECT_EQ(player_->apply_polyphony(16), 16);
    EXPECT_EQ(player_->status_message, "FluidSynth polyphony set to 16 voices.") << "nothing sounds to be stolen";
    EXPECT_EQ(player_->status_color, STATUS_COLOR);

    // The places all sound again: a replay's chords reach far past the lowered limit once raised.
    EXPECT_EQ(player_->apply_polyphony(DEFAULT_POLYPHONY), DEFAULT_POLYPHONY);
    ASSERT_TRUE(player_->start_from_beginning());
    EXPECT_TRUE(testing::eventually([&] {
        frame_steps();
        return voices() > 64;
    })) << voices() << " voices";
}

}  // namespace
}  // namespace arvolin
