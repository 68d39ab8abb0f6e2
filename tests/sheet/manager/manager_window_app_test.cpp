// The manager window's object on a temporary project with a recording event sink: layout,
// status log, commands, score editing with its saves, navigation and zoom, and frames drawn
// offscreen (kept as pictures under the build folder).
#include "engine/json_document.h"
#include <SDL.h>
#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "engine/midi_reader.h"
#include "engine/pitch.h"
#include "engine/track_guidance.h"
#include <set>
#include "render/drawing_kit.h"
#include "sheet/manager/manager_window_app.h"
#include "sheet/support/score_notes.h"
#include "sheet/sheet_project.h"
#include "support/pushed_events.h"
#include "support/temp_dir.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;

using testing::make_note;
using testing::mouse_press;

// A project on disk: edited and original score, manifest and MIDI path in a temporary folder.
struct TempProject {
    // Has to stay declared before dir: members are built in the order of their declaration, and
    // dir is a reference to the path inside this object.
    const testing::TempDir folder;
    const fs::path& dir = folder.path();
    ManagerStartup startup;
    // The short form for tests that do not care about parts: a single piano part.
    explicit TempProject(std::vector<ScoreNote> notes) : TempProject(std::move(notes), {piano()}) {}
    TempProject(std::vector<ScoreNote> notes, std::vector<ScorePart> tracks) {
        ArvolinScore score;
        score.notes = std::move(notes);
        score.tracks = std::move(tracks);
        score.tempo_events.push_back(ScoreTempoEvent{});
        // Prepared once before it is stored, so both files and both startup documents hold the
        // same score and a later difference comes from the window.
        score = review_prepare_score(score);
        save_arvolin_score(score, dir / "piece.arvolin-score.json");
        save_arvolin_score(score, dir / "piece.original.arvolin-score.json");
        // The counts start at 0, so a test that finds other numbers in the manifest knows that the
        // window wrote them.
        arvolin::OrderedJson manifest = {{"format", ARVOLIN_SHEET_PROJECT_FORMAT}, {"note_count", 0}, {"track_count", 0}};
        save_json_file((dir / "piece.json").string(), manifest);
        startup.edited_score = score_to_json(score);
        startup.original_score = score_to_json(score);
        // The MusicXML and the MIDI file are only named here and not created. A MIDI file found
        // later was therefore written by the window.
        startup.source_filename = (dir / "piece.musicxml").string();
        startup.midi_filename = (dir / "piece.mid").string();
        startup.score_filename = (dir / "piece.arvolin-score.json").string();
        startup.original_score_filename = (dir / "piece.original.arvolin-score.json").string();
        startup.manifest_filename = (dir / "piece.json").string();
    }
    static ScorePart piano() {
        ScorePart part;
        part.part_id = "P1";
        part.part_name = "Piano";
        return part;
    }
};

// Collects what the window sends to the main window. The sink holds a pointer to this object, so a
// recorder has to outlive its window and must not move; the tests declare it first for that
// reason.
struct Recorder {
    std::vector<WindowMessage> events;
    ManagerEventSink sink() {
        return [this](const WindowMessage& m) { events.push_back(m); };
    }
    std::vector<ManagerMessage> kinds() const {
        std::vector<ManagerMessage> out;
        for (const auto& e : events) out.push_back(MANAGER_MESSAGES.kind(e.type()));
        return out;
    }
    // Searches from the back and decodes the newest event of the kind. No such event gives an
    // unset result, which is also how tests check that nothing was sent.
    std::optional<ManagerEvent> last(ManagerMessage kind) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (MANAGER_MESSAGES.kind(it->type()) == kind) return decode_manager_event(*it);
        }
        return std::nullopt;
    }
};

// Without a manifest the entry still has a source and a folder, but there is no project to open,
// so its row can be selected and no more.
SheetLibraryEntry entry(const std::string& name, bool with_manifest = true) {
    SheetLibraryEntry e;
    e.source = "/music/" + name + ".pdf";
    if (with_manifest) e.manifest = "/music/Arvolin Imports/" + name + "/" + name + ".json";
    e.project_dir = "/music/Arvolin Imports/" + name;
    e.note_count = 12;
    return e;
}

// ---- layout ---------------------------------------------------------------------------------------

TEST(ManagerLayout, GeometryTable) {
    // Gaps that hold in these rows: 20 pixels at the sides, 10 between left and right, 8 between
    // stacked panels, 18 below the status panel. For 1600 x 980 the status ends at 806 + 156 =
    // 962. On the score tab the left side is 521 + 8 + 78 = 607 high, the same as the library's
    // undivided panel, since the navigation strip takes its room from the left panel.
    const struct {
        int w, h;
        const char* tab;
        bool open;
        Rect status, left, right;
        std::optional<Rect> navigation;
    } cases[] = {
        {1600, 980, "score", true, {20, 806, 1560, 156}, {20, 191, 1153, 521}, {1183, 191, 397, 607}, Rect{20, 720, 1153, 78}},
        {1600, 980, "library", true, {20, 806, 1560, 156}, {20, 191, 1153, 607}, {1183, 191, 397, 607}, std::nullopt},
        // 800 x 600 is laid out as 1180 x 720.
        {800, 600, "score", true, {20, 584, 1140, 118}, {20, 191, 755, 299}, {785, 191, 375, 385}, Rect{20, 498, 755, 78}},
        {800, 600, "library", false, {20, 666, 1140, 36}, {20, 191, 755, 467}, {785, 191, 375, 467}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The open flag decides the status height, 36 when folded, and through it where the panels
        // above end: 666 - 8 = 658 for the folded 800 x 600 row.
        const ManagerPanelLayout l = review_manager_panel_geometry(c.w, c.h, c.tab, c.open);
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.tab);
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(l.left, c.left);
        EXPECT_EQ(l.right, c.right);
        EXPECT_EQ(l.navigation, c.navigation);
    }
    EXPECT_EQ(review_manager_window_size(800, 600), std::make_pair(1180, 720));
}

// ---- shell ----------------------------------------------------------------------------------------

TEST(ManagerShell, StartWithoutProjectAndTheLogRules) {
    Recorder recorder;
    ManagerStartup startup;
    // Entries but no project: the window opens on the library tab with the first row selected.
    startup.library_entries = {entry("a"), entry("b")};
    ManagerWindowApp app(startup, recorder.sink());
    EXPECT_EQ(app.active_tab, "library");
    EXPECT_FALSE(app.project_loaded);
    EXPECT_EQ(app.selected_library, 0);
    ASSERT_EQ(app.status_history.size(), 1u);
    EXPECT_EQ(app.status_history[0].message, "Import a new sheet or open a processed sheet project.");
    EXPECT_EQ(app.status_history[0].stamp.size(), 8u);

    // Blanks at the ends are cut off first, so the second "same" equals the newest line and is not
    // logged again. The empty text is dropped. Two lines remain: the opening one and this.
    app.record_status("  same  ");
    app.record_status("same");
    app.record_status("");
    EXPECT_EQ(app.status_history.size(), 2u);
    EXPECT_EQ(app.status_message, "same");
    // Messages 0 to 200 are 201 lines on top of the two already there. The log drops from the
    // front, so the last 200 stay and "message 1" becomes the oldest.
    for (int i = 0; i < 201; ++i) app.record_status("message " + std::to_string(i));
    ASSERT_EQ(app.status_history.size(), SHEET_REVIEW_LOG_LIMIT);
    EXPECT_EQ(app.status_history.front().message, "message 1");
    EXPECT_EQ(app.status_history.back().message, "message 200");

    // A size below the smallest layout is raised to it, so the window's own width and height agree
    // with the geometry it draws.
    app.resize(800, 600);
    EXPECT_EQ(app.width, 1180);
    EXPECT_EQ(app.height, 720);
}

