// Helper programs whose standard output the caller reads from a pipe (POSIX only): started with
// an argument vector, never through a shell, standard input from /dev/null, descriptors above 2
// closed, every signal at its default and none blocked, and in a process group of its own so a
// kill of the group also ends whatever the program started.
//
// The pid given is a small watcher that leads that group: it ends as the program ends (its exit
// code or its signal), and when the process that started it ends first, however it ends (kill -9
// included), it kills the whole group. (Linux: the parent-death signal, which only the watcher's
// own code can turn into a kill of the group; a program such as a shell script launcher may
// ignore a plain signal.) To end the program early, end_piped_child: a kill of the group alone
// would leave the program for the system to collect.
#pragma once

#ifndef _WIN32

#include <string>
#include <vector>

#include <sys/types.h>

namespace arvolin {

struct PipedChild {
    pid_t pid = -1;
    int output = -1;  // the read end of the pipe, close-on-exec; the caller closes it
};

// Where the program's standard error goes: into the same pipe, or to /dev/null.
enum class ChildErrors { merged, discarded };

// Starts argv[0] (a path, not searched). Throws std::system_error ("Cannot create a pipe",
// "Cannot start <program>") with the system's error.
PipedChild start_piped_child(const std::vector<std::string>& argv, ChildErrors errors);

// Ends the program and everything in its group at once (SIGKILL): the watcher steps out of the
// group, kills it, collects the program and ends as it did. The caller still reaps the watcher.
void end_piped_child(pid_t pid) noexcept;

}  // namespace arvolin

#endif
