// One first load of a MIDI file in a fresh process, for bench_song_load: "song FILE" reads it as
// the player reads a song (parse_midi), "player FILE" also builds the note index and the
// schedule as the player's load does, "bare FILE" reads it with the plain decoder below;
// "player-repeat FILE" measures the player's load of the file after a first one. Prints
// the minor page faults of the load (getrusage), its time in microseconds, the note count, the
// growth of the peak resident memory in bytes and a sum over the notes' ticks and velocities.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "process_memory.h"

#include "engine/note_index.h"
#include "engine/scheduler.h"
#include "engine/midi_reader.h"
#include "engine/track_guidance.h"

namespace {

using arvolin::bench::minor_faults;
using arvolin::bench::peak_resident_bytes;

// The floor a song reader is measured against: what any reader of a Standard MIDI File has to
// do and no more. It reads the whole file, decodes every message of every track, pairs each
// note-on with the next note-off of its channel and key in its track (notes still open close at
// the track's end), times the notes by the tempo changes of all tracks and sorts them by start,
// track and key. Notes go into a plain growing vector; records as large as the player's.
namespace bare {

struct Note {
    double start = 0.0, end = 0.0;
    std::int64_t start_tick = 0, end_tick = 0;
    int key = 0, velocity = 0, track = 0;
    int spare[3] = {};
};
static_assert(sizeof(Note) == sizeof(arvolin::PlayerNote));

struct Tempo {
    std::int64_t tick;
    std::uint32_t micros_per_beat;
};

std::uint32_t vlq(const std::uint8_t*& p, const std::uint8_t* end) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4 && p < end; ++i) {
        const std::uint8_t byte = *p++;
        value = (value << 7) | (byte & 0x7F);
        if (!(byte & 0x80)) break;
    }
    return value;
}

std::uint32_t be(const std::uint8_t* p, int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
    return value;
}

std::vector<Note> read(const char* path) {
    std::vector<std::uint8_t> bytes;
    if (FILE* in = std::fopen(path, "rb")) {
        std::fseek(in, 0, SEEK_END);
        bytes.resize(static_cast<std::size_t>(std::max(0L, std::ftell(in))));
        std::fseek(in, 0, SEEK_SET);
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
        std::fclose(in);
    }
    if (bytes.size() < 14 || std::memcmp(bytes.data(), "MThd", 4) != 0) std::exit(2);
    const std::uint8_t* const file_end = bytes.data() + bytes.size();
    const int division = static_cast<int>(be(bytes.data() + 12, 2));
    const std::uint8_t* chunk = bytes.data() + 8 + be(bytes.data() + 4, 4);

    std::vector<Note> notes;
    std::vector<Tempo> tempi;
    std::vector<std::vector<std::uint32_t>> open(16 * 128);  // open notes of a track, oldest first
    for (int track = 0; file_end - chunk >= 8; ++track) {
        const std::uint32_t length = be(chunk + 4, 4);
        const std::uint8_t* p = chunk + 8;
        const std::uint8_t* end = p + std::min<std::size_t>(length, file_end - p);
        chunk = end;
        if (std::memcmp(p - 8, "MTrk", 4) != 0) {
            --track;
            continue;
        }
        std::int64_t tick = 0;
        std::uint8_t running = 0;
        while (p < end) {
            tick += vlq(p, end);
            if (p >= end) break;
            std::uint8_t status = running;
            if (*p & 0x80) status = *p++;
            if (status == 0xFF) {
                const std::uint8_t type = p < end ? *p++ : 0;
                const std::uint32_t size = vlq(p, end);
                if (static_cast<std::size_t>(end - p) < size) break;
                if (type == 0x51 && size >= 3) tempi.push_back({tick, be(p, 3)});
                p += size;
                if (type == 0x2F) break;
            } else if (status == 0xF0 || status == 0xF7) {
                const std::uint32_t size = vlq(p, end);
                if (static_cast<std::size_t>(end - p) < size) break;
                p += size;
            } else if (status >= 0x80) {
                running = status;
                const int kind = status & 0xF0;
                const int size = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
                if (end - p < size) break;
                const int key = p[0];
                const int velocity = size > 1 ? p[1] : 0;
                p += size;
                if (kind != 0x80 && kind != 0x90) continue;
                std::vector<std::uint32_t>& pair = open[(status & 0x0F) * 128 + key];
                if (kind == 0x90 && velocity > 0) {
                    pair.push_back(static_cast<std::uint32_t>(notes.size()));
                    notes.push_back({0.0, 0.0, tick, tick, key, velocity, track, {}});
                } else if (!pair.empty()) {
                    notes[pair.front()].end_tick = tick;
                    pair.erase(pair.begin());
                }
            } else {
                break;
            }
        }
        for (std::vector<std::uint32_t>& pair : open) {
            for (std::uint32_t i : pair) notes[i].end_tick = tick;
            pair.clear();
        }
    }

    // Ticks to seconds through the tempo map.
    std::stable_sort(tempi.begin(), tempi.end(),
                     [](const Tempo& a, const Tempo& b) { return a.tick < b.tick; });
    std::vector<double> tempo_seconds(tempi.size());
    double seconds = 0.0;
    std::int64_t at = 0;
    std::uint32_t tempo = 500000;
    for (std::size_t i = 0; i < tempi.size(); ++i) {
        seconds += static_cast<double>(tempi[i].tick - at) * tempo * 1e-6 / division;
        tempo_seconds[i] = seconds;
        at = tempi[i].tick;
        tempo = tempi[i].micros_per_beat;
    }
    auto seconds_of = [&](std::int64_t tick) {
        const auto after = std::upper_bound(tempi.begin(), tempi.end(), tick,
                                            [](std::int64_t t, const Tempo& e) { return t < e.tick; });
        if (after == tempi.begin()) return static_cast<double>(tick) * 0.5 / division;
        const auto i = static_cast<std::size_t>(after - tempi.begin() - 1);
        return tempo_seconds[i] +
               static_cast<double>(tick - tempi[i].tick) * tempi[i].micros_per_beat * 1e-6 / division;
    };
    for (Note& n : notes) {
        n.start = seconds_of(n.start_tick);
        n.end = seconds_of(n.end_tick);
    }
    std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.track != b.track) return a.track < b.track;
        return a.key < b.key;
    });
    return notes;
}

}  // namespace bare

