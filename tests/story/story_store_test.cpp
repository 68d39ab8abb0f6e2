// test-labels: threads
// The story store on real folders: roots, identities, manifests, atomic writes, the lock.
#include "engine/json_document.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include <sys/stat.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/support/midi_writer.h"
#include "story/story_store.h"
#include "story/support/story_test_support.h"
#include "support/files.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using ordered_json = arvolin::OrderedJson;
using testing::read_text;
using testing::write_text;

// 64 lowercase hex digits, the form project() demands of a MIDI identity. OTHER_SONG has the same
// form, so tests can use it as a valid song that has no stories.
const std::string SONG(64, 'a');
const std::string OTHER_SONG = std::string(63, 'b') + "c";
// A header without picture data: the signature, then an IHDR chunk with the width 0x0400 = 1024 in
// bytes 16 to 19 and the height 0x0300 = 768 in bytes 20 to 23. The length 29 must be given
// because the text holds zero bytes, and a plain literal would end at the first one.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x04\0\0\0\x03\0\x08\x06\0\0\0", 29);

ordered_json read_json(const fs::path& path) { return ordered_json::parse(read_text(path)); }

// Gives the keys in stored order, so a comparison with a list also fails when a key has only
// moved.
std::vector<std::string> keys_of(const ordered_json& record) {
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    return keys;
}

std::vector<std::string> tmp_files(const fs::path& root) {
    std::vector<std::string> found;
    // The directory iterator throws on a folder that does not exist, and a store that was never
    // written to has none.
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().extension() == ".tmp") found.push_back(entry.path().string());
    return found;
}

// Sets or clears an environment variable for one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, since setenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that did not exist before is removed again, not left as an empty one. Nested
        // guards undo their changes in reverse order of construction.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // The pointer is kept without a copy, so the name must outlive the guard; string literals do.
    const char* name_;
    // No value means the variable was unset, which differs from being set to empty text.
    std::optional<std::string> old_;
};

// Five scenes that adjoin without a gap: scene 0 runs from 0 to 2, scene 3 from 6 to 8 and scene 4
// from 8 to 10. The valid chapter indexes are therefore 0 to 4.
std::vector<StoryScene> five_scenes() {
    std::vector<StoryScene> scenes;
    for (int i = 0; i < 5; ++i)
        scenes.push_back({i, i * 2.0, i * 2.0 + 2, std::string(SCENE_NAMES[i]), 0.5, 60.0, 1.0});
    return scenes;
}

// Holds five chapters to match the five scenes of five_scenes(). Tests copy it and spoil or add
// one field, so it has to pass validation as it stands.
ordered_json valid_plan() {
    ordered_json chapters = ordered_json::array();
    for (int i = 0; i < 5; ++i)
        chapters.push_back({{"title", "C"}, {"beat", "B"}, {"biome", "coast"}, {"palette", "jade"},
                            {"terrain", "dunes"}, {"atmosphere", "mist"}, {"event", "aurora"}});
    return {{"title", "T"}, {"story", "S"}, {"chapters", chapters}};
}

// Returns the exception's text, or empty text when nothing was thrown. A comparison with an exact
// sentence therefore also fails if the action succeeds. Only exceptions derived from
// std::exception are caught.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Gives every test its own temporary folder. The "stories" folder under it is named but not
// created here, which is why tests can check that a refused call has left store.root absent.
class StoryStoreTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Members are initialised in the order they are declared, so dir must stay above store, which
    // takes its path.
    StoryStore store{dir.path() / "stories"};
};

// Checks the order of precedence: ARVOLIN_STORY_DIR first, then XDG_DATA_HOME, then a folder below
// HOME. An empty variable counts as unset.
TEST(StoryRoot, FromTheEnvironment) {
    test::TempDir dir;
    const std::string home = dir.path().string();
    // HOME is pointed at a temporary folder so that "~" and the last fallback give a known path on
    // any machine.
    ScopedEnv home_env("HOME", home.c_str());
    {
        ScopedEnv story("ARVOLIN_STORY_DIR", "~/mine");
        EXPECT_EQ(default_story_root(), fs::path(home + "/mine"));
        EXPECT_EQ(StoryStore().root, fs::path(home + "/mine"));
    }
    {
        ScopedEnv story("ARVOLIN_STORY_DIR", "/srv/stories");
        EXPECT_EQ(default_story_root(), fs::path("/srv/stories"));  // nothing appended
    }
    // This guard lives until the end of the test, so both cases below run with an empty story
    // folder setting and have to fall through to the next source.
    ScopedEnv story("ARVOLIN_STORY_DIR", "");
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/data/user");
        EXPECT_EQ(default_story_root(), fs::path("/data/user/Arvolin/Visual Stories"));
    }
    ScopedEnv xdg("XDG_DATA_HOME", "");
    EXPECT_EQ(default_story_root(), fs::path(home) / ".local" / "share" / "Arvolin" / "Visual Stories");
}

