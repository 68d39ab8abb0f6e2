/*
 * Checks how tracks get roles, on/off flags and hands, and how notes of a "both" track are divided
 * between the hands. The vocabulary tests feed loose texts and JSON to the normalizers. The split
 * tests run classify_track_notes_between_hands and apply_hand_guidance and compare them, note by
 * note, with reference_hands, a slow scorer that tries each split of a chord. Both must carry the
 * hands' centres from chord to chord, so one wrong choice can change later ones. The last tests go
 * through parse_midi, with written files and with real songs.
 */
#include "engine/track_guidance.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/midi_reader.h"
#include "engine/support/midi_writer.h"

namespace arvolin {
namespace {

using namespace arvolin::test;
using nlohmann::json;

TEST(TrackVocabulary, RolesAndHands) {
    // Texts are matched without regard to case or outer blanks, and synonyms fold into one role.
    // An unknown word or a value that is no text gives "auto" instead of an error.
    const std::pair<json, const char*> roles[] = {{" Melody ", "melody"},
                                                  {"CHORDS", "chord"},
                                                  {"accompaniment", "chord"},
                                                  {"chord", "chord"},
                                                  {"Ignore", "ignore"},
                                                  {"bass", "auto"},
                                                  {json(), "auto"},
                                                  {"", "auto"},
                                                  {false, "auto"},
                                                  {0, "auto"},
                                                  {true, "auto"},
                                                  {json::array(), "auto"}};
    for (const auto& [value, role] : roles) EXPECT_EQ(normalize_track_role(value), role) << value;
    EXPECT_EQ(display_track_role("chords"), "Chords");
    EXPECT_EQ(display_track_role(json("melody")), "Melody");
    EXPECT_EQ(display_track_role("IGNORE"), "Ignore");
    EXPECT_EQ(display_track_role("whatever"), "Auto");

    // Only listed spellings count: "LH" is known, but a lone "L" and the joined "lefthand" fall
    // back to "auto".
    const std::pair<const char*, const char*> hands[] = {
        {"LH", "left"},   {"Right Hand", "right"}, {"both hands", "both"}, {"disabled", "none"},
        {"L", "auto"},    {" left hand ", "left"}, {"rh", "right"},        {"off", "none"},
        {"NONE", "none"}, {"Both", "both"},        {"", "auto"},           {"lefthand", "auto"}};
    for (auto [text, hand] : hands) EXPECT_EQ(normalize_track_hand(text), hand) << text;
    EXPECT_EQ(normalize_track_hand(json(3)), "auto");
    const std::pair<const char*, const char*> labels[] = {
        {"lh", "Left"}, {"right", "Right"}, {"both", "Both"}, {"off", "None"}, {"x", "Auto"}};
    for (auto [text, label] : labels) EXPECT_EQ(display_track_hand(text), label) << text;
}

TEST(TrackVocabulary, EnabledFlags) {
    // The flag is off only for a few known values: no, off, 0 and false as text, plus JSON false,
    // null and zero. Other text, even an empty one, leaves the track on, so an unreadable setting
    // does not silence it.
    const std::pair<json, bool> values[] = {
        {"No", false},   {" off ", false}, {"0", false}, {false, false},   {"FALSE", false},
        {json(), false}, {0, false},       {0.0, false}, {"yes", true},    {"1", true},
        {true, true},    {2, true},        {"", true},   {"enabled", true}};
    for (const auto& [value, on] : values) EXPECT_EQ(track_enabled_value(value), on) << value;

    // JSON object keys are text, so track 3 is looked up as "3".
    const json stored = json::parse(R"({"3": false, "4": "off", "5": null, "6": "yes"})");
    EXPECT_FALSE(track_is_enabled(stored, 3));
    EXPECT_FALSE(track_is_enabled(stored, 4));
    EXPECT_FALSE(track_is_enabled(stored, 5));  // present without a value
    EXPECT_TRUE(track_is_enabled(stored, 6));
    EXPECT_TRUE(track_is_enabled(stored, 7));  // missing
    EXPECT_TRUE(track_is_enabled(json(), 3));  // no map at all

    const TrackEnabledMap map{{1, false}, {2, true}};
    EXPECT_FALSE(track_is_enabled(map, 1));
    EXPECT_TRUE(track_is_enabled(map, 2));
    EXPECT_TRUE(track_is_enabled(map, 9));
}

TrackInfo info(std::string name, std::vector<int> channels = {}, std::optional<int> low = {},
               std::optional<int> high = {}) {
    TrackInfo t;
    t.name = std::move(name);
    t.channels = std::move(channels);
    t.lowest_note = low;
    t.highest_note = high;
    return t;
}

TEST(HandGuidance, NameHintsAndAutomaticMode) {
    // The order of the checks shows where names conflict: "Left Hand Treble" gives right, and
    // "percussion-upper" gives none. A hint may follow a dash or an underscore, but "Piano
    // (Right)" gives no hint. An empty result means that the name decides nothing.
    const std::pair<const char*, const char*> hints[] = {{"Right Hand", "right"},
                                                         {"Left Hand Treble", "right"},
                                                         {"Drum Kit", "none"},
                                                         {"Bass Guitar", "left"},
                                                         {"Piano", ""},
                                                         {"Piano (Right)", ""},
                                                         {"Piano - Treble", "right"},
                                                         {"piano_left", "left"},
                                                         {"  R.H  ", "right"},
                                                         {"Flute - Bass", "left"},
                                                         {"percussion-upper", "none"},
                                                         {"", ""}};
    for (auto [name, hint] : hints) EXPECT_EQ(track_name_hand_hint(info(name)), hint) << name;

    EXPECT_EQ(auto_track_hand_mode(info("Kit Bass")), "none");  // the name decides first
    // Without a hint the channels come next. A track only on channel 9 is percussion and gets no
    // hand, but one that also uses channel 0 is judged by its range.
    EXPECT_EQ(auto_track_hand_mode(info("Perc", {9}, 35, 81)), "none");
    EXPECT_EQ(auto_track_hand_mode(info("Mixed", {0, 9}, 50, 70)), "both");
    // A track that stays low goes left and one that stays high goes right; 50 to 70 reaches into
    // both areas and is left to the note-by-note split. Without a range there are no notes to
    // place.
    EXPECT_EQ(auto_track_hand_mode(info("Low", {0}, 40, 57)), "left");
    EXPECT_EQ(auto_track_hand_mode(info("High", {0}, 64, 84)), "right");
    EXPECT_EQ(auto_track_hand_mode(info("Mid", {0}, 50, 70)), "both");
    EXPECT_EQ(auto_track_hand_mode(info("Empty", {0})), "none");
    EXPECT_EQ(auto_track_hand_mode(TrackInfo{}), "none");
}

// The pairs hold the start first and the key second, the reverse of PlayerNote. All notes belong
// to track 0 and start without a hand.
NoteList chord_notes(const std::vector<std::pair<double, int>>& start_key) {
    NoteList notes;
    for (auto [start, key] : start_key) {
        notes.push_back(PlayerNote{key, start, start + 0.5, 0, 0, 80, 0, NoteHand::none});
    }
    return notes;
}

// Works on its own copy, since the classifier writes the hand through the pointers. The letters
// follow the order of the input, not of time or pitch, so { 64, 48 } struck together reads "RL".
std::string hands_of(NoteList notes) {
    std::vector<PlayerNote*> ptrs;
    for (auto& n : notes) ptrs.push_back(&n);
    classify_track_notes_between_hands(ptrs);
    std::string out;
    for (const auto& n : notes)
        out += n.hand == NoteHand::left ? 'L' : n.hand == NoteHand::right ? 'R' : '-';
    return out;
}

TEST(HandGuidance, CostBasedSplit) {
    // With the weights of reference_hands and the starting centres 48 and 67, key 60 costs 12 x
    // 0.74 = 8.88 on the left and 7 x 0.74 = 5.18 on the right. Key 57 costs 6.66 on the left
    // against 7.76 on the right, and 58 costs 7.40 against 6.90, so the border for a single first
    // note lies between them.
    EXPECT_EQ(hands_of(chord_notes({{0, 60}})), "R");
    EXPECT_EQ(hands_of(chord_notes({{0, 57}})), "L");
    EXPECT_EQ(hands_of(chord_notes({{0, 58}})), "R");
    EXPECT_EQ(hands_of(chord_notes({{0, 64}, {0, 48}})), "RL");
    EXPECT_EQ(hands_of(chord_notes({{0, 48}, {0, 52}, {0, 55}, {0, 72}, {0, 76}})), "LLLRR");
    EXPECT_EQ(hands_of(chord_notes({{0, 55}, {0, 59}, {0, 62}})), "LRR");
    EXPECT_EQ(hands_of(chord_notes({{0.0, 60}, {0.05, 64}, {0.1, 67}})), "RRR");
    // The window runs from the group's first note: 0.1 is not in the group of 0.0.
    EXPECT_EQ(hands_of(chord_notes({{0.0, 57}, {0.05, 58}, {0.1, 45}})), "LLL");
}

// Averages the half-open range from..to, which must not be empty, or the division is by zero. The
// sum is kept in integers, so only the division rounds.
double mean_of(const std::vector<int>& p, std::size_t from, std::size_t to) {
    long long s = 0;
    for (std::size_t i = from; i < to; ++i) s += p[i];
    return double(s) / double(to - from);
}

// Counts what the random streams below must reach for the comparison to mean something.
struct ReferenceCoverage {
    std::size_t ties = 0;         // a later split exactly as cheap as the best so far
    std::size_t edge_joins = 0;   // a note exactly HAND_ONSET_WINDOW after its group's first
    std::size_t large_groups = 0; // more than 64 notes
};

// The split as documented, scored split by split: the reference for large groups.
std::string reference_hands(NoteList notes, ReferenceCoverage* coverage = nullptr) {
    // Sorting indices instead of notes lets each letter be written back at the note's place in the
    // input.
    std::vector<std::size_t> order(notes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so notes with equal start and key keep their input order. When a split falls between
    // equal pitches, this order decides which of them goes left.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return notes[a].start != notes[b].start ? notes[a].start < notes[b].start
                                                : notes[a].note < notes[b].note;
    });
    // The centres are the pitches around which each hand is assumed to rest, and they are kept
    // from group to group.
    double lc = 48.0, rc = 67.0;
    std::string out(notes.size(), '-');
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i;
        // Measured from the first note of the group, not from the previous one, so a slow run
        // cannot stretch a group. A note at exactly 0.055 still belongs to it.
        while (j < order.size() && notes[order[j]].start - notes[order[i]].start <= 0.055) {
            if (coverage && notes[order[j]].start - notes[order[i]].start == 0.055)
                ++coverage->edge_joins;
            ++j;
        }
        std::vector<std::size_t> g(order.begin() + i, order.begin() + j);
        // A rolled chord is ordered by start here, but a split needs it by pitch: the lowest k
        // notes go left and the rest right.
        std::stable_sort(g.begin(), g.end(), [&](std::size_t a, std::size_t b) {
            return notes[a].note < notes[b].note;
        });
        std::vector<int> p;
        for (auto idx : g) p.push_back(notes[idx].note);
        const std::size_t n = p.size();
        if (coverage && n > 64) ++coverage->large_groups;
        std::size_t best = 0;
        double best_cost = 0;
        // Both ends are included, so one hand may take the whole group: k = 0 gives all notes to
        // the right, k = n all to the left.
        for (std::size_t k = 0; k <= n; ++k) {
            std::vector<int> L(p.begin(), p.begin() + k), R(p.begin() + k, p.end());
            // The terms are added one at a time in this order. Floating-point addition depends on
            // the order, so regrouping them can break or create a tie and change the chosen split.
            double c = 0;
            for (int x : L) {
                c += std::abs(x - lc) * 0.42;
                // A left note above 69, like a right note below 50, costs far more than its
                // distance from the centre: 2.6 per semitone on top of 0.42.
                c += std::max(0, x - 69) * 2.6;
            }
            for (int x : R) {
                c += std::abs(x - rc) * 0.42;
                c += std::max(0, 50 - x) * 2.6;
            }
            auto mean = [](const std::vector<int>& v) {
                long long s = 0;
                for (int x : v) s += x;
                return double(s) / double(v.size());
            };
            if (!L.empty()) {
                c += std::abs(mean(L) - lc) * 0.32;
                // The notes are sorted, so last minus first is the reach of the hand. An octave is
                // free, and each further semitone costs 2.2.
                c += std::max(0, (L.back() - L.front()) - 12) * 2.2;
            }
            if (!R.empty()) {
                c += std::abs(mean(R) - rc) * 0.32;
                c += std::max(0, (R.back() - R.front()) - 12) * 2.2;
            }
            // From three notes on, a gap between the hands is rewarded, up to 12 semitones or 5.4.
            // From four notes on, giving all of them to one hand costs 5.5. Pairs and single notes
            // get neither.
            if (n >= 3 && !L.empty() && !R.empty())
                c -= std::min(std::max(R.front() - L.back(), 0), 12) * 0.45;
            else if (n >= 4 && (L.empty() || R.empty()))
                c += 5.5;
            // A light pull towards a border at 60: a left note above it or a right note below it
            // costs 0.12 per semitone.
            for (int x : L) c += std::max(0, x - 60) * 0.12;
            for (int x : R) c += std::max(0, 60 - x) * 0.12;
            // Has to run before best_cost is updated, or each new best would count as a tie with
            // itself.
            if (coverage && k > 0 && c == best_cost) ++coverage->ties;
            // The strict comparison keeps the earlier split on equal cost, so the one with fewer
            // left notes wins. The first split is taken without comparison, since best_cost holds
            // no real cost yet.
            if (k == 0 || c < best_cost) {
                best_cost = c;
                best = k;
            }
        }
        for (std::size_t q = 0; q < n; ++q) out[g[q]] = q < best ? 'L' : 'R';
        // A hand that played moves 28 % of the way to the mean of its notes; a hand without notes
        // keeps its centre. After a first single 60 on the right, its centre is 67 x 0.72 + 60 x
        // 0.28 = 65.04.
        if (best > 0) lc = lc * 0.72 + mean_of(p, 0, best) * 0.28;
        if (best < n) rc = rc * 0.72 + mean_of(p, best, n) * 0.28;
        i = j;
    }
    return out;
}

