// The Sheet Music Manager's own process: the window loop around ManagerWindowApp. It reads its
// start-up data and commands, ends on "close" or when the user closes it, and always says
// "preview_stop" and then "closed" last. Its commands are read and made ready off the window's
// thread: while one is still being made ready the window draws its progress, and the input that
// arrives meanwhile waits to be handled after that command, as it would have been had the window
// taken the command at once (a request to close the window is handled at once). The window's own
// large work (saves, the score encoded for "preview_play" and "apply") runs on the same worker,
// in order with the commands, and the events the window sends meanwhile wait behind it.
#include <SDL.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "app/windows/child_window_shell.h"
#include "app/windows/detached_window.h"
#include "engine/palette.h"
#include "sheet/manager/manager_command_reader.h"
#include "sheet/manager/manager_protocol.h"
#include "sheet/manager/manager_window_app.h"

namespace arvolin {

namespace {

bool close_request(const SDL_Event& event) {
    return event.type == SDL_QUIT || (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE);
}

}  // namespace

int sheet_music_manager_process_main(int, char**) {
    ChildWindowLink link = ChildWindowLink::connect(SHEET_MUSIC_MANAGER_WINDOW.process_name);
    ManagerStartup startup;
    try {
        startup = decode_manager_startup(link.read_startup());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Sheet Music Manager: %s\n", error.what());
        return 1;
    }
    // Work asked for during a frame, handed to the reader once the frame is done; and the reader
    // while it runs. An event sent while work is under way goes behind that work.
    std::vector<std::pair<std::optional<ManagerWork>, ManagerJob>> frame_work;
    ManagerCommandReader* work_reader = nullptr;
    ManagerWindowApp app(startup, [&](const WindowMessage& event) {
        if (frame_work.empty() && (!work_reader || !work_reader->has_work())) {
            link.send(event);
            return;
        }
        frame_work.emplace_back(std::nullopt, [&link, event] {
            return std::function<void()>([&link, event] { link.send(event); });
        });
    });
    app.prepare_event = [&link](WindowMessage event) {
        auto encoded = std::make_shared<EncodedWindowMessage>(event);
        return std::function<void()>([&link, encoded] { link.send(std::move(*encoded)); });
    };
    int exit_code = 0;
    try {
        ChildWindowShell shell(SHEET_MUSIC_MANAGER_WINDOW);
        // Destroyed before the shell, however the loop ends: the shell's end closes the font library.
        struct FontsBeforeShell {
            ManagerWindowApp& app;
            ~FontsBeforeShell() { app.release_fonts(); }
        } fonts_before_shell{app};
        SDL_SetWindowMinimumSize(shell.window(), SHEET_MUSIC_MANAGER_WINDOW.min_width,
                                 SHEET_MUSIC_MANAGER_WINDOW.min_height);
        SDL_StartTextInput();
        const bool hooks = window_test_hooks_enabled();
        FramePacer pacer(SHEET_MUSIC_MANAGER_WINDOW.fps);
        FrameWorkLog work_log("ARVOLIN_MANAGER_FRAME_LOG");
        std::vector<std::string> screenshots;
        std::pair<int, int> window_size{0, 0};
        ManagerCommandReader reader(link, hooks);
        work_reader = &reader;
        struct ForgetReader {
            ManagerCommandReader*& reader;
            ManagerWindowApp& app;
            ~ForgetReader() {
                reader = nullptr;
                app.work_runner = nullptr;  // the exit sequence saves at once
            }
        } forget_reader{work_reader, app};
        app.work_runner = [&](const ManagerWork& shown, ManagerJob job) { frame_work.emplace_back(shown, std::move(job)); };
        const auto hand_work_over = [&] {
            for (auto& [shown, job] : frame_work) reader.add_work(shown, std::move(job));
            frame_work.clear();
        };
        std::vector<SDL_Event> held;  // input that came while a command was being made ready
        std::optional<ManagerWork> shown_work;
        bool running = true;
        while (running) {
            pacer.wait_next_frame();
            work_log.start();
            int mx = 0, my = 0;
            SDL_GetMouseState(&mx, &my);
            FrameGate& gate = shell.gate();
            std::vector<ManagerCommandReader::Command> commands = reader.take();
            // The display shows again what it showed before the work; a command taken now may change it.
            if (!commands.empty()) {
                app.show_work(std::nullopt);
                shown_work.reset();
            }
            const auto handle = [&](ManagerCommandReader::Command& taken) {
                const WindowMessage& command = taken.message;
                gate.changed();
                const std::string type = command.type();
                const ManagerMessage kind = MANAGER_MESSAGES.kind(type);
                if (shell.handle_test_command(command, link, screenshots)) return true;
                if (hooks && (kind == ManagerMessage::test_motion || kind == ManagerMessage::test_release)) {
                    // A drag with the left button held, then its release, through the window's own queue.
                    SDL_Event pushed{};
                    const int x = static_cast<int>(command.get_int("x")), y = static_cast<int>(command.get_int("y"));
                    if (kind == ManagerMessage::test_motion) {
                        pushed.type = SDL_MOUSEMOTION;
                        pushed.motion.windowID = SDL_GetWindowID(shell.window());
                        pushed.motion.state = SDL_BUTTON_LMASK;
                        pushed.motion.x = x;
                        pushed.motion.y = y;
                    } else {
                        pushed.type = SDL_MOUSEBUTTONUP;
                        pushed.button.windowID = SDL_GetWindowID(shell.window());
                        pushed.button.button = SDL_BUTTON_LEFT;
                        pushed.button.x = x;
                        pushed.button.y = y;
                    }
                    SDL_PushEvent(&pushed);
                    return true;
                }
                if (hooks && type == test_hook::RESIZE) {
                    shell.push_resize_request(static_cast<int>(command.get_int(test_hook::WIDTH)),
                                              static_cast<int>(command.get_int(test_hook::HEIGHT)));
                    return true;
                }
                if (hooks && type == test_hook::REPORT) {
                    link.send(WindowMessage(
                        test_hook::REPORT,
                        {{"note_count", static_cast<std::int64_t>(app.score.notes.size())},
                         {"source_filename", app.source_filename},
                         {"manifest_filename", app.manifest_filename},
                         {"library_count", static_cast<std::int64_t>(app.library_entries.size())},
                         {"active_tab", app.active_tab},
                         {"status", app.status_message},
                         {"edit_unsaved", app.edit_unsaved},
                         {"question", app.discard_question ? app.discard_question->text : std::string()},
                         {"tempo_field", app.tempo_field.value},
                         {"type_field", app.type_field.value},
                         {"status_panel_open", app.status_panel_open},
                         {"selected_note_id", app.selected_note_id.value_or(-1)},
                         {"view_tick", app.view_tick},
                         {"width", static_cast<std::int64_t>(app.width)},
                         {"height", static_cast<std::int64_t>(app.height)},
                         {"inspector_scroll", static_cast<std::int64_t>(app.inspector_scroll)},
                         {"inspector_max_scroll", static_cast<std::int64_t>(app.inspector_max_scroll)},
                         {"waiting", reader.waiting()}}));
                    return true;
                }
                if (taken.then) {
                    taken.then();
                    return true;
                }
                if (!taken.command) return app.apply_command(decode_manager_command(command));
                const bool go_on = app.take_command(*taken.command, taken.project);
                // What the command replaced (a whole project or library) is freed on the worker.
                reader.discard(std::make_shared<ManagerCommandReader::Command>(std::move(taken)));
                return go_on;
            };
            for (ManagerCommandReader::Command& taken : commands) {
                if (!handle(taken)) {
                    running = false;
                    break;  // what follows "close" stays unread
                }
            }
            hand_work_over();
            if (reader.ended()) running = false;
            if (std::optional<ManagerWork> work = reader.work(); work != shown_work) {
                app.show_work(work);
                shown_work = std::move(work);
                gate.changed();
            }

            std::vector<SDL_Event> events;
            SDL_Event event;
            const bool waiting = reader.waiting();
            if (!waiting && !held.empty()) {
                events.swap(held);
                gate.changed();
            }
            while (SDL_PollEvent(&event)) {
                (waiting && !close_request(event) ? held : events).push_back(event);
                gate.note_event(event);
            }
            const auto [w, h] = shell.size();
            if (std::pair{w, h} != window_size) gate.changed();
            window_size = {w, h};
            app.width = std::max(SHEET_MUSIC_MANAGER_WINDOW.min_width, w);
            app.height = std::max(SHEET_MUSIC_MANAGER_WINDOW.min_height, h);
            app.request_frames(gate);
            // A frame at rest is neither drawn nor shown: nothing in it can have changed.
            if (!gate.draw_due() && running) {
                wait_for_input(shell.window(), reader.wake_fd(), gate.rest_ms(WINDOW_REST_WAIT_MS));
                continue;
            }
            Picture& frame = shell.frame();
            if (!app.frame(frame, events, {mx, my})) running = false;
            hand_work_over();
            if (auto size = app.take_resize_request()) SDL_SetWindowSize(shell.window(), size->first, size->second);
            ChildWindowShell::answer_screenshots(frame, screenshots, link);
            shell.present_if_changed();
            work_log.frame_done();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Sheet Music Manager: %s\n", error.what());
        exit_code = 1;
    }
    // The exit sequence: a preview of this window must not outlive it, the project is saved with
    // its MIDI file, and "closed" is the last word.
    app.exit_sequence();
    link.finish();
    return exit_code;
}

}  // namespace arvolin
