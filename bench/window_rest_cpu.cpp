// What the detached windows cost while nothing in them changes, and while they play: each case
// starts the real child window (our executable, or ARVOLIN_BENCH_CHILD_PROGRAM) on whatever video
// driver the environment gives (an X display, or SDL_VIDEODRIVER=dummy), lets it settle, then
// reads the child's CPU time (user + system, all threads) from /proc over
// ARVOLIN_BENCH_WINDOW_SECONDS (20 s by default). Counters: cpu_pct, the child's share of one
// core; x_cpu_pct, the X server's over the same time when ARVOLIN_BENCH_X_PID names it. Run
// with --benchmark_repetitions for medians and spread. The resting story window and staff get
// the player's state as its main window sends it while it stands still: the same state again
// and again. The playing staff shows its keyboard view (BM_LiveStaffPlaying) or its score view
// (BM_LiveStaffPlayingScore).
//
// BM_MainWindowAtRest needs an X display, xdotool and pulseaudio: it starts the player itself
// (each program of ARVOLIN_BENCH_PROGRAMS, "label=path,label=path", the built one by default)
// on a private silent sound server, adds a MIDI file and the SoundFont through its dialogs, and
// measures every program side by side over the same seconds, stopped with the file loaded,
// beside a FluidSynth synthesizer started the same way in this process and left idle:
// cpu_pct_<label> (the whole player: its window and its synthesizer's audio), main_thread_pct_
// <label> (the window's own thread), draws_<label> (frames it drew) and fluidsynth_idle_pct.
//
// BM_ToolWindowsAtRestBesideMainWindow opens every tool window from the real player (stopped, a
// song loaded, the staff popped out) and measures each child while the main window sends them
// what it sends: <window>_cpu_pct_<label> for inspector, settings, staff, manager and story,
// and main_cpu_pct_<label>, main_thread_pct_<label> for the player itself.
//
// BM_PlayingBesideFluidSynth plays the densest of the stock MIDI files (the openmsx set, by notes
// a second) in each player, one after the other, and over the same seconds in FluidSynth's own
// command-line player with its default settings, on the same sound server and SoundFont
// (FluidR3_GM when installed): cpu_pct_<label>, main_thread_pct_<label>, main_fps_<label> (frames
// drawn) and fluidsynth_cpu_pct_<label> (the FluidSynth player beside it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef ARVOLIN_BENCH_DRIVES_X
#include "app/support/program_under_x.h"
#endif
#include "bench_scores.h"
#include "app/live_staff/live_staff_window.h"
#include "app/track_inspector/track_inspector_hub.h"
#include "app/visualizer_settings/visualizer_settings.h"
#include "app/windows/child_process.h"
#include "app/windows/message_queue.h"
#include "engine/support/midi_writer.h"
#include "engine/support/recording_synth.h"
#include "engine/synth_fluid.h"
#include "render/drawing_kit.h"
#include "sheet/manager/manager_protocol.h"
#include "sheet/manager/sheet_review_window.h"
#include "sheet/score.h"
#include "story/window/story_window_proxy.h"

namespace arvolin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double window_seconds() {
    const char* value = std::getenv("ARVOLIN_BENCH_WINDOW_SECONDS");
    const double seconds = value ? std::atof(value) : 20.0;
    return seconds > 0 ? seconds : 20.0;
}

