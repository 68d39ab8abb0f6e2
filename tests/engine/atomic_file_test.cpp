// The atomic writer's streaming form: pieces go to the same temporary sibling as the whole-file
// form, nothing reaches the target before the commit, and an abandoned write leaves no trace.
#include "engine/atomic_file.h"

#include <gtest/gtest.h>

#include "support/files.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class AtomicFileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "arvolin_atomic_test_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(root_)) found.insert(entry.path().filename().string());
        return found;
    }
    fs::path root_;
};

TEST_F(AtomicFileWriterTest, PiecesReachTheTargetOnlyAtTheCommit) {
    const fs::path target = root_ / "copy.musicxml";
    write_text(target, "old");
    {
        AtomicFileWriter writer(target);
        writer.write("first ");
        writer.write(std::string(3 << 20, 'x'));
        EXPECT_EQ(read_text(target), "old");
        EXPECT_EQ(names().size(), 2u);  // the target and one temporary beside it
        writer.commit();
    }
    EXPECT_EQ(read_text(target), "first " + std::string(3 << 20, 'x'));
    EXPECT_EQ(names(), (std::set<std::string>{"copy.musicxml"}));
}

TEST_F(AtomicFileWriterTest, AnAbandonedWriteLeavesTheOldFileAndNoTemporary) {
    const fs::path target = root_ / "copy.musicxml";
    write_text(target, "old");
    {
        AtomicFileWriter writer(target);
        writer.write("half of it");
    }
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names(), (std::set<std::string>{"copy.musicxml"}));
}

TEST_F(AtomicFileWriterTest, StaleTemporariesGoAndALinkIsReplacedWhenAsked) {
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    int status = 0;
    ::waitpid(ended, &status, 0);
    const fs::path target = root_ / "t.mid";
    const fs::path victim = root_ / "victim";
    write_text(victim, "keep");
    fs::create_symlink(victim, target);
    const std::string stale = "t.mid." + std::to_string(ended) + "-3.tmp";
    write_text(root_ / stale, "left by a killed save");

    AtomicFileWriter writer(target, {.create_folder = false, .plain_temporary_name = false, .follow_symlink = false});
    EXPECT_FALSE(fs::exists(root_ / stale));
    writer.write("MThd");
    writer.commit();
    EXPECT_EQ(read_text(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_text(target), "MThd");
}

}  // namespace
}  // namespace arvolin
