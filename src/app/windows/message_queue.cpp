/*
 * Carries window messages over pipes, each as a frame of a four-byte length and the encoded text.
 * A sender's put only queues the frame; an I/O thread started by the first put writes it to a
 * non-blocking pipe. On the other end a MessageReceiver rebuilds frames from the bytes that have
 * arrived. An EventQueue runs one detached reader thread over the receivers of its open channels,
 * which prepares the events and hands them over through a ready list under a mutex; events passed
 * to dispose go back to that thread to be freed.
 */
#include "app/windows/message_queue.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "app/windows/child_process.h"
#include "engine/scheduler.h"

namespace arvolin {

namespace {

constexpr std::size_t HEADER_BYTES = 4;
// The least free space get() makes in its buffer before a read, and the size a grown buffer is cut
// back to once it is empty.
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t PIPE_CAPACITY = 1024 * 1024;
// Most bytes one get() takes from the pipe before it answers.
constexpr std::size_t MAX_READ_PER_GET = 4 * PIPE_CAPACITY;
// How often a blocked I/O thread looks whether it should give up.
constexpr int WRITE_POLL_MS = 50;

std::string system_error_text(int error) {
    return std::strerror(error);
}

void set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        throw QueueError("could not make a queue pipe non-blocking: " + system_error_text(errno));
    }
}

std::atomic<std::uint64_t> next_sender{1};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int UniqueFd::release() noexcept {
    return std::exchange(fd_, -1);
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// O_CLOEXEC is set as the pipe is made, so a child started by another thread at that moment does
// not keep an end open and hide the end of the stream.
MessagePipe make_message_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw QueueError("could not make a queue pipe: " + system_error_text(errno));
    }
    // A roomier pipe lets a large message cross in a few frames of a reader that only reads
    // what is there each frame; the system may refuse, and the default size still works.
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(PIPE_CAPACITY));
    return MessagePipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Without this, writing to a pipe whose reader has gone would kill the process; with it the write
// fails with EPIPE and write_all() returns false. The setting holds for the whole process.
void ignore_broken_pipe_signal() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// ---------------------------------------------------------------------------------------------
// MessageSender

MessageSender::MessageSender(UniqueFd write_end, std::string thread_name)
    : fd_(std::move(write_end)), thread_name_(std::move(thread_name)) {
    ignore_broken_pipe_signal();
    if (!fd_) {
        throw QueueError("a queue needs an open pipe");
    }
    set_non_blocking(fd_.get());
}

MessageSender::~MessageSender() {
    close(std::chrono::milliseconds(500));
}

EncodedWindowMessage::EncodedWindowMessage(const WindowMessage& message) {
    const std::string text = encode_window_message(message);
    if (text.size() > MAX_MESSAGE_BYTES) {
        throw MessageFormatError("window message of " + std::to_string(text.size()) +
                                 " bytes is larger than a queue carries");
    }
    frame_.reserve(HEADER_BYTES + text.size());
    const auto length = static_cast<std::uint32_t>(text.size());
    frame_.push_back(static_cast<char>((length >> 24) & 0xFF));
    frame_.push_back(static_cast<char>((length >> 16) & 0xFF));
    frame_.push_back(static_cast<char>((length >> 8) & 0xFF));
    frame_.push_back(static_cast<char>(length & 0xFF));
    frame_.append(text);
}

void MessageSender::put(const WindowMessage& message) {
    put(EncodedWindowMessage(message));
}

// Takes the frame out of `message` before the checks, so the message is left empty even when this
// throws. A normal return means queued, not delivered.
void MessageSender::put(EncodedWindowMessage&& message) {
    std::string frame = std::move(message.frame_);
    message.frame_.clear();
    std::lock_guard lock(mutex_);
    if (closing_ || closed_) {
        throw QueueClosedError("the queue is closed");
    }
    if (broken_) {
        throw QueueError("the queue is broken: its reader has gone");
    }
    // pending_bytes_ still counts the frame being written, because run_io() subtracts it only
    // after the write.
    if (pending_bytes_ + frame.size() > MAX_OUTBOX_BYTES) {
        throw QueueError("the queue's reader is not keeping up; message dropped");
    }
    pending_bytes_ += frame.size();
    outbox_.push_back(std::move(frame));
    // closing_ was checked under this same lock, so no thread can start after close() has taken
    // io_thread_ to join it.
    if (!io_thread_.joinable()) {
        io_thread_ = std::thread([this] { run_io(); });
    }
    work_ready_.notify_one();
}

