/*
 * Turns SDL events into edits of three text inputs, a wrapped multi-line prompt, a clamped number
 * and a masked key per provider, and paints them. The owner places a widget by setting its rect;
 * without one it draws nothing and a left click takes its focus away. A left press decides the
 * focus, and typing is ignored until the widget has it. Prompt positions are code point indexes,
 * turned into UTF-8 for measuring, drawing and the clipboard, and its hit tests, cursor moves and
 * drawing share one cached line layout. Clipboard access goes through replaceable functions, which
 * may be unset.
 */
#include "story/window/story_widgets.h"

#include <algorithm>
#include <cmath>

#include "engine/palette.h"
#include "engine/text.h"
#include "render/clipboard.h"
#include "render/drawing_kit.h"
#include "engine/utf8.h"

namespace arvolin {

namespace {

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) out += utf8_encode(c);
    return out;
}

// CR LF and a lone CR become one LF.
std::u32string normalize_newlines(std::u32string_view text) {
    // A CR writes the LF itself and then skips an LF right behind it, so "a\r\n\rb" becomes
    // "a\n\nb": two breaks, not three.
    std::u32string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == U'\r') {
            out += U'\n';
            if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_left_press(const SDL_Event& event) {
    return event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT;
}

// Keeps ASCII digits and drops the rest, signs and separators included: "-1,250" gives "1250".
std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') out += c;
    }
    return out;
}

}  // namespace

// The returned function holds a reference to the font, so it must not outlive it. A text the font
// cannot measure counts as 0 wide, which lets layout and drawing go on instead of throwing out of
// an event handler.
TextMeasurer font_measurer(const Font& font) {
    return [&font](std::string_view text) {
        try {
            return font.text_width(text);
        } catch (const std::exception&) {
            return 0;
        }
    };
}

StoryClipboard StoryClipboard::system() {
    return {[] { return clipboard_text(); }, [](const std::string& text) { return clipboard_set_text(text); }};
}

// KMOD_GUI is the Command key on macOS, so the same shortcuts work with either key.
bool story_ctrl_held(Uint16 modifiers) { return (modifiers & (KMOD_CTRL | KMOD_GUI)) != 0; }

// ---- StoryPromptEditor -----------------------------------------------------------------------

StoryPromptEditor::StoryPromptEditor(std::string_view initial) : text(utf8_decode(initial)), cursor(text.size()) {}

std::string StoryPromptEditor::text_utf8() const { return to_utf8(text); }

// The cursor stays where it was if the new text is long enough, otherwise it moves to the end; an
// anchor past the end is dropped, so no selection points outside the text. The scroll is left for
// draw to clamp.
void StoryPromptEditor::set_text(std::string_view value) {
    text = utf8_decode(value);
    cursor = std::min(cursor, text.size());
    if (anchor && *anchor > text.size()) anchor.reset();
    drop_cache();
}

void StoryPromptEditor::clear() {
    text.clear();
    cursor = 0;
    anchor.reset();
    scroll = 0;
    follow_cursor = true;
    drop_cache();
}

// Without a rect the sum is negative, and the floor of 20 pixels still gives the layout a usable
// width. A rect 400 wide wraps at 368, which leaves room for the 9 pixel text inset and the scroll
// bar.
int StoryPromptEditor::wrap_width() const { return std::max(20, (rect ? rect->w : 0) - 32); }

int StoryPromptEditor::visible_lines() const { return std::max(1, ((rect ? rect->h : 0) - 16) / LINE_HEIGHT); }

