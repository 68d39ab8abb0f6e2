/*
 * Checks how sheet projects are named, hashed, resolved, migrated and saved, working on real files
 * below each test's temporary folder. A source file name becomes a clean stem, and the stem with
 * part of the file's digest names the project folder and the files in it. Manifest values are then
 * resolved against that folder, and migration moves older projects to the stem names and stamps
 * the manifest through the same save. The last group feeds very deep and very wide JSON through
 * loading and saving. Expected values are mostly literal paths and bytes, so a change in naming
 * shows up here first.
 */
#include "engine/json_document.h"
#include "engine/path_names.h"
#include "sheet/sheet_project.h"

#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <set>

#include "sheet/sheet_test_env.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using ojson = arvolin::OrderedJson;
using test::read_text;
using test::write_text;

// Counts the bytes that do not have the form 10xxxxxx, since UTF-8 uses that form only for the
// second and later bytes of a character. "曲" is three bytes and counts as 1. The text must be
// valid UTF-8 for the count to mean characters.
std::size_t utf8_characters(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// Every test runs with its home and per-user folders inside a temporary folder.
class SafeStem : public test::SheetTest {};
class FileSha256 : public test::SheetTest {};
class ProjectPaths : public test::SheetTest {};
class ManifestPaths : public test::SheetTest {};

// A run of spaces gives one underscore, but every other replaced character gives its own: "No. 5"
// becomes "No__5" from the dot and the space, and " – " becomes three. Spaces at the ends vanish,
// and a name with nothing left falls back to "sheet".
TEST_F(SafeStem, CleansNamesAsFilesKeepThem) {
    struct Case {
        const char* filename;
        const char* stem;
    };
    // The device names Windows reserves get a trailing underscore in either letter case. COM10 is
    // not one of them and stays, so the match must be on the whole stem and not on its start.
    // ".pdf" has no extension by the usual path rules, so its dot is replaced as part of the name.
    const Case cases[] = {
        {"Sonata No. 5.pdf", "Sonata_No__5"},
        {"/music/Für Elise.pdf", "Für_Elise"},
        {"Fu\xCC\x88r Elise.musicxml", "Für_Elise"},  // decomposed umlaut, normalised first
        {"  padded   name  .png", "padded_name"},
        {"a/b:c*d?.mxl", "b_c_d_"},  // only the file name counts
        {"tab\there.xml", "tab_here"},
        {"Этюд 3 – 作品.pdf", "Этюд_3___作品"},
        {".pdf", "_pdf"},
        {"---.pdf", "---"},
        {"   .pdf", "sheet"},
        {"CON.pdf", "CON_"},
        {"nul.xml", "nul_"},
        {"com1.png", "com1_"},
        {"LPT9.pdf", "LPT9_"},
        {"COM10.pdf", "COM10"},
        {"bad\xFF" "byte.pdf", "bad_byte"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sheet_project_safe_stem(c.filename), c.stem) << c.filename;
    }
}

// Two limits apply, and the stricter one wins: 100 ASCII letters stop at 80 characters, while 80
// characters of 3 bytes each would be 240 bytes and stop at the byte limit.
TEST_F(SafeStem, CutsToEightyCharactersAndTwoHundredBytes) {
    const std::string latin(100, 'a');
    EXPECT_EQ(sheet_project_safe_stem(latin + ".pdf"), std::string(80, 'a'));

    std::string cjk;
    for (int i = 0; i < 80; ++i) cjk += "曲";  // 3 bytes each
    const std::string stem = sheet_project_safe_stem(cjk + ".pdf");
    EXPECT_LE(stem.size(), SAFE_STEM_MAX_BYTES);
    // The division rounds down because a character may not be split. With a limit of 200 bytes, 66
    // characters fit in 198 bytes and the last 2 bytes stay unused, which is why the size above is
    // checked as at most the limit.
    EXPECT_EQ(utf8_characters(stem), SAFE_STEM_MAX_BYTES / 3);
    EXPECT_EQ(stem.substr(0, 3), "曲");
}

// The stem must leave room for the longest suffix. ".original.arvolin-score.json" adds 28 bytes,
// so an uncut stem of 240 bytes would give 268, over the 255 bytes that common file systems allow
// for a name. A longer suffix or a higher stem limit has to pass here.
TEST_F(SafeStem, EveryDerivedNameOfALongStemCanBeWritten) {
    const fs::path folder = root_;
    std::string cjk;
    for (int i = 0; i < 120; ++i) cjk += "譜";
    // Cutting at a multiple of 3 bytes keeps whole characters, so the name on disk is valid UTF-8.
    write_text(folder / (cjk.substr(0, 80 * 3) + ".pdf"), "%PDF");  // 243 bytes: a legal name
    const SheetProjectPaths paths = sheet_project_paths((folder / (cjk.substr(0, 80 * 3) + ".pdf")).string());
    for (const std::string& file : {paths.manifest, paths.original_score, paths.edited_score, paths.midi,
                                    paths.project_dir + "/" + paths.stem + ".recognized.musicxml"}) {
        save_json_file(file, ojson::object());  // through a temporary sibling, which is longer still
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    }
}

TEST_F(FileSha256, MatchesTheOpensslCommandAcrossChunkBoundaries) {
    const fs::path folder = root_;
    write_text(folder / "abc", "abc");
    EXPECT_EQ(file_sha256((folder / "abc").string()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The 17 bytes beyond three MiB leave a short last piece for a reader that works in blocks of
    // a power of two.
    std::string big(3 * 1048576 + 17, '\0');
    // The byte is taken from bits 13 to 20 of the product, so the same position one MiB further on
    // differs in its top bit. Swapping or repeating neighbouring MiBs would therefore change the
    // digest, which a file of zeros would not show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_text(folder / "big.pdf", big);
    // With -r the command prints the digest first and the file name after it, so the first 64
    // characters of the output are the hex digest. The test needs openssl on the search path.
    const std::string command = "openssl dgst -sha256 -r '" + (folder / "big.pdf").string() + "' > '" +
                                (folder / "digest").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(file_sha256((folder / "big.pdf").string()), read_text(folder / "digest").substr(0, 64));
    // A file that cannot be opened is an error and must not pass as the digest of empty content.
    EXPECT_THROW(file_sha256((folder / "missing").string()), std::system_error);
}

TEST_F(ProjectPaths, NameTheFolderAndFilesAfterTheStemAndDigest) {
    const std::string digest(64, 'f');
    // The digest is 16 known digits padded to 64. Only its first ten, 0123456789, go into the
    // folder name; the files inside carry the stem alone.
    const SheetProjectPaths paths = sheet_project_paths("/d/Sonata No. 5.pdf", "0123456789abcdef" + digest.substr(16));
    EXPECT_EQ(paths.project_dir, "/d/Arvolin Imports/Sonata_No__5_0123456789");
    EXPECT_EQ(paths.manifest, paths.project_dir + "/Sonata_No__5.arvolin-sheet.json");
    EXPECT_EQ(paths.original_score, paths.project_dir + "/Sonata_No__5.original.arvolin-score.json");
    EXPECT_EQ(paths.edited_score, paths.project_dir + "/Sonata_No__5.edited.arvolin-score.json");
    EXPECT_EQ(paths.midi, paths.project_dir + "/Sonata_No__5.mid");
    EXPECT_EQ(paths.stem, "Sonata_No__5");
}

// manifest_abspath only resolves and normalises, so it may give a path outside the folder.
// manifest_artifact_path adds the confinement and answers an empty text for a refused value.
TEST_F(ManifestPaths, ResolveRelativeAndStayInsideTheFolder) {
    const std::string manifest = "/p/proj/x.arvolin-sheet.json";
    EXPECT_EQ(manifest_abspath(manifest, ""), "");
    EXPECT_EQ(manifest_abspath(manifest, "x.mid"), "/p/proj/x.mid");
    EXPECT_EQ(manifest_abspath(manifest, "/q/./r/../y.mid"), "/q/y.mid");
    EXPECT_EQ(manifest_relpath(manifest, "/p/proj/sub/x.mid"), "sub/x.mid");
    EXPECT_EQ(manifest_relpath(manifest, "/p/other/x.mid"), "../other/x.mid");
    EXPECT_EQ(manifest_relpath(manifest, ""), "");

    struct Case {
        const char* value;
        const char* artifact;
    };
    // Confinement is judged after normalising: "sub/../x.mid" comes back into the folder and is
    // accepted, while "sub/../../x.mid" ends one level above it. The folder itself, ".", is
    // refused too, as an artifact has to be something inside it.
    const Case cases[] = {
        {"x.mid", "/p/proj/x.mid"},
        {"sub/../x.mid", "/p/proj/x.mid"},
        {"../x.mid", ""},
        {"sub/../../x.mid", ""},
        {"/etc/passwd", ""},
        {"/p/proj/y.mid", "/p/proj/y.mid"},
        {"/p/project2/y.mid", ""},  // a name that merely starts like the folder
        {".", ""},
        {"x.\\..\\evil", "/p/proj/x.\\..\\evil"},  // one literal name here
    };
    for (const Case& c : cases) EXPECT_EQ(manifest_artifact_path(manifest, c.value), c.artifact) << c.value;
    // A manifest value that is no text counts as naming no file and does not throw.
    EXPECT_EQ(manifest_artifact_path(manifest, ojson(5)), "");

    // However the manifest's path is spelled, its folder is the same and its values resolve alike.
    for (const char* spelled : {"/p/proj/x.arvolin-sheet.json", "/p/./proj/x.arvolin-sheet.json",
                                "/p//proj/x.arvolin-sheet.json", "/p/q/../proj/x.arvolin-sheet.json",
                                "/p/proj/./x.arvolin-sheet.json"}) {
        SCOPED_TRACE(spelled);
        const ManifestFolder folder(spelled);
        EXPECT_EQ(folder.text(), "/p/proj");
        for (const Case& c : cases) EXPECT_EQ(folder.artifact_path(c.value), c.artifact) << c.value;
        EXPECT_EQ(folder.abspath("x.mid"), "/p/proj/x.mid");
    }
    // The root already ends in a slash, so joining a name to it must give "/x.mid" and not
    // "//x.mid".
    EXPECT_EQ(ManifestFolder("/x.arvolin-sheet.json").text(), "/");
    EXPECT_EQ(ManifestFolder("/x.arvolin-sheet.json").artifact_path("x.mid"), "/x.mid");
}

// A path is taken as normal by its text only when normalising it would give it back unchanged.
TEST_F(ManifestPaths, APathIsTakenAsNormalOnlyWhenItIs) {
    for (const char* path : {"/", "/a", "/a/b.json", "/a b/c.d/e", "/.a/..b/c.", "//a", "/a//b", "/a/", "/a/.",
                             "/a/./b", "/a/..", "/a/../b", "/..", "/.", "a", "a/b", "./a", ""}) {
        SCOPED_TRACE(path);
        const fs::path given(path);
        // The expected answer comes from the filesystem library. Comparing paths goes by their
        // elements and misses a doubled slash, hence the comparison of texts as well. "/a/"
        // survives normalising but has no file name, so it counts as not normal; "/" is the one
        // exception.
        const bool normal = given.is_absolute() && given.lexically_normal() == given &&
                            given.lexically_normal().string() == path && (given.has_filename() || given == "/");
        EXPECT_EQ(is_absolute_normal(path), normal);
    }
}

class MigrationTest : public test::SheetTest {
protected:
    fs::path project() const { return root_ / "Arvolin Imports" / "Etude_abcdef0123"; }
    // Builds an older manifest with fixed artifact names and creates no files, so each test
    // decides which of them exist. Both the name and the original source lead to the stem
    // "Étude_op__10". The folder's digits do not match source_hash, and the tests expect the
    // folder to keep its name.
    ojson legacy_manifest() const {
        return ojson{{"format", "arvolin_sheet_project"},
                     {"version", 1},
                     {"name", "Étude op. 10"},
                     {"source_original", (root_ / "Étude op. 10.PDF").string()},
                     {"source_hash", std::string(64, 'a')},
                     {"source_copy", "source.PDF"},
                     {"musicxml", "recognized.mxl"},
                     {"original_score", "original.arvolin-score.json"},
                     {"edited_score", "edited.arvolin-score.json"},
                     {"generated_midi", "generated.mid"},
                     {"kept_by_newer_versions", {{"a", 1}}}};
    }
};

TEST_F(MigrationTest, GivesOlderProjectsTheirStemNamesOnce) {
    for (const char* name : {"source.PDF", "recognized.mxl", "original.arvolin-score.json",
                             "edited.arvolin-score.json", "generated.mid"}) {
        // Each file holds its own old name, so its content tells after the renaming which file it
        // was.
        write_text(project() / name, name);
    }
    const fs::path old_manifest = project() / ARVOLIN_SHEET_MANIFEST;
    save_json_file(old_manifest.string(), legacy_manifest());

    const MigratedManifest migrated = migrate_sheet_project_artifact_names(old_manifest.string());
    const std::string stem = "Étude_op__10";
    EXPECT_EQ(migrated.manifest_path, (project() / (stem + ".arvolin-sheet.json")).string());
    EXPECT_FALSE(fs::exists(old_manifest));
    // Maps each manifest key to the new file name and to the content expected there. The extension
    // is lowered on the way, from "source.PDF" to ".pdf".
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"source_copy", {stem + ".pdf", "source.PDF"}},
        {"musicxml", {stem + ".mxl", "recognized.mxl"}},
        {"original_score", {stem + ".original.arvolin-score.json", "original.arvolin-score.json"}},
        {"edited_score", {stem + ".edited.arvolin-score.json", "edited.arvolin-score.json"}},
        {"generated_midi", {stem + ".mid", "generated.mid"}},
    };
    const ojson on_disk = load_json_file(migrated.manifest_path);
    for (const auto& [key, names] : expected) {
        EXPECT_EQ(on_disk[key], names.first) << key;
        EXPECT_EQ(read_text(project() / names.first), names.second) << key;
    }
    EXPECT_EQ(on_disk["kept_by_newer_versions"], ojson({{"a", 1}}));
    EXPECT_TRUE(on_disk["updated_at"].is_number_float());

    // A second opening finds nothing to rename and only stamps the manifest again.
    const double first_stamp = on_disk["updated_at"].get<double>();
    const MigratedManifest again = migrate_sheet_project_artifact_names(migrated.manifest_path);
    EXPECT_EQ(again.manifest_path, migrated.manifest_path);
    // The stamp must grow strictly between two quick calls, so it needs fractions of a second.
    EXPECT_GT(load_json_file(again.manifest_path)["updated_at"].get<double>(), first_stamp);
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(project())) files.insert(entry.path().filename().string());
    // Five artifacts and one manifest: no old name and no temporary file may remain.
    EXPECT_EQ(files.size(), 6u);
}

