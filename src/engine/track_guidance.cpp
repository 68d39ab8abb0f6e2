#include "engine/track_guidance.h"

#include "engine/soundfont_presets.h"
#include "engine/text.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/midi_reader.h"

namespace arvolin {

namespace {

// Only text carries a role or hand; any other stored value means "auto".
std::string_view json_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    return {};
}

constexpr auto note_order_less = [](const PlayerNote& a, const PlayerNote& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.track_index != b.track_index) return a.track_index < b.track_index;
    return a.note < b.note;
};

// Drops the notes of disabled and ignored tracks, keeping the order.
void filter_tracks(NoteList& notes, const TrackRoleMap& roles, const TrackEnabledMap& enabled) {
    if (roles.empty() && enabled.empty()) return;
    auto dropped = [&](int track) {
        auto role = roles.find(track);
        return !track_is_enabled(enabled, track) ||
               (role != roles.end() && normalize_track_role(role->second) == TRACK_ROLE_IGNORE);
    };
    // Tracks come in runs of a few values; remember the last answer.
    int last_track = 0;
    bool last_dropped = dropped(0);
    std::erase_if(notes, [&](const PlayerNote& n) {
        if (n.track_index != last_track) {
            last_track = n.track_index;
            last_dropped = dropped(last_track);
        }
        return last_dropped;
    });
}

void sort_notes(NoteList& notes) {
    if (!std::is_sorted(notes.begin(), notes.end(), note_order_less)) {
        std::stable_sort(notes.begin(), notes.end(), note_order_less);
    }
}

enum class HandMode { left, right, both, none };

HandMode hand_mode_from_text(std::string_view value) {
    if (value == TRACK_HAND_LEFT) return HandMode::left;
    if (value == TRACK_HAND_RIGHT) return HandMode::right;
    if (value == TRACK_HAND_BOTH) return HandMode::both;
    return HandMode::none;
}

// The terms that the splits of one chord group share: the lowest k of the sorted pitches go to
// the left hand. The terms are added in the documented order (it decides exact ties); each
// term is computed once, the sum of the left-hand terms is shared by all splits, and terms
// that are zero are skipped (adding 0.0 changes nothing: no sum here is ever -0.0).
struct SplitTerms {
    const int* p = nullptr;  // sorted pitches
    std::size_t n = 0;
    double left_center = 0.0;
    double right_center = 0.0;
    const double* left_fold = nullptr;             // n + 1 running sums of the left terms
    const double* right_near = nullptr;            // n
    const double* right_low = nullptr;             // below_50 values
    const std::int64_t* pitch_prefix = nullptr;    // n + 1
    std::size_t below_50 = 0;        // pitches below 50 come first
    std::size_t below_60 = 0;
    std::size_t first_above_60 = 0;
};

// Buffers hold n + 1 values each.
void fill_split_terms(SplitTerms& t, const int* p, std::size_t n, double left_center,
                      double right_center, double* left_fold, double* right_near,
                      double* right_low, std::int64_t* pitch_prefix) {
    t.p = p;
    t.n = n;
    t.left_center = left_center;
    t.right_center = right_center;
    t.left_fold = left_fold;
    t.right_near = right_near;
    t.right_low = right_low;
    t.pitch_prefix = pitch_prefix;
    left_fold[0] = 0.0;
    pitch_prefix[0] = 0;
    std::size_t below_50 = 0, below_60 = 0, first_above_60 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int x = p[i];
        double c = left_fold[i] + std::abs(x - left_center) * 0.42;
        if (x > 69) c += (x - 69) * 2.6;
        left_fold[i + 1] = c;
        right_near[i] = std::abs(x - right_center) * 0.42;
        if (x < 50) right_low[below_50++] = (50 - x) * 2.6;
        below_60 += x < 60;
        first_above_60 += x <= 60;
        pitch_prefix[i + 1] = pitch_prefix[i] + x;
    }
    t.below_50 = below_50;
    t.below_60 = below_60;
    t.first_above_60 = first_above_60;
}

