// Reading a helper's output within deadlines: a deadline that passes, output past a cap, a
// launcher that leaves a writer holding the pipe, and the end of a program seen and reaped.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "process/timed_child.h"
#include "support/eventually.h"
#include "support/process_state.h"

namespace arvolin {
namespace {

using Read = TimedChild::Read;
using Clock = TimedChild::Clock;

// Far enough off never to be reached on a loaded machine.
Clock::time_point far_off() { return Clock::now() + std::chrono::minutes(5); }

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(TimedChild, ADeadlineThatPassesLeavesTheProgramRunningUntilItIsEnded) {
    TimedChild child(shell("echo started; exec sleep 30"), ChildErrors::merged);
    std::string output;
    const auto take = [&](std::string_view piece) {
        output.append(piece);
        return output != "started\n";
    };
    // The first line comes, then nothing until the deadline.
    EXPECT_EQ(child.read_until(far_off(), take, true), Read::stopped);
    EXPECT_EQ(output, "started\n");
    EXPECT_EQ(child.read_until(Clock::now() + std::chrono::milliseconds(300), take, true), Read::idle);
    EXPECT_FALSE(child.await_end(Clock::now() + std::chrono::milliseconds(100)));
    EXPECT_FALSE(child.wait_until(Clock::now()).has_value());

    child.end_group();
    const int status = child.reap();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(exit_code_of(status), 128 + SIGKILL);
    // The pipe ends with the program.
    EXPECT_EQ(child.read_until(far_off(), take), Read::end);
}

TEST(TimedChild, ReadingStopsWhereTheCallerSaysTheOutputIsTooLong) {
    constexpr std::size_t cap = 100000;
    struct Case {
        const char* script;
        Read read;
    };
    const Case cases[] = {
        {"head -c 99999 /dev/zero", Read::end},
        {"head -c 100000 /dev/zero", Read::end},
        {"head -c 5000000 /dev/zero; sleep 30", Read::stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        TimedChild child(shell(c.script), ChildErrors::discarded);
        std::size_t kept = 0;
        const Read read = child.read_until(far_off(), [&](std::string_view piece) {
            if (kept + piece.size() > cap) return false;
            kept += piece.size();
            return true;
        });
        EXPECT_EQ(read, c.read);
        EXPECT_LE(kept, cap);
        if (read == Read::stopped) {
            // A program stopped early ends with its group when we let go of it.
            child.end_group();
            EXPECT_TRUE(WIFSIGNALED(child.reap()));
        } else {
            const auto status = child.wait_until(far_off());
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(exit_code_of(*status), 0);
            EXPECT_EQ(kept, std::string_view(c.script).find("99999") != std::string_view::npos ? 99999u : 100000u);
        }
    }
}

TEST(TimedChild, ALauncherThatLeavesAWriterBehindIsSeenToEndAndTheWriterEndsWithTheGroup) {
    TimedChild child(shell("sleep 30 & echo $!; exit 5"), ChildErrors::merged);
    std::string output;
    const auto take = [&](std::string_view piece) {
        output.append(piece);
        return true;
    };
    // The leftover holds the pipe open: the launcher's end is what comes, not the end of output.
    EXPECT_EQ(child.read_until(far_off(), take, true), Read::exited);
    EXPECT_TRUE(child.await_end(Clock::now()));
    // Ended but not reaped, and still nothing ends the output.
    EXPECT_EQ(child.read_until(Clock::now() + std::chrono::milliseconds(200), take), Read::idle);
    ASSERT_FALSE(output.empty());
    const pid_t leftover = static_cast<pid_t>(std::stol(output));
    ASSERT_GT(leftover, 0);
    EXPECT_FALSE(testing::process_gone(leftover));

    child.end_group();
    const int status = child.reap();
    EXPECT_EQ(exit_code_of(status), 5);
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(leftover); }));
    // With every writer gone the output ends.
    EXPECT_EQ(child.read_until(far_off(), take), Read::end);
}

TEST(TimedChild, WaitsForTheEndWithoutReadingAndLetsGoOfARunningProgram) {
    pid_t pid = -1;
    {
        TimedChild child(shell("exit 3"), ChildErrors::discarded);
        const auto status = child.wait_until(far_off());
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(exit_code_of(*status), 3);
        EXPECT_EQ(child.reap(), *status);  // reaped once, remembered
    }
    {
        TimedChild child(shell("exec sleep 30"), ChildErrors::discarded);
        pid = child.pid();
        EXPECT_FALSE(testing::process_gone(pid));
    }
    // Ended and reaped when we let go of it.
    EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; }));
}

}  // namespace
}  // namespace arvolin
