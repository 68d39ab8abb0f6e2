// The score-to-MIDI writer, read back through the player's own MIDI reader.
#include "sheet/score_midi.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/midi_file.h"
#include "engine/midi_reader.h"
#include "engine/track_guidance.h"
#include "engine/support/midi_writer.h"
#include "sheet/musicxml.h"
#include "sheet/score_tempo.h"
#include "support/files.h"
#include "sheet/support/score_notes.h"

namespace arvolin {
namespace {

using testing::make_note;

using test::TempDir;
using testing::read_text;

// Encodes in memory and parses the bytes straight back, so the tests check what a reader of the
// file would find, and no disk is involved.
MidiFile encoded(const ArvolinScore& s) { return read_midi_bytes(encode_arvolin_score_midi(s)); }

// Names come from the reader's summary in file order. Index 0 is the meta track, so the staves
// start at index 1.
std::vector<std::string> track_names(const MidiFile& midi) {
    std::vector<std::string> names;
    for (const TrackInfo& t : read_midi_track_structure(midi).summary.tracks) names.push_back(t.name);
    return names;
}

// Looks only as far as the first channel event. The answer -1 for a track without one cannot be
// mistaken for a channel, since those run from 0 to 15.
int channel_of(const MidiTrack& track) {
    for (const MidiEvent& e : track.events) {
        if (e.is_channel()) return e.channel();
    }
    return -1;
}

TEST(ScoreMidi, OnePianoOnTwoStaves) {
    ArvolinScore s;
    s.notes = {make_note({.key = 72, .start = 0, .end = 480}),
               make_note({.staff = 2, .key = 48, .start = 0, .end = 960})};
    s.tracks = {{"P1", "Piano", 1, {}, {}}, {"P1", "Piano", 2, {}, {}}};
    const MidiFile midi = encoded(s);
    EXPECT_EQ(midi.format, 1);
    EXPECT_EQ(midi.ticks_per_beat, 480);
    // One meta track and one track for each of the two staves. The assertion stops the test before
    // the lines below index tracks that are not there.
    ASSERT_EQ(midi.tracks.size(), 3u);
    EXPECT_EQ(track_names(midi)[1], "Piano - Treble");
    EXPECT_EQ(track_names(midi)[2], "Piano - Bass");
    EXPECT_EQ(channel_of(midi.tracks[0]), -1);  // the meta track has no channel events
    EXPECT_EQ(channel_of(midi.tracks[1]), 0);
    EXPECT_EQ(channel_of(midi.tracks[2]), 1);
    // Name, program change 0, note-on, note-off, end of track.
    const auto& ev = midi.tracks[1].events;
    ASSERT_EQ(ev.size(), 5u);
    // The high half of a status byte is the kind of event and the low half the channel: 0xC0, 0x90
    // and 0x80 are program change, note-on and note-off, all on channel 0.
    EXPECT_EQ(ev[1].status, 0xC0);
    EXPECT_EQ(ev[1].data1, 0);
    EXPECT_EQ(ev[2].status, 0x90);
    // The note above was given no velocity, and 84 is what such a note carries.
    EXPECT_EQ(ev[2].data2, 84);
    EXPECT_EQ(ev[3].status, 0x80);
    EXPECT_EQ(ev[3].data2, 0);
    // A delta counts from the event before it in the same track. The note-on stands at tick 0, so
    // 480 here is the whole length of the note.
    EXPECT_EQ(ev[3].delta, 480u);
}

TEST(ScoreMidi, TrackOrderNamesAndChannels) {
    ArvolinScore s;
    // Parts arrive as P2, P10, P1 and staff 2 before staff 1, so the expected order can only come
    // from sorting. Part ids sort as text, which puts P10 between P1 and P2.
    for (const char* id : {"P2", "P10", "P1"}) {
        s.notes.push_back(make_note({.part = id, .staff = 2, .key = 50, .start = 0, .end = 10}));
        s.notes.push_back(make_note({.part = id, .key = 70, .start = 0, .end = 10}));
    }
    s.notes.push_back(make_note({.staff = 3, .key = 60, .start = 0, .end = 10}));
    s.notes.push_back(make_note({.part = "", .key = 60, .start = 0, .end = 10}));
    // Two entries claim staff 1 of P10 and the later name, Cello, is the one used. P7 has no notes
    // and gets no track. The other staves have no entry here and fall back on their part id.
    s.tracks = {{"P10", "Viola", 1, {}, {}}, {"P10", "Cello", 1, {}, {}}, {"P7", "Silent", 1, {}, {}}};
    const std::vector<std::string> names = track_names(encoded(s));
    // "Track 1" is what the reader reports for the meta track. The note with an empty part id
    // sorts before the named parts and is called "Score".
    EXPECT_EQ(names, (std::vector<std::string>{"Track 1", "Score - Treble", "P1 - Treble", "P1 - Bass",
                                                "P1 - Staff 3", "Cello - Treble", "P10 - Bass", "P2 - Treble",
                                                "P2 - Bass"}));
    // Staff 1 reads as Treble, staff 2 as Bass and any other number as "Staff n". The part's name
    // comes first, then its id, then the word "Score".
    EXPECT_EQ(score_track_name({"", "", 1, {}, {}}), "Score - Treble");
    EXPECT_EQ(score_track_name({"P4", "", 7, {}, {}}), "P4 - Staff 7");
    // The only staff of a part in the F clef is drawn on the bass staff; one of several keeps its place.
    EXPECT_EQ(score_track_name({"P5", "Cello", 1, {}, {}, " f "}, true), "Cello - Bass");
    EXPECT_EQ(score_track_name({"P5", "Cello", 1, {}, {}, "F"}, false), "Cello - Treble");
    EXPECT_EQ(score_track_name({"P5", "Cello", 1, {}, {}, "G"}, true), "Cello - Treble");

    ArvolinScore ten;
    for (int i = 0; i < 10; ++i)
        ten.notes.push_back(make_note({.part = "P" + std::to_string(i), .key = 60, .start = 0, .end = 1}));
    const MidiFile midi = encoded(ten);
    std::vector<int> channels;
    for (std::size_t i = 1; i < midi.tracks.size(); ++i) channels.push_back(channel_of(midi.tracks[i]));
    // Channel 9 is left out because General MIDI keeps it for percussion, so the tenth staff moves
    // on to channel 10. That leaves 15 usable channels, which is the limit the refusal test relies
    // on.
    EXPECT_EQ(channels, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10}));
}

