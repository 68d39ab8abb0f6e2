// The recognized score on a grand staff, placed by ticks around a view position: the drawing and
// the geometry that the score tab's mouse editing and navigation share with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/canvas.h"
#include "render/staff_engraving.h"
#include "render/text.h"
#include "sheet/score.h"

namespace arvolin {

inline constexpr Rgb REVIEW_STAFF_LINE_COLOR{166, 171, 185};
inline constexpr Rgb REVIEW_LEDGER_COLOR{178, 182, 194};

// A drawn notehead (grown by 6 pixels, cut to the notation area) and the note it stands for.
struct ReviewHitRegion {
    Rect rect;
    ScoreNote note;
};
// The last region that holds the point (drawn on top), or null.
const ReviewHitRegion* find_review_hit(const std::vector<ReviewHitRegion>& regions, int x, int y);
// The note a press at the point selects: the top one there; but where its head is shared by
// notes of one pitch (a unison of voices or parts) and one of them is selected, the next of them
// below that one, after the last the top one again, so that each is reached by clicking again.
const ReviewHitRegion* review_hit_to_select(const std::vector<ReviewHitRegion>& regions, int x, int y,
                                            std::optional<std::int64_t> selected_note_id);

// The engraving's view of a score note.
StaffReviewNote staff_review_note(const ScoreNote& note);
NoteGlyphStyle review_note_style(const ScoreNote& note, double ticks_per_beat);
std::string review_primary_beam_type(const ScoreNote& note);

struct ReviewHorizontalGeometry {
    int staff_left = 0;
    int staff_right = 0;
    int note_left = 0;
    int note_right = 0;
};
ReviewHorizontalGeometry review_score_horizontal_geometry(const Rect& panel);

// Largest of every note's end, every measure's end and four quarter notes.
std::int64_t review_score_extent(const ArvolinScore& score);

struct ReviewTickWindow {
    double tpb = 480.0;
    double extent = 0.0;
    double centre = 0.0;
    double beats_visible = 12.0;
    double start = 0.0;
    double end = 0.0;
};
ReviewTickWindow review_tick_window(const ArvolinScore& score, double view_tick, double zoom);
double review_x_for_tick(const ReviewTickWindow& window, const ReviewHorizontalGeometry& geometry, double tick);

// The staff of the grand staff a clef's notes are drawn on: 2 (bass) for "F", 1 (treble) for "G"
// and "C", none for another sign.
std::optional<std::int64_t> review_staff_of_clef(std::string_view sign);
// Which staff of the grand staff a score's notes are drawn on: 1 (treble) or 2 (bass), by the clef
// in force at the note (its own "clef", else its track's): F on the bass staff, G and C on the
// treble staff; without a clef staff 1 is the treble staff and every other the bass staff. Holds
// views into the score's tracks.
class ReviewStaffPlaces {
public:
    explicit ReviewStaffPlaces(const ArvolinScore& score);
    std::int64_t of(const ScoreNote& note) const;

private:
    struct Entry {
        std::string_view part_id;
        std::int64_t staff;
        std::int64_t drawn;
    };
    std::vector<Entry> clef_staves_;  // by part and staff
};
std::int64_t review_drawn_staff(const ArvolinScore& score, const ScoreNote& note);

// The note whose part, staff, voice and clef a note inserted by a click on a drawn staff (1
// treble, 2 bass) at a tick takes: the selected note when it is drawn on that staff, else the
// note of the selected note's part drawn there nearest the tick, else the nearest note of any
// part drawn there; null when the staff shows no note. Points into `score.notes`.
const ScoreNote* review_insert_template(const ArvolinScore& score, std::int64_t drawn_staff, std::int64_t tick,
                                        std::optional<std::int64_t> selected_note_id);

// The lowest and highest staff steps (from the bottom line) of the heads a score draws on each
// staff; none where it draws none there.
struct ReviewStaffReach {
    std::optional<int> treble_low, treble_high, bass_low, bass_high;
    bool operator==(const ReviewStaffReach&) const = default;
};
ReviewStaffReach review_staff_reach(const ArvolinScore& score);

struct ReviewVerticalGeometry {
    int top_margin = 0;
    int bottom_margin = 0;
    int spacing = 10;
    int treble_top = 0;
    int bass_top = 0;
    int treble_bottom() const { return treble_top + 4 * spacing; }
    int bass_bottom() const { return bass_top + 4 * spacing; }
};
// The staves where the panel's proportions put them.
ReviewVerticalGeometry review_vertical_geometry(const Rect& panel);
// The staves as the view draws them, in one place through the whole score: moved, where the panel
// is too short, so that every head of the score stands whole inside the panel with its hit margin
// (the top one first, then the bass staff closes up on the treble staff); where everything fits,
// as above.
ReviewVerticalGeometry review_vertical_geometry(const Rect& panel, const ReviewStaffReach& reach);
ReviewVerticalGeometry review_vertical_geometry(const Rect& panel, const ArvolinScore& score);

// Pitch of a note moved to height y on the staff it is drawn on (`drawn_staff`, 1 treble, else
// bass), its alteration kept.
int review_pitch_from_drag_y(const ScoreNote& note, std::int64_t drawn_staff, double y, const ReviewVerticalGeometry& v);
// The same as a spelling: the letter and octave of the line or space at y, the note's alter.
PitchSpelling review_spelling_from_drag_y(const ScoreNote& note, std::int64_t drawn_staff, double y,
                                          const ReviewVerticalGeometry& v);
// Where a click at height y puts a new note's head on a staff (1 treble, else bass): that line's
// or space's letter and octave, with the alteration the key signature gives the letter.
PitchSpelling review_spelling_at_click(std::int64_t staff, double y, const ReviewVerticalGeometry& v,
                                       std::int64_t fifths);
// 0 for "C" to 6 for "B"; 0 for anything else.
int review_step_index(const std::string& step);
// Staff step of a note as the view places it: its spelled letter and octave counted from the
// bottom line of the staff it is drawn on (E4 on the treble staff, G2 on the bass staff).
int review_note_staff_step(const ScoreNote& note, std::int64_t drawn_staff);

// Sign the view draws before a note: the one of its spelled alter ("#", "b", "x", "bb"), a
// printed natural on an unaltered note, else none.
std::string review_drawn_accidental(const ScoreNote& note);
// 1 (treble band), 2 (bass band) or none.
std::optional<int> review_staff_from_click_y(double y, const ReviewVerticalGeometry& v);
// The tick under x in the current window, within the window.
std::int64_t review_tick_from_x(const ArvolinScore& score, double view_tick, double zoom, double x,
                                const Rect& panel);

struct ReviewScoreFonts {
    const Font& tiny;
    const Font& header;
    const Font& detail;
};

// Draws the panel and answers the hit regions in drawing order. `reach` is the score's own
// (review_staff_reach), measured here when it is not given.
std::vector<ReviewHitRegion> draw_review_recognized_score(Picture& surface, const Rect& panel,
                                                          const ArvolinScore& score, double view_tick,
                                                          double score_zoom,
                                                          std::optional<std::int64_t> selected_note_id,
                                                          const ReviewScoreFonts& fonts,
                                                          bool preview_playing = false,
                                                          bool show_durations = false,
                                                          const ReviewStaffReach* reach = nullptr);

// Shortest general form with up to six significant digits (12, 4.8, 6.85714).
std::string review_general_number(double value);

}  // namespace arvolin
