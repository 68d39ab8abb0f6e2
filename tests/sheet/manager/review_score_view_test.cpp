// The recognized score view drawn into an offscreen picture: geometry, hit regions and probed
// pixels of a fixed score in the 521-pixel panel of the score tab at 1600 x 980 (and in the
// panels of the smallest window), written spellings placed on their own letter with their own
// sign, and chords engraved as one.
#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "render/drawing_kit.h"
#include "render/staff.h"
#include "render/text.h"
#include "sheet/manager/manager_window_app.h"
#include "sheet/manager/review_score_view.h"
#include "sheet/support/score_notes.h"
#include "sheet/musicxml.h"
#include "support/temp_dir.h"

namespace arvolin {
namespace {

constexpr Rect PANEL{20, 191, 1153, 521};
constexpr Rgb TREBLE{44, 220, 255};

bool near(Rgba pixel, Rgb color, int tolerance = 40) {
    return std::abs(pixel.r - color.r) <= tolerance && std::abs(pixel.g - color.g) <= tolerance &&
           std::abs(pixel.b - color.b) <= tolerance;
}

using testing::make_note;

ArvolinScore make_score(std::vector<ScoreNote> notes) {
    ArvolinScore score;
    score.notes = std::move(notes);
    return review_prepare_score(score);
}

class ReviewScoreView : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(TTF_Init(), 0);
        tiny = std::make_unique<Font>("Arial", 13);
        header = std::make_unique<Font>("Arial", 18);
        detail = std::make_unique<Font>("Arial", 17);
    }
    static void TearDownTestSuite() {
        clear_text_cache();
        tiny.reset();
        header.reset();
        detail.reset();
        TTF_Quit();
    }
    std::vector<ReviewHitRegion> draw(Picture& picture, const ArvolinScore& score, double view = 0.0,
                                      std::optional<std::int64_t> selected = std::nullopt) {
        picture.fill(BACKGROUND_COLOR);
        return draw_review_recognized_score(picture, PANEL, score, view, 1.0, selected, {*tiny, *header, *detail});
    }
    static inline std::unique_ptr<Font> tiny, header, detail;
};

TEST(ReviewScoreGeometry, StaffSpacingAndTopsFollowThePanelHeight) {
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    EXPECT_EQ(v.spacing, 10);
    EXPECT_EQ(v.treble_top, PANEL.y + 119);
    EXPECT_EQ(v.bass_top, PANEL.y + 307);
    EXPECT_EQ(review_vertical_geometry({0, 0, 800, 900}).spacing, 16);
    const ReviewHorizontalGeometry h = review_score_horizontal_geometry(PANEL);
    EXPECT_EQ(h.staff_left, 94);
    EXPECT_EQ(h.note_left, 132);
    EXPECT_EQ(h.note_right, PANEL.right() - 50);
}

TEST(ReviewScoreGeometry, VisibleBeatsAndTheirLabel) {
    const ArvolinScore score =
        make_score({make_note({.id = 1, .key = 60, .start = 0, .end = 480 * 40, .type = "quarter"})});
    const struct {
        double zoom;
        const char* label;
    } cases[] = {{1.0, "12"}, {1.75, "6.85714"}, {2.5, "4.8"}, {0.5, "24"}};
    for (const auto& c : cases) {
        EXPECT_EQ(review_general_number(review_tick_window(score, 0, c.zoom).beats_visible), c.label) << c.zoom;
    }
    // At 0 the window holds the first 6 beats across the whole band; the playhead is at note left.
    const ReviewTickWindow w = review_tick_window(score, 0, 1.0);
    EXPECT_EQ(w.start, 0);
    EXPECT_EQ(w.end, 6 * 480);
    const ReviewHorizontalGeometry h = review_score_horizontal_geometry(PANEL);
    EXPECT_EQ(review_x_for_tick(w, h, 0), h.note_left);
}

TEST(ReviewScoreGeometry, DragAndClickMapping) {
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    ScoreNote e4 = make_note({.id = 1, .key = 64, .start = 0, .end = 480, .type = "quarter"});
    EXPECT_EQ(review_pitch_from_drag_y(e4, 1, v.treble_bottom() - 10, v), 67);  // one line up: G4
    ScoreNote cs4 = make_note({.id = 1, .key = 61, .start = 0, .end = 480, .type = "quarter"});
    cs4.step = "C";
    cs4.alter = 1;
    EXPECT_EQ(review_pitch_from_drag_y(cs4, 1, v.treble_bottom(), v), 65);  // E line + sharp: F4
    EXPECT_EQ(review_staff_from_click_y(v.treble_top - 14, v), 1);
    EXPECT_EQ(review_staff_from_click_y(v.bass_bottom() + 14, v), 2);
    // Between the staves, more than 1.5 spacings from both.
    EXPECT_EQ(review_staff_from_click_y((v.treble_bottom() + v.bass_top) / 2.0, v), std::nullopt);
}

TEST_F(ReviewScoreView, HitRegionsCoverEveryVisibleHeadAndFindTheTopOne) {
    const ArvolinScore score =
        make_score({make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"}),
                    make_note({.id = 2, .key = 81, .start = 960, .end = 1440, .type = "quarter"}),
                    make_note({.id = 3, .staff = 2, .key = 43, .start = 480, .end = 960, .type = "quarter"}),
                    make_note({.id = 4, .key = 72, .start = 480 * 30, .end = 480 * 30 + 480, .type = "quarter"})});
    Picture picture(1600, 980);
    const auto regions = draw(picture, score);
    ASSERT_EQ(regions.size(), 3u);  // the note at beat 30 lies outside the window
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    const ReviewHorizontalGeometry h = review_score_horizontal_geometry(PANEL);
    const ReviewTickWindow w = review_tick_window(score, 0, 1.0);
    for (const ReviewHitRegion& region : regions) {
        const int bottom = region.note.staff == 1 ? v.treble_bottom() : v.bass_bottom();
        const int cx = nearest_int(review_x_for_tick(w, h, region.note.start_tick));
        const int step = _staff_diatonic_number(region.note.note) - _staff_diatonic_number(region.note.staff == 1 ? 64 : 43);
        const int cy = nearest_int(bottom - step * 5.0);
        EXPECT_TRUE(region.rect.contains(cx, cy)) << region.note.note_id;
        EXPECT_GE(region.rect.w, 19 + 12);
        const ReviewHitRegion* hit = find_review_hit(regions, cx, cy);
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit->note.note_id, region.note.note_id);
        EXPECT_TRUE(near(picture.pixel(cx, cy), region.note.staff == 1 ? TREBLE : Rgb{57, 148, 255}));
    }
    EXPECT_EQ(find_review_hit(regions, PANEL.x + 5, PANEL.y + 5), nullptr);
}

TEST_F(ReviewScoreView, LedgerLinesOnlyBeyondTheStaff) {
    // C4 two steps below the treble staff, A5 at step 10 above it, D4 just below (no ledger line).
    const ArvolinScore score =
        make_score({make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"}),
                    make_note({.id = 2, .key = 81, .start = 960, .end = 1440, .type = "quarter"}),
                    make_note({.id = 3, .key = 62, .start = 1920, .end = 2400, .type = "quarter"})});
    Picture picture(1600, 980);
    draw(picture, score);
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    const ReviewHorizontalGeometry h = review_score_horizontal_geometry(PANEL);
    const ReviewTickWindow w = review_tick_window(score, 0, 1.0);
    auto ledger_at = [&](std::int64_t tick, int y) {
        const int x = nearest_int(review_x_for_tick(w, h, tick)) - 11;  // left of the head, on the ledger
        return near(picture.pixel(x, y), REVIEW_LEDGER_COLOR, 10);
    };
    EXPECT_TRUE(ledger_at(0, v.treble_bottom() + 10));
    EXPECT_FALSE(ledger_at(0, v.treble_bottom() + 20));
    EXPECT_TRUE(ledger_at(960, v.treble_top - 10));
    EXPECT_FALSE(ledger_at(960, v.treble_top - 20));
    EXPECT_FALSE(ledger_at(1920, v.treble_bottom() + 10));
}

