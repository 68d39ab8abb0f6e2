/*
 * Runs a program as a child process on the X display and drives it from outside: xdotool finds
 * windows and moves the pointer, import takes the pictures, and the child's own log files tell how
 * far it has come. A test first prepares the runtime folder and, if it wants sound, the sound
 * server, then starts the program, sends input and waits. Waiting is polling with a time limit, on
 * window searches, socket files or the frame log. The frame log ties input to effect: its lines
 * are counted before and after, so the program must be started with an environment that writes it
 * to the fixture's folder.
 */
#include "app/support/program_under_x.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/support/tk_keys.h"
#include "process/captured_process.h"
#include "support/eventually.h"
#include "support/patience.h"

extern char** environ;

namespace arvolin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Most of these conditions start a process to look: a slower poll keeps the machine free.
template <typename Condition>
bool within_patience(Condition&& condition) {
    return arvolin::testing::eventually(std::forward<Condition>(condition), PATIENCE, 20ms);
}

// The number after "name=" in xdotool's --shell output (0 when it is missing).
int shell_value(const std::string& shell, const std::string& name) {
    // Matches from the start of the line with the "=" included, so asking for "X" finds "X=120"
    // and reads 120 from offset 2, but passes over a longer name that merely ends in X.
    std::istringstream in(shell);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + "=", 0) == 0) return std::atoi(line.c_str() + name.size() + 1);
    }
    return 0;
}

}  // namespace

fs::path artifact_dir() {
    fs::path dir = fs::path(ARVOLIN_BINARY_DIR) / "test-artifacts";
    fs::create_directories(dir);
    return dir;
}

std::string xdotool(const std::vector<std::string>& args, std::chrono::seconds limit) {
    return run_captured_process("/usr/bin/xdotool", args, "", limit).standard_output;
}

// A window search prints one id per line, so this picks the first match; empty output gives an
// empty string, which callers take as no window.
std::string first_word(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    in >> word;
    return word;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env_changes, const std::string& output_file) {
    // A map keyed by name lets a change replace the inherited value instead of adding a second
    // entry for the same variable.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        // Splits at the first "=" only: "A=b=c" becomes the name "A" with the value "b=c".
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env_changes) {
        if (value.empty()) env.erase(key); else env[key] = value;
    }
    std::vector<std::string> env_strings;
    for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    // The pointers are taken only once env_strings is full, because a growing vector moves its
    // strings and would leave earlier pointers dangling. Both string vectors must outlive the
    // spawn call.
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
    // File actions run in the order added, so descriptor 2 copies the already opened log. Sharing
    // one open file keeps output and errors from overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
    // A stored exit code means waitpid has already collected the process and the system may reuse
    // its number, so no signal may be sent then. Otherwise the wait after the kill leaves no
    // zombie behind.
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Polls without blocking and looks once before checking the deadline, so a limit of zero still
// notices a finished child. The result is kept, so later calls return it at once. A child ended by
// SIGKILL, signal 9, gives 137.
std::optional<int> Child::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_code_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    return exit_code_;
}

