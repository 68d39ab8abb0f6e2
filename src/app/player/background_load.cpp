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
    std::vector<Done> done;
};

BackgroundLoads::BackgroundLoads() : shared_(std::make_shared<Shared>()) {}

BackgroundLoads::~BackgroundLoads() {
    std::lock_guard guard(shared_->mutex);
    shared_->done.clear();  // finish steps hold what their loads made; none of them will run
}

void BackgroundLoads::start(LoadLane lane, Work work, const char* thread_name) {
    const auto slot = static_cast<std::size_t>(lane);
    std::uint64_t serial = 0;
    {
        std::lock_guard guard(shared_->mutex);
        serial = ++shared_->newest[slot];
        shared_->under_way[slot] = true;
    }
    try {
        std::thread([shared = shared_, lane, serial, work = std::move(work), thread_name] {
            set_current_thread_name(thread_name);
            Finish finish = work();
            std::lock_guard guard(shared->mutex);
            if (shared->newest[static_cast<std::size_t>(lane)] != serial) return;  // superseded
            shared->done.push_back({lane, serial, std::move(finish)});
        }).detach();
    } catch (...) {
        std::lock_guard guard(shared_->mutex);
        shared_->under_way[slot] = false;
        throw;
    }
}

void BackgroundLoads::cancel(LoadLane lane) {
    std::lock_guard guard(shared_->mutex);
    const auto slot = static_cast<std::size_t>(lane);
    ++shared_->newest[slot];
    shared_->under_way[slot] = false;
    std::erase_if(shared_->done, [lane](const Shared::Done& done) { return done.lane == lane; });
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
        ready.swap(shared_->done);
        for (const Shared::Done& done : ready) {
            const auto slot = static_cast<std::size_t>(done.lane);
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