double split_cost(const SplitTerms& t, std::size_t k) {
    const int* p = t.p;
    const std::size_t n = t.n;
    double cost = t.left_fold[k];
    std::size_t i = k;
    for (; i < t.below_50; ++i) {
        cost += t.right_near[i];
        cost += t.right_low[i];
    }
    for (; i < n; ++i) cost += t.right_near[i];
    if (k > 0) {
        const double mean = static_cast<double>(t.pitch_prefix[k]) / static_cast<double>(k);
        cost += std::abs(mean - t.left_center) * 0.32;
        cost += std::max(0, (p[k - 1] - p[0]) - 12) * 2.2;
    }
    if (k < n) {
        const double mean = static_cast<double>(t.pitch_prefix[n] - t.pitch_prefix[k]) /
                            static_cast<double>(n - k);
        cost += std::abs(mean - t.right_center) * 0.32;
        cost += std::max(0, (p[n - 1] - p[k]) - 12) * 2.2;
    }
    if (n >= 3 && k > 0 && k < n) {
        cost -= std::min(std::max(p[k] - p[k - 1], 0), 12) * 0.45;
    } else if (n >= 4 && (k == 0 || k == n)) {
        cost += 5.5;
    }
    // Sorted pitches: only the left notes above 60 and the right notes below 60 count.
    for (i = t.first_above_60; i < k; ++i) cost += (p[i] - 60) * 0.12;
    for (i = k; i < t.below_60; ++i) cost += (60 - p[i]) * 0.12;
    return cost;
}

// The first split of the lowest cost, tried from k = 0 up: a later one must be cheaper.
std::size_t cheapest_split(const SplitTerms& t) {
    std::size_t best = 0;
    double best_cost = split_cost(t, 0);
    for (std::size_t k = 1; k <= t.n; ++k) {
        const double c = split_cost(t, k);
        if (c < best_cost) {
            best_cost = c;
            best = k;
        }
    }
    return best;
}

// Scores the splits of one large group; its buffers are kept between groups.
class SplitScorer {
public:
    void prepare(const std::vector<int>& p, double left_center, double right_center) {
        const std::size_t n = p.size();
        right_near_.resize(n + 1);
        right_low_.resize(n + 1);
        left_fold_.resize(n + 1);
        pitch_prefix_.resize(n + 1);
        fill_split_terms(terms_, p.data(), n, left_center, right_center, left_fold_.data(),
                         right_near_.data(), right_low_.data(), pitch_prefix_.data());
    }

    double cost(std::size_t k) const { return split_cost(terms_, k); }

private:
    SplitTerms terms_;
    std::vector<double> right_near_;
    std::vector<double> right_low_;
    std::vector<double> left_fold_;
    std::vector<std::int64_t> pitch_prefix_;
};

// Groups up to this size are scored split by split; larger ones (never a real chord) are
// scored with prefix sums and only the few splits near the minimum are scored exactly, so the
// choice stays the same at linear cost.
constexpr std::size_t EXACT_SPLIT_LIMIT = 64;
constexpr std::size_t MAX_EXACT_CANDIDATES = 64;

// Calls f(i) for i = From .. To - 1 as constants, without a loop.
template <std::size_t From, std::size_t To, class F>
inline void unrolled(F&& f) {
    if constexpr (From < To) {
        f(std::integral_constant<std::size_t, From>{});
        unrolled<From + 1, To>(f);
    }
}

// The terms that depend on one pitch (0-127) or on the distance of two sorted pitches alone,
// each computed by the same expression as in split_cost.
struct PitchTermTables {
    double left_high[128];   // max(0, p - 69) * 2.6
    double right_low[128];   // max(0, 50 - p) * 2.6
    double left_side[128];   // max(0, p - 60) * 0.12
    double right_side[128];  // max(0, 60 - p) * 0.12
    double span[128];        // max(0, d - 12) * 2.2
    double gap[128];         // min(max(d, 0), 12) * 0.45
};

