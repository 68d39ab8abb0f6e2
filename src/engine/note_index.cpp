#include "engine/note_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/constants.h"

namespace arvolin {

namespace {

// Keeps an interval that ends exactly on a bucket boundary out of the bucket that begins there.
constexpr double BOUNDARY_NUDGE = 0.000000001;
// Id lists are kept per tile of several buckets: fewer entries per note, and each query still
// reads one short list and checks every candidate against its exact bucket range.
constexpr double BUCKETS_PER_TILE = 4.0;
// A note spanning more tiles than this is kept apart, so one unclosed note in a tiny file cannot
// fill memory with bucket entries.
constexpr double MAX_TILE_SPAN = 8.0;
// Tiles beyond this magnitude are not whole numbers we can count in a double; kept apart too.
constexpr double MAX_DENSE_TILE = 1125899906842624.0;  // 2^50
// Largest note count whose tile entries (at most MAX_TILE_SPAN each) still fit 32-bit offsets.
constexpr std::size_t MAX_NOTES = 500'000'000;

constexpr double INF = std::numeric_limits<double>::infinity();

struct BucketRange {
    double first;
    double last;
};

// std::floor without a library call: values of 2^52 and more are whole already (or not finite).
double floor_of(double x) {
    if (!(std::fabs(x) < 4503599627370496.0)) return x;
    const double whole = static_cast<double>(static_cast<std::int64_t>(x));
    return whole > x ? whole - 1.0 : whole;
}

template <class Timed>
bool indexable(const Timed& note) { return !std::isnan(note.start) && !std::isnan(note.end); }

// Buckets from that of a through that of max(a, b - nudge), inclusive.
BucketRange bucket_range(double a, double b, double bucket_seconds) {
    return {floor_of(a / bucket_seconds), floor_of(std::max(a, b - BOUNDARY_NUDGE) / bucket_seconds)};
}

// Drawing interval [start - FALL_TIME, end + tail]; a reversed note counts as zero length.
template <class Timed>
BucketRange render_range(const Timed& note) {
    const double end = std::max(note.end, note.start);
    return bucket_range(note.start - FALL_TIME, end + RENDER_TAIL_SECONDS, RENDER_BUCKET_SECONDS);
}

// Sounding interval [start, end].
template <class Timed>
BucketRange active_range(const Timed& note) {
    const double end = std::max(note.end, note.start);
    return bucket_range(note.start, end, ACTIVE_BUCKET_SECONDS);
}

bool contains(BucketRange range, double bucket) { return range.first <= bucket && bucket <= range.last; }

double tile_of(double bucket) { return floor_of(bucket / BUCKETS_PER_TILE); }

bool dense_candidate(double first_tile, double last_tile) {
    return std::isfinite(first_tile) && std::isfinite(last_tile) && first_tile >= -MAX_DENSE_TILE &&
           last_tile <= MAX_DENSE_TILE && last_tile - first_tile < MAX_TILE_SPAN;
}

}  // namespace

namespace note_index_detail {

template <class RangeOf>
void build_bucket_index(const auto& notes, RangeOf range_of, auto& index) {
    const std::size_t count = notes.size();
    double low = INF;
    double high = -INF;
    std::size_t dense_count = 0;
    for (const auto& note : notes) {
        if (!indexable(note)) continue;
        const BucketRange range = range_of(note);
        const double first = tile_of(range.first);
        const double last = tile_of(range.last);
        if (!dense_candidate(first, last)) continue;
        low = std::min(low, first);
        high = std::max(high, last);
        ++dense_count;
    }

    // The dense tile range stays proportional to the note count: with far-flung notes, keep the
    // busiest stretch dense and the rest apart.
    const double cap = 2.0 * static_cast<double>(dense_count) + 4096.0;
    if (dense_count > 0 && high - low + 1.0 > cap) {
        std::vector<double> firsts;
        firsts.reserve(dense_count);
        for (const auto& note : notes) {
            if (!indexable(note)) continue;
            const BucketRange range = range_of(note);
            const double first = tile_of(range.first);
            if (dense_candidate(first, tile_of(range.last))) firsts.push_back(first);
        }
        if (!std::is_sorted(firsts.begin(), firsts.end())) std::sort(firsts.begin(), firsts.end());
        const double width = cap - MAX_TILE_SPAN;
        std::size_t best_begin = 0;
        std::size_t best_count = 0;
        for (std::size_t begin = 0, end = 0; begin < firsts.size(); ++begin) {
            end = std::max(end, begin);
            while (end < firsts.size() && firsts[end] - firsts[begin] < width) ++end;
            if (end - begin > best_count) {
                best_count = end - begin;
                best_begin = begin;
            }
        }
        low = firsts[best_begin];
        high = low + cap - 1.0;
    }

    index.first_tile = dense_count > 0 ? low : 0.0;
    const std::size_t tiles = dense_count > 0 ? static_cast<std::size_t>(high - low + 1.0) : 0;
    index.tile_offsets.assign(tiles + 1, 0);

    struct Apart {
        double first;
        double last;
        std::uint32_t id;
    };
    std::vector<Apart> apart;
    auto dense_tiles = [&](const BucketRange& range, double& first, double& last) {
        first = tile_of(range.first);
        last = tile_of(range.last);
        return tiles > 0 && dense_candidate(first, last) && first >= low && last <= high;
    };
    for (std::size_t id = 0; id < count; ++id) {
        if (!indexable(notes[id])) continue;
        const BucketRange range = range_of(notes[id]);
        double first = 0.0;
        double last = 0.0;
        if (dense_tiles(range, first, last)) {
            const auto from = static_cast<std::size_t>(first - low);
            const auto to = static_cast<std::size_t>(last - low);
            for (std::size_t tile = from; tile <= to; ++tile) ++index.tile_offsets[tile + 1];
        } else {
            apart.push_back({range.first, range.last, static_cast<std::uint32_t>(id)});
        }
    }
    for (std::size_t tile = 0; tile < tiles; ++tile) index.tile_offsets[tile + 1] += index.tile_offsets[tile];
    index.tile_ids.resize(index.tile_offsets[tiles]);
    std::vector<std::uint32_t> fill(index.tile_offsets.begin(), index.tile_offsets.end() - 1);
    for (std::size_t id = 0; id < count; ++id) {
        if (!indexable(notes[id])) continue;
        double first = 0.0;
        double last = 0.0;
        if (!dense_tiles(range_of(notes[id]), first, last)) continue;
        const auto from = static_cast<std::size_t>(first - low);
        const auto to = static_cast<std::size_t>(last - low);
        for (std::size_t tile = from; tile <= to; ++tile) index.tile_ids[fill[tile]++] = static_cast<std::uint32_t>(id);
    }

    auto by_first = [](const Apart& a, const Apart& b) { return a.first < b.first; };
    if (!std::is_sorted(apart.begin(), apart.end(), by_first)) std::stable_sort(apart.begin(), apart.end(), by_first);
    index.apart_first.reserve(apart.size());
    index.apart_last.reserve(apart.size());
    index.apart_ids.reserve(apart.size());
    for (const Apart& a : apart) {
        index.apart_first.push_back(a.first);
        index.apart_last.push_back(a.last);
        index.apart_ids.push_back(a.id);
    }
    if (!apart.empty()) {
        std::size_t leaves = 1;
        while (leaves < apart.size()) leaves *= 2;
        index.apart_tree.assign(2 * leaves, -INF);
        for (std::size_t i = 0; i < apart.size(); ++i) index.apart_tree[leaves + i] = apart[i].last;
        for (std::size_t node = leaves - 1; node >= 1; --node)
            index.apart_tree[node] = std::max(index.apart_tree[2 * node], index.apart_tree[2 * node + 1]);
    }
}

// Appends, in ascending id, every note of bucket `bucket` that `keep` accepts. `keep` checks the
// note's exact bucket range as well as the query's own conditions.
template <class Keep>
void collect(const auto& index, const NoteList& notes, double bucket, Keep keep,
             std::vector<RuntimeEntry>& out) {
    const double tile = tile_of(bucket);
    const std::size_t tiles = index.tile_offsets.empty() ? 0 : index.tile_offsets.size() - 1;
    if (tiles > 0 && tile >= index.first_tile && tile - index.first_tile < static_cast<double>(tiles)) {
        const auto slot = static_cast<std::size_t>(tile - index.first_tile);
        for (std::uint32_t k = index.tile_offsets[slot]; k < index.tile_offsets[slot + 1]; ++k) {
            const std::uint32_t id = index.tile_ids[k];
            if (keep(notes[id])) out.push_back({id, &notes[id]});
        }
    }
    if (index.apart_ids.empty()) return;

    // Stabbing query: among the notes whose first bucket is not after `bucket` (a prefix), descend
    // only into subtrees whose latest last bucket reaches it.
    const std::size_t prefix = static_cast<std::size_t>(
        std::upper_bound(index.apart_first.begin(), index.apart_first.end(), bucket) - index.apart_first.begin());
    if (prefix == 0) return;
    const std::size_t leaves = index.apart_tree.size() / 2;
    const std::size_t dense_end = out.size();
    struct Span {
        std::size_t node, begin, end;
    };
    Span stack[80];
    std::size_t depth = 0;
    stack[depth++] = {1, 0, leaves};
    while (depth > 0) {
        const Span span = stack[--depth];
        if (span.begin >= prefix || index.apart_tree[span.node] < bucket) continue;
        if (span.node >= leaves) {
            const std::uint32_t id = index.apart_ids[span.begin];
            if (keep(notes[id])) out.push_back({id, &notes[id]});
            continue;
        }
        const std::size_t middle = span.begin + (span.end - span.begin) / 2;
        stack[depth++] = {2 * span.node + 1, middle, span.end};
        stack[depth++] = {2 * span.node, span.begin, middle};
    }
    if (out.size() == dense_end) return;
    auto by_id = [](const RuntimeEntry& a, const RuntimeEntry& b) { return a.id < b.id; };
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(dense_end), out.end(), by_id);
    std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(dense_end), out.end(), by_id);
}

}  // namespace note_index_detail

