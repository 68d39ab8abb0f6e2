#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <vector>

#include "engine/json_document.h"
#include "sheet/sheet_library.h"

#include "sheet/sheet_test_env.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using ojson = arvolin::OrderedJson;
using test::read_text;
using test::write_text;

class SheetLibraryTest : public test::SheetTest {
protected:
    fs::path index() const { return home_ / ".arvolin" / "sheet_library.json"; }
    // A project folder with a manifest holding the given keys.
    std::string project(const std::string& name, ojson keys = ojson::object()) {
        const fs::path folder = root_ / "music" / "Arvolin Imports" / name;
        ojson manifest = {{"format", "arvolin_sheet_project"},
                          {"name", name},
                          {"source_copy", name + ".pdf"},
                          {"musicxml", name + ".mxl"},
                          {"edited_score", name + ".edited.arvolin-score.json"},
                          {"generated_midi", name + ".mid"}};
        for (auto& [key, value] : keys.items()) manifest[key] = value;
        const std::string path = (folder / (name + ".arvolin-sheet.json")).string();
        fs::create_directories(folder);
        save_json_file(path, manifest);
        return path;
    }
    void write_index(const ojson& items) { write_text(index(), items.dump()); }
    ojson index_on_disk() const { return ojson::parse(read_text(index())); }
};

TEST_F(SheetLibraryTest, TheIndexLivesInTheHiddenFolderOfHome) {
    EXPECT_EQ(sheet_library_file(), index().string());
    EXPECT_TRUE(fs::is_directory(index().parent_path()));
}

TEST_F(SheetLibraryTest, LoadingRefreshesEntriesFromManifestsAndSortsNewestFirst) {
    const std::string a = project("a", {{"note_count", 120}, {"track_count", 2.9}, {"updated_at", 100.5}});
    const std::string b = project("b", {{"updated_at", 300.0}, {"note_count", "many"}});
    const std::string c = project("c", {{"updated_at", 100.5}});
    write_index(ojson::array({
        {{"manifest", a}, {"note_count", 7}},
        "not a record",
        {{"manifest", ""}},
        {{"manifest", c}, {"track_count", 4}},
        {{"manifest", b}},
        {{"manifest", a}, {"note_count", 9}},  // duplicate: dropped
        {{"manifest", (root_ / "gone" / "x.arvolin-sheet.json").string()}},
    }));
    const std::vector<SheetLibraryEntry> entries = load_sheet_library_entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].manifest, b);
    EXPECT_EQ(entries[1].manifest, a);  // equal times keep the file order
    EXPECT_EQ(entries[2].manifest, c);
    EXPECT_EQ(entries[1].note_count, 120);  // the manifest's word over the cached 7
    EXPECT_EQ(entries[1].track_count, 2);   // cut toward zero
    EXPECT_EQ(entries[0].note_count, 0);    // not a number
    EXPECT_EQ(entries[2].track_count, 4);   // the item's, since the manifest lacks it
    const fs::path folder = fs::path(a).parent_path();
    EXPECT_EQ(entries[1].project_dir, folder.string());
    EXPECT_EQ(entries[1].source, (folder / "a.pdf").string());
    EXPECT_EQ(entries[1].musicxml, (folder / "a.mxl").string());
    EXPECT_EQ(entries[1].score, (folder / "a.edited.arvolin-score.json").string());
    EXPECT_EQ(entries[1].midi, (folder / "a.mid").string());

    const ojson rewritten = index_on_disk();
    ASSERT_EQ(rewritten.size(), 3u);
    EXPECT_EQ(rewritten[0], sheet_library_entry_json(entries[0]));
    const std::vector<std::string> keys = {"manifest", "project_dir", "source", "musicxml", "score",
                                           "midi", "note_count", "track_count", "updated_at"};
    std::vector<std::string> written;
    for (auto& [key, value] : rewritten[0].items()) written.push_back(key);
    EXPECT_EQ(written, keys);
}

