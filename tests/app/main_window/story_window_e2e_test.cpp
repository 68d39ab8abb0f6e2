// The Visual Story from the main window, under X with a real (silent) audio device: the button
// opens the story process, its preview follows playback, Escape in the main window ends both.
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

// POSIX leaves this declaration to the program. The Child constructor walks the array up to its
// null end to copy the environment of the test process.
extern char** environ;

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name search of xdotool takes a regular expression, so the anchors make this match the whole
// title and keep the window titled "Arvolin: Visual Story" out of the result.
const char* WINDOW_NAME = "^Arvolin: falling-note piano player$";

// Screenshots go below the build folder and not into the fixture's temporary folder, which
// TearDown deletes, so they can still be looked at after a run.
fs::path artifact_dir() {
    fs::path dir = fs::path(ARVOLIN_BINARY_DIR) / "test-artifacts";
    fs::create_directories(dir);
    return dir;
}

// A child process with its own environment; killed if the test ends early.
class Child {
public:
    // Copies the parent's environment into a map, applies the changes and spawns the program with
    // both output streams in one file. The program must be given as a path, because posix_spawn
    // does not search PATH. A failed spawn shows up as started() returning false.
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env_changes, const std::string& output_file) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            // The first '=' splits the entry, so a value may hold further ones: "A=b=c" gives the
            // key A with the value "b=c". Entries without any '=' are dropped.
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [key, value] : env_changes) {
            // An empty value means "remove the variable", not "set it to empty text". app_env()
            // relies on this for SDL_AUDIODRIVER.
            if (value.empty()) env.erase(key); else env[key] = value;
        }
        std::vector<std::string> env_strings;
        for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
        // The pointers refer into the strings of env_strings, so that vector has to be complete
        // before the first one is taken. A later push_back could move the strings and leave the
        // pointers dangling. The same order holds for argv below.
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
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
        // File actions run in the order they were added, so descriptor 1 is already the output
        // file here. Sharing one open file also shares its write position, and the two streams do
        // not overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // posix_spawn returns an error number, and the pid is unspecified after a failure. Setting
        // it back to -1 keeps the destructor from signalling some unrelated process.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Kills the process only while its exit has not been collected. Once wait_for_exit has reaped
    // it, the system may give the same pid to another process. The blocking waitpid after SIGKILL
    // leaves no zombie behind.
    ~Child() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The exit code, or no value if it still runs after `limit`. A signal counts as 128 + signal.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exit_code_) {
            int status = 0;
            // WNOHANG makes this a poll that returns 0 while the child still runs. The deadline is
            // checked after it, so even a limit of zero looks once.
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // A child killed by SIGKILL (9) gives 137, as a shell would report it. The stored
                // value also ends the loop at once on a later call, when waitpid would no longer
                // know the child.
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

// A file that cannot be opened gives an empty string and no error, which suits its use in failure
// messages.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string xdotool(const std::vector<std::string>& args) {
    return run_captured_process("/usr/bin/xdotool", args, "", 20s).standard_output;
}

// A window search prints one id per line, and this takes the first. Text without any word gives an
// empty string, which the tests read as "no such window".
std::string first_word(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    in >> word;
    return word;
}

using arvolin::testing::DisplayLock;

class StoryWindowEndToEnd : public ::testing::Test {
protected:
    // A missing display or tool skips the test and does not fail it. The skip returns before dir_
    // is set, so TearDown must cope with an empty path and a null pulse_.
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/pulseaudio"}) {
            if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing";
        }
        // The pid keeps test processes that run side by side apart. Removing the folder first
        // clears what an earlier process with the same pid may have left.
        dir_ = fs::temp_directory_path() / ("arvolin-story-e2e-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "runtime");
        fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        // The server goes first, because it keeps its log and socket inside dir_ and could still
        // write there while the folder is being removed.
        pulse_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A private sound server with a null sink: a real device that plays into nothing.
    void start_silent_audio() {
        // Without daemonizing, the spawned pid is the server itself, so Child can end it. The
        // option -n skips the default startup script, which leaves just the two modules named
        // here, and the idle time of -1 keeps the server up before the player connects.
        pulse_ = std::make_unique<Child>(
            "/usr/bin/pulseaudio",
            std::vector<std::string>{"--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm",
                                     "--load=module-null-sink sink_name=arvolin_silent",
                                     "--load=module-native-protocol-unix", "--log-target=stderr"},
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", (dir_ / "runtime").string()}},
            (dir_ / "pulse.log").string());
        ASSERT_TRUE(pulse_->started());
        // Waits up to 200 x 25 ms = 5 s for the server's socket. Its presence means that a client
        // can connect.
        for (int i = 0; i < 200 && !fs::exists(dir_ / "runtime" / "pulse" / "native"); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        ASSERT_TRUE(fs::exists(dir_ / "runtime" / "pulse" / "native")) << read_file(dir_ / "pulse.log");
    }

    // The runtime folder must be the one given to the sound server, since clients look for its
    // socket there. The empty SDL_AUDIODRIVER removes a driver choice inherited from the caller.
    std::map<std::string, std::string> app_env() const {
        return {{"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                {"ARVOLIN_FRAME_LOG", (dir_ / "frames.txt").string()},
                {"SDL_AUDIODRIVER", ""},
                {"ARVOLIN_STORY_DIR", (dir_ / "stories").string()}};
    }

    Picture screenshot(const std::string& window, const std::string& name) {
        const fs::path path = artifact_dir() / name;
        run_captured_process("/usr/bin/import", {"-window", window, path.string()}, "", 20s);
        return Picture::load(path.string());
    }

    // Answers the dialog with this title by typing the text and pressing Return.
    void answer_dialog(const std::string& title, const std::string& text) {
        // The title becomes part of a regular expression, so callers escape parentheses in it.
        // With --sync the search blocks until such a window exists.
        const std::string dialog = first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}));
        ASSERT_FALSE(dialog.empty()) << title;
        std::this_thread::sleep_for(300ms);
        // Real key events to the focused dialog: Tk ignores keys sent to a window that lacks focus.
        xdotool({"windowfocus", "--sync", dialog});
        xdotool({"type", "--delay", "5", text});
        std::this_thread::sleep_for(100ms);
        xdotool({"key", "Return"});
    }

    // The coordinates are relative to the window's top left corner. The short pause separates the
    // pointer's move from the button press.
    void click(const std::string& window, int x, int y) {
        xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
        std::this_thread::sleep_for(50ms);
        xdotool({"click", "1"});
    }

    fs::path dir_;
    std::unique_ptr<Child> pulse_;
    DisplayLock lock_;
};

