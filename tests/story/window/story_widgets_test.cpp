// The story widgets driven by synthesized events, with a fixed-width measurer (10 pixels a
// character) and a clipboard of our own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "story/window/story_widgets.h"
#include "support/pushed_events.h"

namespace arvolin {
namespace {

using testing::key_press;
using testing::mouse_press;
using testing::mouse_wheel;
using testing::text_input;

const TextMeasurer FIXED = [](std::string_view text) {
    int count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count * 10;
};

struct FakeClipboard {
    std::string text;
    bool refuse = false;
    StoryClipboard board() {
        return {[this] { return text; }, [this](const std::string& t) {
                    if (refuse) return false;
                    text = t;
                    return true;
                }};
    }
};

// 100 pixels of wrap width: ten characters a line.
StoryPromptEditor editor_with(const std::string& text, FakeClipboard& clip, int height = 200) {
    StoryPromptEditor editor(text);
    editor.rect = Rect{0, 0, 132, height};
    editor.focused = true;
    editor.clipboard = clip.board();
    return editor;
}

TEST(StoryPromptEditor, WrapsWhereTheWidthRunsOutAndKeepsLineFeedsOutOfLines) {
    FakeClipboard clip;
    StoryPromptEditor editor = editor_with("abcdefghijKL\n\nxy\n", clip);
    const auto& lines = editor.lines(FIXED);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].start, 0u);
    EXPECT_EQ(lines[0].end, 10u);
    EXPECT_EQ(lines[1].start, 10u);  // soft wrap: end of one is the start of the next
    EXPECT_EQ(lines[1].end, 12u);
    EXPECT_EQ(lines[2].start, 13u);
    EXPECT_EQ(lines[2].end, 13u);
    EXPECT_EQ(lines[3].text, U"xy");
    EXPECT_EQ(lines[4].start, 17u);  // a trailing line feed ends with an empty line
    EXPECT_TRUE(lines[4].text.empty());

    // Typing at the end of a full line moves the new character to the next line.
    StoryPromptEditor full = editor_with("abcdefghij", clip);
    EXPECT_EQ(full.lines(FIXED).size(), 1u);
    full.handle(text_input("k"), FIXED);
    ASSERT_EQ(full.lines(FIXED).size(), 2u);
    EXPECT_EQ(full.lines(FIXED)[1].text, U"k");
}

// Words move whole to the next line; blanks stay at the end of theirs; only a word wider than a
// line is broken where the width runs out.
TEST(StoryPromptEditor, WrapsAtBlanksAndBreaksOnlyAWordWiderThanALine) {
    struct Case {
        const char* text;
        std::vector<std::u32string> lines;
    };
    const Case cases[] = {
        {"five lands as the music", {U"five lands ", U"as the ", U"music"}},
        {"a supercalifragilistic word", {U"a ", U"supercalif", U"ragilistic ", U"word"}},
        {"abcdefghij   k", {U"abcdefghij   ", U"k"}},
        {"one two\nthree four five", {U"one two", U"three four ", U"five"}},
        {"exactly ten", {U"exactly ", U"ten"}},
    };
    FakeClipboard clip;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StoryPromptEditor editor = editor_with(c.text, clip);
        const auto& lines = editor.lines(FIXED);
        std::vector<std::u32string> texts;
        for (const WrappedLine& line : lines) texts.push_back(line.text);
        EXPECT_EQ(texts, c.lines);
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const bool line_feed = lines[i].end < editor.text.size() && editor.text[lines[i].end] == U'\n';
            EXPECT_EQ(lines[i + 1].start, lines[i].end + (line_feed ? 1 : 0));
            EXPECT_EQ(lines[i].end - lines[i].start, lines[i].text.size());
        }
    }
    // Typing on at the end of a full line takes the word being typed along to the next line.
    StoryPromptEditor typing = editor_with("the music", clip);
    typing.handle(text_input("al"), FIXED);
    ASSERT_EQ(typing.lines(FIXED).size(), 2u);
    EXPECT_EQ(typing.lines(FIXED)[1].text, U"musical");
}

