// Loading that takes longer than a frame (a SoundFont, a song, a configuration, the story's
// analysis of a song) runs on a thread of its own while the main window draws on. The work gets
// copies of what it needs and touches nothing of the main thread's; it answers with the step that
// makes its outcome current, which `poll` runs on the main thread, so every change of player
// state stays there. Used by the PlayerApplication and the Visual Story proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace arvolin {

// Loads of one lane replace each other: a newer one supersedes one still under way, whose
// outcome is then dropped and whose stop is requested, so that work which watches its stop token
// gives up early instead of reading on. Loads of different lanes run side by side.
enum class LoadLane { soundfont, song, configuration, configuration_save, story_analysis, sheet_library, count };

class BackgroundLoads {
public:
    // Runs on the main thread when its load is done and still the newest of its lane.
    using Finish = std::function<void()>;
    // Runs on the load's thread; must not throw.
    using Work = std::function<Finish()>;
    // The same, told when the load has been superseded (or its owner has gone); work that gives
    // up on it returns no finish step.
    using StoppableWork = std::function<Finish(std::stop_token)>;

    BackgroundLoads();
    // A load still under way ends on its own; its outcome is dropped.
    ~BackgroundLoads();
    BackgroundLoads(const BackgroundLoads&) = delete;
    BackgroundLoads& operator=(const BackgroundLoads&) = delete;

    // Starts the work on a thread named `thread_name`. Throws std::system_error when no thread can
    // be started (nothing is then under way for the lane).
    void start(LoadLane lane, Work work, const char* thread_name = "ArvolinLoad");
    void start(LoadLane lane, StoppableWork work, const char* thread_name = "ArvolinLoad");
    // The lane's load under way, if any, is superseded: its outcome will be dropped.
    void cancel(LoadLane lane);
    // A load of the lane started and not yet finished (or dropped).
    bool running(LoadLane lane) const;
    // Load threads still working, superseded ones included.
    int threads_working() const;
    // Loads whose work gave up on its stop (returned no finish step after being superseded).
    long long stopped_early() const;
    // Main thread: runs the finish steps of the loads done since the last call, in the order they
    // were done. A finish step may start new loads.
    void poll();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace arvolin
