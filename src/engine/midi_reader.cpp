#include "engine/midi_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "engine/midi_tracks.h"
#include "engine/text.h"

namespace arvolin {

using namespace midi_detail;

namespace {

// While a song is read its notes stand in their final records: an open note's `end_tick` links
// to the next open note of its (channel, key) pair, and a closed note's `velocity` carries,
// above its low 8 bits, the order in which its track completed it, which decides among notes
// equal in start, track and key. Only notes that may need sorting carry it: those of the run
// being added (notes of one track and one start) and those of runs whose keys did not rise,
// which carry UNORDERED_MARK; the bits are cleared as soon as a run is known not to need them.
constexpr std::uint32_t NO_NOTE = 0xFFFFFFFF;
constexpr int COMPLETION_SHIFT = 8;  // completions below MAX_SONG_NOTES < 2^22 fit bits 8-29
constexpr int UNORDERED_MARK = 1 << 30;
constexpr int VELOCITY_BITS = (1 << COMPLETION_SHIFT) - 1;

bool key_then_completion_less(const PlayerNote& a, const PlayerNote& b) {
    return a.note != b.note ? a.note < b.note : a.velocity < b.velocity;
}

std::string trimmed_track_name(std::string name) {
    std::erase(name, '\0');
    return std::string(ascii_trimmed(name));
}

// The (channel, key) pairs of one track that have open notes, each with the first and last of
// its open notes (a first-in first-out list threaded through the notes) and when the list was
// last opened. A small open-addressing table: a pair leaves it when its last note closes, so it
// stays as small as the number of keys held at once.
class OpenPairs {
public:
    struct Entry {
        std::uint16_t pair = EMPTY;
        std::uint32_t head = NO_NOTE;
        std::uint32_t tail = NO_NOTE;
        std::uint32_t opened = 0;
    };
    static constexpr std::uint16_t EMPTY = 0xFFFF;

    // Moves keep the slots' buffer, so `slots_` stays valid; a copy would not.
    OpenPairs() = default;
    OpenPairs(OpenPairs&&) noexcept = default;
    OpenPairs& operator=(OpenPairs&&) noexcept = default;
    OpenPairs(const OpenPairs&) = delete;
    OpenPairs& operator=(const OpenPairs&) = delete;

    Entry* find(std::uint16_t pair) {
        for (std::size_t i = home(pair);; i = (i + 1) & mask_) {
            if (slots_[i].pair == pair) return &slots_[i];
            if (slots_[i].pair == EMPTY) return nullptr;
        }
    }
    // The entry of `pair`, added (with no notes yet) when it is absent; `added` tells which.
    Entry& find_or_insert(std::uint16_t pair, bool& added) {
        std::size_t i = home(pair);
        for (;; i = (i + 1) & mask_) {
            if (slots_[i].pair == pair) {
                added = false;
                return slots_[i];
            }
            if (slots_[i].pair == EMPTY) break;
        }
        added = true;
        if ((size_ + 1) * 2 > mask_ + 1) return insert(pair);  // grows first
        ++size_;
        slots_[i] = Entry{pair, NO_NOTE, NO_NOTE, 0};
        return slots_[i];
    }
    // `pair` must be absent.
    Entry& insert(std::uint16_t pair) {
        if ((size_ + 1) * 2 > mask_ + 1) grow();  // also when there are no slots yet
        std::size_t i = home(pair);
        while (slots_[i].pair != EMPTY) i = (i + 1) & mask_;
        ++size_;
        slots_[i] = Entry{pair, NO_NOTE, NO_NOTE, 0};
        return slots_[i];
    }
    void erase(Entry* entry) {
        std::size_t i = static_cast<std::size_t>(entry - slots_);
        // Backward shift: later entries of the probe run move up so lookups still find them.
        for (std::size_t j = (i + 1) & mask_; slots_[j].pair != EMPTY; j = (j + 1) & mask_) {
            const std::size_t h = home(slots_[j].pair);
            const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (!stays) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i].pair = EMPTY;
        --size_;
    }
    bool empty() const { return size_ == 0; }
    std::vector<Entry> open_entries() const {
        std::vector<Entry> out;
        for (const Entry& e : storage_)
            if (e.pair != EMPTY) out.push_back(e);
        return out;
    }

private:
    std::size_t home(std::uint16_t pair) const { return (pair * 40503u >> 4) & mask_; }
    void grow() {
        std::vector<Entry> old = std::move(storage_);
        storage_.assign(old.empty() ? 4 : old.size() * 2, Entry{});  // most tracks hold a key or two
        slots_ = storage_.data();
        mask_ = storage_.size() - 1;
        size_ = 0;
        for (const Entry& e : old) {
            if (e.pair == EMPTY) continue;
            Entry& moved = insert(e.pair);
            moved = e;
        }
    }

