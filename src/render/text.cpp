/*
 * Finds a font file for a family name, opens it through SDL_ttf and turns UTF-8 text into
 * pictures. A Font owns its faces through one unique_ptr and opens a second face only when some
 * text needs it. Measuring and drawing take the same path: NUL bytes are dropped, the UTF-8 is
 * checked, the text is split into runs of one face, and the runs are cut to MAX_TEXT_WIDTH. After
 * that the widths are added up, or each run is rendered and the pieces are placed side by side on
 * a common baseline.
 */
#include "render/text.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <filesystem>
#include <vector>

#include "engine/utf8.h"

namespace arvolin {

namespace {

// TTF_Init counts its calls, so TTF_WasInit is asked first and opening more fonts does not start
// the library again.
void ensure_ttf() {
    if (TTF_WasInit() == 0 && TTF_Init() != 0) {
        throw std::runtime_error(std::string("Cannot start the text layer: ") + TTF_GetError());
    }
}

// The weight is that of the face found, not of the one asked for. It stays regular when the match
// names none, so the Font constructor then draws the bold itself.
struct FontMatch {
    std::string file;
    int weight = FC_WEIGHT_REGULAR;
};

std::optional<FontMatch> match_font(const std::string& family, bool bold) {
    if (!FcInit()) {
        return std::nullopt;
    }
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) {
        return std::nullopt;
    }
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // FcFontMatch expects both substitutions to have been applied: the user's configuration adds
    // its aliases first, then the defaults fill what is still unset.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) {
        return std::nullopt;
    }
    std::optional<FontMatch> found;
    FcChar8* file = nullptr;
    if (result == FcResultMatch && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
        file != nullptr) {
        FontMatch m;
        // The string returned by FcPatternGetString belongs to the match, so it is copied before
        // the match is destroyed.
        m.file = reinterpret_cast<const char*>(file);
        int weight = FC_WEIGHT_REGULAR;
        if (FcPatternGetInteger(match, FC_WEIGHT, 0, &weight) == FcResultMatch) {
            m.weight = weight;
        }
        // With an error_code a failing file check counts as "not a file" instead of throwing past
        // FcPatternDestroy.
        std::error_code error;
        if (std::filesystem::is_regular_file(m.file, error)) {
            found = m;
        }
    }
    FcPatternDestroy(match);
    return found;
}

// Starts at 1 because 0 is the serial of a Font that is empty or was moved from. Being atomic, it
// gives two threads different numbers.
std::atomic<std::uint64_t> next_font_serial{1};

// SDL_ttf takes C strings, which end at the first NUL: "A\0B" would be measured and drawn as "A",
// while here it becomes "AB".
std::string without_nul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\0') {
            out += c;
        }
    }
    return out;
}

// The face is borrowed from the Font, so a Run must not outlive it.
struct Run {
    TTF_Font* face;
    std::string text;
};

// Splits the text into runs of one face: the main face, or the fallback for what it lacks.
std::vector<Run> split_runs(const Font& font, std::string_view text) {
    std::vector<Run> runs;
    TTF_Font* main_face = font.ttf();
    TTF_Font* fallback = nullptr;
    bool fallback_tried = false;
    for (char32_t cp : utf8_decode(text)) {
        TTF_Font* face = main_face;
        // ASCII stays with the main face without a lookup, so plain text never opens the fallback.
        // A code point that neither face has also stays with the main face.
        if (cp > 0x7F && TTF_GlyphIsProvided32(main_face, static_cast<Uint32>(cp)) == 0) {
            if (!fallback_tried) {
                fallback = font.fallback();
                fallback_tried = true;
            }
            if (fallback != nullptr && TTF_GlyphIsProvided32(fallback, static_cast<Uint32>(cp))) {
                face = fallback;
            }
        }
        // A new run starts only where the face changes: "A", two symbols from the fallback and "B"
        // give three runs, not four.
        if (runs.empty() || runs.back().face != face) {
            runs.push_back({face, {}});
        }
        runs.back().text += utf8_encode(cp);
    }
    return runs;
}