bool MessageSender::try_put(const WindowMessage& message) noexcept {
    try {
        put(message);
        return true;
    } catch (...) {
        return false;
    }
}

bool MessageSender::try_put(EncodedWindowMessage&& message) noexcept {
    try {
        put(std::move(message));
        return true;
    } catch (...) {
        return false;
    }
}

// Writes one frame at a time with the lock released, so put() does not wait for a slow reader.
// `writing_` covers the time when a frame has left the outbox but is not wholly in the pipe;
// without it flush() and close() would report success too early.
void MessageSender::run_io() {
    try {
        set_current_thread_name(thread_name_);
    } catch (...) {
    }
    std::unique_lock lock(mutex_);
    while (true) {
        work_ready_.wait(lock, [this] { return stop_ || !outbox_.empty(); });
        // stop_ wins over queued frames: close() sets it only after its own wait, so what is left
        // by then is dropped.
        if (stop_ || broken_) {
            break;
        }
        std::string frame = std::move(outbox_.front());
        outbox_.pop_front();
        writing_ = true;
        lock.unlock();
        const bool written = write_all(frame);
        lock.lock();
        writing_ = false;
        pending_bytes_ -= frame.size();
        if (!written) {
            if (!stop_) {
                broken_ = true;
            }
            // The failed frame may be cut short in the pipe, and a reader would take later frames
            // for its missing part, so the rest of the outbox goes too.
            for (const std::string& dropped : outbox_) {
                pending_bytes_ -= dropped.size();
            }
            outbox_.clear();
        }
        if (outbox_.empty()) {
            drained_.notify_all();
        }
    }
    drained_.notify_all();
}

// The pipe may take a frame in parts, and `done` marks how far it got: 65536 of 100004 bytes
// written leaves 34468 for the next round. stop_ is checked before each write and a full pipe is
// waited for in short polls, so close() can end a blocked write.
bool MessageSender::write_all(const std::string& frame) {
    std::size_t done = 0;
    while (done < frame.size()) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) {
                return false;
            }
        }
        const ssize_t count = ::write(fd_.get(), frame.data() + done, frame.size() - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiting{fd_.get(), POLLOUT, 0};
            const int ready = ::poll(&waiting, 1, WRITE_POLL_MS);
            if (ready > 0 && (waiting.revents & (POLLERR | POLLNVAL)) != 0 &&
                (waiting.revents & POLLOUT) == 0) {
                return false;
            }
            continue;
        }
        return false;  // EPIPE (reader gone) or another failure
    }
    return true;
}

// True when the outbox, with anything put meanwhile, has gone into the pipe by the deadline; the
// reader may not have taken it yet. The sender stays open.
bool MessageSender::flush(std::chrono::milliseconds deadline) noexcept {
    std::unique_lock lock(mutex_);
    return drained_.wait_for(lock, deadline, [this] {
        return broken_ || stop_ || (outbox_.empty() && !writing_);
    }) && !broken_ && outbox_.empty() && !writing_;
}

// The order matters: closing_ refuses new frames, the wait lets the thread drain, stop_ ends it,
// and the descriptor is closed only after the join, so write_all() cannot use a number that is
// already closed. Later calls return the first call's result.
bool MessageSender::close(std::chrono::milliseconds deadline) noexcept {
    std::unique_lock lock(mutex_);
    if (closed_) {
        return close_result_;
    }
    closing_ = true;
    drained_.wait_for(lock, deadline, [this] { return broken_ || (outbox_.empty() && !writing_); });
    const bool complete = !broken_ && outbox_.empty() && !writing_;
    stop_ = true;
    work_ready_.notify_all();
    // Joined without the lock, because the I/O thread needs the mutex to see stop_; holding it
    // here would deadlock.
    std::thread io = std::move(io_thread_);
    lock.unlock();
    if (io.joinable()) {
        io.join();  // the thread gives up a blocked write within WRITE_POLL_MS
    }
    lock.lock();
    outbox_.clear();
    pending_bytes_ = 0;
    fd_.reset();
    closed_ = true;
    close_result_ = complete;
    return complete;
}

