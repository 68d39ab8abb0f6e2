/*
 * Checks how an external launcher is found, run and stopped, with a shell script standing in for
 * the real program. The fixture prepares a sheet, an output folder and a tiny score; use_standin
 * picks the script's mode, and the path or error text from run_audiveris_omr is compared with an
 * exact string. Some runs leave omr.log or grandchild.pid under root_, which the tests read
 * afterwards. The last tests drive run_process_merged directly with small /bin/sh commands.
 */
#include "sheet/omr_runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "sheet/sheet_test_env.h"
#include "support/patience.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

const std::string STANDIN = std::string(ARVOLIN_SOURCE_DIR) + "/tests/sheet/omr_standin.sh";

class OmrRunnerTest : public test::SheetTest {
protected:
    void SetUp() override {
        test::SheetTest::SetUp();
        // The space in the name makes each run on this sheet pass an argument that a shell would
        // split.
        sheet_ = root_ / "in" / "page one.pdf";
        write_text(sheet_, "%PDF-1.4 any bytes serve the stand-in");
        out_ = temp_ / "arvolin_omr_test";
        fs::create_directories(out_);
        score_ = root_ / "score.musicxml";
        write_text(score_, test::tiny_musicxml(test::quarter_note("C", 4)));
    }
    // Turns a run into one comparable string. A run that returns normally gives "no failure", so a
    // missing exception shows up as a mismatch.
    std::string failure_of(const std::string& mode, std::chrono::milliseconds timeout = AUDIVERIS_TIMEOUT) {
        use_standin(mode, score_);
        try {
            run_audiveris_omr(sheet_.string(), out_.string(), timeout);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }
    // Discovery looks at the file and its mode, not at what the script does. Passing 0644 gives a
    // file that exists but cannot be executed.
    fs::path make_launcher(const fs::path& path, mode_t mode = 0755) {
        write_text(path, "#!/bin/sh\nexit 0\n");
        ::chmod(path.c_str(), mode);
        return path;
    }

    fs::path sheet_;
    fs::path out_;
    fs::path score_;
};

TEST_F(OmrRunnerTest, DiscoveryPassesOverUnusableValuesAndSearchesThePath) {
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    // The baseline: with no launcher on offer yet, the hits below can only come from what each
    // step adds.
    EXPECT_EQ(find_audiveris_executable(), std::nullopt);

    const fs::path on_path = make_launcher(bin / "Audiveris");
    env_.set("PATH", "/usr/bin:" + bin.string());
    EXPECT_EQ(find_audiveris_executable(), on_path.string());
    const fs::path lower = make_launcher(bin / "audiveris");
    EXPECT_EQ(find_audiveris_executable(), lower.string());  // "audiveris" is looked for first

    // PATH still leads to the lower-case launcher, so a rejected variable shows as a fall back to
    // it, not as nullopt.
    env_.set("ARVOLIN_AUDIVERIS", bin.string());  // a folder
    EXPECT_EQ(find_audiveris_executable(), lower.string());
    env_.set("ARVOLIN_AUDIVERIS", make_launcher(root_ / "no-exec", 0644).string());
    EXPECT_EQ(find_audiveris_executable(), lower.string());
    // An empty value counts as not set, so the second variable gets its turn, and it wins over
    // PATH.
    env_.set("ARVOLIN_AUDIVERIS", "");
    env_.set("AUDIVERIS_EXECUTABLE", make_launcher(home_ / "tools" / "omr").string());
    EXPECT_EQ(find_audiveris_executable(), (home_ / "tools" / "omr").string());
    // Both variables would lead to the same file, so this one must go first; otherwise the check
    // below could pass without "~" being expanded.
    env_.set("AUDIVERIS_EXECUTABLE", std::nullopt);
    env_.set("ARVOLIN_AUDIVERIS", "~/tools/omr");
    EXPECT_EQ(find_audiveris_executable(), (home_ / "tools" / "omr").string());
}

TEST_F(OmrRunnerTest, TheCurrentFolderIsNeverSearched) {
    const fs::path here = root_ / "cwd";
    make_launcher(here / "audiveris");
    const fs::path old = fs::current_path();
    fs::current_path(here);
    // An empty PATH entry traditionally means the current folder, as in "" or before the colon of
    // ":/usr/bin", and "." names it outright. Following either would find the launcher made above.
    for (const char* path : {"", ".", ":/usr/bin", "cwd-relative:/usr/bin"}) {
        env_.set("PATH", path);
        EXPECT_EQ(find_audiveris_executable(), std::nullopt) << "PATH=" << path;
    }
    // The working folder belongs to the whole process, so it is put back for later tests.
    // EXPECT_EQ does not leave the test on a mismatch, so this line is still reached.
    fs::current_path(old);
}

TEST_F(OmrRunnerTest, WithoutALauncherRecognitionNamesTheWaysToInstallOne) {
    try {
        run_audiveris_omr(sheet_.string(), out_.string());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "No local OMR engine was found. Install Audiveris.app in Applications, add its executable to "
                     "PATH, or set ARVOLIN_AUDIVERIS to its executable. MusicXML/MXL files can already be imported "
                     "directly.");
    }
}

TEST_F(OmrRunnerTest, PassesTheBatchArgumentsAsOneVectorWithoutAShell) {
    const fs::path hostile = root_ / "in" / "a b;$(touch pwned)&'q'.pdf";
    write_text(hostile, "%PDF");
    use_standin("xml", score_);
    const fs::path old = fs::current_path();
    // A shell running the embedded touch would create its file in the working folder, so the check
    // for root_/pwned only means something from here.
    fs::current_path(root_);
    const std::string result = run_audiveris_omr(hostile.string(), out_.string());
    fs::current_path(old);
    EXPECT_EQ(result, (out_ / "a b;$(touch pwned)&'q'.xml").string());
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
    // The log holds one argument per line, so a name split at its space would take two lines and
    // fail the comparison.
    EXPECT_EQ(read_text(root_ / "omr.log"), STANDIN + "\n-batch\n-transcribe\n-export\n-output\n" + out_.string() +
                                                "\n" + hostile.string() + "\n--\n");
}