TEST(ScoreMidi, NoteEventsInTheirOrder) {
    ArvolinScore s;
    // The notes are out of order and two of them need repair. The one at 900 has no length and is
    // given one tick. The last is clamped to key 127 and velocity 127, its start rises from -5 to
    // 0, and its end moves to 1 so that it still sounds.
    s.notes = {make_note({.key = 64, .start = 480, .end = 960}), make_note({.key = 62, .start = 0, .end = 480}),
               make_note({.key = 60, .start = 0, .end = 480}), make_note({.key = 67, .start = 900, .end = 900}),
               make_note({.key = 200, .start = -5, .end = 0, .velocity = 900})};
    const MidiFile midi = encoded(s);
    std::vector<std::tuple<std::int64_t, int, int, int>> seen;  // tick, kind, key, velocity
    std::int64_t tick = 0;
    for (const MidiEvent& e : midi.tracks[1].events) {
        // The tick moves on for every event, also for those the next line passes over, because
        // their deltas count towards the position of later notes.
        tick += e.delta;
        if (e.is_channel() && (e.kind() == 0x90 || e.kind() == 0x80)) seen.emplace_back(tick, e.kind(), e.data1, e.data2);
    }
    // At tick 480 both note-offs come before the note-on of 64, and events of one kind at one tick
    // go by rising key.
    const std::vector<std::tuple<std::int64_t, int, int, int>> expected = {
        {0, 0x90, 60, 84},  {0, 0x90, 62, 84},  {0, 0x90, 127, 127}, {1, 0x80, 127, 0},
        {480, 0x80, 60, 0}, {480, 0x80, 62, 0}, {480, 0x90, 64, 84}, {900, 0x90, 67, 84},
        {901, 0x80, 67, 0}, {960, 0x80, 64, 0}};
    EXPECT_EQ(seen, expected);
}