const PitchTermTables& pitch_term_tables() {
    static const PitchTermTables tables = [] {
        PitchTermTables t;
        for (int x = 0; x < 128; ++x) {
            t.left_high[x] = std::max(0, x - 69) * 2.6;
            t.right_low[x] = std::max(0, 50 - x) * 2.6;
            t.left_side[x] = std::max(0, x - 60) * 0.12;
            t.right_side[x] = std::max(0, 60 - x) * 0.12;
            t.span[x] = std::max(0, x - 12) * 2.2;
            t.gap[x] = std::min(std::max(x, 0), 12) * 0.45;
        }
        return t;
    }();
    return tables;
}

// The splits of a chord of N sorted pitches, each 0-127, with every loop of split_cost
// unrolled. Terms that do not apply are added as +0.0, which leaves a sum as it is (no sum
// here is ever -0.0), so each cost is the same sum, term by term, as split_cost's.
template <std::size_t N>
std::size_t best_chord_split(const int* p, double left_center, double right_center,
                             std::int64_t* pitch_prefix) {
    const PitchTermTables& t = pitch_term_tables();
    double left_fold[N + 1];
    double right_near[N];
    left_fold[0] = 0.0;
    pitch_prefix[0] = 0;
    unrolled<0, N>([&](auto i) {
        const int x = p[i];
        double c = left_fold[i] + std::abs(x - left_center) * 0.42;
        c += t.left_high[x];
        left_fold[i + 1] = c;
        right_near[i] = std::abs(x - right_center) * 0.42;
        pitch_prefix[i + 1] = pitch_prefix[i] + x;
    });
    std::size_t best = 0;
    double best_cost = 0.0;
    unrolled<0, N + 1>([&](auto split) {
        constexpr std::size_t k = decltype(split)::value;
        double cost = left_fold[k];
        unrolled<k, N>([&](auto i) {
            cost += right_near[i];
            cost += t.right_low[p[i]];
        });
        if constexpr (k > 0) {
            const double mean = static_cast<double>(pitch_prefix[k]) / static_cast<double>(k);
            cost += std::abs(mean - left_center) * 0.32;
            cost += t.span[p[k - 1] - p[0]];
        }
        if constexpr (k < N) {
            const double mean = static_cast<double>(pitch_prefix[N] - pitch_prefix[k]) /
                                static_cast<double>(N - k);
            cost += std::abs(mean - right_center) * 0.32;
            cost += t.span[p[N - 1] - p[k]];
        }
        if constexpr (N >= 3 && k > 0 && k < N) {
            cost -= t.gap[p[k] - p[k - 1]];
        } else if constexpr (N >= 4 && (k == 0 || k == N)) {
            cost += 5.5;
        }
        unrolled<0, k>([&](auto i) { cost += t.left_side[p[i]]; });
        unrolled<k, N>([&](auto i) { cost += t.right_side[p[i]]; });
        if (k == 0 || cost < best_cost) {
            best_cost = cost;
            best = k;
        }
    });
    return best;
}

// Chords up to this size are scored by best_chord_split.
constexpr std::size_t UNROLLED_SPLIT_LIMIT = 8;

using ChordSplit = std::size_t (*)(const int*, double, double, std::int64_t*);

template <std::size_t... N>
constexpr std::array<ChordSplit, sizeof...(N)> chord_splits(std::index_sequence<N...>) {
    return {&best_chord_split<N + 1>...};
}

// best_chord_split<n> at n - 1.
constexpr auto CHORD_SPLITS = chord_splits(std::make_index_sequence<UNROLLED_SPLIT_LIMIT>{});

