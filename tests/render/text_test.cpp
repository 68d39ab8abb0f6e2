/*
 * Exercises font lookup, text measuring and text drawing with real font files, so Liberation Sans
 * and DejaVu Sans have to be installed. Most drawing tests render a string into a Picture, then
 * compare its size with what the Font reports for the same string and read single pixels back.
 * Measuring and drawing are held to the same result, including for empty, invalid and overlong
 * text.
 */
#include "render/text.h"

#include <SDL2/SDL_ttf.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/utf8.h"

namespace arvolin {
namespace {

// Counts pixels more than half opaque, so faint antialiased edges are left out. Equal counts serve
// below as a cheap sign that two pictures show the same glyph.
int opaque_pixels(const Picture& p) {
    int count = 0;
    for (int y = 0; y < p.height(); ++y) {
        for (int x = 0; x < p.width(); ++x) {
            count += p.pixel(x, y).a > 128 ? 1 : 0;
        }
    }
    return count;
}

TEST(FontResolver, ArialResolvesToLiberationSansHonouringBold) {
    const auto bold = find_font_file("Arial", true);
    const auto regular = find_font_file("Arial", false);
    // Both optionals are dereferenced below, so a failed lookup has to end the test here.
    ASSERT_TRUE(bold && regular);
    EXPECT_EQ(std::filesystem::path(*bold).filename(), "LiberationSans-Bold.ttf");
    EXPECT_EQ(std::filesystem::path(*regular).filename(), "LiberationSans-Regular.ttf");
    Font font("Arial", 12, true);
    EXPECT_EQ(std::filesystem::path(font.file()).filename(), "LiberationSans-Bold.ttf");
    EXPECT_TRUE(font.bold());
}

TEST(Font, EveryObjectHasItsOwnSerialThatMovesWithIt) {
    Font a("Arial", 12);
    Font b("Arial", 12);
    EXPECT_NE(a.serial(), b.serial());
    const auto serial = a.serial();
    Font moved(std::move(a));
    EXPECT_EQ(moved.serial(), serial);
    // A font made after another is gone never takes its serial.
    std::uint64_t old_serial = 0;
    {
        // The inner scope destroys this font before the next one is made. A serial derived from
        // the object's address could then repeat, which the last check would catch.
        Font gone("Arial", 12);
        old_serial = gone.serial();
    }
    Font later("Arial", 12);
    EXPECT_NE(later.serial(), old_serial);
}

TEST(RenderText, DrawsAntialiasedTextInTheColour) {
    Font font("Arial", 16);
    Picture p = render_text(font, "Hello", Rgb{21, 217, 255});
    EXPECT_EQ(p.height(), font.height());
    EXPECT_EQ(p.width(), font.text_width("Hello"));
    EXPECT_GT(opaque_pixels(p), 20);
    bool found_colour = false;
    bool found_partial = false;
    for (int y = 0; y < p.height(); ++y) {
        for (int x = 0; x < p.width(); ++x) {
            const Rgba c = p.pixel(x, y);
            if (c.a == 255) {
                // Only fully opaque pixels are held to the exact colour; for the others it is
                // enough that some exist.
                found_colour = found_colour || (c == Rgba(21, 217, 255, 255));
            } else if (c.a > 0) {
                found_partial = true;
            }
        }
    }
    EXPECT_TRUE(found_colour);
    EXPECT_TRUE(found_partial);  // antialiased edges
}

TEST(RenderText, EmptyTextIsAZeroWidePictureOfTheFontHeight) {
    Font font("Arial", 14);
    Picture p = render_text(font, "", Rgb{255, 255, 255});
    EXPECT_EQ(p.width(), 0);
    EXPECT_EQ(p.height(), font.height());
    // The explicit length keeps both NUL bytes; built from the bare literal, the string would end
    // at the first.
    EXPECT_EQ(render_text(font, std::string("\0\0", 2), Rgb{1, 1, 1}).width(), 0);
    // Zero-width characters alone: SDL_ttf makes no surface for them either.
    for (const char* invisible : {"\u200B", "\u200B\u200B"}) {
        Picture z = render_text(font, invisible, Rgb{255, 255, 255});
        EXPECT_EQ(z.height(), font.height());
        EXPECT_EQ(z.width(), font.text_width(invisible));
    }
}

TEST(RenderText, InvalidUtf8IsRejected) {
    Font font("Arial", 14);
    EXPECT_THROW(render_text(font, "bad \xFF byte", Rgb{}), InvalidTextError);
    EXPECT_THROW(render_text(font, "\xED\xA0\x80", Rgb{}), InvalidTextError);  // surrogate
    // Measuring validates its input just as drawing does.
    EXPECT_THROW(font.text_width("\xC0\xAF"), InvalidTextError);               // overlong
}

TEST(RenderText, SymbolsTheMainFaceLacksComeFromDejaVu) {
    Font font("Arial", 20);
    const auto dejavu_file = find_font_file("DejaVu Sans", false);
    ASSERT_TRUE(dejavu_file);
    Font dejavu = Font::from_file(*dejavu_file, 20);
    for (const char* symbol : {"\u266E", "\u266F", "\u266D"}) {  // natural, sharp, flat
        // Without this precondition the main face could draw the symbol itself and the fallback
        // would go untested.
        ASSERT_EQ(TTF_GlyphIsProvided32(font.ttf(), utf8_decode(symbol)[0]), 0)
            << "Liberation Sans now has " << symbol << "; this test needs another symbol";
        Picture p = render_text(font, symbol, Rgb{255, 255, 255});
        Picture direct = render_text(dejavu, symbol, Rgb{255, 255, 255});
        EXPECT_EQ(p.width(), direct.width()) << symbol;
        // The line height stays that of the main font even when the glyph comes from another face.
        EXPECT_EQ(p.height(), font.height());
        EXPECT_EQ(opaque_pixels(p), opaque_pixels(direct)) << symbol;
    }
    // Mixed text keeps the main face for the letters.
    const int mixed = render_text(font, "C\u266F4", Rgb{255, 255, 255}).width();
    EXPECT_EQ(mixed, font.text_width("C") + dejavu.text_width("\u266F") + font.text_width("4"));
}

TEST(RenderText, TextWiderThanTheSurfaceLimitIsCut) {
    Font font("Arial", 40);
    const std::string wide(3000, 'W');
    // Ten letters times 300 gives the uncut width of all 3000, since measuring the whole string
    // returns the cut width.
    const int natural = font.text_width("WWWWWWWWWW") * 300;
    ASSERT_GT(natural, MAX_TEXT_WIDTH);
    Picture p = render_text(font, wide, Rgb{255, 255, 255});
    EXPECT_LE(p.width(), MAX_TEXT_WIDTH);
    EXPECT_GT(p.width(), MAX_TEXT_WIDTH - 100);
    EXPECT_EQ(font.text_width(wide), p.width());
}

}  // namespace
}  // namespace arvolin
