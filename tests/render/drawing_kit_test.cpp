/*
 * Checks the drawing helpers by calling them on real fonts and in-memory pictures, then reading
 * back sizes, pixels and cache counts. Text and halo results live in caches that outlast a single
 * test, so those fixtures empty them first and the counts can be absolute. Expected text widths
 * are measured with the same font rather than written as numbers, so they hold for whatever face
 * gets loaded. The icon tests build small folder trees in a temporary directory and follow an
 * asset from the candidate list, through the search, to the loaded picture or the drawn fallback.
 */
#include "render/drawing_kit.h"

#include <SDL2/SDL.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fstream>

#include "engine/utf8.h"
#include "support/temp_dir.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;

// Each test gets a new fixture object, hence a new font, while the cache belongs to the drawing
// code and carries over. SetUp must therefore empty it, or counts such as 1u and 2u would depend
// on which tests ran before.
class TextCacheTest : public ::testing::Test {
protected:
    void SetUp() override { clear_text_cache(); }
    Font font{"Arial", 12};
};

TEST_F(TextCacheTest, NulCharactersAreDroppedAndShareTheEntry) {
    // The explicit length 3 matters: built from the bare literal, the string would end at the NUL
    // and hold only "A".
    Picture with = render_text_cached(font, std::string("A\0B", 3), TEXT_COLOR);
    Picture without = render_text_cached(font, "AB", TEXT_COLOR);
    EXPECT_EQ(text_cache_size(), 1u);
    EXPECT_EQ(with.surface(), without.surface());  // the same cached picture
    // Comparing with the uncached rendering of "AB" shows that the NUL left no gap or box glyph in
    // the cached picture.
    EXPECT_EQ(with.width(), render_text(font, "AB", TEXT_COLOR).width());
}

TEST_F(TextCacheTest, HitsReturnTheCachedPictureAndColoursAreSeparateKeys) {
    Picture first = render_text_cached(font, "Play", TEXT_COLOR);
    Picture again = render_text_cached(font, "Play", TEXT_COLOR);
    EXPECT_EQ(first.surface(), again.surface());
    // Same font and text in another colour. Two calls above share one entry and this one adds the
    // second, so the count is 2 and not 3.
    render_text_cached(font, "Play", Rgb{244, 246, 254});
    EXPECT_EQ(text_cache_size(), 2u);
}

TEST_F(TextCacheTest, LeastRecentlyUsedEntryGoesPastTheLimit) {
    render_text_cached(font, "first", TEXT_COLOR);
    render_text_cached(font, "kept", TEXT_COLOR);
    // Two entries are already in, so this brings the cache exactly to its limit without evicting.
    // From oldest to newest it holds first, kept, t0, t1 and so on.
    for (std::size_t i = 0; i < TEXT_CACHE_MAX_ENTRIES - 2; ++i) {
        render_text_cached(font, "t" + std::to_string(i), TEXT_COLOR);
    }
    EXPECT_EQ(text_cache_size(), TEXT_CACHE_MAX_ENTRIES);
    render_text_cached(font, "kept", TEXT_COLOR);  // a hit moves it to the recent end
    // The cache is full, so this insertion drops the oldest entry, which is "first". "kept" would
    // survive this step even if the hit had not moved it, because it was only second in line.
    render_text_cached(font, "one more", TEXT_COLOR);
    EXPECT_EQ(text_cache_size(), TEXT_CACHE_MAX_ENTRIES);
    EXPECT_FALSE(text_cache_contains(font, "first", TEXT_COLOR));
    EXPECT_TRUE(text_cache_contains(font, "kept", TEXT_COLOR));
    // This second eviction proves the move. Had the hit left "kept" in place it would go now;
    // since it moved to the recent end, "t0" is the oldest and goes instead.
    render_text_cached(font, "another", TEXT_COLOR);
    EXPECT_FALSE(text_cache_contains(font, "t0", TEXT_COLOR));
    EXPECT_TRUE(text_cache_contains(font, "kept", TEXT_COLOR));
}

