# The tests that take longest, longest first, each given a cost so that ctest starts them first
# and the rest run beside them: a fresh build has no measured times yet, and a long test started
# last would keep the whole run waiting for it. After a run, ctest's own measured times take over.
set(cost 1000)
foreach(long_test IN ITEMS
    SheetReviewHubTest.ALargeLibraryAndProjectOpenWhileTheMainWindowKeepsPolling
    SheetReviewHubTest.ALargePreviewIsPreparedWhileTheMainLoopGoesOn
    MuseScoreFiles.PreparedDocumentsEqualTheJsonPath
    StoryStoreTest.ManyImageKeysListAndLoad
    TransportTest.AnswerBodiesAreCappedExactlyAtTheLimit
    SavedScores.ReadAsThePlainParseReadsThemHoweverChanged
    SheetReviewHubTest.ShutdownWhileTheLibraryIsReadLeavesTheThreadItsOwnState
    TrackRuntime.MatchesLinearScanOnRandomSongs
    StoryWindowObject.WronglyTypedStoredFieldsNeverEndTheWindow
    MainWindowEndToEnd.WithoutAnAudioDeviceItSaysSoAndEnds
    StoryWindowEndToEnd.TheButtonOpensTheStoryWhichFollowsPlaybackAndEscapeEndsBoth
    MainWindowEndToEnd.ADialogEndsTheTimelineDragBegunBeforeIt
    OpenMsx.AgreesWithMido
    OpenMsx.ParseMidiGivesEveryNoteAHandOrNone
    PlayerOnTheAudioOutput.LoweredPolyphonyGivesEveryVoiceBack)
  set_tests_properties("${long_test}" PROPERTIES COST ${cost})
  math(EXPR cost "${cost} - 10")
endforeach()
