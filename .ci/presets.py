#!/usr/bin/env python3
"""Answers .ci/lib.sh's questions about the project's CMake presets
(CMakePresets.json and the files it includes).

  presets.py steps WORKFLOW       the workflow preset's steps, one a line:
                                  TYPE NAME (configure, build or test)
  presets.py binary-dir CONFIGURE the configure preset's build folder,
                                  relative to the source tree
"""

import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def read_presets(path, presets):
    """Adds the presets of one file, and of the files it includes, by kind."""
    document = json.loads(path.read_text(encoding="utf-8"))
    for included in document.get("include", []):
        read_presets(path.parent / included, presets)
    for kind in ("configurePresets", "workflowPresets"):
        for preset in document.get(kind, []):
            presets.setdefault(kind, {})[preset["name"]] = preset


def named(presets, kind, name):
    try:
        return presets[kind][name]
    except KeyError:
        sys.exit(f"presets.py: no {kind[:-7]} preset named {name}")


def binary_dir(presets, name):
    """The binaryDir that the preset has or inherits, its macros expanded."""
    pending = [name]
    while pending:
        preset = named(presets, "configurePresets", pending.pop(0))
        if "binaryDir" in preset:
            folder = preset["binaryDir"].replace("${presetName}", name)
            return folder.replace("${sourceDir}/", "")
        inherits = preset.get("inherits", [])
        pending[:0] = [inherits] if isinstance(inherits, str) else inherits
    sys.exit(f"presets.py: configure preset {name} has no binaryDir")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("steps", "binary-dir"):
        sys.exit(__doc__.strip())
    presets = {}
    read_presets(ROOT / "CMakePresets.json", presets)
    question, name = sys.argv[1:]
    if question == "steps":
        for step in named(presets, "workflowPresets", name)["steps"]:
            print(step["type"], step["name"])
    else:
        print(binary_dir(presets, name))


if __name__ == "__main__":
    main()
