// The real program under X with a real (silent) audio device: add a MIDI file and a SoundFont
// through the dialogs, play, look at the screen, quit.
#include <gtest/gtest.h>

#include "app/support/display_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/dialogs/dialogs_process.h"
#include "engine/constants.h"
#include "render/canvas.h"

// Drives the built program from outside through child processes, window searches and synthetic
// input, then judges it by screenshots, logs and its exit code. The fixture gives each test a
// scratch folder that also serves as the runtime directory, so the sound server and the program
// meet at a socket inside it. A test that needs audio starts the server first, then the program,
// finds its window by title and passes that window id to the click and screenshot helpers. Pixel
// counts compare pictures taken before and after an action. Fixed coordinates tie these tests to
// the window's size and layout.
extern char** environ;

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// xdotool reads this as a regular expression; the anchors keep out windows whose title merely
// contains this text.
const char* WINDOW_NAME = "^Arvolin: falling-note piano player$";

fs::path artifact_dir() {
    // Lies in the build tree rather than in the scratch folder, so the pictures survive TearDown.
    // A later run overwrites files of the same name.
    fs::path dir = fs::path(ARVOLIN_BINARY_DIR) / "test-artifacts";
    fs::create_directories(dir);
    return dir;
}

// A child process with its own environment; killed if the test ends early.
class Child {
public:
    // Starts from a copy of this process's environment and applies env_changes to it. An empty
    // value removes the variable instead of setting it to nothing. The program must be a full
    // path, since posix_spawn does not search PATH.
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env_changes, const std::string& output_file) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            // Splits at the first '=' only, so a value that contains '=' stays whole: "A=b=c"
            // gives the key "A" and the value "b=c".
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [key, value] : env_changes) {
            if (value.empty()) env.erase(key); else env[key] = value;
        }
        std::vector<std::string> env_strings;
        for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
        std::vector<char*> envp;
        // Pointers are taken only once env_strings is complete, because a later push_back could
        // move the strings and leave them dangling. The strings must live until posix_spawn
        // returns. The argument list below follows the same order.
        for (auto& s : env_strings) envp.push_back(s.data());
        // Both arrays must end in a null pointer; that is how the spawned program finds their end.
        envp.push_back(nullptr);
        std::vector<std::string> argv_strings{program};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argv_strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Actions run in the order they were added, so descriptor 1 already points at the output
        // file here and stderr joins it there.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // After a failure pid_ is -1, which makes started() false and leaves the destructor
        // nothing to kill.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        // Once wait_for_exit has collected the status, the system may give the pid to another
        // process, so a recorded exit code rules out the kill. Otherwise the waitpid after SIGKILL
        // reaps the child and leaves no zombie.
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The exit code, or no value if it still runs after `limit`. A signal counts as 128 + signal.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Polls every 10 ms without blocking. A code recorded by an earlier call is returned at
        // once, and waitpid is not called again for a child already reaped. The status is checked
        // before the deadline, so even a limit of zero notices a child that has ended.
        while (!exit_code_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // An abort, signal 6, becomes 134, while a plain exit(1) stays 1.
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(10ms);
        }
        return exit_code_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// A missing file gives an empty string, so this can be used in failure messages before the log
// exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string xdotool(const std::vector<std::string>& args) {
    return run_captured_process("/usr/bin/xdotool", args, "", 20s).standard_output;
}

// A window search prints one id per line, so this takes the first match. Empty output gives an
// empty string, which the callers treat as "window not found".
std::string first_word(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    in >> word;
    return word;
}

using arvolin::testing::DisplayLock;

class MainWindowEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // An unset and an empty DISPLAY both skip. A skip in SetUp also keeps the test body from
        // running.
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/pulseaudio"}) {
            if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing";
        }
        // The process id keeps test processes that run at once apart; remove_all clears what an
        // earlier process with the same id may have left.
        dir_ = fs::temp_directory_path() / ("arvolin-e2e-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "runtime");
        // 0700 is the mode the XDG rules ask of a runtime directory.
        fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        // The server goes first, because its socket and log lie in the folder removed next.
        pulse_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A private sound server with a null sink: a real device that plays into nothing.
    void start_silent_audio() {
        // With -n no default start-up script is read, so only the modules named here load. The
        // negative idle time keeps the server alive before a client connects.
        pulse_ = std::make_unique<Child>(
            "/usr/bin/pulseaudio",
            std::vector<std::string>{"--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm",
                                     "--load=module-null-sink sink_name=arvolin_silent",
                                     "--load=module-native-protocol-unix", "--log-target=stderr"},
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", (dir_ / "runtime").string()}},
            (dir_ / "pulse.log").string());
        ASSERT_TRUE(pulse_->started());
        // The socket file is the sign that clients can connect. 200 rounds of 25 ms give the
        // server about 5 s.
        for (int i = 0; i < 200 && !fs::exists(dir_ / "runtime" / "pulse" / "native"); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        ASSERT_TRUE(fs::exists(dir_ / "runtime" / "pulse" / "native")) << read_file(dir_ / "pulse.log");
    }

    // Shares its runtime directory with start_silent_audio, which is how the program finds that
    // server. The first test reads frames.txt back after the program quits.
    std::map<std::string, std::string> app_env() const {
        return {{"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                {"ARVOLIN_FRAME_LOG", (dir_ / "frames.txt").string()},
                {"SDL_AUDIODRIVER", ""}};
    }

    Picture screenshot(const std::string& window, const std::string& name) {
        const fs::path path = artifact_dir() / name;
        run_captured_process("/usr/bin/import", {"-window", window, path.string()}, "", 20s);
        return Picture::load(path.string());
    }

    // Answers the dialog with this title by typing the text and pressing Return.
    void answer_dialog(const std::string& title, const std::string& text) {
        // The title goes into a regular expression, so callers must escape its special characters,
        // as in "\\(.sf2\\)".
        const std::string dialog = first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}));
        ASSERT_FALSE(dialog.empty()) << title;
        std::this_thread::sleep_for(300ms);
        // Real key events to the focused dialog: Tk ignores keys sent to a window that lacks focus.
        xdotool({"windowfocus", "--sync", dialog});
        // No window is named here or for Return below, so the keys go to whatever has the focus;
        // the windowfocus call must come first.
        xdotool({"type", "--delay", "5", text});
        std::this_thread::sleep_for(100ms);
        xdotool({"key", "Return"});
    }

    // x and y count from the window's top left corner, so the window's place on the screen doesn't
    // matter. The click itself lands on whatever is under the pointer.
    void click(const std::string& window, int x, int y) {
        xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
        std::this_thread::sleep_for(50ms);
        xdotool({"click", "1"});
    }

    fs::path dir_;
    std::unique_ptr<Child> pulse_;
    DisplayLock lock_;
};

// Pixels of the falling-notes area that carry a track colour (bright, saturated), and keys
// whose middle row differs from the idle keyboard.
int coloured_pixels(const Picture& shot, int top, int bottom) {
    int count = 0;
    // Samples every second pixel both ways, so the count is about a quarter of the coloured area:
    // a result of 200 stands for roughly 800 pixels. The bottom row is excluded.
    for (int y = top; y < bottom; y += 2) {
        for (int x = 128; x < 1272; x += 2) {
            const Rgba p = shot.pixel(x, y);
            const int high = std::max({p.r, p.g, p.b});
            const int low = std::min({p.r, p.g, p.b});
            // (200, 100, 60) counts, with a high of 200 and a spread of 140. White has no spread
            // and a dark (100, 0, 0) isn't bright enough, so neither counts.
            if (high > 150 && high - low > 80) ++count;
        }
    }
    return count;
}

int changed_key_pixels(const Picture& before, const Picture& after) {
    int count = 0;
    // Samples 54 rows by 572 columns; both pictures must be at least 1271 wide and 990 high.
    for (int y = 830; y < 990; y += 3) {
        for (int x = 128; x < 1272; x += 2) {
            const Rgba a = before.pixel(x, y);
            const Rgba b = after.pixel(x, y);
            // The three channel differences are summed: a grey that shifts by 20 in each gives 60
            // and doesn't count, a shift of 21 gives 63 and does.
            if (std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 60) ++count;
        }
    }
    return count;
}