TEST(StoryIdentity, FingerprintFollowsTheBytesNotTheName) {
    test::TempDir dir;
    write_text(dir.file("a.mid"), "abc");
    write_text(dir.file("sub/other name.midi"), "abc");
    write_text(dir.file("c.mid"), "abd");
    // The expected text is the SHA-256 of the three bytes "abc" in lowercase hex. The same bytes
    // under another name and folder must give the same identity, while one changed byte must not.
    EXPECT_EQ(midi_fingerprint(dir.file("a.mid")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(midi_fingerprint(dir.file("sub/other name.midi")), midi_fingerprint(dir.file("a.mid")));
    EXPECT_NE(midi_fingerprint(dir.file("c.mid")), midi_fingerprint(dir.file("a.mid")));
    // Larger than one read block.
    write_text(dir.file("big.mid"), std::string(1048576 * 2 + 17, 'x'));
    EXPECT_EQ(midi_fingerprint(dir.file("big.mid")).size(), 64u);
    // A file that cannot be read has to raise an error; a fingerprint of nothing would look like a
    // valid identity.
    EXPECT_THROW(midi_fingerprint(dir.file("missing.mid")), std::exception);
}

TEST(StoryIdentity, ProjectNamesByProviderAndPrompt) {
    struct Case {
        const char* provider;
        std::string prompt;
        const char* signature;
    };
    for (const Case& c : std::vector<Case>{
             {"grok", "x", "07013804bfeb9f41112bed8d"},
             {"openai", "x", "3f8cb644bb26616edad88839"},
             {"grok", "x ", "a62dfef2f99d566ee9f7dbba"},  // the store does not trim
             {"grok", std::string(AUTO_WORLD_PROMPT), "c8925aea2428dd9acbb3db5a"},
             {"openai", "Ein M\xC3\xA4rchen", "12c50da16fce30934954eac6"}}) {
        // The folder name is 24 hex digits that depend on both provider and prompt: "x" gives
        // different names for the two providers, and one trailing space gives another again.
        // Changing how it is derived would leave existing projects under names that are no longer
        // looked up.
        EXPECT_EQ(project_signature(c.provider, c.prompt), c.signature) << c.prompt;
        EXPECT_EQ(StoryStore("/r").project(SONG, c.prompt, c.provider),
                  fs::path("/r") / SONG / c.signature);
    }
    // Besides wrong lengths, the list has texts of exactly 64 characters that only a check of each
    // character can refuse: a capital letter, a "g", a slash in the middle (31 + 1 + 32) and a
    // leading "../" (3 + 61). The identity becomes part of a path, so separators must not get
    // through.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'),
                                  std::string(63, 'a') + "A", std::string(63, 'a') + "g",
                                  std::string(31, 'a') + "/" + std::string(32, 'a'),
                                  std::string("../") + std::string(61, 'a'), std::string()}) {
        EXPECT_EQ(error_of([&] { StoryStore("/r").project(bad, "x", "grok"); }),
                  "Invalid MIDI identity")
            << bad;
    }
    EXPECT_FALSE(fs::exists("/r"));  // nothing created
}

TEST(StoryIdentity, RequestIdsClipsAndPictures) {
    // An ID has 1 to 100 characters. Letters, digits and hyphens pass, while underscores and
    // slashes do not.
    EXPECT_TRUE(is_video_request_id(std::string(98, 'a') + "-9"));  // 100 characters
    EXPECT_FALSE(is_video_request_id(std::string(101, 'a')));
    EXPECT_FALSE(is_video_request_id(""));
    EXPECT_FALSE(is_video_request_id("abc_def"));
    EXPECT_FALSE(is_video_request_id("abc/def"));
    // The literal is split after \x18 because a hex escape takes in every hex digit that follows,
    // and the "f" of "ftyp" is one. A clip needs at least 12 bytes with "ftyp" in bytes 4 to 7.
    EXPECT_FALSE(is_completed_mp4(std::string("\0\0\0\x18" "ftypis", 10) + "o"));  // 11 bytes
    EXPECT_FALSE(is_completed_mp4(std::string("\0\0\0\x18" "moovisom", 12)));
    EXPECT_TRUE(is_completed_mp4(std::string("\0\0\0\x18" "ftypisom", 12)));
    // The shot index counts from 0 but the file number from 1, and both numbers are padded to at
    // least two digits. Index 11 of a pilot of 120 therefore becomes "120_12".
    EXPECT_EQ(pilot_clip_file_name(5, 0), "pilot_05_01.mp4");
    EXPECT_EQ(pilot_clip_file_name(120, 11), "pilot_120_12.mp4");
    // The key keeps the index counted from 0 and has no padding, so key "40:1" belongs to the file
    // pilot_40_02.mp4.
    EXPECT_EQ(pilot_shot_key(40, 3), "40:3");
    EXPECT_EQ(picture_extension(PNG), ".png");
    EXPECT_EQ(picture_extension("\xFF\xD8\xFF\xE0"), ".jpg");
    EXPECT_EQ(picture_extension(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), ".webp");
    // RIFF is a container for other formats too. Bytes 8 to 11 must say WEBP, and this sample says
    // WAVE.
    EXPECT_EQ(picture_extension(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), std::nullopt);
    EXPECT_EQ(picture_dimensions(PNG), (std::pair{1024, 768}));
}

TEST(StoryIdentity, OversizePicturesAreNotSafeToDecode) {
    std::string huge = PNG;
    huge[17] = '\x01';  // width 0x010400 = 66560
    // The limits are checked from the header alone, before any decoding, so a few bytes are enough
    // to test them.
    EXPECT_TRUE(picture_within_limits(PNG));
    EXPECT_FALSE(picture_within_limits(huge));
    // A baseline JPEG frame header 10000 x 300.
    const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\x01\x2C\x27\x10", 17);
    // The reader must step over the first segment, whose length of 4 includes its own two bytes,
    // to reach the frame header FF C0. There the height 0x012C = 300 stands before the width
    // 0x2710 = 10000.
    EXPECT_EQ(picture_dimensions(jpeg), (std::pair{10000, 300}));
    EXPECT_FALSE(picture_within_limits(jpeg));
    // The header still says 1024 x 768, so here it is the number of bytes that breaks the limit:
    // MAX_PICTURE_BYTES plus the 29 of the header.
    EXPECT_FALSE(picture_within_limits(PNG + std::string(MAX_PICTURE_BYTES, '\0')));
    EXPECT_FALSE(picture_within_limits("\xFF\xD8\xFF"));  // no size to be found
}