// Renaming must never overwrite. When old and new name both exist, both files keep their content
// and only the manifest entry moves to the new name.
TEST_F(MigrationTest, ATakenTargetNameLeavesTheOldFileAndPointsAtTheTarget) {
    write_text(project() / "generated.mid", "old");
    write_text(project() / "Étude_op__10.mid", "taken");
    const fs::path manifest = project() / ARVOLIN_SHEET_MANIFEST;
    save_json_file(manifest.string(), legacy_manifest());
    const MigratedManifest migrated = migrate_sheet_project_artifact_names(manifest.string());
    EXPECT_EQ(migrated.manifest["generated_midi"], "Étude_op__10.mid");
    EXPECT_EQ(read_text(project() / "generated.mid"), "old");
    EXPECT_EQ(read_text(project() / "Étude_op__10.mid"), "taken");
    // Missing files stay as the manifest named them.
    EXPECT_EQ(migrated.manifest["edited_score"], "edited.arvolin-score.json");
}

TEST_F(MigrationTest, HostileManifestPathsNeverTouchFilesOutsideTheProject) {
    const fs::path outside = root_ / "outside";
    write_text(outside / "victim.mid", "victim");
    write_text(root_ / "Arvolin Imports" / "x.mid", "parent");
    write_text(project() / "x.\\..\\evil", "literal name");
    ojson manifest = legacy_manifest();
    manifest["generated_midi"] = "../x.mid";
    manifest["edited_score"] = (outside / "victim.mid").string();
    // From the project folder, "sub/.." leads back to it and the next two steps climb to root_, so
    // this names the same victim file as the absolute path above.
    manifest["original_score"] = "sub/../../../outside/victim.mid";
    // The last dot makes the extension ".\evil". Put behind the stem, it would bring a backslash
    // into the new name.
    manifest["source_copy"] = "x.\\..\\evil";
    manifest["musicxml"] = "/etc/hostname";
    const fs::path path = project() / "Étude_op__10.arvolin-sheet.json";
    save_json_file(path.string(), manifest);

    const MigratedManifest migrated = migrate_sheet_project_artifact_names(path.string());
    EXPECT_EQ(read_text(outside / "victim.mid"), "victim");
    EXPECT_EQ(read_text(root_ / "Arvolin Imports" / "x.mid"), "parent");
    // An extension that is not plain names no file: the copy keeps its own name.
    EXPECT_EQ(read_text(project() / "x.\\..\\evil"), "literal name");
    EXPECT_EQ(migrated.manifest["source_copy"], "x.\\..\\evil");
    // A file called "evil" would appear only if the backslashes had been taken as separators
    // somewhere.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        EXPECT_NE(entry.path().filename(), "evil") << entry.path();
    }
}

