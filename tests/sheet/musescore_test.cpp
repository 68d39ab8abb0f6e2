// Real MusicXML and MXL written by MuseScore 3 from the openmsx MIDI files: read, written as MIDI,
// read back by the player's reader, and checked against python3's standard XML reader.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/midi_reader.h"
#include "engine/support/midi_writer.h"
#include "engine/track_guidance.h"
#include "sheet/musicxml.h"
#include "sheet/score.h"
#include "sheet/score_midi.h"
#include "support/installed.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each name is converted to both .musicxml and .mxl, so the three sources give six files, the
// count SetUp asks for.
const char* const SOURCES[] = {"train_filled_with_cash.mid", "coconut_run2.mid", "ultimate_run.mid"};

// Makes a string one literal shell word. Inside single quotes nothing can be escaped, so an
// embedded quote closes the word, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Returns what the command writes to standard output, reading until it closes that stream. A pipe
// that can't be opened gives an empty string and the exit status is dropped, so callers judge
// success by the text or by the files left behind.
std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) return {};
    std::string out;
    std::array<char, 1 << 16> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
    return out;
}

class MuseScoreFiles : public ::testing::Test {
protected:
    // Runs once for the suite, because the conversions are slow. If the converter can't be
    // executed, it returns with files_ empty and reference_ null, and SetUp deals with that before
    // each test.
    static void SetUpTestSuite() {
        if (access("/usr/bin/mscore3", X_OK) != 0) return;
        dir_ = std::make_unique<test::TempDir>();
        // Child processes inherit the environment, so setting it here lets the Qt program run
        // without a display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("HOME", dir_->path().c_str(), 1);  // MuseScore keeps its settings there
        // The command grows by one argument per converted file and runs once at the end. Its reply
        // is keyed by these same path strings, which is how a test later finds its entry.
        std::string reference_command =
            "/usr/bin/python3 " + quoted(std::string(ARVOLIN_SOURCE_DIR) + "/tests/sheet/musicxml_reference.py");
        for (const char* name : SOURCES) {
            const fs::path midi = fs::path(ARVOLIN_OPENMSX_DIR) / name;
            // The plain file comes directly before its compressed twin, so files_ holds pairs at 0
            // and 1, 2 and 3, and so on. CompressedAndPlainReadAlike relies on that order.
            for (const char* ext : {".musicxml", ".mxl"}) {
                const fs::path out = dir_->file(fs::path(name).stem().string() + ext);
                // A conversion that hangs is ended after 120 seconds. All output is discarded, and
                // the existence of the output file below decides whether it worked.
                run("timeout 120 /usr/bin/mscore3 -o " + quoted(out.string()) + " " + quoted(midi.string()) +
                    " >/dev/null 2>&1");
                if (fs::exists(out)) {
                    files_.push_back(out);
                    reference_command += " " + quoted(out.string());
                }
            }
        }
        // With exceptions turned off, unreadable output gives a discarded value instead of a
        // throw. That value is not an object, so SetUp reports it.
        reference_ = json::parse(run(reference_command), nullptr, false);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    // The program's presence is checked first, so a machine without it isn't reported as a failed
    // conversion. The assertions are fatal, so no test body runs with a file missing from a pair
    // or without the reference.
    void SetUp() override {
        ARVOLIN_NEEDS_INSTALLED(testing::missing_installed({"/usr/bin/mscore3"}));
        ASSERT_EQ(files_.size(), 2 * std::size(SOURCES)) << "MuseScore did not convert every file";
        ASSERT_TRUE(reference_.is_object()) << "the python3 reference failed";
    }

    // Static, so that the tests share one conversion. They add their own files to the directory
    // under longer names and leave the converted ones unchanged.
    static inline std::unique_ptr<test::TempDir> dir_;
    static inline std::vector<fs::path> files_;
    static inline json reference_;
};

// Preparation as it was done through ordered JSON: the document written as a JSON value and read
// back, then ids, note fields, spelling and measures. Kept here to hold the records path to it.
ArvolinScore prepared_through_json(const ArvolinScore& score) {
    ArvolinScore out = score_from_json(ScoreJson::parse(score_to_json(score).dump()));
    const int tpb = score_ticks_per_beat(out);
    // Ids already given out, with next_id as the next replacement. The first holder of a positive
    // id keeps it and later ones are renumbered: 5, 5, 0 becomes 5, 6, 7.
    std::set<std::int64_t> taken;
    std::int64_t next_id = 1;
    std::int64_t last_end = -1;
    for (ScoreNote& n : out.notes) {
        std::int64_t id = n.note_id;
        if (id <= 0 || taken.count(id)) {
            while (taken.count(next_id)) ++next_id;
            id = next_id;
        }
        taken.insert(id);
        next_id = std::max(next_id, id + 1);
        n.note_id = id;
        // The start is settled before the end, which depends on it, so each note lasts at least
        // one tick: -10 to -5 becomes 0 to 1.
        n.start_tick = std::max<std::int64_t>(0, n.start_tick);
        n.end_tick = std::max(n.start_tick + 1, n.end_tick);
        n.note = std::clamp(n.note, 0, 127);
        n.velocity = std::clamp(n.velocity, 1, 127);
        n.staff = std::max<std::int64_t>(1, n.staff);
        if (n.voice.empty()) n.voice = "1";
        // Spelling follows the pitch clamp, so it works from the pitch that is kept.
        review_spell_note(n);
        last_end = std::max(last_end, n.end_tick);
    }
    // Measures already present are kept as they are; the grid is built for a score that has none.
    if (out.measures.empty()) {
        // Without notes the grid spans four beats, 1920 ticks at 480 per beat. Otherwise it
        // reaches the latest repaired end, which need not belong to the last note in the list.
        const std::int64_t last = out.notes.empty() ? std::int64_t{4} * tpb : last_end;
        std::int64_t numerator = 4, denominator = 4;
        // The first time signature governs the whole grid. Raising its values to at least 1 keeps
        // the division below from meeting zero.
        if (!out.time_signatures.empty()) {
            numerator = std::max<std::int64_t>(1, out.time_signatures.front().numerator);
            denominator = std::max<std::int64_t>(1, out.time_signatures.front().denominator);
        }
        // Ticks per bar: 6/8 at 480 per beat gives 480 * 6 * 4 / 8 = 1440. The minimum of 1
        // guarantees that the loop advances.
        const std::int64_t bar = std::max<std::int64_t>(1, safe_int(tpb * numerator * 4.0 / denominator));
        // The bound is inclusive, so a last end exactly on a barline opens one more measure. With
        // last = 1920 in 4/4 at 480, the measures are 0 to 1920 and 1920 to 1921, the final one
        // cut at last + 1.
        for (std::int64_t start = 0, index = 1; start <= last; start += bar, ++index) {
            ScoreMeasure m;
            m.index = index;
            m.number = std::to_string(index);
            m.start_tick = start;
            m.end_tick = std::min(last + 1, start + bar);
            m.numerator = numerator;
            m.denominator = denominator;
            out.measures.push_back(m);
        }
    }
    return out;
}

// Large texts are compared without the framework's diff: the first differing place is shown.
::testing::AssertionResult same_text(const std::string& a, const std::string& b) {
    if (a == b) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    // Shows up to 80 bytes of shared text before the difference: at byte 200 the excerpt starts at
    // 120. If one text is a prefix of the other, the position is the shorter length, which substr
    // still accepts.
    const std::size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure() << "texts differ at byte " << at << ":\n" << a.substr(from, 200) << "\n---\n"
                                         << b.substr(from, 200);
}

// The reference form of a document, written from a complete JSON value: two-space indent,
// non-ASCII escaped, invalid UTF-8 replaced instead of thrown on, and a closing newline. The texts
// from score_json_text must match it.
std::string json_value_text(const ArvolinScore& score) {
    return score_to_json(score).dump(2, ' ', true, ScoreJson::error_handler_t::replace) + "\n";
}

// Every real score: the records path gives the JSON path's documents byte for byte (key order,
// unknown keys, numbers as written), prepared or not, saved and read back, edited ones too.
TEST_F(MuseScoreFiles, PreparedDocumentsEqualTheJsonPath) {
    for (const fs::path& file : files_) {
        SCOPED_TRACE(file.filename().string());
        ArvolinScore read = parse_musicxml_score(file);
        read.original_source = file.string();
        // A key the score has no field for, holding a non-ASCII name, an integer, a fraction and a
        // negative zero, so that escaping and number formatting are compared too.
        read.extra["reviewer"] = {{"name", "Zoë"}, {"marks", {1, 2.5, -0.0}}};
        // A stored document as an older or foreign writer left it: keys reordered, ids repeated,
        // flats spelled, numbers as text.
        ScoreJson stored = ScoreJson::parse(score_json_text(read));
        // Every seventh note is rewritten, leaving ordinary ones between them.
        for (std::size_t i = 0; i < stored["notes"].size(); i += 7) {
            ScoreJson& note = stored["notes"][i];
            ScoreJson reordered = ScoreJson::object();
            reordered["pitch_hint"] = "x";
            for (auto it = note.items().begin(); it != note.items().end(); ++it) {
                if (it.key() != "note_id") reordered[it.key()] = it.value();
            }
            // Notes 0, 14, 28 and so on all claim id 1, while those between get text with a
            // fraction, such as "3.5" for note 7. Placing the id last also changes the key order.
            reordered["note_id"] = i % 14 == 0 ? ScoreJson(1) : ScoreJson(std::to_string(i / 2) + ".5");
            reordered["alter"] = -1.0;
            note = reordered;
        }
        if (file.extension() == ".mxl") stored.erase("measures");  // built by preparation
        const std::string stored_text = stored.dump(2, ' ', true) + "\n";
        const fs::path stored_file = dir_->file(file.filename().string() + ".stored.json");
        {
            // The inner scope closes the stream, so the text is fully on disk before it is loaded.
            std::ofstream out(stored_file, std::ios::binary);
            out << stored_text;
        }
        const ArvolinScore loaded = load_arvolin_score(stored_file);
        EXPECT_TRUE(same_text(score_json_text(loaded), json_value_text(loaded)));

        // Both sources take the same checks: the score straight from MusicXML, and the disturbed
        // document after loading.
        for (const ArvolinScore* source : std::initializer_list<const ArvolinScore*>{&read, &loaded}) {
            const ArvolinScore prepared = review_prepare_score(*source);
            const std::string expected = json_value_text(prepared_through_json(*source));
            EXPECT_TRUE(same_text(score_json_text(prepared), expected));
            EXPECT_TRUE(same_text(json_value_text(prepared), expected));
            EXPECT_TRUE(same_text(score_json_compact_text(prepared), ScoreJson::parse(expected).dump(-1, ' ', true)));
            // json_safe_score is held to the plain round trip through text, with none of the
            // repairs of preparation.
            EXPECT_TRUE(same_text(score_json_text(json_safe_score(*source)),
                      json_value_text(score_from_json(ScoreJson::parse(score_to_json(*source).dump())))));

            const fs::path saved = dir_->file(file.filename().string() + ".saved.json");
            save_arvolin_score(prepared, saved);
            const ArvolinScore back = load_arvolin_score(saved);
            EXPECT_TRUE(same_text(score_json_text(back), expected));
            EXPECT_TRUE(same_text(score_json_text(review_prepare_score(back)), expected));

            // An edit as the manager makes one, then saved: the same text either way.
            ArvolinScore edited = prepared;
            if (!edited.notes.empty()) {
                edited.notes[0].note += 1;
                review_prepare_note_spelling(edited.notes[0]);
                review_refresh_note_measure_metadata(edited, edited.notes[0]);
            }
            // The expected side prepares the whole edited score again. The texts agree only if the
            // spelling and measure calls above leave nothing for that pass to change.
            EXPECT_TRUE(
                same_text(score_json_text(json_safe_score(edited)), json_value_text(prepared_through_json(edited))));
        }
    }
}

TEST_F(MuseScoreFiles, PitchesAndOnsetsSurviveTheMidiFile) {
    for (const fs::path& file : files_) {
        SCOPED_TRACE(file.filename().string());
        const ArvolinScore score = parse_musicxml_score(file);
        // Indexing with an unknown path inserts a null, which the object check below turns into a
        // failure.
        const json& expected = reference_[file.string()];
        ASSERT_TRUE(expected.is_object());

        // Pairs of start tick and pitch. They stay in the order the reference gives, while the
        // lists compared with them are sorted, so the reference has to be in ascending order.
        std::vector<std::pair<std::int64_t, int>> want;
        for (const json& n : expected["notes"]) want.emplace_back(n[0].get<std::int64_t>(), n[1].get<int>());
        // Keeps the comparisons from passing on empty or nearly empty lists.
        ASSERT_GT(want.size(), 50u);

        std::vector<std::pair<std::int64_t, int>> read;
        for (const ScoreNote& n : score.notes) read.emplace_back(n.start_tick, n.note);
        std::sort(read.begin(), read.end());
        EXPECT_EQ(read, want);

        // The suffix is appended to the full name, so the plain and compressed versions of a piece
        // write separate MIDI files.
        const fs::path midi = file.string() + ".mid";
        write_arvolin_score_midi(score, midi);
        const ParsedMidi parsed = parse_midi(midi);
        std::vector<std::pair<std::int64_t, int>> played;
        for (const PlayerNote& n : parsed.notes) played.emplace_back(n.start_tick, n.note);
        std::sort(played.begin(), played.end());
        EXPECT_EQ(played, want);

        // Every note track carries its part's name from the part list.
        ASSERT_EQ(parsed.summary.tracks.size(), score.tracks.size() + 1);
        // Track 0 is the one extra track counted above and is not checked for a part name.
        for (std::size_t i = 1; i < parsed.summary.tracks.size(); ++i) {
            const std::string& name = parsed.summary.tracks[i].name;
            bool known = false;
            for (const auto& [id, part_name] : expected["parts"].items()) {
                // A prefix test that includes the separator, so a part called "Piano" does not
                // match a track starting "Piano 2 - ".
                known = known || name.rfind(part_name.get<std::string>() + " - ", 0) == 0;
            }
            EXPECT_TRUE(known) << name;
        }
    }
}

TEST_F(MuseScoreFiles, CompressedAndPlainReadAlike) {
    for (std::size_t i = 0; i + 1 < files_.size(); i += 2) {
        const ArvolinScore plain = parse_musicxml_score(files_[i]);
        const ArvolinScore packed = parse_musicxml_score(files_[i + 1]);
        ArvolinScore a = plain, b = packed;
        // The two reads come from different paths, so source is left out of the comparison.
        a.source.clear();
        b.source.clear();
        EXPECT_EQ(score_json_text(a), score_json_text(b)) << files_[i];
        EXPECT_FALSE(plain.measures.empty());
        EXPECT_GE(plain.tempo_events.size(), 1u);
    }
}

// Preparing twice must equal preparing once, since a saved document is prepared again after
// loading.
TEST_F(MuseScoreFiles, PreparedDocumentsAreStableAndSurviveTheirFile) {
    for (const fs::path& file : files_) {
        SCOPED_TRACE(file.filename().string());
        const ArvolinScore read = parse_musicxml_score(file);
        const ArvolinScore once = review_prepare_score(read);
        EXPECT_EQ(score_json_text(review_prepare_score(once)), score_json_text(once));
        // The reader's ids, measures and spelling need no repair beyond the whole-number alter.
        ASSERT_EQ(once.notes.size(), read.notes.size());
        EXPECT_EQ(once.measures, read.measures);
        for (std::size_t i = 0; i < read.notes.size(); ++i) EXPECT_EQ(once.notes[i].note_id, read.notes[i].note_id);

        const fs::path json_path = file.string() + ".json";
        save_arvolin_score(read, json_path);
        // Here the unprepared score is saved, and the comparison is on the records themselves
        // instead of their text.
        EXPECT_TRUE(load_arvolin_score(json_path) == read);
    }
}

}  // namespace
}  // namespace arvolin