    // Before the first insert the table is this one empty slot, never written, so lookups need
    // no check.
    static Entry* no_slots() {
        static Entry none;
        return &none;
    }

    std::vector<Entry> storage_;
    // storage_'s slots and their count - 1 at hand (no slots yet: no_slots() and 0).
    Entry* slots_ = no_slots();
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

// What a track's messages say about it besides its notes.
struct TrackScan {
    std::string name;
    std::uint16_t channel_mask = 0;
    std::array<std::uint8_t, 16> bank_msb{}, bank_lsb{};
    std::vector<ProgramEntry> program_entries;

    void see(MidiEvent e, const std::uint8_t* bytes) {
        if (e.is_channel()) {
            const int ch = e.channel();
            channel_mask = static_cast<std::uint16_t>(channel_mask | (1u << ch));
            const std::uint8_t kind = e.kind();
            if (kind == MIDI_CONTROL_CHANGE) {
                if (e.data1 == 0) bank_msb[ch] = e.data2;
                if (e.data1 == 32) bank_lsb[ch] = e.data2;
            } else if (kind == MIDI_PROGRAM_CHANGE) {
                program_entries.push_back(ProgramEntry{ch, bank_msb[ch] * 128 + bank_lsb[ch], e.data1});
            }
        } else if (e.is_meta() && e.meta_type() == META_TRACK_NAME) {
            name = meta_text(std::span(bytes + e.payload_offset, e.payload_size));
        }
    }
};

}  // namespace

namespace {

// One track with notes while the song is read: its messages are read just far enough to know
// its next note-on, so the notes of all tracks come out in their final order (by start, then
// track) straight into the song's list.
template <class Cursor>
struct NoteTrack {
    NoteTrack(Cursor c, std::size_t i, TempoCursor t) : cursor(c), index(i), tempo(t) {}
    Cursor cursor;
    std::size_t index;
    TempoCursor tempo;
    std::int64_t tick = 0;
    bool any_message = false;
    // The next note-on, read ahead.
    double next_start = 0.0;
    std::int64_t next_tick = 0;
    std::uint16_t next_pair = 0;
    std::uint8_t next_velocity = 0;
    OpenPairs open;
    std::uint32_t opened = 0;
    int completed = 0;
    int lowest = 127, highest = 0;
    std::size_t count = 0;
    TrackScan scan;
};

// How the notes of one track and one start came: the runs whose keys did not rise are sorted
// at the end.
struct NoteRuns {
    std::size_t begin = 0;
    bool unordered = false;
    std::vector<std::pair<std::size_t, std::size_t>> unordered_runs;

    // The run that began at `begin` ends before `index`.
    void end(NoteList& notes, std::size_t index) {
        if (unordered) {
            unordered_runs.emplace_back(begin, index);
            for (std::size_t i = begin; i < index; ++i) notes[i].velocity |= UNORDERED_MARK;
        } else {
            for (std::size_t i = begin; i < index; ++i) notes[i].velocity &= VELOCITY_BITS;
        }
        begin = index;
        unordered = false;
    }
    // A note completed `completion`-th by its track.
    void completed(PlayerNote& n, std::size_t index, int completion) const {
        if (index >= begin || (n.velocity & UNORDERED_MARK) != 0) {
            n.velocity |= completion << COMPLETION_SHIFT;
        }
    }
};

// Reading a format 1 song in one pass: the timing is taken from the first track alone, the
// conductor track where such songs keep their tempo, so no pass over all the tracks comes first.
// A tempo change in any other track, a bad message or too many notes ends the attempt (Reread),
// and the song is read again in two passes, which also gives the errors their usual order.
struct Reread {};
struct OnePass {
    std::size_t max_notes = MAX_SONG_NOTES;
    // Time signatures of the other tracks, with their track, in the order they were read.
    std::vector<std::pair<std::size_t, SignatureEvent>> signatures;

