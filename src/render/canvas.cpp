#include "render/canvas.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <cairo.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>
#include <numbers>
#include <stdexcept>
#include <system_error>

namespace arvolin {

namespace {

constexpr double kIntLimit = 1073741824.0;  // 2^30: far beyond any picture, far inside int

double clamp_for_int(double value) {
    if (std::isnan(value)) {
        return 0.0;
    }
    return std::clamp(value, -kIntLimit, kIntLimit);
}

// Cairo keeps coordinates in 24.8 fixed point; beyond about +-8 million they wrap. Anything this
// far out lies off every picture, so clamping keeps shapes sane without changing what is seen.
constexpr double kCoordLimit = 4194304.0;  // 2^22

double coord(double value) {
    if (std::isnan(value)) {
        return 0.0;
    }
    return std::clamp(value, -kCoordLimit, kCoordLimit);
}

std::uint8_t premultiply(int c, int a) { return static_cast<std::uint8_t>((c * a + 127) / 255); }

int unpremultiply(int c, int a) {
    if (a == 0) {
        return 0;
    }
    return std::min(255, (c * 255 + a / 2) / a);
}

cairo_surface_t* create_surface(int width, int height) {
    width = std::max(0, width);
    height = std::max(0, height);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        std::string message = cairo_status_to_string(cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        throw std::runtime_error("Cannot create a " + std::to_string(width) + " x " +
                                 std::to_string(height) + " picture: " + message);
    }
    return surface;
}

void set_color(cairo_t* cr, Rgba c) {
    cairo_set_source_rgba(cr, clamp_component(c.r) / 255.0, clamp_component(c.g) / 255.0,
                          clamp_component(c.b) / 255.0, clamp_component(c.a) / 255.0);
}

void rounded_rect_path(cairo_t* cr, double x, double y, double w, double h, double r) {
    const double right = coord(x + w);
    const double bottom = coord(y + h);
    x = coord(x);
    y = coord(y);
    w = right - x;
    h = bottom - y;
    r = std::clamp(r, 0.0, std::min(w, h) / 2.0);
    if (r <= 0.0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    const double pi = std::numbers::pi;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

void ellipse_path(cairo_t* cr, double x, double y, double w, double h) {
    const double right = coord(x + w);
    const double bottom = coord(y + h);
    x = coord(x);
    y = coord(y);
    w = right - x;
    h = bottom - y;
    if (w <= 0.0 || h <= 0.0) {
        return;
    }
    cairo_save(cr);
    cairo_translate(cr, x + w / 2.0, y + h / 2.0);
    cairo_scale(cr, w / 2.0, h / 2.0);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
    cairo_close_path(cr);
    cairo_restore(cr);
}

// Copies pixels of an ARGB8888 SDL surface (not premultiplied) into a new picture surface.
cairo_surface_t* surface_from_argb8888(SDL_Surface* converted) {
    cairo_surface_t* out = create_surface(converted->w, converted->h);
    cairo_surface_flush(out);
    unsigned char* dst = cairo_image_surface_get_data(out);
    const int dst_stride = cairo_image_surface_get_stride(out);
    if (SDL_MUSTLOCK(converted)) {
        SDL_LockSurface(converted);
    }
    for (int y = 0; y < converted->h; ++y) {
        const auto* src_row = reinterpret_cast<const std::uint32_t*>(
            static_cast<const unsigned char*>(converted->pixels) + y * converted->pitch);
        auto* dst_row = reinterpret_cast<std::uint32_t*>(dst + y * dst_stride);
        for (int x = 0; x < converted->w; ++x) {
            const std::uint32_t p = src_row[x];
            const int a = static_cast<int>(p >> 24);
            const int r = static_cast<int>((p >> 16) & 0xFF);
            const int g = static_cast<int>((p >> 8) & 0xFF);
            const int b = static_cast<int>(p & 0xFF);
            dst_row[x] = (static_cast<std::uint32_t>(a) << 24) |
                         (static_cast<std::uint32_t>(premultiply(r, a)) << 16) |
                         (static_cast<std::uint32_t>(premultiply(g, a)) << 8) | premultiply(b, a);
        }
    }
    if (SDL_MUSTLOCK(converted)) {
        SDL_UnlockSurface(converted);
    }
    cairo_surface_mark_dirty(out);
    return out;
}


// Shortcuts: the common, pixel-exact cases done on the pixels directly instead of through a
// cairo context (whose set-up costs far more than the few pixels most calls touch). Each one
// writes exactly what Cairo/pixman would; tests compare both ways.
bool g_shortcuts = true;
constexpr long long kShortcutBlitPixels = 65536;

// Cairo's premultiplied component for a colour component and alpha, as its solid fills store it.
std::uint32_t cairo_component(int c, int a) {
    const double d = (clamp_component(c) / 255.0) * (clamp_component(a) / 255.0);
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(d * 65535.0 + 0.5)) >> 8;
}

std::uint32_t solid_pixel(Rgba c) {
    const int a = clamp_component(c.a);
    return (static_cast<std::uint32_t>(a) << 24) | (cairo_component(c.r, a) << 16) |
           (cairo_component(c.g, a) << 8) | cairo_component(c.b, a);
}

// pixman's OVER of premultiplied pixels (the rounding of its fast paths).
inline std::uint32_t over_pixel(std::uint32_t s, std::uint32_t d) {
    const std::uint32_t a = s >> 24;
    if (a == 255) return s;
    if (s == 0) return d;
    const std::uint32_t ia = 255 - a;
    const auto mul_add = [ia](std::uint32_t x, std::uint32_t y) {
        std::uint32_t t = (x & 0xff00ffu) * ia + 0x800080u;
        t = ((t + ((t >> 8) & 0xff00ffu)) >> 8) & 0xff00ffu;
        t += y & 0xff00ffu;
        t |= 0x1000100u - ((t >> 8) & 0xff00ffu);
        return t & 0xff00ffu;
    };
    return mul_add(d, s) | (mul_add(d >> 8, s >> 8) << 8);
}

#if defined(__SSE2__)
// Eight 16-bit channels times 255 - alpha, with pixman's rounding: (t + (t >> 8)) >> 8 of
// t = d x ia + 0x80, which equals (t x 257) >> 16 for every 16-bit t.
inline __m128i scale_channels(__m128i d16, __m128i ia16, __m128i bias) {
    return _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(d16, ia16), bias), _mm_set1_epi16(0x101));
}
#endif

// over_pixel along a row; four pixels at a time where SSE2 is there (same arithmetic: a pixel
// times 255 - alpha with pixman's rounding, then the source added with saturation).
inline void over_row(const std::uint32_t* in, std::uint32_t* out, int n) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(0xff);
    const __m128i bias = _mm_set1_epi16(0x80);
    const auto scale = [&](__m128i d16, __m128i ia16) { return scale_channels(d16, ia16, bias); };
    for (; i + 4 <= n; i += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(s, zero)) == 0xffff) continue;
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i));
        __m128i a = _mm_srli_epi32(s, 24);
        a = _mm_or_si128(a, _mm_slli_epi32(a, 16));
        const __m128i ia_lo = _mm_sub_epi16(full, _mm_unpacklo_epi32(a, a));
        const __m128i ia_hi = _mm_sub_epi16(full, _mm_unpackhi_epi32(a, a));
        const __m128i lo = scale(_mm_unpacklo_epi8(d, zero), ia_lo);
        const __m128i hi = scale(_mm_unpackhi_epi8(d, zero), ia_hi);
        const __m128i result = _mm_adds_epu8(_mm_packus_epi16(lo, hi), s);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), result);
    }
