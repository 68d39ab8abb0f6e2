// Cross-checks the reader against python3-mido on the real files of the openmsx set.
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/midi_reader.h"
#include "engine/track_guidance.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An unreadable directory gives an empty list here, because the error code overload of the
// iterator does not throw on opening. Directory order is unspecified, so the sort fixes the order
// of the command line and of the test output.
std::vector<fs::path> openmsx_files() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(ARVOLIN_OPENMSX_DIR, ec)) {
        if (entry.path().extension() == ".mid") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Single quotes stop the shell from expanding anything in a path. A quote inside closes the
// string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class OpenMsx : public ::testing::Test {
protected:
    // Runs once before the suite's tests, so one python3 process covers the whole set and the
    // results are shared through the static members.
    static void SetUpTestSuite() {
        files_ = openmsx_files();
        std::string command = "/usr/bin/python3 " + quoted(std::string(ARVOLIN_SOURCE_DIR) +
                                                           "/tests/engine/openmsx_reference.py");
        // The test looks up each result by this same path string, so the script must key its
        // output by the paths exactly as it receives them.
        for (const auto& f : files_) command += " " + quoted(f.string());
        // With pclose as the deleter, the child is also waited for when an assertion leaves the
        // function early.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
        ASSERT_TRUE(pipe) << "cannot run python3";
        std::string out;
        std::array<char, 1 << 16> buffer;
        // fread returns 0 at the end of the output, which ends the loop; a short read appends only
        // the n bytes it filled.
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) {
            out.append(buffer.data(), n);
        }
        // Output that is not JSON becomes a discarded value instead of an exception; is_object()
        // is then false and the test reports it.
        reference_ = json::parse(out, nullptr, /*allow_exceptions=*/false);
    }

    static inline std::vector<fs::path> files_;
    static inline json reference_;
};