    // The room reserved for the notes is larger than they will take, and each huge page of it
    // is taken whole when first touched. Before the notes reach the next one, the notes still
    // to come are guessed from the rate so far: a huge page they will not nearly fill stays on
    // ordinary pages.
    PlayerNote* room = nullptr;
    std::size_t room_notes = 0;
    std::size_t total_units = 0;              // the tracks' sizes, in the unit of units_left
    std::function<std::size_t()> units_left;  // of the tracks still to read
    std::size_t next_check = MAX_SONG_NOTES;  // the count at which reached() is called
    std::size_t next_page = 0;                // the huge page the notes enter next

    void start(NoteList& notes, std::size_t units, std::function<std::size_t()> left) {
        room = notes.data();
        room_notes = notes.capacity();
        total_units = units;
        units_left = std::move(left);
        next_page = 1;
        next_check = std::min(max_notes, page_entry(next_page));
        if (room_notes * sizeof(PlayerNote) < LARGE_PAGE_BLOCK) next_check = max_notes;
    }
    // The first note that touches huge page `page` of the room.
    static std::size_t page_entry(std::size_t page) {
        return page * HUGE_PAGE_BYTES / sizeof(PlayerNote);
    }
    void reached(std::size_t count) {
        if (count == max_notes) throw Reread{};
        const std::size_t left = units_left();
        const std::size_t done = total_units > left ? total_units - left : 0;
        const double expected =
            done == 0 ? static_cast<double>(room_notes)
                      : static_cast<double>(count) * static_cast<double>(total_units) /
                            static_cast<double>(done);
        const std::size_t page_end = page_entry(next_page + 1);
        // Nearly filled: at least 7/8 of it by the guess.
        const double nearly = static_cast<double>(page_end) -
                              static_cast<double>(page_end - page_entry(next_page)) / 8;
        // Only whole huge pages of the room are on huge pages at all.
        const std::size_t offset = next_page * HUGE_PAGE_BYTES;
        if (expected < nearly && offset + HUGE_PAGE_BYTES <= room_notes * sizeof(PlayerNote)) {
            keep_on_small_pages(reinterpret_cast<char*>(room) + offset, HUGE_PAGE_BYTES);
        }
        ++next_page;
        next_check = std::min(max_notes, page_entry(next_page));
    }

