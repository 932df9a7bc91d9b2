"""Reads rwlock_report's JSON objects as strictly as a script would and
flattens them for the tests to compare.

For each FILE: a line "== FILE", then either "invalid: why" or one line per
value, "path=value" with the value as JSON writes it, e.g.
"lines.3.main.activity=\"holding\"" or "break=null"; with --select REGEX,
only the lines that REGEX matches."""

import argparse
import json
import re


def refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def flatten(value, path, out):
    if isinstance(value, dict):
        if not value:
            out.append(f"{path}={{}}")
        for key, item in value.items():
            flatten(item, f"{path}.{key}" if path else key, out)
    elif isinstance(value, list):
        out.append(f"{path}.length={len(value)}")
        for i, item in enumerate(value):
            flatten(item, f"{path}.{i}", out)
    else:
        out.append(f"{path}={json.dumps(value)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--select", default="")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    select = re.compile(args.select)
    for path in args.files:
        print(f"== {path}")
        try:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8")  # JSON text is UTF-8, strictly
            document = json.loads(text, parse_constant=refuse_constant)
            if not isinstance(document, dict):
                raise ValueError("not an object")
        except ValueError as e:
            print(f"invalid: {e}")
            continue
        out = []
        flatten(document, "", out)
        print("\n".join(line for line in out if select.search(line)))


if __name__ == "__main__":
    main()
