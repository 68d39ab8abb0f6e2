// Fuzzes the SoundFont preset reader, from memory and through a real file, and checks that both
// agree and that every result keeps the list's promises.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "engine/soundfont_presets.h"

namespace {

// One scratch file per fuzzing process, unlinked at once and reached through its descriptor, so
// nothing is left behind however the fuzzer ends.
int scratch_fd() {
    static const int fd = [] {
        char name[] = "/tmp/arvolin-sf2-fuzz-XXXXXX";
        const int created = ::mkstemp(name);
        if (created < 0) std::abort();
        ::unlink(name);
        return created;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto presets = arvolin::read_sf2_presets_from_bytes(bytes);

    std::set<std::pair<int, int>> seen;
    for (std::size_t i = 0; i < presets.size(); ++i) {
        const arvolin::SoundFontPreset& p = presets[i];
        if (p.name.empty() || p.bank < 0 || p.bank > 65535 || p.preset < 0 || p.preset > 65535) std::abort();
        if (!seen.insert({p.bank, p.preset}).second) std::abort();
        if (i > 0 && std::pair(presets[i - 1].bank, presets[i - 1].preset) > std::pair(p.bank, p.preset)) std::abort();
    }

    const int fd = scratch_fd();
    // Written over the old contents, then cut to length: emptying the file first would make the
    // file system flush it on every run.
    if (::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size) && ::ftruncate(fd, static_cast<off_t>(size)) == 0) {
        if (arvolin::read_sf2_presets("/proc/self/fd/" + std::to_string(fd)) != presets) std::abort();
    }
    return 0;
}
