/*
 * Turns a scanned score into a MusicXML path by running an external recognition program and
 * picking up the file it writes. The flow is linear: locate a launcher, build its argument list,
 * run it under a time limit while collecting its output, then search the output folder for the
 * newest score file. Each platform has its own process runner behind one signature, and both
 * return the exit status, a time-out flag and the tail of the output as UTF-8. A missing launcher,
 * a time-out, a failing exit status or an empty result folder each ends in an exception whose text
 * is ready to show. The functions share no mutable state, so what one step learns reaches the next
 * only as arguments and return values.
 */
#include "sheet/omr_runner.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>


#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/text.h"
#include "engine/utf8.h"
#include "process/timed_child.h"
#endif

namespace arvolin {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Only the end of a long log is ever shown.
constexpr std::size_t OUTPUT_KEEP_BYTES = 1 << 20;

const char* NO_ENGINE_TEXT =
    "No local OMR engine was found. Install Audiveris.app in Applications, add its executable to PATH, "
    "or set ARVOLIN_AUDIVERIS to its executable. MusicXML/MXL files can already be imported directly.";

// getenv gives null for an unset variable, which must not reach std::string's constructor. Unset
// and set-but-empty therefore look the same, and callers test only empty().
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string home_folder() {
#ifdef _WIN32
    std::string home = environment("USERPROFILE");
#else
    std::string home = environment("HOME");
#endif
    return home;
}

// Only a bare "~" or one followed by a separator is expanded: with a home of /home/u, "~/bin/x"
// becomes /home/u/bin/x, while "~other/x" comes back unchanged.
std::string expand_home(const std::string& value) {
    if (value == "~" || value.starts_with("~/") || value.starts_with("~\\")) return home_folder() + value.substr(1);
    return value;
}

// The regular-file test comes first because folders usually carry execute permission too and would
// pass access(). A path that is missing or cannot be examined is simply not executable; the error
// code keeps the test from throwing.
bool executable_file(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return false;
#ifdef _WIN32
    return true;
#else
    return ::access(path.c_str(), X_OK) == 0;
#endif
}

// Trimming waits until the text passes 2 MiB and then cuts it to its last 1 MiB, so the costly
// move of the tail happens once per megabyte or so rather than on every read. The cut may fall
// inside a multi-byte character, which is one reason the bytes are sanitized only afterwards.
void keep_tail(std::string& output) {
    if (output.size() > 2 * OUTPUT_KEEP_BYTES) output.erase(0, output.size() - OUTPUT_KEEP_BYTES);
}

// The first file of that name in an absolute folder of the search path. Relative entries (and the
// empty entry, which means the current folder) are skipped: the launcher is never taken from
// wherever the program happens to run.
std::optional<std::string> search_path(const std::string& name) {
#ifdef _WIN32
    const char separator = ';';
    std::vector<std::string> extensions = {""};
    // A name that already has an extension is tried only as it stands. "audiveris" is tried bare
    // and then with each PATHEXT entry, in the order listed there.
    if (fs::path(name).extension().empty()) {
        std::string pathext = environment("PATHEXT");
        if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
        std::stringstream list(pathext);
        for (std::string ext; std::getline(list, ext, ';');) {
            if (!ext.empty()) extensions.push_back(ext);
        }
    }
#else
    const char separator = ':';
    const std::vector<std::string> extensions = {""};
#endif
    std::string path = environment("PATH");
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    std::stringstream entries(path);
    for (std::string entry; std::getline(entries, entry, separator);) {
        if (entry.empty() || !fs::path(entry).is_absolute()) continue;
        // All extensions are tried in one folder before the next folder is looked at, so an
        // earlier folder wins whatever the extension.
        for (const std::string& ext : extensions) {
            const fs::path candidate = fs::path(entry) / (name + ext);
            if (executable_file(candidate)) return candidate.string();
        }
    }
    return std::nullopt;
}

// Whole seconds print without a fraction: 600000 ms gives "600", and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000);
    std::ostringstream text;
    text << static_cast<double>(timeout.count()) / 1000.0;
    return text.str();
}

