// The main window's frames while it loads: a song switch by a click on a playlist row (a file the
// size of the largest stock file, 27,685 notes, and a generated 1,000,000-note file, with the
// Visual Story window closed and open), a SoundFont (TimGM6mb, and one with every preset table at
// the limits the player loads) and a configuration of 1,000,000 compact playlist entries (one small
// file named relative to the configuration's folder). Each is measured as the window now loads
// (off its thread, "Background") and as it loaded before, on the spot ("OnTheSpot": the file read
// in the frame, the story's analysis too). The main loop runs as the program's does (the loads'
// hand-over, the frame steps, the story's state and a whole frame composed, paced at 60 frames a
// second) with the synthesizer rendering in real time into nothing. Reported per case over its
// runs: the longest frame from the request until the frame that shows the outcome and ten frames
// more (median, min, max), and the time to that frame; and, for scale, the longest of as many
// frames with nothing under way.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dialogs/dialogs.h"
#include "app/player/configuration.h"
#include "app/windows/child_process.h"
#include "bench_figures.h"
#include "engine/midi_reader.h"
#include "engine/support/midi_writer.h"
#include "engine/support/soundfont_writer.h"
#include "engine/synth_fluid.h"
#include "main_window/entry.h"
#include "main_window/main_controller.h"
#include "main_window/main_frame.h"
#include "process/own_executable.h"
#include "render/drawing_kit.h"
#include "story/window/story_window_proxy.h"

namespace {

using namespace arvolin;
namespace fs = std::filesystem;
namespace mw = arvolin::test;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A song the size of the largest stock file, 27,685 notes, shaped like the openmsx files: a
// tempo track, then nine instrument tracks of lines and chords at 120 beats a minute.
std::string stock_size_file(const fs::path& folder) {
    constexpr int NOTES = 27685;
    std::vector<mw::MidiWriterTrack> tracks{{mw::set_tempo(0, 500000), mw::time_signature(0, 4, 2)}};
    for (int t = 0; t < 9; ++t) {
        mw::MidiWriterTrack track{mw::track_name(0, "Part " + std::to_string(t)), mw::program_change(0, t, t * 9)};
        const int count = NOTES / 9 + (t < NOTES % 9 ? 1 : 0);
        for (int i = 0; i < count; ++i) {
            const int key = 36 + (i * 7 + t * 5) % 48;
            track.push_back(mw::note_on(i % 3 == 0 ? 0 : 120, t, key, 60 + (i * 13) % 60));
            track.push_back(mw::note_off(120, t, key));
        }
        tracks.push_back(std::move(track));
    }
    const fs::path file = folder / "StockSize.mid";
    mw::write_bytes(file, mw::build_midi_file(1, 480, tracks));
    return file.string();
}

// A configuration of 1,000,000 playlist entries in the compact form, each naming the same small
// song by its path relative to the configuration's folder (30 MB, under the 64 MB cap).
std::string million_entry_configuration(const fs::path& folder, const std::string& song) {
    fs::copy_file(song, folder / "s.mid");
    std::string text = "{\"format\":\"" + std::string(CONFIG_FORMAT) + "\",\"soundfont\":\"" + ARVOLIN_TEST_SF2 +
                       "\",\"playlist\":[";
    for (int i = 0; i < 1'000'000; ++i) text += std::string(i ? "," : "") + "{\"file\":{\"relative\":\"s.mid\"}}";
    text += "]}";
    const fs::path file = folder / "Large.json";
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
}

// Eight tracks of four-note chords: 1,000,000 notes.
std::string million_note_file(const fs::path& folder) {
    std::vector<mw::MidiWriterTrack> tracks;
    for (int t = 0; t < 8; ++t) {
        mw::MidiWriterTrack track{mw::track_name(0, "Part " + std::to_string(t))};
        for (int chord = 0; chord < 31250; ++chord) {
            for (int k = 0; k < 4; ++k) track.push_back(mw::note_on(0, t, 36 + t * 6 + k * 3, 90));
            for (int k = 0; k < 4; ++k) track.push_back(mw::note_off(k == 0 ? 60 : 0, t, 36 + t * 6 + k * 3));
        }
        tracks.push_back(std::move(track));
    }
    const fs::path file = folder / "Million.mid";
    mw::write_bytes(file, mw::build_midi_file(1, 480, tracks));
    return file.string();
}

struct Scene {
    std::unique_ptr<FluidSynthBackend> synth;
    std::unique_ptr<PlayerApplication> player;
    std::unique_ptr<DialogService> dialogs;
    std::unique_ptr<StoryWindow> story;
    std::unique_ptr<MainWindowController> controller;
    std::unique_ptr<MainWindowResources> resources;
    MainFrameCache cache;
    Picture frame{WINDOW_WIDTH, WINDOW_HEIGHT};
    fs::path folder;
    std::string small_song;
    std::string stock_song;
    std::string million_song;
    std::string crowded_soundfont;
    std::string large_configuration;
    bool story_on_the_spot = false;

