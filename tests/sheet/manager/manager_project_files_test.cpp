// The manager window's saves into projects made by a real import: the recognized original stays
// the reference whichever of a damaged project's files is opened, a project folder moved away is
// never made again, a reset is undone to the byte, and a reset's copy of the edits is written as
// work and belongs to its project.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>

#include "sheet/manager/manager_window_app.h"
#include "sheet/sheet_import.h"
#include "sheet/sheet_project.h"
#include "sheet/sheet_test_env.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

class ManagerProjectFiles : public test::SheetTest {
protected:
    SheetImportResult imported(const std::string& name) {
        const fs::path music = root_ / "music";
        fs::create_directories(music);
        const fs::path source = music / name;
        fs::copy_file(test::openmsx_score("coconut_run2.mid", ".musicxml"), source, fs::copy_options::overwrite_existing);
        return import_sheet_music_to_midi(source.string());
    }
    // A window with the project open, as after "Open Sheet" or an import.
    std::unique_ptr<ManagerWindowApp> window_with(const SheetImportResult& project) {
        auto app = std::make_unique<ManagerWindowApp>(ManagerStartup{}, [](const WindowMessage&) {});
        app->load_project_payload(project_payload_of(project));
        return app;
    }
    // The user drags the first note far up and lets go: the edit is saved at once.
    static std::int64_t drag_first_note(ManagerWindowApp& app) {
        const std::int64_t id = app.score.notes.front().note_id;
        const int before = app.score.notes.front().note;
        app.select_note(id);
        app.drag_to(0);
        app.release_drag();
        EXPECT_NE(app.note_by_id(id)->note, before);
        return id;
    }
};

TEST_F(ManagerProjectFiles, TheOriginalOpenedBesideADamagedManifestStaysTheRecognition) {
    const std::pair<const char*, std::function<void(const std::string&)>> damages[] = {
        {"cut to 40 bytes", [](const std::string& manifest) { write_text(manifest, read_text(manifest).substr(0, 40)); }},
        {"deleted", [](const std::string& manifest) { fs::remove(manifest); }},
    };
    int round = 0;
    for (const auto& [damage, apply] : damages) {
        SCOPED_TRACE(damage);
        const SheetImportResult project = imported("key_D_" + std::to_string(++round) + ".musicxml");
        const std::string original_bytes = read_text(project.original_score);
        apply(project.manifest);

        const SheetImportResult opened = load_processed_sheet_project(project.original_score);
        EXPECT_EQ(opened.score, project.score);  // where the window saves its edits
        EXPECT_EQ(opened.original_score, project.original_score);
        EXPECT_EQ(opened.manifest, project.manifest);
        EXPECT_EQ(load_json_file(project.manifest)["source_hash"], file_sha256(project.source));  // rebuilt

        auto app = window_with(opened);
        const std::int64_t id = drag_first_note(*app);
        EXPECT_EQ(app->status_message.rfind("Moved note to ", 0), 0u) << app->status_message;
        EXPECT_EQ(read_text(project.original_score), original_bytes);
        const ArvolinScore edited = load_arvolin_score(project.score);
        ASSERT_FALSE(edited.notes.empty());
        EXPECT_EQ(edited.notes.front().note_id, id);
        EXPECT_EQ(edited.notes.front().note, app->note_by_id(id)->note);
        // Opened again, the original is still the reference and the edit is the project's.
        const SheetImportResult again = load_processed_sheet_project(project.original_score);
        EXPECT_EQ(again.score_data.notes.front().note, app->note_by_id(id)->note);
        EXPECT_EQ(again.original_score_data.notes.front().note, project.original_score_data.notes.front().note);
    }
}