// Pixels of the preview's landscape (above its caption) that differ clearly between two shots.
int changed_preview_pixels(const Picture& a, const Picture& b) {
    int count = 0;
    // The upper bound works out to 718. With steps of 3 from 110 and 460, that makes 203 rows of
    // 306 columns, or 62,118 sampled pixels.
    for (int y = 110; y < 870 - 174 + 102 - 80; y += 3) {
        for (int x = 460; x < 1400 - 24; x += 3) {
            const Rgba p = a.pixel(x, y);
            const Rgba q = b.pixel(x, y);
            // The three channel differences are added up: 20 in each gives 60 and does not count,
            // 21 in each gives 63 and does.
            if (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 60) ++count;
        }
    }
    return count;
}

TEST_F(StoryWindowEndToEnd, TheButtonOpensTheStoryWhichFollowsPlaybackAndEscapeEndsBoth) {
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
    click(window, 81, 74);  // Browse SF2
    // The backslashes keep the parentheses of the title literal in the window search.
    answer_dialog("Select General SoundFont \\(.sf2\\)", ARVOLIN_TEST_SF2);
    std::this_thread::sleep_for(1500ms);

    click(window, 669, 323);  // Visual Story
    const std::string story =
        first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Arvolin: Visual Story$"}));
    ASSERT_FALSE(story.empty()) << read_file(dir_ / "app.log");
    std::this_thread::sleep_for(1000ms);
    // The sampled area in changed_preview_pixels uses fixed coordinates for a window of this size,
    // so the two checks below also guard the later comparison.
    const Picture opened = screenshot(story, "story-window-opened.png");
    EXPECT_EQ(opened.width(), 1400);
    EXPECT_EQ(opened.height(), 870);
    xdotool({"windowraise", window});  // the two windows overlap: show the main one whole
    std::this_thread::sleep_for(300ms);
    const Picture main_after = screenshot(window, "story-main-window.png");
    xdotool({"windowraise", story});
    std::this_thread::sleep_for(300ms);
    // The button is lit while the story window lives (its active face is blue, not grey).
    const Rgba lit = main_after.pixel(614, 311);
    // A grey face has about equal red and blue, so a clear lead of blue tells the active button
    // from the idle one.
    EXPECT_GT(lit.b, lit.r + 40) << "Visual Story button should be drawn active";

    click(window, 600, 34);  // Play: countdown and lead-in, then the song
    std::this_thread::sleep_for(6000ms);
    const Picture early = screenshot(story, "story-window-playing-1.png");
    std::this_thread::sleep_for(3000ms);
    const Picture later = screenshot(story, "story-window-playing-2.png");
    // 500 changed samples are less than one percent of the 62,118 compared, yet enough to rule out
    // a still picture.
    EXPECT_GT(changed_preview_pixels(early, later), 500) << "the landscape should move with the song";

    // The key is sent to the main window by id, so it does not matter that the story window was
    // raised last.
    xdotool({"key", "--window", window, "Escape"});
    const auto code = app.wait_for_exit(8000ms);
    ASSERT_TRUE(code.has_value()) << "did not quit within 8 s";
    EXPECT_EQ(*code, 0) << read_file(dir_ / "app.log");
    std::this_thread::sleep_for(300ms);
    // This search runs without --sync, which would wait for a window to appear, while here none is
    // expected.
    EXPECT_EQ(first_word(xdotool({"search", "--name", "^Arvolin: Visual Story$"})), "")
        << "the story window should have ended with the player";
}

}  // namespace
}  // namespace arvolin
