/*
 * Draws small shapes by rasterizing them into alpha masks, keeping the masks in a process-wide
 * cache and blending a colour through them into the target's pixels. A stamp call looks up or
 * builds its mask, then hands it to the shared blending routine, which clips it and writes rows
 * straight into cairo's memory; shapes too big for a mask go to the picture's own drawing calls.
 * One flag, shared by the blending and the line drawing, selects the quick paths or the plain
 * ones.
 */
#include "render/staff_stamp.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace arvolin {

namespace {

constexpr std::size_t MAX_MASKS = 512;

bool g_staff_shortcuts = true;

// References handed out by the mask functions point into this map. Adding entries leaves them
// valid, but clearing the map does not, so use a mask before asking for another.
std::unordered_map<std::uint64_t, CoverageMask>& mask_cache() {
    static std::unordered_map<std::uint64_t, CoverageMask> cache;
    return cache;
}

// Packs the kind above three 16-bit fields, so (2, 10, 8, 1) becomes 0x0002000A00080001. Clamping
// stops a negative or large value from spilling into its neighbour, at the price that all values
// from 65535 up share a key.
std::uint64_t shape_key(std::uint64_t kind, int a, int b, int c) {
    auto part = [](int v) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(std::clamp(v, 0, 0xFFFF))); };
    return (kind << 48) | (part(a) << 32) | (part(b) << 16) | part(c);
}

// Shapes larger than this are drawn directly by the layer (masks are for small glyphs).
constexpr int MAX_MASK_SIDE = 512;

}  // namespace

CoverageMask coverage_mask_from(const Picture& picture, int origin_x, int origin_y) {
    CoverageMask mask;
    mask.width = picture.width();
    mask.height = picture.height();
    mask.origin_x = origin_x;
    mask.origin_y = origin_y;
    mask.coverage.resize(static_cast<std::size_t>(mask.width) * static_cast<std::size_t>(mask.height));
    mask.row_extent.assign(static_cast<std::size_t>(mask.height), {0, 0});
    mask.row_full.assign(static_cast<std::size_t>(mask.height), {0, 0});
    cairo_surface_t* s = picture.surface();
    // Cairo may hold pending drawing, so it must be flushed before the pixels are read directly.
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < mask.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        // These start values mark a row with no coverage: last stays -1, the extent stays {0, 0}
        // and the run search below does not start.
        int first = mask.width, last = -1;
        for (int x = 0; x < mask.width; ++x) {
            const auto c = static_cast<std::uint8_t>(row[x] >> 24);
            mask.coverage[static_cast<std::size_t>(y * mask.width + x)] = c;
            if (c != 0) {
                first = std::min(first, x);
                last = x;
            }
        }
        // Coverage 0, 90, 255, 255, 40, 0 gives the extent {1, 5} and the full run {2, 4}; both
        // ends are exclusive on the right.
        if (last >= 0) mask.row_extent[static_cast<std::size_t>(y)] = {first, last + 1};
        const std::uint8_t* cov = mask.coverage.data() + static_cast<std::size_t>(y * mask.width);
        std::pair<int, int> best{0, 0};
        for (int x = first; x <= last;) {
            if (cov[x] != 255) {
                ++x;
                continue;
            }
            int end = x;
            while (end <= last && cov[end] == 255) ++end;
            // The strict comparison keeps the leftmost of equally long runs.
            if (end - x > best.second - best.first) best = {x, end};
            x = end;
        }
        mask.row_full[static_cast<std::size_t>(y)] = best;
    }
    return mask;
}

bool set_staff_shortcuts(bool enabled) {
    const bool previous = g_staff_shortcuts;
    g_staff_shortcuts = enabled;
    return previous;
}

