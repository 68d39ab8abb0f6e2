// test-labels: threads
#include "app/windows/message_queue.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/windows/child_process.h"
#include "app/windows/detached_window.h"
#include "app/support/window_test_children.h"
#include "process/own_executable.h"
#include "support/patience.h"
#include "support/window_events.h"

namespace arvolin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bypasses MessageSender, so a test can put cut-off or malformed bytes on the pipe. The bytes must
// go out in a single write, which holds for the few short frames sent here.
void write_raw(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Builds a frame as the receiver reads it: the text's length as four bytes, highest first, then
// the text. The length leaves out its own four bytes, so the 16 characters of {"type":"whole"} are
// preceded by 00 00 00 10.
std::string frame_of(const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    // Each cast keeps just the low eight bits of the shifted value: a length of 300 gives 0, 0, 1,
    // 44.
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    return frame + text;
}

using testing::next_of_type;

// The child is this same test program started again; main() tells the two roles apart.
DetachedWindowOptions echo_window() {
    return {window_test::ECHO_KIND, "ArvolinTestEcho", own_executable_path()};
}

// ---------------------------------------------------------------------------------------------
// Through a real child: main -> child -> main.

TEST(MessageQueueWithChild, TypedValuesAndTenMegabytesRoundTrip) {
    // Declared before the window, so it is destroyed after the proxy that was given its address.
    EventQueue events("echo_events");
    // The fields are ones a careless encoding would mix up or lose: 3 beside 3.0, the number keys
    // 0 and 2 beside the text key "9", text beyond ASCII, a null, and a text far larger than a
    // pipe holds at once.
    WindowMessage startup("start", {{"track_index", 3},
                                    {"gain", 3.0},
                                    {"roles", message_map({{0, "melody"}, {2, "chord"}, {"9", "ignore"}})},
                                    {"name", "Nocturne – 夜想曲 ♭"},
                                    {"huge", std::string(10 * 1024 * 1024, 'x')},
                                    {"nothing", nullptr}});
    DetachedWindowProxy window(echo_window(), startup, &events);

    // The long limit covers starting a process as well as moving ten megabytes there and back.
    const auto started = next_of_type(events, "started", 30s);
    ASSERT_TRUE(started.has_value());
    const MessageValue& echoed = started->message.get("startup");
    ASSERT_TRUE(echoed.is_map());
    // Goes through the fields that were sent, so one that is missing or changed is named in the
    // failure. Additional fields in the echo would not be noticed.
    for (const auto& [key, value] : startup.fields) {
        SCOPED_TRACE(key);
        const MessageValue* back = echoed.find(key);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(*back, value);
    }
    // Kinds are checked apart from the values, so the result does not rest on how equality treats
    // 3 and 3.0.
    EXPECT_TRUE(echoed.find("track_index")->is_int());
    EXPECT_TRUE(echoed.find("gain")->is_double());
    EXPECT_NE(echoed.find("roles")->find(0), nullptr);
    EXPECT_NE(echoed.find("roles")->find("9"), nullptr);

    // The same large message as a command, and a small one right behind it.
    WindowMessage big("echo", {{"huge", std::string(10 * 1024 * 1024, 'y')}, {"n", 1}});
    ASSERT_TRUE(window.send(big));
    // Sent without waiting for the first echo: the child finds this message only if it consumed
    // exactly the big frame before it.
    ASSERT_TRUE(window.send(WindowMessage("echo", {{"n", 2}})));
    const auto first = next_of_type(events, "echoed", 30s);
    const auto second = next_of_type(events, "echoed");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->message.get_string("huge"), big.get_string("huge"));
    EXPECT_EQ(second->message.get_int("n"), 2);
    EXPECT_TRUE(window.close(true));
}

TEST(MessageQueueWithChild, TenThousandMessagesKeepTheirOrder) {
    EventQueue events("echo_events");
    DetachedWindowProxy window(echo_window(), WindowMessage("start"), &events);
    ASSERT_TRUE(next_of_type(events, "started", 30s));
    constexpr int COUNT = 10000;
    // No reply is taken until all the commands are sent, so replies must be able to pile up
    // without stopping the child from reading or send() from returning.
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_TRUE(window.send(WindowMessage("echo", {{"seq", i}})));
    }
    int expected = 0;
    const auto deadline = Clock::now() + 60s;
    while (expected < COUNT && Clock::now() < deadline) {
        // An empty result only means nothing came within 100 ms, so the loop tries again until the
        // deadline.
        if (auto event = events.get(100ms)) {
            ASSERT_EQ(event->message.type(), "echoed");
            // The default of -1 matches no expected number; with 0, a first reply lacking its
            // "seq" would pass.
            ASSERT_EQ(event->message.get_int("seq", -1), expected);
            ++expected;
        }
    }
    EXPECT_EQ(expected, COUNT);
    EXPECT_TRUE(window.close(true));
}

