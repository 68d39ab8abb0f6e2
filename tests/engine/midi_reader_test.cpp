/*
 * Checks how parsed MIDI becomes a song: tempo segments, paired and sorted notes, track summaries
 * and the beat grid. Small songs with results worked out by hand pin down single rules, and random
 * songs are compared with reference_notes, a plain second implementation of pairing and order. The
 * reader is called with a parsed MidiFile or with the raw bytes, and its one-pass route is also
 * held against read_midi_track_structure_in_two_passes. A change of the pairing or ordering rules
 * therefore has to be made in reference_notes as well.
 */
#include "engine/midi_reader.h"

#include <deque>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "engine/support/midi_writer.h"

namespace arvolin {
namespace {

using namespace arvolin::test;

// Writes the tracks out as file bytes and parses them again, so the tests run on what the parser
// delivers. The writer closes each track with an End of Track, whose delta of 0 leaves the end
// tick at the last listed event.
MidiFile make(int format, int tpb, const std::vector<MidiWriterTrack>& tracks) {
    return read_midi_bytes(build_midi_file(format, tpb, tracks));
}

// Start and end of a note in ticks, with a comparison, so that whole lists can be checked in one
// EXPECT_EQ.
struct Span {
    std::int64_t start_tick, end_tick;
    bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const NoteList& notes) {
    std::vector<Span> out;
    for (const PlayerNote& n : notes) out.push_back({n.start_tick, n.end_tick});
    return out;
}

std::vector<int> velocities(const NoteList& notes) {
    std::vector<int> out;
    for (const PlayerNote& n : notes) out.push_back(n.velocity);
    return out;
}

// A segment holds its first tick, the time at that tick and the microseconds per beat from there
// on. With no tempo event there is one segment at the default 500000, so 960 ticks at 480 per beat
// are two beats, or 1.0 s.
TEST(TempoMap, DefaultTempoAndChanges) {
    MidiFile plain = make(1, 480, {{note_on(0, 0, 60), note_off(960, 0, 60)}});
    auto segments = build_tempo_segments(plain);
    ASSERT_EQ(segments, (std::vector<TempoSegment>{{0, 0.0, 500000}}));
    EXPECT_DOUBLE_EQ(tick_to_seconds(960, segments, 480), 1.0);

    // Several tempi at one tick: the last in track order wins, replacing the default segment.
    MidiFile two = make(1, 480, {{set_tempo(0, 1000000)}, {set_tempo(0, 500000)}});
    EXPECT_EQ(build_tempo_segments(two), (std::vector<TempoSegment>{{0, 0.0, 500000}}));

    // Deltas of 480 put the two tempo events at ticks 480 and 960. The second repeats the tempo
    // and still gets a segment of its own. Start times add up: 0.5 s for the first beat, then 1.0
    // s more for the next.
    MidiFile later = make(1, 480, {{set_tempo(480, 1000000), set_tempo(480, 1000000)}});
    segments = build_tempo_segments(later);
    ASSERT_EQ(segments, (std::vector<TempoSegment>{
                            {0, 0.0, 500000}, {480, 0.5, 1000000}, {960, 1.5, 1000000}}));
    // The start ticks of the segments as a list of their own, for the overload that takes them; it
    // must be kept in step with the segments and give the same times.
    const std::vector<std::int64_t> ticks{0, 480, 960};
    // Each tick is measured from the start of its segment: 720 is 0.5 s plus half a beat of 1.0 s,
    // so 1.0 s. Past the last segment its tempo goes on, and a tick before 0 is carried back with
    // the first tempo, so -480 gives -0.5 s.
    for (auto [tick, seconds] : std::vector<std::pair<std::int64_t, double>>{{0, 0.0},
                                                                             {240, 0.25},
                                                                             {480, 0.5},
                                                                             {720, 1.0},
                                                                             {960, 1.5},
                                                                             {1440, 2.5},
                                                                             {-480, -0.5}}) {
        EXPECT_DOUBLE_EQ(tick_to_seconds(tick, segments, 480), seconds) << tick;
        EXPECT_DOUBLE_EQ(tick_to_seconds(tick, segments, 480, ticks), seconds) << tick;
    }
    EXPECT_THROW(tick_to_seconds(0, segments, 0), MidiFileError);
}

// A note-off closes the oldest open note of its channel and key. The two notes on key 60 start at
// ticks 0 and 100; the first close at 200 ends the earlier one and the second at 300 ends the
// later, which gives {0, 200} and {100, 300}. Closing the newest first would nest them instead.
TEST(SongReader, PairsNotesFirstInFirstOut) {
    MidiFile midi = make(1, 480,
                         {{note_on(0, 0, 60), note_on(100, 0, 60), note_off(100, 0, 60),
                           raw_event(100, {0x90, 60, 0}),  // note-on with velocity 0 closes
                           note_off(10, 0, 61),            // nothing open: ignored
                           note_on(90, 0, 62), note_off(0, 0, 62)}});
    auto [notes, summary] = read_midi_track_structure(midi);
    // The last note opens and closes at tick 400 and is kept with no length.
    EXPECT_EQ(spans(notes), (std::vector<Span>{{0, 200}, {100, 300}, {400, 400}}));
    EXPECT_DOUBLE_EQ(notes[2].start, notes[2].end);
    EXPECT_EQ(summary.tracks[0].note_count, 3);
    EXPECT_EQ(summary.tracks[0].lowest_note, 60);
    EXPECT_EQ(summary.tracks[0].highest_note, 62);
}

// Key 60 is never closed. It ends with the last event of its own track, the controller at tick 960
// + 960 = 1920, and not with the song, whose second track runs on to tick 2400.
TEST(SongReader, UnclosedNotesEndWithTheirTrack) {
    MidiFile midi = make(1, 480,
                         {{note_on(0, 0, 60), note_on(0, 0, 64), note_off(960, 0, 64),
                           control_change(960, 0, 7, 90)},
                          {note_on(0, 0, 50), note_off(2400, 0, 50)}});
    auto [notes, summary] = read_midi_track_structure(midi);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].note, 60);
    EXPECT_EQ(notes[0].end_tick, 1920);
    EXPECT_DOUBLE_EQ(notes[0].end, 2.0);
    EXPECT_EQ(notes[1].note, 64);
    EXPECT_EQ(notes[2].track_index, 1);
    // The duration comes from the longest track: 2400 ticks are five beats of 0.5 s.
    EXPECT_DOUBLE_EQ(summary.duration, 2.5);
}