TEST(HandGuidance, LargeGroupsChooseTheDocumentedSplit) {
    // The fixed seed keeps the engine's number sequence the same from run to run, so a failing
    // round can be looked at again.
    std::mt19937 rng(7);
    for (int round = 0; round < 12; ++round) {
        std::uniform_int_distribution<int> size(60, 400), low(21, 70), span(5, 60);
        const int lo = low(rng), hi = std::min(108, lo + span(rng));
        std::uniform_int_distribution<int> key(lo, hi);
        std::vector<std::pair<double, int>> start_key;
        for (int g = 0; g < 4; ++g) {  // a few huge chords, so the centres move between them
            const int n = size(rng);
            // Starts within a chord spread over at most 0.04, inside the onset window, while
            // chords lie a full 1.0 apart. Each chord is therefore exactly one group.
            for (int i = 0; i < n; ++i) start_key.emplace_back(g * 1.0 + (i % 5) * 0.01, key(rng));
        }
        NoteList notes = chord_notes(start_key);
        EXPECT_EQ(hands_of(notes), reference_hands(notes)) << "round " << round;
    }
}

char hand_letter(NoteHand hand) {
    return hand == NoteHand::left ? 'L' : hand == NoteHand::right ? 'R' : '-';
}

// Chords struck first in a track (centres 48 and 67) whose choice rests on rounding, found by
// search: the two cheapest splits cost exactly the same (the smaller split must win), or the
// choice changes when the cost's terms are added in another order (each cost must be the
// documented sum, term by term). Sizes 3 to 22 reach both the unrolled and the looped scoring.
const std::vector<int> ROUNDING_CHORDS[] = {
    {45, 56, 61},
    {44, 47, 56, 59},
    {61, 65, 67, 72},
    {47, 61, 67, 82},
    {36, 58, 59, 82, 82},
    {39, 57, 63, 71, 71, 83},
    {57, 60, 63, 66, 75, 78, 81},
    {37, 47, 55, 57, 61, 63, 65, 77},
    {59, 65, 77, 80},
    {77, 94, 94, 103},
    {49, 51, 56, 57, 58},
    {45, 48, 48, 58, 71},
    {49, 61, 61, 73, 78},
    {67, 69, 75, 77, 87, 90},
    {55, 57, 59, 59, 65, 65},
    {58, 58, 59, 62, 62, 66},
    {30, 35, 38, 39, 48, 51},
    {63, 73, 93, 94, 95, 95},
    {68, 71, 81, 84, 86, 90},
    {42, 44, 49, 52, 53, 55, 55},
    {54, 57, 58, 59, 62, 70, 70},
    {37, 42, 45, 49, 52, 54, 57, 58},
    {57, 57, 59, 59, 65, 66, 67, 68},
    {58, 58, 58, 58, 59, 62, 62, 64, 67},
    {69, 73, 73, 75, 77, 79, 83, 84, 84, 84, 88},
    {33, 33, 35, 40, 41, 42, 47, 50, 54, 54, 55, 57},
    {34, 35, 37, 38, 39, 43, 44, 49, 50, 51, 55, 55, 55, 57, 59, 61},
    {52, 56, 56, 56, 58, 58, 59, 59, 60, 61, 61, 61, 64, 65, 68, 68, 70, 72},
    {37, 42, 42, 42, 43, 44, 46, 47, 49, 49, 49, 50, 52, 52, 55, 56, 57, 58, 59, 62, 64, 69},
};

