// The profile of one kind of child window, written once per kind: the kind our executable is
// started as, the name its process carries, its caption, its first and smallest size and its
// frame rate.
#pragma once

namespace arvolin {

struct ChildWindowProfile {
    const char* kind;          // the child kind our executable is started as (see main_window/child_entry.cpp)
    const char* process_name;  // "" for none; the system keeps 15 bytes
    const char* title;
    int width;
    int height;
    int min_width = 0;  // 0: the window keeps its first size
    int min_height = 0;
    double fps = 60.0;
    bool resizable = true;
};

}  // namespace arvolin
