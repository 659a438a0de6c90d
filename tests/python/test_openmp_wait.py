"""How the OpenMP threads of the native modules wait: a short spin unless
the caller's environment says otherwise, set for the import only. Read back from
the OpenMP runtime itself (OMP_DISPLAY_ENV=verbose prints its settings when
it loads)."""

import os
import subprocess
import sys

import pytest

CHILD = """
import os, sys
{before}
import velmora
velmora.sinkhorn_bcd([[0.0, 1.0], [1.0, 0.0]], [0.5, 0.5], [0.5, 0.5], 0.1)
print(os.environ.get("OMP_WAIT_POLICY"), os.environ.get("GOMP_SPINCOUNT"))
"""


def runtime_settings(env_extra, before=""):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_", "VELMORA_OMP"))}
    env.update(env_extra, OMP_DISPLAY_ENV="verbose", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run([sys.executable, "-c", CHILD.format(before=before)], capture_output=True, text=True,
                           env=env, timeout=120)
    assert child.returncode == 0, child.stderr
    spin = [line.split("=")[1].strip().strip("'") for line in child.stderr.splitlines()
            if line.strip().startswith("GOMP_SPINCOUNT =")]
    assert len(spin) == 1, child.stderr  # one runtime, loaded once
    return spin[0], child.stdout.split()


@pytest.mark.parametrize(
    "env, spin_count, left_in_environment",
    [
        ({}, "1000", ["None", "None"]),  # a short spin, and the environment is as it was
        ({"OMP_WAIT_POLICY": "active"}, "30000000000", ["active", "None"]),  # the caller's choice stays
        ({"OMP_WAIT_POLICY": "passive"}, "0", ["passive", "None"]),
        ({"GOMP_SPINCOUNT": "12345"}, "12345", ["None", "12345"]),
        ({"VELMORA_OMP_WAIT": "runtime"}, "300000", ["None", "None"]),  # the runtime's own default
    ],
    ids=["default", "caller-active", "caller-passive", "caller-spincount", "runtime-default"],
)
def test_wait_policy(env, spin_count, left_in_environment):
    assert runtime_settings(env) == (spin_count, left_in_environment)


def test_runtime_loaded_before_velmora_keeps_its_settings():
    # Loaded first (as PyTorch does with its own copy), the runtime has read
    # its settings already; velmora leaves the environment alone.
    loaded_first = "import ctypes; ctypes.CDLL('libgomp.so.1', mode=ctypes.RTLD_GLOBAL)"
    assert runtime_settings({}, before=loaded_first) == ("300000", ["None", "None"])
