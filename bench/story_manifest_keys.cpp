// A saved story whose story.json holds many "images" keys (a hand-edited or hostile file): the
// listing a song load makes, and reading the pictures of the listed story. Both should grow with
// the file's size, not faster; a file over the store's size limit is passed over unread (reported
// as "skipped", with no pictures). Arguments: the number of "images" keys.
//
// Then the readers that update one story, each given a 100 MB story.json.
//
// Then the story window's own frame that takes a song load (the listings and the restore) while
// the song's folder holds one such file: a 100 MB story.json, one of 1,000,000 pictures, one of
// 2,000,000 unknown keys, beside the same frame with an ordinary saved story. Reported: that
// frame's length (median, min, max over the loads) and, for scale, the next frame's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/json_document.h"
#include "engine/midi_reader.h"
#include "engine/track_guidance.h"
#include "render/drawing_kit.h"
#include "story/story_store.h"
#include "story/window/story_window_app.h"
#include "story/window/story_window_proxy.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;

const std::string SONG(64, 'a');
const std::string PNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x04\0\0\0\x03\0\x08\x06\0\0\0", 29);

struct Folder {
    fs::path path;
    Folder() {
        char pattern[] = "/tmp/arvolin_story_keys_XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

void ListAndLoadManyImageKeys(benchmark::State& state) {
    Folder folder;
    StoryStore store(folder.path / "stories");
    std::vector<StoryScene> scenes;
    for (int i = 0; i < 5; ++i) scenes.push_back({i, i * 2.0, i * 2.0 + 2, "s", 0.5, 60.0, 1.0});
    const fs::path project = store.save_image(SONG, "t", "p", "grok", 5, scenes, 0, PNG);
    std::ifstream in(project / "story.json");
    OrderedJson record = OrderedJson::parse(in);
    OrderedJson images = OrderedJson::object();
    const long count = state.range(0);
    for (long i = count; i-- > 0;) images[std::to_string(i)] = "chapter_01.png";
    record["images"] = std::move(images);
    std::ofstream(project / "story.json") << record.dump();
    const auto file_bytes = fs::file_size(project / "story.json");
    const bool over_limit = file_bytes > MAX_STORY_FILE_BYTES;
    std::size_t pictures = 0;
    std::size_t skipped_files = 0;
    for (auto _ : state) {
        std::vector<SkippedStoryFile> skipped;
        const auto listed = store.list_stories(SONG, &skipped);
        skipped_files = skipped.size();
        pictures = 0;
        if (listed.size() + skipped.size() != 1 || skipped.size() != (over_limit ? 1u : 0u)) {
            state.SkipWithError("the story is neither listed nor passed over as its size says");
            break;
        }
        if (!listed.empty()) pictures = store.load_images(listed[0].project, listed[0].manifest).size();
        else benchmark::DoNotOptimize(skipped_story_file_text(skipped[0]));
        benchmark::DoNotOptimize(pictures);
    }
    state.counters["pictures"] = static_cast<double>(pictures);
    state.counters["skipped"] = static_cast<double>(skipped_files);
    state.counters["file_MB"] = static_cast<double>(file_bytes) / 1e6;
    state.SetComplexityN(count);
}
// 40,000 keys stay just within the size limit; 50,000 and more are over it.
BENCHMARK(ListAndLoadManyImageKeys)
    ->Arg(5000)
    ->Arg(40000)
    ->Arg(50000)
    ->Arg(500000)
    ->Unit(benchmark::kMillisecond);

// The readers that update or read one story: each given a 100 MB story.json, which it refuses
// unread. Argument: the reader (0 update_budget, 1 save_image, 2 pilot_manifest).
void ReadersRefuseAnOversizeStoryFile(benchmark::State& state) {
    static const char* const READERS[] = {"update_budget", "save_image", "pilot_manifest"};
    const int reader = static_cast<int>(state.range(0));
    state.SetLabel(READERS[reader]);
    Folder folder;
    StoryStore store(folder.path / "stories");
    std::vector<StoryScene> scenes;
    for (int i = 0; i < 5; ++i) scenes.push_back({i, i * 2.0, i * 2.0 + 2, "s", 0.5, 60.0, 1.0});
    const fs::path project = store.save_image(SONG, "t", "p", "grok", 5, scenes, 0, PNG);
    std::ifstream in(project / "story.json");
    OrderedJson record = OrderedJson::parse(in);
    record["notes"] = std::string(100u << 20, 'x');
    std::ofstream(project / "story.json") << record.dump();
    benchmark::IterationCount refused = 0;
    for (auto _ : state) {
        try {
            if (reader == 0) store.update_budget(SONG, "p", "grok", 2);
            else if (reader == 1) store.save_image(SONG, "t", "p", "grok", 5, scenes, 1, PNG);
            else benchmark::DoNotOptimize(store.pilot_manifest(SONG, "p", "grok"));
        } catch (const StoryFileTooLarge&) {
            ++refused;
        }
    }
    if (refused != state.iterations()) state.SkipWithError("a reader took the oversize file");
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(ReadersRefuseAnOversizeStoryFile)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

const std::string SONG_FILE = std::string(ARVOLIN_OPENMSX_DIR) + "/tttheme2.mid";

// The shapes of the one story.json in the song's folder.
struct StoryFileShape {
    const char* name;
    std::function<void(OrderedJson&)> grow;  // applied to an ordinary manifest
};
const StoryFileShape STORY_FILE_SHAPES[] = {
    {"ordinary", [](OrderedJson&) {}},
    {"100_MB", [](OrderedJson& record) { record["notes"] = std::string(100u << 20, 'x'); }},
    {"1M_pictures",
     [](OrderedJson& record) {
         OrderedJson images = OrderedJson::object();
         for (long i = 1000000; i-- > 0;) images[std::to_string(i)] = "chapter_01.png";
         record["images"] = std::move(images);
     }},
    {"2M_unknown_keys",
     [](OrderedJson& record) {
         for (long i = 0; i < 2000000; ++i) record["k" + std::to_string(i)] = i % 10;
     }},
};

void StoryWindowLoadFrame(benchmark::State& state) {
    const StoryFileShape& shape = STORY_FILE_SHAPES[state.range(0)];
    state.SetLabel(shape.name);
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    Folder folder;
    const fs::path root = folder.path / "stories";
    const std::string song_id = midi_fingerprint(SONG_FILE);
    {
        StoryStore store(root);
        std::vector<StoryScene> scenes;
        for (int i = 0; i < 5; ++i) scenes.push_back({i, i * 2.0, i * 2.0 + 2, "s", 0.5, 60.0, 1.0});
        const fs::path project = store.save_image(song_id, "t", "p", "grok", 5, scenes, 0, PNG);
        std::ifstream in(project / "story.json");
        OrderedJson record = OrderedJson::parse(in);
        shape.grow(record);
        std::ofstream(project / "story.json") << record.dump();
    }
    const ParsedMidi parsed = parse_midi(SONG_FILE);
    const WindowMessage load = story_load_message(SONG_FILE, parsed.notes, parsed.length);
    std::deque<WindowMessage> commands;
    StoryWindowOptions options;
    options.story_root = root;
    options.system_credentials = false;
    options.ffmpeg = "";
    StoryWindowApp app(
        [&]() -> std::optional<WindowMessage> {
            if (commands.empty()) return std::nullopt;
            WindowMessage next = commands.front();
            commands.pop_front();
            return next;
        },
        window_icon_data(create_fallback_window_icon()), std::move(options));
    app.run_frame();
    std::vector<double> loads;
    std::vector<double> next;
    const auto frame_ms = [&] {
        const auto start = std::chrono::steady_clock::now();
        app.run_frame();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        commands.push_back(load);
        loads.push_back(frame_ms());
        next.push_back(frame_ms());
    }
    std::sort(loads.begin(), loads.end());
    std::sort(next.begin(), next.end());
    state.counters["load_frame_ms_median"] = loads[loads.size() / 2];
    state.counters["load_frame_ms_min"] = loads.front();
    state.counters["load_frame_ms_max"] = loads.back();
    state.counters["next_frame_ms_median"] = next[next.size() / 2];
    state.counters["stories_listed"] = static_cast<double>(app.saved_stories.size());
}
BENCHMARK(StoryWindowLoadFrame)->DenseRange(0, 3)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace arvolin

BENCHMARK_MAIN();