TEST(MessageQueueWithChild, PutNeverWaitsForAChildThatDoesNotRead) {
    MessagePipe pipe = make_message_pipe();
    ChildSpawnRequest request;
    request.executable = own_executable_path();
    request.arguments = child_kind_arguments(window_test::SILENT_KIND);
    // Hands the pipe's read end to the child, paired with descriptor number 3.
    request.descriptors = {{pipe.read_end.get(), 3}};
    ChildProcess child = ChildProcess::spawn(request);
    // Has to follow the spawn, which needs the descriptor open. Kept any longer, it would leave
    // this process as a second reader, and the pipe would not break when the child ends.
    pipe.read_end.reset();
    MessageSender sender(std::move(pipe.write_end));

    // Far more than any pipe holds: a put that waited for the reader would never return.
    const std::string block(256 * 1024, 'n');
    // 64 messages of 256 KiB make 16 MiB. The check below asks for more than 8 MiB still pending,
    // which leaves ample room for whatever the pipe itself took in.
    for (int i = 0; i < 64; ++i) sender.put(WindowMessage("state", {{"i", i}, {"payload", block}}));
    EXPECT_GT(sender.pending_bytes(), 8u * 1024u * 1024u);
    // Shows that the backlog grew in front of a living child, not one that had already exited.
    EXPECT_TRUE(child.is_running());

    // Closing hands over what it can, then gives up at its deadline without throwing (the child
    // never reads: a close without a deadline would never return).
    EXPECT_FALSE(sender.close(200ms));
    // The sender counts as closed even though its close() gave up with messages left over.
    EXPECT_THROW(sender.put(WindowMessage("late")), QueueClosedError);
    child.terminate();
    EXPECT_TRUE(child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(testing::PATIENCE)));
}

// ---------------------------------------------------------------------------------------------
// One pipe inside this process.

TEST(MessageQueue, CloseHandsOverWhatIsBuffered) {
    MessagePipe pipe = make_message_pipe();
    MessageReceiver receiver(std::move(pipe.read_end));
    auto sender = std::make_unique<MessageSender>(std::move(pipe.write_end));
    for (int i = 0; i < 100; ++i) {
        sender->put(WindowMessage("n", {{"i", i}}));
    }
    std::thread reader_thread;
    std::vector<std::int64_t> seen;
    // The loop has no count to stop at: it ends only when get() throws QueueClosedError. The join
    // below therefore returns only if close() ends the stream after the last message. `seen` needs
    // no lock, because the test reads it after the join.
    reader_thread = std::thread([&] {
        try {
            while (true) {
                if (auto message = receiver.get(1000ms)) {
                    seen.push_back(message->get_int("i"));
                }
            }
        } catch (const QueueClosedError&) {
        }
    });
    EXPECT_TRUE(sender->close(5s));
    reader_thread.join();
    ASSERT_EQ(seen.size(), 100u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], static_cast<std::int64_t>(i));
    }
    EXPECT_TRUE(sender->close());  // a second close answers as the first
}

TEST(MessageQueue, HalfAFrameFromAWriterThatDiedIsDropped) {
    MessagePipe pipe = make_message_pipe();
    MessageReceiver receiver(std::move(pipe.read_end));
    write_raw(pipe.write_end.get(), frame_of(R"({"type":"whole"})"));
    // Nine bytes are the four of the length and the first five of the text, {"typ.
    write_raw(pipe.write_end.get(), frame_of(R"({"type":"cut short"})").substr(0, 9));
    const auto whole = receiver.get();
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->type(), "whole");
    EXPECT_FALSE(receiver.get().has_value());  // waits for the rest
    // This was the only write end, so the missing rest can no longer come. The receiver now
    // reports the end instead of waiting, and does so again on a repeated call.
    pipe.write_end.reset();
    EXPECT_THROW(receiver.get(), QueueClosedError);
    EXPECT_THROW(receiver.get(), QueueClosedError);
}