TEST_F(MigrationTest, RecordsOfOtherFormatsAreLeftAlone) {
    const fs::path path = root_ / "other.json";
    write_text(path, R"({"format": "something else", "edited_score": "a.json"})");
    const MigratedManifest migrated = migrate_sheet_project_artifact_names(path.string());
    EXPECT_EQ(migrated.manifest_path, path.string());
    // Comparing the raw text also shows that no stamp was added and the spacing was not rewritten.
    EXPECT_EQ(read_text(path), R"({"format": "something else", "edited_score": "a.json"})");
}

TEST_F(MigrationTest, AFailedManifestWriteLeavesTheOldFileByteIdentical) {
    const fs::path path = project() / "Étude_op__10.arvolin-sheet.json";
    const ojson manifest = legacy_manifest();
    save_sheet_project_manifest(path.string(), manifest);
    const std::string before = read_text(path);

    ojson bigger = manifest;
    bigger["padding"] = std::string(1 << 16, 'x');
    // Writes beyond the size limit fail with EFBIG, as on a full disk.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // The signal's default action ends the process, so it is ignored to let the write return an
    // error instead.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again. The 65536 bytes of padding are well past 4096.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // An EXPECT goes on after a failure, so the limit and the handler are restored either way; an
    // ASSERT here would leave them in force for later tests.
    EXPECT_ANY_THROW(save_sheet_project_manifest(path.string(), bigger));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(read_text(path), before);
    for (const auto& entry : fs::directory_iterator(project())) {
        // Whatever remains with another extension is a temporary file that the failed save did not
        // remove.
        EXPECT_EQ(entry.path().extension(), ".json") << "left behind: " << entry.path();
    }
}