void make_runtime_dir(const fs::path& dir) {
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

void start_silent_audio(const fs::path& dir, std::unique_ptr<Child>& pulse) {
    // Staying in the foreground keeps the server the direct child, so destroying the Child ends
    // it. With -n the default startup script is skipped and just the modules named here are
    // loaded.
    pulse = std::make_unique<Child>(
        "/usr/bin/pulseaudio",
        std::vector<std::string>{"--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm",
                                 "--load=module-null-sink sink_name=arvolin_silent",
                                 "--load=module-native-protocol-unix", "--log-target=stderr"},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", (dir / "runtime").string()}},
        (dir / "pulse.log").string());
    ASSERT_TRUE(pulse->started());
    // The socket's appearance is the sign that clients can connect; 200 rounds of 25 ms give it
    // about five seconds.
    for (int i = 0; i < 200 && !fs::exists(dir / "runtime" / "pulse" / "native"); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(fs::exists(dir / "runtime" / "pulse" / "native")) << read_file(dir / "pulse.log");
}

void type_into_dialog(const std::string& dialog, const std::string& text) {
    std::string title = xdotool({"getwindowname", dialog});
    while (!title.empty() && title.back() == '\n') title.pop_back();
    std::string problem;
    ASSERT_TRUE(type_into_tk_entry(dialog, title, text, problem)) << problem;
    ASSERT_TRUE(send_tk_key(dialog, title, "Return", problem)) << problem;
}

void ProgramUnderX::SetUp() {
    ARVOLIN_NEEDS_INSTALLED(
        missing_for_x({"/usr/bin/xdotool", "/usr/bin/wish", "/usr/bin/import", "/usr/bin/pulseaudio"}));
    make_runtime_dir(dir_);
}

void ProgramUnderX::TearDown() {
    // The program ends before the sound server it plays through. Both must end here: lock_ is
    // declared last in the fixture and so destroyed first, which would free the display while the
    // window was still open.
    app_.reset();
    pulse_.reset();
}

void ProgramUnderX::start_silent_audio() {
    // Qualified because the member of the same name hides the free function.
    arvolin::testing::start_silent_audio(dir_, pulse_);
}

fs::path ProgramUnderX::copy_test_song() const {
    const fs::path song = dir_ / "boogie.mid";
    // Throws if the target already exists, so call it once per test.
    fs::copy_file(fs::path(ARVOLIN_OPENMSX_DIR) / "boogi_marabi_redfarn.mid", song);
    return song;
}

// Failures are added without ASSERT, which needs a void function, so the caller must check for an
// empty result. The environment needs the frame log entry from app_env, or the wait for the first
// frame runs out.
std::string ProgramUnderX::start_program(const std::map<std::string, std::string>& env,
                                         const std::string& window_name) {
    app_ = std::make_unique<Child>(ARVOLIN_EXECUTABLE, std::vector<std::string>{}, env, (dir_ / "app.log").string());
    if (!app_->started()) {
        ADD_FAILURE() << "the program did not start";
        return {};
    }
    const std::string window = first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", window_name}));
    if (window.empty()) {
        ADD_FAILURE() << "no window " << window_name << " showed\n" << read_file(dir_ / "app.log");
        return {};
    }
    if (!wait_for_first_frame()) {
        ADD_FAILURE() << "the window drew no frame\n" << read_file(dir_ / "app.log");
        return {};
    }
    return window;
}

int changed_pixels(const Picture& before, const Picture& after, const Rect& region, int threshold, int step_x,
                   int step_y) {
    int count = 0;
    for (int y = region.y; y < region.y + region.h; y += step_y) {
        for (int x = region.x; x < region.x + region.w; x += step_x) {
            const Rgba a = before.pixel(x, y);
            const Rgba b = after.pixel(x, y);
            // With a threshold of 30, channel differences of 10, 10 and 10 don't count, while 10,
            // 10 and 11 do. Alpha is ignored.
            count += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > threshold;
        }
    }
    return count;
}

std::map<std::string, std::string> ProgramUnderX::app_env() const {
    // The empty SDL_AUDIODRIVER makes Child drop any value inherited from the tester's shell.
    return {{"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"ARVOLIN_FRAME_LOG", (dir_ / "frames.txt").string()},
            {"SDL_AUDIODRIVER", ""}};
}

Picture ProgramUnderX::screenshot(const std::string& window, const std::string& name) {
    const fs::path path = artifact_dir() / name;
    run_captured_process("/usr/bin/import", {"-window", window, path.string()}, "", 20s);
    return Picture::load(path.string());
}

Picture ProgramUnderX::screenshot_until(const std::string& window, const std::string& name,
                                        const std::function<bool(const Picture&)>& shows) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    Picture shot = screenshot(window, name);
    // Every shot is judged, the last included, but after a timeout the returned one may still not
    // show what was wanted, so the caller checks it again.
    while (!shows(shot) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        shot = screenshot(window, name);
    }
    return shot;
}

int ProgramUnderX::frames_done() const {
    std::ifstream log(dir_ / "frames.txt");
    int frames = 0;
    for (std::string line; std::getline(log, line);) {
        // Each finished frame adds one, whether it worked or rested; other lines, such as the
        // first-frame mark, add nothing. A log not yet written counts as 0.
        frames += line.rfind("frame-work-ms ", 0) == 0 || line.rfind("frame-rest-ms ", 0) == 0;
    }
    return frames;
}

bool ProgramUnderX::wait_for_first_frame() const {
    return within_patience([&] { return read_file(dir_ / "frames.txt").find("first-frame-ms") != std::string::npos; });
}

bool ProgramUnderX::wait_for_frames(int count) const {
    // With 7 frames done and a count of 2, this waits for 9. A frame already under way may be the
    // first of them, so two are needed to be sure one began after the call.
    const int target = frames_done() + count;
    return within_patience([&] { return frames_done() >= target; });
}

bool wait_until_no_window(const std::string& title) {
    // Without --sync, which would wait for a window to appear rather than report that there is
    // none.
    return within_patience([&] { return first_word(xdotool({"search", "--onlyvisible", "--name", title})).empty(); });
}

void ProgramUnderX::answer_dialog(const std::string& title, const std::string& text) {
    // The anchors keep a longer title that contains this one from matching; the title itself is
    // still read as a pattern.
    const std::string dialog = first_word(xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}));
    ASSERT_FALSE(dialog.empty()) << title;
    type_into_dialog(dialog, text);
    ASSERT_TRUE(wait_until_no_window("^" + title + "$")) << "the dialog stayed open: " << title;
    // The loop waits for the dialog's answer; the frames after it are drawn with the answer applied.
    ASSERT_TRUE(wait_for_frames(2)) << "the program did not draw again after the dialog";
}

void ProgramUnderX::click(const std::string& window, int x, int y) { click_in_window(window, x, y); }

void click_in_window(const std::string& window, int x, int y) {
    // The press goes where the pointer is once the server has moved it there.
    const std::string geometry = xdotool({"getwindowgeometry", "--shell", window});
    // For a window at 100,50 and a click at 30,20 the pointer must report X=130 and Y=70. The
    // closing newline keeps Y=70 from matching Y=700.
    const std::string at = "X=" + std::to_string(shell_value(geometry, "X") + x) + "\nY=" +
                           std::to_string(shell_value(geometry, "Y") + y) + "\n";
    ASSERT_TRUE(within_patience([&] {
        xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
        return xdotool({"getmouselocation", "--shell"}).rfind(at, 0) == 0;
    })) << "the pointer did not reach " << x << "," << y;
    // Names no window, so the press comes from the real pointer where it now stands; the assertion
    // above returns first if it never arrived.
    xdotool({"click", "1"});
}

}  // namespace arvolin::testing
