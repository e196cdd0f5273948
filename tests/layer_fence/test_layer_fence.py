"""The layer fence: cmake/check-layers.cmake on fixture trees, one include
at a time, and layer_fence() in a fixture project, where an include that
runs the wrong way, added after configuring, fails the next build."""

import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
CMAKE = os.environ.get("HASHSIFT_CMAKE", "cmake")
GENERATOR = os.environ.get("HASHSIFT_CMAKE_GENERATOR", "")
TIMEOUT = 120

# The fixture's layers: low beneath net beneath high; support/ is in none.
LAYERS = ["lib/low:", "lib/net: lib/low", "lib/high: lib/net lib/low"]
TREE = {
    "lib/low/a.h": "#pragma once\n",
    "lib/low/a.cpp": '#include "low/a.h"\n',
    "lib/net/n.h": '#pragma once\n#include "low/a.h"\n',
    "lib/high/b.h": "#pragma once\n#include <net/n.h>\n",
    "lib/high/b.cpp": '#include "high/b.h"\n#include <low/a.h>\n',
    "support/helper.h": "#pragma once\n",
}


def make_tree(root, layers=LAYERS, extra=None):
    for name, text in {**TREE, **(extra or {})}.items():
        path = root / "tree" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    # The build folder inside the source tree, as build/ is in ours.
    build = root / "tree" / "build"
    build.mkdir()
    settings = root / "settings.cmake"
    entries = ";".join(layers)
    settings.write_text(textwrap.dedent(f"""\
        set(fence_name fixture)
        set(fence_table table.txt)
        set(fence_source_dir [==[{root / "tree"}]==])
        set(fence_binary_dir [==[{build}]==])
        set(fence_roots [==[{root / "tree" / "lib"};/usr/include]==])
        set(fence_layers [==[{entries}]==])
        set(fence_stamp [==[{build / "fixture.stamp"}]==])
        """))
    return settings


def check(root, settings):
    """Runs the fence: (passed, its problem lines, all it wrote)."""
    done = subprocess.run([CMAKE, f"-DFENCE_SETTINGS={settings}", "-P", str(SOURCE / "cmake" / "check-layers.cmake")],
                          capture_output=True, text=True, timeout=TIMEOUT)
    stamped = (root / "tree" / "build" / "fixture.stamp").exists()
    assert stamped == (done.returncode == 0), done.stderr
    problems = [line for line in done.stderr.splitlines() if line.startswith(("lib/", "table.txt"))]
    return done.returncode == 0, problems, done.stderr


# (what the case shows, the file added to the fixture, its text, the
# problem lines the fence must write; none: it passes).
CASES = [
    ("a lower layer, quoted and angled", "lib/high/c.cpp",
     '#include "low/a.h"\n#include <low/a.h>\n#include <net/n.h>\n', []),
    ("its own headers, by folder and beside the file", "lib/low/d.cpp",
     '#include "low/a.h"\n#include "a.h"\n', []),
    ("a system header named like a layer", "lib/low/e.cpp",
     "#include <net/if.h>\n#include <vector>\n", []),
    ("a file of the build tree", "lib/low/f.cpp",
     '#include "../../build/made.h"\n', []),
    ("up, quoted and angled, each on its line", "lib/low/g.cpp",
     '// a comment\n#include "high/b.h"\n\n#include <high/b.h>\n',
     ['lib/low/g.cpp:2: #include "high/b.h" runs the wrong way: lib/low may not use lib/high',
      "lib/low/g.cpp:4: #include <high/b.h> runs the wrong way: lib/low may not use lib/high"]),
    ("up by a relative path", "lib/low/h.cpp",
     '#include "../net/n.h"\n',
     ['lib/low/h.cpp:1: #include "../net/n.h" runs the wrong way: lib/low may not use lib/net']),
    ("up from a folder inside a layer, written with spaces", "lib/net/inner/i.h",
     '#pragma once\n  #  include   <high/b.h>\n',
     ["lib/net/inner/i.h:2: #include <high/b.h> runs the wrong way: lib/net may not use lib/high"]),
    ("up by an absolute path", "lib/low/k.cpp",
     '#include "{tree}/lib/high/b.h"\n',
     ['lib/low/k.cpp:1: #include "{tree}/lib/high/b.h" runs the wrong way: lib/low may not use lib/high']),
    ("a file of the tree in no layer", "lib/high/j.cpp",
     '#include "../../support/helper.h"\n',
     ['lib/high/j.cpp:1: #include "../../support/helper.h" reaches support/helper.h, '
      "which is in no layer of the fixture"]),
]