std::string hands_in_order(NoteList notes) {
    // The explicit "both" selects the split although the summary is empty. The notes must come
    // sorted by start for the one-pass route to be the one under test.
    apply_hand_guidance(notes, TrackSummary{}, TrackHandMap{{0, "both"}});
    std::string out;
    for (const auto& n : notes) out += hand_letter(n.hand);
    return out;
}

// Each chord struck at once (sorted by key) and rolled from its top down within the onset
// window (a group to sort), split by the one pass and by the track-by-track split.
TEST(HandGuidance, ChoicesThatRestOnRoundingAreTheDocumentedOnes) {
    for (const std::vector<int>& chord : ROUNDING_CHORDS) {
        std::vector<std::pair<double, int>> struck, rolled;
        for (std::size_t i = 0; i < chord.size(); ++i) {
            struck.emplace_back(0.0, chord[i]);
            // The longest chord has 22 notes, so the roll ends at 21 x 0.002 = 0.042 and stays
            // within one group. Running from the top down makes the order by start the reverse of
            // the order by pitch.
            rolled.emplace_back(0.002 * static_cast<double>(i), chord[chord.size() - 1 - i]);
        }
        for (const auto* start_key : {&struck, &rolled}) {
            const NoteList notes = chord_notes(*start_key);
            const std::string want = reference_hands(notes);
            EXPECT_EQ(hands_of(notes), want) << ::testing::PrintToString(chord);
            EXPECT_EQ(hands_in_order(notes), want) << ::testing::PrintToString(chord);
        }
    }
}

