// RapidJSON's read of a sheet library: the index file and every manifest it lists, each parsed in
// place into a document, and nothing checked, resolved or built beyond that. The floor the
// library's own read is judged against; built apart like the other floors.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace arvolin::bench {

// The number of manifests read, or nothing when the index or a listed manifest could not be read
// or parsed.
std::optional<std::size_t> library_rapidjson_read(const std::filesystem::path& index);

}  // namespace arvolin::bench
