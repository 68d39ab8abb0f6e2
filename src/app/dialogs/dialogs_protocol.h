// The dialog child's one request and one answer, named once for both sides. The answer's kind is
// told by the exit code: anything but these codes with their answer (another code, a signal) is a
// failure, as Xlib, for one, exits with 1 when the display goes away.
#pragma once

#include "app/windows/message_kinds.h"

namespace arvolin {

// The child's kind after the hidden child argument.
inline constexpr const char* DIALOG_CHILD_KIND = "dialog";

// The request's "dialog".
enum class DialogKind { open_file, open_files, save_file, whole_number, unknown };
inline constexpr MessageKinds<DialogKind> DIALOG_KINDS{{{
    {DialogKind::open_file, "open_file"},
    {DialogKind::open_files, "open_files"},
    {DialogKind::save_file, "save_file"},
    {DialogKind::whole_number, "whole_number"},
}}};

namespace dialog_field {
// The request: every dialog's kind and title; a file dialog's filters ([[label, patterns], ...])
// and a save dialog's extension; the number dialog's prompt and whole numbers.
inline constexpr const char* DIALOG = "dialog";
inline constexpr const char* TITLE = "title";
inline constexpr const char* FILETYPES = "filetypes";
inline constexpr const char* DEFAULT_EXTENSION = "default_extension";
inline constexpr const char* PROMPT = "prompt";
inline constexpr const char* INITIAL = "initial";
inline constexpr const char* MINIMUM = "minimum";
inline constexpr const char* MAXIMUM = "maximum";
// The answer: the chosen paths or number, cancelled: true, or the error's text.
inline constexpr const char* PATHS = "paths";
inline constexpr const char* VALUE = "value";
inline constexpr const char* CANCELLED = "cancelled";
inline constexpr const char* ERROR = "error";
}  // namespace dialog_field

inline constexpr int DIALOG_EXIT_CHOSEN = 0;
inline constexpr int DIALOG_EXIT_CANCELLED = 3;
inline constexpr int DIALOG_EXIT_FAILED = 4;

}  // namespace arvolin
