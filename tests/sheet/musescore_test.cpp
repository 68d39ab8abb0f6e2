// Real MusicXML and MXL written by MuseScore 3 from the openmsx MIDI files: read, written as MIDI,
// read back by the player's reader, and checked against python3's standard XML reader.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/support/midi_writer.h"
#include "engine/track_guidance.h"
#include "sheet/musicxml.h"
#include "sheet/score_midi.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const SOURCES[] = {"train_filled_with_cash.mid", "coconut_run2.mid", "ultimate_run.mid"};

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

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
    static void SetUpTestSuite() {
        if (access("/usr/bin/mscore3", X_OK) != 0) return;
        dir_ = std::make_unique<test::TempDir>();
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("HOME", dir_->path().c_str(), 1);  // MuseScore keeps its settings there
        std::string reference_command =
            "/usr/bin/python3 " + quoted(std::string(ARVOLIN_SOURCE_DIR) + "/tests/sheet/musicxml_reference.py");
        for (const char* name : SOURCES) {
            const fs::path midi = fs::path(ARVOLIN_OPENMSX_DIR) / name;
            for (const char* ext : {".musicxml", ".mxl"}) {
                const fs::path out = dir_->file(fs::path(name).stem().string() + ext);
                run("timeout 120 /usr/bin/mscore3 -o " + quoted(out.string()) + " " + quoted(midi.string()) +
                    " >/dev/null 2>&1");
                if (fs::exists(out)) {
                    files_.push_back(out);
                    reference_command += " " + quoted(out.string());
                }
            }
        }
        reference_ = json::parse(run(reference_command), nullptr, false);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        if (access("/usr/bin/mscore3", X_OK) != 0) GTEST_SKIP() << "musescore3 is not installed";
        ASSERT_EQ(files_.size(), 2 * std::size(SOURCES)) << "MuseScore did not convert every file";
        ASSERT_TRUE(reference_.is_object()) << "the python3 reference failed";
    }

    static inline std::unique_ptr<test::TempDir> dir_;
    static inline std::vector<fs::path> files_;
    static inline json reference_;
};

TEST_F(MuseScoreFiles, PitchesAndOnsetsSurviveTheMidiFile) {
    for (const fs::path& file : files_) {
        SCOPED_TRACE(file.filename().string());
        const ArvolinScore score = parse_musicxml_score(file);
        const json& expected = reference_[file.string()];
        ASSERT_TRUE(expected.is_object());

        std::vector<std::pair<std::int64_t, int>> want;
        for (const json& n : expected["notes"]) want.emplace_back(n[0].get<std::int64_t>(), n[1].get<int>());
        ASSERT_GT(want.size(), 50u);

        std::vector<std::pair<std::int64_t, int>> read;
        for (const ScoreNote& n : score.notes) read.emplace_back(n.start_tick, n.note);
        std::sort(read.begin(), read.end());
        EXPECT_EQ(read, want);

        const fs::path midi = file.string() + ".mid";
        write_arvolin_score_midi(score, midi);
        const ParsedMidi parsed = parse_midi(midi);
        std::vector<std::pair<std::int64_t, int>> played;
        for (const PlayerNote& n : parsed.notes) played.emplace_back(n.start_tick, n.note);
        std::sort(played.begin(), played.end());
        EXPECT_EQ(played, want);

        // Every note track carries its part's name from the part list.
        ASSERT_EQ(parsed.summary.tracks.size(), score.tracks.size() + 1);
        for (std::size_t i = 1; i < parsed.summary.tracks.size(); ++i) {
            const std::string& name = parsed.summary.tracks[i].name;
            bool known = false;
            for (const auto& [id, part_name] : expected["parts"].items()) {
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
        a.source.clear();
        b.source.clear();
        EXPECT_EQ(score_json_text(a), score_json_text(b)) << files_[i];
        EXPECT_FALSE(plain.measures.empty());
        EXPECT_GE(plain.tempo_events.size(), 1u);
    }
}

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
        EXPECT_TRUE(load_arvolin_score(json_path) == read);
    }
}

}  // namespace
}  // namespace arvolin
