// test-labels: threads
#include "engine/json_document.h"
#include "sheet/sheet_import.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "sheet/score_midi.h"
#include "sheet/sheet_library.h"
#include "sheet/sheet_test_env.h"
#include "support/eventually.h"
#include "support/patience.h"
#include "support/threads.h"

namespace arvolin {
namespace {

// Exercises the import of sheet music into project folders on real files below a test's own root.
// A typical test places a score in music_, runs the import through the fixture, then checks the
// returned paths, the files on disk and the progress reports. The fixture's import() replaces
// reports_ at each call, so a test must compare the reports before it imports again. Further tests
// reopen projects by manifest or score file, drive the background worker by polling, and plant
// damaged files, leftovers of ended processes and symbolic links to see what is rebuilt, removed
// or left alone.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

namespace fs = std::filesystem;
using ojson = arvolin::OrderedJson;
using test::read_text;
using test::write_text;

using Reports = std::vector<std::pair<std::string, double>>;

// The exact messages and fractions in order, compared as a whole, so a report that is added,
// dropped or reworded in the importer must be changed here too.
const Reports MUSICXML_IMPORT = {{"Inspecting sheet file", 0.05},
                                 {"Preparing MusicXML score", 0.25},
                                 {"Reading recognized notation", 0.65},
                                 {"Saving sheet project", 0.9},
                                 {"Sheet import complete", 1.0}};
// A PDF or image replaces the MusicXML preparation step at 0.25 with recognition at 0.15 and
// normalizing at 0.55. From reading the notation onwards both lists are the same.
const Reports OMR_IMPORT = {{"Inspecting sheet file", 0.05},
                            {"Recognizing sheet image/PDF", 0.15},
                            {"Normalizing recognized score", 0.55},
                            {"Reading recognized notation", 0.65},
                            {"Saving sheet project", 0.9},
                            {"Sheet import complete", 1.0}};
// No step between 0.05 and 0.9 appears here: matching this list shows that an import neither read
// the notation again nor ran recognition.
const Reports REUSE = {{"Inspecting sheet file", 0.05},
                       {"Loading existing processed sheet project", 0.9},
                       {"Processed sheet ready", 1.0}};

// Adds a music folder and a record of progress to the shared sheet fixture, so that a test can
// import and then look at both the disk and the reports.
class SheetImportTest : public test::SheetTest {
protected:
    // The base set-up has to run first, because music_ is built from the root_ it provides.
    void SetUp() override {
        test::SheetTest::SetUp();
        music_ = root_ / "music";
        fs::create_directories(music_);
    }
    // Copies a score into music_ under the name a test wants, since project names come from the
    // file's stem. An earlier file of that name is overwritten. The returned path is the one to
    // import.
    fs::path place(const fs::path& from, const std::string& name) {
        const fs::path to = music_ / name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }
    // Clears the reports first, so reports_ holds those of the latest call alone, also when that
    // call throws. A report without a fraction is stored as -1, which no expected list contains,
    // so it would show up as a mismatch.
    SheetImportResult import(const fs::path& file, SheetImportOptions options = {}) {
        reports_.clear();
        return import_sheet_music_to_midi(
            file.string(), [this](const std::string& m, std::optional<double> f) { reports_.emplace_back(m, f.value_or(-1)); },
            options);
    }
    // Turns a failing import into its message, so that a test can compare it with one line. An
    // import that succeeds gives "no failure", which makes a test expecting an error fail with a
    // readable text.
    std::string import_error(const fs::path& file, SheetImportOptions options = {}) {
        try {
            import(file, options);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }
    // Lists the names directly inside the folder, sub-folders and links included, without going
    // deeper. As a set it compares independently of the order in which the directory is read.
    std::set<std::string> files_in(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }
    // Looks for any entry of the temporary folder with the recognition prefix, whatever follows
    // it, so the caller need not know the rest of the name.
    bool omr_folder_left() const {
        for (const auto& entry : fs::directory_iterator(temp_)) {
            if (entry.path().filename().string().starts_with("arvolin_omr_")) return true;
        }
        return false;
    }
    // Changes the first note of the edited score the way the manager window saves a correction.
    void edit_first_note(const std::string& edited_score) {
        // The note becomes 60, or 61 if it was 60 already, so the score differs from the import in
        // any case. Velocity 33 is the mark later checks look for in the edited score and expect
        // to be absent from the original. The score must hold at least one note.
        ArvolinScore score = load_arvolin_score(edited_score);
        score.notes.front().note = score.notes.front().note == 60 ? 61 : 60;
        score.notes.front().velocity = 33;
        save_arvolin_score(score, edited_score);
    }

    // Where the sheets of a test lie and where its "Arvolin Imports" folder appears. The full-disk
    // test points it at a new folder for each of its cases.
    fs::path music_;
    // Filled by the callback that import() passes on; projects opened directly by manifest or
    // score do not add to it.
    Reports reports_;
};

// The name "Sonata No. 5" tests the cleaning of stems: the two spaces and the dot each become an
// underscore, giving "Sonata_No__5" with two underscores where ". " stood.
TEST_F(SheetImportTest, AMusicXmlFileBecomesAProjectNamedAfterItsStem) {
    const fs::path source = place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "Sonata No. 5.musicxml");
    const std::string digest = file_sha256(source.string());
    const SheetImportResult result = import(source);

