// Staff placement rules, clef pictures and the simple live notehead, checked on real pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/pitch.h"
#include "render/staff.h"

namespace arvolin {
namespace {

// Zoom stays within 0.5 to 2.5 and falls back to 1.0 when there is no usable number. Text must be
// a number as a whole apart from outer spaces, so "1.5x" is rejected rather than read as 1.5.
TEST(StaffZoom, ClampsAndParses) {
    EXPECT_DOUBLE_EQ(clamp_staff_score_zoom(std::string_view("abc")), 1.0);
    EXPECT_DOUBLE_EQ(clamp_staff_score_zoom(std::string_view("")), 1.0);
    EXPECT_DOUBLE_EQ(clamp_staff_score_zoom(std::string_view("1.5")), 1.5);
    EXPECT_DOUBLE_EQ(clamp_staff_score_zoom(std::string_view(" 2 ")), 2.0);
    EXPECT_DOUBLE_EQ(clamp_staff_score_zoom(std::string_view("1.5x")), 1.0);
    // A number too large for a double is treated as very large, not as unreadable, and so ends at
    // the upper limit. Infinities are clamped in the same way, while NaN gives the default.
    EXPECT_DOUBLE_EQ(clamp_staff_score_zoom(std::string_view("1e999")), 2.5);
    EXPECT_DOUBLE_EQ(clamp_staff_score_zoom(std::optional<double>()), 1.0);
    EXPECT_DOUBLE_EQ(clamp_staff_score_zoom(0.1), 0.5);
    EXPECT_DOUBLE_EQ(clamp_staff_score_zoom(3.0), 2.5);
    EXPECT_DOUBLE_EQ(clamp_staff_score_zoom(std::numeric_limits<double>::quiet_NaN()), 1.0);
    EXPECT_DOUBLE_EQ(clamp_staff_score_zoom(std::numeric_limits<double>::infinity()), 2.5);
    EXPECT_DOUBLE_EQ(clamp_staff_score_zoom(-std::numeric_limits<double>::infinity()), 0.5);
}

TEST(StaffZoom, TimeWindowFollowsClampedZoom) {
    struct Case {
        double zoom, seconds;
    } cases[] = {{0.5, 4.0}, {1.0, 2.0}, {2.0, 1.0}, {2.5, 0.8}, {0.1, 4.0}, {9.0, 0.8}};
    for (const Case& c : cases) {
        const StaffTimeWindow w = staff_score_time_window(c.zoom);
        EXPECT_DOUBLE_EQ(w.past, c.seconds) << c.zoom;
        EXPECT_DOUBLE_EQ(w.future, c.seconds) << c.zoom;
    }
}

// The number counts letters, seven to an octave, and ignores sharps: C4 is 4 * 7 = 28, and C sharp
// 4 shares it. Pitches outside 0 to 127 are clamped first, so -5 gives the value of 0 and 200 that
// of 127.
TEST(StaffPlacement, DiatonicNumbers) {
    struct Case {
        int note, diatonic;
    } cases[] = {{60, 28}, {61, 28}, {64, 30}, {43, 18}, {0, -7}, {127, 67},
                 {-5, -7}, {200, 67}, {59, 27}, {71, 34}, {66, 31}, {70, 33}};
    for (const Case& c : cases) EXPECT_EQ(_staff_diatonic_number(c.note), c.diatonic) << c.note;
    // Every diatonic number maps back to the white key of that letter.
    for (int n = 0; n < 128; ++n) {
        // Black keys are skipped because they share their number with the white key below and
        // cannot be recovered from it.
        if (is_white_key(n)) { EXPECT_EQ(review_midi_from_staff_diatonic(_staff_diatonic_number(n)), n); }
    }
}

// The hand shifts the pitch at which the treble clef begins: 53 for the right hand, 73 for the
// left and 60 when the hand is unknown. The rows test both sides of each border.
TEST(StaffPlacement, ClefChoiceByHand) {
    struct Case {
        int pitch;
        NoteHand hand;
        StaffClef clef;
    } cases[] = {
        {52, NoteHand::right, StaffClef::bass},   {53, NoteHand::right, StaffClef::treble},
        {72, NoteHand::left, StaffClef::bass},    {73, NoteHand::left, StaffClef::treble},
        {59, NoteHand::none, StaffClef::bass},    {60, NoteHand::none, StaffClef::treble},
        {20, NoteHand::right, StaffClef::bass},   {100, NoteHand::left, StaffClef::treble},
    };
    for (const Case& c : cases) {
        PlayerNote note;
        note.note = c.pitch;
        note.hand = c.hand;
        EXPECT_EQ(_staff_clef_for_note(note), c.clef) << c.pitch << " " << int(c.hand);
    }
    EXPECT_EQ(staff_clef_name(StaffClef::treble), "treble");
    EXPECT_EQ(staff_clef_name(StaffClef::bass), "bass");
}

// One step is half a spacing, here 4 pixels. C4 lies two steps below the treble's bottom line, so
// its line is at 200 + 2 * 4 = 208. A3 lies four steps below and needs the line at 208 as well as
// its own at 216, listed from the staff outwards. Notes in a space do not add a line of their own.
TEST(StaffPlacement, LedgerLines) {
    const double bottom = 200.0, spacing = 8.0;
    struct Case {
        int pitch;
        StaffClef clef;
        std::vector<int> ys;
    } cases[] = {
        {60, StaffClef::treble, {208}},       // C4: one spacing below the bottom line
        {62, StaffClef::treble, {}},          // D4: first space below
        {81, StaffClef::treble, {160}},       // A5: one spacing above the top line
        {79, StaffClef::treble, {}},          // G5: first space above
        {77, StaffClef::treble, {}},          // F5: top line
        {57, StaffClef::treble, {208, 216}},  // A3
        {60, StaffClef::bass, {160}},         // C4 on the bass staff
        {40, StaffClef::bass, {208}},         // E2
    };
    for (const Case& c : cases) {
        EXPECT_EQ(staff_ledger_line_ys(staff_step_for_pitch(c.pitch, c.clef), bottom, spacing), c.ys)
            << c.pitch;
    }
}

// A pixel is "ink" when it is mostly opaque.
bool ink(const Picture& p, int x, int y) { return p.pixel(x, y).a > 128; }

TEST(StaffClefPictures, DecodeToTheirSizesWithAStrokeOnTheAnchorRow) {
    struct Case {
        ClefPictureCache* cache;
        int w, h;
        double anchor;
    } cases[] = {{&treble_clef_cache(), 84, 225, TREBLE_CLEF_G_LINE_ANCHOR},
                 {&bass_clef_cache(), 87, 94, BASS_CLEF_F_LINE_ANCHOR}};
    for (const Case& c : cases) {
        std::optional<Picture> base = c.cache->base();
        ASSERT_TRUE(base);
        EXPECT_EQ(base->width(), c.w);
        EXPECT_EQ(base->height(), c.h);
        // The anchor is a fraction of the picture's height, so this row is where the clef must
        // cross its staff line at whatever size it is drawn.
        const int row = nearest_int(c.h * c.anchor);
        int white = 0, transparent = 0;
        for (int x = 0; x < c.w; ++x) {
            const Rgba px = base->pixel(x, row);
            if (px.a > 240 && px.r > 245 && px.g > 245 && px.b > 245) ++white;
            if (px.a == 0) ++transparent;
        }
        EXPECT_GT(white, 3) << c.w;
        EXPECT_GT(transparent, c.w / 4) << c.w;  // transparent background around the stroke
        EXPECT_EQ(base->pixel(0, 0).a, 0);
    }
}

// The height is rounded first and the width derived from it, which keeps the proportions. The base
// picture is white, so multiplying by the tint gives the tint itself wherever the sprite is solid.
TEST(StaffClefPictures, TintMultipliesAndSizeFollowsHeight) {
    ClefPictureCache cache(TREBLE_CLEF_PNG, TREBLE_CLEF_PNG_SIZE, 84, 225, 8, 24);
    const Rgb tint{21, 217, 255};
    std::optional<Picture> sprite = cache.sprite_for_render(52.4, tint);
    ASSERT_TRUE(sprite);
    EXPECT_EQ(sprite->height(), 52);
    EXPECT_EQ(sprite->width(), 19);  // nearest(52 * 84 / 225)
    int opaque = 0;
    for (int y = 0; y < sprite->height(); ++y) {
        for (int x = 0; x < sprite->width(); ++x) {
            const Rgba px = sprite->pixel(x, y);
            // Only nearly opaque pixels are compared, leaving the blended edges out of the colour
            // check.
            if (px.a < 250) continue;
            ++opaque;
            EXPECT_NEAR(px.r, tint.r, 2);
            EXPECT_NEAR(px.g, tint.g, 2);
            EXPECT_NEAR(px.b, tint.b, 2);
        }
    }
    EXPECT_GT(opaque, 20);
    // Minimum sizes and colour clamping of the key.
    std::optional<Picture> tiny = cache.sprite_for_render(3.0, Rgb{300, -4, 12});
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->height(), 24);
    EXPECT_EQ(tiny->width(), 9);
    EXPECT_TRUE(cache.has_rendering(9, 24, Rgb{255, 0, 12}));
}

// The cache holds 96 renderings and drops them in the order they were added. Asking for the first
// colour again does not make it newer, so it is still the one that leaves when entry 97 arrives.
TEST(StaffClefPictures, RenderCacheDropsOldestAfter96) {
    ClefPictureCache cache(BASS_CLEF_PNG, BASS_CLEF_PNG_SIZE, 87, 94, 10, 16);
    for (int i = 0; i < 96; ++i) ASSERT_TRUE(cache.sprite_for_render(20, Rgb{i, 0, 0}));
    EXPECT_EQ(cache.rendering_count(), 96u);
    // A hit does not count as a new entry.
    ASSERT_TRUE(cache.sprite_for_render(20, Rgb{0, 0, 0}));
    EXPECT_EQ(cache.rendering_count(), 96u);
    ASSERT_TRUE(cache.sprite_for_render(20, Rgb{200, 0, 0}));
    EXPECT_EQ(cache.rendering_count(), 96u);
    // The lookup needs the final width, 20 * 87 / 94 = 18.5 rounded to 19, because size and colour
    // together identify a rendering.
    const int w = nearest_int(20.0 * 87 / 94);
    EXPECT_FALSE(cache.has_rendering(w, 20, Rgb{0, 0, 0}));
    EXPECT_TRUE(cache.has_rendering(w, 20, Rgb{1, 0, 0}));
    EXPECT_TRUE(cache.has_rendering(w, 20, Rgb{200, 0, 0}));
}

// Decoding waits until the base picture is first requested, and the attempt is recorded even when
// it fails. A failed decode yields no sprite and leaves no entry in the cache. Null data of length
// 0 is handled as a failure too.
TEST(StaffClefPictures, UndecodableDataFailsOnceAndForAll) {
    static const unsigned char junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5};
    ClefPictureCache cache(junk, sizeof junk, 84, 225, 8, 24);
    EXPECT_FALSE(cache.decode_attempted());
    EXPECT_FALSE(cache.base());
    EXPECT_TRUE(cache.decode_attempted());
    EXPECT_FALSE(cache.sprite_for_render(52, TEXT_COLOR));
    EXPECT_EQ(cache.rendering_count(), 0u);
    ClefPictureCache empty(nullptr, 0, 87, 94, 10, 16);
    EXPECT_FALSE(empty.base());
}

