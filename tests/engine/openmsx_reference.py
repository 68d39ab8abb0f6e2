#!/usr/bin/python3
"""Reads MIDI files with mido and prints, as JSON, what the engine's reader must agree with."""
import json
import sys
from collections import defaultdict, deque

import mido


def track_facts(track):
    tick = 0
    name = None
    channels = set()
    programs = []
    banks = defaultdict(lambda: [0, 0])
    waiting = defaultdict(deque)
    notes = []
    for msg in track:
        tick += msg.time
        if msg.is_meta:
            if msg.type == "track_name":
                name = msg.name
            continue
        if hasattr(msg, "channel"):
            channels.add(msg.channel)
        if msg.type == "note_on" and msg.velocity > 0:
            waiting[(msg.channel, msg.note)].append((tick, msg.velocity))
        elif msg.type in ("note_on", "note_off"):
            queue = waiting[(msg.channel, msg.note)]
            if queue:
                start, velocity = queue.popleft()
                notes.append([start, tick, msg.note, velocity])
        elif msg.type == "control_change" and msg.control in (0, 32):
            banks[msg.channel][0 if msg.control == 0 else 1] = msg.value
        elif msg.type == "program_change":
            msb, lsb = banks[msg.channel]
            programs.append([msg.channel, msb * 128 + lsb, msg.program])
    # Notes never closed end with the track.
    for (channel, key), queue in waiting.items():
        for start, velocity in queue:
            notes.append([start, tick, key, velocity])
    name = (name or "").replace("\0", "").strip()
    return {
        "name": name,
        "messages": len(track),
        "end_tick": tick,
        "channels": sorted(channels),
        "programs": programs,
        "notes": sorted(notes),
    }


def file_facts(path):
    mid = mido.MidiFile(path)
    onsets = []
    now = 0.0
    for msg in mid:
        now += msg.time
        if msg.type == "note_on" and msg.velocity > 0:
            onsets.append(now)
    return {
        "type": mid.type,
        "ticks_per_beat": mid.ticks_per_beat,
        "length": mid.length,
        "onsets": sorted(onsets),
        "tracks": [track_facts(t) for t in mid.tracks],
    }


print(json.dumps({path: file_facts(path) for path in sys.argv[1:]}))
