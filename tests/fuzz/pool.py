"""The parent side: one persistent worker process, the campaign that feeds
it Hypothesis-generated recipes, and the report.

The worker is started with the parent's interpreter and environment (so the
same PYTHONPATH, hence the same velmora build). Recipes go down a pipe as
JSON lines and replies come back on another pipe; the worker's stdout is
discarded (verbose reports) and its stderr goes to a scratch file whose tail
is kept when the worker dies. A call without a reply within the timeout, or
a worker that exits, is recorded and the worker restarted.
"""

import collections
import json
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

FAILURE_CLASSES = (
    "nonfinite-result", "bad-result", "false-convergence", "accepted-invalid", "rejected-valid", "wrong-error",
    "unexpected-exception", "dead-interpreter", "timeout", "harness-error",
)
OUTCOME_CLASSES = ("ok", "expected-error") + FAILURE_CLASSES


class WorkerStartError(RuntimeError):
    pass


class Worker:
    """A worker process and its pipes; restarted after every death."""

    def __init__(self, memory_headroom=4 << 30, startup_timeout=120.0, python=None):
        self.memory_headroom = memory_headroom
        self.startup_timeout = startup_timeout
        self.python = python or sys.executable
        self.proc = None
        self.hello = None
        self.restarts = 0
        self._stderr = tempfile.TemporaryFile()
        self._start()

    def _start(self):
        req_r, req_w = os.pipe()
        rep_r, rep_w = os.pipe()
        self._stderr.seek(0)
        self._stderr.truncate()
        env = os.environ.copy()
        # Allocations that meet the address-space limit of a memory-pressure
        # call (worker.call_with_little_memory) whatever ran before: a fixed
        # mmap threshold (glibc raises it after the first large free, and
        # large blocks then come from heap space freed by earlier calls) and
        # one arena (a failed allocation is retried in another thread's
        # arena, whose address space is already reserved).
        env.setdefault("MALLOC_MMAP_THRESHOLD_", str(128 * 1024))
        env.setdefault("MALLOC_ARENA_MAX", "1")
        self.proc = subprocess.Popen(
            [self.python, os.path.join(HERE, "worker.py"), str(req_r), str(rep_w), str(self.memory_headroom)],
            pass_fds=(req_r, rep_w), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self._stderr, start_new_session=True, env=env,
        )
        os.close(req_r)
        os.close(rep_w)
        self._requests = os.fdopen(req_w, "w", encoding="utf-8")
        self._replies = rep_r
        self._buffer = b""
        hello = self._read(self.startup_timeout)
        if not isinstance(hello, dict) or "target" not in hello:
            detail = self._death_detail() if hello == "dead" else f"no greeting within {self.startup_timeout} s"
            self._kill()
            raise WorkerStartError(f"the worker did not start: {detail}")
        self.hello = hello

    def _read(self, timeout):
        """One reply line, "dead" on end of file, "timeout" after `timeout` s."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return "timeout"
            ready, _, _ = select.select([self._replies], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._replies, 1 << 16)
            if not chunk:
                return "dead"
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def _death_detail(self):
        try:
            code = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._kill()
            code = self.proc.returncode
        if code is not None and code < 0:
            try:
                how = signal.Signals(-code).name
            except ValueError:
                how = f"signal {-code}"
        else:
            how = f"exit status {code}"
        self._stderr.seek(0)
        tail = self._stderr.read()[-4000:].decode("utf-8", "replace")
        lines = [ln for ln in tail.splitlines() if ln.strip() and not ln.startswith("[W")]
        last = lines[-1].strip()[:200] if lines else ""
        return f"{how}{': ' + last if last else ''}"

    def _kill(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        for closer in (self._requests.close, lambda: os.close(self._replies)):
            try:
                closer()
            except OSError:
                pass

    def _restart(self):
        self._kill()
        self.restarts += 1
        self._start()

    def call(self, recipe, timeout):
        """The worker's verdict on one recipe (a reply dict)."""
        try:
            self._requests.write(json.dumps(recipe) + "\n")
            self._requests.flush()
            reply = self._read(timeout)
        except (BrokenPipeError, OSError):
            reply = "dead"
        if reply == "dead":
            reply = {"outcome": "dead-interpreter", "detail": self._death_detail()}
            self._restart()
        elif reply == "timeout":
            reply = {"outcome": "timeout", "detail": f"no reply within {timeout:g} s"}
            self._restart()
        return reply

    def close(self):
        self._kill()
        self._stderr.close()


# ----------------------------------------------------------------- report


NUMBER = re.compile(r"(?<![A-Za-z_\d.])[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")


EXAMPLE = re.compile(r"\s*\([^()]*(\([^()]*\)[^()]*)*\)")


def group_text(detail):
    """A failure's cause: its detail without the parenthesised examples and
    with numbers blanked, so that one cause met with different sizes, values
    or dtypes makes one group."""
    return NUMBER.sub("#", EXAMPLE.sub("", detail))


