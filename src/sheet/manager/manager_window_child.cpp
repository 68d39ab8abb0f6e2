// The Sheet Music Manager's own process. For now its window is an empty frame of the right title
// and size that keeps the protocol: it reads its start-up data and commands, ends on "close" or
// when the user closes it, and always says "preview_stop" and then "closed" last.
#include <SDL.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/windows/child_window_shell.h"
#include "app/windows/detached_window.h"
#include "engine/palette.h"
#include "sheet/manager/manager_protocol.h"

namespace arvolin {

namespace {

std::size_t note_count_of(const ScoreJson& score) {
    if (!score.is_object()) return 0;
    auto notes = score.find("notes");
    return notes != score.end() && notes->is_array() ? notes->size() : 0;
}

}  // namespace

int sheet_music_manager_process_main(int, char**) {
    ChildWindowLink link = ChildWindowLink::connect(SHEET_MUSIC_MANAGER_PROCESS_NAME);
    ManagerStartup startup;
    try {
        startup = decode_manager_startup(link.read_startup());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Sheet Music Manager: %s\n", error.what());
        return 1;
    }
    int exit_code = 0;
    try {
        ChildWindowShell shell(SHEET_REVIEW_WINDOW_TITLE, SHEET_REVIEW_DEFAULT_WIDTH, SHEET_REVIEW_DEFAULT_HEIGHT,
                               true);
        const bool hooks = window_test_hooks_enabled();
        FramePacer pacer(SHEET_REVIEW_FPS);
        std::vector<std::string> screenshots;
        bool running = true;
        while (running) {
            pacer.wait_next_frame();
            link.drain_commands([&](const WindowMessage& command) {
                const std::string type = command.type();
                if (type == "close") {
                    running = false;
                    return false;  // what follows "close" stays unread
                }
                if (shell.handle_test_command(command, link, screenshots)) return true;
                if (hooks && type == "test_report") {
                    link.send(WindowMessage(
                        "test_report",
                        {{"note_count", static_cast<std::int64_t>(note_count_of(startup.edited_score))},
                         {"source_filename", startup.source_filename},
                         {"manifest_filename", startup.manifest_filename},
                         {"library_count", static_cast<std::int64_t>(startup.library_entries.size())}}));
                }
                return true;
            });
            if (link.broken()) running = false;

            SDL_Event event;
            while (SDL_PollEvent(&event)) {
                if (event.type == SDL_QUIT ||
                    (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
                    running = false;
                }
            }
            Picture& frame = shell.frame();
            frame.fill(BACKGROUND_COLOR);
            ChildWindowShell::answer_screenshots(frame, screenshots, link);
            shell.present();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Sheet Music Manager: %s\n", error.what());
        exit_code = 1;
    }
    // The exit sequence: a preview of this window must not outlive it, and "closed" is the last word.
    link.send(preview_stop_event());
    link.send(closed_event());
    link.finish();
    return exit_code;
}

}  // namespace arvolin
