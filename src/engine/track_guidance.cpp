#include "engine/track_guidance.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/midi_reader.h"

namespace arvolin {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed_lower(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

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

// Scores the splits of one chord group: the lowest k of the sorted pitches go to the left
// hand. The terms are added in the documented order (it decides exact ties); each term is
// computed once, the sum of the left-hand terms is shared by all splits, and terms that are
// zero are skipped (adding 0.0 changes nothing).
class SplitScorer {
public:
    // Buffers are kept between groups, so scoring allocates nothing once they have grown.
    void prepare(const std::vector<int>& p, double left_center, double right_center) {
        p_ = &p;
        left_center_ = left_center;
        right_center_ = right_center;
        const std::size_t n = p.size();
        first_above_60_ =
            static_cast<std::size_t>(std::upper_bound(p.begin(), p.end(), 60) - p.begin());
        right_near_.resize(n);
        left_fold_.resize(n + 1);
        pitch_prefix_.resize(n + 1);
        left_fold_[0] = 0.0;
        pitch_prefix_[0] = 0;
        for (std::size_t i = 0; i < n; ++i) {
            double c = left_fold_[i] + std::abs(p[i] - left_center) * 0.42;
            if (p[i] > 69) c += (p[i] - 69) * 2.6;
            left_fold_[i + 1] = c;
            right_near_[i] = std::abs(p[i] - right_center) * 0.42;
            pitch_prefix_[i + 1] = pitch_prefix_[i] + p[i];
        }
    }

    double cost(std::size_t k) const {
        const std::vector<int>& p_ = *this->p_;
        const std::size_t n = p_.size();
        double cost = left_fold_[k];
        for (std::size_t i = k; i < n; ++i) {
            cost += right_near_[i];
            if (p_[i] < 50) cost += (50 - p_[i]) * 2.6;
        }
        if (k > 0) {
            const double mean = static_cast<double>(pitch_prefix_[k]) / static_cast<double>(k);
            cost += std::abs(mean - left_center_) * 0.32;
            cost += std::max(0, (p_[k - 1] - p_[0]) - 12) * 2.2;
        }
        if (k < n) {
            const double mean = static_cast<double>(pitch_prefix_[n] - pitch_prefix_[k]) /
                                static_cast<double>(n - k);
            cost += std::abs(mean - right_center_) * 0.32;
            cost += std::max(0, (p_[n - 1] - p_[k]) - 12) * 2.2;
        }
        if (n >= 3 && k > 0 && k < n) {
            cost -= std::min(std::max(p_[k] - p_[k - 1], 0), 12) * 0.45;
        } else if (n >= 4 && (k == 0 || k == n)) {
            cost += 5.5;
        }
        // Sorted pitches: only the left notes above 60 and the right notes below 60 count.
        for (std::size_t i = first_above_60_; i < k; ++i) cost += (p_[i] - 60) * 0.12;
        for (std::size_t i = k; i < n && p_[i] < 60; ++i) cost += (60 - p_[i]) * 0.12;
        return cost;
    }

private:
    const std::vector<int>* p_ = nullptr;
    std::size_t first_above_60_ = 0;
    double left_center_ = 0.0;
    double right_center_ = 0.0;
    std::vector<double> right_near_;
    std::vector<double> left_fold_;
    std::vector<std::int64_t> pitch_prefix_;
};

// Groups up to this size are scored split by split; larger ones (never a real chord) are
// scored with prefix sums and only the few splits near the minimum are scored exactly, so the
// choice stays the same at linear cost.
constexpr std::size_t EXACT_SPLIT_LIMIT = 64;
constexpr std::size_t MAX_EXACT_CANDIDATES = 64;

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
    if (n <= EXACT_SPLIT_LIMIT) {
        std::size_t best = 0;
        double best_cost = scorer.cost(0);
        for (std::size_t k = 1; k <= n; ++k) {
            const double c = scorer.cost(k);
            if (c < best_cost) {
                best_cost = c;
                best = k;
            }
        }
        return best;
    }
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
    const std::string text = trimmed_lower(value);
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
    const std::string text = trimmed_lower(value);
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
        const std::string text = trimmed_lower(value.get_ref<const std::string&>());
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
    std::string name = trimmed_lower(track.name);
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
        if (!group_.empty() && note->start - group_.front()->start > HAND_ONSET_WINDOW) finish();
        group_.push_back(note);
    }