    EXPECT_EQ(reports_, MUSICXML_IMPORT);
    // The folder name joins the cleaned stem with the first ten digits of the content's SHA-256,
    // so it depends on both the name and the bytes of the sheet.
    const fs::path folder = music_ / "Arvolin Imports" / ("Sonata_No__5_" + digest.substr(0, 10));
    EXPECT_EQ(result.project_dir, folder.string());
    // The whole set is compared, so a temporary file or any other extra file left in the project
    // fails the test as well as a missing one.
    EXPECT_EQ(files_in(folder), (std::set<std::string>{"Sonata_No__5.musicxml", "Sonata_No__5.recognized.musicxml",
                                                       "Sonata_No__5.original.arvolin-score.json",
                                                       "Sonata_No__5.edited.arvolin-score.json", "Sonata_No__5.mid",
                                                       "Sonata_No__5.arvolin-sheet.json"}));
    // A fresh import names the user's own file as its source, whereas a reused project names the
    // copy in its folder, as the PDF test below checks.
    EXPECT_EQ(result.source, source.string());
    EXPECT_EQ(result.musicxml, (folder / "Sonata_No__5.recognized.musicxml").string());
    EXPECT_EQ(result.midi, (folder / "Sonata_No__5.mid").string());
    EXPECT_EQ(result.score, (folder / "Sonata_No__5.edited.arvolin-score.json").string());
    EXPECT_EQ(result.original_score, (folder / "Sonata_No__5.original.arvolin-score.json").string());
    EXPECT_EQ(result.manifest, (folder / "Sonata_No__5.arvolin-sheet.json").string());
    EXPECT_FALSE(result.reused);
    EXPECT_GT(result.note_count, 100);
    EXPECT_EQ(result.note_count, static_cast<std::int64_t>(result.score_data.notes.size()));
    EXPECT_EQ(result.track_count, static_cast<std::int64_t>(result.score_data.tracks.size()));
    // Nothing has been corrected yet, so the edited and the original score must be equal. Several
    // later tests rely on this starting point.
    EXPECT_EQ(result.score_data, result.original_score_data);
    EXPECT_EQ(read_text(folder / "Sonata_No__5.musicxml"), read_text(source));
    // The copy carries the source's modification time as well as its bytes, so the time must be
    // set after the copy's contents are written.
    EXPECT_EQ(fs::last_write_time(folder / "Sonata_No__5.musicxml"), fs::last_write_time(source));
    EXPECT_EQ(read_text(result.midi).substr(0, 4), "MThd");

    // The ordered JSON type keeps the keys as they stand in the file, so the comparison of the
    // list below checks their order too, not only their presence.
    const ojson manifest = load_json_file(result.manifest);
    std::vector<std::string> keys;
    for (auto& [key, value] : manifest.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "name", "source_original", "source_hash",
                                              "source_size", "source_mtime", "source_copy", "musicxml",
                                              "original_score", "edited_score", "generated_midi", "created_at",
                                              "note_count", "track_count", "updated_at"}));
    // The manifest keeps the stem as the user wrote it, with spaces and dot; only file and folder
    // names use the cleaned form.
    EXPECT_EQ(manifest["name"], "Sonata No. 5");
    EXPECT_EQ(manifest["source_original"], source.string());
    EXPECT_EQ(manifest["source_hash"], digest);
    EXPECT_EQ(manifest["source_size"], fs::file_size(source));
    // Files inside the project are recorded by bare name, without the folder, while
    // source_original above is a full path. The result's paths are full ones again.
    EXPECT_EQ(manifest["source_copy"], "Sonata_No__5.musicxml");
    EXPECT_EQ(manifest["musicxml"], "Sonata_No__5.recognized.musicxml");
    EXPECT_EQ(manifest["generated_midi"], "Sonata_No__5.mid");
    EXPECT_EQ(manifest["note_count"], result.note_count);

    // Both score files hold the score as read, with the import's three paths.
    const ojson edited = load_json_file(result.score);
    EXPECT_EQ(edited["original_source"], source.string());
    EXPECT_EQ(edited["musicxml_source"], result.musicxml);
    EXPECT_EQ(edited["sheet_project_manifest"], result.manifest);
    // The two files are equal byte for byte after an import. Reopening makes use of this: it reads
    // the original separately only when the bytes differ.
    EXPECT_EQ(read_text(result.score), read_text(result.original_score));

    // Registering returns the updated library list, and loading it afterwards reads it anew, so
    // the entry is checked both as handed back and as stored.
    const auto entries = register_sheet_library_project(result);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].manifest, result.manifest);
    EXPECT_EQ(entries[0].project_dir, folder.string());
    EXPECT_EQ(entries[0].note_count, result.note_count);
    // A later read takes the manifest's own stamp.
    const auto loaded = load_sheet_library_entries();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].score, result.score);
    EXPECT_EQ(loaded[0].updated_at, load_json_file(result.manifest)["updated_at"].get<double>());
}

// Recognition is the costly step, so the test counts its runs: one after the first import and
// still one after the second, with a correction saved in between.
TEST_F(SheetImportTest, APdfGoesThroughAudiverisOnceAndIsReusedWithItsCorrections) {
    use_standin("mxl", test::openmsx_score("ultimate_run.mid", ".mxl"));
    const fs::path pdf = music_ / "Sonata No. 5.pdf";
    // The bytes need not be a real PDF, because the notation comes from the .mxl file handed to
    // use_standin.
    write_text(pdf, "%PDF-1.4 printed music");
    const SheetImportResult first = import(pdf);
    EXPECT_EQ(reports_, OMR_IMPORT);
    EXPECT_EQ(omr_runs(), 1);
    EXPECT_FALSE(omr_folder_left());
    const fs::path folder(first.project_dir);
    EXPECT_TRUE(files_in(folder).count("Sonata_No__5.pdf"));
    // The recognized file keeps its .mxl ending and has no ".recognized" part: the sheet's copy
    // ends in .pdf, so the two names cannot meet as they would for a MusicXML sheet.
    EXPECT_EQ(first.musicxml, (folder / "Sonata_No__5.mxl").string());
    EXPECT_EQ(load_json_file(first.manifest)["musicxml"], "Sonata_No__5.mxl");

    // The bytes and the stamp are taken after the correction and before the second import. The
    // later comparisons then show that the reuse kept the bytes but moved updated_at forward.
    edit_first_note(first.score);
    const std::string edited_bytes = read_text(first.score);
    const double stamped = load_json_file(first.manifest)["updated_at"].get<double>();
    register_sheet_library_project(first);

    const SheetImportResult again = import(pdf);
    EXPECT_EQ(reports_, REUSE);
    EXPECT_EQ(omr_runs(), 1);
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.manifest, first.manifest);
    // On reuse the source is the copy inside the project, so the result does not depend on the
    // user's file staying where it was.
    EXPECT_EQ(again.source, (folder / "Sonata_No__5.pdf").string());
    EXPECT_EQ(read_text(first.score), edited_bytes);
    // Velocity 33 in the edited score and another value in the original show that both files were
    // read, and that the correction did not spread to the original.
    EXPECT_EQ(again.score_data.notes.front().velocity, 33);
    EXPECT_NE(again.original_score_data.notes.front().velocity, 33);
    EXPECT_GT(load_json_file(first.manifest)["updated_at"].get<double>(), stamped);
    // The library takes the later stamp at its next read.
    EXPECT_GT(load_sheet_library_entries().front().updated_at, stamped);
}