TEST_F(ReviewScoreView, AStrayContinueGetsAFlagWhileBeginEndIsBeamed) {
    auto eighth = [](std::int64_t id, std::int64_t start, const char* beam) {
        ScoreNote note = make_note({.id = id, .key = 64, .start = start, .end = start + 240, .type = "eighth"});
        note.stem = "up";
        ScoreBeam first;
        first.type = beam;
        note.beams.push_back(first);
        return note;
    };
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    const ReviewHorizontalGeometry h = review_score_horizontal_geometry(PANEL);
    const int stem_length = 32;
    auto stem_x_of = [&](const ArvolinScore& score, std::int64_t tick) {
        const int cx = nearest_int(review_x_for_tick(review_tick_window(score, 0, 1.0), h, tick));
        return cx - 19 / 2 + 19;  // head right
    };
    const int end_y = v.treble_bottom() - stem_length;

    const ArvolinScore stray = make_score({eighth(1, 0, "continue")});
    Picture a(1600, 980);
    draw(a, stray);
    const int sx = stem_x_of(stray, 0);
    EXPECT_TRUE(near(a.pixel(sx, end_y + 2), TREBLE, 60));           // its own stem
    EXPECT_TRUE(near(a.pixel(sx + 6, end_y + 3), TREBLE, 80));       // and its flag

    const ArvolinScore beamed = make_score({eighth(1, 0, "begin"), eighth(2, 240, "end")});
    Picture b(1600, 980);
    draw(b, beamed);
    const int x0 = stem_x_of(beamed, 0), x1 = stem_x_of(beamed, 240);
    EXPECT_TRUE(near(b.pixel((x0 + x1) / 2, end_y), TREBLE, 60));   // the primary beam between the stems
    EXPECT_FALSE(near(b.pixel(x1 + 6, end_y + 3), TREBLE, 80));      // no flag on the last one
}

TEST_F(ReviewScoreView, SelectedNoteGetsACyanRing) {
    const ArvolinScore score = make_score({make_note({.id = 1, .key = 71, .start = 0, .end = 480, .type = "quarter"})});
    Picture picture(1600, 980);
    const auto regions = draw(picture, score, 0, 1);
    ASSERT_EQ(regions.size(), 1u);
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    const int cx = review_score_horizontal_geometry(PANEL).note_left;
    const int cy = v.treble_top + 2 * v.spacing;  // B4 on the middle line
    bool ring = false;
    for (int dx = 12; dx <= 15; ++dx) ring = ring || near(picture.pixel(cx + dx, cy), VELT_CYAN, 50);
    EXPECT_TRUE(ring);
}

TEST_F(ReviewScoreView, AnEmptyWindowHasNoHitRegions) {
    const ArvolinScore score =
        make_score({make_note({.id = 1, .key = 60, .start = 480 * 40, .end = 480 * 40 + 480, .type = "quarter"})});
    Picture picture(1600, 980);
    EXPECT_TRUE(draw(picture, score).empty());
    EXPECT_TRUE(draw(picture, make_score({})).empty());
}

// ---- spelling -------------------------------------------------------------------------------

constexpr Rgb BASS{57, 148, 255};

// The notes of a notation program's file: pieces in F major spell the B of the key signature
// with its flat, other flats and double signs as written.
std::string spelled_musicxml() {
    auto note = [](const char* step, int alter, int octave, int staff, const char* accidental) {
        std::string xml = std::string("<note><pitch><step>") + step + "</step>";
        if (alter != 0) xml += "<alter>" + std::to_string(alter) + "</alter>";
        xml += "<octave>" + std::to_string(octave) + "</octave></pitch><duration>1</duration><voice>1</voice>"
               "<type>quarter</type>";
        if (accidental) xml += std::string("<accidental>") + accidental + "</accidental>";
        return xml + "<staff>" + std::to_string(staff) + "</staff></note>";
    };
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<score-partwise version="3.1">
  <part-list><score-part id="P1"><part-name>Piano</part-name></score-part></part-list>
  <part id="P1"><measure number="1">
    <attributes><divisions>1</divisions><key><fifths>-1</fifths></key><time><beats>6</beats><beat-type>4</beat-type></time>
      <staves>2</staves><clef number="1"><sign>G</sign><line>2</line></clef><clef number="2"><sign>F</sign><line>4</line></clef></attributes>
)") + note("D", -1, 4, 1, "flat") + note("E", -1, 3, 2, "flat") + note("B", -1, 4, 1, nullptr) +
           note("C", -1, 5, 1, "flat") + note("B", 1, 3, 2, "sharp") + note("F", 2, 4, 1, "double-sharp") +
           "</measure></part></score-partwise>\n";
}

class ReviewScoreSpelling : public ReviewScoreView {
protected:
    // Share of the sign's inked pixels that the picture shows in the note colour, the sign's right
    // edge where the view puts it for a lone note (11 pixels left of the head's centre).
    double sign_match(const Picture& picture, const ReviewHitRegion& region, const std::string& sign, Rgb color) {
        const ReviewTickWindow w = review_tick_window(last_score, 0, 1.0);
        const double x = review_x_for_tick(w, review_score_horizontal_geometry(PANEL), region.note.start_tick);
        const int cy = region.rect.y + region.rect.h / 2;
        const Picture reference = render_text_cached(*detail, sign, color);
        const int right = std::min(trunc_int(x) - 11, region.rect.x + 6 - 2);
        const int left = right - reference.width();
        const int top = cy - reference.height() / 2;
        int ink = 0, shown = 0;
        for (int y = 0; y < reference.height(); ++y) {
            for (int x0 = 0; x0 < reference.width(); ++x0) {
                if (reference.pixel(x0, y).a < 160) continue;
                ++ink;
                if (near(picture.pixel(left + x0, top + y), color, 70)) ++shown;
            }
        }
        return ink == 0 ? 0.0 : static_cast<double>(shown) / ink;
    }
    ArvolinScore last_score;
};

