// The story window's proxy with a stand-in child (a small program that copies the command queue
// back to the test and ends on "close") and an injected clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/windows/detached_window.h"
#include "render/drawing_kit.h"
#include "story/story_store.h"
#include "story/window/story_window_proxy.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Copies length-prefixed frames from descriptor 3 to 4 and ends after a "close".
const char* COPY_CHILD = R"(
import os, json, struct, sys
src = os.fdopen(3, 'rb', 0); dst = os.fdopen(4, 'wb', 0)
while True:
    head = src.read(4)
    if len(head) < 4: break
    body = src.read(struct.unpack('>I', head)[0])
    dst.write(head + body)
    if json.loads(body).get('type') == 'close': break
)";

// Launching and reading meet in receivers: each launch appends one, so index 0 is the first child
// and index 1 the one started after a close. The launcher captures this object by address, so a
// Copies has to be declared before the StoryWindow that uses it and outlive it.
class Copies {
public:
    StoryWindow::Launcher launcher() {
        return [this] {
            MessagePipe to_child = make_message_pipe();
            MessagePipe back = make_message_pipe();
            StoryChildLaunch launch;
            launch.commands = std::make_unique<MessageSender>(std::move(to_child.write_end));
            ChildSpawnRequest request;
            request.executable = "/usr/bin/python3";
            request.arguments = {"-c", COPY_CHILD};
            // The request holds only raw descriptor numbers, so the spawn has to happen while both
            // pipes are still in scope.
            request.descriptors = {{to_child.read_end.get(), 3}, {back.write_end.get(), 4}};
            launch.process = ChildProcess::spawn(request);
            // The reading end stays with the test and not with the launch, so what the child
            // echoed can still be read after the window has closed.
            receivers.emplace_back(std::move(back.read_end));
            return launch;
        };
    }
    // Every message the newest child got, waiting up to a second for each.
    std::vector<WindowMessage> received(std::size_t index, std::size_t at_least) {
        // Returns early when a wait yields nothing or the child's end has closed, so the result
        // can be shorter than at_least and callers check its size. Messages are consumed: a second
        // call with the same index goes on where the first stopped.
        std::vector<WindowMessage> out;
        while (out.size() < at_least) {
            try {
                auto message = receivers.at(index).get(testing::PATIENCE);
                if (!message) break;
                out.push_back(*message);
            } catch (const QueueClosedError&) {
                break;
            }
        }
        return out;
    }
    std::vector<MessageReceiver> receivers;
};

// Twenty notes from pitch 48 to 67, one each half second. The last starts at 9.5 and ends at 9.9,
// inside the 10.0 seconds the tests pass as the duration.
NoteList small_song() {
    NoteList notes;
    for (int i = 0; i < 20; ++i) {
        PlayerNote note;
        note.note = 48 + i;
        note.start = i * 0.5;
        note.end = note.start + 0.4;
        note.velocity = 90;
        notes.push_back(note);
    }
    return notes;
}

