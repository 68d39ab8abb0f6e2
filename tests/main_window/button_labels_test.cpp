// Toolbar labels of every window: a label that fits inside its button's border is drawn whole,
// only one that cannot fit is cut. Checked on the pixels the real button draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/live_staff/live_staff_window.h"
#include "app/visualizer_settings/visualizer_settings.h"
#include "main_window/main_layout.h"
#include "render/canvas.h"
#include "render/drawing_kit.h"
#include "render/text.h"
#include "render/widgets.h"

namespace arvolin {
namespace {

struct Label {
    std::string window;
    std::string text;
    int width = 0;
    int height = 0;
    const Font* font = nullptr;
};

// Leftmost and rightmost columns where two pictures of one size differ (-1, -1 when nowhere).
std::pair<int, int> differing_columns(const Picture& a, const Picture& b) {
    int first = -1, last = -1;
    for (int x = 0; x < a.width(); ++x) {
        for (int y = 0; y < a.height(); ++y) {
            const Rgba p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 24) {
                if (first < 0) first = x;
                last = x;
                break;
            }
        }
    }
    return {first, last};
}

// The button as the windows draw it, on a plain background with a 10-pixel margin.
Picture drawn_button(const Label& label, const std::string& text) {
    Picture picture(label.width + 20, label.height + 20);
    picture.fill(BACKGROUND_COLOR);
    UIButton(10, 10, label.width, label.height, text).draw(picture, *label.font, SDL_Point{-100, -100});
    return picture;
}

const Font& font15() {
    static Font font("Arial", 15);
    return font;
}
const Font& font13() {
    static Font font("Arial", 13);
    return font;
}

// Every toolbar label of the main window, the Visualizer Settings window and the detached staff,
// in each of its states, with its button's size and font.
std::vector<Label> toolbar_labels() {
    std::vector<Label> labels;
    for (const ButtonSpec& spec : MAIN_BUTTONS) {
        const bool tiny = spec.id == ButtonId::gain_down || spec.id == ButtonId::gain_up ||
                          spec.id == ButtonId::strength_down || spec.id == ButtonId::strength_up;
        std::vector<std::string> texts{std::string(spec.label)};
        const std::string label(spec.label);
        if (label.ends_with(" ON")) texts.push_back(label.substr(0, label.size() - 3) + " OFF");
        if (spec.id == ButtonId::poly_value) texts = {"1", "512", "65535"};
        for (const std::string& text : texts)
            labels.push_back({"main window", text, spec.rect.w, spec.rect.h, tiny ? &font13() : &font15()});
    }
    for (const bool on : {false, true}) {
        VisualizerSettingsState state;
        state.show_keyboard_vfx = state.show_grand_staff = state.show_advanced_score = on;
        state.show_staff_upcoming_preview = state.show_staff_beat_grid = state.show_staff_note_durations = on;
        state.staff_mode = on ? std::string(STAFF_MODE_SCORE) : "keyboard";
        state.staff_layout_mode = on ? std::string(STAFF_LAYOUT_EXPANDED) : "compact";
        state.staff_detached = on;
        state.staff_score_zoom = on ? 2.5 : 1.0;
        for (const SettingsButtonSpec& spec : SETTINGS_BUTTONS)
            labels.push_back({"Visualizer Settings", settings_button_text(spec.name, state), spec.rect.w, spec.rect.h, &font15()});
    }
    const std::vector<std::vector<std::string>> staff_texts = {
        {"Dock"}, {"Expanded", "Compact"}, {"Advanced ON", "Advanced OFF"}, {"Preview ON", "Preview OFF"},
        {"Grid ON", "Grid OFF"}, {"Duration ON", "Duration OFF"}, {"Zoom -"}, {"50%", "100%", "250%"}, {"Zoom +"},
        {"Score", "Keyboard"}};
    const auto toolbar = staff_toolbar_layout(STAFF_WINDOW_DEFAULT_WIDTH);
    EXPECT_EQ(toolbar.size(), staff_texts.size());
    for (std::size_t i = 0; i < toolbar.size() && i < staff_texts.size(); ++i)
        for (const std::string& text : staff_texts[i])
            labels.push_back({"Live Grand Staff", text, toolbar[i].rect.w, toolbar[i].rect.h, &font15()});
    return labels;
}

TEST(ToolbarLabels, EveryLabelThatFitsIsDrawnWhole) {
    int whole_in_the_inset = 0;
    for (const Label& label : toolbar_labels()) {
        SCOPED_TRACE(label.window + ": \"" + label.text + "\" in " + std::to_string(label.width) + " px");
        const int text_width = label.font->text_width(label.text);
        const bool fits = text_width <= label.width - 2 * BUTTON_BORDER_WIDTH;
        if (fits && text_width > label.width - 2 * BUTTON_TEXT_INSET) ++whole_in_the_inset;
        EXPECT_EQ(button_caption(*label.font, label.text, label.width) == label.text, fits);

        // The button as the windows draw it: its caption's ink spans the whole label.
        const auto [first, last] = differing_columns(drawn_button(label, label.text), drawn_button(label, ""));
        Picture alone(text_width + 20, label.height + 20), blank(text_width + 20, label.height + 20);
        alone.fill(BUTTON_COLOR);
        blank.fill(BUTTON_COLOR);
        alone.blit(render_text_cached(*label.font, label.text, TEXT_COLOR), 10, 10);
        const auto [alone_first, alone_last] = differing_columns(alone, blank);
        if (fits) {
            EXPECT_EQ(last - first, alone_last - alone_first) << "drawn cut";
        } else {
            EXPECT_LT(last - first, alone_last - alone_first);
            EXPECT_GE(first, 10 + BUTTON_TEXT_INSET);
            EXPECT_LE(last, 10 + label.width - 1 - BUTTON_TEXT_INSET);
        }
    }
    // The labels that used to be cut although they fit ("Preview ON" in 86 px, "Advanced OFF" in 104).
    EXPECT_GE(whole_in_the_inset, 2);
}

}  // namespace
}  // namespace arvolin