TEST_F(OmrRunnerTest, EachStandInModeGivesItsFileOrItsExactError) {
    struct Case {
        const char* mode;
        std::string result;  // a path under the output folder, or the error text
    };
    const std::string replacement = "\xEF\xBF\xBD";
    // A leading "!" marks an error, so it cannot be mistaken for a path. In "lines10" the message
    // keeps the last eight lines, 3 to 10, joined by " | "; in "badutf8" two replacement
    // characters stand side by side.
    const Case cases[] = {
        {"mxl", "book/page one.mxl"},
        {"xml", "page one.xml"},
        {"two", "a.mxl"},        // newest wins although it sorts first
        {"two_equal", "b.xml"},  // equally new: the path sorting last
        {"none", "!OMR completed but produced no MusicXML/MXL score."},
        {"exit3", "!OMR recognition failed: exit code 3"},
        {"lines10", "!OMR recognition failed: line 3 | line 4 | line 5 | line 6 | line 7 | line 8 | line 9 | line 10"},
        {"badutf8", "!OMR recognition failed: bad " + replacement + replacement + " bytes"},
    };
    for (const Case& c : cases) {
        // Each case needs an empty folder: a score left by "two" could otherwise be picked up in
        // "none", which expects no result.
        fs::remove_all(out_);
        fs::create_directories(out_);
        use_standin(c.mode, score_);
        std::string got;
        try {
            got = fs::path(run_audiveris_omr(sheet_.string(), out_.string())).lexically_relative(out_).string();
        } catch (const std::exception& error) {
            got = std::string("!") + error.what();
        }
        EXPECT_EQ(got, c.result) << c.mode;
    }
}

bool process_alive(pid_t pid) {
    // A zombie waiting for its reaper counts as gone.
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // The state letter follows the command name, which is in parentheses and may itself contain
    // spaces or ")", hence the search from the end. In "42 (sh) S 1" the last ")" is at index 6
    // and the state at 8.
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST_F(OmrRunnerTest, ATimeOutKillsTheWholeProcessTree) {
    // The stand-in sleeps ten minutes: an answer within the test's patience is the time-out's.
    auto failure = std::async(std::launch::async, [&] { return failure_of("hang", std::chrono::milliseconds(700)); });
    ASSERT_EQ(failure.wait_for(testing::PATIENCE), std::future_status::ready) << "the time-out was not kept";
    EXPECT_EQ(failure.get(), "OMR recognition timed out after 0.7 seconds.");
    // Killing only the direct child would leave this process running, so its end shows that the
    // kill reached further down.
    const pid_t grandchild = static_cast<pid_t>(std::stol(read_text(root_ / "grandchild.pid")));
    const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
    // A killed process can stay visible for a moment, so this polls until it is gone or the
    // deadline passes; the check after the loop decides.
    while (process_alive(grandchild) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(process_alive(grandchild));
}

// A launcher that succeeds but leaves a helper behind: the helper ignores SIGTERM and holds no
// output open, so only a kill of the launcher's group after the run ends it.
TEST_F(OmrRunnerTest, ASuccessfulRunStillEndsWhatTheLauncherLeftInItsGroup) {
    use_standin("orphan", score_);
    EXPECT_EQ(run_audiveris_omr(sheet_.string(), out_.string()), (out_ / "page one.xml").string());
    const pid_t grandchild = static_cast<pid_t>(std::stol(read_text(root_ / "grandchild.pid")));
    // No process has a /proc entry for 0 or a negative number, so such a value would look like a
    // process that has ended and the test would prove nothing.
    ASSERT_GT(grandchild, 0);
    // Waits for the condition with a generous bound (a loaded machine reaps slowly).
    for (int i = 0; i < 1500 && process_alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop gives up after 1500 waits of 20 ms, about 30 seconds.
    EXPECT_FALSE(process_alive(grandchild));
}

class ProcessRunner : public test::SheetTest {};

TEST_F(ProcessRunner, MergesStandardErrorAndReplacesBadBytes) {
    // The shell's printf turns \200 into the byte 0x80, which is not valid UTF-8 on its own and
    // becomes one replacement character.
    const ProcessOutcome outcome =
        run_process_merged({"/bin/sh", "-c", "echo out; echo err >&2; printf 'x\\200y'; exit 4"}, std::chrono::seconds(10));
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 4);
    EXPECT_EQ(outcome.output, "out\nerr\nx\xEF\xBF\xBDy");
    // A program that cannot be started is reported by an exception, not by an exit status.
    EXPECT_THROW(run_process_merged({"/nonexistent/audiveris"}, std::chrono::seconds(1)), std::system_error);
}

TEST_F(ProcessRunner, ALeftoverProcessHoldingTheOutputDoesNotBlockTheResult) {
    // Waiting for the leftover's end of output would run into the time limit before it comes.
    const ProcessOutcome outcome =
        run_process_merged({"/bin/sh", "-c", "sleep 30 & echo started"}, std::chrono::seconds(20));
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0);
    // The shell exits at once while sleep still holds the inherited output, so the result must
    // follow the shell's exit and still include what it wrote.
    EXPECT_EQ(outcome.output, "started\n");
}

}  // namespace
}  // namespace arvolin