// Splits at \n, \r or the pair \r\n, which counts as one break. Blank lines inside the text are
// kept, but a final break adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

#ifdef _WIN32
// The first conversion only measures and the second fills the buffer. The length is passed
// explicitly, so no terminating NUL is counted in the result. Empty text returns early because the
// API treats a length of zero as an error.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// One argument for CreateProcess's command line (the C runtime's parsing rules).
std::string quote_argument(const std::string& arg) {
    // Backslashes are special only in front of a quote, so they are counted and written once the
    // next character is known. One backslash before a quote becomes three (2 * 1 + 1) and then the
    // quote; before any other character the run is copied unchanged.
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') quoted.append(2 * backslashes + 1, '\\');
        else quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}
#endif

}  // namespace

#ifndef _WIN32
ProcessOutcome run_process_merged(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    if (argv.empty()) throw std::invalid_argument("run_process_merged needs a program");
    TimedChild child(argv, ChildErrors::merged);
    using Read = TimedChild::Read;

    ProcessOutcome outcome;
    std::string bytes;
    // Trimming on every piece bounds the memory a talkative child can use, however long it runs.
    const auto take = [&](std::string_view piece) {
        bytes.append(piece);
        keep_tail(bytes);
        return true;
    };

    // The launcher is seen to end but left unreaped: while it is a zombie its pid, and so the id
    // of its process group, cannot be taken by another process.
    const auto deadline = Clock::now() + timeout;
    // Reading and the wait for the launcher's end share one deadline, so together they take no
    // more than the time-out, not twice that.
    Read read = child.read_until(deadline, take, true);
    bool open = read != Read::end;
    if (!child.await_end(deadline)) {
        outcome.timed_out = true;
    } else if (open) {
        // Output still held open by a process the launcher left behind gets a short grace.
        open = child.read_until(Clock::now() + std::chrono::seconds(2), take) != Read::end;
    }
    // Whatever the launcher started in its group ends with it, after a normal exit too: a helper
    // left running would hold its files and memory for ever.
    child.end_group();
    // Reaping has to stay after end_group(): it frees the pid, after which the group's id could
    // belong to someone else.
    const int status = child.reap();
    // Drain: every writer of the group is gone now, so end of file comes at once; a writer that
    // left the group gets a bound.
    if (open) child.read_until(Clock::now() + std::chrono::seconds(2), take);

    // Signals are negated to keep them apart from exit codes: exit(3) gives 3, and death by signal
    // 9 gives -9.
    if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) outcome.exit_status = -WTERMSIG(status);
    // Decoding waits for the complete text, since a character may be split between two pieces.
    outcome.output = utf8_sanitize(bytes);
    return outcome;
}
#else
// Same contract as the POSIX version, with a job object in the place of the process group. A
// helper thread reads the pipe while this thread waits for the launcher.
ProcessOutcome run_process_merged(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    if (argv.empty()) throw std::invalid_argument("run_process_merged needs a program");
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Cannot create a pipe");
    }
    // The pipe was created with both ends inheritable, but the child needs only the write end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    // The interpreter parses its own line: its switches and the quoted list audiveris_arguments
    // built go as they are; every other program gets the C runtime's quoting.
    const bool interpreter = ascii_lower(argv[0]).ends_with("\\cmd.exe");
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        line += (i ? " " : "") + ((interpreter && i > 0) ? argv[i] : quote_argument(argv[i]));
    }
    // CreateProcessW may modify the command line it is given, so it needs this writable buffer,
    // not a constant string.
    std::wstring command = widen(line);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    // A job holds the whole tree, so a time-out ends what the launcher started.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    PROCESS_INFORMATION process{};
    const std::wstring program = widen(argv[0]);
    // The process starts suspended so that it joins the job before running any code; a child it
    // started earlier would be outside the job and survive its termination.
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        const DWORD code = GetLastError();
        CloseHandle(read_end);
        CloseHandle(write_end);
        CloseHandle(job);
        throw std::system_error(static_cast<int>(code), std::system_category(), "Cannot start " + argv[0]);
    }
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    // The parent's own write handle must go, or the pipe would never report its end and the reader
    // would not finish.
    CloseHandle(write_end);

    std::string bytes;
    // Reading has to run alongside the wait: a child that fills the pipe blocks until someone
    // empties it. Until join() returns, bytes belongs to this thread alone.
    std::thread reader([&] {
        char buffer[65536];
        DWORD got = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            bytes.append(buffer, got);
            keep_tail(bytes);
        }
    });
    ProcessOutcome outcome;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout.count())) == WAIT_TIMEOUT) {
        outcome.timed_out = true;
        TerminateJobObject(job, 1);
        // Termination is asynchronous, so the exit code is final only after this second wait.
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    TerminateJobObject(job, 1);  // nothing outlives the launcher, so the pipe reaches its end
    reader.join();
    CloseHandle(read_end);
    CloseHandle(process.hProcess);
    CloseHandle(job);
    outcome.exit_status = static_cast<int>(code);
    outcome.output = utf8_sanitize(bytes);
    return outcome;
}
#endif

