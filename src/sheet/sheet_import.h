// Turning one sheet-music file into a sheet project, directly or through Audiveris, on a thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sheet/omr_runner.h"
#include "sheet/sheet_project.h"

namespace arvolin {

inline const std::vector<std::string> MUSICXML_EXTENSIONS = {".mxl", ".xml", ".musicxml"};
inline const std::vector<std::string> SHEET_IMAGE_EXTENSIONS = {".pdf", ".png", ".jpg", ".jpeg",
                                                                ".tif", ".tiff", ".bmp"};

inline constexpr const char* UNSUPPORTED_SHEET_TYPE_ERROR = "Unsupported sheet-music file type.";
inline constexpr const char* NO_PITCHED_NOTES_ERROR = "The recognized score contains no playable pitched notes.";
// Linux keeps 15 bytes of a thread name: "ArvolinSheetImport" shows as "ArvolinSheetImp".
inline constexpr const char* SHEET_IMPORT_THREAD_NAME = "ArvolinSheetImport";

struct SheetImportProgress {
    std::string message;
    std::optional<double> progress;
};

struct SheetImportOutcome {
    bool ok = false;
    std::optional<SheetImportResult> result;
    std::string error;
};

using SheetImportProgressCallback = std::function<void(const std::string& message, std::optional<double> fraction)>;

struct SheetImportOptions {
    std::chrono::milliseconds omr_timeout = AUDIVERIS_TIMEOUT;
};

// Throws std::exception with the text the user sees. An exception from the callback is ignored.
SheetImportResult import_sheet_music_to_midi(const std::string& source_filename,
                                             const SheetImportProgressCallback& progress_callback = {},
                                             const SheetImportOptions& options = {});

// Makes a project's manifest again from the files in its folder, under the names an import gives
// them, and opens the project (reported from "Rebuilding <damaged manifest>, which could not be
// read" or "..., which is missing"): the edited score, the user's corrections, stays as it is (it
// is made from the original when it is gone). `source` is a file of the imported bytes (the
// imported file or the project's copy of it, empty when neither is left), `original` the imported
// file's path; the paths' digest is that of the source.
SheetImportResult rebuild_sheet_project(const SheetProjectPaths& paths, const std::string& source,
                                        const std::string& original, const std::string& damaged_manifest,
                                        const SheetImportProgressCallback& progress_callback = {});

// Removes the "arvolin_omr_*" recognition folders in the temporary folder whose owner process no
// longer runs (left by a player that was killed during a recognition); every import calls it.
void remove_stale_omr_folders();

// One import on a detached thread that starts at once; the main thread polls without blocking.
class SheetMusicImportWorker {
public:
    explicit SheetMusicImportWorker(const std::string& source_filename, SheetImportOptions options = {});
    SheetMusicImportWorker(const SheetMusicImportWorker&) = delete;
    SheetMusicImportWorker& operator=(const SheetMusicImportWorker&) = delete;

    // The absolute path being imported.
    const std::string& source_filename() const { return source_filename_; }
    // The outcome once the import has ended (given once), else no value.
    std::optional<SheetImportOutcome> poll();
    // Every report posted since the last call, in order.
    std::vector<SheetImportProgress> poll_progress();

private:
    struct Queues {
        std::mutex mutex;
        std::optional<SheetImportOutcome> results;  // holds at most one outcome
        std::deque<SheetImportProgress> progress;
    };
    static void run(std::shared_ptr<Queues> queues, std::string source_filename, SheetImportOptions options);

    std::string source_filename_;
    std::shared_ptr<Queues> queues_;  // shared with the thread, which may outlive the worker
};

}  // namespace arvolin
