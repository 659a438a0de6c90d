"""Shared fixtures: the build target under test and small reference problems.

The suite runs once against the host build and once against the emulated
build (the CUDA kernels on the CPU emulator); `make test` puts the build under
test first on sys.path. Emulated runs are slow per iteration, so problem sizes
scale with the target.
"""

import ctypes
import gc
import os
import sys
import tempfile
from pathlib import Path

import pytest

import velmora

# `make test` says which build it put on sys.path; testing another one by
# accident (an installed copy, a stale stage) would prove nothing.
_expected = os.environ.get("VELMORA_EXPECT_TARGET")
if _expected and velmora.TARGET != _expected:
    raise RuntimeError(f"expected the {_expected} build of velmora, imported {velmora.TARGET} from {velmora.__file__}")


@pytest.fixture(scope="session")
def target():
    return velmora.TARGET


@pytest.fixture(scope="session")
def emulated(target):
    return target == "emulated"


def pytest_report_header(config):
    return f"velmora target: {velmora.TARGET} ({velmora.__file__})"


# `make sanitize` runs the suite in an interpreter with AddressSanitizer's
# runtime preloaded, its leak check on but not at exit: CPython leaves memory
# of its own behind when it finalises. VELMORA_LEAK_CHECK=1 asks for one check
# once the tests have run instead. Memory that nothing reaches by then is a
# leak of ours when the stack that allocated it passes through our sources;
# what the interpreter, NumPy or PyTorch lose on their own is not reported.
_SOURCES = str(Path(__file__).resolve().parents[2] / "src") + os.sep


def _unreachable_allocations():
    """LeakSanitizer's report on the memory nothing reaches now, one entry per
    allocation stack."""
    options = os.environ.get("ASAN_OPTIONS", "")
    if "detect_leaks=0" in options or "log_path=" in options:
        raise RuntimeError("VELMORA_LEAK_CHECK=1 needs ASAN_OPTIONS with the leak check on and the report on stderr")
    try:
        check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except AttributeError:
        raise RuntimeError("VELMORA_LEAK_CHECK=1 needs AddressSanitizer's runtime in the interpreter (LD_PRELOAD)")
    gc.collect()
    sys.stderr.flush()
    with tempfile.TemporaryFile() as report:
        saved = os.dup(2)
        os.dup2(report.fileno(), 2)
        try:
            check()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        report.seek(0)
        text = report.read().decode(errors="replace")
    return [entry.strip() for entry in text.split("\n\n") if entry.lstrip().startswith(("Direct leak", "Indirect leak"))]


_leak_check = None  # (every entry, ours) once the check has run


def pytest_sessionfinish(session, exitstatus):
    global _leak_check
    if os.environ.get("VELMORA_LEAK_CHECK") != "1":
        return
    entries = _unreachable_allocations()
    _leak_check = (entries, [entry for entry in entries if _SOURCES in entry])
    if _leak_check[1]:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    if _leak_check is None:
        return
    entries, ours = _leak_check
    terminalreporter.write_sep(
        "=", f"leak check: {len(entries)} unreachable allocation stacks, {len(ours)} through {_SOURCES}", red=bool(ours)
    )
    for entry in entries:
        if entry in ours:
            terminalreporter.write_line(entry, red=True)
        elif config.option.verbose > 0:
            terminalreporter.write_line(entry)