TEST(SongReader, OrderAmongEqualNotesFollowsCompletion) {
    // Same start, track and key: closed notes first, then open ones pair by pair in the order
    // their waiting lists were last opened. Velocities tell the notes apart.
    MidiFile midi =
        make(1, 480,
             {{note_on(0, 0, 60, 1), note_on(0, 1, 60, 2), note_off(0, 0, 60), note_on(0, 0, 60, 3),
               note_on(0, 2, 60, 4), note_off(5, 2, 60), note_on(0, 3, 59, 5)}});
    auto [notes, summary] = read_midi_track_structure(midi);
    // 1 and 4 were closed by messages; 2 then 3 (its pair reopened after 2's) end with the track.
    EXPECT_EQ(velocities(notes), (std::vector<int>{1, 4, 2, 3, 5}));
    // 59 starts later (tick 5) and so comes last despite its lower key.
    EXPECT_EQ(notes[4].start_tick, 5);
}

// The sort looks at start, then track, then key. Track 1 comes first with key 30 because it starts
// at tick 0. The other three all start at tick 480: track 0 gives keys 48 and 72 in key order
// although 72 was played first, and track 1 with key 40 follows despite its lower key.
TEST(SongReader, SortsByStartThenTrackThenKey) {
    MidiFile midi =
        make(1, 480,
             {{note_on(480, 0, 72), note_on(0, 0, 48), note_off(480, 0, 72), note_off(0, 0, 48)},
              {note_on(0, 1, 30), note_on(480, 1, 40), note_off(480, 1, 40), note_off(0, 1, 30)}});
    auto [notes, summary] = read_midi_track_structure(midi);
    std::vector<std::pair<int, int>> order;
    for (const auto& n : notes) order.emplace_back(n.track_index, n.note);
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{1, 30}, {0, 48}, {0, 72}, {1, 40}}));
    EXPECT_DOUBLE_EQ(notes[1].start, 0.5);
}

