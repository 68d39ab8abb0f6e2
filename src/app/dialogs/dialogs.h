// Blocking native dialogs: open one file, open several files, save as, and a whole number.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace arvolin {

// One entry of a file filter list: a label and blank-separated glob patterns ("*.mid *.midi").
// "*.*" and "*" mean all files.
struct FileFilter {
    std::string label;
    std::string patterns;
};
using FileFilterList = std::vector<FileFilter>;

// A dialog that could not be shown or did not answer properly (no display, toolkit missing,
// helper process failed). Cancelling is not an error.
class DialogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds of the polyphony dialog.
inline constexpr int DIALOG_POLYPHONY_MIN = 1;
inline constexpr int DIALOG_POLYPHONY_MAX = 65535;

// The dialogs the player and the sheet manager use. Each call blocks until the dialog closes and
// throws DialogError when it cannot be shown.
class DialogService {
public:
    virtual ~DialogService() = default;

    // Chosen path, or empty text when cancelled.
    virtual std::string open_file_dialog(const std::string& title, const FileFilterList& filetypes) = 0;
    // Chosen paths in the dialog's order, empty when cancelled.
    virtual std::vector<std::string> open_files_dialog(const std::string& title,
                                                       const FileFilterList& filetypes) = 0;
    // Chosen file name, or empty text when cancelled.
    virtual std::string save_file_dialog(const std::string& title, const FileFilterList& filetypes,
                                         const std::string& default_extension = "") = 0;
    // Whole number 1 to 65535, or nothing when cancelled.
    virtual std::optional<int> choose_polyphony_value(int current_value) = 0;
};

// Another service's dialogs, with `after` run each time one returns (chosen, cancelled or failed):
// the window that waited for it ends the input it had begun and drops what was queued meanwhile.
class AfterDialogService final : public DialogService {
public:
    AfterDialogService(DialogService& inner, std::function<void()> after);
    std::string open_file_dialog(const std::string& title, const FileFilterList& filetypes) override;
    std::vector<std::string> open_files_dialog(const std::string& title, const FileFilterList& filetypes) override;
    std::string save_file_dialog(const std::string& title, const FileFilterList& filetypes,
                                 const std::string& default_extension = "") override;
    std::optional<int> choose_polyphony_value(int current_value) override;

private:
    template <typename Call>
    auto run(Call&& call);
    DialogService& inner_;
    std::function<void()> after_;
};

// The platform's dialogs: AppleScript through /usr/bin/osascript on macOS, Tk in a helper child
// of our own executable elsewhere.
std::unique_ptr<DialogService> make_native_dialog_service();

// The player's choosers.
std::string choose_config_save_file(DialogService& dialogs);
std::string choose_config_load_file(DialogService& dialogs);
std::vector<std::string> choose_midi_files(DialogService& dialogs);
std::string choose_soundfont_file(DialogService& dialogs);

// A whole decimal number (optional sign, digits only, surrounding blanks allowed) within
// [minimum, maximum]; nothing otherwise.
std::optional<int> parse_whole_number(std::string_view text, int minimum, int maximum);

// Texts of the polyphony dialogs.
std::string polyphony_dialog_title();
std::string polyphony_dialog_prompt();        // the Tk dialog's three-line prompt
std::string polyphony_first_prompt_mac();     // the first AppleScript prompt
std::string polyphony_retry_prompt_mac();     // asked again after an unusable answer

}  // namespace arvolin