#endif
    for (; i < n; ++i) out[i] = over_pixel(in[i], out[i]);
}

// over_pixel of one source pixel along a row (a translucent box of one colour).
inline void over_solid_row(std::uint32_t s, std::uint32_t* out, int n) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(0x80);
    const __m128i ia = _mm_set1_epi16(static_cast<short>(255 - (s >> 24)));
    const __m128i source = _mm_set1_epi32(static_cast<int>(s));
    const auto scale = [&](__m128i d16) { return scale_channels(d16, ia, bias); };
    // Whole 16-byte stores from the first aligned pixel on.
    for (; i < n && (reinterpret_cast<std::uintptr_t>(out + i) & 15) != 0; ++i) out[i] = over_pixel(s, out[i]);
    for (; i + 4 <= n; i += 4) {
        const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i*>(out + i));
        const __m128i lo = scale(_mm_unpacklo_epi8(d, zero));
        const __m128i hi = scale(_mm_unpackhi_epi8(d, zero));
        _mm_store_si128(reinterpret_cast<__m128i*>(out + i), _mm_adds_epu8(_mm_packus_epi16(lo, hi), source));
    }
#endif
    for (; i < n; ++i) out[i] = over_pixel(s, out[i]);
}

// Whether a value lies well inside the range where the shortcuts' integer arithmetic is safe.
bool small_coord(long long v) { return v > -(1 << 24) && v < (1 << 24); }

struct Pixels {
    std::uint32_t* data;
    int stride;  // in pixels
};

Pixels pixels_of(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    return {reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface)),
            cairo_image_surface_get_stride(surface) / 4};
}

// The part of r that may be drawn: inside the picture and its clip.
Rect drawable(const Rect& r, int width, int height, const std::optional<Rect>& clip) {
    Rect out = r.intersection({0, 0, width, height});
    if (clip) out = out.intersection(*clip);
    return out;
}

void fill_pixels(cairo_surface_t* surface, const Rect& area, std::uint32_t pixel) {
    if (area.empty()) return;
    const Pixels px = pixels_of(surface);
    for (int y = area.y; y < area.bottom(); ++y) {
        std::uint32_t* row = px.data + static_cast<std::ptrdiff_t>(y) * px.stride + area.x;
        std::fill(row, row + area.w, pixel);
    }
    cairo_surface_mark_dirty(surface);
}

// Cairo's SOURCE write of a solid pixel at coverage m (its span lerp and rounding).
inline std::uint32_t lerp_pixel(std::uint32_t src, std::uint32_t m, std::uint32_t dst) {
    const std::uint32_t im = 255 - m;
    const auto mul = [](std::uint32_t x, std::uint32_t a) {
        const std::uint32_t t = (x & 0xff00ffu) * a + 0x7f007fu;
        return ((t + ((t >> 8) & 0xff00ffu)) >> 8) & 0xff00ffu;
    };
    const auto add = [](std::uint32_t a, std::uint32_t b) {
        std::uint32_t t = a + b;
        t |= 0x1000100u - ((t >> 8) & 0xff00ffu);
        return t & 0xff00ffu;
    };
    return add(mul(src, m), mul(dst, im)) | (add(mul(src >> 8, m), mul(dst >> 8, im)) << 8);
}

// lerp_pixel along a row of coverage values; four pixels at a time where SSE2 is there (the same
// per-component arithmetic).
inline void lerp_row(std::uint32_t* out, const std::uint8_t* coverage, int n, std::uint32_t pixel) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(0xff);
    const __m128i bias = _mm_set1_epi16(0x7f);
    const __m128i solid = _mm_set1_epi32(static_cast<int>(pixel));
    const __m128i src = _mm_unpacklo_epi8(solid, zero);  // two pixels' components
    const auto mul = [&](__m128i x16, __m128i a16) {
        const __m128i t = _mm_add_epi16(_mm_mullo_epi16(x16, a16), bias);
        return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
    };
    for (; i + 4 <= n; i += 4) {
        std::uint32_t four;
        std::memcpy(&four, coverage + i, 4);
        if (four == 0) continue;
        if (four == 0xffffffffu) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), solid);
            continue;
        }
        __m128i m = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(four)), zero);
        m = _mm_unpacklo_epi16(m, m);
        const __m128i m_lo = _mm_unpacklo_epi32(m, m);
        const __m128i m_hi = _mm_unpackhi_epi32(m, m);
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i));
        const __m128i lo = _mm_add_epi16(mul(src, m_lo), mul(_mm_unpacklo_epi8(d, zero), _mm_sub_epi16(full, m_lo)));
        const __m128i hi = _mm_add_epi16(mul(src, m_hi), mul(_mm_unpackhi_epi8(d, zero), _mm_sub_epi16(full, m_hi)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < n; ++i) {
        const std::uint32_t c = coverage[i];
        if (c == 255) {
            out[i] = pixel;
        } else if (c != 0) {
            out[i] = lerp_pixel(pixel, c, out[i]);
        }
    }
}

// The antialiased coverage of a shape as Cairo rasterises it, for shapes whose coverage does not
// depend on where they stand (whole-pixel boxes, shapes with whole or half-pixel corners): made
// once per shape and size, then written with the colour at any place. A shape Cairo draws in two
// operations (a polygon's fill, then its edge stroke) keeps one plane per operation, written one
// after the other as Cairo would. Row by row, [lo, hi) holds the columns any plane covers.
struct CoverageMask {
    int width = 0;
    int height = 0;
    int passes = 1;
    std::vector<std::uint8_t> alpha;  // `passes` planes of width x height
    std::vector<std::pair<int, int>> rows;
    Rect ink;  // the part with any coverage
    // Rows [0, head) start a stretchable shape, row `head` stands for each of its middle rows and
    // the rows after it end the shape; -1: not stretchable.
    int head = -1;
};

enum class MaskShape : std::int64_t {
    ellipse = 1,
    ring,
    disc,
    polygon,
    line,
    rounded_fill,
    rounded_outline
};

// Shape and size, never the position.
using MaskKey = std::array<std::int64_t, 10>;

struct MaskKeyHash {
    std::size_t operator()(const MaskKey& key) const {
        std::uint64_t h = 1469598103934665603ull;
        for (std::int64_t v : key) {
            h = (h ^ static_cast<std::uint64_t>(v)) * 1099511628211ull;
            h ^= h >> 29;
        }
        return static_cast<std::size_t>(h);
    }
};

