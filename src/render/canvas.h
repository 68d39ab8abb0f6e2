// The 2D drawing layer: pictures are Cairo ARGB32 image surfaces with per-pixel alpha.
//
// Two rules every renderer relies on:
//  - Shapes REPLACE the pixels they cover (colour and alpha, Cairo's SOURCE operator): drawing a
//    half-transparent shape into a picture leaves that picture half-transparent there.
//  - Pictures drawn onto other pictures (blit) BLEND with per-pixel alpha (OVER).
//
// Coordinates are window pixels, x to the right, y down; pixel (x, y) is the unit square whose
// top-left corner is (x, y). Rectangles are whole pixels. Line end points name pixels: a 1-pixel
// line from (2, 5) to (6, 5) covers pixels 2..6 of row 5; a horizontal line of width w at y covers
// rows y - (w - 1) / 2 .. y - (w - 1) / 2 + w - 1 (so width 2 covers y and y + 1). Outlines of
// rectangles and ellipses lie inside their rectangle. Every shape honours the picture's clip.
//
// A Picture is a handle: copies share the same pixels and clip (like a reference). Use clone() for
// an independent copy. A default-constructed Picture is the empty 0 x 0 picture.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/palette.h"  // Rgb, Rgba and the interface palette

typedef struct _cairo_surface cairo_surface_t;
struct SDL_Surface;
struct SDL_Texture;
struct SDL_Renderer;

namespace arvolin {

// Safe conversions of drawing arithmetic to pixels: NaN gives 0, values beyond +-2^30 are clamped
// first, so no cast is ever undefined.
int trunc_int(double value);    // drops the fraction toward zero
int nearest_int(double value);  // nearest whole number, halves to the even neighbour

// Clamps a colour or alpha component to 0..255.
int clamp_component(int value);

// Writes one 32-bit pixel value over `count` pixels, several at a time (a plain loop of unknown
// length is left unvectorised).
void fill_pixel_run(std::uint32_t* pixels, std::size_t count, std::uint32_t pixel);

struct Point {
    double x = 0.0;
    double y = 0.0;
};

struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;

    constexpr int left() const { return x; }
    constexpr int top() const { return y; }
    constexpr int right() const { return x + w; }    // one past the last column
    constexpr int bottom() const { return y + h; }   // one past the last row
    constexpr int center_x() const { return x + w / 2; }
    constexpr int center_y() const { return y + h / 2; }
    constexpr bool empty() const { return w <= 0 || h <= 0; }
    // Point inside (left/top edges inclusive, right/bottom exclusive).
    constexpr bool contains(int px, int py) const {
        return px >= x && px < x + w && py >= y && py < y + h;
    }
    // Rectangles that only touch do not overlap.
    constexpr bool overlaps(const Rect& o) const {
        return !empty() && !o.empty() && x < o.right() && o.x < right() && y < o.bottom() &&
               o.y < bottom();
    }
    // Grown by (a, b) keeping its centre: the left and top edges move out by a/2 and b/2
    // truncated toward zero; negative values shrink.
    constexpr Rect inflated(int a, int b) const { return {x - a / 2, y - b / 2, w + a, h + b}; }
    // The common part (an empty rectangle when they do not overlap).
    Rect intersection(const Rect& o) const;
    constexpr bool operator==(const Rect&) const = default;
};

class Picture {
public:
    Picture();                       // the empty 0 x 0 picture
    Picture(int width, int height);  // fully transparent; negative sizes count as 0

    // Loads any image file SDL_image reads (PNG, JPEG, ...). Throws std::runtime_error.
    static Picture load(const std::string& path);
    // Decodes an image held in memory (e.g. decoded base64 PNG data). Throws std::runtime_error.
    static Picture load_from_memory(const void* data, std::size_t size);
    // A picture drawing straight into memory the caller owns (ARGB32, premultiplied), e.g. a
    // window's own pixels; the memory must outlive the picture. The empty picture when the size
    // or stride does not fit.
    static Picture over_pixels(void* data, int width, int height, int stride);
    // Copies a surface of any pixel format (its alpha kept). Throws std::runtime_error.
    static Picture from_sdl_surface(SDL_Surface* surface);

