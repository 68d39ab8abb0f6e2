#include "sheet/score.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/fast_json.h"
#include "sheet/score_fields.h"

namespace arvolin {

using namespace score_detail;

namespace {

// No byte at or above DEL, looked at eight at a time: a byte of 0x7F becomes 0x80 when one is
// added, one of 0x80 or above has that bit already (a carry out of 0xFF only follows such a byte).
[[gnu::always_inline]] inline bool plain_ascii(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        if ((word | (word + 0x0101010101010101ULL)) & 0x8080808080808080ULL) return false;
    }
    for (; n > 0; --n, ++p) {
        if (static_cast<unsigned char>(*p) >= 0x7F) return false;
    }
    return true;
}

// An unknown value that JSON holds as it is: plain keys, plain values (an unknown value is copied
// as it was read; one the code put there may need the form a save gives it).
bool plain_extra(const ScoreJson& extra) {
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        const bool clean = plain_ascii(it.key()) && (it->is_primitive() || it->empty()) &&
                           !(it->is_number_float() && !std::isfinite(it->get<double>())) &&
                           !(it->is_string() && !plain_ascii(it->get_ref<const std::string&>()));
        if (!clean) return false;
    }
    return true;
}

// What writing a record as JSON and reading it back does to the values it holds: whole numbers
// held within +-2^53, texts made valid UTF-8 as the writer makes them (paths come back as they
// are), non-finite reals as the
// reader takes a null, and the clamps and defaults of reading. With `fix`, done in place; without,
// only asked: `changes` tells whether it would change anything.
template <bool fix>
class AsWritten {
public:
    template <typename T>
    using Ref = std::conditional_t<fix, T&, const T&>;

    bool changes = false;

    void score(Ref<ArvolinScore> s) {
        but_notes(s);
        for (auto& n : s.notes) note(n);
    }
    // Everything but the notes, which the preparation takes one by one.
    void but_notes(Ref<ArvolinScore> s) { record<ArvolinScore>(s); }
    void note(Ref<ScoreNote> n) { record<ScoreNote>(n); }

private:
    template <typename Record>
    void record(Ref<Record> r) {
        each_field(table_for<Record>(), [&](const auto& f, auto) { field(f, r); });
        extra(r.extra);
    }
    template <typename Record, typename Member, typename Kind>
    void field(const Field<Record, Member, Kind>& f, Ref<Record> r) {
        Ref<Member> m = r.*f.member;
        if constexpr (std::is_same_v<Kind, kinds::Held>) {
            within(m, f.kind.low, f.kind.high);
        } else if constexpr (std::is_same_v<Kind, kinds::Voice>) {
            text(m);
            if (m.empty()) set(m, std::string("1"));
        } else if constexpr (std::is_same_v<Kind, kinds::Real>) {
            if (!std::isfinite(m)) set(m, f.kind.fallback);
        } else if constexpr (std::is_same_v<Kind, kinds::OptionalReal>) {
            if (m && !std::isfinite(*m)) set(m, std::nullopt);
        } else if constexpr (std::is_same_v<Kind, kinds::Alter>) {
            if (r.alter_whole) {
                const double written = static_cast<double>(safe_int(m));
                if (std::bit_cast<std::uint64_t>(written) != std::bit_cast<std::uint64_t>(m)) set(m, written);
            } else if (!std::isfinite(m)) {
                set(m, 0.0);
            }
        } else if constexpr (std::is_same_v<Kind, kinds::Records>) {
            for (auto& item : m) record<typename Member::value_type>(item);
        } else if constexpr (std::is_same_v<Kind, kinds::Path> || std::is_same_v<Kind, kinds::OptionalPath> ||
                             std::is_same_v<Kind, kinds::Flag> || std::is_same_v<Kind, kinds::Notes>) {
            // Paths come back as they are; the notes are taken one by one (see note()).
        } else if constexpr (std::is_same_v<Member, std::string> || std::is_same_v<Member, std::optional<std::string>>) {
            text(m);
        } else {
            whole(m);
        }
    }
    template <typename Target, typename V>
    void set(Target& value, V&& written) {
        if constexpr (fix) {
            value = std::forward<V>(written);
        } else {
            changes = true;
        }
    }
    void whole(Ref<std::int64_t> v) {
        if (v < -SAFE_INT_LIMIT || v > SAFE_INT_LIMIT) set(v, std::clamp(v, -SAFE_INT_LIMIT, SAFE_INT_LIMIT));
    }
    void whole(Ref<std::optional<std::int64_t>> v) {
        if (v) whole(*v);
    }
    void within(Ref<int> v, int low, int high) {
        if (v < low || v > high) set(v, std::clamp(v, low, high));
    }
    // Texts that are not well-formed UTF-8 go through the JSON library's own writing and
    // reading, so a byte it would replace is replaced here the same way. Well-formed ones come
    // back as they went.
    [[gnu::always_inline]] void text(Ref<std::string> t) {
        if (!plain_ascii(t)) other_text(t);
    }
    [[gnu::noinline]] void other_text(Ref<std::string> t) {
        if (utf8_valid(t)) return;
        if constexpr (fix) {
            const std::string escaped = ScoreJson(t).dump(-1, ' ', true, ScoreJson::error_handler_t::replace);
            t = ScoreJson::parse(escaped).template get<std::string>();
        } else {
            changes = true;
        }
    }
    void text(Ref<std::optional<std::string>> t) {
        if (t) text(*t);
    }
    void extra(Ref<ScoreJson> e) {
        if (e.is_null() || plain_extra(e)) return;  // null: nothing was added
        set(e, ScoreJson::parse(e.dump(-1, ' ', true, ScoreJson::error_handler_t::replace)));
    }
};

}  // namespace