constexpr std::size_t kMaskCacheBytes = std::size_t{8} << 20;
constexpr long long kMaxMaskPixels = 1 << 18;

struct MaskCache {
    std::unordered_map<MaskKey, std::shared_ptr<const CoverageMask>, MaskKeyHash> masks;
    std::size_t bytes = 0;
};

MaskCache& mask_cache() {
    thread_local MaskCache cache;
    return cache;
}

std::int64_t bits_of(double value) { return std::bit_cast<std::int64_t>(value); }

// The mask of an ellipse (ring_width 0) or elliptic ring inscribed in a w x h box, with a pixel
// of margin all round.
std::shared_ptr<const CoverageMask> ellipse_mask(int w, int h, int ring_width);

// The mask row that stands for row t of a mask written `rows` tall.
inline int mask_row(const CoverageMask& mask, int t, int rows) {
    if (mask.head < 0 || t < mask.head) return t;
    const int tail = mask.height - mask.head - 1;
    if (t >= rows - tail) return t - rows + mask.height;
    return mask.head;
}

void write_mask(cairo_surface_t* surface, int surface_w, int surface_h, const CoverageMask& mask,
                int x, int y, std::uint32_t pixel, int rows = -1) {
    if (rows < 0) rows = mask.height;
    const Rect target = Rect{x, y, mask.width, rows}.intersection({0, 0, surface_w, surface_h});
    if (target.empty()) return;
    const Pixels d = pixels_of(surface);
    const std::size_t plane = static_cast<std::size_t>(mask.width) * mask.height;
    for (int t = target.y - y; t < target.bottom() - y; ++t) {
        const int row = mask_row(mask, t, rows);
        const auto [lo, hi] = mask.rows[static_cast<std::size_t>(row)];
        int from = std::max(lo, target.x - x);
        int to = std::min(hi, target.right() - x);
        if (from >= to) continue;
        // Widened to whole groups of four where the mask and the picture allow: the added
        // pixels have no coverage and stay as they are.
        const int limit = std::min(mask.width, target.right() - x);
        to = std::min(limit, from + (to - from + 3) / 4 * 4);
        from = std::max(target.x - x, to - (to - from + 3) / 4 * 4);
        std::uint32_t* out = d.data + static_cast<std::ptrdiff_t>(y + t) * d.stride + x;
        for (int pass = 0; pass < mask.passes; ++pass) {
            const std::uint8_t* m =
                mask.alpha.data() + pass * plane + static_cast<std::size_t>(row) * mask.width;
            lerp_row(out + from, m + from, to - from, pixel);
        }
    }
    cairo_surface_mark_dirty(surface);
}

}  // namespace

bool drawing_shortcuts() { return g_shortcuts; }

bool set_drawing_shortcuts(bool enabled) {
    const bool previous = g_shortcuts;
    g_shortcuts = enabled;
    return previous;
}

int trunc_int(double value) { return static_cast<int>(std::trunc(clamp_for_int(value))); }

int nearest_int(double value) {
    const double v = clamp_for_int(value);
    const double floor_v = std::floor(v);
    const double diff = v - floor_v;
    double result;
    if (diff > 0.5) {
        result = floor_v + 1.0;
    } else if (diff < 0.5) {
        result = floor_v;
    } else {
        result = std::fmod(floor_v, 2.0) == 0.0 ? floor_v : floor_v + 1.0;
    }
    return static_cast<int>(result);
}

int clamp_component(int value) { return std::clamp(value, 0, 255); }

Rect Rect::intersection(const Rect& o) const {
    const int l = std::max(x, o.x);
    const int t = std::max(y, o.y);
    const int r = std::min(right(), o.right());
    const int b = std::min(bottom(), o.bottom());
    if (r <= l || b <= t) {
        return {l, t, 0, 0};
    }
    return {l, t, r - l, b - t};
}

