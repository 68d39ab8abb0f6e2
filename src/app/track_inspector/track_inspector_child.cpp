// The Track Inspector's own process: a 60 fps window over a copy of the current file's tracks.
#include <SDL2/SDL.h>

#include <cstdio>
#include <exception>
#include <optional>

#include "app/track_inspector/track_inspector.h"
#include "app/windows/child_window_shell.h"
#include "app/windows/detached_window.h"
#include "render/drawing_kit.h"
#include "render/window_surface.h"

namespace arvolin {

namespace {

// Copies an opaque frame into the window's own surface and shows it.
bool present_frame(const Picture& frame, SDL_Window* window) {
    // A failed copy skips the surface update, and SDL_UpdateWindowSurface reports success as 0, so
    // true means that both steps worked.
    return copy_picture_to_window(frame, window) && SDL_UpdateWindowSurface(window) == 0;
}

}  // namespace

int track_inspector_process_main(int /*argc*/, char** /*argv*/) {
    std::optional<ChildWindowLink> link;
    TrackInspectorStartup startup;
    try {
        // Runs before SDL starts, so a failure here has no window or toolkit to shut down. It
        // returns 3 without a closed event, since the link itself may be what failed; later
        // failures return 1.
        link.emplace(ChildWindowLink::connect(TRACK_INSPECTOR_WINDOW.process_name));
        startup = decode_track_inspector_startup(link->read_startup());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Track Inspector: %s\n", error.what());
        return 3;
    }
    // Copied because startup is moved into the model below, while send_closed still needs the name
    // after the loop.
    const std::string filename = startup.filename;
    auto send_closed = [&] {
        link->send(encode_track_inspector_event({.kind = InspectorEventKind::closed, .filename = filename}));
        link->finish();
    };

    // Has to be set before the window's surface is first created; "0" tells SDL not to put 3D
    // acceleration behind that surface.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
        std::fprintf(stderr, "Track Inspector: could not start the window toolkit: %s\n", SDL_GetError());
        send_closed();
        return 1;
    }
    SDL_Window* window = SDL_CreateWindow(TRACK_INSPECTOR_WINDOW.title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                          TRACK_INSPECTOR_WINDOW.width, TRACK_INSPECTOR_WINDOW.height,
                                          SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
    if (!window) {
        std::fprintf(stderr, "Track Inspector: could not open the window: %s\n", SDL_GetError());
        send_closed();
        SDL_Quit();
        return 1;
    }
    SDL_SetWindowMinimumSize(window, TRACK_INSPECTOR_WINDOW.min_width, TRACK_INSPECTOR_WINDOW.min_height);
    apply_window_icon(window);

    int exit_code = 0;
    try {
        // Fonts, pictures and the model live inside the try block, so they are destroyed before
        // SDL_DestroyWindow and SDL_Quit, on the normal path and after an exception alike.
        const InspectorFonts fonts;
        const Picture icon = create_dravik_window_icon().scaled(44, 44);
        TrackInspectorModel model(std::move(startup), [&](const WindowMessage& event) { link->send(event); });
        Picture frame(TRACK_INSPECTOR_WINDOW.width, TRACK_INSPECTOR_WINDOW.height);
        FramePacer pacer(TRACK_INSPECTOR_WINDOW.fps);
        FrameGate gate;
        // No real window is 0 by 0, so the first pass counts as a size change.
        std::pair<int, int> window_size{0, 0};
        SDL_StartTextInput();
        while (model.running()) {
            int w = 0;
            int h = 0;
            SDL_GetWindowSize(window, &w, &h);
            if (std::pair{w, h} != window_size) gate.changed();
            window_size = {w, h};
            // The model may raise the size to its minimum. The window is then set to the kept
            // size, so that the frame and the window agree.
            const auto [kept_w, kept_h] = model.resize(w, h);
            if (kept_w != w || kept_h != h) SDL_SetWindowSize(window, kept_w, kept_h);
            model.clamp_scroll();

            link->drain_commands([&](const WindowMessage& command) {
                gate.changed();
                // A test request is answered straight through the link and never reaches the
                // model.
                if (auto event = test_send_request(command)) {
                    link->send(*event);
                    return true;
                }
                if (!answer_frame_report(command, gate, *link)) model.handle_command(command);
                return true;  // "close" ends the window after the whole batch
            });
            // With the link broken no command can arrive any more, so the model is stopped and the
            // loop ends the same way as after "close".
            if (link->broken()) model.stop();
            if (model.focus_requested()) SDL_RaiseWindow(window);
            // Checked before input is polled, so a closed window handles no further events and
            // draws no further frame.
            if (!model.running()) break;

            SDL_Event event;
            while (SDL_PollEvent(&event)) {
                gate.note_event(event);
                model.handle_event(event);
                if (!model.running()) break;
            }
            if (!model.running()) break;

            // A frame in which nothing changed is neither drawn nor shown.
            if (!gate.draw_due()) {
                wait_for_input(window, link->command_fd(), gate.rest_ms(WINDOW_REST_WAIT_MS));
            } else {
                const auto [fw, fh] = std::pair{model.width(), model.height()};
                // draw needs a picture of exactly the model's size; a new one is allocated only
                // when that size has changed.
                if (frame.width() != fw || frame.height() != fh) frame = Picture(fw, fh);
                SDL_Point mouse{0, 0};
                SDL_GetMouseState(&mouse.x, &mouse.y);
                model.draw(frame, fonts, icon, mouse);
                // The gate is told whether showing the frame worked, not merely that it was tried.
                if (gate.present_due(frame)) gate.presented(present_frame(frame, window));
            }
            pacer.wait_next_frame();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Track Inspector: %s\n", error.what());
        exit_code = 1;
    }
    // Reached after a normal end and after an exception, so the main window gets the closed event
    // either way.
    send_closed();
    SDL_DestroyWindow(window);
    SDL_Quit();
    return exit_code;
}

}  // namespace arvolin
