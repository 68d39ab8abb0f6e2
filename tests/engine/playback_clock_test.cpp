// test-labels: threads
#include "engine/playback_clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace arvolin {
namespace {

// A counter moved by hand, so no test sleeps to check arithmetic.
class ManualClock : public ::testing::Test {
protected:
    // Shared with the clock's counter function, so advance() moves what the clock reads. It must
    // be declared before the clock, whose initializer copies the pointer. Starting at 1000 makes a
    // raw counter value easy to tell from a song time.
    std::shared_ptr<double> now = std::make_shared<double>(1000.0);
    PlaybackClock clock{1.0, [now = now] { return *now; }};
    int calls = 0;
    void SetUp() override { clock.set_change_callback([this] { ++calls; }); }
    void advance(double seconds) { *now += seconds; }
};

TEST_F(ManualClock, NewClockReadsZeroAndIsNotRunning) {
    PlaybackClock fresh{1.5, [] { return 5.0; }};
    // The counter stands at 5.0, yet the time is 0: the counter's own origin must not show
    // through.
    EXPECT_EQ(fresh.get_time(), 0.0);
    EXPECT_FALSE(fresh.is_running());
    EXPECT_EQ(fresh.get_speed(), 1.5);
    PlaybackClock unclamped{7.0};
    EXPECT_EQ(unclamped.get_speed(), 7.0);  // the constructor takes the speed as given
}

TEST_F(ManualClock, RunsAtItsSpeedAndStaysContinuousAcrossSpeedChanges) {
    clock.play();
    advance(1.0);
    EXPECT_DOUBLE_EQ(clock.get_time(), 1.0);
    EXPECT_DOUBLE_EQ(clock.update(), 1.0);
    // The second already played must be kept at the old speed; applying 2.0 to it would make the
    // time jump to 2.0. From here 0.5 s at 2.0 adds 1.0, and later 4 s at 0.25 adds another 1.0,
    // giving 3.0.
    clock.set_speed(2.0);
    EXPECT_DOUBLE_EQ(clock.get_time(), 1.0);
    advance(0.5);
    EXPECT_DOUBLE_EQ(clock.get_time(), 2.0);
    clock.set_speed(0.25);
    advance(4.0);
    EXPECT_DOUBLE_EQ(clock.get_time(), 3.0);
}

TEST_F(ManualClock, SpeedIsClamped) {
    // Requests are held within 0.25 to 2.0, so a negative speed becomes the slowest one and cannot
    // run the song backwards.
    const std::pair<double, double> table[] = {{3.0, 2.0}, {0.1, 0.25}, {1.3, 1.3}, {-1.0, 0.25}};
    for (auto [request, expected] : table) {
        clock.set_speed(request);
        EXPECT_DOUBLE_EQ(clock.get_speed(), expected) << request;
    }
    clock.set_speed(std::numeric_limits<double>::quiet_NaN());
    EXPECT_DOUBLE_EQ(clock.get_speed(), 0.25);  // NaN keeps the last speed
}

TEST_F(ManualClock, PauseHoldsTheTimeAndPlayResumesFromIt) {
    clock.play();
    advance(2.0);
    clock.pause();
    advance(10.0);
    EXPECT_DOUBLE_EQ(clock.get_time(), 2.0);
    EXPECT_FALSE(clock.is_running());
    // Resuming must measure from the counter's present value; the 10 s spent paused would
    // otherwise be added to the song.
    clock.play();
    advance(0.5);
    EXPECT_DOUBLE_EQ(clock.get_time(), 2.5);
}

TEST_F(ManualClock, SetTimeKeepsTheRunningState) {
    // Negative times are kept as given, not clamped to zero: a song may start with a lead-in.
    clock.set_time(-3.0);
    advance(5.0);
    EXPECT_DOUBLE_EQ(clock.get_time(), -3.0);
    clock.play();
    advance(1.0);
    EXPECT_DOUBLE_EQ(clock.get_time(), -2.0);
    clock.set_time(-3.0);
    EXPECT_TRUE(clock.is_running());
    advance(0.25);
    EXPECT_DOUBLE_EQ(clock.get_time(), -2.75);
    clock.set_time(std::numeric_limits<double>::quiet_NaN());  // ignored: the time goes on
    advance(0.25);
    EXPECT_DOUBLE_EQ(clock.get_time(), -2.5);
}

TEST_F(ManualClock, StopReadsZeroWhateverTheStateBefore) {
    clock.play();
    advance(7.0);
    clock.stop();
    advance(1.0);
    EXPECT_EQ(clock.get_time(), 0.0);
    EXPECT_FALSE(clock.is_running());
    // Stopping must also discard a time set while the clock was not running.
    clock.set_time(4.0);
    clock.stop();
    EXPECT_EQ(clock.get_time(), 0.0);
}

// Listeners may rely on one notification for each call, even if the state stays the same: one
// pause, two plays, then set_time, set_speed and stop make six.
TEST_F(ManualClock, EveryTransportCallNotifiesOnceEvenWithoutChange) {
    clock.pause();  // already paused
    EXPECT_EQ(calls, 1);
    clock.play();
    clock.play();  // already running
    EXPECT_EQ(calls, 3);
    clock.set_time(1.0);
    clock.set_speed(1.0);
    clock.stop();
    EXPECT_EQ(calls, 6);
    clock.get_time();
    clock.is_running();
    clock.get_speed();
    EXPECT_EQ(calls, 6);  // readers never notify
    // An empty function removes the listener; the next transport call must not invoke it, as
    // calling an empty std::function throws.
    clock.set_change_callback({});
    clock.play();
    EXPECT_EQ(calls, 6);
}

// One reading gives what the separate readers give, and the counter reading its time came from.
TEST_F(ManualClock, OneReadingAgreesWithTheSeparateReaders) {
    clock.set_speed(1.5);
    clock.set_time(-3.0);
    ClockReading reading = clock.read();
    EXPECT_FALSE(reading.running);
    EXPECT_DOUBLE_EQ(reading.time, -3.0);
    EXPECT_DOUBLE_EQ(reading.speed, 1.5);
    // Time, speed and counter belong to one instant, so a caller can work out when a song time t
    // is due: counter + (t - time) / speed.
    EXPECT_DOUBLE_EQ(reading.counter, *now);
    clock.play();
    advance(2.0);
    reading = clock.read();
    EXPECT_TRUE(reading.running);
    // Two seconds at 1.5 add 3.0 to the starting -3.0.
    EXPECT_DOUBLE_EQ(reading.time, 0.0);
    EXPECT_DOUBLE_EQ(reading.time, clock.get_time());
    EXPECT_DOUBLE_EQ(reading.counter, *now);
    const int before = calls;
    clock.read();
    EXPECT_EQ(calls, before);  // a reader: no notification
}

TEST_F(ManualClock, ListenerRunsAfterTheLockIsReleased) {
    // A listener that reads the clock from another thread would deadlock if the lock were held.
    double seen = -1.0;
    // The read comes from a second thread because a recursive lock would let the notifying thread
    // through. The join holds the callback until that read returns, and the value shows that the
    // new time is in place before listeners run. The callback refers to a local variable, so no
    // transport call may follow once this test body ends.
    clock.set_change_callback([this, &seen] {
        std::thread reader([this, &seen] { seen = clock.get_time(); });
        reader.join();
    });
    clock.set_time(4.5);
    EXPECT_DOUBLE_EQ(seen, 4.5);
}

// The readers race with 200 speed changes, each of which moves the point from which time is
// counted. A reader that mixed old and new values could see time step back. Threads only count
// such steps; the check comes after they are joined.
TEST(PlaybackClockThreads, ConcurrentReadersSeeMonotonicTimeWhileRunning) {
    PlaybackClock clock;  // the real counter
    clock.play();
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            double last = -1.0;
            while (!stop.load()) {
                double now = clock.get_time();
                if (now < last) backwards.fetch_add(1);
                last = now;
            }
        });
    }
    for (int i = 0; i < 200; ++i) clock.set_speed(i % 2 ? 2.0 : 0.5);
    // Readers loop until this is set, so it must come before the joins.
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GT(clock.get_time(), 0.0);
}

}  // namespace
}  // namespace arvolin
