// Writes an ArvolinScore as a type-1 Standard MIDI File: a meta track, then one note track per
// part and staff on the player's channel plan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sheet/score.h"

namespace arvolin {

inline constexpr int MAX_SCORE_NOTE_TRACKS = 15;

// "Piano - Treble", "Piano - Bass", "Piano - Staff 3"; the part id, else "Score", when the part
// has no name.
std::string score_track_name(const ScorePart& descriptor);

// The file's bytes. Throws ScoreError for a value the file cannot hold (tempo below about
// 3.58 BPM, a time-signature denominator that is not a power of two or a numerator over 255,
// more than 15 note tracks, a tick beyond the file's reach).
std::vector<std::uint8_t> encode_arvolin_score_midi(const ArvolinScore& score);
// Encodes first, then writes through a temporary sibling (the folder is made when missing), so a
// refused score or a failed write leaves an existing file untouched. Returns `midi_filename`.
std::filesystem::path write_arvolin_score_midi(const ArvolinScore& score,
                                               const std::filesystem::path& midi_filename);

}  // namespace arvolin
