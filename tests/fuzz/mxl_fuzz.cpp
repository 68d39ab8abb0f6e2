// libFuzzer target: the MXL (ZIP) path must reject or read any archive without crashing or
// reading past its caps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sheet/musicxml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view archive(reinterpret_cast<const char*>(data), size);
    try {
        const arvolin::ArvolinScore score = arvolin::parse_mxl_bytes(archive, "/fuzz.mxl");
        for (const arvolin::ScoreNote& n : score.notes) {
            if (n.end_tick <= n.start_tick) __builtin_trap();
        }
    } catch (const arvolin::ScoreError&) {
    }
    return 0;
}
