// Time index over a song's notes: which notes can be drawn, and which sound, at a song time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/song.h"

namespace arvolin {

inline constexpr double RENDER_BUCKET_SECONDS = 0.5;
inline constexpr double ACTIVE_BUCKET_SECONDS = 0.25;
// How long a finished note stays drawable.
inline constexpr double RENDER_TAIL_SECONDS = 0.2;

// A note found by a query: its id (position in the runtime's note list) and the shared record.
struct RuntimeEntry {
    std::size_t id = 0;
    const PlayerNote* note = nullptr;  // never null in query results; lives as long as the notes
};

// Read-only after construction, so any number of threads may query one object at once.
// Query cost depends on how many notes lie near the asked time, not on the song's length.
class TrackRuntime {
public:
    // Index over no notes: every query answers an empty list.
    TrackRuntime();
    // Shares the records (a null pointer counts as an empty list). The list is expected in
    // ascending start order; only entries_between relies on that. The records' times must not
    // change afterwards. Throws std::length_error beyond 500 million notes.
    explicit TrackRuntime(SharedNotes notes);
    TrackRuntime(const TrackRuntime&) = default;
    TrackRuntime& operator=(const TrackRuntime&) = default;
    // A moved-from runtime is an empty one.
    TrackRuntime(TrackRuntime&& other) noexcept;
    TrackRuntime& operator=(TrackRuntime&& other) noexcept;

    // The indexed notes; never null. A note id is the position in this list.
    const SharedNotes& notes() const { return notes_; }
    std::size_t size() const { return notes_->size(); }

    // Notes that may be drawn at the song time: start <= t + FALL_TIME and end >= t - tail,
    // ascending id.
    std::vector<RuntimeEntry> visible_entries_at(double current_time) const;
    // Notes sounding at the song time (start <= t < end), ascending id; empty for t < 0.
    std::vector<RuntimeEntry> active_entries_at(double current_time) const;
    // The notes sounding at max(start_time, 0) (ascending id), then every other note starting
    // inside [start_time, end_time] that has not ended before start_time (ascending id).
    // Reversed bounds are swapped.
    std::vector<RuntimeEntry> entries_between(double start_time, double end_time) const;

private:
    // One family of buckets (drawing or sounding intervals).
    struct BucketIndex {
        // Notes whose bucket range spans few tiles: tile-major id lists over a dense tile range.
        double first_tile = 0.0;
        std::vector<std::uint32_t> tile_offsets;  // tile_count + 1 offsets into tile_ids
        std::vector<std::uint32_t> tile_ids;
        // Long notes and far outliers, sorted by first bucket, with a max-last-bucket tree.
        std::vector<double> apart_first;
        std::vector<double> apart_last;
        std::vector<std::uint32_t> apart_ids;
        std::vector<double> apart_tree;  // max of apart_last per node of an implicit tree
    };
    // Queries read the times from the notes themselves: a copy of them would be memory as large
    // as the buckets, touched once more by every load.
    SharedNotes notes_;
    BucketIndex render_;
    BucketIndex active_;
};

}  // namespace arvolin
