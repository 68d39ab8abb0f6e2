// Reads MusicXML (plain or compressed MXL, score-partwise) into an ArvolinScore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sheet/score.h"

namespace arvolin {

// Larger MusicXML files and MXL score entries are refused before they are read.
inline constexpr std::uint64_t MAX_MUSICXML_SIZE = std::uint64_t{64} << 20;
// "META-INF/container.xml" is tiny in practice.
inline constexpr std::uint64_t MAX_MXL_CONTAINER_SIZE = std::uint64_t{1} << 20;

inline constexpr std::string_view MXL_NO_SCORE_ERROR = "Compressed MusicXML contains no score XML file.";
inline constexpr std::string_view MUSICXML_NOT_PARTWISE_ERROR =
    "This importer currently supports MusicXML score-partwise documents.";
inline constexpr std::string_view UNSUPPORTED_PITCH_STEP_ERROR = "Unsupported pitch step: ";

// Reading fails with a MusicXmlError carrying the text the user sees.
class MusicXmlError : public ScoreError {
public:
    using ScoreError::ScoreError;
};

// The ".mxl" path is chosen by the file's extension (case ignored), as when reading a file.
ArvolinScore parse_musicxml_score(const std::filesystem::path& filename,
                                  int ticks_per_beat = DEFAULT_SCORE_TICKS_PER_BEAT);
// The same from bytes held in memory; `source` becomes the document's "source".
ArvolinScore parse_musicxml_bytes(std::string_view xml, const std::string& source,
                                  int ticks_per_beat = DEFAULT_SCORE_TICKS_PER_BEAT);
ArvolinScore parse_mxl_bytes(std::string_view archive, const std::string& source,
                             int ticks_per_beat = DEFAULT_SCORE_TICKS_PER_BEAT);

// The score XML of a file: the file itself, or the chosen entry of an MXL archive.
std::string load_musicxml_text(const std::filesystem::path& filename);
// The chosen score entry of an MXL archive held in memory.
std::string mxl_score_text(std::string_view archive);

// MIDI key of a spelled pitch, clamped to 0-127; throws MusicXmlError for an unknown step.
int pitch_to_midi(std::string_view step, double alter, double octave);
// Key name for fifths clamped to -7..7: the minor table for mode "minor", else the major one.
std::string fifths_to_key_name(std::int64_t fifths, std::string_view mode = "major");

}  // namespace arvolin