// The environment setting comes first, then the usual install places and the search path.
// AUDIVERIS_EXECUTABLE is read only when ARVOLIN_AUDIVERIS is empty. A setting that names no
// executable file is not an error: the search goes on as if it were unset.
std::optional<std::string> find_audiveris_executable() {
    std::string value = environment("ARVOLIN_AUDIVERIS");
    if (value.empty()) value = environment("AUDIVERIS_EXECUTABLE");
    if (!value.empty()) {
        fs::path candidate(expand_home(value));
#ifdef __APPLE__
        // A bundle is a folder, so a setting that names one is redirected to the program inside
        // it.
        if (ascii_lower(candidate.string()).ends_with(".app")) candidate = candidate / "Contents" / "MacOS" / "Audiveris";
#endif
        // Made absolute because run_process_merged expects an absolute program path.
        if (executable_file(candidate)) return fs::absolute(candidate).string();
    }
#ifdef __APPLE__
    for (const fs::path folder : {fs::path("/Applications"), fs::path(home_folder()) / "Applications"}) {
        std::vector<fs::path> bundles;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("Audiveris") && name.ends_with(".app")) bundles.push_back(entry.path());
        }
        // Directory iteration has no defined order; sorting makes the choice among several bundles
        // repeatable, with the lowest name tried first.
        std::sort(bundles.begin(), bundles.end());
        for (const fs::path& bundle : bundles) {
            for (const char* launcher : {"Audiveris", "audiveris"}) {
                const fs::path candidate = bundle / "Contents" / "MacOS" / launcher;
                if (executable_file(candidate)) return candidate.string();
            }
        }
    }
#endif
    for (const char* name : {"audiveris", "Audiveris", "audiveris.bat", "Audiveris.bat"}) {
        if (auto found = search_path(name)) return found;
    }
#ifdef _WIN32
    for (const char* path : {"C:\\Program Files\\Audiveris\\bin\\Audiveris.bat",
                             "C:\\Program Files\\Audiveris\\bin\\audiveris.bat",
                             "C:\\Program Files (x86)\\Audiveris\\bin\\Audiveris.bat",
                             "C:\\Program Files\\Audiveris\\Audiveris.exe"}) {
        std::error_code error;
        if (fs::exists(path, error)) return std::string(path);
    }
#endif
    return std::nullopt;
}

