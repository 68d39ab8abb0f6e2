// The interface palette shared by every window and renderer.
#pragma once

#include "engine/color.h"

namespace arvolin {

// A colour with an alpha, where translucency is meant. An Rgb converts to an opaque Rgba.
struct Rgba {
    // Channels are stored as given, without clamping. The palette uses 0 to 255, and alpha 255 is
    // opaque.
    int r = 0;
    int g = 0;
    int b = 0;
    int a = 255;

    // Gives opaque black, not a transparent colour.
    constexpr Rgba() = default;
    constexpr Rgba(int red, int green, int blue, int alpha = 255)
        : r(red), g(green), b(blue), a(alpha) {}
    // Not explicit, so an Rgb can be passed wherever an Rgba is expected.
    constexpr Rgba(const Rgb& c, int alpha = 255) : r(c.r), g(c.g), b(c.b), a(alpha) {}

    // Drops the alpha without blending; converting the result back gives alpha 255.
    constexpr Rgb rgb() const { return Rgb{r, g, b}; }
    // Alpha counts too, so equal colours with alpha 245 and 255 differ.
    constexpr bool operator==(const Rgba&) const = default;
};

// HAND_GUIDE_OUTLINE_COLOR repeats these three numbers by hand, so a change here doesn't reach it.
inline constexpr Rgb BACKGROUND_COLOR{3, 9, 24};
inline constexpr Rgb VISUALIZER_COLOR{11, 20, 48};
inline constexpr Rgb PANEL_COLOR{21, 29, 54};
inline constexpr Rgb RAISED_PANEL_COLOR{35, 45, 77};
inline constexpr Rgb PANEL_BORDER_COLOR{63, 75, 112};
inline constexpr Rgb GRID_COLOR{25, 40, 72};
inline constexpr Rgb VELT_CYAN{21, 217, 255};
inline constexpr Rgb ELECTRIC_BLUE{35, 137, 255};
inline constexpr Rgb ELECTRIC_VIOLET{132, 89, 255};
inline constexpr Rgb VELT_MAGENTA{235, 73, 215};
// Follows the panel colour, while the hover, active and disabled shades are separate values to
// adjust with it.
inline constexpr Rgb BUTTON_COLOR = RAISED_PANEL_COLOR;
inline constexpr Rgb BUTTON_HOVER_COLOR{46, 66, 110};
inline constexpr Rgb BUTTON_ACTIVE_COLOR{24, 87, 156};
inline constexpr Rgb BUTTON_DISABLED_COLOR{24, 33, 53};
inline constexpr Rgb BUTTON_BORDER_COLOR{78, 95, 143};
inline constexpr Rgb REMOVE_BUTTON_COLOR{108, 40, 85};
inline constexpr Rgb REMOVE_BUTTON_HOVER_COLOR{148, 47, 111};
inline constexpr Rgb WHITE_KEY_COLOR{235, 240, 253};
inline constexpr Rgb BLACK_KEY_COLOR{11, 17, 39};
// Equal to TEXT_COLOR but defined separately, so either can change alone.
inline constexpr Rgb NOTE_TEXT_COLOR{244, 246, 255};
inline constexpr Rgb TEXT_COLOR{244, 246, 255};
inline constexpr Rgb MUTED_TEXT_COLOR{185, 199, 226};
inline constexpr Rgb STATUS_COLOR = VELT_CYAN;
inline constexpr Rgb WARNING_COLOR{255, 205, 126};
inline constexpr Rgb ERROR_COLOR{255, 124, 158};
inline constexpr Rgb LEFT_HAND_GUIDE_COLOR = ELECTRIC_BLUE;
inline constexpr Rgb RIGHT_HAND_GUIDE_COLOR{255, 100, 143};
// The only palette colour with an alpha.
inline constexpr Rgba HAND_GUIDE_OUTLINE_COLOR{3, 9, 24, 245};

}  // namespace arvolin
