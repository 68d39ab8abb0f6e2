#include "sheet/sheet_import.h"
#include "engine/json_document.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <thread>

#include "engine/atomic_file.h"
#include "sheet/musicxml.h"
#include "sheet/sheet_file.h"
#include "sheet/score_midi.h"

namespace arvolin {

namespace fs = std::filesystem;
using ojson = arvolin::OrderedJson;

namespace {

bool one_of(const std::vector<std::string>& list, const std::string& ext) {
    return std::find(list.begin(), list.end(), ext) != list.end();
}

constexpr const char* OMR_FOLDER_PREFIX = "arvolin_omr_";
// Inside each recognition folder: the pid of the process that made it.
constexpr const char* OMR_OWNER_FILE = "arvolin-owner.pid";

// A fresh "arvolin_omr_*" folder that is removed whatever happens to the recognition; it names
// its owner, so a folder left by a killed player is known as stale.
class TemporaryOmrFolder {
public:
    TemporaryOmrFolder() {
        std::string pattern = (fs::temp_directory_path() / (std::string(OMR_FOLDER_PREFIX) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            throw std::system_error(errno, std::generic_category(), "Cannot create a temporary folder");
        }
        path_ = pattern;
        try {
            write_file_atomically(fs::path(path_) / OMR_OWNER_FILE, std::to_string(::getpid()) + "\n",
                                  {.create_folder = false, .plain_temporary_name = false, .follow_symlink = false});
        } catch (...) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
            throw;
        }
    }
    ~TemporaryOmrFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryOmrFolder(const TemporaryOmrFolder&) = delete;
    TemporaryOmrFolder& operator=(const TemporaryOmrFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The owner pid a recognition folder names, 0 when it names none (still being made, or older).
pid_t omr_folder_owner(const fs::path& folder) {
    std::string text;
    std::string why;
    if (read_regular_file_text(folder / OMR_OWNER_FILE, &text, &why, 64) != FileReadStatus::ok) return 0;
    long long pid = 0;
    const auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (parsed != std::errc() || end == text.data() || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return 0;
    return static_cast<pid_t>(pid);
}

}  // namespace

void remove_stale_omr_folders() {
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    if (error) return;
    fs::directory_iterator entries(temporary, error);
    if (error) return;
    for (const fs::directory_entry& entry : entries) {
        if (!entry.path().filename().string().starts_with(OMR_FOLDER_PREFIX)) continue;
        // Only a real folder of this user (never a link) whose owner named itself and is gone.
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) continue;
        const pid_t owner = omr_folder_owner(entry.path());
        if (owner <= 0 || owner == ::getpid()) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

namespace {

std::string name_without_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.substr(0, name.size() - path.extension().string().size());
}

bool regular_file(const std::string& path) {
    std::error_code error;
    return !path.empty() && fs::is_regular_file(path, error);
}

// The manifest of a project, its artefacts named relative to it (an empty path names none):
// `original` is the imported file's path, `source` a file of its bytes (either that file or the
// project's copy of it; empty when neither is left).
ojson new_project_manifest(const fs::path& original, const fs::path& source, const std::string& digest,
                           const SheetProjectPaths& paths, const std::string& source_copy, const std::string& musicxml,
                           const std::string& original_score, std::int64_t note_count, std::int64_t track_count) {
    ojson manifest = ojson::object();
    manifest["format"] = ARVOLIN_SHEET_PROJECT_FORMAT;
    manifest["version"] = ARVOLIN_SHEET_PROJECT_VERSION;
    manifest["name"] = name_without_extension(original);
    manifest["source_original"] = original.string();
    manifest["source_hash"] = digest;
    manifest["source_size"] = source.empty() ? std::uint64_t{0} : static_cast<std::uint64_t>(fs::file_size(source));
    manifest["source_mtime"] = source.empty() ? 0.0 : file_mtime_seconds(source.string());
    manifest["source_copy"] = manifest_relpath(paths.manifest, source_copy);
    manifest["musicxml"] = manifest_relpath(paths.manifest, musicxml);
    manifest["original_score"] = manifest_relpath(paths.manifest, original_score);
    manifest["edited_score"] = manifest_relpath(paths.manifest, paths.edited_score);
    manifest["generated_midi"] = manifest_relpath(paths.manifest, paths.midi);
    manifest["created_at"] = unix_time_now();
    manifest["note_count"] = note_count;
    manifest["track_count"] = track_count;
    return manifest;
}

// What a fresh import makes (folders and files that were not there before) goes again unless the
// import gets as far as its manifest: a failure leaves no folder that holds no project.
class FreshImportLitter {
public:
    explicit FreshImportLitter(const SheetProjectPaths& paths) {
        std::error_code error;
        for (fs::path folder(paths.project_dir); !folder.empty() && !fs::exists(folder, error);
             folder = folder.parent_path()) {
            folders_.push_back(folder);
            if (folder == folder.parent_path()) break;
        }
    }
    ~FreshImportLitter() {
        if (kept_) return;
        std::error_code ignored;
        for (const std::string& file : files_) {
            if (fs::is_regular_file(fs::symlink_status(file, ignored))) fs::remove(file, ignored);
        }
        // Deepest first; a folder that holds anything else (another project) stays.
        for (const fs::path& folder : folders_) fs::remove(folder, ignored);
    }
    FreshImportLitter(const FreshImportLitter&) = delete;
    FreshImportLitter& operator=(const FreshImportLitter&) = delete;
    // Called before the file is written: only a file that was not there is the import's own.
    const std::string& made(const std::string& file) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(file, error))) files_.push_back(file);
        return file;
    }
    void keep() { kept_ = true; }

private:
    std::vector<fs::path> folders_;
    std::vector<std::string> files_;
    bool kept_ = false;
};

}  // namespace

SheetImportResult rebuild_sheet_project(const SheetProjectPaths& paths, const std::string& source,
                                        const std::string& original, const std::string& damaged_manifest,
                                        const SheetImportProgressCallback& progress_callback) {
    auto report = [&](const std::string& message, double fraction) {
        if (!progress_callback) return;
        try {
            progress_callback(message, fraction);
        } catch (...) {
        }
    };
    std::error_code error;
    report("Rebuilding " + fs::path(damaged_manifest).filename().string() +
               (fs::exists(damaged_manifest, error) ? ", which could not be read" : ", which is missing"),
           0.5);
    const fs::path folder(paths.project_dir);
    remove_stale_temporaries(folder);
    const std::string ext = lower_extension(source);
    const std::string source_copy = source.empty() ? std::string() : (folder / (paths.stem + ext)).string();
    if (!source_copy.empty() && !regular_file(source_copy)) copy_file_atomically(source, source_copy);
    // The recognized MusicXML under the names an import or a first opening gives it.
    std::string musicxml;
    for (const std::string& name : {paths.stem + ".recognized" + ext, paths.stem + ".mxl", paths.stem + ".musicxml"}) {
        const std::string candidate = (folder / name).string();
        if (candidate != source_copy && regular_file(candidate)) {
            musicxml = candidate;
            break;
        }
    }
    if (musicxml.empty() && !source.empty() && one_of(MUSICXML_EXTENSIONS, ext)) {
        musicxml = (folder / (paths.stem + ".recognized" + ext)).string();
        copy_file_atomically(source, musicxml);
    }
    const std::string original_score = regular_file(paths.original_score) ? paths.original_score : std::string();
    // Without an edited score the corrections start from the recognition, as after an import.
    if (!regular_file(paths.edited_score) && !original_score.empty()) {
        copy_file_atomically(original_score, paths.edited_score);
    }
    ojson manifest = new_project_manifest(original, source, paths.source_hash, paths, source_copy, musicxml,
                                          original_score, 0, 0);
    // The name gives the stem of every later opening: the files keep the names they have.
    if (sheet_project_clean_stem(json_text(manifest, "name")) != paths.stem) manifest["name"] = paths.stem;
    if (const std::string reset_copy = reset_undo_score_path(paths.edited_score); regular_file(reset_copy)) {
        manifest[SHEET_PROJECT_RESET_COPY_KEY] = manifest_relpath(paths.manifest, reset_copy);
    }
    report("Loading existing processed sheet project", 0.9);
    SheetImportResult result = open_migrated_sheet_project({paths.manifest, manifest});
    manifest["note_count"] = result.note_count;
    manifest["track_count"] = result.track_count;
    result.manifest = save_sheet_project_manifest(paths.manifest, manifest);
    result.reused = true;
    report("Processed sheet ready", 1.0);
    return result;
}

SheetImportResult import_sheet_music_to_midi(const std::string& source_filename,
                                             const SheetImportProgressCallback& progress_callback,
                                             const SheetImportOptions& options) {
    const fs::path source = fs::absolute(source_filename).lexically_normal();
    const std::string ext = lower_extension(source);
    const bool musicxml_file = one_of(MUSICXML_EXTENSIONS, ext);
    if (!musicxml_file && !one_of(SHEET_IMAGE_EXTENSIONS, ext)) throw std::runtime_error(UNSUPPORTED_SHEET_TYPE_ERROR);
    remove_stale_omr_folders();
    auto report = [&](const char* message, double fraction) {
        if (!progress_callback) return;
        try {
            progress_callback(message, fraction);
        } catch (...) {
        }
    };

    report("Inspecting sheet file", 0.05);
    const std::string digest = file_sha256(source.string());
    const SheetProjectPaths paths = sheet_project_paths(source.string(), digest);

    // Reuse: the project of this content, under its stem name or the older generic name.
    std::optional<std::string> reuse_error;
    std::optional<std::string> unreadable;  // a candidate that is no readable project record
    for (const std::string& candidate :
         {paths.manifest, (fs::path(paths.project_dir) / ARVOLIN_SHEET_MANIFEST).string()}) {
        std::error_code error;
        if (!fs::is_regular_file(candidate, error)) continue;
        bool matched = false;
        try {
            std::optional<ojson> read;
            try {
                read = load_json_file(candidate);
            } catch (const std::exception&) {
            }
            if (!read || json_text(*read, "format") != ARVOLIN_SHEET_PROJECT_FORMAT ||
                json_text(*read, "source_hash").empty()) {
                if (!unreadable) unreadable = candidate;
                continue;
            }
            const ojson& data = *read;
            if (json_text(data, "source_hash") != digest) continue;
            matched = true;
            const MigratedManifest migrated = migrate_sheet_project_artifact_names(candidate, data);
            report("Loading existing processed sheet project", 0.9);
            SheetImportResult result = open_migrated_sheet_project(migrated);
            result.reused = true;
            report("Processed sheet ready", 1.0);
            return result;
        } catch (const std::exception& failure) {
            if (matched && !reuse_error) reuse_error = plain_error_text(failure);
        }
    }
    // A project of this content that cannot be opened keeps its edited score: the fresh import
    // would write over the user's corrections, so it stops with the opening's error instead (or,
    // when only the manifest cannot be read or is gone, rebuilds that).
    {
        std::error_code error;
        const bool edited_exists = fs::exists(paths.edited_score, error);
        if (reuse_error && edited_exists) throw std::runtime_error(*reuse_error);
        if (edited_exists && (unreadable || !fs::exists(paths.manifest, error))) {
            return rebuild_sheet_project(paths, source.string(), source.string(), unreadable.value_or(paths.manifest),
                                         progress_callback);
        }
    }

    FreshImportLitter litter(paths);
    fs::create_directories(paths.project_dir);
    const fs::path folder(paths.project_dir);
    remove_stale_temporaries(folder);
    const std::string source_copy = (folder / (paths.stem + ext)).string();
    copy_file_atomically(source.string(), litter.made(source_copy));

    std::string musicxml;
    if (musicxml_file) {
        report("Preparing MusicXML score", 0.25);
        musicxml = (folder / (paths.stem + ".recognized" + ext)).string();
        copy_file_atomically(source.string(), litter.made(musicxml));
    } else {
        report("Recognizing sheet image/PDF", 0.15);
        TemporaryOmrFolder temporary;
        const std::string recognized = run_audiveris_omr(source.string(), temporary.path(), options.omr_timeout);
        report("Normalizing recognized score", 0.55);
        musicxml = (folder / (paths.stem + (lower_extension(recognized) == ".mxl" ? ".mxl" : ".musicxml"))).string();
        copy_file_atomically(recognized, litter.made(musicxml));
    }

    report("Reading recognized notation", 0.65);
    ArvolinScore score = parse_musicxml_score(musicxml, DEFAULT_SCORE_TICKS_PER_BEAT);
    if (score.notes.empty()) throw std::runtime_error(NO_PITCHED_NOTES_ERROR);
    score.original_source = source.string();
    score.musicxml_source = musicxml;
    score.sheet_project_manifest = paths.manifest;
    // The original and the edited score start as the same document.
    ArvolinScore& edited = score;
    ArvolinScore original = score;
    // Both files hold the same text: made once, written to both in pieces (the whole text of a
    // large score would be megabytes of new memory), committed when complete.
    {
        AtomicFileWriter original_file{fs::path(litter.made(paths.original_score))};
        AtomicFileWriter edited_file{fs::path(litter.made(paths.edited_score))};
        write_score_json_text(edited, [&](std::string_view piece) {
            original_file.write(piece);
            edited_file.write(piece);
        });
        original_file.commit();
        edited_file.commit();
    }
    write_arvolin_score_midi(edited, litter.made(paths.midi));

    report("Saving sheet project", 0.9);
    save_sheet_project_manifest(litter.made(paths.manifest),
                                new_project_manifest(source, source, digest, paths, source_copy, musicxml,
                                                     paths.original_score, static_cast<std::int64_t>(edited.notes.size()),
                                                     static_cast<std::int64_t>(edited.tracks.size())));
    litter.keep();

    report("Sheet import complete", 1.0);
    SheetImportResult result;
    result.source = source.string();
    result.musicxml = musicxml;
    result.midi = paths.midi;
    result.score = paths.edited_score;
    result.original_score = paths.original_score;
    result.manifest = paths.manifest;
    result.project_dir = paths.project_dir;
    result.note_count = static_cast<std::int64_t>(edited.notes.size());
    result.track_count = static_cast<std::int64_t>(edited.tracks.size());
    result.score_data = std::move(edited);
    result.original_score_data = std::move(original);
    result.reused = false;
    return result;
}

SheetMusicImportWorker::SheetMusicImportWorker(const std::string& source_filename, SheetImportOptions options)
    : source_filename_(fs::absolute(source_filename).lexically_normal().string()),
      queues_(std::make_shared<Queues>()) {
    std::thread(&SheetMusicImportWorker::run, queues_, source_filename_, options).detach();
}

void SheetMusicImportWorker::run(std::shared_ptr<Queues> queues, std::string source_filename,
                                 SheetImportOptions options) {
    const std::string name = std::string(SHEET_IMPORT_THREAD_NAME).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    SheetImportOutcome outcome;
    try {
        auto post = [&](const std::string& message, std::optional<double> fraction) {
            std::lock_guard lock(queues->mutex);
            queues->progress.push_back({message, fraction});
        };
        outcome.result = import_sheet_music_to_midi(source_filename, post, options);
        outcome.ok = true;
    } catch (const std::exception& failure) {
        outcome.ok = false;
        outcome.result.reset();
        outcome.error = plain_error_text(failure);
    } catch (...) {
        outcome.ok = false;
        outcome.result.reset();
        outcome.error = "The sheet import failed.";
    }
    std::lock_guard lock(queues->mutex);
    queues->results = std::move(outcome);
}

std::optional<SheetImportOutcome> SheetMusicImportWorker::poll() {
    std::lock_guard lock(queues_->mutex);
    std::optional<SheetImportOutcome> outcome = std::move(queues_->results);
    queues_->results.reset();
    return outcome;
}

std::vector<SheetImportProgress> SheetMusicImportWorker::poll_progress() {
    std::lock_guard lock(queues_->mutex);
    std::vector<SheetImportProgress> reports(queues_->progress.begin(), queues_->progress.end());
    queues_->progress.clear();
    return reports;
}

}  // namespace arvolin