// The outlines are placed from x and the centre row. With x 20 and centre 60 the treble stroke
// covers rows 35 to 85 in column 28. The bass dots lie 7 pixels above and below the centre, with a
// clear gap between them.
TEST(StaffClefPictures, DrawnOutlinesStandInWithoutAPicture) {
    Picture p(120, 120);
    draw_treble_clef_outline(p, 20, 60, TEXT_COLOR, 1.0);
    // The vertical stroke at x + 8 from cy - 25 to cy + 25.
    for (int y : {36, 60, 84}) EXPECT_TRUE(ink(p, 28, y)) << y;
    EXPECT_FALSE(ink(p, 28, 20));
    Picture q(120, 120);
    draw_bass_clef_outline(q, 20, 60, TEXT_COLOR, 1.0);
    EXPECT_TRUE(ink(q, 22, 55));  // the head
    EXPECT_TRUE(ink(q, 47, 53));  // the dots
    EXPECT_TRUE(ink(q, 47, 67));
    EXPECT_FALSE(ink(q, 47, 60));
}

TEST(StaffClefPictures, EmbeddedClefsSitOnTheirLines) {
    // Treble: G line (second from the bottom) = centre + spacing; bass: F line = centre - spacing.
    Picture p(200, 200);
    // The spacing of 7 puts the G line at 100 + 7 = 107; the bass clef further down uses a spacing
    // of 9, so its F line is at 100 - 9 = 91.
    _draw_treble_clef(p, 10, 100, TEXT_COLOR, 1.0, 7.0);
    const int g_line = 107;
    int on_row = 0;
    for (int x = 10; x < 40; ++x) on_row += ink(p, x, g_line) ? 1 : 0;
    EXPECT_GT(on_row, 1);
    // 52 pixels tall, 64 % above the G line.
    int top = 200, bottom = -1;
    // Even faint pixels count here, so the measured extent includes soft edges. With 64 % of the
    // 52 pixels above row 107 the sprite starts at 107 - 33.28, rounded to 74, and must end no
    // lower than 126.
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 60; ++x) {
            if (p.pixel(x, y).a > 0) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    EXPECT_GE(top, nearest_int(g_line - 52 * 0.64));
    EXPECT_LE(bottom, nearest_int(g_line - 52 * 0.64) + 52);
    EXPECT_GT(bottom - top, 40);

    Picture q(200, 200);
    _draw_bass_clef(q, 10, 100, TEXT_COLOR, 1.0, 9.0);
    on_row = 0;
    for (int x = 10; x < 40; ++x) on_row += ink(q, x, 91) ? 1 : 0;
    EXPECT_GT(on_row, 1);
}

