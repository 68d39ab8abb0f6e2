// The window titles the end-to-end tests find the windows by (xdotool's --name patterns).
#pragma once

namespace arvolin::testing {

inline constexpr const char* WINDOW_NAME = "^Arvolin: falling-note piano player$";
inline constexpr const char* MANAGER_WINDOW_NAME = "^Arvolin: Sheet Music Manager$";

}  // namespace arvolin::testing