bool MessageSender::is_closed() const {
    std::lock_guard lock(mutex_);
    return closing_ || closed_;
}

bool MessageSender::is_broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
}

std::size_t MessageSender::pending_bytes() const {
    std::lock_guard lock(mutex_);
    return pending_bytes_;
}

// ---------------------------------------------------------------------------------------------
// MessageReceiver

MessageReceiver::MessageReceiver(UniqueFd read_end) : fd_(std::move(read_end)) {
    if (!fd_) {
        throw QueueError("a queue needs an open pipe");
    }
    set_non_blocking(fd_.get());
}

// Unread bytes lie from begin_ up to end_. When none are left both return to 0, so the next read
// starts at the front without moving anything, and a buffer that a long frame grew past 256 KiB
// shrinks to 64 KiB. The nesting scan starts afresh for the next frame.
void MessageReceiver::frame_consumed(std::size_t bytes) noexcept {
    begin_ += bytes;
    nesting_ = JsonNestingScanner(MAX_MESSAGE_NESTING);
    scanned_ = 0;
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (buffer_.size() > 4 * READ_CHUNK) {
            buffer_.resize(READ_CHUNK);
            buffer_.shrink_to_fit();
        }
    }
}

// Works on buffered bytes only; nullopt means more are needed. A frame that cannot be decoded is
// consumed before its exception leaves, so the next call goes on with the following frame. An
// impossible length sets broken_ instead, since nobody can tell where the next frame starts.
std::optional<WindowMessage> MessageReceiver::take_frame() {
    if (discard_ > 0) {
        // The rest of a refused frame goes as it comes.
        const std::size_t dropped = std::min(discard_, end_ - begin_);
        // With 900 bytes to discard and 200 buffered, 700 remain for later calls; if 1000 bytes
        // come next, 700 are dropped and the other 300 are read as new frames.
        discard_ -= dropped;
        frame_consumed(dropped);
        if (discard_ > 0) {
            return std::nullopt;
        }
    }
    const std::size_t available = end_ - begin_;
    if (available < HEADER_BYTES) {
        return std::nullopt;
    }
    // Unsigned bytes keep values above 127 from turning negative in the shifts. The header bytes
    // 0, 0, 1, 44 give 1 * 256 + 44 = 300.
    const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
    const std::size_t length = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                               (std::size_t(header[2]) << 8) | std::size_t(header[3]);
    if (length > MAX_MESSAGE_BYTES) {
        broken_ = true;
        throw QueueError("corrupt queue stream: a frame claims " + std::to_string(length) + " bytes");
    }
    // The nesting is checked as the text arrives: a frame that nests too deeply is refused at
    // the byte that shows it, and none of the rest of it is kept.
    const std::size_t arrived = std::min(available - HEADER_BYTES, length);
    // Only bytes that came since the last call are scanned, so a long frame arriving in pieces is
    // not scanned again from its start each time.
    if (arrived > scanned_) {
        const bool within = nesting_.feed(std::string_view(buffer_.data() + begin_ + HEADER_BYTES + scanned_,
                                                           arrived - scanned_));
        scanned_ = arrived;
        if (!within) {
            // A 1000-byte text refused with 600 bytes here leaves 400 to discard. `arrived` stops
            // at the frame's end, so bytes of a following frame stay in the buffer.
            discard_ = length - arrived;
            frame_consumed(HEADER_BYTES + arrived);
            throw MessageFormatError("window message nested deeper than " + std::to_string(MAX_MESSAGE_NESTING) +
                                     " levels");
        }
    }
    if (arrived < length) {
        // The buffer grows only as the frame's bytes arrive: a header alone may claim anything.
        return std::nullopt;
    }
    // This view points into buffer_, so decoding must come before frame_consumed(), which may
    // shrink the buffer.
    const std::string_view text(buffer_.data() + begin_ + HEADER_BYTES, length);
    std::optional<WindowMessage> message;
    std::exception_ptr failure;
    try {
        message = decode_window_message_of_checked_nesting(text);
    } catch (...) {
        failure = std::current_exception();  // the frame is consumed all the same
    }
    frame_consumed(HEADER_BYTES + length);
    if (failure) {
        std::rethrow_exception(failure);
    }
    last_frame_bytes_ = HEADER_BYTES + length;
    return message;
}

