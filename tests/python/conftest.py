"""Shared fixtures: the build target under test and small reference problems.

The suite runs once against the host build and once against the emulated
build (the CUDA kernels on the CPU emulator); `make test` puts the build under
test first on sys.path. Emulated runs are slow per iteration, so problem sizes
scale with the target.
"""

import os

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
