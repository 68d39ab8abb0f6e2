/*
 * Supplies cached text and glow pictures, fits text into a pixel width and finds or draws the
 * window icon. Text and halo pictures sit in two least-recently-used caches without locks, while
 * the fitting functions guard their own caches with mutexes. Pictures are handles, so painting
 * into one returned by a text function also changes the cached copy. The icon is looked for in a
 * list of folders, and a drawn one takes its place when no file is found or loading fails.
 */
#include "render/drawing_kit.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <system_error>
#include <tuple>
#include <utility>

#include "engine/utf8.h"

namespace arvolin {

namespace {

// A small least-recently-used map: the list runs from least to most recently used.
template <typename Key>
class LruPictures {
public:
    explicit LruPictures(std::size_t limit) : limit_(limit) {}

    std::optional<Picture> get(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) {
            return std::nullopt;
        }
        // Splicing relinks the node without moving it in memory, so the iterator stored in index_
        // stays valid.
        order_.splice(order_.end(), order_, it->second);
        return it->second->second;
    }
    void put(const Key& key, Picture picture) {
        // The old entry has to go first: emplace on the map would keep the existing iterator and
        // leave two nodes for one key.
        auto it = index_.find(key);
        if (it != index_.end()) {
            order_.erase(it->second);
            index_.erase(it);
        }
        order_.emplace_back(key, std::move(picture));
        index_.emplace(key, std::prev(order_.end()));
        while (order_.size() > limit_) {
            // The index entry is erased before the node is popped, because the key used for the
            // lookup lives in that node.
            index_.erase(order_.front().first);
            order_.pop_front();
        }
    }
    bool contains(const Key& key) const { return index_.count(key) != 0; }
    std::size_t size() const { return order_.size(); }
    void clear() {
        index_.clear();
        order_.clear();
    }

private:
    using Entry = std::pair<Key, Picture>;
    std::size_t limit_;
    std::list<Entry> order_;
    std::map<Key, typename std::list<Entry>::iterator> index_;
};

using TextKey = std::tuple<std::uint64_t, std::string, int, int, int>;
using HaloKey = std::tuple<int, int, int, int, int, int>;

// Per process, used from the window thread only.
LruPictures<TextKey>& text_cache() {
    static LruPictures<TextKey> cache(TEXT_CACHE_MAX_ENTRIES);
    return cache;
}

LruPictures<HaloKey>& halo_cache() {
    static LruPictures<HaloKey> cache(NEON_HALO_CACHE_MAX_ENTRIES);
    return cache;
}

// NUL bytes are left out, so "A\0B" and "AB" share one entry; the picture is rendered from this
// same filtered text. The serial stands for the font, so its size need not be in the key.
TextKey text_key(const Font& font, std::string_view text, Rgb color) {
    std::string display;
    display.reserve(text.size());
    for (char c : text) {
        if (c != '\0') {
            display += c;
        }
    }
    return {font.serial(), std::move(display), color.r, color.g, color.b};
}

// Beyond this a halo would be a picture of gigabytes; no window is that large.
constexpr int kMaxHaloSide = 8192;

// grow is the total added to width and height, so a ring moves out by half of it on a side;
// extra_radius is added to the rectangle's own corner radius.
struct HaloRing {
    int grow;
    int alpha;
    int line_width;
    int extra_radius;
};

// The order matters because outlines replace what they cover: the faint outer ring comes first and
// the stronger inner ones overwrite it where they meet. The first ring moves out 8 and is 6 wide,
// covering 8 to 2 pixels outside the rectangle; the second covers 5 to 0.
constexpr HaloRing kHaloRings[] = {
    {16, 14, 6, 8},
    {10, 28, 5, 5},
    {5, 55, 3, 2},
};

}  // namespace

Picture render_text_cached(const Font& font, std::string_view text, Rgb color) {
    // The key keeps the bytes before any UTF-8 repair, so a hit skips the repair and
    // text_cache_contains finds the entry with the same input.
    TextKey key = text_key(font, text, color);
    if (auto hit = text_cache().get(key)) {
        return *hit;
    }
    const std::string& display = std::get<1>(key);
    // A name in another encoding stays readable: only its undecodable bytes show as U+FFFD.
    Picture picture = utf8_valid(display) ? render_text(font, display, color)
                                          : render_text(font, utf8_sanitize(display), color);
    text_cache().put(key, picture);
    return picture;
}