// Does not wait for data. Buffered frames are handed out before an end of stream is reported, so a
// writer's last whole messages outlive it. After a MessageFormatError the caller may go on; a
// closed or broken queue throws again on each later call.
std::optional<WindowMessage> MessageReceiver::get() {
    if (!fd_) {
        throw QueueClosedError("the queue is closed");
    }
    if (broken_) {
        throw QueueError("the queue is broken: its stream was corrupt");
    }
    // One call reads a bounded amount: a writer that keeps the pipe full while a long frame
    // crosses must not hold the reader; the rest is read by the next call.
    std::size_t read_now = 0;
    while (true) {
        if (auto message = take_frame()) {
            return message;
        }
        if (at_end_) {
            begin_ = end_ = 0;  // a half frame from a writer that died is dropped
            throw QueueClosedError("the queue's writer has gone");
        }
        if (read_now >= MAX_READ_PER_GET) {
            return std::nullopt;
        }
        // Unread bytes move to the front before the buffer may grow, so space left by taken frames
        // is reused first. An empty buffer becomes 64 KiB; one filled by an unfinished frame goes
        // to 128 KiB, then 256.
        if (buffer_.size() - end_ < READ_CHUNK) {
            if (begin_ > 0) {
                std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            if (buffer_.size() - end_ < READ_CHUNK) {
                // Doubling keeps a long frame's growth linear in its size, and the buffer within
                // twice the bytes that have come.
                buffer_.resize(std::max(end_ + READ_CHUNK, 2 * buffer_.size()));
            }
        }
        const ssize_t count = ::read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
        if (count > 0) {
            end_ += static_cast<std::size_t>(count);
            read_now += static_cast<std::size_t>(count);
        } else if (count == 0) {
            at_end_ = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::nullopt;
        } else {
            broken_ = true;
            throw QueueError("could not read the queue: " + system_error_text(errno));
        }
    }
}

std::optional<WindowMessage> MessageReceiver::get(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto message = get()) {
            return message;
        }
        // Rounds down, so less than a millisecond left counts as expired; a zero timeout still got
        // one try above. The poll is cut to 1000 ms, so a silent wait of 2500 ms takes three
        // rounds.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd waiting{fd_.get(), POLLIN, 0};
        ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000)));
    }
}

void MessageReceiver::close() noexcept {
    fd_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    begin_ = end_ = 0;
}

// ---------------------------------------------------------------------------------------------
// EventQueue

namespace {

// Most events one channel gives in one turn of the reader, so that a flooding child does not
// keep the others waiting.
constexpr std::size_t EVENTS_PER_TURN = 64;
// How long closing waits for a reader that is still preparing an event.
constexpr std::chrono::milliseconds READER_END_WAIT{500};

}  // namespace

// Shared by the queue's owner and its reader thread, and held by both, so a reader that outlasts
// the EventQueue still has it. The mutex guards the lists and the plain flags and counters;
// reading pipes, decoding and preparing happen outside it, so next() is not held up by them.
struct EventQueue::State {
    struct OpenChannel {
        std::uint64_t sender;
        MessageReceiver receiver;  // read by the reader thread only
    };
    struct Ready {
        Step step = Step::event;
        WindowEvent event;
        std::size_t bytes = 0;
    };

    mutable std::mutex mutex;
    std::condition_variable changed;  // ready events came, or the reader ended
    std::vector<std::shared_ptr<OpenChannel>> channels;
    std::shared_ptr<const Preparer> preparer;
    std::deque<Ready> ready;
    std::size_t ready_bytes = 0;
    std::vector<WindowEvent> spent;
    std::uint64_t last_serial = 0;
    bool waits_for_room = false;
    bool closed = false;
    bool reader_started = false;
    bool reader_ended = false;
    std::atomic<bool> preparing{false};
    std::atomic<std::uint64_t> events_prepared{0};
    UniqueFd wake_fd;