// The stamps go into the saved file only, and the caller's manifest stays without them. Missing
// parent folders are created by the save.
TEST_F(MigrationTest, SavingStampsFormatVersionAndTimeOnACopy) {
    const ojson manifest = {{"name", "x"}, {"note_count", 3}};
    const fs::path path = root_ / "new" / "folder" / "x.arvolin-sheet.json";
    EXPECT_EQ(save_sheet_project_manifest(path.string(), manifest), path.string());
    EXPECT_FALSE(manifest.contains("updated_at"));
    const ojson saved = load_json_file(path.string());
    EXPECT_EQ(saved["format"], "arvolin_sheet_project");
    EXPECT_EQ(saved["version"], 1);
    EXPECT_EQ(saved["note_count"], 3);
    EXPECT_NEAR(saved["updated_at"].get<double>(), unix_time_now(), 5.0);
    // Non-ASCII characters are written as escapes.
    save_sheet_project_manifest(path.string(), ojson{{"name", "Für"}});
    EXPECT_NE(read_text(path).find("F\\u00fcr"), std::string::npos);
}


// Outside files nested past the limit are refused with a sentence naming the file, before any
// recursive work on them could overflow the stack; up to the limit they read and survive a save.
class DeepAndWideFiles : public test::SheetTest {
protected:
    // Wraps the inner text in depth arrays without spaces: nested(2) gives "[[1]]". This is also
    // the compact form that dump() writes, so the two can be compared as text.
    static std::string nested(std::size_t depth, const std::string& inner = "1") {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    }
    // Writes a score with one note, one beat long. The extra members are pasted in after the notes
    // array, so a text that is not empty must start with a comma.
    fs::path score_file(const std::string& name, const std::string& extra_members) const {
        const fs::path path = root_ / "scores" / name;
        write_text(path, R"({"format": "arvolin_score", "version": 1, "ticks_per_beat": 480, "notes": [)"
                         R"({"id": 1, "note": 60, "start_tick": 0, "end_tick": 480, "staff": 1}])" +
                             extra_members + "}");
        return path;
    }
};