TEST_F(ReviewScoreSpelling, WrittenSpellingsStandOnTheirOwnLetterWithTheirOwnSign) {
    // Read and prepared as an import and an opening do it.
    last_score = review_prepare_score(parse_musicxml_bytes(spelled_musicxml(), "spelled.musicxml"));
    Picture picture(1600, 980);
    const auto regions = draw(picture, last_score);
    ASSERT_EQ(regions.size(), 6u);
    const struct {
        int midi;
        const char* step;
        int alter;
        int octave;
        int staff_step;  // from the staff's bottom line (E4 treble, G2 bass), in half spacings
        const char* sign;
        const char* other;  // a sign that must not be what is drawn
    } cases[] = {
        {61, "D", -1, 4, -1, "b", "#"},  // D flat 4 below the treble staff, not on C4's ledger
        {51, "E", -1, 3, 5, "b", "#"},   // E flat 3 on the bass staff's third space... line
        {70, "B", -1, 4, 4, "b", "#"},   // B flat from the key signature, on the middle line
        {71, "C", -1, 5, 5, "b", "#"},   // C flat 5 in the third space, not B4 on the middle line
        {60, "B", 1, 3, 9, "#", "b"},    // B sharp 3 above the bass staff, not C4
        {67, "F", 2, 4, 1, "x", "#"},    // F double sharp in the first space, not G4 on the line
    };
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const auto& c = cases[i];
        const ReviewHitRegion& region = regions[i];
        SCOPED_TRACE(std::string(c.step) + std::to_string(c.alter) + " " + std::to_string(c.octave));
        EXPECT_EQ(region.note.note, c.midi);
        EXPECT_EQ(region.note.step, c.step);
        EXPECT_EQ(region.note.alter, c.alter);
        EXPECT_EQ(region.note.octave, c.octave);
        const bool treble = region.note.staff == 1;
        const int bottom = treble ? v.treble_bottom() : v.bass_bottom();
        const int y = nearest_int(bottom - c.staff_step * v.spacing / 2.0);
        const int cx = region.rect.x + region.rect.w / 2;
        EXPECT_EQ(region.rect.y + region.rect.h / 2, y);
        const Rgb color = treble ? TREBLE : BASS;
        EXPECT_TRUE(near(picture.pixel(cx, y), color));
        EXPECT_GT(sign_match(picture, region, c.sign, color), 0.9);
        EXPECT_LT(sign_match(picture, region, c.other, color), 0.9);
    }

    // The test-only command draws the same panel from the file, its corner at (0, 0).
    const testing::TempDir folder;
    const std::filesystem::path& dir = folder.path();
    {
        std::ofstream out(dir / "spelled.musicxml", std::ios::binary);
        out << spelled_musicxml();
    }
    const std::string command = std::string(ARVOLIN_BINARY_DIR) + "/tools/sheet-tool view '" +
                                (dir / "spelled.musicxml").string() + "' --tick 0 --width " +
                                std::to_string(PANEL.w) + " --height " + std::to_string(PANEL.h) + " --png '" +
                                (dir / "view.png").string() + "'";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    std::istringstream lines(out);
    std::string line;
    std::size_t i = 0;
    for (; std::getline(lines, line); ++i) {
        ASSERT_LT(i, regions.size());
        const arvolin::OrderedJson j = arvolin::OrderedJson::parse(line);
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"note_id", "part_id", "staff", "start_tick", "note", "step", "alter",
                                                  "octave", "x", "y", "w", "h"}));
        EXPECT_EQ(j["note_id"], regions[i].note.note_id);
        EXPECT_EQ(j["step"], regions[i].note.step);
        EXPECT_EQ(j["alter"], static_cast<int>(regions[i].note.alter));
        EXPECT_EQ(j["octave"], regions[i].note.octave);
        EXPECT_EQ(j["x"], regions[i].rect.x - PANEL.x);
        EXPECT_EQ(j["y"], regions[i].rect.y - PANEL.y);
        EXPECT_EQ(j["w"], regions[i].rect.w);
        EXPECT_EQ(j["h"], regions[i].rect.h);
    }
    EXPECT_EQ(i, regions.size());
    const Picture drawn = Picture::load((dir / "view.png").string());
    ASSERT_EQ(drawn.width(), PANEL.w);
    ASSERT_EQ(drawn.height(), PANEL.h);
    int differing = 0;
    for (int y = 0; y < PANEL.h; y += 3) {
        for (int x = 0; x < PANEL.w; x += 3) {
            const Rgba want = picture.pixel(PANEL.x + x, PANEL.y + y);
            if (!near(drawn.pixel(x, y), Rgb{want.r, want.g, want.b}, 8)) ++differing;
        }
    }
    EXPECT_EQ(differing, 0);
    std::filesystem::remove_all(dir);
}

TEST_F(ReviewScoreSpelling, OldSharpSpelledDocumentsStayAsTheyWere) {
    // A document saved when every note was spelled with sharps.
    ScoreJson document = {{"format", "arvolin_score"},
                          {"version", 2},
                          {"ticks_per_beat", 480},
                          {"notes",
                           {{{"note_id", 1}, {"part_id", "P1"}, {"part_name", "P1"}, {"staff", 1}, {"voice", "1"},
                             {"step", "C"}, {"alter", 1}, {"octave", 4}, {"note", 61}, {"start_tick", 0},
                             {"end_tick", 480}, {"velocity", 84}, {"accidental", "sharp"}},
                            {{"note_id", 2}, {"part_id", "P1"}, {"part_name", "P1"}, {"staff", 1}, {"voice", "1"},
                             {"step", "A"}, {"alter", 1}, {"octave", 4}, {"note", 70}, {"start_tick", 480},
                             {"end_tick", 960}, {"velocity", 84}}}},
                          {"measures",
                           {{{"index", 1}, {"number", "1"}, {"start_tick", 0}, {"end_tick", 1920},
                             {"numerator", 4}, {"denominator", 4}}}}};
    const ArvolinScore stored = score_from_json(document);
    last_score = review_prepare_score(stored);
    EXPECT_EQ(score_json_text(last_score), score_json_text(stored));
    Picture picture(1600, 980);
    const auto regions = draw(picture, last_score);
    ASSERT_EQ(regions.size(), 2u);
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    EXPECT_EQ(regions[0].rect.y + regions[0].rect.h / 2, v.treble_bottom() + 10);  // on C4's ledger line
    EXPECT_EQ(regions[1].rect.y + regions[1].rect.h / 2, v.treble_bottom() - 15);  // A4 in the second space
    for (const ReviewHitRegion& region : regions) EXPECT_GT(sign_match(picture, region, "#", TREBLE), 0.9);
}

// ---- chords ---------------------------------------------------------------------------------

// Connected blots of a colour inside an area, those whose boxes grown by `join` overlap merged: the
// strokes of one sign touch (a flat's stem and bowl meet) or nearly so (the thin legs of a sharp),
// signs keep a gap between them.
std::vector<Rect> sign_blots(const Picture& picture, const Rect& area, Rgb color, int join = 2) {
    std::vector<int> label(static_cast<std::size_t>(area.w * area.h), 0);
    auto inked = [&](int x, int y) { return near(picture.pixel(area.x + x, area.y + y), color, 90); };
    std::vector<Rect> blots;
    for (int y = 0; y < area.h; ++y) {
        for (int x = 0; x < area.w; ++x) {
            if (label[y * area.w + x] || !inked(x, y)) continue;
            int l = x, r = x, t = y, b = y;
            std::vector<std::pair<int, int>> stack{{x, y}};
            label[y * area.w + x] = 1;
            while (!stack.empty()) {
                auto [px, py] = stack.back();
                stack.pop_back();
                l = std::min(l, px), r = std::max(r, px), t = std::min(t, py), b = std::max(b, py);
                for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    const int nx = px + dx, ny = py + dy;
                    if (nx < 0 || ny < 0 || nx >= area.w || ny >= area.h || label[ny * area.w + nx] || !inked(nx, ny)) continue;
                    label[ny * area.w + nx] = 1;
                    stack.push_back({nx, ny});
                }
            }
            blots.push_back({area.x + l, area.y + t, r - l + 1, b - t + 1});
        }
    }
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t i = 0; i < blots.size() && !merged; ++i) {
            for (std::size_t j = i + 1; j < blots.size() && !merged; ++j) {
                if (!blots[i].inflated(join, join).overlaps(blots[j])) continue;
                const Rect& a = blots[i];
                const Rect& b = blots[j];
                const int l = std::min(a.x, b.x), t = std::min(a.y, b.y);
                blots[i] = {l, t, std::max(a.right(), b.right()) - l, std::max(a.bottom(), b.bottom()) - t};
                blots.erase(blots.begin() + static_cast<long>(j));
                merged = true;
            }
        }
    }
    return blots;
}

ScoreNote chord_note(std::int64_t id, int pitch, const char* step, int alter, int octave, std::int64_t start,
                     const char* type, const char* stem = nullptr, const char* beam = nullptr) {
    ScoreNote note = make_note({.id = id,
                                .key = pitch,
                                .start = start,
                                .end = start + (std::string(type) == "eighth" ? 240 : 480),
                                .type = type});
    note.step = step;
    note.alter = alter;
    note.octave = octave;
    if (stem) note.stem = stem;
    if (beam) {
        ScoreBeam mark;
        mark.type = beam;
        note.beams.push_back(mark);
    }
    return note;
}

