// The FluidSynth synthesizer behind `SynthBackend`: created with the player's settings, started
// with an audio driver (or none, for offline rendering), deleted under SYNTH_LOCK.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/synth.h"

struct _fluid_hashtable_t;
struct _fluid_synth_t;
struct _fluid_audio_driver_t;
struct _fluid_midi_router_t;
struct _fluid_midi_driver_t;
struct _fluid_file_renderer_t;

namespace arvolin {

struct FluidSynthOptions {
    double gain = FLUIDSYNTH_BASE_GAIN * INITIAL_GAIN_MULTIPLIER;
    double sample_rate = SYNTH_SAMPLE_RATE;
    int midi_channels = MAX_SYNTH_MIDI_CHANNELS;
    int polyphony = DEFAULT_POLYPHONY;
    // Start an audio driver; without one the caller renders with `render_float`.
    bool start_audio = true;
    // Empty: the platform's default driver. "file" writes `audio_file` (WAV) in real time.
    std::string audio_driver;
    std::string audio_file;
    // MIDI router and MIDI input driver; their failure never stops start-up.
    bool start_midi_input = true;
};

// The audio output buffer: FluidSynth's default latency (period size x periods frames, which
// differs per platform) kept whole, in four periods where the default cuts it into smaller ones
// than 256 frames (16 x 64 on Linux and macOS becomes 4 x 256: a quarter of the audio thread's
// wake-ups, the same 23 ms). No value where the default periods are already that large (8 x 512
// on Windows): the default stays.
struct AudioBufferPlan {
    int period_size = 0;
    int periods = 0;
    bool operator==(const AudioBufferPlan&) const = default;
};
std::optional<AudioBufferPlan> audio_buffer_plan(int default_period_size, int default_periods);

// FluidSynth queues what a call does to its voices (starts, releases, parameter changes) in a ring
// of 64 x "synth.polyphony" entries, sized when the synthesizer is made, which only its audio
// thread empties at each rendered block; a call that finds the ring full is dropped with the
// warning "Ringbuffer full". So note-ons, note-offs and controller changes are handed over in
// measured portions: one call goes straight in while the portion since the last block has room,
// and the rest wait in order in a queue of ours, which the rendering side applies before each
// block. Nothing is dropped when the audio thread falls behind; the calls are only later.
//
// A lowered polyphony holds at once: FluidSynth turns off the voices above a lowered limit but
// takes a finished voice back only below the limit in force, so those voices would stay counted
// as sounding and their places could never sound again. They are turned off between two blocks
// on the rendering side, while the old limit still covers them (no block may render in between),
// and the limit drops before the block after the one that finishes them; the calls made
// meanwhile wait in the queue. A block also starts at most as many voices as the polyphony, the
// most FluidSynth can steal places for in one block.
//
// Lowering keeps the most recently started notes that fit the new limit, held notes before
// released ones, and releases the rest. FluidSynth cuts by place, not by age, and cannot move a
// voice, so a kept held note whose place lies above the new limit is struck again (same channel,
// key and velocity) as the first call once the limit holds, in a place the released notes free.
class FluidSynthBackend final : public SynthBackend {
public:
    // Creates settings and synthesizer and starts audio as the options say. Throws
    // std::runtime_error with a readable message when the synthesizer or its audio cannot start.
    static std::unique_ptr<FluidSynthBackend> create(const FluidSynthOptions& options = {});
    ~FluidSynthBackend() override;
    FluidSynthBackend(const FluidSynthBackend&) = delete;
    FluidSynthBackend& operator=(const FluidSynthBackend&) = delete;

    int note_on(int channel, int key, int velocity) override;
    int note_off(int channel, int key) override;
    int control_change(int channel, int control, int value) override;
    int program_select(int channel, int soundfont_id, int bank, int preset) override;
    int load_soundfont(const std::string& path) override;
    // Each read by a synthesizer of its own that only reads SoundFonts (it renders nothing), so the
    // one in use plays and answers on while a large file loads and reads never wait for each
    // other; the presets come from the bytes FluidSynth reads, and a file beyond the limits of
    // read_sf2_catalogue never reaches it. Adding the font read takes a moment under SYNTH_LOCK
    // and, like load_soundfont, leaves every channel's preset as it was.
    SoundFontReader soundfont_reader() override;
    int add_soundfont(std::unique_ptr<ReadSoundFont> soundfont) override;
    int active_voice_count() override;
    int set_int_setting(const std::string& name, long long value) override;
    int set_num_setting(const std::string& name, double value) override;
    std::optional<SynthSettingValue> read_setting(const std::string& name) override;

