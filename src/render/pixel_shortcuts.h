// The pixel-exact shortcuts of the drawing layer: the common cases done on a picture's pixels
// directly instead of through a cairo context (whose set-up costs far more than the few pixels
// most calls touch). Each one writes exactly what Cairo/pixman would; tests compare both ways.
// Internal to render/: the per-pixel functions stay inline here so the callers' loops keep them.
#pragma once

#include <cairo.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "render/canvas.h"

namespace arvolin::detail {

// Switched by set_drawing_shortcuts.
extern bool g_shortcuts;
constexpr long long kShortcutBlitPixels = 65536;

inline std::uint8_t premultiply(int c, int a) { return static_cast<std::uint8_t>((c * a + 127) / 255); }

inline int unpremultiply(int c, int a) {
    if (a == 0) {
        return 0;
    }
    return std::min(255, (c * 255 + a / 2) / a);
}

// Cairo's premultiplied component for a colour component and alpha, as its solid fills store it.
inline std::uint32_t cairo_component(int c, int a) {
    const double d = (clamp_component(c) / 255.0) * (clamp_component(a) / 255.0);
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(d * 65535.0 + 0.5)) >> 8;
}

inline std::uint32_t solid_pixel(Rgba c) {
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
inline bool small_coord(long long v) { return v > -(1 << 24) && v < (1 << 24); }

struct Pixels {
    std::uint32_t* data;
    int stride;  // in pixels
};

inline Pixels pixels_of(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    return {reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface)),
            cairo_image_surface_get_stride(surface) / 4};
}

// The part of r that may be drawn: inside the picture and its clip.
inline Rect drawable(const Rect& r, int width, int height, const std::optional<Rect>& clip) {
    Rect out = r.intersection({0, 0, width, height});
    if (clip) out = out.intersection(*clip);
    return out;
}

// A whole number well inside the shortcuts' range.
inline bool whole(double v) { return v == std::floor(v) && v > -(1 << 24) && v < (1 << 24); }
inline bool whole_or_half(double v) { return whole(2.0 * v); }

// Writes `pixel` over every pixel of `area` (already inside the picture and its clip).
void fill_pixels(cairo_surface_t* surface, const Rect& area, std::uint32_t pixel);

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

// OVER of src's part `area` (inside src) with its top-left corner at (x, y).
void blend_pixels(cairo_surface_t* dst, int dst_w, int dst_h, const std::optional<Rect>& clip,
                  cairo_surface_t* src, const Rect& area, int x, int y);

}  // namespace arvolin::detail
