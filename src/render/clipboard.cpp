/*
 * Moves text to and from the system clipboard by two routes: on macOS the pbpaste and pbcopy
 * commands come first, and SDL's clipboard serves elsewhere or when a command gives no usable
 * result. Before either function touches SDL it starts the video subsystem if that is not running
 * yet.
 */
#include "render/clipboard.h"

#include <SDL2/SDL.h>

#include <chrono>
#include <system_error>

#include "engine/utf8.h"
#include "process/captured_process.h"

namespace arvolin {

namespace detail {

std::optional<std::string> run_text_command(const std::vector<std::string>& argv,
                                            const std::string& input, int timeout_ms) {
    if (argv.empty()) {
        return std::nullopt;
    }
    try {
        const CapturedProcess run = run_captured_process(argv[0], {argv.begin() + 1, argv.end()}, input,
                                                         std::chrono::milliseconds(timeout_ms));
        // Output of a failed or late run is dropped whole, so partial text does not reach the
        // caller.
        if (run.exited && run.exit_status == 0 && !run.timed_out) {
            return run.standard_output;
        }
    } catch (const std::system_error&) {
        // not started: no text
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

bool ensure_clipboard_facility() {
    return SDL_WasInit(SDL_INIT_VIDEO) != 0 || SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

}  // namespace

std::string clipboard_text() {
#ifdef __APPLE__
    if (auto out = detail::run_text_command({"/usr/bin/pbpaste"}, "", 2000)) {
        // Invalid UTF-8 is not repaired here: it falls through to SDL, whose text is sanitised
        // below.
        if (utf8_valid(*out)) {
            return *out;
        }
    }
#endif
    if (!ensure_clipboard_facility()) {
        return "";
    }
    char* text = SDL_GetClipboardText();
    if (text == nullptr) {
        return "";
    }
    std::string value(text);  // up to the first NUL
    SDL_free(text);
    return utf8_sanitize(value);
}

bool clipboard_set_text(const std::string& value) {
#ifdef __APPLE__
    // The test is on the optional, not its text: a successful pbcopy prints nothing and yields an
    // engaged "".
    if (detail::run_text_command({"/usr/bin/pbcopy"}, value, 2000)) {
        return true;
    }
#endif
    if (!ensure_clipboard_facility()) {
        return false;
    }
    return SDL_SetClipboardText(value.c_str()) == 0;
}

}  // namespace arvolin