// A group of at most EXACT_SPLIT_LIMIT notes: every split scored in buffers on the stack.
// `pitch_prefix` gets n + 1 sums.
std::size_t best_small_split(const int* p, std::size_t n, double left_center,
                             double right_center, std::int64_t* pitch_prefix, bool midi_keys) {
    if (midi_keys && n >= 1 && n <= UNROLLED_SPLIT_LIMIT) {
        return CHORD_SPLITS[n - 1](p, left_center, right_center, pitch_prefix);
    }
    double left_fold[EXACT_SPLIT_LIMIT + 1];
    double right_near[EXACT_SPLIT_LIMIT];
    double right_low[EXACT_SPLIT_LIMIT];
    SplitTerms terms;
    fill_split_terms(terms, p, n, left_center, right_center, left_fold, right_near, right_low,
                     pitch_prefix);
    return cheapest_split(terms);
}

// A group of more than EXACT_SPLIT_LIMIT notes.
std::size_t best_split(const std::vector<int>& p, double left_center, double right_center,
                       SplitScorer& scorer) {
    const std::size_t n = p.size();
    scorer.prepare(p, left_center, right_center);
    auto pick = [&](const std::vector<std::size_t>& splits) {
        std::size_t best = splits.front();
        double best_cost = scorer.cost(best);
        for (std::size_t i = 1; i < splits.size(); ++i) {
            const double c = scorer.cost(splits[i]);
            if (c < best_cost) {
                best_cost = c;
                best = splits[i];
            }
        }
        return best;
    };
    using Real = long double;
    std::vector<Real> left_prefix(n + 1, 0), right_suffix(n + 1, 0);
    std::vector<std::int64_t> pitch_prefix(n + 1, 0);
    Real magnitude = 1000;  // bounds the mean, range and constant terms
    for (std::size_t i = 0; i < n; ++i) {
        const Real l = std::abs(p[i] - left_center) * Real(0.42) +
                       std::max(0, p[i] - 69) * Real(2.6) + std::max(0, p[i] - 60) * Real(0.12);
        const Real r = std::abs(p[i] - right_center) * Real(0.42) +
                       std::max(0, 50 - p[i]) * Real(2.6) + std::max(0, 60 - p[i]) * Real(0.12);
        left_prefix[i + 1] = left_prefix[i] + l;
        pitch_prefix[i + 1] = pitch_prefix[i] + p[i];
        magnitude += l + r + std::abs(p[i]) * Real(0.64) + 60;
    }
    for (std::size_t i = n; i-- > 0;) {
        right_suffix[i] = right_suffix[i + 1] + std::abs(p[i] - right_center) * Real(0.42) +
                          std::max(0, 50 - p[i]) * Real(2.6) + std::max(0, 60 - p[i]) * Real(0.12);
    }
    std::vector<Real> approx(n + 1);
    Real lowest = 0;
    for (std::size_t k = 0; k <= n; ++k) {
        Real c = left_prefix[k] + right_suffix[k];
        if (k > 0) {
            c += std::abs(Real(pitch_prefix[k]) / Real(k) - left_center) * Real(0.32) +
                 std::max(0, (p[k - 1] - p[0]) - 12) * Real(2.2);
        }
        if (k < n) {
            c += std::abs(Real(pitch_prefix[n] - pitch_prefix[k]) / Real(n - k) - right_center) *
                     Real(0.32) +
                 std::max(0, (p[n - 1] - p[k]) - 12) * Real(2.2);
        }
        if (k > 0 && k < n) {
            c -= std::min(std::max(p[k] - p[k - 1], 0), 12) * Real(0.45);
        } else {
            c += Real(5.5);
        }
        approx[k] = c;
        if (k == 0 || c < lowest) lowest = c;
    }
    // Rounding of the documented sum differs from these values by far less than this.
    const Real tolerance = 4 * Real(n + 8) * Real(DBL_EPSILON) * magnitude;
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k <= n; ++k) {
        if (approx[k] <= lowest + tolerance) candidates.push_back(k);
    }
    if (candidates.size() > MAX_EXACT_CANDIDATES) {
        std::nth_element(candidates.begin(), candidates.begin() + MAX_EXACT_CANDIDATES,
                         candidates.end(),
                         [&](std::size_t a, std::size_t b) { return approx[a] < approx[b]; });
        candidates.resize(MAX_EXACT_CANDIDATES);
        std::sort(candidates.begin(), candidates.end());
    }
    return pick(candidates);
}

}  // namespace