    Scene() {
        char pattern[] = "/tmp/arvolin-bench-switch-XXXXXX";
        folder = ::mkdtemp(pattern);
        small_song = std::string(ARVOLIN_OPENMSX_DIR) + "/boogi_marabi_redfarn.mid";
        stock_song = stock_size_file(folder);
        million_song = million_note_file(folder);
        crowded_soundfont = (folder / "Crowded.sf2").string();
        mw::write_soundfont_with_shape(
            crowded_soundfont, {static_cast<int>(MAX_SF2_PRESETS), static_cast<int>(MAX_SF2_PRESET_ZONES),
                                static_cast<int>(MAX_SF2_INSTRUMENTS), static_cast<int>(MAX_SF2_INSTRUMENT_ZONES),
                                static_cast<int>(MAX_SF2_MODULATORS), static_cast<int>(MAX_SF2_MODULATORS)});
        large_configuration = million_entry_configuration(folder, small_song);

        // Rendered in real time into nothing, as an audio driver renders: what the player hands the
        // synthesizer is taken in block by block.
        FluidSynthOptions options;
        options.audio_driver = "file";
        options.audio_file = "/dev/null";
        options.start_midi_input = false;
        synth = FluidSynthBackend::create(options);
        player = std::make_unique<PlayerApplication>(*synth);
        player->read_songs_in_background = true;  // as the main window reads them
        dialogs = make_native_dialog_service();
        story = std::make_unique<StoryWindow>(window_icon_data(create_dravik_window_icon()));
        player->on_song_loaded = [this](const std::string& path, const SharedNotes& notes, double length) {
            if (story_on_the_spot) {
                story->load(path, *notes, length);
            } else {
                story->load(path, notes, length);
            }
        };
        MainWindowHooks hooks;
        hooks.open_visual_story = [this] {
            story->open(*player->midi_filename, player->notes, player->song_length);
            return true;
        };
        hooks.visual_story_alive = [this] { return story->is_alive(); };
        controller = std::make_unique<MainWindowController>(*player, *dialogs, std::move(hooks));
        resources = std::make_unique<MainWindowResources>();
        player->load_soundfont(ARVOLIN_TEST_SF2);
    }
    ~Scene() {
        story->close();
        player->shutdown_audio();
        player.reset();
        {
            std::lock_guard guard(SYNTH_LOCK);
            synth.reset();
        }
        fs::remove_all(folder);
    }

