/*
 * Prints a one-line notice to standard output and reports success with 0.
 */
#include <cstdio>

#include "app/child_entry.h"

namespace arvolin {

int run_player_application() {
    std::puts("Arvolin: the main window is not built yet; the engine and its tools are.");
    return 0;
}

}  // namespace arvolin
