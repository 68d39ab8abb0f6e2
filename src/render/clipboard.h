// Plain UTF-8 text on the system clipboard; SDL's video subsystem must be initialised.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace arvolin {

// The clipboard's text; "" when there is none or it cannot be read.
std::string clipboard_text();
// True when the text was placed on the clipboard.
bool clipboard_set_text(const std::string& value);

namespace detail {
// Runs a program (absolute path, no shell) with `input` on its standard input and returns its
// standard output when it exits with status 0 within the time-out; a late child is killed.
// Used for the macOS clipboard commands.
std::optional<std::string> run_text_command(const std::vector<std::string>& argv,
                                            const std::string& input, int timeout_ms);
}  // namespace detail

}  // namespace arvolin
