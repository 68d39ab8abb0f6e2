// Draws the engraved clef pictures that the staff renderers embed, then writes them as PNG files
// and as a C++ source with the PNG bytes. Usage: clef-art <source-dir>
// Rewrites <source-dir>/assets/clefs/{treble,bass}-clef.png and src/render/staff_clef_data.cpp.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Knot {
    double x, y, w;  // spine point and stroke width, in picture pixels
};

// Stamps discs of varying width along a Catmull-Rom curve through the knots: a brush stroke
// that swells and thins like an engraved line.
void brush(cairo_t* cr, const std::vector<Knot>& k) {
    if (k.size() < 2) return;
    auto at = [&](int i) { return k[std::clamp<int>(i, 0, static_cast<int>(k.size()) - 1)]; };
    for (std::size_t i = 0; i + 1 < k.size(); ++i) {
        const Knot p0 = at(static_cast<int>(i) - 1), p1 = at(static_cast<int>(i)),
                   p2 = at(static_cast<int>(i) + 1), p3 = at(static_cast<int>(i) + 2);
        const int steps = 60;
        for (int s = 0; s < steps; ++s) {
            const double t = static_cast<double>(s) / steps, t2 = t * t, t3 = t2 * t;
            auto cr_ = [&](double a, double b, double c, double d) {
                return 0.5 * (2 * b + (-a + c) * t + (2 * a - 5 * b + 4 * c - d) * t2 +
                              (-a + 3 * b - 3 * c + d) * t3);
            };
            const double x = cr_(p0.x, p1.x, p2.x, p3.x);
            const double y = cr_(p0.y, p1.y, p2.y, p3.y);
            const double w = p1.w + (p2.w - p1.w) * t;
            cairo_arc(cr, x, y, w / 2.0, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    }
    const Knot last = k.back();
    cairo_arc(cr, last.x, last.y, last.w / 2.0, 0, 2 * M_PI);
    cairo_fill(cr);
}

void disc(cairo_t* cr, double x, double y, double r) {
    cairo_arc(cr, x, y, r, 0, 2 * M_PI);
    cairo_fill(cr);
}

// Treble clef, 84 x 225; the G line (second staff line from the bottom) at row 144, one staff
// space about 30 pixels, so the staff runs from row 53 (top line) to row 174 (bottom line).
void draw_treble(cairo_t* cr) {
    // Spiral around the G line, from its inner end outward, then up into the top loop.
    brush(cr, {{49, 150, 4},  {47, 139, 5},  {38, 137, 6},  {31, 148, 7},  {36, 163, 8},
               {50, 170, 9},  {65, 162, 10}, {70, 146, 9},  {64, 129, 7},  {50, 121, 5},
               {32, 121, 5},  {18, 134, 8},  {11, 152, 11}, {15, 172, 11}, {29, 186, 9},
               {48, 191, 7},  {66, 186, 6},  {76, 172, 6}});
    // Rising diagonal from the spiral's left side to the top loop, then the long stem.
    brush(cr, {{11, 152, 10}, {15, 128, 9},  {27, 104, 9},  {42, 82, 9},   {53, 60, 8},
               {57, 38, 7},   {54, 17, 5},   {47, 6, 4},    {40, 12, 4},   {36, 30, 5},
               {37, 56, 6},   {41, 88, 6},   {45, 124, 6},  {48, 160, 6},  {51, 194, 6},
               {50, 208, 6},  {42, 216, 5},  {31, 214, 5}});
    disc(cr, 30, 207, 9.5);  // the terminal ball of the hook
}

// Bass clef, 87 x 94; the F line (second staff line from the top) at row 31, one staff space
// about 31 pixels, the picture starting at the top line.
void draw_bass(cairo_t* cr) {
    disc(cr, 17, 31, 11);  // the head on the F line
    brush(cr, {{9, 25, 6},   {14, 10, 5},  {30, 3, 5},   {47, 5, 7},   {59, 18, 10},
               {62, 36, 12}, {57, 55, 11}, {44, 71, 9},  {26, 83, 6},  {6, 91, 3}});
    disc(cr, 78, 16, 6.5);  // the two dots around the F line
    disc(cr, 78, 46, 6.5);
}

std::vector<unsigned char> render(int w, int h, void (*draw)(cairo_t*), const std::string& png) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
    draw(cr);
    cairo_destroy(cr);
    if (cairo_surface_write_to_png(s, png.c_str()) != CAIRO_STATUS_SUCCESS) {
        std::cerr << "cannot write " << png << "\n";
        std::exit(1);
    }
    cairo_surface_destroy(s);
    std::ifstream in(png, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_array(std::ostream& out, const char* name, const std::vector<unsigned char>& bytes) {
    out << "extern const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) out << "\n   ";
        out << " " << static_cast<int>(bytes[i]) << ",";
    }
    out << "\n};\nextern const std::size_t " << name << "_SIZE = sizeof(" << name << ");\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: clef-art <source-dir>\n";
        return 2;
    }
    const std::string root = argv[1];
    const auto treble = render(84, 225, draw_treble, root + "/assets/clefs/treble-clef.png");
    const auto bass = render(87, 94, draw_bass, root + "/assets/clefs/bass-clef.png");
    const std::string cpp = root + "/src/render/staff_clef_data.cpp";
    std::ofstream out(cpp + ".tmp", std::ios::binary);
    out << "// Generated by tools/clef-art.cpp from its own drawing; do not edit by hand.\n"
           "#include <cstddef>\n\nnamespace arvolin {\n\n";
    write_array(out, "TREBLE_CLEF_PNG", treble);
    write_array(out, "BASS_CLEF_PNG", bass);
    out << "}  // namespace arvolin\n";
    out.close();
    if (!out || std::rename((cpp + ".tmp").c_str(), cpp.c_str()) != 0) {
        std::cerr << "cannot write " << cpp << "\n";
        return 1;
    }
    std::cout << "treble " << treble.size() << " bytes, bass " << bass.size() << " bytes\n";
    return 0;
}