// The first import gives "piece.recognized.xml" and the next one "piece.musicxml". A path kept
// from the first result is therefore stale after a reopening, and callers must take musicxml from
// the newest result.
TEST_F(SheetImportTest, AnXmlFileIsReadFromItsRecognizedCopyAndRenamedAtTheFirstOpening) {
    const fs::path source = place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "piece.xml");
    const SheetImportResult first = import(source);
    EXPECT_EQ(fs::path(first.musicxml).filename(), "piece.recognized.xml");
    const SheetImportResult again = import(source);
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(fs::path(again.musicxml).filename(), "piece.musicxml");
    EXPECT_TRUE(fs::exists(again.musicxml));
    EXPECT_FALSE(fs::exists(first.musicxml));
    // The rename concerns the recognized file alone; the copy of the sheet keeps its own name,
    // "piece.xml".
    EXPECT_TRUE(fs::exists(fs::path(first.project_dir) / "piece.xml"));
}

TEST_F(SheetImportTest, ChangedContentOrAnotherNameGetsAFolderOfItsOwn) {
    const fs::path source = place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "a.musicxml");
    const SheetImportResult first = import(source);
    // The same bytes under another stem: the digest part of the folder name is equal, and only "a"
    // against "b" keeps the two projects apart.
    const fs::path renamed = place(source, "b.musicxml");
    const SheetImportResult other_name = import(renamed);
    EXPECT_FALSE(other_name.reused);
    EXPECT_NE(other_name.project_dir, first.project_dir);

    std::string text = read_text(source);
    // An XML comment changes the digest but not the music, so it is the bytes that decide on reuse
    // and not the notes. If the tag were missing, find would give npos and insert would throw, so
    // the test cannot go on with an unchanged file.
    text.insert(text.find("<score-partwise"), "<!-- changed -->\n");
    write_text(source, text);
    const SheetImportResult changed = import(source);
    EXPECT_FALSE(changed.reused);
    EXPECT_NE(changed.project_dir, first.project_dir);
    EXPECT_EQ(fs::path(changed.project_dir).filename().string().substr(0, 2), "a_");
    // The project of the earlier content stays beside the new one, so corrections made in it are
    // not lost when the sheet changes.
    EXPECT_TRUE(fs::exists(first.manifest));
}

TEST_F(SheetImportTest, RestsOnlyAndUnsupportedFilesFailWithoutAManifest) {
    const fs::path rests = music_ / "rests.musicxml";
    // The file is well formed and has two rests but no note, so it is the check for playable notes
    // that refuses it, not the reading of the XML.
    write_text(rests, test::tiny_musicxml(test::quarter_rest() + test::quarter_rest()));
    EXPECT_EQ(import_error(rests), "The recognized score contains no playable pitched notes.");
    // Computes where the project of this sheet would be without importing it, which lets a test
    // check that files are absent after a failure.
    const SheetProjectPaths paths = sheet_project_paths(rests.string());
    EXPECT_FALSE(fs::exists(paths.manifest));

    // The next import of a fixed file of the same name starts afresh.
    const fs::path text = music_ / "notes.txt";
    write_text(text, "not music");
    EXPECT_EQ(import_error(text), "Unsupported sheet-music file type.");
    // An unsupported type is refused before the first progress report, so even "Inspecting sheet
    // file" does not appear.
    EXPECT_TRUE(reports_.empty());
    EXPECT_FALSE(fs::exists(music_ / "Arvolin Imports" / "notes"));
}

