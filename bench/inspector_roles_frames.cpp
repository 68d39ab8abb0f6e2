// The main window's drain of the Track Inspector's events while the real inspector (this build's
// executable, drawing off-screen) sends one "track_roles" of 1,000,000 roles: frames at 60 a
// second run the hub's drain (with its reload of the small current song) from the send until the
// roles were applied, and ten frames more. Reported per run of messages: the longest frame
// (median, min, max over the messages); side by side, the same with the event decoded and
// checked on the main thread (no preparer on the queue, as before), and frames with no message.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/track_inspector/track_inspector_hub.h"
#include "app/windows/child_process.h"
#include "app/windows/child_window_shell.h"
#include "bench_figures.h"
#include "engine/synth_fluid.h"

namespace {

using namespace arvolin;
using Clock = std::chrono::steady_clock;

constexpr int ROLES = 1000000;

struct Scene {
    std::unique_ptr<FluidSynthBackend> synth;
    std::unique_ptr<PlayerApplication> player;
    std::unique_ptr<WindowEventQueues> queues;
    std::unique_ptr<TrackInspectorHub> hub;
    std::string song = std::string(ARVOLIN_OPENMSX_DIR) + "/boogi_marabi_redfarn.mid";

    Scene() {
        set_child_executable_override(ARVOLIN_EXECUTABLE);
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        ::setenv("ARVOLIN_WINDOW_TEST_HOOKS", "1", 1);
        FluidSynthOptions options;
        options.start_audio = false;
        options.start_midi_input = false;
        synth = FluidSynthBackend::create(options);
        player = std::make_unique<PlayerApplication>(*synth);
        queues = std::make_unique<WindowEventQueues>();
        hub = std::make_unique<TrackInspectorHub>(*player, *queues);
        player->read_songs_in_background = false;  // set up before any frame polls the loads
        player->add_midi_files({song});
        if (!player->midi_filename || !hub->open_current_track_inspector()) std::abort();
    }
    ~Scene() {
        hub.reset();
        queues->close_all();
        player->shutdown_audio();
        player.reset();
        std::lock_guard guard(SYNTH_LOCK);
        synth.reset();
    }

    // The command that has the inspector send the roles: 1,000,000 keys, of which the track
    // indexes 0..65535 name tracks; `role` alternates so that every message changes the settings.
    WindowMessage roles_command(const std::string& role) const {
        MessageMap roles;
        for (int i = 0; i < ROLES; ++i) roles[MessageKey(std::int64_t{i})] = role;
        MessageMap event{{MessageKey(std::string("type")), std::string("track_roles")},
                         {MessageKey(std::string("filename")), *player->midi_filename},
                         {MessageKey(std::string("roles")), std::move(roles)}};
        return WindowMessage(test_hook::SEND, {{"event", std::move(event)}});
    }

    double frame() {
        const Clock::time_point start = Clock::now();
        hub->process_track_inspector_events();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    // Frames at 60 a second until `done` holds, and ten frames more; the longest.
    template <typename Done>
    double longest_until(Done done) {
        double longest = 0.0;
        Clock::time_point next = Clock::now();
        const Clock::time_point limit = next + std::chrono::seconds(120);
        int after = -1;
        while (after < 10 && Clock::now() < limit) {
            longest = std::max(longest, frame());
            if (after < 0 && done()) after = 0;
            if (after >= 0) ++after;
            next += std::chrono::microseconds(1'000'000 / 60);
            std::this_thread::sleep_until(std::max(next, Clock::now()));
        }
        return longest;
    }
};

Scene& scene() {
    static Scene* instance = new Scene();
    return *instance;
}

void run_roles(benchmark::State& state, bool prepared_by_reader) {
    Scene& s = scene();
    if (!prepared_by_reader) s.queues->track_inspector_events.set_preparer({});
    std::vector<double> longest;
    const std::string key = normalized_track_path(s.song);
    static int round = 0;  // across the benchmarks, so that every message changes the roles
    for (auto _ : state) {
        state.PauseTiming();
        const std::string role = round++ % 2 ? "melody" : "chord";
        const WindowMessage command = s.roles_command(role);
        state.ResumeTiming();
        if (!s.hub->window() || !s.hub->window()->send(command)) {
            state.SkipWithError("the inspector is gone");
            break;
        }
        longest.push_back(s.longest_until([&] {
            const auto roles = s.player->track_settings.track_role_configs.find(key);
            return roles != s.player->track_settings.track_role_configs.end() && roles->second.size() > 1000 &&
                   roles->second.begin()->second == role;
        }));
    }
    s.queues->track_inspector_events.set_preparer(prepare_track_inspector_event);
    if (!longest.empty()) bench::report_longest_frames(state, longest);
}

void BM_MillionRolesPreparedByTheReader(benchmark::State& state) { run_roles(state, true); }
BENCHMARK(BM_MillionRolesPreparedByTheReader)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MillionRolesDecodedOnTheMainThread(benchmark::State& state) { run_roles(state, false); }
BENCHMARK(BM_MillionRolesDecodedOnTheMainThread)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// As many frames with no message: how long a drain takes on this machine anyway.
void BM_NoMessage(benchmark::State& state) {
    Scene& s = scene();
    std::vector<double> longest;
    for (auto _ : state) {
        int frames = 0;
        longest.push_back(s.longest_until([&] { return ++frames >= 60; }));
    }
    bench::report_longest_frames(state, longest);
}
BENCHMARK(BM_NoMessage)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