class Report:
    def __init__(self, hello):
        self.hello = hello
        self.counts = collections.defaultdict(collections.Counter)  # entry -> outcome -> count
        self.failures = []  # (recipe, reply)
        self.calls = 0
        self.checks = collections.Counter()  # result checks that ran: "values", "rerun"
        self.started = time.monotonic()
        self.interrupted = False

    def add(self, recipe, reply):
        self.calls += 1
        self.counts[recipe["entry"]][reply["outcome"]] += 1
        self.checks.update(reply.get("checks", ()))
        if reply["outcome"] in FAILURE_CLASSES:
            self.failures.append((recipe, reply))

    def groups(self):
        """Failures grouped by entry, class and detail, each with its
        shortest recipe as the reproducer."""
        from recipes import describe

        groups = {}
        for recipe, reply in self.failures:
            key = (recipe["entry"], reply["outcome"], group_text(reply["detail"]))
            text = json.dumps(recipe, sort_keys=True)
            if key not in groups:
                groups[key] = [0, text, recipe]
            groups[key][0] += 1
            if len(text) < len(groups[key][1]):
                groups[key][1], groups[key][2] = text, recipe
        return [(key, count, text, describe(recipe)) for key, (count, text, recipe) in sorted(
            groups.items(), key=lambda item: (-item[1][0], item[0]))]

    def format(self, show_failures=True, max_groups=60):
        out = []
        elapsed = time.monotonic() - self.started
        out.append(f"velmora target {self.hello['target']} ({self.hello['file']})")
        out.append(f"{self.calls} calls in {elapsed:.1f} s{' (interrupted)' if self.interrupted else ''}")
        if not self.hello.get("top_wrappers"):
            out.append("(velmora.sinkhorn_bcd/splr are the extension's own functions: covered as np_bcd/np_splr)")
        classes = [c for c in OUTCOME_CLASSES if any(self.counts[e][c] for e in self.counts)]
        width = max([len(e) for e in self.counts] + [5])
        out.append(" ".join([f"{'entry':<{width}}"] + [f"{c:>{max(len(c), 6)}}" for c in classes]))
        for entry in sorted(self.counts):
            out.append(" ".join([f"{entry:<{width}}"] + [f"{self.counts[entry][c]:>{max(len(c), 6)}}"
                                                           for c in classes]))
        totals = collections.Counter()
        for c in self.counts.values():
            totals.update(c)
        out.append(" ".join([f"{'total':<{width}}"] + [f"{totals[c]:>{max(len(c), 6)}}" for c in classes]))
        out.append(f"results whose numbers were checked: {self.checks['values']}; "
                   f"whose marginals were checked against their claim of convergence: {self.checks['marginals']}; "
                   f"compared with a rerun on canonical float64 copies: {self.checks['rerun']}")
        failures = len(self.failures)
        out.append(f"failures: {failures}")
        if show_failures and failures:
            groups = self.groups()
            out.append(f"{len(groups)} distinct failure(s) (entry, class, detail), shortest reproducer of each:")
            for (entry, cls, detail), count, text, description in groups[:max_groups]:
                out.append("")
                out.append(f"[{cls}] {entry}: {detail}  (x{count})")
                out.append(f"  call:   {description}")
                out.append(f"  replay: python tests/fuzz/run.py --replay {shlex.quote(text)}")
            if len(groups) > max_groups:
                out.append(f"... and {len(groups) - max_groups} more")
        return "\n".join(out)


# ----------------------------------------------------------------- campaign


def default_timeout(target):
    return 180.0 if target == "emulated" else 30.0


def available_entries(hello):
    entries = ["np_bcd", "np_splr", "chol", "sparsify"]
    if hello.get("torch"):
        entries += ["torch_bcd", "torch_splr"]
    entries += [{"sinkhorn_bcd": "top_bcd", "sinkhorn_splr": "top_splr"}[n] for n in hello.get("top_wrappers", [])]
    entries += ["solve", "solve_sample", "solve_batch", "cli"]
    if hello.get("torch"):
        entries += ["torch_solve", "torch_solve_sample", "torch_solve_batch"]
    return entries


def campaign(calls, seed, worker=None, timeout=None, entries=None, progress=None, corpus=True):
    """Runs the fixed corpus and then `calls` Hypothesis-generated calls (the
    corpus counts towards `calls`); returns the Report."""
    from hypothesis import HealthCheck, Phase, Verbosity, given, settings
    from hypothesis import seed as hypothesis_seed

    import corpus as corpus_module
    import strategies

    own_worker = worker is None
    worker = worker or Worker()
    report = Report(worker.hello)
    timeout = timeout or default_timeout(worker.hello["target"])
    entries = entries or available_entries(worker.hello)

    def one(recipe):
        reply = worker.call(recipe, timeout)
        report.add(recipe, reply)
        if progress:
            progress(report)

    try:
        fixed = [r for r in corpus_module.recipes() if r["entry"] in entries] if corpus else []
        for recipe in fixed[:calls]:
            one(recipe)
        generated = calls - min(len(fixed), calls)
        if generated > 0:

            @hypothesis_seed(seed)
            @settings(max_examples=generated, phases=[Phase.generate], database=None, deadline=None,
                      suppress_health_check=list(HealthCheck), verbosity=Verbosity.quiet, derandomize=False)
            @given(strategies.calls(entries))
            def drive(recipe):
                one(recipe)

            drive()
    except KeyboardInterrupt:
        report.interrupted = True
    except Exception as e:  # noqa: BLE001 - a generator bug ends the campaign but keeps its counts
        report.interrupted = True
        report.add({"entry": "generator", "params": {}, "family": "none"},
                   {"outcome": "harness-error", "detail": f"the recipe generator failed: {type(e).__name__}: {e}"})
    finally:
        if own_worker:
            worker.close()
    return report