    // Call with the mutex held. The limit is soft: it is checked after an event is added, so a
    // large one can take ready_bytes past the maximum.
    bool full_locked() const { return ready.size() >= MAX_READY_EVENTS || ready_bytes >= MAX_READY_BYTES; }

    // Ends the reader's poll(). The eventfd keeps its count until read, so a wake sent before the
    // reader polls is not lost, and several may merge into one.
    void wake() const noexcept {
        if (wake_fd) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wake_fd.get(), &one, sizeof one);
        }
    }

    enum class Turn { drained, more, gone };
    // Reads what one channel has: until it has nothing more for now, or its turn or the room
    // for ready events is used up (`more`: its receiver may hold whole frames already read from
    // the pipe), or the channel is gone.
    Turn read_channel(OpenChannel& channel, const std::shared_ptr<const Preparer>& prepare) {
        // A bad frame uses up a step too, so a child that sends nothing else cannot hold the
        // reader here.
        for (std::size_t taken = 0; taken < EVENTS_PER_TURN; ++taken) {
            Ready next;
            try {
                std::optional<WindowMessage> message = channel.receiver.get();
                if (!message) {
                    return Turn::drained;
                }
                next.event.sender = channel.sender;
                next.event.message = std::move(*message);
                next.bytes = channel.receiver.last_frame_bytes();
            } catch (const MessageFormatError&) {
                continue;  // one bad frame, consumed: the channel stays
            } catch (const QueueClosedError&) {
                return Turn::gone;  // the child has gone and every whole message was read
            } catch (...) {
                // A garbled stream: nothing more can be read from this child. The main thread
                // hears of it, so the child does not stay behind as a window that never answers.
                next.step = Step::broken;
                next.event.sender = channel.sender;
                std::lock_guard lock(mutex);
                ready.push_back(std::move(next));
                changed.notify_all();
                return Turn::gone;
            }
            // Runs on the reader thread without the lock. If the preparer throws, the event is
            // still delivered, as the preparer left it.
            if (prepare) {
                preparing = true;
                try {
                    (*prepare)(next.event);
                } catch (...) {
                }
                ++events_prepared;
                preparing = false;
            }
            std::lock_guard lock(mutex);
            if (closed) {
                return Turn::drained;
            }
            // Numbered under the same lock that appends it, so serials rise in the order in which
            // next() gives events out.
            next.event.serial = ++last_serial;
            ready_bytes += next.bytes;
            ready.push_back(std::move(next));
            changed.notify_all();
            if (full_locked()) {
                return Turn::more;
            }
        }
        return Turn::more;
    }

    // reader_ended is set however the reading ended, because close() waits for it and would
    // otherwise use up its whole READER_END_WAIT.
    static void run(const std::shared_ptr<State>& state) {
        try {
            set_current_thread_name("ArvolinEventsIn");
        } catch (...) {
        }
        try {
            state->read_until_closed();
        } catch (...) {
            // Out of memory for the lists below: the queue reads no more, as if closed.
        }
        std::lock_guard lock(state->mutex);
        state->reader_ended = true;
        state->changed.notify_all();
    }

    // Each round copies the shared lists under the lock, then polls and reads without it. When the
    // ready list is full only the wake-up is polled, so data stays in the pipes and holds back the
    // writers instead of filling memory.
    void read_until_closed() {
        std::size_t first = 0;  // where the next turn starts, so no channel starves another
        std::vector<std::shared_ptr<OpenChannel>> turn;
        // Channels whose receivers may hold whole frames already: read without waiting for the pipe.
        std::vector<std::shared_ptr<OpenChannel>> unfinished;
        std::vector<pollfd> waiting;
        while (true) {
            std::shared_ptr<const Preparer> prepare;
            std::vector<WindowEvent> applied;
            bool room = false;
            {
                std::lock_guard lock(mutex);
                if (closed) {
                    return;
                }
                turn = channels;
                prepare = preparer;
                applied.swap(spent);
                room = !full_locked();
                // Set under the same lock as the room check, so a next() that makes room
                // afterwards sees it and wakes the reader.
                waits_for_room = !room;
            }
            applied.clear();  // what the main thread applied is freed here
            auto is_unfinished = [&](const std::shared_ptr<OpenChannel>& channel) {
                return std::find(unfinished.begin(), unfinished.end(), channel) != unfinished.end();
            };
            // Slot 0 is the wake-up, so turn[i] sits at waiting[i + 1]; the reading loop relies on
            // this.
            waiting.assign(1, pollfd{wake_fd.get(), POLLIN, 0});
            bool ready_now = false;
            if (room) {
                for (const auto& channel : turn) {
                    waiting.push_back(pollfd{channel->receiver.fd(), POLLIN, 0});
                    ready_now = ready_now || is_unfinished(channel);
                }
            }
            // Frames already in a receiver's buffer do not show up in poll(), so with an
            // unfinished channel it only looks and does not wait. The sleep keeps a lasting poll
            // error from spinning.
            if (::poll(waiting.data(), waiting.size(), ready_now ? 0 : -1) < 0 && errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (waiting[0].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(wake_fd.get(), &count, sizeof count);
            }
            // An empty turn must stop here, as the modulo below would divide by zero. Without
            // room, `unfinished` is kept for a later round.
            if (!room || turn.empty()) {
                continue;
            }
            std::vector<std::shared_ptr<OpenChannel>> gone;
            std::vector<std::shared_ptr<OpenChannel>> still_unfinished;
            bool stopped = false;
            for (std::size_t k = 0; k < turn.size(); ++k) {
                // With three channels and first = 1 the order is 1, 2, 0, and the next round
                // starts at 2.
                const std::size_t at = (first + k) % turn.size();
                const std::shared_ptr<OpenChannel>& channel = turn[at];
                // Any revents count, a hang-up included, so a channel whose child has exited is
                // still read to its end. After a stop, skipped channels keep their unfinished
                // mark; data still in a pipe shows up in the next poll.
                if (stopped || (waiting[at + 1].revents == 0 && !is_unfinished(channel))) {
                    if (is_unfinished(channel)) still_unfinished.push_back(channel);
                    continue;
                }
                const Turn result = read_channel(*channel, prepare);
                if (result == Turn::gone) {
                    gone.push_back(channel);
                } else if (result == Turn::more) {
                    still_unfinished.push_back(channel);
                }
                std::lock_guard lock(mutex);
                stopped = closed || full_locked();
            }
            unfinished.swap(still_unfinished);
            first = (first + 1) % turn.size();
            // Removed from the live list one by one, since open_channel() may have added channels
            // after `turn` was copied.
            if (!gone.empty()) {
                std::lock_guard lock(mutex);
                std::erase_if(channels, [&](const std::shared_ptr<OpenChannel>& channel) {
                    return std::find(gone.begin(), gone.end(), channel) != gone.end();
                });
            }
        }
    }
};