TEST(StoryPromptEditor, HomeEndAtASoftWrapAndUpDownKeepTheColumn) {
    FakeClipboard clip;
    StoryPromptEditor editor = editor_with("abcdefghijKLMNOPQRSTuv\nxyz", clip);
    editor.cursor = 10;  // the soft wrap point: the first line holds it
    editor.handle(key_press(SDLK_HOME), FIXED);
    EXPECT_EQ(editor.cursor, 0u);
    editor.cursor = 10;
    editor.handle(key_press(SDLK_END), FIXED);
    EXPECT_EQ(editor.cursor, 10u);
    editor.cursor = 18;  // line 1, column 8
    editor.handle(key_press(SDLK_DOWN), FIXED);
    EXPECT_EQ(editor.cursor, 22u);  // line "uv" is shorter: its end
    editor.handle(key_press(SDLK_DOWN), FIXED);
    EXPECT_EQ(editor.cursor, 25u);  // "xyz", column 2
    editor.handle(key_press(SDLK_DOWN), FIXED);
    EXPECT_EQ(editor.cursor, 25u);  // clamped to the last line
    editor.handle(key_press(SDLK_UP), FIXED);
    EXPECT_EQ(editor.cursor, 22u);
}

TEST(StoryPromptEditor, EditingKeysSelectionAndClipboard) {
    FakeClipboard clip;
    StoryPromptEditor editor = editor_with("hello", clip);
    editor.cursor = 0;
    EXPECT_TRUE(editor.handle(key_press(SDLK_BACKSPACE), FIXED));
    EXPECT_EQ(editor.text_utf8(), "hello");
    editor.cursor = 5;
    EXPECT_TRUE(editor.handle(key_press(SDLK_DELETE), FIXED));
    EXPECT_EQ(editor.text_utf8(), "hello");
    EXPECT_TRUE(editor.handle(key_press(SDLK_BACKSPACE), FIXED));
    EXPECT_EQ(editor.text_utf8(), "hell");

    EXPECT_FALSE(editor.handle(key_press(SDLK_c, KMOD_LCTRL), FIXED));  // no selection: nothing copied
    EXPECT_EQ(clip.text, "");
    editor.handle(key_press(SDLK_a, KMOD_LCTRL), FIXED);
    EXPECT_TRUE(editor.handle(key_press(SDLK_x, KMOD_LCTRL), FIXED));
    EXPECT_EQ(clip.text, "hell");
    EXPECT_EQ(editor.text_utf8(), "");

    clip.text = "one\r\ntwo\rthree";
    EXPECT_TRUE(editor.handle(key_press(SDLK_v, KMOD_LGUI), FIXED));
    EXPECT_EQ(editor.text_utf8(), "one\ntwo\nthree");
    EXPECT_EQ(editor.cursor, 13u);

    // Ctrl+A then typing replaces everything; code points, not bytes.
    editor.handle(key_press(SDLK_a, KMOD_LCTRL), FIXED);
    editor.handle(text_input("\xC3\xA9t\xC3\xA9"), FIXED);
    EXPECT_EQ(editor.text_utf8(), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(editor.cursor, 3u);
    EXPECT_FALSE(editor.anchor.has_value());

    // A refused copy keeps the text for Ctrl+X.
    clip.refuse = true;
    editor.handle(key_press(SDLK_a, KMOD_LCTRL), FIXED);
    EXPECT_FALSE(editor.handle(key_press(SDLK_x, KMOD_LCTRL), FIXED));
    EXPECT_EQ(editor.text_utf8(), "\xC3\xA9t\xC3\xA9");
}

TEST(StoryPromptEditor, WheelScrollsWithoutFocusAndPressesPlaceTheCursor) {
    FakeClipboard clip;
    std::string many;
    for (int i = 0; i < 30; ++i) many += "line\n";
    StoryPromptEditor editor = editor_with(many, clip, 16 + 23 * 5);  // five visible lines
    editor.focused = false;
    EXPECT_EQ(editor.max_scroll(FIXED), 26);
    editor.handle(mouse_wheel(-2, 20, 20), FIXED);
    EXPECT_EQ(editor.scroll, 6);
    EXPECT_FALSE(editor.follow_cursor);
    editor.handle(mouse_wheel(-2, 500, 20), FIXED);  // outside: nothing
    EXPECT_EQ(editor.scroll, 6);
    editor.handle(mouse_wheel(100, 20, 20), FIXED);
    EXPECT_EQ(editor.scroll, 0);

    // A press on row 1 at 2.5 characters from the text's left edge: the smallest count whose
    // width reaches the pointer.
    editor.handle(mouse_press(9 + 25, 8 + 23 + 5), FIXED);
    EXPECT_TRUE(editor.focused);
    EXPECT_EQ(editor.cursor, 5u + 3u);
    EXPECT_TRUE(editor.follow_cursor);
    editor.handle(mouse_press(500, 500), FIXED);
    EXPECT_FALSE(editor.focused);
    // Unfocused, keys are not taken.
    EXPECT_FALSE(editor.handle(text_input("z"), FIXED));
    EXPECT_EQ(editor.text_utf8(), many);
}

TEST(StoryNumberField, TypingPastingAndCommitting) {
    FakeClipboard clip;
    StoryNumberField budget(3, 1, 5);
    budget.rect = Rect{0, 0, 100, 30};
    budget.clipboard = clip.board();
    budget.handle(mouse_press(10, 10));
    EXPECT_TRUE(budget.focused);
    EXPECT_TRUE(budget.selected_all);
    EXPECT_TRUE(budget.handle(text_input("9")));
    EXPECT_EQ(budget.text, "9");
    EXPECT_EQ(budget.value(), 5);
    budget.handle(key_press(SDLK_RETURN));
    EXPECT_EQ(budget.text, "5");
    EXPECT_FALSE(budget.focused);

    StoryNumberField seconds(40, 1, 600);
    seconds.rect = Rect{0, 0, 100, 30};
    seconds.clipboard = clip.board();
    seconds.handle(mouse_press(10, 10));
    seconds.handle(text_input("1234567"));
    EXPECT_EQ(seconds.text, "234567");
    EXPECT_EQ(seconds.value(), 600);
    seconds.handle(key_press(SDLK_BACKSPACE));
    EXPECT_EQ(seconds.text, "23456");
    clip.text = "x12345678";
    seconds.handle(key_press(SDLK_v, KMOD_LCTRL));
    EXPECT_EQ(seconds.text, "23456123456");  // pasting appends at most six digits, uncut
    seconds.handle(key_press(SDLK_a, KMOD_LCTRL));
    seconds.handle(key_press(SDLK_BACKSPACE));
    EXPECT_EQ(seconds.text, "");
    EXPECT_EQ(seconds.value(), 1);  // not a number: the minimum
    seconds.handle(mouse_press(500, 500));  // losing focus commits
    EXPECT_EQ(seconds.text, "1");
    seconds.handle(mouse_press(10, 10));
    EXPECT_TRUE(seconds.handle(key_press(SDLK_UP)));
    EXPECT_EQ(seconds.text, "2");
}

TEST(StoryKeyField, HoldsAKeyPerProviderAndNeverShowsIt) {
    FakeClipboard clip;
    StoryKeyField field;
    field.rect = Rect{0, 0, 300, 38};
    field.clipboard = clip.board();
    EXPECT_EQ(field.shown_text("grok"), "Paste API key for this provider");
    field.handle(mouse_press(5, 5), "grok");
    const std::string key40(40, 'k');
    field.handle(text_input(key40.substr(0, 20).c_str()), "grok");  // a text event holds at most 31 bytes
    field.handle(text_input(key40.substr(20).c_str()), "grok");
    EXPECT_EQ(field.values["grok"], key40);
    std::string bullets;
    for (int i = 0; i < 32; ++i) bullets += "\xE2\x80\xA2";
    EXPECT_EQ(field.shown_text("grok"), bullets);
    EXPECT_EQ(field.shown_text("openai"), "Paste API key for this provider");

    field.handle(key_press(SDLK_c, KMOD_LCTRL), "grok");  // no select-all: nothing copied
    EXPECT_EQ(clip.text, "");
    field.handle(key_press(SDLK_a, KMOD_LCTRL), "grok");
    field.handle(key_press(SDLK_x, KMOD_LCTRL), "grok");
    EXPECT_EQ(clip.text, key40);
    EXPECT_EQ(field.values["grok"], "");
    clip.text = "  sk-pasted \n";
    field.handle(key_press(SDLK_v, KMOD_LCTRL), "openai");
    EXPECT_EQ(field.values["openai"], "sk-pasted");
    field.handle(key_press(SDLK_BACKSPACE), "openai");
    EXPECT_EQ(field.values["openai"], "sk-paste");
    field.handle(key_press(SDLK_RETURN), "openai");
    EXPECT_FALSE(field.focused);
}

}  // namespace
}  // namespace arvolin