// The key tells font objects apart, not just face and size: an equal twin still gets its own
// entry.
TEST_F(TextCacheTest, FontObjectsOfTheSameFaceHaveSeparateEntries) {
    Font twin("Arial", 12);
    render_text_cached(font, "Same", TEXT_COLOR);
    render_text_cached(twin, "Same", TEXT_COLOR);
    EXPECT_EQ(text_cache_size(), 2u);
    // A font made after another was destroyed does not hit the old font's entries.
    {
        // The inner block ends this font's life before the next is made, so the newcomer may well
        // occupy the same address. A key that relied on the address alone could then return the
        // picture drawn at size 30.
        Font short_lived("Arial", 30);
        render_text_cached(short_lived, "Big", TEXT_COLOR);
    }
    Font newcomer("Arial", 9);
    EXPECT_FALSE(text_cache_contains(newcomer, "Big", TEXT_COLOR));
    // The height must be that of the size 9 font, which a stale picture from the size 30 font
    // would not give.
    EXPECT_EQ(render_text_cached(newcomer, "Big", TEXT_COLOR).height(), newcomer.height());
}

TEST_F(TextCacheTest, UndecodableBytesShowAsReplacementCharactersUnderTheTextsOwnKey) {
    // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it, so it cannot
    // be decoded.
    const std::string bad = "caf\xE9";  // Latin-1 byte, not UTF-8
    Picture p = render_text_cached(font, bad, ERROR_COLOR);
    EXPECT_EQ(p.width(), render_text(font, "caf\uFFFD", ERROR_COLOR).width());
    // The entry is filed under the bytes as given, and the repaired spelling is not a key. This
    // differs from NUL characters, which are removed before the lookup, so that both spellings
    // share an entry.
    EXPECT_TRUE(text_cache_contains(font, bad, ERROR_COLOR));
    EXPECT_FALSE(text_cache_contains(font, "caf\uFFFD", ERROR_COLOR));
    EXPECT_EQ(render_text_cached(font, "", TEXT_COLOR).width(), 0);
}

TEST(FitText, WholeWhereItFitsElseTheLongestPrefixWithAnEllipsis) {
    Font font("Arial", 13);
    struct Case {
        std::string text;
        int width;
    };
    const std::string long_status =
        "Configuration loaded: 11 MIDI file(s), per-track instruments/colors/hands/states, gain/velocity "
        "settings, and 1024-voice polyphony restored.";
    // The same long status is tried at two widths, and the accented text uses two bytes per
    // letter, so a cut made by bytes could split one. The loop measures each text to decide
    // whether it should stay whole, so no case has to state its expected result.
    const std::vector<Case> cases = {
        {"Loaded MIDI: 120 notes", 400},
        {long_status, 704},
        {long_status, 120},
        {"Track 3 of 3: Ноктюрн – 夜想曲 ♭ für Klavier, zweite Fassung", 180},  // multi-byte and fallback glyphs
        {"ééééééééééééééééééééééééééééééé", 60},
        {"WWWWWWW", font.text_width("WWWWWWW")},  // exactly the width: whole
    };
    for (const Case& c : cases) {
        const std::string fitted = fit_text(font, c.text, c.width);
        // A cut inside a multi-byte character would leave a broken sequence at the end, which this
        // catches before the prefix is compared.
        EXPECT_TRUE(utf8_valid(fitted)) << c.text;
        EXPECT_LE(font.text_width(fitted), c.width) << c.text;
        if (font.text_width(c.text) <= c.width) {
            EXPECT_EQ(fitted, c.text);
            continue;
        }
        // The sizes are unsigned: with fewer than three bytes, size() - 3 would wrap to a huge
        // value and substr would throw. The assertion ends the test first.
        ASSERT_GE(fitted.size(), 3u) << c.text;
        ASSERT_EQ(fitted.substr(fitted.size() - 3), "...") << c.text;
        const std::string kept = fitted.substr(0, fitted.size() - 3);
        EXPECT_EQ(c.text.compare(0, kept.size(), kept), 0) << "a prefix of whole code points: " << c.text;
        // Takes one more code point than was kept and puts the dots back. If that still fitted,
        // the text was cut too early. The next code point always exists, since the whole text is
        // already known to be too wide.
        const std::string one_more = utf8_prefix(c.text, utf8_length(kept) + 1) + "...";
        EXPECT_GT(font.text_width(one_more), c.width) << "the longest prefix that fits: " << c.text;
    }
    // One pixel less than the dots need gives an empty string, not one or two dots.
    EXPECT_EQ(fit_text(font, "Anything at all", font.text_width("...") - 1), "");
    EXPECT_EQ(fit_text(font, "", 0), "");
    // Undecodable bytes are measured as the U+FFFD they are drawn as.
    EXPECT_EQ(fit_text(font, "bad \xff byte and a long tail that does not fit", 300),
              fit_text(font, "bad \uFFFD byte and a long tail that does not fit", 300));
}

