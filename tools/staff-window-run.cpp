// A measured run of the detached Live Grand Staff window: loads a dense song (or the MIDI file
// given), opens the window through the main window's hub and feeds it at 60 frames a second as the
// main loop does while the song time runs, first in Keyboard then in Score view, then prints the
// child's frame-work times (its ARVOLIN_STAFF_FRAME_LOG) and the main side's feed times.
//   staff-window-run [seconds-per-view] [song.mid]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/windows/child_process.h"
#include "app/live_staff/live_staff_window.h"
#include "app/player/player_application.h"
#include "engine/synth.h"
#include "process/own_executable.h"

namespace fs = std::filesystem;
using namespace arvolin;
using Clock = std::chrono::steady_clock;

namespace {

// Answers every call; sound is not what is measured.
class SilentSynth : public SynthBackend {
public:
    // The calls report plain success values and keep no state, so nothing the player asks of its
    // synth adds audio work to the timings.
    int note_on(int, int, int) override { return 0; }
    int note_off(int, int) override { return 0; }
    int control_change(int, int, int) override { return 0; }
    int program_select(int, int, int, int) override { return 0; }
    int load_soundfont(const std::string&) override { return 1; }
    int active_voice_count() override { return 0; }
    int set_int_setting(const std::string&, long long) override { return 0; }
    int set_num_setting(const std::string&, double) override { return 0; }
    std::optional<SynthSettingValue> read_setting(const std::string&) override { return std::nullopt; }
};

// Writes a format 1 MIDI file with eight tracks at 480 ticks per quarter note. There is no tempo
// event, so the MIDI default of 120 beats a minute holds: 960 ticks a second, which makes a
// 120-tick chord last 0.125 s and 2,400 chords fill 300 s.
void write_dense_song(const fs::path& path) {
    // Eight tracks of four-note chords, eight a second each, for five minutes (about 77,000 notes).
    auto vlq = [](std::vector<unsigned char>& out, std::uint32_t v) {
        // Seven bits go into each byte, lowest group first, and are then pushed out in reverse
        // because MIDI wants the highest group first. Each byte but the last carries the 0x80
        // continuation bit: 200 becomes 0x81 0x48. Five bytes hold any 32-bit value.
        unsigned char buf[5];
        int n = 0;
        buf[n++] = v & 0x7F;
        while (v >>= 7) buf[n++] = 0x80 | (v & 0x7F);
        while (n) out.push_back(buf[--n]);
    };
    std::vector<unsigned char> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 8, 0x01, 0xE0};
    for (int t = 0; t < 8; ++t) {
        std::vector<unsigned char> track;
        for (int i = 0; i < 300 * 8; ++i) {
            // Pitches stay inside MIDI's 0 to 127: the lowest is 28, and the highest is 28 + 56 +
            // 11 + 12 = 107 on the last track.
            const int root = 28 + t * 8 + i % 12;
            for (int k = 0; k < 4; ++k) {
                vlq(track, 0);
                track.insert(track.end(), {static_cast<unsigned char>(0x90 | t), static_cast<unsigned char>(root + 4 * k), 80});
            }
            for (int k = 0; k < 4; ++k) {
                // Only the first note-off waits the 120 ticks; the other three have delta 0, so
                // the chord ends together and the next one starts on the same tick.
                vlq(track, k == 0 ? 120 : 0);
                track.insert(track.end(), {static_cast<unsigned char>(0x80 | t), static_cast<unsigned char>(root + 4 * k), 0});
            }
        }
        track.insert(track.end(), {0, 0xFF, 0x2F, 0});
        // The chunk length must come before the data, so each track is built in its own buffer and
        // measured once its end-of-track event is in. MIDI stores the length big-endian.
        const std::uint32_t size = static_cast<std::uint32_t>(track.size());
        file.insert(file.end(), {'M', 'T', 'r', 'k', static_cast<unsigned char>(size >> 24),
                                 static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 8),
                                 static_cast<unsigned char>(size)});
        file.insert(file.end(), track.begin(), track.end());
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
}

