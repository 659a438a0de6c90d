"""The PyTorch module _gpu_torch: both solvers on tensors against the NumPy
module on the same problems, conversions of dtype and layout, results in the
dtype and device of M, argument checks and their order, bad numbers, and the
"torch_" report.

On the host and emulated builds the working device is the CPU: CPU tensors
reach the core in place (CPU memory is the core's device memory there)."""

import math
import subprocess
import sys
import warnings

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from problems import point_cloud_problem  # noqa: E402
from velmora import _gpu_numpy, _gpu_torch  # noqa: E402

SOLVERS = {
    "bcd": (_gpu_torch.torch.sinkhorn_bcd, _gpu_numpy.numpy.sinkhorn_bcd),
    "splr": (_gpu_torch.torch.sinkhorn_splr, _gpu_numpy.numpy.sinkhorn_splr),
}

# Tolerance both solvers reach on the problems below with room to spare.
TOL = 1e-7


@pytest.fixture(params=list(SOLVERS))
def solver(request):
    """(name, torch function, numpy function)."""
    return (request.param, *SOLVERS[request.param])


def t(x, dtype=torch.float64):
    return torch.as_tensor(np.asarray(x), dtype=dtype)


def identical(x, y):
    """Same iteration count and bit-identical plan and dual (NumPy arrays)."""
    return (
        x["niter"] == y["niter"]
        and np.array_equal(x["plan"], y["plan"])
        and np.array_equal(x["dual"], y["dual"], equal_nan=True)
    )


def as_numpy(out, dtype=None):
    """A result with NumPy float64 arrays, after a conversion to `dtype`."""
    return {"niter": out["niter"],
            **{key: (out[key] if dtype is None else out[key].to(dtype)).double().numpy() for key in ("plan", "dual")}}


def assert_same_solution(out, base, reproducible, dtype=torch.float64):
    """`out` (a torch result) solves the problem `base` solved (a NumPy
    result, in `dtype`): to the bit where the target repeats runs to the bit,
    otherwise to within what the tolerance and the dtype leave open. (The
    emulated target sums atomically in an order that varies between runs.)"""
    assert list(out) == ["niter", "plan", "dual"]
    assert isinstance(out["niter"], int)
    got = as_numpy(out)
    if reproducible:
        assert identical(got, base)
    else:
        rtol = 2 * torch.finfo(dtype).eps
        np.testing.assert_allclose(got["plan"], base["plan"], rtol=rtol, atol=1e-6)
        finite = np.isfinite(base["dual"])
        np.testing.assert_array_equal(np.isfinite(got["dual"]), finite)
        np.testing.assert_allclose(got["dual"][finite], base["dual"][finite], rtol=rtol, atol=1e-4)


def expected_run(fn, *args, **kwargs):
    """A run to compare with, and whether a repeat of it gives the same bits."""
    first = fn(*args, **kwargs)
    return first, identical(as_numpy(first), as_numpy(fn(*args, **kwargs)))