std::string normalize_track_role(std::string_view value) {
    const std::string text = ascii_lower(ascii_trimmed(value));
    if (text == "melody") return std::string(TRACK_ROLE_MELODY);
    if (text == "chord" || text == "chords" || text == "accompaniment") {
        return std::string(TRACK_ROLE_CHORD);
    }
    if (text == "ignore") return std::string(TRACK_ROLE_IGNORE);
    return std::string(TRACK_ROLE_AUTO);
}

std::string normalize_track_role(const nlohmann::json& value) {
    return normalize_track_role(json_text(value));
}

std::string display_track_role(std::string_view value) {
    const std::string role = normalize_track_role(value);
    if (role == TRACK_ROLE_MELODY) return "Melody";
    if (role == TRACK_ROLE_CHORD) return "Chords";
    if (role == TRACK_ROLE_IGNORE) return "Ignore";
    return "Auto";
}

std::string display_track_role(const nlohmann::json& value) {
    return display_track_role(json_text(value));
}

std::string normalize_track_hand(std::string_view value) {
    const std::string text = ascii_lower(ascii_trimmed(value));
    if (text == "left" || text == "lh" || text == "left hand") return std::string(TRACK_HAND_LEFT);
    if (text == "right" || text == "rh" || text == "right hand") {
        return std::string(TRACK_HAND_RIGHT);
    }
    if (text == "both" || text == "both hands") return std::string(TRACK_HAND_BOTH);
    if (text == "none" || text == "off" || text == "disabled") return std::string(TRACK_HAND_NONE);
    return std::string(TRACK_HAND_AUTO);
}

std::string normalize_track_hand(const nlohmann::json& value) {
    return normalize_track_hand(json_text(value));
}

std::string display_track_hand(std::string_view value) {
    const std::string hand = normalize_track_hand(value);
    if (hand == TRACK_HAND_LEFT) return "Left";
    if (hand == TRACK_HAND_RIGHT) return "Right";
    if (hand == TRACK_HAND_BOTH) return "Both";
    if (hand == TRACK_HAND_NONE) return "None";
    return "Auto";
}

std::string display_track_hand(const nlohmann::json& value) {
    return display_track_hand(json_text(value));
}

bool track_enabled_value(const nlohmann::json& value) {
    if (value.is_string()) {
        const std::string text = ascii_lower(ascii_trimmed(value.get_ref<const std::string&>()));
        return !(text == "0" || text == "false" || text == "off" || text == "no");
    }
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_null()) return false;
    return !value.empty();
}

bool track_is_enabled(const TrackEnabledMap& assignments, int track_index) {
    auto it = assignments.find(track_index);
    return it == assignments.end() || it->second;
}

bool track_is_enabled(const nlohmann::json& assignments, int track_index) {
    if (!assignments.is_object()) return true;
    auto it = assignments.find(std::to_string(track_index));
    return it == assignments.end() || track_enabled_value(*it);
}

NoteList apply_track_role_assignments(const NoteList& notes, const TrackRoleMap& roles,
                                      const TrackEnabledMap& enabled) {
    NoteList result = notes;
    filter_tracks(result, roles, enabled);
    sort_notes(result);
    return result;
}