TEST(StaffSharp, FourStrokesAroundTheCentre) {
    Picture p(60, 60);
    _draw_staff_sharp(p, 30, 30, TEXT_COLOR, 1.0);
    EXPECT_TRUE(ink(p, 30, 24));  // left upright near its top
    EXPECT_TRUE(ink(p, 35, 25));  // right upright
    // Column 33 lies between the two uprights, so ink found there can only come from the bars.
    EXPECT_TRUE(ink(p, 33, 27));  // upper thick bar
    EXPECT_TRUE(ink(p, 33, 32));  // lower thick bar
    EXPECT_FALSE(ink(p, 45, 30));
}

// A new picture is fully transparent, so an alpha of 0 proves that nothing was drawn at a pixel.
// Tests take a fresh fixture for a second note to keep the first one's pixels out. With these
// measures a treble note sits at 150 - 5 * step, so C4, at step -2, is on row 160.
struct NoteFixture {
    Picture picture{300, 260};
    TrackColorMap colors{{0, Rgb{0, 0, 0}}, {1, Rgb{200, 40, 40}}};
    double bottom = 150.0, spacing = 10.0;
    PlayerNote note(int pitch, int track = 0) const {
        PlayerNote n;
        n.note = pitch;
        n.track_index = track;
        return n;
    }
};