// The last name in a track wins, with the zero byte taken out and the spaces and tab at the ends
// trimmed; a blank or absent name becomes "Track" and the number counted from 1. The explicit
// length 10 keeps the text from ending at its zero byte.
TEST(SongReader, TrackSummary) {
    MidiFile midi =
        make(1, 480,
             {{track_name(0, "old"), track_name(0, std::string("  Pi\0ano \t", 10)),
               control_change(0, 3, 0, 1), control_change(0, 3, 32, 2), program_change(0, 3, 5),
               program_change(0, 4, 7), note_on(0, 4, 70), note_off(10, 4, 70),
               pitch_bend(0, 11, 0), raw_event(0, {0xA1, 1, 1})},
              {track_name(0, "   "), program_change(0, 3, 6), control_change(0, 9, 0, 2)},
              {}});
    auto [notes, summary] = read_midi_track_structure(midi);
    EXPECT_EQ(summary.midi_type, 1);
    EXPECT_EQ(summary.ticks_per_beat, 480);
    EXPECT_EQ(summary.track_count, 3);
    ASSERT_EQ(summary.tracks.size(), 3u);
    const TrackInfo& a = summary.tracks[0];
    EXPECT_EQ(a.index, 0);
    EXPECT_EQ(a.name, "Piano");
    // The channel list is sorted, without repeats, and covers channel messages of other kinds too:
    // channel 1 is there through a key pressure alone and channel 11 through a pitch bend.
    EXPECT_EQ(a.channels, (std::vector<int>{1, 3, 4, 11}));
    // An entry is channel, bank and program. Controllers 0 and 32 give the high and low seven bits
    // of the bank, so 1 and 2 make 1 * 128 + 2 = 130. Channel 4 had no bank controllers and gets
    // bank 0.
    EXPECT_EQ(a.program_entries, (std::vector<ProgramEntry>{{3, 130, 5}, {4, 0, 7}}));
    EXPECT_EQ(a.note_count, 1);
    // Bank controllers belong to their own track.
    const TrackInfo& b = summary.tracks[1];
    EXPECT_EQ(b.name, "Track 2");
    EXPECT_EQ(b.channels, (std::vector<int>{3, 9}));
    // Channel 3 is back at bank 0 although the first track set 130 for it. Channel 9 has a bank
    // controller but no program change, so it is listed as a channel and gets no entry.
    EXPECT_EQ(b.program_entries, (std::vector<ProgramEntry>{{3, 0, 6}}));
    EXPECT_EQ(b.note_count, 0);
    // A track without notes has no lowest or highest key; the values stay empty, since 0 would be
    // a real key.
    EXPECT_FALSE(b.lowest_note.has_value());
    EXPECT_FALSE(b.highest_note.has_value());
    EXPECT_EQ(summary.tracks[2].name, "Track 3");
    EXPECT_TRUE(summary.tracks[2].channels.empty());
}

// Two tracks without a single event, not even an End of Track, are a valid song of length 0. The
// beat grid still holds its first marker at 0.0, so it is not empty even here.
TEST(SongReader, FileWithoutMessages) {
    std::vector<std::uint8_t> bytes = build_midi_file(1, 480, {{}, {}}, /*end_of_track=*/false);
    auto [notes, summary] = read_midi_track_structure(read_midi_bytes(bytes));
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(summary.duration, 0.0);
    ASSERT_EQ(summary.beat_markers.size(), 1u);
    EXPECT_EQ(summary.beat_markers[0].time, 0.0);

    TempDir dir;
    write_bytes(dir.file("empty.mid"), bytes);
    TrackSummary inspected = inspect_midi_file(dir.file("empty.mid"));
    EXPECT_EQ(inspected.track_count, 2);
    EXPECT_EQ(inspected.tracks[1].name, "Track 2");
}

// The reader's pairing and ordering, written the plain way: FIFO pairing per (channel, key),
// notes left open closed at the track's end pair by pair in the order their lists were last
// opened, then a stable sort of everything by start, track and key.
NoteList reference_notes(const MidiFile& midi) {
    const auto segments = build_tempo_segments(midi);
    auto seconds = [&](std::int64_t tick) {
        return tick_to_seconds(tick, segments, midi.ticks_per_beat);
    };
    NoteList made;
    for (std::size_t t = 0; t < midi.tracks.size(); ++t) {
        // Open notes of one track, as start tick and velocity, by channel and key. The map is made
        // anew for each track, so a note-off in one track cannot close a note of another.
        std::map<std::pair<int, int>, std::deque<std::pair<std::int64_t, int>>> open;
        std::vector<std::pair<int, int>> open_order;  // pairs by the time they were last opened
        std::int64_t tick = 0;
        for (const MidiEvent& e : midi.tracks[t].events) {
            // Time moves on before the event is filtered, because meta and system events carry
            // deltas that count as well.
            tick += e.delta;
            if (!e.is_channel()) continue;
            const std::pair<int, int> pair{e.channel(), e.data1};
            // A note-on with velocity 0 falls through to the branch that closes notes.
            if (e.kind() == MIDI_NOTE_ON && e.data2 > 0) {
                auto& q = open[pair];
                if (q.empty()) {
                    // A pair whose queue had run empty moves to the end when it opens again.
                    // Without the removal it would stand in the list twice, and the loop after the
                    // events would add its open notes twice.
                    std::erase(open_order, pair);
                    open_order.push_back(pair);
                }
                q.emplace_back(tick, e.data2);
            } else if (e.kind() == MIDI_NOTE_ON || e.kind() == MIDI_NOTE_OFF) {
                auto& q = open[pair];
                // A note-off with nothing open is dropped.
                if (q.empty()) continue;
                auto [start, velocity] = q.front();
                q.pop_front();
                made.push_back(PlayerNote{e.data1, seconds(start), seconds(tick), start, tick,
                                          velocity, static_cast<int>(t)});
            }
        }
        // At this point tick is that of the track's last event, which becomes the end of all notes
        // still open. A pair whose notes were all closed has an empty queue and adds nothing.
        for (const auto& pair : open_order) {
            for (auto [start, velocity] : open[pair]) {
                made.push_back(PlayerNote{pair.second, seconds(start), seconds(tick), start, tick,
                                          velocity, static_cast<int>(t)});
            }
        }
    }
    // The sort has to be stable: notes with the same start, track and key keep the order in which
    // they were made, closed ones before those ended by the track.
    std::stable_sort(made.begin(), made.end(), [](const PlayerNote& a, const PlayerNote& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.track_index != b.track_index) return a.track_index < b.track_index;
        return a.note < b.note;
    });
    return made;
}