TEST_F(DeepAndWideFiles, NestingPastTheLimitIsAClearErrorNamingTheFile) {
    const std::string deep = nested(100000);
    const fs::path manifest = root_ / "Arvolin Imports" / "p" / "p.arvolin-sheet.json";
    write_text(manifest, R"({"format": "arvolin_sheet_project", "name": "p", "musicxml": )" + deep + "}");
    const fs::path score = score_file("deep.arvolin-score.json", R"(, "kept": )" + deep);
    struct Case {
        std::function<void()> read;
        std::string error;
    };
    const Case cases[] = {
        {[&] { load_processed_sheet_project(manifest.string()); },
         "Cannot read " + manifest.string() + ": it nests deeper than 512 levels"},
        {[&] { load_processed_sheet_project(score.string()); },
         "Cannot read " + score.string() + ": it nests deeper than 512 levels"},
        {[&] { load_arvolin_score(score); },
         "Cannot read score file " + score.string() + ": it nests deeper than 512 levels"},
    };
    for (const Case& c : cases) {
        // Stays in place when nothing is thrown, so the comparison below fails with a readable
        // text.
        std::string error = "no failure";
        try {
            c.read();
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, c.error);
    }
    EXPECT_THROW(migrate_sheet_project_artifact_names(manifest.string()), std::runtime_error);
    EXPECT_FALSE(fs::exists(fs::path(score).replace_extension(".mid")));

    // At the limit an unknown member is kept whole through a save.
    const std::string at_limit = nested(JSON_NESTING_LIMIT - 1);
    // The file's outer object is a level of its own, so one array fewer than the limit reaches it
    // exactly: 511 arrays make 512 levels.
    const fs::path kept = score_file("kept.arvolin-score.json", R"(, "kept": )" + at_limit);
    const SheetImportResult opened = load_processed_sheet_project(kept.string());
    EXPECT_TRUE(fs::exists(opened.midi));
    save_arvolin_score(load_arvolin_score(kept), kept);
    EXPECT_EQ(ojson::parse(read_text(kept))["kept"].dump(), at_limit);
}

