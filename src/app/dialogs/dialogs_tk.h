// Tk dialogs, shown by a short-lived child of our own executable so that Tk never runs inside
// the window library's process. The child, `<executable> --arvolin-child dialog`, reads one JSON
// request from standard input and writes one JSON answer (dialogs_protocol.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dialogs/dialogs.h"
#include "app/dialogs/dialogs_protocol.h"
#include "process/captured_process.h"
#include "process/own_executable.h"

namespace arvolin {

// What came back from one dialog child: nothing when cancelled, else its answer object.
// Throws DialogError when the child could not run, failed, died or gave an unreadable answer.
std::optional<nlohmann::json> run_dialog_child(const std::string& executable, const nlohmann::json& request,
                                               std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

class TkDialogService : public DialogService {
public:
    // `executable` is the program started as the dialog child; our own by default. A time limit
    // is for tests only: a real dialog waits for the user.
    explicit TkDialogService(std::string executable = own_executable_path(),
                             std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

    std::string open_file_dialog(const std::string& title, const FileFilterList& filetypes) override;
    std::vector<std::string> open_files_dialog(const std::string& title, const FileFilterList& filetypes) override;
    std::string save_file_dialog(const std::string& title, const FileFilterList& filetypes,
                                 const std::string& default_extension) override;
    std::optional<int> choose_polyphony_value(int current_value) override;

    // The whole-number dialog; the toolkit refuses entries outside [minimum, maximum].
    std::optional<int> ask_whole_number(const std::string& title, const std::string& prompt, int initial,
                                        int minimum, int maximum);

private:
    std::vector<std::string> run_file_dialog(const nlohmann::json& request);

    std::string executable_;
    std::optional<std::chrono::milliseconds> time_limit_;
};

// Entry of the dialog child (`--arvolin-child dialog`).
int dialog_child_main(int argc, char** argv);

}  // namespace arvolin
