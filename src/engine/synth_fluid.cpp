#include "engine/synth_fluid.h"

#include <algorithm>
#include <array>
#include <vector>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fluidsynth.h>

#include "engine/regular_file.h"
#include "engine/soundfont_presets.h"

namespace arvolin {

namespace {

constexpr int RING_ENTRIES_PER_VOICE = 64;  // FluidSynth sizes its ring as polyphony x 64
constexpr int BLOCK_FRAMES = 64;            // FluidSynth renders, and empties its ring, per 64 frames

std::atomic<long long> ring_overflows{0};

void count_ring_overflows(int level, const char* message, void*) {
    if (message && std::strstr(message, "Ringbuffer full")) ring_overflows.fetch_add(1, std::memory_order_relaxed);
    fluid_default_log_function(level, message, nullptr);
}

void watch_ring_overflows() {
    static std::once_flag once;
    std::call_once(once, [] { fluid_set_log_function(FLUID_WARN, count_ring_overflows, nullptr); });
}

}  // namespace

long long FluidSynthBackend::ring_overflow_count() { return ring_overflows.load(std::memory_order_relaxed); }

std::optional<AudioBufferPlan> audio_buffer_plan(int default_period_size, int default_periods) {
    constexpr int PERIODS = 4, LARGE_PERIOD = 256, MAX_PERIOD = 8192;
    if (default_period_size <= 0 || default_periods <= PERIODS) return std::nullopt;
    if (default_period_size >= LARGE_PERIOD) return std::nullopt;
    const long long frames = static_cast<long long>(default_period_size) * default_periods;
    if (frames % PERIODS != 0 || frames / PERIODS > MAX_PERIOD) return std::nullopt;
    return AudioBufferPlan{static_cast<int>(frames / PERIODS), PERIODS};
}

std::unique_ptr<FluidSynthBackend> FluidSynthBackend::create(const FluidSynthOptions& options) {
    watch_ring_overflows();
    std::unique_ptr<FluidSynthBackend> backend(new FluidSynthBackend());
    backend->settings_ = new_fluid_settings();
    if (!backend->settings_) throw std::runtime_error("cannot create FluidSynth settings");
    fluid_settings_t* settings = backend->settings_;
    fluid_settings_setnum(settings, "synth.gain", options.gain);
    fluid_settings_setnum(settings, "synth.sample-rate", options.sample_rate);
    fluid_settings_setint(settings, "synth.midi-channels", options.midi_channels);
    fluid_settings_setint(settings, "synth.polyphony", options.polyphony);
    if (options.start_audio) {
        int default_size = 0, default_periods = 0;
        if (fluid_settings_getint_default(settings, "audio.period-size", &default_size) == FLUID_OK &&
            fluid_settings_getint_default(settings, "audio.periods", &default_periods) == FLUID_OK) {
            if (const auto plan = audio_buffer_plan(default_size, default_periods)) {
                fluid_settings_setint(settings, "audio.period-size", plan->period_size);
                fluid_settings_setint(settings, "audio.periods", plan->periods);
            }
        }
        if (!options.audio_driver.empty() &&
            fluid_settings_setstr(settings, "audio.driver", options.audio_driver.c_str()) != FLUID_OK) {
            throw std::runtime_error("unknown audio driver \"" + options.audio_driver + "\"");
        }
        if (!options.audio_file.empty()) {
            fluid_settings_setstr(settings, "audio.file.name", options.audio_file.c_str());
            if (fluid_settings_setstr(settings, "audio.file.type", "wav") != FLUID_OK)
                throw std::runtime_error("this FluidSynth cannot write WAV files");
        }
    }

    backend->synth_ = new_fluid_synth(settings);
    if (!backend->synth_) throw std::runtime_error("cannot create the FluidSynth synthesizer");
    int polyphony = options.polyphony;
    fluid_settings_getint(settings, "synth.polyphony", &polyphony);
    backend->polyphony_ = std::max(1, polyphony);
    backend->ring_capacity_ = static_cast<long long>(backend->polyphony_) * RING_ENTRIES_PER_VOICE;
    // A quarter: the calls of one portion may still sit in the ring beside the previous one's, and
    // MIDI input and our estimates keep some room.
    backend->portion_budget_ = std::max<long long>(1, backend->ring_capacity_ / 4);

    if (!options.start_audio) {
        backend->handover_ = true;  // the owner renders with `render_float`
    } else {
        char name[64] = "default";
        fluid_settings_copystr(settings, "audio.driver", name, sizeof name);
        int period_size = 0;
        fluid_settings_getint(settings, "audio.period-size", &period_size);
        if (std::strcmp(name, "file") == 0) {
            // FluidSynth's own file driver renders on a timer of its own; ours renders the same
            // blocks in real time and knows when each one empties the ring.
            backend->file_renderer_ = new_fluid_file_renderer(backend->synth_);
            if (!backend->file_renderer_) throw std::runtime_error("cannot start the audio driver \"file\"");
            double rate = options.sample_rate;
            fluid_settings_getnum(settings, "synth.sample-rate", &rate);
            backend->handover_ = period_size >= BLOCK_FRAMES;
            FluidSynthBackend* self = backend.get();
            const double period = std::max(BLOCK_FRAMES, period_size) / std::max(1.0, rate);
            backend->file_thread_ = std::thread([self, period] { self->file_render_loop(period); });
        } else {
            backend->audio_driver_ = new_fluid_audio_driver2(settings, &FluidSynthBackend::audio_callback, backend.get());
            if (backend->audio_driver_) {
                backend->handover_ = true;
            } else {
                // A driver without callbacks renders by itself: calls then go straight in.
                backend->audio_driver_ = new_fluid_audio_driver(settings, backend->synth_);
            }
            if (!backend->audio_driver_) {
                throw std::runtime_error(std::string("cannot start the audio driver \"") + name + "\"");
            }
        }
    }
    if (options.start_midi_input) {
        // Nothing is sent through these; MIDI keyboards reach the synthesizer directly.
        backend->router_ = new_fluid_midi_router(settings, fluid_synth_handle_midi_event, backend->synth_);
        // Without a MIDI input device the player plays as usual, so a missing driver is no error.
        if (backend->router_) {
            backend->midi_driver_ = new_fluid_midi_driver(settings, fluid_midi_router_handle_midi_event, backend->router_);
        }
    }
    return backend;
}

FluidSynthBackend::~FluidSynthBackend() {
    if (midi_driver_) delete_fluid_midi_driver(midi_driver_);
    if (router_) delete_fluid_midi_router(router_);
    if (audio_driver_) delete_fluid_audio_driver(audio_driver_);
    if (file_thread_.joinable()) {
        file_stop_ = true;
        file_thread_.join();
    }
    if (file_renderer_) delete_fluid_file_renderer(file_renderer_);
    {
        std::lock_guard guard(SYNTH_LOCK);
        if (synth_) delete_fluid_synth(synth_);
        synth_ = nullptr;
    }
    if (settings_) delete_fluid_settings(settings_);
    readers_.clear();  // the fonts they read were deleted with the synthesizer
}

int FluidSynthBackend::note_on(int channel, int key, int velocity) {
    return submit({Call::NoteOn, channel, key, velocity});
}

int FluidSynthBackend::note_off(int channel, int key) { return submit({Call::NoteOff, channel, key, 0}); }

int FluidSynthBackend::control_change(int channel, int control, int value) {
    return submit({Call::ControlChange, channel, control, value});
}

bool FluidSynthBackend::take_into_portion(const Call& call) {
    const long long cost = call_cost(call);
    const long long voices = call.kind == Call::NoteOn ? voices_per_note_ : 0;
    const bool first = portion_cost_ == 0 && portion_voices_ == 0;
    if (!first && (portion_cost_ + cost > portion_budget_ || portion_voices_ + voices > polyphony_)) return false;
    portion_cost_ += cost;
    portion_voices_ += voices;
    return true;
}

int FluidSynthBackend::submit(const Call& call) {
    std::lock_guard lock(handover_lock_);
    if (!handover_) return apply(call);
    if (queued_.empty() && lowering_ == Lowering::none && take_into_portion(call)) return apply(call);
    // Answered as FluidSynth answers a call it accepts; callers act on refusals only for values
    // that the access layer already checks.
    if (call.kind == Call::ControlChange && call.a == 64 && call.b < 64 && !queued_.empty() &&
        queued_.back().kind == Call::ControlChange && queued_.back().channel == call.channel &&
        queued_.back().a == 123) {
        // All notes off, then the pedal up: whatever the channel's waiting notes would do ends
        // here, so a Stop does not wait behind a backlog of them.
        const int channel = call.channel;
        std::erase_if(queued_, [channel](const Call& waiting) {
            return waiting.channel == channel && waiting.kind != Call::ControlChange;
        });
        std::erase_if(restrikes_, [channel](const Restrike& note) { return note.channel == channel; });
    }
    queued_.push_back(call);
    return FLUID_OK;
}

int FluidSynthBackend::apply(const Call& call) {
    switch (call.kind) {
        case Call::NoteOn: {
            const int before = fluid_synth_get_active_voice_count(synth_);
            const int result = fluid_synth_noteon(synth_, call.channel, call.a, call.b);
            const int started = fluid_synth_get_active_voice_count(synth_) - before;
            voices_per_note_ = std::max(voices_per_note_, started);
            return result;
        }
        case Call::NoteOff:
            return fluid_synth_noteoff(synth_, call.channel, call.a);
        case Call::ControlChange:
            return fluid_synth_cc(synth_, call.channel, call.a, call.b);
    }
    return FLUID_FAILED;
}

// Ring entries a call may take at most: a voice start (or a stolen voice) takes a few dozen, a
// release one per voice, a controller a few per voice it modulates.
long long FluidSynthBackend::call_cost(const Call& call) {
    if (call.kind == Call::NoteOn) return static_cast<long long>(RING_ENTRIES_PER_VOICE) * voices_per_note_;
    const long long voices = std::max(0, fluid_synth_get_active_voice_count(synth_));
    return (call.kind == Call::NoteOff ? voices : 4 * voices) + RING_ENTRIES_PER_VOICE;
}

void FluidSynthBackend::begin_block(bool wait_for_lock) {
    std::unique_lock lock(handover_lock_, std::defer_lock);
    if (wait_for_lock) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return;  // the audio thread never waits: this portion simply goes on into the next block
    }
    portion_cost_ = 0;
    portion_voices_ = 0;
    switch (lowering_) {
        case Lowering::none:
            break;
        case Lowering::cut:
            cut_to_lowered_limit();
            lowering_ = Lowering::hand_back;
            return;  // the block about to render finishes the voices above the new limit
        case Lowering::hand_back:
            // FluidSynth takes the finished voices back under the old limit before it drops.
            lowering_ = Lowering::none;
            fluid_settings_setint(settings_, "synth.polyphony", polyphony_);
            strike_kept_notes();
            break;
    }
    while (!queued_.empty() && take_into_portion(queued_.front())) {
        apply(queued_.front());
        queued_.pop_front();
    }
}

