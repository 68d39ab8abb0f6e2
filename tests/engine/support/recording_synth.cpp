/*
 * Stands in for a synthesizer by storing calls in a list instead of making sound. Playing, loading
 * and setting calls pass through record(), which stamps the time and appends under the mutex, so
 * one thread can play while another looks. Settings are also kept by name for read_setting to
 * answer from. Readers get copies of the list, which later calls do not change.
 */
#include "engine/support/recording_synth.h"

#include <sstream>

#include "engine/playback_clock.h"

namespace arvolin::testing {

// These three builders serve both the recorder and a test's expected calls. Equality leaves out
// time, name and number, so a built call matches a recorded one.
SynthCall on(int channel, int key, int velocity) { return {SynthCall::note_on, channel, key, velocity}; }
SynthCall off(int channel, int key) { return {SynthCall::note_off, channel, key, 0}; }
SynthCall cc(int channel, int control, int value) { return {SynthCall::control_change, channel, control, value}; }

std::string describe(const SynthCall& call) {
    std::ostringstream out;
    switch (call.kind) {
        case SynthCall::note_on: out << "on(" << call.channel << "," << call.key << "," << call.value << ")"; break;
        case SynthCall::note_off: out << "off(" << call.channel << "," << call.key << ")"; break;
        case SynthCall::control_change: out << "cc(" << call.channel << "," << call.key << "," << call.value << ")"; break;
        // Shows channel, bank and preset; the SoundFont id, held in number, is left out.
        case SynthCall::program_select: out << "program(" << call.channel << "," << call.key << "," << call.value << ")"; break;
        case SynthCall::load_soundfont: out << "sfload(" << call.name << ")"; break;
        case SynthCall::set_int: out << "setint(" << call.name << "," << call.value << ")"; break;
        case SynthCall::set_num: out << "setnum(" << call.name << "," << call.number << ")"; break;
    }
    return out.str();
}

// Each call is followed by a space, the last one too, and an empty list gives an empty string.
std::string describe(const std::vector<SynthCall>& calls) {
    std::string text;
    for (const auto& call : calls) text += describe(call) + " ";
    return text;
}

void RecordingSynth::record(SynthCall call) {
    // The time is taken before the lock, so waiting for the mutex does not delay it. With several
    // calling threads, list order can therefore differ from time order.
    call.time = monotonic_seconds();
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
}

int RecordingSynth::note_on(int channel, int key, int velocity) {
    record(on(channel, key, velocity));
    return 0;
}
int RecordingSynth::note_off(int channel, int key) {
    record(off(channel, key));
    return 0;
}
int RecordingSynth::control_change(int channel, int control, int value) {
    record(cc(channel, control, value));
    return 0;
}
int RecordingSynth::program_select(int channel, int soundfont_id, int bank, int preset) {
    SynthCall call{SynthCall::program_select, channel, bank, preset};
    // The integer fields are already taken by channel, bank and preset, so the id travels in
    // number, which equality does not compare.
    call.number = soundfont_id;
    record(call);
    return program_select_answer;
}
int RecordingSynth::load_soundfont(const std::string& path) {
    SynthCall call{SynthCall::load_soundfont};
    call.name = path;
    record(call);
    return 1;
}
int RecordingSynth::active_voice_count() { return voice_count_answer; }
int RecordingSynth::set_int_setting(const std::string& name, long long value) {
    // The recorded value is narrowed to int, while the settings map below keeps the full long
    // long.
    SynthCall call{SynthCall::set_int, 0, 0, static_cast<int>(value)};
    call.name = name;
    record(call);
    // record() has released the mutex by now. It must not be called with the lock held, since
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard guard(mutex_);
    settings_[name] = value;
    return 0;
}
int RecordingSynth::set_num_setting(const std::string& name, double value) {
    SynthCall call{SynthCall::set_num};
    call.name = name;
    call.number = value;
    record(call);
    std::lock_guard guard(mutex_);
    settings_[name] = value;
    return 0;
}
std::optional<SynthSettingValue> RecordingSynth::read_setting(const std::string& name) {
    std::lock_guard guard(mutex_);
    // An override wins over a stored setting, even when it holds no value: that is how a test
    // makes a setting that was written read back as absent.
    if (auto it = readback_override.find(name); it != readback_override.end()) return it->second;
    if (auto it = settings_.find(name); it != settings_.end()) return it->second;
    return std::nullopt;
}

std::vector<SynthCall> RecordingSynth::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

std::vector<SynthCall> RecordingSynth::note_calls() const {
    std::vector<SynthCall> notes;
    // calls() locks and copies, so the filtering runs on a snapshot without holding the mutex.
    for (const auto& call : calls()) {
        if (call.kind == SynthCall::note_on || call.kind == SynthCall::note_off) notes.push_back(call);
    }
    return notes;
}

// Forgets the calls only; stored settings, overrides and scripted answers stay.
void RecordingSynth::clear() {
    std::lock_guard guard(mutex_);
    calls_.clear();
}


}  // namespace arvolin::testing