// The import fails as on a full disk: writes beyond a file size limit fail with EFBIG.
TEST_F(SheetImportTest, AnImportThatFailsOnAFullDiskLeavesNoFolder) {
    const fs::path score = test::openmsx_score("coconut_run2.mid", ".musicxml");
    const std::uintmax_t size = fs::file_size(score);
    // The limit picks the step that fails. At 64 bytes the first copy is cut short; at exactly the
    // sheet's size both copies just fit, since only writes past the limit fail, and the first
    // larger file, a score, cannot be written.
    const struct Case {
        const char* failing;
        rlim_t limit;
        bool neighbour;  // another project already in "Arvolin Imports"
    } cases[] = {
        {"the first copy", 64, false},
        {"the scores, after both copies", static_cast<rlim_t>(size), false},
        {"the scores, beside another project", static_cast<rlim_t>(size), true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // A folder of its own for each case, music1 to music3, so that "Arvolin Imports" is absent
        // at the start unless the case makes a neighbour.
        music_ = root_ / ("music" + std::to_string(++round));
        fs::create_directories(music_);
        const fs::path source = place(score, "Nocturne.musicxml");
        const fs::path imports = music_ / ARVOLIN_IMPORT_DIRNAME;
        std::string neighbour;
        // The neighbour has to be imported before the limit is lowered, or its own scores could
        // not be written.
        if (c.neighbour) neighbour = fs::path(import(place(score, "Other.musicxml")).project_dir).filename().string();

        struct rlimit old_limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which the
        // importer can report. The old handler is kept because signal settings hold for the whole
        // test program.
        const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_limit;
        // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise
        // the soft one back without special rights.
        small.rlim_cur = c.limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // import_error catches the exception, so the two restoring calls below are reached. They
        // come before any check, because the limit applies to whatever the process writes, the
        // test's own output included.
        const std::string error = import_error(source);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        ::signal(SIGXFSZ, old_handler);

        // "File too large" is the system's text for EFBIG, which shows that the import failed for
        // the intended reason and passed the cause on.
        EXPECT_NE(error.find("File too large"), std::string::npos) << error;
        // The clean-up removes "Arvolin Imports" itself when the failed import leaves it empty,
        // but with another project in it only the failed project's folder may go.
        if (c.neighbour) {
            EXPECT_EQ(files_in(imports), std::set<std::string>{neighbour});
        } else {
            EXPECT_FALSE(fs::exists(imports));
        }
        EXPECT_EQ(read_text(source), read_text(score));
        // With room again the same file imports afresh.
        const SheetImportResult again = import(source);
        // A partial project left behind would be a candidate for reuse. A fresh import shows that
        // nothing of the failed one was taken up.
        EXPECT_FALSE(again.reused);
        EXPECT_TRUE(fs::exists(again.manifest));
    }
}

TEST_F(SheetImportTest, RecognitionFailuresEndTheImportAndRemoveTheTemporaryFolder) {
    const fs::path score = test::openmsx_score("ultimate_run.mid", ".mxl");
    const fs::path image = music_ / "scan.png";
    write_text(image, "\x89PNG any bytes");
    struct Case {
        const char* mode;
        const char* error;
    };
    // The three ways recognition can end badly: it finishes without a score, it exits with a code,
    // or it does not end at all.
    const Case cases[] = {
        {"none", "OMR completed but produced no MusicXML/MXL score."},
        {"exit3", "OMR recognition failed: exit code 3"},
        {"hang", "OMR recognition timed out after 0.5 seconds."},
    };
    for (const Case& c : cases) {
        use_standin(c.mode, score);
        SheetImportOptions options;
        // 500 ms keeps the hanging case short and appears in the message as "0.5 seconds", so the
        // timeout is printed with its fraction.
        options.omr_timeout = std::chrono::milliseconds(500);
        EXPECT_EQ(import_error(image, options), c.error) << c.mode;
        EXPECT_FALSE(omr_folder_left()) << c.mode;
        EXPECT_FALSE(fs::exists(sheet_project_paths(image.string()).manifest)) << c.mode;
    }
    // With the variable unset no engine is found. Only the first 32 characters are compared, up to
    // the "I" after the first sentence, so the advice that follows may change freely.
    env_.set("ARVOLIN_AUDIVERIS", std::nullopt);
    EXPECT_EQ(import_error(image).substr(0, 32), "No local OMR engine was found. I");
    EXPECT_FALSE(omr_folder_left());

    use_standin("mxl", score);
    // The failures above concerned the same image, so a fresh import with the full list of reports
    // shows that they left nothing that gets in the way of a retry.
    EXPECT_FALSE(import(image).reused);
    EXPECT_EQ(reports_, OMR_IMPORT);
}

// A project that cannot be opened must make the import fail as long as it holds an edited score.
// Falling back to a fresh import would write a new edited score over the user's corrections.
TEST_F(SheetImportTest, ABrokenReuseCandidateNeverOverwritesTheEditedScore) {
    const fs::path source = place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "etude.musicxml");
    const SheetImportResult first = import(source);
    edit_first_note(first.score);

    // The MIDI file cannot be written (a folder holds its name): opening fails.
    ojson manifest = load_json_file(first.manifest);
    manifest["generated_midi"] = "blocked";
    // The name stays inside the project folder, so it is accepted as the MIDI path, and the folder
    // created next makes writing that file fail.
    save_json_file(first.manifest, manifest);
    fs::create_directories(fs::path(first.project_dir) / "blocked");
    const std::string edited_bytes = read_text(first.score);
    const std::string error = import_error(source);
    EXPECT_NE(error, "no failure");
    EXPECT_EQ(read_text(first.score), edited_bytes);

    // An edited score that no longer prepares: the same.
    fs::remove_all(fs::path(first.project_dir) / "blocked");
    // Valid JSON with the right format but a number where the list of notes belongs, so the
    // failure comes from preparing the score and not from parsing it.
    write_text(first.score, R"({"format": "arvolin_score", "notes": 5})");
    EXPECT_NE(import_error(source), "no failure");
    EXPECT_EQ(read_text(first.score), R"({"format": "arvolin_score", "notes": 5})");

    // Without an edited score there is nothing to keep: the import starts afresh, after the
    // candidate's opening was announced and failed.
    fs::remove(first.score);
    const SheetImportResult fresh = import(source);
    EXPECT_FALSE(fresh.reused);
    Reports expected = MUSICXML_IMPORT;
    // The failed opening is reported between inspection and preparation, so the fractions run
    // 0.05, 0.9, 0.25, 0.65, 0.9, 1.0. Progress can go backwards here, and whoever shows it must
    // cope with that.
    expected.insert(expected.begin() + 1, {"Loading existing processed sheet project", 0.9});
    EXPECT_EQ(reports_, expected);
    EXPECT_TRUE(fs::exists(fresh.score));
}

// The manifest can be made again from the project's other files and the sheet, but the corrections
// cannot, so damage to the manifest must not lead to a fresh import.
TEST_F(SheetImportTest, AnUnreadableManifestIsRebuiltAndTheEditedScoreKept) {
    // The first damage is JSON that breaks off. The second has matching brackets, 200,000
    // characters in all, and fails by its depth alone, which must end in an ordinary error and not
    // in an exhausted stack.
    const std::pair<const char*, std::function<std::string(const std::string&)>> damages[] = {
        {"cut to 40 bytes", [](const std::string& text) { return text.substr(0, 40); }},
        {"nested 100,000 deep",
         [](const std::string&) { return std::string(100'000, '[') + std::string(100'000, ']'); }},
    };
    int round = 0;
    for (const auto& [damage, damaged] : damages) {
        SCOPED_TRACE(damage);
        const fs::path source =
            place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "Fugue_" + std::to_string(++round) + ".musicxml");
        const SheetImportResult first = import(source);
        edit_first_note(first.score);
        const std::string edited_bytes = read_text(first.score);
        const std::string original_bytes = read_text(first.original_score);
        // The damage is done after the correction is saved, so a rebuild that copied the original
        // over the edited score would show in the bytes compared below.
        write_text(first.manifest, damaged(read_text(first.manifest)));

        const SheetImportResult again = import(source);
        EXPECT_EQ(read_text(first.score), edited_bytes);
        EXPECT_EQ(read_text(first.original_score), original_bytes);
        EXPECT_TRUE(again.reused);
        EXPECT_EQ(again.score, first.score);
        EXPECT_EQ(again.original_score, first.original_score);
        EXPECT_EQ(again.musicxml, first.musicxml);
        EXPECT_EQ(again.manifest, first.manifest);
        EXPECT_EQ(again.score_data.notes.front().velocity, 33);  // the correction
        EXPECT_NE(again.original_score_data.notes.front().velocity, 33);
        const std::string name = fs::path(first.manifest).filename().string();
        // The user is told which file was rebuilt; after that the reports are those of an ordinary
        // reuse.
        EXPECT_EQ(reports_, (Reports{{"Inspecting sheet file", 0.05},
                                     {"Rebuilding " + name + ", which could not be read", 0.5},
                                     {"Loading existing processed sheet project", 0.9},
                                     {"Processed sheet ready", 1.0}}));
        // The rebuilt manifest is a project of this content again, opened as any other.
        const ojson manifest = load_json_file(first.manifest);
        EXPECT_EQ(manifest["source_hash"], file_sha256(source.string()));
        // The correction changed a note without adding or removing one, so the count from the
        // first import still holds.
        EXPECT_EQ(manifest["note_count"], first.note_count);
        import(source);
        // The second import no longer mentions rebuilding, so the new manifest was really saved
        // and can be read.
        EXPECT_EQ(reports_, REUSE);
        EXPECT_EQ(read_text(first.score), edited_bytes);
    }
}

