// Manifests from anywhere: renaming and opening a project never touch a file outside its folder,
// every stem stays a short, valid, single file name, and no nesting or width ends the reader
// (the fuzzer runs with inputs up to 1 MB).
#include "engine/json_document.h"
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sheet/sheet_project.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace arvolin;

namespace {

const fs::path& sandbox() {
    // Removed when the fuzzer exits.
    static const arvolin::testing::TempDir root;
    return root.path();
}

void put(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void check_stem(const std::string& stem) {
    if (stem.empty() || stem.size() > SAFE_STEM_MAX_BYTES + 1 || stem.find('/') != std::string::npos ||
        stem.find('\0') != std::string::npos || stem == "." || stem == "..") {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    check_stem(sheet_project_clean_stem(input));
    check_stem(sheet_project_safe_stem(input));

    // The text as the store reads it: past the nesting limit or invalid, it is refused whole.
    const std::optional<arvolin::OrderedJson> manifest = parse_json_document(input);
    const fs::path outside = sandbox() / "outside";
    const fs::path project = sandbox() / "Arvolin Imports" / "p";
    std::error_code ignored;
    fs::remove_all(sandbox() / "Arvolin Imports", ignored);
    fs::remove_all(outside, ignored);
    fs::create_directories(outside);
    fs::create_directories(project);
    put(outside / "victim.mid", "victim");
    put(sandbox() / "Arvolin Imports" / "x.mid", "parent");
    put(project / "a.mid", "a");
    put(project / "e.json", R"({"format": "arvolin_score", "notes": []})");
    const fs::path path = project / "project.arvolin-sheet.json";
    try {
        if (manifest) {
            save_json_file(path.string(), *manifest);
        } else {
            put(path, input);
        }
        migrate_sheet_project_artifact_names(path.string());
    } catch (const std::exception&) {
    }
    for (const auto& entry : fs::directory_iterator(project)) {
        try {
            if (entry.path().extension() == ".json") load_processed_sheet_project(entry.path().string());
        } catch (const std::exception&) {
        }
    }
    // Nothing outside the project folder changed or appeared.
    if (get(outside / "victim.mid") != "victim" || get(sandbox() / "Arvolin Imports" / "x.mid") != "parent") std::abort();
    std::size_t outside_entries = 0;
    for (const auto& entry : fs::directory_iterator(outside)) outside_entries += entry.exists();
    std::size_t parent_entries = 0;
    for (const auto& entry : fs::directory_iterator(sandbox() / "Arvolin Imports")) parent_entries += entry.exists();
    std::size_t root_entries = 0;
    for (const auto& entry : fs::directory_iterator(sandbox())) root_entries += entry.exists();
    if (outside_entries != 1 || parent_entries != 2 || root_entries != 2) std::abort();
    return 0;
}
