/*
 * Drives the button, double-click guard, text field and drop-down with made-up SDL events, and
 * checks what each consumes, how its state changes and which pixels it draws. Expected pixels are
 * worked out from the rectangles given to the controls, so a change in insets, row heights or
 * borders shows up here as a wrong coordinate. The clipboard tests and the caret's blink timing
 * need SDL running, which a global test environment sets up before the first test. The end of the
 * file covers clipboard round trips and the helper that runs a text command as a child process.
 */
#include "render/widgets.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "render/clipboard.h"
#include "render/drawing_kit.h"
#include "support/pushed_events.h"

namespace arvolin {
namespace {

// SDL's video subsystem (X11 under Xvfb when DISPLAY is set, else the dummy driver) for the
// clipboard and the millisecond counter.
class VideoEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The driver has to be chosen before SDL_Init, which reads the variable. Without a display
        // the dummy driver lets the tests run headless.
        if (std::getenv("DISPLAY") == nullptr) {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
        }
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    void TearDown() override { SDL_Quit(); }
};
// Registration happens during static initialisation, ahead of the test run. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may.
const auto* const video_environment = ::testing::AddGlobalTestEnvironment(new VideoEnvironment);

using testing::key_press;
using testing::mouse_press;
using testing::mouse_wheel;
using testing::text_input;

// Opened on the first call, inside a running test, and then shared by the tests that draw.
const Font& font() {
    static Font f("Arial", 14);
    return f;
}

// ---- buttons ----------------------------------------------------------------------------------

TEST(UIButton, ClicksAreLeftPressesInsideTheCurrentRectWhileEnabled) {
    // The rectangle covers x 10 to 109 and y 20 to 49: the left and top edges belong to the
    // button, while x = 110 is already outside.
    UIButton button(10, 20, 100, 30, "Play");
    EXPECT_TRUE(button.clicked(mouse_press(10, 20)));
    EXPECT_TRUE(button.clicked(mouse_press(109, 49)));
    EXPECT_FALSE(button.clicked(mouse_press(110, 30)));  // right edge is outside
    EXPECT_FALSE(button.clicked(mouse_press(50, 30, SDL_BUTTON_RIGHT)));
    EXPECT_FALSE(button.clicked(mouse_press(50, 30), false));
    EXPECT_FALSE(button.clicked(key_press(SDLK_RETURN)));
    // The hit test must read the rectangle at the time of the press, so the old place stops
    // responding at once.
    button.rect = {300, 300, 20, 20};  // moved since the last frame
    EXPECT_FALSE(button.clicked(mouse_press(50, 30)));
    EXPECT_TRUE(button.clicked(mouse_press(305, 305)));
}

// Each press names the control under it; a restart stands for presses dropped while a dialog
// was open, which SDL still counted.
TEST(DoubleClickGuard, ARepeatedPressGoesOnlyToTheControlThatTookTheFirstPressItSaw) {
    struct Step {
        Uint8 clicks;  // 0: the window restarts the guard
        // An empty name stands for a press that landed on no control.
        const char* control;
        bool acts;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // In the last case the restart forgets earlier presses, so the press with count 2 is the first
    // one seen and "clear" becomes its owner. The press with count 3 then finds "add", which is
    // not the owner, and is refused.
    const std::vector<Case> cases = {
        {"a double click on one control", {{1, "hide", true}, {2, "hide", true}}},
        {"the second press finds another control", {{1, "hide", true}, {2, "reset", false}}},
        {"a triple click keeps its first owner", {{1, "hide", true}, {2, "reset", false}, {3, "apply", false}}},
        {"a first press that nothing took", {{1, "", false}, {2, "reset", false}}},
        {"a new sequence", {{1, "hide", true}, {2, "reset", false}, {1, "reset", true}}},
        {"the first press was dropped", {{1, "clear", true}, {0, "", false}, {2, "clear", true}, {3, "clear", true}}},
        {"after a restart the sequence has a new owner", {{0, "", false}, {2, "clear", true}, {3, "add", false}}},
    };
    for (const Case& c : cases) {
        DoubleClickGuard guard;
        Uint32 time = 100;
        for (const Step& step : c.steps) {
            if (step.clicks == 0) {
                guard.restart();
                continue;
            }
            SDL_Event e = mouse_press(10, 10);
            e.button.clicks = step.clicks;
            e.button.timestamp = time += 50;
            // The guard has to see the press arrive before a control tries to take it. The loop
            // does this even for presses on empty space, so that a sequence begun on nothing is
            // known to have no owner.
            guard.arrive(e);
            const bool acted = guard.take(e, step.control, *step.control != '\0');
            EXPECT_EQ(acted, step.acts) << c.what << ", press " << int(step.clicks) << " on \"" << step.control << "\"";
        }
    }
}

// One combination of states with the colours expected for it. An empty halo means the picture
// stays fully transparent just outside the button.
struct ButtonLook {
    bool enabled;
    bool active;
    bool hovered;
    Rgb fill;
    std::optional<Rgb> halo;
    Rgb border;
};

TEST(UIButton, FillHaloAndBorderFollowTheState) {
    // The rows also fix the precedence: active wins over hovered, and disabled overrides both,
    // including the halo.
    const ButtonLook looks[] = {
        {true, false, false, BUTTON_COLOR, std::nullopt, BUTTON_BORDER_COLOR},
        {true, false, true, BUTTON_HOVER_COLOR, VELT_CYAN, BUTTON_BORDER_COLOR},
        {true, true, false, BUTTON_ACTIVE_COLOR, ELECTRIC_BLUE, VELT_CYAN},
        {true, true, true, BUTTON_ACTIVE_COLOR, ELECTRIC_BLUE, VELT_CYAN},
        {false, true, true, BUTTON_DISABLED_COLOR, std::nullopt, BUTTON_BORDER_COLOR},
    };
    // Keeps halos cached by earlier tests from standing in for the ones drawn here.
    clear_neon_halo_cache();
    for (const ButtonLook& look : looks) {
        Picture target(200, 100);
        UIButton button(40, 30, 100, 40, "Go");
        const SDL_Point mouse = look.hovered ? SDL_Point{60, 50} : SDL_Point{0, 0};
        button.draw(target, font(), mouse, look.enabled, look.active);
        const std::string state = std::to_string(look.enabled) + std::to_string(look.active) +
                                  std::to_string(look.hovered);
        // The button spans x 40 to 139, so x = 45 is plain fill left of the caption, x = 40 is the
        // border and x = 38 lies two pixels outside, where only a halo can leave colour.
        EXPECT_EQ(target.pixel(45, 50), Rgba(look.fill)) << state;
        EXPECT_EQ(target.pixel(40, 50), Rgba(look.border)) << state;
        const Rgba halo = target.pixel(38, 50);
        if (look.halo) {
            EXPECT_EQ(halo.a, 55) << state;
            // The tolerance allows for rounding: cairo stores colour multiplied by alpha, and at
            // alpha 55 one stored step is about 255 / 55, or 4.6 levels, once converted back.
            EXPECT_NEAR(halo.g, look.halo->g, 8) << state;
        } else {
            EXPECT_EQ(halo.a, 0) << state;
        }
    }
}

TEST(UIButton, CaptionIsCentredInTheCaptionColour) {
    Picture target(200, 100);
    UIButton button(40, 30, 100, 40, "Hands OFF");
    // Drawn disabled, which selects the muted caption colour and a flat fill without a halo.
    // Whatever differs from that fill is therefore ink.
    button.draw(target, font(), {0, 0}, false);
    const Picture caption = render_text(font(), "Hands OFF", MUTED_TEXT_COLOR);
    // Both start beyond the scanned range, so the first ink pixel replaces them.
    int left = 1000;
    int right = -1;
    bool muted = false;
    for (int y = 31; y < 69; ++y) {  // inside the border, clear of the rounded corners
        for (int x = 46; x < 134; ++x) {
            const Rgba c = target.pixel(x, y);
            if (c != Rgba(BUTTON_DISABLED_COLOR)) {
                left = std::min(left, x);
                right = std::max(right, x);
                muted = muted || c == Rgba(MUTED_TEXT_COLOR);
            }
        }
    }
    EXPECT_TRUE(muted);
    // The ink sits within the caption picture placed at the centre.
    const int caption_left = 90 - caption.width() / 2;
    EXPECT_GE(left, caption_left);
    EXPECT_LE(right, caption_left + caption.width());
    // The button's centre is 40 + 100 / 2 = 90. The ink may sit slightly off it, because the blank
    // margins of the first and last glyph differ.
    EXPECT_NEAR((left + right) / 2.0, 90, 3);
}

TEST(UIButton, ALabelLongerThanItsButtonIsCutInsideIt) {
    for (const std::string& text : {std::string("V 65535/65535"), std::string("Sheet Music Editor und mehr…")}) {
        Picture target(300, 100);
        target.fill(Rgb{0, 0, 0});
        UIButton button(100, 30, 86, 32, text);
        // The pointer is outside and the button inactive, so no halo colours the neighbouring
        // pixels checked next.
        button.draw(target, font(), {0, 0}, true);
        // Nothing of the label left or right of the button.
        for (int y = 30; y < 62; ++y) {
            // The button covers x 100 to 185, so 99 and 186 are the columns directly beside it.
            for (int x : {0, 60, 99, 186, 220, 299}) EXPECT_EQ(target.pixel(x, y), Rgba(Rgb{0, 0, 0})) << text << " " << x;
        }
        const std::string shown = fit_text(font(), text, 86 - 2 * BUTTON_TEXT_INSET);
        // Compares the last three bytes with three ASCII dots. The ellipsis character ending the
        // second label also takes three bytes in UTF-8, but would not match, so an uncut label
        // fails.
        EXPECT_EQ(shown.substr(shown.size() - 3), "...") << text;
        EXPECT_EQ(button.text, text) << "the label itself is kept";
    }
}

// ---- text fields ------------------------------------------------------------------------------

class TextFieldTest : public ::testing::Test {
protected:
    ArvolinTextField field{Rect{10, 10, 120, 30}};
    // Focuses the field by a real press instead of setting the flag. The point (20, 20) also lies
    // inside the moved rectangle that the long-value test uses. Pressing again while focused is
    // harmless.
    void focus() { ASSERT_TRUE(field.handle(mouse_press(20, 20))); }
};

TEST_F(TextFieldTest, PressesMoveTheFocus) {
    EXPECT_FALSE(field.active);
    EXPECT_FALSE(field.handle(key_press(SDLK_a)));  // not focused
    EXPECT_FALSE(field.handle(text_input("a")));
    EXPECT_TRUE(field.handle(mouse_press(20, 20)));
    EXPECT_TRUE(field.active);
    // Set by hand so that the next press shows that losing the focus also drops the selection.
    field.selected_all = true;
    EXPECT_FALSE(field.handle(mouse_press(300, 20)));  // outside: focus lost, not consumed
    EXPECT_FALSE(field.active);
    EXPECT_FALSE(field.selected_all);
    EXPECT_FALSE(field.handle(mouse_press(20, 20, SDL_BUTTON_RIGHT)));
    EXPECT_FALSE(field.active);
}

TEST_F(TextFieldTest, TypingEditingAndLeaving) {
    focus();
    // SDL reports the character in a separate text event. The field consumes the key press all the
    // same, so that a letter typed here does not reach other handlers as a shortcut.
    EXPECT_TRUE(field.handle(key_press(SDLK_h)));  // the key itself does nothing
    EXPECT_EQ(field.value, "");
    EXPECT_TRUE(field.handle(text_input("h")));
    EXPECT_TRUE(field.handle(text_input("\u00e9")));
    EXPECT_TRUE(field.handle(text_input("!")));
    EXPECT_EQ(field.value, "h\u00e9!");
    EXPECT_TRUE(field.handle(key_press(SDLK_BACKSPACE)));
    EXPECT_TRUE(field.handle(key_press(SDLK_BACKSPACE)));  // a whole code point, not a byte
    EXPECT_EQ(field.value, "h");
    EXPECT_TRUE(field.handle(key_press(SDLK_LEFT)));  // no caret movement; consumed
    EXPECT_TRUE(field.handle(key_press(SDLK_F5)));
    // Releases are not consumed, even while the field has the focus.
    EXPECT_FALSE(field.handle(key_press(SDLK_h, KMOD_NONE, SDL_KEYUP)));
    EXPECT_EQ(field.value, "h");
    EXPECT_TRUE(field.handle(key_press(SDLK_BACKSPACE)));
    EXPECT_TRUE(field.handle(key_press(SDLK_BACKSPACE)));  // empty stays empty
    EXPECT_EQ(field.value, "");
    field.set("kept");
    EXPECT_TRUE(field.handle(key_press(SDLK_ESCAPE)));
    EXPECT_FALSE(field.active);
    EXPECT_EQ(field.value, "kept");
    for (SDL_Keycode leave : {SDLK_RETURN, SDLK_KP_ENTER, SDLK_TAB}) {
        // Each leaving key drops the focus, so it has to be regained for the next one.
        focus();
        EXPECT_TRUE(field.handle(key_press(leave)));
        EXPECT_FALSE(field.active);
    }
}

TEST_F(TextFieldTest, SelectAllThenBackspaceOrTyping) {
    field.set("tempo");
    focus();
    EXPECT_TRUE(field.handle(key_press(SDLK_a, KMOD_LCTRL)));
    EXPECT_TRUE(field.selected_all);
    EXPECT_TRUE(field.handle(key_press(SDLK_BACKSPACE)));
    EXPECT_EQ(field.value, "");
    EXPECT_FALSE(field.selected_all);
    field.set("tempo");
    EXPECT_TRUE(field.handle(key_press(SDLK_a, KMOD_RGUI)));  // Cmd works as Ctrl
    EXPECT_TRUE(field.handle(text_input("x")));
    EXPECT_EQ(field.value, "x");
    EXPECT_TRUE(field.handle(key_press(SDLK_a, KMOD_LCTRL)));
    // Setting a value from code clears the selection but leaves the focus alone.
    field.set("new");
    EXPECT_FALSE(field.selected_all);
    EXPECT_TRUE(field.active);
    EXPECT_TRUE(field.handle(key_press(SDLK_q, KMOD_LCTRL)));  // other shortcuts: consumed, nothing
    EXPECT_EQ(field.value, "new");
}

TEST_F(TextFieldTest, NumericFieldRefusesOtherCharacters) {
    field.numeric = true;
    focus();
    // A refused character still counts as handled; only the value shows the refusal.
    EXPECT_TRUE(field.handle(text_input("a")));
    EXPECT_EQ(field.value, "");
    for (const char* c : {"-", "1", ".", "5", "-", "\u0663"}) {  // Arabic-Indic 3 refused
        EXPECT_TRUE(field.handle(text_input(c)));
    }
    EXPECT_EQ(field.value, "-1.5-");  // not validated: the window parses it
}

TEST_F(TextFieldTest, ClipboardCopyCutAndPaste) {
    // A known starting text, so that a copy made without a selection would be noticed.
    ASSERT_TRUE(clipboard_set_text("before"));
    field.set("hello");
    focus();
    EXPECT_TRUE(field.handle(key_press(SDLK_c, KMOD_LCTRL)));  // nothing selected: no copy
    EXPECT_EQ(clipboard_text(), "before");
    EXPECT_TRUE(field.handle(key_press(SDLK_x, KMOD_LCTRL)));
    EXPECT_EQ(field.value, "hello");
    EXPECT_TRUE(field.handle(key_press(SDLK_a, KMOD_LCTRL)));
    EXPECT_TRUE(field.handle(key_press(SDLK_c, KMOD_LCTRL)));
    EXPECT_EQ(clipboard_text(), "hello");
    EXPECT_TRUE(field.selected_all);
    // Replaces the copied text, so that finding "hello" again proves that the cut wrote it.
    ASSERT_TRUE(clipboard_set_text("other"));
    EXPECT_TRUE(field.handle(key_press(SDLK_x, KMOD_LCTRL)));
    EXPECT_EQ(clipboard_text(), "hello");
    EXPECT_EQ(field.value, "");
    EXPECT_FALSE(field.selected_all);

    // One paste: the clipboard text, the field's mode, and its value before and after.
    struct Paste {
        const char* clipboard;
        bool numeric;
        const char* before;
        const char* after;
    };
    // In the first row the CR LF pair turns into a single space and the final line break is
    // stripped, so "two words" is appended to the existing "x ". Numeric mode judges the pasted
    // text as a whole instead of dropping the characters it refuses.
    const Paste cases[] = {
        {"two\r\nwords\n", false, "x ", "x two words"},
        {"  padded\t", false, "", "padded"},
        {"\r\n\n  ", false, "same", "same"},  // nothing left after stripping
        {"12a4", true, "7", "7"},             // a letter among digits: refused whole
        {"-3.25", true, "7", "7-3.25"},
        {"Gr\u00fc\u00dfe \u266F", false, "", "Gr\u00fc\u00dfe \u266F"},
    };
    for (const Paste& c : cases) {
        ASSERT_TRUE(clipboard_set_text(c.clipboard));
        field.numeric = c.numeric;
        // Setting the value also clears the selection, so these pastes append instead of
        // replacing.
        field.set(c.before);
        EXPECT_TRUE(field.handle(key_press(SDLK_v, KMOD_LCTRL)));
        EXPECT_EQ(field.value, c.after) << c.clipboard;
    }
    ASSERT_TRUE(clipboard_set_text("whole"));
    field.numeric = false;
    field.set("old");
    field.handle(key_press(SDLK_a, KMOD_LCTRL));
    field.handle(key_press(SDLK_v, KMOD_LCTRL));
    EXPECT_EQ(field.value, "whole");  // replaces the selection
    EXPECT_FALSE(field.selected_all);
}

TEST_F(TextFieldTest, LongValueKeepsItsEndAndCaretInView) {
    Picture target(200, 60);
    field.rect = {20, 10, 100, 30};
    // Sixty wide letters overflow the field, so the marker at the end can only be visible if the
    // start is scrolled out.
    field.set(std::string(60, 'W') + "END");
    focus();
    field.cursor_visible = true;
    field.last_blink = SDL_GetTicks();  // no blink flip during this draw
    field.draw(target, font());
    // Nothing drawn outside the inner area except the box itself.
    const Rgba box_fill(BUTTON_ACTIVE_COLOR);
    for (int y = 16; y < 34; ++y) {  // clear of the rounded corners
        // Columns 22 and 114 lie between the border and the inner area. Text that escaped the clip
        // on either side would change them.
        EXPECT_EQ(target.pixel(22, y), box_fill) << y;
        EXPECT_EQ(target.pixel(114, y), box_fill) << y;
    }
    // The caret: a 1-pixel line in the last inner column, rows y + 7 .. bottom - 7.
    EXPECT_EQ(target.pixel(112, 17), Rgba(TEXT_COLOR));
    EXPECT_EQ(target.pixel(112, 33), Rgba(TEXT_COLOR));
    // The value's last characters are shown: text ink near the right end of the inner area.
    int ink_right = -1;
    for (int y = 10; y < 40; ++y) {
        // Stops before column 112, because the caret there would otherwise count as text ink.
        for (int x = 27; x < 112; ++x) {
            if (target.pixel(x, y) != box_fill) ink_right = std::max(ink_right, x);
        }
    }
    EXPECT_GT(ink_right, 100);
    EXPECT_FALSE(target.clip().has_value());  // clip restored
}

TEST_F(TextFieldTest, SelectionIsShadedAndHidesTheCaret) {
    Picture target(200, 60);
    field.set("ab");
    focus();
    field.handle(key_press(SDLK_a, KMOD_LCTRL));
    field.cursor_visible = true;
    field.last_blink = SDL_GetTicks();
    field.draw(target, font());
    // Far to the right of the two letters, so the shading has to span the inner area and not just
    // the text.
    EXPECT_EQ(target.pixel(120, 13), Rgba(38, 85, 151, 255));
    EXPECT_EQ(target.pixel(120, 11), Rgba(BUTTON_ACTIVE_COLOR));
    EXPECT_EQ(target.pixel(16, 25), Rgba(BUTTON_ACTIVE_COLOR));  // outside the inner area
    // The field starts at x = 10 and its inner area 7 pixels further in, so shading begins at 17
    // and column 16 keeps the plain fill.
    EXPECT_EQ(target.pixel(17, 25), Rgba(38, 85, 151, 255));
}

// ---- drop-downs -------------------------------------------------------------------------------

TEST(ArvolinDropdown, InitialValueAndDisplay) {
    const std::vector<DropdownOption> options = {{"Compact", "compact"}, {"Expanded", "expanded"}};
    // With no value given, the first option is chosen.
    EXPECT_EQ(ArvolinDropdown({0, 0, 100, 30}, options).value, "compact");
    ArvolinDropdown chosen({0, 0, 100, 30}, options, "expanded");
    EXPECT_EQ(chosen.display_value(), "Expanded");
    // A value that matches no option is kept and displayed as it is, in place of a label.
    chosen.set("other");
    EXPECT_EQ(chosen.display_value(), "other");
    // An empty option list must be usable too: it gives an empty value and a menu without height.
    ArvolinDropdown none({0, 0, 100, 30}, {});
    EXPECT_EQ(none.value, "");
    EXPECT_EQ(none.display_value(), "");
    EXPECT_EQ(none.menu_rect().h, 0);
}

TEST(ArvolinDropdown, OpenChooseAndDismiss) {
    ArvolinDropdown d({10, 10, 100, 30}, {{"One", "1"}, {"Two", "2"}, {"Three", "3"}});
    // The menu starts 2 pixels below the box, at 10 + 30 + 2 = 42, and has three rows of 30
    // pixels.
    EXPECT_EQ(d.menu_rect(), (Rect{10, 42, 100, 90}));
    EXPECT_FALSE(d.handle(mouse_press(200, 200)));  // closed, outside
    EXPECT_TRUE(d.handle(mouse_press(20, 20)));
    EXPECT_TRUE(d.open);
    EXPECT_FALSE(d.handle(key_press(SDLK_ESCAPE)));  // keyboard ignored
    EXPECT_FALSE(d.handle(mouse_wheel(1)));
    EXPECT_TRUE(d.open);
    // The box ends at y = 39 and the menu starts at 42. A press between them closes the menu
    // without choosing, and is not consumed, so whatever lies beneath can still take it.
    EXPECT_FALSE(d.handle(mouse_press(20, 41)));  // the gap under the box
    EXPECT_FALSE(d.open);
    EXPECT_EQ(d.value, "1");
    d.handle(mouse_press(20, 20));
    // y = 77 falls in the second row, which covers 72 to 101: (77 - 42) / 30 gives index 1.
    EXPECT_TRUE(d.handle(mouse_press(20, 42 + 30 + 5)));  // second row
    EXPECT_EQ(d.value, "2");
    EXPECT_FALSE(d.open);
    d.handle(mouse_press(20, 20));
    EXPECT_TRUE(d.handle(mouse_press(20, 20)));  // the box again closes it
    EXPECT_FALSE(d.open);
    d.handle(mouse_press(20, 20));
    // y = 132 is the first line past the menu, which ends at 131.
    EXPECT_FALSE(d.handle(mouse_press(20, 42 + 90)));  // just below the menu
    EXPECT_FALSE(d.open);
    EXPECT_EQ(d.value, "2");
    d.handle(mouse_press(20, 20));
    // Although it is over a row, a right press neither chooses nor closes.
    EXPECT_FALSE(d.handle(mouse_press(20, 60, SDL_BUTTON_RIGHT)));
    EXPECT_TRUE(d.open);
}

TEST(ArvolinDropdown, OpenMenuShowsHoverAndSelection) {
    ArvolinDropdown d({10, 10, 100, 30}, {{"One", "1"}, {"Two", "2"}, {"Three", "3"}}, "2");
    Picture target(200, 200);
    d.draw(target, font(), {0, 0});
    EXPECT_EQ(target.pixel(15, 15), Rgba(BUTTON_COLOR));
    EXPECT_EQ(target.pixel(50, 60).a, 0);  // closed: no menu
    EXPECT_EQ(target.pixel(95, 25), Rgba(TEXT_COLOR));  // the triangle (ax 95, ay 25)
    d.handle(mouse_press(20, 20));
    d.draw(target, font(), {100, 50});  // pointer on the first row
    EXPECT_EQ(target.pixel(15, 15), Rgba(BUTTON_ACTIVE_COLOR));
    // x = 104 is close to the right edge, clear of the short labels, so these samples read the row
    // background. The y values fall midway down rows that start at 42, 72 and 102.
    EXPECT_EQ(target.pixel(104, 57), Rgba(BUTTON_HOVER_COLOR));   // row 1, hovered
    EXPECT_EQ(target.pixel(104, 87), Rgba(BUTTON_ACTIVE_COLOR));  // row 2, selected
    EXPECT_EQ(target.pixel(104, 117), Rgba(PANEL_COLOR));         // row 3
    EXPECT_EQ(target.pixel(10, 90), Rgba(BUTTON_BORDER_COLOR));   // menu outline
}

// ---- clipboard --------------------------------------------------------------------------------

TEST(Clipboard, Utf8RoundTrip) {
    // The last symbol of the second string lies beyond U+FFFF and takes four bytes in UTF-8. The
    // empty string has to come back as empty text, too.
    for (const char* value : {"plain", "Gr\u00fc\u00dfe \u266F\u266D \U0001F3B9", ""}) {
        ASSERT_TRUE(clipboard_set_text(value));
        EXPECT_EQ(clipboard_text(), value);
    }
}

// An engaged optional means that the command ended with status 0, even if it printed nothing; a
// non-zero status, a program that cannot start and a time-out all give no value. The last check
// offers 1 << 20 bytes, more than a Linux pipe holds by default, so a plain blocking write could
// stall or raise SIGPIPE once the child exits.
TEST(TextCommand, OutputExitStatusAndTimeOut) {
    // The command returns its input unchanged, which shows that the text reaches the child and
    // that the final newline is kept.
    EXPECT_EQ(detail::run_text_command({"/bin/cat"}, "piano \u266F\n", 2000),
              std::optional<std::string>("piano \u266F\n"));
    EXPECT_EQ(detail::run_text_command({"/bin/echo", "-n"}, "", 2000),
              std::optional<std::string>(""));
    EXPECT_FALSE(detail::run_text_command({"/bin/sh", "-c", "exit 3"}, "", 2000));
    EXPECT_FALSE(detail::run_text_command({"/no/such/program"}, "", 2000));
    // A wait for the end would give the empty output of a finished sleep, not a failure.
    EXPECT_FALSE(detail::run_text_command({"/bin/sleep", "10"}, "", 200));
    // A child that never reads its input neither blocks nor kills us.
    EXPECT_TRUE(detail::run_text_command({"/bin/true"}, std::string(1 << 20, 'x'), 2000));
}

}  // namespace
}  // namespace arvolin
