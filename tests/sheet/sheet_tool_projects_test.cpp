// sheet-tool's project commands: import, open and the library, as a child process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>

#include "sheet/sheet_test_env.h"

#include "app/support/tool_window_children.h"
#include "engine/json_document.h"
#include "sheet/score.h"
#include "sheet/sheet_project.h"

// Runs the sheet-tool binary as a child process and checks its exit status, its printed lines and
// the files it leaves. Apart from the importer that gets killed, commands go through sheet_tool(),
// which hands one shell line to popen and collects the output; a result is JSON on the last line.
// The manifest path taken from an import feeds the later open and library calls, so the steps
// within a test depend on their order. The killed importer is spawned directly with `environ`,
// which gives the test its pid and passes on the fixture's environment.
extern char** environ;

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using ojson = arvolin::OrderedJson;

// A status of -1 means the pipe could not be opened or the command did not exit normally; a real
// exit code is 0 to 255, so the two cannot be confused.
struct ToolRun {
    int status = -1;
    std::vector<std::string> lines;
};

// Standard output split into lines; standard error appended when `merge` is set. `prefix` runs
// the tool through another command.
ToolRun sheet_tool(const std::string& args, bool merge = false, const std::string& prefix = "") {
    // `args` reaches the shell as it is, so callers pass paths through shell_quoted(). Without
    // `merge`, standard error is dropped and the line counts cover standard output alone.
    const std::string command =
        prefix + std::string(ARVOLIN_BINARY_DIR) + "/tools/sheet-tool " + args + (merge ? " 2>&1" : " 2>/dev/null");
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::string out;
    // The output is read to its end before pclose(), so a child with much to print is not left
    // blocked on a full pipe.
    std::array<char, 65536> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    // pclose() waits for the child and returns a wait status, not the exit code, which has to be
    // extracted from it.
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream stream(out);
    // The final newline adds no empty entry: "a\nb\n" gives two lines, and empty output gives
    // none.
    for (std::string line; std::getline(stream, line);) run.lines.push_back(line);
    return run;
}

// Keeps blanks and raw bytes of a path in one shell word. The path itself must hold no single
// quote, which would end the quoting.
std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A prefix that runs the command with `folder` mounted read-only for it alone (a mount namespace
// of its own), as on read-only media.
std::string read_only(const fs::path& folder) {
    // Inside `sh -c`, $0 is the folder and "$@" is the tool with its arguments. The folder is
    // first bound onto itself because only a mount point can be remounted read-only. `-r` maps the
    // user to root in a user namespace, which the mounts need. If a mount fails, the tool does not
    // run and the status is not zero; otherwise exec makes the tool's status the command's.
    return "unshare -rm sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"' " +
           shell_quoted(folder) + " ";
}

// Every file under a folder with its bytes.
std::map<std::string, std::string> files_under(const fs::path& folder) {
    // The map sorts by path, so two snapshots compare equal whatever order the directory walk had.
    // Folders and timestamps are not recorded.
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().string()] = test::read_text(entry.path());
    }
    return files;
}

ojson parsed_line(const std::string& line) {
    std::optional<ojson> value = parse_json_document(line);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void; a
    // failed parse is recorded and a default value returned.
    EXPECT_TRUE(value) << line;
    return value ? std::move(*value) : ojson();
}

class SheetToolProjectsTest : public test::SheetTest {};