std::string track_name_hand_hint(const TrackInfo& track) {
    std::string name = ascii_lower(ascii_trimmed(track.name));
    std::replace(name.begin(), name.end(), '_', ' ');
    std::replace(name.begin(), name.end(), '-', ' ');
    name = " " + name + " ";
    auto has_any = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(),
                           [&](std::string_view w) { return name.find(w) != std::string::npos; });
    };
    if (has_any({" drum ", " drums ", " percussion ", " kit "}))
        return std::string(TRACK_HAND_NONE);
    if (has_any({" right ", " rh ", " r.h ", " treble ", " upper "})) {
        return std::string(TRACK_HAND_RIGHT);
    }
    if (has_any({" left ", " lh ", " l.h ", " bass ", " lower "})) {
        return std::string(TRACK_HAND_LEFT);
    }
    return {};
}

bool is_percussion_track(const TrackInfo& track) {
    return !track.channels.empty() &&
           std::all_of(track.channels.begin(), track.channels.end(),
                       [](int c) { return c == PERCUSSION_CHANNEL; });
}

SoundFontPreset default_track_preset(const TrackInfo& track, const std::vector<SoundFontPreset>& presets) {
    if (presets.empty()) return SoundFontPreset{0, 0, "Program 0"};
    if (is_percussion_track(track)) {
        const int program = track.program_entries.empty() ? 0 : track.program_entries.front().program;
        if (auto kit = find_percussion_preset(presets, program)) return *kit;
    }
    for (const ProgramEntry& entry : track.program_entries) {
        if (auto preset = find_preset_by_numbers(presets, entry.bank, entry.program)) return *preset;
    }
    if (auto preset = find_preset_by_numbers(presets, DEFAULT_TRACK_BANK, DEFAULT_TRACK_PRESET)) return *preset;
    return presets.front();
}

std::string auto_track_hand_mode(const TrackInfo& track) {
    std::string hint = track_name_hand_hint(track);
    if (!hint.empty()) return hint;
    if (is_percussion_track(track)) return std::string(TRACK_HAND_NONE);
    if (!track.lowest_note || !track.highest_note) return std::string(TRACK_HAND_NONE);
    if (*track.highest_note <= 57) return std::string(TRACK_HAND_LEFT);
    if (*track.lowest_note >= 64) return std::string(TRACK_HAND_RIGHT);
    return std::string(TRACK_HAND_BOTH);
}

namespace {

// The running state of one track's split: the hands' centres and the chord group being
// collected; groups are split as they complete.
class HandSplitter {
public:
    void add(PlayerNote* note) {
        if (size_ > 0 && note->start - group_start_ > HAND_ONSET_WINDOW) finish();
        if (size_ == 0) group_start_ = note->start;
        list_range();
        group_.push_back(note);
        ++size_;
    }

    // A run of the track's notes next to each other in one array, as a sorted song holds
    // them. A group made only of such notes is kept as a range of the array instead of a list
    // of pointers.
    void add_run(PlayerNote* run, std::size_t count) {
        std::size_t j = 0;
        if (size_ > 0) {
            // Only the run's first notes can join a group begun before the run (the note before
            // the run belongs to another track, so the group becomes a list).
            std::size_t end = 0;
            while (end < count && !(run[end].start - group_start_ > HAND_ONSET_WINDOW)) ++end;
            if (end > 0) {
                list_range();
                for (; j < end; ++j) group_.push_back(run + j);
                size_ += end;
            }
            if (j < count) finish();
        }
        while (j < count) {
            group_start_ = run[j].start;
            range_ = run + j;
            std::size_t end = j + 1;
            while (end < count && !(run[end].start - group_start_ > HAND_ONSET_WINDOW)) ++end;
            size_ = end - j;
            j = end;
            if (j < count) finish();
        }
    }

