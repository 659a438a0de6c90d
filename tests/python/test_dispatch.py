"""The package's top level: velmora.sinkhorn_bcd and velmora.sinkhorn_splr
pass NumPy inputs to _gpu_numpy and tensors to _gpu_torch with the keywords
unchanged, PyTorch stays optional, and the docstrings, stubs and module
example say what the functions do."""

import ast
import doctest
import inspect
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import velmora
from problems import point_cloud_problem
from velmora import _gpu_numpy

NAMES = ["sinkhorn_bcd", "sinkhorn_splr"]
OPTIONS = {
    "sinkhorn_bcd": ["x0"],
    "sinkhorn_splr": ["x0", "density", "shift", "sparsity_pattern_cycle", "candidate_sinkhorn_iter"],
}
# Options of the splr tests: away from the defaults, so that a dropped
# keyword would show.
SPLR_OPTIONS = {"density": 0.5, "shift": 0.01, "sparsity_pattern_cycle": 4, "candidate_sinkhorn_iter": 0}


@pytest.fixture(params=NAMES)
def name(request):
    return request.param


def identical(x, y):
    return (
        x["niter"] == y["niter"]
        and np.array_equal(x["plan"], y["plan"])
        and np.array_equal(x["dual"], y["dual"], equal_nan=True)
    )


def reference_run(fn, *args, **kwargs):
    """A run of the native function, and whether a repeat gives the same
    bits (the emulated target sums atomically in an order that varies)."""
    first = fn(*args, **kwargs)
    return first, identical(first, fn(*args, **kwargs))


def assert_same(out, ref, reproducible):
    assert list(out) == ["niter", "plan", "dual"]
    if reproducible:
        assert identical(out, ref)
    else:
        np.testing.assert_allclose(out["plan"], ref["plan"], rtol=1e-12, atol=1e-6)
        np.testing.assert_allclose(out["dual"], ref["dual"], rtol=1e-12, atol=1e-4)


def problem(emulated):
    n, m = (12, 10) if emulated else (30, 24)
    return point_cloud_problem(n, m, seed=5, weights="random")


def options_for(name, n, m):
    options = {"x0": np.linspace(-0.01, 0.01, n + m)}
    if name == "sinkhorn_splr":
        options.update(SPLR_OPTIONS)
    return options


# ------------------------------------------------------------------ NumPy


def test_numpy_inputs_give_the_numpy_result(name, emulated):
    M, a, b = problem(emulated)
    options = options_for(name, *M.shape)
    native = getattr(_gpu_numpy.numpy, name)
    ref, reproducible = reference_run(native, M, a, b, 0.05, tol=1e-7, max_iter=500, **options)
    out = getattr(velmora, name)(M, a, b, 0.05, tol=1e-7, max_iter=500, **options)
    assert isinstance(out["plan"], np.ndarray) and out["plan"].dtype == np.float64
    assert isinstance(out["dual"], np.ndarray) and isinstance(out["niter"], int)
    assert_same(out, ref, reproducible)
    # Positional arguments, as the native function takes them.
    assert_same(getattr(velmora, name)(M, a, b, 0.05, 1e-7, 500, 0, **options), ref, reproducible)


def test_array_likes_go_to_numpy(name):
    out = getattr(velmora, name)([[0.0, 1.0], [1.0, 0.0]], [0.5, 0.5], (0.5, 0.5), reg=0.1)
    ref = getattr(_gpu_numpy.numpy, name)(np.array([[0.0, 1.0], [1.0, 0.0]]), [0.5, 0.5], [0.5, 0.5], 0.1)
    assert isinstance(out["plan"], np.ndarray)
    np.testing.assert_allclose(out["plan"], ref["plan"], rtol=1e-12)


@pytest.mark.parametrize(
    "args,kwargs",
    [
        ((np.eye(2), [0.5, 0.5], [0.5, 0.5], -1.0), {}),  # bad reg
        ((np.eye(2), [0.5, 0.5], [1 / 3] * 3, 0.1), {}),  # wrong length
        ((np.array([[np.nan, 1.0], [1.0, 0.0]]), [0.5, 0.5], [0.5, 0.5], 0.1), {}),
        ((np.eye(2), [0.5, 0.5], [0.5, 0.5], 0.1), {"x0": [0.0, 1.0]}),
        ((np.eye(2), [0.5, 0.5], [0.5, 0.5], 0.1), {"tol": "small"}),
        (("not a matrix", [0.5, 0.5], [0.5, 0.5], 0.1), {}),
    ],
    ids=["reg", "length", "nan", "x0", "tol type", "M type"],
)
def test_errors_are_the_native_ones(name, args, kwargs):
    with pytest.raises(Exception) as native:
        getattr(_gpu_numpy.numpy, name)(*args, **kwargs)
    with pytest.raises(native.type) as ours:
        getattr(velmora, name)(*args, **kwargs)
    assert type(ours.value) is type(native.value)
    # pybind11's TypeError for arguments it cannot convert ends with the
    # arguments as received ("Invoked with: ..."), where the wrapper's
    # defaults show: the text before that is the same.
    assert str(ours.value).split("Invoked with")[0] == str(native.value).split("Invoked with")[0]