TEST(ManagerShell, CommandEffects) {
    Recorder recorder;
    ManagerStartup startup;
    ManagerWindowApp app(startup, recorder.sink());
    // Sent twice in this test: first to a window with no entries, and later while row 2 is
    // selected, to see what becomes of the selection.
    ManagerCommand list{.kind = ManagerMessage::library_entries};
    list.entries = {entry("a"), entry("b"), entry("c")};
    app.apply_command(list);
    EXPECT_EQ(app.selected_library, 0);
    // False means a plain selecting press; with true the press also asks to open the row.
    app.press_library_row(2, false);
    EXPECT_EQ(app.selected_library, 2);

    TempProject project({make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"})});
    ManagerCommand load{.kind = ManagerMessage::load_project};
    load.project.score_data = project.startup.edited_score;
    load.project.source = project.startup.source_filename;
    load.project.score = project.startup.score_filename;
    // Four entries, so row 2 exists in the new list as well. A list that comes with a project
    // keeps the selection, in contrast to the library_entries command further down.
    load.library_entries = std::vector<SheetLibraryEntry>{entry("x"), entry("y"), entry("z"), entry("w")};
    app.apply_command(load);
    EXPECT_EQ(app.selected_library, 2);  // kept
    EXPECT_EQ(app.library_entries.size(), 4u);
    EXPECT_EQ(app.active_tab, "score");
    EXPECT_TRUE(app.project_loaded);
    // The command has no message of its own, so the window makes one from the source's file name
    // without its folder.
    EXPECT_EQ(app.status_history.back().message, "Loaded piece.musicxml for review.");
    // Loading a project tells the main window to stop its preview, which would otherwise go on
    // playing the score that was just replaced.
    EXPECT_EQ(recorder.kinds().back(), ManagerMessage::preview_stop);

    // A list on its own moves the selection back to the first row, even though row 2 exists in it;
    // with an empty list the selection is -1, which stands for no row.
    app.apply_command(list);
    EXPECT_EQ(app.selected_library, 0);  // reset
    app.apply_command(ManagerCommand{.kind = ManagerMessage::library_entries});
    EXPECT_EQ(app.selected_library, -1);

    ManagerCommand progress{.kind = ManagerMessage::progress_status};
    // Has to be set: a progress command counts as active by default and would leave the operation
    // running.
    progress.active = false;
    progress.message = "Import finished.";
    app.apply_command(progress);
    EXPECT_FALSE(app.operation_active);
    EXPECT_EQ(app.status_history.back().message, "Import finished.");

    ManagerCommand position{.kind = ManagerMessage::preview_position};
    // Far beyond the end of the piece, so the view has to stop at max_tick. A position alone also
    // marks the preview as playing, with no preview_status before it.
    position.tick = 1e12;
    app.apply_command(position);
    EXPECT_EQ(app.view_tick, app.max_tick);
    EXPECT_TRUE(app.preview_playing);
    app.apply_command(ManagerCommand{.kind = ManagerMessage::preview_finished});
    EXPECT_FALSE(app.preview_playing);
    // The result says whether the window goes on: false after close, true after the other command
    // tried here.
    EXPECT_FALSE(app.apply_command(ManagerCommand{.kind = ManagerMessage::close}));
    EXPECT_TRUE(app.apply_command(ManagerCommand{.kind = ManagerMessage::focus}));
}

TEST(ManagerLibrary, RowsOpenOnlyWithAManifest) {
    Recorder recorder;
    ManagerStartup startup;
    startup.library_entries = {entry("a"), entry("b", false)};
    ManagerWindowApp app(startup, recorder.sink());
    // The press asks to open a row that has no manifest: the row is selected and no event leaves
    // the window.
    app.press_library_row(1, true);
    EXPECT_EQ(app.selected_library, 1);
    EXPECT_TRUE(recorder.events.empty());
    app.press_library_row(0, true);
    ASSERT_EQ(recorder.kinds(), std::vector<ManagerMessage>{ManagerMessage::request_load_project});
    EXPECT_EQ(recorder.last(ManagerMessage::request_load_project)->manifest, entry("a").manifest);
    // The status line is set at once, before any answer from the main window, and the request is
    // the newest event.
    app.request_import();
    EXPECT_EQ(app.status_message, "Choose a PDF/image/MusicXML sheet to import.");
    EXPECT_EQ(recorder.kinds().back(), ManagerMessage::request_import);
}

// ---- editing --------------------------------------------------------------------------------------

ArvolinScore score_on_disk(const TempProject& project) { return load_arvolin_score(project.startup.score_filename); }

// The inspector's type shows "quarter" for a note that has no notated type, even when the note
// held a long one before (a disengaged value is never read: the address sanitizer finds its old
// text freed).
TEST(ManagerEditing, ANoteWithoutANotatedTypeShowsQuarter) {
    // Four ways to the same question: note 1 is given no type, note 2 has a real one, note 3 has
    // an empty text, and note 4 gets a type below and loses it again.
    TempProject project({make_note({.id = 1, .key = 60, .start = 0, .end = 480}),
                         make_note({.id = 2, .key = 62, .start = 480, .end = 960, .type = "eighth"}),
                         make_note({.id = 3, .key = 64, .start = 960, .end = 1440, .type = ""}),
                         make_note({.id = 4, .key = 65, .start = 1440, .end = 1920})});
    Recorder recorder;
    ManagerWindowApp app(project.startup, recorder.sink());
    ScoreNote* emptied = app.note_by_id(4);
    ASSERT_TRUE(emptied);
    // 200 characters do not fit into the string object itself, so the text lies on the heap and
    // reset() frees it. A short word could stay readable inside the object, and a wrong read would
    // go unnoticed.
    emptied->notated_type = std::string(200, 'w');
    emptied->notated_type.reset();
    const struct {
        std::int64_t id;
        const char* shown;
    } cases[] = {{1, "quarter"}, {2, "eighth"}, {3, "quarter"}, {4, "quarter"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Selecting the note fills the inspector's fields, so the type field shows the value
        // chosen for this note and not the one left from the last.
        app.select_note(c.id);
        EXPECT_EQ(app.type_field.value, c.shown);
    }
}

// A note of many unknown keys crosses to the window as "load_project" and is made ready as the
// window's worker makes it (decoded, then prepared): every note arrives as it was sent.
TEST(ManagerEditing, ANoteOfManyUnknownKeysArrivesWhole) {
    for (const int keys : {45, 50, 100}) {
        SCOPED_TRACE(keys);
        ArvolinScore score;
        for (int i = 0; i < 4; ++i) {
            // Four quarter notes in a row. The second differs in pitch and is the one that carries
            // the unknown keys, with plain notes on both sides that must arrive unharmed.
            ScoreNote note = make_note({.id = i + 1, .key = i == 1 ? 64 : 67, .start = i * 480, .end = i * 480 + 480});
            if (i == 1) {
                for (int k = 0; k < keys; ++k) note.extra["k" + std::to_string(k)] = k % 10;
            }
            score.notes.push_back(std::move(note));
        }
        score = review_prepare_score(score);
        SheetImportResult project;
        project.note_count = 4;
        // Both scores are the same, so each document's trip can be checked against one expected
        // list of notes.
        project.score_data = score;
        project.original_score_data = score;
        WindowMessage received =
            decode_window_message(encode_window_message(load_project_command(project, std::nullopt, "")));
        ManagerCommand command = decode_manager_command(received);
        // Preparing the project after this shows that the decoded command holds its own data.
        // Anything still pointing into the message would now read freed memory.
        received = WindowMessage(received.type());  // the worker frees the message's texts here
        const PreparedReviewProject ready =
            prepare_review_project(command.project.score_data, command.project.original_score_data);
        // The score was prepared before it was sent and is prepared again on arrival, so this also
        // needs a second preparation to leave the notes as they are.
        EXPECT_EQ(ready.score.notes, score.notes);
        EXPECT_EQ(ready.original_score.notes, score.notes);
        ASSERT_EQ(ready.score.notes.size(), 4u);
        EXPECT_EQ(ready.score.notes[1].extra.size(), static_cast<std::size_t>(keys));
    }
}

TEST(ManagerEditing, TypedNameWinsAndKeepsItsSpelling) {
    TempProject project({make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"}),
                         make_note({.id = 2, .key = 64, .start = 480, .end = 960, .type = "quarter"})});
    Recorder recorder;
    ManagerWindowApp app(project.startup, recorder.sink());
    EXPECT_EQ(app.active_tab, "score");
    app.select_note(1);
    // select_note() also begins a drag, as a mouse press on the head does. It is ended here so
    // that the edit below is a plain change of fields.
    app.release_drag();
    // The pitch field still says 60. The typed name wins: D4 is 62, lowered by one gives 61, and
    // the flat spelling is kept instead of C sharp.
    app.note_name_field.set("Db4");
    app.apply_note_update();
    const ScoreNote* note = app.note_by_id(1);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->note, 61);
    EXPECT_EQ(note->step, "D");
    EXPECT_EQ(note->alter, -1);
    EXPECT_EQ(note->octave, 4);
    EXPECT_EQ(app.note_name_field.value, "Db4");
    EXPECT_EQ(app.status_message, "Updated Db4. Preview is ready with the new values.");
    // Read from the file without any explicit save: apply_note_update() writes the score itself.
    const ScoreNote saved = score_on_disk(project).notes.front();
    EXPECT_EQ(saved.note, 61);
    EXPECT_EQ(saved.step, "D");
    EXPECT_EQ(saved.alter, -1);

    // Only the pitch field typed while the name still shows the current pitch; no key signature,
    // so the new black key is spelled with a sharp.
    app.pitch_field.set("63");
    app.end_field.set("0");  // an end at or before the start becomes start + 1
    app.apply_note_update();
    EXPECT_EQ(app.note_by_id(1)->note, 63);
    EXPECT_EQ(app.note_by_id(1)->end_tick, 1);
    EXPECT_EQ(app.note_name_field.value, "D#4");

    // H is not one of the letters A to G, so the name cannot be read and the window asks for valid
    // values.
    app.note_name_field.set("H9");
    app.apply_note_update();
    EXPECT_EQ(app.status_message, "Select a note and enter valid note values first.");

    // Double signs as the view draws them are read too, and kept as typed.
    for (const auto& [typed, pitch, shown] : {std::tuple{"G##4", 69, "Gx4"}, std::tuple{"Gx4", 69, "Gx4"},
                                             std::tuple{"Ebb4", 62, "Ebb4"}}) {
        // G4 is 67 and two sharps make 69; E4 is 64 and two flats make 62. Both ways of typing the
        // double sharp end up shown as "x", while the double flat stays "bb".
        SCOPED_TRACE(typed);
        app.note_name_field.set(typed);
        app.apply_note_update();
        EXPECT_EQ(app.note_by_id(1)->note, pitch);
        EXPECT_EQ(app.note_name_field.value, shown);
        EXPECT_EQ(app.status_message, std::string("Updated ") + shown + ". Preview is ready with the new values.");
    }
}

TEST(ManagerEditing, ADraggedFlatStaysAFlatOnItsNewLine) {
    ScoreNote b_flat = make_note({.id = 1, .key = 70, .start = 0, .end = 480, .type = "quarter"});
    b_flat.step = "B";
    b_flat.alter = -1;
    b_flat.octave = 4;
    TempProject project({b_flat});
    Recorder recorder;
    ManagerWindowApp app(project.startup, recorder.sink());
    // Gives the staff lines' pixel rows. From the bottom line E4 each half space up is the next
    // letter, here 5 pixels: 15 up is F, G, A and 10 up is F, G.
    const ReviewVerticalGeometry v = review_vertical_geometry(app.score_panel());
    app.select_note(1);
    EXPECT_EQ(app.status_message, "Dragging Bb4. Move vertically to change pitch.");
    app.drag_to(v.treble_bottom() - 15);  // the A4 space
    // The pointer is read again after the next drag, which relies on a drag changing the note in
    // place instead of replacing it in the list.
    const ScoreNote* note = app.note_by_id(1);
    // The flat moves along with the head: A4 is 69, lowered by one gives 68. Two half spaces above
    // the bottom line G4 is 67, so 66 follows.
    EXPECT_EQ(note->note, 68);
    EXPECT_EQ(note->step, "A");
    EXPECT_EQ(note->alter, -1);
    app.drag_to(v.treble_bottom() - 10);  // the G4 line
    EXPECT_EQ(note->note, 66);
    EXPECT_EQ(app.note_name_field.value, "Gb4");
    app.release_drag();
    EXPECT_EQ(app.status_message, "Moved note to Gb4 and saved the score.");
    const ScoreNote saved = score_on_disk(project).notes.front();
    EXPECT_EQ(saved.note, 66);
    EXPECT_EQ(saved.step, "G");
    EXPECT_EQ(saved.alter, -1);
}

TEST(ManagerEditing, InsertsAndNewPitchesAreSpelledByTheKeyInForce) {
    // The selected note's own sign is no part of it: the head goes where the click was, its
    // letter that line's or space's, its alteration the key signature's.
    const struct {
        // Count of signs in the key signature, sharps above zero and flats below: 2 is D major
        // with F and C sharp, -1 is F major with B flat.
        int fifths;
        // The selected note has a sign of its own in each case, so an insert that copied it would
        // show. In C major with C#4 selected, four half spaces above E4 must be B4 and not B#4.
        const char* template_step;
        int template_alter;
        int template_pitch;
        int staff;
        int half_spaces;  // above the staff's bottom line (E4 treble, G2 bass)
        // Counted by letters, then altered by the key. Six half spaces above G2 are A, B, C, D, E,
        // F, so F3, 53, and in D major F sharp, 54.
        int pitch;
        const char* name;
    } cases[] = {
        {0, "C", 1, 61, 1, 4, 71, "B4"},    {0, "C", 1, 61, 1, 1, 65, "F4"},    {0, "C", 1, 61, 2, 1, 45, "A2"},
        {0, "C", 1, 61, 2, 4, 50, "D3"},    {-1, "B", -1, 70, 1, 1, 65, "F4"},  {-1, "B", -1, 70, 1, 0, 64, "E4"},
        {-1, "B", -1, 70, 1, 4, 70, "Bb4"}, {-1, "B", -1, 70, 2, 2, 46, "Bb2"}, {-1, "B", -1, 70, 2, 5, 52, "E3"},
        {2, "F", 1, 66, 1, 4, 71, "B4"},    {2, "F", 1, 66, 1, 5, 73, "C#5"},   {2, "F", 1, 66, 1, 1, 66, "F#4"},
        {2, "F", 1, 66, 2, 6, 54, "F#3"},   {2, "F", 1, 66, 2, 3, 49, "C#3"},   {2, "F", 1, 66, 2, 0, 43, "G2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fifths) + " " + c.name);
        ScoreNote selected = make_note({.id = 1, .key = c.template_pitch, .start = 0, .end = 480, .type = "quarter"});
        selected.step = c.template_step;
        selected.alter = c.template_alter;
        selected.octave = 4;
        TempProject project({selected});
        Recorder recorder;
        // A copy, so the key signature goes into the document the window opens while the files on
        // disk stay without it until the window saves.
        ManagerStartup startup = project.startup;
        ArvolinScore edited = review_prepare_score(startup.edited_score);
        ScoreKeySignature key;
        key.fifths = c.fifths;
        edited.key_signatures.push_back(key);
        startup.edited_score = score_to_json(edited);
        ManagerWindowApp app(startup, recorder.sink());
        app.select_note(1);
        app.release_drag();
        const Rect panel = app.score_panel();
        const ReviewVerticalGeometry v = review_vertical_geometry(panel);
        const int bottom = c.staff == 1 ? v.treble_bottom() : v.bass_bottom();
        // The x is just some place right of the first note position; the height is what matters.
        // Pixel rows grow downwards, so the half spaces are subtracted from the bottom line.
        app.add_note_at_staff_click(review_score_horizontal_geometry(panel).note_left + 300,
                                    bottom - c.half_spaces * v.spacing / 2.0, c.staff);
        ASSERT_EQ(app.score.notes.size(), 2u);
        const ScoreNote* added = app.note_by_id(2);
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->note, c.pitch);
        // Measured back from the stored note, so the head is drawn on the line or space that was
        // clicked and not merely at a matching pitch.
        EXPECT_EQ(review_note_staff_step(*added, added->staff), c.half_spaces);
        EXPECT_EQ(review_spelling_name(review_note_spelling(*added)), c.name);
        EXPECT_EQ(app.status_message,
                  std::string("Added ") + c.name + " to the " + (c.staff == 1 ? "treble" : "bass") + " staff.");
        // The insert is already saved when the call returns, with the selected note still beside
        // the new one.
        EXPECT_EQ(score_on_disk(project).notes.size(), 2u);
    }
    // In D major a new MIDI number for a black key is spelled with a sharp, in F major with a flat.
    for (const auto& [fifths, name] : {std::pair{2, "C#4"}, std::pair{-1, "Db4"}}) {
        TempProject project({make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"})});
        Recorder recorder;
        ManagerStartup startup = project.startup;
        ArvolinScore edited = review_prepare_score(startup.edited_score);
        ScoreKeySignature key;
        key.fifths = fifths;
        edited.key_signatures.push_back(key);
        startup.edited_score = score_to_json(edited);
        ManagerWindowApp app(startup, recorder.sink());
        app.select_note(1);
        app.release_drag();
        // The name field still shows C4, the present pitch, so the number decides. 61 can be
        // written two ways, and the key signature picks the sharp or the flat.
        app.pitch_field.set("61");
        app.apply_note_update();
        EXPECT_EQ(app.note_name_field.value, name);
    }
}

TEST(ManagerEditing, DragOneLineUpTurnsE4IntoG4AndSaves) {
    TempProject project({make_note({.id = 1, .key = 64, .start = 0, .end = 480, .type = "quarter"})});
    Recorder recorder;
    ManagerWindowApp app(project.startup, recorder.sink());
    const Rect panel = app.score_panel();
    // Worked out from the panel itself instead of from the geometry function: the staff's top line
    // lies at 23% of the height, and four spaces of 10 pixels lead to the bottom line. A change to
    // that layout has to be followed here.
    const int bottom = panel.y + static_cast<int>(panel.h * 0.23) + 40;
    app.select_note(1);
    EXPECT_EQ(app.status_message, "Dragging E4. Move vertically to change pitch.");
    // Ten pixels are one whole space, two letters up from E: F, then G, so 64 becomes 67.
    app.drag_to(bottom - 10);
    EXPECT_EQ(app.note_by_id(1)->note, 67);
    EXPECT_EQ(score_on_disk(project).notes.front().note, 64);  // saved only on release
    app.release_drag();
    EXPECT_EQ(app.status_message, "Moved note to G4 and saved the score.");
    EXPECT_EQ(score_on_disk(project).notes.front().note, 67);
}

TEST(ManagerEditing, InsertRevertDeleteReset) {
    TempProject empty({});
    Recorder recorder;
    ManagerWindowApp app(empty.startup, recorder.sink());
    const Rect panel = app.score_panel();
    const ReviewVerticalGeometry v = review_vertical_geometry(panel);
    // The leftmost note position is tick 0 and the staff's bottom line is E4. No note is selected
    // that could serve as a model, so length, velocity and type come from the window's defaults.
    app.add_note_at_staff_click(review_score_horizontal_geometry(panel).note_left, v.treble_bottom(), 1);
    ASSERT_EQ(app.score.notes.size(), 1u);
    // Refers into the score's list, so it is valid until delete_selected() below takes the note
    // out.
    const ScoreNote& added = app.score.notes.front();
    EXPECT_EQ(added.note_id, 1);
    EXPECT_EQ(added.note, 64);
    EXPECT_EQ(added.start_tick, 0);
    EXPECT_EQ(added.end_tick, 480);
    EXPECT_EQ(added.velocity, 84);
    EXPECT_EQ(added.notated_type, "quarter");
    EXPECT_EQ(app.status_message, "Added E4 to the treble staff.");
    EXPECT_EQ(score_on_disk(empty).notes.size(), 1u);

    const std::size_t sent = recorder.events.size();
    // The note was inserted here and the original score is empty, so there is no earlier state to
    // return to. The refusal sends no event.
    app.revert_selected();
    EXPECT_EQ(app.status_message, "No original OMR note is available for this selection.");
    EXPECT_EQ(recorder.events.size(), sent);  // a running preview is left alone
    app.delete_selected();
    EXPECT_TRUE(app.score.notes.empty());
    EXPECT_FALSE(app.selected_note_id);
    EXPECT_EQ(app.status_message, "Selected note deleted.");

    TempProject project({make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"})});
    ManagerWindowApp other(project.startup, recorder.sink());
    other.select_note(1);
    // The top edge of the window, well above the staff, to move the note as far as a drag lets it
    // go before the revert.
    other.drag_to(0);  // far up
    other.release_drag();
    other.revert_selected();
    EXPECT_EQ(other.note_by_id(1)->note, 60);
    // Gives the reset three things to undo or move: the tempo, the view position and the state the
    // revert left behind. Tempo and view both return to the start values, 120 and 0.
    other.tempo_field.set("90");
    other.apply_tempo();
    other.view_tick = 300;
    other.reset_all();
    EXPECT_EQ(other.view_tick, 0);
    EXPECT_EQ(other.score.tempo_events.front().bpm, 120.0);
    EXPECT_EQ(other.status_message, "All edits reset to original OMR recognition.");
}

// Delete, Revert Note and Reset All OMR Edits log their completion once their save is done, and the
// main window's answer to their "preview_stop" after it, whether that answer comes before the
// save is done or after. The saves run as the window's process runs them: later, as work.
TEST(ManagerEditing, AnEditsCompletionIsLoggedBeforeTheStoppedPreview) {
    // The three edits that save in the background and stop the preview, each with the line it has
    // to log when its save is done.
    const struct {
        const char* edit;
        std::function<void(ManagerWindowApp&)> act;
        const char* done;
    } edits[] = {
        {"Delete", [](ManagerWindowApp& app) { app.delete_selected(); }, "Selected note deleted."},
        {"Revert Note", [](ManagerWindowApp& app) { app.revert_selected(); },
         "Selected note reverted to original OMR recognition."},
        {"Reset All OMR Edits", [](ManagerWindowApp& app) { app.reset_all(); },
         "All edits reset to original OMR recognition."},
    };
    for (const auto& edit : edits) {
        for (const bool answer_first : {true, false}) {
            SCOPED_TRACE(std::string(edit.edit) + (answer_first ? ", answered before the save" : ", answered after it"));
            TempProject project({make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"})});
            Recorder recorder;
            ManagerWindowApp app(project.startup, recorder.sink());
            std::vector<ManagerJob> jobs;
            // Keeps the jobs instead of running them, so the test decides when a save finishes.
            // Without such a runner the saves in the other tests are done when the call returns.
            app.work_runner = [&](const ManagerWork&, ManagerJob job) { jobs.push_back(std::move(job)); };
            // Takes the waiting jobs out of the list before running them, since a follow-up may
            // queue another job and growing the list during the loop would break it. Such a job
            // waits for the next call.
            const auto run_jobs = [&] {
                std::vector<ManagerJob> now;
                now.swap(jobs);
                for (ManagerJob& job : now) {
                    // A job does its work and returns the follow-up, which here runs straight
                    // afterwards. An empty function means there is nothing to follow.
                    if (const std::function<void()> then = job()) then();
                }
            };
            app.select_note(1);
            app.tempo_field.set("90");
            app.apply_tempo();  // something for a reset to undo
            // Finishes the tempo's own save first, so the jobs left after the edit below belong to
            // that edit.
            run_jobs();
            edit.act(app);
            const ManagerCommand stopped{.kind = ManagerMessage::preview_status, .message = "Preview stopped."};
            // The answer arrives while the save is still waiting. The log order checked below is
            // the same as for a late answer, so the window has to hold this line back until the
            // edit's own line is written.
            if (answer_first) app.apply_command(stopped);
            run_jobs();
            if (!answer_first) app.apply_command(stopped);
            ASSERT_GE(app.status_history.size(), 2u);
            // The last two lines are compared, not the whole log, because the selection and the
            // tempo change have logged before them.
            EXPECT_EQ(app.status_history[app.status_history.size() - 2].message, edit.done);
            EXPECT_EQ(app.status_history.back().message, "Preview stopped.");
            EXPECT_EQ(app.status_message, "Preview stopped.");
        }
    }
}

TEST(ManagerEditing, ApplyAndLoadWritesWhatTheWindowShows) {
    TempProject project({make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"}),
                         make_note({.id = 2, .key = 64, .start = 480, .end = 960, .type = "quarter"}),
                         make_note({.id = 3, .staff = 2, .key = 43, .start = 0, .end = 960, .type = "quarter"})});
    Recorder recorder;
    ManagerWindowApp app(project.startup, recorder.sink());
    app.select_note(2);
    // The bottom line lies 40 pixels below the 23% mark, so 30 is one line higher: the E4 of note
    // 2 becomes G4, which is the 67 looked for at the end.
    app.drag_to(app.score_panel().y + static_cast<int>(app.score_panel().h * 0.23) + 30);
    app.release_drag();
    // Saves the score, manifest and MIDI and then sends the event that names them; the checks
    // below compare each file with the score in the window.
    app.apply_and_load();
    const auto apply = recorder.last(ManagerMessage::apply);
    ASSERT_TRUE(apply);
    EXPECT_EQ(apply->note_count, 3);
    EXPECT_EQ(apply->midi, project.startup.midi_filename);
    EXPECT_EQ(app.status_message, "Saved corrections and sent generated MIDI to Arvolin.");
    EXPECT_FALSE(app.operation_active);

    const ArvolinScore disk = score_on_disk(project);
    // Both sides go through the same conversion to JSON, so each field that a note's document has
    // is compared without being listed here.
    EXPECT_EQ(score_to_json(disk)["notes"], score_to_json(json_safe_score(app.score))["notes"]);
    const arvolin::OrderedJson manifest = load_json_file(project.startup.manifest_filename);
    EXPECT_EQ(manifest["note_count"], 3);
    // The note on staff 2 belongs to the same piano, so two staves still count as a single track.
    EXPECT_EQ(manifest["track_count"], 1);
    const ParsedMidi midi = parse_midi(project.startup.midi_filename);
    // Multisets ignore the order, which may differ between a MIDI file and the score, but still
    // count equal notes, so a lost duplicate would show.
    std::multiset<std::tuple<int, std::int64_t, std::int64_t>> from_midi, from_score;
    for (const PlayerNote& n : midi.notes) from_midi.insert({n.note, n.start_tick, n.end_tick});
    for (const ScoreNote& n : app.score.notes) from_score.insert({n.note, n.start_tick, n.end_tick});
    EXPECT_EQ(from_midi, from_score);
    EXPECT_TRUE(from_score.count({67, 480, 960}));
}

TEST(ManagerEditing, AFailedSaveSaysSoAndSendsNoApply) {
    TempProject project({make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"})});
    // The score's folder is a regular file, so no write there can succeed (even for root).
    std::ofstream(project.dir / "blocked") << "x";
    // Set before the window is built, because the window takes its paths from the startup data.
    project.startup.score_filename = (project.dir / "blocked" / "piece.arvolin-score.json").string();
    Recorder recorder;
    ManagerWindowApp app(project.startup, recorder.sink());
    app.apply_and_load();
    EXPECT_FALSE(recorder.last(ManagerMessage::apply));
    // Compares just the start of the text, since rfind() with position 0 can match nowhere else.
    // The rest is left open because it gives the cause and may differ between systems.
    EXPECT_EQ(app.status_message.rfind("Could not save project: ", 0), 0u) << app.status_message;
    EXPECT_EQ(app.status_history.back().message, app.status_message);
    // A failure also has to end the operation, or the window would go on showing it as running.
    EXPECT_FALSE(app.operation_active);
}

TEST(ManagerEditing, ApplyTempoKeepsTheProjectWritable) {
    TempProject project({make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"})});
    Recorder recorder;
    ManagerWindowApp app(project.startup, recorder.sink());
    app.tempo_field.set("abc");
    app.apply_tempo();
    EXPECT_EQ(app.status_message, "Enter a valid BPM.");
    // A MIDI file stores tempo as microseconds per quarter in 24 bits, so its slowest tempo is
    // about 60000000 / 16777215 = 3.58 BPM. The 0.5 typed here is raised to the minimum instead of
    // being refused.
    app.tempo_field.set("0.5");
    app.apply_tempo();
    EXPECT_EQ(app.score.tempo_events.front().bpm, SHEET_REVIEW_MIN_BPM);
    EXPECT_EQ(app.score.tempo_events.front().source, "review_override");
    EXPECT_EQ(app.status_message, "Tempo updated to 3.58 quarter BPM.");
    app.apply_and_load();
    EXPECT_TRUE(recorder.last(ManagerMessage::apply));
    // Reads the file back, since a tempo that did not fit its field could still be written and
    // show up only in the reader.
    EXPECT_NO_THROW(parse_midi(project.startup.midi_filename));
}

// ---- navigation -----------------------------------------------------------------------------------

TEST(ManagerNavigation, MeasuresBeatsZoomAndPreview) {
    TempProject project(
        {make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"}),
         make_note(
             {.id = 2, .key = 62, .start = 1920 * 3, .end = 1920 * 3 + 1919, .type = "quarter"})});  // four 4/4 bars
    Recorder recorder;
    ManagerWindowApp app(project.startup, recorder.sink());
    // The project names no measures, so these come from the notes: the last one ends at 5760 +
    // 1919 = 7679, within the fourth bar of 4 x 480 = 1920 ticks.
    ASSERT_EQ(app.score.measures.size(), 4u);
    const struct {
        // Both actions go to a bar's start. From the middle of the third bar, tick 4800, back
        // leads to 1920, the start of the second bar and not of the third, and forward leads to
        // 5760. In the last bar "next" goes to that bar's own start, and in the first "previous"
        // goes to 0.
        double from;
        void (ManagerWindowApp::*action)();
        double to;
    } cases[] = {
        {1920 * 2 + 960, &ManagerWindowApp::prev_measure, 1920},
        {1920 * 2 + 960, &ManagerWindowApp::next_measure, 1920 * 3},
        {1920 * 3 + 100, &ManagerWindowApp::next_measure, 1920 * 3},
        {100, &ManagerWindowApp::prev_measure, 0},
    };
    for (const auto& c : cases) {
        app.view_tick = c.from;
        (app.*c.action)();
        EXPECT_EQ(app.view_tick, c.to) << c.from;
    }
    app.view_tick = app.max_tick - 100;
    // Four beats are 1920 ticks but just 100 are left, so the step ends at max_tick; below, a step
    // back from 0 stays at 0.
    app.step_beats(4);
    EXPECT_EQ(app.view_tick, app.max_tick);
    app.view_tick = 0;
    app.step_beats(-1);
    EXPECT_EQ(app.view_tick, 0);

    std::vector<std::string> labels;
    // If each step added 25 points like the first, eight would give 300%, but the zoom stops at
    // 250%. Five steps out from 100% stop at 50% in the same way.
    for (int i = 0; i < 8; ++i) {
        app.zoom_in();
        labels.push_back(app.zoom_label());
    }
    EXPECT_EQ(labels.front(), "125%");
    EXPECT_EQ(labels.back(), "250%");
    app.zoom_reset();
    EXPECT_EQ(app.zoom_label(), "100%");
    for (int i = 0; i < 5; ++i) app.zoom_out();
    EXPECT_EQ(app.zoom_label(), "50%");

    // At the very end there is nothing left to play, so the preview begins again at 0. From any
    // place before the end, such as 960 below, it begins where the view stands.
    app.view_tick = app.max_tick;
    app.preview();
    EXPECT_EQ(recorder.last(ManagerMessage::preview_play)->start_tick, 0);
    EXPECT_TRUE(app.preview_playing);
    app.view_tick = 960;
    app.pause();
    app.preview();
    EXPECT_EQ(recorder.last(ManagerMessage::preview_play)->start_tick, 960);
    // This far into the navigation strip the position reads as tick 0. Moving there also ends the
    // running preview, which would otherwise go on from the old place.
    app.seek_to_x(app.layout().navigation->x + 68);
    EXPECT_EQ(app.view_tick, 0);
    EXPECT_FALSE(app.preview_playing);
    EXPECT_EQ(app.status_message, "Preview position changed.");
}

// ---- frames ---------------------------------------------------------------------------------------

class ManagerFrames : public ::testing::Test {
protected:
    // The window's text needs SDL_ttf, so it is started once for all tests of this class and not
    // per test.
    static void SetUpTestSuite() { ASSERT_EQ(TTF_Init(), 0); }
    static void TearDownTestSuite() {
        // Has to come before TTF_Quit(), because SDL_ttf's fonts must not be used or closed after
        // it has shut down.
        clear_text_cache();
        TTF_Quit();
    }
    // Creates the picture folder when it is needed; a folder left by an earlier run is no error
    // and its pictures are written over.
    static fs::path artefacts() {
        fs::path dir = fs::path(ARVOLIN_BINARY_DIR) / "test-artifacts" / "manager-window";
        fs::create_directories(dir);
        return dir;
    }
};

TEST_F(ManagerFrames, ClickSelectsAHeadAndTheTabsAreDrawn) {
    TempProject project({make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"}),
                         make_note({.id = 2, .key = 64, .start = 480, .end = 720, .type = "quarter"}),
                         make_note({.id = 3, .staff = 2, .key = 43, .start = 0, .end = 960, .type = "quarter"})});
    project.startup.library_entries = {entry("a"), entry("b", false)};
    Recorder recorder;
    ManagerWindowApp app(project.startup, recorder.sink());
    Picture frame(1600, 980);
    // Drawing fills hit_regions, so a frame without events has to come first: before it there is
    // nowhere known to click.
    EXPECT_TRUE(app.frame(frame, {}, {0, 0}));
    ASSERT_EQ(app.hit_regions.size(), 3u);
    // A copy, because the next frame builds the regions anew and would leave a reference dangling.
    const ReviewHitRegion target = app.hit_regions[1];
    app.frame(frame, {mouse_press(target.rect.center_x(), target.rect.center_y())}, {0, 0});
    EXPECT_EQ(app.selected_note_id, target.note.note_id);
    EXPECT_EQ(app.note_name_field.value, note_name(target.note.note));
    frame.save_png((artefacts() / "score-tab.png").string());

    app.frame(frame, {mouse_press(60, 120)}, {0, 0});  // "Library / Files"
    EXPECT_EQ(app.active_tab, "library");
    // Draws once more without events, so the saved picture shows the library in its settled state
    // after the click.
    app.frame(frame, {}, {0, 0});
    frame.save_png((artefacts() / "library-tab.png").string());
    // The second row's "Open" is disabled; a click on the first row's sends the request.
    const ManagerPanelLayout l = app.layout();
    // Rows are inset 8 pixels on both sides and the button begins 86 before the row's right end;
    // 10 more lands inside it. For a panel at 20 that is 1153 wide this is x = 1089. The rows
    // begin 48 below the panel's top and are 36 high.
    const int open_x = l.left.x + 8 + l.left.w - 16 - 86 + 10;
    app.frame(frame, {mouse_press(open_x, l.left.y + 48 + 36 + 10)}, {0, 0});
    // The disabled button sends nothing, but the press still counts for the row and selects it.
    EXPECT_FALSE(recorder.last(ManagerMessage::request_load_project));
    EXPECT_EQ(app.selected_library, 1);
    app.frame(frame, {mouse_press(open_x, l.left.y + 48 + 10)}, {0, 0});
    EXPECT_TRUE(recorder.last(ManagerMessage::request_load_project));
    EXPECT_EQ(app.selected_library, 0);

    // A quit makes frame() return false and does no more than that here; the leaving itself is the
    // separate exit_sequence() call, which sends "closed" as its last event.
    EXPECT_FALSE(app.frame(frame, {testing::quit_event()}, {0, 0}));
    app.exit_sequence();
    EXPECT_EQ(recorder.kinds().back(), ManagerMessage::closed);
    EXPECT_TRUE(fs::exists(project.startup.midi_filename));  // saved with its MIDI at exit
}

TEST_F(ManagerFrames, AtTheSmallestWindowAClickSelectsEachHighHeadAndADragMovesItOneLine) {
    // D7 up to C8: at the smallest window their places lie above the panel unless the view makes room.
    const int pitches[] = {98, 100, 101, 103, 105, 107, 108};
    std::vector<ScoreNote> notes;
    for (std::size_t i = 0; i < std::size(pitches); ++i) {
        notes.push_back(make_note({.id = static_cast<std::int64_t>(i) + 1,
                                   .key = pitches[i],
                                   .start = static_cast<std::int64_t>(i) * 480,
                                   .end = static_cast<std::int64_t>(i) * 480 + 480,
                                   .type = "quarter"}));
    }
    // Folding the status panel makes the score panel higher, so both heights are tried. The notes
    // must fit and react in each.
    for (const bool status_open : {true, false}) {
        SCOPED_TRACE(status_open ? "status open" : "status closed");
        TempProject project(notes);
        Recorder recorder;
        ManagerWindowApp app(project.startup, recorder.sink());
        app.resize(SHEET_MUSIC_MANAGER_WINDOW.min_width, SHEET_MUSIC_MANAGER_WINDOW.min_height);
        app.status_panel_open = status_open;
        Picture frame(SHEET_MUSIC_MANAGER_WINDOW.min_width, SHEET_MUSIC_MANAGER_WINDOW.min_height);
        app.frame(frame, {}, {0, 0});
        frame.save_png((artefacts() / (status_open ? "smallest-high.png" : "smallest-high-status-closed.png")).string());
        const Rect panel = app.score_panel();
        ASSERT_EQ(app.hit_regions.size(), std::size(pitches));
        // Runs over a copy, because each frame() in the loop builds app.hit_regions anew.
        for (const ReviewHitRegion& region : std::vector<ReviewHitRegion>(app.hit_regions)) {
            SCOPED_TRACE(region.note.note);
            EXPECT_TRUE(panel.contains(region.rect.x, region.rect.y));
            // right() and bottom() lie one past the last pixel, so 1 is taken off to test a pixel
            // that still belongs to the head.
            EXPECT_TRUE(panel.contains(region.rect.right() - 1, region.rect.bottom() - 1));
            app.frame(frame, {mouse_press(region.rect.center_x(), region.rect.center_y())}, {0, 0});
            EXPECT_EQ(app.selected_note_id, region.note.note_id);
            app.release_drag();
        }
        // The mouse reads the staves where they are drawn: half a space below C8 is B7.
        const ReviewHitRegion top = app.hit_regions.back();
        ASSERT_EQ(top.note.note, 108);
        app.select_note(top.note.note_id);
        // Uses the staves as the window draws them now, moved to make room for high notes. Down is
        // a larger y, so half a space more is one letter lower, 108 to 107.
        app.drag_to(top.rect.center_y() + app.score_staves().spacing / 2.0);
        EXPECT_EQ(app.note_by_id(top.note.note_id)->note, 107);
        app.release_drag();
        EXPECT_EQ(app.status_message, "Moved note to B7 and saved the score.");
    }
}

TEST_F(ManagerFrames, ClicksOnAUnisonHeadSelectEachOfItsNotesInTurn) {
    // C5 from three parts at one tick: one head; each press on it, a double click's second press
    // included, selects the next of its notes and fills the inspector with that note's part.
    std::vector<ScoreNote> notes;
    for (const char* part : {"P1", "P2", "P3"}) {
        ScoreNote note = make_note(
            {.id = static_cast<std::int64_t>(notes.size()) + 1, .part = part, .key = 72, .end = 480, .type = "quarter"});
        // Each note gets its own voice, equal to its number, so the inspector's voice field shows
        // which of the three it was filled from.
        note.voice = std::to_string(notes.size() + 1);
        notes.push_back(note);
    }
    TempProject project(notes);
    Recorder recorder;
    ManagerWindowApp app(project.startup, recorder.sink());
    Picture frame(1600, 980);
    app.frame(frame, {}, {0, 0});
    ASSERT_EQ(app.hit_regions.size(), 3u);
    const Rect head = app.hit_regions[0].rect;
    // Three regions with one and the same rectangle: each note keeps its own region even though a
    // single head is drawn.
    for (const ReviewHitRegion& region : app.hit_regions) EXPECT_TRUE(region.rect == head);
    std::vector<std::int64_t> selected;
    std::vector<std::string> voices;
    // The 2 marks the second press of a double click. Selection begins with the last note and goes
    // backwards, 3, 2, 1, and then round to 3 again, whatever the click count is.
    for (const int clicks : {1, 2, 1, 1}) {
        app.frame(frame, {mouse_press(head.center_x(), head.center_y(), SDL_BUTTON_LEFT, clicks)}, {0, 0});
        app.release_drag();
        ASSERT_TRUE(app.selected_note_id);
        selected.push_back(*app.selected_note_id);
        voices.push_back(app.voice_field.value);
    }
    EXPECT_EQ(selected, (std::vector<std::int64_t>{3, 2, 1, 3}));
    EXPECT_EQ(voices, (std::vector<std::string>{"3", "2", "1", "3"}));
}

TEST_F(ManagerFrames, ARightPressOnAStaffAddsTheNoteToAPartDrawnThereWhereItWasPressed) {
    // A band: a trumpet (G clef), a tuba (F clef; the score's first note) and a piano of two
    // staves, each with a note at beat 0. A right press at beat 2 on a staff's line adds the note
    // to a part drawn on that staff, drawn at the press.
    auto part = [](const char* id, const char* name, std::int64_t staff, const char* clef) {
        // The staff is the part's own numbering and the clef decides where it is drawn: the tuba's
        // staff 1 has an F clef and lies on the bass staff.
        ScorePart p;
        p.part_id = id;
        p.part_name = name;
        p.staff = staff;
        p.clef = clef;
        return p;
    };
    auto note = [](std::int64_t id, const char* part_id, std::int64_t staff, int key) {
        return make_note({.id = id, .part = part_id, .staff = staff, .key = key, .start = 0, .end = 480, .type = "quarter"});
    };
    // The piano has two entries with the same id, one for each of its staves.
    const std::vector<ScorePart> band{part("P1", "Trumpet", 1, "G"), part("P2", "Tuba", 1, "F"),
                                      part("P3", "Piano", 1, "G"), part("P3", "Piano", 2, "F")};
    const std::vector<ScoreNote> notes{note(1, "P1", 1, 67), note(2, "P2", 1, 36), note(3, "P3", 1, 72),
                                       note(4, "P3", 2, 48)};
    const struct {
        const char* name;
        // The id of the note selected before the press: 2 is the tuba, 3 the piano's right hand, 4
        // its left. With the right hand selected, a press on the bass staff goes to the piano's
        // staff 2 and not to the tuba, so the selected part comes first if it is drawn there.
        std::optional<std::int64_t> selected;
        int drawn_staff;  // pressed
        const char* part;
        std::int64_t staff;  // the part's own staff the note joins
    } cases[] = {
        {"treble, nothing selected", std::nullopt, 1, "P1", 1},  // the nearest part there; not the tuba
        {"treble, the tuba selected", 2, 1, "P1", 1},
        {"bass, the tuba selected", 2, 2, "P2", 1},
        {"bass, the piano's right hand selected", 3, 2, "P3", 2},
        {"treble, the piano's left hand selected", 4, 1, "P3", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempProject project(notes, band);
        Recorder recorder;
        ManagerWindowApp app(project.startup, recorder.sink());
        Picture frame(1600, 980);
        app.frame(frame, {}, {0, 0});
        if (c.selected) {
            // Looked up by id, since the regions need not come in the order in which the notes
            // were given.
            const auto region = std::find_if(app.hit_regions.begin(), app.hit_regions.end(),
                                             [&](const ReviewHitRegion& r) { return r.note.note_id == *c.selected; });
            ASSERT_NE(region, app.hit_regions.end());
            app.frame(frame, {mouse_press(region->rect.center_x(), region->rect.center_y())}, {0, 0});
            app.release_drag();
            ASSERT_EQ(app.selected_note_id, c.selected);
        }
        const ReviewVerticalGeometry v = app.score_staves();
        const Rect panel = app.score_panel();
        // Beat 2 is tick 960. It is turned into a pixel with the view and zoom the window has now,
        // so the press lands where the window itself would draw that tick.
        const int x = nearest_int(review_x_for_tick(review_tick_window(app.score, app.view_tick, app.score_zoom),
                                                    review_score_horizontal_geometry(panel), 2 * 480));
        const int y = (c.drawn_staff == 1 ? v.treble_bottom() : v.bass_bottom()) - v.spacing;  // the second line
        app.frame(frame, {mouse_press(x, y, SDL_BUTTON_RIGHT)}, {0, 0});
        ASSERT_EQ(app.score.notes.size(), notes.size() + 1);
        ASSERT_TRUE(app.selected_note_id);
        const ScoreNote* added = app.note_by_id(*app.selected_note_id);
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->note_id, 5);
        EXPECT_EQ(added->part_id, c.part);
        EXPECT_EQ(added->staff, c.staff);
        // The press is on a whole pixel, which may stand for a tick a little beside 960, so a few
        // ticks of difference are allowed.
        EXPECT_LE(std::abs(added->start_tick - 2 * 480), 3);  // the tick under the pressed pixel
        EXPECT_EQ(review_drawn_staff(app.score, *added), c.drawn_staff);
        EXPECT_EQ(added->note, c.drawn_staff == 1 ? 67 : 47);  // G4 on the treble's, B2 on the bass's second line
        // The new note has no region until it is drawn, so another frame is needed before its
        // place can be checked.
        app.frame(frame, {}, {0, 0});
        const auto region = std::find_if(app.hit_regions.begin(), app.hit_regions.end(),
                                         [&](const ReviewHitRegion& r) { return r.note.note_id == added->note_id; });
        ASSERT_NE(region, app.hit_regions.end());
        // The height must match exactly, because the press was on a line. Sideways one pixel is
        // allowed for rounding from pixel to tick and back.
        EXPECT_EQ(region->rect.center_y(), y);
        EXPECT_LE(std::abs(region->rect.center_x() - x), 1);
    }
}

TEST_F(ManagerFrames, AChoiceInAnOpenMenuReachesNoControlBeneathIt) {
    TempProject project({make_note({.id = 1, .key = 60, .start = 0, .end = 480, .type = "quarter"}),
                         make_note({.id = 2, .key = 64, .start = 480, .end = 960, .type = "quarter"})});
    Recorder recorder;
    ManagerWindowApp app(project.startup, recorder.sink());
    Picture frame(1600, 980);
    app.select_note(1);
    app.release_drag();
    app.frame(frame, {}, {0, 0});
    // The Voice menu hangs over the action row: its "5" lies on "Delete".
    app.frame(frame, {mouse_press(app.voice_field.rect.center_x(), app.voice_field.rect.center_y())}, {0, 0});
    ASSERT_TRUE(app.voice_field.open);
    const Rect panel = app.layout().right;
    // Four buttons share the row with gaps of 6, and "Delete" is the fourth. For a panel 397 wide
    // at x 1183 a button is 355 / 4 = 88 wide, so the press is at 1183 + 12 + 3 x 94 + 10 = 1487.
    const int bw = std::max(72, (panel.w - 42) / 4);
    const int delete_x = panel.x + 12 + 3 * (bw + 6) + 10;
    const int action_y = app.dots_field.rect.y + 50 + 16;
    const Rect menu = app.voice_field.menu_rect();
    // Without this overlap the test would prove nothing, so a changed layout stops it here.
    ASSERT_TRUE(menu.contains(delete_x, action_y));
    // The distance from the menu's top divided by the option height, rounded down, gives the
    // option under the press. It is read beforehand because the press closes the menu.
    const std::string chosen = app.voice_field.options[(action_y - menu.y) / app.voice_field.option_height].value;
    app.frame(frame, {mouse_press(delete_x, action_y)}, {0, 0});
    EXPECT_EQ(app.voice_field.value, chosen);
    EXPECT_FALSE(app.voice_field.open);
    // The press must not delete: both notes are still in the window and in the saved file, and the
    // selection has not moved.
    EXPECT_EQ(app.score.notes.size(), 2u);
    EXPECT_EQ(app.selected_note_id, 1);
    EXPECT_EQ(score_on_disk(project).notes.size(), 2u);
}

TEST_F(ManagerFrames, ThirtyEntriesShowFifteenRowsAndTheStatusPanelFolds) {
    ManagerStartup startup;
    for (int i = 0; i < 30; ++i) startup.library_entries.push_back(entry("piece" + std::to_string(i)));
    Recorder recorder;
    ManagerWindowApp app(startup, recorder.sink());
    Picture frame(1600, 980);
    app.frame(frame, {}, {0, 0});
    const Rect left = app.layout().left;
    // Rows begin 48 below the panel's top and are 36 high. Fifteen end at 48 + 540 = 588, inside a
    // panel 607 high; a sixteenth would end at 624, beyond its edge.
    auto row_y = [&](int i) { return left.y + 48 + 36 * i + 16; };
    app.frame(frame, {mouse_press(left.x + 40, row_y(14))}, {0, 0});
    EXPECT_EQ(app.selected_library, 14);
    app.frame(frame, {mouse_press(left.x + 40, row_y(15))}, {0, 0});
    EXPECT_EQ(app.selected_library, 14);  // the sixteenth row is not shown

    // "Hide": the centre panels grow by the open height less 36 pixels.
    const ManagerPanelLayout open = app.layout();
    // The button is found from the status panel's right edge, so this press still lands on it when
    // the window's width changes.
    app.frame(frame, {mouse_press(open.status.right() - 185 + 40, open.status.y + 20)}, {0, 0});
    EXPECT_FALSE(app.status_panel_open);
    // With the panels of the 1600 x 980 layout this is 607 + 156 - 36 = 727.
    EXPECT_EQ(app.layout().left.h, open.left.h + open.status.h - 36);
    app.frame(frame, {}, {0, 0});
    frame.save_png((artefacts() / "library-30-entries-status-hidden.png").string());
}

TEST(ManagerText, CutOnceAndWrapDetails) {
    ASSERT_EQ(TTF_Init(), 0);
    {
        // Lives in its own block so that the font is closed before TTF_Quit() below. This test is
        // not part of the frame tests' class and starts SDL_ttf itself.
        Font font("Arial", 15);
        // The 120 pixels include the dots, so the text has to be cut shorter than the width alone
        // would ask for.
        const std::string cut = fit_text_with_ellipsis(font, std::string(200, 'W'), 120);
        EXPECT_LE(font.text_width(cut), 120);
        EXPECT_EQ(cut.substr(cut.size() - 3), "...");
        // Three dots and not six: a text that was already cut must not get a second set.
        EXPECT_NE(cut.substr(cut.size() - 6), "......");
        EXPECT_EQ(fit_text_with_ellipsis(font, "short", 120), "short");
        // At 42 characters a line, 100 letters without a blank need three lines, 42 + 42 + 16, so
        // a long word is broken too. An empty value gives "--" instead of no line at all.
        const auto lines = wrap_detail_value(font, std::string(100, 'a'), 200);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0].size(), 42u);
        EXPECT_EQ(wrap_detail_value(font, "", 200), std::vector<std::string>{"--"});
    }
    clear_text_cache();
    TTF_Quit();
}

}  // namespace
}  // namespace arvolin