// A status text too wide for its room loses the middle of its path, never the reason after it.
TEST(StatusText, APathLosesItsMiddleAndTheReasonStaysWhole) {
    Font font("Arial", 13);
    const std::string folder = "/home/learner/Music/SoundFonts/collections/2024/orchestral/strings and pads";
    const std::string reason = ": it is not a regular file (a pipe, device or socket)";
    const std::string sf2 = "Could not load SF2: Cannot open " + folder + "/Strings.sf2" + reason;
    const std::string loading = "Loading " + folder + "/Nocturne in E flat.mid...";
    // Only the two ends of the result are fixed, since how much of the middle survives depends on
    // the font's measured widths.
    struct Case {
        std::string name;
        std::string text;
        int width;
        std::string start;  // what the shown text begins with
        std::string end;    // and ends with
    };
    // The cases go through each outcome in turn: unchanged, path cut with the reason kept, path
    // cut with its file name kept, and two plain cuts at the end. The same SF2 text at 680 and at
    // 200 shows that the available width alone decides between shortening the path and giving up
    // on the reason.
    const std::vector<Case> cases = {
        {"fits whole", "Could not load SF2: Cannot open /a.sf2" + reason, 2000, "Could not load SF2: Cannot open /a.sf2",
         reason},
        {"the path shortened before the reason", sf2, 680, "Could not load SF2: Cannot open /", "Strings.sf2" + reason},
        {"a path at the end", loading, 300, "Loading /", "E flat.mid..."},
        {"no room even for the reason: cut at the end", sf2, 200, "Could not load SF2: Cannot", "..."},
        {"no path: cut at the end", "Requested 70000 voices; FluidSynth is using 65535 voices and more words", 200,
         "Requested 70000", "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = fit_status_text(font, c.text, c.width);
        EXPECT_LE(font.text_width(shown), c.width) << shown;
        // Searching backwards from position 0 can only match at the very start, so this is a
        // starts-with check.
        EXPECT_EQ(shown.rfind(c.start, 0), 0u) << shown;
        // Needed before the subtraction below, which is unsigned and would wrap if the result were
        // shorter than the expected ending.
        ASSERT_GE(shown.size(), c.end.size()) << shown;
        EXPECT_EQ(shown.substr(shown.size() - c.end.size()), c.end) << shown;
        if (font.text_width(c.text) <= c.width) {
            EXPECT_EQ(shown, c.text);
        }
    }
    // The path keeps as much as fits: one more of its code points would not.
    const std::string shown = fit_status_text(font, sf2, 680);
    // The SF2 message contains no dots in a row of its own, so the first "..." found is the one
    // put in by the shortening. The loading text would not do here, as it already ends in dots.
    const std::size_t cut = shown.find("...");
    ASSERT_NE(cut, std::string::npos);
    // An X inserted at the cut stands for one more character of the path. It must push the text
    // past 680, so less than an X's width was left unused.
    EXPECT_GT(font.text_width(shown.substr(0, cut) + "X" + shown.substr(cut)), 680) << shown;
    // The bytes FF and FE never occur in UTF-8. One sits before the path and one inside it, so
    // both parts must be measured and returned with U+FFFD in their place.
    EXPECT_EQ(fit_status_text(font, "bad \xff /path/\xfe/and more words that do not fit: reason", 200),
              fit_status_text(font, "bad \uFFFD /path/\uFFFD/and more words that do not fit: reason", 200));
}

TEST(PanelText, PlacesTextByTopLeftAndByVerticalCentre) {
    Font font("Arial", 14);
    Picture target(200, 60);
    Picture p = draw_panel_text(target, font, "Tempo", 10, 5);
    EXPECT_EQ(p.width(), render_text(font, "Tempo", TEXT_COLOR).width());
    // Finds the first row with any ink, and -1 remains if nothing was drawn, which fails the lower
    // bound. The ink may start below y 5, because glyphs need not touch the top of their picture,
    // but it must start within the picture's height.
    int top = -1;
    for (int y = 0; y < target.height() && top < 0; ++y) {
        for (int x = 0; x < target.width(); ++x) {
            if (target.pixel(x, y).a > 0) {
                top = y;
                break;
            }
        }
    }
    EXPECT_GE(top, 5);
    EXPECT_LT(top, 5 + p.height());

    // The same text centred on 30.9 sits as if centred on 30.
    Picture a(200, 60);
    Picture b(200, 60);
    // The fraction is dropped, not rounded. Rounding 30.9 to 31 would put the text one row lower
    // than the reference below, which is placed at 30 minus half the height.
    Picture shown = draw_panel_text_center_y(a, font, "Tempo", 10, 30.9);
    b.blit(shown, 10, 30 - shown.height() / 2);
    for (int y = 0; y < 60; ++y) {
        // All rows but only every third column are compared; a vertical shift of the text still
        // shows up in those columns.
        for (int x = 0; x < 200; x += 3) {
            ASSERT_EQ(a.pixel(x, y), b.pixel(x, y)) << x << "," << y;
        }
    }
}

// The halo cache also outlives a test, so it is emptied before each one for the entry counts to
// start from zero.
class HaloTest : public ::testing::Test {
protected:
    void SetUp() override { clear_neon_halo_cache(); }
};

TEST_F(HaloTest, RingsAreWrittenInnerOverOuterWithoutBlending) {
    Picture target(120, 80);
    draw_neon_halo(target, {30, 30, 40, 20}, VELT_CYAN, 6);
    EXPECT_EQ(neon_halo_cache_size(), 1u);
    // Along the left edge at mid height (y 40): columns by ring.
    struct Case {
        int x;
        int alpha;
    };
    // Columns 25 to 27 show that rings replace what lies under them: alpha is 28 there, whereas
    // blending 28 over 14 would give about 40. Likewise the inner ring stays at 55 over both
    // others.
    const Case cases[] = {
        {21, 0},                      // outside every ring
        {22, 14}, {23, 14}, {24, 14},  // outer ring only (grow 16, 6 wide)
        {25, 28}, {26, 28}, {27, 28},  // middle ring over the outer one
        {28, 55}, {29, 55}, {30, 55},  // inner ring over both
        {31, 0}, {50, 0},              // inside the rectangle
    };
    for (const Case& c : cases) {
        const Rgba px = target.pixel(c.x, 40);
        EXPECT_EQ(px.a, c.alpha) << "x " << c.x;
        if (c.alpha > 0) {
            // Premultiplied storage: faint pixels carry coarse colour.
            const int tolerance = 2 + 255 / c.alpha;
            EXPECT_NEAR(px.b, 255, tolerance) << "x " << c.x;
            EXPECT_NEAR(px.g, 217, tolerance) << "x " << c.x;
        }
    }
    // An odd growth puts the extra pixel on the right: the inner ring ends at x 70 + 2.
    EXPECT_EQ(target.pixel(72, 40).a, 55);
    // The inner ring grows the rectangle by 5, to a width of 45 from x 28, so its last column is
    // 72. Column 69 is already inside the ring and stays empty.
    EXPECT_EQ(target.pixel(69, 40).a, 0);
}

TEST_F(HaloTest, HaloBlendsOntoWhatIsThere) {
    Picture target(100, 60);
    target.fill(BACKGROUND_COLOR);
    draw_neon_halo(target, {30, 20, 40, 20}, Rgba(VELT_CYAN, 10));  // only RGB counts
    const Rgba px = target.pixel(29, 30);
    EXPECT_EQ(px.a, 255);
    // The pixel just left of the rectangle lies in the inner ring. Green goes from 9 toward 217 by
    // 55/255, which is 9 + 44 = 53.
    EXPECT_NEAR(px.g, 9 + (217 - 9) * 55 / 255, 2);
    EXPECT_EQ(target.pixel(50, 30), Rgba(BACKGROUND_COLOR));
}

TEST_F(HaloTest, CachedByShapeNotPositionAndBounded) {
    Picture target(300, 300);
    draw_neon_halo(target, {10, 10, 30, 30}, VELT_CYAN);
    draw_neon_halo(target, {100, 100, 30, 30}, VELT_CYAN);
    EXPECT_EQ(neon_halo_cache_size(), 1u);
    // Changing only the radius, then only the colour, each adds an entry, while the move to
    // another position above did not.
    draw_neon_halo(target, {10, 10, 30, 30}, VELT_CYAN, 3);
    draw_neon_halo(target, {10, 10, 30, 30}, ELECTRIC_BLUE);
    EXPECT_EQ(neon_halo_cache_size(), 3u);
    // Widths 5 to 204 give 200 more distinct shapes, so 203 have been asked for in all and the
    // cache has to discard some to stay at its limit.
    for (int i = 0; i < 200; ++i) {
        draw_neon_halo(target, {0, 0, 5 + i, 5}, VELT_CYAN);
    }
    EXPECT_EQ(neon_halo_cache_size(), NEON_HALO_CACHE_MAX_ENTRIES);
}

// Tall halos are a shorter halo with its middle rows repeated: pixel for pixel the halo drawn
// whole, for narrow and wide rectangles, small and large radii.
TEST_F(HaloTest, TallHalosMatchTheHaloDrawnWhole) {
    const Rect rects[] = {{30, 20, 12, 300}, {31, 25, 20, 97}, {40, 18, 20, 67}, {20, 30, 150, 201},
                          {25, 22, 3, 140}, {35, 40, 60, 90}};
    // Zero and negative radii are included because both ways of drawing must also agree on those.
    const int radii[] = {0, 3, 6, 11, -2};
    const Rgba colors[] = {VELT_CYAN, Rgba(250, 120, 30), Rgba(40, 200, 90, 17)};
    for (const Rect& rect : rects) {
        for (int radius : radii) {
            for (const Rgba& color : colors) {
                Picture pictures[2] = {Picture(240, 360), Picture(240, 360)};
                for (int way = 0; way < 2; ++way) {
                    // Pass 0 draws with the shortcuts off and pass 1 with them on. The call
                    // returns the earlier setting, which is put back after each drawing so that
                    // nothing later runs with a changed switch.
                    const bool previous = set_drawing_shortcuts(way == 1);
                    pictures[way].fill(BACKGROUND_COLOR);
                    // The translucent band makes the backdrop differ from row to row. Repeated
                    // halo rows must blend with what lies under each of them; copying finished
                    // rows would show up here.
                    pictures[way].fill_rect({0, 100, 240, 60}, Rgba(200, 30, 90, 120));
                    draw_neon_halo(pictures[way], rect, color, radius);
                    set_drawing_shortcuts(previous);
                }
                const unsigned char* a = cairo_image_surface_get_data(pictures[0].surface());
                const unsigned char* b = cairo_image_surface_get_data(pictures[1].surface());
                const int stride = cairo_image_surface_get_stride(pictures[0].surface());
                // Compares the raw pixel memory of all 360 rows, so a difference of one in a
                // single channel fails.
                ASSERT_EQ(std::memcmp(a, b, static_cast<std::size_t>(stride) * 360), 0)
                    << rect.w << " x " << rect.h << ", radius " << radius;
            }
        }
    }
}

TEST_F(HaloTest, EmptyRectangleDrawsAndCachesNothing) {
    Picture target(50, 50);
    // Zero width and negative height are both treated as empty, and neither may leave an entry
    // behind.
    draw_neon_halo(target, {10, 10, 0, 10}, VELT_CYAN);
    draw_neon_halo(target, {10, 10, 10, -3}, VELT_CYAN);
    EXPECT_EQ(neon_halo_cache_size(), 0u);
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 50; ++x) {
            ASSERT_EQ(target.pixel(x, y).a, 0);
        }
    }
}

