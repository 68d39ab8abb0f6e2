// Shared by the project, library, runner and import tests: a temporary home, real MusicXML and
// the Audiveris stand-in.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace arvolin::test {

namespace fs = std::filesystem;
using arvolin::testing::read_text;
using arvolin::testing::write_text;

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Every test runs with HOME, the per-user folders and TMPDIR inside a fresh temporary folder, and
// without any Audiveris of the machine.
class SheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_);
        fs::create_directories(temp_);
        env_.set("HOME", home_.string());
        env_.set("XDG_DATA_HOME", (home_ / ".local" / "share").string());
        env_.set("APPDATA", (home_ / "AppData" / "Roaming").string());
        env_.set("LOCALAPPDATA", (home_ / "AppData" / "Local").string());
        env_.set("TMPDIR", temp_.string());
        env_.set("ARVOLIN_AUDIVERIS", std::nullopt);
        env_.set("AUDIVERIS_EXECUTABLE", std::nullopt);
        env_.set("PATH", "/usr/bin:/bin");
        env_.set("ARVOLIN_OMR_STANDIN_LOG", (root_ / "omr.log").string());
    }
    // Points the discovery at the stand-in with the given mode.
    void use_standin(const std::string& mode, const fs::path& score = {}) {
        env_.set("ARVOLIN_AUDIVERIS", std::string(ARVOLIN_SOURCE_DIR) + "/tests/sheet/omr_standin.sh");
        env_.set("ARVOLIN_OMR_STANDIN_MODE", mode);
        env_.set("ARVOLIN_OMR_STANDIN_SCORE", score.string());
        env_.set("ARVOLIN_OMR_STANDIN_PIDFILE", (root_ / "grandchild.pid").string());
    }
    // Number of stand-in runs so far.
    int omr_runs() const {
        std::ifstream in(root_ / "omr.log");
        int runs = 0;
        for (std::string line; std::getline(in, line);) runs += line == "--";
        return runs;
    }

    const testing::TempDir folder_;
    const fs::path& root_ = folder_.path();
    const fs::path home_ = root_ / "home";
    const fs::path temp_ = root_ / "tmp";
    ScopedEnvironment env_;
};

// MusicXML converted by MuseScore from an openmsx MIDI file, made once per test program.
inline fs::path openmsx_score(const std::string& midi_name, const std::string& extension) {
    // Removed when the test program ends; not below TMPDIR, which each test points elsewhere.
    static const testing::TempDir cache_folder("/tmp");
    const fs::path& cache = cache_folder.path();
    const fs::path out = cache / (fs::path(midi_name).stem().string() + extension);
    if (fs::exists(out)) return out;
    const std::string command = "QT_QPA_PLATFORM=offscreen timeout 120 mscore3 -o '" + out.string() + "' '" +
                                std::string(ARVOLIN_OPENMSX_DIR) + "/" + midi_name + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !fs::exists(out)) {
        throw std::runtime_error("MuseScore could not convert " + midi_name);
    }
    return out;
}

// A small hand-written score-partwise document: one part, one measure, the given <note>s.
inline std::string tiny_musicxml(const std::string& notes) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<score-partwise version="3.1">
  <part-list><score-part id="P1"><part-name>Piano</part-name></score-part></part-list>
  <part id="P1">
    <measure number="1">
      <attributes><divisions>1</divisions><time><beats>4</beats><beat-type>4</beat-type></time></attributes>
)" + notes + R"(
    </measure>
  </part>
</score-partwise>
)";
}

inline std::string quarter_note(const char* step, int octave) {
    return std::string("<note><pitch><step>") + step + "</step><octave>" + std::to_string(octave) +
           "</octave></pitch><duration>1</duration><type>quarter</type></note>";
}

inline std::string quarter_rest() { return "<note><rest/><duration>1</duration><type>quarter</type></note>"; }

}  // namespace arvolin::test