std::size_t text_cache_size() { return text_cache().size(); }

bool text_cache_contains(const Font& font, std::string_view text, Rgb color) {
    return text_cache().contains(text_key(font, text, color));
}

void clear_text_cache() { text_cache().clear(); }

namespace {

// A halo's rows below its top corners and above its bottom ones are all alike, so a tall halo is
// the halo of a shorter rectangle with a band of those rows repeated: one cached picture serves
// every height (sounding bars shrink every frame as they reach the keyboard).
constexpr int kHaloBandRows = 16;

// Counted in halo rows, the rings' top curves end at row 10 + radius for a radius of 0 or more:
// the outer one starts at row 2 with radius + 8. The other 10 rows are a reserve, so the repeated
// band lies in straight sides.
int halo_corner_rows(int radius) { return std::max(0, radius) + 20; }

Picture make_halo(int w, int h, Rgba color, int radius) {
    // The margin of 10 on every side holds the largest outward move, which is 8.
    Picture layer(w + 20, h + 20);
    const Rect inner{10, 10, w, h};
    for (const HaloRing& ring : kHaloRings) {
        layer.draw_rect(inner.inflated(ring.grow, ring.grow),
                        Rgba(color.r, color.g, color.b, ring.alpha), ring.line_width,
                        std::max(0, radius + ring.extra_radius));
    }
    return layer;
}

}  // namespace

void draw_neon_halo(Picture& surface, const Rect& rect, Rgba color, int radius) {
    if (rect.w <= 0 || rect.h <= 0 || rect.w > kMaxHaloSide || rect.h > kMaxHaloSide) {
        return;
    }
    // Limiting the radius here keeps 2 * corner within int for huge radii.
    const int corner = halo_corner_rows(std::min(radius, kMaxHaloSide));
    // This is a rectangle height whose halo, 20 rows taller, consists of corner, band and corner.
    // Radius 6 gives corner 26 and height 48, so the halo has 26 + 16 + 26 = 68 rows.
    const int short_height = 2 * corner + kHaloBandRows - 20;
    const bool stretched = drawing_shortcuts() && rect.h > short_height;
    const int height = stretched ? short_height : rect.h;
    // The colour's alpha is left out of the key because make_halo ignores it: the rings bring
    // their own.
    const HaloKey key{rect.w, height, color.r, color.g, color.b, radius};
    std::optional<Picture> halo = halo_cache().get(key);
    if (!halo) {
        halo = make_halo(rect.w, height, color, radius);
        halo_cache().put(key, *halo);
    }
    const int x = rect.x - 10;
    const int y = rect.y - 10;
    if (!stretched) {
        surface.blit(*halo, x, y);
        return;
    }
    const int width = rect.w + 20;
    const int total = rect.h + 20;
    surface.blit_area(*halo, x, y, {0, 0, width, corner});
    // Bands must not overlap, since blending the same rows twice would make them more opaque. For
    // a rectangle 100 tall with corner 26 the halo has 120 rows: bands start at 26, 42, 58 and 74,
    // and the last one, at 90, is cut to 4 rows before the bottom corner at 94.
    for (int row = corner; row < total - corner; row += kHaloBandRows) {
        const int rows = std::min(kHaloBandRows, total - corner - row);
        surface.blit_area(*halo, x, y + row, {0, corner, width, rows});
    }
    surface.blit_area(*halo, x, y + total - corner, {0, halo->height() - corner, width, corner});
}

std::size_t neon_halo_cache_size() { return halo_cache().size(); }

void clear_neon_halo_cache() { halo_cache().clear(); }

void draw_velt_rule(Picture& surface, int x, int y, double width) {
    const int w = std::max(1, trunc_int(width));
    const Rgb colors[] = {VELT_CYAN, ELECTRIC_BLUE, ELECTRIC_VIOLET, VELT_MAGENTA};
    for (int i = 0; i < 4; ++i) {
        // Computing both ends from the full width spreads the remainder instead of losing it: a
        // width of 10 gives the ends 0, 2, 5, 7, 10. Neighbouring pieces share an end column,
        // which the later colour takes. The product is 64-bit so a large width cannot overflow.
        const int x0 = x + static_cast<int>(static_cast<long long>(w) * i / 4);
        const int x1 = x + static_cast<int>(static_cast<long long>(w) * (i + 1) / 4);
        surface.draw_line({static_cast<double>(x0), static_cast<double>(y)},
                          {static_cast<double>(x1), static_cast<double>(y)}, colors[i], 2.0);
    }
}