// A large score in no order, many notes at one tick, two staves taking turns and every key struck
// again where it was let go: each track in tick order, note-offs first, then by key.
TEST(ScoreMidi, ManyNotesAtOneTickInTrackOrder) {
    ArvolinScore s;
    // A fixed seed gives the same score on each run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t range) {
        // Unsigned arithmetic wraps by definition. The upper 16 bits are used because the low bits
        // of such a generator repeat after short periods. The range must not be 0.
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % range);
    };
    // Each staff's keys 60-63 in 375 slots of 120 ticks, each slot once, in a shuffled order.
    std::vector<int> slots(3000);
    std::iota(slots.begin(), slots.end(), 0);
    // Fisher-Yates from the back: each place swaps with itself or an earlier one, so every slot
    // number remains exactly once.
    for (std::size_t i = slots.size() - 1; i > 0; --i) {
        std::swap(slots[i], slots[static_cast<std::size_t>(next(static_cast<std::uint32_t>(i + 1)))]);
    }
    for (const int slot : slots) {
        // A slot number packs time, key and staff: 3000 = 375 times x 4 keys x 2 staves. Slot 13,
        // for example, starts at tick 120 on staff 2 with key 60 + 6 % 4 = 62 and ends at 240.
        const std::int64_t start = 120 * (slot / 8);
        s.notes.push_back(make_note({.staff = 1 + slot % 2,
                                     .key = 60 + slot / 2 % 4,
                                     .start = start,
                                     .end = start + 120,
                                     .velocity = 1 + next(127)}));
    }
    const MidiFile midi = encoded(s);
    ASSERT_EQ(midi.tracks.size(), 3u);
    for (int staff = 1; staff <= 2; ++staff) {
        std::vector<std::tuple<std::int64_t, int, int, int>> expected;  // tick, kind, key, velocity
        // Each note ends on the tick where the next one on its key begins. A note-on written
        // before that note-off would be cut short at once.
        for (const ScoreNote& n : s.notes) {
            if (n.staff != staff) continue;
            expected.emplace_back(n.start_tick, 0x90, n.note, n.velocity);
            expected.emplace_back(n.end_tick, 0x80, n.note, 0);
        }
        // The middle part of the tuple is false for a note-off and true for a note-on, and false
        // sorts first. Tick, kind and key together occur once per staff, so the order leaves no
        // ties.
        std::stable_sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
            return std::make_tuple(std::get<0>(x), std::get<1>(x) == 0x90, std::get<2>(x)) <
                   std::make_tuple(std::get<0>(y), std::get<1>(y) == 0x90, std::get<2>(y));
        });
        std::vector<std::tuple<std::int64_t, int, int, int>> seen;
        std::int64_t tick = 0;
        // Track 0 is the meta track, so staff 1 is track 1 and staff 2 is track 2.
        for (const MidiEvent& e : midi.tracks[static_cast<std::size_t>(staff)].events) {
            tick += e.delta;
            if (e.is_channel() && (e.kind() == 0x90 || e.kind() == 0x80)) seen.emplace_back(tick, e.kind(), e.data1, e.data2);
        }
        EXPECT_EQ(seen, expected) << "staff " << staff;
    }
}

