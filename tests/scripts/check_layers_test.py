#!/usr/bin/env python3
"""The layer check over small trees: each case is a table and a few files,
and the mismatches the check must find (by the start of each line)."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import check_layers  # noqa: E402

TABLE = """<!-- layers:begin -->
| folder | owns | uses |
|---|---|---|
| `src/base` | b | — |
| `src/app` | a | base |
| `frontend/shell` | ground | — |
| `frontend/views` | views | shell |
| `frontend/app` | roof | shell, views |
<!-- layers:end -->
"""

# A tree every row of TABLE is used in, and nothing more.
CLEAN = {
    "src/base/log.hpp": "#pragma once\n",
    "src/app/main.cpp": '#include "base/log.hpp"\n#include <vector>\n',
    "frontend/shell/call.ts": "export const call = 1;\n",
    "frontend/views/Page.svelte": "<script lang=\"ts\">\n  import { call } from '../shell/call';\n</script>\n",
    "frontend/app/main.ts": "import { mount } from 'svelte';\nimport Page from '../views/Page.svelte';\n"
                            "import '../shell/call';\n",
}

CASES = [
    ("clean", {}, []),
    ("C++ back-edge", {"src/base/bad.cpp": '#include "app/main.cpp"\n'},
     ['src/base/bad.cpp:1: uses "app/main.cpp" (src/app)']),
    ("named import back-edge", {"frontend/shell/bad.ts": "import { x } from '../views/rules';\n"},
     ['frontend/shell/bad.ts:1: uses "../views/rules" (frontend/views)']),
    ("import list over lines", {"frontend/shell/bad.ts": "import {\n  a,\n  b,\n} from '../app/main';\n"},
     ['frontend/shell/bad.ts:4: uses "../app/main" (frontend/app)']),
    ("re-export back-edge", {"frontend/shell/bad.ts": "export { x } from '../views/rules';\n"},
     ['frontend/shell/bad.ts:1: uses "../views/rules"']),
    ("dynamic import back-edge",
     {"frontend/shell/bad.ts": "const later = () => import('../views/Page.svelte');\n"},
     ['frontend/shell/bad.ts:1: uses "../views/Page.svelte"']),
    ("side-effect import back-edge", {"frontend/views/bad.ts": "\n\nimport '../app/main';\n"},
     ['frontend/views/bad.ts:3: uses "../app/main" (frontend/app)']),
    ("import in a Svelte component",
     {"frontend/shell/Bad.svelte": "<script lang=\"ts\">\n  import type P from '../views/Page.svelte';\n</script>\n"},
     ['frontend/shell/Bad.svelte:2: uses "../views/Page.svelte"']),
    ("an import of a folder", {"frontend/shell/bad.ts": "import * as v from '../views';\n"},
     ['frontend/shell/bad.ts:1: uses "../views" (frontend/views)']),
    ("an import out of every layer", {"frontend/shell/bad.ts": "import x from '../../bench/x';\n"},
     ['frontend/shell/bad.ts:1: uses "../../bench/x" (no layer)']),
    ("packages, comments and tests are not read",
     {"frontend/shell/ok.ts": "import { tick } from 'svelte';\n// import { x } from '../app/main';\n"
                              "/* import('../views/Page.svelte')\n */\nexport const ok = 1;\n",
      "frontend/shell/ok.test.ts": "import '../app/main';\n",
      "frontend/tests/hosts/all.ts": "import '../../app/main';\n"},
     []),
    ("an import after comments is still read",
     {"frontend/shell/bad.ts": "// the ground\n/* of the page */\nimport { x } from '../views/rules';\n"},
     ['frontend/shell/bad.ts:3: uses "../views/rules"']),
    ("a named layer no import needs",
     {"frontend/app/main.ts": "import '../shell/call';\n"},
     ["README.md: layer of frontend/app uses 'views', which no file under it needs"]),
    ("a file in no layer", {"frontend/phone/Sheet.svelte": "<p>sheet</p>\n"},
     ["frontend/phone/Sheet.svelte: its folder is in no layer"]),
]


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                tree = pathlib.Path(d)
                for rel, text in {**CLEAN, **files}.items():
                    (tree / rel).parent.mkdir(parents=True, exist_ok=True)
                    (tree / rel).write_text(text, encoding="utf-8")
                errors = check_layers.check(tree, check_layers.read_layers(TABLE))
                self.assertEqual(len(errors), len(expected), errors)
                for got, want in zip(errors, expected):
                    self.assertTrue(got.startswith(want), f"{got!r} does not start with {want!r}")

    def test_a_use_of_a_layer_above_is_refused(self):
        table = TABLE.replace("| `frontend/shell` | ground | — |", "| `frontend/shell` | ground | views |")
        errors = check_layers.check(pathlib.Path(tempfile.gettempdir()) / "no-such-tree",
                                    check_layers.read_layers(table))
        self.assertIn("README.md: layer of frontend/shell uses 'views', which is not a layer below it", errors)

    def test_missing_markers(self):
        with self.assertRaises(ValueError):
            check_layers.read_layers("| `src/base` | b | — |\n")


if __name__ == "__main__":
    unittest.main()