// Each line covers [start, end) of the text and its own text has exactly end - start code points,
// which the cursor arithmetic relies on. A newline belongs to no line, so the next start is end +
// 1 there, but equals end at a soft wrap. The returned reference is to the cache: do not keep it
// across a change of text, width or font.
const std::vector<WrappedLine>& StoryPromptEditor::lines(const TextMeasurer& measure, std::uint64_t key) {
    const int width = wrap_width();
    if (cache_valid_ && cache_text_ == text && cache_width_ == width && cache_font_ == key) return cache_lines_;
    cache_lines_.clear();
    WrappedLine current{0, 0, {}};
    // Lines break after a blank: a word that does not fit moves whole to the next line, blanks
    // stay at the end of theirs; only a word wider than a whole line breaks where the width ends.
    std::size_t after_blank = 0;  // just after the line's last blank; none while not past its start
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c == U'\n') {
            current.end = i;
            cache_lines_.push_back(current);
            current = WrappedLine{i + 1, i + 1, {}};
            continue;
        }
        if (c == U' ' || c == U'\t') {
            // Blanks are added without measuring, so they may hang past the width rather than
            // start the next line.
            current.text += c;
            after_blank = i + 1;
            continue;
        }
        std::u32string candidate = current.text + c;
        // The first character of a line is taken even if it is too wide. Without that, a very
        // narrow field would close an empty line and retry the same character forever.
        if (current.text.empty() || measure(to_utf8(candidate)) <= width) {
            current.text = std::move(candidate);
            continue;
        }
        // With room for four equal characters, "ab cde" overflows at the d: the last blank ends at
        // 3, so the line is cut back to "ab " and layout resumes at the c, giving "cde". A stale
        // after_blank from an earlier line is not past start and so is ignored.
        const std::size_t end = after_blank > current.start ? after_blank : i;
        current.text.resize(end - current.start);
        current.end = end;
        cache_lines_.push_back(current);
        current = WrappedLine{end, end, {}};
        i = end - 1;  // the moved word is laid out again on its new line
    }
    // The last line is added even when empty, so there is at least one line for an empty text, and
    // a text ending in a newline has a line for the cursor to stand on.
    current.end = text.size();
    cache_lines_.push_back(current);
    cache_text_ = text;
    cache_width_ = width;
    cache_font_ = key;
    cache_valid_ = true;
    return cache_lines_;
}

int StoryPromptEditor::max_scroll(const TextMeasurer& measure, std::uint64_t key) {
    return std::max(0, static_cast<int>(lines(measure, key).size()) - visible_lines());
}

// At a soft wrap the same index ends one line and starts the next; the first match wins, so with
// lines [0,3) and [3,6) cursor 3 counts as on the upper one.
int StoryPromptEditor::cursor_line(const TextMeasurer& measure, std::uint64_t key) {
    const auto& all = lines(measure, key);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].start <= cursor && cursor <= all[i].end) return static_cast<int>(i);
    }
    return static_cast<int>(all.size()) - 1;
}

// Typing, pasting, Enter and deleting all come through here. The anchor may lie on either side of
// the cursor: in "hello" with anchor 4 and cursor 1, inserting "a" gives "hao" and cursor 2.
// Without an anchor the range is empty and the text is inserted at the cursor.
void StoryPromptEditor::replace_selection(std::u32string_view inserted) {
    const std::u32string clean = normalize_newlines(inserted);
    std::size_t a = cursor;
    std::size_t b = cursor;
    if (anchor) {
        a = std::min(*anchor, cursor);
        b = std::max(*anchor, cursor);
    }
    // std::u32string::replace throws for a start past the end, so both ends are brought into the
    // text first.
    a = std::min(a, text.size());
    b = std::min(b, text.size());
    text.replace(a, b - a, clean);
    cursor = a + clean.size();
    anchor.reset();
    drop_cache();
    follow_cursor = true;
}

void StoryPromptEditor::delete_selection() {
    if (anchor) replace_selection(U"");
}

// Needs a rect; handle calls it only after a click was found inside one. Clicks below the last
// line count as on that line.
std::size_t StoryPromptEditor::position_at(int x, int y, const TextMeasurer& measure, std::uint64_t key) {
    const auto& all = lines(measure, key);
    const int row = clamp_int(scroll + static_cast<int>(std::floor((y - rect->y - 8) / double(LINE_HEIGHT))), 0,
                              static_cast<long long>(all.size()) - 1);
    const WrappedLine& line = all[row];
    const int px = std::max(0, x - rect->x - 9);
    // Takes the shortest prefix that reaches the click: with characters 10 wide, a click 12 pixels
    // into the line lands after the second one. Past the line's end the cursor goes to the end.
    for (std::size_t count = 0; count <= line.text.size(); ++count) {
        if (measure(to_utf8(std::u32string_view(line.text).substr(0, count))) >= px) return line.start + count;
    }
    return line.end;
}

