// The shared look of every window: text cache, neon halo, accent rule, panel text, window icon.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/palette.h"
#include "render/canvas.h"
#include "render/text.h"

struct SDL_Window;

namespace arvolin {

inline constexpr std::size_t TEXT_CACHE_MAX_ENTRIES = 512;
inline constexpr std::size_t NEON_HALO_CACHE_MAX_ENTRIES = 128;

// The text (NUL characters removed) in the font and colour, from the per-process cache keyed by
// (font serial, text, colour). Bytes that are no UTF-8 show as U+FFFD. The returned picture
// shares its pixels with the cache: do not draw into it.
Picture render_text_cached(const Font& font, std::string_view text, Rgb color);
std::size_t text_cache_size();
bool text_cache_contains(const Font& font, std::string_view text, Rgb color);
void clear_text_cache();

// Halo around a rectangle (its corner radius given), blended onto the surface; cached per
// (width, height, colour, radius), where tall rectangles share one height (their halo is drawn
// from a shorter one with its middle rows repeated). An empty rectangle draws nothing.
void draw_neon_halo(Picture& surface, const Rect& rect, Rgba color, int radius = 6);
std::size_t neon_halo_cache_size();
void clear_neon_halo_cache();

// The four-colour accent rule: 2 pixels high (rows y and y + 1), `width` pixels long (at least 1).
void draw_velt_rule(Picture& surface, int x, int y, double width);

// Cached text with its top-left corner at (x, y); returns the text picture.
Picture draw_panel_text(Picture& surface, const Font& font, std::string_view text, int x, int y,
                        Rgb color = TEXT_COLOR);
// Cached text with its left edge at x and its vertical centre at trunc(center_y).
Picture draw_panel_text_center_y(Picture& surface, const Font& font, std::string_view text, int x,
                                 double center_y, Rgb color = TEXT_COLOR);

// The text as it fits in max_width pixels of the font: whole when it fits, else its longest
// prefix of whole code points followed by "..." that fits (empty when not even "..." fits).
// Bytes of a text that are no UTF-8 are measured and given back as U+FFFD.
// Results are cached, so a text drawn every frame is measured once.
std::string fit_text(const Font& font, std::string_view text, int max_width);
// A status text as it fits: whole when it fits, else a path in it (from a "/" that begins a word
// to the ": " before the reason, or the end) loses code points from its middle, shown as "...",
// so that what comes after the path stays whole; fit_text when even that does not fit.
std::string fit_status_text(const Font& font, std::string_view text, int max_width);

// The font a text is drawn in to fit max_width pixels: the font itself when it fits, else the
// largest smaller size of the same face that fits, down to `smallest` (that size when even it is
// too wide; the text may then still need cutting). Sizes made here live as long as the process,
// so pictures cached by their serial stay valid.
inline constexpr int SMALLEST_FITTED_FONT_SIZE = 8;
const Font& font_fitting(const Font& font, std::string_view text, int max_width,
                         int smallest = SMALLEST_FITTED_FONT_SIZE);

// The file-name part of a path, at most max_chars code points ("..." ending a cut one);
// "No file selected" for an empty path.
std::string shorten_path(std::string_view path, std::size_t max_chars = 62);

// Icon asset lookup. The folders, in search order, given the program's code folder, the unpack
// folder and the executable's folder.
inline constexpr const char* ICON_FILE_NAME = "Arvolin-window.png";
std::vector<std::filesystem::path> icon_candidate_folders(const std::filesystem::path& code_dir,
                                                          const std::filesystem::path& unpack_dir,
                                                          const std::filesystem::path& exe_dir);
// The first folder holding the icon as a regular file.
std::optional<std::filesystem::path> find_icon_file(
    const std::vector<std::filesystem::path>& folders);
// The icon of this process (folders from the running executable), or no value.
std::optional<std::filesystem::path> arvolin_icon_file();

// The application icon: the asset at its own size, else the drawn 64 x 64 fallback. Never cached.
Picture create_dravik_window_icon();
// Same, from a given asset path (no value: the fallback).
Picture create_window_icon_from(const std::optional<std::filesystem::path>& asset);
Picture create_fallback_window_icon();
// Sets create_dravik_window_icon() as the window's icon; false when SDL refuses it.
bool apply_window_icon(SDL_Window* window);

}  // namespace arvolin
