/*
 * Feeds hand-made byte sequences to the MIDI parser and checks the events, payloads and error
 * texts that come back. Well-formed songs are put together by the writer helpers, while header and
 * with_track_body lay down raw chunks, so that a case can hold bytes a correct writer would not
 * produce. read_midi_bytes works on a whole file in memory and reports bad input by throwing
 * MidiFileError; the failure tests search its text for a telling part, so rewording a message can
 * break them. The last test goes through read_midi_file with real paths.
 */
#include "engine/midi_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/support/midi_writer.h"

namespace arvolin {
namespace {

using namespace arvolin::test;
using Bytes = std::vector<std::uint8_t>;

// Builds the 14-byte MThd chunk: identifier, a length of 6, then three big-endian 16-bit fields.
// Format and track count fill just their low bytes, so they must stay below 256. The division is
// split in full: 480 becomes 0x01, 0xE0, and 0xE728 sets the top bit that marks SMPTE timing.
Bytes header(int format, int tracks, int division) {
    return {'M',
            'T',
            'h',
            'd',
            0,
            0,
            0,
            6,
            0,
            static_cast<std::uint8_t>(format),
            0,
            static_cast<std::uint8_t>(tracks),
            static_cast<std::uint8_t>(division >> 8),
            static_cast<std::uint8_t>(division & 0xFF)};
}

// Appends one MTrk chunk to a copy of the file and returns it, so calls can be chained for several
// tracks. The length is written into the low two of its four bytes, which holds for bodies up to
// 65535 bytes. No End of Track is added: the caller decides whether the body has one.
Bytes with_track_body(Bytes file, const Bytes& body) {
    Bytes chunk{'M',
                'T',
                'r',
                'k',
                0,
                0,
                static_cast<std::uint8_t>(body.size() >> 8),
                static_cast<std::uint8_t>(body.size() & 0xFF)};
    file.insert(file.end(), chunk.begin(), chunk.end());
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// One track on channel 2 mixes the message kinds so that a wrong data length in one of them shifts
// all that follow. Events without a status byte take over the last channel status: {62, 80} after
// 0x92 is another note-on, and {11} after 0xD2 is a channel pressure with its single data byte.
TEST(MidiFile, ReadsEveryMessageKindWithRunningStatus) {
    MidiWriterTrack track{
        track_name(0, "Lead"),
        note_on(0, 2, 60, 90),
        raw_event(10, {62, 80}),          // running status note-on
        meta_event(0, 0x01, {'h', 'i'}),  // a meta event keeps the running status
        raw_event(5, {64, 70}),
        raw_event(0, {0xF0, 0x03, 0x7E, 0x01, 0xF7}),  // sysex
        raw_event(0, {0xF7, 0x02, 0x01, 0x02}),        // escape sysex
        raw_event(0, {0xA2, 60, 33}),                  // key pressure
        control_change(1, 2, 7, 100),
        program_change(0, 2, 41),
        raw_event(0, {0xD2, 55}),  // channel pressure
        raw_event(0, {11}),        // running status, one data byte
        pitch_bend(0, 2, 0x2000),
        note_off(0x0FFFFFFF, 2, 60, 64),  // largest four-byte delta
    };
    MidiFile midi = read_midi_bytes(build_midi_file(1, 96, {track}));
    EXPECT_EQ(midi.format, 1);
    EXPECT_EQ(midi.ticks_per_beat, 96);
    ASSERT_EQ(midi.tracks.size(), 1u);
    const auto& ev = midi.tracks[0].events;
    // Fourteen events are listed above; the fifteenth is the End of Track that the writer adds.
    ASSERT_EQ(ev.size(), 15u);
    EXPECT_TRUE(ev[0].is_meta());
    EXPECT_EQ(ev[0].meta_type(), META_TRACK_NAME);
    EXPECT_EQ(meta_text(midi, ev[0]), "Lead");
    EXPECT_EQ(ev[1].kind(), MIDI_NOTE_ON);
    EXPECT_EQ(ev[1].channel(), 2);
    EXPECT_EQ(ev[2].status, 0x92);
    EXPECT_EQ(ev[2].delta, 10u);
    EXPECT_EQ(ev[2].data1, 62);
    EXPECT_EQ(ev[2].data2, 80);
    EXPECT_EQ(meta_text(midi, ev[3]), "hi");
    EXPECT_EQ(ev[4].status, 0x92);
    EXPECT_EQ(ev[4].data1, 64);
    EXPECT_TRUE(ev[5].is_sysex());
    // The length byte 0x03 counts what follows it, so the payload is 0x7E, 0x01 and the closing
    // 0xF7.
    EXPECT_EQ(midi.payload(ev[5]).size(), 3u);
    EXPECT_TRUE(ev[6].is_sysex());
    EXPECT_EQ(ev[6].status, 0xF7);
    EXPECT_EQ(ev[7].kind(), MIDI_KEY_PRESSURE);
    EXPECT_EQ(ev[8].kind(), MIDI_CONTROL_CHANGE);
    EXPECT_EQ(ev[8].data2, 100);
    EXPECT_EQ(ev[9].kind(), MIDI_PROGRAM_CHANGE);
    EXPECT_EQ(ev[9].data1, 41);
    EXPECT_EQ(ev[10].kind(), MIDI_CHANNEL_PRESSURE);
    EXPECT_EQ(ev[11].kind(), MIDI_CHANNEL_PRESSURE);
    EXPECT_EQ(ev[11].data1, 11);
    EXPECT_EQ(ev[12].kind(), MIDI_PITCH_BEND);
    // Pitch bend is a 14-bit value sent low seven bits first: the centre 0x2000 gives data1 0 and
    // data2 0x2000 >> 7 = 0x40.
    EXPECT_EQ(ev[12].data2, 0x40);
    EXPECT_EQ(ev[13].kind(), MIDI_NOTE_OFF);
    // Four bytes of seven bits each carry at most 28 bits, which is 0x0FFFFFFF.
    EXPECT_EQ(ev[13].delta, 0x0FFFFFFFu);
    EXPECT_EQ(ev[14].meta_type(), META_END_OF_TRACK);
}

TEST(MidiFile, DecodesTempoSignatureAndText) {
    MidiWriterTrack track{set_tempo(0, 600000), time_signature(0, 6, 3),
                          meta_event(0, 0x51, {1, 2}),                  // too short
                          meta_event(0, 0x03, {'P', 0xE9, 'r', 'e'})};  // Latin-1
    MidiFile midi = read_midi_bytes(build_midi_file(0, 480, {track}));
    const auto& ev = midi.tracks[0].events;
    std::int64_t tempo = 0;
    // The payload helpers return whether the event fits and hand the value out by reference, so
    // the result is asserted before the value is compared.
    ASSERT_TRUE(meta_tempo(midi, ev[0], tempo));
    EXPECT_EQ(tempo, 600000);
    int num = 0, exp = 0;
    ASSERT_TRUE(meta_time_signature(midi, ev[1], num, exp));
    EXPECT_EQ(num, 6);
    // The file stores the denominator as a power of two, and the helper returns the exponent
    // itself: 3 stands for eighths, so this is 6/8.
    EXPECT_EQ(exp, 3);
    // A helper must refuse an event of another type, and also a tempo whose payload is two bytes
    // instead of three.
    EXPECT_FALSE(meta_tempo(midi, ev[1], tempo));
    EXPECT_FALSE(meta_tempo(midi, ev[2], tempo));
    // The byte 0xE9 is no valid UTF-8 here, so the text is taken as Latin-1 and comes back as the
    // two bytes 0xC3 0xA9.
    EXPECT_EQ(meta_text(midi, ev[3]), "P\xC3\xA9re");
}

// Leniency towards odd but readable files: the unknown chunk is passed over by its length and does
// not count as one of the two tracks in the header. The bytes 0xDE 0xAD after End of Track lie
// inside the chunk's length and are dropped, which leaves two events in the first track.
TEST(MidiFile, SkipsForeignChunksAndPaddingAfterEndOfTrack) {
    Bytes file = header(1, 2, 480);
    const Bytes foreign{'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 0xAA, 0xBB};
    file.insert(file.end(), foreign.begin(), foreign.end());
    file = with_track_body(file, {0x00, 0x90, 60, 100, 0x00, 0xFF, 0x2F, 0x00, 0xDE, 0xAD});
    file = with_track_body(file, {0x10, 0x80, 60, 0});  // no End of Track: accepted
    file.push_back(0x00);                               // trailing byte after the last track
    MidiFile midi = read_midi_bytes(file);
    ASSERT_EQ(midi.tracks.size(), 2u);
    EXPECT_EQ(midi.tracks[0].events.size(), 2u);
    EXPECT_EQ(midi.tracks[1].events.size(), 1u);
    EXPECT_EQ(midi.tracks[1].events[0].delta, 16u);
}

// System common and real-time bytes carry a delta and their own data bytes, then reading goes on.
TEST(MidiFile, SkipsSystemCommonAndRealTimeMessagesByTheirLengths) {
    const Bytes body{0x00, 0x90, 60, 100,        // note-on
                     0x10, 0xF1, 0x25,           // MTC quarter frame: one data byte
                     0x10, 0xF2, 0x10, 0x20,     // song position: two
                     0x10, 0xF3, 0x05,           // song select: one
                     0x10, 0xF4, 0x10, 0xF5,     // undefined: none
                     0x10, 0xF6,                 // tune request: none
                     0x10, 0xF8, 0x10, 0xFA, 0x10, 0xFE,  // real-time: none
                     0x10, 61, 90,               // running status still holds
                     0x10, 0x80, 60, 0,   0x00, 0xFF, 0x2F, 0x00};
    const MidiFile midi = read_midi_bytes(with_track_body(header(0, 1, 480), body));
    ASSERT_EQ(midi.tracks.size(), 1u);
    const auto& ev = midi.tracks[0].events;
    ASSERT_EQ(ev.size(), 13u);
    // The expected status of each event in order; the 0x90 after 0xFE is the one filled in from
    // running status, which these system messages must leave in force.
    const std::uint8_t statuses[] = {0x90, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6,
                                     0xF8, 0xFA, 0xFE, 0x90, 0x80, 0xFF};
    std::uint32_t tick = 0;
    for (std::size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].status, statuses[i]) << i;
        // System messages have no channel in their low four bits, so code that asks is_channel()
        // first must not take 0xF1 for channel 1.
        EXPECT_FALSE(ev[i].is_channel() && ev[i].status >= 0xF0) << i;
        tick += ev[i].delta;
    }
    EXPECT_EQ(ev[2].data1, 0x10);
    EXPECT_EQ(ev[2].data2, 0x20);
    EXPECT_EQ(ev[10].data1, 61);  // the running note-on after them
    EXPECT_EQ(tick, 11u * 0x10);  // every delta counts
}

TEST(MidiFile, NamesAForeignChunkThatStandsWhereATrackShould) {
    const Bytes good_track{0x00, 0x90, 60, 100, 0x00, 0xFF, 0x2F, 0x00};
    Bytes file = with_track_body(header(1, 1, 480), good_track);
    // The header takes 14 bytes, so index 14 is the first letter of the track's identifier. The
    // chunk still has printable letters and a valid length, so it is skipped as foreign, and the
    // file then ends with no track found.
    file[14 + 0] = 'm';  // "mTrk" at byte 14
    try {
        read_midi_bytes(file);
        ADD_FAILURE() << "accepted";
    } catch (const MidiFileError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("ends before track 1 of 1"), std::string::npos) << text;
        EXPECT_NE(text.find("\"mTrk\" at byte 14"), std::string::npos) << text;
    }
}

TEST(MidiFile, RejectsBrokenInputWithClearMessages) {
    const Bytes good_track{0x00, 0x90, 60, 100, 0x00, 0xFF, 0x2F, 0x00};
    struct Case {
        const char* what;
        Bytes bytes;
        const char* message_part;
    };
    // The length field of a chunk takes bytes 4 to 7, big-endian, so index 7 is its low byte.
    Bytes long_header = header(1, 0, 480);
    long_header[7] = 40;  // header length beyond the file
    Bytes short_track = with_track_body(header(1, 1, 480), good_track);
    // The same low length byte, now of the track chunk: 14 + 7 = 21. The body has 8 bytes but
    // claims 50.
    short_track[header(1, 1, 480).size() + 7] = 50;  // chunk claims more than there is
    Bytes bad_id = with_track_body(header(1, 1, 480), good_track);
    // A control byte in the identifier makes it a bad chunk, unlike the printable foreign ones,
    // which are skipped.
    bad_id[14] = 0x01;
    // Each row breaks one thing and names a part of the expected text, so a file refused for
    // another reason still fails the test. The long delta has four bytes with the continuation bit
    // and then a fifth; the huge meta length 0xFF 0xFF 0xFF 0x7F decodes to 0x0FFFFFFF, far past
    // the end of the track.
    const Case cases[] = {
        {"empty", {}, "Not a MIDI file"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "Not a MIDI file"},
        {"header cut", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1}, "header is truncated"},
        {"header short", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 2, 0, 1}, "header is too short"},
        {"header length", long_header, "header is truncated"},
        {"format 3", with_track_body(header(3, 1, 480), good_track), "format 3"},
        {"smpte", with_track_body(header(1, 1, 0xE728), good_track), "SMPTE"},
        {"zero ticks", with_track_body(header(1, 1, 0), good_track), "0 ticks per beat"},
        {"missing track", with_track_body(header(1, 2, 480), good_track),
         "ends before track 2 of 2"},
        {"chunk too long", short_track, "track 1 is truncated"},
        {"bad chunk id", bad_id, "bad chunk"},
        {"event cut", with_track_body(header(1, 1, 480), {0x00, 0x90, 60}), "track 1 is truncated"},
        {"delta cut", with_track_body(header(1, 1, 480), {0x81}), "track 1 is truncated"},
        {"long vlq", with_track_body(header(1, 1, 480), {0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 1, 1}),
         "longer than four bytes"},
        {"running status", with_track_body(header(1, 1, 480), {0x00, 60, 100}), "running status"},
        {"data byte", with_track_body(header(1, 1, 480), {0x00, 0x90, 0x90, 100}),
         "data byte above 127"},
        {"song position cut", with_track_body(header(1, 1, 480), {0x00, 0xF2, 0x01}),
         "track 1 is truncated"},
        {"song select data", with_track_body(header(1, 1, 480), {0x00, 0xF3, 0x80}),
         "data byte above 127"},
        {"meta cut", with_track_body(header(1, 1, 480), {0x00, 0xFF, 0x03, 0x10, 'a'}),
         "track 1 is truncated"},
        {"meta huge",
         with_track_body(header(1, 1, 480), {0x00, 0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0x7F}),
         "track 1 is truncated"},
        {"sysex cut", with_track_body(header(1, 1, 480), {0x00, 0xF0, 0x05, 0x01}),
         "track 1 is truncated"},
    };
    for (const Case& c : cases) {
        try {
            read_midi_bytes(c.bytes);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const MidiFileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

TEST(MidiFile, RefusesFilesBeyondTheSizeLimit) {
    std::vector<std::uint8_t> huge = build_midi_file(1, 480, {{note_on(0, 0, 60)}});
    // The song itself is valid and the added zeros are trailing bytes after its last track, which
    // are accepted elsewhere, so the size is the one reason left to refuse it.
    huge.resize(MAX_MIDI_FILE_SIZE + 1);
    try {
        read_midi_bytes(std::move(huge));
        ADD_FAILURE() << "accepted";
    } catch (const MidiFileError& e) {
        EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    }
}

TEST(MidiFile, FileErrors) {
    TempDir dir;
    // The inner handler checks the text and throws the same exception on, because EXPECT_THROW
    // itself sees just the type.
    EXPECT_THROW(
        {
            try {
                read_midi_file(dir.file("missing.mid"));
            } catch (const MidiFileError& e) {
                EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos);
                throw;
            }
        },
        MidiFileError);
    EXPECT_THROW(read_midi_file(dir.path()), MidiFileError);
    // A FIFO is refused at once, with no writer on the other end: opening it must not block.
    const auto fifo = dir.file("pipe.mid");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        read_midi_file(fifo);
        ADD_FAILURE() << "a FIFO was read";
    } catch (const MidiFileError& e) {
        EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
    // A device that delivers zeros without end must be refused and not read until memory runs out.
    EXPECT_THROW(read_midi_file("/dev/zero"), MidiFileError);
    write_bytes(dir.file("notes.txt"), {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'});
    EXPECT_THROW(read_midi_file(dir.file("notes.txt")), MidiFileError);

    MidiWriterTrack track{note_on(0, 0, 60), note_off(96, 0, 60)};
    write_bytes(dir.file("ok.mid"), build_midi_file(0, 96, {track}));
    MidiFile midi = read_midi_file(dir.file("ok.mid"));
    EXPECT_EQ(midi.format, 0);
    ASSERT_EQ(midi.tracks.size(), 1u);
    // The two notes messages and the End of Track added by the writer.
    EXPECT_EQ(midi.tracks[0].events.size(), 3u);
}

}  // namespace
}  // namespace arvolin