TEST_F(OpenMsx, AgreesWithMido) {
    // Without a minimum count, an empty directory would skip the loop over the files.
    ASSERT_GE(files_.size(), 20u) << "openttd-openmsx is not installed";
    ASSERT_TRUE(reference_.is_object()) << "python3-mido reference failed";
    std::size_t total_notes = 0;
    for (const fs::path& file : files_) {
        SCOPED_TRACE(file.filename().string());
        const json& ref = reference_.at(file.string());
        MidiFile midi = read_midi_file(file);
        auto [notes, summary] = read_midi_track_structure(midi);
        // The load path decodes straight from the bytes; it must give the very same song.
        const MidiTrackStructure direct = read_midi_track_structure(file);
        // The sizes are asserted first because the loop indexes both lists with one counter.
        ASSERT_EQ(direct.notes.size(), notes.size());
        for (std::size_t i = 0; i < notes.size(); ++i) {
            const PlayerNote& a = direct.notes[i];
            const PlayerNote& b = notes[i];
            // Times are compared with == on purpose: both paths must reach the same doubles, not
            // merely close ones.
            ASSERT_TRUE(a.note == b.note && a.start == b.start && a.end == b.end &&
                        a.start_tick == b.start_tick && a.end_tick == b.end_tick &&
                        a.velocity == b.velocity && a.track_index == b.track_index)
                << "note " << i;
        }
        ASSERT_EQ(direct.summary.tracks.size(), summary.tracks.size());
        for (std::size_t t = 0; t < summary.tracks.size(); ++t) {
            const TrackInfo& a = direct.summary.tracks[t];
            const TrackInfo& b = summary.tracks[t];
            EXPECT_TRUE(a.name == b.name && a.channels == b.channels &&
                        a.program_entries == b.program_entries && a.note_count == b.note_count &&
                        a.lowest_note == b.lowest_note && a.highest_note == b.highest_note)
                << "track " << t;
        }
        EXPECT_EQ(direct.summary.duration, summary.duration);
        EXPECT_EQ(direct.summary.beat_markers.size(), summary.beat_markers.size());
        EXPECT_EQ(summary.midi_type, ref["type"].get<int>());
        EXPECT_EQ(summary.ticks_per_beat, ref["ticks_per_beat"].get<int>());
        // Python computes this length on its own, so rounding may differ and a tolerance is
        // needed, unlike between our two paths.
        EXPECT_NEAR(summary.duration, ref["length"].get<double>(), 1e-6);
        // This must stop the test on a mismatch, since the loop below uses our count to index the
        // reference tracks.
        ASSERT_EQ(summary.track_count, static_cast<int>(ref["tracks"].size()));

        for (int t = 0; t < summary.track_count; ++t) {
            SCOPED_TRACE("track " + std::to_string(t));
            const json& rt = ref["tracks"][t];
            const TrackInfo& info = summary.tracks[t];
            std::string name = rt["name"];
            // An unnamed track is called by its number counted from one, so index 0 becomes "Track
            // 1".
            EXPECT_EQ(info.name, name.empty() ? "Track " + std::to_string(t + 1) : name);
            EXPECT_EQ(midi.tracks[t].events.size(), rt["messages"].get<std::size_t>());
            EXPECT_EQ(info.channels, rt["channels"].get<std::vector<int>>());
            std::vector<std::array<int, 3>> programs;
            for (const auto& p : info.program_entries)
                programs.push_back({p.channel, p.bank, p.program});
            // The extra parentheses keep the commas of the template arguments from splitting the
            // macro's arguments.
            EXPECT_EQ(programs, (rt["programs"].get<std::vector<std::array<int, 3>>>()));

            std::vector<std::array<std::int64_t, 4>> ours;
            // Notes of all tracks share one list, so each track's are picked out by index. Sorting
            // makes our order independent of how the reader emits them, by start tick, end tick,
            // key, then velocity; the reference list is not sorted here and must arrive in that
            // order.
            for (const PlayerNote& n : notes) {
                if (n.track_index == t)
                    ours.push_back({n.start_tick, n.end_tick, n.note, n.velocity});
            }
            std::sort(ours.begin(), ours.end());
            EXPECT_EQ(ours, (rt["notes"].get<std::vector<std::array<std::int64_t, 4>>>()));
            EXPECT_EQ(info.note_count, static_cast<int>(ours.size()));
        }

        // Start seconds through our tempo map against mido's own timing of the merged tracks.
        std::vector<double> starts;
        for (const PlayerNote& n : notes) starts.push_back(n.start);
        std::sort(starts.begin(), starts.end());
        const auto onsets = ref["onsets"].get<std::vector<double>>();
        ASSERT_EQ(starts.size(), onsets.size());
        // Stops at the first difference, as one wrong tempo would shift every onset after it.
        for (std::size_t i = 0; i < starts.size(); ++i) {
            ASSERT_NEAR(starts[i], onsets[i], 1e-6) << i;
        }
        for (const PlayerNote& n : notes) ASSERT_GE(n.end, n.start);
        total_notes += notes.size();

        EXPECT_FALSE(summary.beat_markers.empty());
        // The strict comparison lets markers share a time; only a step backwards fails.
        EXPECT_TRUE(std::is_sorted(
            summary.beat_markers.begin(), summary.beat_markers.end(),
            [](const BeatMarker& a, const BeatMarker& b) { return a.time < b.time; }));
        EXPECT_LE(summary.beat_markers.back().time, summary.duration + 1e-9);
    }
    // Guards against both readers agreeing on files that yield hardly any notes.
    EXPECT_GT(total_notes, 10000u);
}

// The hand given to each note must follow from its track's mode. For "both" the choice between
// left and right is made note by note, so the test only demands that some hand was chosen.
TEST_F(OpenMsx, ParseMidiGivesEveryNoteAHandOrNone) {
    for (const fs::path& file : files_) {
        SCOPED_TRACE(file.filename().string());
        ParsedMidi song = parse_midi(file);
        EXPECT_EQ(song.length, song.summary.duration);
        for (const PlayerNote& n : song.notes) {
            const std::string mode = auto_track_hand_mode(song.summary.tracks[n.track_index]);
            if (mode == "none") { ASSERT_EQ(n.hand, NoteHand::none); }
            if (mode == "left") { ASSERT_EQ(n.hand, NoteHand::left); }
            if (mode == "right") { ASSERT_EQ(n.hand, NoteHand::right); }
            if (mode == "both") { ASSERT_NE(n.hand, NoteHand::none); }
        }
    }
}

}  // namespace
}  // namespace arvolin