TEST_F(SheetLibraryTest, ADeletedProjectDropsOutOfTheListAndTheFile) {
    const std::string a = project("a");
    const std::string b = project("b");
    write_index(ojson::array({{{"manifest", a}}, {{"manifest", b}}}));
    fs::remove_all(fs::path(a).parent_path());
    const auto entries = load_sheet_library_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].manifest, b);
    EXPECT_EQ(index_on_disk().size(), 1u);
}

TEST_F(SheetLibraryTest, ManifestPathsLeadingOutsideTheProjectAreShownAsNone) {
    const std::string a = project("a", {{"edited_score", "../../../../etc/passwd"}, {"source_copy", "/etc/hostname"},
                                        {"source_original", "/music/a.pdf"}});
    write_index(ojson::array({{{"manifest", a}}}));
    const auto entries = load_sheet_library_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].score, "");
    EXPECT_EQ(entries[0].source, "/music/a.pdf");
}

// A read writes the index only when the list it holds is not the cleaned list: a library as the
// last read or registration left it is read, again and again, without a write.
TEST_F(SheetLibraryTest, AReadWritesTheIndexOnlyWhenTheCleanedListDiffersFromIt) {
    const std::string a = project("a", {{"updated_at", 50.0}, {"note_count", 3}});
    const std::string b = project("b", {{"updated_at", 60.5}});
    const std::string c = project("c", {{"updated_at", 40.0}});
    write_index(ojson::array({{{"manifest", a}, {"extra", true}}, {{"manifest", b}}, {{"manifest", c}}}));
    ASSERT_EQ(load_sheet_library_entries().size(), 3u);  // sorted, every field written, "extra" dropped
    const std::string cleaned = read_text(index());

    struct Case {
        const char* what;
        std::function<void()> change;
        bool written;
    };
    const std::vector<Case> cases = {
        {"as the last read left it", [] {}, false},
        {"and once more", [] {}, false},
        // The registered entry is made from the import's result and stamped now; the read takes
        // the manifest's facts instead.
        {"after a registration", [&] {
             SheetImportResult result;
             result.manifest = c;
             ASSERT_EQ(register_sheet_library_project(result).front().manifest, c);
         }, true},
        {"read after that", [] {}, false},
        {"a manifest edited to hold 120 notes", [&] {
             ojson manifest = load_json_file(a);
             manifest["note_count"] = 120;
             save_json_file(a, manifest);
         }, true},
        {"a project folder deleted", [&] { fs::remove_all(fs::path(b).parent_path()); }, true},
        {"and read again", [] {}, false},
    };
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const Case& step : cases) {
        SCOPED_TRACE(step.what);
        step.change();
        fs::last_write_time(index(), old_time);
        struct stat before {};
        ASSERT_EQ(::stat(index().c_str(), &before), 0);
        const std::string bytes = read_text(index());
        const std::vector<SheetLibraryEntry> entries = load_sheet_library_entries();
        struct stat after {};
        ASSERT_EQ(::stat(index().c_str(), &after), 0);
        const bool untouched = after.st_ino == before.st_ino && fs::last_write_time(index()) == old_time &&
                               read_text(index()) == bytes;
        EXPECT_EQ(!untouched, step.written);
        ojson listed = ojson::array();
        for (const SheetLibraryEntry& entry : entries) listed.push_back(sheet_library_entry_json(entry));
        EXPECT_EQ(index_on_disk(), listed);  // the file holds the list read, written or not
    }
    const std::vector<SheetLibraryEntry> last = load_sheet_library_entries();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].manifest, a);
    EXPECT_EQ(last[0].note_count, 120);
}

