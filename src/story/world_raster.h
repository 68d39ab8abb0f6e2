// Direct pixel drawing for the procedural world's most frequent shapes, with the drawing layer's
// rules (shapes replace what they cover, end points name pixels, the clip holds): thin lines,
// rings that grow every frame and plain spans. The drawing layer's general shapes build a coverage
// mask per new size through Cairo, which for shapes that change every frame costs far more than
// the pixels themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "render/canvas.h"

namespace arvolin::world_raster {

class PixelView {
public:
    explicit PixelView(Picture& picture);  // flushes the picture; marks it changed when done
    ~PixelView();
    PixelView(const PixelView&) = delete;
    PixelView& operator=(const PixelView&) = delete;

    bool usable() const { return data_ != nullptr; }
    // Pixels [x0, x1] of row y take the colour fully.
    void fill_span(int y, int x0, int x1, Rgba colour);
    // One pixel takes the colour with the given coverage (0..1): colour * c + old * (1 - c).
    void put(int x, int y, Rgba colour, double coverage);
    // An antialiased line one pixel wide between pixel centres.
    void line(Point from, Point to, Rgba colour);
    void polyline(const std::vector<Point>& points, Rgba colour);
    // The ring inside r, `width` pixels thick (an ellipse outline as the drawing layer draws it).
    void ring(const Rect& r, int width, Rgba colour);
    // A vertical line `width` pixels wide between the pixels (x, y0) and (x, y1), both covered,
    // as the drawing layer draws one (the extra column of an even width goes right).
    void vertical_bar(int x, int y0, int y1, int width, Rgba colour);

private:
    void put_premultiplied(int x, int y, std::uint32_t pixel, double coverage);
    Picture& picture_;
    unsigned char* data_ = nullptr;
    int stride_ = 0;
    Rect bounds_;  // the picture, cut by its clip
};

}  // namespace arvolin::world_raster