bool StoryPromptEditor::handle(const SDL_Event& event, const Font& font) {
    return handle(event, font_measurer(font), font.serial());
}

// True means an editing input was taken, even if it removed nothing, such as Backspace at the
// start; scrolling, cursor moves and copying return false. Wheel and bar dragging come before the
// focus check, so they work on an unfocused editor.
bool StoryPromptEditor::handle(const SDL_Event& event, const TextMeasurer& measure, std::uint64_t key) {
    if (event.type == SDL_MOUSEWHEEL) {
        if (rect && rect->contains(event.wheel.mouseX, event.wheel.mouseY)) {
            scroll = clamp_int(scroll - event.wheel.y * 3, 0, max_scroll(measure, key));
            // Otherwise the next draw would pull the view straight back to the cursor.
            follow_cursor = false;
        }
        return false;
    }
    // There is no position check and no return here: a drag ends wherever the button is released.
    if (event.type == SDL_MOUSEBUTTONUP && event.button.button == SDL_BUTTON_LEFT) dragging_bar = false;
    if (event.type == SDL_MOUSEMOTION && dragging_bar && rect) {
        follow_cursor = false;
        const int top = max_scroll(measure, key);
        // Pointer travel is scaled to lines: with a height of 242 and 20 lines to scroll, moving
        // 10 pixels gives 10 * 20 / 200 = 1 line.
        scroll = clamp_int(scroll + std::lrint(event.motion.yrel * std::max(1, top) / double(std::max(1, rect->h - 42))), 0,
                           top);
        return false;
    }
    if (is_left_press(event)) {
        const int x = event.button.x;
        const int y = event.button.y;
        focused = rect && rect->contains(x, y);
        if (focused && x >= rect->right() - 15) {
            dragging_bar = true;
            follow_cursor = false;
            const int top = max_scroll(measure, key);
            scroll = clamp_int(std::lrint((y - rect->y) / double(std::max(1, rect->h)) * top), 0, top);
        } else if (focused) {
            cursor = position_at(x, y, measure, key);
            anchor.reset();
            follow_cursor = true;
        }
        return false;
    }
    if (!focused) return false;
    if (event.type == SDL_TEXTINPUT) {
        replace_selection(utf8_decode(event.text.text));
        return true;
    }
    if (event.type != SDL_KEYDOWN) return false;
    const SDL_Keycode sym = event.key.keysym.sym;
    // A shortcut key not matched in this block falls through to the switch, so Ctrl+Left moves
    // like Left.
    if (story_ctrl_held(event.key.keysym.mod)) {
        if (sym == SDLK_a) {
            anchor = 0;
            cursor = text.size();
            return false;
        }
        if (sym == SDLK_c || sym == SDLK_x) {
            if (!anchor || *anchor == cursor) return false;
            const std::size_t a = std::min(*anchor, cursor);
            const std::size_t b = std::min(std::max(*anchor, cursor), text.size());
            const bool copied = clipboard.set && clipboard.set(to_utf8(std::u32string_view(text).substr(a, b - a)));
            // The selection is removed only once the clipboard has accepted it, so a failed cut
            // loses no text.
            if (copied && sym == SDLK_x) {
                delete_selection();
                return true;
            }
            return false;
        }
        if (sym == SDLK_v) {
            const std::string pasted = clipboard.get ? clipboard.get() : std::string();
            // An empty clipboard leaves the selection alone instead of replacing it with nothing.
            if (pasted.empty()) return false;
            replace_selection(utf8_decode(pasted));
            return true;
        }
    }
    const auto end_move = [&] {
        anchor.reset();
        follow_cursor = true;
        return false;
    };
    switch (sym) {
        case SDLK_RETURN:
        case SDLK_KP_ENTER: replace_selection(U"\n"); return true;
        case SDLK_BACKSPACE:
            // Without a selection, the character before the cursor is made one, so both cases
            // share delete_selection. At position 0 there is no anchor and nothing happens.
            if (!anchor && cursor > 0) {
                anchor = cursor - 1;
            }
            delete_selection();
            return true;
        case SDLK_DELETE:
            if (!anchor && cursor < text.size()) anchor = cursor + 1;
            delete_selection();
            return true;
        case SDLK_LEFT:
            if (cursor > 0) --cursor;
            return end_move();
        case SDLK_RIGHT:
            cursor = std::min(text.size(), cursor + 1);
            return end_move();
        case SDLK_HOME:
        case SDLK_END: {
            const auto& all = lines(measure, key);
            // These are wrapped lines, not paragraphs. The reference to the lines survives the
            // cursor_line call because that asks for the same layout and gets it from the cache.
            const WrappedLine& line = all[cursor_line(measure, key)];
            cursor = sym == SDLK_HOME ? line.start : line.end;
            return end_move();
        }
        case SDLK_UP:
        case SDLK_DOWN: {
            const auto& all = lines(measure, key);
            const int here = cursor_line(measure, key);
            // The column is counted in code points, not pixels, and is not remembered: going from
            // column 8 to a line of five characters stops at its end, and the next move starts
            // from column 5.
            const std::size_t column = cursor - all[here].start;
            const int there = clamp_int(here + (sym == SDLK_UP ? -1 : 1), 0, static_cast<long long>(all.size()) - 1);
            cursor = std::min(all[there].start + column, all[there].end);
            return end_move();
        }
        default: return false;
    }
}