TEST_F(SheetImportTest, AProjectsScoreFileOpensItsProject) {
    const fs::path source = place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "Fugue_1.musicxml");
    const SheetImportResult imported = import(source);
    edit_first_note(imported.score);
    const std::string original_bytes = read_text(imported.original_score);
    // The original comes first in the list. Opening it must still give the edited score as the one
    // to save to, or a correction would be written over the original.
    for (const std::string& score : {imported.original_score, imported.score}) {
        SCOPED_TRACE(score);
        const SheetImportResult opened = load_processed_sheet_project(score);
        EXPECT_EQ(opened.manifest, imported.manifest);
        EXPECT_EQ(opened.score, imported.score);  // where the manager saves its edits
        EXPECT_EQ(opened.original_score, imported.original_score);
        EXPECT_EQ(opened.midi, imported.midi);
        EXPECT_EQ(opened.score_data.notes.front().velocity, 33);
        EXPECT_NE(opened.original_score_data.notes.front().velocity, 33);
    }
    EXPECT_EQ(read_text(imported.original_score), original_bytes);
    // A score on its own gets a MIDI file named after itself. Within a project that must not
    // happen, because the project has its own MIDI file.
    EXPECT_FALSE(fs::exists(fs::path(imported.project_dir) / "Fugue_1.original.arvolin-score.mid"));
    EXPECT_FALSE(fs::exists(fs::path(imported.project_dir) / "Fugue_1.edited.arvolin-score.mid"));
}

TEST_F(SheetImportTest, OpeningAProjectKeepsEveryFileInsideItsFolder) {
    const fs::path source = place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "song.musicxml");
    const SheetImportResult first = import(source);
    const fs::path folder(first.project_dir);
    write_text(root_ / "outside.mid", "untouched");
    ojson manifest = load_json_file(first.manifest);
    // Three steps up from the project folder lead past "Arvolin Imports" and music to root_,
    // exactly to outside.mid. A path followed as written would overwrite that file.
    manifest["generated_midi"] = "../../../outside.mid";
    save_json_file(first.manifest, manifest);

    const SheetImportResult opened = load_processed_sheet_project(first.manifest);
    EXPECT_TRUE(opened.reused);
    // A MIDI path that leads outside is dropped in favour of a fixed name in the folder, since the
    // MIDI can be made again from the score.
    EXPECT_EQ(opened.midi, (folder / "generated.mid").string());
    EXPECT_EQ(read_text(opened.midi).substr(0, 4), "MThd");
    EXPECT_EQ(read_text(root_ / "outside.mid"), "untouched");

    manifest = load_json_file(first.manifest);
    manifest["edited_score"] = (root_ / "elsewhere.arvolin-score.json").string();
    // The score really exists at the outside path, so the refusal is due to its place. Unlike the
    // MIDI it has no replacement, so opening fails as if the file were missing.
    fs::copy_file(first.score, root_ / "elsewhere.arvolin-score.json");
    save_json_file(first.manifest, manifest);
    try {
        load_processed_sheet_project(first.manifest);
        FAIL() << "opened";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "The processed sheet project is missing its edited score file.");
    }
}

TEST_F(SheetImportTest, ABareScoreFileOpensWithItsOwnMidiBesideIt) {
    const fs::path source = place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "bare.musicxml");
    const SheetImportResult imported = import(source);
    // Copied out of its project, so no manifest lies beside it and the score has to open by
    // itself.
    const fs::path score = root_ / "x.edited.arvolin-score.json";
    fs::copy_file(imported.score, score);
    const SheetImportResult once = load_processed_sheet_project(score.string());
    // Only the last extension is replaced, so "x.edited.arvolin-score.json" gives
    // "x.edited.arvolin-score.mid". The second opening must find this name again and leave the
    // same bytes, not start a further file.
    const std::string midi = read_text(root_ / "x.edited.arvolin-score.mid");
    const SheetImportResult twice = load_processed_sheet_project(score.string());
    EXPECT_EQ(read_text(root_ / "x.edited.arvolin-score.mid"), midi);
    EXPECT_EQ(twice.midi, (root_ / "x.edited.arvolin-score.mid").string());
    // An empty manifest path marks a score without a project, and both score paths then name the
    // one file there is.
    EXPECT_EQ(twice.manifest, "");
    EXPECT_EQ(twice.score, score.string());
    EXPECT_EQ(twice.original_score, score.string());
    EXPECT_EQ(twice.project_dir, root_.string());
    EXPECT_EQ(twice.source, source.string());  // the score's "original_source"
    EXPECT_TRUE(twice.reused);
    EXPECT_EQ(once.note_count, imported.note_count);

    write_text(root_ / "other.json", R"({"format": "something"})");
    // An object of another format and a plain list: the list has no "format" key to look up, yet
    // it must give the same message and not an error of the JSON library.
    for (const char* text : {R"({"format": "something"})", "[1, 2]"}) {
        write_text(root_ / "other.json", text);
        try {
            load_processed_sheet_project((root_ / "other.json").string());
            FAIL() << text;
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), "The selected JSON file is not a Arvolin sheet project or score.");
        }
    }
    write_text(root_ / "broken.json", "{broken");
    EXPECT_ANY_THROW(load_processed_sheet_project((root_ / "broken.json").string()));
}

