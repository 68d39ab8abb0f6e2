// The main window's drains against a child that never stops writing: a forked writer floods a
// real channel with good or malformed frames, and each drain still ends within its budget with
// the events in their order.
#include "app/windows/event_hub.h"

#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/patience.h"

namespace arvolin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string frame_of(const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    return frame + text;
}

// A forked process that writes to the channel's end until it is killed (or the reader goes).
// `frame_for(k)` gives the k-th frame it writes.
class FloodingWriter {
public:
    template <typename FrameFor>
    FloodingWriter(EventQueue::Channel channel, FrameFor frame_for) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string batch;
            for (long k = 0;; ++k) {
                batch += frame_for(k);
                if (batch.size() < 4096) continue;
                const char* data = batch.data();
                std::size_t left = batch.size();
                while (left > 0) {
                    const ssize_t n = ::write(channel.child_end.get(), data, left);
                    if (n <= 0) ::_exit(0);
                    data += n;
                    left -= static_cast<std::size_t>(n);
                }
                batch.clear();
            }
        }
        channel.child_end.reset();  // only the writer holds it now
    }
    ~FloodingWriter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

std::string numbered(long k) {
    return frame_of(R"({"type":"n","i":)" + std::to_string(k) + "}");
}

TEST(DrainUnderFlood, EachDrainTakesAtMostItsCountAndTheOrderHolds) {
    EventQueue queue("flooded_events");
    FloodingWriter writer(queue.open_channel(), numbered);
    ASSERT_TRUE(writer.started());
    long expected = 0;
    std::size_t full_drains = 0;
    const DrainBudget by_count{256, std::chrono::microseconds(60'000'000)};
    for (int frame = 0; frame < 60; ++frame) {
        std::this_thread::sleep_for(16ms);  // a frame of the main window: the writer gets ahead
        const std::size_t applied = drain_event_queue(
            queue,
            [&](const WindowEvent& event) {
                ASSERT_EQ(event.message.type(), "n");
                ASSERT_EQ(event.message.get_int("i"), expected);  // nothing lost, nothing reordered
                ++expected;
            },
            by_count);
        EXPECT_LE(applied, by_count.max_frames);
        if (applied == by_count.max_frames) ++full_drains;
    }
    EXPECT_GT(full_drains, 0u) << "the writer never got ahead of the reader";
    EXPECT_GT(expected, 256);
}

TEST(DrainUnderFlood, TheTimeBudgetEndsADrainOfANeverEmptyQueue) {
    EventQueue queue("flooded_events");
    FloodingWriter writer(queue.open_channel(), numbered);
    ASSERT_TRUE(writer.started());
    // The flood has reached the queue: its reader has events waiting.
    ASSERT_TRUE(testing::eventually([&] { return queue.last_serial() > 0; }));
    // No count limit: only the time budget can end it while the writer keeps the pipe full.
    const DrainBudget by_time{static_cast<std::size_t>(-1), std::chrono::microseconds(20'000)};
    long expected = 0;
    for (int frame = 0; frame < 5; ++frame) {
        // An unbounded drain would not come back at all.
        drain_event_queue(
            queue, [&](const WindowEvent& event) { ASSERT_EQ(event.message.get_int("i"), expected++); }, by_time);
    }
    EXPECT_GT(expected, 0);
}

TEST(DrainUnderFlood, MalformedFramesCountAsProgressAndTheGoodOneStillArrives) {
    EventQueue queue("flooded_events");
    // 1000 frames that are no message, one good one, then malformed frames for ever.
    FloodingWriter writer(queue.open_channel(), [](long k) {
        return k == 1000 ? frame_of(R"({"type":"good"})") : frame_of("{not json");
    });
    ASSERT_TRUE(writer.started());
    int drains = 0;
    int good = 0;
    const auto deadline = Clock::now() + testing::PATIENCE;
    while (good == 0 && Clock::now() < deadline) {
        const std::size_t applied =
            drain_event_queue(queue, [&](const WindowEvent& event) { good += event.message.type() == "good"; });
        EXPECT_LE(applied, 1u);
        ++drains;
    }
    EXPECT_EQ(good, 1);
    EXPECT_GE(drains, 4) << "1000 skipped frames take several bounded drains";
    // The queue's own get also gives up after a bounded number of skips.
    EXPECT_FALSE(queue.get().has_value());
    EXPECT_EQ(queue.channel_count(), 1u);
}

// A header that claims a huge frame commits no memory of its own: the buffer grows only as the
// bytes come.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(ReceiverMemory, AClaimedLengthIsNotAllocatedBeforeItsBytesArrive) {
    EventQueue queue("claims");
    std::vector<UniqueFd> ends;
    for (int i = 0; i < 8; ++i) ends.push_back(queue.open_channel().child_end);
    const long before = resident_kib();
    const std::string claim("\x10\x00\x00\x00{", 5);  // 256 MB announced, one byte sent
    for (const UniqueFd& end : ends) ASSERT_EQ(::write(end.get(), claim.data(), claim.size()), 5);
    EXPECT_FALSE(queue.get().has_value());
    EXPECT_LT(resident_kib() - before, 32 * 1024) << "8 channels each claiming 256 MB";
    EXPECT_EQ(queue.channel_count(), 8u);  // still waiting for the rest, not broken
}

// Writes `size` bytes of `piece` over and over (a piece whose size divides the chunk's), without
// allocating: it runs in a forked copy of a threaded process.
bool write_repeated(int fd, const char* piece, std::size_t piece_size, std::size_t size) {
    static char chunk[64 * 1024];
    for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = piece[i % piece_size];
    while (size > 0) {
        const std::size_t now = std::min(size, sizeof chunk);
        for (std::size_t done = 0; done < now;) {
            const ssize_t n = ::write(fd, chunk + done, now - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        size -= now;
    }
    return true;
}

// A stand-in child sends a frame nested ten million levels deep, then a good one. The deep one
// is refused as its bytes arrive and none of it is kept; the good one still comes.
TEST(ReceiverMemory, AFrameNestedTenMillionDeepIsRefusedAsItArrives) {
    struct Case {
        const char* name;
        std::string open;
        std::string close;
    };
    constexpr std::size_t LEVELS = 10'000'000;
    for (const Case& c : {Case{"arrays", "[", "]"}, Case{"objects", "{\"\":", "}"}}) {
        SCOPED_TRACE(c.name);
        EventQueue queue("deep");
        EventQueue::Channel channel = queue.open_channel();
        const std::size_t length = LEVELS * (c.open.size() + c.close.size()) + 1;
        const std::string header{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                 static_cast<char>(length >> 8), static_cast<char>(length)};
        const std::string after = frame_of(R"({"type":"after"})");
        const long before = resident_kib();
        const pid_t writer = ::fork();
        if (writer == 0) {
            const int fd = channel.child_end.get();
            const bool sent = write_repeated(fd, header.data(), header.size(), header.size()) &&
                              write_repeated(fd, c.open.data(), c.open.size(), LEVELS * c.open.size()) &&
                              write_repeated(fd, "0", 1, 1) &&
                              write_repeated(fd, c.close.data(), c.close.size(), LEVELS * c.close.size()) &&
                              write_repeated(fd, after.data(), after.size(), after.size());
            ::_exit(sent ? 0 : 1);
        }
        ASSERT_GT(writer, 0);
        channel.child_end.reset();
        const auto event = queue.get(testing::PATIENCE);
        int status = 0;
        ::waitpid(writer, &status, 0);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->message.type(), "after");
        EXPECT_LT(resident_kib() - before, 16 * 1024) << "a frame of " << length << " bytes";
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
}  // namespace arvolin