EventQueue::EventQueue(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

EventQueue::~EventQueue() { close(); }

// The read end stays with the reader and the write end goes to the caller, with the number its
// events will carry. The first call also starts the reader thread.
EventQueue::Channel EventQueue::open_channel() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) {
        throw QueueClosedError("the " + name_ + " event queue is closed");
    }
    MessagePipe pipe = make_message_pipe();
    const std::uint64_t sender = next_sender.fetch_add(1);
    auto channel = std::make_shared<State::OpenChannel>(State::OpenChannel{sender, MessageReceiver(std::move(pipe.read_end))});
    if (!state_->reader_started) {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            throw QueueError("could not make the " + name_ + " event queue's wake-up: " + system_error_text(errno));
        }
        state_->wake_fd.reset(fd);
        // The thread holds the state: a reader busy with a large message when the queue closes
        // finishes with it on its own.
        std::thread(State::run, state_).detach();
        // Set only once the thread exists, so after a failed start the next call tries again.
        state_->reader_started = true;
    }
    state_->channels.push_back(std::move(channel));
    // A reader waiting in poll() has the old set of pipes; the wake makes it copy `channels`
    // again.
    state_->wake();
    return Channel{sender, std::move(pipe.write_end)};
}

// The reader takes its own hold on the preparer each round, so a replaced one may still run until
// that round ends, and what it captured must last as long.
void EventQueue::set_preparer(Preparer preparer) {
    auto shared = preparer ? std::make_shared<const Preparer>(std::move(preparer)) : nullptr;
    std::lock_guard lock(state_->mutex);
    state_->preparer = std::move(shared);
}

