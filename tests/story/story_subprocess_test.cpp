// Short-lived helpers run to their end: what they wrote and how they ended, and the texts for a
// run past its time limit or its output cap, a program that cannot start, and a stalled read.
#include <signal.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "story/story_subprocess.h"
#include "support/eventually.h"
#include "support/process_state.h"

namespace arvolin {
namespace {

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(StorySubprocess, RunsAProgramToItsEndAndNamesWhatWentWrong) {
    const ProgramOutput done = run_program(shell("printf abc; exit 4"), 60.0, 1 << 20);
    EXPECT_EQ(done.output, "abc");
    EXPECT_EQ(done.exit_status, 4);
    EXPECT_EQ(run_program(shell("kill -9 $$"), 60.0, 1 << 20).exit_status, 128 + SIGKILL);
    // Exactly at the cap is still whole.
    EXPECT_EQ(run_program(shell("head -c 1000 /dev/zero"), 60.0, 1000).output.size(), 1000u);

    struct Case {
        const char* script;
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {"exec sleep 30", 1.0, "ffmpeg timed out after 1 s"},
        // The output ended, but the program does not.
        {"exec >/dev/null; exec sleep 30", 1.0, "ffmpeg timed out after 1 s"},
        {"head -c 1001 /dev/zero; exec sleep 30", 60.0, "ffmpeg output exceeds its size limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        try {
            run_program(shell(c.script), c.seconds, 1000);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
    }
    try {
        run_program({"/nonexistent/ffmpeg"}, 60.0, 1000);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("/nonexistent/ffmpeg"), std::string::npos);
    }
}

TEST(StorySubprocess, AStalledReadIsIdleAndAKilledProgramIsReaped) {
    OutputProcess process(shell("echo ready; exec sleep 30"));
    char buffer[64];
    std::size_t got = 0;
    ASSERT_EQ(process.read_some(buffer, sizeof buffer, 60.0, got), OutputProcess::ReadResult::Data);
    EXPECT_EQ(std::string(buffer, got), "ready\n");
    EXPECT_EQ(process.read_some(buffer, sizeof buffer, 0.2, got), OutputProcess::ReadResult::Idle);
    EXPECT_FALSE(process.wait_for(0.1).has_value());
    process.kill();
    const auto status = process.wait_for(60.0);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + SIGKILL);
    EXPECT_EQ(process.read_some(buffer, sizeof buffer, 60.0, got), OutputProcess::ReadResult::End);
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(process.pid()); }));
}

}  // namespace
}  // namespace arvolin
