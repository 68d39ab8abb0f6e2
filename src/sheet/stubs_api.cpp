// Placeholder bodies until the score core lands; every call reports that it is not ready.
#include "sheet/musicxml.h"
#include "sheet/score.h"
#include "sheet/score_midi.h"
#include "sheet/score_tempo.h"

namespace arvolin {
namespace {
// Being [[noreturn]] lets the non-void functions below consist of this call alone, with no return
// value to invent.
[[noreturn]] void not_ready() { throw ScoreError("Score core not built yet."); }
}  // namespace
// The fallback comes back whatever the value holds, so safe_int(7.0, 3) gives 3; the other
// safe_int and safe_float overloads do likewise.
std::int64_t safe_int(const ScoreJson&, std::int64_t f) { return f; }
std::int64_t safe_int(std::string_view, std::int64_t f) { return f; }
std::int64_t safe_int(double, std::int64_t f) { return f; }
double safe_float(const ScoreJson&, double f) { return f; }
double safe_float(std::string_view, double f) { return f; }
// False leaves the double behind the pointer unwritten, so a caller may read it only after a true
// result.
bool safe_number(const ScoreJson&, double*) { return false; }
bool safe_number(std::string_view, double*) { return false; }
// A fixed, non-zero resolution whatever the score says, so dividing by it cannot fail.
int score_ticks_per_beat(const ArvolinScore&) { return 480; }
PitchSpelling review_pitch_metadata_from_midi(std::int64_t) { not_ready(); }
ArvolinScore score_from_json(const ScoreJson&) { not_ready(); }
ScoreJson score_to_json(const ArvolinScore&) { not_ready(); }
std::string score_json_text(const ArvolinScore&) { not_ready(); }
// Answers false instead of throwing, so code that merely probes a JSON value goes on down its "not
// a score" branch.
bool is_arvolin_score_json(const ScoreJson&) { return false; }
ArvolinScore load_arvolin_score(const std::filesystem::path&) { not_ready(); }
void save_arvolin_score(const ArvolinScore&, const std::filesystem::path&) { not_ready(); }
// Hands back a plain copy with no value altered.
ArvolinScore json_safe_score(const ArvolinScore& s) { return s; }
ArvolinScore review_prepare_score(const ArvolinScore&) { not_ready(); }
ArvolinScore review_prepare_score(const ScoreJson&) { not_ready(); }
// Null for any tick, so the result has to be tested before it is dereferenced.
const ScoreMeasure* review_measure_for_tick(const ArvolinScore&, std::int64_t) { return nullptr; }
void review_refresh_note_measure_metadata(const ArvolinScore&, ScoreNote&) {}
// The path is never opened: a missing file and a valid one end in the same ScoreError.
ArvolinScore parse_musicxml_score(const std::filesystem::path&, int) { not_ready(); }
ArvolinScore parse_musicxml_bytes(std::string_view, const std::string&, int) { not_ready(); }
ArvolinScore parse_mxl_bytes(std::string_view, const std::string&, int) { not_ready(); }
std::string load_musicxml_text(const std::filesystem::path&) { not_ready(); }
std::string mxl_score_text(std::string_view) { not_ready(); }
int pitch_to_midi(std::string_view, double, double) { not_ready(); }
std::string fifths_to_key_name(std::int64_t, std::string_view) { not_ready(); }
std::string score_track_name(const ScorePart&) { not_ready(); }
std::vector<std::uint8_t> encode_arvolin_score_midi(const ArvolinScore&) { not_ready(); }
// Throws before touching the disk, so no file is created or replaced at the target.
std::filesystem::path write_arvolin_score_midi(const ArvolinScore&, const std::filesystem::path&) { not_ready(); }
std::vector<ScoreTempoSegment> score_tempo_segments(const ArvolinScore&) { not_ready(); }
double score_tick_to_seconds(const ArvolinScore&, double, std::span<const ScoreTempoSegment>) { not_ready(); }
double score_seconds_to_tick(const ArvolinScore&, double, std::span<const ScoreTempoSegment>) { not_ready(); }
}  // namespace arvolin
