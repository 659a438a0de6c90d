"""How the native modules' OpenMP threads wait between parallel loops.

A solve runs many short parallel loops. Between them the OpenMP runtime
(libgomp) keeps its idle threads spinning for a while by default. On a
machine where another process keeps a core busy, the thread that shares its
core with that process is descheduled for whole time slices while the others
spin on the barrier, and a solve can take several times longer. Passive
waiting puts idle threads to sleep at once, which keeps a solve next to a
busy process within about the cost of its lost core, at no measurable cost
alone (bench/bench_contention.py).

The runtime reads its settings once, when it is loaded, so the setting is
made in the environment for the import of the native module only and taken
back afterwards (child processes are not affected). It is not made when the
caller's environment already says how to wait (OMP_WAIT_POLICY or
GOMP_SPINCOUNT), when VELMORA_OMP_WAIT=runtime asks for the runtime's own
default, or when the runtime is already loaded (for example by PyTorch,
imported first): then the existing setting stays, and passive waiting needs
OMP_WAIT_POLICY=passive in the environment before Python starts.
"""

import contextlib
import os

_CALLER_SETTINGS = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")


def _runtime_loaded():
    try:
        with open("/proc/self/maps") as maps:
            return any("libgomp" in line for line in maps)
    except OSError:
        return False


@contextlib.contextmanager
def passive_waiting():
    """Around the import of a native module: passive waiting, unless the
    caller decided otherwise or the runtime is already loaded."""
    if (os.environ.get("VELMORA_OMP_WAIT", "").lower() == "runtime"
            or any(name in os.environ for name in _CALLER_SETTINGS) or _runtime_loaded()):
        yield
        return
    os.environ["OMP_WAIT_POLICY"] = "passive"
    try:
        yield
    finally:
        os.environ.pop("OMP_WAIT_POLICY", None)