// The bad frame's length is right, so the receiver knows where the next frame starts. The error
// costs that one message and leaves the queue usable, unlike a bad length.
TEST(MessageQueue, AFrameThatIsNoMessageIsSkipped) {
    MessagePipe pipe = make_message_pipe();
    MessageReceiver receiver(std::move(pipe.read_end));
    write_raw(pipe.write_end.get(), frame_of("{not json") + frame_of(R"({"type":"after"})"));
    EXPECT_THROW(receiver.get(), MessageFormatError);
    const auto after = receiver.get();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->type(), "after");
    EXPECT_FALSE(receiver.get().has_value());
}

TEST(MessageQueue, AnAbsurdLengthBreaksTheQueue) {
    MessagePipe pipe = make_message_pipe();
    MessageReceiver receiver(std::move(pipe.read_end));
    // The first four bytes announce 2,147,483,647 bytes of text.
    write_raw(pipe.write_end.get(), std::string("\x7f\xff\xff\xff{}", 6));
    EXPECT_THROW(receiver.get(), QueueError);
    write_raw(pipe.write_end.get(), frame_of(R"({"type":"late"})"));
    // With a false length there is no telling where the next frame begins, so even a well-formed
    // frame is not read any more.
    EXPECT_THROW(receiver.get(), QueueError);
}

// Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Getting as
// far as the checks is therefore part of the test.
TEST(MessageQueue, AGoneReaderBreaksTheQueueWithoutSigpipe) {
    MessagePipe pipe = make_message_pipe();
    pipe.read_end.reset();
    MessageSender sender(std::move(pipe.write_end));
    sender.put(WindowMessage("lost"));  // taken: the failure shows on the I/O thread
    const auto deadline = Clock::now() + 5s;
    // The break is noticed on another thread, so the test has to poll; the deadline turns a missed
    // break into a failure, not a hang.
    while (!sender.is_broken() && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(sender.is_broken());
    // The three calls report the same broken state differently: put() throws, while try_put() and
    // close() return false.
    EXPECT_THROW(sender.put(WindowMessage("after")), QueueError);
    EXPECT_FALSE(sender.try_put(WindowMessage("after")));
    EXPECT_FALSE(sender.close());
}

// A message that cannot be encoded: nested deeper than messages may be.
WindowMessage too_deep() {
    // Each pass wraps the value so far in a one-element list, giving 1000 lists around the number
    // 1.
    MessageValue nested = 1;
    for (int i = 0; i < 1000; ++i) nested = MessageList{nested};
    return WindowMessage("x", {{"t", nested}});
}

// The error reaches the caller of put() and nothing goes into the pipe: the first message received
// is the one put afterwards.
TEST(MessageQueue, AMessageThatCannotBeEncodedIsRefusedAtPut) {
    MessagePipe pipe = make_message_pipe();
    MessageReceiver receiver(std::move(pipe.read_end));
    MessageSender sender(std::move(pipe.write_end));
    EXPECT_THROW(sender.put(too_deep()), MessageFormatError);
    sender.put(WindowMessage("ok"));
    const auto message = receiver.get(5s);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->type(), "ok");
}

// A message encoded on another thread goes out as the plain put would have sent it, in the order
// of the puts; one that cannot be encoded is refused where it is encoded.
TEST(MessageQueue, AMessageEncodedAheadArrivesInItsPlace) {
    MessagePipe pipe = make_message_pipe();
    MessageReceiver receiver(std::move(pipe.read_end));
    MessageSender sender(std::move(pipe.write_end));
    std::optional<EncodedWindowMessage> ahead;
    // The optional lets the other thread build the message in place; the immediate join makes it
    // complete before this thread touches it.
    std::thread([&] {
        ahead.emplace(WindowMessage("big", {{"text", std::string(3 << 20, 'q')}, {"i", 2}}));
    }).join();
    EXPECT_THROW(EncodedWindowMessage{too_deep()}, MessageFormatError);
    sender.put(WindowMessage("n", {{"i", 1}}));
    // Queued between messages 1 and 3, so `i` serves below as both content and expected position.
    // Its text of 3,145,728 characters must not let the short third message overtake it.
    EXPECT_TRUE(sender.try_put(std::move(*ahead)));
    sender.put(WindowMessage("n", {{"i", 3}}));
    for (std::int64_t i = 1; i <= 3; ++i) {
        const auto message = receiver.get(testing::PATIENCE);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->get_int("i"), i);
        if (i == 2) {
            EXPECT_EQ(message->get_string("text"), std::string(3 << 20, 'q'));
        }
    }
}

