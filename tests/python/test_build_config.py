"""The device code a user's cuda build makes: every architecture the README
promises (compute capability 7.5 and later, as machine code for the ones it
names) plus PTX of the newest, which the driver compiles for a newer GPU,
and of the oldest, for any GPU in between that no machine code fits. CI's
one architecture is asked for explicitly (`make build-cuda`). Also the
build's other choices that no build here exercises in full: the check of
PyTorch's CUDA release against the toolkit's, and the dependencies a wheel
declares for its target."""

import importlib.util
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
    # PTX of the newest architecture, so a GPU newer than 12.0 can still run,
    # and of the oldest, for a GPU between them that no machine code fits.
    for ptx in (PROMISED[-1], PROMISED[0]):
        assert any(a in (f"{ptx}-virtual", ptx) for a in archs), (ptx, archs)


def test_ci_builds_one_architecture():
    assert architectures("-DMODE=ci") == ["80"]


def test_readme_promises_what_the_build_makes():
    readme = (ROOT / "README.md").read_text()
    assert "compute capability 7.5 or later" in readme
    listed = re.search(r"device code for compute capabilities ([0-9.,\sand]+)", readme)
    assert listed, "the README names the architectures of a user's cuda build"
    named = [c.replace(".", "") for c in re.findall(r"\d+\.\d", listed.group(1))]
    assert named == PROMISED


def torch_cuda_verdict(torch_cuda, toolkit):
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    out = subprocess.run(["cmake", f"-DTORCH_CUDA={torch_cuda}", f"-DTOOLKIT={toolkit}", "-P",
                          str(ROOT / "cmake" / "torch_cuda_version.cmake")], capture_output=True, text=True, check=True)
    text = out.stdout + out.stderr
    return re.search(r"VERDICT=(\S+)", text).group(1), re.search(r"MESSAGE=(.*)", text).group(1)


@pytest.mark.parametrize("torch_cuda, toolkit, verdict", [
    ("13.2", "13.2.86", "ok"),
    ("13.0", "13.2.86", "warning"),  # minor-version compatibility: one runtime serves both
    ("13.3", "13.2.86", "warning"),
    ("12.8", "13.2.86", "error"),  # two major releases in one process
    ("14.0", "13.2.86", "error"),
    ("none", "13.2.86", "error"),  # a CPU build of PyTorch on the cuda target
])
def test_torch_cuda_release_is_compared_with_the_toolkit(torch_cuda, toolkit, verdict):
    found, message = torch_cuda_verdict(torch_cuda, toolkit)
    assert found == verdict, message
    if verdict != "ok":
        # Both versions are named, so the message says what to change.
        assert torch_cuda in message and "13.2" in message, message


def load_wheel_dependencies():
    spec = importlib.util.spec_from_file_location("wheel_dependencies", ROOT / "cmake" / "wheel_dependencies.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("target", ["host", "emulated", "cuda"])
def test_only_a_cuda_wheel_depends_on_the_cuda_runtime(target, monkeypatch):
    deps = load_wheel_dependencies()
    monkeypatch.setenv("VELMORA_TARGET", target)
    found = deps.dynamic_metadata({}, {})["dependencies"]
    names = {re.split(r"[=<>~!; ]", d, maxsplit=1)[0] for d in found}
    assert "numpy" in names
    nvidia = {n for n in names if n.startswith("nvidia")}
    if target == "cuda":
        # The runtime and cuDSS, and cuDSS's own libraries, each pinned.
        assert {"nvidia-cuda-runtime", "nvidia-cudss-cu13", "nvidia-cublas", "nvidia-cuda-nvrtc"} <= nvidia, found
        assert all("==" in d for d in found if d.startswith("nvidia")), found
    else:
        assert not nvidia, found


def test_the_cuda_runtime_pins_are_the_build_toolchains():
    """The runtime a cuda wheel depends on is the release it is built with
    (requirements-cuda.txt) and the one PyTorch's pins bring
    (requirements-torch.txt): one runtime in the process."""
    def pins(name):
        lines = (line.split("#", 1)[0].strip() for line in (ROOT / name).read_text().splitlines())
        return dict(line.split("==") for line in lines if line)
    runtime = pins("requirements-cuda-runtime.txt")
    build, torch = pins("requirements-cuda.txt"), pins("requirements-torch.txt")
    for name, version in runtime.items():
        for other in (build, torch):
            if name in other:
                assert other[name] == version, name
    assert runtime["nvidia-cuda-runtime"] == build["nvidia-cuda-runtime"]
    assert runtime["nvidia-cudss-cu13"] == build["nvidia-cudss-cu13"]


@pytest.mark.parametrize("driver, runtime, kind", [
    (0, 13020, "no_driver"),  # importing needs no driver; a solve raises
    (13020, 13020, "ok"),
    (13050, 13020, "ok"),
    (14000, 13020, "ok"),
    (13000, 13020, "older_minor"),  # minor-version compatibility, but no PTX compilation
    (12080, 13020, "too_old"),
    (12090, 13000, "too_old"),
])
def test_the_import_check_of_the_driver_against_the_runtime(driver, runtime, kind):
    from velmora import _gpu_numpy

    found, message = _gpu_numpy.tests.driver_verdict(driver, runtime)
    assert found == kind, message
    if kind in ("older_minor", "too_old"):
        # Both versions, as CUDA names them, and what to do.
        for version in (driver, runtime):
            assert f"CUDA {version // 1000}.{version % 1000 // 10}" in message, message
        assert "driver" in message