TEST_F(StoryStoreTest, SavedPictureWritesTheManifestInItsOrder) {
    const auto scenes = five_scenes();
    const fs::path project = store.save_image(SONG, "song.mid", "a castle", "grok", 3, scenes, 0, PNG);
    // The folder returned by the save is the one project() computes, so callers can find it again
    // from song, prompt and provider.
    EXPECT_EQ(project, store.project(SONG, "a castle", "grok"));
    EXPECT_EQ(read_text(project / "chapter_01.png"), PNG);
    const ordered_json record = read_json(project / "story.json");
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"format_version", "midi_sha256", "midi_title", "prompt",
                                        "provider", "image_budget", "scenes", "created_at",
                                        "updated_at", "updated_ns", "images", "clips"}));
    // Keys are chapter indexes counted from 0 while file names count from 1: chapter 0 is stored
    // as chapter_01.
    EXPECT_EQ(record["images"], (ordered_json{{"0", "chapter_01.png"}}));
    EXPECT_EQ(record["clips"], ordered_json::object());
    EXPECT_EQ(story_scenes_from_json(record["scenes"]), scenes);
    EXPECT_EQ(record["created_at"].get<std::string>().size(), 20u);
    // The file is indented by two spaces and begins with the version; these are exactly its first
    // 23 characters.
    EXPECT_EQ(read_text(project / "story.json").substr(0, 23), "{\n  \"format_version\": 1");

    // A second picture keeps the creation time and adds its entry.
    write_text(project / "story.json",
               read_text(project / "story.json").replace(read_text(project / "story.json").find("\"created_at\": \"") + 15, 4, "1999"));
    // The searched text, from the quote before created_at to the quote that opens its value, is 15
    // characters long, so the edit above replaced the first four characters of the time. If this
    // save made a new time, "1999" would be lost.
    store.save_image(SONG, "song.mid", "a castle", "grok", 3, scenes, 4,
                     std::string("\xFF\xD8\xFF\xE0", 4));
    const ordered_json again = read_json(project / "story.json");
    EXPECT_EQ(again["created_at"].get<std::string>().substr(0, 4), "1999");
    // The extension follows the bytes and not the chapter: the JPEG signature makes chapter 4 a
    // .jpg next to the .png of chapter 0.
    EXPECT_EQ(again["images"], (ordered_json{{"0", "chapter_01.png"}, {"4", "chapter_05.jpg"}}));
    EXPECT_TRUE(tmp_files(dir.path()).empty());
}

TEST_F(StoryStoreTest, RefusedPicturesWriteNothing) {
    const auto scenes = five_scenes();
    // With five scenes, index 5 is the first one past the end, and -1 is the nearest one below the
    // start.
    EXPECT_EQ(error_of([&] { store.save_image(SONG, "t", "p", "grok", 1, scenes, 5, PNG); }),
              "Image chapter is outside the story");
    EXPECT_EQ(error_of([&] { store.save_image(SONG, "t", "p", "grok", 1, scenes, -1, PNG); }),
              "Image chapter is outside the story");
    EXPECT_EQ(error_of([&] {
                  store.save_image(SONG, "t", "p", "grok", 1, scenes, 0,
                                   std::string("RIFF\x10\0\0\0WAVEfmt ", 16));
              }),
              "Unrecognized image format");
    EXPECT_EQ(error_of([&] { store.save_image("A" + SONG.substr(1), "t", "p", "grok", 1, scenes, 0, PNG); }),
              "Invalid MIDI identity");
    // Not even the root folder may exist, so all these checks have to come before the first folder
    // is created.
    EXPECT_FALSE(fs::exists(store.root));
}

TEST_F(StoryStoreTest, AnotherPromptsManifestIsReplacedWhole) {
    const auto scenes = five_scenes();
    const fs::path project = store.project(SONG, "new", "grok");
    // The file lies in the folder of the prompt "new" but says it belongs to "old". The save must
    // compare the stored prompt and not rely on the folder name.
    write_text(project / "story.json",
               R"({"format_version": 1, "midi_sha256": ")" + SONG +
                   R"(", "prompt": "old", "pilot_pending": {"40:0": "req-1"}, "pilot_seconds": 40})");
    store.save_image(SONG, "t", "new", "grok", 2, scenes, 1, PNG);
    const ordered_json record = read_json(project / "story.json");
    EXPECT_EQ(record["prompt"], "new");
    // Pilot entries of the other prompt must go with it, or a pending request would be counted for
    // a story it was not made for.
    EXPECT_FALSE(record.contains("pilot_pending"));
    EXPECT_FALSE(record.contains("pilot_seconds"));
}

TEST_F(StoryStoreTest, UnknownKeysAndOrderSurviveUpdates) {
    const auto scenes = five_scenes();
    const fs::path project = store.save_image(SONG, "t", "p", "grok", 2, scenes, 0, PNG);
    ordered_json record = read_json(project / "story.json");
    // Stands for a field this code does not know. Its value is the UTF-8 form of an accented
    // letter, so the test also sees whether text is escaped when written back.
    record["from_a_newer_version"] = {{"x", "\xC3\xA9"}};
    write_text(project / "story.json", record.dump(2));
    const auto ns = record["updated_ns"];

    store.update_budget(SONG, "p", "grok", 5);
    store.mark_pilot_pending(SONG, "p", "grok", {0, 0.0, 8, 8.0}, "req-A1", 40);
    const ordered_json after = read_json(project / "story.json");
    EXPECT_EQ(after["image_budget"], 5);
    EXPECT_EQ(after["updated_ns"], ns);  // a budget change is no save
    EXPECT_EQ(after["from_a_newer_version"]["x"], "\xC3\xA9");
    EXPECT_NE(read_text(project / "story.json").find("\xC3\xA9"), std::string::npos);  // kept as UTF-8
    // Known and unknown keys keep their places, and the two new ones are added at the end. An
    // update therefore has to edit the record it read and not build a new one from known fields.
    std::vector<std::string> expected = keys_of(record);
    expected.push_back("pilot_pending");
    expected.push_back("pilot_seconds");
    EXPECT_EQ(keys_of(after), expected);
}

TEST_F(StoryStoreTest, BudgetChanges) {
    store.update_budget(SONG, "p", "grok", 3);  // no story yet: nothing happens
    EXPECT_FALSE(fs::exists(store.root));
    const fs::path project = store.project(SONG, "p", "grok");
    // This manifest lies in the folder for "p" but names the prompt "q". An update refuses such a
    // file, whereas save_image replaces it.
    write_text(project / "story.json",
               R"({"format_version": 1, "midi_sha256": ")" + SONG + R"(", "prompt": "q"})");
    EXPECT_EQ(error_of([&] { store.update_budget(SONG, "p", "grok", 3); }),
              "Budget does not match the saved story");
    write_text(project / "story.json", "{broken");
    // Any message will do here, since only the fact that a broken file raises an error matters.
    EXPECT_NE(error_of([&] { store.update_budget(SONG, "p", "grok", 3); }), "");
}

