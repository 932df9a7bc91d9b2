"""Holds the side-by-side table of docs/report-formats.md against real
documents of rwlock_report, both ways: every key of a TAP point's YAML block
and every element and attribute of a JUnit document that the documents have
is named in the table's TAP or JUnit column, and every one the table names
is in some document; each other TAP token the table names (ok, Bail out!, a
diagnostic's start) is in some TAP document's text; and every JSON field it
names is one docs/report-json.md documents (json_fields.py holds that page
to real objects).

usage: format_fields.py PAGE JSON_PAGE FILE... -- each FILE a TAP document
(ending .tap) or a JUnit one (ending .xml).

A JUnit name is an element under its parent, "testcase/failure", a
property by its name, "properties/property[word]", or an attribute of an
element, "failure@type".

Prints each mismatch on a line of its own and exits 1 if there is any."""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import json_fields  # noqa: E402  (beside this script)

# A word of TAP's own that the table names, which is no key of a YAML block.
TAP_WORDS = {"ok"}


def table(page_text):
    """The names in backticks of the side-by-side table's JSON, TAP and
    JUnit columns."""
    columns = {"JSON": set(), "TAP": set(), "JUnit": set()}
    heading = None
    inside = False
    for line in page_text.splitlines():
        if line.startswith("## "):
            inside = line.startswith("## Fields side by side")
            heading = None
            continue
        if not inside or not line.startswith("|"):
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if heading is None:
            heading = cells
            continue
        for name, cell in zip(heading, cells):
            if name in columns:
                columns[name].update(re.findall(r"`([^`]+)`", cell))
    return columns


def yaml_keys(tap_text):
    """The keys of every YAML block of a TAP document."""
    keys = set()
    inside = False
    for line in tap_text.splitlines():
        if line == "  ---":
            inside = True
        elif line == "  ...":
            inside = False
        elif inside and re.match(r"^  [a-z_]+:", line):
            keys.add(line.split(":", 1)[0].strip())
    return keys


def junit_names(root):
    names = set()
    parents = {child: parent for parent in root.iter() for child in parent}
    for element in root.iter():
        parent = parents.get(element)
        if element.tag == "property":
            names.add(f"properties/property[{element.get('name')}]")
            continue
        if parent is not None:
            names.add(f"{parent.tag}/{element.tag}")
        names.update(f"{element.tag}@{attribute}" for attribute in element.attrib)
    return names


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as page:
        columns = table(page.read())
    with open(sys.argv[2], encoding="utf-8") as json_page:
        single, many = json_fields.tables(json_page.read())
    keys, tap_texts, junit = set(), [], set()
    for path in sys.argv[3:]:
        if path.endswith(".xml"):
            junit |= junit_names(ElementTree.parse(path).getroot())
        else:
            with open(path, encoding="utf-8", errors="replace") as tap:
                tap_texts.append(tap.read())
            keys |= yaml_keys(tap_texts[-1])
    named_keys = {name for name in columns["TAP"] - TAP_WORDS if re.fullmatch(r"[a-z_]+", name)}
    tokens = columns["TAP"] - named_keys
    problems = [f"not in the TAP column: {key}" for key in sorted(keys - named_keys)]
    problems += [f"in the TAP column but in no document: {key}"
                 for key in sorted(named_keys - keys)]
    problems += [f"in the TAP column but in no document's text: {token}" for token in
                 sorted(tokens) if not any(token in text for text in tap_texts)]
    problems += [f"not in the JUnit column: {name}" for name in sorted(junit - columns["JUnit"])]
    problems += [f"in the JUnit column but in no document: {name}"
                 for name in sorted(columns["JUnit"] - junit)]
    problems += [f"in the JSON column but not a field of the JSON page: {name}"
                 for name in sorted(columns["JSON"] - single.keys() - many.keys())]
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
