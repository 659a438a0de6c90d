"""A short fuzz campaign with a fixed seed, for `make test`: the fixed corpus
and a few hundred Hypothesis-generated calls over every entry point, each in
the worker process, with no failure allowed. `make fuzz` runs the long
campaigns (run.py).

VELMORA_FUZZ_CALLS overrides the number of calls; VELMORA_EXPECT_TARGET, when
set, must name the build the worker imported.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pool  # noqa: E402

SEED = 20260101
# Calls per target: 20 to 40 s on host and 40 to 60 s on emulated on a shared 2-core machine.
CALLS = {"host": 500, "emulated": 400}


def test_short_campaign_finds_no_failure():
    worker = pool.Worker()
    try:
        target = worker.hello["target"]
        expected = os.environ.get("VELMORA_EXPECT_TARGET")
        assert not expected or target == expected, f"the worker imported the {target} build ({worker.hello['file']})"
        calls = int(os.environ.get("VELMORA_FUZZ_CALLS", CALLS.get(target, 200)))
        report = pool.campaign(calls, SEED, worker=worker)
    finally:
        worker.close()
    assert report.calls == calls
    assert not report.failures, "\n" + report.format(max_groups=30)