TEST_F(StoryStoreTest, PilotBookkeeping) {
    const auto scenes = five_scenes();
    const fs::path project = store.save_image(SONG, "t", "p", "grok", 1, scenes, 0, PNG);
    // Shot index 1 starts at 7.5, lasts 8 and ends at 15.5. Start and duration return in the saved
    // entry checked below.
    const PilotShot shot{1, 7.5, 8, 15.5};
    EXPECT_EQ(error_of([&] { store.mark_pilot_pending(SONG, "p", "grok", shot, std::string(101, 'a'), 40); }),
              "Invalid video request ID");
    EXPECT_EQ(error_of([&] { store.mark_pilot_pending(SONG, "p", "grok", shot, "a_b", 40); }),
              "Invalid video request ID");
    // 100 characters is the longest ID allowed, one less than the ID refused above.
    store.mark_pilot_pending(SONG, "p", "grok", shot, std::string(100, 'z'), 40);
    store.mark_pilot_pending(SONG, "p", "grok", {2, 15.0, 8, 23.0}, "req-2", 40);
    // The key joins the pilot length 40 and the shot index 1, so pilots of different lengths keep
    // separate entries.
    EXPECT_EQ(store.pilot_manifest(SONG, "p", "grok").pilot.pilot_pending.at("40:1"),
              std::string(100, 'z'));

    EXPECT_EQ(error_of([&] { test::save_pilot_clip(store, SONG, "p", "grok", shot, std::string(11, 'x'), 40, "m"); }),
              "Expected a completed MP4 clip");
    // 4 bytes of box size and 13 of text make 17. The explicit length keeps the leading zero
    // bytes.
    const std::string mp4("\0\0\0\x18" "ftypisom-rest", 17);
    const fs::path clip = test::save_pilot_clip(store, SONG, "p", "grok", shot, mp4, 40, "video-model-1");
    EXPECT_EQ(clip, project / "pilot_40_02.mp4");
    EXPECT_EQ(read_text(clip), mp4);
    const StoryManifest m = store.pilot_manifest(SONG, "p", "grok");
    // Saving a clip removes the pending entry of that shot only; shot 2 is still waiting and must
    // keep its request ID.
    EXPECT_EQ(m.pilot.pilot_pending.count("40:1"), 0u);
    EXPECT_EQ(m.pilot.pilot_pending.count("40:2"), 1u);
    EXPECT_EQ(m.pilot.pilot_seconds, 40);
    EXPECT_EQ(m.pilot.pilot_clips.at("40:1"),
              (PilotClipEntry{"pilot_40_02.mp4", 7.5, 8, "video-model-1", 40}));
    EXPECT_EQ(keys_of(read_json(project / "story.json")["pilot_clips"]["40:1"]),
              (std::vector<std::string>{"file", "start", "duration_s", "provider", "pilot_seconds"}));

    store.clear_pilot_pending(SONG, "p", "grok", "40:2");
    store.clear_pilot_pending(SONG, "p", "grok", "40:9");  // absent: no error
    EXPECT_TRUE(store.pilot_manifest(SONG, "p", "grok").pilot.pilot_pending.empty());
    // Without a story there is nothing to mark.
    EXPECT_NE(error_of([&] { store.mark_pilot_pending(SONG, "other", "grok", shot, "r", 40); }), "");
}

TEST_F(StoryStoreTest, FailedRenameKeepsTheTargetAndLeavesNoTemporary) {
    const fs::path target = dir.path() / "stories" / "story.json";
    // A folder with content stands where the file should go. A file cannot be renamed over a
    // directory, so the last step of the write fails whatever user runs the test.
    fs::create_directories(target / "inside");
    write_text(target / "inside" / "keep.txt", "old");
    EXPECT_THROW(atomic_write(target, "{}"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_text(target / "inside" / "keep.txt"), "old");
    EXPECT_TRUE(tmp_files(dir.path()).empty());

    // A failed write of a real manifest keeps the old one.
    const auto scenes = five_scenes();
    const fs::path project = store.save_image(SONG, "t", "p", "grok", 1, scenes, 0, PNG);
    const std::string before = read_text(project / "story.json");
    // Blocks the name that the picture of chapter 1 would take, so the save fails at the picture.
    fs::create_directories(project / "chapter_02.png" / "blocked");
    EXPECT_THROW(store.save_image(SONG, "t", "p", "grok", 1, scenes, 1, PNG), fs::filesystem_error);
    // The picture has to be written before the manifest. In the other order the manifest would
    // already name a picture that was never stored.
    EXPECT_EQ(read_text(project / "story.json"), before);
    EXPECT_TRUE(tmp_files(dir.path()).empty());
}

TEST_F(StoryStoreTest, TwoThreadsLoseNoUpdate) {
    const auto scenes = five_scenes();
    store.save_image(SONG, "t", "p", "grok", 1, scenes, 0, PNG);
    // Every call reads story.json, adds one key and writes the whole file back. Unless a lock
    // covers all three steps, one thread can write back a copy that lacks the key the other has
    // just added.
    const auto mark = [&](int seconds) {
        for (int i = 0; i < 200; ++i)
            store.mark_pilot_pending(SONG, "p", "grok", {i, 0.0, 1, 1.0},
                                     "req-" + std::to_string(seconds) + "-" + std::to_string(i),
                                     seconds);
    };
    // The two lengths keep the keys apart, "40:0" to "40:199" and "41:0" to "41:199", so a count
    // below 2 x 200 = 400 can only come from a lost update.
    std::thread window(mark, 40);
    std::thread motion(mark, 41);
    // Both threads must be joined before the file is read, and before the locals that mark
    // captures by reference go away.
    window.join();
    motion.join();
    const StoryManifest m = store.pilot_manifest(SONG, "p", "grok");
    EXPECT_EQ(m.pilot.pilot_pending.size(), 400u);
    EXPECT_EQ(m.pilot.pilot_pending.at("41:199"), "req-41-199");
    EXPECT_EQ(m.images.at(0), "chapter_01.png");
}

TEST_F(StoryStoreTest, ListingsFilterAndOrder) {
    const fs::path song = store.root / SONG;
    // The extra text goes in just before the closing brace, so it must be empty or begin with a
    // comma.
    const auto manifest = [&](const char* folder, const std::string& extra) {
        write_text(song / folder / "story.json",
                   R"({"format_version": 1, "midi_sha256": ")" + SONG +
                       R"(", "prompt": "p", "provider": "grok")" + extra + "}");
    };
    // "b" is written before "a" with the same time, so that the order of writing cannot explain
    // the order in the result.
    manifest("b", R"(, "updated_ns": 5)");
    manifest("a", R"(, "updated_ns": 5)");
    manifest("c", "");
    manifest("d", R"(, "updated_ns": 2)");
    // From here to "j" each file fails for one reason: no JSON, no object, another format version,
    // another song, a prompt that is a number, and an unknown provider. None of them may stop the
    // listing of the others.
    write_text(song / "e" / "story.json", "not json");
    write_text(song / "f" / "story.json", "[1, 2]");
    write_text(song / "g" / "story.json",
               R"({"format_version": 2, "midi_sha256": ")" + SONG + R"(", "prompt": "p", "provider": "grok"})");
    write_text(song / "h" / "story.json",
               R"({"format_version": 1, "midi_sha256": ")" + OTHER_SONG + R"(", "prompt": "p", "provider": "grok"})");
    write_text(song / "i" / "story.json",
               R"({"format_version": 1, "midi_sha256": ")" + SONG + R"(", "prompt": 3, "provider": "grok"})");
    write_text(song / "j" / "story.json",
               R"({"format_version": 1, "midi_sha256": ")" + SONG + R"(", "prompt": "p", "provider": "other"})");
    std::vector<std::string> order;
    for (const auto& listed : store.list_stories(SONG)) order.push_back(listed.project.filename().string());
    // Older stories come first and a missing time sorts before all others. The tie at 5 is settled
    // by the folder name, which puts "a" before "b".
    EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "a", "b"}));
    // Folder "h" names this song but lies under the other one. Only the song's own folder is
    // searched.
    EXPECT_TRUE(store.list_stories(OTHER_SONG).empty());
    // The text has 64 characters but is no valid identity. A listing answers that with an empty
    // result, where project() throws.
    EXPECT_TRUE(store.list_stories("../" + SONG.substr(3)).empty());
    // World plans have a file of their own, world_plan.json, and these folders hold only
    // story.json.
    EXPECT_TRUE(store.list_world_plans(SONG).empty());
}

