"""Holds docs/report-json.md's field tables against real JSON objects of
rwlock_report, both ways: every field an object has is documented, and every
documented field is in some object, unless each object had its container
null or empty (a break of a run that kept the rules, a suspension that never
came).

usage: json_fields.py DOC [--many] FILE... -- each FILE one object; --many
before the files of --schedules or --repeat objects, whose "runs" are held
against the first table and the rest against the "Many runs" table.

Prints each mismatch on a line of its own and exits 1 if there is any."""

import json
import re
import sys


def tables(doc_text):
    """The first table's fields and the "Many runs" table's, each as
    {path: type}; a row naming several fields gives each the type."""
    single, many = {}, {}
    current = None
    for line in doc_text.splitlines():
        if line.startswith("## Fields"):
            current = single
        elif line.startswith("## Many runs"):
            current = many
        elif line.startswith("## "):
            current = None
        if current is None or not line.startswith("| `"):
            continue
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        names = re.findall(r"`([^`]+)`", cells[0])
        parent = names[0].rsplit(".", 1)[0] if "." in names[0] else ""
        for name in names:
            path = name if "." in name or not parent else f"{parent}.{name}"
            current[path] = cells[1]
    return single, many


def leaves(value, path, documented, seen, filled):
    """Every field path of value into seen, and into filled each object or
    array that had something in it. An object with no documented field
    below it (one keyed by words, like the policies) is a field itself, and
    so is an array; an object that holds documented fields is one only if
    it is documented itself. An array's elements are its own."""
    holds_fields = any(p.startswith(path + ".") or p.startswith(path + "[].") for p in documented)
    if path and (path in documented or not isinstance(value, dict) or not holds_fields):
        seen.add(path)
    if isinstance(value, dict) and (holds_fields or not path):
        if value:
            filled.add(path)
        for key, item in value.items():
            leaves(item, f"{path}.{key}" if path else key, documented, seen, filled)
    elif isinstance(value, list):
        if value:
            filled.add(path)
        for item in value:
            if isinstance(item, dict):
                leaves(item, path + "[]", documented, seen, filled)


def check(documented, objects):
    seen, filled = set(), set()
    for value in objects:
        leaves(value, "", documented, seen, filled)
    problems = [f"not documented: {path}" for path in sorted(seen - documented.keys())]
    for path in sorted(documented.keys() - seen):
        # Its object or array was null or empty in every object.
        containers = [path[:i] for i, c in enumerate(path) if c in ".["]
        if not any(c in seen and c not in filled for c in containers):
            problems.append(f"documented but in no object: {path}")
    return problems


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    with open(args[0], encoding="utf-8") as doc:
        single, many = tables(doc.read())
    singles, wholes = [], []
    into = singles
    for arg in args[1:]:
        if arg == "--many":
            into = wholes
            continue
        with open(arg, encoding="utf-8") as file:
            into.append(json.load(file))
    for whole in wholes:
        singles.extend(whole["runs"])
        whole["runs"] = []
    problems = check(single, singles) + check(many, wholes)
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