// A song is counted before its notes are built: one past the limit is refused with the limit
// named, and nothing near the size of the song is built first.
TEST(SongReader, RefusesSongsBeyondTheNoteLimit) {
    // One note more than allowed. The first note-on takes four bytes and the others three each by
    // running status, which keeps the input small for its number of notes. None is ever closed, so
    // the count must come from the note-ons.
    const std::size_t notes = MAX_SONG_NOTES + 1;
    std::vector<std::uint8_t> body{0x00, 0x90, 60, 100};
    body.reserve(notes * 3 + 8);
    for (std::size_t i = 1; i < notes; ++i) body.insert(body.end(), {0x00, 61, 100});
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<std::uint8_t> file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0,
                                   'M', 'T', 'r', 'k'};
    // The track length as four bytes, high byte first; this body is too long for a length of two
    // bytes.
    for (int shift = 24; shift >= 0; shift -= 8) {
        file.push_back(static_cast<std::uint8_t>(body.size() >> shift));
    }
    file.insert(file.end(), body.begin(), body.end());
    try {
        // Reading straight from the bytes, the way the player loads a file, must refuse the song
        // with both the count found and the limit in the message.
        read_midi_track_structure(std::span<const std::uint8_t>(file));
        ADD_FAILURE() << "accepted";
    } catch (const MidiFileError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(std::to_string(notes) + " notes"), std::string::npos) << text;
        EXPECT_NE(text.find("at most " + std::to_string(MAX_SONG_NOTES)), std::string::npos)
            << text;
    }
}

// System messages inside a track only advance time.
TEST(SongReader, SystemMessagesAdvanceTime) {
    // The deltas of the song position and the timing clock add up to 480 + 480 = 960 ticks, so the
    // note-off with delta 0 ends the note at 1.0 s. Neither message adds a channel to the track.
    const MidiFile midi = make(0, 480, {{note_on(0, 0, 60), raw_event(480, {0xF2, 0x01, 0x02}),
                                         raw_event(480, {0xF8}), note_off(0, 0, 60)}});
    const MidiTrackStructure song = read_midi_track_structure(midi);
    ASSERT_EQ(song.notes.size(), 1u);
    EXPECT_EQ(song.notes[0].end_tick, 960);
    EXPECT_DOUBLE_EQ(song.notes[0].end, 1.0);
    EXPECT_EQ(song.summary.tracks[0].channels, std::vector<int>{0});
}

