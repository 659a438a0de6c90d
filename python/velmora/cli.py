"""The ``velmora`` command line: ``velmora solve`` solves one transport
problem stored in .npy/.npz files and writes the result to an .npz file.

Entry point ``main`` (console script ``velmora``, also ``python -m velmora``).
Every error (a file that cannot be read, wrong shapes, bad numbers, a bad
option value) prints one line ``velmora: error: <message>`` on standard error
and exits with status 2; Ctrl-C exits with status 130, SIGTERM with 143 (the
temporary output file removed).
"""

import argparse
import importlib.metadata
import math
import os
import signal
import stat
import sys
import tempfile
import threading
import time

import numpy as np

import velmora

PROG = "velmora"
EXIT_ERROR = 2
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143  # 128 + SIGTERM, as for Ctrl-C
EXIT_BROKEN_PIPE = 141  # as a shell reports a process ended by SIGPIPE
INT32_MAX = 2**31 - 1

SOLVERS = {"bcd": "sinkhorn_bcd", "splr": "sinkhorn_splr"}
METHODS = ("auto", *sorted(SOLVERS))
DEFAULT_METHOD = "auto"
# --method auto runs velmora.solve, whose tol is on the full marginal error;
# bcd and splr call the solver directly with its own stopping test.
DEFAULT_TOL = {"auto": 1e-9, "bcd": 1e-6, "splr": 1e-6}
DEFAULT_MAX_ITER = 1000  # bcd and splr; auto: velmora.solve's caps
METRICS = ("sqeuclidean", "euclidean")

# The options of sinkhorn_splr only: their argparse names are the solver's
# keywords.
SPLR_OPTIONS = ("density", "shift", "sparsity_pattern_cycle", "candidate_sinkhorn_iter")

class CliError(Exception):
    """A user error: reported as one line, exit status 2."""


# ----------------------------------------------------------------- parsing


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line, ``velmora: error: <message>``, status 2."""

    def error(self, message):
        hint = f" (see '{self.prog} --help')"
        _print_error(message + hint)
        sys.exit(EXIT_ERROR)


def _number(kind, check=None, what=""):
    """An argparse type: `kind` (int or float) and, when given, `check`."""

    def convert(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"invalid {'integer' if kind is int else 'number'}: {text!r}") from None
        if check is not None and not check(value):
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}")
        return value

    return convert


def _in_int32(lo):
    return lambda v: lo <= v <= INT32_MAX


SOLVE_DESCRIPTION = """\
Solve one entropic-regularised optimal transport problem and write the plan
and the dual potentials to an .npz file.

The problem comes in one of three forms:
  --cost M.npy          an n x m cost matrix
  --problem P.npz       an archive holding the arrays M, and optionally a and b
  --source X.npy --target Y.npy
                        two point clouds (n x d and m x d); the cost is
                        --metric between every pair of points, not rescaled
Weights: --a (length n) and --b (length m), uniform when not given.
Files are read with NumPy, never with pickle.
"""

SOLVE_EPILOG = """\
Output (.npz, at exactly the path given): plan (n x m), dual (n + m: alpha,
then beta), niter, solver ("auto", "bcd" or "splr"), method (the solver or
solvers that ran), value (entropic OT value, KL regularisation), error (full
marginal error ||P1 - a||_2 + ||P^T 1 - b||_2) and reg. A file is written
through a temporary file renamed onto it (a symbolic link is followed: the
file it points to is replaced); a character device or FIFO (/dev/null) is
written in place, and so is standard output (/dev/stdout, the summary then
goes to standard error); a directory, block device or socket is refused.
A summary line follows on standard output with the method, the value and
the error. Errors print one line, "velmora: error: ...", and exit with
status 2; Ctrl-C exits with status 130, SIGTERM with 143.

Which method: auto (the default, velmora.solve) starts with Sinkhorn and
hands over to splr when Sinkhorn would need too many iterations; its --tol
is on the full marginal error. bcd and splr force one solver, with that
solver's own stopping test.

Point clouds with --lazy: the costs are computed in every pass of both
solvers and the n x m matrix is never formed (--method auto, metrics
sqeuclidean and euclidean); the output then holds no plan (dual, niter,
value and error only).

Examples:
  velmora solve --cost M.npy --a a.npy --b b.npy --reg 0.01 -o plan.npz
  velmora solve --source X.npy --target Y.npy --metric euclidean --reg 0.05 \\
      --method bcd -o plan.npz
  velmora solve --source X.npy --target Y.npy --lazy --reg 0.01 -o dual.npz