// Not const, because drawing settles the scroll position and may rebuild the line cache.
void StoryPromptEditor::draw(Picture& screen, const Font& font) {
    if (!rect) return;
    const TextMeasurer measure = font_measurer(font);
    const std::uint64_t key = font.serial();
    const Rect r = *rect;
    screen.fill_rect(r, VISUALIZER_COLOR, 6);
    screen.draw_rect(r, focused ? VELT_CYAN : PANEL_BORDER_COLOR, 1, 6);
    const auto& all = lines(measure, key);
    const int count = static_cast<int>(all.size());
    const int visible = visible_lines();
    const int line_of_cursor = cursor_line(measure, key);
    if (focused && follow_cursor) {
        if (line_of_cursor < scroll) scroll = line_of_cursor;
        else if (line_of_cursor >= scroll + visible) scroll = line_of_cursor - visible + 1;
    }
    // Needed even when not following, since the text may have become shorter or the field taller
    // since the last event.
    scroll = clamp_int(scroll, 0, std::max(0, count - visible));

    const std::optional<Rect> old_clip = screen.clip();
    Rect inner = r.inflated(-7, -7);
    // Intersecting with the caller's clip keeps the text inside any area the caller had already
    // limited; that clip is put back after the text.
    if (old_clip) inner = inner.intersection(*old_clip);
    screen.set_clip(inner);
    std::optional<std::pair<std::size_t, std::size_t>> selection;
    if (anchor && *anchor != cursor) selection = std::make_pair(std::min(*anchor, cursor), std::max(*anchor, cursor));
    // The caret shows for the first 550 milliseconds of each second.
    const bool caret_on = focused && SDL_GetTicks() % 1000 < 550;
    // One line beyond the full ones is drawn to fill a partial row at the bottom; the clip cuts
    // off the excess.
    for (int i = scroll; i < std::min(count, scroll + visible + 1); ++i) {
        const WrappedLine& line = all[i];
        const int x = r.x + 9;
        const int y = r.y + 7 + (i - scroll) * LINE_HEIGHT;
        if (selection) {
            const std::size_t a = std::max(selection->first, line.start);
            const std::size_t b = std::min(selection->second, line.end);
            // The second case is an empty line inside the selection. With "a\n\nb" all selected,
            // the middle line is [2,2), so it gets a mark one pixel wide instead of a gap.
            if (a < b || (a == b && selection->first <= line.start && selection->second > line.end)) {
                const std::u32string_view t(line.text);
                const int left = measure(to_utf8(t.substr(0, a - line.start)));
                const int right = measure(to_utf8(t.substr(0, b - line.start)));
                screen.fill_rect({x + left, y, std::max(1, right - left), 21}, Rgb{38, 85, 151});
            }
        }
        if (!line.text.empty()) draw_panel_text(screen, font, to_utf8(line.text), x, y, TEXT_COLOR);
        if (caret_on && i == line_of_cursor) {
            const int cx = x + measure(to_utf8(std::u32string_view(line.text).substr(0, cursor - line.start)));
            screen.draw_line({double(cx), double(y)}, {double(cx), double(y + 19)}, VELT_CYAN, 1);
        }
    }
    screen.set_clip(old_clip);

    const Rect track{r.right() - 10, r.y + 7, 4, r.h - 14};
    screen.fill_rect(track, RAISED_PANEL_COLOR, 2);
    // The thumb is the visible share of the track: 200 pixels with 10 of 40 lines visible gives
    // 50, and scroll 15 of 30 puts it 75 down. When everything fits, it fills the track.
    const int thumb_h = std::max(26, static_cast<int>(track.h * visible / double(std::max(visible, count))));
    const int thumb_y = track.y + static_cast<int>((track.h - thumb_h) * scroll / double(std::max(1, count - visible)));
    screen.fill_rect({track.x, thumb_y, 4, thumb_h}, BUTTON_BORDER_COLOR, 2);
}