TEST_F(StoryStoreTest, WorldPlansAreValidatedBeforeTheyAreSaved) {
    const auto scenes = five_scenes();
    ordered_json bad = valid_plan();
    // One bad palette in one chapter is enough to refuse the whole plan, and the message names the
    // value.
    bad["chapters"][0]["palette"] = "Azure";
    EXPECT_EQ(error_of([&] {
                  store.save_world_plan(SONG, "t", AUTO_WORLD_PROMPT, "openai", bad, scenes);
              }),
              "Unsupported world palette: Azure");
    EXPECT_FALSE(fs::exists(store.root));
    ordered_json extra = valid_plan();
    extra["secret_field"] = 1;
    const fs::path project =
        store.save_world_plan(SONG, "t.mid", AUTO_WORLD_PROMPT, "openai", extra, scenes);
    const ordered_json record = read_json(project / "world_plan.json");
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"format_version", "midi_sha256", "midi_title", "prompt",
                                        "provider", "world_plan", "updated_ns"}));
    // Unknown fields inside the plan are dropped when it is saved. This differs from story.json,
    // where unknown keys survive an update.
    EXPECT_FALSE(record["world_plan"].contains("secret_field"));
    const auto listed = store.list_world_plans(SONG);
    ASSERT_EQ(listed.size(), 1u);
    // Both sides go through the validator, so the stored plan is compared in the same checked form
    // as the original.
    EXPECT_EQ(validate_world_plan(listed[0].manifest.world_plan, scenes),
              validate_world_plan(valid_plan(), scenes));
}

TEST_F(StoryStoreTest, LoadImagesStaysInsideTheProject) {
    const auto scenes = five_scenes();
    const fs::path project = store.save_image(SONG, "t", "p", "grok", 5, scenes, 0, PNG);
    write_text(project.parent_path() / "x", PNG);
    write_text(project / "sub" / "chapter_01.png", PNG);
    write_text(project / "cover.png", PNG);
    write_text(dir.path() / "outside" / "chapter_04.png", PNG);
    // The name fits a chapter and the target is a good PNG, but the target lies outside the
    // project.
    fs::create_symlink(dir.path() / "outside" / "chapter_04.png", project / "chapter_04.png");
    std::string huge = PNG;
    huge[17] = '\x01';
    write_text(project / "chapter_05.png", huge);
    write_text(project / "chapter_03.png", PNG);
    ordered_json record = read_json(project / "story.json");
    // Apart from "0", every entry breaks at least one rule: "../x" and "sub/chapter_01.png" point
    // away from the project folder itself, cover.png is no chapter name, "x" is no number, and the
    // keys from 5 up lie beyond the last chapter.
    record["images"] = {{"0", "chapter_01.png"}, {"1", "../x"},           {"2", "sub/chapter_01.png"},
                        {"3", "cover.png"},      {"x", "chapter_03.png"}, {"5", 7},
                        {"6", "chapter_04.png"}, {"7", "chapter_05.png"}, {"8", "chapter_09.png"},
                        {"9", "chapter_03.png"}};
    const auto images = store.load_images(project, story_manifest_from_json(record));
    // Bad entries are passed over one by one without an error, so the good picture still loads.
    ASSERT_EQ(images.size(), 1u);  // "9" is no chapter of a story
    EXPECT_EQ(images[0].chapter, 0);
    EXPECT_EQ(images[0].bytes, PNG);
}

}  // namespace
}  // namespace arvolin