TEST(VeltRule, FourSegmentsTwoRowsLaterSegmentOwnsTheSharedPixel) {
    Picture target(120, 10);
    draw_velt_rule(target, 10, 4, 100);
    struct Case {
        int x;
        Rgb color;
    };
    // A width of 100 gives quarter points at 10, 35, 60, 85 and 110. Segments include both their
    // ends, so 35 belongs to two of them and takes the later colour, and the rule covers 101
    // pixels.
    const Case cases[] = {
        {10, VELT_CYAN},       {34, VELT_CYAN},   {35, ELECTRIC_BLUE}, {59, ELECTRIC_BLUE},
        {60, ELECTRIC_VIOLET}, {85, VELT_MAGENTA}, {110, VELT_MAGENTA},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(target.pixel(c.x, 4), Rgba(c.color)) << c.x;
        EXPECT_EQ(target.pixel(c.x, 5), Rgba(c.color)) << c.x;
        EXPECT_EQ(target.pixel(c.x, 3).a, 0) << c.x;
        EXPECT_EQ(target.pixel(c.x, 6).a, 0) << c.x;
    }
    EXPECT_EQ(target.pixel(9, 4).a, 0);
    EXPECT_EQ(target.pixel(111, 4).a, 0);
}

TEST(VeltRule, ZeroWidthStillDrawsAOnePixelLongRule) {
    Picture zero(20, 10);
    Picture one(20, 10);
    draw_velt_rule(zero, 5, 2, 0);
    draw_velt_rule(one, 5, 2, 1);
    // With so short a rule the segments fall on the same pixel, and the last one drawn, magenta,
    // is what remains.
    EXPECT_EQ(zero.pixel(5, 2), Rgba(VELT_MAGENTA));
    for (int x = 0; x < 20; ++x) {
        EXPECT_EQ(zero.pixel(x, 2), one.pixel(x, 2)) << x;
    }
    EXPECT_EQ(zero.pixel(4, 2).a, 0);
    EXPECT_EQ(zero.pixel(7, 2).a, 0);
}

