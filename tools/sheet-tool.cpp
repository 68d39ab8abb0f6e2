// Test-only: the score core from the command line.
//   sheet-tool parse FILE                  MusicXML/MXL in, the prepared score JSON on stdout
//   sheet-tool write-midi IN OUT.mid       IN is MusicXML/MXL or a score JSON file
//   sheet-tool tempo SCORE.json TICK       seconds at a tick
//   sheet-tool tempo SCORE.json --seconds S  tick at a time
//   sheet-tool import FILE                 each progress text on its own line, then the result JSON
//   sheet-tool open PROJECT_OR_SCORE       opens a project manifest or score file; the result JSON
//   sheet-tool library list                the library entries as one JSON list
//   sheet-tool library register MANIFEST   opens the project, puts it first; the list
//   sheet-tool view FILE --tick T [--zoom Z] [--width W] [--height H] --png OUT.png
//                                          the Score tab's score panel drawn offscreen (1100 x 521
//                                          at zoom 1 by default) into OUT.png; one JSON line per
//                                          hit region (note, spelling drawn, rectangle)
// Failures print their text on stderr and exit 1; a wrong command line exits 2.
#include <SDL_ttf.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "render/drawing_kit.h"
#include "render/text.h"
#include "sheet/manager/review_score_view.h"
#include "sheet/musicxml.h"
#include "sheet/score.h"
#include "sheet/score_midi.h"
#include "sheet/score_tempo.h"
#include "sheet/sheet_import.h"
#include "sheet/sheet_library.h"

using namespace arvolin;

namespace {

// Every field; the two scores as score documents.
OrderedJson sheet_import_result_json(const SheetImportResult& result) {
    OrderedJson out = OrderedJson::object();
    visit_sheet_project_fields(
        [&](const char* key, const auto& value) {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, ArvolinScore>) {
                out[key] = score_to_json(value);
            } else {
                out[key] = value;
            }
        },
        result);
    return out;
}

struct UsageError {};

// A score JSON file is told apart from MusicXML by its first non-blank character.
bool looks_like_json(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char c = 0;
    while (in.get(c)) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '{';
    }
    return false;
}

ArvolinScore read_any_score(const std::filesystem::path& path) {
    if (looks_like_json(path)) return review_prepare_score(load_arvolin_score(path));
    return review_prepare_score(parse_musicxml_score(path));
}

double number_argument(std::string_view text) {
    double value = 0.0;
    if (!safe_number(text, &value)) throw UsageError{};
    return value;
}

int run_parse(std::span<char*> args) {
    if (args.size() != 1) throw UsageError{};
    std::cout << score_json_text(review_prepare_score(parse_musicxml_score(args[0])));
    return 0;
}

int run_write_midi(std::span<char*> args) {
    if (args.size() != 2) throw UsageError{};
    write_arvolin_score_midi(read_any_score(args[0]), args[1]);
    return 0;
}

int run_tempo(std::span<char*> args) {
    if (args.size() == 2) {
        const double tick = number_argument(args[1]);
        const ArvolinScore score = load_arvolin_score(args[0]);
        std::printf("%.9f\n", score_tick_to_seconds(score, tick));
        return 0;
    }
    if (args.size() == 3 && std::string_view(args[1]) == "--seconds") {
        const double seconds = number_argument(args[2]);
        const ArvolinScore score = load_arvolin_score(args[0]);
        std::printf("%.6f\n", score_seconds_to_tick(score, seconds));
        return 0;
    }
    throw UsageError{};
}

void print_json_line(const arvolin::OrderedJson& value) {
    std::cout << dump_json_text(value) << std::endl;
}

void print_library(const std::vector<SheetLibraryEntry>& entries) {
    arvolin::OrderedJson list = arvolin::OrderedJson::array();
    for (const SheetLibraryEntry& entry : entries) list.push_back(sheet_library_entry_json(entry));
    print_json_line(list);
}

int run_import(std::span<char*> args) {
    if (args.size() != 1) throw UsageError{};
    const SheetImportResult result = import_sheet_music_to_midi(
        args[0], [](const std::string& message, std::optional<double>) { std::cout << message << std::endl; });
    print_json_line(sheet_import_result_json(result));
    return 0;
}