    void see_meta(std::size_t track, const MidiEvent& e, const std::uint8_t* bytes,
                  std::int64_t tick) {
        const TimingMeta meta = timing_meta(bytes, e, tick);
        if (meta.kind == TimingMeta::TEMPO) throw Reread{};
        if (meta.kind == TimingMeta::SIGNATURE) signatures.push_back({track, meta.signature});
    }
};

// Reads track `t` on: first (when `emit_first`) it adds its read-ahead note-on to `notes`, then
// it reads up to its next note-on, closing notes on the way, and adds that one too while it
// comes before `limit` (by start, then position among the note tracks), and so on. True with
// the next note-on read ahead; false at the track's end, where what is still open closes with
// the track's last message, pair by pair in the order the pairs were (last) opened, oldest
// first within a pair. The state that changes per message is held in locals meanwhile.
template <class Cursor>
bool advance(NoteTrack<Cursor>& t, std::size_t position, NoteList& notes, NoteRuns& runs,
             const std::uint8_t* bytes, double& duration, bool emit_first, double limit_start,
             std::size_t limit_position, OnePass* one_pass) {
    Cursor cursor = t.cursor;
    std::int64_t tick = t.tick;
    bool any_message = t.any_message;
    std::uint16_t channels = t.scan.channel_mask;
    std::uint32_t opened = t.opened;
    int completed = t.completed;
    int lowest = t.lowest, highest = t.highest;
    std::size_t count = t.count;
    double next_start = t.next_start;
    std::int64_t next_tick = t.next_tick;
    std::uint16_t next_pair = t.next_pair;
    std::uint8_t next_velocity = t.next_velocity;
    const int track = static_cast<int>(t.index);
    auto store = [&] {
        t.cursor.follow(cursor);
        t.tick = tick;
        t.any_message = any_message;
        t.scan.channel_mask = channels;
        t.opened = opened;
        t.completed = completed;
        t.lowest = lowest;
        t.highest = highest;
        t.count = count;
        t.next_start = next_start;
        t.next_tick = next_tick;
        t.next_pair = next_pair;
        t.next_velocity = next_velocity;
    };
    bool emit = emit_first;
    for (;;) {
        if (emit) {
            if (one_pass != nullptr && notes.size() == one_pass->next_check) {
                t.cursor.follow(cursor);  // counted among the units read
                one_pass->reached(notes.size());
            }
            const auto index = static_cast<std::uint32_t>(notes.size());
            const int key = next_pair & 127;
            if (index > 0 && notes.back().start == next_start && notes.back().track_index == track) {
                if (notes.back().note >= key) runs.unordered = true;
            } else {
                runs.end(notes, index);
            }
            // Field by field into the reserved slot: a record built aside and copied in
            // would be read back before its stores land.
            PlayerNote& added = notes.emplace_back();
            added.note = key;
            added.start = next_start;
            added.start_tick = next_tick;
            added.end_tick = NO_NOTE;
            added.velocity = next_velocity;
            added.track_index = track;
            bool afresh;
            OpenPairs::Entry& entry = t.open.find_or_insert(next_pair, afresh);
            if (afresh) {
                entry.head = index;
                entry.opened = opened++;
            } else {
                notes[entry.tail].end_tick = index;
            }
            entry.tail = index;
            lowest = std::min(lowest, key);
            highest = std::max(highest, key);
            ++count;
        }
        emit = true;
        // Up to the next note-on.
        bool found = false;
        MidiEvent e;
        for (;;) {
            if (!cursor.next_fast(e)) {
                t.cursor.follow(cursor);  // the slow path works on the stored decoder
                const bool more = t.cursor.next(e);
                cursor.follow(t.cursor);
                if (!more) break;
            }
            tick += e.delta;
            any_message = true;
            if (e.is_channel()) {
                const std::uint8_t kind = e.kind();
                if (kind == MIDI_NOTE_ON || kind == MIDI_NOTE_OFF) {
                    channels = static_cast<std::uint16_t>(channels | (1u << e.channel()));
                    const auto pair = static_cast<std::uint16_t>(e.channel() * 128 + e.data1);
                    if (kind == MIDI_NOTE_ON && e.data2 > 0) {
                        next_start = t.tempo.seconds(tick);
                        next_tick = tick;
                        next_pair = pair;
                        next_velocity = e.data2;
                        found = true;
                        break;
                    }
                    if (OpenPairs::Entry* entry = t.open.find(pair)) {
                        const std::uint32_t closed = entry->head;
                        PlayerNote& n = notes[closed];
                        const auto link = static_cast<std::uint32_t>(n.end_tick);
                        n.end = t.tempo.seconds(tick);
                        n.end_tick = tick;
                        runs.completed(n, closed, completed++);
                        if (link == NO_NOTE) {
                            t.open.erase(entry);
                        } else {
                            entry->head = link;
                        }
                    }
                    continue;
                }
            }
            t.scan.channel_mask = channels;
            t.scan.see(e, bytes);
            channels = t.scan.channel_mask;
            if (one_pass != nullptr && track > 0 && e.is_meta()) {
                one_pass->see_meta(t.index, e, bytes, tick);
            }
        }
        if (!found) break;
        // Still first when it comes before the best of the others.
        if (next_start < limit_start || (next_start == limit_start && position < limit_position)) {
            continue;
        }
        store();
        return true;
    }
    store();
    if (t.any_message) {
        const double end_seconds = t.tempo.seconds(t.tick);
        duration = std::max(duration, end_seconds);
        if (t.open.empty()) return false;
        std::vector<OpenPairs::Entry> still_open = t.open.open_entries();
        std::sort(still_open.begin(), still_open.end(),
                  [](const OpenPairs::Entry& a, const OpenPairs::Entry& b) { return a.opened < b.opened; });
        for (const OpenPairs::Entry& entry : still_open) {
            for (std::uint32_t i = entry.head; i != NO_NOTE;) {
                PlayerNote& n = notes[i];
                runs.completed(n, i, t.completed++);
                i = static_cast<std::uint32_t>(n.end_tick);
                n.end = end_seconds;
                n.end_tick = t.tick;
            }
        }
    }
    return false;
}

TrackInfo finish_track_info(std::size_t index, TrackScan& scan) {
    TrackInfo info;
    info.index = static_cast<int>(index);
    info.name = trimmed_track_name(std::move(scan.name));
    if (info.name.empty()) info.name = "Track " + std::to_string(index + 1);
    for (int ch = 0; ch < 16; ++ch) {
        if (scan.channel_mask & (1u << ch)) info.channels.push_back(ch);
    }
    info.program_entries = std::move(scan.program_entries);
    return info;
}

// The note tracks by their next note-on: earliest start first, the lower position first among
// equals (positions follow the track order). A few tracks stand in a sorted row, where a track
// that comes back after all the others (as tracks that play together do) takes its place
// without a guess going wrong; many tracks stand in a heap.
class TrackQueue {
public:
    struct Next {
        double start;
        std::size_t position;
    };

