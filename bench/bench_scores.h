// Scores the benchmarks share: the two staves of beamed eighths the manager benchmarks show (a
// 2,000-note project of them), and the generated MusicXML the import and library benchmarks read.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "sheet/manager/manager_window_app.h"
#include "sheet/score.h"

namespace arvolin::bench {

// Two staves of beamed eighths, prepared.
inline ArvolinScore beamed_eighths(int notes) {
    ArvolinScore score;
    for (int i = 0; i < notes; ++i) {
        ScoreNote note;
        note.note_id = i + 1;
        note.staff = i % 3 == 0 ? 2 : 1;
        note.note = note.staff == 1 ? 60 + (i * 5) % 24 : 36 + (i * 7) % 24;
        note.start_tick = (i / 2) * 240;
        note.end_tick = note.start_tick + 240;
        note.notated_type = "eighth";
        ScoreBeam beam;
        beam.type = i % 4 < 2 ? "begin" : "end";
        note.beams.push_back(beam);
        score.notes.push_back(note);
    }
    return review_prepare_score(score);
}

inline ManagerStartup two_thousand_note_project() {
    ManagerStartup startup;
    startup.edited_score = score_to_json(beamed_eighths(2000));
    startup.source_filename = "/tmp/bench-piece.musicxml";
    return startup;
}

// A fresh folder under the temporary folder, named from `prefix`, made the program's HOME; the
// same one for every call of the program.
inline std::filesystem::path bench_folder(const char* prefix) {
    static const std::filesystem::path folder = [prefix] {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) std::abort();
        ::setenv("HOME", (std::filesystem::path(pattern) / "home").c_str(), 1);
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// How a generated score is written: `engraved` adds a key, clefs, a tempo, sharps and stems, one
// element a line; without it each note is one line of pitch, duration, voice, type and staff.
struct GeneratedScore {
    int notes = 0;
    bool engraved = true;
};

// A two-staff piano part of quarter notes, 4/4: `notes` notes, half on each staff.
inline std::string generated_musicxml(GeneratedScore shape) {
    static const char* steps = "CDEFGAB";
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<score-partwise version=\"3.1\">\n"
           "  <part-list><score-part id=\"P1\"><part-name>Piano</part-name></score-part></part-list>\n"
           "  <part id=\"P1\">\n";
    const int measures = (shape.notes + 7) / 8;
    int written = 0;
    for (int m = 0; m < measures; ++m) {
        xml << "    <measure number=\"" << m + 1 << "\">\n";
        if (m == 0 && shape.engraved) {
            xml << "      <attributes><divisions>4</divisions><key><fifths>0</fifths></key>"
                   "<time><beats>4</beats><beat-type>4</beat-type></time><staves>2</staves>"
                   "<clef number=\"1\"><sign>G</sign><line>2</line></clef>"
                   "<clef number=\"2\"><sign>F</sign><line>4</line></clef></attributes>\n"
                   "      <direction><sound tempo=\"96\"/></direction>\n";
        } else if (m == 0) {
            xml << "      <attributes><divisions>4</divisions><time><beats>4</beats><beat-type>4</beat-type></time>"
                   "<staves>2</staves></attributes>\n";
        }
        for (int staff = 1; staff <= 2; ++staff) {
            if (staff == 2) xml << "      <backup><duration>16</duration></backup>\n";
            for (int beat = 0; beat < 4; ++beat) {
                const int index = written++;
                const char step = steps[(index * 3) % 7];
                const int octave = staff == 1 ? 4 + index % 2 : 2 + index % 2;
                if (!shape.engraved) {
                    xml << "      <note><pitch><step>" << step << "</step><octave>" << octave
                        << "</octave></pitch><duration>4</duration><voice>" << staff
                        << "</voice><type>quarter</type><staff>" << staff << "</staff></note>\n";
                    continue;
                }
                xml << "      <note>\n        <pitch><step>" << step << "</step>";
                if (index % 11 == 0) xml << "<alter>1</alter>";
                xml << "<octave>" << octave << "</octave></pitch>\n"
                    << "        <duration>4</duration>\n        <voice>" << staff << "</voice>\n"
                    << "        <type>quarter</type>\n        <stem>" << (staff == 1 ? "down" : "up") << "</stem>\n"
                    << "        <staff>" << staff << "</staff>\n      </note>\n";
            }
        }
        xml << "    </measure>\n";
    }
    xml << "  </part>\n</score-partwise>\n";
    return xml.str();
}

}  // namespace arvolin::bench