ArvolinScore json_safe_score(const ArvolinScore& score) {
    ArvolinScore copy = score;
    AsWritten<true>().score(copy);
    return copy;
}

bool is_json_safe(const ArvolinScore& score) {
    AsWritten<false> look;
    look.score(score);
    return !look.changes;
}

const ArvolinScore& json_safe_form(const ArvolinScore& score, std::optional<ArvolinScore>& held) {
    return is_json_safe(score) ? score : held.emplace(json_safe_score(score));
}

namespace {

std::int64_t round_half_even(double value) { return safe_int(value); }

}  // namespace

// ---- preparation ---------------------------------------------------------------------------

ArvolinScore review_prepare_score(const ScoreJson& document) {
    if (document.is_null()) return review_prepare_score(ArvolinScore{});
    return review_prepare_score(score_from_json(document));
}

ArvolinScore review_prepare_score(const ArvolinScore& score) { return review_prepare_score(ArvolinScore(score)); }

void review_prepare_note(ScoreNote& n) {
    n.start_tick = std::max<std::int64_t>(0, n.start_tick);
    n.end_tick = std::max(n.start_tick + 1, n.end_tick);
    n.note = std::clamp(n.note, 0, 127);
    n.velocity = std::clamp(n.velocity, 1, 127);
    n.staff = std::max<std::int64_t>(1, n.staff);
    if (n.voice.empty()) n.voice = "1";
    review_prepare_note_spelling(n);
}

void review_prepare_note_spelling(ScoreNote& n) { review_spell_note(n); }

namespace {

// The note ids handed out so far: those up to a bound (where the ids of a score lie) as flags,
// any beyond it in a set.
class TakenIds {
public:
    explicit TakenIds(std::size_t notes) : low_(notes * 2 + 64, false) {}
    bool contains(std::int64_t id) const {
        if (id > 0 && static_cast<std::uint64_t>(id) < low_.size()) return low_[static_cast<std::size_t>(id)];
        return high_.contains(id);
    }
    void insert(std::int64_t id) {
        if (id > 0 && static_cast<std::uint64_t>(id) < low_.size()) {
            low_[static_cast<std::size_t>(id)] = true;
        } else {
            high_.insert(id);
        }
    }

private:
    std::vector<bool> low_;
    std::unordered_set<std::int64_t> high_;
};

}  // namespace

ArvolinScore review_prepare_score(ArvolinScore&& score) {
    ArvolinScore out = std::move(score);
    AsWritten<true> written;
    written.but_notes(out);
    const int tpb = score_ticks_per_beat(out);

    // One pass over the notes: each is made as written, then given its id and prepared.
    TakenIds taken(out.notes.size());
    std::int64_t next_id = 1;
    std::int64_t last_end = -1;
    for (ScoreNote& n : out.notes) {
        written.note(n);
        std::int64_t id = n.note_id;
        if (id <= 0 || taken.contains(id)) {
            while (taken.contains(next_id)) ++next_id;
            id = next_id;
        }
        taken.insert(id);
        next_id = std::max(next_id, id + 1);
        n.note_id = id;
        review_prepare_note(n);
        last_end = std::max(last_end, n.end_tick);
    }

    if (out.measures.empty()) {
        const std::int64_t last = out.notes.empty() ? std::int64_t{4} * tpb : last_end;
        std::int64_t numerator = 4;
        std::int64_t denominator = 4;
        if (!out.time_signatures.empty()) {
            numerator = std::max<std::int64_t>(1, out.time_signatures.front().numerator);
            denominator = std::max<std::int64_t>(1, out.time_signatures.front().denominator);
        }
        const std::int64_t bar = std::max<std::int64_t>(
            1, round_half_even(static_cast<double>(tpb) * static_cast<double>(numerator) * 4.0 /
                               static_cast<double>(denominator)));
        const std::int64_t count = last / bar + 1;
        if (count > static_cast<std::int64_t>(MAX_SCORE_MEASURES)) {
            throw ScoreError("The score is too long: it would need more than " +
                             std::to_string(MAX_SCORE_MEASURES) + " measures.");
        }
        out.measures.reserve(static_cast<std::size_t>(count));
        std::int64_t index = 1;
        for (std::int64_t start = 0; start <= last; start += bar, ++index) {
            ScoreMeasure m;
            m.index = index;
            m.number = std::to_string(index);
            m.start_tick = start;
            m.end_tick = std::min(last + 1, start + bar);
            m.numerator = numerator;
            m.denominator = denominator;
            out.measures.push_back(std::move(m));
        }
    }
    return out;
}

const ScoreMeasure* review_measure_for_tick(const ArvolinScore& score, std::int64_t tick) {
    if (score.measures.empty()) return nullptr;
    tick = std::max<std::int64_t>(0, tick);
    auto it = std::upper_bound(score.measures.begin(), score.measures.end(), tick,
                               [](std::int64_t t, const ScoreMeasure& m) { return t < m.start_tick; });
    if (it == score.measures.begin()) return &score.measures.front();
    return &*(it - 1);
}

void review_refresh_note_measure_metadata(const ArvolinScore& score, ScoreNote& note) {
    const ScoreMeasure* m = review_measure_for_tick(score, note.start_tick);
    if (!m) return;
    const int tpb = score_ticks_per_beat(score);
    note.measure = m->number;
    note.measure_index = m->index;
    note.measure_start_tick = m->start_tick;
    note.beat = 1.0 + static_cast<double>(note.start_tick - m->start_tick) / static_cast<double>(tpb);
}

}  // namespace arvolin