// (x, y) is where the mask's origin lands, not its corner. Rows are cut to the target and its clip
// first, so the loops below need no bounds checks of their own.
void stamp_coverage(Picture& target, const CoverageMask& mask, int x, int y, Rgba color) {
    if (mask.width <= 0 || mask.height <= 0) return;
    Rect area = target.rect();
    if (auto clip = target.clip()) area = area.intersection(*clip);
    const Rect placed{x - mask.origin_x, y - mask.origin_y, mask.width, mask.height};
    const Rect box = area.intersection(placed);
    if (box.empty()) return;

    const std::uint32_t a = static_cast<std::uint32_t>(clamp_component(color.a));
    // Cairo's pixels hold colour already multiplied by alpha, so the source must too: 200 at alpha
    // 128 becomes (25600 + 127) / 255 = 100.
    auto premul = [a](int c) { return (static_cast<std::uint32_t>(clamp_component(c)) * a + 127) / 255; };
    // Ordered from the lowest byte of the pixel up, so that index ch matches a shift of 8 * ch.
    const std::uint32_t src[4] = {premul(color.b), premul(color.g), premul(color.r), a};
    const std::uint32_t solid = (src[3] << 24) | (src[2] << 16) | (src[1] << 8) | src[0];
    // The row tables are used only when both have an entry for each row; a mask built without them
    // is walked across its full width instead.
    const bool extents = g_staff_shortcuts && mask.row_extent.size() == static_cast<std::size_t>(mask.height) &&
                         mask.row_full.size() == mask.row_extent.size();

    cairo_surface_t* s = target.surface();
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // One pixel moved towards the colour by its coverage, as the layer's SOURCE shapes do: each
    // channel becomes (src x c + dst x (255 - c) + 127) / 255.
    auto put_plain = [&](std::uint32_t* row, const std::uint8_t* cov, int from, int to) {
        for (int px = from; px < to; ++px) {
            const std::uint32_t c = cov[px];
            // Skipping gives the same result as the formula, which returns the old value when
            // coverage is 0.
            if (c == 0) continue;
            if (c == 255) {
                row[px] = solid;
                continue;
            }
            const std::uint32_t d = row[px];
            const std::uint32_t inv = 255 - c;
            std::uint32_t out = 0;
            for (int ch = 0; ch < 4; ++ch) {
                const std::uint32_t dc = (d >> (8 * ch)) & 0xFF;
                const std::uint32_t v = (src[ch] * c + dc * inv + 127) / 255;
                out |= v << (8 * ch);
            }
            row[px] = out;
        }
    };
    // The same sums two channels at a time in 16-bit lanes (no sum exceeds 65152, and for such x,
    // x / 255 == (x + 1 + (x >> 8)) >> 8).
    constexpr std::uint32_t LANES = 0x00FF00FFu;
    const std::uint32_t src_rb = src[0] | (src[2] << 16);
    const std::uint32_t src_ga = src[1] | (src[3] << 16);
    auto put_lanes = [&](std::uint32_t* row, const std::uint8_t* cov, int from, int to) {
        for (int px = from; px < to; ++px) {
            const std::uint32_t c = cov[px];
            if (c == 0) continue;
            if (c == 255) {
                row[px] = solid;
                continue;
            }
            const std::uint32_t d = row[px];
            const std::uint32_t inv = 255 - c;
            // Each lane stays below 65536, so the blue sum cannot carry into red. With source 200,
            // target 100 and coverage 128 a lane holds 25600 + 12700 + 127 = 38427.
            const std::uint32_t rb = src_rb * c + (d & LANES) * inv + 0x007F007Fu;
            const std::uint32_t ga = src_ga * c + ((d >> 8) & LANES) * inv + 0x007F007Fu;
            // Divides both lanes by 255 at once: 38427 + 1 + 150 = 38578, shifted right by 8, is
            // 150, as in the plain version. The final mask drops the red bits that the shift moves
            // into the lower lane.
            const std::uint32_t qrb = ((rb + 0x00010001u + ((rb >> 8) & LANES)) >> 8) & LANES;
            const std::uint32_t qga = ((ga + 0x00010001u + ((ga >> 8) & LANES)) >> 8) & LANES;
            row[px] = qrb | (qga << 8);
        }
    };
    auto put = [&](std::uint32_t* row, const std::uint8_t* cov, int from, int to) {
        if (g_staff_shortcuts) {
            put_lanes(row, cov, from, to);
        } else {
            put_plain(row, cov, from, to);
        }
    };
    for (int py = box.y; py < box.bottom(); ++py) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(py) * stride);
        // Offset by the mask's left edge so that one column number, counted in target pixels,
        // indexes both the row and its coverage.
        const std::uint8_t* cov =
            mask.coverage.data() + static_cast<std::size_t>((py - placed.y) * mask.width - placed.x);
        if (!extents) {
            put(row, cov, box.x, box.right());
            continue;
        }
        const std::size_t r = static_cast<std::size_t>(py - placed.y);
        const int begin = std::max(box.x, placed.x + mask.row_extent[r].first);
        const int end = std::min(box.right(), placed.x + mask.row_extent[r].second);
        // Besides skipping blank rows, this guarantees begin < end, which the clamps below rely on
        // since std::clamp needs ordered bounds.
        if (begin >= end) continue;
        // A row without a full run has {0, 0}, so both limits clamp to begin: the fill is empty
        // and the last put blends the whole extent.
        const int full_begin = std::clamp(placed.x + mask.row_full[r].first, begin, end);
        const int full_end = std::clamp(placed.x + mask.row_full[r].second, full_begin, end);
        put(row, cov, begin, full_begin);
        std::fill(row + full_begin, row + full_end, solid);
        put(row, cov, full_end, end);
    }
    // Tells cairo that these pixels changed outside its own drawing calls.
    cairo_surface_mark_dirty_rectangle(s, box.x, box.y, box.w, box.h);
}