int run_open(std::span<char*> args) {
    if (args.size() != 1) throw UsageError{};
    print_json_line(sheet_import_result_json(load_processed_sheet_project(args[0])));
    return 0;
}

int run_library(std::span<char*> args) {
    if (args.size() == 1 && std::string_view(args[0]) == "list") {
        print_library(load_sheet_library_entries());
        return 0;
    }
    if (args.size() == 2 && std::string_view(args[0]) == "register") {
        print_library(register_sheet_library_project(load_processed_sheet_project(args[1])));
        return 0;
    }
    throw UsageError{};
}

int run_view(std::span<char*> args) {
    if (args.empty()) throw UsageError{};
    const std::filesystem::path file = args[0];
    std::optional<double> tick;
    double zoom = 1.0;
    double width = 1100.0;
    double height = 521.0;
    std::optional<std::string> png;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) throw UsageError{};
        const std::string_view option = args[i];
        const std::string_view value = args[i + 1];
        if (option == "--tick") tick = number_argument(value);
        else if (option == "--zoom") zoom = number_argument(value);
        else if (option == "--width") width = number_argument(value);
        else if (option == "--height") height = number_argument(value);
        else if (option == "--png") png = std::string(value);
        else throw UsageError{};
    }
    if (!tick || !png || png->empty() || width < 1 || height < 1 || width > 16384 || height > 16384) {
        throw UsageError{};
    }
    const ArvolinScore score = read_any_score(file);
    if (TTF_Init() != 0) throw std::runtime_error(std::string("Fonts unavailable: ") + TTF_GetError());
    std::vector<ReviewHitRegion> regions;
    {
        // The window's fonts for the score view: 13 tiny, 18 heading, 17 detail.
        const Font tiny("Arial", 13), header("Arial", 18), detail("Arial", 17);
        Picture picture(static_cast<int>(width), static_cast<int>(height));
        picture.fill(BACKGROUND_COLOR);
        const Rect panel{0, 0, picture.width(), picture.height()};
        regions = draw_review_recognized_score(picture, panel, score, *tick, zoom, std::nullopt,
                                               {tiny, header, detail});
        picture.save_png(*png);
        clear_text_cache();
    }
    TTF_Quit();
    for (const ReviewHitRegion& region : regions) {
        arvolin::OrderedJson line = arvolin::OrderedJson::object();
        line["note_id"] = region.note.note_id;
        line["part_id"] = region.note.part_id;
        line["staff"] = region.note.staff;
        line["start_tick"] = region.note.start_tick;
        line["note"] = region.note.note;
        line["step"] = region.note.step;
        line["alter"] = static_cast<int>(region.note.alter);
        line["octave"] = region.note.octave;
        line["x"] = region.rect.x;
        line["y"] = region.rect.y;
        line["w"] = region.rect.w;
        line["h"] = region.rect.h;
        print_json_line(line);
    }
    return 0;
}

struct Command {
    std::string_view name;
    std::string_view usage;
    int (*run)(std::span<char*> args);
};

// New sub-commands join this table.
constexpr Command COMMANDS[] = {
    {"parse", "parse FILE", run_parse},
    {"write-midi", "write-midi IN OUT.mid", run_write_midi},
    {"tempo", "tempo SCORE.json TICK | tempo SCORE.json --seconds S", run_tempo},
    {"import", "import FILE", run_import},
    {"open", "open PROJECT_OR_SCORE", run_open},
    {"library", "library list | library register MANIFEST", run_library},
    {"view", "view FILE --tick T [--zoom Z] [--width W] [--height H] --png OUT.png", run_view},
};

int usage() {
    std::cerr << "usage:\n";
    for (const Command& c : COMMANDS) std::cerr << "  sheet-tool " << c.usage << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view name = argv[1];
    for (const Command& c : COMMANDS) {
        if (c.name != name) continue;
        try {
            return c.run(std::span<char*>(argv + 2, static_cast<std::size_t>(argc - 2)));
        } catch (const UsageError&) {
            std::cerr << "usage: sheet-tool " << c.usage << "\n";
            return 2;
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    return usage();
}