namespace arvolin {
namespace {

// A text of `depth` nested arrays under one key.
std::string nested_field(const std::string& before, std::size_t depth) {
    // The text passed in must be an object without its closing brace and with at least one field,
    // since a comma is added first and the brace last. A depth of 2 appends "deep" with the value
    // [[]].
    return before + ", \"deep\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST_F(StoryStoreTest, WronglyTypedFieldsCountAsAbsent) {
    struct Case {
        const char* field;
        const char* value;
    };
    const Case cases[] = {
        {"images", R"({"0": 5, "1": null, "2": ["chapter_03.png"], "3": "chapter_04.png"})"},
        {"images", "[1, 2]"},
        {"clips", R"({"0": {"file": null, "duration_s": "long", "provider": 3}})"},
        {"pilot_clips", R"({"40:0": {"file": 5, "start": "zero", "duration_s": 1.5, "pilot_seconds": {}}})"},
        {"pilot_pending", R"({"40:0": 17})"},
        {"pilot_seconds", R"("forty")"},
        {"image_budget", "1e400"},
        {"scenes", R"({"index": 0})"},
        {"updated_ns", "18446744073709551615"},
        {"prompt", "7"},
    };
    for (const Case& c : cases) {
        ordered_json record = ordered_json::parse(R"({"format_version": 1, "prompt": "p", "provider": "grok"})");
        // Parsing with exceptions turned off gives a discarded value for text the parser cannot
        // take, such as a number beyond the range of a double. The next line then puts in a huge
        // but finite number, so the field still holds something no budget can be.
        record[c.field] = ordered_json::parse(c.value, nullptr, false);
        if (record[c.field].is_discarded()) record[c.field] = 1e300;
        StoryManifest m;
        // A wrong type in one field must not make the whole manifest unreadable, since the other
        // fields may still be good.
        EXPECT_NO_THROW(m = story_manifest_from_json(record)) << c.field;
        if (std::string(c.field) == "images") {
            const bool listed = std::string(c.value) == "[1, 2]";
            // Of the four entries only "3" holds text. The number, the null and the array are left
            // out, and for a list in place of the object nothing remains.
            const std::map<int, std::string> expected =
                listed ? std::map<int, std::string>{} : std::map<int, std::string>{{3, "chapter_04.png"}};
            EXPECT_EQ(m.images, expected) << c.value;
        }
        if (std::string(c.field) == "clips") {
            // The entry itself is an object, so it stays under chapter 0 while its wrongly typed
            // fields fall back to empty text and 0.
            EXPECT_EQ(m.clips.at(0), (ChapterClipEntry{"", 0.0, ""}));
        }
        if (std::string(c.field) == "pilot_clips") {
            EXPECT_EQ(m.pilot.pilot_clips.at("40:0").file, "");
        }
        if (std::string(c.field) == "pilot_pending") {
            EXPECT_TRUE(m.pilot.pilot_pending.empty());
        }
        if (std::string(c.field) == "pilot_seconds") {
            EXPECT_EQ(m.pilot.pilot_seconds, 0);
        }
        if (std::string(c.field) == "updated_ns") {
            // The value is 2^64 - 1, the largest unsigned 64-bit number. It is treated as no time
            // at all and not wrapped to a negative one.
            EXPECT_FALSE(m.updated_ns);
        }
        if (std::string(c.field) == "prompt") {
            EXPECT_EQ(m.prompt, "");
        }
        // None of the cases leaves a usable pilot length or a clip with its own file name, so the
        // default of 40 must come back.
        EXPECT_EQ(pilot_seconds_to_restore(m), 40) << c.field;
    }
}

TEST_F(StoryStoreTest, DeeplyNestedFilesAreSkippedOrRefusedWithoutCrashing) {
    const auto scenes = five_scenes();
    const fs::path project = store.save_image(SONG, "t", "p", "grok", 3, scenes, 0, PNG);
    store.save_world_plan(SONG, "t", AUTO_WORLD_PROMPT, "grok", valid_plan(), scenes);
    const fs::path plan_file = store.project(SONG, AUTO_WORLD_PROMPT, "grok") / "world_plan.json";
    std::string story = read_text(project / "story.json");
    // Cuts the text at its last closing brace, the form nested_field needs.
    story = story.substr(0, story.rfind('}'));
    std::string plan = read_text(plan_file);
    plan = plan.substr(0, plan.rfind('}'));
    // Just inside the limit the files list as before; far beyond it they are skipped.
    write_text(project / "story.json", nested_field(story, 500));
    // 500 arrays inside the outer object make 501 levels, still below the limit of 512.
    write_text(plan_file, nested_field(plan, 500));
    EXPECT_EQ(store.list_stories(SONG).size(), 1u);
    EXPECT_EQ(store.list_world_plans(SONG).size(), 1u);
    // Walking 100000 levels by recursion could use up the call stack, so the depth has to be
    // limited before such a value is built.
    write_text(project / "story.json", nested_field(story, 100000));
    write_text(plan_file, nested_field(plan, 100000));
    EXPECT_TRUE(store.list_stories(SONG).empty());
    EXPECT_TRUE(store.list_world_plans(SONG).empty());
    // An update refuses it with a plain sentence and leaves the file as it was.
    const std::string before = read_text(project / "story.json");
    // A listing may pass over a bad file, but an update was asked for this one story and must
    // report why it cannot be done.
    EXPECT_EQ(error_of([&] { store.update_budget(SONG, "p", "grok", 2); }),
              "The saved story is not usable: it nests deeper than 512 levels.");
    EXPECT_EQ(error_of([&] { store.mark_pilot_pending(SONG, "p", "grok", PilotShot{0, 0, 8, 8}, "abc", 40); }),
              "The saved story is not usable: it nests deeper than 512 levels.");
    // The file must stay byte for byte as it was, so nothing may be written before the depth is
    // known.
    EXPECT_EQ(read_text(project / "story.json"), before);
}

TEST_F(StoryStoreTest, OnlyChaptersZeroToFourAreReadInTheirStoredOrderOnceEach) {
    const auto scenes = five_scenes();
    const fs::path project = store.save_image(SONG, "t", "p", "grok", 5, scenes, 0, PNG);
    write_text(project / "chapter_05.png", PNG);
    ordered_json record = read_json(project / "story.json");
    // Ten entries naming one file, keys outside the chapters and spellings of them: only "4", "0"
    // and "2" count, in that order.
    record["images"] = {{"4", "chapter_05.png"}, {"9", "chapter_01.png"}, {"0", "chapter_01.png"},
                        {"00", "chapter_01.png"}, {"+1", "chapter_01.png"}, {"-0", "chapter_01.png"},
                        {"2", "chapter_01.png"}, {"5", "chapter_01.png"}, {"12", "chapter_01.png"},
                        {" 3", "chapter_01.png"}};
    const StoryManifest manifest = story_manifest_from_json(record);
    // A lenient number parser would read "00" and "-0" as 0, "+1" as 1 and " 3" as 3. The key has
    // to be spelled exactly as its digit, or one chapter could appear twice.
    const auto images = store.load_images(project, manifest);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].chapter, 4);
    EXPECT_EQ(images[1].chapter, 0);
    EXPECT_EQ(images[2].chapter, 2);
    // Once each applies to chapters and not to files: two chapters may show the same picture.
    EXPECT_EQ(images[1].file, images[2].file);
    for (const auto& picture : images) EXPECT_EQ(picture.bytes, PNG);
    // The list of names taken straight from the JSON must follow the same rules as the loader, or
    // the two would disagree on which pictures a story has.
    EXPECT_EQ(stored_picture_names(record["images"]),
              (std::vector<std::pair<int, std::string>>{{4, "chapter_05.png"}, {0, "chapter_01.png"}, {2, "chapter_01.png"}}));
}

