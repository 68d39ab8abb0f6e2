// Toolbar labels of every window: a label that fits inside its button's border is drawn whole,
// only one that cannot fit is cut. Checked on the pixels the real button draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <SDL.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/live_staff/live_staff_window.h"
#include "app/support/player_loads.h"
#include "app/visualizer_settings/visualizer_settings.h"
#include "engine/pitch.h"
#include "engine/support/midi_writer.h"
#include "engine/support/recording_synth.h"
#include "main_window/main_controller.h"
#include "main_window/main_frame.h"
#include "main_window/support/no_dialogs.h"
#include "main_window/main_layout.h"
#include "render/staff_views.h"
#include "render/canvas.h"
#include "render/drawing_kit.h"
#include "render/text.h"
#include "render/widgets.h"
#include "support/temp_dir.h"

namespace arvolin {
namespace {

using test::NoDialogs;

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
        if (const ViewOption* option = find_view_option(spec.option)) {
            // A switch's text is its option's: the table gives it none that would only be replaced.
            EXPECT_TRUE(spec.label.empty()) << spec.key;
            texts = {view_option_switch_text(*option, true), view_option_switch_text(*option, false)};
        }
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
    const auto toolbar = staff_toolbar_layout(LIVE_GRAND_STAFF_WINDOW.width);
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

// Whether two pictures have the same pixels over an area.
bool same_over(const Picture& a, const Picture& b, const Rect& area) {
    for (int y = area.y; y < area.bottom(); ++y) {
        for (int x = area.x; x < area.right(); ++x) {
            if (!(a.pixel(x, y) == b.pixel(x, y))) return false;
        }
    }
    return true;
}

// The size (at most the font's own, at least the smallest fitted one) at which `text`, drawn
// over `under` with its centre at (cx, cy), gives the pixels `shot` shows over `area`, with the
// whole text inside `room`; 0 when none does (the text was cut, moved or drawn over).
int size_drawn_whole(const Picture& shot, const Picture& under, const Rect& area, const Rect& room,
                     const Font& font, const std::string& text, int cx, int top_of_centre, Rgb color,
                     bool centre_on_height) {
    for (int size = font.size(); size >= SMALLEST_FITTED_FONT_SIZE; --size) {
        const Font face = font.resized(size);
        const Picture picture = render_text(face, text, color);
        const Rect placed{cx - picture.width() / 2, centre_on_height ? top_of_centre - picture.height() / 2 : top_of_centre,
                          picture.width(), picture.height()};
        if (placed.x < room.x || placed.right() > room.right()) continue;
        Picture expected = under.clone();
        expected.blit(picture, placed.x, placed.y);
        if (same_over(shot, expected, area)) return size;
    }
    return 0;
}

// Every caption, readout and note name named below is drawn whole inside its own room and over
// no other text or control, in a smaller size of its font where the room is too small for it.
TEST(LabelRooms, CaptionsReadoutsAndStaffNoteNames) {
    // 1. Every toolbar caption of the three windows, on the pixels the real button draws.
    for (const Label& label : toolbar_labels()) {
        SCOPED_TRACE(label.window + ": \"" + label.text + "\" in " + std::to_string(label.width) + " px");
        const Picture shot = drawn_button(label, label.text);
        const Picture bare = drawn_button(label, "");
        const Rect button{10, 10, label.width, label.height};
        const int top = button.center_y();
        const Rect inside{button.x + BUTTON_BORDER_WIDTH, button.y, button.w - 2 * BUTTON_BORDER_WIDTH, button.h};
        // UIButton centres the caption's top at centre_y - height / 2.
        const int size = size_drawn_whole(shot, bare, button, inside, *label.font, label.text, button.center_x(), top,
                                          TEXT_COLOR, true);
        EXPECT_GT(size, 0) << "cut or moved";
        if (label.font->text_width(label.text) > inside.w) {
            EXPECT_LT(size, label.font->size()) << "too wide for its font: a smaller size";
        }
    }

    // 2. The level readouts between their - and + buttons, in the main window's frame.
    ::setenv("SDL_VIDEODRIVER", "dummy", 0);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    {
        const MainWindowResources resources;
        testing::RecordingSynth synth;
        PlayerApplication player(synth);
        NoDialogs dialogs;
        MainWindowController controller(player, dialogs);
        const testing::TempDir folder;
        const auto& dir = folder.path();
        const auto song = dir / "song.mid";
        test::write_bytes(song, test::build_midi_file(1, 480, {{test::note_on(0, 0, 60, 100), test::note_off(480, 0, 60)}}));
        struct Readout {
            std::string text;
            const Font& font;
            ButtonId down, up;
            int cx, cy;
            bool muted_without_file;
        };
        struct Case {
            const char* name;
            std::function<void()> set_up;
            std::vector<Readout> readouts;
        };
        const std::vector<Case> cases = {
            {"no file: the defaults",
             [] {},
             {{"Gain 1.0x", resources.tiny_font, ButtonId::gain_down, ButtonId::gain_up, 1043, 74, true},
              {"Vel 100%", resources.tiny_font, ButtonId::strength_down, ButtonId::strength_up, 1043, 114, true},
              {"Vol 80%", resources.primary_button_font, ButtonId::vol_down, ButtonId::vol_up, 1162, 34, false},
              {"Speed 1.00x", resources.primary_button_font, ButtonId::speed_down, ButtonId::speed_up, 1162, 74, false}}},
            {"a file at the widest values",
             [&] {
                 ASSERT_TRUE(testing::add_and_wait(player, {song.string()})) << player.status_message;
                 for (int i = 0; i < 60; ++i) player.adjust_gain_multiplier(1);
                 for (int i = 0; i < 40; ++i) player.adjust_velocity_strength(1);
                 for (int i = 0; i < 30; ++i) player.adjust_volume(1);
                 for (int i = 0; i < 30; ++i) player.adjust_speed(1);
             },
             {{"Gain 25.0x", resources.tiny_font, ButtonId::gain_down, ButtonId::gain_up, 1043, 74, true},
              {"Vel 800%", resources.tiny_font, ButtonId::strength_down, ButtonId::strength_up, 1043, 114, true},
              {"Vol 100%", resources.primary_button_font, ButtonId::vol_down, ButtonId::vol_up, 1162, 34, false},
              {"Speed 2.00x", resources.primary_button_font, ButtonId::speed_down, ButtonId::speed_up, 1162, 74, false}}},
        };
        Picture frame(WINDOW_WIDTH, WINDOW_HEIGHT);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            c.set_up();
            compose_main_frame(frame, resources, player, controller, controller.frame_inputs({700, 600}));
            for (const Readout& r : c.readouts) {
                SCOPED_TRACE(r.text);
                const Rect down = button_spec(r.down).rect, up = button_spec(r.up).rect;
                const Rect gap{down.right(), down.y, up.x - down.right(), down.h};
                const Rgb text_color = r.muted_without_file && !player.midi_filename ? MUTED_TEXT_COLOR : TEXT_COLOR;
                EXPECT_GT(size_drawn_whole(frame, resources.resting_scene, gap, gap, r.font, r.text, r.cx, r.cy,
                                           text_color, true),
                          0)
                    << "cut, or reaching over its buttons";
            }
        }
    }

