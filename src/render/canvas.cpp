/*
 * Draws shapes and pictures into 32-bit premultiplied ARGB Cairo image surfaces, and moves pixels
 * between these and SDL surfaces, SDL textures and image files. A picture keeps its surface and
 * clip together in one shared State, which the drawing methods read. A typical drawing call drops
 * empty input, tries a direct pixel write or a coverage mask, and falls back to a Cairo path drawn
 * through a Context that carries the clip and operator. Fills and outlines replace what lies
 * beneath, while blend_rect and the blits blend over it. Code that touches pixel memory directly
 * flushes the surface first and marks it dirty after writing, so Cairo's view of the pixels stays
 * current.
 */
#include "render/canvas.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>
#include <numbers>
#include <stdexcept>
#include <system_error>

#include "render/cairo_paths.h"
#include "render/coverage_masks.h"
#include "render/pixel_shortcuts.h"

namespace arvolin {

using namespace detail;  // the shortcuts, masks and paths behind the picture API

namespace {

constexpr double kIntLimit = 1073741824.0;  // 2^30: far beyond any picture, far inside int

// Makes a double fit for a cast to int, which is undefined for NaN and for values out of range.
// NaN needs its own test because std::clamp would hand it back unchanged. Infinities end at the
// limits, and 1e12 becomes 1073741824.
double clamp_for_int(double value) {
    if (std::isnan(value)) {
        return 0.0;
    }
    return std::clamp(value, -kIntLimit, kIntLimit);
}

// Negative sizes count as 0, which Cairo accepts as an empty surface. Cairo reports failure
// through the status of the returned object rather than a null pointer, so the failed surface is
// still destroyed before the throw. On success the caller owns the surface.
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

// Cairo expects a colour that is not premultiplied, with components from 0 to 1, and multiplies by
// alpha itself. Out-of-range components are clamped before the division.
void set_color(cairo_t* cr, Rgba c) {
    cairo_set_source_rgba(cr, clamp_component(c.r) / 255.0, clamp_component(c.g) / 255.0,
                          clamp_component(c.b) / 255.0, clamp_component(c.a) / 255.0);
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
        // Rows are found by pitch and stride in bytes, not by width times 4, because SDL and Cairo
        // may pad their rows differently.
        const auto* src_row = reinterpret_cast<const std::uint32_t*>(
            static_cast<const unsigned char*>(converted->pixels) + y * converted->pitch);
        auto* dst_row = reinterpret_cast<std::uint32_t*>(dst + y * dst_stride);
        for (int x = 0; x < converted->w; ++x) {
            const std::uint32_t p = src_row[x];
            const int a = static_cast<int>(p >> 24);
            const int r = static_cast<int>((p >> 16) & 0xFF);
            const int g = static_cast<int>((p >> 8) & 0xFF);
            const int b = static_cast<int>(p & 0xFF);
            // Both formats keep alpha in the top byte of a native 32-bit word, then red, green and
            // blue, so only the multiplication by alpha changes the value.
            dst_row[x] = (static_cast<std::uint32_t>(a) << 24) |
                         (static_cast<std::uint32_t>(premultiply(r, a)) << 16) |
                         (static_cast<std::uint32_t>(premultiply(g, a)) << 8) | premultiply(b, a);
        }
    }
    if (SDL_MUSTLOCK(converted)) {
        SDL_UnlockSurface(converted);
    }
    // Tells Cairo that the pixels changed behind its back; without it later drawing could use
    // stale cached data.
    cairo_surface_mark_dirty(out);
    return out;
}

}  // namespace

// Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. Clamping first keeps the cast defined for NaN
// and huge values.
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
        // For an odd negative floor fmod gives -1, not 1, so the test compares with 0 and works
        // for both signs.
        result = std::fmod(floor_v, 2.0) == 0.0 ? floor_v : floor_v + 1.0;
    }
    return static_cast<int>(result);
}

int clamp_component(int value) { return std::clamp(value, 0, 255); }

