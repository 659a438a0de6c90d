"""The cuda wheel as a user installs it (`make test-wheel`): pip builds it,
and it is installed with --no-deps into a fresh venv beside the NVIDIA wheels
it declares. There it must import without a GPU, load the CUDA runtime and
cuDSS from that venv's own NVIDIA wheels, and turn a solve without a GPU into
a Python error. Skipped unless VELMORA_WHEEL_VENV names that venv and
VELMORA_WHEEL the wheel."""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
VENV = os.environ.get("VELMORA_WHEEL_VENV")
WHEEL = os.environ.get("VELMORA_WHEEL")
pytestmark = pytest.mark.skipif(not (VENV and WHEEL), reason="make test-wheel runs these")


def venv_python():
    return Path(VENV) / "bin" / "python"


def venv_site():
    out = subprocess.run([venv_python(), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                         capture_output=True, text=True, check=True)
    return Path(out.stdout.strip())


def run_in_venv(code, tmp_path, extra_site=None):
    """`code` in the fresh venv's interpreter, in an environment that points
    at nothing of the build's: no PYTHONPATH, no library path, run from an
    empty folder."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONHOME", "VIRTUAL_ENV")}
    if extra_site:
        env["VELMORA_EXTRA_SITE"] = str(extra_site)
    return subprocess.run([venv_python(), "-c", textwrap.dedent(code)], capture_output=True, text=True, cwd=tmp_path,
                          env=env, timeout=300)


def requirement_lines(path):
    lines = (line.split("#", 1)[0].strip() for line in path.read_text().splitlines())
    return [line for line in lines if line]


def test_the_wheel_declares_the_runtime_it_was_built_with():
    with zipfile.ZipFile(WHEEL) as wheel:
        metadata = next(n for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))
        text = wheel.read(metadata).decode()
    required = [line.split(":", 1)[1].strip() for line in text.splitlines() if line.startswith("Requires-Dist:")]
    unconditional = [r for r in required if ";" not in r]
    assert unconditional == ["numpy>=1.26"] + requirement_lines(ROOT / "requirements-cuda-runtime.txt"), required


def test_the_modules_find_their_libraries_relative_to_themselves():
    if shutil.which("readelf") is None:
        pytest.skip("readelf is not installed")
    modules = sorted((venv_site() / "velmora").glob("_gpu_*.so"))
    assert any(m.name.startswith("_gpu_numpy") for m in modules), modules
    for module in modules:
        dynamic = subprocess.run(["readelf", "-d", module], capture_output=True, text=True, check=True).stdout
        runpath = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
        assert runpath, f"{module.name} has no RUNPATH"
        entries = runpath.group(1).split(":")
        # Nothing of the build machine's: only folders beside the module.
        assert all(e.startswith("$ORIGIN/") for e in entries), (module.name, entries)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
        for lib in (n for n in needed if n.startswith(("libcudart", "libcudss"))):
            folders = [Path(e.replace("$ORIGIN", str(module.parent))) for e in entries]
            assert any((f / lib).exists() for f in folders), (module.name, lib, entries)


def test_import_without_a_gpu_loads_the_venvs_runtime_and_a_solve_raises(tmp_path):
    out = run_in_venv("""
        import numpy as np
        import velmora
        from velmora import _gpu_numpy
        print("target", velmora.TARGET)
        print("versions", _gpu_numpy.cuda_driver_version, _gpu_numpy.cuda_runtime_version)
        with open("/proc/self/maps") as maps:
            loaded = {line.split()[-1] for line in maps if ".so" in line}
        for lib in ("libcudart.so", "libcudss.so"):
            print("loaded", lib, " ".join(sorted(p for p in loaded if "/" + lib in p)))
        M = np.array([[0.0, 1.0], [1.0, 0.0]])
        w = np.array([0.5, 0.5])
        for call in (lambda: velmora.sinkhorn_bcd(M, w, w, 0.1), lambda: velmora.sinkhorn_splr(M, w, w, 0.1),
                     lambda: velmora.Problem(M, w, w, 0.1)):
            try:
                call()
                print("solved")
            except RuntimeError as exc:
                print("error", exc)
        print("alive")
    """, tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "target cuda" in lines, out.stdout
    driver, runtime = (int(v) for v in next(l for l in lines if l.startswith("versions")).split()[1:])
    assert runtime // 1000 == 13, runtime
    site = str(venv_site())
    for lib in ("libcudart.so", "libcudss.so"):
        paths = next(l for l in lines if l.startswith(f"loaded {lib}")).split()[2:]
        # From the fresh venv's NVIDIA wheels, not the build environment's.
        assert paths and all(p.startswith(site) for p in paths), (lib, paths)
    errors = [l for l in lines if l.startswith(("error", "solved"))]
    if driver == 0:  # no driver here, as on every machine of this project
        assert len(errors) == 3 and all(e.startswith("error") for e in errors), out.stdout
        assert all("no usable CUDA device" in e and "cuda target" in e for e in errors), errors
    assert lines[-1] == "alive"


def test_the_torch_module_links_against_pytorch(tmp_path):
    """_gpu_torch in the fresh venv, with PyTorch lent from the build
    environment (after the venv's own packages, so velmora and the NVIDIA
    wheels still come from the venv): it loads, and a solve without a GPU
    raises."""
    torch_site = Path(sysconfig.get_paths()["purelib"])
    if not (torch_site / "torch").is_dir():
        pytest.skip("no PyTorch in the build environment")
    out = run_in_venv(f"""
        import sys
        sys.path.append({str(torch_site)!r})
        import torch
        import velmora
        from velmora import _gpu_numpy, _gpu_torch
        print("driver", _gpu_numpy.cuda_driver_version)
        M = torch.tensor([[0.0, 1.0], [1.0, 0.0]], dtype=torch.float64)
        w = torch.tensor([0.5, 0.5], dtype=torch.float64)
        for call in (lambda: velmora.sinkhorn_bcd(M, w, w, 0.1), lambda: velmora.Problem(M, w, w, 0.1)):
            try:
                call()
                print("solved")
            except RuntimeError as exc:  # PyTorch's own error, from moving the inputs to the device
                print("error", str(exc).splitlines()[0])
        print("alive", velmora.__file__.startswith({str(venv_site())!r}))
    """, tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[-1] == "alive True", out.stdout
    if lines[0] == "driver 0":
        assert all(l.startswith("error") and "CUDA" in l for l in lines[1:3]), out.stdout