namespace {

const SharedNotes& no_notes() {
    static const SharedNotes empty = std::make_shared<const NoteList>();
    return empty;
}

}  // namespace

TrackRuntime::TrackRuntime() : notes_(no_notes()) {}

TrackRuntime::TrackRuntime(TrackRuntime&& other) noexcept
    : notes_(std::exchange(other.notes_, no_notes())),
      render_(std::exchange(other.render_, {})),
      active_(std::exchange(other.active_, {})) {}

TrackRuntime& TrackRuntime::operator=(TrackRuntime&& other) noexcept {
    if (this != &other) {
        notes_ = std::exchange(other.notes_, no_notes());
        render_ = std::exchange(other.render_, {});
        active_ = std::exchange(other.active_, {});
    }
    return *this;
}

TrackRuntime::TrackRuntime(SharedNotes notes) : notes_(notes ? std::move(notes) : no_notes()) {
    if (notes_->size() > MAX_NOTES) throw std::length_error("Too many notes to index: " + std::to_string(notes_->size()));
    // Lambdas rather than function pointers, so the range arithmetic inlines into the loops.
    note_index_detail::build_bucket_index(*notes_, [](const PlayerNote& n) { return render_range(n); }, render_);
    note_index_detail::build_bucket_index(*notes_, [](const PlayerNote& n) { return active_range(n); }, active_);
}