TEST_F(DeepAndWideFiles, AScoreOfManyUnknownKeysIsWrittenAsMidiAndKeepsThemInOrder) {
    constexpr int KEYS = 100000;
    std::string members;
    // The names count down from x100000 while the values count up from 0, so a save that sorted
    // the keys would be noticed.
    for (int i = 0; i < KEYS; ++i) members += ", \"x" + std::to_string(KEYS - i) + "\": " + std::to_string(i);
    const fs::path score = score_file("wide.arvolin-score.json", members);
    const SheetImportResult opened = load_processed_sheet_project(score.string());
    EXPECT_EQ(opened.note_count, 1);
    // "MThd" is the tag that opens a standard MIDI file.
    EXPECT_EQ(read_text(opened.midi).substr(0, 4), "MThd");

    save_arvolin_score(load_arvolin_score(score), score);
    const ojson saved = ojson::parse(read_text(score));
    // One lookup finds the first key and the loop then steps through its neighbours. This checks
    // the order itself and avoids a search per key, which could be slow in an object this wide.
    auto it = saved.find("x" + std::to_string(KEYS));
    ASSERT_NE(it, saved.end());
    int checked = 0;
    for (int i = 0; i < KEYS; ++i, ++it) {
        // Stopping at the first mismatch gives a single failure, and the count tells how far the
        // order held.
        if (it.key() != "x" + std::to_string(KEYS - i) || *it != i) break;
        ++checked;
    }
    EXPECT_EQ(checked, KEYS);
}

}  // namespace
}  // namespace arvolin