int FluidSynthBackend::set_polyphony(long long value) {
    if (value < MIN_POLYPHONY || value > MAX_POLYPHONY) return FLUID_FAILED;
    const int limit = static_cast<int>(value);
    std::lock_guard lock(handover_lock_);
    const int in_force = fluid_synth_get_polyphony(synth_);
    if (limit >= in_force) {
        const int result = fluid_settings_setint(settings_, "synth.polyphony", limit);
        if (result == FLUID_OK) {
            polyphony_ = limit;
            lowering_ = Lowering::none;
            strike_kept_notes();
        }
        return result;
    }
    if (!handover_) {
        int result = FLUID_OK;
        keep_recent_notes(limit, in_force,
                          [&] { result = fluid_settings_setint(settings_, "synth.polyphony", limit); });
        if (result == FLUID_OK) polyphony_ = limit;
        strike_kept_notes();
        return result;
    }
    // The cut waits for the rendering side, between two blocks: a block rendered while FluidSynth
    // stood at the new limit would finish the voices above it where FluidSynth never looks for
    // them again.
    polyphony_ = limit;
    lowering_ = Lowering::cut;
    return FLUID_OK;
}

void FluidSynthBackend::cut_to_lowered_limit() {
    // Turns off the voices from the new limit up, then puts the old limit back so that the block
    // finishing them hands them back. Nothing renders meanwhile: this runs before a block.
    const int in_force = fluid_synth_get_polyphony(synth_);
    if (polyphony_ >= in_force) return;
    keep_recent_notes(polyphony_, in_force, [&] { fluid_synth_set_polyphony(synth_, polyphony_); });
    fluid_synth_set_polyphony(synth_, in_force);
}