TEST(ScoreMidi, MetaTrackOrderAtOneTick) {
    ArvolinScore s;
    ScoreKeySignature key;
    key.key = "Ebm";
    ScoreKeySignature unknown;
    unknown.key = "H";
    // Neither signature is given a tick, so both stand at 0 along with the time signature and the
    // tempo. Only the kind of event can then decide the order: tempo, time signature, key
    // signature.
    s.key_signatures = {key, unknown};
    ScoreTimeSignature ts;
    ts.numerator = 3;
    s.time_signatures = {ts};
    ScoreTempoEvent t;
    t.bpm = 90.0;
    s.tempo_events = {t};
    const MidiFile midi = encoded(s);
    ASSERT_EQ(midi.tracks.size(), 1u);  // no notes: the meta track alone
    const auto& ev = midi.tracks[0].events;
    ASSERT_EQ(ev.size(), 4u);  // the key the file cannot express is left out
    for (const MidiEvent& e : ev) EXPECT_EQ(e.delta, 0u);
    EXPECT_EQ(ev[0].meta_type(), META_SET_TEMPO);
    std::int64_t tempo = 0;
    meta_tempo(midi, ev[0], tempo);
    // A MIDI tempo is in microseconds per quarter note: 60,000,000 / 90 = 666,666.67, rounded to
    // 666,667.
    EXPECT_EQ(tempo, 666667);
    EXPECT_EQ(ev[1].meta_type(), META_TIME_SIGNATURE);
    EXPECT_EQ(ev[2].meta_type(), META_KEY_SIGNATURE);
    // The first byte is the number of sharps, negative for flats, and the second is 1 for minor. E
    // flat minor has six flats; the cast reads the byte 0xFA as -6.
    EXPECT_EQ(static_cast<std::int8_t>(midi.payload(ev[2])[0]), -6);
    EXPECT_EQ(midi.payload(ev[2])[1], 1);
    EXPECT_EQ(ev[3].meta_type(), META_END_OF_TRACK);
}

TEST(ScoreMidi, RefusedScoresLeaveTheOldFileAlone) {
    TempDir dir;
    const auto path = dir.file("out/song.mid");
    std::filesystem::create_directories(path.parent_path());
    ArvolinScore good;
    good.notes = {make_note({.key = 60, .start = 0, .end = 480})};
    EXPECT_EQ(write_arvolin_score_midi(good, path), path);
    const std::string before = read_text(path);
    // An empty text here would make the later comparisons prove nothing.
    ASSERT_FALSE(before.empty());

    auto tempo = [](double bpm) {
        ArvolinScore s;
        ScoreTempoEvent t;
        t.bpm = bpm;
        s.tempo_events = {t};
        return s;
    };
    auto time = [](std::int64_t n, std::int64_t d) {
        ArvolinScore s;
        s.time_signatures = {{0, n, d, {}, {}}};
        return s;
    };
    // Sixteen parts of one staff each, one more than the 15 channels available.
    ArvolinScore sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen.notes.push_back(make_note({.part = "P" + std::to_string(i), .key = 60, .start = 0, .end = 1}));
    ArvolinScore far_note;
    // A delta time holds at most 28 bits, so 0x0FFFFFFF is the largest gap, and this note starts
    // one tick beyond it.
    far_note.notes = {make_note({.key = 60, .start = 0x10000000, .end = 0x10000001})};
    // 3.5 BPM needs 17,142,857 microseconds, more than the 24-bit limit of 16,777,215. A
    // denominator of 6 is no power of two, and a numerator of 300 does not fit in one byte.
    const ArvolinScore refused[] = {tempo(3.5), time(3, 6), time(300, 4), sixteen, far_note};
    for (const ArvolinScore& s : refused) {
        EXPECT_THROW(write_arvolin_score_midi(s, path), ScoreError);
        EXPECT_EQ(read_text(path), before);
    }
    // Every staff is counted, also those after the first one too many.
    sixteen.notes.push_back(make_note({.part = "P0", .staff = 2, .key = 60, .start = 0, .end = 1}));
    // Only the staff 2 note pushed before this one adds a staff. This one lies on a staff already
    // counted, so the message must say 17 and not 18.
    sixteen.notes.push_back(make_note({.part = "P0", .key = 62, .start = 0, .end = 1}));
    try {
        encode_arvolin_score_midi(sixteen);
        ADD_FAILURE() << "seventeen staves written";
    } catch (const ScoreError& e) {
        EXPECT_STREQ(e.what(), "The score has 17 staves with notes; a MIDI file of it can hold at most 15.");
    }
    int files = 0;
    // Counts the regular files in the folder: after five refusals it must hold the song alone,
    // with no half-written file beside it.
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
    // 3.58 BPM still fits in 24 bits; 1 BPM is raised from 0.
    EXPECT_NO_THROW(encode_arvolin_score_midi(tempo(3.58)));
    // 16 is a power of two and is accepted where 6 was refused. The score has no notes, yet it
    // still gives a file with its meta track.
    EXPECT_EQ(encode_arvolin_score_midi(time(15, 16)).size() > 0, true);
}

