/*
 * Looks up the kind named in argv[2] in a fixed table and passes the whole command line to that
 * child's main function, whose result becomes the exit code. Without the child marker the caller
 * gets nullopt.
 */
#include "main_window/entry.h"
#include "app/windows/child_argument.h"
#include "app/dialogs/dialogs_tk.h"
#include "app/live_staff/live_staff_window.h"
#include "app/visualizer_settings/visualizer_settings.h"
#include "app/track_inspector/track_inspector.h"
#include "sheet/manager/manager_protocol.h"
#include "story/window/story_window_app.h"

#include <cstdio>
#include <string>

namespace arvolin {

namespace {

struct ChildKind {
    std::string_view name;
    int (*entry)(int argc, char** argv);
};

// Every kind of child process our executable can be started as.
constexpr ChildKind CHILD_KINDS[] = {
    {"", nullptr},
    {DIALOG_CHILD_KIND, dialog_child_main},
    {VISUALIZER_SETTINGS_WINDOW.kind, visualizer_settings_process_main},
    {LIVE_GRAND_STAFF_WINDOW.kind, live_grand_staff_process_main},
    {TRACK_INSPECTOR_WINDOW.kind, track_inspector_process_main},
    {SHEET_MUSIC_MANAGER_WINDOW.kind, sheet_music_manager_process_main},
    {STORY_WINDOW.kind, story_window_process_main},
};

}  // namespace

std::optional<int> run_child_entry(int argc, char** argv) {
    if (argc < 3 || std::string_view(argv[1]) != CHILD_ARGUMENT) {
        return std::nullopt;
    }
    const std::string_view kind = argv[2];
    for (const ChildKind& child : CHILD_KINDS) {
        // The table's first row has an empty name and no function; the null check keeps an empty
        // kind from calling it.
        if (child.entry != nullptr && child.name == kind) {
            return child.entry(argc, argv);
        }
    }
    std::fprintf(stderr, "Unknown child process kind: %s\n", std::string(kind).c_str());
    // An unknown kind yields an exit code, because nullopt would make main start the player.
    return 2;
}

}  // namespace arvolin