TEST_F(ReviewScoreView, ABeamedChordIsBeamedThroughItsFirstNotesMarks) {
    // As notation programs write it: the beam on each chord's first note only.
    const ArvolinScore score = make_score({chord_note(1, 64, "E", 0, 4, 0, "eighth", "up", "begin"),
                                           chord_note(2, 67, "G", 0, 4, 0, "eighth", "up"),
                                           chord_note(3, 64, "E", 0, 4, 240, "eighth", "up", "end"),
                                           chord_note(4, 67, "G", 0, 4, 240, "eighth", "up")});
    Picture picture(1600, 980);
    draw(picture, score);
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    const ReviewHorizontalGeometry h = review_score_horizontal_geometry(PANEL);
    const ReviewTickWindow w = review_tick_window(score, 0, 1.0);
    auto stem_x = [&](std::int64_t tick) { return nearest_int(review_x_for_tick(w, h, tick)) - 9 + 19; };
    const int x0 = stem_x(0), x1 = stem_x(240);
    const int end_y = v.treble_bottom() - 10 - 32;  // from the G4 head, the chord's highest
    EXPECT_TRUE(near(picture.pixel((x0 + x1) / 2, end_y), TREBLE, 60));  // one beam joins the chords
    for (int x : {x0, x1}) {
        EXPECT_TRUE(near(picture.pixel(x, v.treble_bottom() - 20), TREBLE, 60));  // the shared stem
        EXPECT_FALSE(near(picture.pixel(x + 6, end_y + 4), TREBLE, 90)) << x;       // no flag on it
        EXPECT_FALSE(near(picture.pixel(x + 6, v.treble_bottom() - 10 - 32 + 4 + 10), TREBLE, 90)) << x;
    }
}

TEST_F(ReviewScoreView, DownStemFlagsStandRightOfTheStem) {
    const ArvolinScore score = make_score({chord_note(1, 72, "C", 0, 5, 0, "eighth", "down")});
    Picture picture(1600, 980);
    const auto regions = draw(picture, score);
    ASSERT_EQ(regions.size(), 1u);
    const int sx = regions[0].rect.x + 6;  // the head's left edge carries a down stem
    const int end = regions[0].rect.y + regions[0].rect.h / 2 + 32;
    EXPECT_TRUE(near(picture.pixel(sx, end - 2), TREBLE, 60));
    EXPECT_TRUE(near(picture.pixel(sx + 6, end - 3), TREBLE, 80));
    EXPECT_FALSE(near(picture.pixel(sx - 6, end - 3), TREBLE, 90));
}

TEST_F(ReviewScoreView, TheHeadsOfASecondSitAcrossTheStem) {
    // Stem up (E4 F4): the upper head right of the stem. Stem down (C5 D5): the lower head left.
    const ArvolinScore score = make_score({chord_note(1, 64, "E", 0, 4, 0, "quarter"), chord_note(2, 65, "F", 0, 4, 0, "quarter"),
                                           chord_note(3, 72, "C", 0, 5, 960, "quarter"),
                                           chord_note(4, 74, "D", 0, 5, 960, "quarter")});
    Picture picture(1600, 980);
    const auto regions = draw(picture, score);
    ASSERT_EQ(regions.size(), 4u);
    EXPECT_EQ(regions[1].rect.x - regions[0].rect.x, 18);  // F4 one head (less the stem) right
    EXPECT_EQ(regions[2].rect.x - regions[3].rect.x, -18);  // C5 one head left of D5
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    const int column = regions[0].rect.x + regions[0].rect.w / 2;
    const int f4 = v.treble_bottom() - 5;
    EXPECT_TRUE(near(picture.pixel(column + 18, f4), TREBLE));
    EXPECT_FALSE(near(picture.pixel(column - 7, f4 - 3), TREBLE, 90));  // no F4 head in the column
    EXPECT_TRUE(near(picture.pixel(column + 10, v.treble_bottom() - 20), TREBLE, 60));  // one stem between
}

TEST_F(ReviewScoreView, TheSignsOfAChordAreStaggered) {
    // E flat, G flat, B flat: signs a third apart would overlap in one column.
    const ArvolinScore score = make_score({chord_note(1, 63, "E", -1, 4, 0, "quarter", "up"),
                                           chord_note(2, 66, "G", -1, 4, 0, "quarter", "up"),
                                           chord_note(3, 70, "B", -1, 4, 0, "quarter", "up")});
    Picture picture(1600, 980);
    const auto regions = draw(picture, score);
    ASSERT_EQ(regions.size(), 3u);
    const int head_left = regions[0].rect.x + 6;
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    const std::vector<Rect> blots =
        sign_blots(picture, {head_left - 80, v.treble_top - 10, 80, 4 * v.spacing + 30}, TREBLE);
    ASSERT_EQ(blots.size(), 3u);  // three signs, none touching another
    for (std::size_t i = 0; i < blots.size(); ++i) {
        EXPECT_LT(blots[i].right(), head_left) << i;  // and none on a head
        for (std::size_t j = i + 1; j < blots.size(); ++j) EXPECT_FALSE(blots[i].overlaps(blots[j])) << i << " " << j;
    }
}

TEST_F(ReviewScoreView, SecondsAcrossVoicesAndPartsStandSideBySideWithTheirSignsApart) {
    auto voiced = [](ScoreNote note, const char* part, const char* voice) {
        note.part_id = note.part_name = part;
        note.voice = voice;
        return note;
    };
    const struct {
        const char* name;
        std::vector<ScoreNote> notes;
        std::size_t signs;
    } cases[] = {
        // A4 in voice 1 over G sharp 4 in voice 2 of one part.
        {"two voices",
         {voiced(chord_note(1, 69, "A", 0, 4, 0, "quarter", "up"), "P1", "1"),
          voiced(chord_note(2, 68, "G", 1, 4, 0, "quarter", "down"), "P1", "2")},
         1},
        // A voice part's F sharp 4 over the piano's right-hand G sharp 4 on one staff.
        {"two parts",
         {voiced(chord_note(1, 66, "F", 1, 4, 0, "quarter"), "P1", "1"),
          voiced(chord_note(2, 68, "G", 1, 4, 0, "quarter"), "P2", "1")},
         2},
    };
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ArvolinScore score = make_score(c.notes);
        Picture picture(1600, 980);
        const auto regions = draw(picture, score);
        ASSERT_EQ(regions.size(), 2u);
        const Rect lower = regions[0].note.note < regions[1].note.note ? regions[0].rect.inflated(-12, -12)
                                                                        : regions[1].rect.inflated(-12, -12);
        const Rect upper = regions[0].note.note < regions[1].note.note ? regions[1].rect.inflated(-12, -12)
                                                                        : regions[0].rect.inflated(-12, -12);
        // Side by side: at most the one pixel column that a stem between them covers is shared.
        EXPECT_GE(upper.x, lower.right() - 1);
        EXPECT_EQ(upper.center_y(), lower.center_y() - v.spacing / 2);
        EXPECT_TRUE(near(picture.pixel(lower.center_x(), lower.center_y()), TREBLE));
        EXPECT_TRUE(near(picture.pixel(upper.center_x(), upper.center_y()), TREBLE));
        EXPECT_FALSE(near(picture.pixel(upper.center_x(), lower.center_y() + 3), TREBLE, 90));
        for (const Rect& head : {lower, upper}) {
            const ReviewHitRegion* hit = find_review_hit(regions, head.center_x(), head.center_y());
            ASSERT_NE(hit, nullptr);
            EXPECT_TRUE(hit->rect.inflated(-12, -12) == head);
        }
        // Every sign stands apart (two pixels at least), left of both heads and the stems between them.
        const int left = std::min(lower.x, upper.x);
        const std::vector<Rect> blots =
            sign_blots(picture, {left - 80, v.treble_top - 10, 78, 4 * v.spacing + 30}, TREBLE, 4);
        ASSERT_EQ(blots.size(), c.signs);
        for (const Rect& blot : blots) EXPECT_LT(blot.right(), left);
    }
}

