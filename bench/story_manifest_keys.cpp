// A saved story whose story.json holds many "images" keys (a hand-edited or hostile file): the
// listing a song load makes, and reading the pictures of the listed story. Both should grow with
// the file's size, not faster. Arguments: the number of "images" keys.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/json_document.h"
#include "story/story_store.h"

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
    std::size_t pictures = 0;
    for (auto _ : state) {
        const auto listed = store.list_stories(SONG);
        if (listed.size() != 1) state.SkipWithError("not listed");
        const auto loaded = store.load_images(listed[0].project, listed[0].manifest);
        pictures = loaded.size();
        benchmark::DoNotOptimize(pictures);
    }
    state.counters["pictures"] = static_cast<double>(pictures);
    state.SetComplexityN(count);
}
BENCHMARK(ListAndLoadManyImageKeys)->Arg(5000)->Arg(50000)->Arg(500000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace arvolin

BENCHMARK_MAIN();