int run_width(const Run& run) {
    int w = 0;
    int h = 0;
    if (TTF_SizeUTF8(run.face, run.text.c_str(), &w, &h) != 0) {
        throw std::runtime_error(std::string("Cannot measure text: ") + TTF_GetError());
    }
    return w;
}

// Cuts the runs so that their total width stays within MAX_TEXT_WIDTH.
void cut_to_limit(std::vector<Run>& runs) {
    // With runs 30000 and 5000 wide, the first is kept whole and the second is cut to the 2767
    // pixels left.
    int used = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const int w = run_width(runs[i]);
        if (used + w <= MAX_TEXT_WIDTH) {
            used += w;
            continue;
        }
        int extent = 0;
        int count = 0;
        if (TTF_MeasureUTF8(runs[i].face, runs[i].text.c_str(), MAX_TEXT_WIDTH - used, &extent,
                            &count) != 0) {
            throw std::runtime_error(std::string("Cannot measure text: ") + TTF_GetError());
        }
        // The count from SDL_ttf is in characters, not bytes, so the cut goes through utf8_prefix
        // and cannot split a sequence.
        runs[i].text = utf8_prefix(runs[i].text, static_cast<std::size_t>(std::max(0, count)));
        // Kerning and overhang can still push the cut run a little over: trim until it fits.
        while (!runs[i].text.empty() && used + run_width(runs[i]) > MAX_TEXT_WIDTH) {
            runs[i].text = utf8_drop_last(runs[i].text);
        }
        // Drops the runs after the cut, and the cut run too when nothing of it fits.
        runs.resize(runs[i].text.empty() ? i : i + 1);
        return;
    }
}

}  // namespace

std::optional<std::string> find_font_file(const std::string& family, bool bold) {
    const auto m = match_font(family, bold);
    if (!m) {
        return std::nullopt;
    }
    return m->file;
}

// The null tests in the destructor cover a main face that failed to open and a fallback that was
// not loaded.
struct Font::Faces {
    ~Faces() {
        if (fallback != nullptr) {
            TTF_CloseFont(fallback);
        }
        if (main != nullptr) {
            TTF_CloseFont(main);
        }
    }
    TTF_Font* main = nullptr;
    TTF_Font* fallback = nullptr;
    bool fallback_tried = false;
};

Font::Font(const std::string& family, int size, bool bold) {
    const auto m = match_font(family, bold);
    if (!m) {
        throw std::runtime_error("No font found for \"" + family + "\"");
    }
    open(m->file, size, bold);
    // A family without a bold face gets a drawn bold.
    if (bold && m->weight < FC_WEIGHT_BOLD) {
        TTF_SetFontStyle(faces_->main, TTF_STYLE_BOLD);
    }
}

// Skips the fontconfig lookup. bold() is false here whatever the file holds, and the fallback is
// then looked up as regular.
Font Font::from_file(const std::string& path, int size) {
    Font font;
    font.open(path, size, false);
    return font;
}

Font Font::resized(int size) const {
    Font font;
    font.open(file_, size, bold_);
    // Opening the file anew loses a drawn bold, so the style is copied from the old face.
    TTF_SetFontStyle(font.faces_->main, TTF_GetFontStyle(ttf()));
    return font;
}

void Font::open(const std::string& path, int size, bool bold) {
    ensure_ttf();
    // Sizes of zero or below become 1, and sizes above 1000 become 1000.
    size = std::clamp(size, 1, 1000);
    auto faces = std::make_unique<Faces>();
    faces->main = TTF_OpenFont(path.c_str(), size);
    if (faces->main == nullptr) {
        throw std::runtime_error("Cannot open font " + path + ": " + TTF_GetError());
    }
    // Members change only after the face is open, so a failed open leaves the Font as it was.
    faces_ = std::move(faces);
    serial_ = next_font_serial.fetch_add(1);
    size_ = size;
    bold_ = bold;
    file_ = path;
}

Font::Font(Font&& other) noexcept
    : faces_(std::move(other.faces_)),
      serial_(std::exchange(other.serial_, 0)),
      size_(other.size_),
      bold_(other.bold_),
      file_(std::move(other.file_)) {}

