// A synthesizer that passes every call on and remembers when each note-on was made: how the
// timing benchmarks see a note-on's lateness.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/playback_clock.h"
#include "engine/synth.h"

namespace arvolin::bench {

// Wraps another synthesizer and answers with that one's results, so it can stand wherever a
// SynthBackend is expected. Note-ons also leave an entry in a log, which grows until clear()
// empties it. The mutex guards the log alone; forwarded calls run outside it.
class TimedSynth final : public SynthBackend {
public:
    explicit TimedSynth(SynthBackend& inner) : inner_(inner) {}
    struct On {
        int channel, key;
        double time;  // monotonic_seconds() when the call was made
    };
    int note_on(int channel, int key, int velocity) override {
        // Read before the lock, so waiting for the mutex doesn't count as lateness. With several
        // calling threads, entries can therefore land slightly out of time order.
        const double now = monotonic_seconds();
        {
            std::lock_guard guard(mutex_);
            // Logged before the inner result is known, so failed note-ons count too.
            ons_.push_back({channel, key, now});
        }
        return inner_.note_on(channel, key, velocity);
    }
    int note_off(int channel, int key) override { return inner_.note_off(channel, key); }
    int control_change(int channel, int control, int value) override { return inner_.control_change(channel, control, value); }
    int program_select(int channel, int id, int bank, int preset) override { return inner_.program_select(channel, id, bank, preset); }
    int load_soundfont(const std::string& path) override { return inner_.load_soundfont(path); }
    int active_voice_count() override { return inner_.active_voice_count(); }
    int set_int_setting(const std::string& name, long long value) override { return inner_.set_int_setting(name, value); }
    int set_num_setting(const std::string& name, double value) override { return inner_.set_num_setting(name, value); }
    std::optional<SynthSettingValue> read_setting(const std::string& name) override { return inner_.read_setting(name); }
    // Returns a copy made under the lock, so callers can walk it while notes keep arriving.
    std::vector<On> ons() {
        std::lock_guard guard(mutex_);
        return ons_;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        ons_.clear();
    }

private:
    // Not owned: must outlive this object.
    SynthBackend& inner_;
    std::mutex mutex_;
    std::vector<On> ons_;
};

}  // namespace arvolin::bench
