// An RGB colour with whole-number components 0-255.
#pragma once

namespace arvolin {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
    constexpr bool operator==(const Rgb&) const = default;
};

}  // namespace arvolin