Picture draw_panel_text(Picture& surface, const Font& font, std::string_view text, int x, int y,
                        Rgb color) {
    Picture picture = render_text_cached(font, text, color);
    surface.blit(picture, x, y);
    return picture;
}

Picture draw_panel_text_center_y(Picture& surface, const Font& font, std::string_view text, int x,
                                 double center_y, Rgb color) {
    Picture picture = render_text_cached(font, text, color);
    // Both halves are whole numbers, so the text does not land between pixels: centre 40.7 and
    // height 15 give a top of 40 - 7 = 33.
    surface.blit(picture, x, trunc_int(center_y) - picture.height() / 2);
    return picture;
}

namespace {

// Key of the fitting caches. smallest stays 0 for shortened texts; font_fitting sets it, because
// the same text and width may end in another font when the lower bound differs.
struct FitKey {
    std::uint64_t font;
    int width;
    std::string text;
    int smallest = 0;
    bool operator==(const FitKey&) const = default;
};
struct FitKeyHash {
    std::size_t operator()(const FitKey& key) const noexcept {
        return std::hash<std::string>()(key.text) ^ (std::hash<std::uint64_t>()(key.font) * 31u) ^
               (static_cast<std::size_t>(key.width) * 1000003u) ^ static_cast<std::size_t>(key.smallest);
    }
};

constexpr std::size_t FIT_CACHE_MAX_ENTRIES = 512;

std::string cut_to_width(const Font& font, std::string_view text, int max_width) {
    if (font.text_width(text) <= max_width) return std::string(text);
    static constexpr std::string_view ELLIPSIS = "...";
    // When not even the dots fit, the result is empty, so the returned text does not exceed
    // max_width.
    if (font.text_width(ELLIPSIS) > max_width) return {};
    // The widest prefix that still fits with the ellipsis: a prefix grows no narrower.
    std::size_t fits = 0;
    std::size_t too_long = utf8_length(text);
    // fits is a length known to fit and too_long one known not to. If 7 of 10 code points fit, the
    // tries are 5, 7 and 8, and the loop stops at 7. Counting code points keeps a multi-byte
    // character whole.
    while (too_long - fits > 1) {
        const std::size_t middle = fits + (too_long - fits) / 2;
        if (font.text_width(utf8_prefix(text, middle) + std::string(ELLIPSIS)) <= max_width) {
            fits = middle;
        } else {
            too_long = middle;
        }
    }
    return utf8_prefix(text, fits) + std::string(ELLIPSIS);
}

// Where a path in a status text lies: from a "/" that begins a word to the ": " that follows it
// (the reason) or the end; npos when there is none.
std::pair<std::size_t, std::size_t> status_path_span(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '/') continue;
        // A slash inside a word, as in "and/or", does not start a path. "Cannot open /a/b.mid:
        // denied" gives the span {12, 20}; a colon without a space after it stays in the path.
        if (i > 0 && std::string_view(" \"'(").find(text[i - 1]) == std::string_view::npos) continue;
        const std::size_t end = text.find(": ", i);
        return {i, end == std::string_view::npos ? text.size() : end};
    }
    return {std::string_view::npos, std::string_view::npos};
}

// Shortens the path in its middle and keeps the words around it, so the reason after it stays
// readable. Without a path, or when those words with bare dots are already too wide, the text is
// cut at its end instead.
std::string cut_path_to_width(const Font& font, std::string_view text, int max_width) {
    if (font.text_width(text) <= max_width) return std::string(text);
    const auto [start, end] = status_path_span(text);
    if (start == std::string_view::npos) return cut_to_width(font, text, max_width);
    const std::string_view before = text.substr(0, start);
    const std::string_view after = text.substr(end);
    const std::u32string path = utf8_decode(text.substr(start, end - start));
    // `keep` code points of the path stay, a third from its start and the rest from its end,
    // where the file's own name is.
    const auto shortened = [&](std::size_t keep) {
        // Keeping 10 of the 15 code points of "/music/song.mid" takes 3 from the start and 7 from
        // the end: "/mu...ong.mid".
        const std::size_t head = keep / 3;
        const std::size_t tail = keep - head;
        std::string out(before);
        for (std::size_t i = 0; i < head; ++i) out += utf8_encode(path[i]);
        out += "...";
        for (std::size_t i = path.size() - tail; i < path.size(); ++i) out += utf8_encode(path[i]);
        out += after;
        return out;
    };
    if (font.text_width(shortened(0)) > max_width) return cut_to_width(font, text, max_width);
    // The most of the path that fits: a path keeping more grows no narrower.
    std::size_t fits = 0;
    // Keeping the whole path and adding dots is wider than the full text, which has already failed
    // to fit.
    std::size_t too_long = path.size();
    while (too_long - fits > 1) {
        const std::size_t middle = fits + (too_long - fits) / 2;
        if (font.text_width(shortened(middle)) <= max_width) {
            fits = middle;
        } else {
            too_long = middle;
        }
    }
    return shortened(fits);
}

