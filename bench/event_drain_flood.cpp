// One frame's drain of an event queue while a forked child floods its channel, with good frames
// or with frames that are no message. Each iteration is one drain under the default budget.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/windows/event_hub.h"

namespace {

using namespace arvolin;

std::string frame_of(const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    return frame + text;
}

pid_t start_flood(UniqueFd end, const std::string& frame) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::string batch;
        while (batch.size() < 64 * 1024) batch += frame;
        while (::write(end.get(), batch.data(), batch.size()) > 0) {
        }
        ::_exit(0);
    }
    return pid;
}

void drain_under_flood(benchmark::State& state, const std::string& frame) {
    EventQueue queue("flooded");
    const pid_t writer = start_flood(queue.open_channel().child_end, frame);
    std::size_t events = 0;
    for (auto _ : state) {
        // The rest of a frame: the writer fills the pipe meanwhile.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        state.ResumeTiming();
        events += drain_event_queue(queue, [](const WindowEvent& event) { benchmark::DoNotOptimize(&event); });
    }
    state.counters["events_per_drain"] = static_cast<double>(events) / static_cast<double>(state.iterations());
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
}

void BM_DrainWhileFloodedWithEvents(benchmark::State& state) {
    drain_under_flood(state, frame_of(R"({"type":"track_enabled","track_index":3,"enabled":true})"));
}
BENCHMARK(BM_DrainWhileFloodedWithEvents)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_DrainWhileFloodedWithMalformedFrames(benchmark::State& state) {
    drain_under_flood(state, frame_of("{not json"));
}
BENCHMARK(BM_DrainWhileFloodedWithMalformedFrames)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