TEST_F(MainWindowEndToEnd, AddPlayLookAndQuit) {
    start_silent_audio();
    const fs::path song = dir_ / "boogie.mid";
    fs::copy_file(fs::path(ARVOLIN_OPENMSX_DIR) / "boogi_marabi_redfarn.mid", song);
    Child app(ARVOLIN_EXECUTABLE, {}, app_env(), (dir_ / "app.log").string());
    ASSERT_TRUE(app.started());
    const std::string window = first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", WINDOW_NAME}));
    ASSERT_FALSE(window.empty()) << read_file(dir_ / "app.log");
    std::this_thread::sleep_for(500ms);
    const Picture idle = screenshot(window, "main-window-idle.png");
    // Click positions and sampled areas are fixed numbers for a 1400 by 1000 window; at another
    // size they would miss their targets.
    ASSERT_EQ(idle.width(), 1400);
    ASSERT_EQ(idle.height(), 1000);

    click(window, 81, 34);  // Add MIDI(s)
    answer_dialog("Select One or More MIDI Files", song.string());
    std::this_thread::sleep_for(1500ms);
    click(window, 81, 74);  // Browse SF2
    answer_dialog("Select General SoundFont \\(.sf2\\)", ARVOLIN_TEST_SF2);
    std::this_thread::sleep_for(1500ms);
    const Picture loaded = screenshot(window, "main-window-loaded.png");
    EXPECT_GT(coloured_pixels(loaded, VISUALIZER_TOP + 70, KEYBOARD_Y - 4), 200)
        << "falling notes should show before playing";

    click(window, 600, 34);  // Play: 1.5 s countdown, then 3 s of lead-in
    // Countdown and lead-in take 4.5 s, so the picture is taken about 2 s into the notes.
    std::this_thread::sleep_for(6500ms);
    const Picture playing = screenshot(window, "main-window-playing.png");
    EXPECT_GT(changed_key_pixels(idle, playing), 40) << "sounding keys should light up";
    EXPECT_GT(coloured_pixels(playing, VISUALIZER_TOP + 70, KEYBOARD_Y - 4), 200);

    xdotool({"key", "--window", window, "Escape"});
    const auto code = app.wait_for_exit(3000ms);
    ASSERT_TRUE(code.has_value()) << "did not quit within 3 s";
    EXPECT_EQ(*code, 0) << read_file(dir_ / "app.log");
    const std::string frames = read_file(dir_ / "frames.txt");
    EXPECT_NE(frames.find("first-frame-ms"), std::string::npos);
    EXPECT_NE(frames.find("shutdown-complete"), std::string::npos);
    // Copied out because TearDown deletes dir_.
    fs::copy_file(dir_ / "frames.txt", artifact_dir() / "main-window-frames.txt",
                  fs::copy_options::overwrite_existing);
}

// Pixels of a region that differ between two screenshots.
int changed_pixels(const Picture& before, const Picture& after, const Rect& region) {
    // Looks at every pixel, unlike the sampled counts above, and with a lower threshold of 30, so
    // a result of 0 means nothing in the region changed by more than that.
    int count = 0;
    for (int y = region.y; y < region.y + region.h; ++y) {
        for (int x = region.x; x < region.x + region.w; ++x) {
            const Rgba a = before.pixel(x, y);
            const Rgba b = after.pixel(x, y);
            if (std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 30) ++count;
        }
    }
    return count;
}

