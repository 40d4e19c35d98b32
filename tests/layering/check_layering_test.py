#!/usr/bin/python3
"""Self-check of scripts/check-layering, run by ctest or by hand.

    check_layering_test.py [CHECKER]

Builds a small tree (platform, common, tagdb, records with records/tsdb,
meter, app) in a temporary folder with a copy of the checker's table, checks
that it passes, then breaks it one way per case and checks that the checker
exits 1 printing exactly the expected violations. Prints "ok" and exits 0,
or every failed case and exits 1.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "scripts", "check-layering")

FIXTURE = {
    "src/platform/README.md": "# platform\n",
    "src/platform/CMakeLists.txt":
        "add_library(vb_platform STATIC clock.cpp)\n"
        "target_link_libraries(vb_platform PUBLIC Threads::Threads OpenSSL::Crypto)\n",
    "src/platform/clock.h": "#pragma once\n#include <chrono>\n",
    "src/platform/clock.cpp": '#include "platform/clock.h"\n',
    "src/common/README.md": "# common\n",
    "src/common/CMakeLists.txt":
        "add_library(vb_common STATIC json.cpp)\n"
        "target_link_libraries(vb_common PUBLIC vb_platform PkgConfig::CJSON)\n",
    "src/common/json.h": '#pragma once\n#include "platform/clock.h"\n',
    "src/common/json.cpp": '#include "common/json.h"\n',
    "src/tagdb/README.md": "# tagdb\n",
    "src/tagdb/CMakeLists.txt":
        "add_library(vb_tagdb STATIC tag.cpp)\n"
        "target_link_libraries(vb_tagdb PUBLIC vb_common vb_platform  # vb_meter fills the hooks\n"
        "                      PRIVATE PkgConfig::SQLITE3)\n",
    "src/tagdb/tag.h":
        "#pragma once\n"
        "/* The meter fills these hooks at start-up:\n"
        '#include "meter/meter.h"\n'
        "*/\n",
    "src/tagdb/tag.cpp":
        '#include "tagdb/tag.h"\n'
        "\n"
        '#include "common/json.h"\n'
        '#include "gtest/gtest.h"\n'
        '#include "local.h"\n',
    "src/records/README.md": "# records\n",
    "src/records/CMakeLists.txt":
        "add_subdirectory(tsdb)\n"
        "add_library(vb_records STATIC records.cpp)\n"
        "target_link_libraries(vb_records PUBLIC vb_records_tsdb vb_tagdb)\n",
    "src/records/records.cpp": '#include "records/tsdb/store.h"\n#include "tagdb/tag.h"\n',
    "src/records/tsdb/README.md": "# records/tsdb\n",
    "src/records/tsdb/CMakeLists.txt":
        "add_library(vb_records_tsdb STATIC store.cpp)\n"
        "target_link_libraries(vb_records_tsdb PUBLIC vb_tagdb)\n",
    "src/records/tsdb/store.h": '#pragma once\n#include "tagdb/tag.h"\n',
    "src/records/tsdb/store.cpp": '#include "records/tsdb/store.h"\n',
    "src/meter/README.md": "# meter\n",
    "src/meter/CMakeLists.txt":
        "add_library(vb_meter STATIC meter.cpp)\n"
        "target_link_libraries(vb_meter\n"
        "  PUBLIC vb_records\n"
        "  vb_tagdb vb_common)\n",
    "src/meter/meter.h": '#pragma once\n#include "records/tsdb/store.h"\n',
    "src/meter/meter.cpp": '#include "meter/meter.h"\n#include "records/records.h"\n',
    "src/app/README.md": "# app\n",
    "src/app/CMakeLists.txt":
        "add_library(vb_app STATIC main.cpp)\n"
        "target_link_libraries(vb_app PUBLIC vb_meter vb_records vb_records_tsdb vb_tagdb)\n"
        "add_executable(vantor_bridge main.cpp)\n"
        "target_link_libraries(vantor_bridge PRIVATE vb_app)\n",
    "src/app/main.cpp": '#include "meter/meter.h"\n#include "records/records.h"\n',
}

README_REASON = "has no README.md (what it owns, what it may call)"


def lines_of(path):
    return len(FIXTURE[path].splitlines())


def append(path, text):
    return lambda root: _write(root, path, FIXTURE.get(path, "") + text)


def put(path, text):
    return lambda root: _write(root, path, text)


def remove(path):
    return lambda root: os.remove(os.path.join(root, path))


def table():
    """The checker's table, which every fixture tree gets a copy of."""
    with open(os.path.join(os.path.dirname(CHECKER), "layering.txt"), encoding="utf-8") as f:
        return f.read()


