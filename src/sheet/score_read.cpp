#include "sheet/score.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/fast_json.h"
#include "engine/json_document.h"
#include "sheet/sheet_file.h"
#include "sheet/score_reader.h"

namespace arvolin {

using namespace score_detail;

namespace {

// Score files are far smaller; larger ones are refused before they are read.
constexpr std::uintmax_t MAX_SCORE_FILE_SIZE = std::uintmax_t{256} << 20;

std::atomic<std::size_t> texts_read_again{0};

ArvolinScore score_from_document(const ScoreJson& document, const std::filesystem::path& filename) {
    if (!is_arvolin_score_json(document)) throw ScoreError("Not an Arvolin score file: " + filename.string());
    return score_from_json(document);
}

}  // namespace

std::size_t score_texts_read_again() { return texts_read_again.load(); }

ArvolinScore load_arvolin_score(const std::filesystem::path& filename) { return load_arvolin_score(filename, {}); }

ArvolinScore load_arvolin_score(const std::filesystem::path& filename,
                                const std::function<void(std::string_view)>& read_text) {
    std::string why;
    {
        LargeText large;
        const FileReadStatus read = read_regular_file_text(filename, &large, &why, MAX_SCORE_FILE_SIZE);
        if (read == FileReadStatus::too_large) throw ScoreError("Score file is too large: " + filename.string());
        if (read != FileReadStatus::ok) throw ScoreError("Cannot read score file " + filename.string() + ": " + why);
        if (read_text) read_text(std::string_view(large.data(), large.size()));
        // The text is read once, in place: each record is read into its place as its text is met.
        const std::size_t size = large.size();
        large.push_back('\0');
        ArvolinScore score;
        ScoreReader reader(score, ScoreReader::Source::text, size);
        if (fast_json_sax_parse_in_place(large.data(), size, reader, JSON_NESTING_LIMIT, FastJsonNesting::recursive)) {
            if (!reader.read_a_score()) throw ScoreError("Not an Arvolin score file: " + filename.string());
            reader.throw_refusal();
            return score;
        }
    }
    // A text the reader refuses (it refuses a little more than the JSON library: a byte-order mark,
    // a NUL byte, nesting past the limit) is read the plain way, which decides and reports. The
    // reading above has overwritten the text, so it is read again.
    texts_read_again.fetch_add(1);
    std::string text;
    const FileReadStatus again = read_regular_file_text(filename, &text, &why, MAX_SCORE_FILE_SIZE);
    if (again == FileReadStatus::too_large) throw ScoreError("Score file is too large: " + filename.string());
    if (again != FileReadStatus::ok) throw ScoreError("Cannot read score file " + filename.string() + ": " + why);
    JsonReadError error = JsonReadError::none;
    std::optional<ScoreJson> document = parse_json_document(text, &error);
    if (!document) throw ScoreError("Cannot read score file " + filename.string() + ": " + json_read_error_text(error));
    return score_from_document(*document, filename);
}

}  // namespace arvolin
