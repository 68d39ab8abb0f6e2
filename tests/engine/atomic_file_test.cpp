// The atomic writer's streaming form: pieces go to the same temporary sibling as the whole-file
// form, nothing reaches the target before the commit, and an abandoned write leaves no trace.
#include "engine/atomic_file.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class AtomicFileWriterTest : public ::testing::Test {
protected:
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(root_)) found.insert(entry.path().filename().string());
        return found;
    }
    testing::TempDir dir_;
    const fs::path& root_ = dir_.path();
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
    const std::string stale = "t.mid.arvolin-" + std::to_string(ended) + "-3.tmp";
    write_text(root_ / stale, "left by a killed save");

    AtomicFileWriter writer(target, {.create_folder = false, .plain_temporary_name = false, .follow_symlink = false});
    EXPECT_FALSE(fs::exists(root_ / stale));
    writer.write("MThd");
    writer.commit();
    EXPECT_EQ(read_text(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_text(target), "MThd");
}

// A pid that no process has any more: a child that has ended and been reaped.
pid_t reaped_child(const std::function<void()>& work = {}) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (work) work();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST_F(AtomicFileWriterTest, TheSweepTakesOnlyTheTemporariesThisProgramLeft) {
    // A save killed half-way: its writer's process ended before the commit.
    const pid_t killed = reaped_child([&] {
        AtomicFileWriter writer(root_ / "Song.mid");
        writer.write("half a save");
        ::_exit(0);  // no destructor runs, as when the process is killed
    });
    const std::string dead = std::to_string(reaped_child());
    const std::string alive = std::to_string(::getppid());
    std::vector<std::string> left;
    for (const std::string& name : names()) left.push_back(name);
    ASSERT_EQ(left.size(), 1u);
    const std::string real_stale = left.front();
    EXPECT_TRUE(real_stale.starts_with("Song.mid.arvolin-" + std::to_string(killed) + "-")) << real_stale;
    const std::vector<std::string> stale = {real_stale, "Chapter 3.edited.arvolin-score.json.arvolin-" + dead + "-12.tmp"};
    // The user's own files that merely look like temporaries, and temporaries that are not stale.
    const std::vector<std::string> kept = {
        "report.2023-11.tmp",
        "Chapter 3.1999-12.tmp",
        "report." + dead + "-11.tmp",
        "Chapter 3." + dead + "-12.tmp",
        "Song.mid." + dead + "-0.tmp",
        "song.99999999-1.tmp",                     // a pid above any the system hands out
        "Song.mid.arvolin-99999999-1.tmp",
        "Song.mid.arvolin-0-1.tmp",
        "Song.mid.arvolin-0" + dead + "-1.tmp",    // never written with a leading zero
        "Song.mid.arvolin-" + dead + "-01.tmp",
        "Song.mid.arvolin-" + dead + "-99999999999.tmp",  // a counter larger than ours can be
        "Song.mid.arvolin-" + dead + "-.tmp",
        "Song.mid.arvolin-" + dead + ".tmp",
        "Song.mid.arvolin-x" + dead + "-1.tmp",
        ".arvolin-" + dead + "-1.tmp",             // no file of its own
        "Song.mid.arvolin-" + dead + "-1.tmp.bak",
        "Song.mid.arvolin-" + alive + "-4.tmp",    // its process still runs: a save in progress
        "Song.mid.arvolin-" + std::to_string(::getpid()) + "-5.tmp",
    };
    for (const std::string& name : stale) {
        if (name != real_stale) write_text(root_ / name, "half a save");
    }
    for (const std::string& name : kept) write_text(root_ / name, "the user's");
    // A hard link of the user's file under names of either form, a symbolic link and a folder.
    write_text(root_ / "diary.txt", "the user's diary");
    const std::vector<std::string> hard_links = {"diary.txt." + dead + "-3.tmp", "diary.txt.arvolin-" + dead + "-3.tmp"};
    for (const std::string& name : hard_links) fs::create_hard_link(root_ / "diary.txt", root_ / name);
    const std::string symbolic = "diary.txt.arvolin-" + dead + "-4.tmp";
    fs::create_symlink(root_ / "diary.txt", root_ / symbolic);
    const std::string folder = "Song.mid.arvolin-" + dead + "-6.tmp";
    fs::create_directory(root_ / folder);

    // The folder sweep of a project's opening takes both; the sibling sweep of a save its file's.
    struct Sweep {
        const char* name;
        std::function<void()> run;
        std::set<std::string> removed;
    };
    const Sweep sweeps[] = {
        {"folder", [&] { remove_stale_temporaries(root_); }, {stale[0], stale[1]}},
        {"save", [&] { write_file_atomically(root_ / "Song.mid", "MThd"); }, {stale[0]}},
        {"save of another file", [&] { write_file_atomically(root_ / "Chapter 3.edited.arvolin-score.json", "{}"); },
         {stale[1]}},
    };
    bool first = true;
    for (const Sweep& sweep : sweeps) {
        SCOPED_TRACE(sweep.name);
        if (!first) {
            for (const std::string& name : stale) write_text(root_ / name, "half a save");
        }
        first = false;
        sweep.run();
        for (const std::string& name : stale) EXPECT_EQ(fs::exists(root_ / name), !sweep.removed.contains(name)) << name;
        for (const std::string& name : kept) EXPECT_EQ(read_text(root_ / name), "the user's") << name;
        for (const std::string& name : hard_links) EXPECT_EQ(read_text(root_ / name), "the user's diary") << name;
        EXPECT_TRUE(fs::is_symlink(root_ / symbolic));
        EXPECT_TRUE(fs::is_directory(root_ / folder));
        EXPECT_EQ(read_text(root_ / "diary.txt"), "the user's diary");
    }
}

TEST_F(AtomicFileWriterTest, AFailedWriteNamesTheFileBeingSavedNotItsTemporary) {
    const fs::path target = root_ / "Song.edited.arvolin-score.json";
    write_text(target, "old");
    // Writes beyond the size limit fail with EFBIG, as writes to a full disk fail with ENOSPC.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<std::string> errors;
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"whole", [&] { write_file_atomically(target, std::string(1 << 16, 'x')); }},
        {"streamed", [&] {
             AtomicFileWriter writer(target);
             for (int i = 0; i < 16; ++i) writer.write(std::string(4096, 'x'));
             writer.commit();
         }},
    };
    for (const auto& [form, write] : writes) {
        try {
            write();
            errors.push_back(std::string(form) + ": no error");
        } catch (const std::system_error& error) {
            errors.push_back(error.what());
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    for (const std::string& error : errors) {
        EXPECT_EQ(error, "Cannot write " + target.string() + ": File too large");
    }
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names(), (std::set<std::string>{target.filename().string()}));
}

}  // namespace
}  // namespace arvolin