def test_splr_option_errors_are_the_native_ones():
    M, a, b = np.eye(2), [0.5, 0.5], [0.5, 0.5]
    for options in ({"density": "dense"}, {"sparsity_pattern_cycle": 1.5}, {"sparsity_pattern_cycle": 0}):
        with pytest.raises(RuntimeError) as native:
            _gpu_numpy.numpy.sinkhorn_splr(M, a, b, 0.1, **options)
        with pytest.raises(RuntimeError) as ours:
            velmora.sinkhorn_splr(M, a, b, 0.1, **options)
        assert str(ours.value) == str(native.value)


def test_unknown_keywords_are_passed_on_and_ignored(name):
    M = np.array([[0.0, 1.0], [1.0, 0.0]])
    out = getattr(velmora, name)(M, [0.5, 0.5], [0.5, 0.5], 0.1, no_such_option=1)
    ref = getattr(_gpu_numpy.numpy, name)(M, [0.5, 0.5], [0.5, 0.5], 0.1)
    np.testing.assert_allclose(out["plan"], ref["plan"], rtol=1e-12)


def test_signature_and_defaults(name):
    params = inspect.signature(getattr(velmora, name)).parameters
    assert list(params) == ["M", "a", "b", "reg", "tol", "max_iter", "verbose", "kwargs"]
    assert (params["tol"].default, params["max_iter"].default, params["verbose"].default) == (1e-6, 1000, 0)
    assert params["kwargs"].kind is inspect.Parameter.VAR_KEYWORD


# ------------------------------------------------------------------ PyTorch


@pytest.fixture
def torch_modules():
    torch = pytest.importorskip("torch")
    gpu_torch = pytest.importorskip("velmora._gpu_torch")
    return torch, gpu_torch


def test_tensor_inputs_give_the_torch_result(name, emulated, torch_modules):
    torch, gpu_torch = torch_modules
    M, a, b = (torch.as_tensor(x) for x in problem(emulated))
    options = options_for(name, *M.shape)
    options["x0"] = torch.as_tensor(options["x0"])
    native = getattr(gpu_torch.torch, name)
    first = native(M, a, b, 0.05, tol=1e-7, max_iter=500, **options)
    again = native(M, a, b, 0.05, tol=1e-7, max_iter=500, **options)
    reproducible = identical(*({k: (v.numpy() if k != "niter" else v) for k, v in r.items()}
                               for r in (first, again)))
    out = getattr(velmora, name)(M, a, b, 0.05, tol=1e-7, max_iter=500, **options)
    assert isinstance(out["plan"], torch.Tensor) and isinstance(out["dual"], torch.Tensor)
    assert out["plan"].dtype == M.dtype
    as_numpy = {k: (v.numpy() if k != "niter" else v) for k, v in out.items()}
    assert_same(as_numpy, {k: (v.numpy() if k != "niter" else v) for k, v in first.items()}, reproducible)


def test_tensor_dtype_follows_M(torch_modules):
    torch, _ = torch_modules
    M = torch.tensor([[0.0, 1.0], [1.0, 0.0]], dtype=torch.float32)
    half = torch.tensor([0.5, 0.5])
    out = velmora.sinkhorn_splr(M, half, half, 0.1)
    assert out["plan"].dtype == torch.float32 and out["dual"].dtype == torch.float32


def test_mixed_inputs_follow_M(name, torch_modules):
    torch, gpu_torch = torch_modules
    M = torch.tensor([[0.0, 1.0], [1.0, 0.0]])
    # A tensor M sends the call to the torch module, which takes tensors only:
    # its own TypeError, whatever the other arguments are.
    with pytest.raises(TypeError) as native:
        getattr(gpu_torch.torch, name)(M, [0.5, 0.5], [0.5, 0.5], 0.1)
    with pytest.raises(TypeError) as ours:
        getattr(velmora, name)(M, [0.5, 0.5], [0.5, 0.5], 0.1)
    assert str(ours.value).split("Invoked with")[0] == str(native.value).split("Invoked with")[0]
    # A NumPy M goes to the NumPy module, which reads CPU tensors as arrays.
    out = getattr(velmora, name)(M.numpy(), torch.tensor([0.5, 0.5]), torch.tensor([0.5, 0.5]), 0.1)
    assert isinstance(out["plan"], np.ndarray)


