// Helper programs with a pipe: what the caller reads, how the program's end is reported, a start
// that fails, an early end that takes what the program started with it, and the descriptors and
// signals a program inherits.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/piped_child.h"
#include "support/eventually.h"
#include "support/process_state.h"

namespace arvolin {
namespace {

// Everything the program writes, until it and what it started close the pipe.
std::string read_all(int fd) {
    // Bytes go in by count, so zero bytes in the output survive.
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // An interrupted read goes round again. End of file or another error ends the loop,
            // and what came so far is returned.
            break;
        }
    }
    return text;
}

// The first line, read a byte at a time so that nothing after it is taken.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// Blocks until the program ends and returns the raw wait status, which callers must take apart
// with the WIF macros before using a code from it.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(PipedChild, ReadsTheOutputAndEndsAsTheProgramEnds) {
    struct Case {
        const char* name;
        ChildErrors errors;
        const char* script;
        std::string output;
        bool exited;
        int code;  // exit code, or signal
    };
    // The last command decides the status: without an exit the final echo gives 0. `cat` comes
    // back at once because its input is empty, and `kill -9 $$` makes the shell kill itself, so
    // the status holds a signal instead of an exit code.
    const Case cases[] = {
        {"errors merged", ChildErrors::merged, "echo out; echo err >&2; exit 3", "out\nerr\n", true, 3},
        {"errors discarded", ChildErrors::discarded, "echo out; echo err >&2", "out\n", true, 0},
        {"input is empty", ChildErrors::merged, "cat; echo done", "done\n", true, 0},
        {"killed by a signal", ChildErrors::merged, "echo before; kill -9 $$", "before\n", false, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PipedChild child = start_piped_child({"/bin/sh", "-c", c.script}, c.errors);
        // Read to the end before reaping: a program that fills the pipe blocks in its write, and
        // waiting for it first would hang.
        EXPECT_EQ(read_all(child.output), c.output);
        ::close(child.output);
        const int status = reap(child.pid);
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), c.code);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), c.code);
        }
    }
}

TEST(PipedChild, AProgramThatCannotStartThrows) {
    // The failed start must surface in the caller as an exception, not as a child that exits with
    // an error code.
    EXPECT_THROW(start_piped_child({"/no/such/program"}, ChildErrors::merged), std::system_error);
    EXPECT_THROW(start_piped_child({}, ChildErrors::merged), std::invalid_argument);
}

TEST(PipedChild, AnEarlyEndTakesWhatTheProgramStarted) {
    // The shell puts a sleep in the background, prints that process's id with `$!` and waits, so
    // two processes hold the pipe.
    const PipedChild child =
        start_piped_child({"/bin/sh", "-c", "sleep 300 & echo $!; wait"}, ChildErrors::discarded);
    // Reading to the end here would block until the sleep finishes; one line is enough for the id.
    const pid_t started = static_cast<pid_t>(std::stol(read_line(child.output)));
    ASSERT_GT(started, 0);
    end_piped_child(child.pid);
    const int status = reap(child.pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The sleep is a grandchild, which this process cannot wait for, so its end is polled.
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(started); }));
    // The pipe ends with the group.
    EXPECT_EQ(read_all(child.output), "");
    ::close(child.output);
}

TEST(PipedChild, InheritsNoDescriptorAboveTheStandardOnesAndNoBlockedSignal) {
    const int opened = ::open("/dev/null", O_RDONLY);
    // F_DUPFD takes the lowest free descriptor from 100 up, well clear of the few small numbers a
    // listing program opens itself.
    const int extra = ::fcntl(opened, F_DUPFD, 100);  // not close-on-exec
    ::close(opened);
    ASSERT_GE(extra, 100);
    // A blocked mask passes through fork and exec. SIGPIPE stays blocked here until both programs
    // have started, then the old mask returns.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t old_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask), 0);
    const PipedChild listing = start_piped_child({"/bin/sh", "-c", "ls /proc/$$/fd"}, ChildErrors::discarded);
    // With exec, grep replaces the shell, so /proc/self is the started program itself.
    const PipedChild status =
        start_piped_child({"/bin/sh", "-c", "exec grep SigBlk /proc/self/status"}, ChildErrors::discarded);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::close(extra);
    std::istringstream names(read_all(listing.output));
    ::close(listing.output);
    reap(listing.pid);
    std::string blocked = read_all(status.output);
    ::close(status.output);
    reap(status.pid);
    std::vector<int> descriptors;
    for (int fd; names >> fd;) descriptors.push_back(fd);
    // An empty listing would let the next check pass without proving anything.
    ASSERT_FALSE(descriptors.empty());
    EXPECT_THAT(descriptors, ::testing::Not(::testing::Contains(extra)));
    // The mask is printed in hex, one bit per signal. A blocked SIGPIPE (13) would set bit 12 and
    // show as 1000 at the end.
    EXPECT_THAT(blocked, ::testing::MatchesRegex("SigBlk:[ \t]*0+\n"));
}

}  // namespace
}  // namespace arvolin
