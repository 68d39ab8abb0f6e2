// RapidJSON's pass over a text with a handler that does nothing: the floor the score reader is
// judged against. Its string and whitespace loops are a few instructions a byte, and how fast they
// run moved with the code around them: built inside the benchmark, the same pass took from 13 to
// 26 ms between builds (where the loops fell against the fetch boundaries, and in one build a
// write position kept in memory). Built here on its own, with its code aligned, it stays put.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace arvolin::bench {

// The score reader's own file reading, then the pass in place, numbers as their text (as the
// reader reads). The bytes of text it went over, or nothing when it refused the text.
std::optional<std::size_t> json_noop_pass(const std::filesystem::path& file);

}  // namespace arvolin::bench
