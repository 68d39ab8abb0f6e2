// File names through Tcl as the bytes on disk. Tcl turns a name into its text through the system
// encoding, and its UTF-8 reads a byte that is no UTF-8 as the Latin-1 character of that value,
// which it writes back as two bytes: a folder so named showed in Tk's file dialogs but could not
// be opened. The encoding here reads such a byte as its surrogate escape (U+DC80 to U+DCFF) and
// writes the escape back as the byte; everything else is UTF-8.
#pragma once

#include <string>
#include <string_view>

#include <tcl.h>

namespace arvolin {

inline constexpr const char* TCL_FILE_NAME_ENCODING = "arvolin-utf-8-bytes";

// Makes that encoding Tcl's system encoding, which Tcl's file system uses for every name.
// Call after Tcl_FindExecutable.
void use_byte_exact_file_names();

// A Tcl text (such as a path a dialog returned) as the bytes of the file name it stands for.
std::string file_name_bytes(std::string_view tcl_text);
// The Tcl text of a file name's bytes.
std::string file_name_text(std::string_view bytes);

}  // namespace arvolin