TEST_F(ReviewScoreView, HeadsHighAboveTheStaffStandOnTheirOwnLines) {
    // D7 up to C8, the top of the keyboard, one a beat.
    const int pitches[] = {98, 100, 101, 103, 105, 107, 108};
    std::vector<ScoreNote> notes;
    for (std::size_t i = 0; i < std::size(pitches); ++i) {
        notes.push_back(make_note({.id = static_cast<std::int64_t>(i) + 1,
                                   .key = pitches[i],
                                   .start = static_cast<std::int64_t>(i) * 480,
                                   .end = static_cast<std::int64_t>(i) * 480 + 480,
                                   .type = "quarter"}));
    }
    const ArvolinScore score = make_score(notes);
    Picture picture(1600, 980);
    const auto regions = draw(picture, score);
    ASSERT_EQ(regions.size(), std::size(pitches));
    // The staves as drawn: moved down so that C8 stays below the title.
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL, score);
    int last_y = v.treble_bottom();
    for (const ReviewHitRegion& region : regions) {
        SCOPED_TRACE(region.note.note);
        const Rect head = region.rect.inflated(-12, -12);
        const int step = _staff_diatonic_number(region.note.note) - _staff_diatonic_number(64);
        EXPECT_EQ(head.center_y(), nearest_int(v.treble_bottom() - step * v.spacing / 2.0));  // its own line or space
        EXPECT_EQ(region.rect.h, 11 + 12);  // whole, not cut away
        EXPECT_LT(head.center_y(), last_y);
        last_y = head.center_y();
        EXPECT_TRUE(near(picture.pixel(head.center_x(), head.center_y()), TREBLE));
        const ReviewHitRegion* hit = find_review_hit(regions, head.center_x(), head.center_y());
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit->note.note_id, region.note.note_id);
    }
}

// The rows of a column that carry staff-line ink, top to bottom.
std::vector<int> staff_line_rows(const Picture& picture, int x, const Rect& panel) {
    std::vector<int> rows;
    for (int y = panel.y; y < panel.bottom(); ++y) {
        if (near(picture.pixel(x, y), REVIEW_STAFF_LINE_COLOR, 12)) rows.push_back(y);
    }
    return rows;
}

TEST_F(ReviewScoreView, AtTheSmallestWindowEveryHeadFarOffTheStavesIsWholeInsideThePanel) {
    // Passages one a beat, at the smallest window with the status panel open and closed: each
    // head drawn whole inside the panel on its own line or space of the staves as drawn, found by a
    // click on it, and mapped back to its own letter by the mouse geometry of that drawing.
    const std::vector<std::pair<int, int>> top{{98, 1}, {100, 1}, {101, 1}, {103, 1}, {105, 1}, {107, 1}, {108, 1}};
    const std::vector<std::pair<int, int>> bottom{{21, 2}, {23, 2}, {24, 2}};
    std::vector<std::pair<int, int>> both = top;
    both.insert(both.end(), bottom.begin(), bottom.end());
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> pitches;  // (MIDI key, staff)
        std::vector<int> beats;                    // empty: one a beat
    } passages[] = {
        {"D7 up to C8", top, {}},
        {"A0 up to C1", bottom, {}},
        {"C8 and A0 together", {{108, 1}, {107, 1}, {21, 2}, {23, 2}}, {0, 1, 0, 1}},
        {"both ends in one view", both, {0, 1, 2, 3, 4, 5, 6, 0, 1, 2}},
    };
    for (const bool status_open : {true, false}) {
        const Rect panel =
            review_manager_panel_geometry(SHEET_MUSIC_MANAGER_WINDOW.min_width, SHEET_MUSIC_MANAGER_WINDOW.min_height, "score", status_open).left;
        for (const auto& passage : passages) {
            SCOPED_TRACE(std::string(passage.name) + (status_open ? ", status open" : ", status closed"));
            std::vector<ScoreNote> notes;
            for (std::size_t i = 0; i < passage.pitches.size(); ++i) {
                const std::int64_t beat = passage.beats.empty() ? static_cast<std::int64_t>(i) : passage.beats[i];
                notes.push_back(make_note({.id = static_cast<std::int64_t>(i) + 1,
                                           .staff = passage.pitches[i].second,
                                           .key = passage.pitches[i].first,
                                           .start = beat * 480,
                                           .end = beat * 480 + 480,
                                           .type = "quarter"}));
            }
            const ArvolinScore score = make_score(notes);
            Picture picture(SHEET_MUSIC_MANAGER_WINDOW.min_width, SHEET_MUSIC_MANAGER_WINDOW.min_height);
            picture.fill(BACKGROUND_COLOR);
            const auto regions =
                draw_review_recognized_score(picture, panel, score, 0.0, 1.0, std::nullopt, {*tiny, *header, *detail});
            ASSERT_EQ(regions.size(), notes.size());
            // The staves as drawn, probed left of the notes.
            const std::vector<int> lines = staff_line_rows(picture, review_score_horizontal_geometry(panel).staff_left + 4, panel);
            ASSERT_EQ(lines.size(), 10u);
            const int spacing = lines[1] - lines[0];
            const ReviewVerticalGeometry mouse = review_vertical_geometry(panel, score);
            std::set<int> centres;
            for (const ReviewHitRegion& region : regions) {
                SCOPED_TRACE(region.note.note);
                const bool treble = region.note.staff == 1;
                const Rect head = region.rect.inflated(-12, -12);
                EXPECT_EQ(region.rect.h, 11 + 12);  // not cut
                EXPECT_GT(region.rect.y, panel.y);
                EXPECT_LT(region.rect.bottom(), panel.bottom());
                const int bottom_line = treble ? lines[4] : lines[9];
                const int step = _staff_diatonic_number(region.note.note) - _staff_diatonic_number(treble ? 64 : 43);
                EXPECT_EQ(head.center_y(), nearest_int(bottom_line - step * spacing / 2.0));  // its own line or space
                EXPECT_TRUE(centres.insert(head.center_y() * 2 + (treble ? 0 : 1)).second);
                EXPECT_TRUE(near(picture.pixel(head.center_x(), head.center_y()), treble ? TREBLE : BASS));
                const ReviewHitRegion* hit = find_review_hit(regions, head.center_x(), head.center_y());
                ASSERT_NE(hit, nullptr);
                EXPECT_EQ(hit->note.note_id, region.note.note_id);
                const PitchSpelling line = review_spelling_from_drag_y(region.note, region.note.staff, head.center_y(), mouse);
                EXPECT_EQ(line.step, region.note.step);
                EXPECT_EQ(line.octave, region.note.octave);
            }
        }
    }
}


// ---- clefs, unisons, the top of the panel -----------------------------------------------------

TEST_F(ReviewScoreView, AOneStaffPartInTheBassClefIsDrawnOnTheBassStaff) {
    // A violin and a cello, one staff each, as a notation program writes a duet: the cello's
    // G2 C3 E3 G3 sit on the bass staff's lines from its bottom line up, not below the treble staff.
    auto part = [](const char* id, const char* sign, int line, const std::string& notes) {
        return std::string("<part id=\"") + id + "\"><measure number=\"1\"><attributes><divisions>1</divisions>"
               "<clef><sign>" + sign + "</sign><line>" + std::to_string(line) + "</line></clef></attributes>" +
               notes + "</measure></part>";
    };
    auto note = [](const char* step, int octave) {
        return std::string("<note><pitch><step>") + step + "</step><octave>" + std::to_string(octave) +
               "</octave></pitch><duration>1</duration><voice>1</voice><type>quarter</type></note>";
    };
    const std::string xml =
        std::string("<?xml version=\"1.0\"?><score-partwise version=\"3.1\"><part-list>"
                    "<score-part id=\"P1\"><part-name>Violin</part-name></score-part>"
                    "<score-part id=\"P2\"><part-name>Cello</part-name></score-part></part-list>") +
        part("P1", "G", 2, note("E", 5) + note("G", 4) + note("B", 4) + note("D", 5)) +
        part("P2", "F", 4, note("G", 2) + note("C", 3) + note("E", 3) + note("G", 3)) + "</score-partwise>";
    const ArvolinScore score = review_prepare_score(parse_musicxml_bytes(xml, "duet.musicxml"));
    ASSERT_EQ(score.tracks.size(), 2u);
    EXPECT_EQ(score.tracks[0].clef, "G");
    EXPECT_EQ(score.tracks[1].clef, "F");
    Picture picture(1600, 980);
    const auto regions = draw(picture, score);
    ASSERT_EQ(regions.size(), 8u);
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL, score);
    const struct {
        int midi;
        int line_from_bottom;  // on the staff it is drawn on, in half spacings
        bool bass_staff;
    } cases[] = {{43, 0, true}, {48, 3, true}, {52, 5, true}, {55, 7, true},   // the cello
                 {76, 7, false}, {67, 2, false}, {71, 4, false}, {74, 6, false}};  // the violin
    std::set<int> found;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.midi);
        const auto region = std::find_if(regions.begin(), regions.end(),
                                         [&](const ReviewHitRegion& r) { return r.note.note == c.midi; });
        ASSERT_NE(region, regions.end());
        found.insert(c.midi);
        EXPECT_EQ(region->note.staff, 1);  // its hand and its MIDI track stay the staff's own
        const Rect head = region->rect.inflated(-12, -12);
        const int bottom = c.bass_staff ? v.bass_bottom() : v.treble_bottom();
        EXPECT_EQ(head.center_y(), nearest_int(bottom - c.line_from_bottom * v.spacing / 2.0));
        EXPECT_TRUE(near(picture.pixel(head.center_x(), head.center_y()), TREBLE));
        // Nothing drawn where the treble staff would have put a cello note, five ledger lines down.
        if (c.bass_staff) {
            const int treble_place = nearest_int(v.treble_bottom() - (c.line_from_bottom - 12) * v.spacing / 2.0);
            EXPECT_FALSE(near(picture.pixel(head.center_x() + 5, treble_place), TREBLE, 90));  // beside the playhead
        }
        // The mouse reads the head's line on the staff it is drawn on.
        const PitchSpelling line =
            review_spelling_from_drag_y(region->note, review_drawn_staff(score, region->note), head.center_y(), v);
        EXPECT_EQ(review_spelling_name(line), review_spelling_name(review_note_spelling(region->note)));
    }
    EXPECT_EQ(found.size(), std::size(cases));
}