TEST(ScoreMidi, TrackNamesReadBackIdentically) {
    // The name with a NUL needs its length of 5 spelled out, or the string would end at the NUL.
    // In the last name the byte 0xFC is no valid UTF-8, but is ü in Latin-1.
    const std::string names[] = {"Flügel", "Клавир", "ピアノ", "  spaced  ", std::string("nul\0x", 5),
                                 "Fl\xFCgel"};
    ArvolinScore s;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        // Ids P0 to P5 have one digit each, so their text order is the order of the names, and
        // name i is found in track i + 1.
        const std::string id = "P" + std::to_string(i);
        s.notes.push_back(make_note({.part = id, .key = 60, .start = 0, .end = 1}));
        s.tracks.push_back({id, names[i], 1, {}, {}});
    }
    TempDir dir;
    write_arvolin_score_midi(s, dir.file("names.mid"));
    const ParsedMidi parsed = parse_midi(dir.file("names.mid"));
    ASSERT_EQ(parsed.summary.tracks.size(), std::size(names) + 1);
    // Leading blanks and the NUL are dropped, while trailing blanks stay in front of the " -
    // Treble" ending. The Latin-1 name comes back as proper UTF-8.
    const std::string expected[] = {"Flügel - Treble", "Клавир - Treble", "ピアノ - Treble", "spaced   - Treble",
                                    "nulx - Treble", "Flügel - Treble"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(parsed.summary.tracks[i + 1].name, expected[i]);
    }
}

TEST(ScoreMidi, RoundTripKeepsNotesTempoMapAndKeys) {
    ArvolinScore s;
    s.ticks_per_beat = 240;
    s.tracks = {{"P1", "Piano", 1, {}, {}}, {"P1", "Piano", 2, {}, {}}};
    for (int i = 0; i < 40; ++i) {
        // Neighbouring notes overlap by 80 ticks, but on different keys. A key returns only after
        // 24 notes, or 2880 ticks, so no note is cut by a new strike on its own key.
        s.notes.push_back(make_note({.key = 60 + i % 24, .start = i * 120, .end = i * 120 + 200, .velocity = 40 + i}));
        s.notes.push_back(
            make_note({.staff = 2, .key = 36 + i % 12, .start = i * 240, .end = i * 240 + 240, .velocity = 100}));
    }
    s.tempo_events.clear();
    for (auto [tick, bpm] : {std::pair<std::int64_t, double>{0, 100.0}, {960, 72.5}, {2400, 180.0}}) {
        ScoreTempoEvent t;
        t.tick = tick;
        t.bpm = bpm;
        s.tempo_events.push_back(t);
    }
    s.key_signatures = {{0, 2, "major", "D", {}, {}}, {1920, -4, "minor", "Fm", {}, {}}};
    s.time_signatures = {{0, 3, 4, {}, {}}, {2880, 7, 8, {}, {}}};

    TempDir dir;
    const auto path = dir.file("round.mid");
    write_arvolin_score_midi(s, path);
    const MidiFile midi = read_midi_file(path);
    const ParsedMidi parsed = parse_midi(path);

    // Notes: same pitch, ticks and velocity, and seconds from the score's own tempo map.
    std::vector<std::tuple<std::int64_t, int, std::int64_t, int>> want, got;
    // Both lists are compared as sorted tuples, since the reader need not return the notes in the
    // order the score holds them.
    for (const ScoreNote& n : s.notes) want.emplace_back(n.start_tick, n.note, n.end_tick, n.velocity);
    for (const PlayerNote& n : parsed.notes) {
        got.emplace_back(n.start_tick, n.note, n.end_tick, n.velocity);
        // Tempi are rounded to whole microseconds per quarter note in the file.
        EXPECT_NEAR(n.start, score_tick_to_seconds(s, static_cast<double>(n.start_tick)), 1e-4);
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);

    // Tempo map: each score event becomes one segment.
    const std::vector<TempoSegment> segments = build_tempo_segments(midi);
    const std::vector<ScoreTempoSegment> score_segments = score_tempo_segments(s);
    ASSERT_EQ(segments.size(), score_segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].start_tick, score_segments[i].tick);
        EXPECT_NEAR(segments[i].seconds, score_segments[i].seconds, 1e-5);
        // Going back to BPM shows the rounding: 72.5 BPM is 827,586.2 microseconds, stored as
        // 827,586, and reads as about 72.50002.
        EXPECT_NEAR(60'000'000.0 / static_cast<double>(segments[i].tempo), score_segments[i].bpm, 1e-3);
    }

    // Key and time signatures at their ticks.
    std::vector<std::tuple<std::int64_t, int, int>> keys;
    std::vector<std::tuple<std::int64_t, int, int>> times;
    std::int64_t tick = 0;
    for (const MidiEvent& e : midi.tracks[0].events) {
        tick += e.delta;
        if (e.is_meta() && e.meta_type() == META_KEY_SIGNATURE) {
            const auto p = midi.payload(e);
            keys.emplace_back(tick, static_cast<std::int8_t>(p[0]), p[1]);
        }
        int num = 0, exp = 0;
        // The file stores the denominator as a power of two, so an exponent of 3 gives 8.
        if (meta_time_signature(midi, e, num, exp)) times.emplace_back(tick, num, 1 << exp);
    }
    EXPECT_EQ(keys, (std::vector<std::tuple<std::int64_t, int, int>>{{0, 2, 0}, {1920, -4, 1}}));
    EXPECT_EQ(times, (std::vector<std::tuple<std::int64_t, int, int>>{{0, 3, 4}, {2880, 7, 8}}));
    EXPECT_EQ(parsed.summary.ticks_per_beat, 240);
}