TEST_F(SheetToolProjectsTest, ImportPrintsProgressThenTheResultAndReusesTheProject) {
    const fs::path source = root_ / "Sonata No. 5.musicxml";
    // The converted score is shared by the whole test program, so the test imports a copy under a
    // name of its own.
    fs::copy_file(test::openmsx_score("coconut_run2.mid", ".musicxml"), source);

    const ToolRun first = sheet_tool("import " + shell_quoted(source));
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(first.lines.size(), 6u);
    // Leaving out the last line, the JSON result, needs a non-empty vector; the size assertion
    // above ensures it.
    EXPECT_EQ(std::vector<std::string>(first.lines.begin(), first.lines.end() - 1),
              (std::vector<std::string>{"Inspecting sheet file", "Preparing MusicXML score", "Reading recognized notation",
                                        "Saving sheet project", "Sheet import complete"}));
    const ojson result = ojson::parse(first.lines.back());
    EXPECT_EQ(result["reused"], false);
    EXPECT_EQ(result["source"], source.string());
    EXPECT_EQ(result["score_data"]["format"], "arvolin_score");
    const std::string manifest = result["manifest"];
    // Each blank and the dot become one underscore, so ". " before the 5 gives two.
    EXPECT_EQ(fs::path(manifest).filename(), "Sonata_No__5.arvolin-sheet.json");

    // The same source again: the lines for reading the notation and saving are gone, leaving four
    // instead of six.
    const ToolRun again = sheet_tool("import " + shell_quoted(source));
    ASSERT_EQ(again.status, 0);
    ASSERT_EQ(again.lines.size(), 4u);
    EXPECT_EQ(again.lines[1], "Loading existing processed sheet project");
    EXPECT_EQ(again.lines[2], "Processed sheet ready");
    EXPECT_EQ(ojson::parse(again.lines[3])["reused"], true);

    const ToolRun opened = sheet_tool("open " + shell_quoted(manifest));
    ASSERT_EQ(opened.status, 0);
    ASSERT_EQ(opened.lines.size(), 1u);
    EXPECT_EQ(ojson::parse(opened.lines[0])["manifest"], manifest);

    const ToolRun registered = sheet_tool("library register " + shell_quoted(manifest));
    ASSERT_EQ(registered.status, 0);
    const ojson list = ojson::parse(registered.lines.at(0));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["manifest"], manifest);
    EXPECT_TRUE(fs::exists(home_ / ".arvolin" / "sheet_library.json"));
    // A new process lists the library, so the entry must have come from disk and not from the
    // memory of the registering run.
    const ToolRun listed = sheet_tool("library list");
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(ojson::parse(listed.lines.at(0))[0]["manifest"], manifest);
}

TEST_F(SheetToolProjectsTest, FailuresExitOneWithTheirText) {
    test::write_text(root_ / "notes.txt", "text");
    // Standard error is merged in to compare the message; the exact match also rules out a
    // progress line before it.
    const ToolRun refused = sheet_tool("import " + shell_quoted(root_ / "notes.txt"), true);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.lines, (std::vector<std::string>{"Unsupported sheet-music file type."}));

    // Valid JSON with an unknown format, so the refusal comes from the content and not from a
    // syntax error.
    test::write_text(root_ / "other.json", R"({"format": "x"})");
    const ToolRun other = sheet_tool("open " + shell_quoted(root_ / "other.json"), true);
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.lines, (std::vector<std::string>{"The selected JSON file is not a Arvolin sheet project or score."}));

    // Wrong usage, here a missing subcommand or a surplus word, exits with 2, apart from the 1 of
    // a command that failed.
    EXPECT_EQ(sheet_tool("library").status, 2);
    EXPECT_EQ(sheet_tool("library list extra").status, 2);
}