// Both paths are made absolute, so they do not depend on the child's working folder and cannot be
// mistaken for switches beginning with a dash.
std::vector<std::string> audiveris_arguments(const std::string& launcher, const std::string& output_directory,
                                             const std::string& source_filename) {
    std::vector<std::string> args = {launcher, "-batch", "-transcribe", "-export", "-output",
                                     fs::absolute(output_directory).lexically_normal().string(),
                                     fs::absolute(source_filename).lexically_normal().string()};
#ifdef _WIN32
    const std::string name = ascii_lower(launcher);
    if (name.ends_with(".bat") || name.ends_with(".cmd")) {
        // The interpreter expands %...% (and !...!) even inside quotes; such a name cannot be
        // passed as one literal argument, so it is refused rather than run.
        for (const std::string& arg : args) {
            if (arg.find_first_of("%!\"\r\n") != std::string::npos) {
                throw std::runtime_error("OMR recognition failed: the path " + arg +
                                         " holds characters the command interpreter would expand.");
            }
        }
        std::string system_root = environment("SystemRoot");
        if (system_root.empty()) system_root = "C:\\Windows";
        // /s keeps the outer quotes' content as it is; every argument quoted makes &, |, <, >, ^
        // and ( ) literal.
        std::string inner = "\"";
        // Each argument gets its own quotes, and one more pair surrounds the whole list: a and b
        // give ""a" "b"". The size test is true once something follows the opening quote, which is
        // when a separating space is needed.
        for (const std::string& arg : args) inner += (inner.size() > 1 ? " \"" : "\"") + arg + "\"";
        inner += "\"";
        // /d skips AutoRun commands and /v:off turns off delayed expansion. run_process_merged
        // recognises this call by the \cmd.exe ending and leaves the arguments unquoted, so the
        // two must change together.
        return {system_root + "\\System32\\cmd.exe", "/d", "/v:off", "/s", "/c", inner};
    }
#endif
    return args;
}

// A folder that cannot be opened yields no value, and an error during the walk ends it with the
// best file found so far. Candidates are judged by extension and write time alone; their content
// is not read.
std::optional<std::string> newest_musicxml_result(const std::string& output_directory) {
    std::optional<std::string> best;
    fs::file_time_type best_time{};
    std::error_code error;
    fs::recursive_directory_iterator it(output_directory, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code entry_error;
        if (!it->is_regular_file(entry_error)) continue;
        const std::string ext = ascii_lower(it->path().extension().string());
        if (ext != ".mxl" && ext != ".xml" && ext != ".musicxml") continue;
        const fs::file_time_type time = it->last_write_time(entry_error);
        // A file whose time cannot be read, perhaps because it has just vanished, is passed over
        // without ending the walk.
        if (entry_error) continue;
        const std::string path = it->path().string();
        // The tie rule on equal times makes the result independent of the order in which the
        // folder is walked.
        if (!best || time > best_time || (time == best_time && path > *best)) {
            best = path;
            best_time = time;
        }
    }
    return best;
}

std::string run_audiveris_omr(const std::string& source_filename, const std::string& output_directory,
                              std::chrono::milliseconds timeout) {
    const auto launcher = find_audiveris_executable();
    if (!launcher) throw std::runtime_error(NO_ENGINE_TEXT);
    std::vector<std::string> args = audiveris_arguments(*launcher, output_directory, source_filename);
    const ProcessOutcome outcome = run_process_merged(args, timeout);
    // Checked before the exit status, because a killed launcher reports a failing status too and
    // the time-out is the more useful message.
    if (outcome.timed_out) {
        throw std::runtime_error("OMR recognition timed out after " + seconds_text(timeout) + " seconds.");
    }
    if (outcome.exit_status != 0) {
        const std::vector<std::string> lines = split_lines(std::string(ascii_trimmed(outcome.output)));
        std::string detail;
        if (lines.empty()) {
            detail = "exit code " + std::to_string(outcome.exit_status);
        } else {
            const std::size_t first = lines.size() > 8 ? lines.size() - 8 : 0;
            for (std::size_t i = first; i < lines.size(); ++i) detail += (i > first ? " | " : "") + lines[i];
        }
        throw std::runtime_error("OMR recognition failed: " + detail);
    }
    // A zero exit status alone is not taken as success; a score file has to be there as well.
    const auto result = newest_musicxml_result(output_directory);
    if (!result) throw std::runtime_error("OMR completed but produced no MusicXML/MXL score.");
    return *result;
}

}  // namespace arvolin