// Random songs of a few tracks that sound together: chords of 1 to 40 notes (now and then more
// than 64), equal pitches, starts on grids where a note may lie exactly at the onset window's
// edge. The one pass over a sorted song, the track-by-track split of a shuffled one and the
// documented split must give every note the same hand.
TEST(HandGuidance, RandomChordStreamsSplitAsDocumented) {
    std::mt19937 rng(20261216);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // On the first four grids 2, 11, 5 and 3 steps make up the window of 0.055, so notes can fall
    // right on its edge. One step of 0.125 is already beyond it, which keeps different steps in
    // separate groups.
    const double grids[] = {0.0275, 0.005, 0.011, 0.055 / 3, 0.125};
    const char* modes[] = {"both", "both", "both", "left", "none", "auto"};
    ReferenceCoverage coverage;
    std::size_t notes_compared = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const double grid = grids[pick(0, 4)];
        const int track_count = pick(1, 5);
        NoteList song;
        TrackHandMap hands;
        for (int t = 0; t < track_count; ++t) {
            hands[t] = modes[pick(0, 5)];
            int step = pick(0, 3);
            // About a third of the tracks open with a rounding chord. It has to come first,
            // because its near-tie holds only for the starting centres 48 and 67.
            if (pick(0, 2) == 0) {
                const int last = static_cast<int>(std::size(ROUNDING_CHORDS)) - 1;
                const std::vector<int>& chord = ROUNDING_CHORDS[pick(0, last)];
                for (int key : chord) {
                    const auto id = static_cast<std::int64_t>(song.size());
                    song.push_back(PlayerNote{key, step * grid, step * grid + 0.25, id, id, 80, t});
                }
                // With a grid of 0.0275 this adds 2 + 1 = 3 steps, or 0.0825. Without the pause
                // the next chord could join the group and hide the rounding case.
                step += static_cast<int>(0.06 / grid) + 1;  // past the onset window
            }
            const int groups = pick(1, 40);
            for (int g = 0; g < groups; ++g) {
                const int roll = pick(0, 99);
                // About 70 % of the chords have 1 to 6 notes, 27 % have 7 to 40 and 3 % have 41 to
                // 90; the last kind supplies the groups of more than 64.
                const int size = roll < 70 ? pick(1, 6) : roll < 97 ? pick(7, 40) : pick(41, 90);
                // Half of the chords span at most 7 semitones, which makes equal pitches frequent.
                const int low = pick(28, 84), span = pick(0, roll < 50 ? 7 : 30);
                const int spread = pick(0, 2);  // chords struck together or rolled over the window
                for (int i = 0; i < size; ++i) {
                    const double start = (step + pick(0, spread)) * grid;
                    const int key = std::min(127, low + pick(0, span));
                    const auto id = static_cast<std::int64_t>(song.size());
                    song.push_back(PlayerNote{key, start, start + 0.25, id, id + 1, 80, t});
                }
                // The next chord may start before the notes of this one have all been struck, so
                // group borders do not simply follow the chords generated here.
                step += pick(1, 4);
            }
        }
        // Start, then track, then key is the order in which the one-pass route expects a song.
        std::stable_sort(song.begin(), song.end(), [](const PlayerNote& a, const PlayerNote& b) {
            if (a.start != b.start) return a.start < b.start;
            if (a.track_index != b.track_index) return a.track_index < b.track_index;
            return a.note < b.note;
        });
        // Copied before any hand is set, so neither call sees the other's results.
        NoteList shuffled = song;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        apply_hand_guidance(song, TrackSummary{}, hands);      // sorted: one pass
        apply_hand_guidance(shuffled, TrackSummary{}, hands);  // track by track
        for (const NoteList* list : {&song, &shuffled}) {
            for (const auto& [track, mode] : hands) {
                NoteList track_notes;
                std::string got;
                for (const PlayerNote& n : *list) {
                    if (n.track_index != track) continue;
                    // Notes and letters are collected in the same order, so the reference gets the
                    // input order that decides between equal pitches.
                    track_notes.push_back(n);
                    got += hand_letter(n.hand);
                }
                std::string want;
                if (mode == "both") {
                    // Coverage is counted for the sorted list only, as the shuffled one holds the
                    // same chords and would count them twice.
                    want = reference_hands(track_notes, list == &song ? &coverage : nullptr);
                } else {
                    // "auto" expects no hand here, like "none": the summary is empty, so there is
                    // no track information to derive a mode from.
                    want.assign(track_notes.size(), mode == "left" ? 'L' : '-');
                }
                EXPECT_EQ(got, want) << "track " << track << " (" << mode << ")";
                notes_compared += track_notes.size();
            }
        }
    }
    // The streams reached the cases that decide exact equality.
    EXPECT_GT(coverage.ties, 100u);
    // These minimums fail the test if a change to the generator makes the hard cases rare, even
    // when all hands still agree.
    EXPECT_GT(coverage.edge_joins, 100u);
    EXPECT_GT(coverage.large_groups, 10u);
    EXPECT_GT(notes_compared, 200000u);
}