    // 3. Note names of the detached staff, Keyboard view, Expanded: never over the title and its tags.
    const StaffWindowFonts fonts;
    const StaffWindowLayout layout =
        staff_window_layout(LIVE_GRAND_STAFF_WINDOW.width, LIVE_GRAND_STAFF_WINDOW.height, STAFF_LAYOUT_EXPANDED);
    const Rect header = staff_panel_header_rect(layout.panel, StaffFonts{fonts.tiny, fonts.header, fonts.detail}, true, "");
    const Rect guarded = header.inflated(4, 2);
    StaffWindowView view;
    view.staff_layout_mode = STAFF_LAYOUT_EXPANDED;
    Picture without(LIVE_GRAND_STAFF_WINDOW.width, LIVE_GRAND_STAFF_WINDOW.height);
    draw_staff_window_frame(without, fonts, view, -100, -100);
    const std::vector<std::vector<int>> chords = {{27}, {21}, {24, 27, 31}, {21, 23, 24, 26, 28, 29, 31, 33}, {36, 40, 43}};
    for (const std::vector<int>& chord : chords) {
        std::string name;
        for (int pitch : chord) name += note_name(pitch) + " ";
        SCOPED_TRACE("sounding " + name);
        view.active_notes.clear();
        for (int pitch : chord) {
            PlayerNote note;
            note.note = pitch;
            note.start = 0.0;
            note.end = 1.0;
            note.velocity = 90;
            view.active_notes.push_back(note);
        }
        Picture with(LIVE_GRAND_STAFF_WINDOW.width, LIVE_GRAND_STAFF_WINDOW.height);
        draw_staff_window_frame(with, fonts, view, -100, -100);
        EXPECT_TRUE(same_over(with, without, guarded)) << "a note name over the title or its tags";
        // Each name is drawn whole in the header row beside them.
        const Rect row{layout.panel.x, header.y - 4, layout.panel.w, header.h + 8};
        int changed = 0;
        for (int y = row.y; y < row.bottom(); ++y) {
            for (int x = row.x; x < row.right(); ++x) changed += !(with.pixel(x, y) == without.pixel(x, y));
        }
        EXPECT_GT(changed, 40 * static_cast<int>(chord.size())) << "the names were not drawn";
    }
}

}  // namespace
}  // namespace arvolin
