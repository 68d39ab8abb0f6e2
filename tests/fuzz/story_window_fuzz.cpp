// A fuzzed story.json and world_plan.json restored into the story window under SDL's offscreen
// driver, then a frame drawn in each mode with the pictures and motion layers on. Whatever the
// files hold, the window neither crashes nor ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include "engine/json_document.h"
#include "render/drawing_kit.h"
#include "story/story_analysis.h"
#include "story/story_store.h"
#include "story/window/story_window_app.h"
#include "story/window/story_window_proxy.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using arvolin::OrderedJson;

void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Removed when the fuzzer exits.
const arvolin::testing::TempDir work("/tmp");
const fs::path& work_folder = work.path();

struct Fixture {
    std::deque<arvolin::WindowMessage> commands;
    std::unique_ptr<arvolin::StoryWindowApp> app;
    arvolin::WindowMessage load;
    std::string midi_id;
    fs::path story_project;
    fs::path plan_project;

    Fixture() {
        const fs::path midi = work_folder / "song.mid";
        write_bytes(midi, "bytes to fingerprint");
        arvolin::NoteList notes;
        for (int i = 0; i < 80; ++i) {
            arvolin::PlayerNote note;
            note.note = 40 + (i * 7) % 48;
            note.start = i * 0.5;
            note.end = note.start + 0.4;
            note.velocity = 60 + i % 60;
            notes.push_back(note);
        }
        load = arvolin::story_load_message(midi.string(), notes, 40.0);
        midi_id = load.get_string("midi_id");
        const fs::path root = work_folder / "stories";
        arvolin::StoryStore store(root);
        story_project = store.project(midi_id, "fuzz", "grok");
        plan_project = store.project(midi_id, arvolin::AUTO_WORLD_PROMPT, "grok");
        arvolin::Picture picture(32, 18);
        picture.fill(arvolin::Rgb{200, 60, 60});
        picture.save_png((work_folder / "picture.png").string());
        write_bytes(story_project / "chapter_01.png", read_bytes(work_folder / "picture.png"));

        ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        arvolin::StoryWindowOptions options;
        options.story_root = root;
        options.system_credentials = false;
        options.ffmpeg = "/nonexistent/ffmpeg";  // known, so the motion layer reads its entries
        app = std::make_unique<arvolin::StoryWindowApp>(
            [this]() -> std::optional<arvolin::WindowMessage> {
                if (commands.empty()) return std::nullopt;
                arvolin::WindowMessage next = commands.front();
                commands.pop_front();
                return next;
            },
            arvolin::window_icon_data(arvolin::create_fallback_window_icon()), std::move(options));
    }

    // The input as it stands, or, when it is a JSON object, with the fields a listing needs set so
    // that the rest of it reaches the restore.
    std::string listed_form(std::string_view input, std::string_view prompt, bool plan) const {
        std::optional<OrderedJson> value = arvolin::parse_json_document(input);
        if (!value) return std::string(input);
        OrderedJson record = OrderedJson::object();
        if (value->is_object()) record = std::move(*value);
        else if (plan) record["world_plan"] = std::move(*value);
        else return std::string(input);
        record["format_version"] = 1;
        record["midi_sha256"] = midi_id;
        record["prompt"] = std::string(prompt);
        record["provider"] = "grok";
        return record.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    }
};

Fixture* shared_fixture = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The window, its fonts and the font library's own caches are made once, outside any input;
    // what the font library keeps for ever is not a leak of the story code.
    __lsan_disable();
    shared_fixture = new Fixture();
    for (const char* mode : {"ai", "directed", "world"}) {
        shared_fixture->app->change_view_mode(mode);
        shared_fixture->app->run_frame();
    }
    __lsan_enable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& fixture = *shared_fixture;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    write_bytes(fixture.story_project / "story.json", fixture.listed_form(input, "fuzz", false));
    write_bytes(fixture.plan_project / "world_plan.json", fixture.listed_form(input, arvolin::AUTO_WORLD_PROMPT, true));

    arvolin::StoryWindowApp& app = *fixture.app;
    // A playhead somewhere in the first 40 s, so that different shots and chapters are active.
    const double position = size ? static_cast<double>(data[0] % 160) / 4.0 : 0.0;
    app.show_story_images = true;
    app.show_story_motion = true;
    app.change_view_mode("ai");
    fixture.commands.push_back(fixture.load);
    fixture.commands.push_back(
        arvolin::WindowMessage("state", {{"position", position}, {"playing", true}, {"activity", 0.5}}));
    for (const char* mode : {"ai", "directed", "world"}) {
        app.change_view_mode(mode);
        if (!app.run_frame() || !app.running) __builtin_trap();
    }
    return 0;
}