    void finish_loads() {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while ((player->loading(LoadLane::song) || player->loading(LoadLane::soundfont)) && Clock::now() < deadline) {
            player->poll_background_loads();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The small song current, the other one second in the playlist, the story window open or
    // closed, and a few frames shown (the first frames of a song fill the drawing caches).
    void start_over(const std::string& other, bool story_open) {
        player->clear_playlist();
        player->add_midi_files({small_song, other});
        finish_loads();
        if (story_open && !story->is_alive()) controller->hooks.open_visual_story();
        if (!story_open) story->close();
        for (int i = 0; i < 10; ++i) main_frame();
    }

    // One frame of the main loop's work, `action` among its input; its length in milliseconds.
    double main_frame(const std::function<void(const FrameInputs&)>& action = {}) {
        const Clock::time_point start = Clock::now();
        player->poll_background_loads();
        story->poll();
        const FrameInputs inputs = controller->frame_inputs({700, 500});
        if (action) action(inputs);
        player->update_preroll();
        player->settle_view_time();
        if (story->state_due()) story->update(std::max(0.0, player->current_time), false, 0.0);
        player->check_end_of_song();
        compose_main_frame(frame, *resources, *player, *controller, inputs, &cache);
        return ms_since(start);
    }

    struct Run {
        double longest_ms = 0.0;
        double first_frame_ms = 0.0;
    };
    // `action` in one frame, then frames at 60 a second until `done` holds after a frame (that
    // frame showed the outcome), and ten frames more.
    template <typename Done>
    Run act_and_run(const std::function<void(const FrameInputs&)>& action, Done done) {
        Run run;
        const Clock::time_point sent = Clock::now();
        Clock::time_point next = sent;
        int after = -1;
        bool first = true;
        while (after < 10 && Clock::now() - sent < std::chrono::seconds(120)) {
            run.longest_ms = std::max(run.longest_ms, main_frame(first ? action : nullptr));
            first = false;
            if (after < 0 && done()) {
                run.first_frame_ms = ms_since(sent);
                after = 0;
            }
            if (after >= 0) ++after;
            next += std::chrono::microseconds(1'000'000 / 60);
            std::this_thread::sleep_until(std::max(next, Clock::now()));
        }
        return run;
    }

    // A left press on playlist row `row`, as the user clicks it.
    void click_row(int row, const FrameInputs& inputs) {
        const Rect box = inputs.playlist_rects.at(static_cast<std::size_t>(row)).entry_rect;
        SDL_Event click{};
        click.type = SDL_MOUSEBUTTONDOWN;
        click.button.button = SDL_BUTTON_LEFT;
        click.button.clicks = 1;
        click.button.x = box.x + box.w / 2;
        click.button.y = box.y + box.h / 2;
        controller->handle_event(click, inputs);
    }
};

Scene& scene() {
    static Scene* instance = [] {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        SDL_Init(SDL_INIT_VIDEO);
        return new Scene();
    }();
    return *instance;
}

void report(benchmark::State& state, const std::vector<Scene::Run>& runs) {
    std::vector<double> longest;
    std::vector<double> first;
    for (const Scene::Run& run : runs) {
        longest.push_back(run.longest_ms);
        first.push_back(run.first_frame_ms);
    }
    bench::report_longest_frames(state, longest);
    state.counters["click_to_first_frame_ms_median"] = bench::median_of(first);
}

enum class Way { background, on_the_spot };

void switch_song(benchmark::State& state, std::string Scene::*song, bool story_open, Way way) {
    Scene& s = scene();
    s.player->read_songs_in_background = way == Way::background;
    s.story_on_the_spot = way == Way::on_the_spot;
    std::vector<Scene::Run> runs;
    for (auto _ : state) {
        s.start_over(s.*song, story_open);
        const std::string target = s.*song;
        runs.push_back(s.act_and_run([&](const FrameInputs& inputs) { s.click_row(1, inputs); },
                                     [&] { return s.player->midi_filename == target; }));
        if (s.player->midi_filename != target) {
            state.SkipWithError(s.player->status_message.c_str());
            break;
        }
    }
    s.player->read_songs_in_background = true;
    s.story_on_the_spot = false;
    if (!runs.empty()) report(state, runs);
}

void load_soundfont(benchmark::State& state, std::string file, Way way) {
    Scene& s = scene();
    std::vector<Scene::Run> runs;
    for (auto _ : state) {
        s.start_over(s.stock_song, false);
        runs.push_back(s.act_and_run(
            [&](const FrameInputs&) {
                if (way == Way::background) {
                    s.player->begin_load_soundfont(file);
                } else {
                    s.player->load_soundfont(file);
                }
            },
            [&] { return !s.player->loading(LoadLane::soundfont) && s.player->soundfont_filename == file; }));
        if (s.player->soundfont_filename != file) {
            state.SkipWithError(s.player->status_message.c_str());
            break;
        }
    }
    if (!runs.empty()) report(state, runs);
}

const std::string TIMGM6MB = ARVOLIN_TEST_SF2;
BENCHMARK_CAPTURE(switch_song, StockSizeBackground, &Scene::stock_song, false, Way::background)
    ->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(switch_song, StockSizeOnTheSpot, &Scene::stock_song, false, Way::on_the_spot)
    ->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(switch_song, StockSizeStoryOpenBackground, &Scene::stock_song, true, Way::background)
    ->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(switch_song, StockSizeStoryOpenOnTheSpot, &Scene::stock_song, true, Way::on_the_spot)
    ->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(switch_song, MillionNotesBackground, &Scene::million_song, false, Way::background)
    ->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(switch_song, MillionNotesOnTheSpot, &Scene::million_song, false, Way::on_the_spot)
    ->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(switch_song, MillionNotesStoryOpenBackground, &Scene::million_song, true, Way::background)
    ->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(switch_song, MillionNotesStoryOpenOnTheSpot, &Scene::million_song, true, Way::on_the_spot)
    ->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_soundfont, TimGM6mbBackground, TIMGM6MB, Way::background)
    ->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_soundfont, TimGM6mbOnTheSpot, TIMGM6MB, Way::on_the_spot)
    ->Iterations(7)->Unit(benchmark::kMillisecond);
void load_crowded_soundfont(benchmark::State& state, Way way) { load_soundfont(state, scene().crowded_soundfont, way); }
BENCHMARK_CAPTURE(load_crowded_soundfont, MostPresetsBackground, Way::background)
    ->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_crowded_soundfont, MostPresetsOnTheSpot, Way::on_the_spot)
    ->Iterations(3)->Unit(benchmark::kMillisecond);