TEST_F(ReviewScoreView, AUnisonOfThreePartsIsOneHeadWithAStemEachWay) {
    // F sharp 4 from three parts at one tick: a flute stemmed up, a violin stemmed down, an oboe
    // unmarked (up, below the middle line); then a lone G4 a beat later.
    auto part_note = [](std::int64_t id, const char* part, const char* stem) {
        ScoreNote note = chord_note(id, 66, "F", 1, 4, 0, "quarter", stem);
        note.part_id = note.part_name = part;
        note.accidental = "sharp";
        return note;
    };
    const ArvolinScore score = make_score({part_note(1, "P1", "up"), part_note(2, "P2", "down"),
                                           part_note(3, "P3", nullptr), make_note({.id = 4, .key = 67, .start = 480, .end = 960, .type = "quarter"})});
    Picture picture(1600, 980);
    const auto regions = draw(picture, score);
    ASSERT_EQ(regions.size(), 4u);
    const Rect head = regions[0].rect.inflated(-12, -12);
    std::set<std::int64_t> ids;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(regions[i].rect == regions[0].rect) << i;  // one place
        ids.insert(regions[i].note.note_id);
    }
    EXPECT_EQ(ids, (std::set<std::int64_t>{1, 2, 3}));
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    EXPECT_EQ(head.center_y(), nearest_int(v.treble_bottom() - 1 * v.spacing / 2.0));  // the first space
    EXPECT_TRUE(near(picture.pixel(head.center_x(), head.center_y()), TREBLE));
    // No second or third head beside it, where heads a second apart would stand.
    for (int dx : {head.w, 2 * head.w}) {
        EXPECT_FALSE(near(picture.pixel(head.center_x() + dx, head.center_y()), TREBLE, 90)) << dx;
    }
    // One stem up on the right, one down on the left.
    EXPECT_TRUE(near(picture.pixel(head.right(), head.y - 15), TREBLE, 60));
    EXPECT_TRUE(near(picture.pixel(head.x, head.bottom() + 15), TREBLE, 60));
    EXPECT_FALSE(near(picture.pixel(head.x, head.y - 15), TREBLE, 90));
    EXPECT_FALSE(near(picture.pixel(head.right(), head.bottom() + 15), TREBLE, 90));
    // One sharp before it.
    EXPECT_EQ(sign_blots(picture, {head.x - 60, v.treble_top - 10, 58, 4 * v.spacing + 30}, TREBLE, 4).size(), 1u);

    // A press there takes the top note; pressed again, the next one down, and so round.
    std::optional<std::int64_t> selected;
    std::vector<std::int64_t> order;
    for (int press = 0; press < 4; ++press) {
        const ReviewHitRegion* hit = review_hit_to_select(regions, head.center_x(), head.center_y(), selected);
        ASSERT_NE(hit, nullptr);
        selected = hit->note.note_id;
        order.push_back(*selected);
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{regions[2].note.note_id, regions[1].note.note_id,
                                                regions[0].note.note_id, regions[2].note.note_id}));
    // The lone note is found by its own press, whatever is selected.
    const Rect g4 = regions[3].rect;
    EXPECT_EQ(review_hit_to_select(regions, g4.center_x(), g4.center_y(), selected)->note.note_id, 4);
}

TEST_F(ReviewScoreView, AtTheSmallestWindowC8StaysBelowTheTitleAndTheMeasureLabels) {
    // C8 on the bar line, where the "M1" label stands, and a C5 a beat later; the same panel
    // without the C8 shows what the title rows hold.
    const int label_bottom_below_margin = 2 + render_text_cached(*tiny, "M1", TEXT_COLOR).height();
    for (const bool status_open : {true, false}) {
        SCOPED_TRACE(status_open ? "status open" : "status closed");
        const Rect panel = review_manager_panel_geometry(SHEET_MUSIC_MANAGER_WINDOW.min_width,
                                                         SHEET_MUSIC_MANAGER_WINDOW.min_height, "score", status_open)
                               .left;
        auto drawn = [&](const ArvolinScore& score, std::vector<ReviewHitRegion>* regions) {
            Picture picture(SHEET_MUSIC_MANAGER_WINDOW.min_width, SHEET_MUSIC_MANAGER_WINDOW.min_height);
            picture.fill(BACKGROUND_COLOR);
            *regions = draw_review_recognized_score(picture, panel, score, 0.0, 1.0, std::nullopt, {*tiny, *header, *detail});
            return picture;
        };
        const ScoreNote c8 = make_note({.id = 1, .key = 108, .start = 0, .end = 480, .type = "quarter"});
        const ScoreNote c5 = make_note({.id = 2, .key = 72, .start = 480, .end = 960, .type = "quarter"});
        const ArvolinScore with_c8 = make_score({c8, c5});
        const ArvolinScore without = make_score({c5});
        std::vector<ReviewHitRegion> regions, other;
        const Picture picture = drawn(with_c8, &regions);
        const Picture reference = drawn(without, &other);
        ASSERT_EQ(regions.size(), 2u);
        const ReviewVerticalGeometry v = review_vertical_geometry(panel);
        const int notes_top = v.top_margin + label_bottom_below_margin;
        // Over the notes' columns the title, its rule, the position line and the measure labels
        // are drawn as without it (the clefs left of them follow the staves).
        int differing = 0;
        for (int y = panel.y; y < notes_top; ++y) {
            for (int x = review_score_horizontal_geometry(panel).staff_left; x < panel.right(); ++x) {
                const Rgba a = picture.pixel(x, y);
                if (!near(reference.pixel(x, y), Rgb{a.r, a.g, a.b}, 8)) ++differing;
            }
        }
        EXPECT_EQ(differing, 0);
        // Its head and all nine ledger lines below that, the head whole and on its own line.
        const Rect head = regions[0].rect.inflated(-12, -12);
        ASSERT_EQ(regions[0].note.note, 108);
        EXPECT_EQ(regions[0].rect.h, 11 + 12);
        EXPECT_GE(head.y, notes_top);
        EXPECT_TRUE(near(picture.pixel(head.center_x(), head.center_y()), TREBLE));
        const std::vector<int> lines = staff_line_rows(picture, review_score_horizontal_geometry(panel).staff_left + 4, panel);
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(head.center_y(), lines[4] - 26 * (lines[1] - lines[0]) / 2);
        int ledgers = 0;
        for (int y = notes_top; y < lines[0]; ++y) {
            if (near(picture.pixel(head.x - 3, y), REVIEW_LEDGER_COLOR, 12)) ++ledgers;
        }
        EXPECT_EQ(ledgers, 9);
    }
}


// ---- head kinds, clef changes, one staff height, the natural ----------------------------------

