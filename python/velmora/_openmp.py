"""How the native modules' OpenMP threads wait between parallel loops.

A solve runs many short parallel loops. Between them the OpenMP runtime
(libgomp) keeps its idle threads spinning, by default for a long while
(GOMP_SPINCOUNT 300000). On a machine where another process keeps a core
busy, the thread that shares its core with that process is descheduled for
whole time slices while the others spin on the barrier, and a solve takes
many times longer. Sleeping at once (OMP_WAIT_POLICY=passive) cures that but
makes every loop pay a wake-up, which slows a small solve down about twice on
an idle machine. A short spin, GOMP_SPINCOUNT=1000 (a few microseconds; the
runtime's own figure for an oversubscribed machine), keeps the speed alone
and stays within about twice it next to a busy process
(bench/bench_contention.py).

The runtime reads its settings once, when it is loaded, so the setting is
made in the environment for the import of the native module only and taken
back afterwards (child processes are not affected). It is not made when the
caller's environment already says how to wait (OMP_WAIT_POLICY or
GOMP_SPINCOUNT), when VELMORA_OMP_WAIT=runtime asks for the runtime's own
default, or when the runtime is already loaded (for example by PyTorch,
imported first): then the existing setting stays, and GOMP_SPINCOUNT=1000
needs to be in the environment before Python starts.
"""

import contextlib
import os

_CALLER_SETTINGS = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")
SPIN_COUNT = "1000"


def _runtime_loaded():
    try:
        with open("/proc/self/maps") as maps:
            return any("libgomp" in line for line in maps)
    except OSError:
        return False


@contextlib.contextmanager
def short_spin():
    """Around the import of a native module: a short spin before sleeping,
    unless the caller decided otherwise or the runtime is already loaded."""
    if (os.environ.get("VELMORA_OMP_WAIT", "").lower() == "runtime"
            or any(name in os.environ for name in _CALLER_SETTINGS) or _runtime_loaded()):
        yield
        return
    os.environ["GOMP_SPINCOUNT"] = SPIN_COUNT
    try:
        yield
    finally:
        os.environ.pop("GOMP_SPINCOUNT", None)


# --- the BLAS that the sparse Cholesky factorisation loads ----------------------
#
# CHOLMOD calls the system BLAS, on Debian OpenBLAS's OpenMP build. When it
# loads, that library reserves a buffer pool of about 128 MiB of address space
# for every thread it might run, counted from OMP_NUM_THREADS or else the CPU
# count: 1.9 GB on 15 CPUs. That costs nothing without a limit, but under an
# address-space limit (`ulimit -v`, as batch schedulers set it) the
# reservation fails, and OpenBLAS then retries or ends the process. The
# factorisation calls BLAS from inside a parallel region of its own, where
# OpenBLAS runs on the calling thread only, so the pool of one thread is all
# it ever uses.


def _address_space_limited():
    import resource

    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    return soft != resource.RLIM_INFINITY


@contextlib.contextmanager
def single_thread_blas_pool():
    """Around the import of a native module: under an address-space limit,
    and unless the caller set OMP_NUM_THREADS, the BLAS reserves the buffers
    of one thread. Our own OpenMP runtime is loaded first, so that it reads
    the caller's environment, not this one."""
    if "OMP_NUM_THREADS" in os.environ or not _address_space_limited():
        yield
        return
    import ctypes

    try:
        ctypes.CDLL("libgomp.so.1", mode=ctypes.RTLD_GLOBAL)
    except OSError:
        yield  # no such runtime here: nothing would read the setting for it
        return
    os.environ["OMP_NUM_THREADS"] = "1"
    try:
        yield
    finally:
        os.environ.pop("OMP_NUM_THREADS", None)