TEST_F(StoryStoreTest, ManyImageKeysListAndLoad) {
    // A hand-made story.json of 30,000 "images" keys (within the listing's size limit) lists and
    // loads like a small one.
    const auto scenes = five_scenes();
    const fs::path project = store.save_image(SONG, "t", "p", "grok", 5, scenes, 0, PNG);
    ordered_json record = read_json(project / "story.json");
    ordered_json images = ordered_json::object();
    // The test and decrement in one step make i run from 29999 down to 0, so the five real
    // chapters are the last keys stored.
    for (int i = 30000; i-- > 0;) images[std::to_string(i)] = "chapter_01.png";
    record["images"] = std::move(images);
    // Written without indentation, an entry takes up to 25 bytes, which gives about 0.74 MB in all
    // and stays below the limit of 1 MB.
    write_text(project / "story.json", record.dump());
    const auto listed = store.list_stories(SONG);
    ASSERT_EQ(listed.size(), 1u);
    const auto pictures = store.load_images(listed[0].project, listed[0].manifest);
    // All keys name the same file, but only 0 to 4 are chapters, so five pictures are loaded
    // however long the list is.
    ASSERT_EQ(pictures.size(), 5u);
    EXPECT_EQ(pictures.front().chapter, 4);  // stored from the highest key down
    EXPECT_EQ(pictures.back().chapter, 0);
    // An update keeps every key in its order.
    store.update_budget(SONG, "p", "grok", 2);
    const ordered_json after = read_json(project / "story.json");
    // Loading uses five of the keys but the update keeps all 30000. It must not write the images
    // back from the filtered manifest.
    EXPECT_EQ(after["images"].size(), 30000u);
    EXPECT_EQ(after["images"].begin().key(), "29999");
}

// "1.2 MB" as the store writes a size.
std::string megabytes(std::uintmax_t bytes) {
    char text[32];
    // Counts in units of 1,000,000 bytes, so 1239000 bytes give "1.2 MB". The text must match the
    // store's own rounding, as the tests compare whole sentences.
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator has no defined order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// A hand-made story.json of 50,000 "images" keys (1.2 MB) is over the size limit: the listing
// passes it over and names it, and every other reader refuses it with the same sentence, unread,
// leaving the folder as it was.
TEST_F(StoryStoreTest, AStoryFileOverTheSizeLimitIsRefusedByEveryReaderAndKept) {
    const auto scenes = five_scenes();
    const fs::path project = store.save_image(SONG, "t", "p", "grok", 5, scenes, 0, PNG);
    const fs::path manifest = project / "story.json";
    ordered_json record = read_json(manifest);
    ordered_json images = ordered_json::object();
    for (int i = 50000; i-- > 0;) images[std::to_string(i)] = "chapter_01.png";
    record["images"] = std::move(images);
    // Gives clear_pilot_pending an entry it could remove, so that its refusal is due to the size
    // and not to a lack of work.
    record["pilot_pending"] = {{"40:0", "req-1"}};
    write_text(manifest, record.dump());
    const std::uintmax_t size = fs::file_size(manifest);
    // Checked with ASSERT because the rest of the test means nothing if the file is within the
    // limit.
    ASSERT_GT(size, MAX_STORY_FILE_BYTES);
    const std::string before = read_text(manifest);
    const std::vector<std::string> files = files_in(project);

    std::vector<SkippedStoryFile> skipped;
    // The optional second argument collects the files that were passed over. Without it the same
    // listing reports nothing about them.
    EXPECT_TRUE(store.list_stories(SONG, &skipped).empty());
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].bytes, size);
    EXPECT_EQ(skipped_story_file_text(skipped[0]),
              "Skipped a saved story file of " + megabytes(size) + " (larger than 1 MB): " + manifest.string());

    const std::string refused = "The saved story file of " + megabytes(size) + " is larger than 1 MB.";
    const std::string mp4("\0\0\0\x18" "ftypisom-rest", 17);
    const PilotShot shot{1, 7.5, 8, 15.5};
    // Covers updates as well as plain reading, since each update has to read the manifest first.
    // The name is there only to mark a failure.
    const std::pair<const char*, std::function<void()>> readers[] = {
        {"save_image", [&] { store.save_image(SONG, "t", "p", "grok", 3, scenes, 1, PNG); }},
        {"update_budget", [&] { store.update_budget(SONG, "p", "grok", 2); }},
        {"pilot_manifest", [&] { store.pilot_manifest(SONG, "p", "grok"); }},
        {"mark_pilot_pending", [&] { store.mark_pilot_pending(SONG, "p", "grok", shot, "req-2", 40); }},
        {"save_pilot_clip", [&] { test::save_pilot_clip(store, SONG, "p", "grok", shot, mp4, 40, "video-model-1"); }},
        {"clear_pilot_pending", [&] { store.clear_pilot_pending(SONG, "p", "grok", "40:0"); }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        // Each action runs twice, once for the type of the error and once for its text. That works
        // because a refused call changes nothing, so the second run meets the same file.
        EXPECT_THROW(read(), StoryFileTooLarge);
        EXPECT_EQ(error_of(read), refused);
        EXPECT_EQ(read_text(manifest), before);
        // A refused save must not leave a picture, a clip or a temporary file behind, so the names
        // in the folder are compared too.
        EXPECT_EQ(files_in(project), files);
    }
}