// Polls until the worker has an outcome and adds its reports to the caller's list, which is not
// cleared first. Returns nullopt once twice the usual patience has passed, so a stuck worker fails
// the test and does not block it in this loop.
std::optional<SheetImportOutcome> wait_for(SheetMusicImportWorker& worker, Reports& reports) {
    const auto deadline = std::chrono::steady_clock::now() + 2 * testing::PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& report : worker.poll_progress()) reports.emplace_back(report.message, report.progress.value_or(-1));
        if (auto outcome = worker.poll()) {
            // The worker may post reports between the poll above and its outcome. Without this
            // second look the last ones, such as "Sheet import complete", could be lost.
            for (const auto& report : worker.poll_progress()) reports.emplace_back(report.message, report.progress.value_or(-1));
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

TEST_F(SheetImportTest, TheWorkerPostsProgressInOrderAndOneOutcome) {
    const fs::path source = place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "worker.musicxml");
    const fs::path old = fs::current_path();
    // The relative name is valid only while music_ is the current folder, and that folder is left
    // right after the worker is made. A worker that resolved the name later, on its own thread,
    // would not find the file.
    fs::current_path(music_);
    SheetMusicImportWorker worker("worker.musicxml");  // made absolute at once
    fs::current_path(old);
    EXPECT_EQ(worker.source_filename(), source.string());
    Reports reports;
    const auto outcome = wait_for(worker, reports);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->ok) << outcome->error;
    EXPECT_EQ(outcome->result->manifest, sheet_project_paths(source.string()).manifest);
    EXPECT_EQ(reports, MUSICXML_IMPORT);
    // The outcome is handed over once. A caller that polls again gets nothing, so it has to keep
    // the first answer.
    EXPECT_EQ(worker.poll(), std::nullopt);
    EXPECT_TRUE(worker.poll_progress().empty());
}

TEST_F(SheetImportTest, TheWorkerThreadIsNamedAndReportsFailures) {
    use_standin("hang");
    const fs::path image = music_ / "slow.tif";
    write_text(image, "II*\0");
    SheetImportOptions options;
    // Long enough for the thread to be seen while recognition hangs, and still an end to the wait:
    // the failure checked below is this timeout.
    options.omr_timeout = std::chrono::milliseconds(1500);
    SheetMusicImportWorker worker(image.string(), options);
    // Linux keeps at most 15 characters of a thread's name, and "ArvolinSheetImp" is exactly 15
    // long, so a longer name would not be found under its full text.
    EXPECT_TRUE(testing::eventually([] { return testing::thread_running("ArvolinSheetImp"); }));
    Reports reports;
    const auto outcome = wait_for(worker, reports);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
    // A failed outcome carries an error and no result, so callers must check ok before they use
    // result.
    EXPECT_FALSE(outcome->result);
    EXPECT_EQ(outcome->error, "OMR recognition timed out after 1.5 seconds.");
    EXPECT_EQ(reports, (Reports{{"Inspecting sheet file", 0.05}, {"Recognizing sheet image/PDF", 0.15}}));

    // x.txt is never created. The error still names the file type, so the type is checked before
    // the file is looked at.
    SheetMusicImportWorker text((music_ / "x.txt").string());
    const auto refused = wait_for(text, reports);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, "Unsupported sheet-music file type.");
}

// The pid of a process that has ended (and was reaped): what a killed player leaves behind.
pid_t ended_process_pid() {
    // The child leaves through _exit, which skips exit handlers and does not flush the output
    // buffers it shares in copy with the test program.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The pid is of use only after waitpid: until a child is reaped it stays in the process table
    // and would still count as existing.
    return pid;
}

TEST_F(SheetImportTest, AFileOfTooManyMeasuresIsRefusedBeforeAnythingIsWritten) {
    std::string measures = "<measure number=\"1\"><attributes><divisions>1</divisions></attributes>" +
                           test::quarter_note("C", 4) + "</measure>";
    // The first measure is written above with a note, so counting from 2 to MAX_SCORE_MEASURES + 1
    // gives one measure too many: 200,001 against the limit of 200,000. The note keeps the file
    // from being refused for having none.
    for (std::size_t i = 2; i <= MAX_SCORE_MEASURES + 1; ++i) measures += "<measure/>";
    const fs::path sheet = music_ / "long.musicxml";
    write_text(sheet, "<score-partwise><part id=\"P1\">" + measures + "</part></score-partwise>");
    EXPECT_EQ(import_error(sheet), "The score is too long: it has more than 200000 measures.");
    const SheetProjectPaths paths = sheet_project_paths(sheet.string());
    // The length must be checked before the first of these files is written, or a refused sheet
    // would leave a project that looks usable.
    for (const std::string& file : {paths.manifest, paths.original_score, paths.edited_score, paths.midi}) {
        EXPECT_FALSE(fs::exists(file)) << file;
    }
}