// A sheet in a folder whose name, like its own, is not UTF-8 (another encoding's bytes) imports,
// re-imports, opens and reaches the library under its very path; the JSON files carry the bytes
// as escapes.
TEST_F(SheetToolProjectsTest, APathThatIsNotUtf8ImportsAndReimportsAsItIs) {
    // The byte 0xFF occurs nowhere in valid UTF-8.
    const fs::path folder = root_ / "u\xff";
    const fs::path source = folder / "b\xff.musicxml";
    fs::create_directories(folder);
    fs::copy_file(test::openmsx_score("coconut_run2.mid", ".musicxml"), source);

    const ToolRun first = sheet_tool("import " + shell_quoted(source), true);
    ASSERT_EQ(first.status, 0) << ::testing::PrintToString(first.lines);
    ASSERT_EQ(first.lines.size(), 6u);
    EXPECT_EQ(first.lines[3], "Saving sheet project");
    const ojson result = parsed_line(first.lines.back());
    EXPECT_EQ(result["reused"], false);
    EXPECT_EQ(result["source"], source.string());
    EXPECT_EQ(result["score_data"]["original_source"], source.string());
    const std::string manifest = result["manifest"];
    // The file name gets an underscore for the invalid byte, while the folder in front keeps its
    // raw one.
    EXPECT_EQ(fs::path(manifest).filename(), "b_.arvolin-sheet.json");
    EXPECT_TRUE(manifest.starts_with(folder.string()));
    // The raw text is searched because loading would decode the escape: byte 0xFF is stored as the
    // lone surrogate 0xDC00 + 0xFF = 0xDCFF.
    EXPECT_NE(test::read_text(manifest).find("\"name\": \"b\\udcff\""), std::string::npos);
    const ojson stored = load_json_file(manifest);
    EXPECT_EQ(stored["name"], "b\xff");
    EXPECT_EQ(stored["source_original"], source.string());
    const ArvolinScore edited = load_arvolin_score(std::string(result["score"]));
    EXPECT_EQ(edited.original_source, source.string());
    EXPECT_EQ(edited.sheet_project_manifest, manifest);

    const ToolRun again = sheet_tool("import " + shell_quoted(source), true);
    ASSERT_EQ(again.status, 0) << ::testing::PrintToString(again.lines);
    ASSERT_EQ(again.lines.size(), 4u);
    EXPECT_EQ(again.lines[1], "Loading existing processed sheet project");
    const ojson reused = parsed_line(again.lines[3]);
    EXPECT_EQ(reused["reused"], true);
    EXPECT_EQ(reused["manifest"], manifest);
    // A reused project reports the copy beside its manifest as the source, not the path that was
    // passed in as the first import does.
    EXPECT_EQ(reused["source"], (fs::path(manifest).parent_path() / "b_.musicxml").string());

    const ToolRun registered = sheet_tool("library register " + shell_quoted(manifest), true);
    ASSERT_EQ(registered.status, 0) << ::testing::PrintToString(registered.lines);
    EXPECT_EQ(parsed_line(registered.lines.at(0))[0]["manifest"], manifest);
    const ToolRun listed = sheet_tool("library list");
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(parsed_line(listed.lines.at(0))[0]["manifest"], manifest);
}

// A project on read-only media opens as it stands, by itself and when its sheet is imported
// again; nothing in it is written.
TEST_F(SheetToolProjectsTest, AProjectOnReadOnlyMediaOpensAsItStands) {
    const fs::path music = root_ / "music";
    fs::create_directories(music);
    const fs::path source = music / "Etude.musicxml";
    fs::copy_file(test::openmsx_score("coconut_run2.mid", ".musicxml"), source);
    const ToolRun imported = sheet_tool("import " + shell_quoted(source));
    ASSERT_EQ(imported.status, 0);
    const std::string manifest = parsed_line(imported.lines.back())["manifest"];
    // Taken after the writable import, so that any later change comes from the two read-only runs.
    const auto before = files_under(music);

    const ToolRun opened = sheet_tool("open " + shell_quoted(manifest), true, read_only(music));
    ASSERT_EQ(opened.status, 0) << ::testing::PrintToString(opened.lines);
    ASSERT_EQ(opened.lines.size(), 1u);
    const ojson result = parsed_line(opened.lines[0]);
    EXPECT_EQ(result["manifest"], manifest);
    EXPECT_EQ(result["reused"], true);
    EXPECT_EQ(result["note_count"], parsed_line(imported.lines.back())["note_count"]);

    const ToolRun again = sheet_tool("import " + shell_quoted(source), true, read_only(music));
    ASSERT_EQ(again.status, 0) << ::testing::PrintToString(again.lines);
    ASSERT_EQ(again.lines.size(), 4u);
    EXPECT_EQ(again.lines[2], "Processed sheet ready");
    EXPECT_EQ(parsed_line(again.lines[3])["manifest"], manifest);
    EXPECT_EQ(files_under(music), before);
}