// User plus system time of a process (all its threads, or the one thread given) in seconds;
// negative when it cannot be read.
double process_cpu_seconds(pid_t pid, pid_t thread = 0) {
    std::ifstream in("/proc/" + std::to_string(pid) + (thread ? "/task/" + std::to_string(thread) : "") + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1.0;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1.0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The parent of the process a /proc entry stands for; 0 for an entry that is no process or is gone.
pid_t parent_in_proc(const std::filesystem::path& entry) {
    const std::string name = entry.filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return 0;
    std::ifstream in(entry / "stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    return fields >> state >> parent ? parent : 0;
}

std::set<pid_t> children_of_this_process() {
    std::set<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        if (parent_in_proc(entry.path()) == getpid()) children.insert(std::stoi(entry.path().filename().string()));
    }
    return children;
}

// Measures the child over the window while `tick` runs every 1/30 s (the playing cases feed it
// positions; the resting ones pass nothing).
void measure(benchmark::State& state, pid_t pid, const std::function<void(double)>& tick = {}) {
    std::this_thread::sleep_for(3s);  // start-up and the first frames
    std::optional<pid_t> x_server;
    if (const char* x = std::getenv("ARVOLIN_BENCH_X_PID"); x && *x) x_server = std::atoi(x);
    const double seconds = window_seconds();
    const double cpu0 = process_cpu_seconds(pid);
    const double x0 = x_server ? process_cpu_seconds(*x_server) : 0.0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = start;
    while (Clock::now() < end) {
        if (tick) tick(std::chrono::duration<double>(Clock::now() - start).count());
        next += 33ms;
        std::this_thread::sleep_until(std::min(next, end));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = process_cpu_seconds(pid) - cpu0;
    if (cpu0 < 0 || cpu < 0) {
        state.SkipWithError("the child's CPU time could not be read");
        return;
    }
    state.SetIterationTime(wall);
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    if (x_server) state.counters["x_cpu_pct"] = 100.0 * (process_cpu_seconds(*x_server) - x0) / wall;
}

// The children are the built program, or the one ARVOLIN_BENCH_CHILD_PROGRAM names (another
// build, to compare).
void use_built_program() {
    const char* other = std::getenv("ARVOLIN_BENCH_CHILD_PROGRAM");
    set_child_executable_override(other && *other ? other : ARVOLIN_EXECUTABLE);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
}


void manager_case(benchmark::State& state, bool previewing) {
    use_built_program();
    for (auto _ : state) {
        EventQueue events("bench_manager_events");
        SheetMusicReviewWindow window(bench::two_thousand_note_project(), events);
        const pid_t pid = window.pid().value_or(0);
        if (previewing) window.send_command(preview_status_command(true, ""));
        // As the preview thread reports: 30 positions a second, a quarter note at 120 bpm each 0.5 s.
        measure(state, pid, previewing ? std::function<void(double)>([&](double t) {
            window.send_command(preview_position_command(t * 960.0));
        })
                                       : std::function<void(double)>());
        window.close(true, 5.0);
    }
}
void BM_ManagerAtRest(benchmark::State& state) { manager_case(state, false); }
void BM_ManagerPreviewPlaying(benchmark::State& state) { manager_case(state, true); }

NoteList dense_song(double seconds) {
    NoteList notes;
    for (double t = 0.0; t < seconds; t += 0.125) {
        PlayerNote note;
        note.note = 36 + static_cast<int>(t * 7) % 60;
        note.start = t;
        note.end = t + 0.3;
        note.velocity = 70 + static_cast<int>(t * 13) % 50;
        note.track_index = static_cast<int>(t) % 2;
        notes.push_back(note);
    }
    return notes;
}

void story_case(benchmark::State& state, bool playing) {
    use_built_program();
    const std::filesystem::path midi = std::filesystem::temp_directory_path() / "arvolin-bench-story.mid";
    std::ofstream(midi) << "bench song " << getpid();
    const NoteList notes = dense_song(120.0);
    for (auto _ : state) {
        const std::set<pid_t> before = children_of_this_process();
        StoryWindow window(window_icon_data(create_fallback_window_icon()));
        window.open(midi.string(), notes, 120.0);
        pid_t pid = 0;
        for (pid_t child : children_of_this_process()) {
            if (!before.count(child)) pid = child;
        }
        window.update(1.0, false);
        // Stopped, the main window still offers its state every frame (the proxy lets ten a second through).
        measure(state, pid, playing ? std::function<void(double)>([&](double t) { window.update(1.0 + t, true); })
                                    : std::function<void(double)>([&](double) { window.update(1.0, false); }));
        window.close();
    }
    std::filesystem::remove(midi);
}
void BM_StoryAtRest(benchmark::State& state) { story_case(state, false); }
void BM_StoryPlaying(benchmark::State& state) { story_case(state, true); }

void BM_VisualizerSettingsAtRest(benchmark::State& state) {
    use_built_program();
    for (auto _ : state) {
        EventQueue events("bench_settings_events");
        VisualizerSettingsWindow window(VisualizerSettingsState{}, events);
        measure(state, window.pid().value_or(0));
        window.close(true);
    }
}

void staff_case(benchmark::State& state, bool playing, bool score = false) {
    use_built_program();
    auto notes = std::make_shared<const NoteList>(dense_song(120.0));
    // The view the main window's states carry: its first one, in the expanded layout.
    testing::RecordingSynth synth;
    PlayerApplication view(synth);
    view.staff_layout_mode = std::string(STAFF_LAYOUT_EXPANDED);
    if (score) view.staff_mode = std::string(STAFF_MODE_SCORE);
    for (auto _ : state) {
        EventQueue events("bench_staff_events");
        LiveGrandStaffWindow window(events);
        window.sync_session({"bench.mid", 1}, notes, {}, "bench.mid", 480);
        const auto update = [&](double t) {
            NoteList sounding;  // as the main window sends them: the notes under the playhead
            for (const PlayerNote& note : *notes) {
                if (note.start <= t && t < note.end) sounding.push_back(note);
            }
            window.update_state(t, sounding, {}, view);
        };
        update(0.0);
        measure(state, window.pid().value_or(0), playing ? std::function<void(double)>(update)
                                                         : std::function<void(double)>([&](double) { update(0.0); }));
        window.close(true);
    }
}
void BM_LiveStaffAtRest(benchmark::State& state) { staff_case(state, false); }
void BM_LiveStaffPlaying(benchmark::State& state) { staff_case(state, true); }
void BM_LiveStaffPlayingScore(benchmark::State& state) { staff_case(state, true, true); }

void BM_TrackInspectorAtRest(benchmark::State& state) {
    use_built_program();
    TrackSummary summary;
    summary.midi_type = 1;
    summary.ticks_per_beat = 480;
    summary.duration = 120.0;
    for (int i = 0; i < 6; ++i) {
        TrackInfo track;
        track.index = i;
        track.name = "Track " + std::to_string(i + 1);
        track.channels = {i};
        track.note_count = 100 * i;
        if (i > 0) {
            track.lowest_note = 40;
            track.highest_note = 80;
        }
        summary.tracks.push_back(track);
    }
    summary.track_count = static_cast<int>(summary.tracks.size());
    for (auto _ : state) {
        EventQueue events("bench_inspector_events");
        TrackInspectorWindow window("/tmp/bench-song.mid", summary, {}, {}, events);
        measure(state, window.pid().value_or(0));
        window.close(true);
    }
}

#ifdef ARVOLIN_BENCH_DRIVES_X
namespace x = arvolin::testing;

// The programs to measure, "label=path,label=path" in ARVOLIN_BENCH_PROGRAMS (the built one by
// default).
std::vector<std::pair<std::string, std::string>> programs_to_measure() {
    std::vector<std::pair<std::string, std::string>> programs;
    const char* list = std::getenv("ARVOLIN_BENCH_PROGRAMS");
    std::stringstream items(list && *list ? list : "new=" ARVOLIN_EXECUTABLE);
    for (std::string item; std::getline(items, item, ',');) {
        const std::size_t eq = item.find('=');
        if (eq != std::string::npos) programs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    return programs;
}

// The frame times of a frame log ("frame-work-ms <ms> [cpu-ms <ms>]" lines) from line `from` on:
// wall milliseconds, or with `cpu` the thread's own CPU milliseconds.
std::vector<double> frame_times(const std::filesystem::path& file, std::size_t from = 0, bool cpu = false) {
    std::ifstream in(file);
    std::vector<double> times;
    std::size_t index = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("frame-work-ms ")) continue;
        if (index++ < from) continue;
        const std::size_t at = cpu ? line.find(" cpu-ms ") : 13;
        if (at != std::string::npos) times.push_back(std::atof(line.c_str() + at + (cpu ? 8 : 1)));
    }
    return times;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Waits for a visible window of this title (a regular expression) and answers its id.
std::string window_titled(const std::string& title) {
    return x::first_word(x::xdotool({"search", "--sync", "--onlyvisible", "--name", title}, 30s));
}

// A click into the window, raised first: the tool windows open over the main window.
void click(const std::string& window, int px, int py) {
    x::xdotool({"windowraise", window});
    std::this_thread::sleep_for(300ms);
    x::xdotool({"mousemove", "--window", window, std::to_string(px), std::to_string(py)});
    std::this_thread::sleep_for(50ms);
    x::xdotool({"click", "1"});
}

// Answers the program's open dialog of this title with a path (dialogs of one program at a time).
bool answer(const std::string& title, const std::string& text) {
    const std::string dialog = window_titled(title);
    if (dialog.empty()) return false;
    x::type_into_dialog(dialog, text);
    return x::wait_until_no_window(title);
}

// A player started under X on the private sound server, with a song and the SoundFont added
// through its own dialogs; its frame logs (and the detached staff's) in the folder.
struct Player {
    std::string label;
    std::filesystem::path frame_log, staff_frame_log;
    std::unique_ptr<x::Child> child;
    pid_t pid = 0;
    std::string window;
    bool ready = false;

    Player(const std::string& name, const std::string& program, const std::filesystem::path& dir,
           const std::filesystem::path& song, const std::string& soundfont = ARVOLIN_TEST_SF2)
        : label(name), frame_log(dir / (name + "-frames.txt")), staff_frame_log(dir / (name + "-staff-frames.txt")) {
        const std::set<pid_t> before = children_of_this_process();
        child = std::make_unique<x::Child>(program, std::vector<std::string>{},
                                           std::map<std::string, std::string>{
                                               {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                                               {"ARVOLIN_FRAME_LOG", frame_log.string()},
                                               {"ARVOLIN_STAFF_FRAME_LOG", staff_frame_log.string()},
                                               {"SDL_AUDIODRIVER", ""}},
                                           (dir / (name + ".log")).string());
        for (pid_t started : children_of_this_process()) {
            if (!before.count(started)) pid = started;
        }
        window = x::first_word(
            x::xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Arvolin: "}, 30s));
        if (window.empty()) return;
        std::this_thread::sleep_for(1s);  // its first frames
        click(window, 81, 34);            // Add MIDI(s)
        ready = answer("^Select One or More MIDI Files$", song.string());
        click(window, 81, 74);  // Browse SF2
        ready = answer("^Select General SoundFont \\(.sf2\\)$", soundfont) && ready;
        x::xdotool({"mousemove", "--window", window, "700", "600"});  // over nothing that hovers
    }
    ~Player() {
        if (!window.empty()) x::xdotool({"key", "--window", window, "Escape"});
        if (child) child->wait_for_exit(20s);
    }
};

// The player's own start: a private silent sound server in a fresh folder.
struct Bench {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("arvolin-bench-x-" + std::to_string(getpid()));
    std::unique_ptr<x::Child> pulse;
    Bench() {
        std::filesystem::remove_all(dir);
        x::make_runtime_dir(dir);
        x::start_silent_audio(dir, pulse);
        ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    }
    ~Bench() {
        pulse.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

bool can_drive_x(benchmark::State& state) {
    const std::string why = x::missing_for_x({"/usr/bin/xdotool", "/usr/bin/pulseaudio"});
    if (!why.empty()) state.SkipWithError(why.c_str());
    return why.empty();
}

// Argument 0: stopped with the file loaded; 1: paused after six seconds of playing.
void BM_MainWindowAtRest(benchmark::State& state) {
    if (!can_drive_x(state)) return;
    const std::filesystem::path song = std::filesystem::path(ARVOLIN_OPENMSX_DIR) / "boogi_marabi_redfarn.mid";
    for (auto _ : state) {
        Bench bench;
        std::vector<std::unique_ptr<Player>> players;
        for (const auto& [label, program] : programs_to_measure()) {
            players.push_back(std::make_unique<Player>(label, program, bench.dir, song));
            if (!players.back()->ready) {
                state.SkipWithError(("the player " + label + " did not take its files").c_str());
                return;
            }
        }
        if (state.range(0) == 1) {
            for (const auto& player : players) click(player->window, 600, 34);  // Play
            std::this_thread::sleep_for(6s);
            for (const auto& player : players) {
                click(player->window, 688, 34);  // Pause
                x::xdotool({"mousemove", "--window", player->window, "700", "600"});
            }
        }
        // FluidSynth alone, started as the player starts it, with nothing to play.
        auto synth = FluidSynthBackend::create();
        std::this_thread::sleep_for(3s);
        std::vector<double> cpu0, main0;
        std::vector<std::size_t> draws0;
        for (const auto& player : players) {
            cpu0.push_back(process_cpu_seconds(player->pid));
            main0.push_back(process_cpu_seconds(player->pid, player->pid));
            draws0.push_back(frame_times(player->frame_log).size());
        }
        const double own0 = process_cpu_seconds(getpid());
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(window_seconds()));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["fluidsynth_idle_pct"] = 100.0 * (process_cpu_seconds(getpid()) - own0) / wall;
        for (std::size_t i = 0; i < players.size(); ++i) {
            const Player& player = *players[i];
            state.counters["cpu_pct_" + player.label] = 100.0 * (process_cpu_seconds(player.pid) - cpu0[i]) / wall;
            state.counters["main_thread_pct_" + player.label] =
                100.0 * (process_cpu_seconds(player.pid, player.pid) - main0[i]) / wall;
            state.counters["draws_" + player.label] = static_cast<double>(frame_times(player.frame_log, draws0[i]).size());
        }
        state.SetIterationTime(wall);
    }
}

// Eight tracks of four-note chords, eight chords a second, for a minute.
std::filesystem::path dense_song_file(const std::filesystem::path& dir) {
    namespace mw = arvolin::test;
    std::vector<mw::MidiWriterTrack> tracks{{mw::set_tempo(0, 500000)}};
    for (int t = 0; t < 8; ++t) {
        mw::MidiWriterTrack track;
        for (int step = 0; step < 8 * 60; ++step) {
            for (int k = 0; k < 4; ++k) track.push_back(mw::note_on(k == 0 && step > 0 ? 60 : 0, t % 8, 36 + t * 6 + k * 3 + step % 5, 90));
            for (int k = 0; k < 4; ++k) track.push_back(mw::note_off(k == 0 ? 60 : 0, t % 8, 36 + t * 6 + k * 3 + step % 5));
        }
        tracks.push_back(track);
    }
    const std::filesystem::path path = dir / "dense.mid";
    mw::write_bytes(path, mw::build_midi_file(1, 480, tracks));
    return path;
}

// Opens every tool window from the player's own buttons and pops the staff out; the staff
// window's id.
std::string open_every_tool_window(const Player& player) {
    const std::pair<std::pair<int, int>, const char*> openers[] = {
        {{105, 323}, "^Arvolin: Track Inspector$"},
        {{864, 74}, "^Arvolin: Sheet Music Manager$"},
        {{669, 323}, "^Arvolin: Visual Story$"},
        {{543, 323}, "^Arvolin: Visualizer Settings$"}};
    std::string settings;
    for (const auto& [at, title] : openers) {
        click(player.window, at.first, at.second);
        settings = window_titled(title);
    }
    const Rect popout = std::find_if(SETTINGS_BUTTONS.begin(), SETTINGS_BUTTONS.end(), [](const auto& b) {
                            return b.name == "popout";
                        })->rect;
    click(settings, popout.center_x(), popout.center_y());
    return window_titled("^Arvolin: MIDI Visualizer - Live Grand Staff$");
}

// The detached staff's frames while the main window plays a dense song with every tool window
// open: staff_fps_<label>, its frame work staff_p50_ms_<label> and staff_p99_ms_<label> (and in
// its own CPU time staff_cpu_p50_ms_<label>, staff_cpu_p99_ms_<label>), and the main window's
// main_fps_<label>. The programs run one after the other. Argument 0: the staff's
// Keyboard view; 1: its Score view.
void BM_PopOutStaffWhilePlaying(benchmark::State& state) {
    if (!can_drive_x(state)) return;
    for (auto _ : state) {
        Bench bench;
        const std::filesystem::path song = dense_song_file(bench.dir);
        double measured = 0.0;
        for (const auto& [label, program] : programs_to_measure()) {
            Player player(label, program, bench.dir, song);
            if (!player.ready) {
                state.SkipWithError(("the player " + label + " did not take its files").c_str());
                return;
            }
            const std::string staff_window = open_every_tool_window(player);
            if (state.range(0) == 1) {
                const auto toolbar = staff_toolbar_layout(LIVE_GRAND_STAFF_WINDOW.width);
                click(staff_window, toolbar.back().rect.center_x(), toolbar.back().rect.center_y());  // Score
            }
            click(player.window, 600, 34);  // Play
            x::xdotool({"mousemove", "--window", player.window, "700", "600"});
            std::this_thread::sleep_for(6s);  // the countdown and the lead-in
            const std::size_t staff0 = frame_times(player.staff_frame_log).size();
            const std::size_t main0 = frame_times(player.frame_log).size();
            const auto start = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(window_seconds()));
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            const std::vector<double> staff = frame_times(player.staff_frame_log, staff0);
            state.counters["staff_fps_" + label] = static_cast<double>(staff.size()) / wall;
            state.counters["staff_p50_ms_" + label] = percentile(staff, 0.5);
            state.counters["staff_p99_ms_" + label] = percentile(staff, 0.99);
            const std::vector<double> staff_cpu = frame_times(player.staff_frame_log, staff0, true);
            state.counters["staff_cpu_p50_ms_" + label] = percentile(staff_cpu, 0.5);
            state.counters["staff_cpu_p99_ms_" + label] = percentile(staff_cpu, 0.99);
            state.counters["main_fps_" + label] = static_cast<double>(frame_times(player.frame_log, main0).size()) / wall;
            measured += wall;
        }
        state.SetIterationTime(measured);
    }
}

// The children of `parent` (its tool windows), each by the window kind on its command line.
std::map<std::string, pid_t> tool_windows_of(pid_t parent) {
    std::map<std::string, pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        if (parent_in_proc(entry.path()) != parent) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::vector<std::string> args;
        for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
        if (args.size() >= 3) found[args.back()] = std::stoi(entry.path().filename().string());
    }
    return found;
}

// Every tool window open from the real player, stopped with a song loaded: what each costs
// while the main window keeps sending it what it sends (the staff and story states above all).
// The programs run one after the other.
void BM_ToolWindowsAtRestBesideMainWindow(benchmark::State& state) {
    if (!can_drive_x(state)) return;
    const std::filesystem::path song = std::filesystem::path(ARVOLIN_OPENMSX_DIR) / "boogi_marabi_redfarn.mid";
    const std::pair<const char*, const char*> windows[] = {{"inspector", TRACK_INSPECTOR_WINDOW.kind},
                                                           {"settings", VISUALIZER_SETTINGS_WINDOW.kind},
                                                           {"staff", LIVE_GRAND_STAFF_WINDOW.kind},
                                                           {"manager", SHEET_MUSIC_MANAGER_WINDOW.kind},
                                                           {"story", STORY_WINDOW.kind}};
    for (auto _ : state) {
        Bench bench;
        double measured = 0.0;
        for (const auto& [label, program] : programs_to_measure()) {
            Player player(label, program, bench.dir, song);
            if (!player.ready) {
                state.SkipWithError(("the player " + label + " did not take its files").c_str());
                return;
            }
            open_every_tool_window(player);
            x::xdotool({"mousemove", "--window", player.window, "700", "600"});
            std::this_thread::sleep_for(5s);  // the song reaches the story window, first frames
            const std::map<std::string, pid_t> children = tool_windows_of(player.pid);
            std::map<std::string, double> cpu0;
            for (const auto& [name, kind] : windows) {
                const auto child = children.find(kind);
                if (child == children.end()) {
                    state.SkipWithError((std::string("no ") + name + " window in " + label).c_str());
                    return;
                }
                cpu0[name] = process_cpu_seconds(child->second);
            }
            const double main0 = process_cpu_seconds(player.pid);
            const double thread0 = process_cpu_seconds(player.pid, player.pid);
            const auto start = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(window_seconds()));
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            for (const auto& [name, kind] : windows) {
                state.counters[std::string(name) + "_cpu_pct_" + label] =
                    100.0 * (process_cpu_seconds(children.at(kind)) - cpu0[name]) / wall;
            }
            state.counters["main_cpu_pct_" + label] = 100.0 * (process_cpu_seconds(player.pid) - main0) / wall;
            state.counters["main_thread_pct_" + label] =
                100.0 * (process_cpu_seconds(player.pid, player.pid) - thread0) / wall;
            measured += wall;
        }
        state.SetIterationTime(measured);
    }
}

// The stock MIDI file with the most notes a second, as the player reads it.
std::filesystem::path densest_stock_song() {
    std::filesystem::path densest;
    double most = 0.0;
    for (const auto& entry : std::filesystem::directory_iterator(ARVOLIN_OPENMSX_DIR)) {
        if (entry.path().extension() != ".mid") continue;
        try {
            const ParsedMidi song = parse_midi(entry.path());
            const double rate = song.length > 0 ? static_cast<double>(song.notes.size()) / song.length : 0.0;
            if (rate > most) {
                most = rate;
                densest = entry.path();
            }
        } catch (const std::exception&) {
        }
    }
    return densest;
}

// Presses Play until the player draws as it does while playing (a large SoundFont is still
// loading for a few seconds after its dialog closed, and Play waits for nothing).
bool start_playing(const Player& player) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        click(player.window, 600, 34);  // Play
        x::xdotool({"mousemove", "--window", player.window, "700", "600"});
        const std::size_t before = frame_times(player.frame_log).size();
        std::this_thread::sleep_for(2s);
        if (frame_times(player.frame_log).size() >= before + 20) return true;  // stopped, it draws none
    }
    return false;
}

// Each player and FluidSynth's own player play the densest stock file over the same seconds.
void BM_PlayingBesideFluidSynth(benchmark::State& state) {
    if (!can_drive_x(state)) return;
    const std::string why = x::missing_for_x({"/usr/bin/fluidsynth"});
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::filesystem::path song = densest_stock_song();
    if (song.empty()) {
        state.SkipWithError("no stock MIDI file could be read");
        return;
    }
    const std::string soundfont = std::filesystem::exists("/usr/share/sounds/sf2/FluidR3_GM.sf2")
                                      ? "/usr/share/sounds/sf2/FluidR3_GM.sf2"
                                      : ARVOLIN_TEST_SF2;
    const ParsedMidi parsed = parse_midi(song);
    state.SetLabel(song.filename().string() + ", " + std::to_string(parsed.notes.size()) + " notes in " +
                   std::to_string(static_cast<int>(parsed.length)) + " s, " +
                   std::filesystem::path(soundfont).filename().string());
    const double lead_in = 6.0;  // the player's countdown and the song's first bars
    if (parsed.length < lead_in + window_seconds() + 1.0) {
        state.SkipWithError("the song is shorter than the measured seconds");
        return;
    }
    for (auto _ : state) {
        Bench bench;
        double measured = 0.0;
        for (const auto& [label, program] : programs_to_measure()) {
            Player player(label, program, bench.dir, song, soundfont);
            if (!player.ready || !start_playing(player)) {
                state.SkipWithError(("the player " + label + " did not start playing").c_str());
                return;
            }
            // FluidSynth's player with its defaults (its own audio driver and buffers, reverb
            // and chorus, MIDI input), on the same sound server; no shell.
            const std::set<pid_t> before = children_of_this_process();
            x::Child fluidsynth("/usr/bin/fluidsynth", {"-i", "-q", soundfont, song.string()},
                                {{"XDG_RUNTIME_DIR", (bench.dir / "runtime").string()}},
                                (bench.dir / ("fluidsynth-" + label + ".log")).string());
            pid_t fluid_pid = 0;
            for (pid_t started : children_of_this_process()) {
                if (!before.count(started)) fluid_pid = started;
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(lead_in));
            const double cpu0 = process_cpu_seconds(player.pid);
            const double main0 = process_cpu_seconds(player.pid, player.pid);
            const std::size_t frames0 = frame_times(player.frame_log).size();
            const double fluid0 = fluid_pid ? process_cpu_seconds(fluid_pid) : -1.0;
            const auto start = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(window_seconds()));
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            const double fluid = fluid_pid ? process_cpu_seconds(fluid_pid) : -1.0;
            if (fluid0 < 0 || fluid < 0) {
                state.SkipWithError("FluidSynth's player did not play (see its log)");
                return;
            }
            state.counters["fluidsynth_cpu_pct_" + label] = 100.0 * (fluid - fluid0) / wall;
            state.counters["cpu_pct_" + label] = 100.0 * (process_cpu_seconds(player.pid) - cpu0) / wall;
            state.counters["main_thread_pct_" + label] =
                100.0 * (process_cpu_seconds(player.pid, player.pid) - main0) / wall;
            state.counters["main_fps_" + label] =
                static_cast<double>(frame_times(player.frame_log, frames0).size()) / wall;
            measured += wall;
        }
        state.SetIterationTime(measured);
    }
}

#endif

#define WINDOW_CASE(name) BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond)
WINDOW_CASE(BM_ManagerAtRest);
WINDOW_CASE(BM_ManagerPreviewPlaying);
WINDOW_CASE(BM_StoryAtRest);
WINDOW_CASE(BM_StoryPlaying);
WINDOW_CASE(BM_VisualizerSettingsAtRest);
WINDOW_CASE(BM_LiveStaffAtRest);
WINDOW_CASE(BM_LiveStaffPlaying);
WINDOW_CASE(BM_LiveStaffPlayingScore);
WINDOW_CASE(BM_TrackInspectorAtRest);
#ifdef ARVOLIN_BENCH_DRIVES_X
WINDOW_CASE(BM_MainWindowAtRest)->Arg(0)->Arg(1);
WINDOW_CASE(BM_PopOutStaffWhilePlaying)->Arg(0)->Arg(1);
WINDOW_CASE(BM_ToolWindowsAtRestBesideMainWindow);
WINDOW_CASE(BM_PlayingBesideFluidSynth);
#endif

}  // namespace
}  // namespace arvolin

BENCHMARK_MAIN();