void FluidSynthBackend::keep_recent_notes(int limit, int in_force, const std::function<void()>& cut) {
    constexpr std::size_t NOT_LISTED = static_cast<std::size_t>(-1);
    struct Note {
        unsigned id = 0;
        int channel = 0, key = 0, velocity = 0, voice_count = 0;
        bool held = false, sustained = false;
        std::vector<fluid_voice_t*> voices;  // empty for a note still waiting to be struck again
        bool on = false, pedal = false;      // some voice still keyed, or kept by a pedal
    };
    std::vector<Note> notes;
    for (const Restrike& waiting : restrikes_) {
        Note& note = notes.emplace_back();
        note.id = waiting.id;
        note.channel = waiting.channel;
        note.key = waiting.key;
        note.velocity = waiting.velocity;
        note.voice_count = waiting.voices;
        note.held = true;
        note.sustained = waiting.sustained;
    }
    std::vector<fluid_voice_t*> list(static_cast<std::size_t>(in_force) + 1, nullptr);
    fluid_synth_get_voicelist(synth_, list.data(), static_cast<int>(list.size()), -1);
    std::unordered_map<unsigned, std::size_t> by_id;
    for (const Restrike& waiting : restrikes_) by_id.emplace(waiting.id, NOT_LISTED);
    for (fluid_voice_t* voice : list) {
        if (!voice) break;
        // One note-on's voices share its id, and ids grow with each note-on.
        const unsigned id = fluid_voice_get_id(voice);
        auto [at, fresh] = by_id.try_emplace(id, notes.size());
        if (at->second == NOT_LISTED) continue;  // turned off by the last cut, to be struck again
        if (fresh) {
            Note& note = notes.emplace_back();
            note.id = id;
            note.channel = fluid_voice_get_channel(voice);
            note.key = fluid_voice_get_key(voice);
            note.velocity = fluid_voice_get_velocity(voice);
        }
        Note& note = notes[at->second];
        note.on = note.on || fluid_voice_is_on(voice);
        note.pedal = note.pedal || fluid_voice_is_sustained(voice) || fluid_voice_is_sostenuto(voice);
        note.voices.push_back(voice);
        ++note.voice_count;
    }
    for (Note& note : notes) {
        if (note.voices.empty()) continue;
        note.held = note.on || note.pedal;
        note.sustained = !note.on && note.pedal;
    }
    std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
        return a.held != b.held ? a.held : a.id > b.id;
    });
    int room = limit;
    std::vector<const Note*> kept;
    for (const Note& note : notes) {
        if (note.voice_count <= room) {
            room -= note.voice_count;
            kept.push_back(&note);
        } else if (note.held && !note.voices.empty()) {
            fluid_synth_stop(synth_, note.id);
        }
    }
    cut();
    // The cut leaves FluidSynth at the new limit; only the voices in the places below it are
    // listed now (a turned-off voice still counts as playing until a block has rendered).
    std::vector<fluid_voice_t*> survivors(static_cast<std::size_t>(limit) + 1, nullptr);
    fluid_synth_get_voicelist(synth_, survivors.data(), static_cast<int>(survivors.size()), -1);
    std::sort(survivors.begin(), survivors.end(), std::less<>());
    restrikes_.clear();
    for (const Note* note : kept) {
        if (!note->held) continue;  // a released note the cut took is left to end
        const unsigned id = note->id;
        const bool whole = std::all_of(note->voices.begin(), note->voices.end(), [&](fluid_voice_t* voice) {
            return std::binary_search(survivors.begin(), survivors.end(), voice, std::less<>());
        });
        if (whole && !note->voices.empty()) continue;
        if (!note->voices.empty()) fluid_synth_stop(synth_, id);  // what is left of a layered note
        restrikes_.push_back({.id = id, .channel = note->channel, .key = note->key, .velocity = note->velocity,
                              .voices = note->voice_count, .sustained = note->sustained});
    }
}

