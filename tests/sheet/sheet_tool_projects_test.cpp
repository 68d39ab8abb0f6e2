// sheet-tool's project commands: import, open and the library, as a child process.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "sheet/sheet_test_env.h"

#include "engine/json_document.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using ojson = arvolin::OrderedJson;

struct ToolRun {
    int status = -1;
    std::vector<std::string> lines;
};

// Standard output split into lines; standard error appended when `merge` is set.
ToolRun sheet_tool(const std::string& args, bool merge = false) {
    const std::string command =
        std::string(ARVOLIN_BINARY_DIR) + "/tools/sheet-tool " + args + (merge ? " 2>&1" : " 2>/dev/null");
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::string out;
    std::array<char, 65536> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) run.lines.push_back(line);
    return run;
}

std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class SheetToolProjectsTest : public test::SheetTest {};

TEST_F(SheetToolProjectsTest, ImportPrintsProgressThenTheResultAndReusesTheProject) {
    const fs::path source = root_ / "Sonata No. 5.musicxml";
    fs::copy_file(test::openmsx_score("coconut_run2.mid", ".musicxml"), source);

    const ToolRun first = sheet_tool("import " + shell_quoted(source));
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(first.lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(first.lines.begin(), first.lines.end() - 1),
              (std::vector<std::string>{"Inspecting sheet file", "Preparing MusicXML score", "Reading recognized notation",
                                        "Saving sheet project", "Sheet import complete"}));
    const ojson result = ojson::parse(first.lines.back());
    EXPECT_EQ(result["reused"], false);
    EXPECT_EQ(result["source"], source.string());
    EXPECT_EQ(result["score_data"]["format"], "arvolin_score");
    const std::string manifest = result["manifest"];
    EXPECT_EQ(fs::path(manifest).filename(), "Sonata_No__5.arvolin-sheet.json");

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
    const ToolRun listed = sheet_tool("library list");
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(ojson::parse(listed.lines.at(0))[0]["manifest"], manifest);
}

TEST_F(SheetToolProjectsTest, FailuresExitOneWithTheirText) {
    test::write_text(root_ / "notes.txt", "text");
    const ToolRun refused = sheet_tool("import " + shell_quoted(root_ / "notes.txt"), true);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.lines, (std::vector<std::string>{"Unsupported sheet-music file type."}));

    test::write_text(root_ / "other.json", R"({"format": "x"})");
    const ToolRun other = sheet_tool("open " + shell_quoted(root_ / "other.json"), true);
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.lines, (std::vector<std::string>{"The selected JSON file is not a Arvolin sheet project or score."}));

    EXPECT_EQ(sheet_tool("library").status, 2);
    EXPECT_EQ(sheet_tool("library list extra").status, 2);
}

}  // namespace
}  // namespace arvolin