TEST_F(StoryStoreTest, AFifoOrDeviceInTheStoreIsNeverOpenedForReading) {
    const auto scenes = five_scenes();
    const fs::path project = store.save_image(SONG, "t", "p", "grok", 5, scenes, 0, PNG);
    ordered_json record = read_json(project / "story.json");
    record["images"]["1"] = "chapter_02.png";
    write_text(project / "story.json", record.dump());
    // Opening a FIFO for reading waits until someone opens it for writing, and nobody does here.
    // The kind of file must be checked first, or the test would hang instead of failing.
    ASSERT_EQ(::mkfifo((project / "chapter_02.png").c_str(), 0600), 0);
    const fs::path other = store.project(SONG, "q", "grok");
    fs::create_directories(other);
    ASSERT_EQ(::mkfifo((other / "story.json").c_str(), 0600), 0);
    const auto listed = store.list_stories(SONG);  // would block in open() on the FIFO
    ASSERT_EQ(listed.size(), 1u);
    const auto pictures = store.load_images(listed[0].project, listed[0].manifest);
    // Chapter 1 points to the FIFO and is left out, while the regular file of chapter 0 still
    // loads.
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].chapter, 0);
    // An update cannot skip the file as the listing does, so it has to fail with the store's own
    // error.
    EXPECT_THROW(store.update_budget(SONG, "q", "grok", 2), StoryStoreError);
    write_text(dir.path() / "song.mid", "MThd");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.mid").c_str(), 0600), 0);
    EXPECT_THROW(midi_fingerprint(dir.path() / "fifo.mid"), std::runtime_error);
    // The same call on a regular file still works, which shows that the refusal above comes from
    // the kind of file and not from the folder.
    EXPECT_EQ(midi_fingerprint(dir.path() / "song.mid"), sha256_hex("MThd"));
}

// A stored length is used when it has saved shots or when nothing is saved at all. Otherwise the
// longest saved pilot is taken, with preference for one that has its first shot: from "9:1" and
// "5:0" the answer is 5. Without a usable length or any shot it is 40.
TEST(PilotSecondsToRestore, ALengthWithSavedShots) {
    struct Case {
        const char* seconds;    // stored "pilot_seconds"
        std::vector<std::string> saved;  // keys with their own file
        int expected;
    };
    const Case cases[] = {
        {"10", {"8:0", "8:1", "9:0", "9:1"}, 9},  // a failed 10 s run: the longest saved pilot
        {"8", {"8:0", "9:0"}, 8},                 // the stored length has shots
        {"10", {}, 10},                           // nothing saved: the stored length
        {"12", {"9:1", "5:0"}, 5},                // a pilot whose first shot is saved first
        {"\"x\"", {}, 40},
        {"700", {"600:0"}, 600},
        {"0", {"1:0"}, 1},
    };
    for (const Case& c : cases) {
        ordered_json record = {{"pilot_seconds", ordered_json::parse(c.seconds)}, {"pilot_clips", ordered_json::object()}};
        for (const std::string& key : c.saved) {
            // Splits a key at the colon: "9:1" gives the length 9 and the index 1, for which the
            // file name below becomes pilot_09_02.mp4.
            const int s = std::stoi(key.substr(0, key.find(':')));
            const int i = std::stoi(key.substr(key.find(':') + 1));
            record["pilot_clips"][key] = {{"file", pilot_clip_file_name(s, i)}};
        }
        // If this entry counted, the case "12" would give 7 instead of 5, since 7 is longer and
        // has its first shot.
        record["pilot_clips"]["7:0"] = {{"file", "elsewhere.mp4"}};  // not its own file: no shot
        EXPECT_EQ(pilot_seconds_to_restore(story_manifest_from_json(record)), c.expected) << c.seconds;
    }
}

TEST_F(StoryStoreTest, AStreamedClipIsRenamedWhenWholeAndLeavesNothingWhenNot) {
    const auto scenes = five_scenes();
    const fs::path project = store.save_image(SONG, "t", "p", "grok", 5, scenes, 0, PNG);
    const PilotShot shot{0, 0.0, 8, 8.0};
    // A link planted under the temporary name is replaced, never written through.
    write_text(dir.path() / "victim", "keep");
    // The link sits exactly where the clip's temporary file will be. Opening that name without
    // removing it first would overwrite the victim file.
    fs::create_symlink(dir.path() / "victim", project / "pilot_40_01.mp4.tmp");
    {
        auto clip = store.begin_pilot_clip(SONG, "p", "grok", shot, 40);
        // The first piece holds only 4 bytes and the "ftyp" mark comes with the second, so the
        // check for a completed clip must work across several writes.
        clip->write(std::string("\0\0\0\x18", 4));
        clip->write("ftypisom");
        clip->write(std::string(100000, 'v'));
        // Until the clip is finished its data is only under the temporary name, so nobody can take
        // a half-written file for a clip.
        EXPECT_FALSE(fs::exists(project / "pilot_40_01.mp4"));
        const fs::path saved = store.finish_pilot_clip(*clip, SONG, "p", "grok", shot, 40, "model");
        EXPECT_EQ(saved, project / "pilot_40_01.mp4");
    }
    // The three pieces add up to 4 + 8 + 100000 = 100012 bytes.
    EXPECT_EQ(fs::file_size(project / "pilot_40_01.mp4"), 100012u);
    EXPECT_EQ(read_text(dir.path() / "victim"), "keep");
    // Finishing also records the clip, under the index counted from 0 and with the file number
    // counted from 1.
    EXPECT_EQ(read_json(project / "story.json")["pilot_clips"]["40:0"]["file"], "pilot_40_01.mp4");
    {
        auto clip = store.begin_pilot_clip(SONG, "p", "grok", PilotShot{1, 7.5, 8, 15.5}, 40);
        clip->write("<html>not a clip</html>");
        // The content is judged at the end and not while it is written, so a wrong body, such as a
        // web page sent in place of a video, is turned away here.
        EXPECT_EQ(error_of([&] { store.finish_pilot_clip(*clip, SONG, "p", "grok", PilotShot{1, 7.5, 8, 15.5}, 40, "m"); }),
                  "Expected a completed MP4 clip");
    }
    {
        auto clip = store.begin_pilot_clip(SONG, "p", "grok", PilotShot{2, 15, 8, 23}, 40);
        clip->write("partial");  // a download that failed half way: the writer goes away unfinished
    }
    // Both unfinished writers have gone out of scope by now, and their destructors must have
    // removed the temporary files. The check has to stay after those blocks.
    EXPECT_TRUE(tmp_files(dir.path()).empty());
    EXPECT_FALSE(fs::exists(project / "pilot_40_02.mp4"));
    EXPECT_FALSE(fs::exists(project / "pilot_40_03.mp4"));
}

}  // namespace
}  // namespace arvolin
