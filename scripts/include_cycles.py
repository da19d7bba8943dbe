#!/usr/bin/env python3
"""Fails when the C++ files under a folder include each other in a loop.

    python3 scripts/include_cycles.py [folder...]     (default: app/shell)
    python3 scripts/include_cycles.py --self-test

A header and its source are one module (fs_watch.h and fs_watch.cpp are
"fs_watch"), so "a.cpp includes b.h while b.h includes a.h" is a loop even
though no single file includes itself. Only quoted includes that name a file
under the given folders count; the core's headers and the system's are below
every module here and cannot close a loop. A loop is reported with the files
that make each step of it, and the exit status is 1.
"""

import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = ('.h', '.hpp', '.cpp', '.cc')


def module_of(path):
    return os.path.splitext(os.path.basename(path))[0]


def read_graph(folders):
    """Module -> {included module: [the file that includes it, ...]}."""
    files, shown = [], {}
    for folder in folders:
        for root, dirs, names in os.walk(folder):
            dirs[:] = sorted(d for d in dirs if not d.startswith('.'))
            for n in sorted(names):
                if n.endswith(SOURCES):
                    path = os.path.join(root, n)
                    files.append(path)
                    # Named from the folder given, wherever the check runs from.
                    shown[path] = os.path.join(os.path.basename(os.path.normpath(folder)),
                                               os.path.relpath(path, folder))
    # The shell's include folders are flat, so an include names a file by its base name.
    known = {os.path.basename(f): module_of(f) for f in files}
    graph = {module_of(f): {} for f in files}
    for f in files:
        with open(f, encoding='utf-8', errors='replace') as text:
            for name in INCLUDE.findall(text.read()):
                target = known.get(os.path.basename(name))
                if target is None or target == module_of(f):
                    continue
                graph[module_of(f)].setdefault(target, []).append(shown[f])
    return graph


def loops(graph):
    """The strongly connected groups of more than one module (Tarjan), each sorted."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        # Iterative, so a long include chain cannot reach the recursion limit.
        work = [(v, iter(sorted(graph[v])))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, edges = work[-1]
            advanced = False
            for w in edges:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    group.append(w)
                    if w == node:
                        break
                if len(group) > 1:
                    found.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(found)


def describe(graph, group):
    members = set(group)
    lines = ['include loop among: ' + ', '.join(group)]
    for a in group:
        for b, by in sorted(graph[a].items()):
            if b in members:
                lines.append(f'  {a} -> {b}  ({", ".join(sorted(set(by)))})')
    return '\n'.join(lines)


def check(folders):
    graph = read_graph(folders)
    found = loops(graph)
    for group in found:
        print(describe(graph, group), file=sys.stderr)
    if not found:
        print(f'no include loops among {len(graph)} modules under {", ".join(folders)}')
    return 1 if found else 0


def self_test():
    """The check itself, on made-up trees: a loop through a header and the other
    module's source, a three-module loop, and a tree whose layers only go down."""
    cases = [
        ('two modules through a source', {
            'a.h': '#include "status.h"\n',
            'a.cpp': '#include "a.h"\n#include "b.h"\n',
            'b.h': '#include "a.h"\n',
        }, [['a', 'b']]),
        ('three modules in a ring', {
            'x.h': '', 'x.cpp': '#include "x.h"\n#include "y.h"\n',
            'y.h': '', 'y.cpp': '#include "z.h"\n',
            'sub/z.h': '#include "x.h"\n',
            'solo_test.cpp': '#include "x.h"\n',
        }, [['x', 'y', 'z']]),
        ('layers that only go down', {
            'low.h': '#include <vector>\n', 'low.cpp': '#include "low.h"\n',
            'mid.h': '#include "low.h"\n', 'mid.cpp': '#include "mid.h"\n#include "engine.h"\n',
            'top.cpp': '#include "mid.h"\n#include "low.h"\n',
            'top_test.cpp': '#include "top.h"\n#include "mid.h"\n',
        }, []),
    ]
    failed = 0
    for name, files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), 'w', encoding='utf-8') as out:
                    out.write(text)
            got = loops(read_graph([root]))
        if got != expected:
            print(f'self-test "{name}": expected {expected}, found {got}', file=sys.stderr)
            failed = 1
    if not failed:
        print(f'self-test: {len(cases)} cases pass')
    return failed


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    folders = argv[1:] or [os.path.join(os.path.dirname(__file__), '..', 'app', 'shell')]
    return check([os.path.normpath(f) for f in folders])


if __name__ == '__main__':
    sys.exit(main(sys.argv))
