#!/usr/bin/env python3
"""scripts/check-layers on small trees: which includes and library links it
refuses, what it prints for them, a map that does not fit the tree, and the
layer table.

    check_layers_test.py <path of scripts/check-layers>
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None

MAP = """
[[layer]]
name = "low"
folders = ["src/low"]
what = "the bottom"

[[layer]]
name = "mid"
folders = ["src/mid", "src/mid2"]
what = "the middle"

[[layer]]
name = "top"
folders = ["tools/prog"]
what = "the program"

[[beside]]
name = "sim"
folders = ["tools/sim"]
uses = "mid"
what = "a simulator"

[[beside]]
name = "alone"
folders = ["tools/alone"]
uses = ""
what = "stand-alone"

[free]
folders = ["tests"]
"""

TREE = {
    "src/low/a.hpp": "#pragma once\n",
    "src/mid/b.hpp": "#pragma once\n#include \"low/a.hpp\"\n",
    "src/mid2/c.hpp": "#pragma once\n",
    "tools/prog/p.hpp": "#pragma once\n#include \"mid/b.hpp\"\n#include \"low/a.hpp\"\n",
    "tools/sim/sim.hpp": "#pragma once\n#include \"mid2/c.hpp\"\n",
    "tools/alone/alone.c": "#include <stdio.h>\n",
    "tests/support/t.hpp": "#pragma once\n#include \"prog/p.hpp\"\n#include \"sim/sim.hpp\"\n",
    "src/low/CMakeLists.txt": "orv_library(low SOURCES a.cpp)\n",
    "src/mid/CMakeLists.txt": "orv_library(mid SOURCES b.cpp DEPS orv_low)\n",
    "src/mid2/CMakeLists.txt": "add_library(orv_mid2 STATIC c.cpp)\n",
    "tools/prog/CMakeLists.txt": "orv_library(progcore SOURCES p.cpp DEPS orv_mid)\nadd_executable(prog main.cpp)\n"
                                 "target_link_libraries(prog PRIVATE orv_progcore orv_low\n"
                                 "  $<TARGET_NAME_IF_EXISTS:orv_mid2>)\n",
    "tools/sim/CMakeLists.txt": "orv_library(sim SOURCES sim.cpp DEPS orv_mid2)\n",
    "docs/design.md": "# Design\n\n<!-- layer table: made from docs/layers.toml by scripts/check-layers --write -->\n"
                      "<!-- end of layer table -->\n\nText after the table.\n",
}

# (what, file, its text, exit status, texts the output must hold)
CASES = [
    ("a layer includes from the one above", "src/low/x.cpp", '// x\n#include "mid/b.hpp"\n', 1,
     ["src/low/x.cpp:2: the low layer (src/low) includes mid/b.hpp from the mid layer (src/mid), above it"]),
    ("two layers up, through a relative path", "src/low/x.cpp", '#include "../../tools/prog/p.hpp"\n', 1,
     ["src/low/x.cpp:1: the low layer (src/low) includes ../../tools/prog/p.hpp from the top layer (tools/prog)"]),
    ("a relative path from the file's own folder", "src/low/x.cpp", '#include "../mid/b.hpp"\n', 1,
     ["src/low/x.cpp:1: the low layer (src/low) includes ../mid/b.hpp from the mid layer (src/mid)"]),
    ("a header named in angle brackets", "src/low/x.cpp", "#include <mid2/c.hpp>\n", 1,
     ["src/low/x.cpp:1: the low layer", "from the mid layer (src/mid2)"]),
    ("spaces around the hash", "src/low/x.hpp", '  #  include "mid/b.hpp"\n', 1, ["src/low/x.hpp:1:"]),
    ("a layer includes a simulator beside the layers", "tools/prog/main.cpp", '#include "sim/sim.hpp"\n', 1,
     ["tools/prog/main.cpp:1: the top layer (tools/prog) includes sim/sim.hpp from sim (beside the layers)",
      "which it may not use"]),
    ("a layer includes test support", "src/mid/x.cpp", '#include "t.hpp"\n', 1,
     ["src/mid/x.cpp:1: the mid layer (src/mid) includes t.hpp from the free folders (tests)",
      "which nothing outside them may use"]),
    ("beside, above the layer it may use", "tools/sim/x.cpp", '#include "prog/p.hpp"\n', 1,
     ["tools/sim/x.cpp:1: sim (beside the layers) (tools/sim) includes prog/p.hpp from the top layer",
      "above what it may use"]),
    ("beside includes another beside", "tools/sim/x.cpp", '#include "../alone/alone.c"\n', 1,
     ["tools/sim/x.cpp:1: sim (beside the layers) (tools/sim) includes ../alone/alone.c from alone"]),
    ("beside includes test support", "tools/sim/x.cpp", '#include "t.hpp"\n', 1,
     ["tools/sim/x.cpp:1: sim (beside the layers)", "which nothing outside them may use"]),
    ("stand-alone includes the lowest layer", "tools/alone/x.c", '#include "low/a.hpp"\n', 1,
     ["tools/alone/x.c:1: alone (beside the layers)"]),
    ("the same layer, another folder", "src/mid/x.cpp", '#include "mid2/c.hpp"\n', 0, []),
    ("a layer below", "tools/prog/main.cpp", '#include "low/a.hpp"\n#include "p.hpp"\n', 0, []),
    ("beside, within the layer it may use", "tools/sim/x.cpp", '#include "mid/b.hpp"\n#include "sim.hpp"\n', 0, []),
    ("tests include every layer and beside", "tests/x_test.cpp",
     '#include "prog/p.hpp"\n#include "sim/sim.hpp"\n#include "../tools/alone/alone.c"\n', 0, []),
    ("system headers and names the tree does not hold", "src/low/x.cpp",
     '#include <string>\n#include "boost/asio.hpp"\n#include "b.hpp"\n#include <mid>\n', 0, []),
    ("an include in a comment", "src/low/x.cpp", '// #include "mid/b.hpp"\n/* #include "mid/b.hpp" */\n', 0, []),
    # the libraries a folder's CMake files name
    ("a layer links the one above", "src/low/CMakeLists.txt", "orv_library(low SOURCES a.cpp\n  DEPS orv_mid)\n", 1,
     ["src/low/CMakeLists.txt:2: the low layer (src/low) links orv_mid of the mid layer (src/mid), above it"]),
    ("a generator expression in a .cmake file", "src/low/extra.cmake",
     "target_link_libraries(orv_low PRIVATE $<TARGET_NAME_IF_EXISTS:orv_sim>)\n", 1,
     ["src/low/extra.cmake:1: the low layer (src/low) links orv_sim of sim (beside the layers) (tools/sim)"]),
    ("beside links above what it may use", "tools/sim/more.cmake", "target_link_libraries(orv_sim PRIVATE orv_progcore)\n",
     1, ["tools/sim/more.cmake:1: sim (beside the layers) (tools/sim) links orv_progcore of the top layer (tools/prog)"]),
    ("a comment names a library above", "src/low/CMakeLists.txt", "# not orv_mid: it is above\norv_library(low SOURCES a.cpp)\n",
     0, []),
    ("tests link every layer and beside", "tests/CMakeLists.txt",
     "add_executable(t t.cpp)\ntarget_link_libraries(t orv_progcore orv_sim orv_low)\n", 0, []),
]


class Tree:
    def __init__(self, files, layer_map=MAP):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        for rel, text in files.items():
            self.write(rel, text)
        self.write("docs/layers.toml", layer_map)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def read(self, rel):
        with open(os.path.join(self.root, rel)) as f:
            return f.read()

    def check(self, *args):
        r = subprocess.run([sys.executable, CHECK, "--root", self.root, *args],
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout + r.stderr


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.tree = Tree(TREE)
        rc, out = self.tree.check("--write")
        self.assertEqual(rc, 0, out)

    def tearDown(self):
        self.tree.dir.cleanup()

    def test_includes(self):
        rc, out = self.tree.check()
        self.assertEqual(rc, 0, out)
        self.assertIn("check-layers: 7 files, 6 includes and 5 library links within the tree", out)
        for what, rel, text, want_rc, want in CASES:
            with self.subTest(what):
                path = os.path.join(self.tree.root, rel)
                before = self.tree.read(rel) if os.path.exists(path) else None
                self.tree.write(rel, text)
                try:
                    rc, out = self.tree.check()
                    self.assertEqual(rc, want_rc, out)
                    for w in want:
                        self.assertIn(w, out)
                    if want_rc:
                        # one line per offending include, nothing about the others
                        self.assertEqual(sum(1 for l in out.splitlines() if l.startswith(rel + ":")), 1, out)
                        self.assertIn("check-layers: 1 include(s) or link(s) the layer map does not allow", out)
                finally:
                    if before is None:
                        os.remove(path)
                    else:
                        self.tree.write(rel, before)

    def test_map_must_fit_the_tree(self):
        cases = [
            ("a folder of src/ not in the map", {"src/newer/n.hpp": "#pragma once\n"}, MAP,
             "src/newer: not in the layer map"),
            ("a folder of tools/ not in the map", {"tools/extra/e.cpp": "\n"}, MAP,
             "tools/extra: not in the layer map"),
            ("a folder of the map gone from the tree", {}, MAP.replace('"src/mid", "src/mid2"', '"src/mid", "src/gone"'),
             "src/gone: named in the layer map but not in the tree"),
            ("a folder named twice", {}, MAP.replace('folders = ["tools/prog"]', 'folders = ["tools/prog", "src/low"]'),
             "src/low is named twice"),
            ("beside uses a layer the map does not have", {}, MAP.replace('uses = "mid"', 'uses = "middle"'),
             "sim uses an unknown layer 'middle'"),
        ]
        for what, extra, layer_map, want in cases:
            with self.subTest(what):
                tree = Tree({**TREE, **extra}, layer_map)
                try:
                    rc, out = tree.check()
                    self.assertEqual(rc, 2, out)
                    self.assertIn(want, out)
                finally:
                    tree.dir.cleanup()

    def test_layer_table(self):
        doc = self.tree.read("docs/design.md")
        # highest layer first, then what sits beside, then the free folders
        rows = [l for l in doc.splitlines() if l.startswith("| ") or l.startswith("`tests`")]
        self.assertEqual(rows, [
            "| Layer | Folders | What lives there |",
            "| top | `tools/prog` | the program |",
            "| mid | `src/mid`, `src/mid2` | the middle |",
            "| low | `src/low` | the bottom |",
            "| Beside the layers | Folders | May include | What lives there |",
            "| sim | `tools/sim` | its own headers and the layers up to mid | a simulator |",
            "| alone | `tools/alone` | nothing of the tree | stand-alone |",
            "`tests` may include from every layer; nothing else may include their headers.",
        ])
        self.assertTrue(doc.startswith("# Design\n\n") and doc.endswith("\n\nText after the table.\n"), doc)

        # the map changes, the table does not: the check fails and names the table
        self.tree.write("docs/layers.toml", MAP.replace('what = "the middle"', 'what = "the centre"'))
        rc, out = self.tree.check()
        self.assertEqual(rc, 1, out)
        self.assertIn("docs/design.md:4: the layer table differs from the layer map", out)
        rc, out = self.tree.check("--write")
        self.assertEqual(rc, 0, out)
        self.assertIn("| mid | `src/mid`, `src/mid2` | the centre |", self.tree.read("docs/design.md"))
        rc, out = self.tree.check()
        self.assertEqual(rc, 0, out)

        # a table edited by hand is put back by --write, the text around it kept
        self.tree.write("docs/design.md", self.tree.read("docs/design.md").replace("| low |", "| lowest |"))
        self.assertEqual(self.tree.check()[0], 1)
        self.tree.check("--write")
        self.assertIn("| low | `src/low` | the bottom |", self.tree.read("docs/design.md"))
        self.assertTrue(self.tree.read("docs/design.md").endswith("\n\nText after the table.\n"))

        self.tree.write("docs/design.md", "# Design\n\nno table here\n")
        rc, out = self.tree.check()
        self.assertEqual(rc, 1, out)
        self.assertIn("the layer table's markers are missing", out)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