def zero_weight_problem(n, m, seed):
    M, a, b = point_cloud_problem(n, m, seed=seed, weights="random")
    a[[0, n // 2]] = 0.0
    b[[m // 3, m - 1]] = 0.0
    return M, a / a.sum(), b / b.sum()


def forbidden_pairs_problem(n, m, seed):
    M, a, b = point_cloud_problem(n, m, seed=seed, weights="random")
    M[np.random.default_rng(seed).random(M.shape) < 0.15] = np.inf
    M[np.arange(n), np.arange(n) % m] = 0.5  # every row and column keeps a pair
    M[np.arange(m) % n, np.arange(m)] = 0.5
    return M, a, b


# (problem, reg, keyword options): what the front-end does on the way to the
# core and back (the support of zero weights, forbidden pairs, a start, the
# SPLR options) must match the NumPy front-end.
PROBLEMS = {
    "uniform": (lambda: point_cloud_problem(24, 18, seed=1), 0.05, {}),
    "random weights": (lambda: point_cloud_problem(17, 26, seed=2, weights="random"), 0.02, {}),
    "zero weights": (lambda: zero_weight_problem(20, 16, seed=3), 0.05, {}),
    "forbidden pairs": (lambda: forbidden_pairs_problem(18, 15, seed=4), 0.05, {}),
    "start": (lambda: point_cloud_problem(15, 12, seed=5, weights="random"), 0.05,
              {"x0": np.random.default_rng(5).normal(size=27) * 0.05}),
    "zero weights and start": (lambda: zero_weight_problem(14, 12, seed=6), 0.05,
                               {"x0": np.random.default_rng(6).normal(size=26) * 0.05}),
    "splr options": (lambda: point_cloud_problem(16, 14, seed=7, weights="random"), 0.02,
                     {"density": 2.0, "shift": -0.5, "sparsity_pattern_cycle": 2, "candidate_sinkhorn_iter": 0}),
    "one row": (lambda: point_cloud_problem(1, 9, seed=8, weights="random"), 0.05, {}),
}


@pytest.mark.parametrize("name", list(PROBLEMS))
def test_same_result_as_numpy_module(solver, name):
    _, fn, np_fn = solver
    make, reg, options = PROBLEMS[name]
    M, a, b = make()
    base = np_fn(M, a, b, reg, tol=TOL, max_iter=2000, **options)
    reproducible = identical(base, np_fn(M, a, b, reg, tol=TOL, max_iter=2000, **options))
    assert base["niter"] < 2000

    torch_options = {k: (t(v) if k == "x0" else v) for k, v in options.items()}
    out = fn(t(M), t(a), t(b), reg, tol=TOL, max_iter=2000, **torch_options)
    assert out["plan"].dtype == torch.float64 and out["plan"].device.type == "cpu"
    assert out["plan"].shape == M.shape and out["dual"].shape == (sum(M.shape),)
    assert out["plan"].is_contiguous()
    assert_same_solution(out, base, reproducible)


# ------------------------------------------------------------- conversions


def test_results_come_back_in_the_dtype_of_M(solver):
    _, fn, _ = solver
    M, a, b = point_cloud_problem(12, 10, seed=9, weights="random")
    cases = {
        "float32": (t(M, torch.float32), t(a, torch.float32), t(b, torch.float32)),
        "float32 M, float64 weights": (t(M, torch.float32), t(a), t(b)),
        "float64 M, float32 weights": (t(M), t(a, torch.float32), t(b, torch.float32)),
        "float16 M": (t(M, torch.float16), t(a), t(b)),
    }
    for label, (M_in, a_in, b_in) in cases.items():
        out = fn(M_in, a_in, b_in, 0.05, tol=TOL)
        for key in ("plan", "dual"):
            assert out[key].dtype == M_in.dtype and out[key].device.type == "cpu", label
        # Solved on the float64 values, then converted once to M's dtype.
        expected, reproducible = expected_run(fn, M_in.double(), a_in.double(), b_in.double(), 0.05, tol=TOL)
        assert_same_solution(out, as_numpy(expected, M_in.dtype), reproducible, M_in.dtype)


def test_results_of_integer_and_boolean_costs_are_float64(solver):
    # Such dtypes cannot hold a plan: cast back, it was all zeros (int64) or
    # all True (bool). The NumPy module returns float64 for them too.
    _, fn, _ = solver
    M, a, b = point_cloud_problem(6, 5, seed=2)
    for M_in in (t(np.round(M * 10), torch.int64), t(M > 0.5, torch.bool), t(np.round(M * 10), torch.uint8)):
        out = fn(M_in, t(a), t(b), 0.5, tol=TOL)
        expected, reproducible = expected_run(fn, M_in.double(), t(a), t(b), 0.5, tol=TOL)
        for key in ("plan", "dual"):
            assert out[key].dtype == torch.float64, M_in.dtype
        assert_same_solution(out, as_numpy(expected), reproducible)
        assert float(out["plan"].sum()) == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("which", ["M", "a", "b"])
def test_sparse_tensors_are_refused_with_what_to_do(solver, which):
    _, fn, _ = solver
    args = {"M": M0, "a": A0, "b": B0}
    args[which] = args[which].to_sparse()
    with pytest.raises(TypeError, match=rf"^{which} is a tensor of layout Sparse: sparse tensors are not supported; "
                                        rf"call {which}\.to_dense\(\) first$"):
        fn(args["M"], args["a"], args["b"], 0.1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # PyTorch: CSR support is in beta
        csr = M0.to_sparse_csr()
    with pytest.raises(TypeError, match=r"M is a tensor of layout SparseCsr: .*M\.to_dense\(\) first"):
        fn(csr, A0, B0, 0.1)


def test_strided_inputs_give_the_result_of_their_contiguous_copies(solver):
    _, fn, _ = solver
    M, a, b = point_cloud_problem(11, 14, seed=10, weights="random")
    x0 = np.random.default_rng(10).normal(size=25) * 0.05
    variants = {
        "transposed M": (t(M.T.copy()).T, t(a), t(b), t(x0)),
        "transposed float32 M": (t(M.T.copy(), torch.float32).T, t(a), t(b), t(x0)),
        "M with a column stride": (t(np.repeat(M, 2, axis=1))[:, ::2], t(a), t(b), t(x0)),
        "strided a, b and x0": (t(M), t(np.repeat(a, 2))[::2], t(np.repeat(b, 3))[1::3], t(np.repeat(x0, 2))[::2]),
    }
    for label, inputs in variants.items():
        assert not all(v.is_contiguous() for v in inputs), label
        out = fn(*inputs[:3], 0.05, tol=TOL, x0=inputs[3])
        copies = [v.contiguous() for v in inputs]
        expected, reproducible = expected_run(fn, *copies[:3], 0.05, tol=TOL, x0=copies[3])
        dtype = inputs[0].dtype
        assert_same_solution(out, as_numpy(expected, dtype), reproducible, dtype)


def test_x0_in_float32_is_accepted_and_converted(solver):
    _, fn, _ = solver
    M, a, b = point_cloud_problem(9, 8, seed=11, weights="random")
    x0 = t(np.random.default_rng(11).normal(size=17) * 0.05, torch.float32)
    out = fn(t(M), t(a), t(b), 0.05, tol=TOL, x0=x0)
    expected, reproducible = expected_run(fn, t(M), t(a), t(b), 0.05, tol=TOL, x0=x0.double())
    assert_same_solution(out, as_numpy(expected), reproducible)
    # ... and it is used: a start from elsewhere takes another path.
    other = fn(t(M), t(a), t(b), 0.05, tol=TOL, max_iter=1, x0=x0)
    cold = fn(t(M), t(a), t(b), 0.05, tol=TOL, max_iter=1)
    assert not torch.equal(other["dual"], cold["dual"])


def test_results_are_new_tensors_and_inputs_stay_unchanged(solver):
    name, fn, _ = solver
    M, a, b = zero_weight_problem(10, 9, seed=12)
    x0 = np.random.default_rng(12).normal(size=19) * 0.05
    x0[-1] = 0.4  # SPLR moves its start so that the last entry is 0: not in place
    for problem in [(M, a, b), point_cloud_problem(10, 9, seed=12, weights="random")]:
        inputs = [t(v) for v in (*problem, x0)]  # contiguous float64: handed over in place
        kept = [v.clone() for v in inputs]
        out = fn(*inputs[:3], 0.05, tol=TOL, x0=inputs[3])
        for result in (out["plan"], out["dual"]):
            for v in inputs:
                assert result.untyped_storage().data_ptr() != v.untyped_storage().data_ptr()
        out["plan"].fill_(-1.0)
        out["dual"].fill_(-1.0)
        for v, orig in zip(inputs, kept):
            assert torch.equal(v, orig), name


def test_unknown_keywords_are_ignored_and_defaults_apply(solver):
    _, fn, _ = solver
    M, a, b = point_cloud_problem(10, 11, seed=13)
    base = fn(t(M), t(a), t(b), 0.05)
    explicit = fn(t(M), t(a), t(b), 0.05, 1e-6, 1000, 0)
    ignored = fn(t(M), t(a), t(b), 0.05, foo=1, x1="not an option")
    for out in (explicit, ignored):
        assert out["niter"] == base["niter"]
        np.testing.assert_allclose(out["plan"].numpy(), base["plan"].numpy(), rtol=1e-9, atol=1e-15)


# ------------------------------------------------------------ argument errors

M0, A0, B0 = (t(v) for v in point_cloud_problem(4, 3, seed=14))
SHAPE_MISMATCH = "Shape mismatch: M is [n x m], a should be length n, b should be length m"
X0_LENGTH = "x0 must be a 1D tensor of length n + m"

# In the order the checks run: each case is also wrong in every later respect
# it can be, so a check that runs too late reports the wrong text.
ARGUMENT_ERRORS = [
    ((torch.ones(4), torch.ones(4, 1), torch.ones(7)), {"x0": torch.zeros(2, 2)}, "M must be a 2D tensor"),
    ((torch.ones(4, 3, 1), A0, B0), {}, "M must be a 2D tensor"),
    ((M0, A0[:, None], B0[:2]), {"x0": torch.zeros(1)}, "a and b must be 1D tensors"),
    ((M0, A0, B0[None, :]), {}, "a and b must be 1D tensors"),
    ((M0.T, A0, B0), {"x0": torch.zeros(1)}, SHAPE_MISMATCH),
    ((M0, A0[:3], B0), {}, SHAPE_MISMATCH),
    ((torch.zeros(0, 3), torch.zeros(0), B0), {"x0": torch.zeros(1)},
     "M must not be empty: n and m must both be at least 1"),
    # x0 is checked before any number is looked at.
    ((M0, -A0, B0), {"x0": torch.zeros(8)}, X0_LENGTH),
    ((M0, A0, B0), {"x0": torch.zeros(6)}, X0_LENGTH),
    ((M0, A0, B0), {"x0": torch.zeros(1, 7)}, X0_LENGTH),
]


@pytest.mark.parametrize("args,kwargs,message", ARGUMENT_ERRORS)
def test_argument_errors_in_order(solver, args, kwargs, message):
    _, fn, _ = solver
    with pytest.raises(RuntimeError) as info:
        fn(*args, 0.1, **kwargs)
    assert str(info.value) == message


def with_entry(x, index, value):
    out = np.array(x, dtype=float)
    out[index] = value
    return out


M0n, A0n, B0n = (v.numpy() for v in (M0, A0, B0))
BAD_NUMBERS = [
    ((M0n, A0n, B0n, 0.0), {}),
    ((M0n, A0n, B0n, -math.inf), {}),
    ((M0n, A0n, B0n, math.nan), {}),
    ((M0n, with_entry(A0n, 1, -0.1), B0n, 0.1), {}),
    ((M0n, A0n, with_entry(B0n, 2, math.inf), 0.1), {}),
    ((M0n, A0n, with_entry(B0n, 0, math.nan), 0.1), {}),
    ((M0n, np.zeros(4), B0n, 0.1), {}),
    ((with_entry(M0n, (1, 2), math.nan), A0n, B0n, 0.1), {}),
    ((with_entry(M0n, (3, 0), -math.inf), A0n, B0n, 0.1), {}),
    # NaN outranks a forbidden row found earlier.
    ((with_entry(with_entry(M0n, (0, slice(None)), math.inf), (3, 1), math.nan), A0n, B0n, 0.1), {}),
    ((with_entry(M0n, (1, slice(None)), math.inf), A0n, B0n, 0.1), {}),
    ((with_entry(M0n, (slice(None), 2), math.inf), A0n, B0n, 0.1), {}),
    # Column 2 reaches only row 0, which carries no mass.
    ((with_entry(M0n, (slice(1, None), 2), math.inf), with_entry(A0n, 0, 0.0), B0n, 0.1), {}),
    ((M0n, A0n, B0n, 0.1), {"x0": with_entry(np.zeros(7), 4, math.nan)}),
    ((M0n, A0n, B0n, 0.1), {"x0": with_entry(np.zeros(7), 0, -math.inf)}),
]


@pytest.mark.parametrize("args,kwargs", BAD_NUMBERS)
def test_bad_numbers_raise_as_in_the_numpy_module(solver, args, kwargs):
    _, fn, np_fn = solver
    with pytest.raises(RuntimeError) as expected:
        np_fn(*args, **kwargs)
    torch_args = [t(v) if isinstance(v, np.ndarray) else v for v in args]
    torch_kwargs = {k: t(v) for k, v in kwargs.items()}
    with pytest.raises(RuntimeError) as info:
        fn(*torch_args, **torch_kwargs)
    assert str(info.value) == str(expected.value)


def test_accepted_edge_numbers_as_in_the_numpy_module(solver):
    # What the checks let through: a forbidden row without mass, a non-finite
    # start entry outside the support (a solution's own dual holds -inf there).
    _, fn, np_fn = solver
    a = with_entry(A0n, 1, 0.0) / (1 - A0n[1])
    M = with_entry(M0n, (1, slice(None)), math.inf)
    x0 = with_entry(np.zeros(7), 1, -math.inf)
    base = np_fn(M, a, B0n, 0.1, tol=TOL, x0=x0)
    out = fn(t(M), t(a), t(B0n), 0.1, tol=TOL, x0=t(x0))
    assert_same_solution(out, base, identical(base, np_fn(M, a, B0n, 0.1, tol=TOL, x0=x0)))
    assert (out["plan"][1] == 0).all() and torch.isneginf(out["dual"][1])


def test_splr_option_errors():
    splr = _gpu_torch.torch.sinkhorn_splr
    for cycle in (0, -1):
        with pytest.raises(RuntimeError) as info:
            splr(M0, A0, B0, 0.1, sparsity_pattern_cycle=cycle)
        assert str(info.value) == "sparsity_pattern_cycle must be at least 1"
    for options in ({"density": "dense"}, {"shift": None}, {"sparsity_pattern_cycle": 2.5},
                    {"candidate_sinkhorn_iter": 1.5}):
        with pytest.raises(RuntimeError):
            splr(M0, A0, B0, 0.1, **options)


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda fn: fn(M0.numpy(), A0, B0, 0.1), TypeError),
        (lambda fn: fn(M0, A0.tolist(), B0, 0.1), TypeError),
        (lambda fn: fn(M0, A0, B0, 0.1, max_iter=10.0), TypeError),
        (lambda fn: fn(M0, A0, B0, "0.1"), TypeError),
        # x0 is cast by the binding: anything but a tensor is its cast error.
        (lambda fn: fn(M0, A0, B0, 0.1, x0=np.zeros(7)), RuntimeError),
        (lambda fn: fn(M0, A0, B0, 0.1, x0=[0.0] * 7), RuntimeError),
    ],
    ids=["numpy M", "list a", "float max_iter", "str reg", "numpy x0", "list x0"],
)
def test_wrong_types(solver, call, error):
    _, fn, _ = solver
    with pytest.raises(error):
        call(fn)


# -------------------------------------------------------------------- report


def run_report(capfd, fn, *args, **kwargs):
    capfd.readouterr()
    out = fn(*args, **kwargs)
    return out, capfd.readouterr().out.split("\n")


def torch_report(name, n, m, reg_text, tol_text, max_iter, niter):
    lines = [
        f"torch_sinkhorn_{name} (CUDA implementation) completed",
        f"Input shape: [{n} x {m}]",
        f"Regularization parameter: {reg_text}",
        f"Tolerance: {tol_text}",
        f"Max iterations: {max_iter}",
        f"Actual iterations: {niter}",
    ]
    if niter == max_iter:
        lines.append("Warning: Maximum iterations reached without convergence")
    return lines + [""]  # the last line ends with a newline too


@pytest.mark.parametrize("max_iter", [1000, 2])
def test_verbose_report(capfd, solver, max_iter):
    name, fn, np_fn = solver
    M, a, b = point_cloud_problem(9, 7, seed=15, weights="random")
    # float32 M: the report shows the shape, not the dtype or the conversion.
    out, lines = run_report(capfd, fn, t(M, torch.float32), t(a), t(b), 0.05, tol=1e-6, max_iter=max_iter,
                            verbose=1)
    report = torch_report(name, 9, 7, "0.05", "1e-06", max_iter, out["niter"])
    assert (out["niter"] == max_iter) == (max_iter == 2)
    assert lines[-len(report):] == report
    # Before it, only what the core prints (SPLR's iteration lines), as the
    # NumPy module prints it for the same problem.
    _, np_lines = run_report(capfd, np_fn, t(M, torch.float32).double().numpy(), a, b, 0.05, tol=1e-6,
                             max_iter=max_iter, verbose=1)
    core_lines = lines[: -len(report)]
    assert len(core_lines) == len(np_lines) - len(report)
    assert all(line.startswith("iter = ") for line in core_lines)
    if name == "bcd":
        assert core_lines == []


@pytest.mark.parametrize("verbose", [0, -1])
def test_quiet_levels_print_nothing(capfd, solver, verbose):
    _, fn, _ = solver
    _, lines = run_report(capfd, fn, M0, A0, B0, 0.1, max_iter=3, verbose=verbose)
    assert lines == [""]


# -------------------------------------------------------------------- module


def test_module_and_docstrings():
    assert _gpu_torch.__doc__ == "CUDA-accelerated Regularized Optimal Transport (Velmora-CUDA)"
    assert _gpu_torch.torch.__doc__ == "PyTorch interface."
    assert not hasattr(_gpu_torch, "tests")
    for name, doc in [("sinkhorn_bcd", "Sinkhorn Block Coordinate Descent algorithm (CUDA implementation with "
                                       "PyTorch interface)"),
                      ("sinkhorn_splr", "Sinkhorn SPLR algorithm (CUDA implementation with PyTorch interface)")]:
        fn = getattr(_gpu_torch.torch, name)
        assert fn.__doc__.startswith(f"{name}(M: torch.Tensor, a: torch.Tensor, b: torch.Tensor, reg")
        assert doc in fn.__doc__


def test_module_imports_before_torch():
    # The tensor caster needs torch's Python types: importing the module
    # first, in a fresh interpreter, must still give a working module.
    code = (
        "import sys\n"
        "from velmora import _gpu_torch\n"
        "assert 'torch' in sys.modules\n"
        "import torch\n"
        "out = _gpu_torch.torch.sinkhorn_bcd(torch.tensor([[0.0, 1.0], [1.0, 0.0]]), torch.tensor([0.5, 0.5]),"
        " torch.tensor([0.5, 0.5]), 0.1)\n"
        "print(round(float(out['plan'].sum()), 6))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1.0"


# ------------------------------------------------------------ CUDA tensors
# Only where PyTorch sees a GPU. On the cuda build the solve runs there; on
# the host and emulated builds CUDA tensors are brought to the CPU and the
# results go back. Either way the results are where M is.

needs_gpu = pytest.mark.skipif(not torch.cuda.is_available(), reason="no CUDA device")


@needs_gpu
def test_cuda_tensors_give_results_on_their_device(solver):
    _, fn, _ = solver
    M, a, b = (t(v) for v in point_cloud_problem(14, 11, seed=16, weights="random"))
    base = fn(M, a, b, 0.05, tol=TOL)
    device = torch.device("cuda", torch.cuda.device_count() - 1)
    current = torch.cuda.current_device()
    cases = [
        (M.to(device), a.to(device), b.to(device), 1e-9),                 # contiguous float64: no copy
        (M.to(device).float().T.contiguous().T, a, b.to(device), 1e-5),   # float32, strided, mixed devices
    ]
    for M_in, a_in, b_in, rtol in cases:
        out = fn(M_in, a_in, b_in, 0.05, tol=TOL)
        assert torch.cuda.current_device() == current
        for key in ("plan", "dual"):
            assert out[key].device == device and out[key].dtype == M_in.dtype
            torch.testing.assert_close(out[key].cpu().double(), base[key], rtol=rtol, atol=1e-6)


@needs_gpu
def test_inputs_still_being_written_on_the_current_stream_are_waited_for(solver):
    _, fn, _ = solver
    M, a, b = (t(v) for v in point_cloud_problem(40, 30, seed=17, weights="random"))
    base = fn(M, a, b, 0.05, tol=TOL)
    source = M.cuda()
    side = torch.cuda.Stream()
    with torch.cuda.stream(side):
        M_gpu = torch.full_like(source, math.nan)
        torch.cuda._sleep(200_000_000)  # keeps the stream busy before the copy lands
        M_gpu.copy_(source, non_blocking=True)
        out = fn(M_gpu, a.cuda(), b.cuda(), 0.05, tol=TOL)
    torch.testing.assert_close(out["plan"].cpu(), base["plan"], rtol=1e-9, atol=1e-12)