TEST(ShortenPath, Table) {
    const std::string seventy(70, 'x');
    std::string accented;
    for (int i = 0; i < 70; ++i) accented += "\u00e9";
    std::string accented59;
    for (int i = 0; i < 59; ++i) accented59 += "\u00e9";
    struct Case {
        std::string path;
        std::size_t max_chars;
        std::string expected;
    };
    // The limit counts the dots: 70 letters at limit 62 keep 59 plus 3, and at 50 they keep 47
    // plus 3. A name of exactly 62 stays whole while 63 is cut. A trailing slash is ignored to
    // find the folder's name. With a limit of 2 the dots still appear, though they are longer than
    // the limit.
    const Case cases[] = {
        {"", 62, "No file selected"},
        {"/music/etudes/op10no1.mid", 62, "op10no1.mid"},
        {"song.mid", 62, "song.mid"},
        {"/a/" + seventy, 62, std::string(59, 'x') + "..."},
        {"/a/" + std::string(62, 'y'), 62, std::string(62, 'y')},
        {"/a/" + std::string(63, 'y'), 62, std::string(59, 'y') + "..."},
        {"/a/" + seventy, 50, std::string(47, 'x') + "..."},
        {"/a/" + accented, 62, accented59 + "..."},  // code points, not bytes
        {"/sf2/folder/", 62, "folder"},
        {"/a/abcdef", 2, "..."},
    };
    for (const Case& c : cases) {
        const std::string got = shorten_path(c.path, c.max_chars);
        EXPECT_EQ(got, c.expected) << c.path;
        EXPECT_TRUE(utf8_valid(got));
    }
}

class IconTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root / "app" / "bin"); }
    // Passes three separate starting folders, so a path in the result shows which of them it came
    // from.
    std::vector<fs::path> folders() const {
        return icon_candidate_folders(root / "app" / "code", root / "app" / "unpack",
                                      root / "app" / "bin");
    }
    // The size tells the tests which file was loaded, since all icons written here share one
    // colour.
    void put_icon(const fs::path& folder, int size) {
        fs::create_directories(folder);
        Picture p(size, size);
        p.fill(Rgb{1, 2, 3});
        p.save_png((folder / ICON_FILE_NAME).string());
    }
    // Must stay declared before root, which is a reference to its path: members are initialised in
    // the order they are declared.
    const testing::TempDir folder;
    const fs::path& root = folder.path();
};

TEST_F(IconTest, CandidateFoldersInSearchOrder) {
    const auto f = folders();
    const fs::path app = root / "app";
    // The order is the priority. Besides each starting folder's own assets, it includes the assets
    // beside the code folder and the Resources folder beside bin. Most of these folders do not
    // exist here, so the list is built without looking at the disk.
    const std::vector<fs::path> expected = {
        app / "code" / "assets",     app / "assets",           app / "unpack" / "assets",
        app / "unpack",              app / "bin" / "assets",   app / "bin" / "_internal" / "assets",
        app / "Resources" / "assets",
    };
    EXPECT_EQ(f, expected);
}