    explicit TrackQueue(std::vector<Next> entries) : items_(std::move(entries)) {
        row_ = items_.size() <= ROW_LIMIT;
        if (row_) {
            std::sort(items_.begin(), items_.end(), earlier);
        } else {
            std::make_heap(items_.begin(), items_.end(), later);
            if (!items_.empty()) std::pop_heap(items_.begin(), items_.end(), later);
        }
    }
    bool empty() const { return items_.empty(); }
    // The track that goes next, and the best of the others (null when it is alone).
    const Next& best() const { return row_ ? items_.front() : items_.back(); }
    const Next* runner_up() const {
        if (items_.size() < 2) return nullptr;
        return row_ ? &items_[1] : &items_.front();
    }
    // The best track's next note-on is now at `start`.
    void requeue_best(double start) {
        if (!row_) {
            items_.back().start = start;
            std::push_heap(items_.begin(), items_.end(), later);
            std::pop_heap(items_.begin(), items_.end(), later);
            return;
        }
        const Next moved{start, items_.front().position};
        std::size_t i = 0;
        for (; i + 1 < items_.size() && earlier(items_[i + 1], moved); ++i) {
            items_[i] = items_[i + 1];
        }
        items_[i] = moved;
    }
    // The best track has ended.
    void drop_best() {
        if (row_) {
            items_.erase(items_.begin());
        } else {
            items_.pop_back();
            if (!items_.empty()) std::pop_heap(items_.begin(), items_.end(), later);
        }
    }

private:
    static constexpr std::size_t ROW_LIMIT = 16;
    static bool earlier(const Next& a, const Next& b) {
        return a.start != b.start ? a.start < b.start : a.position < b.position;
    }
    static bool later(const Next& a, const Next& b) { return earlier(b, a); }

