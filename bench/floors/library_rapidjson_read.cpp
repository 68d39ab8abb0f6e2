/*
 * Parses the index, then each manifest file its entries name, and counts them; each text buffer
 * has to outlive the document parsed in it, whose strings point into it.
 */
#include "floors/library_rapidjson_read.h"

#include <string>

#include <rapidjson/document.h>

#include "sheet/sheet_file.h"

namespace arvolin::bench {

namespace {

// The file read as the library reads its files, then parsed in place; false when either fails.
bool parse_file(const std::filesystem::path& file, std::string& text, rapidjson::Document& document) {
    std::string why;
    if (read_regular_file_text(file, &text, &why) != FileReadStatus::ok) return false;
    return !document.ParseInsitu(text.data()).HasParseError();
}

}  // namespace

std::optional<std::size_t> library_rapidjson_read(const std::filesystem::path& index) {
    std::string index_text;
    rapidjson::Document items;
    if (!parse_file(index, index_text, items) || !items.IsArray()) return std::nullopt;
    std::size_t read = 0;
    // One buffer serves every manifest: record is destroyed at the end of each pass, before the
    // next read reuses the text.
    std::string text;
    for (const auto& item : items.GetArray()) {
        if (!item.IsObject()) continue;
        const auto manifest = item.FindMember("manifest");
        // An entry without a string path is passed over uncounted, so three entries with one such
        // give 2; a listed file that fails ends the whole read.
        if (manifest == item.MemberEnd() || !manifest->value.IsString()) continue;
        rapidjson::Document record;
        if (!parse_file(manifest->value.GetString(), text, record) || !record.IsObject()) return std::nullopt;
        ++read;
    }
    return read;
}

}  // namespace arvolin::bench