// ---- StoryNumberField ------------------------------------------------------------------------

StoryNumberField::StoryNumberField(int initial, int low, int high) : minimum(low), maximum(high) { set(initial); }

// Takes a long long so that an arrow key can step past the int range before clamping. In a field
// from 1 to 60, set(75) writes "60".
void StoryNumberField::set(long long v) {
    text = std::to_string(clamp_int(v, minimum, maximum));
    selected_all = false;
}

// Text may be empty or out of range while it is being typed, so readers get a clamped number:
// "999" with a maximum of 60 reads as 60. Eighteen digits fit a long long, so std::stoll cannot
// overflow.
int StoryNumberField::value() const {
    if (text.empty() || text.size() > 18 || digits_of(text) != text) return minimum;
    return clamp_int(std::stoll(text), minimum, maximum);
}

// Reports a change of the clamped value, not of the text: with a maximum of 60, typing a 0 after
// "60" leaves the value at 60 and returns false.
bool StoryNumberField::handle(const SDL_Event& event) {
    const int before = value();
    if (is_left_press(event)) {
        const bool inside = rect && rect->contains(event.button.x, event.button.y);
        // The click that brings focus marks the whole number, so the first digit typed replaces
        // it. Clicking away rewrites the text as the clamped value.
        if (inside && !focused) selected_all = true;
        if (!inside && focused) set(before);
        focused = inside;
    } else if (focused && event.type == SDL_TEXTINPUT) {
        const std::string digits = digits_of(event.text.text);
        if (!digits.empty()) {
            std::string result = selected_all ? digits : text + digits;
            // The newest digits win: "123456" followed by 7 becomes "234567".
            if (result.size() > 6) result = result.substr(result.size() - 6);
            text = result;
            selected_all = false;
        }
    } else if (focused && event.type == SDL_KEYDOWN) {
        const SDL_Keycode sym = event.key.keysym.sym;
        const bool ctrl = story_ctrl_held(event.key.keysym.mod);
        if (ctrl && sym == SDLK_a) {
            selected_all = true;
        } else if (ctrl && sym == SDLK_v) {
            std::string digits = digits_of(clipboard.get ? clipboard.get() : std::string());
            // A paste keeps its first six digits instead: "1,234,567" gives "123456".
            if (digits.size() > 6) digits.resize(6);
            if (!digits.empty()) {
                text = selected_all ? digits : text + digits;
                selected_all = false;
            }
        } else if (sym == SDLK_BACKSPACE) {
            if (selected_all) text.clear();
            else if (!text.empty()) text.pop_back();
            selected_all = false;
        } else if (sym == SDLK_UP) {
            set(static_cast<long long>(before) + 1);
        } else if (sym == SDLK_DOWN) {
            set(static_cast<long long>(before) - 1);
        } else if (sym == SDLK_RETURN || sym == SDLK_KP_ENTER || sym == SDLK_TAB || sym == SDLK_ESCAPE) {
            set(before);
            // Escape accepts the number just as Enter and Tab do; it does not bring back the one
            // from before the edit.
            focused = false;
        }
    }
    return value() != before;
}