    // Offline rendering (no audio driver): `frames` stereo frames into two buffers, under
    // SYNTH_LOCK. Returns false when FluidSynth refuses.
    bool render_float(int frames, float* left, float* right);
    bool has_audio_driver() const { return audio_driver_ != nullptr || file_renderer_ != nullptr; }
    _fluid_synth_t* raw() const { return synth_; }
    // Entries of FluidSynth's voice-event ring (64 x the polyphony it was made with).
    long long event_ring_capacity() const { return ring_capacity_; }
    // Calls waiting for the next rendered block.
    std::size_t queued_calls();
    // "Ringbuffer full" warnings FluidSynth has logged in this process (each one a dropped call).
    static long long ring_overflow_count();
    // SoundFont reads in this process that gave up early because their stop was requested.
    static long long stopped_read_count();

private:
    FluidSynthBackend() = default;

    struct Call {
        enum Kind { NoteOn, NoteOff, ControlChange } kind;
        int channel, a, b;
    };
    int submit(const Call& call);
    int apply(const Call& call);
    long long call_cost(const Call& call);
    // Before each rendered block: the previous block took everything out of the ring, so a new
    // portion starts and the queued calls go in as far as it has room.
    void begin_block(bool wait_for_lock);
    int set_polyphony(long long value);
    // Before a block: turns off the voices a lowered limit leaves out, FluidSynth keeping its old limit.
    void cut_to_lowered_limit();
    // Chooses the notes a limit of `limit` keeps and releases the others; `cut` sets FluidSynth's
    // own limit to `limit`, and the kept held notes it turns off are remembered in `restrikes_`.
    void keep_recent_notes(int limit, int in_force, const std::function<void()>& cut);
    // The remembered notes, struck again at the front of the queue (or at once without handover).
    void strike_kept_notes();
    // Counts the call into the portion of the coming block when it still fits (the first always does).
    bool take_into_portion(const Call& call);
    static int audio_callback(void* data, int len, int nfx, float* fx[], int nout, float* out[]);
    void file_render_loop(double period_seconds);

    // Whether the blocks are known to us (our audio callback, our file thread or `render_float`);
    // without that every call goes straight to FluidSynth.
    bool handover_ = false;
    long long ring_capacity_ = 0;
    long long portion_budget_ = 0;
    std::mutex handover_lock_;
    std::deque<Call> queued_;
    long long portion_cost_ = 0;
    long long portion_voices_ = 0;  // voices the note-ons of this portion may start
    int voices_per_note_ = 4;  // most voices one note-on has started, never below 4
    // A kept note that the lowered limit turned off.
    struct Restrike {
        unsigned id;  // its first note-on's id, which orders it by age
        int channel, key, velocity;
        int voices;      // voices it sounded with
        bool sustained;  // held by a pedal: released again at once, so the pedal holds it
    };
    std::vector<Restrike> restrikes_;  // most recent first
    int polyphony_ = 0;  // the limit in force, or the one being lowered to
    // A lowered limit: its cut waits for the next block, which then finishes the voices above it;
    // the limit drops before the block after.
    enum class Lowering { none, cut, hand_back } lowering_ = Lowering::none;

    _fluid_file_renderer_t* file_renderer_ = nullptr;
    std::thread file_thread_;
    std::atomic<bool> file_stop_{false};

    struct SoundFontReader;
    // The readers of the fonts added: those fonts keep using them, so they go after the synthesizer.
    std::vector<std::shared_ptr<void>> readers_;

    _fluid_hashtable_t* settings_ = nullptr;
    _fluid_synth_t* synth_ = nullptr;
    _fluid_audio_driver_t* audio_driver_ = nullptr;
    _fluid_midi_router_t* router_ = nullptr;
    _fluid_midi_driver_t* midi_driver_ = nullptr;
};

}  // namespace arvolin
