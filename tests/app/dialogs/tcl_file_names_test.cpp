// File names through a real Tcl interpreter and real files: what Tcl lists is the name, and the
// name's text leads back to the bytes on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/dialogs/tcl_file_names.h"
#include "engine/support/midi_writer.h"
#include "support/files.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;

class TclFileNames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Tcl_FindExecutable(nullptr);
        use_byte_exact_file_names();
    }
    void SetUp() override {
        interp_ = Tcl_CreateInterp();
        ASSERT_NE(interp_, nullptr);
    }
    void TearDown() override { Tcl_DeleteInterp(interp_); }

    // The script's result, or a failure with Tcl's message.
    std::string eval(const std::string& script) {
        const int code = Tcl_EvalEx(interp_, script.c_str(), -1, TCL_EVAL_GLOBAL);
        EXPECT_EQ(code, TCL_OK) << Tcl_GetStringResult(interp_);
        return Tcl_GetStringResult(interp_);
    }
    void set(const char* variable, const std::string& text) {
        Tcl_SetVar2Ex(interp_, variable, nullptr, Tcl_NewStringObj(text.data(), static_cast<int>(text.size())),
                      TCL_GLOBAL_ONLY);
    }

    Tcl_Interp* interp_ = nullptr;
    test::TempDir dir_;
};

TEST_F(TclFileNames, NamesListedByTclLeadBackToTheirBytes) {
    struct Name {
        std::string what;
        std::string bytes;
        int characters;  // as Tcl counts them
    };
    const std::vector<Name> names = {
        {"ASCII", "plain.mid", 9},
        {"UTF-8 in the Latin-1 range", "M\xc3\xbcller.mid", 10},
        {"a byte that is no UTF-8", "lib\xffrary", 8},
        {"a UTF-8 lead byte cut short", "x\xc3y.mid", 7},
        {"an encoded surrogate", "s\xed\xb3\xbf.mid", 8},
        {"an overlong slash", "o\xc0\xaf.mid", 7},
        {"beyond the 16-bit range", "\xf0\x9f\x8e\xb9.mid", 6},  // a surrogate pair in Tcl
    };
    for (const Name& name : names) {
        SCOPED_TRACE(name.what);
        const fs::path folder = dir_.path() / name.what;
        fs::create_directory(folder);
        testing::write_text(folder / name.bytes, "MThd");
        set("folder", file_name_text(folder.string()));
        const std::string listed = eval("lindex [glob -tails -directory $folder *] 0");
        EXPECT_EQ(file_name_bytes(listed), name.bytes);
        set("listed", listed);
        EXPECT_EQ(eval("string length $listed"), std::to_string(name.characters));
        EXPECT_EQ(eval("file isfile [file join $folder $listed]"), "1");
        // A file Tcl creates under the listed name's text lands beside it under the same bytes.
        eval("close [open [file join $folder $listed.copy] w]");
        EXPECT_TRUE(fs::is_regular_file(folder / (name.bytes + ".copy")));
    }
}

TEST_F(TclFileNames, ScriptsAreReadLineByLineWhateverTheChunks) {
    // Tcl's channels read through the system encoding and learn from it how many bytes make a
    // line: a slip there loses the first characters of the next line.
    std::string script;
    for (int i = 0; i < 3000; ++i) script += "lappend lines " + std::to_string(i) + " M\xc3\xbcller\n";
    const fs::path file = dir_.path() / "lines.tcl";
    testing::write_text(file, script);
    set("file", file_name_text(file.string()));
    EXPECT_EQ(eval("source $file; llength $lines"), "6000");
    EXPECT_EQ(eval("set f [open $file]; set n 0; while {[gets $f line] >= 0} {incr n}; close $f; set n"), "3000");
    EXPECT_EQ(eval("lindex $lines end"), "M\xc3\xbcller");
}

}  // namespace
}  // namespace arvolin