TEST(SongReader, MatchesThePlainAlgorithmOnRandomFiles) {
    // A fixed seed, so that a failing round can be run again with the same build.
    std::mt19937 rng(11);
    // The last rounds have more note tracks than the reader keeps in a sorted row.
    for (int round = 0; round < 50; ++round) {
        // Few channels and keys and short deltas are chosen to make notes collide: the same key
        // opened several times, closes without an open note and many equal starts, where pairing
        // and tie order matter.
        std::uniform_int_distribution<int> tracks_n(round < 40 ? 1 : 17, round < 40 ? 6 : 40),
            events_n(0, 300), delta(0, 3),
            channel(0, 2), key(58, 63), velocity(0, 3), kind(0, 9);
        std::vector<MidiWriterTrack> tracks(static_cast<std::size_t>(tracks_n(rng)));
        for (auto& track : tracks) {
            const int n = events_n(rng);
            for (int i = 0; i < n; ++i) {
                // The delta is 0 when the first draw is 0, and otherwise a second draw times 60,
                // which may be 0 again. So 7 of 16 events on average fall on the same tick as the
                // one before.
                const auto d = static_cast<std::uint32_t>(delta(rng) == 0 ? 0 : delta(rng) * 60);
                const int k = kind(rng);
                if (k == 9) {
                    track.push_back(set_tempo(d, 300000 + 100000 * velocity(rng)));
                } else if (k >= 5) {
                    track.push_back(note_off(d, channel(rng), key(rng)));
                } else {
                    // Velocities are 0, 40, 80 or 120, so about a quarter of these note-ons really
                    // close a note.
                    track.push_back(note_on(d, channel(rng), key(rng), velocity(rng) * 40));
                }
            }
        }
        MidiFile midi = make(1, 120, tracks);
        const NoteList expected = reference_notes(midi);
        const NoteList got = read_midi_track_structure(midi).notes;
        // The same from the bytes, as the player loads a file.
        const NoteList direct = read_midi_track_structure(std::span<const std::uint8_t>(midi.bytes)).notes;
        ASSERT_EQ(direct.size(), got.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(direct[i].note == got[i].note && direct[i].start == got[i].start &&
                        direct[i].end_tick == got[i].end_tick &&
                        direct[i].track_index == got[i].track_index)
                << "round " << round << " note " << i;
        }
        ASSERT_EQ(got.size(), expected.size()) << "round " << round;
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + " note " + std::to_string(i));
            EXPECT_EQ(got[i].note, expected[i].note);
            EXPECT_EQ(got[i].track_index, expected[i].track_index);
            EXPECT_EQ(got[i].velocity, expected[i].velocity);
            EXPECT_EQ(got[i].start_tick, expected[i].start_tick);
            EXPECT_EQ(got[i].end_tick, expected[i].end_tick);
            // Times are compared exactly and not within a tolerance: the reader must arrive at the
            // very same doubles as tick_to_seconds.
            EXPECT_EQ(got[i].start, expected[i].start);
            EXPECT_EQ(got[i].end, expected[i].end);
        }
    }
}

// A song long enough that its notes take the huge-page blocks, read from its bytes as the player
// loads it: the same notes as the plain algorithm.
TEST(SongReader, LargeSongMatchesThePlainAlgorithm) {
    MidiFile midi = read_midi_bytes(dense_chord_song(391));
    const NoteList expected = reference_notes(midi);
    // Guards the purpose of the test: should the song or PlayerNote shrink below the block size,
    // this fails instead of quietly testing the ordinary heap path.
    ASSERT_GE(expected.size() * sizeof(PlayerNote), LARGE_PAGE_BLOCK);
    const NoteList got = read_midi_track_structure(std::span<const std::uint8_t>(midi.bytes)).notes;
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i].note == expected[i].note && got[i].start == expected[i].start &&
                    got[i].end == expected[i].end && got[i].start_tick == expected[i].start_tick &&
                    got[i].end_tick == expected[i].end_tick &&
                    got[i].velocity == expected[i].velocity &&
                    got[i].track_index == expected[i].track_index)
            << "note " << i;
    }
}

// Compares two readings of one song field by field, times exactly. A failed ASSERT leaves just
// this function and not the calling test, so the label is needed to tell which round or case went
// wrong.
void expect_same_song(const MidiTrackStructure& got, const MidiTrackStructure& expected,
                      const std::string& label) {
    SCOPED_TRACE(label);
    ASSERT_EQ(got.notes.size(), expected.notes.size());
    for (std::size_t i = 0; i < got.notes.size(); ++i) {
        const PlayerNote& a = got.notes[i];
        const PlayerNote& b = expected.notes[i];
        ASSERT_TRUE(a.note == b.note && a.start == b.start && a.end == b.end &&
                    a.start_tick == b.start_tick && a.end_tick == b.end_tick &&
                    a.velocity == b.velocity && a.track_index == b.track_index)
            << "note " << i;
    }
    const TrackSummary& x = got.summary;
    const TrackSummary& y = expected.summary;
    EXPECT_EQ(x.midi_type, y.midi_type);
    EXPECT_EQ(x.ticks_per_beat, y.ticks_per_beat);
    EXPECT_EQ(x.duration, y.duration);
    EXPECT_EQ(x.track_count, y.track_count);
    ASSERT_EQ(x.tracks.size(), y.tracks.size());
    for (std::size_t t = 0; t < x.tracks.size(); ++t) {
        EXPECT_EQ(x.tracks[t].index, y.tracks[t].index) << t;
        EXPECT_EQ(x.tracks[t].name, y.tracks[t].name) << t;
        EXPECT_EQ(x.tracks[t].channels, y.tracks[t].channels) << t;
        EXPECT_EQ(x.tracks[t].program_entries, y.tracks[t].program_entries) << t;
        EXPECT_EQ(x.tracks[t].note_count, y.tracks[t].note_count) << t;
        EXPECT_EQ(x.tracks[t].lowest_note, y.tracks[t].lowest_note) << t;
        EXPECT_EQ(x.tracks[t].highest_note, y.tracks[t].highest_note) << t;
    }
    ASSERT_EQ(x.beat_markers.size(), y.beat_markers.size());
    for (std::size_t i = 0; i < x.beat_markers.size(); ++i) {
        const BeatMarker& a = x.beat_markers[i];
        const BeatMarker& b = y.beat_markers[i];
        EXPECT_TRUE(a.time == b.time && a.measure == b.measure && a.beat == b.beat &&
                    a.numerator == b.numerator && a.denominator == b.denominator &&
                    a.is_measure == b.is_measure)
            << "beat " << i;
    }
}

