// Waiting for the player's loads the way the main window does: its songs are read off the main
// thread and become current only when the main loop polls them, so a test polls until no load is
// under way instead of assuming a load is done when the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/player/player_application.h"
#include "support/eventually.h"

namespace arvolin::testing {

// No load of any lane is under way, superseded ones included.
inline bool loads_idle(PlayerApplication& player) {
    for (std::size_t lane = 0; lane < static_cast<std::size_t>(LoadLane::count); ++lane) {
        if (player.loading(static_cast<LoadLane>(lane))) return false;
    }
    return player.background_loads().threads_working() == 0;
}

// Polls the player's loads, as the main loop does once a frame, until none is under way. False
// when they did not settle in time.
inline bool wait_for_loads(PlayerApplication& player) {
    return eventually([&] {
        player.poll_background_loads();
        return loads_idle(player);
    });
}

// Runs a player call that may start reading a song and waits for what it started. Answers as the
// call does when it reads on the spot: false when the call refused, or when the song it started
// reading did not become current.
template <typename Call>
bool call_and_wait(PlayerApplication& player, Call&& call) {
    if (!wait_for_loads(player)) return false;  // so the song lane tells of this call alone
    const std::uint64_t serial = player.song_load_serial;
    if (!std::forward<Call>(call)()) return false;
    const bool started = player.loading(LoadLane::song);
    if (!wait_for_loads(player)) return false;
    return !started || (player.song_load_serial != serial && player.midi_filename.has_value());
}

inline bool load_and_wait(PlayerApplication& player, long long index, std::optional<bool> autoplay = std::nullopt) {
    return call_and_wait(player, [&] { return player.load_track_at_index(index, autoplay); });
}

inline bool step_and_wait(PlayerApplication& player, int direction) {
    return call_and_wait(player, [&] { return player.step_track(direction); });
}

inline bool remove_and_wait(PlayerApplication& player, long long index) {
    return call_and_wait(player, [&] { return player.remove_track_at_index(index); });
}

// add_midi_files, waited for; false when the first entry it started reading did not load.
inline bool add_and_wait(PlayerApplication& player, const std::vector<std::string>& files) {
    return call_and_wait(player, [&] {
        player.add_midi_files(files);
        return true;
    });
}

}  // namespace arvolin::testing