void FluidSynthBackend::strike_kept_notes() {
    std::vector<Call> calls;
    for (auto note = restrikes_.rbegin(); note != restrikes_.rend(); ++note) {  // oldest first
        calls.push_back({Call::NoteOn, note->channel, note->key, note->velocity});
        if (note->sustained) calls.push_back({Call::NoteOff, note->channel, note->key, 0});
    }
    restrikes_.clear();
    if (!handover_) {
        for (const Call& call : calls) apply(call);
        return;
    }
    queued_.insert(queued_.begin(), calls.begin(), calls.end());
}

std::size_t FluidSynthBackend::queued_calls() {
    std::lock_guard lock(handover_lock_);
    return queued_.size() + restrikes_.size();
}

int FluidSynthBackend::audio_callback(void* data, int len, int nfx, float* fx[], int nout, float* out[]) {
    auto* self = static_cast<FluidSynthBackend*>(data);
    constexpr int MAX_BUFFERS = 16;
    if (nout < 2 || nout > MAX_BUFFERS || nfx > MAX_BUFFERS) {
        self->begin_block(false);
        return fluid_synth_process(self->synth_, len, nfx, fx, nout, out);
    }
    float* dry[MAX_BUFFERS];
    float* wet[MAX_BUFFERS];
    // Without effect buffers of its own the driver gets reverb and chorus mixed into the dry pair.
    const int wet_count = nfx > 0 ? nfx : 4;
    for (int done = 0; done < len;) {
        const int frames = std::min(BLOCK_FRAMES, len - done);
        // Only a whole block is sure to render one, which empties the ring.
        if (frames == BLOCK_FRAMES) self->begin_block(false);
        for (int i = 0; i < nout; ++i) dry[i] = out[i] + done;
        for (int i = 0; i < wet_count; ++i) wet[i] = nfx > 0 ? fx[i] + done : dry[i % 2];
        if (fluid_synth_process(self->synth_, frames, wet_count, wet, nout, dry) != FLUID_OK) return FLUID_FAILED;
        done += frames;
    }
    return FLUID_OK;
}

