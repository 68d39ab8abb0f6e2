// A synthesizer stand-in that records every call with the counter time it was made at.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/synth.h"

namespace arvolin::testing {

struct SynthCall {
    enum Kind { note_on, note_off, control_change, program_select, load_soundfont, set_int, set_num };
    Kind kind = note_on;
    int channel = 0;
    int key = 0;        // key, controller, bank
    int value = 0;      // velocity, controller value, preset
    double time = 0.0;  // monotonic_seconds() when made
    std::string name{};  // setting name or SoundFont path
    double number = 0.0;
    bool operator==(const SynthCall& other) const {
        return kind == other.kind && channel == other.channel && key == other.key && value == other.value;
    }
};

SynthCall on(int channel, int key, int velocity);
SynthCall off(int channel, int key);
SynthCall cc(int channel, int control, int value);
std::string describe(const SynthCall& call);
std::string describe(const std::vector<SynthCall>& calls);

class RecordingSynth : public SynthBackend {
public:
    int note_on(int channel, int key, int velocity) override;
    int note_off(int channel, int key) override;
    int control_change(int channel, int control, int value) override;
    int program_select(int channel, int soundfont_id, int bank, int preset) override;
    int load_soundfont(const std::string& path) override;
    int active_voice_count() override;
    int set_int_setting(const std::string& name, long long value) override;
    int set_num_setting(const std::string& name, double value) override;
    std::optional<SynthSettingValue> read_setting(const std::string& name) override;

    std::vector<SynthCall> calls() const;
    // Only the note-on and note-off calls.
    std::vector<SynthCall> note_calls() const;
    void clear();

    // Scripted answers.
    int program_select_answer = 0;
    int voice_count_answer = 0;
    // What read_setting answers; empty map entry = no value.
    std::map<std::string, std::optional<SynthSettingValue>> readback_override;

private:
    void record(SynthCall call);
    mutable std::mutex mutex_;
    std::vector<SynthCall> calls_;
    std::map<std::string, SynthSettingValue> settings_;
};

}  // namespace arvolin::testing
