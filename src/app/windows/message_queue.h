// Queues of window messages between processes: pipes carrying length-prefixed UTF-8 JSON frames
// (a 4-byte big-endian length, then the text of encode_window_message).
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/windows/window_message.h"
#include "engine/json_document.h"

namespace arvolin {

// A queue that is closed, broken (its other end gone or a write failed) or over its limits.
class QueueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The other end has gone (end of file) or this end was closed: no message will come any more.
class QueueClosedError : public QueueError {
public:
    using QueueError::QueueError;
};

// Largest frame accepted either way; anything longer means a corrupt stream.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 256u * 1024u * 1024u;
// Largest amount of encoded messages a sender holds while its reader does not keep up.
inline constexpr std::size_t MAX_OUTBOX_BYTES = 512u * 1024u * 1024u;

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

struct MessagePipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// A new pipe; both ends close-on-exec. Throws QueueError when the system refuses.
MessagePipe make_message_pipe();

// Writing to a pipe whose reader has gone must fail with an error, not end the process.
// Idempotent; every sender calls it.
void ignore_broken_pipe_signal() noexcept;

// A message encoded into its frame ahead of the put, so that a large one can be encoded on
// another thread than the one that puts it. Throws MessageFormatError as put() does.
class EncodedWindowMessage {
public:
    explicit EncodedWindowMessage(const WindowMessage& message);
    const std::string& frame() const noexcept { return frame_; }

private:
    friend class MessageSender;
    std::string frame_;
};

// The writing end of a queue. put() encodes at once (the message is copied) and leaves the frame
// in an outbox that an I/O thread of its own hands to the pipe, so put never waits for the reader.
// Several threads may put; each writer's messages arrive in the order they were put.
class MessageSender {
public:
    // `thread_name`: name of the I/O thread (cut to 15 bytes).
    explicit MessageSender(UniqueFd write_end, std::string thread_name = "ArvolinQueueOut");
    // Closes with a short hand-over deadline.
    ~MessageSender();
    MessageSender(const MessageSender&) = delete;
    MessageSender& operator=(const MessageSender&) = delete;

    // Throws QueueError when the queue is closed, broken or its outbox full, and
    // MessageFormatError for a message that cannot be encoded.
    void put(const WindowMessage& message);
    // put() with every failure swallowed; false when the message was not taken.
    bool try_put(const WindowMessage& message) noexcept;
    // The same for a message encoded before; its frame is moved into the outbox.
    void put(EncodedWindowMessage&& message);
    bool try_put(EncodedWindowMessage&& message) noexcept;

    // Waits until the outbox has been handed to the pipe, at most `deadline`; true when it has.
    bool flush(std::chrono::milliseconds deadline) noexcept;
    // Refuses further puts, hands over what is buffered for at most `deadline`, then drops the
    // rest and closes the pipe. True when nothing was dropped. Never throws; a second close
    // answers as the first.
    bool close(std::chrono::milliseconds deadline = std::chrono::milliseconds(1000)) noexcept;

    bool is_closed() const;
    // The pipe failed (reader gone): every later put fails.
    bool is_broken() const;
    // Encoded bytes not yet handed to the pipe.
    std::size_t pending_bytes() const;

private:
    void run_io();
    bool write_all(const std::string& frame);

    UniqueFd fd_;
    std::string thread_name_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable drained_;
    std::deque<std::string> outbox_;
    std::size_t pending_bytes_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool broken_ = false;
    bool stop_ = false;
    bool close_result_ = true;
    std::thread io_thread_;
};

// The reading end of a queue; reads never wait unless asked to.
class MessageReceiver {
public:
    explicit MessageReceiver(UniqueFd read_end);
    MessageReceiver(MessageReceiver&&) noexcept = default;
    MessageReceiver& operator=(MessageReceiver&&) noexcept = default;

    // The next whole message, or nullopt when none has fully arrived. Throws QueueClosedError
    // once the writers have gone and every whole message was read (a half frame left by a
    // killed writer is dropped), QueueError for a corrupt stream (the queue is then broken),
    // and MessageFormatError for one frame that is not a message (that frame is skipped; the
    // queue stays usable). A frame nested deeper than MAX_MESSAGE_NESTING is refused as soon as
    // its bytes show it: the rest of it is dropped as it arrives, never held.
    std::optional<WindowMessage> get();
    // As get(), waiting up to `timeout` for a message to arrive; nullopt when none came.
    std::optional<WindowMessage> get(std::chrono::milliseconds timeout);