void FluidSynthBackend::file_render_loop(double period_seconds) {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(period_seconds));
    auto due = clock::now();
    while (!file_stop_.load()) {
        std::this_thread::sleep_until(due);
        due += period;
        begin_block(true);
        if (fluid_file_renderer_process_block(file_renderer_) != FLUID_OK) break;
    }
}

int FluidSynthBackend::program_select(int channel, int soundfont_id, int bank, int preset) {
    return fluid_synth_program_select(synth_, channel, soundfont_id, bank, preset);
}

int FluidSynthBackend::load_soundfont(const std::string& path) {
    return fluid_synth_sfload(synth_, path.c_str(), 0);
}

// FluidSynth keeps, in every font its loader read, the loader's file access (read again for samples
// loaded on demand): the reader stays while any of its fonts may be in use. Each read has a
// reader of its own, so a newer read never waits for an older one.
struct FluidSynthBackend::SoundFontReader {
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    ~SoundFontReader() {
        if (synth) delete_fluid_synth(synth);
        if (settings) delete_fluid_settings(settings);
    }
};

namespace {

// The reader's loader opens files through these. FluidSynth tries its other loaders on a file
// that ours gives up on, so ours is handed a name no other loader can open ("/dev/null/..."),
// under which it finds the real path; samples loaded on demand later open it the same way.
struct ReadInProgress {
    std::stop_token stop;
    SoundFontCatalogue catalogue;
    bool opened = false;
};

class SoundFontNames {
public:
    static SoundFontNames& instance() {
        static SoundFontNames names;
        return names;
    }
    std::string add(const std::string& path) {
        std::lock_guard guard(lock_);
        paths_.push_back(path);
        return PREFIX + std::to_string(paths_.size() - 1);
    }
    std::optional<std::string> path_of(std::string_view name) {
        if (!name.starts_with(PREFIX)) return std::nullopt;
        const std::string_view digits = name.substr(std::strlen(PREFIX));
        std::size_t index = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            index = index * 10 + static_cast<std::size_t>(c - '0');
        }
        std::lock_guard guard(lock_);
        if (digits.empty() || index >= paths_.size()) return std::nullopt;
        return paths_[index];
    }

private:
    static constexpr const char* PREFIX = "/dev/null/arvolin-soundfont-";
    std::mutex lock_;
    std::deque<std::string> paths_;
};

// The read this thread is running, seen by the loader's first open.
thread_local ReadInProgress* current_read = nullptr;

struct OpenSoundFont {
    explicit OpenSoundFont(const std::string& path) : file(path) {}
    RegularFile file;
    std::uint64_t position = 0;
    std::stop_token stop;  // of the read that opened it; none for a later sample load
};

