// The detached Live Grand Staff's own process: a 60 fps window that draws the staff it is sent.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "app/live_staff_window.h"
#include "app/visualizer_settings_shell.h"
#include "render/drawing_kit.h"
#include "render/staff.h"
#include "render/staff_views.h"
#include "render/text.h"
#include "render/widgets.h"

namespace arvolin {

namespace {

using Clock = std::chrono::steady_clock;

// Built once before the frame loop and handed to each draw, so drawing a frame constructs no Font.
struct StaffWindowFonts {
    Font header{"Arial", 20};
    Font button{"Arial", 15};
    Font tiny{"Arial", 14};
    Font detail{"Arial", 17};
};

// Gives a toggle's label with its state, so "Grid" and true make "Grid ON".
std::string on_off(const char* name, bool on) { return std::string(name) + (on ? " ON" : " OFF"); }

// Paints the whole window from the view alone: background, title bar, toolbar, then the staff. It
// keeps nothing between frames and cannot change the view, so a setting shows up here once a
// command or a press has altered it.
void draw_staff_window(Picture& frame, const StaffWindowFonts& fonts, const StaffWindowView& view, SDL_Point mouse) {
    const int w = frame.width();
    const int h = frame.height();
    frame.fill(BACKGROUND_COLOR);
    const Rect toolbar{8, 6, w - 16, 34};
    frame.fill_rect(toolbar, PANEL_COLOR, 6);
    frame.draw_rect(toolbar, PANEL_BORDER_COLOR, 1, 6);
    draw_panel_text(frame, fonts.header, "LIVE GRAND STAFF - POPOUT", 18, 12, TEXT_COLOR);

    // The score mode also decides whether the three zoom entries are enabled; in the other mode
    // they are still drawn, but disabled.
    const bool score = view.staff_mode == STAFF_MODE_SCORE;
    const bool expanded = staff_layout_is_expanded(view.staff_layout_mode);
    for (const StaffToolbarEntry& entry : staff_toolbar_layout(w)) {
        std::string text;
        bool enabled = true;
        bool active = false;
        switch (entry.button) {
            case StaffToolbarButton::dock: text = "Dock"; break;
            case StaffToolbarButton::layout: text = expanded ? "Expanded" : "Compact"; active = expanded; break;
            case StaffToolbarButton::advanced:
                text = on_off("Advanced", view.show_advanced_score);
                active = view.show_advanced_score;
                break;
            case StaffToolbarButton::preview:
                text = on_off("Preview", view.show_upcoming_preview);
                active = view.show_upcoming_preview;
                break;
            case StaffToolbarButton::grid: text = on_off("Grid", view.show_beat_grid); active = view.show_beat_grid; break;
            case StaffToolbarButton::duration:
                text = on_off("Duration", view.show_note_durations);
                active = view.show_note_durations;
                break;
            case StaffToolbarButton::zoom_down: text = "Zoom -"; enabled = score; break;
            case StaffToolbarButton::zoom_value:
                // The zoom is a factor, not a percentage: 1.25 is multiplied to 125 and shown as
                // "125%". Rounding keeps a product just below a whole number from losing one.
                text = std::to_string(nearest_int(view.score_zoom * 100.0)) + "%";
                enabled = score;
                // Lit when the zoom differs from 100%. The tolerance keeps a floating-point
                // remainder, such as 1.0000000001, from counting as a change.
                active = std::fabs(view.score_zoom - 1.0) > 1e-9;
                break;
            case StaffToolbarButton::zoom_up: text = "Zoom +"; enabled = score; break;
            case StaffToolbarButton::mode: text = score ? "Score" : "Keyboard"; active = score; break;
        }
        // A disabled entry is never drawn as active: with a zoom of 1.5 outside score mode, active
        // is true but enabled is false, so the button stays unlit.
        UIButton(entry.rect.x, entry.rect.y, entry.rect.w, entry.rect.h, text)
            .draw(frame, fonts.button, mouse, enabled, enabled && active);
    }

    // The note positions are scaled to the staff width this layout yields, so the layout has to be
    // worked out first, and both are redone each frame to follow a resized window.
    const StaffWindowLayout layout = staff_window_layout(w, h, view.staff_layout_mode);
    const NotePositions positions = scaled_staff_note_positions(layout.staff_width);
    LiveStaffDisplay display;
    display.show_beat_grid = view.show_beat_grid;
    display.show_note_durations = view.show_note_durations;
    display.show_upcoming_preview = view.show_upcoming_preview;
    display.show_advanced_score = view.show_advanced_score;
    display.ticks_per_beat = view.ticks_per_beat;
    display.score_zoom = view.score_zoom;
    display.view_scale = layout.view_scale;
    display.content_top_offset = 0.0;
    draw_live_grand_staff(frame, layout.panel, view.staff_mode, view.runtime.get(), view.visual_time,
                          view.active_notes, view.track_colors, StaffFonts{fonts.tiny, fonts.header, fonts.detail},
                          view.staff_layout_mode, positions, layout.staff_x, layout.staff_width,
                          layout.panel.bottom(), view.beat_markers, display);
}

// Answers a test_report command with the state the next frame would be drawn from, plus the window
// size. The caller adds what the view does not hold: the session count and the title.
WindowMessage report(const StaffWindowView& view, std::pair<int, int> size) {
    WindowMessage message("test_report");
    message.set("visual_time", view.visual_time);
    message.set("note_count", static_cast<std::int64_t>(view.runtime->size()));
    message.set("beat_marker_count", static_cast<std::int64_t>(view.beat_markers.size()));
    message.set("active_notes", notes_to_message(view.active_notes));
    message.set("track_colors", track_colors_to_message(view.track_colors));
    message.set("staff_mode", view.staff_mode);
    message.set("staff_layout_mode", view.staff_layout_mode);
    message.set("show_beat_grid", view.show_beat_grid);
    message.set("show_note_durations", view.show_note_durations);
    message.set("show_upcoming_preview", view.show_upcoming_preview);
    message.set("show_advanced_score", view.show_advanced_score);
    message.set("ticks_per_beat", view.ticks_per_beat);
    message.set("score_zoom", view.score_zoom);
    message.set("width", size.first);
    message.set("height", size.second);
    return message;
}

}  // namespace

// Returns 1 when the startup data cannot be read or an exception ends the window, and 0 for an
// ordinary close, whichever side asked for it.
int live_grand_staff_process_main(int, char**) {
    // Declared outside the second try block so that it outlives the window and can still be
    // finished after an exception.
    ChildWindowLink link = ChildWindowLink::connect(LIVE_GRAND_STAFF_PROCESS_NAME);
    try {
        // Read before the shell is made, so a failed startup ends without opening a window.
        link.read_startup();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Live Grand Staff: %s\n", error.what());
        return 1;
    }
    int exit_code = 0;
    try {
        ChildWindowShell shell(STAFF_WINDOW_TITLE, STAFF_WINDOW_DEFAULT_WIDTH, STAFF_WINDOW_DEFAULT_HEIGHT, true);
        const StaffWindowFonts fonts;
        const bool hooks = window_test_hooks_enabled();
        FrameWorkLog log("ARVOLIN_STAFF_FRAME_LOG");
        FramePacer pacer(STAFF_WINDOW_FPS);
        StaffWindowView view;
        std::int64_t sessions_received = 0;
        // Screenshot requests wait here until the frame of the same pass is drawn, so the picture
        // includes the commands applied before it.
        std::vector<std::string> screenshots;
        bool running = true;
        while (running) {
            pacer.wait_next_frame();
            // Started after the wait, so the idle time between frames stays out of the logged
            // work.
            log.start();
            bool close_commanded = false;
            // Commands are applied in order before anything is drawn, so several waiting states
            // cost one frame, which shows the last. Returning true asks for the next command.
            link.drain_commands([&](const WindowMessage& command) {
                const std::string type = command.type();
                if (type == "close") {
                    close_commanded = true;
                    return false;  // the rest of the batch stays unread
                }
                if (type == "focus") {
                    SDL_SetWindowTitle(shell.window(), STAFF_WINDOW_TITLE);
                } else if (type == "session") {
                    apply_staff_session(view, command);
                    ++sessions_received;
                } else if (type == "state") {
                    apply_staff_state(view, command);
                } else if (shell.handle_test_command(command, link, screenshots)) {
                } else if (hooks && type == "test_resize") {
                    shell.push_resize_request(static_cast<int>(command.get_int("width")),
                                              static_cast<int>(command.get_int("height")));
                } else if (hooks && type == "test_report") {
                    WindowMessage answer = report(view, shell.size());
                    answer.set("sessions_received", sessions_received);
                    answer.set("title", std::string(SDL_GetWindowTitle(shell.window())));
                    link.send(answer);
                }
                return true;
            });
            if (link.broken()) close_commanded = true;  // the main window has gone: end quietly

            SDL_Event event;
            while (SDL_PollEvent(&event)) {
                // Once closing, the queue is emptied without acting on it. SDL follows the close
                // of the last window with SDL_QUIT, which would otherwise send "closed" a second
                // time.
                if (!running) continue;
                if (event.type == SDL_QUIT ||
                    (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
                    // Sent only when the user closes the window; a close command ends the loop
                    // without this message.
                    link.send(WindowMessage("closed"));
                    running = false;
                } else if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                    const auto [w, h] = staff_window_size_for(event.window.data1, event.window.data2);
                    // SDL_SetWindowSize raises another SIZE_CHANGED event, so it is called only
                    // when the size has to change; otherwise the two would keep triggering each
                    // other.
                    if (w != event.window.data1 || h != event.window.data2) SDL_SetWindowSize(shell.window(), w, h);
                } else if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT) {
                    // The hit test needs the width the toolbar was laid out with, or clicks would
                    // land on the wrong entries.
                    const StaffToolbarPress press =
                        press_staff_toolbar(view, shell.size().first, event.button.x, event.button.y);
                    // Sent before the dock flag is looked at, so a press that carries both still
                    // gets its message out.
                    if (press.event) link.send(*press.event);
                    if (press.dock) running = false;
                }
            }
            if (close_commanded || !running) break;

            SDL_Point mouse{0, 0};
            // Read after the event loop, because polling is what updates the position SDL reports
            // here.
            SDL_GetMouseState(&mouse.x, &mouse.y);
            Picture& frame = shell.frame();
            draw_staff_window(frame, fonts, view, mouse);
            // Taken from the finished frame before it is presented.
            ChildWindowShell::answer_screenshots(frame, screenshots, link);
            shell.present();
            log.frame_done();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Live Grand Staff: %s\n", error.what());
        exit_code = 1;
    }
    // Reached after a normal end and after a caught exception alike; the shell has already been
    // destroyed by then.
    link.finish();
    return exit_code;
}

}  // namespace arvolin