TEST(StaffNote, LedgerLinePixelsAndFill) {
    NoteFixture f;
    const StaffNoteResult r =
        _draw_staff_note(f.picture, f.note(60, 1), StaffClef::treble, f.bottom, f.spacing, 100.0,
                         f.colors);
    EXPECT_EQ(r.note_y, 160);
    // A colour taken from the track map is brightened before it is used, so the head does not have
    // the raw track colour.
    EXPECT_EQ(r.color, brighten_track_color(Rgb{200, 40, 40}, 0.18));
    // Ledger line from x - 10 to x + 10 at y 160, outside the head.
    EXPECT_EQ(f.picture.pixel(90, 160).rgb(), STAFF_LEDGER_COLOR);
    EXPECT_EQ(f.picture.pixel(110, 160).rgb(), STAFF_LEDGER_COLOR);
    EXPECT_EQ(f.picture.pixel(111, 160).a, 0);
    EXPECT_EQ(f.picture.pixel(100, 160).rgb(), r.color);  // head fill on top
    EXPECT_EQ(f.picture.pixel(100, 155).rgb(), STAFF_NOTE_OUTLINE_COLOR);
    // D4 has no ledger line.
    NoteFixture g;
    _draw_staff_note(g.picture, g.note(62), StaffClef::treble, g.bottom, g.spacing, 100.0, g.colors);
    EXPECT_EQ(g.picture.pixel(90, 160).a, 0);
    EXPECT_EQ(g.picture.pixel(90, 155).a, 0);
}

