// Buttons, one-line text fields and drop-downs. A window offers each event to its widgets in turn
// and stops at the first that reports it consumed; open drop-downs are drawn last.
#pragma once

#include <SDL2/SDL_events.h>
#include <SDL2/SDL_rect.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/palette.h"
#include "render/canvas.h"
#include "render/text.h"

namespace arvolin {

// A button's label keeps up to this many pixels from each side: a label that fits inside the
// 1-pixel border is drawn whole with whatever margin is left; a longer one is drawn whole in the
// largest smaller size of its font that fits the width less this inset on each side, and only
// when even the smallest does not fit, cut with "..." to that width.
inline constexpr int BUTTON_TEXT_INSET = 4;
inline constexpr int BUTTON_BORDER_WIDTH = 1;

// The caption a button `width` pixels wide shows for `text` in `font` itself.
std::string button_caption(const Font& font, std::string_view text, int width);

class UIButton {
public:
    UIButton(int x, int y, int width, int height, std::string text);

    void draw(Picture& surface, const Font& font, SDL_Point mouse_pos, bool enabled = true,
              bool active = false, std::optional<Rgb> base_color = std::nullopt,
              std::optional<Rgb> hover_color = std::nullopt,
              std::optional<Rgb> active_color = std::nullopt,
              std::optional<Rgb> border_color = std::nullopt) const;
    // A left-button press inside rect while enabled.
    bool clicked(const SDL_Event& event, bool enabled = true) const;

    Rect rect;
    std::string text;
};

// The second press of a double click (SDL counts it in `clicks`) goes only to the control that
// took the first press. That press may have moved the controls (a panel folded, a list lost a
// row, a view scrolled), and whatever now lies under the still-clicking pointer is not what the
// user aimed at. Controls are named by the window; a name stands for one control, not a place.
class DoubleClickGuard {
public:
    // Every event, before any control is offered it: a first press starts a new sequence.
    void arrive(const SDL_Event& event);
    // True unless the event is a repeated press and `id` did not take the sequence's first press.
    bool admits(const SDL_Event& event, std::string_view id) const;
    // The event as control `id` may see it: a press it may not take lands far from every control
    // (so a field still loses its focus, as for a press elsewhere).
    SDL_Event offered(const SDL_Event& event, std::string_view id) const;
    // Control `id` acted on the event; a first press makes it the sequence's owner.
    void took(const SDL_Event& event, std::string_view id);
    // `hit`: whether the control would act on the event. True when it may, and it then took it.
    bool take(const SDL_Event& event, std::string_view id, bool hit);
    // The same for a button named `id`.
    bool clicked(const UIButton& button, const SDL_Event& event, std::string_view id, bool enabled = true) {
        return take(event, id, button.clicked(event, enabled));
    }
    // Presses were dropped before reaching the window (it waited for a dialog). SDL still counts
    // them, so the next press of each button begins a sequence whatever its count says.
    void restart();

private:
    // Whether `event` begins a sequence as this guard sees it.
    bool begins(const SDL_Event& event) const;

    std::string owners_[8];  // by mouse button
    bool restarting_[8] = {};
    // The repeated press that began a sequence after a restart, by its time and count.
    struct Press {
        Uint32 timestamp = 0;
        int clicks = 0;
    };
    Press restarted_[8];
};

// Text arrives as SDL_TEXTINPUT events (the key's SDL_KEYDOWN is consumed without effect).
class ArvolinTextField {
public:
    explicit ArvolinTextField(Rect rect, std::string value = "", bool numeric = false);

    void set(std::string value);  // clears the selection, keeps the focus
    bool handle(const SDL_Event& event);
    void draw(Picture& surface, const Font& font);

    Rect rect;
    std::string value;
    bool active = false;
    bool numeric = false;
    bool selected_all = false;
    bool cursor_visible = true;
    std::uint32_t last_blink = 0;  // SDL_GetTicks() at the last caret toggle
};

struct DropdownOption {
    std::string label;
    std::string value;
};

class ArvolinDropdown {
public:
    // Without a value: the first option's value, or "" without options.
    ArvolinDropdown(Rect rect, std::vector<DropdownOption> options,
                    std::optional<std::string> value = std::nullopt);

    void set(std::string value);
    std::string display_value() const;
    Rect menu_rect() const;  // below the box, 2-pixel gap, one row per option
    bool handle(const SDL_Event& event);
    void draw(Picture& surface, const Font& font) const;  // pointer from SDL_GetMouseState
    void draw(Picture& surface, const Font& font, SDL_Point mouse_pos) const;

    Rect rect;
    std::vector<DropdownOption> options;
    std::string value;
    bool open = false;
    int option_height = 30;
};

}  // namespace arvolin