// Takes the box path only if the shortcuts are on, the colour is opaque, and ends and width are
// whole; a slanted line or a single point goes to draw_line.
void staff_line(Picture& target, Point from, Point to, Rgba color, double width) {
    constexpr double LIMIT = 1'000'000.0;
    const bool whole = [&] {
        for (double v : {from.x, from.y, to.x, to.y}) {
            // Written as a negated comparison so that NaN fails too; the limit keeps the later
            // conversions to int in range.
            if (!(std::fabs(v) < LIMIT) || v != std::floor(v)) return false;
        }
        return width >= 1.0 && width <= 4096.0 && width == std::floor(width);
    }();
    const bool horizontal = from.y == to.y && from.x != to.x;
    const bool vertical = from.x == to.x && from.y != to.y;
    if (!g_staff_shortcuts || !whole || color.a != 255 || !(horizontal || vertical)) {
        target.draw_line(from, to, color, width);
        return;
    }
    const int w = static_cast<int>(width);
    // Width 3 at y = 50 covers rows 49 to 51, and width 4 covers 49 to 52.
    const int back = (w - 1) / 2;  // an even width's extra row (column) goes below (right of) the line
    if (horizontal) {
        // Sorting the ends makes the direction irrelevant, and the + 1 below includes both end
        // pixels: 10 to 14 is five columns.
        const int x0 = static_cast<int>(std::min(from.x, to.x)), x1 = static_cast<int>(std::max(from.x, to.x));
        target.fill_rect({x0, static_cast<int>(from.y) - back, x1 - x0 + 1, w}, color);
    } else {
        const int y0 = static_cast<int>(std::min(from.y, to.y)), y1 = static_cast<int>(std::max(from.y, to.y));
        target.fill_rect({static_cast<int>(from.x) - back, y0, w, y1 - y0 + 1}, color);
    }
}

// The key must cover everything that affects the drawing, because on a hit neither draw nor the
// size and origin arguments are looked at.
const CoverageMask& cached_shape_mask(std::uint64_t key, int width, int height, int origin_x,
                                      int origin_y, const std::function<void(Picture&)>& draw) {
    auto& cache = mask_cache();
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    if (cache.size() >= MAX_MASKS) cache.clear();  // masks are cheap to remake; keep memory flat
    Picture picture(width, height);
    draw(picture);
    return cache.emplace(key, coverage_mask_from(picture, origin_x, origin_y)).first->second;
}

// White at full alpha makes the picture's alpha equal the shape's coverage; the real colour is
// applied when stamping.
const CoverageMask& ellipse_mask(int width, int height) {
    return cached_shape_mask(shape_key(1, width, height, 0), width, height, 0, 0, [&](Picture& p) {
        p.fill_ellipse({0, 0, width, height}, Rgba(255, 255, 255, 255));
    });
}

const CoverageMask& ellipse_ring_mask(int width, int height, int line_width) {
    return cached_shape_mask(shape_key(2, width, height, line_width), width, height, 0, 0,
                             [&](Picture& p) {
                                 p.draw_ellipse({0, 0, width, height}, Rgba(255, 255, 255, 255),
                                                line_width);
                             });
}

// The mask has an odd side so that the centre falls on a whole pixel: radius 5 gives margin 7,
// side 15 and origin (7, 7).
const CoverageMask& disc_mask(int radius) {
    const int margin = radius + 2;
    return cached_shape_mask(shape_key(3, radius, 0, 0), 2 * margin + 1, 2 * margin + 1, margin,
                             margin, [&](Picture& p) {
                                 p.fill_circle({double(margin), double(margin)}, radius,
                                               Rgba(255, 255, 255, 255));
                             });
}

// Sides up to and including 512 use a mask. The ellipse masks have origin (0, 0), so the
// rectangle's corner is passed as the position.
void stamp_ellipse(Picture& target, const Rect& r, Rgba color) {
    if (r.empty()) return;
    if (r.w > MAX_MASK_SIDE || r.h > MAX_MASK_SIDE) {
        target.fill_ellipse(r, color);
        return;
    }
    stamp_coverage(target, ellipse_mask(r.w, r.h), r.x, r.y, color);
}

void stamp_ellipse_ring(Picture& target, const Rect& r, Rgba color, int line_width) {
    if (r.empty()) return;
    if (r.w > MAX_MASK_SIDE || r.h > MAX_MASK_SIDE || line_width > MAX_MASK_SIDE) {
        target.draw_ellipse(r, color, line_width);
        return;
    }
    stamp_coverage(target, ellipse_ring_mask(r.w, r.h, line_width), r.x, r.y, color);
}

// The disc mask's origin is its centre, so the centre is passed unchanged. Radius 256 is the
// largest that is stamped.
void stamp_disc(Picture& target, int center_x, int center_y, int radius, Rgba color) {
    if (radius <= 0) return;
    if (radius > MAX_MASK_SIDE / 2) {
        target.fill_circle({double(center_x), double(center_y)}, radius, color);
        return;
    }
    stamp_coverage(target, disc_mask(radius), center_x, center_y, color);
}

}  // namespace arvolin