// Format 1 songs whose tempo is all in the first track are read in one pass; they must come out
// as the long way reads them: notes, track summaries (tracks without notes too), beat grid.
TEST(SongReader, OnePassReadsAsTwoPasses) {
    // Tempo events are put into the first track alone, which keeps these songs within what the one
    // pass can read. Time signatures, banks, programs and names are spread over the tracks to
    // exercise the summaries and the beat grid.
    std::mt19937 rng(29);
    for (int round = 0; round < 60; ++round) {
        std::uniform_int_distribution<int> events_n(0, 200), delta(0, 3), channel(0, 3),
            key(55, 66), velocity(0, 3), kind(0, 19);
        // The first fifty rounds have 2 to 10 tracks, the last ten between 17 and 30, to go past
        // the number of note tracks the reader keeps in a sorted row.
        const int track_count = round < 50 ? 2 + round % 9 : 17 + round % 14;
        std::vector<MidiWriterTrack> tracks(static_cast<std::size_t>(track_count));
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            auto& track = tracks[t];
            if (t % 3 == 1) track.push_back(track_name(0, " Part " + std::to_string(t) + " "));
            const int n = t % 5 == 4 ? 0 : events_n(rng);  // some tracks hold nothing
            // Each fourth track gets note-offs where others may get note-ons, so it has channel
            // messages but no notes and must still appear in the summary.
            const bool without_notes = t % 4 == 3;
            for (int i = 0; i < n; ++i) {
                const auto d = static_cast<std::uint32_t>(delta(rng) == 0 ? 0 : delta(rng) * 60);
                const int k = kind(rng);
                if (k == 0) {
                    track.push_back(t == 0 ? set_tempo(d, 300000 + 100000 * velocity(rng))
                                           : time_signature(d, 2 + velocity(rng), 2));
                } else if (k == 1) {
                    track.push_back(time_signature(d, 3 + velocity(rng), 3));
                } else if (k == 2) {
                    track.push_back(control_change(d, channel(rng), 0, velocity(rng)));
                } else if (k == 3) {
                    track.push_back(program_change(d, channel(rng), 10 * velocity(rng)));
                } else if (k == 4) {
                    track.push_back(pitch_bend(d, channel(rng), 8192 + velocity(rng)));
                } else if (without_notes || k >= 12) {
                    track.push_back(note_off(d, channel(rng), key(rng)));
                } else {
                    track.push_back(note_on(d, channel(rng), key(rng), velocity(rng) * 40));
                }
            }
        }
        const auto bytes = build_midi_file(1, 120, tracks);
        const MidiTrackStructure quick =
            read_midi_track_structure(std::span<const std::uint8_t>(bytes));
        expect_same_song(quick, read_midi_track_structure_in_two_passes(bytes),
                         "round " + std::to_string(round));
        // A second, independent check: if both routes of the reader shared a mistake, comparing
        // them with each other would not show it.
        const NoteList expected = reference_notes(read_midi_bytes(bytes));
        ASSERT_EQ(quick.notes.size(), expected.size()) << round;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(quick.notes[i].start, expected[i].start) << round << " " << i;
            ASSERT_EQ(quick.notes[i].end, expected[i].end) << round << " " << i;
        }
    }
}

