// The helper-program runner: input fed, both outputs captured, the time limit, and what a child
// inherits; and the executable's own path.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/midi_writer.h"
#include "process/captured_process.h"
#include "process/own_executable.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using test::TempDir;

fs::path write_script(const fs::path& path, const std::string& body) {
    {
        std::ofstream out(path, std::ios::binary);
        out << "#!/bin/sh\n" << body;
    }
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(CapturedProcess, FeedsInputCapturesBothOutputsAndSurvivesAChildThatStopsReading) {
    TempDir dir;
    const fs::path echo = write_script(dir.path() / "echo.sh", "cat\necho oops >&2\nexit 4\n");
    const CapturedProcess echoed = run_captured_process(echo.string(), {}, "hello\nworld");
    EXPECT_TRUE(echoed.exited);
    EXPECT_EQ(echoed.exit_status, 4);
    EXPECT_EQ(echoed.standard_output, "hello\nworld");
    EXPECT_EQ(echoed.standard_error, "oops\n");

    // Far more input than a pipe holds, to a child that never reads it: EPIPE, not SIGPIPE.
    const fs::path deaf = write_script(dir.path() / "deaf.sh", "echo gone\nexit 0\n");
    const CapturedProcess ignored = run_captured_process(deaf.string(), {}, std::string(4 << 20, 'x'));
    EXPECT_TRUE(ignored.exited);
    EXPECT_EQ(ignored.standard_output, "gone\n");

    const fs::path killed = write_script(dir.path() / "killed.sh", "kill -9 $$\n");
    const CapturedProcess died = run_captured_process(killed.string(), {}, "");
    EXPECT_FALSE(died.exited);
    EXPECT_EQ(died.signal, 9);
    EXPECT_THAT(describe_process_end(died), HasSubstr("signal 9"));

    // Outputs closed but still running: the time limit covers the wait for its end too. (A wait
    // for the end would see the child exit after its sleep, not time out.)
    const fs::path quiet = write_script(dir.path() / "quiet.sh", "exec sleep 30 >&- 2>&-\n");
    EXPECT_TRUE(run_captured_process(quiet.string(), {}, "", 300ms).timed_out);

    const fs::path slow = write_script(dir.path() / "slow.sh", "exec sleep 30\n");
    const CapturedProcess late = run_captured_process(slow.string(), {}, "", 300ms);
    EXPECT_TRUE(late.timed_out);

    EXPECT_THROW(run_captured_process((dir.path() / "missing").string(), {}, ""), std::system_error);
}

TEST(CapturedProcess, ChildInheritsNoDescriptorAboveStandardError) {
    TempDir dir;
    const int opened = ::open("/dev/null", O_RDONLY);
    const int extra = ::fcntl(opened, F_DUPFD, 100);  // not close-on-exec, clear of the shell's own
    ::close(opened);
    ASSERT_GE(extra, 100);
    const fs::path list = write_script(dir.path() / "fds.sh", "ls /proc/$$/fd\n");
    const CapturedProcess listed = run_captured_process(list.string(), {}, "");
    ::close(extra);
    std::istringstream names(listed.standard_output);
    std::vector<int> descriptors;
    for (int fd; names >> fd;) descriptors.push_back(fd);
    // The shell's own descriptor for the script may appear; ours must not.
    EXPECT_THAT(descriptors, ::testing::Not(::testing::Contains(extra)));
}

TEST(OwnExecutable, IsReadFromProc) {
    EXPECT_EQ(own_executable_path(), fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace arvolin