TEST_F(IconTest, FirstFolderHoldingARegularFileWins) {
    EXPECT_FALSE(find_icon_file(folders()).has_value());
    // The icon goes into the sixth candidate first, then into the second, which must win although
    // it was added later.
    put_icon(root / "app" / "bin" / "_internal" / "assets", 20);
    EXPECT_EQ(find_icon_file(folders()), root / "app" / "bin" / "_internal" / "assets" / ICON_FILE_NAME);
    put_icon(root / "app" / "assets", 30);
    EXPECT_EQ(find_icon_file(folders()), root / "app" / "assets" / ICON_FILE_NAME);
    // A folder of that name is not the icon.
    fs::create_directories(root / "app" / "code" / "assets" / ICON_FILE_NAME);
    EXPECT_EQ(find_icon_file(folders()), root / "app" / "assets" / ICON_FILE_NAME);
    Picture icon = create_window_icon_from(find_icon_file(folders()));
    EXPECT_EQ(icon.width(), 30);  // the asset at its own size
    EXPECT_EQ(icon.pixel(3, 3), Rgba(1, 2, 3, 255));
}

TEST_F(IconTest, MissingOrUnreadableAssetGivesTheDrawnIcon) {
    for (const bool corrupt : {false, true}) {
        std::optional<fs::path> asset;
        if (corrupt) {
            asset = root / ICON_FILE_NAME;
            // The temporary stream is destroyed at the end of this statement, which writes out and
            // closes the file before the loader opens it.
            std::ofstream(*asset) << "not a png";
        }
        // Both an absent path and a file that cannot be decoded must end in the same drawn 64 by
        // 64 picture, so one set of pixel checks serves both rounds.
        Picture icon = create_window_icon_from(asset);
        ASSERT_EQ(icon.width(), 64);
        ASSERT_EQ(icon.height(), 64);
        EXPECT_EQ(icon.pixel(0, 0).a, 0);                       // rounded corner
        EXPECT_EQ(icon.pixel(32, 6), Rgba(18, 18, 24, 255));    // the square
        EXPECT_EQ(icon.pixel(1, 32), Rgba(72, 78, 96, 255));    // its outline
        EXPECT_EQ(icon.pixel(31, 20), Rgba(50, 170, 255, 255)); // the monogram's apex
        EXPECT_EQ(icon.pixel(31, 31), Rgba(225, 115, 65, 255)); // its cross stroke
        EXPECT_EQ(icon.pixel(10, 57), Rgba(235, 235, 235, 255)); // a white key
        EXPECT_EQ(icon.pixel(8, 57), Rgba(70, 70, 78, 255));    // its outline
        EXPECT_EQ(icon.pixel(16, 50), Rgba(25, 25, 30, 255));   // a black key
        EXPECT_EQ(icon.pixel(27, 50), Rgba(235, 235, 235, 255)); // no black key there
    }
}

TEST(ShippedIcon, AssetLoadsAndIsNotTheFallback) {
    const fs::path asset = fs::path(ARVOLIN_SOURCE_DIR) / "assets" / ICON_FILE_NAME;
    ASSERT_TRUE(fs::is_regular_file(asset));
    Picture icon = create_window_icon_from(asset);
    EXPECT_GE(icon.width(), 64);
    EXPECT_EQ(icon.width(), icon.height());
    EXPECT_EQ(icon.pixel(0, 0).a, 0);  // transparent corner
    EXPECT_EQ(icon.pixel(icon.width() / 2, icon.height() / 2).a, 255);
    // Starting from the build folder, the asset is found through the parent's assets folder, which
    // is second in the candidate list.
    EXPECT_EQ(find_icon_file(icon_candidate_folders(fs::path(ARVOLIN_SOURCE_DIR) / "build",
                                                    fs::path(ARVOLIN_SOURCE_DIR) / "build",
                                                    fs::path(ARVOLIN_SOURCE_DIR) / "build")),
              asset);
}

TEST(WindowIcon, AppliesToARealWindow) {
    // Set before SDL_Init, which picks the video driver; the dummy driver needs no display. The
    // final 1 overrides a value already in the environment.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("icon", 0, 0, 32, 32, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    EXPECT_TRUE(apply_window_icon(window));
    // A null window is reported as false, so a caller may pass one without checking.
    EXPECT_FALSE(apply_window_icon(nullptr));
    SDL_DestroyWindow(window);
    SDL_Quit();
}

}  // namespace
}  // namespace arvolin
