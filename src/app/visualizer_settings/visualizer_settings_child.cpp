// The Visualizer Settings window's own process: a 45 fps window over a copy of the view settings.
#include <cstdio>
#include <exception>
#include <vector>

#include "app/visualizer_settings/visualizer_settings.h"
#include "app/windows/child_window_shell.h"
#include "render/drawing_kit.h"
#include "render/text.h"
#include "render/widgets.h"

namespace arvolin {

namespace {

// One set is built before the frame loop and passed to each redraw, so fonts are not created again
// for every frame.
struct SettingsFonts {
    Font title{"Arial", 25, true};
    Font caption{"Arial", 14};
    Font section{"Arial", 17, true};
    Font button{"Arial", 15};
    Font small{"Arial", 13};
};

// Repaints the whole picture from the state and the mouse position, keeping nothing between calls.
// Painting goes back to front: the background fill must come first, and the panels before the text
// and buttons that lie on them.
void draw_settings_window(Picture& frame, const SettingsFonts& fonts, const Picture& header_icon,
                          const VisualizerSettingsState& state, SDL_Point mouse) {
    frame.fill(BACKGROUND_COLOR);
    frame.fill_rect({18, 17, 784, 72}, PANEL_COLOR, 8);
    frame.blit(header_icon, 32, 33);
    draw_panel_text(frame, fonts.title, "VISUALIZER SETTINGS", 85, 27, TEXT_COLOR);
    draw_panel_text(frame, fonts.caption, "Live changes appear immediately in the main visualizer.", 86, 58,
                    MUTED_TEXT_COLOR);
    draw_velt_rule(frame, 18, 93, 784);
    // The two panels share the header's outer edges: the left one spans x 18 to 393, the right one
    // 405 to 802, which equals 18 + 784. That leaves a gap of 12 between them.
    for (const Rect& panel : {Rect{18, 122, 375, 452}, Rect{405, 122, 397, 452}}) {
        frame.fill_rect(panel, PANEL_COLOR, 7);
        frame.draw_rect(panel, PANEL_BORDER_COLOR, 1, 7);
    }
    draw_panel_text(frame, fonts.section, "Keyboard VFX", 42, 145, TEXT_COLOR);
    draw_panel_text(frame, fonts.small, "Choose the effect at each key strike", 42, 176, MUTED_TEXT_COLOR);
    // The captions are 64 pixels apart. Their positions are fixed here, apart from the button
    // rectangles in SETTINGS_BUTTONS, so moving one means checking the other.
    static constexpr std::pair<const char*, int> PRESET_CAPTIONS[] = {
        {"Compact glow and rising wave (default)", 313},
        {"Tapered color tongues", 377},
        {"Floating, luminous orbs", 441},
        {"Fast, scattered sparks", 505},
    };
    for (const auto& [text, y] : PRESET_CAPTIONS) draw_panel_text(frame, fonts.small, text, 50, y, MUTED_TEXT_COLOR);
    draw_panel_text(frame, fonts.section, "Live Grand Staff", 429, 147, TEXT_COLOR);
    // Rows are 46 pixels apart, from 205 down to 527.
    static constexpr std::pair<const char*, int> ROW_LABELS[] = {
        {"View", 205},          {"Layout", 251},   {"Notation", 297},   {"Upcoming notes", 343},
        {"Beat grid", 389},     {"Duration", 435}, {"Score zoom", 481}, {"Detached window", 527},
    };
    for (const auto& [text, y] : ROW_LABELS) draw_panel_text(frame, fonts.button, text, 429, y, MUTED_TEXT_COLOR);
    // Buttons are temporary objects made for each redraw. Text, enabled and active all come from
    // the state by name, so a button has no status of its own that could fall out of step.
    for (const SettingsButtonSpec& spec : SETTINGS_BUTTONS) {
        UIButton(spec.rect.x, spec.rect.y, spec.rect.w, spec.rect.h, settings_button_text(spec.name, state))
            .draw(frame, fonts.button, mouse, settings_button_enabled(spec.name, state),
                  settings_button_active(spec.name, state));
    }
}

}  // namespace

// Runs in two stages. Failing to read the startup state returns 1 at once, before a window exists
// and without a closed event. Later exceptions set exit_code and fall through to the closing
// messages.
int visualizer_settings_process_main(int, char**) {
    ChildWindowLink link = ChildWindowLink::connect(VISUALIZER_SETTINGS_WINDOW.process_name);
    VisualizerSettingsState state;
    try {
        const WindowMessage startup = link.read_startup();
        merge_settings_state(state, startup.get(settings_field::STATE));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Visualizer Settings: %s\n", error.what());
        return 1;
    }
    int exit_code = 0;
    try {
        ChildWindowShell shell(VISUALIZER_SETTINGS_WINDOW);
        const SettingsFonts fonts;
        const Picture header_icon = create_dravik_window_icon().scaled(42, 42);
        const bool hooks = window_test_hooks_enabled();
        FrameWorkLog log("ARVOLIN_SETTINGS_FRAME_LOG");
        FramePacer pacer(VISUALIZER_SETTINGS_WINDOW.fps);
        // Filled while commands are read and answered after the next drawing, so a screenshot
        // shows the state as the commands left it.
        std::vector<std::string> screenshots;
        bool running = true;
        while (running) {
            // Waiting comes before commands and input are read, so a frame is drawn from the
            // newest state. The log starts after the wait and so leaves it out.
            pacer.wait_next_frame();
            log.start();
            FrameGate& gate = shell.gate();
            link.drain_commands([&](const WindowMessage& command) {
                const std::string type = command.type();
                const SettingsMessage kind = SETTINGS_MESSAGES.kind(type);
                // Every other kind, even an unknown one, asks for a redraw. A state message is
                // left to its own branch, which can compare first.
                if (kind != SettingsMessage::state) gate.changed();
                if (kind == SettingsMessage::close) {
                    running = false;  // the rest of the batch is still read
                } else if (kind == SettingsMessage::state) {
                    // The merge writes into state in place, so the old values must be copied
                    // beforehand to have something to compare with.
                    const VisualizerSettingsState shown = state;
                    merge_settings_state(state, command.get(settings_field::STATE));
                    if (state != shown) gate.changed();  // the same state again changes nothing
                } else if (kind == SettingsMessage::focus) {
                    shell.raise();
                } else if (shell.handle_test_command(command, link, screenshots)) {
                } else if (hooks && type == test_hook::REPORT) {
                    link.send(WindowMessage(test_hook::REPORT, {{settings_field::STATE, settings_state_to_map(state)}}));
                }
                return true;
            });
            if (link.broken()) running = false;
            if (!running) break;

            SDL_Event event;
            while (SDL_PollEvent(&event)) {
                // After a closing event the queue is still emptied, but the remaining events have
                // no effect.
                if (!running) continue;
                gate.note_event(event);
                if (event.type == SDL_QUIT ||
                    (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) ||
                    (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE)) {
                    running = false;
                } else if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT) {
                    // One press can both send an event and end the loop; the event goes out first.
                    if (auto press = press_settings_button(state, event.button.x, event.button.y)) {
                        if (press->event) link.send(*press->event);
                        if (press->end_loop) running = false;
                    }
                }
            }
            if (!running) break;
            // An idle pass skips drawing and presenting. The wait is given the command descriptor
            // as well as the window, since a new state can arrive without any input.
            if (!gate.draw_due()) {  // nothing in the window changed
                wait_for_input(shell.window(), link.command_fd(), gate.rest_ms(WINDOW_REST_WAIT_MS));
                continue;
            }

            SDL_Point mouse{0, 0};
            SDL_GetMouseState(&mouse.x, &mouse.y);
            Picture& frame = shell.frame();
            draw_settings_window(frame, fonts, header_icon, state, mouse);
            // Screenshots are taken from the finished picture, so this must follow the drawing.
            ChildWindowShell::answer_screenshots(frame, screenshots, link);
            shell.present_if_changed();
            log.frame_done();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Visualizer Settings: %s\n", error.what());
        exit_code = 1;
    }
    link.send(settings_closed_event());  // always the last word
    link.finish();
    return exit_code;
}

}  // namespace arvolin