// Picks the nearest rank without interpolating: for 600 values and p = 0.99, 0.99 * 599 + 0.5 =
// 593.51 selects index 593. The vector is taken by value because sorting the caller's own would
// destroy the time order main still needs.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    // The process id keeps runs going on at the same time out of each other's song and log.
    const fs::path folder = fs::temp_directory_path() / ("arvolin-staff-run-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::path song = folder / "dense.mid";
    if (argc > 2) song = argv[2]; else write_dense_song(song);
    // The variables set from here on must be in place before the window opens, since a child
    // process gets its environment when it is launched.
    const fs::path log = folder / "frames.log";
    ::setenv("ARVOLIN_STAFF_FRAME_LOG", log.c_str(), 1);
    if (!std::getenv("DISPLAY")) ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    // Two parent steps lead from this tool to the program one folder up:
    // build/tools/staff-window-run gives build/arvolin.
    set_child_executable_override((fs::path(own_executable_path()).parent_path().parent_path() / "arvolin").string());

    // Declaration order matters: locals are destroyed in reverse, so the hub goes before the
    // queues and player it was given, and the player before its synth.
    SilentSynth synth;
    PlayerApplication player(synth);
    player.read_songs_in_background = false;  // read on the spot: no main loop polls the loads here
    player.add_midi_files({song.string()});
    if (!player.midi_filename) {
        std::printf("could not load %s: %s\n", song.c_str(), player.status_message.c_str());
        return 1;
    }
    WindowEventQueues queues;
    LiveGrandStaffHub hub(player, queues);
    hub.open_live_grand_staff_window();
    while (!hub.alive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::vector<double> feed_us;
    const auto period = std::chrono::microseconds(16667);
    // Both clocks start after the wait above, so the child's launch time is not counted in the
    // frame rate.
    auto next = Clock::now();
    const auto begin = Clock::now();
    const int frames = static_cast<int>(seconds * 60.0);
    for (int view = 0; view < 2; ++view) {
        player.staff_mode = view == 0 ? "keyboard" : "score";
        for (int f = 0; f < frames; ++f) {
            // Deadlines advance by a fixed period instead of being set from the current time, so
            // one late frame does not shift the rest; the loop catches up by not sleeping.
            next += period;
            std::this_thread::sleep_until(next);
            // Song time follows the real clock and runs on through the view change: with 10
            // seconds per view, Keyboard covers about 20 to 30 s and Score 30 to 40 s.
            player.visual_time = 20.0 + std::chrono::duration<double>(Clock::now() - begin).count();
            NoteList sounding;
            for (const RuntimeEntry& entry : player.track_runtime->active_entries_at(player.visual_time)) {
                sounding.push_back(*entry.note);
            }
            // Timing starts after the sounding notes are gathered and stops before events are
            // processed, leaving feed_frame alone in the sample.
            const auto start = Clock::now();
            hub.feed_frame(sounding);
            feed_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            hub.process_staff_window_events();
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    hub.shutdown();

    std::vector<double> work, cpu;
    std::ifstream in(log);
    std::string word, cpu_word;
    double ms = 0.0, cpu_ms = 0.0;
    // Each record is a word, a number, a word and a number; the words are dropped. Reading stops
    // at the end or at the first record that does not fit, which adds nothing to either list.
    while (in >> word >> ms >> cpu_word >> cpu_ms) {
        work.push_back(ms);
        cpu.push_back(cpu_ms);
    }
    std::printf("notes %zu, %d frames fed per view over %.1f s\n", player.notes->size(), frames, elapsed);
    std::printf("main side feed_frame: p50 %.1f us, p99 %.1f us, max %.1f us; first frame (hands the song over) %.1f us\n",
                percentile(feed_us, 0.5), percentile(feed_us, 0.99), *std::max_element(feed_us.begin(), feed_us.end()),
                feed_us.front());
    std::printf("child: %zu frames = %.1f fps; frame work p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", work.size(),
                work.size() / elapsed, percentile(work, 0.5), percentile(work, 0.99),
                work.empty() ? 0.0 : *std::max_element(work.begin(), work.end()));
    std::printf("child CPU per frame: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(cpu, 0.5),
                percentile(cpu, 0.99), cpu.empty() ? 0.0 : *std::max_element(cpu.begin(), cpu.end()));
    // The views are told apart by count alone: the earlier half of the frames is taken as
    // Keyboard, so 1,201 frames split into 600 and 601. The figures are exact only if the child
    // drew equally many in both.
    const std::size_t half = work.size() / 2;
    std::vector<double> first(work.begin(), work.begin() + half), second(work.begin() + half, work.end());
    std::printf("  keyboard view: p50 %.2f ms, p99 %.2f ms; score view: p50 %.2f ms, p99 %.2f ms\n",
                percentile(first, 0.5), percentile(first, 0.99), percentile(second, 0.5), percentile(second, 0.99));
    fs::remove_all(folder);
    return 0;
}
