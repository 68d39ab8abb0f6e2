/*
 * Reads the file into memory and runs RapidJSON's event parser over that same buffer.
 */
#include "floors/json_noop_pass.h"

#include <cstdint>
#include <string>

#include <rapidjson/reader.h>

#include "sheet/sheet_file.h"

namespace arvolin::bench {

std::optional<std::size_t> json_noop_pass(const std::filesystem::path& file) {
    LargeText text;
    std::string why;
    if (read_regular_file_text(file, &text, &why, std::uint64_t{1} << 31) != FileReadStatus::ok) return std::nullopt;
    // Taken before the terminator goes in, so a 10-byte text counts as 10, not 11.
    const std::size_t size = text.size();
    // The in-situ stream is given no length; the parser finds the end by this zero byte.
    text.push_back('\0');
    rapidjson::InsituStringStream bytes(text.data());
    rapidjson::BaseReaderHandler<> nothing;
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
    if (reader.Parse<flags>(bytes, nothing).IsError()) return std::nullopt;
    return size;
}

}  // namespace arvolin::bench