void* open_soundfont(const char* name) {
    const std::optional<std::string> path = SoundFontNames::instance().path_of(name ? name : "");
    if (!path) return nullptr;
    auto open = std::make_unique<OpenSoundFont>(*path);
    if (!open->file.is_open()) return nullptr;
    if (ReadInProgress* read = current_read; read && !read->opened) {
        // The presets come from the file FluidSynth reads, also when the path now names another.
        read->opened = true;
        read->catalogue = read_sf2_catalogue(open->file);
        if (!read->catalogue.refusal.empty()) return nullptr;
        open->stop = read->stop;
    }
    return open.release();
}

int read_soundfont(void* buffer, fluid_long_long_t count, void* handle) {
    auto* open = static_cast<OpenSoundFont*>(handle);
    if (count < 0 || open->stop.stop_requested()) return FLUID_FAILED;
    const long long got = open->file.read_at(open->position, buffer, static_cast<std::size_t>(count));
    if (got != count) return FLUID_FAILED;
    open->position += static_cast<std::uint64_t>(count);
    return FLUID_OK;
}

int seek_soundfont(void* handle, fluid_long_long_t offset, int origin) {
    auto* open = static_cast<OpenSoundFont*>(handle);
    long long base = 0;
    if (origin == SEEK_CUR) base = static_cast<long long>(open->position);
    else if (origin == SEEK_END) base = static_cast<long long>(open->file.size());
    else if (origin != SEEK_SET) return FLUID_FAILED;
    const long long target = base + offset;
    if (target < 0) return FLUID_FAILED;
    open->position = static_cast<std::uint64_t>(target);
    return FLUID_OK;
}

fluid_long_long_t tell_soundfont(void* handle) {
    return static_cast<fluid_long_long_t>(static_cast<OpenSoundFont*>(handle)->position);
}

int close_soundfont(void* handle) {
    delete static_cast<OpenSoundFont*>(handle);
    return FLUID_OK;
}

std::atomic<long long> stopped_reads{0};

class FluidReadSoundFont final : public ReadSoundFont {
public:
    FluidReadSoundFont(std::string path, fluid_sfont_t* font, std::shared_ptr<void> reader)
        : ReadSoundFont(std::move(path)), font(font), reader(std::move(reader)) {}
    ~FluidReadSoundFont() override {
        if (font) delete_fluid_sfont(font);  // read, but never added
    }
    bool loaded() const override { return font != nullptr; }
    fluid_sfont_t* font;
    std::shared_ptr<void> reader;
};

}  // namespace

long long FluidSynthBackend::stopped_read_count() { return stopped_reads.load(std::memory_order_relaxed); }

SynthBackend::SoundFontReader FluidSynthBackend::soundfont_reader() {
    // Read as the synthesizer in use reads: its rate, and its samples in memory or on demand.
    double rate = SYNTH_SAMPLE_RATE;
    fluid_settings_getnum(settings_, "synth.sample-rate", &rate);
    std::vector<std::pair<std::string, int>> copied;
    for (const char* name : {"synth.dynamic-sample-loading", "synth.lock-memory"}) {
        int value = 0;
        if (fluid_settings_getint(settings_, name, &value) == FLUID_OK) copied.emplace_back(name, value);
    }
    return [rate, copied](const std::string& path, std::stop_token stop) -> std::unique_ptr<ReadSoundFont> {
        auto reader = std::make_shared<SoundFontReader>();
        reader->settings = new_fluid_settings();
        if (!reader->settings) return nullptr;
        fluid_settings_setnum(reader->settings, "synth.sample-rate", rate);
        for (const auto& [name, value] : copied) fluid_settings_setint(reader->settings, name.c_str(), value);
        fluid_settings_setint(reader->settings, "synth.polyphony", 1);
        fluid_settings_setint(reader->settings, "synth.midi-channels", 16);
        reader->synth = new_fluid_synth(reader->settings);
        if (!reader->synth) return nullptr;
        fluid_sfloader_t* loader = new_fluid_defsfloader(reader->settings);
        if (!loader) return nullptr;
        fluid_sfloader_set_callbacks(loader, open_soundfont, read_soundfont, seek_soundfont, tell_soundfont,
                                     close_soundfont);
        fluid_synth_add_sfloader(reader->synth, loader);  // tried first; the synthesizer owns it

        ReadInProgress read{stop, {}, false};
        current_read = &read;
        int id = fluid_synth_sfload(reader->synth, SoundFontNames::instance().add(path).c_str(), 0);
        current_read = nullptr;
        if (id == FLUID_FAILED && !stop.stop_requested() && read.catalogue.refusal.empty()) {
            // No SoundFont 2 our loader could read: FluidSynth's other loaders (DLS) may take it.
            id = fluid_synth_sfload(reader->synth, path.c_str(), 0);
        }
        auto result = std::make_unique<FluidReadSoundFont>(path, nullptr, reader);
        if (read.opened) result->catalogue = std::move(read.catalogue);
        if (id == FLUID_FAILED) {
            result->stopped = stop.stop_requested();
            if (result->stopped) stopped_reads.fetch_add(1, std::memory_order_relaxed);
            return result;
        }
        fluid_sfont_t* font = fluid_synth_get_sfont_by_id(reader->synth, id);
        if (!font || fluid_synth_remove_sfont(reader->synth, font) != FLUID_OK) return result;
        result->font = font;
        return result;
    };
}

