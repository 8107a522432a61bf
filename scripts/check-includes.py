#!/usr/bin/env python3
"""Fails when a room includes a header of a room its CMakeLists.txt does not link.

A room is a folder of host/, kit/ or tools/ with a CMakeLists.txt; its files are those below
it that no deeper room claims. A room may include its own headers and those of every library
its targets link, and of what those libraries link publicly (as CMake passes them on).
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOPS = ("host", "kit", "tools")
CALL = re.compile(r"\b(velloro_library|velloro_executable)\s*\((.*?)\)", re.S)
SET = re.compile(r"\bset\s*\(\s*(\w+)(.*?)\)", re.S)
KEYWORDS = {"SOURCES", "PUBLIC_LIBS", "PRIVATE_LIBS", "LIBS"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:host|kit)/[^"]+)"', re.M)


def parse(path):
    text = re.sub(r"#[^\n]*", "", open(path).read())
    variables = {name: body.split() for name, body in SET.findall(text)}
    targets = []
    for _, body in CALL.findall(text):
        words = []
        for word in body.split():
            match = re.fullmatch(r"\$\{(\w+)\}", word)
            words.extend(variables.get(match.group(1), []) if match else [word])
        name, lists, key = words[0], {}, None
        for word in words[1:]:
            if word in KEYWORDS:
                key = word
                lists.setdefault(key, [])
            elif key:
                lists[key].append(word)
        targets.append((name, lists))
    return targets


def main():
    rooms = {}  # folder -> [(target, lists)]
    for top in TOPS:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            if "CMakeLists.txt" in files:
                targets = parse(os.path.join(folder, "CMakeLists.txt"))
                if targets:
                    rooms[os.path.relpath(folder, ROOT)] = targets
    room_of_target = {t: room for room, targets in rooms.items() for t, _ in targets}
    public = {t: [l for l in lists.get("PUBLIC_LIBS", []) if l in room_of_target]
              for targets in rooms.values() for t, lists in targets}

    def room_of(path):
        best = None
        for room in rooms:
            if (path == room or path.startswith(room + "/")) and (best is None or len(room) > len(best)):
                best = room
        return best

    def reach(target, seen):
        if target in seen:
            return
        seen.add(target)
        for dependency in public.get(target, []):
            reach(dependency, seen)

    faults = []
    for room, targets in sorted(rooms.items()):
        linked = set()
        for target, lists in targets:
            reach(target, linked)
            for key in ("PUBLIC_LIBS", "PRIVATE_LIBS", "LIBS"):
                for library in lists.get(key, []):
                    if library in room_of_target:
                        reach(library, linked)
        allowed = {room} | {room_of_target[t] for t in linked}
        for folder, _, files in os.walk(os.path.join(ROOT, room)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, ROOT)
                if room_of(relative) != room:
                    continue
                for included in INCLUDE.findall(open(path, errors="replace").read()):
                    target_room = room_of(included)
                    if target_room and target_room not in allowed:
                        faults.append(f"{relative}: includes {included}, but {room} does not "
                                      f"link {target_room}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