    void finish() {
        const std::size_t n = size_;
        if (n == 0) return;
        std::size_t k = 0;
        std::int64_t left_sum = 0, total = 0;
        if (n <= EXACT_SPLIT_LIMIT) {
            int p[EXACT_SPLIT_LIMIT];
            bool sorted = true, midi_keys = true;
            for (std::size_t g = 0; g < n; ++g) {
                p[g] = range_ ? range_[g].note : group_[g]->note;
                if (g > 0 && p[g] < p[g - 1]) sorted = false;
                if (p[g] < 0 || p[g] > 127) midi_keys = false;
            }
            if (!sorted) {
                // A stable insertion sort by pitch, the pointers moving with their pitches.
                list_range();
                PlayerNote** at = group_.data();
                for (std::size_t a = 1; a < n; ++a) {
                    const int x = p[a];
                    PlayerNote* note = at[a];
                    std::size_t b = a;
                    while (b > 0 && x < p[b - 1]) {
                        p[b] = p[b - 1];
                        at[b] = at[b - 1];
                        --b;
                    }
                    p[b] = x;
                    at[b] = note;
                }
            }
            std::int64_t prefix[EXACT_SPLIT_LIMIT + 1];
            k = best_small_split(p, n, left_center_, right_center_, prefix, midi_keys);
            left_sum = prefix[k];
            total = prefix[n];
            if (range_) {
                for (std::size_t g = 0; g < n; ++g) {
                    range_[g].hand = g < k ? NoteHand::left : NoteHand::right;
                }
            } else {
                for (std::size_t g = 0; g < n; ++g) {
                    group_[g]->hand = g < k ? NoteHand::left : NoteHand::right;
                }
            }
        } else {
            list_range();
            auto by_pitch = [](const PlayerNote* a, const PlayerNote* b) {
                return a->note < b->note;
            };
            std::stable_sort(group_.begin(), group_.end(), by_pitch);
            pitches_.resize(n);
            for (std::size_t g = 0; g < n; ++g) pitches_[g] = group_[g]->note;
            k = best_split(pitches_, left_center_, right_center_, scorer_);
            for (std::size_t g = 0; g < n; ++g) {
                group_[g]->hand = g < k ? NoteHand::left : NoteHand::right;
                if (g < k) left_sum += pitches_[g];
                total += pitches_[g];
            }
        }
        if (k > 0) {
            left_center_ = left_center_ * 0.72 +
                           (static_cast<double>(left_sum) / static_cast<double>(k)) * 0.28;
        }
        if (k < n) {
            right_center_ = right_center_ * 0.72 + (static_cast<double>(total - left_sum) /
                                                    static_cast<double>(n - k)) * 0.28;
        }
        size_ = 0;
        range_ = nullptr;
        group_.clear();
    }

private:
    // From a range to a list of pointers.
    void list_range() {
        if (!range_) return;
        group_.clear();
        for (std::size_t g = 0; g < size_; ++g) group_.push_back(range_ + g);
        range_ = nullptr;
    }

    double left_center_ = 48.0;
    double right_center_ = 67.0;
    double group_start_ = 0.0;  // the start of the group's first note
    std::size_t size_ = 0;
    PlayerNote* range_ = nullptr;  // the group's first note while it is a range
    std::vector<PlayerNote*> group_;  // otherwise
    std::vector<int> pitches_;
    SplitScorer scorer_;
};

HandMode resolve_hand_mode(int index, const TrackSummary& summary, const TrackHandMap& hands) {
    std::string setting(TRACK_HAND_AUTO);
    if (auto it = hands.find(index); it != hands.end()) setting = normalize_track_hand(it->second);
    if (setting == TRACK_HAND_AUTO) {
        const TrackInfo* info = nullptr;
        if (index >= 0 && static_cast<std::size_t>(index) < summary.tracks.size() &&
            summary.tracks[static_cast<std::size_t>(index)].index == index) {
            info = &summary.tracks[static_cast<std::size_t>(index)];
        } else {
            for (const TrackInfo& candidate : summary.tracks) {
                if (candidate.index == index) info = &candidate;
            }
        }
        static const TrackInfo unknown_track;
        setting = auto_track_hand_mode(info ? *info : unknown_track);  // a reference, no copy
    }
    return hand_mode_from_text(setting);
}

struct TrackHandState {
    bool resolved = false;
    HandMode mode = HandMode::none;
    std::unique_ptr<HandSplitter> splitter;  // for "both"
};

}  // namespace