void load_configuration_file(benchmark::State& state, Way way) {
    Scene& s = scene();
    std::vector<Scene::Run> runs;
    for (auto _ : state) {
        s.start_over(s.stock_song, false);
        runs.push_back(s.act_and_run(
            [&](const FrameInputs&) {
                if (way == Way::background) {
                    begin_load_configuration(*s.player, s.large_configuration);
                } else {
                    load_configuration(*s.player, s.large_configuration);
                }
            },
            [&] { return s.player->status_message.rfind("Configuration loaded", 0) == 0; }));
        if (s.player->midi_playlist.size() != 1'000'000) {
            state.SkipWithError(s.player->status_message.c_str());
            break;
        }
    }
    if (!runs.empty()) report(state, runs);
}
BENCHMARK_CAPTURE(load_configuration_file, MillionEntriesBackground, Way::background)
    ->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_configuration_file, MillionEntriesOnTheSpot, Way::on_the_spot)
    ->Iterations(3)->Unit(benchmark::kMillisecond);

// The same window with nothing under way: how long its frames take on this machine anyway.
void BM_AtRest(benchmark::State& state) {
    Scene& s = scene();
    std::vector<Scene::Run> runs;
    for (auto _ : state) {
        s.start_over(s.stock_song, false);
        int frames = 0;
        runs.push_back(s.act_and_run({}, [&] { return ++frames >= 60; }));
    }
    report(state, runs);
}
BENCHMARK(BM_AtRest)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    own_executable_path();
    if (auto child = run_child_entry(argc, argv)) return *child;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