struct Picture::State {
    explicit State(cairo_surface_t* s) : surface(s) {}
    ~State() { cairo_surface_destroy(surface); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    cairo_surface_t* surface;
    std::optional<Rect> clip;
};

namespace {

// A drawing context on a picture's surface with the picture's clip applied.
class Context {
public:
    Context(cairo_surface_t* surface, const std::optional<Rect>& clip, cairo_operator_t op)
        : cr_(cairo_create(surface)) {
        cairo_set_operator(cr_, op);
        if (clip) {
            cairo_rectangle(cr_, clip->x, clip->y, std::max(0, clip->w), std::max(0, clip->h));
            cairo_clip(cr_);
        }
    }
    ~Context() { cairo_destroy(cr_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    cairo_t* get() const { return cr_; }

private:
    cairo_t* cr_;
};

}  // namespace

namespace {

// A mask made by drawing the shape in opaque white with Cairo, once per pass, into a transparent
// w x h scratch picture (null when it would be too large). draw(cr, pass) lays out and paints.
template <typename Draw>
std::shared_ptr<const CoverageMask> cached_mask(const MaskKey& key, int w, int h, int passes,
                                                int head, Draw&& draw) {
    MaskCache& cache = mask_cache();
    const auto found = cache.masks.find(key);
    if (found != cache.masks.end()) return found->second;
    if (w <= 0 || h <= 0 || static_cast<long long>(w) * h * passes > kMaxMaskPixels) return nullptr;
    auto mask = std::make_shared<CoverageMask>();
    mask->width = w;
    mask->height = h;
    mask->passes = passes;
    mask->head = head;
    const std::size_t plane = static_cast<std::size_t>(w) * h;
    mask->alpha.assign(plane * passes, 0);
    mask->rows.assign(static_cast<std::size_t>(h), {w, 0});
    // One scratch memory per thread, reused: fresh pages for every mask cost more than drawing it.
    thread_local std::vector<std::uint32_t> scratch_pixels;
    if (scratch_pixels.size() < plane) scratch_pixels.resize(plane);
    cairo_surface_t* scratch = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(scratch_pixels.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
    if (cairo_surface_status(scratch) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(scratch);
        return nullptr;
    }
    for (int pass = 0; pass < passes; ++pass) {
        std::memset(scratch_pixels.data(), 0, plane * 4);
        cairo_surface_mark_dirty(scratch);
        {
            // Opaque white over a transparent picture leaves the coverage as alpha, as SOURCE
            // would, without SOURCE's clearing of everything outside the shape.
            Context cr(scratch, std::nullopt, CAIRO_OPERATOR_OVER);
            cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
            draw(cr.get(), pass);
        }
        const Pixels px = pixels_of(scratch);
        for (int y = 0; y < h; ++y) {
            auto& [lo, hi] = mask->rows[static_cast<std::size_t>(y)];
            for (int x = 0; x < w; ++x) {
                const auto a = static_cast<std::uint8_t>(px.data[static_cast<std::ptrdiff_t>(y) * px.stride + x] >> 24);
                mask->alpha[pass * plane + static_cast<std::size_t>(y) * w + x] = a;
                if (a != 0) {
                    lo = std::min(lo, x);
                    hi = std::max(hi, x + 1);
                }
            }
        }
    }
    cairo_surface_destroy(scratch);
    int left = w, right = 0, top = h, bottom = 0;
    for (int y = 0; y < h; ++y) {
        const auto [lo, hi] = mask->rows[static_cast<std::size_t>(y)];
        if (lo >= hi) continue;
        left = std::min(left, lo);
        right = std::max(right, hi);
        top = std::min(top, y);
        bottom = y + 1;
    }
    mask->ink = right > left ? Rect{left, top, right - left, bottom - top} : Rect{};
    const std::size_t bytes = mask->alpha.size() + mask->rows.size() * sizeof(mask->rows[0]) + 128;
    if (cache.bytes + bytes > kMaskCacheBytes) {
        cache.masks.clear();
        cache.bytes = 0;
    }
    cache.bytes += bytes;
    cache.masks.emplace(key, mask);
    return mask;
}

std::shared_ptr<const CoverageMask> ellipse_mask(int w, int h, int ring_width) {
    const MaskKey key{static_cast<std::int64_t>(ring_width > 0 ? MaskShape::ring : MaskShape::ellipse),
                      ring_width, w, h};
    return cached_mask(key, w + 2, h + 2, 1, -1, [&](cairo_t* cr, int) {
        ellipse_path(cr, 1, 1, w, h);
        if (ring_width > 0) {
            cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
            ellipse_path(cr, 1 + ring_width, 1 + ring_width, w - 2 * ring_width,
                         h - 2 * ring_width);
        }
        cairo_fill(cr);
    });
}

// Boxes whose ellipse mask may be used: wholly inside an unclipped picture (Cairo rasterises
// shapes cut by an edge or a clip slightly differently), of a sane size.
bool maskable_box(const Rect& r, int width, int height, const std::optional<Rect>& clip) {
    return g_shortcuts && !clip && r.x >= 0 && r.y >= 0 && r.w <= width - r.x &&
           r.h <= height - r.y && static_cast<long long>(r.w + 2) * (r.h + 2) <= kMaxMaskPixels;
}

// Writes the mask with its top-left corner at (x, y), `rows` tall (stretchable masks), when its
// covered part lies wholly inside the unclipped picture; false (nothing written) otherwise.
bool place_mask(cairo_surface_t* surface, const std::optional<Rect>& clip,
                const std::shared_ptr<const CoverageMask>& mask, long long x, long long y,
                Rgba color, int rows = -1) {
    if (!mask || clip) return false;
    if (rows < 0) rows = mask->height;
    const int sw = cairo_image_surface_get_width(surface);
    const int sh = cairo_image_surface_get_height(surface);
    if (mask->ink.empty()) return true;
    const long long ink_top = y + mask->ink.y;
    const long long ink_bottom = y + rows - (mask->height - mask->ink.bottom());
    if (x + mask->ink.x < 0 || ink_top < 0 || x + mask->ink.right() > sw || ink_bottom > sh) {
        return false;
    }
    write_mask(surface, sw, sh, *mask, static_cast<int>(x), static_cast<int>(y), solid_pixel(color),
               rows);
    return true;
}

// A whole number well inside the shortcuts' range.
bool whole(double v) { return v == std::floor(v) && v > -(1 << 24) && v < (1 << 24); }
bool whole_or_half(double v) { return whole(2.0 * v); }

// A rounded rectangle filled (line 0) or outlined `line` pixels wide, inscribed in a w x h box,
// with a pixel of margin. Below its corners every row is alike, so a tall one is a shorter one
// with a middle row repeated: one mask serves every height. Write it h + 2 rows tall.
std::shared_ptr<const CoverageMask> rounded_rect_mask(int w, int h, int radius, int line) {
    const int corner = std::max(radius, line);
    const int short_height = 2 * corner + 2;
    const bool stretch = h > short_height;
    const int mh = stretch ? short_height : h;
    const MaskKey key{static_cast<std::int64_t>(line > 0 ? MaskShape::rounded_outline : MaskShape::rounded_fill),
                      w, mh, radius, line, stretch ? 1 : 0};
    return cached_mask(key, w + 2, mh + 2, 1, stretch ? 1 + corner : -1, [&](cairo_t* cr, int) {
        rounded_rect_path(cr, 1, 1, w, mh, radius);
        if (line > 0) {
            cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
            rounded_rect_path(cr, 1 + line, 1 + line, w - 2 * line, mh - 2 * line,
                              std::max(0, radius - line));
        }
        cairo_fill(cr);
    });
}

bool maskable_rounded(const Rect& r, int radius) {
    return g_shortcuts && radius > 0 && radius <= 64 && small_coord(r.x) && small_coord(r.y) &&
           r.w <= 4096 && r.h < (1 << 24);
}

void circle_path(cairo_t* cr, Point center, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, center.x, center.y, radius, 0, 2 * std::numbers::pi);
}

// A polygon's corners name pixels: its outline runs through their centres.
void polygon_path(cairo_t* cr, const std::vector<Point>& points, double dx, double dy) {
    for (const Point& p : points) {
        cairo_line_to(cr, coord(p.x) + dx + 0.5, coord(p.y) + dy + 0.5);
    }
    cairo_close_path(cr);
}

// Lays out and paints a line between two named pixels with the context's source.
void paint_line(cairo_t* cr, Point from, Point to, double width) {
    const double x0 = coord(from.x) + 0.5;
    const double y0 = coord(from.y) + 0.5;
    const double x1 = coord(to.x) + 0.5;
    const double y1 = coord(to.y) + 0.5;
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    const double length = std::hypot(dx, dy);
    // An even width has no centre pixel: the extra row (column) goes below (right of) the line.
    const bool even = std::fmod(std::round(width), 2.0) == 0.0 && std::round(width) == width;
    const bool mostly_horizontal = std::fabs(dx) >= std::fabs(dy);
    const double sx = (even && !mostly_horizontal) ? 0.5 : 0.0;
    const double sy = (even && mostly_horizontal) ? 0.5 : 0.0;
    if (length < 1e-9) {
        const double shift = even ? 0.5 : 0.0;
        cairo_rectangle(cr, x0 + shift - width / 2, y0 + shift - width / 2, width, width);
        cairo_fill(cr);
        return;
    }
    // Extend by half a pixel at both ends so the end pixels are covered whole.
    const double ux = dx / length * 0.5;
    const double uy = dy / length * 0.5;
    cairo_move_to(cr, x0 - ux + sx, y0 - uy + sy);
    cairo_line_to(cr, x1 + ux + sx, y1 + uy + sy);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_stroke(cr);
}


// Small polygons with whole-pixel corners: a mask per shape, with a plane for the fill and one
// for the half-pixel outline that makes the polygon cover its edge pixels (see fill_polygon).
bool polygon_by_mask(cairo_surface_t* surface, const std::optional<Rect>& clip,
                     const std::vector<Point>& points, Rgba color) {
    if (!g_shortcuts || clip || points.size() > 4 ||
        !std::all_of(points.begin(), points.end(), [](const Point& p) { return whole(p.x) && whole(p.y); })) {
        return false;
    }
    double left = points[0].x, top = points[0].y, right = left, bottom = top;
    for (const Point& p : points) {
        left = std::min(left, p.x);
        top = std::min(top, p.y);
        right = std::max(right, p.x);
        bottom = std::max(bottom, p.y);
    }
    if (right - left > 4096 || bottom - top > 4096) return false;
    const double ax = left - 2;
    const double ay = top - 2;
    MaskKey key{static_cast<std::int64_t>(MaskShape::polygon), static_cast<std::int64_t>(points.size())};
    for (std::size_t i = 0; i < points.size(); ++i) {
        key[2 + 2 * i] = static_cast<std::int64_t>(points[i].x - left);
        key[3 + 2 * i] = static_cast<std::int64_t>(points[i].y - top);
    }
    const auto mask = cached_mask(key, static_cast<int>(right - left) + 6,
                                  static_cast<int>(bottom - top) + 6, 2, -1, [&](cairo_t* cr, int pass) {
                                      polygon_path(cr, points, -ax, -ay);
                                      if (pass == 0) {
                                          cairo_fill(cr);
                                          return;
                                      }
                                      cairo_set_line_width(cr, 1.0);
                                      cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
                                      cairo_stroke(cr);
                                  });
    return place_mask(surface, clip, mask, static_cast<long long>(ax), static_cast<long long>(ay),
                      color);
}

}  // namespace

Picture::Picture() : state_(std::make_shared<State>(create_surface(0, 0))) {}

Picture::Picture(int width, int height)
    : state_(std::make_shared<State>(create_surface(width, height))) {}

Picture::Picture(std::shared_ptr<State> state) : state_(std::move(state)) {}

Picture Picture::over_pixels(void* data, int width, int height, int stride) {
    if (data == nullptr || width <= 0 || height <= 0 ||
        stride != cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width)) {
        return Picture();
    }
    cairo_surface_t* surface = cairo_image_surface_create_for_data(static_cast<unsigned char*>(data),
                                                                   CAIRO_FORMAT_ARGB32, width, height, stride);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return Picture();
    }
    return Picture(std::make_shared<State>(surface));
}

Picture Picture::from_sdl_surface(SDL_Surface* surface) {
    if (surface == nullptr) {
        throw std::runtime_error("No picture to convert");
    }
    SDL_Surface* converted = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0);
    if (converted == nullptr) {
        throw std::runtime_error(std::string("Cannot convert picture: ") + SDL_GetError());
    }
    cairo_surface_t* out = nullptr;
    try {
        out = surface_from_argb8888(converted);
    } catch (...) {
        SDL_FreeSurface(converted);
        throw;
    }
    SDL_FreeSurface(converted);
    return Picture(std::make_shared<State>(out));
}