    bool row_ = true;
    // A row: sorted, best first. A heap: the best popped to the back, the others a heap before it.
    std::vector<Next> items_;
};

// A track's summary once it is read to its end.
template <class Cursor>
void finish_note_track(NoteTrack<Cursor>& t, TrackSummary& summary) {
    TrackInfo& info = summary.tracks[t.index] = finish_track_info(t.index, t.scan);
    if (t.count == 0) return;  // read in one pass without knowing it had no notes
    info.note_count = static_cast<int>(t.count);
    info.lowest_note = t.lowest;
    info.highest_note = t.highest;
}

// Reads the song in two passes (the timing of every track, then the notes), or with `one_pass`
// in one (see OnePass), which may throw Reread.
template <class Tracks>
MidiTrackStructure read_song(const Tracks& tracks, int format, int ticks_per_beat,
                             OnePass* one_pass) {
    MidiTrackStructure result;
    TrackSummary& summary = result.summary;
    summary.midi_type = format;
    summary.ticks_per_beat = ticks_per_beat;
    summary.track_count = static_cast<int>(tracks.count());

    TimingEvents timing = collect_timing(tracks, one_pass ? 1 : tracks.count());
    // Two passes: the notes counted; one pass: at most as many as the tracks' sizes allow.
    std::size_t total = 0;
    for (std::size_t count : timing.note_counts) total += count;
    if (one_pass) {
        for (std::size_t t = 1; t < tracks.count(); ++t) total += tracks.note_bound(t);
        total = std::min(total, MAX_SONG_NOTES);
    } else if (total > MAX_SONG_NOTES) {
        throw MidiFileError("The MIDI file holds " + std::to_string(total) +
                            " notes; at most " + std::to_string(MAX_SONG_NOTES) +
                            " notes can be loaded");
    }
    const std::vector<TempoSegment> segments = tempo_segments_of(timing.tempi, ticks_per_beat);
    const TempoTable tempo_table(segments, ticks_per_beat);
    const std::uint8_t* bytes = tracks.bytes();
    summary.tracks.resize(tracks.count());
    double duration = 0.0;

    // Two passes: tracks without notes get their summary alone. One pass: every track is read
    // as if it had notes.
    using Cursor = typename Tracks::Cursor;
    std::vector<NoteTrack<Cursor>> note_tracks;
    note_tracks.reserve(one_pass ? tracks.count()
                                 : static_cast<std::size_t>(std::count_if(
                                       timing.note_counts.begin(), timing.note_counts.end(),
                                       [](std::size_t count) { return count > 0; })));
    for (std::size_t t = 0; t < tracks.count(); ++t) {
        if (one_pass || timing.note_counts[t] > 0) {
            note_tracks.emplace_back(tracks.cursor(t), t, TempoCursor(tempo_table));
            continue;
        }
        TrackScan scan;
        tracks.for_each(t, [&](const MidiEvent& e) { scan.see(e, bytes); });
        if (timing.has_messages[t]) {
            TempoCursor tempo(tempo_table);
            duration = std::max(duration, tempo.seconds(timing.end_ticks[t]));
        }
        summary.tracks[t] = finish_track_info(t, scan);
    }

    NoteList& notes = result.notes;
    notes.reserve(total);
    if (one_pass) {
        std::size_t units = 0;
        for (std::size_t t = 0; t < tracks.count(); ++t) units += tracks.units(t);
        one_pass->start(notes, units, [&note_tracks] {
            std::size_t left = 0;
            for (const NoteTrack<Cursor>& t : note_tracks) left += t.cursor.units_left();
            return left;
        });
    }
    NoteRuns runs;
    constexpr double NEVER = -std::numeric_limits<double>::infinity();
    std::vector<TrackQueue::Next> first_starts;
    for (std::size_t i = 0; i < note_tracks.size(); ++i) {
        if (advance(note_tracks[i], i, notes, runs, bytes, duration, false, NEVER, 0, one_pass)) {
            first_starts.push_back({note_tracks[i].next_start, i});
        } else {
            finish_note_track(note_tracks[i], summary);
        }
    }
    // The track that comes first adds its notes while it keeps coming first, so a run of its
    // notes costs no queue operations.
    TrackQueue queue(std::move(first_starts));
    while (!queue.empty()) {
        const std::size_t position = queue.best().position;
        NoteTrack<Cursor>& t = note_tracks[position];
        // Alone, the track comes first to its end.
        const TrackQueue::Next* other = queue.runner_up();
        const double limit_start = other ? other->start : std::numeric_limits<double>::infinity();
        const std::size_t limit_position = other ? other->position : note_tracks.size();
        if (advance(t, position, notes, runs, bytes, duration, true, limit_start, limit_position,
                    one_pass)) {
            queue.requeue_best(t.next_start);
        } else {
            queue.drop_best();
            finish_note_track(t, summary);
        }
    }
    runs.end(notes, notes.size());
    for (const auto& [begin, end] : runs.unordered_runs) {
        std::sort(notes.begin() + static_cast<std::ptrdiff_t>(begin),
                  notes.begin() + static_cast<std::ptrdiff_t>(end), key_then_completion_less);
        for (std::size_t i = begin; i < end; ++i) notes[i].velocity &= VELOCITY_BITS;
    }
    if (one_pass) {
        // The other tracks' signatures join the first track's as if read track by track.
        std::stable_sort(one_pass->signatures.begin(), one_pass->signatures.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [track, signature] : one_pass->signatures) {
            timing.signatures.push_back(signature);
        }
        sort_by_tick(timing);
        for (const NoteTrack<Cursor>& t : note_tracks) {
            timing.end_tick = std::max(timing.end_tick, t.tick);
        }
        give_back_unused_tail(notes.data(), notes.size() * sizeof(PlayerNote),
                              notes.capacity() * sizeof(PlayerNote));
    }
    summary.duration = duration;
    // Seconds never decrease with the tick (each segment starts where the previous one ends),
    // so every track's notes come in order of start.
    summary.beat_markers = beat_markers_of(timing, ticks_per_beat, segments);
    return result;
}

// Songs of this many tracks at most are tried in one pass (each track is then held while it
// is read, notes or not).
constexpr std::size_t ONE_PASS_TRACK_LIMIT = 256;

template <class Tracks>
MidiTrackStructure build_track_structure(const Tracks& tracks, int format, int ticks_per_beat) {
    require_ticks_per_beat(ticks_per_beat);
    if (format == 1 && tracks.count() >= 2 && tracks.count() <= ONE_PASS_TRACK_LIMIT &&
        !tracks.tempo_after_first_track()) {
        try {
            OnePass one_pass;
            return read_song(tracks, format, ticks_per_beat, &one_pass);
        } catch (const Reread&) {
        } catch (const MidiFileError&) {
        } catch (const std::bad_alloc&) {
        }
    }
    return read_song(tracks, format, ticks_per_beat, nullptr);
}

}  // namespace

MidiTrackStructure read_midi_track_structure(const MidiFile& midi) {
    return build_track_structure(DecodedTracks{midi}, midi.format, midi.ticks_per_beat);
}

MidiTrackStructure read_midi_track_structure(std::span<const std::uint8_t> bytes) {
    const MidiLayout layout = read_midi_layout(bytes);
    return build_track_structure(EncodedTracks{bytes, layout}, layout.format,
                                 layout.ticks_per_beat);
}

MidiTrackStructure read_midi_track_structure_in_two_passes(std::span<const std::uint8_t> bytes) {
    const MidiLayout layout = read_midi_layout(bytes);
    require_ticks_per_beat(layout.ticks_per_beat);
    return read_song(EncodedTracks{bytes, layout}, layout.format, layout.ticks_per_beat, nullptr);
}

MidiTrackStructure read_midi_track_structure(const std::filesystem::path& filename) {
    const MidiFileBuffer bytes = read_midi_file_buffer(filename);
    return read_midi_track_structure(std::span<const std::uint8_t>(bytes));
}

TrackSummary inspect_midi_file(const std::filesystem::path& filename) {
    return read_midi_track_structure(filename).summary;
}

namespace {

ParsedMidi parse_structure(MidiTrackStructure structure, const TrackRoleMap& roles,
                           const TrackEnabledMap& enabled, const TrackHandMap& hands) {
    ParsedMidi result;
    result.notes = std::move(structure.notes);
    result.summary = std::move(structure.summary);
    result.length = result.summary.duration;
    apply_track_settings_in_reader_order(result.notes, result.summary, roles, enabled, hands);
    return result;
}

}  // namespace

ParsedMidi parse_midi(const MidiFile& midi, const TrackRoleMap& roles,
                      const TrackEnabledMap& enabled, const TrackHandMap& hands) {
    return parse_structure(read_midi_track_structure(midi), roles, enabled, hands);
}

ParsedMidi parse_midi(const std::filesystem::path& filename, const TrackRoleMap& roles,
                      const TrackEnabledMap& enabled, const TrackHandMap& hands) {
    return parse_structure(read_midi_track_structure(filename), roles, enabled, hands);
}

ParsedMidi parse_midi(const std::filesystem::path& filename, const TrackAssignments& assignments) {
    return parse_midi(filename, assignments.roles, assignments.enabled, assignments.hands);
}

ParsedMidi parse_midi(const std::filesystem::path& filename, const TrackAssignments& assignments,
                      const std::stop_token& stop) {
    if (stop.stop_requested()) throw MidiReadStopped();
    MidiTrackStructure structure;
    {
        const MidiFileBuffer bytes = read_midi_file_buffer(filename);
        if (stop.stop_requested()) throw MidiReadStopped();
        structure = read_midi_track_structure(std::span<const std::uint8_t>(bytes));
    }
    if (stop.stop_requested()) throw MidiReadStopped();
    return parse_structure(std::move(structure), assignments.roles, assignments.enabled, assignments.hands);
}

}  // namespace arvolin