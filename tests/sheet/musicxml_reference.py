#!/usr/bin/env python3
"""Independent reading of MusicXML onsets and pitches with the standard library, for the tests.

usage: musicxml_reference.py FILE...   (".mxl" files are opened as ZIP archives)
prints {"FILE": {"notes": [[tick, midi], ...], "parts": {"id": "name"}}} at 480 ticks per quarter.
"""
import json
import sys
import xml.etree.ElementTree as ET
import zipfile

SEMITONES = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def local(tag):
    return tag.rsplit("}", 1)[-1]


def kids(element, name):
    return [c for c in element if local(c.tag) == name]


def kid(element, name):
    found = kids(element, name)
    return found[0] if found else None


def number(element, default):
    try:
        return float(element.text.strip())
    except (AttributeError, ValueError):
        return default


def load(path):
    if not path.lower().endswith(".mxl"):
        return ET.parse(path).getroot()
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        entry = None
        if "META-INF/container.xml" in names:
            container = ET.fromstring(archive.read("META-INF/container.xml"))
            for element in container.iter():
                if local(element.tag) == "rootfile" and element.get("full-path"):
                    entry = element.get("full-path")
                    break
        if entry is None:
            entry = next(n for n in names if n.lower().endswith((".xml", ".musicxml"))
                         and not n.lower().endswith("container.xml"))
        return ET.fromstring(archive.read(entry))


def read(path):
    root = load(path)
    parts = {}
    part_list = kid(root, "part-list")
    for score_part in kids(part_list, "score-part") if part_list is not None else []:
        name = kid(score_part, "part-name")
        parts[score_part.get("id", "")] = (name.text or "").strip() if name is not None else ""
    notes = []
    for part in kids(root, "part"):
        part_id = part.get("id", "P1")
        divisions = 1.0
        start = 0
        open_ties = set()
        for measure in kids(part, "measure"):
            cursor = furthest = start
            last_onset = {}
            for item in measure:
                kind = local(item.tag)
                if kind == "attributes" and kid(item, "divisions") is not None:
                    divisions = max(1e-9, number(kid(item, "divisions"), divisions))
                elif kind in ("backup", "forward"):
                    d = round(number(kid(item, "duration"), 0.0) / divisions * 480)
                    cursor = max(start, cursor - d if kind == "backup" else cursor + d)
                    furthest = max(furthest, cursor)
                elif kind == "note":
                    length = max(0, round(number(kid(item, "duration"), 0.0) / divisions * 480))
                    voice = (kid(item, "voice").text.strip() if kid(item, "voice") is not None else "1")
                    staff = max(1, round(number(kid(item, "staff"), 1)))
                    chord = kid(item, "chord") is not None
                    grace = kid(item, "grace") is not None
                    onset = last_onset.get((voice, staff), cursor) if chord else cursor
                    if not chord:
                        last_onset[(voice, staff)] = cursor
                    pitch = kid(item, "pitch")
                    if pitch is not None and kid(item, "rest") is None and length > 0:
                        step = kid(pitch, "step").text.strip().upper()
                        midi = (round(number(kid(pitch, "octave"), 4)) + 1) * 12 + SEMITONES[step]
                        midi = min(127, max(0, round(midi + number(kid(pitch, "alter"), 0.0))))
                        ties = {t.get("type", "").lower() for t in kids(item, "tie")}
                        key = (part_id, staff, voice, midi)
                        if "stop" in ties and key in open_ties:
                            if "start" not in ties:
                                open_ties.discard(key)
                        else:
                            notes.append([onset, midi])
                            if "start" in ties:
                                open_ties.add(key)
                        furthest = max(furthest, onset + length)
                    if not chord and not grace:
                        cursor += length
                        furthest = max(furthest, cursor)
            start = max(start, furthest)
    return {"notes": sorted(notes), "parts": parts}


print(json.dumps({path: read(path) for path in sys.argv[1:]}))
