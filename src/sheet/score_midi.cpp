#include "sheet/score_midi.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "engine/atomic_file.h"
#include "engine/midi_writer.h"
#include "engine/synth.h"
#include "engine/text.h"
#include "sheet/packed_sort.h"

namespace arvolin {
namespace {

struct KeyCode {
    const char* name;
    int sharps_or_flats;
    bool minor;
};

constexpr KeyCode KEY_CODES[] = {
    {"Cb", -7, false}, {"Gb", -6, false}, {"Db", -5, false}, {"Ab", -4, false}, {"Eb", -3, false},
    {"Bb", -2, false}, {"F", -1, false},  {"C", 0, false},   {"G", 1, false},   {"D", 2, false},
    {"A", 3, false},   {"E", 4, false},   {"B", 5, false},   {"F#", 6, false},  {"C#", 7, false},
    {"Abm", -7, true}, {"Ebm", -6, true}, {"Bbm", -5, true}, {"Fm", -4, true},  {"Cm", -3, true},
    {"Gm", -2, true},  {"Dm", -1, true},  {"Am", 0, true},   {"Em", 1, true},   {"Bm", 2, true},
    {"F#m", 3, true},  {"C#m", 4, true},  {"G#m", 5, true},  {"D#m", 6, true},  {"A#m", 7, true}};

const KeyCode* key_code(std::string_view name) {
    for (const KeyCode& k : KEY_CODES) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

// The name as the MIDI reader gives it back: valid UTF-8, no NUL, no surrounding blanks.
std::string readable_track_name(std::string_view name) {
    std::string text = valid_utf8_text(name);
    std::erase(text, '\0');
    return std::string(ascii_trimmed(text));
}

std::uint32_t delta_between(std::int64_t tick, std::int64_t previous) {
    const std::int64_t delta = std::max<std::int64_t>(0, tick - previous);
    if (delta > static_cast<std::int64_t>(MAX_MIDI_DELTA)) {
        throw ScoreError("The score is too long for a MIDI file: an event lies " + std::to_string(delta) +
                         " ticks after the one before it (at most " + std::to_string(MAX_MIDI_DELTA) + ").");
    }
    return static_cast<std::uint32_t>(delta);
}

struct MetaEvent {
    std::int64_t tick;
    int priority;
    std::size_t order;
    int kind;  // 0 tempo, 1 time signature, 2 key signature
    std::int64_t a;
    std::int64_t b;
};

struct BarSignature {
    std::int64_t tick;
    std::int64_t numerator;
    std::int64_t denominator;
    bool own_length;  // the measure's own length rather than its time signature
};

bool writable_denominator(std::int64_t d) { return d >= 1 && d <= 64 && (d & (d - 1)) == 0; }

// A signature whose bar lasts `length` ticks: with the measure's denominator or a finer one when
// one fits exactly (720 ticks at 480 per quarter are 3/8), else the measure's denominator with
// the bar rounded up, so that no bar line falls inside the measure.
std::optional<BarSignature> signature_of_length(std::int64_t tick, std::int64_t length, std::int64_t denominator,
                                                int tpb) {
    const std::int64_t whole = 4 * static_cast<std::int64_t>(tpb);
    const std::int64_t base = writable_denominator(denominator) ? denominator : 4;
    for (std::int64_t d = base; d <= 64; d *= 2) {
        if ((length * d) % whole == 0 && length * d / whole <= 255) {
            return BarSignature{tick, length * d / whole, d, true};
        }
    }
    for (std::int64_t d = base; d >= 1; d /= 2) {
        const std::int64_t n = (length * d + whole - 1) / whole;
        if (n <= 255) return BarSignature{tick, std::max<std::int64_t>(1, n), d, true};
    }
    return std::nullopt;
}

// The player builds its bars from the file's time signatures alone: a measure whose length
// differs from its signature's bar (a pickup, a cut measure) gets a signature of its own length,
// and the next measure its signature again, so that every bar line falls where a measure starts.
std::vector<BarSignature> measure_signatures(const ArvolinScore& score, int tpb) {
    std::vector<BarSignature> out;
    bool after_odd = false;
    for (const ScoreMeasure& m : score.measures) {
        const std::int64_t length = m.end_tick - m.start_tick;
        if (length <= 0 || m.start_tick < 0 || length > SAFE_INT_LIMIT) continue;
        const std::int64_t numerator = std::max<std::int64_t>(1, m.numerator);
        const std::int64_t denominator = std::max<std::int64_t>(1, m.denominator);
        const bool fits = static_cast<__int128>(length) * denominator ==
                          static_cast<__int128>(numerator) * 4 * static_cast<__int128>(tpb);
        if (!fits) {
            if (std::optional<BarSignature> own = signature_of_length(m.start_tick, length, denominator, tpb)) {
                out.push_back(*own);
            }
            after_odd = true;
        } else if (after_odd) {
            if (numerator <= 255 && writable_denominator(denominator)) {
                out.push_back({m.start_tick, numerator, denominator, false});
            }
            after_odd = false;
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const BarSignature& a, const BarSignature& b) { return a.tick < b.tick; });
    return out;
}

MidiTrackWriter meta_track(const ArvolinScore& score) {
    std::vector<MetaEvent> events;
    std::size_t order = 0;
    const std::vector<BarSignature> bars = measure_signatures(score, score_ticks_per_beat(score));
    auto bar_at = [&](std::int64_t tick) -> const BarSignature* {
        auto it = std::lower_bound(bars.begin(), bars.end(), tick,
                                   [](const BarSignature& b, std::int64_t t) { return b.tick < t; });
        return it != bars.end() && it->tick == tick ? &*it : nullptr;
    };
    for (const ScoreTempoEvent& t : score.tempo_events) {
        const double bpm = std::max(1.0, std::isfinite(t.bpm) ? t.bpm : 120.0);
        const double micros = std::nearbyint(60'000'000.0 / bpm);
        if (micros > static_cast<double>(MAX_MIDI_TEMPO)) {
            throw ScoreError("A tempo of " + std::to_string(t.bpm) + " BPM at tick " + std::to_string(t.tick) +
                             " is too slow for a MIDI file (at least 3.58 BPM).");
        }
        events.push_back({std::max<std::int64_t>(0, t.tick), 10, order++, 0, static_cast<std::int64_t>(micros), 0});
    }
    for (const ScoreTimeSignature& s : score.time_signatures) {
        const std::int64_t numerator = std::max<std::int64_t>(1, s.numerator);
        const std::int64_t denominator = std::max<std::int64_t>(1, s.denominator);
        if (numerator > 255) {
            throw ScoreError("A time signature of " + std::to_string(numerator) + "/" + std::to_string(denominator) +
                             " cannot be written to a MIDI file: the numerator is over 255.");
        }
        if ((denominator & (denominator - 1)) != 0 || denominator > (std::int64_t{1} << 30)) {
            throw ScoreError("A time signature of " + std::to_string(numerator) + "/" + std::to_string(denominator) +
                             " cannot be written to a MIDI file: the denominator is not a power of two.");
        }
        const std::int64_t tick = std::max<std::int64_t>(0, s.tick);
        const BarSignature* bar = bar_at(tick);
        if (bar && bar->own_length) continue;  // the measure starting here has a length of its own
        events.push_back({tick, 20, order++, 1, numerator, denominator});
    }
    std::vector<std::int64_t> signed_ticks;
    for (const ScoreTimeSignature& s : score.time_signatures) {
        signed_ticks.push_back(std::max<std::int64_t>(0, s.tick));
    }
    std::sort(signed_ticks.begin(), signed_ticks.end());
    for (const BarSignature& bar : bars) {
        // A measure's signature again after an odd one, unless the score has one there already.
        if (!bar.own_length && std::binary_search(signed_ticks.begin(), signed_ticks.end(), bar.tick)) continue;
        events.push_back({bar.tick, 20, order++, 1, bar.numerator, bar.denominator});
    }
    for (const ScoreKeySignature& k : score.key_signatures) {
        const KeyCode* code = key_code(k.key);
        if (!code) continue;  // a key the file cannot express is left out
        events.push_back({std::max<std::int64_t>(0, k.tick), 30, order++, 2, code->sharps_or_flats, code->minor});
    }
    std::sort(events.begin(), events.end(), [](const MetaEvent& x, const MetaEvent& y) {
        return std::tie(x.tick, x.priority, x.order) < std::tie(y.tick, y.priority, y.order);
    });
    MidiTrackWriter track;
    std::int64_t previous = 0;
    for (const MetaEvent& e : events) {
        const std::uint32_t delta = delta_between(e.tick, previous);
        previous = e.tick;
        if (e.kind == 0) {
            track.set_tempo(delta, e.a);
        } else if (e.kind == 1) {
            track.time_signature(delta, static_cast<int>(e.a), static_cast<int>(e.b));
        } else {
            track.key_signature(delta, static_cast<int>(e.a), e.b != 0);
        }
    }
    track.end_of_track(0);
    return track;
}

struct NoteEvent {
    std::int64_t tick;
    int priority;  // note-offs (0) before note-ons (1) at one tick
    int pitch;
    int velocity;
};

}  // namespace

std::string score_track_name(const ScorePart& descriptor, bool only_staff_of_part) {
    std::string name = !descriptor.part_name.empty() ? descriptor.part_name
                       : !descriptor.part_id.empty() ? descriptor.part_id
                                                     : std::string("Score");
    // A part of one staff in the F clef (a cello, a left hand written as a part of its own) is
    // drawn on the bass staff. The staves of a part of several keep their order, whatever their
    // clefs: the upper is the right hand's.
    const bool bass_clef = descriptor.clef && ascii_equal_ignoring_case(ascii_trimmed(*descriptor.clef), "F");
    const std::string staff = only_staff_of_part && bass_clef ? std::string("Bass")
                              : descriptor.staff == 1         ? std::string("Treble")
                              : descriptor.staff == 2 ? std::string("Bass")
                                                      : "Staff " + std::to_string(descriptor.staff);
    return name + " - " + staff;
}

std::vector<std::uint8_t> encode_arvolin_score_midi(const ArvolinScore& score) {
    const int tpb = score_ticks_per_beat(score);
    if (tpb > 0x7FFF) {
        throw ScoreError("Ticks per quarter note of " + std::to_string(tpb) + " cannot be written to a MIDI file.");
    }
    try {
        std::vector<MidiTrackWriter> tracks;
        tracks.push_back(meta_track(score));

        // A track per staff of a part, in the order of part and staff. There are few (a file holds
        // at most MAX_SCORE_NOTE_TRACKS), so a note's group is found by looking through them.
        struct Group {
            const std::string* part_id;
            std::int64_t staff;
            std::vector<const ScoreNote*> notes;
        };
        std::vector<Group> groups;
        for (const ScoreNote& n : score.notes) {
            auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
                return g.staff == n.staff && *g.part_id == n.part_id;
            });
            if (group == groups.end()) {
                if (groups.size() == static_cast<std::size_t>(MAX_SCORE_NOTE_TRACKS)) {
                    std::set<std::pair<std::string_view, std::int64_t>> staves;
                    for (const ScoreNote& each : score.notes) staves.emplace(each.part_id, each.staff);
                    throw ScoreError("The score has " + std::to_string(staves.size()) +
                                     " staves with notes; a MIDI file of it can hold at most " +
                                     std::to_string(MAX_SCORE_NOTE_TRACKS) + ".");
                }
                group = groups.insert(groups.end(), Group{&n.part_id, n.staff, {}});
            }
            group->notes.push_back(&n);
        }
        std::sort(groups.begin(), groups.end(), [](const Group& x, const Group& y) {
            return std::tie(*x.part_id, x.staff) < std::tie(*y.part_id, y.staff);
        });