@pytest.mark.parametrize("shows,name,text,problems", CASES, ids=[c[0] for c in CASES])
def test_an_include_is_let_through_or_told(tmp_path, shows, name, text, problems):
    tree = tmp_path / "tree"
    text = text.replace("{tree}", str(tree))
    problems = [line.replace("{tree}", str(tree)) for line in problems]
    settings = make_tree(tmp_path, extra={name: text})
    (tree / "build" / "made.h").write_text("#pragma once\n")
    passed, got, stderr = check(tmp_path, settings)
    assert got == problems, stderr
    assert passed == (not problems), stderr


def test_the_plain_fixture_passes_and_a_table_that_names_no_folder_does_not(tmp_path):
    settings = make_tree(tmp_path / "plain")
    assert check(tmp_path / "plain", settings)[:2] == (True, [])
    settings = make_tree(tmp_path / "renamed", layers=LAYERS + ["lib/gone: lib/low"])
    passed, problems, stderr = check(tmp_path / "renamed", settings)
    assert not passed
    assert problems == ["table.txt: the fixture's table names the layer lib/gone, which is no folder"], stderr


# The project: two libraries in two layers, high using low.
PROJECT = {
    "CMakeLists.txt": textwrap.dedent(f"""\
        cmake_minimum_required(VERSION 3.25)
        project(fence_fixture CXX)
        include([==[{SOURCE / "cmake" / "LayerFence.cmake"}]==])
        add_library(low STATIC low/a.cpp)
        target_include_directories(low PUBLIC ${{CMAKE_CURRENT_SOURCE_DIR}})
        add_library(high STATIC high/b.cpp)
        target_link_libraries(high PUBLIC low)
        layer_fence(fixture LIBRARIES low high LAYERS "low:" "high: low")
        """),
    "low/a.h": "#pragma once\ninline int low() { return 1; }\n",
    "low/a.cpp": '#include "low/a.h"\nint low_twice() { return 2 * low(); }\n',
    "high/b.h": '#pragma once\n#include "low/a.h"\ninline int high() { return low() + 1; }\n',
    "high/b.cpp": '#include "high/b.h"\nint high_twice() { return 2 * high(); }\n',
}

# Edits made after configuring, each undone before the next: the file, and
# what is appended to it (a file that is not there is made).
EDITS = [
    ("low/a.cpp", '#include "high/b.h"\n'),
    ("low/a.cpp", "#include <high/b.h>\n"),
    ("low/a.h", "#include <high/b.h>\n"),          # a header alone, no source compiled changes
    ("low/detail/new.h", '#include "high/b.h"\n'),  # a file the build has never seen
]


def build(project):
    return subprocess.run([CMAKE, "--build", str(project / "build")], capture_output=True, text=True,
                          timeout=TIMEOUT)


@pytest.mark.skipif(shutil.which(CMAKE) is None, reason="needs cmake")
def test_a_wrong_way_include_added_after_configuring_fails_the_next_build(tmp_path):
    project = tmp_path / "project"
    for name, text in PROJECT.items():
        (project / name).parent.mkdir(parents=True, exist_ok=True)
        (project / name).write_text(text)
    generator = ["-G", GENERATOR] if GENERATOR else []
    configured = subprocess.run([CMAKE, "-S", str(project), "-B", str(project / "build"), *generator],
                                capture_output=True, text=True, timeout=TIMEOUT)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    first = build(project)
    assert first.returncode == 0, first.stdout + first.stderr
    for name, line in EDITS:
        path = project / name
        before = path.read_text() if path.exists() else None
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text((before or "") + line)
        failed = build(project)
        assert failed.returncode != 0, f"{name}: {line!r} built:\n{failed.stdout}"
        wrong = f"{name}:{(before or '').count(chr(10)) + 1}: {line.strip()} runs the wrong way: low may not use high"
        assert wrong in (failed.stdout + failed.stderr).splitlines(), failed.stdout + failed.stderr
        if before is None:
            path.unlink()
        else:
            path.write_text(before)
        again = build(project)
        assert again.returncode == 0, f"after undoing {name}:\n" + again.stdout + again.stderr
