"""The device code a user's cuda build makes: every architecture the README
promises (compute capability 7.5 and later, as machine code for the ones it
names) plus PTX of the newest, which the driver compiles for a newer GPU.
CI's one architecture is asked for explicitly (`make build-cuda`)."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tests" / "cmake" / "print_cuda_architectures.cmake"
# The architectures the README's cuda section names, as CMake spells them.
PROMISED = ["75", "80", "86", "89", "90", "100", "103", "120"]


def architectures(*defines):
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    out = subprocess.run(["cmake", *defines, "-P", str(SCRIPT)], capture_output=True, text=True, check=True)
    found = re.search(r"VELMORA_CUDA_ARCHITECTURES=(\S*)", out.stdout + out.stderr)
    assert found, out
    return found.group(1).split(";")


def test_the_default_build_covers_every_promised_architecture_with_ptx_for_newer_ones():
    archs = architectures()
    real = {a.split("-")[0] for a in archs if not a.endswith("-virtual")}
    assert real == set(PROMISED), archs
    # PTX of the newest architecture, so a GPU newer than 12.0 can still run.
    assert any(a in (f"{PROMISED[-1]}-virtual", PROMISED[-1]) for a in archs), archs


def test_ci_builds_one_architecture():
    assert architectures("-DMODE=ci") == ["80"]


def test_readme_promises_what_the_build_makes():
    readme = (ROOT / "README.md").read_text()
    assert "compute capability 7.5 or later" in readme
    listed = re.search(r"device code for compute capabilities ([0-9.,\sand]+)", readme)
    assert listed, "the README names the architectures of a user's cuda build"
    named = [c.replace(".", "") for c in re.findall(r"\d+\.\d", listed.group(1))]
    assert named == PROMISED