def test_tensor_without_the_torch_module_is_a_type_error(name, torch_modules, monkeypatch):
    torch, _ = torch_modules
    # What a build without PyTorch looks like: no velmora._gpu_torch to import.
    monkeypatch.setitem(sys.modules, "velmora._gpu_torch", None)
    with pytest.raises(TypeError, match=r"no PyTorch module \(velmora._gpu_torch"):
        getattr(velmora, name)(torch.eye(2), torch.tensor([0.5, 0.5]), torch.tensor([0.5, 0.5]), 0.1)


def test_tensor_subclass_goes_to_torch(torch_modules):
    torch, _ = torch_modules
    M = torch.nn.Parameter(torch.tensor([[0.0, 1.0], [1.0, 0.0]], dtype=torch.float64), requires_grad=False)
    out = velmora.sinkhorn_bcd(M, torch.tensor([0.5, 0.5]), torch.tensor([0.5, 0.5]), 0.1)
    assert isinstance(out["plan"], torch.Tensor)


# ------------------------------------------------------------ the package


def run_python(code):
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_import_and_numpy_calls_do_not_import_torch():
    out = run_python(
        "import sys\n"
        "import velmora\n"
        "assert 'torch' not in sys.modules, 'import velmora imported torch'\n"
        "out = velmora.sinkhorn_splr([[0.0, 1.0], [1.0, 0.0]], [0.5, 0.5], [0.5, 0.5], 0.1)\n"
        "out = velmora.sinkhorn_bcd([[0.0, 1.0], [1.0, 0.0]], [0.5, 0.5], [0.5, 0.5], 0.1)\n"
        "assert 'torch' not in sys.modules, 'a NumPy call imported torch'\n"
        "assert 'velmora._gpu_torch' not in sys.modules\n"
        "print('ok')\n"
    )
    assert out.strip() == "ok"


def test_all():
    assert velmora.__all__ == ["sinkhorn_bcd", "sinkhorn_splr", "Problem", "solve", "solve_sample", "solve_batch",
                               "SolveResult", "LazyPlan", "Policy", "default_policy", "cost_matrix", "marginal_error",
                               "TARGET"]
    for public in velmora.__all__:
        assert hasattr(velmora, public)
    assert velmora.TARGET in ("host", "cuda", "emulated")


def test_docstrings_name_every_argument_option_result_and_error(name):
    doc = getattr(velmora, name).__doc__
    for word in ["M", "a", "b", "reg", "tol", "max_iter", "verbose", *OPTIONS["sinkhorn_splr"],
                 '"niter"', '"plan"', '"dual"', "RuntimeError", "TypeError", "MemoryError", "torch.Tensor",
                 "default 1e-6", "default 1000", "0 (default)"]:
        assert word in doc, f"{name} docstring does not mention {word}"
    if name == "sinkhorn_splr":
        for default in ["min(10 / min(n, m), 1)", "default 0.001", "default 30", "default 3"]:
            assert default in doc


def test_module_docstring_example_runs():
    result = doctest.testmod(velmora, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0


def test_stub_matches_the_module():
    stub = pathlib.Path(velmora.__file__).with_suffix(".pyi")
    if not stub.exists():
        pytest.skip(f"no stub beside {velmora.__file__}")
    tree = ast.parse(stub.read_text())
    functions = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, []).append(node)
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets):
            assert ast.literal_eval(node.value) == velmora.__all__
    one_call = {name: functions.pop(name) for name in ("solve", "solve_sample", "solve_batch", "default_policy",
                                                       "cost_matrix", "marginal_error")}
    for node in functions.pop("Problem"):  # torch.Tensor, then array-like
        names = [a.arg for a in node.args.args + node.args.kwonlyargs]
        assert names == list(inspect.signature(velmora.Problem).parameters)
    for fname, (node,) in one_call.items():
        signature = inspect.signature(getattr(velmora, fname))
        assert [a.arg for a in node.args.args + node.args.kwonlyargs] == list(signature.parameters)
        defaults = [p.default for p in signature.parameters.values() if p.default is not inspect.Parameter.empty]
        stub_defaults = node.args.defaults + [d for d in node.args.kw_defaults if d is not None]
        assert [ast.literal_eval(d) for d in stub_defaults] == defaults
    assert sorted(functions) == NAMES
    for fname, overloads in functions.items():
        assert len(overloads) == 2  # torch.Tensor, then array-like
        params = list(inspect.signature(getattr(velmora, fname)).parameters)
        for node in overloads:
            args = [a.arg for a in node.args.args] + [node.args.kwarg.arg]
            assert args == params
            assert [ast.literal_eval(d) for d in node.args.defaults] == [1e-6, 1000, 0]
    annotations = [ast.unparse(node.args.args[0].annotation) for node in functions["sinkhorn_bcd"]]
    assert annotations == ["torch.Tensor", "npt.ArrayLike"]
