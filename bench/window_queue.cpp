// Costs of the detached windows' message queues: a put on the main thread (reader keeping up or
// stalled), the hop through a pipe, and encoding a whole song for the staff window.
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/windows/message_queue.h"

namespace arvolin {
namespace {

// About what the main window sends the staff window 30 times a second.
WindowMessage view_state() {
    MessageList sounding;
    for (int key = 40; key < 72; ++key) sounding.emplace_back(key);
    MessageMap colors;
    for (int track = 0; track < 16; ++track) colors.emplace(MessageKey(std::int64_t{track}), MessageList{20, 200, 255});
    return WindowMessage("update_state", {{"time", 12.345}, {"sounding", sounding}, {"colors", colors},
                                          {"mode", "score"}, {"zoom", 1.5}, {"beat_grid", true}});
}

// A song of `notes` notes as the staff window receives it.
WindowMessage song(int notes) {
    MessageList list;
    list.reserve(static_cast<std::size_t>(notes));
    for (int i = 0; i < notes; ++i) {
        list.emplace_back(message_map({{"note", 21 + i % 88}, {"start", i * 0.125}, {"end", i * 0.125 + 0.5},
                                       {"velocity", 64 + i % 60}, {"track_index", i % 4}, {"hand", "right"}}));
    }
    return WindowMessage("sync_session", {{"token", 7}, {"notes", list}, {"name", "Étude.mid"}});
}

void BM_PutWithReaderKeepingUp(benchmark::State& state) {
    MessagePipe pipe = make_message_pipe();
    MessageReceiver receiver(std::move(pipe.read_end));
    MessageSender sender(std::move(pipe.write_end));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            try {
                receiver.get(std::chrono::milliseconds(10));
            } catch (...) {
                return;
            }
        }
    });
    const WindowMessage message = view_state();
    for (auto _ : state) {
        sender.put(message);
    }
    sender.close(std::chrono::seconds(5));
    stop = true;
    reader.join();
}
BENCHMARK(BM_PutWithReaderKeepingUp)->Unit(benchmark::kMicrosecond);

// The reader never reads: every put lands in the outbox behind a full pipe.
void BM_PutWithReaderStalled(benchmark::State& state) {
    MessagePipe pipe = make_message_pipe();
    MessageSender sender(std::move(pipe.write_end));
    const WindowMessage message = view_state();
    for (auto _ : state) {
        sender.put(message);
    }
    state.counters["outbox_MB"] = static_cast<double>(sender.pending_bytes()) / 1e6;
    sender.close(std::chrono::milliseconds(0));
}
BENCHMARK(BM_PutWithReaderStalled)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_PipeHop(benchmark::State& state) {
    MessagePipe pipe = make_message_pipe();
    MessageReceiver receiver(std::move(pipe.read_end));
    MessageSender sender(std::move(pipe.write_end));
    const WindowMessage message = view_state();
    for (auto _ : state) {
        sender.put(message);
        benchmark::DoNotOptimize(receiver.get(std::chrono::seconds(5)));
    }
}
BENCHMARK(BM_PipeHop)->Unit(benchmark::kMicrosecond);

void BM_PutSong(benchmark::State& state) {
    MessagePipe pipe = make_message_pipe();
    MessageReceiver receiver(std::move(pipe.read_end));
    MessageSender sender(std::move(pipe.write_end));
    const WindowMessage message = song(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sender.put(message);  // encoding happens here, on the caller's thread
        state.PauseTiming();
        while (!receiver.get(std::chrono::seconds(5))) {
        }
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(encode_window_message(message).size());
}
BENCHMARK(BM_PutSong)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_EncodeSong(benchmark::State& state) {
    const WindowMessage message = song(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(encode_window_message(message));
    }
}
BENCHMARK(BM_EncodeSong)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DecodeSong(benchmark::State& state) {
    const std::string text = encode_window_message(song(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_window_message(text));
    }
}
BENCHMARK(BM_DecodeSong)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace arvolin

BENCHMARK_MAIN();
