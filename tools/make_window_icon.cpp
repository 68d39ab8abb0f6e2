// Draws the application icon asset: make_window_icon [output.png] [size]
// (default assets/Arvolin-window.png under the current folder, 256 pixels).
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "engine/palette.h"
#include "render/canvas.h"
#include "render/drawing_kit.h"

using namespace arvolin;

namespace {

// Paints from back to front, so each layer may cover the one before: background, border, grid,
// keys, notes, glow and rule. Positions are given on a 256-unit design square and scaled to the
// wanted size by px and box.
Picture draw_icon(int size) {
    const double s = size / 256.0;
    const auto px = [s](double v) { return nearest_int(v * s); };
    // Rounds both edges and takes the difference, rather than rounding the width, so neighbours
    // that share an edge meet without a gap. At size 256 the first white key runs from 28 to 57
    // and the next starts at 57.
    const auto box = [&](double x, double y, double w, double h) {
        return Rect{px(x), px(y), px(x + w) - px(x), px(y + h) - px(y)};
    };

    Picture icon(size, size);
    // Rounded square with a night-blue vertical gradient.
    {
        cairo_t* cr = cairo_create(icon.surface());
        const double r = 48 * s;
        const double w = size;
        cairo_new_sub_path(cr);
        // The arcs go clockwise from the top right corner. cairo_arc joins the current point to
        // the arc's start, which draws the straight sides between corners; closing the path adds
        // the top one.
        cairo_arc(cr, w - r, r, r, -1.5708, 0);
        cairo_arc(cr, w - r, w - r, r, 0, 1.5708);
        cairo_arc(cr, r, w - r, r, 1.5708, 3.14159);
        cairo_arc(cr, r, r, r, 3.14159, 4.71239);
        cairo_close_path(cr);
        cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 0, w);
        cairo_pattern_add_color_stop_rgb(gradient, 0.0, 21 / 255.0, 29 / 255.0, 54 / 255.0);
        cairo_pattern_add_color_stop_rgb(gradient, 1.0, 3 / 255.0, 9 / 255.0, 24 / 255.0);
        cairo_set_source(cr, gradient);
        cairo_fill(cr);
        // The context holds its own reference to the gradient, so this gives up only the
        // creator's; the other goes with the context.
        cairo_pattern_destroy(gradient);
        cairo_destroy(cr);
    }
    // Strokes are kept at one pixel or more: at size 16, px(4) rounds 0.25 down to 0 and the
    // border would vanish.
    icon.draw_rect(box(0, 0, 256, 256), PANEL_BORDER_COLOR, std::max(1, px(4)), px(48));

    // Faint grid of the falling-notes area.
    for (int i = 1; i < 4; ++i) {
        icon.draw_line({static_cast<double>(px(28)), static_cast<double>(px(40 * i + 10))},
                       {static_cast<double>(px(228)), static_cast<double>(px(40 * i + 10))},
                       GRID_COLOR, std::max(1, px(2)));
    }

    // Keyboard: seven white keys and five black ones.
    const double key_left = 28;
    const double key_width = 200.0 / 7.0;
    const double key_top = 176;
    for (int i = 0; i < 7; ++i) {
        const Rect key = box(key_left + key_width * i, key_top, key_width, 52);
        icon.fill_rect(key, WHITE_KEY_COLOR, px(4));
        icon.draw_rect(key, Rgb{70, 78, 104}, std::max(1, px(2)), px(4));
    }
    // Each black key sits on the boundary after white key i. Index 2 is left out because a piano
    // has no black key between E and F.
    for (int i : {0, 1, 3, 4, 5}) {
        const double cx = key_left + key_width * (i + 1);
        icon.fill_rect(box(cx - 9, key_top, 18, 32), BLACK_KEY_COLOR, px(3));
    }

    // Four falling notes in the signature colours, each landing on its key with a halo.
    struct Bar {
        int key;
        double top;
        double bottom;
        Rgb color;
    };
    // A bottom of 166 marks a note that has landed, 10 units above the key tops at 176, which
    // leaves room for the rule at 168. The one ending at 120 is still falling.
    const Bar bars[] = {
        {0, 34, 166, VELT_CYAN},
        {2, 84, 166, ELECTRIC_BLUE},
        {4, 20, 120, ELECTRIC_VIOLET},
        {5, 112, 166, VELT_MAGENTA},
    };
    for (const Bar& bar : bars) {
        const Rect r = box(key_left + key_width * bar.key + 5, bar.top, key_width - 10,
                           bar.bottom - bar.top);
        // The halo goes first so that the solid bar covers its middle; the outline comes last to
        // stay crisp.
        draw_neon_halo(icon, r, bar.color, px(7));
        icon.fill_rect(r, bar.color, px(7));
        icon.draw_rect(r, TEXT_COLOR, std::max(1, px(2)), px(7));
    }
    // Pressed keys glow in the colour of the notes that reached them.
    for (const Bar& bar : bars) {
        if (bar.bottom >= 166) {
            // The strip covers 212 to 224, below the black keys, which end at 208, and within the
            // white key, which ends at 228.
            const Rect key = box(key_left + key_width * bar.key + 3, key_top + 36, key_width - 6,
                                 12);
            icon.fill_rect(key, bar.color, px(3));
        }
    }
    // The accent rule between notes and keys, doubled for weight.
    for (int row = 0; row < std::max(1, px(4)); row += 2) {
        draw_velt_rule(icon, px(28), px(168) + row, px(200));
    }
    return icon;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string output =
            argc > 1 ? argv[1] : std::string("assets/Arvolin-window.png");
        // atoi returns 0 for text that is not a number, so such an argument is turned away by the
        // range check below.
        const int size = argc > 2 ? std::atoi(argv[2]) : 256;
        if (size < 16 || size > 1024) {
            std::fprintf(stderr, "size must be 16..1024\n");
            return 2;
        }
        draw_icon(size).save_png(output);
        std::printf("wrote %s (%d x %d)\n", output.c_str(), size, size);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_window_icon: %s\n", error.what());
        return 1;
    }
}