TEST(HandGuidance, HundredThousandSimultaneousNotesAreSplit) {
    std::vector<std::pair<double, int>> start_key;
    // 37 and 88 share no factor, so the keys run through all 88 values from 21 to 108 before they
    // repeat. All notes start together and form one group.
    for (int i = 0; i < 100000; ++i) start_key.emplace_back(0.0, 21 + (i * 37) % 88);
    // Only general properties are checked, because reference_hands goes over all notes for each
    // split: 100001 splits of 100000 notes are about ten thousand million steps.
    const std::string hands = hands_of(chord_notes(start_key));
    EXPECT_EQ(hands.find('-'), std::string::npos);
    EXPECT_NE(hands.find('L'), std::string::npos);
    EXPECT_NE(hands.find('R'), std::string::npos);
}

TEST(HandGuidance, ParseMidiAppliesRolesEnabledAndHands) {
    // Track 0 "Right Hand", 1 drums on channel 9, 2 low notes, 3 both hands, 4 ignored.
    auto chord = [](int ch, std::vector<int> keys, std::string_view name) {
        MidiWriterTrack t{track_name(0, name)};
        for (int k : keys) t.push_back(note_on(0, ch, k));
        // Times are deltas from the previous event, so only the first note-off waits 480 ticks and
        // the rest follow at once. The keys must differ, or a repeat of the first would wait
        // again. At 480 ticks per quarter and MIDI's default tempo of 120 this lasts 0.5 s.
        for (int k : keys) t.push_back(note_off(k == keys.front() ? 480 : 0, ch, k));
        return t;
    };
    TempDir dir;
    write_bytes(dir.file("song.mid"),
                build_midi_file(1, 480,
                                {chord(0, {40, 45}, "Right Hand"), chord(9, {36, 38}, "Groove"),
                                 chord(1, {40, 57}, "Cello"), chord(2, {48, 64}, "Piano"),
                                 chord(3, {70}, "Pad"), chord(4, {71}, "Off")}));
    // One case for each source of a hand: track 0 goes right by name although its notes are low,
    // track 1 goes left by the map although it is on channel 9, track 2 goes left by its range up
    // to 57, and track 3 is split. Track 4 is dropped by its role and track 5 by its flag.
    ParsedMidi song = parse_midi(dir.file("song.mid"), TrackRoleMap{{4, " IGNORE "}},
                                 TrackEnabledMap{{5, false}}, TrackHandMap{{1, "left"}});
    EXPECT_DOUBLE_EQ(song.length, 0.5);
    EXPECT_EQ(song.summary.track_count, 6);
    ASSERT_EQ(song.summary.tracks.size(), 6u);
    EXPECT_EQ(song.summary.tracks[4].note_count, 1);  // ignored tracks stay in the summary
    std::vector<std::tuple<int, int, NoteHand>> got;
    for (const auto& n : song.notes) got.emplace_back(n.track_index, n.note, n.hand);
    EXPECT_EQ(got, (std::vector<std::tuple<int, int, NoteHand>>{{0, 40, NoteHand::right},
                                                                {0, 45, NoteHand::right},
                                                                {1, 36, NoteHand::left},
                                                                {1, 38, NoteHand::left},
                                                                {2, 40, NoteHand::left},
                                                                {2, 57, NoteHand::left},
                                                                {3, 48, NoteHand::left},
                                                                {3, 64, NoteHand::right}}));

    // "none" clears hands; "both" splits even a percussion track; no maps keep every track.
    ParsedMidi all = parse_midi(dir.file("song.mid"),
                                TrackAssignments{{}, {}, {{0, "none"}, {1, "Both"}}, {}, {}});
    EXPECT_EQ(all.notes.size(), 10u);
    for (const auto& n : all.notes) {
        if (n.track_index == 0) { EXPECT_EQ(n.hand, NoteHand::none); }
        if (n.track_index == 1) { EXPECT_NE(n.hand, NoteHand::none); }
        if (n.track_index == 4) { EXPECT_EQ(n.hand, NoteHand::right); }  // "Pad" 70: auto right
    }
    EXPECT_THROW(parse_midi(dir.file("missing.mid")), MidiFileError);
}

