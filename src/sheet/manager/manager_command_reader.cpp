/*
 * Takes commands from a window's link on one thread, makes large ones and the window's own jobs
 * ready on a second, and hands the results to the window's thread. The three meet in slots_, the
 * queue in arrival order, guarded by mutex_; to_make_ready_ points at the slots in it that the
 * worker still has to finish. A slot's `ready` flag decides who may touch its command: the worker
 * without the lock while it is false, `take` under the lock once it is true. A byte in the wake_
 * pipe tells the window to look again, and work_changed_ does the same for the worker.
 */
#include "sheet/manager/manager_command_reader.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "app/windows/child_window_shell.h"
#include "sheet/manager/manager_protocol.h"

namespace arvolin {

namespace {

// Shown while a large command is made ready; none for a small one.
std::optional<ManagerWork> work_of(const WindowMessage& message) {
    // Reads only the note count the sender wrote, or the length of the entry list, so it is quick
    // enough for the reader thread: 1999 notes give nothing, 2000 give a bar starting at 0.0. A
    // library gets a text without a fraction.
    const std::string type = message.type();
    const ManagerMessage kind = MANAGER_MESSAGES.kind(type);
    if (kind == ManagerMessage::load_project) {
        const MessageValue* count = message.get(manager_field::PROJECT).find(manager_field::NOTE_COUNT);
        const std::int64_t notes = count ? count->as_int(0) : 0;
        if (notes < MANAGER_WORK_SHOWN_FROM) return std::nullopt;
        return ManagerWork{"Opening sheet project: " + std::to_string(notes) + " notes...", 0.0};
    }
    const MessageList* entries = message.get(manager_field::ENTRIES).list();
    const std::size_t count = entries ? entries->size() : 0;
    if (count < static_cast<std::size_t>(MANAGER_WORK_SHOWN_FROM)) return std::nullopt;
    return ManagerWork{"Reading the sheet library: " + std::to_string(count) + " entries...", std::nullopt};
}

// Thrown through the work when the reader stops (the window is ending).
struct Stopped {};

void make_pipe(int (&fds)[2]) {
    // Non-blocking matters at both ends: `take` reads until the pipe is empty, and a wake must not
    // stall on a full one.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot create a pipe");
    }
}

}  // namespace

ManagerCommandReader::ManagerCommandReader(ChildWindowLink& link, bool hooks) : link_(link), hooks_(hooks) {
    // The pipes come first, since the reader polls stop_ as soon as it runs.
    make_pipe(wake_);
    make_pipe(stop_);
    reader_ = std::thread([this] { read_loop(); });
    worker_ = std::thread([this] { work_loop(); });
}

ManagerCommandReader::~ManagerCommandReader() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so that the worker cannot check the flag and then fall asleep past
        // the notification.
        stopping_ = true;
    }
    work_changed_.notify_all();
    const char byte = 0;
    // The reader sleeps in poll, not on the condition variable, so it needs a byte of its own.
    [[maybe_unused]] const ssize_t ignored = ::write(stop_[1], &byte, 1);
    reader_.join();
    worker_.join();
    // Closed only after both joins, as either thread may still use the pipes until then.
    for (int fd : {wake_[0], wake_[1], stop_[0], stop_[1]}) ::close(fd);
}

