#!/usr/bin/env python3
"""Builds a man page's markdown from its source here and the documents it names.

    man_page.py SOURCE.md REPO_ROOT VERSION OUTPUT.md

A man page has no text of its own beyond its name, synopsis and references:
its sections are taken from the documents (docs/gateway.md, the tools'
READMEs) at build time, so that the page and the document cannot say
different things. go-md2man then turns the result into roff. Directives, each
alone on a line of SOURCE:

    @intro FILE                 FILE's paragraphs before its first heading or code block
    @section FILE HEADING [as TITLE]
                                the "## HEADING" section of FILE, under "## TITLE"
                                (default: HEADING in capitals); its ### subsections stay
    @subsection FILE HEADING SUBHEADING [as TITLE]
                                the "### SUBHEADING" part of that section
    @sections FILE              every "## " section of FILE, headings in capitals
    @file FILE                  FILE verbatim as a code block

@VERSION@ in SOURCE is replaced by VERSION. A missing file or heading is an
error: a renamed heading in a document must be followed here, not dropped.
"""
import re
import shlex
import sys
from pathlib import Path


class ManPageError(Exception):
    pass


def read(root: Path, name: str) -> list[str]:
    path = root / name
    if not path.is_file():
        raise ManPageError(f"no file {name}")
    return path.read_text(encoding="utf-8").splitlines()


def split_sections(lines: list[str], level: int) -> tuple[list[str], list[tuple[str, list[str]]]]:
    """The lines before the first heading of LEVEL, then (heading, body) pairs.
    Headings inside code blocks are text."""
    marker = "#" * level + " "
    head: list[str] = []
    sections: list[tuple[str, list[str]]] = []
    fenced = False
    for line in lines:
        if line.startswith("```"):
            fenced = not fenced
        if not fenced and line.startswith(marker):
            sections.append((line[len(marker):].strip(), []))
        elif sections:
            sections[-1][1].append(line)
        else:
            head.append(line)
    return head, sections


def find(sections: list[tuple[str, list[str]]], heading: str, where: str) -> list[str]:
    for name, body in sections:
        if name == heading:
            return body
    raise ManPageError(f'no heading "{heading}" in {where}')


def for_roff(lines: list[str]) -> list[str]:
    """The markdown as go-md2man renders it right: pictures dropped and links
    reduced to their text (a man page has neither); a line that would begin
    with a roff control character (. or ') joined to the line before, as the
    soft line break it is; a table cell's escaped | outside its code spans,
    where go-md2man takes it for a column separator and leaves the
    backslash."""
    out: list[str] = []
    fenced = False
    for line in lines:
        if line.startswith("```"):
            fenced = not fenced
        if not fenced:
            if re.fullmatch(r"\s*!\[[^\]]*\]\([^)]*\)\s*", line):
                continue
            line = re.sub(r"!\[[^\]]*\]\([^)]*\)", "", line)
            line = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", line)
            if line.startswith("|"):
                line = re.sub(r"`[^`]*`", lambda span: span.group(0).replace("\\|", "`\\|`"), line)
            if line.lstrip().startswith((".", "'")) and out and out[-1].strip():
                out[-1] += " " + line.lstrip()
                continue
        out.append(line)
    return out


def titled(title: str, body: list[str]) -> list[str]:
    return [f"## {title}", ""] + for_roff(body) + [""]


def intro(lines: list[str]) -> list[str]:
    head, _ = split_sections(lines, 2)
    text: list[str] = []
    for line in head:
        if line.startswith("```"):
            break
        if line.startswith("# "):
            continue
        text.append(line)
    return for_roff(text)


def expand(directive: list[str], root: Path) -> list[str]:
    title = None
    if len(directive) > 2 and directive[-2] == "as":
        title = directive[-1]
        directive = directive[:-2]
    kind, name, *rest = directive
    lines = read(root, name)
    if kind == "@intro" and not rest:
        return intro(lines)
    if kind == "@file" and not rest:
        return ["```"] + lines + ["```"]
    _, sections = split_sections(lines, 2)
    if kind == "@sections" and not rest:
        out: list[str] = []
        for heading, body in sections:
            out += titled(heading.upper(), body)
        return out
    if kind == "@section" and len(rest) == 1:
        return titled(title or rest[0].upper(), find(sections, rest[0], name))
    if kind == "@subsection" and len(rest) == 2:
        _, parts = split_sections(find(sections, rest[0], name), 3)
        return titled(title or rest[1].upper(), find(parts, rest[1], f"{name} ({rest[0]})"))
    raise ManPageError(f"cannot read the directive: {' '.join(directive)}")


def main() -> int:
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    source, root, version, output = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3], Path(sys.argv[4])
    out: list[str] = []
    try:
        for line in source.read_text(encoding="utf-8").splitlines():
            if line.startswith("@"):
                out += expand(shlex.split(line), root)
            else:
                out.append(line.replace("@VERSION@", version))
    except ManPageError as error:
        print(f"{source.name}: {error}", file=sys.stderr)
        return 1
    output.write_text("\n".join(out) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
