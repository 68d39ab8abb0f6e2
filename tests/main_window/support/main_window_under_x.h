// The real program under X, driven through its main window.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "app/support/program_under_x.h"
#include "main_window/support/window_names.h"

namespace arvolin::testing {

class MainWindowUnderX : public ProgramUnderX {
protected:
    // The program started with this environment: its main window, once drawn (see start_program).
    std::string start_main_window(const std::map<std::string, std::string>& env) {
        return start_program(env, WINDOW_NAME);
    }
    // Adds the song and the test SoundFont through the buttons and the real dialogs.
    void add_song_and_soundfont(const std::string& window, const std::filesystem::path& song) {
        click(window, 81, 34);  // Add MIDI(s)
        answer_dialog("Select One or More MIDI Files", song.string());
        click(window, 81, 74);  // Browse SF2
        answer_dialog("Select General SoundFont \\(.sf2\\)", ARVOLIN_TEST_SF2);
    }
};

}  // namespace arvolin::testing
