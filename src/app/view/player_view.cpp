/*
 * Hands out one shared, read-only PlayerView, built on the first call.
 */
#include "app/view/player_view.h"

namespace arvolin {

const PlayerView& first_player_view() {
    static const PlayerView first;
    return first;
}

}  // namespace arvolin