    void finish() {
        if (group_.empty()) return;
        auto by_pitch = [](const PlayerNote* a, const PlayerNote* b) { return a->note < b->note; };
        if (group_.size() <= 32) {  // chords: a stable insertion sort without allocation
            for (std::size_t a = 1; a < group_.size(); ++a) {
                PlayerNote* x = group_[a];
                std::size_t b = a;
                while (b > 0 && by_pitch(x, group_[b - 1])) {
                    group_[b] = group_[b - 1];
                    --b;
                }
                group_[b] = x;
            }
        } else {
            std::stable_sort(group_.begin(), group_.end(), by_pitch);
        }
        const std::size_t n = group_.size();
        pitches_.resize(n);
        for (std::size_t g = 0; g < n; ++g) pitches_[g] = group_[g]->note;

        const std::size_t k = best_split(pitches_, left_center_, right_center_, scorer_);
        for (std::size_t g = 0; g < n; ++g) {
            group_[g]->hand = g < k ? NoteHand::left : NoteHand::right;
        }
        if (k > 0) {
            std::int64_t sum = 0;
            for (std::size_t g = 0; g < k; ++g) sum += pitches_[g];
            left_center_ =
                left_center_ * 0.72 + (static_cast<double>(sum) / static_cast<double>(k)) * 0.28;
        }
        if (k < n) {
            std::int64_t sum = 0;
            for (std::size_t g = k; g < n; ++g) sum += pitches_[g];
            right_center_ = right_center_ * 0.72 +
                            (static_cast<double>(sum) / static_cast<double>(n - k)) * 0.28;
        }
        group_.clear();
    }

private:
    double left_center_ = 48.0;
    double right_center_ = 67.0;
    std::vector<PlayerNote*> group_;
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
    for (PlayerNote& n : notes) {
        TrackHandState* state;
        if (n.track_index >= 0 && n.track_index < 65536) {
            const auto index = static_cast<std::size_t>(n.track_index);
            if (direct.size() <= index) direct.resize(index + 1);
            state = &direct[index];
        } else {
            state = &others[n.track_index];
        }
        if (!state->resolved) {
            state->resolved = true;
            state->mode = resolve_hand_mode(n.track_index, summary, hands);
            if (state->mode == HandMode::both) state->splitter = std::make_unique<HandSplitter>();
        }
        switch (state->mode) {
            case HandMode::left:
                n.hand = NoteHand::left;
                break;
            case HandMode::right:
                n.hand = NoteHand::right;
                break;
            case HandMode::none:
                n.hand = NoteHand::none;
                break;
            case HandMode::both:
                state->splitter->add(&n);
                break;
        }
    }
    for (TrackHandState& state : direct) {
        if (state.splitter) state.splitter->finish();
    }
    for (auto& [index, state] : others) {
        if (state.splitter) state.splitter->finish();
    }
}

}  // namespace

namespace {

ParsedMidi parse_structure(MidiTrackStructure structure, const TrackRoleMap& roles,
                           const TrackEnabledMap& enabled, const TrackHandMap& hands) {
    ParsedMidi result;
    result.notes = std::move(structure.notes);
    result.summary = std::move(structure.summary);
    result.length = result.summary.duration;
    filter_tracks(result.notes, roles, enabled);  // keeps the reader's order
    apply_hand_guidance_in_order(result.notes, result.summary, hands);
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

}  // namespace arvolin
