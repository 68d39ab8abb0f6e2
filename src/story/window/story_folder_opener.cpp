// Opening a story folder with the desktop's opener: an argument vector, never a shell, and never
// waited for.
#include "story/window/story_window_app.h"

#include <cstdlib>
#include <sstream>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>

#include "app/windows/child_process.h"
#endif

namespace arvolin {

#if !defined(_WIN32)
namespace {

// The first executable of that name on PATH.
std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

#endif

bool open_folder_with_desktop(const std::filesystem::path& folder) {
#if defined(_WIN32)
    // The shell's default action for a folder opens it in the file manager; it does not wait.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", folder.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
#else
#if defined(__APPLE__)
    const std::string opener = "open";
#else
    const std::string opener = "xdg-open";
#endif
    const auto executable = find_on_path(opener);
    if (!executable) return false;
    try {
        ChildSpawnRequest request;
        request.executable = *executable;
        request.arguments = {folder.string()};
        // Not waited for: the handle reaps the child once it ends.
        ChildProcess::spawn(request);
        return true;
    } catch (const std::exception&) {
        return false;
    }
#endif
}

void StoryWindowApp::open_midi_folder(const std::string& failure_prefix) {
    if (midi_id.empty()) return;
    const std::filesystem::path folder = story_store->root / midi_id;
    // Only a real fingerprint names a folder: nothing else may steer the path.
    if (!is_midi_id(midi_id)) {
        set_status(failure_prefix + folder.string());
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !open_folder_with_desktop(folder)) set_status(failure_prefix + folder.string());
}

}  // namespace arvolin
