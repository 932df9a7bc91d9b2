"""Reads rwlock_report's JUnit documents with Python's own XML reader
(expat, which takes nothing that is not well-formed XML) and flattens them
for the tests to compare; xmllint checks them against tests/report/junit.xsd.

For each FILE: a line "== FILE", then either "invalid: why" or one line per
fact, "name=value" with the value as JSON writes it: root (the root
element's name); suites.ATTRIBUTE and suite.ATTRIBUTE for the <testsuites>
and its one <testsuite>; property.NAME; suite.out (its <system-out>); cases
(how many <testcase>), and for the I-th from 0 case.I.ATTRIBUTE,
case.I.failure.type, .message and .text, case.I.error.message and .text,
case.I.out; failures and errors, how many <failure> and <error> elements
there are in all."""

import json
import sys
import xml.etree.ElementTree as ElementTree


def facts(root):
    out = [("root", root.tag)]
    out += [(f"suites.{k}", v) for k, v in root.attrib.items()]
    suites = root.findall("testsuite")
    out.append(("suite_count", str(len(suites))))
    for suite in suites[:1]:
        out += [(f"suite.{k}", v) for k, v in suite.attrib.items()]
        for prop in suite.findall("properties/property"):
            out.append((f"property.{prop.get('name')}", prop.get("value")))
        system_out = suite.find("system-out")
        if system_out is not None:
            out.append(("suite.out", system_out.text or ""))
        cases = suite.findall("testcase")
        out.append(("cases", str(len(cases))))
        for i, case in enumerate(cases):
            out += [(f"case.{i}.{k}", v) for k, v in case.attrib.items()]
            for kind in ("failure", "error"):
                for problem in case.findall(kind):
                    out += [(f"case.{i}.{kind}.{k}", v) for k, v in problem.attrib.items()]
                    out.append((f"case.{i}.{kind}.text", problem.text or ""))
            case_out = case.find("system-out")
            if case_out is not None:
                out.append((f"case.{i}.out", case_out.text or ""))
    out.append(("failures", str(len(root.findall(".//failure")))))
    out.append(("errors", str(len(root.findall(".//error")))))
    return out


def main():
    for path in sys.argv[1:]:
        print(f"== {path}")
        try:
            root = ElementTree.parse(path).getroot()
        except (ElementTree.ParseError, OSError) as e:
            print(f"invalid: {e}")
            continue
        for name, value in facts(root):
            print(f"{name}={json.dumps(value)}")


if __name__ == "__main__":
    main()