TEST(MessageQueue, SeveralWritersKeepEachOnesOrder) {
    MessagePipe pipe = make_message_pipe();
    MessageReceiver receiver(std::move(pipe.read_end));
    MessageSender sender(std::move(pipe.write_end));
    constexpr int WRITERS = 3;
    constexpr int EACH = 2000;
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        // `w` is captured by value because the loop goes on changing it while the thread runs.
        writers.emplace_back([&sender, w] {
            for (int i = 0; i < EACH; ++i) {
                sender.put(WindowMessage("n", {{"writer", w}, {"i", i}}));
            }
        });
    }
    // How the writers interleave is left open. Each has its own counter here for the next `i`
    // expected from it, so 0, 1 from one writer may surround 0 from another.
    std::vector<int> next(WRITERS, 0);
    int total = 0;
    const auto deadline = Clock::now() + 30s;
    while (total < WRITERS * EACH && Clock::now() < deadline) {
        if (auto message = receiver.get(100ms)) {
            const auto w = message->get_int("writer");
            ASSERT_EQ(message->get_int("i"), next[w]);
            ++next[w];
            ++total;
        }
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(total, WRITERS * EACH);
}

TEST(EventQueue, EachChannelIsTaggedAndADeadOneIsDropped) {
    EventQueue queue("test");
    EventQueue::Channel first = queue.open_channel();
    EventQueue::Channel second = queue.open_channel();
    EXPECT_NE(first.sender, second.sender);
    EXPECT_EQ(queue.channel_count(), 2u);

    // The first writer dies in the middle of a message.
    write_raw(first.child_end.get(), frame_of(R"({"type":"from first"})"));
    // Seven bytes: the length and the first three characters of the text.
    write_raw(first.child_end.get(), frame_of(R"({"type":"never whole"})").substr(0, 7));
    first.child_end.reset();
    {
        MessageSender writer(std::move(second.child_end));
        writer.put(WindowMessage("from second", {{"i", 1}}));
        writer.put(WindowMessage("from second", {{"i", 2}}));
        EXPECT_TRUE(writer.close(5s));
    }
    std::vector<WindowEvent> events;
    // Reads until 200 ms pass without an event. Both write ends are closed by then, so the queue
    // has also had the chance to drop both channels.
    while (auto event = queue.get(200ms)) {
        events.push_back(*event);
    }
    ASSERT_EQ(events.size(), 3u);
    std::vector<std::int64_t> second_order;
    // The channels are separate pipes, so their events may mix in either order; only the order
    // within the second one is checked.
    for (const WindowEvent& event : events) {
        if (event.sender == first.sender) {
            EXPECT_EQ(event.message.type(), "from first");
        } else {
            EXPECT_EQ(event.sender, second.sender);
            second_order.push_back(event.message.get_int("i"));
        }
    }
    EXPECT_EQ(second_order, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(queue.channel_count(), 0u);

    // The queue stays usable for the next window.
    EventQueue::Channel third = queue.open_channel();
    MessageSender writer(std::move(third.child_end));
    writer.put(WindowMessage("from third"));
    const auto event = queue.get(5s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->sender, third.sender);
    EXPECT_EQ(event->message.type(), "from third");
}

TEST(EventQueue, ClosingIsQuietAndFinal) {
    EventQueue queue("test");
    EventQueue::Channel channel = queue.open_channel();
    MessageSender writer(std::move(channel.child_end));
    writer.put(WindowMessage("pending"));
    queue.close();
    queue.close();
    EXPECT_TRUE(queue.is_closed());
    // The message put before the close is not handed out: a closed queue answers empty, without
    // throwing, while opening a channel does throw.
    EXPECT_FALSE(queue.get().has_value());
    EXPECT_THROW(queue.open_channel(), QueueClosedError);
    writer.close(1s);  // its reader is gone: answers, never throws
}

}  // namespace
}  // namespace arvolin

int main(int argc, char** argv) {
    // Must come before the tests are set up: a child that went on would run the whole suite and
    // start children of its own. The optional itself is tested, so an exit code of 0 also ends the
    // child here.
    if (auto code = arvolin::window_test::run_window_test_child(argc, argv)) {
        return *code;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