    int width() const;
    int height() const;
    Rect rect() const { return {0, 0, width(), height()}; }
    bool empty() const { return width() <= 0 || height() <= 0; }

    // The colour at a pixel, not premultiplied; throws std::out_of_range outside the picture.
    Rgba pixel(int x, int y) const;
    // Writes the picture as PNG (through a temporary sibling). Throws std::runtime_error.
    void save_png(const std::string& path) const;
    Picture clone() const;
    // Replaces every pixel (inside the clip) with src's, placed at (0, 0): the cheap start of a
    // frame from a pre-rendered scene.
    void copy_pixels_from(const Picture& src);
    // Replaces the pixels of `area` with src's at the same place (both pictures the same size;
    // their row strides may differ). The clip is not applied: this restores, it does not draw.
    void copy_area_from(const Picture& src, const Rect& area);

    // Clip for every later shape and blit into this picture (intersected with the picture).
    void set_clip(std::optional<Rect> clip);
    // A clip that only cuts: inside it every shape comes out exactly as it does without a clip,
    // so a picture can be drawn again only where it changed. set_clip ends it.
    void set_cutting_clip(const Rect& clip);
    std::optional<Rect> clip() const;

    // Shapes: replace the covered pixels. radius: corner radius, clamped to half the shorter side.
    void fill(Rgba color);  // the whole picture (inside the clip)
    void fill_rect(const Rect& r, Rgba color, int radius = 0);
    void draw_rect(const Rect& r, Rgba color, int width = 1, int radius = 0);  // outline inside r
    // The one blending shape: a colour laid over what is there, as blitting a picture filled
    // with it would (cheaper than making and blitting that picture).
    void blend_rect(const Rect& r, Rgba color);
    void fill_ellipse(const Rect& r, Rgba color);                              // inscribed in r
    void draw_ellipse(const Rect& r, Rgba color, int width = 1);               // ring inside r
    void fill_circle(Point center, double radius, Rgba color);
    void draw_circle(Point center, double radius, Rgba color, int width = 1);
    // Elliptical arc inscribed in r, counter-clockwise on screen from start to stop (radians,
    // 0 pointing right, pi/2 pointing up).
    void draw_arc(const Rect& r, double start_angle, double stop_angle, Rgba color, int width = 1);
    void fill_polygon(const std::vector<Point>& points, Rgba color);
    void draw_line(Point from, Point to, Rgba color, double width = 1.0);

    // Blends src onto this picture with its top-left corner at (x, y); alpha scales src's opacity.
    void blit(const Picture& src, int x, int y, int alpha = 255);
    // Blends only the part `area` of src.
    void blit_area(const Picture& src, int x, int y, const Rect& area);

    // New pictures:
    Picture rotated90(int quarter_turns_ccw = 1) const;  // counter-clockwise quarter turns
    Picture scaled(int width, int height) const;         // smooth scaling
    // Multiplies every pixel's red, green, blue and alpha by the colour's components / 255
    // (a white picture takes the colour).
    Picture tinted(Rgba color) const;

    // Escape hatch for drawing this layer does not offer. After writing through it directly
    // (not through a cairo_t), call cairo_surface_mark_dirty.
    cairo_surface_t* surface() const;

private:
    struct State;
    explicit Picture(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Common cases (whole-pixel boxes, unscaled blits) are written to the pixels directly, with the
// same result as Cairo's. Tests switch this off to compare both ways; returns the previous setting.
bool set_drawing_shortcuts(bool enabled);
bool drawing_shortcuts();

// An SDL surface (ARGB8888, not premultiplied) holding a copy of the picture, e.g. for
// SDL_SetWindowIcon. The caller frees it with SDL_FreeSurface. Throws std::runtime_error.
SDL_Surface* picture_to_sdl_surface(const Picture& picture);

// A streaming texture (ARGB8888) for whole frames. Throws std::runtime_error.
SDL_Texture* create_frame_texture(SDL_Renderer* renderer, int width, int height);
// Copies the picture's pixels into the texture (sizes must match; a frame is opaque, so the
// premultiplied pixels are uploaded as they are). Returns false on an SDL error.
bool upload_picture(const Picture& picture, SDL_Texture* texture);

}  // namespace arvolin
