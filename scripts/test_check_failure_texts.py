#!/usr/bin/env python3
"""Cases for check_failure_texts.py: a small tree per case, a native failure
text on one side, a page line on the other, and whether the check fails."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_failure_texts  # noqa: E402

NATIVE = '''
inline constexpr const char* kGone = "Query returned no rows";
base::Status f() {
  if (a) return base::Err{kGone};
  if (b) return base::Err{fmt::format("pair_status never ready: {}", why), base::code::kPairNeverReady};
  if (c) return base::err("folder is not empty");
  return base::Err{"lineage_name_taken", "lineage_name_taken"};
}
'''
CODES = 'inline constexpr char kPairNeverReady[] = "pair_never_ready";\ninline constexpr char kTaken[] = "lineage_name_taken";\n'

# (page line, the check fails)
CASES = [
    ("if (String(e).includes('Query returned no rows')) drop();", True),
    ("if (error.startsWith('folder is')) ask();", True),
    ("const FRAGMENTS = ['timed out', 'never ready'];", True),
    ("if (has(text, 'x', 'never ready')) stop();", True),
    ("const PREFIX = 'pair_status never';", True),
    ("if (text === 'folder is not empty') ask();", True),
    ("if (/never\\s+ready/.test(String(e))) stop();", True),
    # a code is what the page matches
    ("if (hasFailureCode(e, 'pair_never_ready')) stop();", False),
    ("if (code === 'lineage_name_taken') taken();", False),
    # the page's own words, and short words a failure text also holds
    ("const SAYS = 'the other device never answered';", False),
    ("if (kind === 'ready') go();", False),
    ("if (url.startsWith('folder')) go();", False),
    ("const LABEL = 'not empty';", False),
    # a comment says nothing
    ("// once matched by 'Query returned no rows'", False),
    # a page text that reads like a failure says why
    ("const T = 'folder is not empty'; // failure-text: the dialog's own question", False),
]


class CheckTest(unittest.TestCase):
    def test_cases(self):
        for line, fails in CASES:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as d:
                root = pathlib.Path(d)
                (root / 'src/base').mkdir(parents=True)
                (root / 'src/base/failure_code.hpp').write_text(CODES)
                (root / 'src/area.cpp').write_text(NATIVE)
                (root / 'frontend/views').mkdir(parents=True)
                (root / 'frontend/views/rule.ts').write_text(line + '\n')
                # tests and the generated calls may name texts freely
                (root / 'frontend/views/rule.test.ts').write_text("expect(x).toBe('Query returned no rows');\n")
                problems = check_failure_texts.check(root)
                self.assertEqual(bool(problems), fails, problems)


if __name__ == '__main__':
    unittest.main()