void classify_track_notes_between_hands(std::span<PlayerNote*> notes) {
    auto start_then_key = [](const PlayerNote* a, const PlayerNote* b) {
        return a->start != b->start ? a->start < b->start : a->note < b->note;
    };
    if (!std::is_sorted(notes.begin(), notes.end(), start_then_key)) {
        std::stable_sort(notes.begin(), notes.end(), start_then_key);
    }
    HandSplitter splitter;
    for (PlayerNote* n : notes) splitter.add(n);
    splitter.finish();
}

namespace {

void apply_hand_guidance_in_order(NoteList& notes, const TrackSummary& summary,
                                  const TrackHandMap& hands);

}  // namespace

void apply_hand_guidance(NoteList& notes, const TrackSummary& summary, const TrackHandMap& hands) {
    // In a list sorted by start, track and key, each track's notes come by start and key, so
    // one pass serves every track. Other lists are split track by track.
    if (!std::is_sorted(notes.begin(), notes.end(), note_order_less)) {
        std::map<int, std::vector<PlayerNote*>> by_track;
        for (PlayerNote& n : notes) by_track[n.track_index].push_back(&n);
        for (auto& [index, list] : by_track) {
            const HandMode mode = resolve_hand_mode(index, summary, hands);
            if (mode == HandMode::both) {
                classify_track_notes_between_hands(list);
            } else {
                const NoteHand hand = mode == HandMode::left    ? NoteHand::left
                                      : mode == HandMode::right ? NoteHand::right
                                                                : NoteHand::none;
                for (PlayerNote* n : list) n->hand = hand;
            }
        }
        return;
    }
    apply_hand_guidance_in_order(notes, summary, hands);
}

namespace {

void apply_hand_guidance_in_order(NoteList& notes, const TrackSummary& summary,
                                  const TrackHandMap& hands) {
    std::vector<TrackHandState> direct;  // small non-negative track indices
    std::map<int, TrackHandState> others;
    auto state_of = [&](int track) -> TrackHandState& {
        TrackHandState* state;
        if (track >= 0 && track < 65536) {
            const auto index = static_cast<std::size_t>(track);
            if (direct.size() <= index) direct.resize(index + 1);
            state = &direct[index];
        } else {
            state = &others[track];
        }
        if (!state->resolved) {
            state->resolved = true;
            state->mode = resolve_hand_mode(track, summary, hands);
            if (state->mode == HandMode::both) state->splitter = std::make_unique<HandSplitter>();
        }
        return *state;
    };
    // Tracks come in runs: the state is looked up once per run.
    PlayerNote* const first = notes.data();
    const std::size_t count = notes.size();
    for (std::size_t i = 0; i < count;) {
        const int track = first[i].track_index;
        std::size_t end = i + 1;
        while (end < count && first[end].track_index == track) ++end;
        TrackHandState& state = state_of(track);
        if (state.mode == HandMode::both) {
            state.splitter->add_run(first + i, end - i);
        } else {
            const NoteHand hand = state.mode == HandMode::left    ? NoteHand::left
                                  : state.mode == HandMode::right ? NoteHand::right
                                                                  : NoteHand::none;
            for (std::size_t j = i; j < end; ++j) first[j].hand = hand;
        }
        i = end;
    }
    for (TrackHandState& s : direct) {
        if (s.splitter) s.splitter->finish();
    }
    for (auto& [index, s] : others) {
        if (s.splitter) s.splitter->finish();
    }
}

}  // namespace

void apply_track_settings_in_reader_order(NoteList& notes, const TrackSummary& summary, const TrackRoleMap& roles,
                                          const TrackEnabledMap& enabled, const TrackHandMap& hands) {
    filter_tracks(notes, roles, enabled);  // keeps the reader's order
    apply_hand_guidance_in_order(notes, summary, hands);
}

}  // namespace arvolin