// Processes that still run (neither gone nor a zombie) in a process group.
std::vector<pid_t> running_in_group(pid_t group) {
    std::vector<pid_t> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names; entries such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (command) state ppid pgrp ...": the command may hold blanks and parentheses.
        const std::string stat = test::read_text(entry.path() / "stat");
        // The last parenthesis ends the command, since only a state letter and numbers follow: in
        // "12 (a) b) S 1 12" the parse starts at " S 1 12".
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t pgrp = 0;
        // A zombie has already ended and only waits to be reaped, so counting it would make the
        // group look alive.
        if (rest >> state >> parent >> pgrp && pgrp == group && state != 'Z' && state != 'X') {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// The recognition program ends with the importer that started it, even one killed with SIGKILL
// and a launcher that ignores SIGTERM; the next import removes what it left in the temporary folder.
TEST_F(SheetToolProjectsTest, ARecognitionEndsWithTheImporterThatWasKilled) {
    use_standin("stubborn");
    const fs::path sheet = root_ / "scan.pdf";
    test::write_text(sheet, "%PDF-1.4 any bytes");
    const std::string tool = std::string(ARVOLIN_BINARY_DIR) + "/tools/sheet-tool";
    std::vector<std::string> words = {tool, "import", sheet.string()};
    // These pointers lead into the strings of `words`, which must stay unchanged until the spawn;
    // the null pointer ends the list.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t importer = -1;
    // posix_spawn returns an error number rather than setting errno, so zero is the only success.
    ASSERT_EQ(::posix_spawn(&importer, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    const fs::path pids = root_ / "grandchild.pid";
    // The pid file shows that the recognition is under way; killing the importer earlier would
    // test nothing.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(pids); }));
    pid_t launcher = 0;
    pid_t grandchild = 0;
    std::istringstream(test::read_text(pids)) >> launcher >> grandchild;
    // A pid left at 0 by a failed read would make getpgid() answer for the test process itself.
    ASSERT_GT(launcher, 0);
    ASSERT_GT(grandchild, 0);
    // Looked up while the launcher lives, as its pid gives no group once it is gone.
    const pid_t group = ::getpgid(launcher);
    ASSERT_GT(group, 0);
    // In a shared group the test would find itself running and the wait below could not succeed.
    ASSERT_NE(group, ::getpgrp());
    EXPECT_EQ(::getpgid(grandchild), group);
    EXPECT_FALSE(running_in_group(group).empty());

    // SIGKILL cannot be caught, so the importer gets no chance to stop its children or clean up.
    ASSERT_EQ(::kill(importer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(importer, &status, 0), importer);
    EXPECT_TRUE(testing::eventually([&] { return running_in_group(group).empty(); }))
        << "still running: " << ::testing::PrintToString(running_in_group(group));

    const auto omr_folders = [&] {
        int count = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(temp_)) {
            count += entry.path().filename().string().starts_with("arvolin_omr_");
        }
        return count;
    };
    EXPECT_EQ(omr_folders(), 1);  // nobody was left to remove it
    // A MusicXML import is enough to trigger the removal of the folder left by the PDF run.
    fs::copy_file(test::openmsx_score("coconut_run2.mid", ".musicxml"), root_ / "next.musicxml");
    EXPECT_EQ(sheet_tool("import " + shell_quoted(root_ / "next.musicxml")).status, 0);
    EXPECT_EQ(omr_folders(), 0);
}

}  // namespace
}  // namespace arvolin
