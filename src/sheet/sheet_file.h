// Reading the files that sheet projects, scores and the library name: regular files only, checked
// on the open descriptor (a FIFO would block the reader for ever, a device never end).
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/large_pages.h"

namespace arvolin {

enum class FileReadStatus { ok, failed, too_large };

// The whole file into `text`. On failure `why` gives a plain reason ("it is not a regular file
// ...", "it is a folder", the system's error, "it is larger than N MB").
FileReadStatus read_regular_file_text(const std::filesystem::path& path, std::string* text, std::string* why,
                            std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
// The same into memory for a large text read once from start to end (see LargePageAllocator), with
// room for one byte more (the NUL that a reading in place puts after it).
// Growing it leaves the new bytes as they are: the reading writes every one of them.
struct LargeTextAllocator : LargePageAllocator<char> {
    template <class U>
    struct rebind {
        static_assert(std::is_same_v<U, char>);
        using other = LargeTextAllocator;
    };
    void construct(char* p) noexcept { ::new (static_cast<void*>(p)) char; }
    void construct(char* p, char c) noexcept { ::new (static_cast<void*>(p)) char(c); }
};
using LargeText = std::vector<char, LargeTextAllocator>;
FileReadStatus read_regular_file_text(const std::filesystem::path& path, LargeText* text, std::string* why,
                            std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace arvolin
