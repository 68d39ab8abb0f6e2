// The transport clock: song seconds on one timeline shared by sound and pictures.
#pragma once

#include <functional>
#include <mutex>

namespace arvolin {

inline constexpr double INITIAL_SPEED = 1.0;
inline constexpr double MIN_SPEED = 0.25;
inline constexpr double MAX_SPEED = 2.0;
inline constexpr double SPEED_STEP = 0.1;

// Seconds of the high-resolution monotonic counter (steady clock).
double monotonic_seconds();

// A monotonic counter in seconds; tests inject one they can move by hand.
using MonotonicCounter = std::function<double()>;

// Everything a reader needs, from one lock hold and one counter reading.
struct ClockReading {
    bool running = false;
    double time = 0.0;     // song seconds
    double speed = INITIAL_SPEED;
    double counter = 0.0;  // the counter reading the time was computed from
};

class PlaybackClock {
public:
    // Song time 0.0, not running, anchored now, `speed` taken as given, no listener.
    explicit PlaybackClock(double speed = INITIAL_SPEED, MonotonicCounter counter = monotonic_seconds);

    PlaybackClock(const PlaybackClock&) = delete;
    PlaybackClock& operator=(const PlaybackClock&) = delete;

    // Sets or (with an empty function) removes the listener. It is called once after every
    // transport call, after the lock is released, on the caller's thread; it must return quickly
    // and must not call transport operations.
    void set_change_callback(std::function<void()> callback);

    double get_time() const;
    double update() const { return get_time(); }
    double get_speed() const;
    bool is_running() const;
    ClockReading read() const;

    void play();
    void pause();
    void stop();
    // A NaN or infinite time keeps the current time.
    void set_time(double song_time);
    // Clamped to 0.25-2.0 (NaN keeps the speed); the song time stays continuous.
    void set_speed(double new_speed);

    // The counter this clock runs on, for components that must measure on the same one.
    double counter_now() const { return counter_(); }
    const MonotonicCounter& counter() const { return counter_; }

private:
    double current_time_locked() const;
    void notify();

    MonotonicCounter counter_;
    mutable std::recursive_mutex lock_;
    double song_time_ = 0.0;
    double speed_ = INITIAL_SPEED;
    bool running_ = false;
    double anchor_real_ = 0.0;
    std::function<void()> change_callback_;
};

}  // namespace arvolin
