#!/usr/bin/env python3
"""Checks the manual page against the binary's help page, and that it renders without warnings.

Every option and command that `tallyloom -h` lists must have an entry in the manual page with the
same names, the same value placeholder and the same default, and the manual page must document
nothing the help page lacks, so the two cannot drift apart.

  check_manpage.py --man PAGE --binary TALLYLOOM
  check_manpage.py --man PAGE --help-file HELP.txt
"""

import argparse
import os
import re
import subprocess
import sys

NAME_RE = re.compile(r"(?:^|[\s,\[])--?([A-Za-z_][A-Za-z0-9_]*)")


def groff(page, *extra):
    # C.UTF-8 keeps dashes ASCII in the rendered text; -rHY=0 stops hyphenation from splitting words.
    env = dict(os.environ, LC_ALL="C.UTF-8")
    return subprocess.run(["groff", "-man", "-Tutf8", *extra, page],
                          capture_output=True, text=True, env=env)


def help_text(args):
    if args.help_file:
        with open(args.help_file, encoding="utf-8") as f:
            return f.read()
    env = {k: v for k, v in os.environ.items() if k != "LOOM_MODE"}
    run = subprocess.run([args.binary, "-h"], capture_output=True, text=True, env=env)
    if run.returncode != 0:
        sys.exit(f"FAIL: {args.binary} -h exited with {run.returncode}: {run.stderr}")
    return run.stdout


def section(lines, heading, indent):
    """The lines under a heading, up to the next heading (a line at the left margin)."""
    out, inside = [], False
    for line in lines:
        if line and not line[0].isspace():
            inside = line.rstrip() == heading
            continue
        if inside:
            out.append(line)
    return [line[indent:] if line.startswith(" " * indent) else line.strip() for line in out]


def unquote(shown):
    # The help page shows string defaults as quoted literals; our defaults need no escapes.
    if len(shown) >= 2 and shown[0] == shown[-1] == '"':
        return shown[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    return shown


def help_entries(text):
    """{frozenset(names): (takes_value, default)} for options; a set of name sets for commands."""
    lines = text.splitlines()
    options = {}
    for line in section(lines, "GLOBAL OPTIONS:", 3):
        m = re.match(r"(\S.*?)\s{2,}(.*)$", line)
        if not m:
            continue
        left, desc = m.groups()
        names = frozenset(NAME_RE.findall(left))
        default = re.search(r"\(default: (.*)\)$", desc)
        options[names] = (" value" in left, unquote(default.group(1)) if default else None)
    commands = set()
    for line in section(lines, "COMMANDS:", 3):
        m = re.match(r"(\S.*?)\s{2,}", line)
        if m:
            commands.add(frozenset(n.strip() for n in m.group(1).split(",")))
    return options, commands


def man_entries(text, heading):
    """(tag, body) of each tagged paragraph under a heading of the rendered page.

    A tag stands at the section's margin with its body indented below it; a line at the margin
    followed by another at the margin is running text, not a tag.
    """
    lines = [line for line in section(text.splitlines(), heading, 7) if line.strip()]
    entries, current = [], None
    for i, line in enumerate(lines):
        if line[0].isspace():
            if current is not None:
                current[1] += " " + line.strip()
            continue
        followed_by_body = i + 1 < len(lines) and lines[i + 1][0].isspace()
        current = [line.strip(), ""] if followed_by_body else None
        if current is not None:
            entries.append(current)
    return [(tag, " ".join(body.split())) for tag, body in entries]


def check(man_text, help_page):
    problems = []
    options, commands = help_entries(help_page)
    if not options:
        return ["the help page lists no options under GLOBAL OPTIONS:"]

    documented = {}
    for tag, body in man_entries(man_text, "OPTIONS"):
        if tag.startswith("-"):
            documented[frozenset(NAME_RE.findall(tag))] = (re.search(r"\bvalue\b", tag), body)
    for names, (takes_value, default) in options.items():
        shown = ", ".join(sorted(names))
        if names not in documented:
            problems.append(f"option {shown} is in the help page but not in the manual page")
            continue
        has_value, body = documented[names]
        if bool(has_value) != takes_value:
            problems.append(f"option {shown}: the help page and the manual page disagree on "
                            "whether it takes a value")
        if default is not None and f"Default: {default}." not in body:
            problems.append(f"option {shown}: the manual page doesn't give the default {default}")
    for names in documented.keys() - options.keys():
        problems.append(f"option {', '.join(sorted(names))} is in the manual page but not in "
                        "the help page")

    man_commands = {frozenset(re.findall(r"[A-Za-z_]+", tag.split("[")[0]))
                    for tag, _ in man_entries(man_text, "COMMANDS")}
    for names in commands ^ man_commands:
        where = "help page" if names in commands else "manual page"
        problems.append(f"command {', '.join(sorted(names))} is only in the {where}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--man", required=True)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--binary")
    source.add_argument("--help-file")
    args = parser.parse_args()

    problems = []
    lint = groff(args.man, "-ww", "-z")
    if lint.returncode != 0 or lint.stderr:
        problems.append(f"groff warns about the manual page:\n{lint.stderr}")
    rendered = groff(args.man, "-rLL=250n", "-rHY=0", "-P-cbou")
    problems += check(rendered.stdout, help_text(args))

    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        return 1
    print("manual page matches the help page and renders cleanly")
    return 0


if __name__ == "__main__":
    sys.exit(main())
