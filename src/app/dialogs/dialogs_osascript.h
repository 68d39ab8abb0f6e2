// macOS dialogs: short AppleScripts run by the system's AppleScript runner, so that no second GUI
// toolkit runs inside the window library's process. The scripts take every user-visible text
// as an argument (argv), never as script text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs/dialogs.h"

namespace arvolin {

// Arguments: the prompt; the allowed types, one per line, empty for no filter.
inline constexpr std::string_view MAC_OPEN_FILE =
    "on run argv\n"
    "    if (item 2 of argv) is \"\" then\n"
    "        set selectedFile to choose file with prompt (item 1 of argv)\n"
    "    else\n"
    "        set allowedTypes to paragraphs of (item 2 of argv)\n"
    "        set selectedFile to choose file with prompt (item 1 of argv) of type allowedTypes\n"
    "    end if\n"
    "    return POSIX path of selectedFile\n"
    "end run";

// Same arguments; the paths come back NUL-terminated.
inline constexpr std::string_view MAC_OPEN_FILES =
    "on run argv\n"
    "    if (item 2 of argv) is \"\" then\n"
    "        set selectedFiles to choose file with prompt (item 1 of argv) with multiple selections allowed\n"
    "    else\n"
    "        set allowedTypes to paragraphs of (item 2 of argv)\n"
    "        set selectedFiles to choose file with prompt (item 1 of argv) of type allowedTypes with multiple selections allowed\n"
    "    end if\n"
    "    set outputText to \"\"\n"
    "    repeat with selectedFile in selectedFiles\n"
    "        set outputText to outputText & (POSIX path of selectedFile) & (ASCII character 0)\n"
    "    end repeat\n"
    "    return outputText\n"
    "end run";

// Arguments: the prompt, the default file name.
inline constexpr std::string_view MAC_SAVE_FILE =
    "on run argv\n"
    "    set selectedFile to choose file name with prompt (item 1 of argv) default name (item 2 of argv)\n"
    "    return POSIX path of selectedFile\n"
    "end run";

// Arguments: the prompt, the default answer.
inline constexpr std::string_view MAC_ENTER_NUMBER =
    "on run argv\n"
    "    set response to display dialog (item 1 of argv) default answer (item 2 of argv) buttons {\"Cancel\", \"OK\"} default button \"OK\"\n"
    "    return text returned of response\n"
    "end run";

inline constexpr const char* MAC_OSASCRIPT = "/usr/bin/osascript";

// The allowed types for a filter list: extensions of "*.ext" patterns, lower-cased, letters and
// digits only, each once, "public.json" before "json"; joined with line feeds.
std::string mac_file_extensions(const FileFilterList& filetypes);

class OsascriptDialogService : public DialogService {
public:
    // `osascript` is the AppleScript runner started for every dialog.
    explicit OsascriptDialogService(std::string osascript = MAC_OSASCRIPT);

    std::string open_file_dialog(const std::string& title, const FileFilterList& filetypes) override;
    std::vector<std::string> open_files_dialog(const std::string& title, const FileFilterList& filetypes) override;
    std::string save_file_dialog(const std::string& title, const FileFilterList& filetypes,
                                 const std::string& default_extension) override;
    std::optional<int> choose_polyphony_value(int current_value) override;

    // Runs one script: its output without one trailing line feed, or nothing when the user
    // cancelled. Throws DialogError("macOS dialog failed: ...") otherwise.
    std::optional<std::string> mac_dialog(std::string_view script, const std::vector<std::string>& arguments);

private:
    std::string osascript_;
};

}  // namespace arvolin
