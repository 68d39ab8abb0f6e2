// The kinds of a window protocol's messages, as every *_protocol.h names them: an enum whose last
// value is `unknown`, and one table of the names the kinds have on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace arvolin {

template <typename Kind>
struct MessageKinds {
    // One name for each kind before `unknown`.
    static constexpr std::size_t count = static_cast<std::size_t>(Kind::unknown);
    using Names = std::array<std::pair<Kind, std::string_view>, count>;
    Names names;

    // A table that leaves a kind out, names one twice or gives one no name does not compile.
    consteval MessageKinds(Names table) : names(table) {
        for (std::size_t value = 0; value < count; ++value) {
            std::size_t seen = 0;
            for (const auto& [known, text] : names) {
                if (text.empty()) throw "a message kind without a name";
                if (known == static_cast<Kind>(value)) ++seen;
            }
            if (seen != 1) throw "a message kind missing from its table, or in it twice";
        }
    }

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
