// The test-only midi-play program: the preset line it prints for each track, drum tracks included.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "engine/support/midi_writer.h"

namespace arvolin {
namespace {

using namespace arvolin::test;

struct Result {
    int status = -1;
    std::string err;
};

// Runs midi-play with its standard error captured; standard output (the trace) is dropped.
Result midi_play(const std::string& args) {
    const std::string command = std::string(ARVOLIN_BINARY_DIR) + "/tools/midi-play " + args + " 2>&1 >/dev/null";
    Result r;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) r.err.append(buffer.data(), n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A drum track moved off the percussion channel by the channel plan plays the SoundFont's kit, as
// in the player: the kit of its program, else the first kit; a melodic track keeps its program.
TEST(MidiPlayTool, DrumTrackGetsTheKitThePlayerChooses) {
    struct Case {
        const char* soundfont;
        int drum_program;
        const char* drum_line;
    };
    const Case cases[] = {
        {ARVOLIN_TEST_SF2, 0, "track 2 \"Drums\" -> channel 2, preset 128:0 Standard"},
        {ARVOLIN_TEST_SF2, 99, "track 2 \"Drums\" -> channel 2, preset 128:0 Standard"},  // no such kit: the first
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drum_line);
        const auto midi = dir.file("drums-" + std::to_string(c.drum_program) + ".mid");
        write_bytes(midi, build_midi_file(1, 480,
                                          {{set_tempo(0, 500000)},
                                           {track_name(0, "Piano"), program_change(0, 0, 0), note_on(0, 0, 60),
                                            note_off(120, 0, 60)},
                                           {track_name(0, "Drums"), program_change(0, 9, c.drum_program),
                                            note_on(0, 9, 36), note_off(120, 9, 36), note_on(0, 9, 38),
                                            note_off(120, 9, 38)}}));
        const auto wav = dir.file("out.wav");
        const Result r = midi_play(midi.string() + " --sf2 " + c.soundfont + " --wav " + wav.string());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.drum_line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("track 1 \"Piano\" -> channel 1, preset 0:0 "), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace arvolin
