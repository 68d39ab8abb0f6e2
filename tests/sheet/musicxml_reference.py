#!/usr/bin/env python3
"""Independent reading of MusicXML onsets and pitches with the standard library, for the tests.

usage: musicxml_reference.py FILE...   (".mxl" files are opened as ZIP archives)
prints {"FILE": {"notes": [[tick, midi], ...], "parts": {"id": "name"}}} at 480 ticks per quarter.
"""
import json
from fractions import Fraction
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


def exact(element, default):
    try:
        return Fraction(element.text.strip())
    except (AttributeError, ValueError, ZeroDivisionError):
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
    first_starts = None  # the first part's bar starts: later parts keep step with them
    for part in kids(root, "part"):
        part_id = part.get("id", "P1")
        divisions = Fraction(1)
        beats, beat_type = 4, 4
        start = Fraction(0)
        starts = []
        open_ties = set()
        for index, measure in enumerate(kids(part, "measure")):
            if first_starts is not None and index < len(first_starts):
                start = first_starts[index]
            starts.append(start)
            # Positions in quarter notes, exact; each onset rounded to a tick once (halves to even).
            cursor = furthest = start
            last_onset = None
            content = False
            for item in measure:
                kind = local(item.tag)
                if kind == "attributes":
                    if kid(item, "divisions") is not None:
                        divisions = max(Fraction(1, 10**9), exact(kid(item, "divisions"), divisions))
                    time = kid(item, "time")
                    if time is not None:
                        beats = max(1, round(number(kid(time, "beats"), 4)))
                        beat_type = max(1, round(number(kid(time, "beat-type"), 4)))
                elif kind in ("backup", "forward"):
                    content = True
                    d = exact(kid(item, "duration"), Fraction(0)) / divisions
                    cursor = max(start, cursor - d if kind == "backup" else cursor + d)
                    furthest = max(furthest, cursor)
                elif kind == "note":
                    content = True
                    length = max(Fraction(0), exact(kid(item, "duration"), Fraction(0)) / divisions)
                    voice = (kid(item, "voice").text.strip() if kid(item, "voice") is not None else "1")
                    staff = max(1, round(number(kid(item, "staff"), 1)))
                    chord = kid(item, "chord") is not None
                    grace = kid(item, "grace") is not None
                    # A chord member starts with the note before it, whatever its voice or staff.
                    onset = last_onset if chord and last_onset is not None else cursor
                    last_onset = onset
                    pitch = kid(item, "pitch")
                    reaches = round(onset * 480) < round((onset + length) * 480)
                    if pitch is not None and kid(item, "rest") is None and reaches:
                        step = kid(pitch, "step").text.strip().upper()
                        midi = (round(number(kid(pitch, "octave"), 4)) + 1) * 12 + SEMITONES[step]
                        midi = min(127, max(0, round(midi + number(kid(pitch, "alter"), 0.0))))
                        ties = {t.get("type", "").lower() for t in kids(item, "tie")}
                        key = (part_id, staff, voice, midi)
                        if "stop" in ties and key in open_ties:
                            if "start" not in ties:
                                open_ties.discard(key)
                        else:
                            notes.append([round(onset * 480), midi])
                            if "start" in ties:
                                open_ties.add(key)
                        furthest = max(furthest, onset + length)
                    if not chord and not grace:
                        cursor += length
                        furthest = max(furthest, cursor)
            # A bar with nothing in it lasts its time signature.
            start = max(start, furthest) if content else start + Fraction(4 * beats, beat_type)
        if first_starts is None:
            first_starts = starts
    return {"notes": sorted(notes), "parts": parts}


print(json.dumps({path: read(path) for path in sys.argv[1:]}))