    // Size of the frame the last get() answered with a message.
    std::size_t last_frame_bytes() const { return last_frame_bytes_; }

    void close() noexcept;
    bool is_closed() const { return !fd_; }
    int fd() const { return fd_.get(); }

private:
    std::optional<WindowMessage> take_frame();
    void frame_consumed(std::size_t bytes) noexcept;

    UniqueFd fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // first unread byte in buffer_
    std::size_t end_ = 0;    // one past the last received byte
    bool at_end_ = false;
    bool broken_ = false;
    JsonNestingScanner nesting_{MAX_MESSAGE_NESTING};  // of the frame under way
    std::size_t scanned_ = 0;   // bytes of that frame's text the scanner has read
    std::size_t discard_ = 0;   // bytes of a refused frame still to come and be dropped
    std::size_t last_frame_bytes_ = 0;
};

// An event from a child window together with the tag of the child that sent it.
struct WindowEvent {
    std::uint64_t sender = 0;
    WindowMessage message;
    // Its place in the order in which its queue's events arrived (the first is 1).
    std::uint64_t serial = 0;
    // What the queue's preparer made of it off the main thread, if anything.
    std::any prepared = {};
};

// The main window's queue for one window kind, kept for the whole run. Every child gets its own
// pipe (a channel), so a child killed in the middle of a message never garbles the messages of
// the next window of the same kind, and every event says which child sent it.
//
// A reader thread of the queue reads the channels, decodes each frame and runs the preparer on
// it, so the main thread only takes finished events: however large a message, taking it costs
// the main thread nothing that grows with its size. The reader holds at most MAX_READY_EVENTS
// (or MAX_READY_BYTES of frames) that the main thread has not taken; beyond that it stops
// reading and the children's own outboxes hold the rest.
class EventQueue {
public:
    struct Channel {
        std::uint64_t sender = 0;  // tag of the events that come through this channel
        UniqueFd child_end;        // the writing end, to hand to the child and then close here
    };
    // Runs on the reader thread for every event as it arrives, in arrival order, before the main
    // thread can take it: work that grows with a message (parsing a document it carries,
    // dropping what the main thread has no use for) belongs here. Exceptions are swallowed.
    using Preparer = std::function<void(WindowEvent&)>;

    static constexpr std::size_t MAX_READY_EVENTS = 1024;
    static constexpr std::size_t MAX_READY_BYTES = 64u * 1024u * 1024u;

    explicit EventQueue(std::string name = {});
    // close().
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Throws QueueError when the queue is closed or no pipe can be made.
    Channel open_channel();
    // Replaces the preparer; events already prepared stay as they are.
    void set_preparer(Preparer preparer);

    // What one reading step found: an event; a channel whose stream was corrupt (`event` then
    // holds only its sender; the channel is gone and its child will send nothing more that can
    // be read); or nothing waiting.
    enum class Step { event, broken, empty };
    // One step: at most one event or report, in arrival order. Channels whose child has gone are
    // dropped once their whole messages were read; frames that are no message are dropped by
    // the reader. Never throws.
    Step next(std::optional<WindowEvent>& event) noexcept;

    // The next whole event without waiting, or nullopt when none is waiting (also after close).
    // Reports of broken channels are passed over. Never throws.
    std::optional<WindowEvent> get() noexcept;
    // As get(), waiting up to `timeout` (for tests and the shutdown path).
    std::optional<WindowEvent> get(std::chrono::milliseconds timeout) noexcept;

    // Serial of the latest event that has arrived (0 before the first).
    std::uint64_t last_serial() const;
    // The reader thread is running the preparer on an event; how many events it has prepared.
    bool preparing() const;
    std::uint64_t events_prepared() const;
    // Takes an applied event back so that what it holds is freed on the reader thread, not on
    // the caller's. Never throws.
    void dispose(WindowEvent&& event) noexcept;

    // Stops reading and drops every channel. A reader still preparing an event is not waited
    // for beyond a short while: it finishes on its own and then ends. Never throws.
    void close() noexcept;
    bool is_closed() const;
    std::size_t channel_count() const;
    const std::string& name() const { return name_; }

private:
    // Everything the reader thread uses, shared with it so that it may outlive the queue.
    struct State;

    std::string name_;
    std::shared_ptr<State> state_;
};

}  // namespace arvolin