void StoryNumberField::draw(Picture& screen, const Font& font) const {
    if (!rect) return;
    const Rect r = *rect;
    screen.fill_rect(r, focused && selected_all ? RAISED_PANEL_COLOR : VISUALIZER_COLOR, 6);
    screen.draw_rect(r, focused ? VELT_CYAN : BUTTON_BORDER_COLOR, 1, 6);
    const Picture shown = render_text_cached(font, text.empty() ? "0" : text, TEXT_COLOR);
    screen.blit(shown, r.x + (r.w - shown.width()) / 2, r.y + (r.h - shown.height()) / 2);
}

// ---- StoryKeyField ---------------------------------------------------------------------------

StoryKeyField::StoryKeyField() : values{{"grok", ""}, {"openai", ""}} {}

// The caller names the provider with each event, so switching providers edits another stored key
// while focus and selection carry over.
void StoryKeyField::handle(const SDL_Event& event, const std::string& provider) {
    if (is_left_press(event)) {
        focused = rect && rect->contains(event.button.x, event.button.y);
        selected_all = false;
        return;
    }
    if (!focused) return;
    // A provider not yet in the map gets an empty key here.
    std::string& value = values[provider];
    if (event.type == SDL_TEXTINPUT) {
        std::string typed = event.text.text;
        typed.erase(std::remove_if(typed.begin(), typed.end(), [](char c) { return c == '\n' || c == '\r'; }), typed.end());
        value = selected_all ? typed : value + typed;
        selected_all = false;
        return;
    }
    if (event.type != SDL_KEYDOWN) return;
    const SDL_Keycode sym = event.key.keysym.sym;
    const bool ctrl = story_ctrl_held(event.key.keysym.mod);
    if (ctrl && sym == SDLK_v) {
        // Trimming drops blanks and line ends copied along with a key; a clipboard holding nothing
        // else leaves the value as it is.
        const std::string pasted(ascii_trimmed(clipboard.get ? clipboard.get() : std::string()));
        if (!pasted.empty()) {
            value = selected_all ? pasted : value + pasted;
            selected_all = false;
        }
    } else if (ctrl && sym == SDLK_a) {
        selected_all = true;
    } else if (ctrl && (sym == SDLK_c || sym == SDLK_x)) {
        // The selection is all or nothing, so without it there is nothing to copy. As in the
        // prompt editor, a cut clears the key only after the clipboard took it.
        if (!selected_all) return;
        const bool copied = clipboard.set && clipboard.set(value);
        if (copied && sym == SDLK_x) {
            value.clear();
            selected_all = false;
        }
    } else if (sym == SDLK_BACKSPACE) {
        // Removing one character goes through a UTF-8 helper, since the last one may be several
        // bytes long.
        if (selected_all) value.clear();
        else value = utf8_drop_last(value);
        selected_all = false;
    } else if (sym == SDLK_RETURN || sym == SDLK_KP_ENTER || sym == SDLK_ESCAPE) {
        focused = false;
    }
}

// The key itself is not shown: each character becomes a bullet, up to 32, so a key of 5 shows 5
// and one of 51 shows 32. An empty or unknown entry gives the prompt text.
std::string StoryKeyField::shown_text(const std::string& provider) const {
    const auto found = values.find(provider);
    const std::size_t length = found == values.end() ? 0 : utf8_length(found->second);
    if (length == 0) return "Paste API key for this provider";
    std::string bullets;
    for (std::size_t i = 0; i < std::min<std::size_t>(length, 32); ++i) bullets += "\xE2\x80\xA2";
    return bullets;
}

void StoryKeyField::draw(Picture& screen, const Font& font, const std::string& provider) const {
    if (!rect) return;
    const Rect r = *rect;
    screen.fill_rect(r, focused && selected_all ? Rgb{38, 85, 151} : VISUALIZER_COLOR, 6);
    screen.draw_rect(r, focused ? VELT_CYAN : PANEL_BORDER_COLOR, 1, 6);
    const auto found = values.find(provider);
    // Decides the colour alone, so that the prompt looks different from a stored key.
    const bool empty = found == values.end() || found->second.empty();
    draw_panel_text(screen, font, shown_text(provider), r.x + 10, r.y + 8, empty ? MUTED_TEXT_COLOR : TEXT_COLOR);
}

}  // namespace arvolin