// The index's items are read as the JSON library reads them, whichever reader reads the text (a
// byte-order mark sends it the plain way): the last of a repeated key holds, what is nested in an
// item is no part of it, and an item that is no record is passed over.
TEST_F(SheetLibraryTest, IndexItemsAreReadAsTheJsonLibraryReadsThem) {
    const std::string a = project("a", {{"source_copy", nullptr}});
    const std::string b = project("b");
    const std::string qa = ojson(a).dump();
    const std::string qb = ojson(b).dump();
    struct Case {
        const char* what;
        std::string text;
        std::string source;
        std::int64_t note_count;
    };
    const std::vector<Case> cases = {
        {"plain", "[{\"manifest\": " + qa + ", \"source\": \"/s.pdf\", \"note_count\": 4}]", "/s.pdf", 4},
        {"a repeated key", "[{\"manifest\": " + qb + ", \"manifest\": " + qa + ", \"note_count\": 2.7}]", "", 2},
        {"a text, then null", "[{\"manifest\": " + qa + ", \"source\": \"/s.pdf\", \"source\": null}]", "", 0},
        {"nested members", "[{\"note_count\": 2, \"n\": {\"manifest\": " + qb + ", \"note_count\": 9}, \"l\": [" + qb +
                               "], \"manifest\": " + qa + "}]", "", 2},
        {"items that are no record", "[[" + qb + "], " + qb + ", 5, {\"manifest\": " + qa + ", \"note_count\": \"7\"}]", "", 0},
        {"a byte-order mark", "\xEF\xBB\xBF[{\"manifest\": " + qa + ", \"source\": \"/s.pdf\", \"x\": [{}], \"note_count\": 3}]",
         "/s.pdf", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(index(), c.text);
        const std::vector<SheetLibraryEntry> entries = load_sheet_library_entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].manifest, a);
        EXPECT_EQ(entries[0].source, c.source);
        EXPECT_EQ(entries[0].note_count, c.note_count);
        EXPECT_EQ(index_on_disk(), ojson::array({sheet_library_entry_json(entries[0])}));
    }
}

// A manifest that the fast reader refuses (a byte-order mark) is read the plain way, and a manifest
// that is no record gives none of its facts.
TEST_F(SheetLibraryTest, AManifestIsReadWhicheverReaderReadsIt) {
    const std::string marked = project("marked");
    write_text(marked, "\xEF\xBB\xBF{\"format\": \"arvolin_sheet_project\", \"note_count\": 7, \"musicxml\": \"m.mxl\"}");
    const std::string listed = project("listed");
    write_text(listed, "[{\"note_count\": 7}]");
    write_index(ojson::array({{{"manifest", marked}}, {{"manifest", listed}, {"note_count", 3}}}));
    const auto entries = load_sheet_library_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].note_count, 7);
    EXPECT_EQ(entries[0].musicxml, (fs::path(marked).parent_path() / "m.mxl").string());
    EXPECT_EQ(entries[1].note_count, 3);
    EXPECT_EQ(entries[1].musicxml, "");
}

// A missing index is read as the empty list, and nothing is made for it.
TEST_F(SheetLibraryTest, AMissingIndexIsReadAsEmptyWithoutAWrite) {
    ASSERT_FALSE(fs::exists(index()));
    EXPECT_TRUE(load_sheet_library_entries().empty());
    EXPECT_FALSE(fs::exists(index()));
}

TEST_F(SheetLibraryTest, RegisteringPutsTheProjectFirstWithoutADuplicate) {
    const std::string a = project("a", {{"updated_at", 50.0}});
    const std::string b = project("b", {{"updated_at", 60.0}});
    write_index(ojson::array({{{"manifest", b}}, {{"manifest", a}}}));
    SheetImportResult result;
    result.manifest = a;
    result.project_dir = fs::path(a).parent_path().string();
    result.source = "/music/a.pdf";
    result.score = "/somewhere/a.edited.arvolin-score.json";
    result.note_count = 12;
    result.track_count = 2;
    const auto entries = register_sheet_library_project(result);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].manifest, a);
    EXPECT_EQ(entries[0].source, "/music/a.pdf");  // the result's texts as they are
    EXPECT_EQ(entries[0].score, "/somewhere/a.edited.arvolin-score.json");
    EXPECT_EQ(entries[0].note_count, 12);
    EXPECT_NEAR(entries[0].updated_at, unix_time_now(), 5.0);
    EXPECT_EQ(entries[1].manifest, b);
    EXPECT_EQ(index_on_disk().size(), 2u);
    EXPECT_EQ(index_on_disk()[0]["manifest"], a);
}

