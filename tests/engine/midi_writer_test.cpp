// The Standard MIDI File writer, read back through our own reader, and the atomic file write.
#include "engine/midi_writer.h"

#include <fstream>

#include <gtest/gtest.h>

#include "engine/atomic_file.h"
#include "engine/midi_file.h"
#include "engine/support/midi_writer.h"

namespace arvolin {
namespace {

// Encodes tracks to bytes and decodes them again with the reader, checks that values outside the
// format's ranges throw, and checks that the atomic file write replaces a target whole. A track is
// filled event by event, closed with end_of_track and handed to encode_midi_file with the others.
// The first argument of an event call is the delta from the event before it, not an absolute time.
TEST(MidiWriter, WritesWhatTheReaderReadsBack) {
    std::vector<MidiTrackWriter> tracks(2);
    tracks[0].set_tempo(0, 400000);
    tracks[0].time_signature(0, 6, 8);
    tracks[0].key_signature(0, -3, true);
    tracks[0].end_of_track();
    tracks[1].track_name(0, "Klavier – Bass ♪");
    tracks[1].program_change(0, 10, 5);
    // 0x0FFFFFFF is the largest delta that four 7-bit groups can hold; the next test shows one
    // more being refused.
    tracks[1].note_on(0x0FFFFFFF, 10, 60, 90);
    tracks[1].note_off(200, 10, 60);
    tracks[1].end_of_track();
    const MidiFile midi = read_midi_bytes(encode_midi_file(1, 960, tracks));
    EXPECT_EQ(midi.format, 1);
    EXPECT_EQ(midi.ticks_per_beat, 960);
    ASSERT_EQ(midi.tracks.size(), 2u);
    std::int64_t tempo = 0;
    ASSERT_TRUE(meta_tempo(midi, midi.tracks[0].events[0], tempo));
    EXPECT_EQ(tempo, 400000);
    int num = 0, exp = 0;
    ASSERT_TRUE(meta_time_signature(midi, midi.tracks[0].events[1], num, exp));
    EXPECT_EQ(num, 6);
    // The denominator is stored as a power of two: 8 is 2^3, so the reader reports 3.
    EXPECT_EQ(exp, 3);
    const auto key = midi.payload(midi.tracks[0].events[2]);
    ASSERT_EQ(key.size(), 2u);
    // The key byte is signed: -3 is stored as 0xFD and needs the cast to compare as a negative
    // number.
    EXPECT_EQ(static_cast<std::int8_t>(key[0]), -3);
    EXPECT_EQ(key[1], 1);
    const auto& ev = midi.tracks[1].events;
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(meta_text(midi, ev[0]), "Klavier – Bass ♪");
    EXPECT_EQ(ev[1].status, 0xCA);
    EXPECT_EQ(ev[1].data1, 5);
    EXPECT_EQ(ev[2].delta, 0x0FFFFFFFu);
    EXPECT_EQ(ev[2].status, 0x9A);
    EXPECT_EQ(ev[3].status, 0x8A);
    EXPECT_EQ(ev[3].delta, 200u);
}

TEST(MidiWriter, RefusesValuesTheFileCannotHold) {
    MidiTrackWriter t;
    EXPECT_THROW(t.set_tempo(0, 0x1000000), MidiFileError);
    EXPECT_THROW(t.set_tempo(0, 0), MidiFileError);
    EXPECT_THROW(t.time_signature(0, 256, 4), MidiFileError);
    EXPECT_THROW(t.time_signature(0, 3, 6), MidiFileError);
    EXPECT_THROW(t.time_signature(0, 0, 4), MidiFileError);
    EXPECT_THROW(t.key_signature(0, 8, false), MidiFileError);
    EXPECT_THROW(t.note_on(0, 16, 60, 1), MidiFileError);
    EXPECT_THROW(t.note_on(0, 0, 128, 1), MidiFileError);
    EXPECT_THROW(t.note_on(0x10000000, 0, 60, 1), MidiFileError);
    // A refused event must leave nothing behind, not even its delta, or the bytes after it would
    // be misread.
    EXPECT_TRUE(t.bytes().empty());
    EXPECT_THROW(encode_midi_file(1, 0, std::span<const MidiTrackWriter>()), MidiFileError);
    // 40000 is above 32767, the largest ticks-per-beat value that leaves the top bit of the 16-bit
    // field clear.
    EXPECT_THROW(encode_midi_file(1, 40000, std::span<const MidiTrackWriter>()), MidiFileError);
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
    test::TempDir dir;
    const auto target = dir.file("a/b/out.bin");
    write_file_atomically(target, std::string_view("first"));
    write_file_atomically(target, std::string_view("second"));
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "second");
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) {
        (void)e;
        ++files;
    }
    // A temporary left beside the target would raise the count to 2.
    EXPECT_EQ(files, 1);
    // A target that is a folder cannot be replaced: the error reaches the caller.
    std::filesystem::create_directories(dir.file("folder/inner"));
    EXPECT_ANY_THROW(write_file_atomically(dir.file("folder"), std::string_view("x")));
    // The inner folder surviving shows that the failed write did not clear its target first.
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder/inner")));
}

}  // namespace
}  // namespace arvolin