TEST_F(SheetImportTest, TemporariesLeftByAKilledImportGoAtTheNextImport) {
    const fs::path source = place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "huge.musicxml");
    const SheetProjectPaths paths = sheet_project_paths(source.string());
    const fs::path folder(paths.project_dir);
    const std::string dead = std::to_string(ended_process_pid());
    // The parent of the test program is a process that is still running and is not the importing
    // one, so it stands for a second import at work in the same folder.
    const std::string running = std::to_string(::getppid());
    // A temporary's name is the target's name, ".arvolin-", the writer's pid, a number and ".tmp".
    // The pid is what lets a later import tell a leftover from a file in use.
    const std::vector<std::string> stale = {"huge.recognized.musicxml.arvolin-" + dead + "-1.tmp",
                                            "huge.musicxml.arvolin-" + dead + "-0.tmp"};
    const std::string kept = "huge.recognized.musicxml.arvolin-" + running + "-4.tmp";  // its writer still runs
    // The user's own files that look like temporaries, in the project and beside the sheet.
    const std::vector<std::string> users = {"report.2023-11.tmp", "Chapter 3." + dead + "-12.tmp",
                                            "huge.musicxml." + dead + "-0.tmp", "huge.99999999-1.tmp"};
    for (const std::string& name : stale) write_text(folder / name, std::string(4096, 'x'));
    write_text(folder / kept, "in use");
    // These names end in .tmp and some even hold the ended pid, but none has the ".arvolin-" part,
    // so they are not the importer's to delete. They lie beside the sheet as well, where a sweep
    // must not reach them either.
    for (const std::string& name : users) {
        write_text(folder / name, "the user's");
        write_text(source.parent_path() / name, "the user's");
    }

    const SheetImportResult imported = import(source);
    // A folder that holds only leftovers and foreign files is not a project yet, so the import
    // must be a fresh one.
    EXPECT_FALSE(imported.reused);
    for (const std::string& name : stale) EXPECT_FALSE(fs::exists(folder / name)) << name;
    EXPECT_EQ(read_text(folder / kept), "in use");
    // The copies are whole and nothing else of theirs is left beside them.
    EXPECT_EQ(read_text(folder / "huge.recognized.musicxml"), read_text(source));
    EXPECT_EQ(read_text(folder / "huge.musicxml"), read_text(source));
    // Apart from the file in use and the user's own, no .tmp name may remain, which also covers
    // temporaries this import made itself.
    for (const std::string& name : files_in(folder)) {
        if (name != kept && std::find(users.begin(), users.end(), name) == users.end()) {
            EXPECT_FALSE(name.ends_with(".tmp")) << name;
        }
    }
    // Opening the project, and importing the sheet again, sweep the folder too.
    for (const std::string& name : stale) write_text(folder / name, std::string(4096, 'x'));
    load_processed_sheet_project(imported.manifest);
    for (const std::string& name : stale) EXPECT_FALSE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(import(source).reused);
    // Checked at the very end, after two imports and one opening have each had the chance to sweep
    // the folder.
    for (const std::string& name : users) {
        EXPECT_EQ(read_text(folder / name), "the user's") << name;
        EXPECT_EQ(read_text(source.parent_path() / name), "the user's") << name;
    }
}

// Four entries carry the recognition prefix, and only the folder whose named owner has ended may
// go. If the owner still runs or is not known, the folder is kept, since another run may be using
// it.
TEST_F(SheetImportTest, RecognitionFoldersOfAnEndedOwnerAreRemovedAtTheNextImport) {
    const fs::path stale = temp_ / "arvolin_omr_dead01";
    const fs::path live = temp_ / "arvolin_omr_live01";
    const fs::path unowned = temp_ / "arvolin_omr_older1";
    write_text(stale / "arvolin-owner.pid", std::to_string(ended_process_pid()) + "\n");
    // A file in a sub-folder, so that the clean-up has to remove the whole tree and not just an
    // empty folder.
    write_text(stale / "book" / "page.mxl", std::string(1 << 20, 'x'));
    write_text(live / "arvolin-owner.pid", std::to_string(::getppid()) + "\n");
    write_text(unowned / "page.mxl", "older runs named no owner");
    // The link leads to the folder that is to be removed. The clean-up must judge the entry itself
    // and neither follow the link nor delete it.
    fs::create_symlink(stale, temp_ / "arvolin_omr_link01");

    use_standin("xml", test::openmsx_score("coconut_run2.mid", ".musicxml"));
    const fs::path pdf = music_ / "scan.pdf";
    write_text(pdf, "%PDF-1.4 printed music");
    EXPECT_FALSE(import(pdf).reused);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live / "arvolin-owner.pid"));
    EXPECT_TRUE(fs::exists(unowned / "page.mxl"));
    // The link's target is gone by now, so exists() would give false; is_symlink looks at the link
    // itself.
    EXPECT_TRUE(fs::is_symlink(temp_ / "arvolin_omr_link01"));
    // This import's own folder is gone too.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp_)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("arvolin_omr_")) left.insert(name);
    }
    // Comparing the full set also shows that the folder this import made for its own recognition
    // is gone, whatever its name was.
    EXPECT_EQ(left, (std::set<std::string>{"arvolin_omr_live01", "arvolin_omr_older1", "arvolin_omr_link01"}));
}

// A link planted in a project folder (here the MIDI file's name, leading to a file elsewhere) is
// replaced by the project's own file; the file it led to keeps its bytes.
// Reopening reads the original only when its bytes differ from the edited score's, and writes the
// MIDI file only when it does not hold the edited score's MIDI already.
TEST_F(SheetImportTest, ReopeningReadsAndWritesOnlyWhatDiffers) {
    const fs::path source = place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "r.musicxml");
    const SheetImportResult first = import(source);
    // A file that is replaced by a new one gets another inode, so an equal number shows that the
    // MIDI file was left in place. A file that cannot be read gives 0.
    auto inode = [](const std::string& file) {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
    };

    // Not edited yet: one document, and the MIDI file that holds it stays as it is.
    const ino_t midi_before = inode(first.midi);
    const SheetImportResult unedited = load_processed_sheet_project(first.manifest);
    EXPECT_EQ(unedited.original_score_data, unedited.score_data);
    EXPECT_EQ(inode(first.midi), midi_before);
    // The file holds exactly what encoding the score gives, and this comparison is what decides
    // whether it has to be written again. The encoding must therefore give the same bytes for the
    // same score.
    EXPECT_EQ(read_text(first.midi), bytes_text(encode_arvolin_score_midi(unedited.score_data)));

    // One note moved in the edited score: the original is read as it is, the MIDI made again.
    ArvolinScore edited = load_arvolin_score(first.score);
    ASSERT_FALSE(edited.notes.empty());
    // Chooses 40, or 41 if the note was 40 already, so the edited score is certain to differ from
    // the original.
    edited.notes[0].note = edited.notes[0].note == 40 ? 41 : 40;
    save_arvolin_score(edited, first.score);
    const SheetImportResult reopened = load_processed_sheet_project(first.manifest);
    EXPECT_EQ(reopened.original_score_data, unedited.original_score_data);
    EXPECT_EQ(reopened.score_data.notes[0].note, edited.notes[0].note);
    EXPECT_NE(reopened.original_score_data.notes[0].note, reopened.score_data.notes[0].note);
    EXPECT_EQ(read_text(first.midi), bytes_text(encode_arvolin_score_midi(reopened.score_data)));

    // A damaged MIDI file, and a link to a file holding the right bytes, are both replaced.
    write_text(first.midi, "MThd damaged");
    load_processed_sheet_project(first.manifest);
    EXPECT_EQ(read_text(first.midi), bytes_text(encode_arvolin_score_midi(reopened.score_data)));
    const fs::path copy = root_ / "elsewhere" / "copy.mid";
    fs::create_directories(copy.parent_path());
    fs::copy_file(first.midi, copy);
    fs::remove(first.midi);
    // Read through the link the bytes are right, so comparing contents alone would keep it. The
    // link has to be noticed as such, or the project would depend on a file outside its folder.
    fs::create_symlink(copy, first.midi);
    load_processed_sheet_project(first.manifest);
    EXPECT_FALSE(fs::is_symlink(first.midi));
    EXPECT_EQ(read_text(first.midi), read_text(copy));
}