TEST_F(ReviewScoreView, UnisonHeadsShareOnlyWhenOfOneKind) {
    // G4 (on the second line) from several parts at one tick; each group shares one head, the
    // groups stand side by side: hollow whole and half heads never hide under a filled one.
    auto part_note = [](std::int64_t id, const char* part, const char* type, std::int64_t ticks) {
        // A beat in, clear of the playhead.
        ScoreNote note = make_note({.id = id, .part = part, .key = 67, .start = 480, .end = 480 + ticks, .type = type});
        note.step = "G";
        note.octave = 4;
        return note;
    };
    const struct {
        const char* name;
        std::vector<ScoreNote> notes;
        std::vector<std::vector<std::int64_t>> groups;  // note ids sharing a head
        std::vector<bool> hollow;                       // of each group
    } cases[] = {
        {"a whole and a quarter",
         {part_note(1, "P1", "whole", 1920), part_note(2, "P2", "quarter", 480)},
         {{1}, {2}},
         {true, false}},
        {"two halves and a quarter",
         {part_note(1, "P1", "half", 960), part_note(2, "P2", "half", 960), part_note(3, "P3", "quarter", 480)},
         {{1, 2}, {3}},
         {true, false}},
        {"two quarters", {part_note(1, "P1", "quarter", 480), part_note(2, "P2", "quarter", 480)}, {{1, 2}}, {false}},
    };
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ArvolinScore score = make_score(c.notes);
        Picture picture(1600, 980);
        const auto regions = draw(picture, score);
        ASSERT_EQ(regions.size(), c.notes.size());
        auto region_of = [&](std::int64_t id) {
            return *std::find_if(regions.begin(), regions.end(),
                                 [&](const ReviewHitRegion& r) { return r.note.note_id == id; });
        };
        std::vector<Rect> heads;
        for (std::size_t g = 0; g < c.groups.size(); ++g) {
            const Rect place = region_of(c.groups[g].front()).rect;
            for (std::int64_t id : c.groups[g]) EXPECT_TRUE(region_of(id).rect == place) << id;
            const Rect head = place.inflated(-12, -12);
            EXPECT_EQ(head.center_y(), v.treble_bottom() - 2 * v.spacing / 2);
            // A hollow head shows its ring and not its middle; a filled one is inked through.
            const bool middle = near(picture.pixel(head.center_x(), head.center_y()), TREBLE);
            bool ring = false;
            for (int x = head.x; x < head.x + 3; ++x) ring = ring || near(picture.pixel(x, head.center_y()), TREBLE, 60);
            EXPECT_TRUE(ring) << g;
            EXPECT_EQ(middle, !c.hollow[g]) << g;
            heads.push_back(head);
        }
        // Side by side: two groups' heads share at most a pixel column, as a second's heads do.
        for (std::size_t a = 0; a < heads.size(); ++a) {
            for (std::size_t b = a + 1; b < heads.size(); ++b) {
                const int shared = std::min(heads[a].right(), heads[b].right()) - std::max(heads[a].x, heads[b].x);
                EXPECT_LE(shared, 1) << a << " " << b;
            }
        }
    }
}

// One part's staff in MusicXML: its measures, each with an optional clef and its quarter notes.
std::string clef_changes_musicxml() {
    auto note = [](const char* step, int octave) {
        return std::string("<note><pitch><step>") + step + "</step><octave>" + std::to_string(octave) +
               "</octave></pitch><duration>1</duration><voice>1</voice><type>quarter</type></note>";
    };
    auto clef = [](const char* sign, int line) {
        return std::string("<attributes><clef><sign>") + sign + "</sign><line>" + std::to_string(line) +
               "</line></clef></attributes>";
    };
    return std::string("<?xml version=\"1.0\"?><score-partwise version=\"3.1\"><part-list>"
                       "<score-part id=\"P1\"><part-name>Right Hand</part-name></score-part></part-list>"
                       "<part id=\"P1\"><measure number=\"1\"><attributes><divisions>1</divisions></attributes>") +
           clef("F", 4) + note("C", 3) + note("E", 3) + note("G", 3) + note("C", 4) + "</measure><measure number=\"2\">" +
           clef("G", 2) + note("C", 5) + note("E", 5) + note("G", 5) + note("C", 6) + "</measure><measure number=\"3\">" +
           clef("C", 3) + note("C", 4) + note("D", 4) + note("E", 4) + note("F", 4) + "</measure></part></score-partwise>";
}

TEST_F(ReviewScoreView, EachNoteIsDrawnOnTheStaffOfTheClefInForceAtIt) {
    // A right hand that starts in the F clef, changes to G, then to C: each measure on its staff,
    // also after the score is saved and read again.
    const ArvolinScore read = review_prepare_score(parse_musicxml_bytes(clef_changes_musicxml(), "clefs.musicxml"));
    ASSERT_EQ(read.tracks.size(), 1u);
    EXPECT_EQ(read.tracks[0].clef, "F");
    const ArvolinScore reread = review_prepare_score(score_from_json(ScoreJson::parse(score_json_text(read))));
    EXPECT_EQ(score_json_text(reread), score_json_text(read));
    const struct {
        int midi;
        bool bass_staff;
        int step;  // from the bottom line of the staff it is drawn on, in half spacings
    } cases[] = {{48, true, 3},   {52, true, 5},   {55, true, 7},   {60, true, 10},    // F clef
                 {72, false, 5},  {76, false, 7},  {79, false, 9},  {84, false, 12},   // G clef
                 {60, false, -2}, {62, false, -1}, {64, false, 0},  {65, false, 1}};   // C clef
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    for (const ArvolinScore* score : {&read, &reread}) {
        SCOPED_TRACE(score == &read ? "as read" : "read again");
        Picture picture(1600, 980);
        const auto regions = draw(picture, *score, 6 * 480);  // the window holds all twelve beats
        ASSERT_EQ(regions.size(), std::size(cases));
        for (std::size_t i = 0; i < regions.size(); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(regions[i].note.note, c.midi);
            EXPECT_EQ(regions[i].note.start_tick, static_cast<std::int64_t>(i) * 480);
            const Rect head = regions[i].rect.inflated(-12, -12);
            const int bottom = c.bass_staff ? v.bass_bottom() : v.treble_bottom();
            EXPECT_EQ(head.center_y(), nearest_int(bottom - c.step * v.spacing / 2.0));
            EXPECT_TRUE(near(picture.pixel(head.center_x(), head.center_y()), TREBLE));
            EXPECT_EQ(review_drawn_staff(*score, regions[i].note), c.bass_staff ? 2 : 1);
        }
        // No ledger lines above the bass staff where the G-clef measure stands.
        const Rect over_bass{regions[4].rect.x, v.bass_top - 4 * v.spacing, regions[7].rect.right() - regions[4].rect.x,
                             4 * v.spacing - 2};
        int ledger_rows = 0;
        for (int y = over_bass.y; y < over_bass.bottom(); ++y) {
            if (near(picture.pixel(regions[5].rect.center_x() - 12, y), REVIEW_LEDGER_COLOR, 12)) ++ledger_rows;
        }
        EXPECT_EQ(ledger_rows, 0);
    }
}