// Cached results of `fit` for fit_text and fit_status_text, each in a cache of its own.
template <auto fit>
std::string cached_fit(const Font& font, std::string_view text, int max_width) {
    if (text.empty()) return std::string();
    // The repaired text is valid, so this calls itself once at most, and the entry is stored under
    // the repaired text.
    if (!utf8_valid(text)) return cached_fit<fit>(font, utf8_sanitize(text), max_width);
    // These statics exist once per fit function; a shared cache would mix up their different
    // results for the same key.
    static std::mutex mutex;
    static std::unordered_map<FitKey, std::string, FitKeyHash> cache;
    FitKey key{font.serial(), max_width, std::string(text)};
    {
        std::lock_guard lock(mutex);
        if (auto found = cache.find(key); found != cache.end()) return found->second;
    }
    // Measuring happens without the lock. Two threads may work out the same text at once; the
    // second emplace then changes nothing.
    std::string fitted = fit(font, text, max_width);
    std::lock_guard lock(mutex);
    if (cache.size() >= FIT_CACHE_MAX_ENTRIES) cache.clear();
    cache.emplace(std::move(key), fitted);
    return fitted;
}

}  // namespace

std::string fit_status_text(const Font& font, std::string_view text, int max_width) {
    return cached_fit<cut_path_to_width>(font, text, max_width);
}

std::string fit_text(const Font& font, std::string_view text, int max_width) {
    return cached_fit<cut_to_width>(font, text, max_width);
}

const Font& font_fitting(const Font& font, std::string_view text, int max_width, int smallest) {
    // shown stays empty for valid text, which is then measured without a copy; otherwise the width
    // is that of the repaired text.
    const std::string shown = utf8_valid(text) ? std::string() : utf8_sanitize(text);
    const std::string_view drawn = shown.empty() ? text : std::string_view(shown);
    const auto fits = [&](const Font& f) { return f.text_width(drawn) <= max_width; };
    static std::mutex mutex;
    static std::unordered_map<FitKey, const Font*, FitKeyHash> chosen;
    // Keyed by file, weight and size; never freed (see the header), not even at exit, which
    // comes after the window toolkit's text library has shut down.
    static auto& sizes = *new std::map<std::tuple<std::string, bool, int>, std::unique_ptr<Font>>();
    FitKey key{font.serial(), max_width, std::string(text), smallest};
    // Held to the end, because the search also reads and fills the shared map of sizes.
    std::lock_guard lock(mutex);
    if (auto found = chosen.find(key); found != chosen.end()) return *found->second;
    const Font* pick = &font;
    // Goes down one size at a time: size 20 with smallest 17 tries 20, 19, 18 and settles on 17
    // even if the text is still too wide there. The caller may still have to shorten the text.
    for (int size = font.size() - 1; !fits(*pick) && size >= smallest; --size) {
        std::unique_ptr<Font>& smaller = sizes[{font.file(), font.bold(), size}];
        if (!smaller) smaller = std::make_unique<Font>(font.resized(size));
        pick = smaller.get();
    }
    // Dropping the choices leaves the fonts in sizes alone, so references handed out earlier to
    // those fonts stay valid.
    if (chosen.size() >= FIT_CACHE_MAX_ENTRIES) chosen.clear();
    chosen.emplace(std::move(key), pick);
    return *pick;
}

