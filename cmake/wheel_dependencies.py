"""The wheel's dependencies, chosen at build time (a scikit-build-core
dynamic-metadata provider, see pyproject.toml): numpy, plus the NVIDIA
wheels of requirements-cuda-runtime.txt when VELMORA_TARGET is cuda. The
same variable picks the CMake target, so a wheel's dependencies follow the
code it holds."""

import os
from pathlib import Path

BASE = ["numpy>=1.26"]
RUNTIME = Path(__file__).resolve().parent.parent / "requirements-cuda-runtime.txt"


def runtime_requirements(path=RUNTIME):
    """The pinned lines of a requirements file, comments left out."""
    lines = (line.split("#", 1)[0].strip() for line in path.read_text().splitlines())
    return [line for line in lines if line]


def dependencies(target):
    return BASE + (runtime_requirements() if target == "cuda" else [])


def dynamic_metadata(settings, project):
    if settings:
        raise RuntimeError(f"wheel_dependencies takes no settings, got {sorted(settings)}")
    return {"dependencies": dependencies(os.environ.get("VELMORA_TARGET", "host"))}
