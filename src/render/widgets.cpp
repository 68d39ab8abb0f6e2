/*
 * Paints buttons, one-line text fields and dropdowns onto a Picture, reads SDL events for them,
 * and decides which control a repeated mouse press belongs to. Fields and dropdowns change their
 * state in handle, which returns true when the event was used up, and draw paints from that state.
 * A button keeps no press state: draw is told whether it is active, and clicked only tests an
 * event. For the double-click guard, arrive must see a press before any control is asked about it.
 * A control that accepts the press is then recorded as its owner, and later presses of the same
 * series go to that owner alone.
 */
#include "render/widgets.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "engine/text.h"

#include "render/clipboard.h"
#include "render/drawing_kit.h"
#include "engine/utf8.h"

namespace arvolin {

namespace {

constexpr Rgb kSelectionColor{38, 85, 151};

bool is_left_press(const SDL_Event& event) {
    return event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT;
}

// Judges single characters, not the whole number: "1-.2" passes, so the reader of the value must
// still parse it.
bool numeric_char(char32_t c) { return (c >= U'0' && c <= U'9') || c == U'.' || c == U'-'; }

// Refuses control characters, DEL and the Unicode line and paragraph separators, which would not
// fit a one-line field.
bool printable(char32_t c) {
    return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && c != 0x2028 && c != 0x2029;
}

// Top of a picture of height h centred vertically on the rectangle.
int centered_top(const Rect& r, int h) { return r.center_y() - h / 2; }

}  // namespace

// ---- UIButton -------------------------------------------------------------------------------

UIButton::UIButton(int x, int y, int width, int height, std::string caption)
    : rect{x, y, width, height}, text(std::move(caption)) {}

namespace {

// Antialiased rounded shapes are the costly part of a button and a window shows the same few
// faces every frame, so they are drawn once. Blending an opaque face whose edges carry coverage
// as alpha gives the same pixels as drawing the shapes in place.
const Picture& button_face(int width, int height, Rgb fill, Rgb border) {
    using Key = std::tuple<int, int, int, int, int, int, int, int>;
    // A map leaves its entries in place while others are added, so the returned reference holds
    // until a later call clears the map. The caller should use it at once, as UIButton::draw does.
    static std::map<Key, Picture> faces;
    constexpr std::size_t MAX_FACES = 256;
    const Key key{width, height, fill.r, fill.g, fill.b, border.r, border.g, border.b};
    auto found = faces.find(key);
    if (found != faces.end()) return found->second;
    // Bounds the memory when many sizes or colours pass through: at 256 faces all are dropped and
    // drawn again on demand.
    if (faces.size() >= MAX_FACES) faces.clear();
    Picture face(width, height);
    face.fill_rect(face.rect(), fill, 5);
    face.draw_rect(face.rect(), border, 1, 5);
    return faces.emplace(key, face).first->second;
}

}  // namespace

// Tries the width between the borders first. Only when fit_text had to change the text there is it
// fitted again, this time to the width inside the text inset.
std::string button_caption(const Font& font, std::string_view text, int width) {
    std::string whole = fit_text(font, text, width - 2 * BUTTON_BORDER_WIDTH);
    if (whole == text) return whole;
    return fit_text(font, text, width - 2 * BUTTON_TEXT_INSET);
}

void UIButton::draw(Picture& surface, const Font& font, SDL_Point mouse_pos, bool enabled,
                    bool active, std::optional<Rgb> base_color, std::optional<Rgb> hover_color,
                    std::optional<Rgb> active_color, std::optional<Rgb> border_color) const {
    // A disabled button does not count as hovered, so it gets neither the hover colour nor the
    // halo.
    const bool hovered = enabled && rect.contains(mouse_pos.x, mouse_pos.y);
    Rgb fill = base_color.value_or(BUTTON_COLOR);
    Rgb caption = TEXT_COLOR;
    // Disabled wins over active, and active over hovered. The disabled colours also override a
    // base_color passed in.
    if (!enabled) {
        fill = BUTTON_DISABLED_COLOR;
        caption = MUTED_TEXT_COLOR;
    } else if (active) {
        fill = active_color.value_or(BUTTON_ACTIVE_COLOR);
    } else if (hovered) {
        fill = hover_color.value_or(BUTTON_HOVER_COLOR);
    }
    // The halo goes down first so that the face is painted over it.
    if (enabled && (active || hovered)) {
        draw_neon_halo(surface, rect, active ? ELECTRIC_BLUE : VELT_CYAN);
    }
    surface.blit(button_face(rect.w, rect.h, fill,
                             (enabled && active) ? VELT_CYAN : border_color.value_or(BUTTON_BORDER_COLOR)),
                 rect.x, rect.y);
    // A caption too wide for the button is drawn whole in a smaller size where one fits.
    std::string shown = button_caption(font, text, rect.w);
    const Font* face = &font;
    // A difference means the caption was shortened. The smaller font may still be too large for
    // it, so the caption is fitted once more with that font.
    if (shown != text) {
        face = &font_fitting(font, text, rect.w - 2 * BUTTON_TEXT_INSET);
        shown = button_caption(*face, text, rect.w);
    }
    const Picture label = render_text_cached(*face, shown, caption);
    surface.blit(label, rect.center_x() - label.width() / 2, centered_top(rect, label.height()));
}

// Reacts to the press, not the release, and only to the left button.
bool UIButton::clicked(const SDL_Event& event, bool enabled) const {
    return enabled && is_left_press(event) && rect.contains(event.button.x, event.button.y);
}

// ---- DoubleClickGuard -----------------------------------------------------------------------

namespace {

bool is_press(const SDL_Event& event) { return event.type == SDL_MOUSEBUTTONDOWN; }
// SDL numbers the presses of a series, so the second press of a double click has clicks equal to
// 2.
bool is_repeated_press(const SDL_Event& event) { return is_press(event) && event.button.clicks >= 2; }
// Keeps the index below 8. The usual buttons 1 to 5 each have a slot of their own, while button 9
// would share the slot of button 1.
std::size_t button_slot(const SDL_Event& event) { return event.button.button % 8; }

}  // namespace

void DoubleClickGuard::arrive(const SDL_Event& event) {
    if (!is_press(event)) return;
    const std::size_t slot = button_slot(event);
    // A repeated press keeps the owner set by the first one, unless restart was called since the
    // last press of this button.
    if (is_repeated_press(event) && !restarting_[slot]) return;
    owners_[slot].clear();
    // A repeated press that starts anew is remembered by time and click number, so that begins can
    // recognise the same event later.
    restarted_[slot] = is_repeated_press(event) ? Press{event.button.timestamp, event.button.clicks} : Press{};
    restarting_[slot] = false;
}

// Marks each button separately; arrive clears the mark at that button's next press.
void DoubleClickGuard::restart() {
    for (bool& restarting : restarting_) restarting = true;
}

// A single press always begins a series. After a restart, a press with clicks 2 at time 900 is
// recorded and begins one, while clicks 3 at time 1100 does not match and follows the owner of the
// press at 900.
bool DoubleClickGuard::begins(const SDL_Event& event) const {
    if (!is_repeated_press(event)) return true;
    const Press& first = restarted_[button_slot(event)];
    return first.clicks == event.button.clicks && first.timestamp == event.button.timestamp;
}

bool DoubleClickGuard::admits(const SDL_Event& event, std::string_view id) const {
    if (!is_press(event) || begins(event)) return true;
    const std::string& owner = owners_[button_slot(event)];
    // If no control took the first press, its repeats are refused for all ids, even an empty one.
    return !owner.empty() && owner == id;
}

SDL_Event DoubleClickGuard::offered(const SDL_Event& event, std::string_view id) const {
    if (admits(event, id)) return event;
    // A refused press is moved far away rather than withheld: a text field still loses its focus
    // and an open dropdown still closes, but neither is hit.
    SDL_Event far = event;
    far.button.x = -1'000'000;
    far.button.y = -1'000'000;
    return far;
}

void DoubleClickGuard::took(const SDL_Event& event, std::string_view id) {
    // Only the press that begins a series sets the owner; a repeat cannot hand it to another
    // control.
    if (is_press(event) && begins(event)) owners_[button_slot(event)] = id;
}

// For controls that do their own hit test. Events other than presses are admitted on a hit but
// record no owner.
bool DoubleClickGuard::take(const SDL_Event& event, std::string_view id, bool hit) {
    if (!hit || !admits(event, id)) return false;
    took(event, id);
    return true;
}

// ---- ArvolinTextField -----------------------------------------------------------------------

ArvolinTextField::ArvolinTextField(Rect r, std::string initial, bool is_numeric)
    : rect(r), value(std::move(initial)), numeric(is_numeric) {}

// The new value is stored as given: the numeric filter applies only to typing and pasting.
void ArvolinTextField::set(std::string new_value) {
    value = std::move(new_value);
    selected_all = false;
}

bool ArvolinTextField::handle(const SDL_Event& event) {
    if (is_left_press(event)) {
        // A press elsewhere takes the focus away and returns false, so another control can still
        // use it.
        active = rect.contains(event.button.x, event.button.y);
        selected_all = false;
        return active;
    }
    if (!active || (event.type != SDL_KEYDOWN && event.type != SDL_TEXTINPUT)) {
        return false;
    }
    if (event.type == SDL_TEXTINPUT) {
        for (char32_t c : utf8_decode(event.text.text)) {
            if (!printable(c) || (numeric && !numeric_char(c))) {
                continue;  // refused: nothing changes
            }
            const std::string typed = utf8_encode(c);
            // The first accepted character replaces a selected value and the rest are appended:
            // typing "xy" over a selected "abc" gives "x", then "xy".
            value = selected_all ? typed : value + typed;
            selected_all = false;
        }
        return true;
    }
    const SDL_Keycode key = event.key.keysym.sym;
    if ((event.key.keysym.mod & (KMOD_CTRL | KMOD_GUI)) != 0) {
        if (key == SDLK_a) {
            selected_all = true;
        } else if (key == SDLK_c) {
            if (selected_all) {
                clipboard_set_text(value);
            }
        } else if (key == SDLK_x) {
            // The value is cleared only once the clipboard has accepted it, so a failed cut loses
            // nothing.
            if (selected_all && clipboard_set_text(value)) {
                value.clear();
                selected_all = false;
            }
        } else if (key == SDLK_v) {
            std::string one_line = clipboard_text();
            // Windows line ends go first: "a\r\nb" becomes "a b", whereas replacing "\n" first
            // would leave the "\r" behind.
            replace_all(one_line, "\r\n", " ");
            replace_all(one_line, "\n", " ");
            const std::string pasted(ascii_trimmed(one_line));
            const std::u32string chars = utf8_decode(pasted);
            // Pasting is all or nothing: "12a" is refused whole by a numeric field, while typing
            // it would skip only the "a".
            const bool allowed =
                !numeric || std::all_of(chars.begin(), chars.end(), numeric_char);
            if (!pasted.empty() && allowed) {
                value = selected_all ? pasted : value + pasted;
                selected_all = false;
            }
        }
        // An active field uses up all Ctrl and GUI combinations, including those it does nothing
        // with.
        return true;
    }
    switch (key) {
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
        case SDLK_TAB:
        case SDLK_ESCAPE:
            // These keys only end the editing. Escape does not bring back the earlier value.
            active = false;
            return true;
        case SDLK_BACKSPACE:
            value = selected_all ? std::string() : utf8_drop_last(value);
            selected_all = false;
            return true;
        default:
            return true;  // printable keys arrive as SDL_TEXTINPUT; others do nothing
    }
}

void ArvolinTextField::draw(Picture& surface, const Font& font) {
    surface.fill_rect(rect, active ? BUTTON_ACTIVE_COLOR : BUTTON_COLOR, 5);
    surface.draw_rect(rect, BUTTON_BORDER_COLOR, 1, 5);

    const Rect inner{rect.x + 7, rect.y, rect.w - 14, rect.h};
    const std::optional<Rect> previous_clip = surface.clip();
    // Intersecting with the earlier clip keeps a field inside a clipped panel from drawing beyond
    // that panel.
    surface.set_clip(previous_clip ? inner.intersection(*previous_clip) : inner);

    if (active && selected_all) {
        surface.fill_rect({inner.x, inner.y + 2, inner.w, inner.h - 4}, kSelectionColor);
    }
    const Picture text = render_text_cached(font, value, TEXT_COLOR);
    int text_x = rect.x + 8;
    // A text 130 wide in an inner width of 100 moves 30 pixels to the left, and the clip hides its
    // start.
    if (text.width() > inner.w) {
        text_x -= text.width() - inner.w;  // keep the end in view
    }
    surface.blit(text, text_x, centered_top(rect, text.height()));

    if (active) {
        const std::uint32_t now = SDL_GetTicks();
        // The blink advances only while an active field is drawn, by at most one change per call.
        if (now - last_blink > 500) {
            cursor_visible = !cursor_visible;
            last_blink = now;
        }
        if (cursor_visible && !selected_all) {
            // The last column inside the clip, so a long value's caret stays visible.
            const int x = std::min(inner.right() - 1, text_x + text.width() + 1);
            surface.draw_line({static_cast<double>(x), static_cast<double>(rect.y + 7)},
                              {static_cast<double>(x), static_cast<double>(rect.bottom() - 7)},
                              TEXT_COLOR, 1);
        }
    }
    // Without this, whatever is drawn next on the surface would be cut to this field.
    surface.set_clip(previous_clip);
}

// ---- ArvolinDropdown ------------------------------------------------------------------------

ArvolinDropdown::ArvolinDropdown(Rect r, std::vector<DropdownOption> choices,
                                 std::optional<std::string> initial)
    : rect(r), options(std::move(choices)) {
    // The initial value is not checked against the options; display_value shows an unknown one as
    // it is.
    if (initial) {
        value = *initial;
    } else if (!options.empty()) {
        value = options.front().value;
    }
}

void ArvolinDropdown::set(std::string new_value) { value = std::move(new_value); }

std::string ArvolinDropdown::display_value() const {
    // Where options share a value, the label of the first one is shown.
    for (const DropdownOption& option : options) {
        if (option.value == value) {
            return option.label;
        }
    }
    return value;
}

Rect ArvolinDropdown::menu_rect() const {
    // Multiplied in a wider type and capped, so that a huge list cannot overflow the int height.
    const long long height = static_cast<long long>(option_height) * options.size();
    return {rect.x, rect.bottom() + 2, rect.w,
            static_cast<int>(std::min<long long>(height, 1 << 30))};
}

bool ArvolinDropdown::handle(const SDL_Event& event) {
    if (!is_left_press(event)) {
        return false;
    }
    const int x = event.button.x;
    const int y = event.button.y;
    if (rect.contains(x, y)) {
        open = !open;
        return true;
    }
    if (!open) {
        return false;
    }
    // Closed before the menu is tested, so a press anywhere outside the box closes it. One that
    // also misses the menu returns false and stays free for other controls.
    open = false;
    const Rect menu = menu_rect();
    if (menu.contains(x, y) && option_height > 0) {
        // With rows 30 high, a press 65 pixels below the menu's top gives row 2, the third option.
        // The height test above prevents a division by zero.
        const std::size_t row = static_cast<std::size_t>((y - menu.y) / option_height);
        if (row < options.size()) {
            value = options[row].value;
        }
        return true;
    }
    return false;
}

void ArvolinDropdown::draw(Picture& surface, const Font& font) const {
    SDL_Point mouse{0, 0};
    // SDL reports the mouse in window coordinates, so this overload suits a picture shown unscaled
    // at the window's origin; otherwise pass the position yourself.
    SDL_GetMouseState(&mouse.x, &mouse.y);
    draw(surface, font, mouse);
}

void ArvolinDropdown::draw(Picture& surface, const Font& font, SDL_Point mouse_pos) const {
    surface.fill_rect(rect, open ? BUTTON_ACTIVE_COLOR : BUTTON_COLOR, 5);
    surface.draw_rect(rect, BUTTON_BORDER_COLOR, 1, 5);
    // The value ends before the arrow.
    draw_panel_text_center_y(surface, font, fit_text(font, display_value(), rect.w - 8 - 24), rect.x + 8,
                             rect.center_y(), TEXT_COLOR);
    const double ax = rect.right() - 15;
    const double ay = rect.center_y();
    surface.fill_polygon({{ax - 4, ay - 2}, {ax + 4, ay - 2}, {ax, ay + 3}}, TEXT_COLOR);
    if (!open) {
        return;
    }
    // The open menu lies over whatever is below the box, so draw the dropdown after the controls
    // there.
    const Rect menu = menu_rect();
    surface.fill_rect(menu, PANEL_COLOR, 5);
    surface.draw_rect(menu, BUTTON_BORDER_COLOR, 1, 5);
    for (std::size_t i = 0; i < options.size(); ++i) {
        // One pixel narrower on each side, so that row highlights leave the menu's side borders
        // visible.
        const Rect row{menu.x + 1, menu.y + option_height * static_cast<int>(i), menu.w - 2,
                       option_height};
        // The row under the mouse shows the hover colour even when it is the chosen one.
        if (row.contains(mouse_pos.x, mouse_pos.y)) {
            surface.fill_rect(row, BUTTON_HOVER_COLOR, 4);
        } else if (options[i].value == value) {
            surface.fill_rect(row, BUTTON_ACTIVE_COLOR, 4);
        }
        draw_panel_text_center_y(surface, font, fit_text(font, options[i].label, row.w - 16), row.x + 8,
                                 row.center_y(), TEXT_COLOR);
    }
}

}  // namespace arvolin
