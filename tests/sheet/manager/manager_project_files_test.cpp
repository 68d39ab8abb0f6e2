// The manager window's saves into projects made by a real import: the recognized original stays
// the reference whichever of a damaged project's files is opened, a project folder moved away is
// never made again, and a reset is undone to the byte.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace arvolin