TEST_F(MainWindowEndToEnd, ClicksAndKeysMadeWhileADialogIsOpenDoNothingAfterItCloses) {
    start_silent_audio();
    const fs::path song = dir_ / "boogie.mid";
    fs::copy_file(fs::path(ARVOLIN_OPENMSX_DIR) / "boogi_marabi_redfarn.mid", song);
    Child app(ARVOLIN_EXECUTABLE, {}, app_env(), (dir_ / "app.log").string());
    ASSERT_TRUE(app.started());
    const std::string window = first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", WINDOW_NAME}));
    ASSERT_FALSE(window.empty()) << read_file(dir_ / "app.log");
    std::this_thread::sleep_for(500ms);
    click(window, 81, 34);  // Add MIDI(s)
    answer_dialog("Select One or More MIDI Files", song.string());
    std::this_thread::sleep_for(1500ms);
    // Both regions hold text that the stray input would alter: clearing the playlist changes the
    // first, the Right key the second.
    const Rect midi_line{150, 24, 700, 20};  // "MIDI: Track 1/1: boogie.mid"
    const Rect speed{1100, 62, 124, 24};     // "Speed 1.00x"
    const Picture loaded = screenshot(window, "dialog-input-loaded.png");

    click(window, 1163, 114);  // the polyphony value: the number dialog opens and the loop waits
    const std::string dialog =
        first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", "^FluidSynth Polyphony$"}));
    ASSERT_FALSE(dialog.empty());
    std::this_thread::sleep_for(300ms);
    click(window, 81, 114);  // Clear Playlist, under the open dialog's wait
    xdotool({"key", "--window", window, "Right"});  // speed up
    std::this_thread::sleep_for(300ms);
    // Searches for the dialog again and gives it the focus, which the stray click may have moved.
    answer_dialog("FluidSynth Polyphony", "256");
    std::this_thread::sleep_for(1000ms);
    xdotool({"mousemove", "--window", window, "700", "600"});  // hover looks out of the way
    std::this_thread::sleep_for(300ms);
    const Picture after_dialog = screenshot(window, "dialog-input-after.png");
    // Compared with the picture taken before the dialog opened, so an effect shown late, after it
    // closed, is caught too.
    EXPECT_EQ(changed_pixels(loaded, after_dialog, midi_line), 0) << "the playlist was cleared";
    EXPECT_EQ(changed_pixels(loaded, after_dialog, speed), 0) << "the key changed the speed";

    // The same click and key with no dialog open do act: the regions above do show them.
    click(window, 81, 114);
    xdotool({"key", "--window", window, "Right"});
    xdotool({"mousemove", "--window", window, "700", "600"});
    std::this_thread::sleep_for(800ms);
    const Picture cleared = screenshot(window, "dialog-input-cleared.png");
    EXPECT_GT(changed_pixels(loaded, cleared, midi_line), 50);
    EXPECT_GT(changed_pixels(loaded, cleared, speed), 5);

    xdotool({"key", "--window", window, "Escape"});
    const auto code = app.wait_for_exit(3000ms);
    ASSERT_TRUE(code.has_value()) << "did not quit within 3 s";
    EXPECT_EQ(*code, 0) << read_file(dir_ / "app.log");
}

TEST_F(MainWindowEndToEnd, WithoutAnAudioDeviceItSaysSoAndEnds) {
    // Each card's entry has its id in brackets followed by a colon, so "]:" appears only when a
    // card is listed.
    if (fs::exists("/proc/asound/cards") && read_file("/proc/asound/cards").find("]:") != std::string::npos) {
        GTEST_SKIP() << "this machine has a sound card";
    }
    auto env = app_env();  // no sound server in this runtime folder
    // An explicit server address overrides the usual lookup. Nothing creates this socket in the
    // fresh folder, so connecting fails.
    env["PULSE_SERVER"] = "unix:" + (dir_ / "runtime" / "no-server").string();
    Child app(ARVOLIN_EXECUTABLE, {}, env, (dir_ / "app.log").string());
    ASSERT_TRUE(app.started());
    const auto code = app.wait_for_exit(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    // Codes from 128 up are how wait_for_exit reports a signal, so a segmentation fault, 139,
    // would fail here though it is also non-zero.
    EXPECT_LT(*code, 128) << "it must end, not crash";
    EXPECT_NE(read_file(dir_ / "app.log").find("Could not start FluidSynth: "), std::string::npos)
        << read_file(dir_ / "app.log");
}

}  // namespace
}  // namespace arvolin
