/*
 * Shows dialogs by starting a child process for each one, sending it a JSON request and checking
 * the JSON answer. The dialog methods build the request; run_dialog_child runs the child and turns
 * its exit code and answer into an answer object, a cancellation or a DialogError. File dialogs
 * then share run_file_dialog to extract paths, while the number dialog checks its value itself.
 * The answer is treated as untyped input, so fields are tested for presence and type before use.
 */
#include "app/dialogs/dialogs_tk.h"

#include <system_error>

#include "app/windows/child_argument.h"
#include "engine/json_document.h"
#include "engine/text.h"
#include "process/captured_process.h"

namespace arvolin {

namespace {

// The last line of what a helper printed on standard error, as a hint for the user.
std::string error_hint(const std::string& standard_error) {
    // Trimming first keeps a final line feed from making the last line look empty. The result is
    // either empty or starts with ": ", so callers can append it to a message as it is.
    std::string text(ascii_trimmed(standard_error, LINE_BLANKS));
    const auto newline = text.find_last_of('\n');
    if (newline != std::string::npos) {
        text = std::string(ascii_trimmed(std::string_view(text).substr(newline + 1), LINE_BLANKS));
    }
    if (text.size() > 300) text = text.substr(0, 300) + "...";
    return text.empty() ? text : ": " + text;
}

// Tk's own file dialog globs "*.*" literally, which would hide names without a dot from
// "All files"; "*" means the same there.
std::string tk_patterns(std::string_view patterns) {
    std::string result;
    for (const std::string& pattern : ascii_words(patterns, LINE_BLANKS)) {
        if (!result.empty()) result += ' ';
        result += pattern == "*.*" ? std::string_view("*") : std::string_view(pattern);
    }
    return result;
}

nlohmann::json filetypes_json(const FileFilterList& filetypes) {
    // Starting from an array makes an empty filter list go out as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (const FileFilter& filter : filetypes) {
        // json::array fixes the type, where plain braces leave the library to choose between an
        // array and an object.
        list.push_back(nlohmann::json::array({filter.label, tk_patterns(filter.patterns)}));
    }
    return list;
}

nlohmann::json file_request(DialogKind kind, const std::string& title, const FileFilterList& filetypes) {
    // Here the braces make an object, because each element is a pair that starts with a string.
    return {{dialog_field::DIALOG, DIALOG_KINDS.name(kind)},
            {dialog_field::TITLE, title},
            {dialog_field::FILETYPES, filetypes_json(filetypes)}};
}

}  // namespace

std::optional<nlohmann::json> run_dialog_child(const std::string& executable, const nlohmann::json& request,
                                               std::optional<std::chrono::milliseconds> time_limit) {
    // An executable path that could not be determined is reported when a dialog is asked for, not
    // when the service is constructed.
    if (executable.empty()) {
        throw DialogError("the program's own executable could not be found to show the dialog");
    }
    CapturedProcess child;
    try {
        // With the replace handler, text that is not valid UTF-8 goes out with replacement
        // characters. The default handler would throw a JSON exception, which the catch below does
        // not turn into a DialogError.
        child = run_captured_process(executable, {std::string(CHILD_ARGUMENT), DIALOG_CHILD_KIND},
                                     request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                     time_limit);
    } catch (const std::system_error& error) {
        throw DialogError(std::string("the dialog helper could not be started: ") + error.what());
    }
    // Tested before `exited`, so a time-out gets its own message however the child ended.
    if (child.timed_out) {
        throw DialogError("the dialog did not answer in time");
    }
    if (!child.exited) {
        throw DialogError("the dialog helper ended unexpectedly (" + describe_process_end(child) + ")" +
                          error_hint(child.standard_error));
    }
    // Output that cannot be parsed becomes JSON null and is no error yet: the exit code is judged
    // first, so that a child that failed is reported as such, with its hint.
    const nlohmann::json answer = parse_json_document<nlohmann::json>(child.standard_output).value_or(nullptr);
    // Both the code and the answer must say cancelled. Code 3 without `cancelled: true` falls
    // through to the "ended unexpectedly" error below. `contains` has to come first, since
    // operator[] on a const object requires the key to exist.
    if (child.exit_status == DIALOG_EXIT_CANCELLED && answer.is_object() &&
        answer.contains(dialog_field::CANCELLED) && answer[dialog_field::CANCELLED] == true) {
        return std::nullopt;
    }
    if (child.exit_status == DIALOG_EXIT_FAILED) {
        if (answer.is_object() && answer.contains(dialog_field::ERROR) && answer[dialog_field::ERROR].is_string()) {
            throw DialogError(answer[dialog_field::ERROR].get<std::string>());
        }
        throw DialogError("the dialog helper failed" + error_hint(child.standard_error));
    }
    if (child.exit_status != DIALOG_EXIT_CHOSEN) {
        throw DialogError("the dialog helper ended unexpectedly (" + describe_process_end(child) + ")" +
                          error_hint(child.standard_error));
    }
    if (!answer.is_object()) {
        throw DialogError("the dialog helper gave an unreadable answer");
    }
    return answer;
}

