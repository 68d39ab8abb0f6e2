#!/usr/bin/env python3
"""Independent reference for the story material of the small test song.

Writes small_song_story.json: the scenes and the brief that story-tool and the analysis test
must reproduce byte for byte. The note table is the one story_analysis_test.cpp writes as a MIDI
file (480 ticks per quarter, 120 bpm: 960 ticks a second).
"""
import json
import os

# (track, start tick, length in ticks, key, velocity)
NOTES = [
    (0, 0, 480, 60, 100), (0, 480, 480, 64, 90), (0, 960, 1920, 67, 80),
    (1, 0, 1440, 43, 70), (1, 0, 960, 48, 110),
    (0, 1920, 240, 72, 100), (0, 2160, 240, 72, 101), (1, 2160, 120, 36, 99),
    (0, 2400, 240, 74, 100), (0, 2640, 240, 72, 101), (1, 3000, 600, 55, 64),
    (0, 5760, 1560, 79, 70), (0, 5880, 120, 67, 71), (1, 5880, 240, 55, 72),
    (0, 6240, 120, 91, 85), (1, 7000, 200, 31, 127),
    (0, 7680, 480, 84, 81), (0, 8160, 480, 83, 80), (0, 8640, 960, 84, 79),
]
TICKS_PER_SECOND = 960.0
NAMES = ["Opening", "Departure", "Discovery", "Turning point", "Finale"]


def notes():
    out = []
    for _track, start, length, key, velocity in NOTES:
        out.append((start / TICKS_PER_SECOND, (start + length) / TICKS_PER_SECOND, key, velocity))
    return sorted(out)


def scenes(world, duration):
    duration = max(0.001, float(duration))
    result = []
    for i in range(5):
        start = duration * i / 5
        end = duration * (i + 1) / 5
        inside = [n for n in world if start <= n[0] < end]
        density = len(inside) / max(0.001, end - start)
        velocity = sum(n[3] for n in inside) / max(1, len(inside)) / 127.0
        pitch = sum(n[2] for n in inside) / max(1, len(inside))
        energy = min(1.0, density / 13.0) * 0.65 + velocity * 0.35
        result.append({"index": i, "start": start, "end": end, "name": NAMES[i],
                       "energy": round(energy, 3), "pitch": round(pitch, 1),
                       "density": round(density, 2)})
    return result


def brief(world, scene_list):
    out = []
    for scene in scene_list:
        inside = [n for n in world if scene["start"] <= n[0] < scene["end"]]
        if len(inside) >= 2:
            a, b = inside[0][2], inside[-1][2]
            motion = "rising" if b > a else "falling" if b < a else "steady"
        else:
            motion = "sparse"
        counts = [0] * 12
        for n in inside:
            counts[n[2] % 12] += 1
        classes = sorted(range(12), key=lambda c: (-counts[c], c))[:3] if inside else []
        out.append({
            "section": scene["index"] + 1,
            "start_s": round(scene["start"], 1), "end_s": round(scene["end"], 1),
            "energy": scene["energy"], "density": scene["density"],
            "note_count": len(inside),
            "average_velocity": round(sum(n[3] for n in inside) / len(inside)) if inside else 0,
            "average_pitch": scene["pitch"],
            "pitch_range": [min(n[2] for n in inside), max(n[2] for n in inside)] if inside else [],
            "pitch_motion": motion,
            "prominent_pitch_classes": classes,
            "bass_notes": sum(1 for n in inside if n[2] < 60),
            "high_notes": sum(1 for n in inside if n[2] >= 72),
            "sustained_notes": sum(1 for n in inside if n[1] - n[0] >= 1.5),
        })
    return out


def main():
    world = notes()
    length = max(n[1] for n in world)
    scene_list = scenes(world, length)
    text = json.dumps({"scenes": scene_list, "brief": brief(world, scene_list)}, indent=2)
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "small_song_story.json"), "w", encoding="utf-8") as out:
        out.write(text + "\n")


if __name__ == "__main__":
    main()