TEST_F(SheetLibraryTest, ABareScoreResultAddsNothing) {
    const std::string a = project("a");
    write_index(ojson::array({{{"manifest", a}}}));
    SheetImportResult bare;
    bare.score = (root_ / "x.arvolin-score.json").string();
    const auto entries = register_sheet_library_project(bare);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].manifest, a);
}

TEST_F(SheetLibraryTest, ACorruptIndexReadsAsEmptyAndIsReplaced) {
    for (const char* text : {"{not json", "{\"manifest\": 1}", "42", ""}) {
        write_text(index(), text);
        EXPECT_TRUE(load_sheet_library_entries().empty()) << text;
        EXPECT_EQ(index_on_disk(), ojson::array()) << text;
    }
    write_text(index(), "[[[");
    SheetImportResult result;
    result.manifest = project("a");
    EXPECT_EQ(register_sheet_library_project(result).size(), 1u);
    EXPECT_EQ(index_on_disk().size(), 1u);
}

TEST_F(SheetLibraryTest, AFolderThatCannotBeMadeCountsAsAnUnwritableIndex) {
    const fs::path blocked = root_ / "home-is-a-file";
    write_text(blocked, "x");
    env_.set("HOME", blocked.string());
    EXPECT_EQ(sheet_library_file(), std::nullopt);
    EXPECT_TRUE(load_sheet_library_entries().empty());
    SheetImportResult result;
    result.manifest = project("a");
    const auto entries = register_sheet_library_project(result);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].manifest, result.manifest);
    EXPECT_EQ(read_text(blocked), "x");
}


// A listed manifest nested past the limit (it would have ended the player at every listing) is
// listed without the facts it cannot give; a deep index reads as empty and is replaced.
TEST_F(SheetLibraryTest, ADeeplyNestedManifestOrIndexIsReadWithoutHarm) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string manifest = project("a");
    write_text(manifest, R"({"format": "arvolin_sheet_project", "name": "a", "note_count": 7, "musicxml": )" + deep + "}");
    write_index(ojson::array({{{"manifest", manifest}, {"source", "/s/a.pdf"}, {"note_count", 3}}}));
    for (int round = 0; round < 2; ++round) {  // the index is rewritten, and read again
        const auto entries = load_sheet_library_entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].manifest, manifest);
        EXPECT_EQ(entries[0].musicxml, "");
        EXPECT_EQ(entries[0].source, "/s/a.pdf");
        EXPECT_EQ(entries[0].note_count, 3);
    }
    write_text(index(), "[" + deep + "]");
    EXPECT_TRUE(load_sheet_library_entries().empty());
    EXPECT_EQ(index_on_disk(), ojson::array());
}

// Listing reads a manifest of many keys in time linear in its size (a quadratic read took half a
// minute at this size; the test's own time-out would catch it).
TEST_F(SheetLibraryTest, AManifestOfManyKeysIsListed) {
    ojson keys = ojson::object();
    for (int i = 0; i < 200000; ++i) keys["k" + std::to_string(i)] = i;
    keys["note_count"] = 12;
    keys["updated_at"] = 5.5;
    const std::string manifest = project("wide", keys);
    write_index(ojson::array({{{"manifest", manifest}}}));
    const auto entries = load_sheet_library_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].note_count, 12);
    EXPECT_EQ(entries[0].updated_at, 5.5);
    EXPECT_EQ(entries[0].musicxml, (fs::path(manifest).parent_path() / "wide.mxl").string());
    EXPECT_EQ(load_json_file(manifest).size(), 6u + 200002u);
}

}  // namespace
}  // namespace arvolin
