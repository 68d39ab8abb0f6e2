// Child windows for the detached-window tests: the test program itself is started as a child
// with "--arvolin-child <kind>", and its main() hands over to run_window_test_child first.
#pragma once

#include <optional>
#include <string>

namespace arvolin::window_test {

// Kinds (all start with "test-"):
//  "test-echo": reads its start-up data and sends it back as the event "started" (field
//    "startup" holds it whole); then, at 60 frames a second, answers every "echo" command with
//    the same message as "echoed", "report" with "report" (fields "fds": open descriptors,
//    "threads": thread names, "comm": process name, "pid"), and ends on "close" after the batch,
//    sending "closed". "die-mid-frame" writes half a frame on its event pipe and kills itself.
//    With start-up field "ignore_close" true it ignores "close" and SIGTERM. On a broken command
//    queue it ends with exit code 3 and sends nothing.
//  "test-silent": sends "started", never reads its commands; sleeps until it is killed.
//  "test-main": a stand-in main process: starts "count" (start-up field) "test-echo" windows
//    and "silent" "test-silent" ones, sends "children" with all their "pids" (and "started", the
//    number of windows that said so) once the echo windows have started (the silent ones too
//    with "await_silent"), then waits to be killed.
inline constexpr const char* ECHO_KIND = "test-echo";
inline constexpr const char* SILENT_KIND = "test-silent";
inline constexpr const char* MAIN_KIND = "test-main";

// When argv names one of the kinds above, runs that child and returns its exit code.
std::optional<int> run_window_test_child(int argc, char** argv);

}  // namespace arvolin::window_test