// What makes the one pass give up: the song is read the long way, with the same result and the
// same error.
TEST(SongReader, OnePassGivesWayToTwoPasses) {
    // The first track sets 400000 microseconds per beat, so a tempo found later in another track
    // changes times that may already have been worked out. In the first case the tempo at tick 120
    // falls inside the note from 0 to 240: its end moves from 0.2 s to 0.1 + 0.0625 = 0.1625 s.
    const MidiWriterTrack conductor{set_tempo(0, 400000), time_signature(0, 3, 2)};
    const MidiWriterTrack notes{note_on(0, 0, 60), note_off(240, 0, 60), note_on(0, 0, 62),
                                note_off(480, 0, 62)};
    struct Case {
        const char* what;
        std::vector<MidiWriterTrack> tracks;
    };
    // The second case sets its tempo at tick 5000, long after the last note-off at 720, so no note
    // time depends on it. In the third the signature of the first track stands at tick 960 and
    // that of the second at tick 0: track order and time order differ.
    const std::vector<Case> cases = {
        {"a tempo change in a later track",
         {conductor, notes, {note_on(0, 1, 50), set_tempo(120, 250000), note_off(480, 1, 50)}}},
        {"a tempo change in the last track, after every note",
         {conductor, notes, {set_tempo(5000, 600000)}}},
        {"a time signature in a later track, before the first one's",
         {{note_on(480, 2, 40), note_off(480, 2, 40), time_signature(0, 5, 3)},
          {time_signature(0, 7, 3), note_on(0, 0, 60), note_off(960, 0, 60)}}},
    };
    for (const Case& c : cases) {
        const auto bytes = build_midi_file(1, 480, c.tracks);
        expect_same_song(read_midi_track_structure(std::span<const std::uint8_t>(bytes)),
                         read_midi_track_structure_in_two_passes(bytes), c.what);
    }
    // Two bad tracks: the first in track order is the one named, as when every track's timing
    // is read first, though the one pass meets the other one first.
    std::vector<std::uint8_t> bytes = build_midi_file(
        1, 480,
        {conductor,
         {note_on(4000, 0, 60), raw_event(0, {0x90, 0x80, 0x40})},
         {raw_event(0, {0x91, 0x81, 0x40})}});
    // Track 2 breaks at tick 4000 and track 3 already at tick 0, so reading by time meets the
    // error in track 3 first.
    std::string quick_error, long_error;
    try {
        read_midi_track_structure(std::span<const std::uint8_t>(bytes));
    } catch (const MidiFileError& e) {
        quick_error = e.what();
    }
    try {
        read_midi_track_structure_in_two_passes(bytes);
    } catch (const MidiFileError& e) {
        long_error = e.what();
    }
    // Without this check two readings that both accepted the file would compare equal and pass.
    EXPECT_FALSE(long_error.empty());
    EXPECT_NE(long_error.find("track 2"), std::string::npos) << long_error;
    EXPECT_EQ(quick_error, long_error);
}

// One expected beat; measure and beat count from 1, and the denominator is the written one, such
// as 8, not its exponent.
struct Beat {
    std::int64_t tick;  // expected tick (converted with the default tempo)
    int measure, beat, numerator, denominator;
};

void expect_markers(const std::vector<BeatMarker>& markers, int tpb,
                    const std::vector<Beat>& expected) {
    ASSERT_EQ(markers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Beat& e = expected[i];
        const BeatMarker& m = markers[i];
        // The factor 0.5 is the default tempo in seconds per beat, so the helper fits songs
        // without tempo events.
        EXPECT_DOUBLE_EQ(m.time, e.tick * 0.5 / tpb) << i;
        EXPECT_EQ(m.measure, e.measure) << i;
        EXPECT_EQ(m.beat, e.beat) << i;
        EXPECT_EQ(m.numerator, e.numerator) << i;
        EXPECT_EQ(m.denominator, e.denominator) << i;
        EXPECT_EQ(m.is_measure, e.beat == 1) << i;
    }
}

