#!/usr/bin/env python3
"""Checks that the documents of an unpacked release bundle point only at files
the bundle holds: every relative Markdown link, and every file path written
as inline code (`x86\\tavoro-sim.exe`, `examples/inventory.c`). A paragraph
that says "source tree" may name files of the source tree instead.

    check_bundle_docs.py BUNDLE_DIR

Prints each dangling reference as FILE:LINE and exits 1 when there is one."""
import os
import re
import sys

FILE_PATH = re.compile(r"^[\w.-]+([/\\][\w.-]+)*\.(md|h|c|cpp|sh|cmake|txt|exe|dll|cmd|lib|a|def)$")
INLINE_CODE = re.compile(r"`([^`\n]+)`")
LINK = re.compile(r"\]\(([^)\s]+)\)")


def bundle_files(root):
    files = set()
    for folder, _, names in os.walk(root):
        for name in names:
            files.add(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return files


def paragraphs(text):
    """(first line number, lines) of each paragraph outside fenced code."""
    block, start, fenced = [], 1, False
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        if line.strip():
            if not block:
                start = number
            block.append(line)
        elif block:
            yield start, block
            block = []
    if block:
        yield start, block


def found(reference, doc_dir, files):
    path = reference.replace("\\", "/").rstrip("/")
    relative = os.path.normpath(os.path.join(doc_dir, path)).replace(os.sep, "/")
    if relative in files or any(f.startswith(relative + "/") for f in files):
        return True
    # A name without a folder, or a path given from a folder the bundle nests
    # (x86\tavoro.exe, include/tavoro.h): any file that ends with it.
    return any(f == path or f.endswith("/" + path) for f in files)


def main():
    root = sys.argv[1]
    files = bundle_files(root)
    dangling = []
    for doc in sorted(f for f in files if f.endswith(".md")):
        doc_dir = os.path.dirname(doc)
        with open(os.path.join(root, doc), encoding="utf-8") as f:
            text = f.read()
        for start, lines in paragraphs(text):
            source_tree = "source tree" in " ".join(lines)
            for offset, line in enumerate(lines):
                references = []
                for target in LINK.findall(line):
                    if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                        continue
                    references.append(target.split("#")[0])
                if not source_tree:
                    references += [c for c in INLINE_CODE.findall(line) if FILE_PATH.match(c)]
                for reference in references:
                    if not found(reference, doc_dir, files):
                        dangling.append(f"{doc}:{start + offset}: {reference}")
    for line in dangling:
        print(f"bundle documents point at a file the bundle lacks: {line}")
    return 1 if dangling else 0


if __name__ == "__main__":
    sys.exit(main())
