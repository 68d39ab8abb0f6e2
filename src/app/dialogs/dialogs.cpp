/*
 * Picks the platform's dialog backend at compile time, words the file choosers and polyphony
 * prompts, and checks typed whole numbers. The choosers take any DialogService, so they work the
 * same over a native backend or over the wrapper that runs a callback after each dialog. That
 * wrapper sends its calls through one private template, which ties the callback to scope exit. The
 * number check keeps no state, and the dialog child uses it both while its dialog is open and on
 * the final answer.
 */
#include "app/dialogs/dialogs.h"

#include <charconv>

#include "app/dialogs/dialogs_osascript.h"
#include "app/dialogs/dialogs_tk.h"
#include "engine/text.h"

namespace arvolin {

namespace {

const FileFilterList CONFIG_FILTERS = {{"JSON configuration", "*.json"}, {"All files", "*.*"}};
const FileFilterList MIDI_FILTERS = {{"MIDI files", "*.mid *.midi"}, {"All files", "*.*"}};
const FileFilterList SOUNDFONT_FILTERS = {{"SoundFont", "*.sf2"}, {"All files", "*.*"}};

// Gives "1 to 65535:" with the colon included, so the prompts that end with it add none.
std::string range_text() {
    return std::to_string(DIALOG_POLYPHONY_MIN) + " to " + std::to_string(DIALOG_POLYPHONY_MAX) + ":";
}

}  // namespace

std::unique_ptr<DialogService> make_native_dialog_service() {
#ifdef __APPLE__
    return std::make_unique<OsascriptDialogService>();
#else
    return std::make_unique<TkDialogService>();
#endif
}

std::string choose_config_save_file(DialogService& dialogs) {
    return dialogs.save_file_dialog("Save Visualizer Configuration", CONFIG_FILTERS, ".json");
}

std::string choose_config_load_file(DialogService& dialogs) {
    return dialogs.open_file_dialog("Load Visualizer Configuration", CONFIG_FILTERS);
}

std::vector<std::string> choose_midi_files(DialogService& dialogs) {
    return dialogs.open_files_dialog("Select One or More MIDI Files", MIDI_FILTERS);
}

std::string choose_soundfont_file(DialogService& dialogs) {
    return dialogs.open_file_dialog("Select General SoundFont (.sf2)", SOUNDFONT_FILTERS);
}

std::optional<int> parse_whole_number(std::string_view text, int minimum, int maximum) {
    text = ascii_trimmed(text, LINE_BLANKS);
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone "-" ends here; without this test it would pass the digit loop and be read as 0.
    if (text.empty()) return std::nullopt;
    // Refuses a second sign, an inner blank or a decimal point, so from_chars below meets digits
    // only.
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Leading zeros never overflow the check below.
    const auto digits = text.find_first_not_of('0');
    if (digits == std::string_view::npos) {
        text = "0";
    } else {
        text = text.substr(digits);
    }
    // Ten digits reach at most 9999999999, which fits long long, so from_chars cannot overflow.
    // Anything longer is outside int anyway.
    if (text.size() > 10) return std::nullopt;
    long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (negative) value = -value;
    if (value < minimum || value > maximum) return std::nullopt;
    return static_cast<int>(value);
}

std::string polyphony_dialog_title() { return "FluidSynth Polyphony"; }

std::string polyphony_dialog_prompt() {
    return "Maximum simultaneous FluidSynth voices.\n"
           "A layered SoundFont can use multiple voices per MIDI note.\n"
           "\n"
           "Choose a value from " + range_text();
}

std::string polyphony_first_prompt_mac() {
    return "Maximum simultaneous FluidSynth voices. Choose a value from " + range_text();
}

std::string polyphony_retry_prompt_mac() { return "Enter a whole number from " + range_text(); }

// The inner service is held by reference, not owned, so it must outlive this wrapper.
AfterDialogService::AfterDialogService(DialogService& inner, std::function<void()> after)
    : inner_(inner), after_(std::move(after)) {}

template <typename Call>
auto AfterDialogService::run(Call&& call) {
    // The destructor runs the callback on a normal return and on a thrown DialogError alike.
    // Destructors are noexcept by default, so a callback that throws ends the program.
    struct After {
        const std::function<void()>& after;
        ~After() {
            if (after) after();
        }
    } after{after_};
    return call();
}

std::string AfterDialogService::open_file_dialog(const std::string& title, const FileFilterList& filetypes) {
    return run([&] { return inner_.open_file_dialog(title, filetypes); });
}

std::vector<std::string> AfterDialogService::open_files_dialog(const std::string& title,
                                                               const FileFilterList& filetypes) {
    return run([&] { return inner_.open_files_dialog(title, filetypes); });
}

std::string AfterDialogService::save_file_dialog(const std::string& title, const FileFilterList& filetypes,
                                                 const std::string& default_extension) {
    return run([&] { return inner_.save_file_dialog(title, filetypes, default_extension); });
}

std::optional<int> AfterDialogService::choose_polyphony_value(int current_value) {
    return run([&] { return inner_.choose_polyphony_value(current_value); });
}

}  // namespace arvolin
