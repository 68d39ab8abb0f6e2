/*
 * Starts a window in a child process and carries messages both ways: commands go down one pipe,
 * events come back on another. DetachedWindowProxy is the parent's side. It makes the pipes,
 * spawns the child with them as descriptors 3 and 4, puts the start-up message first, and later
 * closes, kills or releases the child. ChildWindowLink is the child's side: connect() takes over
 * the descriptors, read_startup() must come before other reads, and next_command() then polls
 * without waiting. The proxy's mutex guards only the pointer to the shared Link, never a wait.
 */
#include "app/windows/detached_window.h"

#include "engine/scheduler.h"
#include "process/spawn.h"

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace arvolin {

namespace {

std::chrono::milliseconds seconds_to_ms(double seconds) {
    // Adding 0.5 before the cut rounds to the nearest millisecond for values from zero up: 0.0126
    // s is 12.6, then 13.1, so 13 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5));
}

// SIGKILL takes effect soon but not instantly; this bounds the wait in which the dead child is
// reaped.
constexpr std::chrono::milliseconds AFTER_TERMINATION_WAIT{1000};

bool descriptor_open(int fd) {
    // F_GETFD changes nothing and fails only for a number that is not an open descriptor.
    return ::fcntl(fd, F_GETFD) >= 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DetachedWindowProxy

DetachedWindowProxy::DetachedWindowProxy(DetachedWindowOptions options, const WindowMessage& startup,
                                         EventQueue* events)
    : DetachedWindowProxy(std::move(options), EncodedWindowMessage(startup), events) {}

DetachedWindowProxy::DetachedWindowProxy(DetachedWindowOptions options, EncodedWindowMessage startup,
                                         EventQueue* events)
    : options_(std::move(options)) {
    // Both pipes must exist before the spawn, since the child gets its ends through the request's
    // descriptor list.
    MessagePipe commands = make_message_pipe();
    std::optional<EventQueue::Channel> channel;
    if (events != nullptr) {
        channel = events->open_channel();
        sender_ = channel->sender;
    }
    // Shared, so that a call on another thread keeps the child and its queue alive while this
    // thread releases them.
    auto link = std::make_shared<Link>();
    link->commands = std::make_unique<MessageSender>(std::move(commands.write_end), "ArvolinCmdQueue");

    ChildSpawnRequest request;
    request.executable = options_.executable;
    request.argv0 = options_.process_name;
    request.arguments = child_kind_arguments(options_.kind);
    request.descriptors.emplace_back(commands.read_end.get(), CHILD_COMMAND_FD);
    if (channel) {
        request.descriptors.emplace_back(channel->child_end.get(), CHILD_EVENT_FD);
    }
    link->child = ChildProcess::spawn(request);
    // Only the child holds these ends now, so its death reads as the end of the stream here.
    commands.read_end.reset();
    if (channel) {
        channel->child_end.reset();
    }

    try {
        link->commands->put(std::move(startup));
    } catch (...) {
        // The proxy's destructor does not run when its constructor throws, and ChildProcess never
        // kills on its own, so the child would be left running without start-up data.
        link->child.terminate();
        link->child.wait_for(AFTER_TERMINATION_WAIT);
        throw;
    }
    // Set last: link() gives null until the child runs and has its first message queued.
    link_ = std::move(link);
}

DetachedWindowProxy::~DetachedWindowProxy() {
    const std::shared_ptr<Link> held = link();
    if (!held) {
        return;
    }
    if (held->child.is_running()) {
        held->commands->close(std::chrono::milliseconds(0));  // end of its commands: the child ends
        if (!held->child.wait_for(std::chrono::milliseconds(500))) {
            held->child.terminate();
            // Together with the wait above, the destructor spends about one second at most waiting
            // for the child.
            held->child.wait_for(std::chrono::milliseconds(500));
        }
    }
    // For a child that was running, this closes the command queue a second time, so
    // MessageSender::close has to bear being repeated.
    release(held, std::chrono::milliseconds(0));
}

std::shared_ptr<DetachedWindowProxy::Link> DetachedWindowProxy::link() const {
    // Callers get their own reference and then work without the lock, so a long wait in close()
    // does not block is_alive() or send() on the other thread.
    std::lock_guard lock(mutex_);
    return link_;
}

void DetachedWindowProxy::release(const std::shared_ptr<Link>& held,
                                  std::chrono::milliseconds flush_deadline) noexcept {
    {
        std::lock_guard lock(mutex_);
        // Only the link the caller worked on is dropped. The queue is closed outside the lock,
        // because flushing may last until the deadline.
        if (link_ == held) {
            link_.reset();
        }
    }
    held->commands->close(flush_deadline);
}

bool DetachedWindowProxy::is_alive() noexcept {
    const std::shared_ptr<Link> held = link();
    return held && held->child.is_running();
}

bool DetachedWindowProxy::holds_child() const noexcept {
    // Stays true for a child that has ended by itself, until a close releases it; is_alive() is
    // the one that asks about the process.
    return link() != nullptr;
}

std::optional<pid_t> DetachedWindowProxy::pid() const noexcept {
    const std::shared_ptr<Link> held = link();
    if (!held) {
        return std::nullopt;
    }
    return held->child.pid();
}

void DetachedWindowProxy::focus() noexcept {
    send(WindowMessage(FOCUS_MESSAGE));
}

bool DetachedWindowProxy::send(const WindowMessage& message) noexcept {
    const std::shared_ptr<Link> held = link();
    // The child can still end between this check and the put, so true means the message was
    // queued, not that the window read it.
    if (!held || !held->child.is_running()) {
        return false;
    }
    return held->commands->try_put(message);
}

bool DetachedWindowProxy::send(EncodedWindowMessage&& message) noexcept {
    const std::shared_ptr<Link> held = link();
    if (!held || !held->child.is_running()) {
        return false;
    }
    return held->commands->try_put(std::move(message));
}

bool DetachedWindowProxy::close(bool wait, double timeout_seconds,
                                std::chrono::milliseconds flush_deadline) noexcept {
    const std::shared_ptr<Link> held = link();
    if (!held) {
        return true;
    }
    if (held->child.is_running()) {
        held->commands->try_put(WindowMessage(CLOSE_MESSAGE));
        if (wait) {
            // Even a timeout of 0 gives the child 100 ms to act on the close message before it is
            // killed.
            if (!held->child.wait_for(seconds_to_ms(std::max(0.1, timeout_seconds)))) {
                held->child.terminate();
                held->child.wait_for(AFTER_TERMINATION_WAIT);
            }
        }
    }
    // Asked again because the child may have ended during the wait or by itself. Without `wait` a
    // running child is usually still there, so the first call gives false and the link is kept.
    // Each later call to a running child queues another close message.
    if (held->child.is_running()) {
        return false;
    }
    release(held, flush_deadline);
    return true;
}

void DetachedWindowProxy::terminate() noexcept {
    const std::shared_ptr<Link> held = link();
    if (held && held->child.is_running()) {
        // The link is kept, so holds_child() remains true until a close follows.
        held->child.terminate();
        held->child.wait_for(AFTER_TERMINATION_WAIT);
    }
}

void DetachedWindowProxy::close_and_release(double first_wait_seconds) noexcept {
    const std::shared_ptr<Link> held = link();
    if (!held) {
        return;
    }
    if (held->child.is_running()) {
        held->commands->try_put(WindowMessage(CLOSE_MESSAGE));
        // Unlike close(), a wait of 0 is allowed here: the child is then killed at once unless it
        // has already ended.
        if (!held->child.wait_for(seconds_to_ms(std::max(0.0, first_wait_seconds)))) {
            held->child.terminate();
            held->child.wait_for(AFTER_TERMINATION_WAIT);
        }
    }
    // Releases without asking whether the child is gone; one that outlived the kill wait is left
    // to ChildProcess to reap.
    release(held, std::chrono::milliseconds(1000));
}

// ---------------------------------------------------------------------------------------------
// ChildWindowLink

ChildWindowLink ChildWindowLink::connect(std::string_view process_name) {
    arm_parent_death_signal();
    ignore_broken_pipe_signal();
    // Everything from 5 up is closed, which leaves the standard streams and the two pipe numbers 3
    // and 4. It must run before this process opens descriptors of its own, or those would be
    // closed too.
    close_descriptors_from(CHILD_EVENT_FD + 1);
    if (!process_name.empty()) {
        set_current_thread_name(process_name);
    }
    if (!descriptor_open(CHILD_COMMAND_FD)) {
        throw QueueError("this process was not started as a detached window: it has no command queue");
    }
    // Programs this window starts in turn must not hold our pipes open.
    ::fcntl(CHILD_COMMAND_FD, F_SETFD, FD_CLOEXEC);
    UniqueFd events;
    // The event pipe is optional: a proxy made without an EventQueue passes none, and send() then
    // answers false.
    if (descriptor_open(CHILD_EVENT_FD)) {
        ::fcntl(CHILD_EVENT_FD, F_SETFD, FD_CLOEXEC);
        events.reset(CHILD_EVENT_FD);
    }
    return ChildWindowLink(UniqueFd(CHILD_COMMAND_FD), std::move(events));
}

ChildWindowLink::ChildWindowLink(UniqueFd commands, UniqueFd events) : commands_(std::move(commands)) {
    if (events) {
        events_ = std::make_unique<MessageSender>(std::move(events), "ArvolinEvtQueue");
    }
}

WindowMessage ChildWindowLink::read_startup(std::chrono::milliseconds timeout) {
    // Takes whatever command comes first without checking its type, so the sender has to queue the
    // start-up data before anything else. Errors from the read itself pass through to the caller,
    // unlike in next_command().
    std::optional<WindowMessage> startup = commands_.get(timeout);
    if (!startup) {
        throw QueueError("the window's start-up data did not arrive");
    }
    return std::move(*startup);
}

std::optional<WindowMessage> ChildWindowLink::next_command() noexcept {
    // Once set, the flag is never cleared and the pipe is not read again. An empty answer means
    // either "nothing yet" or "ended"; broken() tells them apart.
    if (broken_) {
        return std::nullopt;
    }
    try {
        return commands_.get();
    } catch (...) {
        broken_ = true;  // end of file, a failed read or a garbled command all end the window
        return std::nullopt;
    }
}

std::size_t ChildWindowLink::drain_commands(const std::function<bool(const WindowMessage&)>& handler,
                                            std::size_t limit) {
    std::size_t handled = 0;
    while (handled < limit) {
        std::optional<WindowMessage> command = next_command();
        if (!command) {
            break;
        }
        // Counted before the handler answers, so the command that stops the loop is included. With
        // three waiting and a handler that refuses the second, the result is 2 and the third stays
        // queued.
        ++handled;
        if (!handler(*command)) {
            break;
        }
    }
    return handled;
}

bool ChildWindowLink::send(const WindowMessage& message) noexcept {
    return events_ != nullptr && events_->try_put(message);
}

bool ChildWindowLink::send(EncodedWindowMessage&& message) noexcept {
    return events_ != nullptr && events_->try_put(std::move(message));
}

void ChildWindowLink::finish(std::chrono::milliseconds flush_deadline) noexcept {
    if (events_) {
        // Events are flushed first, so the last answers of the window still get out before the
        // command side is closed.
        events_->close(flush_deadline);
    }
    commands_.close();
}

// ---------------------------------------------------------------------------------------------
// FramePacer

FramePacer::FramePacer(double frames_per_second)
    : period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(1.0 / std::max(1.0, frames_per_second)))),
      next_(std::chrono::steady_clock::now() + period_) {}

void FramePacer::wait_next_frame() {
    const auto now = std::chrono::steady_clock::now();
    if (next_ > now) {
        std::this_thread::sleep_until(next_);
        // Steps from the due time, not from the wake-up, so late wake-ups do not add up. At 10
        // frames per second, arriving at 150 ms for a frame due at 200 sleeps until 200 and sets
        // 300.
        next_ += period_;
    } else {
        // A late frame returns at once and starts a new rhythm: arriving at 320 ms for 300 sets
        // 420, so no burst of frames follows a stall.
        next_ = now + period_;
    }
}

}  // namespace arvolin
