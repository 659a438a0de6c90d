"""The demo as `make demo` runs it, on a small problem: the side-by-side
summary, the curves and the PNG figure, with and without POT."""

import sys
import time

import numpy as np
import pytest

pytest.importorskip("matplotlib")
from velmora import demo  # noqa: E402

SMALL = ["--n", "40", "--m", "30", "--reg", "0.05", "--budget", "0.3", "--max-iter", "400", "--regimes", "0.1", "0.01"]


@pytest.mark.parametrize("with_pot", [True, False], ids=["with-pot", "without-pot"])
def test_demo_prints_the_summary_and_writes_the_figure(tmp_path, capsys, monkeypatch, with_pot):
    if not with_pot:
        monkeypatch.setitem(sys.modules, "ot", None)  # import ot now fails
    figure = tmp_path / "demo.png"
    demo.main(SMALL + ["--figure", str(figure)])
    out = capsys.readouterr().out

    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and figure.stat().st_size > 10_000
    assert f"figure written to {figure}" in out
    header = next(line for line in out.splitlines() if "sinkhorn_bcd" in line and "sinkhorn_splr" in line)
    assert header.split() == ["sinkhorn_bcd", "sinkhorn_splr"]
    for row in ("iterations", "marginal error, sum", "transport cost <P, M>"):
        assert any(line.startswith(row) for line in out.splitlines()), row
    # Both solvers solved the same problem: their transport costs agree.
    costs = next(line for line in out.splitlines() if line.startswith("transport cost")).split()[-2:]
    assert float(costs[0]) == pytest.approx(float(costs[1]), rel=1e-4)
    assert ("POT sinkhorn_log" in out) == with_pot

    # velmora.solve in the two regimes, side by side, each against POT's ot.solve.
    lines = out.splitlines()
    assert lines[lines.index(next(line for line in lines if line.startswith("velmora.solve chooses"))) + 1].split() \
        == ["reg", "=", "0.1", "reg", "=", "0.01"]
    chosen = next(line for line in lines if line.startswith("method chosen")).split()[2:]
    assert len(chosen) == 2 and all(c.startswith("sinkhorn_") for c in chosen)
    errors = next(line for line in lines if line.startswith("marginal error ")).split()[2:]
    assert all(float(e) <= 1e-9 for e in errors)
    pot_row = next(line for line in lines if line.startswith("POT ot.solve time"))
    if with_pot:
        assert all(float(t) > 0 for t in pot_row.split()[-2:])
    else:
        assert pot_row.count("no POT") == 2


def test_curve_times_never_decrease_with_more_iterations():
    # A runner whose short solves are slower than long ones (as on a busy
    # machine): the curve bounds each time by those of the longer solves.
    a = b = np.full(4, 0.25)
    shift = np.zeros((4, 4))
    shift[0, 0], shift[1, 1] = 1.0, -1.0

    def run(k):
        time.sleep(0.02 / k)
        return np.outer(a, b) + shift / (10 * k)

    points = demo.error_curve(run, a, b, cap=60, budget=5.0, repeats=1)
    iterations = [k for k, _, _ in points]
    times = [t for _, t, _ in points]
    errors = [e for _, _, e in points]
    assert iterations == demo.iteration_grid(60)[: len(points)] and len(points) > 5
    assert times == sorted(times)
    assert errors == sorted(errors, reverse=True)