void ManagerCommandReader::wake() {
    const char byte = 0;
    // A failed write on a full pipe loses nothing: the pipe is readable already, and one `take`
    // serves any number of bytes.
    [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
}

void ManagerCommandReader::read_loop() {
    pollfd watched[2] = {{link_.command_fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (bool first = true;; first = false) {
        // What was read with the start-up data waits in the link already: it is taken first.
        if (!first) {
            watched[0].revents = watched[1].revents = 0;
            // An interrupted poll falls through with both revents zero and merely looks for
            // commands once more.
            if (::poll(watched, 2, -1) < 0 && errno != EINTR) break;
            if (watched[1].revents != 0) return;
        }
        while (std::optional<WindowMessage> message = link_.next_command()) {
            const std::string type = message->type();
            const ManagerMessage kind = MANAGER_MESSAGES.kind(type);
            std::lock_guard lock(mutex_);
            // The hold and release commands act here and are not queued, so the window does not
            // see them.
            if (hooks_ && (kind == ManagerMessage::test_hold_work || kind == ManagerMessage::test_release_work)) {
                held_ = kind == ManagerMessage::test_hold_work;
                work_changed_.notify_all();
                continue;
            }
            auto slot = std::make_unique<Slot>();
            if (kind == ManagerMessage::library_entries || kind == ManagerMessage::load_project) {
                slot->ready = false;
                // The message must be measured before it is moved into the slot below. The raw
                // pointer stays good because slots_ owns the slot through a unique_ptr, whatever
                // happens to its neighbours.
                slot->shown = work_of(*message);
                to_make_ready_.push_back(slot.get());
                work_changed_.notify_all();
            }
            slot->command.message = std::move(*message);
            slots_.push_back(std::move(slot));
            wake();
        }
        if (link_.broken()) break;
    }
    std::lock_guard lock(mutex_);
    // Reached when the link broke or poll failed, not on a stop; the wake lets the window notice
    // through `ended`.
    ended_ = true;
    wake();
}

void ManagerCommandReader::work_loop() {
    for (;;) {
        Slot* slot = nullptr;
        std::vector<std::shared_ptr<void>> freeing;
        {
            std::unique_lock lock(mutex_);
            work_changed_.wait(lock, [&] {
                // Only the front is looked at, so work is done in arrival order and a job that
                // cannot start yet holds back what is behind it.
                return stopping_ || !to_free_.empty() || (!to_make_ready_.empty() && startable(*to_make_ready_.front()));
            });
            if (stopping_) return;
            freeing.swap(to_free_);
            if (!to_make_ready_.empty() && startable(*to_make_ready_.front())) {
                slot = to_make_ready_.front();
                to_make_ready_.pop_front();
            }
        }
        // Freed outside the lock, so that a long release does not hold up the window in `take`.
        freeing.clear();
        if (!slot) continue;
        try {
            make_ready(*slot);
        } catch (const Stopped&) {
            return;
        } catch (...) {
            // Out of memory, most likely: the command is dropped as one of no known kind.
            slot->command = Command{
                WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::unreadable)), std::nullopt, std::nullopt, {}};
        }
        std::lock_guard lock(mutex_);
        // Set on failure too; otherwise this slot would block the commands behind it for good.
        slot->ready = true;
        wake();
    }
}

bool ManagerCommandReader::startable(const Slot& slot) const {
    if (held_) return false;
    // A job reads the window's score: nothing before it may still be waiting to change it.
    return !slot.job || (!slots_.empty() && slots_.front().get() == &slot);
}

void ManagerCommandReader::add_work(std::optional<ManagerWork> shown, ManagerJob job) {
    auto slot = std::make_unique<Slot>();
    slot->ready = false;
    slot->shown = std::move(shown);
    slot->job = std::move(job);
    {
        std::lock_guard lock(mutex_);
        // Both queues grow under one lock, which keeps their order the same; `startable` counts on
        // that when it waits for a job to reach the front of slots_.
        to_make_ready_.push_back(slot.get());
        slots_.push_back(std::move(slot));
    }
    work_changed_.notify_all();
}

bool ManagerCommandReader::has_work() const {
    std::lock_guard lock(mutex_);
    for (const auto& slot : slots_) {
        if (slot->job || slot->command.then) return true;
    }
    return false;
}

void ManagerCommandReader::make_ready(Slot& slot) {
    if (slot.job) {
        // The job is dropped here, on the worker, with what it holds.
        ManagerJob job = std::move(slot.job);
        slot.job = nullptr;
        std::function<void()> then = job();
        // A job that returns no continuation gets an empty one, so `then` is set for every
        // finished job.
        slot.command.then = then ? std::move(then) : [] {};
        return;
    }
    // Called without mutex_ held, as it locks it itself. It is also where a load gives up when the
    // reader stops; decoding a library has no such point and runs to its end.
    const auto progress = [&](double fraction) {
        std::lock_guard lock(mutex_);
        if (stopping_) throw Stopped{};
        if (slot.shown && slot.shown->progress) slot.shown->progress = fraction;
        wake();
    };
    Command& command = slot.command;
    ManagerCommand decoded = decode_manager_command(command.message);
    // Only after decoding, which needs the full message. The type is kept because `take` reads it.
    command.message = WindowMessage(command.message.type());  // its texts are freed here
    if (decoded.kind == ManagerMessage::load_project) {
        progress(0.4);
        // Decoding counts as the first 0.4 and preparation fills the rest: half prepared shows 0.4
        // + 0.6 * 0.5 = 0.7.
        command.project = prepare_review_project(decoded.project.score_data, decoded.project.original_score_data,
                                                 [&](double done) { progress(0.4 + 0.6 * done); });
        decoded.project.score_data = nullptr;
        decoded.project.original_score_data = nullptr;
    }
    command.command = std::move(decoded);
}

std::vector<ManagerCommandReader::Command> ManagerCommandReader::take() {
    char drained[64];
    // Drained before the slots are read: a byte written afterwards stays for the next call,
    // whereas the other order could swallow the wake of a slot just missed.
    while (::read(wake_[0], drained, sizeof drained) > 0) {
    }
    std::vector<Command> taken;
    std::unique_lock lock(mutex_);
    // A job behind what is taken now may start.
    struct Notify {
        std::condition_variable& changed;
        ~Notify() { changed.notify_all(); }
    } notify{work_changed_};
    const auto take_slot = [&](auto at) {
        const bool close = MANAGER_MESSAGES.kind((*at)->command.message.type()) == ManagerMessage::close;
        taken.push_back(std::move((*at)->command));
        return close;
    };
    // With A ready, a library not ready, B ready, a report and a close, this loop takes A; the
    // next one skips the library and B, then takes the report and the close.
    while (!slots_.empty() && slots_.front()->ready) {
        const bool close = take_slot(slots_.begin());
        slots_.pop_front();
        if (close) return taken;
    }
    for (auto at = slots_.begin(); at != slots_.end();) {
        // A slot not ready yet is the worker's: its message is being replaced without the lock.
        if (!(*at)->ready) {
            ++at;
            continue;
        }
        const std::string type = (*at)->command.message.type();
        const ManagerMessage kind = MANAGER_MESSAGES.kind(type);
        if (type != test_hook::REPORT && kind != ManagerMessage::close) {
            ++at;
            continue;
        }
        const bool close = take_slot(at);
        at = slots_.erase(at);
        if (close) break;
    }
    return taken;
}

bool ManagerCommandReader::waiting() const {
    std::lock_guard lock(mutex_);
    for (const auto& slot : slots_) {
        if (!slot->ready) return true;
    }
    return false;
}

std::optional<ManagerWork> ManagerCommandReader::work() const {
    std::lock_guard lock(mutex_);
    for (const auto& slot : slots_) {
        // The first unready slot decides alone: if it is too small to show, nothing is shown even
        // when a large one waits behind it.
        if (!slot->ready) return slot->shown;
    }
    return std::nullopt;
}

bool ManagerCommandReader::ended() const {
    std::lock_guard lock(mutex_);
    // Slots still being made ready count as well, so the window does not end ahead of its last
    // command or job.
    return ended_ && slots_.empty();
}

void ManagerCommandReader::discard(std::shared_ptr<void> replaced) {
    {
        std::lock_guard lock(mutex_);
        to_free_.push_back(std::move(replaced));
    }
    work_changed_.notify_all();
}

}  // namespace arvolin
