// Frames shown straight in a window's own pixels, and the blended rectangle.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "render/canvas.h"
#include "render/window_surface.h"

namespace arvolin {
namespace {

// A pixel of a window's surface, whatever its format.
Rgb surface_rgb(const SDL_Surface* surface, int x, int y) {
    Uint8 r = 0, g = 0, b = 0;
    // The pitch is the length of a row in bytes and can be more than width times pixel size, so
    // the row is found by byte arithmetic.
    const auto* row = static_cast<const Uint8*>(surface->pixels) + y * surface->pitch;
    Uint32 value = 0;
    // Only the pixel's own bytes are copied into the zeroed value: a format under four bytes
    // leaves the rest at 0, and nothing past the last pixel is read.
    std::memcpy(&value, row + x * surface->format->BytesPerPixel, surface->format->BytesPerPixel);
    SDL_GetRGB(value, surface->format, &r, &g, &b);
    return Rgb{r, g, b};
}

TEST(BlendRect, SameAsBlittingAFilledPicture) {
    // Both ends of the alpha range, their neighbour 1 and two values between, since rounding
    // differs with alpha.
    for (int alpha : {0, 1, 128, 242, 255}) {
        Picture by_blit(40, 30);
        Picture by_blend(40, 30);
        for (Picture* p : {&by_blit, &by_blend}) {
            p->fill(Rgba(200, 40, 90));
            p->fill_rect({5, 5, 10, 10}, Rgba(10, 250, 30, 120));  // a translucent spot below
        }
        Picture layer(20, 18);
        // The layer covers x 3 to 22 and y 4 to 21, so it spans the whole spot at 5 to 14 and
        // leaves a border where both pictures must stay as filled.
        layer.fill(Rgba(21, 29, 54, alpha));
        by_blit.blit(layer, 3, 4);
        by_blend.blend_rect({3, 4, 20, 18}, Rgba(21, 29, 54, alpha));
        for (int y = 0; y < 30; ++y) {
            for (int x = 0; x < 40; ++x) {
                const Rgba a = by_blit.pixel(x, y);
                const Rgba b = by_blend.pixel(x, y);
                // The limit of 2 is for the four channel differences added up, not for each one;
                // it leaves room for rounding only.
                ASSERT_LE(std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) + std::abs(a.a - b.a), 2)
                    << "alpha " << alpha << " at " << x << "," << y;
            }
        }
    }
}

TEST(WindowFrame, DrawsIntoTheWindowAndPresents) {
    // SDL picks its video driver during SDL_Init, so this has to be set first; the dummy driver
    // needs no display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("frame test", 0, 0, 64, 48, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    {
        // The inner block ends the frame's life before SDL_DestroyWindow, which frees the window's
        // surface too.
        WindowFrame frame(window, 64, 48);
        Picture& picture = frame.begin();
        ASSERT_EQ(picture.width(), 64);
        picture.fill(Rgba(12, 34, 56));
        picture.fill_rect({10, 10, 5, 5}, Rgba(250, 1, 2));
        EXPECT_TRUE(frame.present());
        // The surface belongs to the window and must not be freed here.
        SDL_Surface* surface = SDL_GetWindowSurface(window);
        ASSERT_NE(surface, nullptr);
        auto pixel_at = [&](int x, int y) { return surface_rgb(surface, x, y); };
        EXPECT_EQ(pixel_at(0, 0), (Rgb{12, 34, 56}));
        EXPECT_EQ(pixel_at(12, 12), (Rgb{250, 1, 2}));
        // The next frame starts from the same picture.
        EXPECT_EQ(&frame.begin(), &picture);
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
}

// Only the changed parts go to the window; the rest keeps the frame shown before.
TEST(WindowFrame, ChangedPartsAloneReachTheWindow) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("frame test", 0, 0, 64, 48, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    {
        SDL_Surface* surface = SDL_GetWindowSurface(window);
        ASSERT_NE(surface, nullptr);
        auto pixel_at = [&](int x, int y) { return surface_rgb(surface, x, y); };
        // A picture of its own copied over in parts.
        Picture first(64, 48), second(64, 48);
        first.fill(Rgba(10, 20, 30));
        second.fill(Rgba(200, 100, 50));
        // A full copy first gives every pixel a known colour, so any pixel outside the areas
        // copied next shows whether it was touched.
        ASSERT_TRUE(copy_picture_to_window(first, window));
        // The first area covers x 4 to 9 and y 5 to 11, so (9, 11) is its last pixel while (10,
        // 11) and (4, 12) lie just outside. The second would run to x 69 and y 49; only x 60 to 63
        // and y 40 to 47 are in the window.
        ASSERT_TRUE(copy_picture_areas_to_window(second, window, {{4, 5, 6, 7}, {60, 40, 10, 10}}));
        EXPECT_EQ(pixel_at(4, 5), (Rgb{200, 100, 50}));
        EXPECT_EQ(pixel_at(9, 11), (Rgb{200, 100, 50}));
        EXPECT_EQ(pixel_at(10, 11), (Rgb{10, 20, 30}));
        EXPECT_EQ(pixel_at(4, 12), (Rgb{10, 20, 30}));
        EXPECT_EQ(pixel_at(63, 47), (Rgb{200, 100, 50})) << "an area past the edge is cut to the window";
        EXPECT_EQ(pixel_at(59, 47), (Rgb{10, 20, 30}));

        WindowFrame frame(window, 64, 48);
        Picture& picture = frame.begin();
        picture.fill(Rgba(1, 2, 3));
        ASSERT_TRUE(frame.present());
        picture.fill_rect({20, 20, 4, 4}, Rgba(250, 1, 2));
        EXPECT_TRUE(frame.present(std::vector<Rect>{{20, 20, 4, 4}}));
        EXPECT_EQ(pixel_at(21, 21), (Rgb{250, 1, 2}));
        EXPECT_TRUE(frame.present(std::vector<Rect>{})) << "nothing changed: nothing to show";
        EXPECT_TRUE(frame.begin().empty() == false);
        EXPECT_TRUE(frame.kept());
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
}

TEST(WindowFrame, SizeMismatchIsRefusedNotWritten) {
    Picture small(10, 10);
    EXPECT_FALSE(copy_picture_to_window(small, nullptr));
    EXPECT_TRUE(Picture::over_pixels(nullptr, 10, 10, 40).empty());
    // Strides here are in bytes: ten pixels of four bytes need 40.
    std::vector<std::uint32_t> memory(10 * 10);
    EXPECT_TRUE(Picture::over_pixels(memory.data(), 10, 10, 12).empty());  // stride too short
    Picture over = Picture::over_pixels(memory.data(), 10, 10, 40);
    ASSERT_FALSE(over.empty());
    over.fill(Rgba(255, 0, 0));
    // The picture writes straight into the caller's memory. Index 55 is row 5, column 5 (5 * 10 +
    // 5), and opaque red reads as alpha in the top byte, then red, green and blue.
    EXPECT_EQ(memory[55], 0xFFFF0000u);
}

}  // namespace
}  // namespace arvolin
