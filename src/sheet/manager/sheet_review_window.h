// The main process's controller of the Sheet Music Manager window: starts its child, owns the
// command queue to it and closes it. Events come back on the one shared sheet_review_events queue.
#pragma once

#include <cstdint>
#include <optional>

#include <sys/types.h>

#include "app/windows/detached_window.h"
#include "sheet/manager/manager_protocol.h"

namespace arvolin {

// The manager's child: our executable as SHEET_MUSIC_MANAGER_WINDOW.kind.
DetachedWindowOptions sheet_music_manager_options();

// A start-up made ready ahead of the window (its paths absolute, its message encoded), so that a
// large one costs the main thread nothing.
struct PreparedManagerStartup {
    ManagerStartup startup;
    EncodedWindowMessage message;
};
// Throws MessageFormatError when the start-up cannot be encoded.
PreparedManagerStartup prepare_manager_startup(ManagerStartup startup);

class SheetMusicReviewWindow {
public:
    // Makes every path absolute (empty stays empty), makes the command queue and starts the child
    // at once with `startup` as its first command. Throws ChildProcessError or QueueError when
    // the child cannot be started. Tests may start another child in its place.
    SheetMusicReviewWindow(ManagerStartup startup, EventQueue& event_queue,
                           DetachedWindowOptions options = sheet_music_manager_options());
    SheetMusicReviewWindow(PreparedManagerStartup prepared, EventQueue& event_queue,
                           DetachedWindowOptions options = sheet_music_manager_options());

    // True while a child is held and it runs. Also called from the preview thread.
    bool is_alive() noexcept { return proxy_.is_alive(); }
    // Puts "focus" while the child runs; a failing put is ignored.
    void focus() noexcept { proxy_.focus(); }
    // Puts a copy while the child runs: true when it was put, false when the child is gone or
    // the put failed. Also called from the preview thread.
    bool send_command(const WindowMessage& command) noexcept { return proxy_.send(command); }
    // The same for a command encoded before; it is consumed either way.
    bool send_command(EncodedWindowMessage&& command) noexcept { return proxy_.send(std::move(command)); }
    // The common close: true once the child has ended and been released.
    bool close(bool wait = false, double timeout = 2.0) noexcept { return proxy_.close(wait, timeout); }
    // Ends the child at once (its event stream broke).
    void terminate() noexcept { proxy_.terminate(); }

    bool sent(const WindowEvent& event) const noexcept { return proxy_.sent(event); }
    std::uint64_t sender() const noexcept { return proxy_.sender(); }
    std::optional<pid_t> pid() const noexcept { return proxy_.pid(); }
    const ManagerStartup& startup() const noexcept { return startup_; }

private:
    ManagerStartup startup_;
    DetachedWindowProxy proxy_;
};

}  // namespace arvolin