TEST_F(SheetImportTest, ALinkPlantedInAProjectIsReplacedNeverWrittenThrough) {
    const fs::path source = place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "t.musicxml");
    const SheetImportResult first = import(source);
    const fs::path victim = root_ / "elsewhere" / "victim.txt";
    const fs::path score_victim = root_ / "elsewhere" / "score.txt";
    write_text(victim, "keep me");
    write_text(score_victim, "keep me too");
    fs::remove(first.midi);
    fs::create_symlink(victim, first.midi);

    const SheetImportResult opened = load_processed_sheet_project(first.manifest);
    EXPECT_EQ(opened.midi, first.midi);
    // Writing to the MIDI path in place would have followed the link and destroyed this text.
    // Replacing the name itself leaves the target alone.
    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(first.midi));
    EXPECT_EQ(read_text(first.midi).substr(0, 4), "MThd");

    // The same for a score saved over a link, and for the library index.
    const ArvolinScore score = load_arvolin_score(first.score);
    fs::remove(first.score);
    fs::create_symlink(score_victim, first.score);
    save_arvolin_score(score, first.score);
    EXPECT_EQ(read_text(score_victim), "keep me too");
    EXPECT_FALSE(fs::is_symlink(first.score));
    EXPECT_EQ(load_arvolin_score(first.score).notes.size(), score.notes.size());

    const fs::path index = home_ / ".arvolin" / "sheet_library.json";
    fs::create_directories(index.parent_path());
    // Clears the name for the link; remove does nothing if there is no index yet.
    fs::remove(index);
    fs::create_symlink(victim, index);
    // Read through the link, the index is the text "keep me" and not JSON. Registering must treat
    // that as an empty library and still succeed, which leaves just this project in the list.
    ASSERT_EQ(register_sheet_library_project(opened).size(), 1u);
    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(index));
}

TEST_F(SheetImportTest, ALinkedSubFolderNeverLetsAManifestTouchFilesOutsideTheProject) {
    const fs::path source = place(test::openmsx_score("coconut_run2.mid", ".musicxml"), "Linked.musicxml");
    const SheetImportResult first = import(source);
    const fs::path project(first.project_dir);
    const fs::path elsewhere = root_ / "elsewhere";
    const std::map<std::string, std::string> outside = {
        {"taxes.pdf", "%PDF the user's taxes"},
        {"mine.original.arvolin-score.json", read_text(first.original_score)},
        {"song.mid", "MThd the user's own song"},
    };
    for (const auto& [name, bytes] : outside) write_text(elsewhere / name, bytes);
    // Paths such as "sub/song.mid" hold no ".." and look as if they were inside the project. Only
    // resolving the link shows that they lead elsewhere.
    fs::create_directory_symlink(elsewhere, project / "sub");
    // The project's own files of those kinds are gone, so that a rename would find its names free.
    fs::remove(first.original_score);
    fs::remove(first.midi);
    ojson manifest = load_json_file(first.manifest);
    manifest["source_copy"] = "sub/taxes.pdf";
    manifest["original_score"] = "sub/mine.original.arvolin-score.json";
    manifest["generated_midi"] = "sub/song.mid";
    save_json_file(first.manifest, manifest);

    const SheetImportResult opened = load_processed_sheet_project(first.manifest);
    for (const auto& [name, bytes] : outside) EXPECT_EQ(read_text(elsewhere / name), bytes) << name;
    // The number of files is compared too, because a rename or a new file written there would not
    // show in the contents of the three known ones.
    EXPECT_EQ(files_in(elsewhere).size(), outside.size());
    // The MIDI is made inside the folder, under the name used when the manifest names none.
    EXPECT_EQ(opened.midi, (project / ARVOLIN_GENERATED_MIDI).string());
    EXPECT_EQ(read_text(opened.midi).substr(0, 4), "MThd");
    // An original score outside the folder is not used, and with the project's own one removed the
    // path stays empty. The project still opens, since only the edited score is required.
    EXPECT_EQ(opened.original_score, "");
    // The source copy named by the manifest must not be brought into the project under a new name
    // either.
    for (const std::string& name : files_in(project)) EXPECT_FALSE(name.ends_with(".pdf")) << name;

    // Inside-ness of paths through real links: the folder reached through a link is the folder, a
    // sub-folder that leads elsewhere is not, and a file's own name is taken as it is.
    fs::create_directory(project / "real");
    fs::create_directory_symlink(project, root_ / "link-to-project");
    fs::create_symlink(elsewhere / "song.mid", project / "planted.mid");
    // Each case gives a folder, a path and whether the path counts as inside. Paths such as
    // real/x.mid do not exist, so the answer may not depend on the file being there.
    struct Case {
        fs::path folder, path;
        bool inside;
    };
    // The parent folder is resolved through links, but the last name is not. "sub/song.mid" has
    // its parent in elsewhere and is outside, while "sub" and "planted.mid" are entries of the
    // project itself and count as inside, wherever they lead. That fits the writing of files,
    // which replaces such a name and does not follow it.
    const Case cases[] = {
        {project, project / "sub" / "song.mid", false},
        {project, project / "sub", true},
        {project, project / "real" / "x.mid", true},
        {project, project / "planted.mid", true},
        {root_ / "link-to-project", root_ / "link-to-project" / "x.mid", true},
        {root_ / "link-to-project", project / "x.mid", true},
        {project, root_ / "link-to-project" / "sub" / "x.mid", false},
        {project, elsewhere / "song.mid", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string() + " holds " + c.path.string());
        EXPECT_EQ(path_is_inside(c.folder.string(), c.path.string()), c.inside);
    }
}

}  // namespace
}  // namespace arvolin
