/*
 * Puts a start-up into the form the manager's child receives, either inside the window's
 * constructor or ahead of it through prepare_manager_startup, whose result the second constructor
 * only moves into place.
 */
#include "sheet/manager/sheet_review_window.h"

#include <utility>

#include "engine/path_names.h"

namespace arvolin {

namespace {

ManagerStartup with_absolute_paths(ManagerStartup startup) {
    visit_manager_startup_paths([](const char*, std::string& path) { path = absolute_or_empty(path); }, startup);
    // Without an original the window reviews against the edited score.
    if (startup.original_records || !startup.original_score.is_null()) return startup;
    // The original takes the form the edited score came in, records before score; with neither
    // given it stays null.
    if (startup.edited_records) {
        startup.original_records = startup.edited_records;
    } else {
        startup.original_score = startup.edited_score;
    }
    return startup;
}

}  // namespace

PreparedManagerStartup prepare_manager_startup(ManagerStartup startup) {
    ManagerStartup absolute = with_absolute_paths(std::move(startup));
    // Encoded from the absolute paths, and before the return moves that start-up away.
    EncodedWindowMessage message(encode_manager_startup(absolute));
    return {std::move(absolute), std::move(message)};
}

DetachedWindowOptions sheet_music_manager_options() {
    return detached_window_options(SHEET_MUSIC_MANAGER_WINDOW);
}

// The proxy's message is encoded from startup_, so startup_ must stay declared before proxy_.
SheetMusicReviewWindow::SheetMusicReviewWindow(ManagerStartup startup, EventQueue& event_queue,
                                               DetachedWindowOptions options)
    : startup_(with_absolute_paths(std::move(startup))),
      proxy_(std::move(options), encode_manager_startup(startup_), &event_queue) {}

// Nothing is made absolute or encoded here, so both halves must come from the same preparation.
SheetMusicReviewWindow::SheetMusicReviewWindow(PreparedManagerStartup prepared, EventQueue& event_queue,
                                               DetachedWindowOptions options)
    : startup_(std::move(prepared.startup)), proxy_(std::move(options), std::move(prepared.message), &event_queue) {}

}  // namespace arvolin