int FluidSynthBackend::add_soundfont(std::unique_ptr<ReadSoundFont> soundfont) {
    auto* read = dynamic_cast<FluidReadSoundFont*>(soundfont.get());
    if (!read) return load_soundfont(soundfont ? soundfont->path : std::string());
    if (!read->font) return FLUID_FAILED;
    // Adding a font selects every channel's program anew from the top of the stack; the channels
    // go back to the presets they had, as a load without a reset leaves them.
    const int channels = fluid_synth_count_midi_channels(synth_);
    std::vector<std::array<int, 3>> programs(static_cast<std::size_t>(std::max(0, channels)));
    for (int channel = 0; channel < channels; ++channel) {
        auto& [font, bank, preset] = programs[static_cast<std::size_t>(channel)];
        if (fluid_synth_get_program(synth_, channel, &font, &bank, &preset) != FLUID_OK) font = 0;
    }
    const int id = fluid_synth_add_sfont(synth_, read->font);
    if (id == FLUID_FAILED) return FLUID_FAILED;
    read->font = nullptr;  // the synthesizer's now
    readers_.push_back(std::move(read->reader));
    for (int channel = 0; channel < channels; ++channel) {
        const auto& [font, bank, preset] = programs[static_cast<std::size_t>(channel)];
        int now = 0, now_bank = 0, now_preset = 0;
        fluid_synth_get_program(synth_, channel, &now, &now_bank, &now_preset);
        if (font > 0 && now != font) fluid_synth_program_select(synth_, channel, font, bank, preset);
    }
    return id;
}

int FluidSynthBackend::active_voice_count() { return fluid_synth_get_active_voice_count(synth_); }

int FluidSynthBackend::set_int_setting(const std::string& name, long long value) {
    if (name == "synth.polyphony") return set_polyphony(value);
    if (value < INT_MIN || value > INT_MAX) return FLUID_FAILED;
    return fluid_settings_setint(settings_, name.c_str(), static_cast<int>(value));
}

int FluidSynthBackend::set_num_setting(const std::string& name, double value) {
    return fluid_settings_setnum(settings_, name.c_str(), value);
}

std::optional<SynthSettingValue> FluidSynthBackend::read_setting(const std::string& name) {
    if (name == "synth.polyphony") {
        std::lock_guard lock(handover_lock_);
        if (lowering_ != Lowering::none) return SynthSettingValue(static_cast<long long>(polyphony_));
    }
    int whole = 0;
    if (fluid_settings_getint(settings_, name.c_str(), &whole) == FLUID_OK) return SynthSettingValue(static_cast<long long>(whole));
    char text[256] = {};
    if (fluid_settings_copystr(settings_, name.c_str(), text, sizeof text) == FLUID_OK) return SynthSettingValue(std::string(text));
    double number = 0.0;
    if (fluid_settings_getnum(settings_, name.c_str(), &number) == FLUID_OK) return SynthSettingValue(number);
    return std::nullopt;
}

bool FluidSynthBackend::render_float(int frames, float* left, float* right) {
    std::lock_guard guard(SYNTH_LOCK);
    for (int done = 0; done < frames;) {
        const int count = std::min(BLOCK_FRAMES, frames - done);
        if (count == BLOCK_FRAMES) begin_block(true);
        if (fluid_synth_write_float(synth_, count, left + done, 0, 1, right + done, 0, 1) != FLUID_OK) return false;
        done += count;
    }
    return true;
}

}  // namespace arvolin
