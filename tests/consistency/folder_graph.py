#!/usr/bin/env python3
"""The shape of the tree, from its own files.

    folder_graph.py includes SOURCE_DIR
        The folder graph of the product's folders, one edge for each
        #include from a file of one folder to a file of another: exits 1,
        naming every cycle with the include lines that make it.

    folder_graph.py targets SOURCE_DIR TARGET_SOURCES
        From the build's list of targets and their sources: every folder
        whose sources are compiled into more than one of the product's
        targets (those its folders define), with the targets; exits 1 when
        there is one. Test, fuzz and benchmark programs are not the
        product's and may compile a product source themselves. Each build
        (native, win32, win64) lists the targets it defines.

A folder is a directory: reader/link and reader/platform are two, and so are
driver and driver/core."""
import os
import re
import sys

PRODUCT_FOLDERS = ["reader", "gateway", "tools", "driver", "bridge", "com", "tagdata", "simulator", "harness"]
SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def product_files(root):
    files = []
    for top in PRODUCT_FOLDERS:
        for folder, subfolders, names in os.walk(os.path.join(root, top)):
            subfolders[:] = [s for s in subfolders if s not in ("node_modules", "build")]
            for name in names:
                if name.endswith(SOURCE_ENDINGS):
                    files.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return sorted(files)


def resolver(files):
    """Finds the file an include names: beside the includer, from the root
    (the include path every target has), or else the one product file whose
    path ends with the name (a folder another target puts on the path, as
    reader/capi for tavoro.h). None for what is not ours (system headers)."""
    known = set(files)
    by_suffix = {}
    for f in files:
        parts = f.split("/")
        for i in range(len(parts)):
            by_suffix.setdefault("/".join(parts[i:]), []).append(f)

    def resolve(includer, name, quoted):
        if quoted:
            beside = os.path.normpath(os.path.join(os.path.dirname(includer), name)).replace(os.sep, "/")
            if beside in known:
                return beside
        if name in known:
            return name
        candidates = by_suffix.get(name, [])
        return candidates[0] if len(candidates) == 1 else None

    return resolve


def folder_edges(root):
    """{(from, to): [(file, line number, included file)]} across folders."""
    files = product_files(root)
    resolve = resolver(files)
    edges = {}
    for f in files:
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(f, m.group(2), m.group(1) == '"')
                if target is None:
                    continue
                a, b = os.path.dirname(f), os.path.dirname(target)
                if a != b:
                    edges.setdefault((a, b), []).append((f, number, target))
    return edges


def strongly_connected(nodes, successors):
    """Tarjan's components, each a sorted list, in a stable order."""
    index, low, on_stack, stack, components = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in successors.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            components.append(sorted(component))

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return sorted(components)


def shortest_path(start, goal, inside, successors):
    """Folders from start to goal through `inside` only, or None."""
    previous = {start: None}
    frontier = [start]
    while frontier:
        following = []
        for v in frontier:
            if v == goal:
                path = [v]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path))
            for w in sorted(successors.get(v, ())):
                if w in inside and w not in previous:
                    previous[w] = v
                    following.append(w)
        frontier = following
    return None


def cycles_of(edges):
    """For every edge inside a strongly connected set of folders, the
    shortest cycle through it, each cycle once (from its first folder)."""
    successors = {}
    for a, b in edges:
        successors.setdefault(a, set()).add(b)
    nodes = {n for edge in edges for n in edge}
    cycles = []
    for component in strongly_connected(nodes, successors):
        inside = set(component)
        for a, b in sorted(edges):
            if a not in inside or b not in inside:
                continue
            cycle = [a] + shortest_path(b, a, inside, successors)
            first = cycle.index(min(cycle[:-1]))
            cycle = cycle[first:-1] + cycle[:first] + [cycle[first]]
            if cycle not in cycles:
                cycles.append(cycle)
    return cycles


def check_includes(root):
    edges = folder_edges(root)
    cycles = cycles_of(edges)
    for cycle in cycles:
        print("folder include cycle: " + " -> ".join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            f, number, target = edges[(a, b)][0]
            more = len(edges[(a, b)]) - 1
            print(f"  {a} -> {b}: {f}:{number} includes {target}" + (f" (and {more} more)" if more else ""))
    folders = {n for edge in edges for n in edge}
    print(f"{len(folders)} folders, {len(edges)} folder edges, {len(cycles)} cycles")
    return 1 if cycles else 0


COMPILED_ENDINGS = (".c", ".cc", ".cpp")

# Folders that still feed several targets, each until it is split: a new one
# fails.
STILL_SHARED = {
    "bridge": "the AddIn object and the COM module around it",
    "com": "the COM layer and its registry-script reader (plain C++, tested natively)",
    "gateway": "the gateway's core, its real readers, its console and the program",
    "harness": "the virtual reader's control channel and the gateway's test harness",
    "simulator": "the virtual reader's engine and its program",
    "tools/tavoro": "the tool's values and the tool",
}


def in_product(path):
    return path.split("/")[0] in PRODUCT_FOLDERS


def check_targets(root, listing):
    """listing: "target<TAB>its folder<TAB>source" lines, absolute paths, as
    tests/consistency/CMakeLists.txt writes them."""
    root = os.path.realpath(root)

    def relative(path):
        path = os.path.realpath(path)
        return os.path.relpath(path, root).replace(os.sep, "/") if path.startswith(root + os.sep) else None

    feeds = {}
    with open(listing, encoding="utf-8") as f:
        for line in f:
            target, home, source = line.rstrip("\n").split("\t")
            home, source = relative(home), relative(source)
            if home is None or source is None or not in_product(home) or not in_product(source):
                continue
            if source.endswith(COMPILED_ENDINGS):
                feeds.setdefault(os.path.dirname(source), set()).add(target)
    shared = {folder: targets for folder, targets in feeds.items() if len(targets) > 1}
    failures = 0
    for folder, targets in sorted(shared.items()):
        if folder in STILL_SHARED:
            print(f"still shared, to be split: {folder}: {', '.join(sorted(targets))}")
            continue
        print(f"folder feeds more than one target: {folder}: {', '.join(sorted(targets))}")
        failures += 1
    # Only a note: a build may compile a folder's one target and not its
    # others (the harness has one in the Windows builds).
    for folder in sorted(set(STILL_SHARED) & set(feeds) - set(shared)):
        print(f"note: {folder} feeds one target in this build")
    print(f"{len(feeds)} folders with compiled sources, {len(shared)} feeding more than one target")
    return 1 if failures else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "includes":
        return check_includes(argv[2])
    if len(argv) == 4 and argv[1] == "targets":
        return check_targets(argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
