#include "sheet/sheet_file.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "engine/regular_file.h"

namespace arvolin {

namespace {

void append_to(std::string* text, const char* bytes, std::size_t count) { text->append(bytes, count); }
void append_to(LargeText* text, const char* bytes, std::size_t count) { text->insert(text->end(), bytes, bytes + count); }

template <typename Text>
FileReadStatus read_whole(const std::filesystem::path& path, Text* text, std::string* why, std::uint64_t limit) {
    text->clear();
    const RegularFile file(path);
    if (!file.is_open()) {
        *why = file.error();
        return FileReadStatus::failed;
    }
    auto too_large = [&] {
        *why = "it is larger than " + std::to_string(limit >> 20) + " MB";
        text->clear();
        return FileReadStatus::too_large;
    };
    if (file.size() > limit) return too_large();
    text->reserve(static_cast<std::size_t>(file.size()) + 1);  // room for the NUL of a reading in place
    text->resize(static_cast<std::size_t>(file.size()));
    std::uint64_t done = 0;
    for (;;) {
        // The size was taken at opening; a file that grows since is read to its end, within the limit.
        // The end is found with a small probe: a megabyte of room for every file read would cost
        // more than reading most of them.
        if (done == text->size()) {
            char probe[4096];
            const long long extra = file.read_at(done, probe, sizeof probe);
            if (extra < 0) break;
            if (extra == 0) return FileReadStatus::ok;
            if (done + static_cast<std::uint64_t>(extra) > limit) return too_large();
            append_to(text, probe, static_cast<std::size_t>(extra));
            done += static_cast<std::uint64_t>(extra);
            text->resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, done + (std::uint64_t{1} << 20))));
            continue;
        }
        const long long got = file.read_at(done, text->data() + done, text->size() - done);
        if (got < 0) break;
        if (got == 0) {
            text->resize(static_cast<std::size_t>(done));
            return FileReadStatus::ok;
        }
        done += static_cast<std::uint64_t>(got);
    }
    *why = std::strerror(errno);
    text->clear();
    return FileReadStatus::failed;
}

}  // namespace

FileReadStatus read_regular_file_text(const std::filesystem::path& path, std::string* text, std::string* why,
                            std::uint64_t limit) {
    return read_whole(path, text, why, limit);
}

FileReadStatus read_regular_file_text(const std::filesystem::path& path, LargeText* text, std::string* why,
                            std::uint64_t limit) {
    return read_whole(path, text, why, limit);
}

}  // namespace arvolin
