// libFuzzer target: the MusicXML reader, preparation and MIDI encoding must reject or read any
// bytes without crashing, leaking or running away.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sheet/musicxml.h"
#include "sheet/score.h"
#include "sheet/score_midi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    try {
        const arvolin::ArvolinScore score = arvolin::parse_musicxml_bytes(xml, "/fuzz.musicxml");
        for (const arvolin::ScoreNote& n : score.notes) {
            if (n.end_tick <= n.start_tick || n.note < 0 || n.note > 127) __builtin_trap();
        }
        (void)arvolin::score_json_text(score);
        const arvolin::ArvolinScore prepared = arvolin::review_prepare_score(score);
        if (prepared.measures.empty()) __builtin_trap();
        // Preparing again changes nothing.
        if (arvolin::score_json_text(arvolin::review_prepare_score(prepared)) != arvolin::score_json_text(prepared)) {
            __builtin_trap();
        }
        (void)arvolin::encode_arvolin_score_midi(prepared);
    } catch (const arvolin::ScoreError&) {
    }
    return 0;
}
