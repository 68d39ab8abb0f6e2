// Plain UTF-8 text on the system clipboard; SDL's video subsystem must be initialised.
#pragma once

#include <string>

namespace arvolin {

// The clipboard's text; "" when there is none or it cannot be read.
std::string clipboard_text();
// True when the text was placed on the clipboard.
bool clipboard_set_text(const std::string& value);

}  // namespace arvolin
