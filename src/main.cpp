/*
 * Runs a child process if argv asks, otherwise the player.
 */
#include "main_window/entry.h"

int main(int argc, char** argv) {
    if (auto code = arvolin::run_child_entry(argc, argv)) {
        return *code;
    }
    return arvolin::run_player_application();
}