TEST(HandGuidance, RoleFilterCopiesAndSorts) {
    NoteList notes{PlayerNote{60, 1.0, 2.0, 0, 0, 90, 1}, PlayerNote{62, 0.5, 1.0, 0, 0, 90, 0},
                   PlayerNote{50, 1.0, 1.5, 0, 0, 90, 0}, PlayerNote{40, 0.1, 0.2, 0, 0, 90, 2}};
    // Track 1 has no role and track 0 a playing one, so both stay; only "ignore" removes notes.
    // The result is a new list, and the input keeps its four notes and their order.
    NoteList kept = apply_track_role_assignments(notes, {{2, "ignore"}, {0, "melody"}}, {});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].note, 62);
    EXPECT_EQ(kept[1].note, 50);  // equal start: track 0 before track 1
    EXPECT_EQ(kept[2].note, 60);
    EXPECT_EQ(notes.size(), 4u);
}

}  // namespace
}  // namespace arvolin

namespace arvolin {
namespace {

// Real piano parts: thousands of ordinary chords, where each group's split moves the hands'
// centres for the next. The hands that parse_midi attaches must be the documented ones.
TEST(HandGuidance, OpenMsxPianoTracksSplitAsDocumented) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code, a missing folder gives an empty loop instead of an exception, and the
    // size check below then reports it with a readable message.
    for (const auto& entry : fs::directory_iterator(ARVOLIN_OPENMSX_DIR, ec)) {
        if (entry.path().extension() == ".mid") files.push_back(entry.path());
    }
    // Directory order is not specified; sorting makes the songs run in the same order each time.
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 20u) << "openttd-openmsx is not installed";
    std::size_t tracks = 0, notes_compared = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const TrackSummary summary = inspect_midi_file(file);
        TrackHandMap hands;
        for (const TrackInfo& track : summary.tracks) {
            // A track counts as piano if its first program is one of 0 to 7, the piano group of
            // General MIDI, and is not on the percussion channel.
            const bool piano = !track.program_entries.empty() &&
                               track.program_entries.front().program < 8 &&
                               track.program_entries.front().channel != 9;
            // Only these tracks are forced to "both" and compared; the others get their hands from
            // parse_midi's own rules and are not checked here.
            if (piano && track.note_count > 0) hands[track.index] = "both";
        }
        if (hands.empty()) continue;
        const ParsedMidi song = parse_midi(file, {}, {}, hands);
        for (const auto& [index, mode] : hands) {
            SCOPED_TRACE("track " + std::to_string(index));
            NoteList track_notes;
            for (const PlayerNote& n : song.notes) {
                if (n.track_index == index) track_notes.push_back(n);
            }
            const std::string got = [&] {
                std::string out;
                for (const auto& n : track_notes)
                    out += n.hand == NoteHand::left ? 'L' : n.hand == NoteHand::right ? 'R' : '-';
                return out;
            }();
            for (auto& n : track_notes) n.hand = NoteHand::none;
            EXPECT_EQ(got, reference_hands(track_notes));
            ++tracks;
            notes_compared += track_notes.size();
        }
    }
    // Guards against a pass without substance, for instance if the piano filter stopped matching
    // tracks.
    EXPECT_GE(tracks, 20u);
    EXPECT_GT(notes_compared, 10000u);
}

}  // namespace
}  // namespace arvolin