TEST_F(ManagerProjectFiles, AnEditAfterTheProjectFolderWasRenamedCreatesNothing) {
    const SheetImportResult project = imported("Moved.musicxml");
    auto app = window_with(project);
    const fs::path moved = project.project_dir + "_renamed";
    fs::rename(project.project_dir, moved);
    const std::string edited_bytes = read_text(moved / fs::path(project.score).filename());

    const std::int64_t id = drag_first_note(*app);
    EXPECT_FALSE(fs::exists(project.project_dir));
    EXPECT_EQ(app->status_message, "Could not save project: the folder " + project.project_dir +
                                       " no longer exists (moved or removed); the edit stays here but was not saved.");
    EXPECT_EQ(app->status_history.back().message, app->status_message);
    EXPECT_NE(app->note_by_id(id)->note, project.score_data.notes.front().note);  // still on screen
    EXPECT_EQ(read_text(moved / fs::path(project.score).filename()), edited_bytes);
    app->apply_and_load();
    EXPECT_FALSE(fs::exists(project.project_dir));
}

TEST_F(ManagerProjectFiles, UndoingAResetLeavesTheEditedScoreAsItWas) {
    const SheetImportResult project = imported("Reset.musicxml");
    auto app = window_with(project);
    drag_first_note(*app);
    const std::string edited_bytes = read_text(project.score);
    ASSERT_NE(edited_bytes, read_text(project.original_score));

    app->reset_all();
    EXPECT_EQ(app->status_message, "All edits reset to original OMR recognition.");
    ASSERT_TRUE(app->score_before_reset);
    EXPECT_NE(read_text(project.score), edited_bytes);
    // The edits are kept in a file of their own in the project.
    EXPECT_EQ(reset_undo_score_path(project.score),
              (fs::path(project.project_dir) / "Reset.before-reset.arvolin-score.json").string());
    EXPECT_EQ(read_text(reset_undo_score_path(project.score)), edited_bytes);

    app->undo_reset();
    EXPECT_EQ(app->status_message, "Reset undone: the edits are back and saved.");
    EXPECT_FALSE(app->score_before_reset);
    EXPECT_EQ(read_text(project.score), edited_bytes);

    // The next edit ends the offer.
    app->reset_all();
    ASSERT_TRUE(app->score_before_reset);
    drag_first_note(*app);
    EXPECT_FALSE(app->score_before_reset);
}


// A reset's copy of the edits is written by the window's work, off its thread, before the reset
// score; when the copy cannot be written, nothing is reset.
TEST_F(ManagerProjectFiles, AResetWritesTheCopyOfTheEditsAsWork) {
    const SheetImportResult project = imported("Worked.musicxml");
    auto app = window_with(project);
    const std::int64_t id = drag_first_note(*app);
    const int dragged = app->note_by_id(id)->note;
    const std::string edited_bytes = read_text(project.score);
    std::vector<ManagerJob> jobs;
    app->work_runner = [&](const ManagerWork&, ManagerJob job) { jobs.push_back(std::move(job)); };
    const auto run_jobs = [&] {
        std::vector<ManagerJob> now;
        now.swap(jobs);
        for (ManagerJob& job : now) {
            if (const std::function<void()> then = job()) then();
        }
    };
    const std::string copy = reset_undo_score_path(project.score);

    app->reset_all();
    EXPECT_FALSE(fs::exists(copy)) << "written on the window's thread";
    EXPECT_EQ(read_text(project.score), edited_bytes);
    ASSERT_EQ(jobs.size(), 1u);
    run_jobs();
    EXPECT_EQ(read_text(copy), edited_bytes);
    EXPECT_NE(read_text(project.score), edited_bytes);
    EXPECT_EQ(app->status_message, "All edits reset to original OMR recognition.");
    app->undo_reset();
    run_jobs();
    ASSERT_EQ(read_text(project.score), edited_bytes);

    // A folder in the copy's place: the copy cannot be written.
    fs::remove(copy);
    fs::create_directories(fs::path(copy) / "taken");
    app->reset_all();
    run_jobs();
    EXPECT_EQ(app->status_message.rfind("Could not save project: ", 0), 0u) << app->status_message;
    EXPECT_FALSE(app->score_before_reset);
    ASSERT_TRUE(app->note_by_id(id));
    EXPECT_EQ(app->note_by_id(id)->note, dragged);  // the edits stay on screen
    EXPECT_EQ(read_text(project.score), edited_bytes);
}

