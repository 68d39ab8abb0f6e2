// The kinds of a window protocol's messages, as every *_protocol.h names them: an enum whose last
// value is `unknown`, and one table of the names the kinds have on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace arvolin {

template <typename Kind, std::size_t N>
struct MessageKinds {
    std::array<std::pair<Kind, std::string_view>, N> names;

    // The empty name for `unknown`.
    constexpr std::string_view name(Kind kind) const {
        for (const auto& [known, text] : names) {
            if (known == kind) return text;
        }
        return {};
    }
    // `unknown` for a name that is not in the table: readers ignore such messages.
    constexpr Kind kind(std::string_view name) const {
        for (const auto& [known, text] : names) {
            if (text == name) return known;
        }
        return Kind::unknown;
    }
};

}  // namespace arvolin
