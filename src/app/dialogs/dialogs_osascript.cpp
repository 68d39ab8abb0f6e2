/*
 * Shows file and number dialogs by running short AppleScripts in a separate process and reading
 * back what they print. The public dialog calls go through mac_dialog, which passes the script and
 * its arguments, then sorts the end of the run into output, cancellation or DialogError. The
 * callers turn that output into paths or a number. Between calls only the runner's path is kept,
 * so no call depends on an earlier one.
 */
#include "app/dialogs/dialogs_osascript.h"

#include <algorithm>
#include <system_error>

#include "engine/text.h"
#include "process/captured_process.h"

namespace arvolin {

namespace {

bool letters_and_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

}  // namespace

// Wildcards add no type and do not lift the limit set by other patterns: "*.JSON *.mid *.*" gives
// "public.json", "json" and "mid". The result is empty only if no pattern yields a type, and the
// scripts then show the dialog without a filter.
std::string mac_file_extensions(const FileFilterList& filetypes) {
    std::vector<std::string> types;
    auto add = [&types](const std::string& type) {
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    };
    for (const FileFilter& filter : filetypes) {
        for (const std::string& pattern : ascii_words(filter.patterns, LINE_BLANKS)) {
            if (pattern == "*" || pattern == "*.*" || pattern.rfind("*.", 0) != 0) continue;
            // Only the part after the last dot counts, so "*.tar.gz" becomes "gz". "*." leaves
            // nothing, which letters_and_digits refuses.
            const std::string extension = ascii_lower(pattern.substr(pattern.find_last_of('.') + 1));
            if (!letters_and_digits(extension) ||
                std::find(types.begin(), types.end(), extension) != types.end()) {
                continue;
            }
            if (extension == "json") add("public.json");
            add(extension);
        }
    }
    std::string joined;
    for (const std::string& type : types) {
        if (!joined.empty()) joined += '\n';
        joined += type;
    }
    return joined;
}

OsascriptDialogService::OsascriptDialogService(std::string osascript) : osascript_(std::move(osascript)) {}

std::optional<std::string> OsascriptDialogService::mac_dialog(std::string_view script,
                                                              const std::vector<std::string>& arguments) {
    // What follows the script reaches it as argv, so the order of `arguments` must match the item
    // numbers the script uses.
    std::vector<std::string> words{"-e", std::string(script)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    CapturedProcess run;
    try {
        run = run_captured_process(osascript_, words, {});
    } catch (const std::system_error& error) {
        throw DialogError(std::string("macOS dialog failed: ") + error.what());
    }
    if (!run.exited || run.exit_status != 0) {
        // Cancelling also ends the script with an error. AppleScript's number for it is -128,
        // which still matches where the message is not in English.
        const std::string error_output(ascii_trimmed(run.standard_error, LINE_BLANKS));
        if (error_output.find("-128") != std::string::npos ||
            error_output.find("User canceled") != std::string::npos) {
            return std::nullopt;
        }
        throw DialogError("macOS dialog failed: " + (error_output.empty() ? describe_process_end(run) : error_output));
    }
    std::string output = std::move(run.standard_output);
    // The runner ends its output with a line feed of its own. Just one is removed, so a path that
    // itself ends in a line feed keeps it.
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string OsascriptDialogService::open_file_dialog(const std::string& title, const FileFilterList& filetypes) {
    return mac_dialog(MAC_OPEN_FILE, {title, mac_file_extensions(filetypes)}).value_or(std::string());
}

std::vector<std::string> OsascriptDialogService::open_files_dialog(const std::string& title,
                                                                   const FileFilterList& filetypes) {
    const std::optional<std::string> output = mac_dialog(MAC_OPEN_FILES, {title, mac_file_extensions(filetypes)});
    std::vector<std::string> paths;
    if (!output) return paths;
    std::size_t start = 0;
    // NUL cannot occur in a path, while a line feed can. For "/a", NUL, "/b", NUL the last pass
    // starts at the end of the output, finds an empty piece and adds nothing.
    while (start <= output->size()) {
        std::size_t end = output->find('\0', start);
        if (end == std::string::npos) end = output->size();
        if (end > start) paths.push_back(output->substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

std::string OsascriptDialogService::save_file_dialog(const std::string& title, const FileFilterList& /*filetypes*/,
                                                     const std::string& default_extension) {
    const std::string default_name =
        default_extension.rfind('.', 0) == 0 ? "Arvolin" + default_extension : std::string("Arvolin");
    std::string name = mac_dialog(MAC_SAVE_FILE, {title, default_name}).value_or(std::string());
    // The user may have typed a name without the extension: with ".mid", "/x/song" becomes
    // "/x/song.mid", while "/x/song.MID" stays. An empty name means cancelled and must stay empty.
    if (!name.empty() && !default_extension.empty() && !ascii_ends_with_ignoring_case(name, default_extension)) {
        name += default_extension;
    }
    return name;
}

std::optional<int> OsascriptDialogService::choose_polyphony_value(int current_value) {
    std::string prompt = polyphony_first_prompt_mac();
    // Asks until the answer is a whole number in range or the user cancels. Each retry offers
    // current_value again, not the refused entry.
    for (;;) {
        const std::optional<std::string> answer = mac_dialog(MAC_ENTER_NUMBER, {prompt, std::to_string(current_value)});
        if (!answer) return std::nullopt;
        if (const auto value = parse_whole_number(*answer, DIALOG_POLYPHONY_MIN, DIALOG_POLYPHONY_MAX)) {
            return value;
        }
        prompt = polyphony_retry_prompt_mac();
    }
}

}  // namespace arvolin