TEST(ScoreMidi, PickupAndCutMeasuresKeepThePlayersBarsOnTheMeasures) {
    // A dotted-quarter pickup in 4/4, two full bars, a bar of 3/4 and a last bar cut to 2.5 beats.
    auto pitched = [](const char* step, int duration) {
        return std::string("<note><pitch><step>") + step + "</step><octave>5</octave></pitch><duration>" +
               std::to_string(duration) + "</duration></note>";
    };
    auto time = [](int beats, int type) {
        return "<attributes><time><beats>" + std::to_string(beats) + "</beats><beat-type>" + std::to_string(type) +
               "</beat-type></time></attributes>";
    };
    // With 2 divisions to a quarter note, the measures hold 3, 8, 8, 6 and 5 divisions, which is
    // 1.5, 4, 4, 3 and 2.5 quarters.
    const std::string xml =
        std::string(R"(<?xml version="1.0" encoding="UTF-8"?><score-partwise version="3.1"><part-list>)"
                    R"(<score-part id="P1"><part-name>Piano</part-name></score-part></part-list><part id="P1">)") +
        R"(<measure number="0" implicit="yes"><attributes><divisions>2</divisions></attributes>)" + time(4, 4) +
        pitched("G", 3) + "</measure>" + R"(<measure number="1">)" + pitched("C", 8) + "</measure>" +
        R"(<measure number="2">)" + pitched("D", 4) + pitched("E", 4) + "</measure>" + R"(<measure number="3">)" +
        time(3, 4) + pitched("F", 6) + "</measure>" + R"(<measure number="4">)" + time(4, 4) + pitched("G", 2) +
        pitched("A", 2) + pitched("B", 1) + "</measure></part></score-partwise>";
    const ArvolinScore read = parse_musicxml_bytes(xml, "/x/pickup.musicxml");
    const ArvolinScore score = review_prepare_score(read);
    ASSERT_EQ(score.measures.size(), 5u);

    TempDir dir;
    const auto path = dir.file("pickup.mid");
    write_arvolin_score_midi(score, path);

    // Every bar line of the player stands where a measure starts, and one closes the last.
    std::vector<double> want;
    for (const ScoreMeasure& m : score.measures) want.push_back(score_tick_to_seconds(score, m.start_tick));
    // Five measure starts and the end of the last measure make six expected bar lines.
    want.push_back(score_tick_to_seconds(score, score.measures.back().end_tick));
    std::vector<double> bars;
    std::vector<int> numbers;
    for (const BeatMarker& b : parse_midi(path).summary.beat_markers) {
        if (!b.is_measure) continue;
        bars.push_back(b.time);
        numbers.push_back(b.measure);
    }
    ASSERT_EQ(bars.size(), want.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
        EXPECT_NEAR(bars[i], want[i], 1e-9) << i;
        // The player counts its bars from 1, so the pickup, numbered 0 in the score, is its bar 1.
        EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
    }

    // The file's signatures: the pickup's own 3/8, 4/4 again, the score's 3/4, the cut bar's 5/8.
    const MidiFile midi = read_midi_file(path);
    std::vector<std::tuple<std::int64_t, int, int>> times;
    std::int64_t tick = 0;
    for (const MidiEvent& e : midi.tracks[0].events) {
        tick += e.delta;
        int num = 0, exp = 0;
        if (meta_time_signature(midi, e, num, exp)) times.emplace_back(tick, num, 1 << exp);
    }
    // At 480 ticks to a quarter the pickup is 720 ticks long. Two bars of 1920 lead to 4560, the
    // 3/4 bar of 1440 to 6000, and the last 2.5 quarters are five eighths.
    EXPECT_EQ(times,
              (std::vector<std::tuple<std::int64_t, int, int>>{{0, 3, 8}, {720, 4, 4}, {4560, 3, 4}, {6000, 5, 8}}));
    // The document keeps the signatures it was read with.
    EXPECT_EQ(score.time_signatures, read.time_signatures);
    // The 3/8 and 5/8 exist in the written file alone. The score still says 4/4, 3/4, 4/4.
    ASSERT_EQ(score.time_signatures.size(), 3u);
    EXPECT_EQ(score.time_signatures[0].numerator, 4);
}

