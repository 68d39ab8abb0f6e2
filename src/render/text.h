// Fonts found by family name and text rendered into pictures (SDL2_ttf).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "render/canvas.h"

typedef struct _TTF_Font TTF_Font;

namespace arvolin {

// Text that cannot be drawn (not valid UTF-8).
class InvalidTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The font file fontconfig picks for a family ("Arial" gives Liberation Sans), or no value when it
// finds no scalable font at all.
std::optional<std::string> find_font_file(const std::string& family, bool bold = false);

// A system font at a point size. Each Font object has its own serial number, never reused in the
// process, which caches use as its identity. Move-only.
class Font {
public:
    // Throws std::runtime_error when no font file is found or SDL_ttf cannot open it.
    Font(const std::string& family, int size, bool bold = false);
    static Font from_file(const std::string& path, int size);
    // The same face, weight and style at another size.
    Font resized(int size) const;

    Font(Font&& other) noexcept;
    Font& operator=(Font&& other) noexcept;
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    ~Font();

    std::uint64_t serial() const { return serial_; }
    int size() const { return size_; }
    bool bold() const { return bold_; }
    const std::string& file() const { return file_; }
    int height() const;     // pixel height of every rendered line
    int ascent() const;
    // Width in pixels of the rendered text (0 for ""). Throws InvalidTextError.
    int text_width(std::string_view text) const;

    TTF_Font* ttf() const;
    // DejaVu Sans of the same size and weight, for symbols the main face lacks (null if missing).
    TTF_Font* fallback() const;

private:
    Font() = default;
    void open(const std::string& path, int size, bool bold);
    struct Faces;
    std::unique_ptr<Faces> faces_;
    std::uint64_t serial_ = 0;
    int size_ = 0;
    bool bold_ = false;
    std::string file_;
};

// Widest text picture: Cairo cannot make wider surfaces; longer text is cut to fit.
inline constexpr int MAX_TEXT_WIDTH = 32767;

// Antialiased text in the colour on a transparent picture of the font's height. Empty text gives a
// 0-wide picture. Characters the font lacks come from the fallback face. Uncached: windows use
// render_text_cached (drawing_kit.h). Throws InvalidTextError for invalid UTF-8.
Picture render_text(const Font& font, std::string_view text, Rgb color);

}  // namespace arvolin
