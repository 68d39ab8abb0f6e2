/*
 * Pairs each of the two open dialogs with its title and file type list; the choosers only ask and
 * hand the path back, so loading it is left to the caller.
 */
#include "sheet/manager/sheet_dialogs.h"

namespace arvolin {

const FileFilterList& sheet_music_filetypes() {
    // Built once, at the first call, so the returned reference stays valid between calls. The
    // first entry must repeat every pattern of the three kinds below it.
    static const FileFilterList filters{
        {"Sheet music", "*.pdf *.png *.jpg *.jpeg *.tif *.tiff *.bmp *.musicxml *.xml *.mxl"},
        {"PDF", "*.pdf"},
        {"Images", "*.png *.jpg *.jpeg *.tif *.tiff *.bmp"},
        {"MusicXML", "*.musicxml *.xml *.mxl"},
        {"All files", "*.*"},
    };
    return filters;
}

const FileFilterList& processed_sheet_filetypes() {
    // The plain JSON entry also matches both kinds above it, since their names end in .json.
    static const FileFilterList filters{
        {"Arvolin sheet project", "*.arvolin-sheet.json"},
        {"Arvolin score", "*.arvolin-score.json"},
        {"JSON files", "*.json"},
        {"All files", "*.*"},
    };
    return filters;
}

std::string choose_sheet_music_file(DialogService& dialogs) {
    return dialogs.open_file_dialog(IMPORT_SHEET_MUSIC_TITLE, sheet_music_filetypes());
}

std::string choose_processed_sheet_project(DialogService& dialogs) {
    return dialogs.open_file_dialog(OPEN_PROCESSED_SHEET_TITLE, processed_sheet_filetypes());
}

}  // namespace arvolin