fs::path temp_midi(const testing::TempDir& dir, const std::string& bytes) {
    const fs::path path = dir.path() / "song.mid";
    // The stream is a temporary, so the bytes are flushed and the file closed at the end of this
    // statement, before anyone fingerprints it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(StoryWindowProxy, ThrottlesTheStateToTenASecondAndSendsTheFirstAtOnce) {
    Copies copies;
    double now = 1000.0;
    StoryWindow story(window_icon_data(create_fallback_window_icon()), copies.launcher(), [&] { return now; });
    story.update(1.0, true);  // no child: nothing
    story.load("/nowhere.mid", small_song(), 10.0);
    EXPECT_EQ(story.queues_made(), 0);

    const testing::TempDir dir;
    const fs::path midi = temp_midi(dir, "MThd-not-really-a-song");
    story.open(midi.string(), small_song(), 10.0);
    ASSERT_TRUE(story.is_alive());
    // The clock moves 1/16 s per update, a step that binary floating point holds exactly. With a
    // tenth of a second between states, 0.0625 is too early and 0.125 is due, so every second
    // update passes: 32 updates give 16 states.
    for (int i = 0; i < 32; ++i) {
        now = 1000.0 + i * 0.0625;
        story.update(i * 0.0625, true, 0.5);
    }
    // Closing first makes the child end after echoing "close", which closes the pipe. The read
    // below can then ask for 100 messages, far more than were sent, and stop at the end of the
    // stream.
    story.close();
    EXPECT_FALSE(story.is_alive());
    const auto messages = copies.received(0, 100);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].type(), "startup");
    const WindowIconData icon = icon_data_from_value(messages[0].get("icon"));
    EXPECT_EQ(icon.width, 64);
    EXPECT_EQ(icon.rgba.size(), 64u * 64u * 4u);
    EXPECT_EQ(messages[1].type(), "load");
    EXPECT_EQ(messages[1].get_string("midi_id"), midi_fingerprint(midi));
    EXPECT_EQ(messages[1].get_string("title"), midi.filename().string());
    ASSERT_TRUE(messages[1].get("scenes").list());
    EXPECT_EQ(messages[1].get("scenes").list()->size(), 5u);
    EXPECT_EQ(messages[1].get("world_notes").list()->size(), 20u);
    int states = 0;
    for (const auto& m : messages) states += m.type() == "state";
    EXPECT_EQ(states, 16);
    EXPECT_EQ(messages[2].get_double("position"), 0.0);
    // This state comes from the third update (i = 2); the one at 0.0625 was dropped, not queued.
    EXPECT_EQ(messages[3].get_double("position"), 0.125);
    EXPECT_TRUE(messages[3].get_bool("playing"));
    EXPECT_EQ(messages.back().type(), "close");
}

TEST(StoryWindowProxy, ReopeningGetsANewQueueAndCloseTwiceIsHarmless) {
    Copies copies;
    StoryWindow story(window_icon_data(create_fallback_window_icon()), copies.launcher());
    story.close();  // never opened
    const testing::TempDir dir;
    const fs::path midi = temp_midi(dir, "bytes");
    story.open(midi.string(), small_song(), 10.0);
    story.open(midi.string(), small_song(), 10.0);  // running: one more "load", no new child
    EXPECT_EQ(story.queues_made(), 1);
    const auto first = copies.received(0, 3);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2].type(), "load");

    story.close();
    story.close();
    EXPECT_FALSE(story.is_alive());
    story.open(midi.string(), small_song(), 10.0);
    EXPECT_EQ(story.queues_made(), 2);
    const auto second = copies.received(1, 2);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].type(), "startup");
    EXPECT_EQ(second[1].type(), "load");

    // A deleted MIDI file still opens the window, with no identity.
    fs::remove(midi);
    story.load(midi.string(), small_song(), 10.0);
    const auto third = copies.received(1, 1);
    ASSERT_EQ(third.size(), 1u);
    // The fallback tells a message without the key from one that carries it.
    EXPECT_EQ(third[0].get_string("midi_id", "unset"), "");
    story.close();
}

TEST(StoryWindowProxy, IconDataRoundTrip) {
    const Picture icon = create_fallback_window_icon();
    const WindowIconData data = window_icon_data(icon);
    const Picture back = picture_from_icon_data(data);
    ASSERT_EQ(back.width(), icon.width());
    // A coarse grid of pixels is enough here. Alpha has to survive at each of them, while colour
    // is compared only where the pixel is fully opaque.
    for (int y = 0; y < icon.height(); y += 7) {
        for (int x = 0; x < icon.width(); x += 5) {
            const Rgba a = icon.pixel(x, y);
            const Rgba b = back.pixel(x, y);
            EXPECT_EQ(a.a, b.a);
            if (a.a == 255) { EXPECT_EQ(a, b); }
        }
    }
    // One byte short, the buffer no longer matches width x height x 4, and the conversion has to
    // answer with an empty picture instead of reading past the end.
    WindowIconData broken = data;
    broken.rgba.pop_back();
    EXPECT_TRUE(picture_from_icon_data(broken).empty());
}

}  // namespace
}  // namespace arvolin
