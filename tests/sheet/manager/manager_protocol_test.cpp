// The manager's commands and events as they cross the pipe: every kind survives the wire encoding
// with its fields, and readers take each missing or odd field with its default.
#include <gtest/gtest.h>

#include "sheet/manager/manager_protocol.h"

namespace arvolin {
namespace {

// What the other process reads: the message through the queue's own encoding.
WindowMessage over_the_wire(const WindowMessage& message) {
    // Encodes and decodes once, so a test compares what a reader gets and not the object the
    // sender built. Whatever the encoding drops or changes shows up as a difference.
    return decode_window_message(encode_window_message(message));
}

// Derives the paths from the name, so "a" gives /p/a/a.pdf and its siblings. No two path fields
// hold the same text, which makes a swapped field fail the comparison. The time ends in .25, which
// binary floating point holds exactly, so == is enough to compare it.
SheetLibraryEntry project_entry(const std::string& name) {
    SheetLibraryEntry e;
    e.manifest = "/p/" + name + "/" + name + ".arvolin-sheet.json";
    e.project_dir = "/p/" + name;
    e.source = "/p/" + name + "/" + name + ".pdf";
    e.musicxml = "/p/" + name + "/" + name + ".mxl";
    e.score = "/p/" + name + "/" + name + ".arvolin-score.json";
    e.midi = "/p/" + name + "/" + name + ".mid";
    e.note_count = 42;
    e.track_count = 2;
    e.updated_at = 1765846800.25;
    return e;
}

// A document whose keys are not in sorted order, with an unknown key and a non-ASCII name.
ScoreJson document() {
    ScoreJson score = ScoreJson::object();
    score["format"] = "arvolin_score";
    score["version"] = 2;
    score["ticks_per_beat"] = 480;
    // "b" stands before "a", and one value is whole while the other has a fraction: a reader that
    // sorts keys or turns numbers into one type changes this part.
    score["zzz_custom"] = {{"b", 1}, {"a", 2.5}};
    // One note a beat long, 480 ticks at 480 per beat. The two escaped bytes are one UTF-8
    // character, so the part name is a byte longer than it looks.
    score["notes"] = ScoreJson::array({{{"note_id", 1}, {"note", 60}, {"start_tick", 0}, {"end_tick", 480},
                                        {"part_name", "Klavier \xC3\xBC"}}});
    return score;
}

TEST(ManagerProtocol, EveryCommandKeepsItsFieldsAcrossTheWire) {
    ManagerProjectPayload project;
    project.source = "/s/a.pdf";
    project.midi = "/s/a.mid";
    project.manifest = "/s/a.arvolin-sheet.json";
    project.score_data = document();
    project.original_score_data = document();
    project.note_count = 1;
    project.track_count = 1;
    project.reused = true;

    // "sent" is what the builder function makes; "expected" is the plain command a reader has to
    // get from it.
    struct Case {
        WindowMessage sent;
        ManagerCommand expected;
    };
    // The expected commands are written out field by field and leave the rest at the struct's
    // defaults, so a builder that fills a field it should not fill fails too.
    ManagerCommand entries{.kind = ManagerMessage::library_entries,
                           .entries = {project_entry("a"), project_entry("b")}};
    ManagerCommand status{.kind = ManagerMessage::manager_status, .message = "A sheet import is already in progress."};
    ManagerCommand progress{
        .kind = ManagerMessage::progress_status, .message = "Reading", .active = true, .progress = 0.5};
    // Carries no progress at all. The reader has to give back an unset value here and not 0, which
    // would be a real position of the bar.
    ManagerCommand done{.kind = ManagerMessage::progress_status, .message = "failed", .active = false};
    // The library list is set but empty here, while keep_list below leaves it unset. These are two
    // different messages, so the wire has to keep them apart.
    ManagerCommand load{.kind = ManagerMessage::load_project,
                        .message = "Opened saved sheet project: 1 notes.",
                        .project = project,
                        .library_entries = std::vector<SheetLibraryEntry>{}};
    ManagerCommand keep_list{.kind = ManagerMessage::load_project, .project = project};
    // The half tick catches a reader that rounds the position to a whole number.
    ManagerCommand position{.kind = ManagerMessage::preview_position, .tick = 1234.5};
    ManagerCommand playing{
        .kind = ManagerMessage::preview_status, .message = "Playing edited sheet preview.", .playing = true};
    const Case cases[] = {
        {library_entries_command(entries.entries), entries},
        {manager_status_command(status.message), status},
        {progress_status_command(true, "Reading", 0.5), progress},
        {progress_status_command(false, "failed", std::nullopt), done},
        {load_project_command(project, std::vector<SheetLibraryEntry>{}, load.message), load},
        {load_project_command(project, std::nullopt, ""), keep_list},
        {preview_position_command(1234.5), position},
        {preview_finished_command(), ManagerCommand{.kind = ManagerMessage::preview_finished}},
        {preview_status_command(true, playing.message), playing},
        {focus_command(), ManagerCommand{.kind = ManagerMessage::focus}},
        {close_command(), ManagerCommand{.kind = ManagerMessage::close}},
        // A kind the table does not name is read as unknown (and ignored).
        {WindowMessage("wave"), ManagerCommand{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(MANAGER_MESSAGES.name(c.expected.kind)));
        const ManagerCommand read = decode_manager_command(over_the_wire(c.sent));
        EXPECT_EQ(read, c.expected);
        // Encodes the command just read and reads it once more. This covers
        // encode_manager_command() beside the builder functions, and it also holds for the unknown
        // kind, which has to stay unknown.
        EXPECT_EQ(decode_manager_command(over_the_wire(encode_manager_command(read))), c.expected);
    }
}

TEST(ManagerProtocol, CommandFieldsTakeTheirDefaults) {
    // With no "active" field the operation counts as running, so a sender that wants to end it has
    // to send active = false.
    const ManagerCommand bare = decode_manager_command(manager_message(ManagerMessage::progress_status));
    EXPECT_TRUE(bare.active);
    EXPECT_EQ(bare.message, "");
    EXPECT_FALSE(bare.progress.has_value());
    // A progress that is no number counts as none; so does one that is not finite.
    EXPECT_FALSE(
        decode_manager_command(manager_message(ManagerMessage::progress_status, {{"progress", "half"}})).progress);
    // The NaN is handed to the sender's own builder and then crosses the wire. What counts is that
    // the reader ends up with no value, whichever step leaves it out.
    EXPECT_FALSE(decode_manager_command(over_the_wire(progress_status_command(true, "", std::nan("")))).progress);
    // A whole-number progress is a number too.
    EXPECT_EQ(decode_manager_command(manager_message(ManagerMessage::progress_status, {{"progress", 1}})).progress,
              1.0);
    // A missing list stays unset instead of becoming an empty one, and a missing score is JSON
    // null instead of an empty object, so a receiver can tell "not sent" from "sent but empty".
    const ManagerCommand load = decode_manager_command(manager_message(ManagerMessage::load_project));
    EXPECT_FALSE(load.library_entries.has_value());
    EXPECT_TRUE(load.project.score_data.is_null());
    EXPECT_EQ(decode_manager_command(manager_message(ManagerMessage::preview_status)).playing, false);
    // A tick has no unset state as the progress has, so a value that is no number becomes 0.
    EXPECT_EQ(decode_manager_command(manager_message(ManagerMessage::preview_position, {{"tick", "x"}})).tick, 0.0);
    // Entries that are no records are passed over.
    const ManagerCommand odd = decode_manager_command(
        WindowMessage(MANAGER_MESSAGES.name(ManagerMessage::library_entries),
                      {{"entries", MessageList{MessageValue(3), library_entry_value(project_entry("c"))}}}));
    // The number 3 stands first in the list and the good record after it is still read: one odd
    // element does not end the reading.
    EXPECT_EQ(odd.entries, std::vector<SheetLibraryEntry>{project_entry("c")});
}

TEST(ManagerProtocol, EveryEventKeepsItsFieldsAndMissingOnesTakeTheMainWindowsDefaults) {
    const ScoreJson score = document();
    struct Case {
        WindowMessage sent;
        ManagerEvent expected;
    };
    // audition_note_event() puts in a duration of 0.55 itself, while a message without one is read
    // as 0.45; changing one of them does not change the other. apply_event() takes three strings
    // in a row, MIDI, score and manifest, so a mix-up would compile; their different values here
    // reveal it. A start tick of "soon" reads like a missing one.
    const Case cases[] = {
        {request_import_event(), {.kind = ManagerMessage::request_import}},
        {request_open_event(), {.kind = ManagerMessage::request_open}},
        {request_load_project_event("/p/a.json"),
         {.kind = ManagerMessage::request_load_project, .manifest = "/p/a.json"}},
        {request_refresh_library_event(), {.kind = ManagerMessage::request_refresh_library}},
        {preview_play_event(score, 960),
         {.kind = ManagerMessage::preview_play, .score_data = score, .start_tick = 960}},
        {preview_pause_event(), {.kind = ManagerMessage::preview_pause}},
        {preview_stop_event(), {.kind = ManagerMessage::preview_stop}},
        {audition_note_event(64, 100),
         {.kind = ManagerMessage::audition_note, .note = 64, .velocity = 100, .duration = 0.55}},
        {apply_event("/p/a.mid", "/p/a.score.json", "", 12, score),
         {.kind = ManagerMessage::apply,
          .manifest = "",
          .score_data = score,
          .midi = "/p/a.mid",
          .score = "/p/a.score.json",
          .note_count = 12}},
        {closed_event(), {.kind = ManagerMessage::closed}},
        // The main window's defaults for a bare audition.
        {manager_message(ManagerMessage::audition_note),
         {.kind = ManagerMessage::audition_note, .note = 60, .velocity = 84, .duration = 0.45}},
        {manager_message(ManagerMessage::preview_play, {{"start_tick", "soon"}}),
         {.kind = ManagerMessage::preview_play}},
        {WindowMessage("wave"), {.kind = ManagerMessage::unknown}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(MANAGER_MESSAGES.name(c.expected.kind)));
        const ManagerEvent read = decode_manager_event(over_the_wire(c.sent));
        EXPECT_EQ(read, c.expected);
        // The same second trip as for commands, here through encode_manager_event(), which has to
        // write the fields in a form its own reader takes back.
        EXPECT_EQ(decode_manager_event(over_the_wire(encode_manager_event(read))), c.expected);
    }
}

TEST(ManagerProtocol, AScoreDocumentArrivesWholeWithItsKeyOrder) {
    const ScoreJson score = document();
    // Starts at tick 0, so the document is the one thing here that can differ. Comparing the
    // dumped texts covers the key order and the number forms as well as the values.
    const ManagerEvent read = decode_manager_event(over_the_wire(preview_play_event(score, 0)));
    EXPECT_EQ(read.score_data.dump(), score.dump());  // dump() keeps the order of the keys
    // A document sent as a map is taken too; text that is no JSON is no document.
    WindowMessage as_map(
        MANAGER_MESSAGES.name(ManagerMessage::preview_play),
        {{"score_data", MessageMap{{std::string("format"), "arvolin_score"}, {std::string("version"), 2}}}});
    // The map's values keep their types: the version arrives as the number 2 and not as text.
    EXPECT_EQ(decode_manager_event(over_the_wire(as_map)).score_data,
              ScoreJson({{"format", "arvolin_score"}, {"version", 2}}));
    // Bad text does not make the decoding throw. The event still arrives, and its null document is
    // how the receiver learns that there is none.
    EXPECT_TRUE(decode_manager_event(manager_message(ManagerMessage::apply, {{"score_data", "{not json"}}))
                    .score_data.is_null());
    // Score text nested past the limit is no document either (copying it would overflow the stack).
    const std::string deep = R"({"format": "arvolin_score", "x": )" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    // The 100000 opening brackets have as many closing ones, so the text is well-formed JSON and
    // it is the depth alone that gets it turned down.
    EXPECT_TRUE(
        decode_manager_event(manager_message(ManagerMessage::apply, {{"score_data", deep}})).score_data.is_null());
}

TEST(ManagerProtocol, StartupDataRoundTrips) {
    // The edited score is set and the original is left null, although its file name is given. The
    // null has to come back as null and not as an empty document.
    ManagerStartup startup;
    startup.edited_score = document();
    startup.source_filename = "/s/a.pdf";
    startup.midi_filename = "/s/a.mid";
    startup.score_filename = "/s/a.arvolin-score.json";
    startup.original_score_filename = "/s/a.original.arvolin-score.json";
    startup.manifest_filename = "/s/a.arvolin-sheet.json";
    startup.library_entries = {project_entry("a")};
    EXPECT_EQ(decode_manager_startup(over_the_wire(encode_manager_startup(startup))), startup);
    // Without a project nothing but the library travels.
    const ManagerStartup empty = decode_manager_startup(over_the_wire(encode_manager_startup({})));
    EXPECT_TRUE(empty.edited_score.is_null());
    EXPECT_TRUE(empty.original_score.is_null());
    EXPECT_EQ(empty, ManagerStartup{});
    // Scores held as records travel as the same documents (as the running window's "load_project"
    // carries them: non-ASCII written as escapes).
    ManagerStartup records = startup;
    // The two records are made in different ways, one prepared for review and one just read from
    // the document, so each has to travel in its own field.
    records.edited_records = review_prepare_score(document());
    records.original_records = score_from_json(document());
    // Clears the document form, which leaves the records as the sole source of the edited score.
    records.edited_score = nullptr;
    // What the reader has to return: documents made from the records, with the record fields
    // themselves unset, because a reader gets documents however the sender held them.
    ManagerStartup values = startup;
    values.edited_score = score_to_json(*records.edited_records);
    values.original_score = score_to_json(*records.original_records);
    // Checks the very text on the wire. The round trip below would not notice other spacing or
    // escapes, since both decode to the same document.
    EXPECT_EQ(encode_manager_startup(records).get("edited_score"),
              MessageValue(score_json_compact_text(*records.edited_records)));
    EXPECT_EQ(decode_manager_startup(over_the_wire(encode_manager_startup(records))), values);
}

TEST(ManagerProtocol, AnImportResultTravelsWithBothScores) {
    SheetImportResult result;
    result.source = "/s/a.musicxml";
    result.midi = "/s/a.mid";
    result.score = "/s/a.arvolin-score.json";
    result.manifest = "/s/a.arvolin-sheet.json";
    result.project_dir = "/s";
    // Two default notes; the pitch 64 given to the second is the mark looked for after the trip.
    result.score_data.notes.resize(2);
    result.score_data.notes[1].note = 64;
    result.note_count = 2;
    result.track_count = 1;
    const ManagerProjectPayload payload = project_payload_of(result);
    // Goes through the payload's value form directly, without a message around it and without the
    // wire's bytes.
    const ManagerProjectPayload read = project_payload_from_value(project_payload_value(payload));
    EXPECT_EQ(read, payload);
    // The import result holds its score as records and the payload holds it as a document, so it
    // is turned back into records before the note is read.
    EXPECT_EQ(score_from_json(read.score_data).notes[1].note, 64);
    EXPECT_EQ(read.note_count, 2);
}

}  // namespace
}  // namespace arvolin
