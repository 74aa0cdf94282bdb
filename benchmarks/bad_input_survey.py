"""Outcomes of generated bad-input calls through the public API, with the
package layer's input checks and without them (as before they existed).

The calls are those of tests/test_bad_input_property.py (the same
strategies, derandomized), each run in a long-lived child process; a crash
or hang costs a new child. Outcomes: see tests/bad_input_cases.py.

    .venv/bin/python benchmarks/bad_input_survey.py [--cases N] [--csv FILE]
"""

import argparse
import collections
import pathlib
import sys

from hypothesis import HealthCheck, Phase, given, settings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from child_process import Child  # noqa: E402
from test_bad_input_property import attention_cases, schedule_cases  # noqa: E402
from csv_rows import write_csv  # noqa: E402

OUTCOMES = ["correct", "error", "crash", "hang", "fault", "unclean", "accepted", "wrong", "refused", "harness"]


def draw(strategy, count):
    cases = []

    @settings(max_examples=count, deadline=None, derandomize=True, database=None, phases=[Phase.generate],
              suppress_health_check=list(HealthCheck))
    @given(case=strategy)
    def collect(case):
        cases.append(case)

    collect()
    return cases


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=600, help="attention calls; half as many schedule calls")
    parser.add_argument("--csv", help="write the table to this CSV file too")
    args = parser.parse_args(argv)

    cases = draw(attention_cases(), args.cases) + draw(schedule_cases(), args.cases // 2)
    rows = []
    for mode, target in (("with checks", "bad_input_cases:run_case"),
                         ("without checks", "bad_input_cases:run_case_unchecked")):
        child = Child(target, timeout=120.0)
        counts = collections.Counter()
        for case in cases:
            counts[(case["target"], child.run(case)["outcome"])] += 1
        child.close()
        for kind in ("attention", "schedule"):
            row = {"mode": mode, "call": kind, "cases": sum(v for (k, _), v in counts.items() if k == kind)}
            row.update({outcome: counts[(kind, outcome)] for outcome in OUTCOMES})
            row["children"] = child.started
            rows.append(row)

    columns = list(rows[0])
    print(f"{len(cases)} generated calls ({args.cases} attention, {args.cases // 2} schedule)")
    print(" ".join(f"{c:>14}" for c in columns))
    for row in rows:
        print(" ".join(f"{row[c]:>14}" for c in columns))
    if args.csv:
        write_csv(args.csv, rows)


if __name__ == "__main__":
    main()