        int k = 0;
        std::vector<NoteEvent> events;
        std::vector<NoteEvent> sorted;
        std::vector<std::uint64_t> keys;
        for (const auto& [part_id, staff, notes] : groups) {
            ScorePart descriptor{*part_id, *part_id, staff, {}, {}};
            for (const ScorePart& p : score.tracks) {
                if (p.part_id == *part_id && p.staff == staff) {
                    descriptor.part_name = p.part_name;
                    descriptor.clef = p.clef;
                }
            }
            const std::string& id = *part_id;
            const bool only_staff =
                std::count_if(groups.begin(), groups.end(), [&id](const Group& g) { return *g.part_id == id; }) == 1;
            const int channel = synth_channel_for_track(k++);
            MidiTrackWriter track;
            track.track_name(0, readable_track_name(score_track_name(descriptor, only_staff)));
            track.program_change(0, channel, 0);

            events.clear();
            events.reserve(notes.size() * 2);
            std::int64_t last_tick = 0;
            for (const ScoreNote* n : notes) {
                const std::int64_t start = std::max<std::int64_t>(0, n->start_tick);
                const std::int64_t end = std::max(start + 1, n->end_tick);
                const int pitch = std::clamp(n->note, 0, 127);
                const int velocity = std::clamp(n->velocity, 1, 127);
                events.push_back({start, 1, pitch, velocity});
                events.push_back({end, 0, pitch, 0});
                last_tick = std::max(last_tick, end);
            }
            // Tick, priority, key and place packed in one number where they fit: their order is
            // that of the stable sort by the first three.
            const int index_bits = std::bit_width(events.size());
            const int key_bits = std::bit_width(static_cast<std::uint64_t>(last_tick)) + 8 + index_bits;
            if (key_bits <= 64) {
                keys.resize(events.size());
                for (std::size_t i = 0; i < events.size(); ++i) {
                    const NoteEvent& e = events[i];
                    const std::uint64_t key = (static_cast<std::uint64_t>(e.tick) << 1) | static_cast<std::uint64_t>(e.priority);
                    keys[i] = (((key << 7) | static_cast<std::uint64_t>(e.pitch)) << index_bits) | i;
                }
                sort_packed_keys(keys, key_bits);
                const std::uint64_t index_mask = (std::uint64_t{1} << index_bits) - 1;
                sorted.resize(events.size());
                for (std::size_t i = 0; i < keys.size(); ++i) sorted[i] = events[keys[i] & index_mask];
                events.swap(sorted);
            } else {
                std::stable_sort(events.begin(), events.end(), [](const NoteEvent& x, const NoteEvent& y) {
                    return std::tie(x.tick, x.priority, x.pitch) < std::tie(y.tick, y.priority, y.pitch);
                });
            }
            // Note-ons of one key at one tick sound as one strike, sent by the first of them (they
            // stand together in this order): it takes the loudest velocity among them.
            for (std::size_t i = events.size(); i-- > 1;) {
                NoteEvent& first = events[i - 1];
                const NoteEvent& e = events[i];
                if (e.priority == 1 && first.priority == 1 && e.tick == first.tick && e.pitch == first.pitch) {
                    first.velocity = std::max(first.velocity, e.velocity);
                }
            }
            std::int64_t previous = 0;
            KeyHolds<std::int64_t> holds;
            for (const NoteEvent& e : events) {
                using Send = KeyHolds<std::int64_t>::Send;
                const Send send = e.priority == 1 ? holds.note_on(e.pitch, e.tick) : holds.note_off(e.pitch);
                if (send == Send::nothing) continue;
                const std::uint32_t delta = delta_between(e.tick, previous);
                previous = e.tick;
                if (send == Send::off || send == Send::off_then_on) track.note_off(delta, channel, e.pitch, 0);
                if (send == Send::on || send == Send::off_then_on) {
                    track.note_on(send == Send::on ? delta : 0, channel, e.pitch, e.velocity);
                }
            }
            track.end_of_track(0);
            tracks.push_back(std::move(track));
        }
        return encode_midi_file(1, tpb, tracks);
    } catch (const MidiFileError& e) {
        throw ScoreError(std::string("The score cannot be written as MIDI: ") + e.what());
    }
}

std::filesystem::path write_arvolin_score_midi(const ArvolinScore& score, const std::filesystem::path& midi_filename) {
    const std::vector<std::uint8_t> bytes = encode_arvolin_score_midi(score);
    // Written beside a project's scores: a symbolic link at the name is replaced, never written
    // through, and a folder that has gone is not made again.
    write_file_atomically(midi_filename,
                          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                          {.create_folder = false, .plain_temporary_name = false, .follow_symlink = false});
    return midi_filename;
}

}  // namespace arvolin