// Rectangles that only touch share no pixels and give a zero-sized result, so callers can test it
// with empty(). For example {0, 0, 10, 10} and {5, 5, 10, 10} meet in {5, 5, 5, 5}.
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

// Owns one reference to the Cairo surface and drops it when the last shared_ptr goes. Copying is
// forbidden because two States with the same pointer would release it twice.
struct Picture::State {
    explicit State(cairo_surface_t* s) : surface(s) {}
    ~State() { cairo_surface_destroy(surface); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    cairo_surface_t* surface;
    // No value means drawing is not clipped. Both setters cut a given rectangle to the picture
    // bounds before storing it here.
    std::optional<Rect> clip;
    // Set by set_cutting_clip and cleared by set_clip. It has meaning only while clip holds a
    // value.
    bool clip_only_cuts = false;
    // Whether shapes may be written from their coverage masks: Cairo rasterises a shape under a
    // clip slightly differently, so a plain clip keeps Cairo's look.
    bool masks() const { return !clip || clip_only_cuts; }
};

// An empty picture still gets a real 0 x 0 surface, so the other methods can use state_ without
// testing for null.
Picture::Picture() : state_(std::make_shared<State>(create_surface(0, 0))) {}

Picture::Picture(int width, int height)
    : state_(std::make_shared<State>(create_surface(width, height))) {}

Picture::Picture(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Wraps the caller's memory without copying it. The buffer must outlive each picture that shares
// this State, and freeing it stays the caller's job. Unusable arguments give an empty picture
// instead of an exception. The stride has to be exactly the one Cairo picks for the width, which
// is 400 bytes for 100 pixels.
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

// Converts to ARGB8888 first so that the pixel loop deals with a single layout whatever the input
// format. The surface passed in is left to the caller to free; only the temporary conversion is
// freed here, also when creating the picture surface throws.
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

// The decoded SDL surface is needed only until its pixels are converted, so it is freed on the
// normal path and again in the handler if from_sdl_surface throws.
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

// The bytes need to stay valid only during the call, since the result holds its own converted
// pixels. SDL takes the size as an int, so anything above INT32_MAX is refused before the cast
// could turn it negative.
Picture Picture::load_from_memory(const void* data, std::size_t size) {
    if (data == nullptr || size == 0 || size > static_cast<std::size_t>(INT32_MAX)) {
        throw std::runtime_error("Cannot load picture: no image data");
    }
    SDL_RWops* rw = SDL_RWFromConstMem(data, static_cast<int>(size));
    if (rw == nullptr) {
        throw std::runtime_error(std::string("Cannot load picture: ") + SDL_GetError());
    }
    // The 1 makes SDL_image close rw itself, even when decoding fails, so no path below closes it.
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

// Returns the colour with the alpha factor divided out again. Premultiplied storage rounds, so at
// low alpha the result can differ a little from the colour once drawn. On an empty picture each
// coordinate is out of range and throws.
Rgba Picture::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) {
        throw std::out_of_range("Pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") lies outside the picture");
    }
    cairo_surface_flush(state_->surface);
    const unsigned char* data = cairo_image_surface_get_data(state_->surface);
    const int stride = cairo_image_surface_get_stride(state_->surface);
    std::uint32_t p;
    // Four bytes per pixel. Copying them out avoids reading an unsigned char buffer through a
    // pointer of another type.
    std::memcpy(&p, data + y * stride + x * 4, 4);
    const int a = static_cast<int>(p >> 24);
    return Rgba(unpremultiply(static_cast<int>((p >> 16) & 0xFF), a),
                unpremultiply(static_cast<int>((p >> 8) & 0xFF), a),
                unpremultiply(static_cast<int>(p & 0xFF), a), a);
}

// Writes to a temporary name beside the target and renames it only once the PNG is complete, so a
// failed write leaves an existing file at path untouched. Both failure paths remove the temporary
// file and throw.
void Picture::save_png(const std::string& path) const {
    const std::string temp = path + ".tmp";
    cairo_surface_flush(state_->surface);
    const cairo_status_t status = cairo_surface_write_to_png(state_->surface, temp.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        std::error_code ignored;
        // The error_code overload does not throw, so trouble with the clean-up cannot hide the
        // real write error.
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

// Makes an independent copy of the pixels. The Context gets no clip, so the whole picture is
// copied even when drawing is clipped, and SOURCE carries transparent pixels over exactly. The
// clip settings are then passed on to the copy.
Picture Picture::clone() const {
    Picture copy(width(), height());
    Context cr(copy.surface(), std::nullopt, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr.get(), state_->surface, 0, 0);
    cairo_paint(cr.get());
    copy.state_->clip = state_->clip;
    copy.state_->clip_only_cuts = state_->clip_only_cuts;
    return copy;
}

// Equal sizes without a clip allow a plain memory copy. Otherwise Cairo places src at the top left
// and replaces pixels within the clip; where a smaller src does not reach, the SOURCE paint leaves
// transparent pixels.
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

// Copies the same rectangle from one picture to another of equal size, ignoring the clip.
// Different sizes, a shared surface or an area outside the picture make it return without any
// change.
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
    // Offsets are in bytes, 4 to a pixel: the area {10, 5, 20, 3} copies 80 bytes starting at byte
    // 40 of rows 5, 6 and 7. The size_t casts keep the products out of int arithmetic.
    const std::size_t left = static_cast<std::size_t>(box.x) * 4;
    const std::size_t bytes = static_cast<std::size_t>(box.w) * 4;
    if (out_stride == in_stride && box.x == 0 && box.w == width()) {  // whole rows: one copy
        const std::size_t start = static_cast<std::size_t>(box.y) * out_stride;
        // The last row adds only its pixel bytes, not a full stride, so the copy ends with the
        // last pixel and does not run into padding.
        std::memcpy(out + start, in + start, static_cast<std::size_t>(out_stride) * (box.h - 1) + bytes);
    } else {
        for (int y = box.y; y < box.bottom(); ++y) {
            std::memcpy(out + static_cast<std::size_t>(y) * out_stride + left,
                        in + static_cast<std::size_t>(y) * in_stride + left, bytes);
        }
    }
    cairo_surface_mark_dirty(state_->surface);
}

// A rectangle wholly outside the picture is stored as an empty clip, which is not the same as no
// clip. Passing nullopt is what lifts the clip. Under a clip set here masks() is false, so shapes
// go through Cairo paths.
void Picture::set_clip(std::optional<Rect> clip) {
    if (clip) {
        clip = clip->intersection(rect());
    }
    state_->clip = clip;
    state_->clip_only_cuts = false;
}

// Bounds drawing like set_clip, but keeps masks() true, so a shape that crosses the clip edge can
// use the same coverage mask as an unclipped one and is merely cut off.
void Picture::set_cutting_clip(const Rect& clip) {
    state_->clip = clip.intersection(rect());
    state_->clip_only_cuts = true;
}

std::optional<Rect> Picture::clip() const { return state_->clip; }

// Replaces the pixels within the clip, alpha included, so a fully transparent colour clears them
// instead of doing nothing.
void Picture::fill(Rgba color) {
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    cairo_paint(cr.get());
}

// Takes the cheapest route that fits: square corners on whole pixels are written directly, rounded
// ones come from a coverage mask, and the rest goes to a Cairo path. The colour replaces what is
// beneath even when it is translucent; blend_rect is the blending counterpart.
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
    // The mask has a border of one pixel, hence the shifted origin and the two extra rows: a box
    // at (10, 20) with height 30 is placed at (9, 19) with 32 rows. If place_mask returns false,
    // the Cairo path below draws the shape.
    if (state_->masks() && maskable_rounded(r, radius) &&
        place_mask(state_->surface, state_->clip, rounded_rect_mask(r.w, r.h, radius, 0), r.x - 1,
                   r.y - 1, color, r.h + 2)) {
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    rounded_rect_path(cr.get(), r.x, r.y, r.w, r.h, radius);
    cairo_fill(cr.get());
}

// Mixes the colour with what is already there: black at alpha 128 over opaque white leaves a grey
// of about 127. With alpha 0 blending would change nothing, so the call returns early.
void Picture::blend_rect(const Rect& r, Rgba color) {
    if (r.empty() || color.a <= 0) {
        return;
    }
    if (g_shortcuts && small_coord(r.x) && small_coord(r.y) && small_coord(r.w) && small_coord(r.h)) {
        // A whole-pixel box: pixman's OVER of the premultiplied colour, pixel by pixel.
        const Rect area = drawable(r, width(), height(), state_->clip);
        if (area.empty()) return;
        const std::uint32_t pixel = solid_pixel(color);
        // Blending an opaque colour gives that colour itself, so the pixels can be overwritten
        // without being read.
        if (pixel >> 24 == 255) {
            fill_pixels(state_->surface, area, pixel);
            return;
        }
        const Pixels px = pixels_of(state_->surface);
        for (int y = area.y; y < area.bottom(); ++y) {
            // The stride is counted in pixels here, like area.x. Widening y first keeps the row
            // offset from overflowing int.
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

// The outline lies wholly inside r, growing inwards from its edges, and replaces the pixels it
// covers.
void Picture::draw_rect(const Rect& r, Rgba color, int width, int radius) {
    if (r.empty() || width <= 0) {
        return;
    }
    // A corner radius cannot exceed half the shorter side, or opposite corners would overlap.
    const int rad = std::clamp(radius, 0, std::min(r.w, r.h) / 2);
    // Once the bands from opposite sides meet there is no hole left, so the box is simply filled.
    // A 10 x 6 box with width 3 is such a case, since 6 >= 6.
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
        // The side bands leave out the rows of the top and bottom bands, so no pixel is written
        // twice. For {0, 0, 10, 8} and width 2 the top takes rows 0 and 1, the bottom rows 6 and
        // 7, and the sides rows 2 to 5.
        const Rect bands[] = {{r.x, r.y, r.w, width},
                              {r.x, r.bottom() - width, r.w, width},
                              {r.x, r.y + width, width, r.h - 2 * width},
                              {r.right() - width, r.y + width, width, r.h - 2 * width}};
        for (const Rect& band : bands) {
            fill_pixels(state_->surface, drawable(band, w, h, state_->clip), pixel);
        }
        return;
    }
    if (state_->masks() && maskable_rounded(r, rad) && width <= 64 &&
        place_mask(state_->surface, state_->clip, rounded_rect_mask(r.w, r.h, rad, width), r.x - 1,
                   r.y - 1, color, r.h + 2)) {
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    // With this rule the area inside both paths counts as outside, so the second path cuts the
    // hole out of the first.
    cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_EVEN_ODD);
    rounded_rect_path(cr.get(), r.x, r.y, r.w, r.h, rad);
    // The inner corner radius shrinks by the line width to keep the band equally thick round the
    // corner: 8 outside with width 3 gives 5 inside. It stops at 0, where the inner corners become
    // square.
    rounded_rect_path(cr.get(), r.x + width, r.y + width, r.w - 2 * width, r.h - 2 * width,
                      std::max(0, rad - width));
    cairo_fill(cr.get());
}

// Fills the ellipse that touches all four sides of r.
void Picture::fill_ellipse(const Rect& r, Rgba color) {
    if (r.empty()) {
        return;
    }
    if (state_->masks() && maskable_box(r, width(), height())) {
        // As with the rounded boxes, the mask starts one pixel up and left of r. The result of
        // write_mask is not tested, so maskable_box alone decides whether the Cairo path is used.
        write_mask(state_->surface, width(), height(), *ellipse_mask(r.w, r.h, 0), r.x - 1, r.y - 1,
                   solid_pixel(color), -1, state_->clip);
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    ellipse_path(cr.get(), r.x, r.y, r.w, r.h);
    cairo_fill(cr.get());
}

// The ring runs inwards from the ellipse that touches r. The parameter hides the width() method,
// which is why the picture's width is read through this->width().
void Picture::draw_ellipse(const Rect& r, Rgba color, int width) {
    if (r.empty() || width <= 0) {
        return;
    }
    if (2 * width >= std::min(r.w, r.h)) {
        fill_ellipse(r, color);
        return;
    }
    if (width < 256 && state_->masks() && maskable_box(r, this->width(), height())) {
        write_mask(state_->surface, this->width(), height(), *ellipse_mask(r.w, r.h, width),
                   r.x - 1, r.y - 1, solid_pixel(color), -1, state_->clip);
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_EVEN_ODD);
    ellipse_path(cr.get(), r.x, r.y, r.w, r.h);
    // Insetting the inner ellipse by the line width on each side leaves the ring between the two
    // under the even-odd rule.
    ellipse_path(cr.get(), r.x + width, r.y + width, r.w - 2 * width, r.h - 2 * width);
    cairo_fill(cr.get());
}

// The negated comparison also turns away a NaN radius, which a plain radius <= 0 would let
// through. An infinite radius passes this test and is capped at kCoordLimit, while a centre that
// is not finite draws nothing.
void Picture::fill_circle(Point center, double radius, Rgba color) {
    if (!(radius > 0.0) || !std::isfinite(center.x) || !std::isfinite(center.y)) {
        return;
    }
    radius = std::min(radius, kCoordLimit);
    center = {coord(center.x), coord(center.y)};
    if (g_shortcuts && state_->masks() && radius <= 256 && whole_or_half(center.x) &&
        whole_or_half(center.y)) {
        // Drawn in a scratch picture moved by whole pixels, so the centre keeps its fraction.
        const int reach = static_cast<int>(std::ceil(radius)) + 2;
        // Moves the circle near the origin of its mask by whole pixels. Centre (10.5, 20) with
        // radius 3.2 gives reach 6, origin (4, 14), local centre (6.5, 6) and a mask of 14 x 14. A
        // centre at (110.5, 20) has the same local centre and therefore the same key.
        const int ax = static_cast<int>(std::floor(center.x)) - reach;
        const int ay = static_cast<int>(std::floor(center.y)) - reach;
        const Point local{center.x - ax, center.y - ay};
        // The radius and local centre enter the key by their exact bits, so only circles that
        // match exactly share a mask. Allowing just whole and half centres keeps the number of
        // different local positions small.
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

// The radius is the outer edge and the ring grows inwards: radius 10 with width 3 covers distances
// 7 to 10. A width that reaches the radius leaves no hole, so a full disc is drawn.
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
    // Starting a new sub-path keeps cairo_arc from joining the circles with a straight line from
    // the current point, which would spoil the even-odd ring.
    cairo_new_sub_path(cr.get());
    cairo_arc(cr.get(), center.x, center.y, radius, 0, 2 * std::numbers::pi);
    cairo_new_sub_path(cr.get());
    cairo_arc(cr.get(), center.x, center.y, radius - width, 0, 2 * std::numbers::pi);
    cairo_fill(cr.get());
}

// Strokes part of the ellipse inside r, counter-clockwise from start_angle to stop_angle, both in
// radians.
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
    // More than one full turn would only retrace the same ellipse.
    stop_angle = std::min(stop_angle, start_angle + two_pi);
    // The path is the middle of the stroke, so half the line width comes off each radius to keep
    // the outer edge within r. A box 100 wide with width 10 gives rx 45, and the stroke covers 40
    // to 50.
    const double rx = r.w / 2.0 - width / 2.0;
    const double ry = r.h / 2.0 - width / 2.0;
    // A stroke as thick as the box leaves no radius for its middle line, so the full ellipse is
    // filled whatever the angles.
    if (rx <= 0.0 || ry <= 0.0) {
        fill_ellipse(r, color);
        return;
    }
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    // The ellipse is a unit circle drawn under a scaled transform. Restoring before the stroke
    // keeps the path but drops the scale; otherwise the line would be thicker along the longer
    // axis.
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

// Needs at least three points to enclose an area. The Cairo route fills the shape and then strokes
// its outline one pixel wide in the same colour, so the result reaches half a pixel beyond the
// edges. Round joins keep sharp corners from growing spikes.
void Picture::fill_polygon(const std::vector<Point>& points, Rgba color) {
    if (points.size() < 3) {
        return;
    }
    if (state_->masks() && polygon_by_mask(state_->surface, state_->clip, points, color)) return;
    Context cr(state_->surface, state_->clip, CAIRO_OPERATOR_SOURCE);
    set_color(cr.get(), color);
    polygon_path(cr.get(), points, 0.0, 0.0);
    cairo_set_line_width(cr.get(), 1.0);
    cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
    // Keeps the path alive for the stroke; a plain cairo_fill would clear it.
    cairo_fill_preserve(cr.get());
    cairo_stroke(cr.get());
}

// A NaN width fails the negated comparison and draws nothing, like zero or a negative one.
void Picture::draw_line(Point from, Point to, Rgba color, double width) {
    if (!(width > 0.0)) {
        return;
    }
    width = std::min(width, 65536.0);
    if (g_shortcuts && state_->masks() && width <= 64 && width == std::floor(width) &&
        whole(from.x) && whole(from.y) && whole(to.x) && whole(to.y)) {
        // Lines between whole pixels: a mask per direction, length and width.
        const int reach = static_cast<int>(width) + 2;
        // Shifts the line so that its mask depends on direction, length and width, not on
        // position. From (10, 5) to (4, 9) with width 2, reach is 4 and the origin (0, 1), so the
        // mask is 16 x 14 and the line runs in it from (10, 4) to (4, 8).
        const double ax = std::min(from.x, to.x) - reach;
        const double ay = std::min(from.y, to.y) - reach;
        const double dx = to.x - from.x;
        const double dy = to.y - from.y;
        // Bounds the size of a single mask; longer lines are drawn straight through Cairo.
        if (std::fabs(dx) <= 4096 && std::fabs(dy) <= 4096) {
            // dx and dy keep their signs, because a line falling to the right and one rising to
            // the right cover different pixels.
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

// Blends src over this picture with its top left corner at (x, y). An alpha below 255 fades the
// whole source by alpha / 255, and larger values count as 255.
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

// Draws only the given area of src. If the area sticks out of src, it is cut and the target moves
// by the same amount, so the remaining pixels land where they would have been: area {-5, 0, 20,
// 20} drawn at x 100 becomes 15 columns starting at x 105.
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
    // Adding as doubles avoids int overflow before coord() gets the value.
    const double dx = coord(static_cast<double>(x) + (part.x - area.x));
    const double dy = coord(static_cast<double>(y) + (part.y - area.y));
    // The clip confines the paint to the chosen part; without it the rest of the source picture
    // would show around it.
    cairo_rectangle(cr.get(), dx, dy, part.w, part.h);
    cairo_clip(cr.get());
    // The source is placed so that its pixel part.x falls on dx. With part.x 30 and dx 100 the
    // source starts at 70.
    cairo_set_source_surface(cr.get(), source.surface(), dx - part.x, dy - part.y);
    cairo_paint(cr.get());
}

// Copies pixels one by one without resampling, so the rotation loses nothing. With no effective
// turn the result is a clone and keeps the clip; the other cases return a new picture without one.
Picture Picture::rotated90(int quarter_turns_ccw) const {
    // Adding 4 before the second remainder brings negative counts into 0 to 3: -1 becomes 3, one
    // clockwise turn, and 5 becomes 1.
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
                    // Three turns counter-clockwise equal one clockwise: in a 4 x 3 picture the
                    // top left pixel goes to nx 2, ny 0, the top right of the 3 x 4 result.
                    default: nx = h - 1 - y; ny = x; break;
                }
                reinterpret_cast<std::uint32_t*>(dst + ny * dst_stride)[nx] = row[x];
            }
        }
    }
    cairo_surface_mark_dirty(out.surface());
    return out;
}

// Negative sizes count as 0. If either picture is empty the new one is returned as created, which
// also keeps the scale factors below from dividing by zero.
Picture Picture::scaled(int new_width, int new_height) const {
    Picture out(std::max(0, new_width), std::max(0, new_height));
    if (empty() || out.empty()) {
        return out;
    }
    Context cr(out.surface(), std::nullopt, CAIRO_OPERATOR_SOURCE);
    // The scale has to be set before the source, since Cairo ties a source to the transform in
    // force when it is set. Going from 100 to 50 pixels wide gives a factor of 0.5.
    cairo_scale(cr.get(), static_cast<double>(out.width()) / width(),
                static_cast<double>(out.height()) / height());
    cairo_set_source_surface(cr.get(), state_->surface, 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cr.get());
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);  // no faded edges
    cairo_paint(cr.get());
    return out;
}

// Multiplies each pixel by the colour, so opaque white changes nothing and a lower alpha fades the
// picture. The original stays as it is, and the result carries no clip.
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
            // The stored channel already contains the pixel's alpha, so it takes the tint and then
            // the tint's alpha: 200 with tr 128 and ta 128 goes to 100 and then 50. No channel can
            // end up above the new alpha, as premultiplied pixels require.
            const std::uint32_t r = mul(mul((p >> 16) & 0xFF, tr), ta);
            const std::uint32_t g = mul(mul((p >> 8) & 0xFF, tg), ta);
            const std::uint32_t b = mul(mul(p & 0xFF, tb), ta);
            row[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(out.surface());
    return out;
}

// The reverse of surface_from_argb8888: divides alpha out of the colours, as SDL expects for
// ordinary alpha blending. The caller owns the returned surface and frees it with SDL_FreeSurface.
// An empty picture yields a surface at least one pixel wide and high.
SDL_Surface* picture_to_sdl_surface(const Picture& picture) {
    SDL_Surface* out = SDL_CreateRGBSurfaceWithFormat(0, std::max(1, picture.width()),
                                                      std::max(1, picture.height()), 32,
                                                      SDL_PIXELFORMAT_ARGB8888);
    if (out == nullptr) {
        throw std::runtime_error(std::string("Cannot create an SDL picture: ") + SDL_GetError());
    }
    // Starts fully transparent, which is what remains where the minimum size exceeds the picture.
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

// Creates a streaming texture in the same word layout as the pictures, so upload_picture can pass
// pixels on unconverted. The caller owns the texture. Sizes below 1 are raised to 1.
SDL_Texture* create_frame_texture(SDL_Renderer* renderer, int width, int height) {
    SDL_Texture* texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                             SDL_TEXTUREACCESS_STREAMING, std::max(1, width),
                                             std::max(1, height));
    if (texture == nullptr) {
        throw std::runtime_error(std::string("Cannot create the frame texture: ") +
                                 SDL_GetError());
    }
    // The frame replaces what is in the render target. Its colours are already multiplied by
    // alpha, so SDL's usual blending would apply alpha a second time.
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    return texture;
}

// Returns false instead of throwing when there is no texture, the sizes differ or SDL refuses the
// update. It never scales, so after a size change the texture has to be created anew. An empty
// picture does not fit a texture from create_frame_texture, which is at least 1 x 1.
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
    // Hands over the premultiplied pixels as stored, with Cairo's stride as the pitch so that row
    // padding is skipped.
    return SDL_UpdateTexture(texture, nullptr, data, stride) == 0;
}

}  // namespace arvolin
