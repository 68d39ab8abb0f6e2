// Score files from anywhere: the score reader over the file's text and over nlohmann's reading of
// the same text agree on the score (or both refuse it), whatever the bytes, nesting or width (the
// fuzzer runs with inputs up to 1 MB).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine/json_document.h"
#include "sheet/score.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace arvolin;

namespace {

const fs::path& score_file() {
    // Removed when the fuzzer exits.
    static const arvolin::testing::TempDir root;
    static const fs::path file = root.path() / "s.arvolin-score.json";
    return file;
}

// The score as nlohmann alone reads the text, written back as a file would be; nothing if refused.
std::optional<std::string> read_by_nlohmann(const std::string& text) {
    JsonReadError error = JsonReadError::none;
    std::optional<ScoreJson> document = parse_json_document(text, &error);
    if (!document || !is_arvolin_score_json(*document)) return std::nullopt;
    try {
        return score_json_text(score_from_json(*document));
    } catch (const ScoreError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(score_file(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::optional<std::string> loaded;
    try {
        loaded = score_json_text(load_arvolin_score(score_file()));
    } catch (const ScoreError&) {
    }
    const std::optional<std::string> expected = read_by_nlohmann(text);
    if (loaded.has_value() != expected.has_value()) {
        std::fprintf(stderr, "the readers disagree: text %s, nlohmann %s\n", loaded ? "reads" : "refuses",
                     expected ? "reads" : "refuses");
        std::abort();
    }
    if (loaded && *loaded != *expected) {
        std::fprintf(stderr, "the readers give different scores\n");
        std::abort();
    }
    return 0;
}