std::string shorten_path(std::string_view path, std::size_t max_chars) {
    if (path.empty()) {
        return "No file selected";
    }
    std::string_view rest = path;
    // Without this a folder such as "/a/b/" would have an empty last part instead of "b".
    while (rest.size() > 1 && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    const std::size_t slash = rest.find_last_of('/');
    std::string_view name = (slash == std::string_view::npos) ? rest : rest.substr(slash + 1);
    if (utf8_length(name) <= max_chars) {
        return std::string(name);
    }
    // The dots count towards the limit: "long-title.mid" with max_chars 10 becomes "long-ti...".
    // Below 3 just the dots remain.
    return utf8_prefix(name, max_chars >= 3 ? max_chars - 3 : 0) + "...";
}

std::vector<std::filesystem::path> icon_candidate_folders(const std::filesystem::path& code_dir,
                                                          const std::filesystem::path& unpack_dir,
                                                          const std::filesystem::path& exe_dir) {
    // The order is the priority, since find_icon_file takes the first match. Entries may coincide,
    // which costs no more than a repeated look.
    return {
        code_dir / "assets",
        code_dir.parent_path() / "assets",
        unpack_dir / "assets",
        unpack_dir,
        exe_dir / "assets",
        exe_dir / "_internal" / "assets",
        exe_dir.parent_path() / "Resources" / "assets",
    };
}

std::optional<std::filesystem::path> find_icon_file(
    const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        const std::filesystem::path candidate = folder / ICON_FILE_NAME;
        // With an error code, a folder that is missing or cannot be read counts as no match
        // instead of throwing.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> arvolin_icon_file() {
    char* base = SDL_GetBasePath();
    if (base == nullptr) {
        return std::nullopt;
    }
    std::filesystem::path exe_dir(base);
    SDL_free(base);
    exe_dir = exe_dir.lexically_normal();
    // SDL's base path ends in a separator, and parent_path would then remove just that.
    // "/opt/app/" must become "/opt/app" so that the folders built from its parent start at
    // "/opt".
    if (!exe_dir.has_filename()) {
        exe_dir = exe_dir.parent_path();  // drop the trailing separator
    }
    // The program's code and its resources live beside the executable.
    return find_icon_file(icon_candidate_folders(exe_dir, exe_dir, exe_dir));
}

Picture create_fallback_window_icon() {
    Picture icon(64, 64);
    icon.fill_rect({0, 0, 64, 64}, Rgb{18, 18, 24}, 12);
    icon.draw_rect({1, 1, 62, 62}, Rgb{72, 78, 96}, 2, 12);
    // The initial A: two legs and a cross bar.
    const Rgb leg{50, 170, 255};
    const Rgb bar{225, 115, 65};
    icon.draw_line({19, 40}, {31, 15}, leg, 7);
    icon.draw_line({31, 15}, {43, 40}, leg, 7);
    icon.draw_line({24, 31}, {38, 31}, bar, 7);
    // The white keys fill x 8 to 56 side by side. They come before the dark ones because shapes
    // replace what they cover, and the dark keys straddle the joints at 16, 32 and 40.
    for (int i = 0; i < 6; ++i) {
        const Rect key{8 + 8 * i, 46, 8, 14};
        icon.fill_rect(key, Rgb{235, 235, 235});
        icon.draw_rect(key, Rgb{70, 70, 78}, 1);
    }
    for (const Rect& key : {Rect{14, 46, 5, 9}, Rect{30, 46, 5, 9}, Rect{38, 46, 5, 9}}) {
        icon.fill_rect(key, Rgb{25, 25, 30}, 1);
    }
    return icon;
}

Picture create_window_icon_from(const std::optional<std::filesystem::path>& asset) {
    if (asset) {
        try {
            return Picture::load(asset->string());
        } catch (const std::exception&) {
            // An unreadable asset silently gives the drawn icon.
        }
    }
    return create_fallback_window_icon();
}

Picture create_dravik_window_icon() { return create_window_icon_from(arvolin_icon_file()); }

bool apply_window_icon(SDL_Window* window) {
    if (window == nullptr) {
        return false;
    }
    try {
        SDL_Surface* icon = picture_to_sdl_surface(create_dravik_window_icon());
        SDL_SetWindowIcon(window, icon);
        // SDL keeps its own copy of the icon, so the surface can be freed at once.
        // SDL_SetWindowIcon reports no result: true means the icon was built and handed over.
        SDL_FreeSurface(icon);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace arvolin