Picture Picture::load(const std::string& path) {
    SDL_Surface* loaded = IMG_Load(path.c_str());
    if (loaded == nullptr) {
        throw std::runtime_error("Cannot load picture " + path + ": " + IMG_GetError());
    }
    try {
        Picture result = from_sdl_surface(loaded);
        SDL_FreeSurface(loaded);
        return result;
    } catch (...) {
        SDL_FreeSurface(loaded);
        throw;
    }
}

Picture Picture::load_from_memory(const void* data, std::size_t size) {
    if (data == nullptr || size == 0 || size > static_cast<std::size_t>(INT32_MAX)) {
        throw std::runtime_error("Cannot load picture: no image data");
    }
    SDL_RWops* rw = SDL_RWFromConstMem(data, static_cast<int>(size));
    if (rw == nullptr) {
        throw std::runtime_error(std::string("Cannot load picture: ") + SDL_GetError());
    }
    SDL_Surface* loaded = IMG_Load_RW(rw, 1);
    if (loaded == nullptr) {
        throw std::runtime_error(std::string("Cannot load picture: ") + IMG_GetError());
    }
    try {
        Picture result = from_sdl_surface(loaded);
        SDL_FreeSurface(loaded);
        return result;
    } catch (...) {
        SDL_FreeSurface(loaded);
        throw;
    }
}

int Picture::width() const { return cairo_image_surface_get_width(state_->surface); }
int Picture::height() const { return cairo_image_surface_get_height(state_->surface); }
cairo_surface_t* Picture::surface() const { return state_->surface; }

Rgba Picture::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) {
        throw std::out_of_range("Pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") lies outside the picture");
    }
    cairo_surface_flush(state_->surface);
    const unsigned char* data = cairo_image_surface_get_data(state_->surface);
    const int stride = cairo_image_surface_get_stride(state_->surface);
    std::uint32_t p;
    std::memcpy(&p, data + y * stride + x * 4, 4);
    const int a = static_cast<int>(p >> 24);
    return Rgba(unpremultiply(static_cast<int>((p >> 16) & 0xFF), a),
                unpremultiply(static_cast<int>((p >> 8) & 0xFF), a),
                unpremultiply(static_cast<int>(p & 0xFF), a), a);
}

void Picture::save_png(const std::string& path) const {
    const std::string temp = path + ".tmp";
    cairo_surface_flush(state_->surface);
    const cairo_status_t status = cairo_surface_write_to_png(state_->surface, temp.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw std::runtime_error("Cannot write " + path + ": " + cairo_status_to_string(status));
    }
    std::error_code error;
    std::filesystem::rename(temp, path, error);
    if (error) {
        std::filesystem::remove(temp, error);
        throw std::runtime_error("Cannot write " + path);
    }
}

Picture Picture::clone() const {
    Picture copy(width(), height());
    Context cr(copy.surface(), std::nullopt, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr.get(), state_->surface, 0, 0);
    cairo_paint(cr.get());
    copy.state_->clip = state_->clip;
    return copy;
}

void Picture::copy_pixels_from(const Picture& src) {
    if (src.surface() == surface()) {
        return;
    }
    if (src.width() != width() || src.height() != height() || state_->clip) {
        Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr.get(), src.surface(), 0, 0);
        cairo_paint(cr.get());
        return;
    }
    copy_area_from(src, rect());
}