template <class Notes>
long long checksum(const Notes& notes) {
    long long sum = 0;
    for (const auto& n : notes) sum += n.start_tick * 131 + n.end_tick * 7 + n.velocity;
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s song|player|player-repeat|bare FILE\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const char* file = argv[2];
    // The results outlive the measured stretch: neither their freeing nor the sums are timed.
    std::vector<bare::Note> bare_song;
    arvolin::ParsedMidi song;
    arvolin::NoteSchedule schedule;
    if (mode != "bare" && mode != "song" && mode != "player" && mode != "player-repeat") return 2;
    auto load_as_player = [&] {
        song = arvolin::parse_midi(file);
        schedule = arvolin::build_note_schedule(std::make_shared<const arvolin::TrackRuntime>(
            std::make_shared<const arvolin::NoteList>(std::move(song.notes))));
    };
    if (mode == "player-repeat") {
        load_as_player();
        schedule = {};
    }
    const long peak_before = peak_resident_bytes();
    const long faults_before = minor_faults();
    const auto start = std::chrono::steady_clock::now();
    if (mode == "bare") {
        bare_song = bare::read(file);
    } else if (mode == "song") {
        song = arvolin::parse_midi(file);
    } else {
        load_as_player();
    }
    const auto end = std::chrono::steady_clock::now();
    const long faults_after = minor_faults();
    const long peak_after = peak_resident_bytes();
    std::size_t notes = 0;
    long long sum = 0;
    if (mode == "bare") {
        notes = bare_song.size();
        sum = checksum(bare_song);
    } else if (mode == "song") {
        notes = song.notes.size();
        sum = checksum(song.notes);
    } else {
        notes = schedule.runtime->size();
        sum = checksum(*schedule.runtime->notes());
    }
    std::printf("%ld %.3f %zu %ld %lld\n", faults_after - faults_before,
                std::chrono::duration<double, std::micro>(end - start).count(), notes,
                peak_after - peak_before, sum);
    return 0;
}
