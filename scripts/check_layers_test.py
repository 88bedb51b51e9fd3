"""Tests of scripts/check_layers on small trees built for each case."""

import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers")

CMAKE = """\
cmake_minimum_required(VERSION 3.25)
# Layers, lowest first. Prose lines of the block are not layers.
#
#   low                : the bottom
#   platform           : the operating system
#   mid | side         : two siblings
#   high               : the top
#   testing            : the test kit
set(TARNBECK_FOLDERS
  {folders}
)
"""
IN_ORDER = "low platform mid side high testing"


def make_tree(root, files, folders=IN_ORDER):
    tree = {"CMakeLists.txt": CMAKE.format(folders="\n  ".join(folders.split())),
            "low/a.h": "#pragma once\n#include <vector>\n",
            "mid/m.h": "#pragma once\n",
            "side/s.h": "#pragma once\n",
            "high/h.h": "#pragma once\n",
            "testing/kit.h": "#pragma once\n"}
    tree.update(files)
    for rel, text in tree.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def run(root, *args):
    return subprocess.run([sys.executable, SCRIPT, "--root", str(root), *args],
                          capture_output=True, text=True, check=False)


# (name, files, expected exit status, lines the report must hold)
CASES = [
    ("downward includes pass",
     {"high/x.cc": '#include "mid/m.h"\n#include "low/a.h"\n#include "high/h.h"\n',
      "mid/y.cc": '#include "m.h"\n#include "low/a.h"\n'},
     0, []),
    ("an upward include is named with file and line",
     {"low/x.cc": '#include "low/a.h"\n\n#include "high/h.h"\n'},
     1, ['low/x.cc:3: includes "high/h.h" of a higher layer (high) from low']),
    ("an include relative to the file's folder is resolved before it is judged",
     {"low/sub/x.cc": '#include "../../high/h.h"\n'},
     1, ['low/sub/x.cc:1: includes "high/h.h" of a higher layer (high) from low']),
    ("a sibling include is refused",
     {"mid/x.cc": '#include "side/s.h"\n'},
     1, ['mid/x.cc:1: includes "side/s.h" of a sibling layer (side) from mid']),
    ("an OS header outside platform/ is refused, inside it passes",
     {"high/x.cc": "#include <string>\n#include <sys/socket.h>\n",
      "low/y.h": "#  include <unistd.h>\n",
      "platform/z.cc": "#include <sys/socket.h>\n#include <fcntl.h>\n"},
     1, ["high/x.cc:2: includes the operating-system header <sys/socket.h>; only platform/ may",
         "low/y.h:1: includes the operating-system header <unistd.h>; only platform/ may"]),
    ("tests may include the test kit, other files may not",
     {"low/x_test.cc": '#include "testing/kit.h"\n',
      "low/x_test_support.h": '#include "testing/kit.h"\n',
      "low/x.cc": '#include "testing/kit.h"\n'},
     1, ['low/x.cc:1: includes "testing/kit.h" of a higher layer (testing) from low']),
    ("a test in a lower folder may not include a higher one",
     {"low/x_test.cc": '#include "high/h.h"\n'},
     1, ['low/x_test.cc:1: includes "high/h.h" of a higher layer (high) from low']),
    ("an exception entry lets exactly its include through",
     {"mid/x.cc": '#include "side/s.h"\n#include "high/h.h"\n',
      "scripts/layer_exceptions.txt": "# why\nmid/x.cc -> side/  # a documented reason\n"},
     1, ['mid/x.cc:2: includes "high/h.h" of a higher layer (high) from mid']),
    ("an OS header may be excepted for one file",
     {"high/x.cc": "#include <sys/wait.h>\n",
      "scripts/layer_allow_until_merge.txt": "high/x.cc -> <sys/wait.h>  # moving\n"},
     0, []),
    ("an entry that matches nothing is a warning",
     {"scripts/layer_allow_until_merge.txt": "\nhigh/x.cc -> low/a.h  # gone\n"},
     0, ["warning: scripts/layer_allow_until_merge.txt:2: exception 'high/x.cc -> low/a.h' "
         "matches nothing; remove it"]),
    ("build folders are not checked",
     {"build/asan/CMakeCache.txt": "", "build/asan/gen/x.cc": '#include "high/h.h"\n',
      "low/node_modules/x.h": '#include "high/h.h"\n'},
     0, []),
]


@pytest.mark.parametrize("name,files,status,lines", CASES, ids=[c[0] for c in CASES])
def test_tree(tmp_path, name, files, status, lines):
    make_tree(tmp_path, files)
    result = run(tmp_path)
    assert result.returncode == status, result.stderr
    reported = result.stderr.splitlines()
    for line in lines:
        assert line in reported, result.stderr
    if status == 0:
        assert not [l for l in reported if not l.startswith("warning: ")], result.stderr


def test_strict_fails_on_a_stale_entry(tmp_path):
    make_tree(tmp_path, {"scripts/layer_exceptions.txt": "high/x.cc -> low/a.h  # gone\n"})
    assert run(tmp_path).returncode == 0
    assert run(tmp_path, "--strict").returncode == 1


@pytest.mark.parametrize("folders,message", [
    ("low mid platform high", "TARNBECK_FOLDERS lists 'platform' after a higher layer"),
    ("low platform mid extra high",
     "TARNBECK_FOLDERS lists 'extra', which the layer block does not"),
])
def test_cmake_folders_follow_the_layers(tmp_path, folders, message):
    make_tree(tmp_path, {}, folders=folders)
    result = run(tmp_path)
    assert result.returncode == 1
    assert any(message in l for l in result.stderr.splitlines()), result.stderr


@pytest.mark.parametrize("cmake,message", [
    ("set(TARNBECK_FOLDERS\n)\n", "no line starting with '# Layers, lowest first.'"),
    ("# Layers, lowest first.\n#   low : a\n#   low : again\n",
     "folder 'low' empty or listed twice"),
])
def test_a_malformed_block_stops_the_check(tmp_path, cmake, message):
    make_tree(tmp_path, {"CMakeLists.txt": cmake})
    result = run(tmp_path)
    assert result.returncode == 2
    assert message in result.stderr


def test_a_malformed_exception_entry_stops_the_check(tmp_path):
    make_tree(tmp_path, {"scripts/layer_exceptions.txt": "mid/x.cc side/s.h\n"})
    result = run(tmp_path)
    assert result.returncode == 2
    assert "scripts/layer_exceptions.txt:1:" in result.stderr
