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


def tie_types(note):
    """The note's tie types: its <tie> elements', else its notations' <tied> ones."""
    ties = {t.get("type", "").strip().lower() for t in kids(note, "tie")}
    if kids(note, "tie"):
        return ties
    for notations in kids(note, "notations"):
        for t in kids(notations, "tied"):
            kind = t.get("type", "").strip().lower()
            ties |= {"start", "stop"} if kind == "continue" else {kind}
    return ties


def read_parts(root, given_starts):
    """Notes and each bar's first start and longest length, every part's bar i at one start."""
    notes = []
    bars = []  # [first start, longest length]
    for part in kids(root, "part"):
        part_id = part.get("id", "P1")
        divisions = Fraction(1)
        beats, beat_type = 4, 4
        start = Fraction(0)
        open_ties = {}  # (staff, midi, voice) -> end of the open note
        for index, measure in enumerate(kids(part, "measure")):
            if given_starts is not None:
                start = given_starts[index]
            elif index < len(bars):
                start = bars[index][0]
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
                    if kid(item, "grace") is not None:
                        continue  # a grace note sounds nothing and takes no time
                    content = True
                    length = max(Fraction(0), exact(kid(item, "duration"), Fraction(0)) / divisions)
                    voice = (kid(item, "voice").text.strip() if kid(item, "voice") is not None else "1")
                    staff = max(1, round(number(kid(item, "staff"), 1)))
                    chord = kid(item, "chord") is not None
                    # A chord member starts with the note before it, whatever its voice or staff.
                    onset = last_onset if chord and last_onset is not None else cursor
                    last_onset = onset
                    pitch = kid(item, "pitch")
                    onset_tick = round(onset * 480)
                    end_tick = round((onset + length) * 480)
                    if pitch is not None and kid(item, "rest") is None and onset_tick < end_tick:
                        step = kid(pitch, "step").text.strip().upper()
                        midi = (round(number(kid(pitch, "octave"), 4)) + 1) * 12 + SEMITONES[step]
                        midi = min(127, max(0, round(midi + number(kid(pitch, "alter"), 0.0))))
                        ties = tie_types(item)
                        key = (staff, midi, voice)
                        if "stop" in ties and key not in open_ties:
                            # The open tie of another voice on this staff and key, one ending here first.
                            others = sorted(k for k in open_ties if k[:2] == (staff, midi))
                            ending = [k for k in others if open_ties[k] == onset_tick]
                            key = (ending or others or [key])[0]
                        if "stop" in ties and key in open_ties:
                            open_ties[key] = max(open_ties[key], end_tick)
                            if "start" not in ties:
                                del open_ties[key]
                        else:
                            notes.append([onset_tick, midi])
                            if "start" in ties:
                                open_ties[(staff, midi, voice)] = end_tick
                        furthest = max(furthest, onset + length)
                    if not chord:
                        cursor += length
                        furthest = max(furthest, cursor)
            # A bar with nothing timed in it lasts its time signature.
            end = max(start, furthest) if content else start + Fraction(4 * beats, beat_type)
            if index == len(bars):
                bars.append([start, end - start])
            else:
                bars[index][1] = max(bars[index][1], end - start)
            start = end
    return notes, bars


def read(path):
    root = load(path)
    parts = {}
    part_list = kid(root, "part-list")
    for score_part in kids(part_list, "score-part") if part_list is not None else []:
        name = kid(score_part, "part-name")
        parts[score_part.get("id", "")] = (name.text or "").strip() if name is not None else ""
    notes, bars = read_parts(root, None)
    # Bar i lasts as long as its longest part: read again when a part's bar outlasted the others'.
    starts = [Fraction(0)]
    for _, length in bars:
        starts.append(starts[-1] + length)
    if any(bar[0] != starts[i] for i, bar in enumerate(bars)):
        notes, _ = read_parts(root, starts)
    return {"notes": sorted(notes), "parts": parts}


print(json.dumps({path: read(path) for path in sys.argv[1:]}))