TkDialogService::TkDialogService(std::string executable, std::optional<std::chrono::milliseconds> time_limit)
    : executable_(std::move(executable)), time_limit_(time_limit) {}

// Cancelling gives an empty list, which the single-path callers turn into an empty string. One
// entry that is not a string rejects the whole answer, while empty strings are dropped.
std::vector<std::string> TkDialogService::run_file_dialog(const nlohmann::json& request) {
    const std::optional<nlohmann::json> answer = run_dialog_child(executable_, request, time_limit_);
    if (!answer) return {};
    const auto paths = answer->find(dialog_field::PATHS);
    if (paths == answer->end() || !paths->is_array()) {
        throw DialogError("the dialog helper gave an unreadable answer");
    }
    std::vector<std::string> result;
    for (const nlohmann::json& path : *paths) {
        if (!path.is_string()) {
            throw DialogError("the dialog helper gave an unreadable answer");
        }
        if (!path.get_ref<const std::string&>().empty()) {
            result.push_back(path.get<std::string>());
        }
    }
    return result;
}

std::string TkDialogService::open_file_dialog(const std::string& title, const FileFilterList& filetypes) {
    const auto paths = run_file_dialog(file_request(DialogKind::open_file, title, filetypes));
    return paths.empty() ? std::string() : paths.front();
}

std::vector<std::string> TkDialogService::open_files_dialog(const std::string& title, const FileFilterList& filetypes) {
    return run_file_dialog(file_request(DialogKind::open_files, title, filetypes));
}

std::string TkDialogService::save_file_dialog(const std::string& title, const FileFilterList& filetypes,
                                              const std::string& default_extension) {
    nlohmann::json request = file_request(DialogKind::save_file, title, filetypes);
    // The extension is left to the child: the path it returns is passed on without a check for the
    // ending.
    request[dialog_field::DEFAULT_EXTENSION] = default_extension;
    const auto paths = run_file_dialog(request);
    return paths.empty() ? std::string() : paths.front();
}

std::optional<int> TkDialogService::ask_whole_number(const std::string& title, const std::string& prompt,
                                                     int initial, int minimum, int maximum) {
    const std::optional<nlohmann::json> answer = run_dialog_child(
        executable_,
        {{dialog_field::DIALOG, DIALOG_KINDS.name(DialogKind::whole_number)},
         {dialog_field::TITLE, title},
         {dialog_field::PROMPT, prompt},
         {dialog_field::INITIAL, initial},
         {dialog_field::MINIMUM, minimum},
         {dialog_field::MAXIMUM, maximum}},
        time_limit_);
    if (!answer) return std::nullopt;
    const auto value = answer->find(dialog_field::VALUE);
    // Only a JSON integer passes; 5.0 and "5" are both refused.
    if (value == answer->end() || !value->is_number_integer()) {
        throw DialogError("the dialog helper gave an unreadable answer");
    }
    // The range is checked at the wider type. Narrowed to int first, 4294967300 would typically
    // become 4 and could pass as a valid choice.
    const long long number = value->get<long long>();
    if (number < minimum || number > maximum) {
        throw DialogError("the dialog helper gave a number outside " + std::to_string(minimum) + " to " +
                          std::to_string(maximum));
    }
    return static_cast<int>(number);
}

// Runs the dialog once: a number out of range from the child is an error here, not a reason to ask
// again.
std::optional<int> TkDialogService::choose_polyphony_value(int current_value) {
    return ask_whole_number(polyphony_dialog_title(), polyphony_dialog_prompt(), current_value,
                            DIALOG_POLYPHONY_MIN, DIALOG_POLYPHONY_MAX);
}

}  // namespace arvolin