// A reset's copy of the edits belongs to its project: the manifest names it, it moves with the
// project's files when they are renamed, and "Open Sheet" on it opens the project (whose edited
// score takes the edits), beside a damaged manifest too; it is never edited itself.
TEST_F(ManagerProjectFiles, AResetsCopyOfTheEditsOpensItsProject) {
    const std::pair<const char*, std::function<void(const std::string&)>> damages[] = {
        {"intact", [](const std::string&) {}},
        {"cut to 40 bytes", [](const std::string& manifest) { write_text(manifest, read_text(manifest).substr(0, 40)); }},
        {"deleted", [](const std::string& manifest) { fs::remove(manifest); }},
    };
    int round = 0;
    for (const auto& [damage, apply] : damages) {
        SCOPED_TRACE(damage);
        const SheetImportResult project = imported("Reopened_" + std::to_string(++round) + ".musicxml");
        auto app = window_with(project);
        drag_first_note(*app);
        app->reset_all();
        const std::string copy = reset_undo_score_path(project.score);
        const std::string copy_bytes = read_text(copy);
        EXPECT_EQ(load_json_file(project.manifest)[SHEET_PROJECT_RESET_COPY_KEY], fs::path(copy).filename().string());
        apply(project.manifest);

        const SheetImportResult opened = load_processed_sheet_project(copy);
        EXPECT_EQ(opened.score, project.score);
        EXPECT_EQ(opened.original_score, project.original_score);
        EXPECT_EQ(opened.manifest, project.manifest);
        EXPECT_EQ(load_json_file(project.manifest)[SHEET_PROJECT_RESET_COPY_KEY], fs::path(copy).filename().string());
        EXPECT_FALSE(fs::exists(fs::path(copy).replace_extension(".mid")));
        EXPECT_EQ(read_text(copy), copy_bytes);
    }

    // The project's files renamed to the stem of its name: the copy goes with them, also from a
    // manifest that does not name it yet.
    const SheetImportResult project = imported("Before.musicxml");
    auto app = window_with(project);
    drag_first_note(*app);
    app->reset_all();
    const std::string copy_bytes = read_text(reset_undo_score_path(project.score));
    OrderedJson manifest = load_json_file(project.manifest);
    manifest.erase(SHEET_PROJECT_RESET_COPY_KEY);
    manifest["name"] = "After";
    save_json_file(project.manifest, manifest);
    const SheetImportResult renamed = load_processed_sheet_project(project.manifest);
    const fs::path moved = fs::path(project.project_dir) / "After.before-reset.arvolin-score.json";
    EXPECT_EQ(renamed.score, (fs::path(project.project_dir) / "After.edited.arvolin-score.json").string());
    EXPECT_FALSE(fs::exists(reset_undo_score_path(project.score)));
    ASSERT_TRUE(fs::exists(moved));
    EXPECT_EQ(read_text(moved), copy_bytes);
    EXPECT_EQ(load_json_file(renamed.manifest)[SHEET_PROJECT_RESET_COPY_KEY], moved.filename().string());

    // A bare score's copy opens the bare score; a copy alone is refused, and nothing is written beside it.
    const fs::path loose_folder = root_ / "loose";
    fs::create_directories(loose_folder);
    const fs::path bare = loose_folder / "Loose.arvolin-score.json";
    save_arvolin_score(project.original_score_data, bare);
    auto loose = window_with(load_processed_sheet_project(bare.string()));
    drag_first_note(*loose);
    loose->reset_all();
    const fs::path loose_copy = loose_folder / "Loose.before-reset.arvolin-score.json";
    ASSERT_EQ(reset_undo_score_path(bare.string()), loose_copy.string());
    ASSERT_TRUE(fs::exists(loose_copy));
    EXPECT_EQ(load_processed_sheet_project(loose_copy.string()).score, bare.string());
    fs::remove(bare);
    fs::remove(fs::path(bare).replace_extension(".mid"));  // the bare score's own MIDI file
    try {
        load_processed_sheet_project(loose_copy.string());
        ADD_FAILURE() << "a reset's copy alone was opened";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Loose.before-reset.arvolin-score.json keeps a project's edits from before "
                                             "a reset; its project could not be opened from this folder.");
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(loose_folder)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{loose_copy.filename().string()});
}

