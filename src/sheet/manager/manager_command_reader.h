// The Sheet Music Manager's commands, read off its window thread: a thread of their own reads and
// decodes them as they arrive, and a worker makes the two that can be large ready ("library_entries"
// with its entries, "load_project" with its scores prepared), so that no frame of the window waits
// for them. The window takes the commands in the order they came; one still being made ready
// holds back those behind it, but a test report and "close" are taken at once.
//
// The same worker runs the window's own work (add_work: a save, a score encoded for a message),
// in order with the commands: a job starts once everything before it has been taken, and it is
// taken, as its continuation, like a command once done. While it runs the window only draws.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/windows/detached_window.h"
#include "sheet/manager/manager_window_app.h"

namespace arvolin {

// A load of at least this many notes (or a library of this many entries) shows its progress
// while it is made ready: smaller ones are ready within a frame or two.
inline constexpr std::int64_t MANAGER_WORK_SHOWN_FROM = 2000;

class ManagerCommandReader {
public:
    struct Command {
        WindowMessage message;  // as it came (a large one without its scores and entries)
        std::optional<ManagerCommand> command;  // "library_entries" and "load_project" decoded
        std::optional<PreparedReviewProject> project;  // a "load_project"'s scores, prepared
        std::function<void()> then;  // a job's continuation, to run on the window's thread
    };

    // Starts reading `link`'s commands; the link's events stay the caller's. With `hooks`, the
    // test commands "test_hold_work" and "test_release_work" stop and let go the worker.
    ManagerCommandReader(ChildWindowLink& link, bool hooks);
    // Stops both threads (the work under way is dropped).
    ~ManagerCommandReader();
    ManagerCommandReader(const ManagerCommandReader&) = delete;
    ManagerCommandReader& operator=(const ManagerCommandReader&) = delete;

    // The commands that are ready, in order, up to the first that is not; behind that one, only
    // the test reports and a "close" (nothing after it is taken).
    std::vector<Command> take();
    // True while a command waits to be made ready.
    bool waiting() const;
    // The work the first waiting command needs, when it is large enough to show.
    std::optional<ManagerWork> work() const;
    // The command queue has ended or broken, and every command before that was taken.
    bool ended() const;
    // Readable whenever something was added (drained by take).
    int wake_fd() const { return wake_[0]; }
    // Freed on the worker: what the window replaced (a large project or library).
    void discard(std::shared_ptr<void> replaced);
    // The window's work, behind every command that came before it; `shown` is its work() while
    // it waits or runs. A job still waiting when the reader stops is dropped.
    void add_work(std::optional<ManagerWork> shown, ManagerJob job);
    // A job added and not yet taken.
    bool has_work() const;

private:
    struct Slot {
        Command command;
        bool ready = true;
        std::optional<ManagerWork> shown;
        ManagerJob job;  // the window's own work, run once the slot is the first
    };
    // The worker may make this slot ready now (under the lock).
    bool startable(const Slot& slot) const;
    void read_loop();
    void work_loop();
    void make_ready(Slot& slot);
    void wake();

    ChildWindowLink& link_;
    const bool hooks_;
    int wake_[2] = {-1, -1};
    int stop_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::condition_variable work_changed_;
    std::deque<std::unique_ptr<Slot>> slots_;  // in arrival order
    std::deque<Slot*> to_make_ready_;
    std::vector<std::shared_ptr<void>> to_free_;
    bool ended_ = false;
    bool held_ = false;
    bool stopping_ = false;
    std::thread reader_;
    std::thread worker_;
};

}  // namespace arvolin