std::vector<RuntimeEntry> TrackRuntime::visible_entries_at(double current_time) const {
    std::vector<RuntimeEntry> out;
    if (std::isnan(current_time)) return out;
    const double bucket = floor_of(current_time / RENDER_BUCKET_SECONDS);
    const double latest_start = current_time + FALL_TIME;
    const double earliest_end = current_time - RENDER_TAIL_SECONDS;
    note_index_detail::collect(
        render_, *notes_, bucket,
        [&](const PlayerNote& note) {
            return note.start <= latest_start && note.end >= earliest_end && contains(render_range(note), bucket);
        },
        out);
    return out;
}

std::vector<RuntimeEntry> TrackRuntime::active_entries_at(double current_time) const {
    std::vector<RuntimeEntry> out;
    if (!(current_time >= 0.0)) return out;  // negative or NaN
    const double bucket = floor_of(current_time / ACTIVE_BUCKET_SECONDS);
    note_index_detail::collect(
        active_, *notes_, bucket,
        [&](const PlayerNote& note) {
            return note.start <= current_time && current_time < note.end && contains(active_range(note), bucket);
        },
        out);
    return out;
}

std::vector<RuntimeEntry> TrackRuntime::entries_between(double start_time, double end_time) const {
    if (std::isnan(start_time) || std::isnan(end_time)) return {};
    if (end_time < start_time) std::swap(start_time, end_time);
    std::vector<RuntimeEntry> out = active_entries_at(std::max(start_time, 0.0));
    const std::size_t sounding = out.size();

    // Bisection on the start times, as for a list in ascending start order.
    const NoteList& notes = *notes_;
    std::size_t lo = 0;
    std::size_t hi = notes.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (notes[mid].start < start_time) lo = mid + 1;
        else hi = mid;
    }
    const std::size_t first = lo;
    hi = notes.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (end_time < notes[mid].start) hi = mid;
        else lo = mid + 1;
    }
    const std::size_t last = lo;

    std::size_t taken = 0;  // walks the sounding ids, which are ascending like the window's ids
    for (std::size_t id = first; id < last; ++id) {
        while (taken < sounding && out[taken].id < id) ++taken;
        if (taken < sounding && out[taken].id == id) continue;
        const PlayerNote& note = notes[id];
        if (std::isnan(note.start) || !(note.end >= start_time)) continue;
        out.push_back({id, &notes[id]});
    }
    return out;
}

}  // namespace arvolin
