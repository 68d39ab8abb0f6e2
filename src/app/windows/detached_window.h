// Detached windows: the main process's proxy for one window running in a child process, and the
// child's end of the link.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "app/windows/child_process.h"
#include "app/windows/child_window_profile.h"
#include "app/windows/message_queue.h"
#include "app/windows/window_message.h"

namespace arvolin {

// Descriptor numbers of the two pipes inside a window child.
inline constexpr int CHILD_COMMAND_FD = 3;
inline constexpr int CHILD_EVENT_FD = 4;

struct DetachedWindowOptions {
    std::string kind;          // the child kind our executable is started as (table of child entries)
    std::string process_name;  // e.g. "ArvolinTrackInspector"; the system keeps 15 bytes
    std::string executable;    // empty: child_executable_path()
};

// A kind of window started from our own executable.
inline DetachedWindowOptions detached_window_options(const ChildWindowProfile& profile) {
    return {profile.kind, profile.process_name, {}};
}

// One open detached window, seen from the main process. The proxy owns the command queue and the
// child; events come back on the kind's EventQueue, each tagged with sender().
// Used on the main thread; is_alive() and send() may also be called from one other thread.
class DetachedWindowProxy {
public:
    // Makes the command queue, starts the child at once and puts `startup` as its first command
    // (start-up data never travels on the command line). `events`: the queue of this window kind,
    // or null for a window that answers nothing. Throws ChildProcessError or QueueError when the
    // child cannot be started.
    DetachedWindowProxy(DetachedWindowOptions options, const WindowMessage& startup, EventQueue* events);
    // The same with a start-up message encoded before (a large one, off the main thread).
    DetachedWindowProxy(DetachedWindowOptions options, EncodedWindowMessage startup, EventQueue* events);
    // Contained: a child still held is asked to end through the end of its command queue, then
    // killed if it does not end within half a second.
    virtual ~DetachedWindowProxy();
    DetachedWindowProxy(const DetachedWindowProxy&) = delete;
    DetachedWindowProxy& operator=(const DetachedWindowProxy&) = delete;

    // True when a child is held and it runs.
    bool is_alive() noexcept;
    // True until a close has released the child.
    bool holds_child() const noexcept;
    // The child's process id while it is held.
    std::optional<pid_t> pid() const noexcept;
    // Tag of the events this child sends (0 for a window without an event queue).
    std::uint64_t sender() const noexcept { return sender_; }
    bool sent(const WindowEvent& event) const noexcept { return sender_ != 0 && event.sender == sender_; }
    const DetachedWindowOptions& options() const noexcept { return options_; }

    // Puts {"type": "focus"} when the child runs.
    void focus() noexcept;
    // Puts a copy of `message` only while the child runs; false when the child is not running or
    // the put failed (a closed or broken queue; the message is lost).
    bool send(const WindowMessage& message) noexcept;
    // The same for a message encoded before; it is consumed either way.
    bool send(EncodedWindowMessage&& message) noexcept;

    // The common close. No child held: true. A running child gets {"type": "close"}; with `wait`
    // the proxy waits up to max(0.1, timeout_seconds) for it to end, then terminates it and waits
    // 1.0 s more. Once the child no longer runs it is reaped and released, the command queue is
    // closed (handing over what is buffered, at most `flush_deadline`) and the answer is true;
    // otherwise false, and a later close finishes the job. Never throws.
    bool close(bool wait = false, double timeout_seconds = 2.0,
               std::chrono::milliseconds flush_deadline = std::chrono::milliseconds(1000)) noexcept;

    // Ends the child at once (it can no longer be heard: its event stream broke) and waits up to
    // 1.0 s for it; a close afterwards releases it without waiting. Never throws.
    void terminate() noexcept;

    // The close that always releases: "close" to a running child, a wait of `first_wait_seconds`,
    // termination and a 1.0 s wait when it still runs, then the child is dropped whatever happened
    // and the command queue closed after handing over what is buffered. Never throws.
    void close_and_release(double first_wait_seconds = 2.0) noexcept;

private:
    struct Link {
        ChildProcess child;
        std::unique_ptr<MessageSender> commands;
    };
    std::shared_ptr<Link> link() const;
    void release(const std::shared_ptr<Link>& link, std::chrono::milliseconds flush_deadline) noexcept;

    DetachedWindowOptions options_;
    std::uint64_t sender_ = 0;
    mutable std::mutex mutex_;
    std::shared_ptr<Link> link_;
};

// The child's end: the command queue it reads and the event queue it answers on.
class ChildWindowLink {
public:
    // In a child started by a DetachedWindowProxy, before anything else: dies with the main
    // process, ignores SIGPIPE, closes stray descriptors, names itself `process_name` (15 bytes
    // kept) and takes over the two pipes. Throws QueueError when there is no command pipe.
    static ChildWindowLink connect(std::string_view process_name = {});
    // For tests: a link over any two pipe ends (`events` may be empty).
    ChildWindowLink(UniqueFd commands, UniqueFd events);

    // The start-up data: the first command, waited for at most `timeout`. Throws QueueError
    // (QueueClosedError when the main process has gone) or MessageFormatError.
    WindowMessage read_startup(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The next command without waiting; nullopt when none has arrived or the queue broke.
    std::optional<WindowMessage> next_command() noexcept;
    // Reads the waiting commands in order, at most `limit`, handing each to `handler`, which
    // answers whether to read on. Returns the number handled. Never waits.
    std::size_t drain_commands(const std::function<bool(const WindowMessage&)>& handler,
                               std::size_t limit = std::numeric_limits<std::size_t>::max());
    // The command queue has ended (the main process closed it or has gone) or failed: the window
    // should end its loop.
    bool broken() const noexcept { return broken_; }
    // The descriptor commands arrive on, for waiting on it beside the window's own input.
    int command_fd() const noexcept { return commands_.fd(); }

    // Guarded put on the event queue; false when it was not taken.
    bool send(const WindowMessage& message) noexcept;
    // The same for a message encoded before (on another thread).
    bool send(EncodedWindowMessage&& message) noexcept;
    // Hands over the buffered events (at most `flush_deadline`) and closes both queues.
    void finish(std::chrono::milliseconds flush_deadline = std::chrono::seconds(2)) noexcept;

private:
    MessageReceiver commands_;
    std::unique_ptr<MessageSender> events_;
    bool broken_ = false;
};

// Keeps a loop at a fixed frame rate on a monotonic clock.
class FramePacer {
public:
    explicit FramePacer(double frames_per_second);
    // Sleeps until the next frame is due; a late frame is not made up for.
    void wait_next_frame();

private:
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace arvolin
