// The real program under X, for the end-to-end tests: child processes with an environment of
// their own, a private silent sound server, xdotool, and the fixture the main-window tests share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/support/display_lock.h"
#include "render/canvas.h"
#include "support/files.h"
#include "support/installed.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace arvolin::testing {

// Screenshots and logs kept after the run, below the build folder.
std::filesystem::path artifact_dir();

// The end-to-end tests' name for the shared reader.
inline std::string read_file(const std::filesystem::path& path) { return read_text(path); }

// xdotool's standard output.
std::string xdotool(const std::vector<std::string>& args, std::chrono::seconds limit = PATIENCE);

std::string first_word(const std::string& text);

// A left click at (x, y) of `window` with the real pointer, pressed once the pointer is there.
void click_in_window(const std::string& window, int x, int y);

// A child process with its own environment; killed if the test ends early.
class Child {
public:
    // An empty value in env_changes removes that variable. Standard output and error go to
    // output_file, standard input is /dev/null.
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env_changes, const std::string& output_file);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // The exit code, or no value if it still runs after `limit`. A signal counts as 128 + signal.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// dir/runtime, open to its owner only, as the sound server wants its runtime folder.
void make_runtime_dir(const std::filesystem::path& dir);

// A private sound server with a null sink: a real device that plays into nothing. Its socket is
// in dir/runtime (see make_runtime_dir), its log in dir/pulse.log.
void start_silent_audio(const std::filesystem::path& dir, std::unique_ptr<Child>& pulse);

// Types the text into the Tk dialog's entry and presses Return (see tk_keys.h).
void type_into_dialog(const std::string& dialog, const std::string& text);

// Waits until no visible window has this title (a regular expression, as xdotool takes it).
bool wait_until_no_window(const std::string& title);

// Pixels of the region whose colour differs by more than `threshold` (the sum over the channels)
// between two shots, looking at every `step_x`-th column of every `step_y`-th row.
int changed_pixels(const Picture& before, const Picture& after, const Rect& region, int threshold = 30,
                   int step_x = 1, int step_y = 1);

// The built program started by the test, with its files in a fresh folder of the temp dir
// and one window test at a time on the display.
class ProgramUnderX : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void start_silent_audio();
    // The song the end-to-end tests play, copied into dir_.
    std::filesystem::path copy_test_song() const;
    // Starts the built program as app_ with this environment, its output in dir_/app.log, and
    // returns its window named `window_name` (a pattern, as xdotool takes it) once that has drawn
    // its first frame: empty, and the test failed, when the program never got that far.
    std::string start_program(const std::map<std::string, std::string>& env, const std::string& window_name);
    // The program's environment: the private sound server's runtime folder, the frame log in
    // dir_/frames.txt, and SDL's own choice of audio driver.
    std::map<std::string, std::string> app_env() const;
    // A shot of the window, kept in artifact_dir() under this name.
    Picture screenshot(const std::string& window, const std::string& name);
    // Shots of the window until one shows what `shows` looks for, or the patience runs out; the
    // last one is returned (and kept under this name).
    Picture screenshot_until(const std::string& window, const std::string& name,
                             const std::function<bool(const Picture&)>& shows);
    // Frames the program has finished, from its frame log (drawn or not: a frame at rest draws
    // nothing but still takes in what came).
    int frames_done() const;
    // Waits until the program has drawn its first frame.
    bool wait_for_first_frame() const;
    // Waits until the program has finished `count` more frames than it had when called: the input
    // it was sent before has been handled.
    bool wait_for_frames(int count) const;
    // Answers the dialog with this title by typing the text and pressing Return, then waits until
    // the dialog is gone and the program's loop has run again with the answer.
    void answer_dialog(const std::string& title, const std::string& text);
    void click(const std::string& window, int x, int y);

    const TempDir folder_;
    const std::filesystem::path& dir_ = folder_.path();
    std::unique_ptr<Child> pulse_;
    std::unique_ptr<Child> app_;
    DisplayLock lock_;
};

}  // namespace arvolin::testing
