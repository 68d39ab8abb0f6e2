// Test-only: prints what the engine reads from a MIDI file, as JSON.
//   midi-dump FILE.mid [--assignments SETTINGS.json]
// SETTINGS.json: {"roles": {"0": "ignore"}, "enabled": {"1": false}, "hands": {"2": "both"}}
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "engine/json_document.h"

#include "engine/midi_reader.h"
#include "engine/track_guidance.h"

using namespace arvolin;
using ordered_json = arvolin::OrderedJson;

namespace {

// Any value other than left or right is printed as null.
ordered_json hand_json(NoteHand hand) {
    if (hand == NoteHand::left) return "left";
    if (hand == NoteHand::right) return "right";
    return nullptr;
}

// Keeps the field in the output with null when there is no value. Both branches are wrapped
// because the conditional operator needs one common type.
template <class T>
ordered_json optional_json(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Settings name tracks by JSON keys, which are strings. stoi stops at the first character it
// cannot use: "12a" gives 12 with used at 2, and the length check rejects it. Without digits, or
// out of range, stoi throws by itself. Whether such a track exists is not checked here.
int track_key(const std::string& key) {
    std::size_t used = 0;
    const int index = std::stoi(key, &used);
    if (used != key.size()) throw std::invalid_argument("bad track index " + key);
    return index;
}

// Each of the three sections may be absent, and then adds no entries. An unreadable file,
// malformed JSON or a bad track key throws, which main reports.
TrackAssignments read_assignments(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    const nlohmann::json j = nlohmann::json::parse(in);
    TrackAssignments a;
    // The contains test is required: j is const, so looking up a missing key with operator[] would
    // not insert one but break the library's precondition.
    if (j.contains("roles")) {
        for (const auto& [k, v] : j["roles"].items())
            a.roles[track_key(k)] = normalize_track_role(v);
    }
    if (j.contains("enabled")) {
        for (const auto& [k, v] : j["enabled"].items())
            a.enabled[track_key(k)] = track_enabled_value(v);
    }
    if (j.contains("hands")) {
        for (const auto& [k, v] : j["hands"].items())
            a.hands[track_key(k)] = normalize_track_hand(v);
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    std::string file, assignments_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // As the last argument, --assignments has no value to take. It then fails the next test as
        // well, because it starts with two dashes, and ends in the usage message.
        if (arg == "--assignments" && i + 1 < argc) {
            assignments_path = argv[++i];
        } else if (file.empty() && arg.rfind("--", 0) != 0) {
            file = arg;
        } else {
            // An empty file name doubles as the error mark, so an unknown option or a second file
            // name leads to the same usage message as no file at all.
            file.clear();
            break;
        }
    }
    if (file.empty()) {
        std::fprintf(stderr, "usage: midi-dump FILE.mid [--assignments SETTINGS.json]\n");
        return 2;
    }
    try {
        // Settings are read before the MIDI file, so an error in them is reported first. Without
        // the option, empty assignments are passed on.
        const TrackAssignments assignments =
            assignments_path.empty() ? TrackAssignments{} : read_assignments(assignments_path);
        // Kept in a variable because it is used twice: for the song here and for the tempo map
        // further down.
        const MidiFile midi = read_midi_file(file);
        const ParsedMidi song =
            parse_midi(midi, assignments.roles, assignments.enabled, assignments.hands);

        ordered_json out;
        const TrackSummary& s = song.summary;
        ordered_json summary;
        summary["midi_type"] = s.midi_type;
        summary["ticks_per_beat"] = s.ticks_per_beat;
        summary["duration"] = s.duration;
        summary["track_count"] = s.track_count;
        // Set to an array explicitly, since a JSON value that is never filled is null; a file
        // without tracks prints [] here.
        summary["tracks"] = ordered_json::array();
        for (const TrackInfo& t : s.tracks) {
            ordered_json programs = ordered_json::array();
            for (const ProgramEntry& p : t.program_entries) {
                // A braced list whose elements are all pairs starting with a string becomes a JSON
                // object, so each entry is an object and not a nested array.
                programs.push_back(
                    {{"channel", p.channel}, {"bank", p.bank}, {"program", p.program}});
            }
            summary["tracks"].push_back({{"index", t.index},
                                         {"name", t.name},
                                         {"channels", t.channels},
                                         {"program_entries", programs},
                                         {"note_count", t.note_count},
                                         {"lowest_note", optional_json(t.lowest_note)},
                                         {"highest_note", optional_json(t.highest_note)}});
        }
        summary["beat_markers"] = ordered_json::array();
        for (const BeatMarker& m : s.beat_markers) {
            summary["beat_markers"].push_back({{"time", m.time},
                                               {"measure", m.measure},
                                               {"beat", m.beat},
                                               {"numerator", m.numerator},
                                               {"denominator", m.denominator},
                                               {"is_measure", m.is_measure}});
        }
        // This copies the summary, so anything added to it must be added above this line.
        out["summary"] = summary;
        out["tempo_map"] = ordered_json::array();
        // Built from the file itself and not from the parsed song, so the assignments have no
        // influence on the tempo map.
        for (const TempoSegment& seg : build_tempo_segments(midi)) {
            out["tempo_map"].push_back(
                {{"start_tick", seg.start_tick}, {"seconds", seg.seconds}, {"tempo", seg.tempo}});
        }
        out["length"] = song.length;
        out["notes"] = ordered_json::array();
        for (const PlayerNote& n : song.notes) {
            // Each note carries its times twice, as start and end and as ticks, so that a wrong
            // time can be told from a wrong tick.
            out["notes"].push_back({{"note", n.note},
                                    {"start", n.start},
                                    {"end", n.end},
                                    {"start_tick", n.start_tick},
                                    {"end_tick", n.end_tick},
                                    {"velocity", n.velocity},
                                    {"track_index", n.track_index},
                                    {"hand", hand_json(n.hand)}});
        }
        // The whole text is made before any of it is printed. If dump throws, as it does on
        // strings that are not valid UTF-8, standard output stays empty and the handler below
        // reports the error.
        std::cout << out.dump(2) << "\n";
        return 0;
    } catch (const std::exception& e) {
        // Failures while reading or converting end with 1, wrong usage with 2. Both messages go to
        // standard error, apart from the JSON.
        std::fprintf(stderr, "midi-dump: %s\n", e.what());
        return 1;
    }
}