TEST_F(ReviewScoreView, AClefChangeInTheMiddleOfALeftHandMovesOnlyItsLaterNotes) {
    // A piano's left hand (staff 2, F clef) changes to the G clef after its first beat, written
    // after a backup from the right hand: its later notes go to the treble staff, the right hand
    // and the first left-hand note stay where they were.
    auto note = [](const char* step, int octave, int duration, int staff) {
        return std::string("<note><pitch><step>") + step + "</step><octave>" + std::to_string(octave) +
               "</octave></pitch><duration>" + std::to_string(duration) + "</duration><voice>" +
               std::to_string(staff == 1 ? 1 : 5) + "</voice><type>" + (duration == 2 ? "half" : "quarter") +
               "</type><staff>" + std::to_string(staff) + "</staff></note>";
    };
    const std::string xml =
        std::string("<?xml version=\"1.0\"?><score-partwise version=\"3.1\"><part-list>"
                    "<score-part id=\"P1\"><part-name>Piano</part-name></score-part></part-list>"
                    "<part id=\"P1\"><measure number=\"1\"><attributes><divisions>1</divisions><staves>2</staves>"
                    "<clef number=\"1\"><sign>G</sign><line>2</line></clef>"
                    "<clef number=\"2\"><sign>F</sign><line>4</line></clef></attributes>") +
        note("C", 5, 2, 1) + note("E", 5, 2, 1) + "<backup><duration>4</duration></backup>" + note("C", 3, 1, 2) +
        "<attributes><clef number=\"2\"><sign>G</sign><line>2</line></clef></attributes>" + note("E", 4, 1, 2) +
        note("G", 4, 1, 2) + note("D", 4, 1, 2) + "</measure></part></score-partwise>";
    const ArvolinScore score = review_prepare_score(parse_musicxml_bytes(xml, "hands.musicxml"));
    ASSERT_EQ(score.tracks.size(), 2u);
    EXPECT_EQ(score.tracks[0].clef, "G");
    EXPECT_EQ(score.tracks[1].clef, "F");
    const struct {
        int midi;
        std::int64_t staff;  // the part's own staff
        std::int64_t drawn;
        int step;
    } cases[] = {{72, 1, 1, 5}, {48, 2, 2, 3}, {64, 2, 1, 0}, {76, 1, 1, 7}, {67, 2, 1, 2}, {62, 2, 1, -1}};
    Picture picture(1600, 980);
    const auto regions = draw(picture, score);
    ASSERT_EQ(regions.size(), std::size(cases));
    const ReviewVerticalGeometry v = review_vertical_geometry(PANEL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.midi);
        const auto region = std::find_if(regions.begin(), regions.end(),
                                         [&](const ReviewHitRegion& r) { return r.note.note == c.midi; });
        ASSERT_NE(region, regions.end());
        EXPECT_EQ(region->note.staff, c.staff);  // its hand stays its staff's
        EXPECT_EQ(review_drawn_staff(score, region->note), c.drawn);
        const int bottom = c.drawn == 1 ? v.treble_bottom() : v.bass_bottom();
        EXPECT_EQ(region->rect.inflated(-12, -12).center_y(), nearest_int(bottom - c.step * v.spacing / 2.0));
    }
}

TEST_F(ReviewScoreView, TheStavesKeepOneHeightWhileTheViewScrolls) {
    // At the smallest window: C5s, then C8 at beat 16 and A0 at beat 24. Wherever the view
    // stands, the staves stand where the whole score has room, the mouse reads them there, and
    // every head in view is whole inside the panel.
    const Rect panel = review_manager_panel_geometry(SHEET_MUSIC_MANAGER_WINDOW.min_width,
                                                     SHEET_MUSIC_MANAGER_WINDOW.min_height, "score", true)
                           .left;
    std::vector<ScoreNote> notes;
    for (std::int64_t beat = 0; beat < 4; ++beat) {
        notes.push_back(make_note({.id = beat + 1, .key = 72, .start = beat * 480, .end = beat * 480 + 480, .type = "quarter"}));
    }
    notes.push_back(make_note({.id = 5, .key = 108, .start = 16 * 480, .end = 17 * 480, .type = "quarter"}));
    notes.push_back(make_note({.id = 6, .staff = 2, .key = 21, .start = 24 * 480, .end = 25 * 480, .type = "quarter"}));
    notes.push_back(make_note({.id = 7, .key = 72, .start = 31 * 480, .end = 32 * 480, .type = "quarter"}));
    const ArvolinScore score = make_score(notes);
    const ReviewVerticalGeometry mouse = review_vertical_geometry(panel, score);
    std::optional<std::vector<int>> first;
    for (const int beat : {0, 4, 8, 16, 20, 24, 31}) {
        SCOPED_TRACE(beat);
        Picture picture(SHEET_MUSIC_MANAGER_WINDOW.min_width, SHEET_MUSIC_MANAGER_WINDOW.min_height);
        picture.fill(BACKGROUND_COLOR);
        const auto regions = draw_review_recognized_score(picture, panel, score, beat * 480.0, 1.0, std::nullopt,
                                                          {*tiny, *header, *detail});
        const std::vector<int> lines = staff_line_rows(picture, review_score_horizontal_geometry(panel).staff_left + 4, panel);
        ASSERT_EQ(lines.size(), 10u);
        if (!first) first = lines;
        EXPECT_EQ(lines, *first);
        EXPECT_EQ(lines[0], mouse.treble_top);
        EXPECT_EQ(lines[5], mouse.bass_top);
        for (const ReviewHitRegion& region : regions) {
            SCOPED_TRACE(region.note.note);
            EXPECT_GT(region.rect.y, panel.y);
            EXPECT_LT(region.rect.bottom(), panel.bottom());
        }
    }
    // The window's own staves: measured when the score is given, the same when the view measures.
    const ReviewStaffReach reach = review_staff_reach(score);
    EXPECT_EQ(reach.treble_high, 26);
    EXPECT_EQ(reach.bass_low, -13);
    const ReviewVerticalGeometry given = review_vertical_geometry(panel, reach);
    EXPECT_EQ(given.treble_top, mouse.treble_top);
    EXPECT_EQ(given.bass_top, mouse.bass_top);
}

TEST_F(ReviewScoreView, TheNaturalIsAsLargeAsTheSharpAndFlatAndClearOfADownStem) {
    // D5 with a down stem and each sign: the sign, found as a blot of its own left of the head
    // (one touching the stem would be one blot with it), is as tall as the sharp and leaves a
    // gap before the stem.
    struct Sign {
        const char* name;
        int key;
        int alter;
        const char* accidental;
        Rect blot;
        int gap = 0;
    };
    Sign signs[] = {{"sharp", 75, 1, "sharp", {}}, {"flat", 73, -1, "flat", {}}, {"natural", 74, 0, "natural", {}}};
    for (Sign& sign : signs) {
        SCOPED_TRACE(sign.name);
        ScoreNote note = chord_note(1, sign.key, "D", sign.alter, 5, 0, "quarter", "down");
        note.accidental = sign.accidental;
        const ArvolinScore score = make_score({note});
        Picture picture(1600, 980);
        const auto regions = draw(picture, score);
        ASSERT_EQ(regions.size(), 1u);
        const Rect head = regions[0].rect.inflated(-12, -12);
        // The stem's left edge, below the head.
        int stem_left = head.x + 4;
        for (int x = head.x + 3; x >= head.x - 4; --x) {
            if (near(picture.pixel(x, head.bottom() + 12), TREBLE, 90)) stem_left = x;
        }
        ASSERT_LT(stem_left, head.x + 3);
        const Rect area{head.x - 40, head.y - 30, 40 + 4, head.h + 60};
        const std::vector<Rect> blots = sign_blots(picture, area, TREBLE, 1);
        // The tallest blot apart from the stem and head (a sharp's thin strokes leave specks).
        auto own = blots.end();
        for (auto it = blots.begin(); it != blots.end(); ++it) {
            if (it->right() < head.x - 1 && (own == blots.end() || it->h > own->h)) own = it;
        }
        ASSERT_NE(own, blots.end()) << "no sign apart from the stem and head";
        sign.blot = *own;
        sign.gap = stem_left - own->right();
        EXPECT_GE(sign.gap, 2);
    }
    const Rect& sharp = signs[0].blot;
    const Rect& flat = signs[1].blot;
    const Rect& natural = signs[2].blot;
    EXPECT_GE(natural.h * 10, sharp.h * 9) << natural.h << " vs " << sharp.h;
    EXPECT_LE(natural.h * 10, flat.h * 11) << natural.h << " vs " << flat.h;
    EXPECT_GE(natural.w * 2, sharp.w) << natural.w << " vs " << sharp.w;
    EXPECT_LE(natural.w, sharp.w);
    // Centred on the head's line like the sharp.
    EXPECT_LE(std::abs((natural.y + natural.h / 2) - (sharp.y + sharp.h / 2)), 2);
}

}  // namespace
}  // namespace arvolin
