// The test-only sheet-tool program: its command lines, outputs and exit codes.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "engine/json_document.h"

#include "engine/midi_reader.h"
#include "engine/support/midi_writer.h"
#include "engine/track_guidance.h"
#include "support/files.h"

namespace arvolin {
namespace {

using testing::write_text;

// A status of -1 means there was no exit code: the pipe did not open, or the program did not end
// by a normal exit. It differs from the 0, 1 and 2 that the tests expect.
struct Result {
    int status = -1;
    std::string out;
};

// Runs the tool with stderr folded into stdout when `merge` is set.
Result tool(const std::string& args, bool merge = false) {
    // The shell splits the arguments, so paths passed in args must hold no spaces or shell
    // characters.
    const std::string command = std::string(ARVOLIN_BINARY_DIR) + "/tools/sheet-tool " + args + (merge ? " 2>&1" : " 2>/dev/null");
    Result r;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) r.out.append(buffer.data(), n);
    // pclose waits for the program and returns a wait status, not an exit code. It comes after the
    // read loop so that the whole output is drained first.
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}


// Two notes in one measure: C4 for one quarter on the default staff, then G2 for two quarters on
// staff 2. At 60 beats a minute one quarter lasts one second, which keeps the expected times
// simple.
const char* const XML =
    "<score-partwise><part-list><score-part id=\"P1\"><part-name>Piano</part-name></score-part></part-list>"
    "<part id=\"P1\"><measure number=\"1\"><attributes><divisions>1</divisions></attributes>"
    "<direction><direction-type><metronome><beat-unit>quarter</beat-unit><per-minute>60</per-minute>"
    "</metronome></direction-type></direction>"
    "<note><pitch><step>C</step><octave>4</octave></pitch><duration>1</duration></note>"
    "<note><pitch><step>G</step><octave>2</octave></pitch><duration>2</duration><staff>2</staff></note>"
    "</measure></part></score-partwise>";

TEST(SheetTool, ParseWriteMidiAndTempo) {
    test::TempDir dir;
    write_text(dir.file("s.musicxml"), XML);
    const Result parsed = tool("parse " + dir.file("s.musicxml").string());
    ASSERT_EQ(parsed.status, 0);
    const auto doc = arvolin::OrderedJson::parse(parsed.out);
    EXPECT_EQ(doc.begin().key(), "format");
    EXPECT_EQ(doc["format"], "arvolin_score");
    EXPECT_EQ(doc["notes"].size(), 2u);
    // The XML gives no alter, so the 0 is filled in by the tool. Comparing the dumped text tells
    // an integer 0 from 0.0 or null.
    EXPECT_EQ(doc["notes"][0]["alter"].dump(), "0");  // prepared
    write_text(dir.file("s.json"), parsed.out);

    // The saved JSON is the tool's own output, so this loop also shows that a parsed score can be
    // fed back and gives the same MIDI as the XML.
    for (const char* in : {"s.musicxml", "s.json"}) {
        const auto out = dir.file(std::string(in) + ".mid");
        ASSERT_EQ(tool("write-midi " + dir.file(in).string() + " " + out.string()).status, 0) << in;
        const ParsedMidi midi = parse_midi(out);
        ASSERT_EQ(midi.notes.size(), 2u);
        EXPECT_EQ(midi.summary.tracks[1].name, "Piano - Treble");
        EXPECT_EQ(midi.summary.tracks[2].name, "Piano - Bass");
        EXPECT_NEAR(midi.notes[1].start, 1.0, 1e-9);  // 60 BPM
    }

    // At 60 BPM, 960 ticks are 2 seconds, so a quarter has 480 ticks; the other way round, 1.5
    // seconds are 720 ticks.
    EXPECT_EQ(tool("tempo " + dir.file("s.json").string() + " 960").out, "2.000000000\n");
    EXPECT_EQ(tool("tempo " + dir.file("s.json").string() + " --seconds 1.5").out, "720.000000\n");
}

TEST(SheetTool, FailuresGiveTheErrorTextAndExitOne) {
    test::TempDir dir;
    write_text(dir.file("t.xml"), "<score-timewise/>");
    const Result r = tool("parse " + dir.file("t.xml").string(), true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "This importer currently supports MusicXML score-partwise documents.\n");

    write_text(dir.file("slow.json"),
               R"({"format": "arvolin_score", "tempo_events": [{"tick": 0, "bpm": 2.0}]})");
    // The score's tempo of 2 BPM is refused, and a file already at the output path must survive
    // that failure untouched.
    write_text(dir.file("old.mid"), "old contents");
    EXPECT_EQ(tool("write-midi " + dir.file("slow.json").string() + " " + dir.file("old.mid").string()).status, 1);
    std::ifstream old(dir.file("old.mid"));
    std::string text;
    std::getline(old, text);
    EXPECT_EQ(text, "old contents");

    // Exit code 2 marks a command line the tool does not accept; code 1 marks a well-formed
    // command that failed, such as one naming a missing file.
    EXPECT_EQ(tool("parse").status, 2);
    EXPECT_EQ(tool("tempo x.json --minutes 3").status, 2);
    EXPECT_EQ(tool("nonsense").status, 2);
    EXPECT_EQ(tool("tempo " + dir.file("missing.json").string() + " 3").status, 1);
}

}  // namespace
}  // namespace arvolin