void Picture::copy_area_from(const Picture& src, const Rect& area) {
    if (src.surface() == surface() || src.width() != width() || src.height() != height()) {
        return;
    }
    const Rect box = area.intersection(rect());
    if (box.empty()) {
        return;
    }
    cairo_surface_flush(src.surface());
    cairo_surface_flush(state_->surface);
    unsigned char* out = cairo_image_surface_get_data(state_->surface);
    const unsigned char* in = cairo_image_surface_get_data(src.surface());
    const int out_stride = cairo_image_surface_get_stride(state_->surface);
    const int in_stride = cairo_image_surface_get_stride(src.surface());
    if (out == nullptr || in == nullptr) {
        return;
    }
    const std::size_t left = static_cast<std::size_t>(box.x) * 4;
    const std::size_t bytes = static_cast<std::size_t>(box.w) * 4;
    if (out_stride == in_stride && box.x == 0 && box.w == width()) {  // whole rows: one copy
        const std::size_t start = static_cast<std::size_t>(box.y) * out_stride;
        std::memcpy(out + start, in + start, static_cast<std::size_t>(out_stride) * (box.h - 1) + bytes);
    } else {
        for (int y = box.y; y < box.bottom(); ++y) {
            std::memcpy(out + static_cast<std::size_t>(y) * out_stride + left,
                        in + static_cast<std::size_t>(y) * in_stride + left, bytes);
        }
    }
    cairo_surface_mark_dirty(state_->surface);
}

void Picture::set_clip(std::optional<Rect> clip) {
    if (clip) {
        clip = clip->intersection(rect());
    }
    state_->clip = clip;
}

std::optional<Rect> Picture::clip() const { return state_->clip; }

void Picture::fill(Rgba color) {
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    cairo_paint(cr.get());
}

