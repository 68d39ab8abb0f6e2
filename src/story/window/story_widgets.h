// The Visual Story window's input widgets: a wrapped multi-line prompt editor, a whole-number
// field with limits and a masked API-key field. Positions count code points, never bytes.
#pragma once

#include <SDL.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/canvas.h"
#include "render/text.h"

namespace arvolin {

// `v` held to [a, b], as an int (the widgets' positions and numbers are ints).
inline int clamp_int(long long v, long long a, long long b) { return static_cast<int>(std::min(b, std::max(a, v))); }

// Width in pixels of a text in the widget's font. Windows measure with their Font; tests give a
// fixed width per character.
using TextMeasurer = std::function<int(std::string_view)>;
TextMeasurer font_measurer(const Font& font);

// The clipboard the widgets copy to and paste from (the system's by default).
struct StoryClipboard {
    std::function<std::string()> get;
    std::function<bool(const std::string&)> set;
    static StoryClipboard system();
};

// "Ctrl" is the Control or the Command key.
bool story_ctrl_held(Uint16 modifiers);

struct WrappedLine {
    std::size_t start = 0;
    std::size_t end = 0;
    std::u32string text;
};

class StoryPromptEditor {
public:
    static constexpr int LINE_HEIGHT = 23;

    explicit StoryPromptEditor(std::string_view text = {});

    // The text as UTF-8, and a new text (the cursor is left to the caller, clamped).
    std::string text_utf8() const;
    void set_text(std::string_view text);
    void clear();

    // One input event; true after an edit key.
    bool handle(const SDL_Event& event, const Font& font);
    bool handle(const SDL_Event& event, const TextMeasurer& measure, std::uint64_t measure_key = 0);
    void draw(Picture& screen, const Font& font);

    // Geometry.
    int wrap_width() const;
    int visible_lines() const;
    // `measure_key` tells measurers apart in the wrap cache (a Font's serial).
    const std::vector<WrappedLine>& lines(const TextMeasurer& measure, std::uint64_t measure_key = 0);
    int max_scroll(const TextMeasurer& measure, std::uint64_t measure_key = 0);
    // The wrapped line that holds the cursor (the first whose start <= cursor <= end).
    int cursor_line(const TextMeasurer& measure, std::uint64_t measure_key = 0);

    std::u32string text;
    std::size_t cursor = 0;
    std::optional<std::size_t> anchor;
    bool focused = false;
    int scroll = 0;
    std::optional<Rect> rect;
    bool dragging_bar = false;
    bool follow_cursor = true;
    StoryClipboard clipboard = StoryClipboard::system();

private:
    void replace_selection(std::u32string_view inserted);
    void delete_selection();
    std::size_t position_at(int x, int y, const TextMeasurer& measure, std::uint64_t key);
    void drop_cache() { cache_valid_ = false; }

    // Wrap cache keyed by text, wrap width and font (a measurer has its own identity).
    bool cache_valid_ = false;
    std::u32string cache_text_;
    int cache_width_ = -1;
    std::uint64_t cache_font_ = 0;
    std::vector<WrappedLine> cache_lines_;
};

class StoryNumberField {
public:
    StoryNumberField(int value, int minimum, int maximum);
    void set(long long value);
    int value() const;
    // True when the value differs from the value before the event.
    bool handle(const SDL_Event& event);
    void draw(Picture& screen, const Font& font) const;

    int minimum;
    int maximum;
    std::string text;
    bool focused = false;
    bool selected_all = false;
    std::optional<Rect> rect;
    StoryClipboard clipboard = StoryClipboard::system();
};

class StoryKeyField {
public:
    StoryKeyField();
    void handle(const SDL_Event& event, const std::string& provider);
    void draw(Picture& screen, const Font& font, const std::string& provider) const;
    // What draw shows as the text: one bullet per character (at most 32), or the placeholder.
    std::string shown_text(const std::string& provider) const;

    std::map<std::string, std::string> values;
    bool focused = false;
    bool selected_all = false;
    std::optional<Rect> rect;
    StoryClipboard clipboard = StoryClipboard::system();
};

}  // namespace arvolin
