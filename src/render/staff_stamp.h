// Small filled shapes of the staff (heads, rings, dots, sharps) drawn through coverage masks:
// each shape is rasterized once by the drawing layer into a mask and then stamped in any colour,
// replacing the covered pixels by coverage exactly as the layer's own shapes do. A staff frame
// draws hundreds of them, so this keeps it within budget.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "engine/palette.h"
#include "render/canvas.h"

namespace arvolin {

// Staff ink is drawn without translucency.
inline Rgba opaque(Rgb c) { return Rgba(c, 255); }

struct CoverageMask {
    int width = 0;
    int height = 0;
    int origin_x = 0;  // the shape's reference point inside the mask
    int origin_y = 0;
    std::vector<std::uint8_t> coverage;  // row-major, 0..255
    // Per row, the first covered column and one past the last (coverage_mask_from fills them;
    // left empty, every row counts as covered from edge to edge).
    std::vector<std::pair<int, int>> row_extent;
    // Per row, the longest run of full coverage (begin, end), empty when there is none.
    std::vector<std::pair<int, int>> row_full;
};

// The alpha channel of a picture as a mask.
CoverageMask coverage_mask_from(const Picture& picture, int origin_x, int origin_y);

// Replaces the covered pixels of the target (inside its clip) with the colour, blended by
// coverage: covered fully, the pixel takes the colour and alpha; partly, it moves that far.
void stamp_coverage(Picture& target, const CoverageMask& mask, int x, int y, Rgba color);

// Cached masks (per process, bounded).
const CoverageMask& ellipse_mask(int width, int height);             // inscribed in (0,0,w,h)
const CoverageMask& ellipse_ring_mask(int width, int height, int line_width);
const CoverageMask& disc_mask(int radius);                           // centred on its origin

// Stamped forms of the layer's shapes, with the same geometry as fill_ellipse, draw_ellipse and
// fill_circle (whole-pixel centres).
void stamp_ellipse(Picture& target, const Rect& r, Rgba color);
void stamp_ellipse_ring(Picture& target, const Rect& r, Rgba color, int line_width);
void stamp_disc(Picture& target, int center_x, int center_y, int radius, Rgba color);

// draw_line as the drawing layer draws it; axis-aligned opaque lines with whole-pixel ends and a
// whole width (stems, ledger lines, staff and grid lines, tails) are the boxes the layer would
// cover, written as such.
void staff_line(Picture& target, Point from, Point to, Rgba color, double width = 1.0);

// Switches the staff's own shortcuts (row extents and runs of full coverage in stamps, lines as
// boxes) off, so tests can compare them with the plain ways; returns the previous setting.
bool set_staff_shortcuts(bool enabled);

// A mask drawn once by `draw` into a picture of the given size, cached under `key`.
const CoverageMask& cached_shape_mask(std::uint64_t key, int width, int height, int origin_x,
                                      int origin_y, const std::function<void(Picture&)>& draw);

}  // namespace arvolin