// Notes struck together on one key sound as one strike, as loud as the loudest of them, whichever
// comes first in the score; the player's reader hears that strike.
TEST(ScoreMidi, NotesJoinedOnOneKeyStrikeAsTheLouderOne) {
    // In the last case the key is struck at 0 and again at 480, where two notes start together.
    // The second strike takes the larger of 30 and 70, and lasts until 1920, the latest end of the
    // notes still held.
    const struct {
        const char* name;
        std::vector<ScoreNote> notes;
        std::vector<std::tuple<std::int64_t, std::int64_t, int>> heard;  // start, end, velocity
    } cases[] = {
        {"the louder second",
         {make_note({.key = 60, .start = 0, .end = 480, .velocity = 50}),
          make_note({.key = 60, .start = 0, .end = 960, .velocity = 100})},
         {{0, 960, 100}}},
        {"the louder first",
         {make_note({.key = 60, .start = 0, .end = 960, .velocity = 110}),
          make_note({.key = 60, .start = 0, .end = 480, .velocity = 40})},
         {{0, 960, 110}}},
        // Held against a later onset: that onset strikes again with its own velocity, joined by a
        // third note at its instant.
        {"a later strike joined in its turn",
         {make_note({.key = 60, .start = 0, .end = 1920, .velocity = 90}),
          make_note({.key = 60, .start = 480, .end = 960, .velocity = 30}),
          make_note({.key = 60, .start = 480, .end = 720, .velocity = 70})},
         {{0, 480, 90}, {480, 1920, 70}}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArvolinScore s;
        s.notes = c.notes;
        // Each case writes over the file of the case before it.
        const auto path = dir.file("joined.mid");
        write_arvolin_score_midi(s, path);
        std::vector<std::tuple<std::int64_t, std::int64_t, int>> heard;
        for (const PlayerNote& n : parse_midi(path).notes) heard.emplace_back(n.start_tick, n.end_tick, n.velocity);
        EXPECT_EQ(heard, c.heard);
    }
}

}  // namespace
}  // namespace arvolin