def table_line(row):
    """The number of the first line of a row of the table."""
    return next(i for i, line in enumerate(table().split("\n"), 1) if line.split()[:1] == [row])


def edit_table(row, extra):
    """Adds words to the first line of a row of the fixture's table."""
    def change(root):
        lines = table().split("\n")
        lines[table_line(row) - 1] += " " + extra
        _write(root, "scripts/layering.txt", "\n".join(lines))
    return change


def _write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


def cases():
    """(name, changes to the clean tree, the violations expected)."""
    tag_cpp = lines_of("src/tagdb/tag.cpp") + 1
    tsdb_h = lines_of("src/records/tsdb/store.h") + 1
    return [
        ("clean tree", [], []),
        ("tagdb includes a meter header",
         [append("src/tagdb/tag.cpp", '#include "meter/meter.h"\n')],
         [f"src/tagdb/tag.cpp:{tag_cpp}: tagdb may not use meter"]),
        ("tagdb links a later library",
         [put("src/tagdb/CMakeLists.txt", "add_library(vb_tagdb STATIC tag.cpp)\n"
              "target_link_libraries(vb_tagdb PUBLIC vb_common\n  vb_records PRIVATE PkgConfig::SQLITE3)\n")],
         ["src/tagdb/CMakeLists.txt:3: tagdb may not use records"]),
        ("a folder without README.md",
         [remove("src/meter/README.md")],
         [f"src/meter: meter {README_REASON}"]),
        ("a sub-library folder without README.md",
         [remove("src/records/tsdb/README.md")],
         [f"src/records/tsdb: records/tsdb {README_REASON}"]),
        ("the time-series store includes its parent",
         [append("src/records/tsdb/store.h", '#include "records/records.h"\n')],
         [f"src/records/tsdb/store.h:{tsdb_h}: records/tsdb may not use records"]),
        ("the time-series store links its parent",
         [append("src/records/tsdb/CMakeLists.txt", "target_link_libraries(vb_records_tsdb PRIVATE vb_records)\n")],
         ["src/records/tsdb/CMakeLists.txt:3: records/tsdb may not use records"]),
        ("a protocol library includes the tag database",
         [put("src/modbus/README.md", "# modbus\n"),
          put("src/modbus/modbus.cpp", '#include "common/json.h"\n#include "tagdb/tag.h"\n')],
         ["src/modbus/modbus.cpp:2: modbus may not use tagdb"]),
        ("a folder without a row",
         [put("src/extra/README.md", "# extra\n"), put("src/extra/x.cpp", '#include "tagdb/tag.h"\n'),
          append("src/app/CMakeLists.txt", "target_link_libraries(vb_app PRIVATE vb_extra vb_nowhere)\n")],
         ["src/app/CMakeLists.txt:5: app links vb_nowhere, a library of no row",
          "src/app/CMakeLists.txt:5: app may not use extra",
          "src/extra: extra has no row in scripts/layering.txt"]),
        ("a row of the table allows a later library",
         [edit_table("meter", "group")],
         [f"scripts/layering.txt:{table_line('meter')}: meter may not use group (a later library)"]),
    ]


def run_case(changes):
    with tempfile.TemporaryDirectory(prefix="layering_") as root:
        for path, text in FIXTURE.items():
            _write(root, path, text)
        _write(root, "scripts/layering.txt", table())
        for change in changes:
            change(root)
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True, check=False)
    return done.returncode, done.stdout.splitlines(), done.stderr


def main():
    global CHECKER  # pylint: disable=global-statement
    if len(sys.argv) > 1:
        CHECKER = os.path.abspath(sys.argv[1])
    failures = []
    for name, changes, expected in cases():
        rc, out, err = run_case(changes)
        if expected:
            good = rc == 1 and out == expected
        else:
            good = rc == 0 and len(out) == 1 and out[0].startswith("check-layering: ")
        if not good or err:
            failures.append(f"{name}: exit {rc}, expected {1 if expected else 0}\n"
                            f"  printed:  {out}\n  expected: {expected or ['the summary line']}\n  stderr: {err}")
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