// A `broken` entry fills `event` too, but only its sender means anything. After close() the answer
// is `empty`, even if entries were waiting.
EventQueue::Step EventQueue::next(std::optional<WindowEvent>& event) noexcept {
    event.reset();
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.closed || s.ready.empty()) {
        return Step::empty;
    }
    State::Ready ready = std::move(s.ready.front());
    s.ready.pop_front();
    s.ready_bytes -= ready.bytes;
    // The reader is woken once both count and bytes are down to half, not at each event taken, so
    // it refills in batches.
    if (s.waits_for_room && s.ready.size() <= MAX_READY_EVENTS / 2 && s.ready_bytes <= MAX_READY_BYTES / 2) {
        s.waits_for_room = false;
        s.wake();
    }
    event = std::move(ready.event);
    return ready.step;
}

// Passes over broken entries silently; a caller that must hear of them uses next().
std::optional<WindowEvent> EventQueue::get() noexcept {
    std::optional<WindowEvent> event;
    while (true) {
        const Step step = next(event);
        if (step == Step::event) {
            return event;
        }
        if (step == Step::empty) {
            return std::nullopt;
        }
    }
}

std::optional<WindowEvent> EventQueue::get(std::chrono::milliseconds timeout) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    State& s = *state_;
    while (true) {
        if (auto event = get()) {
            return event;
        }
        std::unique_lock lock(s.mutex);
        if (s.closed) {
            return std::nullopt;
        }
        // Emptiness is checked again under the lock, so an event that came just after get() is not
        // missed. A broken entry also ends this wait; get() skips it and the loop waits on towards
        // the same deadline.
        if (s.ready.empty() && !s.changed.wait_until(lock, deadline, [&] { return s.closed || !s.ready.empty(); })) {
            return std::nullopt;
        }
    }
}

std::uint64_t EventQueue::last_serial() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_serial;
}

bool EventQueue::preparing() const { return state_->preparing.load(); }

std::uint64_t EventQueue::events_prepared() const { return state_->events_prepared.load(); }

void EventQueue::dispose(WindowEvent&& event) noexcept {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.closed || !s.reader_started) {
        return;  // freed here, as the caller lets it go
    }
    // The reader takes the whole list at once, so only the event that starts a batch needs a wake.
    const bool first_of_batch = s.spent.empty();
    try {
        s.spent.push_back(std::move(event));
    } catch (...) {
        return;
    }
    if (first_of_batch) {
        s.wake();
    }
}

// closed is set first, so next() gives out nothing more and the reader stops at its next check. If
// the reader is still busy when the wait ends, it finishes alone and drops the event it was
// preparing.
void EventQueue::close() noexcept {
    State& s = *state_;
    std::vector<std::shared_ptr<State::OpenChannel>> channels;
    std::deque<State::Ready> ready;
    std::vector<WindowEvent> spent;
    {
        std::unique_lock lock(s.mutex);
        s.closed = true;
        s.changed.notify_all();
        s.wake();
        if (s.reader_started) {
            s.changed.wait_for(lock, READER_END_WAIT, [&] { return s.reader_ended; });
        }
        // Swapped into locals that outlive the lock, so freeing many messages does not happen
        // under the mutex.
        channels.swap(s.channels);
        ready.swap(s.ready);
        s.ready_bytes = 0;
        spent.swap(s.spent);
    }
}

bool EventQueue::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

// A channel whose child has gone still counts until the reader notices and removes it.
std::size_t EventQueue::channel_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->channels.size();
}

}  // namespace arvolin
