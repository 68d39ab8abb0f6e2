// Module-wide constants shared by the engine and every window.
#pragma once

namespace arvolin {

inline constexpr int WINDOW_WIDTH = 1400;
inline constexpr int WINDOW_HEIGHT = 1000;
inline constexpr int VISUALIZER_TOP = 356;
inline constexpr int KEYBOARD_Y = 820;
inline constexpr int KEYBOARD_HEIGHT = 180;
inline constexpr int FPS = 60;
inline constexpr int LOWEST_NOTE = 21;
inline constexpr int HIGHEST_NOTE = 108;

// How long before its start a note becomes visible; also the length of the visual lead-in.
inline constexpr double FALL_TIME = 3.0;

}  // namespace arvolin
