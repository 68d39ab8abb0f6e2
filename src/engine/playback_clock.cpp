/*
 * Keeps song time as a stored position plus the counter time elapsed since an anchor, scaled by
 * the speed. Nothing ticks: the position is computed when asked for. Each transport call updates
 * this state under the lock, then notifies the listener with its own hold released.
 */
#include "engine/playback_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace arvolin {

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

PlaybackClock::PlaybackClock(double speed, MonotonicCounter counter)
    : counter_(counter ? std::move(counter) : MonotonicCounter(monotonic_seconds)), speed_(speed) {
    anchor_real_ = counter_();
}

void PlaybackClock::set_change_callback(std::function<void()> callback) {
    std::lock_guard guard(lock_);
    change_callback_ = std::move(callback);
}

// The lock must be held. With 10 s stored, an anchor 4 s ago and speed 0.5, the result is 12 s.
double PlaybackClock::current_time_locked() const {
    if (!running_) return song_time_;
    return song_time_ + (counter_() - anchor_real_) * speed_;
}

double PlaybackClock::get_time() const {
    std::lock_guard guard(lock_);
    return current_time_locked();
}

double PlaybackClock::get_speed() const {
    std::lock_guard guard(lock_);
    return speed_;
}

bool PlaybackClock::is_running() const {
    std::lock_guard guard(lock_);
    return running_;
}

ClockReading PlaybackClock::read() const {
    std::lock_guard guard(lock_);
    ClockReading reading;
    reading.running = running_;
    reading.speed = speed_;
    reading.counter = counter_();
    // Computed from the reading just taken, since current_time_locked would read the counter again
    // and the two fields would not match.
    reading.time = running_ ? song_time_ + (reading.counter - anchor_real_) * speed_ : song_time_;
    return reading;
}

void PlaybackClock::play() {
    {
        std::lock_guard guard(lock_);
        // A second play must not move the anchor, or the time elapsed since the first would be
        // lost.
        if (!running_) {
            anchor_real_ = counter_();
            running_ = true;
        }
    }
    notify();
}

void PlaybackClock::pause() {
    {
        std::lock_guard guard(lock_);
        if (running_) {
            song_time_ = current_time_locked();
            anchor_real_ = counter_();
            running_ = false;
        }
    }
    notify();
}

void PlaybackClock::stop() {
    {
        std::lock_guard guard(lock_);
        song_time_ = 0.0;
        running_ = false;
        anchor_real_ = counter_();
    }
    notify();
}

void PlaybackClock::set_time(double song_time) {
    {
        std::lock_guard guard(lock_);
        // A NaN or infinite time would poison every reader: keep the current one.
        song_time_ = std::isfinite(song_time) ? song_time : current_time_locked();
        anchor_real_ = counter_();
    }
    notify();
}

void PlaybackClock::set_speed(double new_speed) {
    {
        std::lock_guard guard(lock_);
        // The time elapsed so far is banked at the old speed before the anchor and speed change;
        // otherwise the new speed would apply to it too and the song would jump.
        song_time_ = current_time_locked();
        anchor_real_ = counter_();
        if (!std::isnan(new_speed)) speed_ = std::clamp(new_speed, MIN_SPEED, MAX_SPEED);
    }
    notify();
}

void PlaybackClock::notify() {
    std::function<void()> callback;
    {
        std::lock_guard guard(lock_);
        // Calling a copy lets the listener be replaced while it runs.
        callback = change_callback_;
    }
    if (callback) callback();
}

}  // namespace arvolin
