// The Track Inspector's messages: what each end puts is what the other end reads, and the wire
// form stays the one written out here by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/track_inspector/track_inspector_protocol.h"

namespace arvolin {
namespace {

// One event beside the message it must become. `name` labels the case in a failure.
struct EventCase {
    std::string name;
    TrackInspectorEvent event;
    WindowMessage wire;
};

// Each case sets only the fields its kind uses; the others keep their defaults. The decoded event
// must equal the whole struct, so a decoder that filled in a field of another kind would fail too.
std::vector<EventCase> event_cases() {
    // The accented letter takes the file name through the text encoding as something other than
    // plain ASCII.
    const std::string file = "/songs/étude.mid";
    return {
        {"enabled",
         {.kind = InspectorEventKind::track_enabled, .filename = file, .track_index = 3, .enabled = false},
         WindowMessage("track_enabled", {{"filename", file}, {"track_index", 3}, {"enabled", false}})},
        {"roles",
         {.kind = InspectorEventKind::track_roles, .filename = file, .roles = {{0, "melody"}, {12, "ignore"}}},
         WindowMessage("track_roles", {{"filename", file}, {"roles", message_map({{0, "melody"}, {12, "ignore"}})}})},
        {"no_roles",
         {.kind = InspectorEventKind::track_roles, .filename = file},
         WindowMessage("track_roles", {{"filename", file}, {"roles", MessageMap{}}})},
        {"hand",
         {.kind = InspectorEventKind::track_hand, .filename = file, .track_index = 1, .hand = "left"},
         WindowMessage("track_hand", {{"filename", file}, {"track_index", 1}, {"hand", "left"}})},
        {"color",
         {.kind = InspectorEventKind::track_color, .filename = file, .track_index = 2, .color = Rgb{21, 217, 255}},
         WindowMessage("track_color", {{"filename", file}, {"track_index", 2}, {"color", MessageList{21, 217, 255}}})},
        {"preset",
         {.kind = InspectorEventKind::track_preset, .filename = file, .track_index = 0, .bank = 128, .preset = 7},
         WindowMessage("track_preset", {{"filename", file}, {"track_index", 0}, {"bank", 128}, {"preset", 7}})},
        {"closed",
         {.kind = InspectorEventKind::closed, .filename = file},
         WindowMessage("closed", {{"filename", file}})},
    };
}

TEST(TrackInspectorProtocol, EachEventTravelsInItsWireFormAndReadsBackWhole) {
    for (const EventCase& c : event_cases()) {
        SCOPED_TRACE(c.name);
        // Comparing with the handwritten message catches a mistake made alike in encoder and
        // decoder, which a round trip alone would let pass.
        const WindowMessage sent = encode_track_inspector_event(c.event);
        EXPECT_EQ(sent, c.wire);
        // Through the queue's own text, as the main window receives it.
        EXPECT_EQ(decode_track_inspector_event(decode_window_message(encode_window_message(sent))), c.event);
    }
}

TEST(TrackInspectorProtocol, EventFieldsLeftOutReadAsTheMainWindowsDefaults) {
    // The message has no fields at all, so what is read here comes from the decoder's defaults.
    const TrackInspectorEvent enabled = decode_track_inspector_event(WindowMessage("track_enabled"));
    EXPECT_EQ(enabled.kind, InspectorEventKind::track_enabled);
    EXPECT_EQ(enabled.track_index, 0);
    EXPECT_TRUE(enabled.enabled);
    EXPECT_EQ(decode_track_inspector_event(WindowMessage("track_hand")).hand, "auto");
    // Colours that are no three numbers read as none; roles under keys that name no track drop out.
    EXPECT_FALSE(decode_track_inspector_event(
                     WindowMessage("track_color", {{"color", MessageList{1, "two", 3}}}))
                     .color);
    // Three keys, one survivor: the text "4" is read as track 4, "x" is no number, and 70000 is
    // more than the 16-bit track count of a MIDI file can reach.
    const TrackInspectorEvent roles = decode_track_inspector_event(WindowMessage(
        "track_roles",
        {{"roles", message_map({{std::string("4"), "chord"}, {std::string("x"), "melody"}, {70000, "melody"}})}}));
    EXPECT_EQ(roles.roles, (std::vector<std::pair<int, std::string>>{{4, "chord"}}));
    // A type the decoder does not know gives a kind of its own instead of an exception, so the
    // receiver can pass over it.
    EXPECT_EQ(decode_track_inspector_event(WindowMessage("track_volume")).kind, InspectorEventKind::unknown);
}

TEST(TrackInspectorProtocol, CommandsTravelInTheirWireFormAndReadBackWhole) {
    const struct {
        TrackInspectorCommand command;
        WindowMessage wire;
    } cases[] = {
        {{.kind = InspectorCommandKind::preset_state, .track_index = 5, .bank = 8, .preset = 81},
         WindowMessage("preset_state", {{"track_index", 5}, {"bank", 8}, {"preset", 81}})},
        {{.kind = InspectorCommandKind::focus}, WindowMessage("focus")},
        {{.kind = InspectorCommandKind::close}, WindowMessage("close")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire.type());
        // The two directions are checked apart: the encoder against the handwritten message, the
        // decoder on the text of that message and not on the encoder's result.
        EXPECT_EQ(encode_track_inspector_command(c.command), c.wire);
        EXPECT_EQ(decode_track_inspector_command(decode_window_message(encode_window_message(c.wire))), c.command);
    }
    // Unlike an event, whose missing index reads as track 0, a command without an index reads as
    // -1, which matches no row.
    EXPECT_EQ(decode_track_inspector_command(WindowMessage("preset_state")).track_index, -1);
}

}  // namespace
}  // namespace arvolin