TEST_F(ManagerProjectFiles, OpeningACutManifestRebuildsItAndKeepsTheEdits) {
    const std::pair<const char*, std::function<std::string(const std::string&)>> damages[] = {
        {"cut to 40 bytes", [](const std::string& text) { return text.substr(0, 40); }},
        {"cut before its last brace", [](const std::string& text) { return text.substr(0, text.rfind('}')); }},
        {"emptied", [](const std::string&) { return std::string(); }},
    };
    int round = 0;
    for (const auto& [damage, cut] : damages) {
        SCOPED_TRACE(damage);
        const SheetImportResult project = imported("Cut_" + std::to_string(++round) + ".musicxml");
        auto app = window_with(project);
        const std::int64_t id = drag_first_note(*app);
        const int edited_pitch = app->note_by_id(id)->note;
        const std::string original_bytes = read_text(project.original_score);
        write_text(project.manifest, cut(read_text(project.manifest)));

        // "Open" on the manifest, as the open dialog and the library's rows ask for it.
        const SheetImportResult opened = load_processed_sheet_project(project.manifest);
        EXPECT_EQ(opened.manifest, project.manifest);
        EXPECT_EQ(opened.score, project.score);
        EXPECT_EQ(opened.original_score, project.original_score);
        EXPECT_EQ(opened.score_data.notes.front().note, edited_pitch);
        EXPECT_EQ(opened.original_score_data.notes.front().note, project.original_score_data.notes.front().note);
        EXPECT_EQ(read_text(project.original_score), original_bytes);
        const auto manifest = load_json_file(project.manifest);
        EXPECT_EQ(manifest["format"], ARVOLIN_SHEET_PROJECT_FORMAT);
        EXPECT_EQ(manifest["source_hash"], file_sha256(project.source));
        // The rebuilt project opens as any other.
        EXPECT_EQ(load_processed_sheet_project(project.manifest).score_data.notes.front().note, edited_pitch);
    }
    // Without the project's scores beside it a cut manifest stays an error naming the file.
    const fs::path lone = root_ / "lone" / "Lone.arvolin-sheet.json";
    write_text(lone, "{\"format\": \"arvolin_sheet_pro");
    try {
        load_processed_sheet_project(lone.string());
        ADD_FAILURE() << "opened";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Cannot read " + lone.string() + ": ", 0), 0u) << error.what();
    }
    EXPECT_EQ(read_text(lone), "{\"format\": \"arvolin_sheet_pro");
}

TEST_F(ManagerProjectFiles, AFailedSaveNamesTheScoreFileNotItsTemporary) {
    const SheetImportResult project = imported("Full.musicxml");
    auto app = window_with(project);
    const std::string edited_bytes = read_text(project.score);
    ASSERT_GT(edited_bytes.size(), 8192u);
    // Writes beyond the size limit fail with EFBIG, as writes to a full disk fail with ENOSPC.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    drag_first_note(*app);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(app->status_message, "Could not save project: Cannot write " + project.score + ": File too large");
    EXPECT_EQ(read_text(project.score), edited_bytes);
    for (const auto& entry : fs::directory_iterator(project.project_dir)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

}  // namespace
}  // namespace arvolin
