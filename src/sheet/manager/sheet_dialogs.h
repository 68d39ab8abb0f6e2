// The Sheet Music Manager's two file dialogs, run by the main window.
#pragma once

#include <string>

#include "app/dialogs/dialogs.h"

namespace arvolin {

inline constexpr const char* IMPORT_SHEET_MUSIC_TITLE = "Import Sheet Music";
inline constexpr const char* OPEN_PROCESSED_SHEET_TITLE = "Open Processed Arvolin Sheet";

const FileFilterList& sheet_music_filetypes();
const FileFilterList& processed_sheet_filetypes();

// The chosen path, or empty text when cancelled. Throw DialogError like every dialog.
std::string choose_sheet_music_file(DialogService& dialogs);
std::string choose_processed_sheet_project(DialogService& dialogs);

}  // namespace arvolin