// The middle line itself belongs to the up-stem side: B4 at row 130 gets its stem 6 pixels to the
// right, while C5 at 125, one step higher, gets it 6 pixels to the left. The opposite side is
// checked as empty in both cases.
TEST(StaffNote, StemDirectionFollowsTheMiddleLine) {
    // B4 on the middle line: stem up on the right.
    NoteFixture f;
    StaffNoteResult r =
        _draw_staff_note(f.picture, f.note(71), StaffClef::treble, f.bottom, f.spacing, 100.0, f.colors);
    EXPECT_EQ(r.note_y, 130);
    EXPECT_EQ(f.picture.pixel(106, 115).rgb(), r.color);
    EXPECT_EQ(f.picture.pixel(106, 106).rgb(), r.color);
    EXPECT_EQ(f.picture.pixel(94, 140).a, 0);
    // C5 above it: stem down on the left.
    NoteFixture g;
    r = _draw_staff_note(g.picture, g.note(72), StaffClef::treble, g.bottom, g.spacing, 100.0, g.colors);
    EXPECT_EQ(r.note_y, 125);
    EXPECT_EQ(g.picture.pixel(94, 140).rgb(), r.color);
    EXPECT_EQ(g.picture.pixel(106, 112).a, 0);
}

TEST(StaffNote, SharpOverrideAndOutline) {
    NoteFixture f;
    const StaffNoteResult r =
        _draw_staff_note(f.picture, f.note(61), StaffClef::treble, f.bottom, f.spacing, 100.0,
                         f.colors, Rgb{250, 20, 30}, Rgb{1, 2, 3}, 1.0);
    EXPECT_EQ(r.note_y, 160);  // C sharp sits on the C position
    // An override colour is used exactly as given, without the brightening applied to track
    // colours.
    EXPECT_EQ(r.color, (Rgb{250, 20, 30}));
    EXPECT_EQ(f.picture.pixel(100, 155).rgb(), (Rgb{1, 2, 3}));
    int sharp = 0;
    // This box lies left of the head, where the sharp is drawn. Only the note's own colour is
    // counted, so the ledger line's pixels do not add to the sum.
    for (int y = 150; y < 170; ++y) {
        for (int x = 78; x < 92; ++x) sharp += f.picture.pixel(x, y).rgb() == r.color ? 1 : 0;
    }
    EXPECT_GT(sharp, 10);
}

// A track without a colour of its own takes one from the default palette, and the index wraps
// round, so track 13 gets entry 1. Colours found in the map are clamped to 0 to 255 per channel.
TEST(StaffNote, TrackColorFallsBackToThePalette) {
    TrackColorMap empty;
    EXPECT_EQ(staff_track_base_color(empty, 13), DEFAULT_TRACK_COLORS[1]);
    TrackColorMap odd{{2, Rgb{300, -1, 5}}};
    EXPECT_EQ(staff_track_base_color(odd, 2), (Rgb{255, 0, 5}));
}

}  // namespace
}  // namespace arvolin