void Picture::fill_rect(const Rect& r, Rgba color, int radius) {
    if (r.empty()) {
        return;
    }
    if (g_shortcuts && radius <= 0 && small_coord(r.x) && small_coord(r.y) && small_coord(r.w) &&
        small_coord(r.h)) {
        // Whole-pixel boxes: Cairo writes the colour as it is.
        fill_pixels(state_->surface, drawable(r, width(), height(), state_->clip), solid_pixel(color));
        return;
    }
    if (maskable_rounded(r, radius) &&
        place_mask(state_->surface, state_->clip, rounded_rect_mask(r.w, r.h, radius, 0), r.x - 1,
                   r.y - 1, color, r.h + 2)) {
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    rounded_rect_path(cr.get(), r.x, r.y, r.w, r.h, radius);
    cairo_fill(cr.get());
}

void Picture::blend_rect(const Rect& r, Rgba color) {
    if (r.empty() || color.a <= 0) {
        return;
    }
    if (g_shortcuts && small_coord(r.x) && small_coord(r.y) && small_coord(r.w) && small_coord(r.h)) {
        // A whole-pixel box: pixman's OVER of the premultiplied colour, pixel by pixel.
        const Rect area = drawable(r, width(), height(), state_->clip);
        if (area.empty()) return;
        const std::uint32_t pixel = solid_pixel(color);
        if (pixel >> 24 == 255) {
            fill_pixels(state_->surface, area, pixel);
            return;
        }
        const Pixels px = pixels_of(state_->surface);
        for (int y = area.y; y < area.bottom(); ++y) {
            over_solid_row(pixel, px.data + static_cast<std::ptrdiff_t>(y) * px.stride + area.x, area.w);
        }
        cairo_surface_mark_dirty(state_->surface);
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_OVER);
    set_color(cr.get(), color);
    cairo_rectangle(cr.get(), r.x, r.y, r.w, r.h);
    cairo_fill(cr.get());
}

void Picture::draw_rect(const Rect& r, Rgba color, int width, int radius) {
    if (r.empty() || width <= 0) {
        return;
    }
    const int rad = std::clamp(radius, 0, std::min(r.w, r.h) / 2);
    if (2 * width >= std::min(r.w, r.h)) {
        fill_rect(r, color, rad);
        return;
    }
    if (g_shortcuts && rad == 0 && small_coord(r.x) && small_coord(r.y) && small_coord(r.w) &&
        small_coord(r.h)) {
        // Four whole-pixel bands.
        const std::uint32_t pixel = solid_pixel(color);
        const int w = this->width();
        const int h = height();
        const Rect bands[] = {{r.x, r.y, r.w, width},
                              {r.x, r.bottom() - width, r.w, width},
                              {r.x, r.y + width, width, r.h - 2 * width},
                              {r.right() - width, r.y + width, width, r.h - 2 * width}};
        for (const Rect& band : bands) {
            fill_pixels(state_->surface, drawable(band, w, h, state_->clip), pixel);
        }
        return;
    }
    if (maskable_rounded(r, rad) && width <= 64 &&
        place_mask(state_->surface, state_->clip, rounded_rect_mask(r.w, r.h, rad, width), r.x - 1,
                   r.y - 1, color, r.h + 2)) {
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_EVEN_ODD);
    rounded_rect_path(cr.get(), r.x, r.y, r.w, r.h, rad);
    rounded_rect_path(cr.get(), r.x + width, r.y + width, r.w - 2 * width, r.h - 2 * width,
                      std::max(0, rad - width));
    cairo_fill(cr.get());
}

void Picture::fill_ellipse(const Rect& r, Rgba color) {
    if (r.empty()) {
        return;
    }
    if (maskable_box(r, width(), height(), state_->clip)) {
        write_mask(state_->surface, width(), height(), *ellipse_mask(r.w, r.h, 0), r.x - 1, r.y - 1,
                   solid_pixel(color));
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    ellipse_path(cr.get(), r.x, r.y, r.w, r.h);
    cairo_fill(cr.get());
}

void Picture::draw_ellipse(const Rect& r, Rgba color, int width) {
    if (r.empty() || width <= 0) {
        return;
    }
    if (2 * width >= std::min(r.w, r.h)) {
        fill_ellipse(r, color);
        return;
    }
    if (width < 256 && maskable_box(r, this->width(), height(), state_->clip)) {
        write_mask(state_->surface, this->width(), height(), *ellipse_mask(r.w, r.h, width),
                   r.x - 1, r.y - 1, solid_pixel(color));
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_EVEN_ODD);
    ellipse_path(cr.get(), r.x, r.y, r.w, r.h);
    ellipse_path(cr.get(), r.x + width, r.y + width, r.w - 2 * width, r.h - 2 * width);
    cairo_fill(cr.get());
}

void Picture::fill_circle(Point center, double radius, Rgba color) {
    if (!(radius > 0.0) || !std::isfinite(center.x) || !std::isfinite(center.y)) {
        return;
    }
    radius = std::min(radius, kCoordLimit);
    center = {coord(center.x), coord(center.y)};
    if (g_shortcuts && !state_->clip && radius <= 256 && whole_or_half(center.x) &&
        whole_or_half(center.y)) {
        // Drawn in a scratch picture moved by whole pixels, so the centre keeps its fraction.
        const int reach = static_cast<int>(std::ceil(radius)) + 2;
        const int ax = static_cast<int>(std::floor(center.x)) - reach;
        const int ay = static_cast<int>(std::floor(center.y)) - reach;
        const Point local{center.x - ax, center.y - ay};
        const MaskKey key{static_cast<std::int64_t>(MaskShape::disc), bits_of(radius),
                          bits_of(local.x), bits_of(local.y)};
        const auto mask = cached_mask(key, 2 * reach + 2, 2 * reach + 2, 1, -1, [&](cairo_t* cr, int) {
            circle_path(cr, local, radius);
            cairo_fill(cr);
        });
        if (place_mask(state_->surface, state_->clip, mask, ax, ay, color)) return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    circle_path(cr.get(), center, radius);
    cairo_fill(cr.get());
}

void Picture::draw_circle(Point center, double radius, Rgba color, int width) {
    if (!(radius > 0.0) || width <= 0 || !std::isfinite(center.x) || !std::isfinite(center.y)) {
        return;
    }
    radius = std::min(radius, kCoordLimit);
    center = {coord(center.x), coord(center.y)};
    if (width >= radius) {
        fill_circle(center, radius, color);
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_EVEN_ODD);
    cairo_new_sub_path(cr.get());
    cairo_arc(cr.get(), center.x, center.y, radius, 0, 2 * std::numbers::pi);
    cairo_new_sub_path(cr.get());
    cairo_arc(cr.get(), center.x, center.y, radius - width, 0, 2 * std::numbers::pi);
    cairo_fill(cr.get());
}

void Picture::draw_arc(const Rect& r, double start_angle, double stop_angle, Rgba color,
                       int width) {
    if (r.empty() || width <= 0 || !std::isfinite(start_angle) || !std::isfinite(stop_angle)) {
        return;
    }
    const double two_pi = 2 * std::numbers::pi;
    if (stop_angle < start_angle) {
        // Runs on through angle 0: the same sweep taken the other way round the circle.
        stop_angle = start_angle + two_pi + std::fmod(stop_angle - start_angle, two_pi);
    }
    stop_angle = std::min(stop_angle, start_angle + two_pi);
    const double rx = r.w / 2.0 - width / 2.0;
    const double ry = r.h / 2.0 - width / 2.0;
    if (rx <= 0.0 || ry <= 0.0) {
        fill_ellipse(r, color);
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    cairo_save(cr.get());
    cairo_translate(cr.get(), coord(r.x + r.w / 2.0), coord(r.y + r.h / 2.0));
    cairo_scale(cr.get(), std::min(rx, kCoordLimit), std::min(ry, kCoordLimit));
    // Screen y points down, so counter-clockwise on screen runs through negative Cairo angles.
    cairo_arc_negative(cr.get(), 0, 0, 1, -start_angle, -stop_angle);
    cairo_restore(cr.get());
    cairo_set_line_width(cr.get(), width);
    cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_BUTT);
    cairo_stroke(cr.get());
}

void Picture::fill_polygon(const std::vector<Point>& points, Rgba color) {
    if (points.size() < 3) {
        return;
    }
    if (polygon_by_mask(state_->surface, state_->clip, points, color)) return;
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    polygon_path(cr.get(), points, 0.0, 0.0);
    cairo_set_line_width(cr.get(), 1.0);
    cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
    cairo_fill_preserve(cr.get());
    cairo_stroke(cr.get());
}

void Picture::draw_polygon(const std::vector<Point>& points, Rgba color, int width) {
    if (points.size() < 2 || width <= 0) {
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    const double shift = (width % 2 == 0) ? 1.0 : 0.5;
    for (const Point& p : points) {
        cairo_line_to(cr.get(), coord(p.x) + shift, coord(p.y) + shift);
    }
    cairo_close_path(cr.get());
    cairo_set_line_width(cr.get(), width);
    cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_MITER);
    cairo_stroke(cr.get());
}

void Picture::draw_line(Point from, Point to, Rgba color, double width) {
    if (!(width > 0.0)) {
        return;
    }
    width = std::min(width, 65536.0);
    if (g_shortcuts && !state_->clip && width <= 64 && width == std::floor(width) &&
        whole(from.x) && whole(from.y) && whole(to.x) && whole(to.y)) {
        // Lines between whole pixels: a mask per direction, length and width.
        const int reach = static_cast<int>(width) + 2;
        const double ax = std::min(from.x, to.x) - reach;
        const double ay = std::min(from.y, to.y) - reach;
        const double dx = to.x - from.x;
        const double dy = to.y - from.y;
        if (std::fabs(dx) <= 4096 && std::fabs(dy) <= 4096) {
            const MaskKey key{static_cast<std::int64_t>(MaskShape::line), static_cast<std::int64_t>(dx),
                              static_cast<std::int64_t>(dy), static_cast<std::int64_t>(width)};
            const auto mask = cached_mask(
                key, static_cast<int>(std::fabs(dx)) + 2 * reach + 2,
                static_cast<int>(std::fabs(dy)) + 2 * reach + 2, 1, -1, [&](cairo_t* cr, int) {
                    paint_line(cr, {from.x - ax, from.y - ay}, {to.x - ax, to.y - ay}, width);
                });
            if (place_mask(state_->surface, state_->clip, mask, static_cast<long long>(ax),
                           static_cast<long long>(ay), color)) {
                return;
            }
        }
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    paint_line(cr.get(), from, to, width);
}

namespace {

// OVER of src's part `area` (inside src) with its top-left corner at (x, y).
void blend_pixels(cairo_surface_t* dst, int dst_w, int dst_h, const std::optional<Rect>& clip,
                  cairo_surface_t* src, const Rect& area, int x, int y) {
    const Rect target = drawable({x, y, area.w, area.h}, dst_w, dst_h, clip);
    if (target.empty()) return;
    const Pixels s = pixels_of(src);
    const Pixels d = pixels_of(dst);
    const int sx = area.x + (target.x - x);
    const int sy = area.y + (target.y - y);
    for (int row = 0; row < target.h; ++row) {
        const std::uint32_t* in = s.data + static_cast<std::ptrdiff_t>(sy + row) * s.stride + sx;
        std::uint32_t* out =
            d.data + static_cast<std::ptrdiff_t>(target.y + row) * d.stride + target.x;
        over_row(in, out, target.w);
    }
    cairo_surface_mark_dirty(dst);
}

}  // namespace

void Picture::blit(const Picture& src, int x, int y, int alpha) {
    if (src.empty() || alpha <= 0) {
        return;
    }
    // Large pictures go to pixman, whose vector code beats this loop once the set-up is paid.
    if (g_shortcuts && alpha >= 255 && src.surface() != surface() && small_coord(x) &&
        small_coord(y) && src.width() * static_cast<long long>(src.height()) <= kShortcutBlitPixels) {
        blend_pixels(state_->surface, width(), height(), state_->clip, src.surface(), src.rect(),
                     x, y);
        return;
    }
    // Drawing a picture onto itself needs a snapshot.
    const Picture source = (src.surface() == surface()) ? src.clone() : src;
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_OVER);
    cairo_set_source_surface(cr.get(), source.surface(), coord(x), coord(y));
    if (alpha >= 255) {
        cairo_paint(cr.get());
    } else {
        cairo_paint_with_alpha(cr.get(), alpha / 255.0);
    }
}

void Picture::blit_area(const Picture& src, int x, int y, const Rect& area) {
    const Rect part = area.intersection(src.rect());
    if (part.empty()) {
        return;
    }
    if (g_shortcuts && src.surface() != surface() && small_coord(x) && small_coord(y) &&
        part.w * static_cast<long long>(part.h) <= kShortcutBlitPixels) {
        blend_pixels(state_->surface, width(), height(), state_->clip, src.surface(), part,
                     x + (part.x - area.x), y + (part.y - area.y));
        return;
    }
    const Picture source = (src.surface() == surface()) ? src.clone() : src;
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_OVER);
    const double dx = coord(static_cast<double>(x) + (part.x - area.x));
    const double dy = coord(static_cast<double>(y) + (part.y - area.y));
    cairo_rectangle(cr.get(), dx, dy, part.w, part.h);
    cairo_clip(cr.get());
    cairo_set_source_surface(cr.get(), source.surface(), dx - part.x, dy - part.y);
    cairo_paint(cr.get());
}

Picture Picture::rotated90(int quarter_turns_ccw) const {
    const int turns = ((quarter_turns_ccw % 4) + 4) % 4;
    const int w = width();
    const int h = height();
    if (turns == 0) {
        return clone();
    }
    const bool swap = (turns % 2) == 1;
    Picture out(swap ? h : w, swap ? w : h);
    cairo_surface_flush(state_->surface);
    cairo_surface_flush(out.surface());
    const unsigned char* src = cairo_image_surface_get_data(state_->surface);
    const int src_stride = cairo_image_surface_get_stride(state_->surface);
    unsigned char* dst = cairo_image_surface_get_data(out.surface());
    const int dst_stride = cairo_image_surface_get_stride(out.surface());
    if (w > 0 && h > 0) {
        for (int y = 0; y < h; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(src + y * src_stride);
            for (int x = 0; x < w; ++x) {
                int nx = 0;
                int ny = 0;
                switch (turns) {
                    case 1: nx = y; ny = w - 1 - x; break;            // top-right goes top-left
                    case 2: nx = w - 1 - x; ny = h - 1 - y; break;
                    default: nx = h - 1 - y; ny = x; break;
                }
                reinterpret_cast<std::uint32_t*>(dst + ny * dst_stride)[nx] = row[x];
            }
        }
    }
    cairo_surface_mark_dirty(out.surface());
    return out;
}

Picture Picture::scaled(int new_width, int new_height) const {
    Picture out(std::max(0, new_width), std::max(0, new_height));
    if (empty() || out.empty()) {
        return out;
    }
    Context cr(out.surface(), std::nullopt, CAIRO_OPERATOR_SOURCE);
    cairo_scale(cr.get(), static_cast<double>(out.width()) / width(),
                static_cast<double>(out.height()) / height());
    cairo_set_source_surface(cr.get(), state_->surface, 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cr.get());
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);  // no faded edges
    cairo_paint(cr.get());
    return out;
}

Picture Picture::tinted(Rgba color) const {
    Picture out = clone();
    out.set_clip(std::nullopt);
    const std::uint32_t tr = static_cast<std::uint32_t>(clamp_component(color.r));
    const std::uint32_t tg = static_cast<std::uint32_t>(clamp_component(color.g));
    const std::uint32_t tb = static_cast<std::uint32_t>(clamp_component(color.b));
    const std::uint32_t ta = static_cast<std::uint32_t>(clamp_component(color.a));
    cairo_surface_flush(out.surface());
    unsigned char* data = cairo_image_surface_get_data(out.surface());
    const int stride = cairo_image_surface_get_stride(out.surface());
    // Premultiplied: colour channels carry the alpha factor too.
    const auto mul = [](std::uint32_t v, std::uint32_t f) { return (v * f + 127) / 255; };
    for (int y = 0; y < out.height(); ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
        for (int x = 0; x < out.width(); ++x) {
            const std::uint32_t p = row[x];
            const std::uint32_t a = mul(p >> 24, ta);
            const std::uint32_t r = mul(mul((p >> 16) & 0xFF, tr), ta);
            const std::uint32_t g = mul(mul((p >> 8) & 0xFF, tg), ta);
            const std::uint32_t b = mul(mul(p & 0xFF, tb), ta);
            row[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(out.surface());
    return out;
}

SDL_Surface* picture_to_sdl_surface(const Picture& picture) {
    SDL_Surface* out = SDL_CreateRGBSurfaceWithFormat(0, std::max(1, picture.width()),
                                                      std::max(1, picture.height()), 32,
                                                      SDL_PIXELFORMAT_ARGB8888);
    if (out == nullptr) {
        throw std::runtime_error(std::string("Cannot create an SDL picture: ") + SDL_GetError());
    }
    SDL_FillRect(out, nullptr, 0);
    cairo_surface_flush(picture.surface());
    const unsigned char* src = cairo_image_surface_get_data(picture.surface());
    const int stride = cairo_image_surface_get_stride(picture.surface());
    if (SDL_MUSTLOCK(out)) {
        SDL_LockSurface(out);
    }
    for (int y = 0; y < picture.height(); ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(src + y * stride);
        auto* dst = reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(out->pixels) +
                                                     y * out->pitch);
        for (int x = 0; x < picture.width(); ++x) {
            const std::uint32_t p = row[x];
            const int a = static_cast<int>(p >> 24);
            dst[x] = (static_cast<std::uint32_t>(a) << 24) |
                     (static_cast<std::uint32_t>(unpremultiply((p >> 16) & 0xFF, a)) << 16) |
                     (static_cast<std::uint32_t>(unpremultiply((p >> 8) & 0xFF, a)) << 8) |
                     static_cast<std::uint32_t>(unpremultiply(p & 0xFF, a));
        }
    }
    if (SDL_MUSTLOCK(out)) {
        SDL_UnlockSurface(out);
    }
    return out;
}

SDL_Texture* create_frame_texture(SDL_Renderer* renderer, int width, int height) {
    SDL_Texture* texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                             SDL_TEXTUREACCESS_STREAMING, std::max(1, width),
                                             std::max(1, height));
    if (texture == nullptr) {
        throw std::runtime_error(std::string("Cannot create the frame texture: ") +
                                 SDL_GetError());
    }
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    return texture;
}

bool upload_picture(const Picture& picture, SDL_Texture* texture) {
    if (texture == nullptr) {
        return false;
    }
    int tw = 0;
    int th = 0;
    if (SDL_QueryTexture(texture, nullptr, nullptr, &tw, &th) != 0 || tw != picture.width() ||
        th != picture.height()) {
        return false;
    }
    cairo_surface_flush(picture.surface());
    const void* data = cairo_image_surface_get_data(picture.surface());
    const int stride = cairo_image_surface_get_stride(picture.surface());
    return SDL_UpdateTexture(texture, nullptr, data, stride) == 0;
}

}  // namespace arvolin