Font& Font::operator=(Font&& other) noexcept {
    if (this != &other) {
        // Closes the faces this Font held, so pointers taken earlier from its ttf() or fallback()
        // are dead afterwards.
        faces_ = std::move(other.faces_);
        serial_ = std::exchange(other.serial_, 0);
        size_ = other.size_;
        bold_ = other.bold_;
        file_ = std::move(other.file_);
    }
    return *this;
}

// Defaulted here because unique_ptr needs the complete Faces type to delete it.
Font::~Font() = default;

TTF_Font* Font::ttf() const {
    if (!faces_) {
        throw std::logic_error("Font used after it was moved from");
    }
    return faces_->main;
}

TTF_Font* Font::fallback() const {
    if (!faces_) {
        return nullptr;
    }
    if (!faces_->fallback_tried) {
        // Set before the lookup, so a missing fallback is also remembered and not searched for
        // again.
        faces_->fallback_tried = true;
        const auto m = match_font("DejaVu Sans", bold_);
        // When the main face already is this file, a second copy would lack the same glyphs.
        if (m && m->file != file_) {
            faces_->fallback = TTF_OpenFont(m->file.c_str(), size_);
        }
    }
    return faces_->fallback;
}

int Font::height() const { return TTF_FontHeight(ttf()); }
int Font::ascent() const { return TTF_FontAscent(ttf()); }

int Font::text_width(std::string_view text) const {
    const std::string clean = without_nul(text);
    if (!utf8_valid(clean)) {
        throw InvalidTextError("Text is not valid UTF-8");
    }
    std::vector<Run> runs = split_runs(*this, clean);
    cut_to_limit(runs);
    int total = 0;
    for (const Run& run : runs) {
        total += run_width(run);
    }
    return std::min(total, MAX_TEXT_WIDTH);
}

Picture render_text(const Font& font, std::string_view text, Rgb color) {
    const std::string clean = without_nul(text);
    if (!utf8_valid(clean)) {
        throw InvalidTextError("Text is not valid UTF-8");
    }
    const int line_height = font.height();
    std::vector<Run> runs = split_runs(font, clean);
    cut_to_limit(runs);
    if (runs.empty()) {
        // Even a picture of no width keeps the line height, so layout by height works for empty
        // text.
        return Picture(0, line_height);
    }
    const SDL_Color sdl_color{static_cast<Uint8>(clamp_component(color.r)),
                              static_cast<Uint8>(clamp_component(color.g)),
                              static_cast<Uint8>(clamp_component(color.b)), 255};
    std::vector<Picture> pieces;
    std::vector<int> offsets;
    int total = 0;
    for (const Run& run : runs) {
        if (run_width(run) == 0) {
            continue;  // SDL_ttf makes no surface for zero-width text (e.g. U+200B alone)
        }
        SDL_Surface* rendered = TTF_RenderUTF8_Blended(run.face, run.text.c_str(), sdl_color);
        if (rendered == nullptr) {
            throw std::runtime_error(std::string("Cannot render text: ") + TTF_GetError());
        }
        // The surface is freed on both paths, since the conversion may throw.
        try {
            pieces.push_back(Picture::from_sdl_surface(rendered));
        } catch (...) {
            SDL_FreeSurface(rendered);
            throw;
        }
        SDL_FreeSurface(rendered);
        // Lines up the baselines: a main ascent of 20 and a fallback ascent of 22 give -2, so the
        // fallback piece starts two rows higher.
        offsets.push_back(run.face == font.ttf() ? 0 : font.ascent() - TTF_FontAscent(run.face));
        total += pieces.back().width();
    }
    if (pieces.empty()) {
        return Picture(0, line_height);
    }
    // A lone piece that already has the right size and position needs no composing.
    if (pieces.size() == 1 && offsets[0] == 0 && pieces[0].height() == line_height &&
        pieces[0].width() <= MAX_TEXT_WIDTH) {
        return pieces[0];
    }
    Picture out(std::min(total, MAX_TEXT_WIDTH), line_height);
    int x = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        out.blit(pieces[i], x, offsets[i]);
        x += pieces[i].width();
    }
    return out;
}

}  // namespace arvolin