TEST(BeatGrid, DefaultAndSignatureChanges) {
    // The song ends exactly on a bar line, and that line is the last marker: tick 1920 opens
    // measure 2.
    MidiFile plain = make(1, 480, {{note_on(0, 0, 60), note_off(1920, 0, 60)}});
    expect_markers(build_staff_beat_markers(plain, build_tempo_segments(plain)), 480,
                   {{0, 1, 1, 4, 4},
                    {480, 1, 2, 4, 4},
                    {960, 1, 3, 4, 4},
                    {1440, 1, 4, 4, 4},
                    {1920, 2, 1, 4, 4}});

    // 3/4 arriving after one beat of 4/4 cuts measure 1 short.
    MidiFile change = make(1, 480,
                           {{time_signature(0, 4, 2), time_signature(480, 3, 2), note_on(0, 0, 60),
                             note_off(1440, 0, 60)}});
    expect_markers(build_staff_beat_markers(change, build_tempo_segments(change)), 480,
                   {{0, 1, 1, 4, 4},
                    {480, 2, 1, 3, 4},
                    {960, 2, 2, 3, 4},
                    {1440, 2, 3, 3, 4},
                    {1920, 3, 1, 3, 4}});

    // Beats follow the denominator: an eighth is 480 * 4 / 8 = 240 ticks, or 0.25 s, and six of
    // them end measure 1 at tick 1440. The note-off closes nothing; it is there to set the length
    // of the song.
    MidiFile six_eight = make(1, 480, {{time_signature(0, 6, 3), note_off(1440, 0, 60)}});
    auto markers = build_staff_beat_markers(six_eight, build_tempo_segments(six_eight));
    ASSERT_EQ(markers.size(), 7u);
    EXPECT_DOUBLE_EQ(markers[1].time, 0.25);
    EXPECT_EQ(markers[6].measure, 2);
    EXPECT_TRUE(markers[6].is_measure);
    EXPECT_EQ(markers[6].denominator, 8);

    // Numerator 0 counts as 1.
    MidiFile zero = make(1, 480, {{time_signature(0, 0, 2), note_off(960, 0, 60)}});
    markers = build_staff_beat_markers(zero, build_tempo_segments(zero));
    ASSERT_EQ(markers.size(), 3u);
    // With one beat to a measure each marker opens a new one, so the third marker at tick 960 is
    // in measure 3.
    EXPECT_EQ(markers[2].measure, 3);
    EXPECT_EQ(markers[2].numerator, 1);
}

TEST(BeatGrid, RoundsHalvesToEvenAndMergesCoincidingBeats) {
    // Sixteenth beats of 0.75 ticks: 0, 0.75, 1.5, 2.25, 3, 3.75 round to 0, 1, 2, 2, 3, 4; the
    // second beat on tick 2 and the new signature's first beat on tick 4 replace the earlier ones.
    MidiFile midi = make(1, 3, {{time_signature(0, 4, 4), time_signature(4, 4, 2)}});
    // Measure 2 starts at 4 * 0.75 = 3. Its second beat would land on tick 4, where the new
    // signature starts measure 3, so measure 2 is left with a single marker.
    expect_markers(
        build_staff_beat_markers(midi, build_tempo_segments(midi)), 3,
        {{0, 1, 1, 4, 16}, {1, 1, 2, 4, 16}, {2, 1, 4, 4, 16}, {3, 2, 1, 4, 16}, {4, 3, 1, 4, 4}});
}

TEST(BeatGrid, FollowsTheTempoMap) {
    // The tempo halves at tick 480. Beats stay 480 ticks apart but then last 1.0 s each; the
    // fourth marker at tick 1440 lies one beat beyond the end of the song.
    MidiFile midi = make(1, 480, {{set_tempo(480, 1000000), note_off(960, 0, 60)}});
    auto markers = build_staff_beat_markers(midi, build_tempo_segments(midi));
    ASSERT_EQ(markers.size(), 4u);
    EXPECT_DOUBLE_EQ(markers[1].time, 0.5);
    EXPECT_DOUBLE_EQ(markers[2].time, 1.5);
    EXPECT_DOUBLE_EQ(markers[3].time, 2.5);
}

TEST(BeatGrid, CraftedFilesCannotAskForBillionsOfBeats) {
    // One tick per beat and an end tick of about 5.4 billion.
    MidiWriterTrack far;
    // Twenty of the largest deltas add up to 5,368,709,100 ticks, which no longer fits into 32
    // bits, so ticks have to be summed in 64 bits.
    for (int i = 0; i < 20; ++i) far.push_back(control_change(0x0FFFFFFF, 0, 7, 1));
    MidiFile midi = make(1, 1, {far});
    auto markers = build_staff_beat_markers(midi, build_tempo_segments(midi));
    // The grid stops exactly at the cap and keeps the beats made so far; the song is not refused.
    EXPECT_EQ(markers.size(), MAX_BEAT_MARKERS);
    EXPECT_TRUE(
        std::is_sorted(markers.begin(), markers.end(),
                       [](const BeatMarker& a, const BeatMarker& b) { return a.time < b.time; }));

    // A denominator exponent of 255 would be 2^255: it is clamped and stays bounded.
    MidiFile huge = make(1, 480, {{time_signature(0, 4, 255), note_off(4800, 0, 60)}});
    markers = build_staff_beat_markers(huge, build_tempo_segments(huge));
    ASSERT_FALSE(markers.empty());
    EXPECT_LE(markers.size(), 4801u);  // coinciding beats merge to one per tick at most
    // The marker shows the clamped denominator, so that shifting by the exponent stays within an
    // int.
    EXPECT_EQ(markers.front().denominator, 1 << MAX_TIME_SIGNATURE_DENOMINATOR_EXPONENT);
}

}  // namespace
}  // namespace arvolin
