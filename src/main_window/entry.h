// Entry points of the processes that our own executable can become.
#pragma once

#include <functional>
#include <optional>

#include "engine/synth_fluid.h"

namespace arvolin {

class DialogService;
class FrameGate;
class MainWindowController;
class PlayerApplication;
class VisualizerSettingsHub;
struct WindowEventQueues;

// When argv names a child kind, runs that child and returns its exit code; otherwise nullopt.
// Runs before any window toolkit or synthesizer starts.
std::optional<int> run_child_entry(int argc, char** argv);

// What a frame hook of a test or benchmark running the main window in its own process may look
// at and drive.
struct MainWindowRun {
    PlayerApplication& player;
    MainWindowController& controller;
    WindowEventQueues& queues;
    VisualizerSettingsHub& settings;
    const FrameGate& gate;  // the frames drawn and shown so far
};

// Ways to run the main window inside a test or benchmark; the program runs without them.
struct PlayerRunHooks {
    std::optional<FluidSynthOptions> synth;  // instead of the platform's audio driver
    DialogService* dialogs = nullptr;        // instead of the native dialogs
    // Called at the start of every frame, before anything is taken in; false ends the loop.
    std::function<bool(MainWindowRun&)> frame;
};

// The main window of the player.
int run_player_application(PlayerRunHooks* hooks = nullptr);

}  // namespace arvolin
