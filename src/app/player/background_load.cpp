/*
 * Runs each load on a detached thread and carries its finish step back to whoever calls poll.
 * Starting or cancelling raises the lane's serial, and an outcome counts only while its serial is
 * still the newest; that is checked when the work ends and again just before the finish step runs.
 * One mutex guards the shared block, which every load thread co-owns, so a thread can still report
 * after the owner is gone.
 */
#include "app/player/background_load.h"

#include <array>
#include <thread>
#include <utility>

#include "engine/scheduler.h"

namespace arvolin {

// Shared with the load threads, which may outlive the owner.
struct BackgroundLoads::Shared {
    struct Done {
        LoadLane lane;
        std::uint64_t serial;
        Finish finish;
    };
    mutable std::mutex mutex;
    std::array<std::uint64_t, static_cast<std::size_t>(LoadLane::count)> newest{};  // serial per lane
    std::array<bool, static_cast<std::size_t>(LoadLane::count)> under_way{};
    std::array<std::stop_source, static_cast<std::size_t>(LoadLane::count)> stops;  // the newest load's
    std::vector<Done> done;
    int threads = 0;
    long long stopped_early = 0;
};

BackgroundLoads::BackgroundLoads() : shared_(std::make_shared<Shared>()) {}

BackgroundLoads::~BackgroundLoads() {
    std::lock_guard guard(shared_->mutex);
    for (std::stop_source& stop : shared_->stops) stop.request_stop();
    shared_->done.clear();  // finish steps hold what their loads made; none of them will run
}

void BackgroundLoads::start(LoadLane lane, Work work, const char* thread_name) {
    // The wrapper ignores the token, so superseded work of this kind runs to its end and only its
    // outcome is dropped.
    start(lane, StoppableWork([work = std::move(work)](std::stop_token) { return work(); }), thread_name);
}

void BackgroundLoads::start(LoadLane lane, StoppableWork work, const char* thread_name) {
    const auto slot = static_cast<std::size_t>(lane);
    std::uint64_t serial = 0;
    std::stop_source stop;
    {
        std::lock_guard guard(shared_->mutex);
        // If a load holds serial 5 and a second start makes it 6, the first finds 5 is no longer
        // the newest and is dropped.
        serial = ++shared_->newest[slot];
        shared_->under_way[slot] = true;
        shared_->stops[slot].request_stop();  // the load this one supersedes
        shared_->stops[slot] = stop;
        // Counted before the thread exists, so its own decrement cannot come first; the catch
        // block takes it back.
        ++shared_->threads;
    }
    try {
        std::thread([shared = shared_, lane, serial, work = std::move(work), thread_name, stop] {
            set_current_thread_name(thread_name);
            Finish finish = work(stop.get_token());
            std::lock_guard guard(shared->mutex);
            --shared->threads;
            if (!finish && stop.stop_requested()) ++shared->stopped_early;
            if (shared->newest[static_cast<std::size_t>(lane)] != serial) return;  // superseded
            // An empty finish step is queued too, since poll needs the entry to clear the lane's
            // under_way flag.
            shared->done.push_back({lane, serial, std::move(finish)});
        }).detach();
    } catch (...) {
        std::lock_guard guard(shared_->mutex);
        shared_->under_way[slot] = false;
        --shared_->threads;
        throw;
    }
}

void BackgroundLoads::cancel(LoadLane lane) {
    std::lock_guard guard(shared_->mutex);
    const auto slot = static_cast<std::size_t>(lane);
    // Raising the serial without starting a load leaves the running one outdated.
    ++shared_->newest[slot];
    shared_->under_way[slot] = false;
    shared_->stops[slot].request_stop();
    std::erase_if(shared_->done, [lane](const Shared::Done& done) { return done.lane == lane; });
}

int BackgroundLoads::threads_working() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->threads;
}

long long BackgroundLoads::stopped_early() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->stopped_early;
}

bool BackgroundLoads::running(LoadLane lane) const {
    std::lock_guard guard(shared_->mutex);
    return shared_->under_way[static_cast<std::size_t>(lane)];
}

void BackgroundLoads::poll() {
    std::vector<Shared::Done> ready;
    {
        std::lock_guard guard(shared_->mutex);
        if (shared_->done.empty()) return;
        // Taking the list out lets finish steps run without the mutex, which start and cancel lock
        // themselves.
        ready.swap(shared_->done);
        for (const Shared::Done& done : ready) {
            const auto slot = static_cast<std::size_t>(done.lane);
            // Cleared before the finish steps run, so a load started by one of them keeps its
            // flag.
            if (shared_->newest[slot] == done.serial) shared_->under_way[slot] = false;
        }
    }
    for (Shared::Done& done : ready) {
        {
            // A finish step run before this one may have superseded it.
            std::lock_guard guard(shared_->mutex);
            if (shared_->newest[static_cast<std::size_t>(done.lane)] != done.serial) continue;
        }
        if (done.finish) done.finish();
    }
}

}  // namespace arvolin