"""


def _version():
    try:
        return importlib.metadata.version("velmora")
    except importlib.metadata.PackageNotFoundError:  # run from a build tree, not installed
        return "(not installed)"


def build_parser():
    parser = _Parser(
        prog=PROG,
        description="Velmora: entropic-regularised optimal transport.",
        epilog="Run 'velmora solve --help' for the options of the solve command.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()} (target {velmora.TARGET})")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    p = commands.add_parser(
        "solve",
        help="solve a problem stored in .npy/.npz files",
        description=SOLVE_DESCRIPTION,
        epilog=SOLVE_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )

    inputs = p.add_argument_group("problem (one form)")
    inputs.add_argument("--cost", metavar="M.npy", help="cost matrix, n x m (.npy)")
    inputs.add_argument("--problem", metavar="P.npz", help="archive with arrays M, and optionally a and b")
    inputs.add_argument("--source", metavar="X.npy", help="source points, n x d (.npy); needs --target")
    inputs.add_argument("--target", metavar="Y.npy", help="target points, m x d (.npy); needs --source")
    inputs.add_argument("--metric", choices=METRICS, default=None,
                        help="cost between points: sqeuclidean (default) = squared Euclidean distance, "
                             "euclidean = Euclidean distance")
    inputs.add_argument("--lazy", action="store_true",
                        help="point clouds: compute the costs in every pass, never the n x m matrix "
                             "(--method auto; the output has no plan)")
    inputs.add_argument("--a", metavar="a.npy", help="row weights, length n (default: uniform, 1/n each)")
    inputs.add_argument("--b", metavar="b.npy", help="column weights, length m (default: uniform, 1/m each)")

    solver = p.add_argument_group("solver")
    solver.add_argument("--method", "--solver", dest="method", choices=METHODS, default=DEFAULT_METHOD,
                        help="auto = chosen per problem (velmora.solve), bcd = log-domain Sinkhorn "
                             "(sinkhorn_bcd), splr = sparse-plus-low-rank quasi-Newton (sinkhorn_splr); "
                             f"default {DEFAULT_METHOD} (--solver is another name of this option)")
    solver.add_argument("--reg", required=True, metavar="REG", type=_number(float),
                        help="regularisation, a finite number > 0 (required)")
    solver.add_argument("--tol", metavar="TOL", type=_number(float, lambda v: v >= 0, "a number >= 0"),
                        default=None,
                        help="tolerance: auto stops when the full marginal error is below it (default "
                             "1e-9); splr when the gradient norm is (default 1e-6), bcd when the iterate "
                             "stops moving and the row sums are within it of a (default 1e-6)")
    solver.add_argument("--max-iter", metavar="N", type=_number(int, _in_int32(0), "an integer in [0, 2^31-1]"),
                        default=None, help="largest number of iterations (default 1000; auto: of all solvers "
                                           "together, default at most 100000 for bcd and 5000 for splr)")
    solver.add_argument("--x0", metavar="x0.npy", help="initial dual vector, length n + m (default zeros)")
    solver.add_argument("--verbose", metavar="N", type=_number(int, _in_int32(0), "an integer in [0, 2^31-1]"),
                        default=0,
                        help="solver output on standard output: 0 none (default); 1 a report at the end, and "
                             "for splr one line per iteration (auto: one line per solver run); 2 and 3 (splr) "
                             "add per-iteration details and timings")

    splr = p.add_argument_group("splr options (--method splr only)")
    splr.add_argument("--density", metavar="D", type=_number(float, lambda v: 0 <= v <= 1, "in [0, 1]"),
                      help="largest fraction of the plan entries kept in the sparse Hessian "
                           "(default min(10 / min(n, m), 1))")
    splr.add_argument("--shift", metavar="S", type=_number(float, lambda v: 0 <= v < math.inf, "a number >= 0"),
                      help="cap of the diagonal shift of the sparse Hessian (default 0.001)")
    splr.add_argument("--sparsity-pattern-cycle", metavar="K",
                      type=_number(int, _in_int32(1), "an integer in [1, 2^31-1]"),
                      help="iterations between refreshes of the sparsity pattern (default 30)")
    splr.add_argument("--candidate-sinkhorn-iter", metavar="K",
                      type=_number(int, lambda v: -INT32_MAX - 1 <= v <= INT32_MAX, "a 32-bit integer"),
                      help="Sinkhorn candidate: 0 none, K > 0 sweeps per candidate, negative: sweep until "
                           "the factorisation is due (default 3)")

    output = p.add_argument_group("output")
    output.add_argument("-o", "--output", required=True, metavar="OUT.npz",
                   help="where to write the result (required; a file is replaced if it exists, through a "
                        "link the file it points to; a device, FIFO or standard output is written in place)")
    return parser


# ----------------------------------------------------------------- inputs


def _print_error(message):
    message = " ".join(str(message).split()) or "unknown error"
    print(f"{PROG}: error: {message}", file=sys.stderr, flush=True)


def _read(path, flag):
    """The contents of a .npy (an array) or .npz (an open NpzFile) file."""
    try:
        with open(path, "rb") as f:
            magic = f.read(6)
    except OSError as exc:
        raise CliError(f"cannot read {flag} {path!r}: {exc.strerror or exc}") from None
    if not (magic.startswith(b"\x93NUMPY") or magic.startswith(b"PK\x03\x04") or magic.startswith(b"PK\x05\x06")):
        raise CliError(f"{flag} {path!r} is not a .npy or .npz file")
    try:
        return np.load(path, allow_pickle=False)
    except MemoryError:
        raise CliError(f"not enough memory to read {flag} {path!r}") from None
    except Exception as exc:  # numpy's many ways of refusing a file
        raise CliError(f"cannot read {flag} {path!r}: {exc}") from None


def _real_array(array, what):
    if not isinstance(array, np.ndarray):
        raise CliError(f"{what}: expected an array, found {type(array).__name__}")
    if array.dtype.kind not in "biuf":
        raise CliError(f"{what}: expected real numbers, found dtype {array.dtype}")
    return array


def load_array(path, flag):
    """One array from a .npy file."""
    content = _read(path, flag)
    if not isinstance(content, np.ndarray):
        content.close()
        hint = "; for an archive with M, a and b use --problem" if flag == "--cost" else ""
        raise CliError(f"{flag} {path!r} is an .npz archive, expected a .npy file{hint}")
    return _real_array(content, f"{flag} {path!r}")


def load_archive(path, flag="--problem"):
    """The arrays of an .npz archive, by name."""
    content = _read(path, flag)
    if isinstance(content, np.ndarray):
        raise CliError(f"{flag} {path!r} is a .npy file, expected an .npz archive with arrays M, a, b")
    try:
        with content:
            names = list(content.files)
            arrays = {name: content[name] for name in names}
    except MemoryError:
        raise CliError(f"not enough memory to read {flag} {path!r}") from None
    except Exception as exc:
        raise CliError(f"cannot read {flag} {path!r}: {exc}") from None
    return arrays


def uniform(k):
    return np.full(k, 1.0 / k) if k > 0 else np.empty(0)


def _points(path, flag):
    X = load_array(path, flag)
    if X.ndim != 2:
        raise CliError(f"{flag} {path!r} must be a 2D array (points x coordinates), found shape {X.shape}")
    if not np.isfinite(X).all():
        raise CliError(f"{flag} {path!r} must contain only finite coordinates")
    return X


def _check_weights(w, what):
    """Finite and >= 0, checked before the masses are compared (a negative
    weight also makes the masses differ)."""
    bad = ~np.isfinite(w)
    if bad.any():
        raise CliError(f"{what} must contain only finite weights, found {w[bad].flat[0].item()!r}")
    negative = w < 0
    if negative.any():
        index = tuple(int(i) for i in np.argwhere(negative)[0])
        raise CliError(f"{what} must not contain negative weights, found {w[index].item()!r} at index "
                       f"{index[0] if len(index) == 1 else index}")


def load_problem(args):
    """(M, a, b) from the options; weights uniform where not given."""
    forms = [name for name, given in (("--cost", args.cost), ("--problem", args.problem),
                                      ("--source/--target", args.source or args.target)) if given]
    if len(forms) != 1:
        raise CliError(("give only one problem form, not " + " and ".join(forms)) if forms else
                       "no problem given: use --cost M.npy, --problem P.npz, or --source X.npy --target Y.npy")
    if args.metric is not None and not (args.source or args.target):
        raise CliError("--metric applies to point clouds (--source and --target) only")
    if args.lazy and not (args.source or args.target):
        raise CliError("--lazy applies to point clouds (--source and --target) only")
    if args.lazy and args.method != "auto":
        raise CliError(f"--lazy runs --method auto (velmora.solve_sample with online costs), not {args.method}")

    a = load_array(args.a, "--a") if args.a else None
    b = load_array(args.b, "--b") if args.b else None
    a_from, b_from = f"--a {args.a!r}", f"--b {args.b!r}"

    if args.source or args.target:
        if not (args.source and args.target):
            raise CliError("--source and --target go together")
        X = _points(args.source, "--source")
        Y = _points(args.target, "--target")
        if X.shape[1] != Y.shape[1]:
            raise CliError(f"--source points have {X.shape[1]} coordinates, --target points {Y.shape[1]}")
        if a is not None and a.shape != (X.shape[0],):
            raise CliError(f"--a must have one weight per source point ({X.shape[0]}), found shape {a.shape}")
        if b is not None and b.shape != (Y.shape[0],):
            raise CliError(f"--b must have one weight per target point ({Y.shape[0]}), found shape {b.shape}")
        metric = args.metric or "sqeuclidean"
        if args.lazy:
            for w, what in ((a, a_from), (b, b_from)):
                if w is not None:
                    _check_weights(w, what)
            return (X, Y, metric), a, b
        try:
            M = velmora.cost_matrix(X, Y, metric)
        except MemoryError:
            raise CliError(f"not enough memory for the {X.shape[0]} x {Y.shape[0]} cost matrix") from None
        except ValueError as exc:  # an overflow: rescale the points
            raise CliError("--source/--target: " + str(exc).removeprefix("cost_matrix: ")) from None
    elif args.problem:
        arrays = load_archive(args.problem)
        if "M" not in arrays:
            found = ", ".join(arrays) or "none"
            raise CliError(f"--problem {args.problem!r} has no array named M (found: {found})")
        M = _real_array(arrays["M"], f"--problem {args.problem!r}: M")
        for name, given, flag in (("a", a, "--a"), ("b", b, "--b")):
            if name in arrays and given is not None:
                raise CliError(f"{name} is given twice: in --problem {args.problem!r} and by {flag}")
        if "a" in arrays:
            a_from = f"--problem {args.problem!r}: a"
            a = _real_array(arrays["a"], a_from)
        if "b" in arrays:
            b_from = f"--problem {args.problem!r}: b"
            b = _real_array(arrays["b"], b_from)
    else:
        M = load_array(args.cost, "--cost")

    for w, what in ((a, a_from), (b, b_from)):
        if w is not None:
            _check_weights(w, what)
    if M.ndim != 2 and (a is None or b is None):
        raise CliError(f"M must be a 2D array, found shape {M.shape}")
    if a is None:
        a = uniform(M.shape[0])
    if b is None:
        b = uniform(M.shape[1])
    return M, a, b


def solver_options(args):
    """Keyword options for the solver, from the options given."""
    given = [name for name in SPLR_OPTIONS if getattr(args, name) is not None]
    if given and args.method != "splr":
        flags = ", ".join("--" + name.replace("_", "-") for name in given)
        raise CliError(f"{flags} {'applies' if len(given) == 1 else 'apply'} to --method splr only")
    options = {name: getattr(args, name) for name in given}
    if args.x0:
        options["x0"] = load_array(args.x0, "--x0")
    return options


# ----------------------------------------------------------------- output


class _Output:
    """Where the result goes, decided before the solve so that a destination
    that cannot be written is reported before any work.

    A regular file or a new path is written through a temporary file beside
    it, renamed onto it at the end (a reader never sees half a file); a
    symbolic link to one is followed: the file it points to is replaced and
    the link stays. A character device (/dev/null) or a FIFO is written in
    place, and so is this process's standard output or error (/dev/stdout):
    renaming onto them would replace the device or the link. A directory,
    block device or socket is refused."""

    def __init__(self, path):
        self.path = path
        self.stream = None  # a standard stream's descriptor (1 or 2) written in place
        self.tmp = None
        try:
            st = os.stat(path)  # through any links
        except FileNotFoundError:
            st = None  # a new file, or the missing target of a link
        except OSError as exc:
            raise CliError(f"cannot write --output {path!r}: {exc.strerror or exc}") from None
        if st is not None:
            for fd in (1, 2):
                try:
                    same = os.path.samestat(st, os.fstat(fd))
                except OSError:
                    same = False
                if same:
                    self.stream = fd
                    return
            kind = st.st_mode
            if stat.S_ISDIR(kind):
                raise CliError(f"--output {path!r} is a directory")
            if stat.S_ISCHR(kind) or stat.S_ISFIFO(kind):
                if not os.access(path, os.W_OK):
                    raise CliError(f"cannot write --output {path!r}: Permission denied")
                self.in_place = True
                return
            if not stat.S_ISREG(kind):
                what = "a block device" if stat.S_ISBLK(kind) else "a socket" if stat.S_ISSOCK(kind) else \
                    "not a regular file"
                raise CliError(f"--output {path!r} is {what}: give the path of a file")
        self.in_place = False
        self.target = os.path.realpath(path)  # the file a link points to
        folder = os.path.dirname(self.target)
        try:
            fd, self.tmp = tempfile.mkstemp(prefix=".velmora-", suffix=".npz.tmp", dir=folder)
        except OSError as exc:
            raise CliError(f"cannot write --output {path!r}: {exc.strerror or exc}") from None
        os.close(fd)

    def write(self, result, solver):
        try:
            if self.stream is not None:
                sys.stdout.flush()
                sys.stderr.flush()
                with os.fdopen(os.dup(self.stream), "wb") as f:
                    _save(f, result, solver)
            elif self.in_place:
                with open(self.path, "wb") as f:
                    _save(f, result, solver)
            else:
                with open(self.tmp, "wb") as f:
                    _save(f, result, solver)
                umask = os.umask(0)
                os.umask(umask)
                os.chmod(self.tmp, 0o666 & ~umask)  # as an ordinary new file, not mkstemp's 0600
                os.replace(self.tmp, self.target)
                self.tmp = None
        except OSError as exc:
            raise CliError(f"cannot write --output {self.path!r}: {exc.strerror or exc}") from None

    def discard(self):
        """Remove the temporary file, if it is still there."""
        if self.tmp is not None and os.path.exists(self.tmp):
            os.unlink(self.tmp)
        self.tmp = None


def _save(f, result, solver):
    """The .npz of a SolveResult; dual: f then g, as the solvers' x0. An
    online result has no plan to save."""
    plan = {} if result.lazy_plan is not None else {"plan": result.plan}
    np.savez(f, **plan, dual=np.concatenate(result.potentials), niter=np.int64(result.niter),
             solver=np.str_(solver), method=np.str_(result.method), value=np.float64(result.value),
             error=np.float64(result.error), reg=np.float64(result.reg))


class _Terminated(BaseException):
    """SIGTERM arrived: leave as Ctrl-C does, removing what was being written."""


class _TerminateAsInterrupt:
    """While active, SIGTERM raises _Terminated in the main thread (once), so
    that the temporary output file is removed on the way out."""

    def __enter__(self):
        self.previous = None
        self.raised = False
        if threading.current_thread() is threading.main_thread():
            self.previous = signal.signal(signal.SIGTERM, self._handler)
        return self

    def _handler(self, signum, frame):
        if not self.raised:  # a second SIGTERM does not interrupt the clean-up
            self.raised = True
            raise _Terminated()

    def __exit__(self, *exc):
        if self.previous is not None:
            signal.signal(signal.SIGTERM, self.previous)
        return False


# ----------------------------------------------------------------- solve


def _max_iter(args):
    return DEFAULT_MAX_ITER if args.max_iter is None else args.max_iter


def _run(args, M, a, b, options):
    """The solve the options ask for, as a velmora.SolveResult."""
    tol = DEFAULT_TOL[args.method] if args.tol is None else args.tol
    if args.lazy:
        X, Y, metric = M
        x0 = options.pop("x0", None)
        init = None
        if x0 is not None:
            x0 = np.asarray(x0, dtype=np.float64)
            if x0.ndim != 1 or x0.shape[0] != X.shape[0] + Y.shape[0]:
                raise CliError("x0 must be a 1D array of length n + m")
            init = (x0[:X.shape[0]], x0[X.shape[0]:])
        if not args.reg > 0:
            raise CliError(f"reg must be a finite number greater than 0, found {args.reg!r}")
        return velmora.solve_sample(X, Y, a, b, metric=metric, reg=args.reg, tol=tol, max_iter=args.max_iter,
                                    potentials_init=init, verbose=args.verbose > 0, lazy=True)
    if args.method == "auto":
        x0 = options.pop("x0", None)
        init = None
        if x0 is not None:
            x0 = np.asarray(x0, dtype=np.float64)
            if M.ndim != 2:  # n + m below needs both
                raise CliError(f"M must be a 2D array, found shape {M.shape}")
            if x0.ndim != 1 or x0.shape[0] != M.shape[0] + M.shape[1]:
                raise CliError("x0 must be a 1D array of length n + m")
            init = (x0[:M.shape[0]], x0[M.shape[0]:])
        if not args.reg > 0:
            # velmora.solve takes reg=0 as exact transport; this command solves the entropic problem.
            raise CliError(f"reg must be a finite number greater than 0, found {args.reg!r}")
        return velmora.solve(M, a, b, reg=args.reg, tol=tol, max_iter=args.max_iter, potentials_init=init,
                             verbose=args.verbose > 0)
    max_iter = _max_iter(args)
    name = SOLVERS[args.method]
    out = getattr(velmora, name)(M, a, b, args.reg, tol=tol, max_iter=max_iter, verbose=args.verbose, **options)
    if not np.isfinite(out["plan"]).all():
        raise _NonFinite()
    return velmora.SolveResult.from_native(out, M, a, b, args.reg, method=name, tol=tol, max_iter=max_iter)


class _NonFinite(Exception):
    """A plan with non-finite entries: nothing is written."""


def solve(args):
    M, a, b = load_problem(args)
    options = solver_options(args)
    with _TerminateAsInterrupt():
        output = _Output(args.output)
        try:
            sys.stdout.flush()  # before the solver's own (C++) output
            start = time.perf_counter()
            try:
                result = _run(args, M, a, b, options)
                if not (np.isfinite(np.concatenate(result.marginals)).all() if args.lazy else
                        np.isfinite(result.plan).all()):
                    raise _NonFinite()
            except (RuntimeError, TypeError, ValueError) as exc:  # the library's checks of shapes and numbers
                raise CliError(str(exc)) from None
            except _NonFinite:
                raise CliError("the solver returned a plan with non-finite entries (an overflow: is reg too small "
                               "for the costs?); nothing written") from None
            seconds = time.perf_counter() - start
            output.write(result, args.method)
        finally:
            output.discard()

    if args.lazy:
        n, m = result.lazy_plan.shape
        a = np.full(n, 1.0 / n) if a is None else np.asarray(a, dtype=np.float64)
        b = np.full(m, 1.0 / m) if b is None else np.asarray(b, dtype=np.float64)
        rows, columns = (float(np.linalg.norm(r - w)) for r, w in zip(result.marginals, (a, b)))
    else:
        errors = velmora.marginal_error(result.plan, np.asarray(a, dtype=np.float64),
                                        np.asarray(b, dtype=np.float64))
        rows, columns = errors.rows, errors.columns
        n, m = result.plan.shape
    if args.method == "auto":
        limit = {"max_iter": " (max-iter reached)", "stalled": " (stopped above --tol)"}.get(result.status, "")
    else:  # the solver's own test, not the full error, decides when it stops
        limit = " (max-iter reached)" if result.niter >= _max_iter(args) else ""
    # With the result on standard output, the summary goes to standard error.
    print(f"{PROG}: {args.method}, {n} x {m}, reg {args.reg:g}: method {result.method}, {result.niter} "
          f"iterations{limit} in {seconds:.3g} s, value {result.value:.10g}, marginal error {result.error:.2e} "
          f"({rows:.2e} rows, {columns:.2e} columns), wrote {args.output}",
          file=sys.stderr if output.stream == 1 else sys.stdout, flush=True)
    return 0


def main(argv=None):
    """Run the command line with `argv` (default sys.argv[1:]); returns the
    exit status."""
    try:
        args = build_parser().parse_args(argv)
        if args.command == "solve":
            return solve(args)
        raise CliError(f"unknown command {args.command!r}")  # pragma: no cover (argparse refuses it)
    except CliError as exc:
        _print_error(exc)
    except MemoryError as exc:
        _print_error(f"out of memory: {exc}" if str(exc) else "out of memory")
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
    except _Terminated:
        print(f"{PROG}: terminated", file=sys.stderr, flush=True)
        return EXIT_TERMINATED
    except BrokenPipeError:
        # Standard output closed early (`velmora solve ... | head -1`): no
        # traceback, and nothing more written to it at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    return EXIT_ERROR
