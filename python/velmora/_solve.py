"""One call for entropic optimal transport: ``solve``, ``solve_sample`` and
``solve_batch``, over the two native solvers.

The keywords follow POT's ``ot.solve`` where they mean the same. The result
is a :class:`SolveResult` with POT's attribute names. ``method=None`` picks the
solver (see :func:`solve`) as a policy says (``velmora._policy``: its
constants, one table per target, and what to run next); this module runs
what it says and assembles the result. ``tol`` is always on the full
marginal error ``||P 1 - a||_2 + ||P^T 1 - b||_2``, whatever the solver's own
stopping test.

NumPy in, NumPy out; PyTorch tensors in, tensors out (on ``M``'s device, in
its dtype). PyTorch, Dask and tqdm are imported only when used.
"""

import math
import time
import warnings

import numpy as np

import velmora
from velmora import _exact, _online, _pot_compat
from velmora._policy import BCD, SPLR, Chunk, Policy, Step, default_policy
# SolveResult is defined in _result and named here too: pickles written when
# it lived in this module name velmora._solve.SolveResult.
from velmora._result import (REG_TYPES, SolveResult, _envelope, _grad_weights, _is_tensor, _Ops, _same_mass,
                             _torch, _value_and_grads, marginal_error, with_linear_grad)

METHODS = ("sinkhorn_bcd", "sinkhorn_splr")
# The automatic choice at each reg of a schedule from a larger reg down to reg.
SCHEDULE = "schedule"
GRADS = ("envelope", "detach")
DEFAULT_TOL = 1e-9


# --- argument checks ---------------------------------------------------------


def _check_reg(reg, name="solve"):
    if reg is None:
        raise ValueError(f"{name}: reg=None asks for exact (unregularised) optimal transport; velmora solves the "
                         "entropic problem only: give reg > 0, e.g. reg=1e-2 for costs of order 1")
    if isinstance(reg, bool) or not isinstance(reg, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name}: reg must be a real number, found {type(reg).__name__}")
    reg = float(reg)
    if not (math.isfinite(reg) and reg > 0):
        raise ValueError(f"{name}: reg must be a finite number greater than 0, found {reg!r}")
    return reg


def _check_options(reg_type, method, grad, tol, name="solve", relaxed=False):
    key = str(reg_type).lower() if isinstance(reg_type, str) else None
    if key not in REG_TYPES:
        raise ValueError(f"{name}: reg_type must be 'KL' or 'entropy', found {reg_type!r}")
    if relaxed and REG_TYPES[key] != "KL":
        # With free marginals the reference measure changes the plan, not
        # only the value: 1 instead of a x b is another problem.
        raise NotImplementedError(f"{name}: unbalanced transport with reg_type={reg_type!r} (the entropy's "
                                  "reference measure 1) is not implemented in velmora; reg_type='KL' (reference "
                                  "a x b) is")
    if method == "auto":
        method = None
    if method is not None and method not in METHODS + (SCHEDULE,):
        raise ValueError(f"{name}: method must be None (automatic), 'sinkhorn_bcd', 'sinkhorn_splr' or "
                         f"'schedule', found {method!r}")
    if grad == "autodiff":
        raise ValueError(f"{name}: grad='autodiff' is not supported (the solvers are native code); use "
                         "grad='envelope' (gradients of the value at the optimum) or grad='detach' (none)")
    if grad not in GRADS:
        raise ValueError(f"{name}: grad must be 'envelope' or 'detach', found {grad!r}")
    if tol is not None and (isinstance(tol, bool) or not isinstance(tol, (int, float, np.integer, np.floating))):
        # float() would read '1e-3' and True as numbers.
        raise TypeError(f"{name}: tol must be a real number, found {type(tol).__name__}")
    tol = DEFAULT_TOL if tol is None else float(tol)
    if not tol >= 0:
        raise ValueError(f"{name}: tol must be a number >= 0, found {tol!r}")
    return REG_TYPES[key], method, tol


def _check_policy(policy, name="solve"):
    if policy is None:
        return default_policy()
    if not isinstance(policy, Policy):
        raise TypeError(f"{name}: policy must be a velmora.Policy (e.g. dataclasses.replace("
                        f"velmora.default_policy(), ...)), found {type(policy).__name__}")
    return policy


# --- the driver ----------------------------------------------------------------
# _Run runs what it is told and reports; the policy (velmora._policy) says
# what to run next; _auto, _finish and _hand_over connect the two.


class _Run:
    """One solve in progress on one native problem: the problem holds the
    current dual (what the next solver run continues from) and reports the
    full marginal error of each run's iterate; this keeps the best dual met
    (what is returned), the iterations each solver has spent and the stages
    run. The plan is formed once, at the end, from the best dual."""

    def __init__(self, ops, M, a, b, reg, tol, caps, total, x0, verbose, policy, unbalanced=None):
        self.ops, self.M, self.a, self.b, self.reg, self.tol = ops, M, a, b, reg, tol
        self.caps, self.total = caps, total
        self.policy = policy  # for the sharpness it reports
        self.unbalanced = unbalanced
        self.shape = (a.shape[0], b.shape[0])
        # Checked and staged once (the native solvers' checks and errors).
        self.problem = self._make_problem()
        if x0 is not None:
            self.problem.set_dual(x0)
        self.error = math.inf  # of the current dual
        # (dual, error) with the smallest error met; None: the current dual
        # is the best one (kept in the problem, not copied).
        self.best = None
        self.best_error = math.inf
        self.current_is_best = False
        self.ran = False
        self.used = {name: 0 for name in METHODS}
        self.stages = []  # [name, iterations, options]
        self.verbose = verbose
        self.stalled = False  # SPLR stopped above tol before its budget (rounding, a non-finite objective)
        self.passed = set()  # warnings passed on to the caller: each once
        # The runs report the full error from the sums of their passes (BCD
        # takes its columns as exact after a beta update); the plan returned
        # is measured. When the two disagree at tol, the runs aim lower by
        # what the report missed.
        self.slack = 0.0
        self.measured = False  # best_error is the returned plan's, not a run's report
        self.value_linear = None  # <P, M> of the plan finish() formed, when it summed it
        self.last_pace = 0.0  # decades of the full error per unit of work over the last run (_pace)

    def _make_problem(self):
        return velmora.Problem(self.M, self.a, self.b, self.reg, unbalanced=self.unbalanced)

    def _run_options(self):
        """The problem's own options of an SPLR run."""
        return {"stored_plan_trials": self.policy.splr_stored_plan_trials}

    def _cost_rows(self, rows, cols=None):
        """The costs of the sampled rows (all columns, or those of cols)."""
        block = self.M[rows]
        return block if cols is None else block[:, cols]

    @staticmethod
    def _label(name, options):
        return name + (f"({', '.join(options)})" if options else "")

    def left(self, name):
        return min(self.caps[name] - self.used[name], self.total - sum(self.used.values()))

    def run(self, name, iterations, native_tol, **options):
        """Up to `iterations` iterations of solver `name` from the current
        dual; returns the iterations done."""
        iterations = min(iterations, self.left(name))
        if iterations <= 0:
            return 0
        if self.current_is_best:
            self.best = (self.problem.dual, self.error)  # the run may move past it
        key = "niter_bcd" if name == BCD else "niter_splr"
        before = self.problem.info[key]
        error_before = self.error
        # Both runs also stop, as converged, once the full error meets tol.
        full_tol = self.tol - self.slack if self.tol - self.slack >= 0 else None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RuntimeWarning)
            if name == BCD:
                self.problem.run_bcd(iterations, native_tol, full_tol=full_tol)
            else:
                self.problem.run_splr(iterations, native_tol, full_tol=full_tol, **self._run_options(), **options)
        info = self.problem.info
        # SPLR's stops above its tol before its budget (its gradient stopped
        # falling in double precision, a non-finite objective) are handled
        # here, by Sinkhorn: their warnings are not the caller's.
        stopped = name == SPLR and info["stop"] in ("stalled", "nonfinite_objective")
        self.stalled = self.stalled or stopped
        for w in caught:
            if stopped and w.category is RuntimeWarning:
                continue
            if (w.category, str(w.message)) not in self.passed:
                self.passed.add((w.category, str(w.message)))
                warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
        done = int(info[key]) - before
        self.ran = True
        self._note(float(info["error"]))
        work = done * (1.0 if name == BCD else self.policy.splr_cost(options))
        self.last_pace = _pace(error_before, self.error, work)
        self.used[name] += done
        if self.stages and self.stages[-1][0] == name and self.stages[-1][2] == options:
            self.stages[-1][1] += done
        else:
            self.stages.append([name, done, options])
        if self.verbose:
            print(f"velmora.solve: {name} {done} iterations (tol {native_tol:.1e}), marginal error "
                  f"{self.error:.3e}", flush=True)
        return done

    def _note(self, error):
        """The error of the problem's current dual, after a run."""
        if math.isfinite(error) and error <= self.best_error:
            self.best, self.best_error, self.current_is_best, self.measured = None, error, True, False
            self.error = error
        elif math.isfinite(error):
            self.current_is_best = False
            self.error = error
        else:
            # No solver continues from a non-finite iterate: back to the best.
            self.current_is_best = False
            self.restore_best()

    def restore_best(self):
        """Continue from the best iterate instead of the current one."""
        if self.best is not None:
            self.problem.set_dual(self.best[0])
            self.error, self.current_is_best, self.best = self.best[1], True, None

    @property
    def converged(self):
        return self.best_error + (0.0 if self.measured else self.slack) <= self.tol

    def status(self):
        """"converged" (the best plan's error <= tol), "max_iter" (the last
        solver spent its budget) or "stalled" (the solvers stopped before)."""
        if self.converged:
            return "converged"
        if not self.stages or self.left(self.stages[-1][0]) <= 0:
            return "max_iter"
        return "stalled"

    def chunk(self, asked, done):
        """What a Sinkhorn chunk reports to the policy."""
        sharp = self.sharpness() if self.ran else None
        return Chunk(asked, done, self.used[BCD], self.error, sharp)

    def sharpness(self):
        """Fraction of the current plan's entries within the policy's
        sharp_factor of their row's largest, over a sample of its rows on
        the support. With P_ij = exp((f_i + g_j - M_ij) / reg), an entry is
        within the factor of its row's largest when g_j - M_ij is within
        -log(sharp_factor) reg of that row's largest: the sampled rows of M
        and the dual g give it, with no plan."""
        g = self.problem.dual[self.shape[0]:]
        rows = self._cost_rows(self._sample(self.a > 0), self._support(self.b > 0))
        if rows.shape[0] == 0 or rows.shape[1] == 0:
            return 0.0
        t = g[self._support(self.b > 0)][None, :] - rows
        top = t.max(dim=1, keepdim=True).values if self.ops.torch is not None else t.max(axis=1, keepdims=True)
        with np.errstate(invalid="ignore"):  # a row forbidden whole: -inf - -inf
            near = t >= top + math.log(self.policy.sharp_factor) * self.reg
        return float(near.sum()) / (rows.shape[0] * rows.shape[1])

    def kernel_sharpness(self):
        """Fraction of the entries of exp(-M / reg) within sharp_factor of
        their row's largest (M_ij within -log(sharp_factor) reg of the row's
        smallest), over a sample of rows. Forbidden pairs (+inf) do not
        count as near."""
        if self.shape[0] == 0 or self.shape[1] == 0:
            return 0.0  # refused by the solver, with its own message
        rows = self._cost_rows(self._sample(None))
        low = rows.min(dim=1, keepdim=True).values if self.ops.torch is not None else rows.min(axis=1, keepdims=True)
        with np.errstate(invalid="ignore"):  # inf - inf: a row forbidden whole (its weight is 0)
            near = (rows - low) <= -math.log(self.policy.sharp_factor) * self.reg
        return float(near.sum()) / (rows.shape[0] * rows.shape[1])

    def _support(self, positive):
        """Indices where `positive` holds, as the array library indexes."""
        if self.ops.torch is not None:
            return positive.nonzero().reshape(-1)
        return np.flatnonzero(positive)

    def _sample(self, positive):
        """At most sharp_sample_rows row indices, spread evenly over the rows
        (those where `positive` holds; every row for None): a pass over the
        whole matrix costs as much as a Sinkhorn iteration."""
        rows = self._support(positive) if positive is not None else (
            self.ops.torch.arange(self.shape[0], device=self.ops.device) if self.ops.torch is not None
            else np.arange(self.shape[0]))
        return rows[::max(1, -(-rows.shape[0] // self.policy.sharp_sample_rows))]

    def finish(self):
        """The plan, dual, marginals and full error of the best iterate,
        formed once; its error is measured on the plan returned."""
        self.restore_best()
        plan = self.problem.take_plan()  # its buffer, not a copy: one n x m beside M
        dual = self.problem.dual
        if self.ops.torch is None:
            # The marginals and <P, M> in one pass over the plan and M.
            r, c, self.value_linear = velmora._gpu_numpy.numpy._plan_summary(plan, self.M)
            marginals, rows, columns = (r, c), self.ops.norm(r - self.a), self.ops.norm(c - self.b)
        else:
            marginals, rows, columns = marginal_error(plan, self.a, self.b)
            self.value_linear = None
        if self.unbalanced is not None:
            ta, tb = self.targets(dual)
            rows, columns = self.ops.norm(marginals[0] - ta), self.ops.norm(marginals[1] - tb)
        reported, error = self.error, rows + columns
        self.best_error = self.error = error
        self.measured = True
        return plan, dual, marginals, error, reported

    def targets(self, dual):
        """What the plan's marginals are held to at `dual`: a and b, or for
        a relaxed side its optimality condition a exp(-f / lambda_a), with
        f = alpha - reg log(a) (0 where the weight is 0)."""
        if self.unbalanced is None:
            return self.a, self.b
        n = self.a.shape[0]
        return (relaxed_target(self.ops, self.a, dual[:n], self.reg, self.unbalanced[0]),
                relaxed_target(self.ops, self.b, dual[n:], self.reg, self.unbalanced[1]))

    def method(self):
        parts = []
        for name, iterations, options in self.stages:
            parts.append((self._label(name, [f"{k}={v:g}" for k, v in options.items()]), iterations))
        if len(parts) == 1:
            return parts[0][0]
        return " -> ".join(f"{text}[{iterations} it]" for text, iterations in parts) if parts else "none"


class _OnlineRun(_Run):
    """A _Run on a problem whose costs are computed from two point clouds
    (velmora._online.Clouds, on the support of the weights): the same
    choice and stopping, no n x m matrix; finish() forms no plan."""

    def __init__(self, clouds, reg, tol, caps, total, x0, verbose, policy):
        self.clouds = clouds
        super().__init__(_Ops(clouds.a), None, clouds.a, clouds.b, reg, tol, caps, total, x0, verbose, policy,
                         clouds.unbalanced)

    def _make_problem(self):
        return self.clouds.problem(self.reg)

    def _run_options(self):
        return {}  # no stored plan to take trials from

    @staticmethod
    def _label(name, options):
        return f"{name}({', '.join(['online'] + options)})"

    def _cost_rows(self, rows, cols=None):
        block = self.clouds.cost_rows(rows)
        return block if cols is None else block[:, cols]

    # The sampled rows' costs are formed as a block: at most this many.
    SAMPLED_COSTS = 1 << 21

    def _sample(self, positive):
        rows = super()._sample(positive)
        keep = max(1, self.SAMPLED_COSTS // max(1, self.shape[1]))
        return rows[::max(1, -(-rows.shape[0] // keep))]

    def finish(self):
        """(None, dual, marginals, error, reported) at the best iterate; the
        marginals from one online pass each, the error measured on them."""
        self.restore_best()
        dual = self.problem.dual
        marginals = self.clouds.sums(self.problem)
        ta, tb = self.targets(dual)
        error = self.ops.norm(marginals[0] - ta) + self.ops.norm(marginals[1] - tb)
        reported, self.best_error, self.error, self.measured = self.error, error, error, True
        return None, dual, marginals, error, reported


def _solve_online(clouds, reg, reg_type, method, max_iter, tol, verbose, policy):
    """solve on costs computed online: the same automatic choice (or the
    method given), the schedule of reg included, on native problems that
    never form the n x m matrix; an :class:`velmora._online.OnlineSolveResult`."""
    start = time.perf_counter()
    n, m = clouds.a.shape[0], clouds.b.shape[0]
    policy = policy.for_online_costs()
    caps = policy.caps()
    total = math.inf if max_iter is None else max(0, int(max_iter))
    x0 = clouds.x0
    if method == SCHEDULE and x0 is not None:
        raise ValueError(f"{clouds.name}: method='schedule' starts from its own potentials at a larger reg; "
                         "potentials_init is a start at reg itself (pass method=None)")
    relaxed = clouds.unbalanced is not None
    regs = ()
    if method == SCHEDULE or method is None and x0 is None:
        regs = policy.schedule(n, m, clouds.largest, reg, forced=method == SCHEDULE, relaxed=relaxed)

    def make_run(r, stage_tol, stage_caps, left, x):
        return _OnlineRun(clouds, r, stage_tol, stage_caps, left, x, verbose, policy)

    earlier = {name: 0 for name in METHODS}
    if regs:
        x0, earlier = _stages(_Ops(clouds.a), make_run, clouds.a, clouds.b, regs, reg, tol, caps, total, policy)
        caps = {name: caps[name] - earlier[name] for name in caps}
        total = total - sum(earlier.values())
    run = make_run(reg, tol, caps, total, x0)
    if method in (None, SCHEDULE):
        _auto(run, policy)
    else:
        _finish(run, policy, policy.forced(method, n, m, tol))
    if not run.stages:  # no budget left: the start
        run.stages.append([method if method in METHODS else BCD, 0, {}])
    _, _, marginals, error = _verified(run, policy)
    niter = run.used[BCD] + run.used[SPLR] + sum(earlier.values())
    method_text = run.method()
    if regs:
        method_text = (f"schedule({regs[0]:.3g} -> {reg:.3g}, {len(regs)} stages, {sum(earlier.values())} it): "
                       f"{method_text}")
    return _online.online_result(clouds, run.problem, reg, reg_type, niter, method_text, run.status(),
                                 error, marginals, verbose, time.perf_counter() - start)


def _pace(before, after, work):
    """Decades of the full error gained per unit of work (Policy.splr_cost)
    by a run; 0 when it gained none or nothing is known."""
    if not (math.isfinite(before) and before > 0 and after > 0 and work > 0):
        return 0.0
    return max(0.0, math.log10(before / after) / work)


def relaxed_target(ops, w, potential, reg, lam):
    """w exp(-(potential - reg log w) / lam) on the support of w, 0 off it;
    w itself for lam = inf."""
    if math.isinf(lam):
        return w
    support = w > 0
    f = ops.where(support, potential - reg * ops.log(ops.where(support, w, 1.0)), 0.0)
    return ops.where(support, w * ops.exp(-f / lam), 0.0)


def _finish(run, policy, step):
    """Run step.solver until the full error meets tol or its budget is spent:
    the native test is tightened when it passes before the full error does.
    SPLR stopped above tol (by rounding or a non-finite objective) hands
    over as the policy says."""
    name, native_tol, options = step.solver, step.native_tol, step.options
    for _ in range(policy.max_refines + 1):
        if run.converged or run.left(name) <= 0:
            return
        done = run.run(name, run.left(name), native_tol, **options)
        if name == SPLR and run.stalled and not run.converged:
            _hand_over(run, policy)
            return
        if run.converged or done == 0 and native_tol == 0.0:
            return
        native_tol = policy.refined(native_tol)
    if not run.converged:  # the last word: the rest of the budget with tol 0
        run.run(name, run.left(name), 0.0, **options)
        if name == SPLR and run.stalled and not run.converged:
            _hand_over(run, policy)


def _hand_over(run, policy):
    """SPLR stopped above tol: the next solver continues from the best
    iterate met, SPLR's when it was better."""
    run.restore_best()
    _finish(run, policy, policy.after_stall(run.tol))


def _auto(run, policy):
    """Sinkhorn in the chunks the policy asks for, then what it says; SPLR
    probed once where the policy says (Policy.probes) and kept only when
    it outpaces Sinkhorn."""
    n, m = run.shape
    kernel = run.kernel_sharpness()
    chunks = []
    probed = False
    bcd_pace = 0.0  # of the last Sinkhorn chunk
    while not run.converged:
        step = policy.next_step(n, m, run.tol, kernel, tuple(chunks), run.left(BCD))
        if not probed and step.solver in (SPLR, BCD) and policy.probes(tuple(chunks), step, run.tol) \
                and run.left(SPLR) > 0:
            probed = True
            splr = step if step.solver == SPLR else policy.splr_step(n, m, run.tol, chunks[-1].sharpness)
            # The default density first, the cheaper model, then the one
            # the thresholds chose for SPLR to take over when it is the
            # denser one (a density the policy forces alone).
            chosen = tuple(splr.options.items())
            if policy.splr_density is not None:
                candidates = [chosen]
            else:
                candidates = [(), chosen] if step.solver == SPLR else [()]
            for candidate in dict.fromkeys(candidates):
                run.run(SPLR, policy.splr_probe_iters, splr.native_tol, **dict(candidate))
                if run.converged:
                    return
                if policy.splr_goes_on(bcd_pace, run.last_pace) and not run.stalled:
                    _finish(run, policy, Step(SPLR, None, splr.native_tol, dict(candidate)))
                    return
                run.restore_best()
            # Sinkhorn goes on from the best iterate, for a chunk at least;
            # what the policy says after it is final.
            if step.solver == SPLR:
                step = policy.sinkhorn_chunk(tuple(chunks), run.tol)
        if step.iterations is None:
            _finish(run, policy, step)
            return
        done = run.run(step.solver, step.iterations, step.native_tol, **step.options)
        bcd_pace = run.last_pace
        if not run.converged:
            chunks.append(run.chunk(step.iterations, done))


def solve(M, a=None, b=None, reg=None, c=None, reg_type="KL", unbalanced=None, unbalanced_type="KL", method=None,
          n_threads=1, max_iter=None, plan_init=None, potentials_init=None, tol=None, verbose=False, grad="autodiff",
          policy=None):
    """Solve the optimal transport problem between a and b for the cost M.

    The plan minimises ``<P, M> + reg * R(P)`` over plans with marginals a and b:

    - ``reg_type="KL"``: ``R(P) = sum_ij P_ij log(P_ij / (a_i b_j))``;
    - ``reg_type="entropy"``: ``R(P) = sum_ij P_ij log(P_ij)``.

    Both give the same plan; ``value`` is the objective at the plan returned
    (as POT's ``ot.solve`` defines it), ``value_linear`` is ``<P, M>``.

    Parameters
    ----------
    M : array_like or torch.Tensor
        Cost matrix, n x m (NumPy array or anything ``numpy.asarray`` takes,
        or a ``torch.Tensor``). ``+inf`` forbids a pair.
    a, b : array_like or torch.Tensor, optional
        Weights (length n and m), uniform when None; tensors when ``M`` is
        one.
    reg : float, optional
        Regularisation, a finite number > 0; None (the default) or 0: the
        exact problem, by the network simplex (on the host on every target),
        with the potentials of POT's ``ot.emd``.
    c : None
        POT's reference plan; only None is accepted.
    reg_type : {"KL", "entropy"}, default "KL"
        The regulariser ``R`` of the objective.
    unbalanced : float or pair of floats, optional
        None (the default): the plan's marginals are a and b. Otherwise
        the weights ``(lambda_a, lambda_b)`` (one number for both; ``inf``
        holds that marginal exactly) of the KL relaxation of the marginals:
        the objective gains ``lambda_a KL(P 1 | a) + lambda_b KL(P^T 1 |
        b)`` (generalised KL), a and b may differ in mass, and ``tol``
        bounds the relaxed optimality conditions' residual (see the user
        guide's "Unbalanced transport"). Needs ``reg_type="KL"`` and
        ``reg > 0``.
    unbalanced_type : str, default "KL"
        The relaxation's divergence: only "KL" (POT's others raise
        NotImplementedError).
    method : {None, "auto", "sinkhorn_bcd", "sinkhorn_splr", "schedule"}, optional
        None (or "auto"): chosen per problem, see Notes; "sinkhorn_bcd" or
        "sinkhorn_splr" forces one, at reg, with no schedule of reg;
        "schedule" forces the schedule of reg (see Notes), with the
        automatic choice at each of its stages. POT's "sinkhorn" and
        "sinkhorn_log" name the same problem: the automatic choice; its
        "sinkhorn_epsilon_scaling": the schedule.
    n_threads : int, default 1
        POT's; any value is accepted (the OpenMP team is the process's).
    max_iter : int, optional
        Cap of the iterations of all solver runs together (default: at most
        100000 Sinkhorn and 5000 SPLR iterations).
    plan_init : None
        POT's; only None is accepted.
    tol : float, optional
        Bound on the full marginal error
        ``||P 1 - a||_2 + ||P^T 1 - b||_2`` (default 1e-9).
    potentials_init : tuple, optional
        A pair ``(f, g)`` to start from, in the units of ``M`` (as this
        function returns them; POT's are these divided by ``reg``). A start
        at reg itself: the automatic choice then runs no schedule of reg,
        and ``method="schedule"`` refuses it.
    verbose : bool, default False
        Print each solver run and a summary.
    grad : {"autodiff", "envelope", "detach"}, default "autodiff"
        "autodiff" (POT's name) or "envelope": with tensors that require
        grad, ``value`` carries the gradients at the optimum: d value / d M
        = plan, and for ``a`` and ``b`` the potentials, centred (see
        Notes), and ``value_linear`` the plan for ``M``; "detach": no
        gradients. "last_step" raises NotImplementedError: the solvers are
        native code.
    policy : Policy, optional
        The constants of the choice and of the tolerance handling; default
        ``velmora.default_policy()``, the table of this build's target.
        E.g. ``dataclasses.replace(velmora.default_policy(),
        dense_density=0.2)``.

    Returns
    -------
    SolveResult
        Plan, potentials, value, value_linear, marginals, niter, method,
        error and status.

    Raises
    ------
    NotImplementedError
        What POT does and velmora does not (named).
    ValueError
        ``reg`` not > 0 (nor None or 0), unknown ``reg_type``, ``method``
        or ``grad``, ``potentials_init`` of the wrong shape or given with
        ``method="schedule"``, total masses of
        ``a`` and ``b`` that differ by more than 1e-6 (relative; checked
        after the weights' finiteness and sign).
    RuntimeError, TypeError, MemoryError
        The errors of the native solvers for bad ``M``, ``a`` or ``b``.

    Notes
    -----

    The choice (``method=None``): Sinkhorn (``sinkhorn_bcd``) runs first in
    chunks (180 iterations when the kernel exp(-M / reg) is broad, else 20,
    160 more, then growing); from the decay of the marginal error over the
    last chunk it estimates the iterations it still needs, and as soon as
    that exceeds what SPLR is expected to cost, which depends on the
    sharpness of Sinkhorn's plan (the fraction of its entries within e^-10
    of their row's largest) and on the size (measured on the host: 1000
    Sinkhorn iterations for sharp plans, with SPLR's denser Hessian model,
    density 0.3; otherwise 1000 to 2500), ``sinkhorn_splr`` continues from
    its iterate. A very sharp plan goes to the denser model after the first
    20 iterations. When Sinkhorn is fast enough it simply finishes. Once two
    chunks have measured Sinkhorn's progress, SPLR is tried for 5
    iterations at its default density where it would take over (then the
    denser model, when the thresholds chose it) and where Sinkhorn would
    still need more than 150 iterations; it goes on only when its progress
    (decades of the full error per unit of work, an SPLR iteration counting
    as 4 Sinkhorn iterations, 40 with the denser model) is at least
    Sinkhorn's, and otherwise Sinkhorn continues from the best iterate for a
    chunk before the policy decides for good. Progress is counted in work, not
    seconds, so a call always makes the same choices. These
    figures are ``velmora.default_policy()``'s (measured on the host; the
    emulated and cuda tables reuse them); ``policy=`` gives others.

    The schedule of reg: at small reg Sinkhorn from a cold start converges
    slowly, so when ``max|M| / reg`` exceeds ``schedule_above`` (300) and
    the problem has at least ``schedule_min_entries`` (80000) entries, its
    marginals are not relaxed (``schedule_relaxed``), and no
    ``potentials_init`` is given, the choice above runs first at a
    sequence of larger regs, from ``schedule_start * max|M|`` (0.01) down by
    factors of at most ``schedule_factor`` (sqrt(10)), each to a full error
    of ``schedule_tol`` (1e-5) and each started from the last one's
    potentials (``f - reg log(a)`` and ``g - reg log(b)`` carry over), then
    at reg to ``tol``. ``max|M|`` is over the finite costs of the support.
    The iterations of every stage count in ``max_iter`` and ``niter``.

    Each solver's own stopping test is run a little below ``tol`` and the
    full error of the returned plan is checked; a run whose test passed
    before the full error did continues from its dual with a tighter test.
    When SPLR stops above ``tol`` before its budget (at its precision limit,
    where its gradient norm no longer falls in double precision, or on a
    non-finite objective), Sinkhorn continues from the best iterate met. The
    plan returned is the iterate with the smallest full error met (a worse
    later one never replaces it), and ``error``, ``marginals`` and
    ``status`` describe it: ``"converged"`` only when its error is at most
    ``tol``.

    Float32 and half-precision tensors: the solve runs in float64 and the
    plan is rounded to M's dtype, which adds to its error. float32 rounding
    added 9e-11 to 3e-9 (unit mass, 30 to 2000 points), below its bound
    ``eps32 / 2 * (||a||_2 + ||b||_2)`` (at most 6e-8 for unit mass); float16
    and bfloat16 5e-6 to 1.5e-4 (float16 loses the entries below 6e-5).
    Marginals summed in float32 add their own rounding (2e-9 to 2e-8 there).
    The float64 solve aims at ``max(tol, 0.005 * eps * (||a||_2 + ||b||_2))``
    for the output dtype's eps, so that a ``tol`` out of reach costs no
    extra iterations; when the rounded plan is above ``tol`` while the rounding
    left room below it, the float64 solve continues once to a tighter aim;
    when it did not, the status is ``"dtype_limit"``. ``error`` and
    ``marginals`` are those of the rounded plan (summed in float64; the
    marginals are then rounded to the dtype too).

    Gradients (``grad="envelope"``): for a, the centred ``f`` for "entropy"
    and the centred ``f - reg * log(a)`` for "KL" (likewise for b); these are
    the derivatives of ``value`` along directions that keep the total mass.
    (POT's envelope returns the centred ``f`` for both.)

    ``a`` and ``b`` must have the same total mass: masses that differ by at
    most 1e-6 (relative, the rounding of float32 weights) are made equal by
    scaling ``b`` to ``a``'s mass, which ``marginal_b`` and ``error`` then
    refer to.
    """
    call = _pot_compat.check_call("solve", reg, c, reg_type, unbalanced, method, grad, plan_init,
                                  unbalanced_type=unbalanced_type)
    if call.exact:
        _pot_compat.check_exact("solve", max_iter, potentials_init)
        return _exact.solve_exact(M, a, b, call.grad, verbose, "solve")
    method, grad = call.method, call.grad
    reg = _check_reg(reg)
    reg_type, method, tol = _check_options(reg_type, method, grad, tol, relaxed=call.unbalanced is not None)
    policy = _check_policy(policy)
    result = _solve(M, a, b, reg, reg_type, method, max_iter, tol, potentials_init, verbose, grad, policy,
                    call.unbalanced)
    return with_linear_grad(result, M, grad)


def _solve(M, a, b, reg, reg_type, method, max_iter, tol, potentials_init, verbose, grad, policy, unbalanced=None):
    start = time.perf_counter()
    tensor = _is_tensor(M)
    if tensor and M.is_floating_point() and not bool(_torch().tensor(-math.inf, dtype=M.dtype).isinf()):
        # The float8 types: the results come in M's dtype, which would turn
        # the -inf potentials of zero weights into NaN.
        raise TypeError(f"solve: M of dtype {str(M.dtype).replace('torch.', '')} cannot hold the results (it has "
                        "no infinity); convert M to float32 or float64")
    # The native solvers' checks, from the shapes, before M is copied. M
    # that needs no conversion is scanned once, by the problem made from it.
    in_place = (M.dtype == _torch().float64 and M.is_contiguous()) if tensor else (
        isinstance(M, np.ndarray) and M.dtype == np.float64 and M.flags.c_contiguous)
    velmora._native("_check_inputs", M)(M, a, b, reg, tol, 1000 if max_iter is None else max_iter,
                                        costs=not in_place)
    ops = _Ops(M)
    Mw = ops.work(M)
    if Mw.ndim != 2:
        raise ValueError(f"solve: M must be a 2D array (n x m), found shape {tuple(Mw.shape)}")
    n, m = Mw.shape
    aw = ops.uniform(n) if a is None else ops.work(a)
    bw = ops.uniform(m) if b is None else ops.work(b)
    if unbalanced is None:
        bw = _same_mass(aw, bw)
    x0 = None
    if potentials_init is not None:
        f0, g0 = potentials_init
        f0, g0 = ops.work(f0).reshape(-1), ops.work(g0).reshape(-1)
        if f0.shape[0] != n or g0.shape[0] != m:
            raise ValueError(f"solve: potentials_init must be a pair of lengths {n} and {m}, found "
                             f"{f0.shape[0]} and {g0.shape[0]}")
        x0 = ops.concat(f0, g0)
    caps = policy.caps()
    total = math.inf if max_iter is None else max(0, int(max_iter))
    out_dtype = (M.dtype if M.is_floating_point() else ops.torch.float64) if tensor else None
    narrow = tensor and out_dtype != ops.torch.float64
    # A plan returned in float32 (or half precision) carries the rounding of
    # its entries: the float64 solve aims no lower than a small part of what
    # that rounding can add (tol may be out of that dtype's reach).
    aim = policy.aim(tol, ops.torch.finfo(out_dtype).eps, ops.norm(aw) + ops.norm(bw)) if narrow else tol
    regs = ()
    if method == SCHEDULE and x0 is not None:
        raise ValueError("solve: method='schedule' starts from its own potentials at a larger reg; potentials_init "
                         "is a start at reg itself (pass method=None)")
    relaxed = unbalanced is not None
    if method == SCHEDULE or method is None and x0 is None and n * m >= policy.schedule_min_entries and (
            policy.schedule_relaxed or not relaxed):
        # (the size first: the scale is a pass over M)
        regs = policy.schedule(n, m, _cost_scale(ops, Mw, aw, bw), reg, forced=method == SCHEDULE, relaxed=relaxed)
    earlier = {name: 0 for name in METHODS}
    if regs:
        def make_run(r, stage_tol, stage_caps, left, x):
            return _Run(ops, Mw, aw, bw, r, stage_tol, stage_caps, left, x, verbose, policy, unbalanced)

        x0, earlier = _stages(ops, make_run, aw, bw, regs, reg, aim, caps, total, policy)
        caps = {name: caps[name] - earlier[name] for name in caps}
        total = total - sum(earlier.values())
    run = _Run(ops, Mw, aw, bw, reg, aim, caps, total, x0, verbose, policy, unbalanced)
    if method in (None, SCHEDULE):
        _auto(run, policy)
    else:
        _finish(run, policy, policy.forced(method, n, m, aim))
    if not run.stages:  # no budget left: the plan of the start
        run.stages.append([method if method in METHODS else BCD, 0, {}])
    plan, dual, marginals, error = _verified(run, policy)
    status = run.status()
    if narrow:
        plan_out, marginals_out, error, status, plan, dual, marginals = _narrow(run, policy, out_dtype, tol, status,
                                                                                (plan, dual, marginals))

    f, g = dual[:n], dual[n:]
    want_grads = tensor and grad == "envelope" and any(
        _is_tensor(x) and x.requires_grad for x in (M, a, b))
    value, value_linear, grad_a, grad_b = _value_and_grads(ops, Mw, aw, bw, reg, reg_type, plan, marginals, f, g,
                                                           want_grads, run.value_linear, unbalanced)
    niter = run.used["sinkhorn_bcd"] + run.used["sinkhorn_splr"]
    method_text = run.method()
    if regs:
        method_text = (f"schedule({regs[0]:.3g} -> {reg:.3g}, {len(regs)} stages, {sum(earlier.values())} it): "
                       f"{method_text}")
        niter += sum(earlier.values())
    if verbose:
        print(f"velmora.solve: {method_text}: {niter} iterations, {status}, marginal error {error:.3e}, "
              f"value {value:.10g}, {time.perf_counter() - start:.3g} s", flush=True)

    if tensor:
        torch = ops.torch
        cast = lambda x: x.to(out_dtype)  # noqa: E731
        if not narrow:
            plan_out, marginals_out = plan, marginals
        value_t = torch.tensor(value, dtype=out_dtype, device=Mw.device)
        if want_grads:
            like = lambda x, grad_x: grad_x.to(x.dtype) if _is_tensor(x) and x.requires_grad else None  # noqa: E731
            value_t = _envelope(torch).apply(
                M, a if _is_tensor(a) else None, b if _is_tensor(b) else None, value_t,
                plan_out if M.requires_grad else None, like(a, grad_a), like(b, grad_b))
        return SolveResult(plan=plan_out, potentials=(cast(f), cast(g)), value=value_t,
                           value_linear=torch.tensor(value_linear, dtype=out_dtype, device=Mw.device),
                           marginals=(cast(marginals_out[0]), cast(marginals_out[1])), niter=niter,
                           method=method_text, error=error, status=status, reg=reg, reg_type=reg_type)
    return SolveResult(plan=plan, potentials=(f, g), value=value, value_linear=value_linear, marginals=marginals,
                       niter=niter, method=method_text, error=error, status=status, reg=reg,
                       reg_type=reg_type)


def _cost_scale(ops, M, a, b):
    """max |M_ij| over the finite costs of the support (0 when there are
    none): the scale of the schedule of reg."""
    if M.shape[0] == 0 or M.shape[1] == 0:
        return 0.0
    if not (bool((a > 0).all()) and bool((b > 0).all())):
        rows = (a > 0).nonzero().reshape(-1) if ops.torch is not None else np.flatnonzero(a > 0)
        cols = (b > 0).nonzero().reshape(-1) if ops.torch is not None else np.flatnonzero(b > 0)
        M = M[rows][:, cols]
        if M.shape[0] == 0 or M.shape[1] == 0:
            return 0.0
    top = max(float(M.max()), -float(M.min()))
    if math.isfinite(top):
        return top
    # Forbidden pairs (+inf): their costs do not count.
    finite = M.isfinite() if ops.torch is not None else np.isfinite(M)
    if not bool(finite.any()):
        return 0.0
    return float(abs(M[finite]).max())


def _stages(ops, make_run, a, b, regs, reg, tol, caps, total, policy):
    """Solve at each reg of `regs` in turn, to the policy's stage tolerance,
    each from the last one's potentials; returns the start for reg (alpha,
    beta in the units of M) and the iterations each solver spent.
    make_run(reg, tol, caps, total, x0) makes the run of one stage.

    What carries over from one reg to the next is f = alpha - reg log(a) and
    g = beta - reg log(b), balanced or relaxed (P = a_i b_j exp((f_i + g_j -
    M_ij) / reg)); zero weights keep their -inf."""
    logs = ops.concat(*(ops.where(w > 0, ops.log(ops.where(w > 0, w, 1.0)), 0.0) for w in (a, b)))
    used = {name: 0 for name in METHODS}
    dual, last = None, None  # the last stage's potentials and its reg
    stage_tol = max(tol, policy.schedule_tol)
    for r in regs:
        # One iteration is kept for reg itself: the potentials of a larger
        # reg are no plan at reg (their plan's entries can overflow) until
        # a Sinkhorn update at reg has made its rows' sums those of a.
        left = total - sum(used.values()) - 1
        if left <= 0:
            break
        x = None if dual is None else dual + (r - last) * logs
        run = make_run(r, stage_tol, {name: caps[name] - used[name] for name in caps}, left, x)
        _auto(run, policy)
        run.restore_best()  # the best iterate met, not a worse later one
        for name in METHODS:
            used[name] += run.used[name]
        if run.verbose:
            print(f"velmora.solve: schedule stage reg {r:.3g}: {run.method()}, marginal error {run.error:.3e}",
                  flush=True)
        dual, last = run.problem.dual, r
        del run  # one problem (and its n x m buffer) at a time
    return (None if dual is None else dual + (reg - last) * logs), used


def _verified(run, policy):
    """The best iterate's plan, dual, marginals and measured full error. A
    run that stopped on its report of the full error while the plan's is
    above tol continues (at most twice), aiming lower by the difference."""
    for _ in range(3):
        said_converged = run.converged
        plan, dual, marginals, error, reported = run.finish()
        if error <= run.tol or not said_converged or run.left(run.stages[-1][0]) <= 0:
            break
        run.slack = max(2.0 * run.slack, error - reported)
        name, _, options = run.stages[-1]
        _finish(run, policy, Step(name, None, policy.native_tol(name, run.tol), options))
    return plan, dual, marginals, error


def _rounded(plan, a, b, dtype):
    """The plan in `dtype`, its marginals (summed in float64) and their full
    error."""
    plan = plan.to(dtype)
    marginals, rows, columns = marginal_error(plan, a, b)
    return plan, marginals, rows + columns


def _narrow(run, policy, dtype, tol, status, best):
    """The plan returned in a narrower dtype than float64, its marginals,
    full error and status: "converged" only when the rounded plan meets tol.
    When the rounding leaves room below tol, the float64 solve continues
    once to a tighter aim; when it does not, "dtype_limit". Also returns the
    float64 (plan, dual, marginals) the rounded plan comes from."""
    plan, marginals, error = _rounded(best[0], *run.targets(best[1]), dtype)
    if error <= tol:
        return plan, marginals, error, "converged", *best
    if status != "converged":
        return plan, marginals, error, status, *best
    r, c = best[2]
    rounding = run.ops.norm(marginals[0] - r) + run.ops.norm(marginals[1] - c)
    if rounding < 0.5 * tol:
        run.tol = 0.5 * (tol - rounding)
        name, _, options = run.stages[-1]
        _finish(run, policy, Step(name, None, policy.native_tol(name, run.tol), options))
        best = _verified(run, policy)[:3]
        plan, marginals, error = _rounded(best[0], *run.targets(best[1]), dtype)
        if error <= tol:
            return plan, marginals, error, "converged", *best
        status = run.status()
        if status != "converged":
            return plan, marginals, error, status, *best
    return plan, marginals, error, "dtype_limit", *best


# --- point clouds ---------------------------------------------------------------

SAMPLE_METRICS = ("sqeuclidean", "euclidean", "cityblock")


def cost_matrix(X_a, X_b, metric="sqeuclidean"):
    """The cost between every point of X_a and every point of X_b.

    As :func:`solve_sample` builds it (not rescaled):
    ``scipy.spatial.distance.cdist`` for arrays (any of its metrics,
    float64), in PyTorch for tensors (in their dtype, differentiable).

    Parameters
    ----------
    X_a : array_like or torch.Tensor
        Points, n x d.
    X_b : array_like or torch.Tensor
        Points, m x d (both arrays or both tensors).
    metric : str, default "sqeuclidean"
        For tensors "sqeuclidean", "euclidean" or "cityblock"; for arrays
        any metric of ``cdist``.

    Returns
    -------
    array or tensor
        The cost matrix, n x m.

    Raises
    ------
    ValueError
        Coordinates that are not finite, and a cost that overflows
        (coordinates too large for the metric in the cost's dtype), which
        would otherwise forbid the pairs it hits.
    """
    return _cost_matrix(X_a, X_b, metric, "cost_matrix")


def _cost_matrix(X_a, X_b, metric, name):
    M = _pairwise(X_a, X_b, metric, name)
    check_cost_of_points(X_a, X_b, M, metric, name)
    return M


def _pairwise(X_a, X_b, metric, name):
    if _is_tensor(X_a) or _is_tensor(X_b):
        torch = _torch()
        if not (_is_tensor(X_a) and _is_tensor(X_b)):
            raise TypeError(f"{name}: X_a and X_b must both be tensors or both be arrays, found "
                            f"{type(X_a).__name__} and {type(X_b).__name__}")
        if X_a.ndim != 2 or X_b.ndim != 2 or X_a.shape[1] != X_b.shape[1]:
            raise ValueError(f"{name}: X_a and X_b must be 2D (n x d and m x d, the same d), found shapes "
                             f"{tuple(X_a.shape)} and {tuple(X_b.shape)}")
        if metric not in SAMPLE_METRICS:
            raise ValueError(f"{name}: metric must be one of {', '.join(SAMPLE_METRICS)} for tensors, "
                             f"found {metric!r}")
        if metric == "sqeuclidean":
            # The difference form: the gradient of |x - y|^2 is finite where
            # two points coincide (that of cdist(...) ** 2 is not).
            return ((X_a[:, None, :] - X_b[None, :, :]) ** 2).sum(-1)
        return torch.cdist(X_a, X_b, p=2.0 if metric == "euclidean" else 1.0)
    from scipy.spatial.distance import cdist

    return cdist(np.asarray(X_a, dtype=np.float64), np.asarray(X_b, dtype=np.float64), metric=metric)


# Largest value each metric's computation reaches for coordinates within
# [-L, L] in d dimensions (the Euclidean distance is the root of a sum of
# squares, which overflows first); other metrics: M itself is looked at.
_COST_BOUNDS = {"sqeuclidean": lambda L, d: d * (2.0 * L) * (2.0 * L),
                "euclidean": lambda L, d: d * (2.0 * L) * (2.0 * L), "cityblock": lambda L, d: d * 2.0 * L}


def check_cost_of_points(X_a, X_b, M, metric, name):
    """Refuse coordinates that are not finite, and a cost that overflowed:
    an infinite cost would forbid the pair instead of reporting the overflow.
    M is looked at only when the coordinates are large enough to overflow."""
    largest = 0.0
    for X in (X_a, X_b):
        X = X.detach() if _is_tensor(X) else np.asarray(X, dtype=np.float64)
        if X.shape[0] == 0 or X.ndim != 2 or X.shape[1] == 0:
            continue
        top = float(abs(X).max())
        if not math.isfinite(top):
            raise ValueError(f"{name}: the points must have finite coordinates (found {top!r})")
        largest = max(largest, top)
    shape = tuple(X_a.shape) if _is_tensor(X_a) else np.shape(X_a)  # lists and tuples have no .shape
    d = max(1, shape[1] if len(shape) == 2 else 1)
    bound = _COST_BOUNDS.get(metric)
    tensor = _is_tensor(M)
    dtype = M.dtype if tensor else np.dtype(np.float64)
    if bound is not None and bound(largest, d) < 0.5 * float((_torch() if tensor else np).finfo(dtype).max):
        return
    Mv = M.detach() if tensor else M
    if bool(_torch().isinf(Mv).any()) if tensor else bool(np.isinf(Mv).any()):
        raise ValueError(f"{name}: the cost overflowed: {metric} between coordinates as large as {largest:.3g} "
                         f"exceeds the {str(dtype).replace('torch.', '')} range; rescale the points (and reg with "
                         "the cost)")


def solve_sample(X_a, X_b, a=None, b=None, metric="sqeuclidean", reg=None, c=None, reg_type="KL", unbalanced=None,
                 unbalanced_type="KL", lazy=None, batch_size=None, method=None, n_threads=1, max_iter=None,
                 plan_init=None, rank=100, scaling=0.95, potentials_init=None, X_init=None, tol=None, verbose=False,
                 grad="autodiff", random_state=None, debias=False, n_projections=50, projections=None, scaler=None,
                 policy=None):
    """:func:`solve` on the cost between two point clouds.

    The cost is :func:`cost_matrix` of the points (not rescaled). With
    tensors and ``grad="envelope"``, gradients reach ``X_a`` and ``X_b``
    through the cost.

    Parameters
    ----------
    X_a : array_like or torch.Tensor
        Source points, n x d.
    X_b : array_like or torch.Tensor
        Target points, m x d.
    a, b : array_like or torch.Tensor, optional
        Weights of the points; uniform when None.
    metric : str, default "sqeuclidean"
        The cost between points, see :func:`cost_matrix`.
    reg : float, optional
        As for :func:`solve`: > 0, or None (the default) or 0 for the exact
        problem.
    unbalanced, unbalanced_type
        As for :func:`solve`.
    c, n_threads, plan_init
        As for :func:`solve` (POT's; their no-op values only).
    reg_type : {"KL", "entropy"}, default "KL"
        As for :func:`solve`.
    lazy : bool or None, default None
        Online costs: True computes each cost in every pass of both
        solvers and never forms the n x m matrix (memory O((n + m)(d + 1))
        plus SPLR's sparse pattern; metrics "sqeuclidean" and "euclidean");
        the result's plan is then ``res.lazy_plan``, a :class:`LazyPlan`.
        False forms the matrix, after a check from the shapes that it fits
        (MemoryError otherwise, before any allocation). None (the default)
        forms it where it fits and goes online where it would not (and
        online is possible), and says so in ``method`` (each solver named
        with "(online)", e.g. "sinkhorn_bcd(online)").
    batch_size, rank, scaling, X_init, random_state, n_projections, projections
        Read only by POT's other methods; accepted and not used.
    debias, scaler
        POT's; only their no-op values (False, None) are accepted.
    method : {None, "auto", "sinkhorn_bcd", "sinkhorn_splr", "schedule"}, optional
        As for :func:`solve`.
    max_iter : int, optional
        As for :func:`solve`.
    tol : float, optional
        As for :func:`solve` (default 1e-9).
    potentials_init : tuple, optional
        As for :func:`solve`.
    verbose : bool, default False
        As for :func:`solve`.
    grad : {"autodiff", "envelope", "detach"}, default "autodiff"
        As for :func:`solve`.
    policy : Policy, optional
        As for :func:`solve`.

    Returns
    -------
    SolveResult
        As :func:`solve` returns it.

    Raises
    ------
    ValueError
        Coordinates that are not finite, a cost that overflows (coordinates
        too large for the metric in the cost's dtype: rescale them), which
        would otherwise forbid the pairs it hits, and :func:`solve`'s.
    TypeError
        Complex coordinates, and :func:`solve`'s.
    """
    # batch_size, rank, scaling, X_init, random_state, n_projections and
    # projections are read only by POT's other methods: no-ops here.
    method = _pot_compat.check_sample("solve_sample", lazy, method, debias, scaler)
    call = _pot_compat.check_call("solve_sample", reg, c, reg_type, unbalanced, method, grad, plan_init,
                                  unbalanced_type=unbalanced_type)
    if call.exact:
        _pot_compat.check_exact("solve_sample", max_iter, potentials_init)
    else:
        method, grad = call.method, call.grad
        reg = _check_reg(reg, "solve_sample")
        reg_type, method, tol = _check_options(reg_type, method, grad, tol, "solve_sample",
                                               relaxed=call.unbalanced is not None)
        policy = _check_policy(policy, "solve_sample")
    for X in (X_a, X_b):  # before the cost, whose conversion would drop the imaginary part
        if X.is_complex() if _is_tensor(X) else np.iscomplexobj(X):
            raise TypeError("solve_sample: the points must have real coordinates, found complex ones")
    online = _online_wanted(X_a, X_b, lazy, call, method, metric, tol if not call.exact else None)
    if online:
        if _is_tensor(X_a) or _is_tensor(X_b):
            return _online_tensor_result(X_a, X_b, a, b, metric, reg, reg_type, method, max_iter, tol,
                                         potentials_init, verbose, grad, policy, call.unbalanced)
        clouds = _online.Clouds(X_a, X_b, a, b, metric, reg, potentials_init, "solve_sample",
                                unbalanced=call.unbalanced)
        return _solve_online(clouds, reg, reg_type, method, max_iter, tol, verbose, policy)
    M = _cost_matrix(X_a, X_b, metric, "solve_sample")
    if call.exact:
        return _exact.solve_exact(M, a, b, call.grad, verbose, "solve_sample")
    result = _solve(M, a, b, reg, reg_type, method, max_iter, tol, potentials_init, verbose, grad, policy,
                    call.unbalanced)
    return with_linear_grad(result, M, grad)


def _online_refusal(call, method, metric):
    """Why these options cannot run online, or None."""

    if call.exact:
        return "exact transport (reg None or 0) needs the cost matrix"
    if metric not in _online.METRICS:
        return f"metric {metric!r} is not computed online (only {' and '.join(_online.METRICS)})"
    return None


def _sample_shape(X, name):
    shape = tuple(X.shape) if hasattr(X, "shape") else np.shape(X)
    if len(shape) != 2:
        raise ValueError(f"solve_sample: {name} must be 2D (points x coordinates), found shape {shape}")
    return shape


def _online_wanted(X_a, X_b, lazy, call, method, metric, tol):
    """Whether solve_sample computes its costs online; with lazy False (or
    None where online is not possible), the memory check of the dense path,
    from the shapes, before the matrix is formed."""

    (n, d), (m, _) = _sample_shape(X_a, "X_a"), _sample_shape(X_b, "X_b")
    refusal = _online_refusal(call, method, metric)
    if lazy:
        if refusal is not None:
            raise NotImplementedError(f"solve_sample: lazy=True (online costs) in velmora: {refusal}")
        return True
    dense = 8.0 * (3 * n * m + (n + m) * d)  # M, the plan, the cost's own temporaries
    check = velmora._gpu_numpy.numpy._check_memory
    if lazy is None and refusal is None:
        try:
            check(f"solve_sample for {n} x {m} points", dense)
        except MemoryError:
            return True
        return False
    hint = "; lazy=True does not" if refusal is None else f"; online costs would not do: {refusal}"
    check(f"solve_sample for {n} x {m} points (this call forms the {n} x {m} cost matrix{hint})", dense)
    return False


def _online_tensor_result(X_a, X_b, a, b, metric, reg, reg_type, method, max_iter, tol, potentials_init, verbose, grad,
                          policy, unbalanced=None):
    """Online costs for tensors: solved in float64 on the host, results as
    tensors on X_a's device and in its dtype; with grad="envelope" the value
    carries the gradients of the points (sqeuclidean) and weights."""

    torch = _torch()
    if not (_is_tensor(X_a) and _is_tensor(X_b)):
        raise TypeError("solve_sample: X_a and X_b must both be tensors or both be arrays")
    as_np = lambda x: None if x is None else (x.detach().cpu().double().numpy() if _is_tensor(x) else x)  # noqa: E731
    init = None if potentials_init is None else tuple(as_np(p) for p in potentials_init)
    clouds = _online.Clouds(as_np(X_a), as_np(X_b), as_np(a), as_np(b), metric, reg, init, "solve_sample",
                            unbalanced=unbalanced)
    res = _solve_online(clouds, reg, reg_type, method, max_iter, tol, verbose, policy)
    dtype = X_a.dtype if X_a.is_floating_point() else torch.float64
    device = X_a.device
    t = lambda x: torch.as_tensor(x, dtype=dtype, device=device)  # noqa: E731
    f, g = res.potentials
    value = t(res.value)
    wants = [x for x in (X_a, X_b, a, b) if _is_tensor(x) and x.requires_grad]
    if grad == "envelope" and wants:
        if metric != "sqeuclidean" and (X_a.requires_grad or X_b.requires_grad):
            raise NotImplementedError("solve_sample: envelope gradients of the points with online costs are "
                                      "computed for metric 'sqeuclidean' only")
        if unbalanced is not None and any(_is_tensor(w) and w.requires_grad for w in (a, b)):
            raise NotImplementedError("solve_sample: envelope gradients of the weights of an unbalanced problem are "
                                      "not computed with online costs (those of the points are)")
        value = _online_envelope(torch).apply(X_a, X_b, a if _is_tensor(a) else None, b if _is_tensor(b) else None,
                                              value, res, reg, reg_type)
    return _online.OnlineSolveResult(lazy_plan=res.lazy_plan, potentials=(t(f), t(g)), value=value,
                                     value_linear=t(res.value_linear),
                                     marginals=(t(res.marginals[0]), t(res.marginals[1])), niter=res.niter,
                                     method=res.method, error=res.error, status=res.status, reg=reg,
                                     reg_type=res.reg_type)


def _online_envelope(torch):
    """The value with envelope gradients: for the points (sqeuclidean),
    dvalue/dx_i = 2 (r_i x_i - (P Y)_i) and dvalue/dy_j = 2 (c_j y_j -
    (P^T X)_j), one online pass each; for the weights, the potentials less
    their mean (KL: less reg log w), as for dense problems."""

    class OnlineEnvelope(torch.autograd.Function):
        @staticmethod
        def forward(ctx, X_a, X_b, a, b, value, res, reg, reg_type):
            ctx.res, ctx.reg, ctx.reg_type = res, reg, reg_type
            ctx.save_for_backward(X_a, X_b)
            n, m = X_a.shape[0], X_b.shape[0]
            ctx.weights = tuple(np.full(k, 1.0 / k) if w is None else w.detach().cpu().double().numpy()
                                for w, k in ((a, n), (b, m)))
            return value.clone()

        @staticmethod
        def backward(ctx, grad_value):
            X_a, X_b = ctx.saved_tensors
            res = ctx.res
            P = res.lazy_plan
            r, c = res.marginals
            gx = gy = ga = gb = None
            if ctx.needs_input_grad[0]:
                x = X_a.detach().cpu().double().numpy()
                y = X_b.detach().cpu().double().numpy()
                gx = 2.0 * (r[:, None] * x - P @ y)
                gx = torch.as_tensor(gx, dtype=X_a.dtype, device=X_a.device) * grad_value
            if ctx.needs_input_grad[1]:
                x = X_a.detach().cpu().double().numpy()
                y = X_b.detach().cpu().double().numpy()
                gy = 2.0 * (c[:, None] * y - P.T @ x)
                gy = torch.as_tensor(gy, dtype=X_b.dtype, device=X_b.device) * grad_value
            if ctx.needs_input_grad[2] or ctx.needs_input_grad[3]:
                f, g = res.potentials
                grads = []
                for pot, w in ((f, ctx.weights[0]), (g, ctx.weights[1])):
                    if not np.isfinite(pot).all():
                        raise NotImplementedError("solve_sample: envelope gradients of weights that have zeros are "
                                                  "not computed with online costs")
                    if ctx.reg_type == "KL":
                        pot = pot - ctx.reg * np.log(w)
                    grads.append(pot - pot.mean())
                if ctx.needs_input_grad[2]:
                    ga = torch.as_tensor(grads[0], dtype=X_a.dtype, device=X_a.device) * grad_value
                if ctx.needs_input_grad[3]:
                    gb = torch.as_tensor(grads[1], dtype=X_a.dtype, device=X_a.device) * grad_value
            return gx, gy, ga, gb, None, None, None, None

    return OnlineEnvelope


# --- batches ----------------------------------------------------------------------


def _solve_one(M, a, b, options):
    """One problem of a batch, as a worker runs it: NumPy in, NumPy out."""
    return solve(M, a, b, **options)


def _progress(total, verbose):
    if not verbose:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        raise ImportError("solve_batch(verbose=True) shows its progress with tqdm, which is not installed: "
                          "pip install tqdm") from None
    return tqdm(total=total, desc="velmora.solve_batch", unit="problem")


def _batch_weights(w, B, k, name):
    if w is None:
        return [None] * B
    shape = tuple(w.shape) if hasattr(w, "shape") else np.shape(w)
    if len(shape) == 1 and shape[0] == k:
        return [w] * B
    if len(shape) == 2 and shape == (B, k):
        return [w[i] for i in range(B)]
    raise ValueError(f"solve_batch: {name} must have shape ({k},) or ({B}, {k}), found {shape}")


def solve_batch(M, reg=None, a=None, b=None, max_iter=1000, tol=1e-5, method="auto", inner_iter=1, inner_reg=1e-3,
                reg_type="entropy", grad="envelope", verbose=False, client=None, policy=None, *, unbalanced=None,
                unbalanced_type="KL"):
    """Solve B problems, each as :func:`solve` would alone.

    Parameters
    ----------
    M : array_like or torch.Tensor
        Cost matrices, of shape (B, n, m).
    reg : float, optional
        Regularisation of every problem, as for :func:`solve` (None or 0:
        the exact problem).
    a, b : array_like or torch.Tensor, optional
        None (uniform), one weight vector for every problem ((n,) and (m,))
        or one per problem ((B, n) and (B, m)).
    max_iter : int, default 1000
        As for :func:`solve`, per problem (POT's default).
    tol : float, default 1e-5
        As for :func:`solve` (POT's default).
    method : {"auto", None, "sinkhorn_bcd", "sinkhorn_splr", "schedule"}, default "auto"
        As for :func:`solve`.
    inner_iter, inner_reg
        Read only by POT's other methods; accepted and not used.
    reg_type : {"KL", "entropy"}, default "entropy"
        As for :func:`solve` (POT's default for batches).
    verbose : bool, default False
        A tqdm progress bar of the problems done (needs tqdm).
    grad : {"envelope", "detach"}, default "envelope"
        As for :func:`solve`.
    client : distributed.Client, optional
        A Dask client: the problems are submitted as tasks, one whole
        problem per task, and a worker solves each with the OpenMP threads
        it was started with. Start workers with one Dask thread each and,
        since Dask sets OMP_NUM_THREADS=1 in its workers, with the cores
        they should use, e.g. ``dask.config.set({"distributed.nanny.
        pre-spawn-environ.OMP_NUM_THREADS": "8"})`` before
        ``LocalCluster(n_workers=k, threads_per_worker=1)``. With the same
        thread count as this process the results are identical to solving
        each problem alone (another count changes the order of the sums,
        within the tolerance). Tensors travel as NumPy arrays and come back
        as tensors. Without a client the problems run one after another in
        this process.
    policy : Policy, optional
        As for :func:`solve`, for every problem (it travels to the workers
        with them).
    unbalanced, unbalanced_type : optional
        As for :func:`solve`, for every problem (keywords only; POT's
        ``solve_batch`` has no relaxed marginals). Relaxed marginals need
        ``reg_type="KL"``.

    Returns
    -------
    SolveResult
        One result whose fields have a leading batch axis.

    Raises
    ------
    ValueError
        ``M`` not of shape (B, n, m), an empty batch, weights of another
        shape, and :func:`solve`'s.
    ImportError
        ``verbose=True`` without tqdm, or ``client`` without Dask's
        distributed package.
    """
    call = _pot_compat.check_call("solve_batch", reg, None, reg_type, unbalanced, method, grad,
                                  methods=_pot_compat.BATCH_ENTROPIC_ALIASES, unbalanced_type=unbalanced_type)
    method, grad = call.method, call.grad
    if call.exact:
        reg, reg_type, max_iter = None, "KL", None  # the exact solver has no budget
        if client is not None and grad == "envelope" and any(
                _is_tensor(x) and x.requires_grad for x in (M, a, b)):
            raise NotImplementedError("solve_batch: gradients of exact transport solved on a client are not "
                                      "implemented in velmora (solve without client=, or grad='detach')")
    else:
        reg = _check_reg(reg, "solve_batch")
        reg_type, method, tol = _check_options(reg_type, method, grad, tol, "solve_batch",
                                               relaxed=call.unbalanced is not None)
    policy = _check_policy(policy, "solve_batch")
    shape = tuple(M.shape) if hasattr(M, "shape") else np.shape(M)
    if len(shape) != 3:
        raise ValueError(f"solve_batch: M must have shape (B, n, m), found {shape}")
    B, n, m = shape
    if B == 0:
        raise ValueError("solve_batch: the batch is empty (M has shape (0, n, m))")
    weights_a = _batch_weights(a, B, n, "a")
    weights_b = _batch_weights(b, B, m, "b")
    options = dict(reg=reg, reg_type=reg_type, method=method, max_iter=max_iter, tol=tol, grad=grad, policy=policy,
                   unbalanced=call.unbalanced)
    bar = _progress(B, verbose)
    try:
        if client is None:
            results = []
            for i in range(B):
                results.append(solve(M[i], weights_a[i], weights_b[i], **options))
                if bar is not None:
                    bar.update(1)
        else:
            results = _solve_on_client(client, M, weights_a, weights_b, options, bar)
    finally:
        if bar is not None:
            bar.close()
    return _stack(results)


def _to_numpy(x):
    if x is None:
        return None
    if _is_tensor(x):
        return x.detach().cpu().numpy()
    return np.asarray(x)


def _solve_on_client(client, M, weights_a, weights_b, options, bar):
    try:
        from distributed import as_completed
    except ImportError:
        raise ImportError("solve_batch(client=...) needs Dask's distributed package: "
                          "pip install dask distributed") from None
    tensor = _is_tensor(M)
    remote = dict(options, grad="detach")
    futures = [client.submit(_solve_one, _to_numpy(M[i]), _to_numpy(weights_a[i]), _to_numpy(weights_b[i]),
                             remote, pure=False) for i in range(len(weights_a))]
    if bar is not None:
        for _ in as_completed(futures):
            bar.update(1)
    results = client.gather(futures)
    if not tensor:
        return results
    # Back to tensors on M's device, with the envelope gradients attached.
    return [_tensor_result(r, M[i], weights_a[i], weights_b[i], options) for i, r in enumerate(results)]


def _tensor_result(r, M, a, b, options):
    torch = _torch()
    dtype = M.dtype if M.is_floating_point() else torch.float64
    t = lambda x: torch.as_tensor(x, device=M.device).to(dtype)  # noqa: E731
    value = torch.tensor(r.value, dtype=dtype, device=M.device)
    want = options["grad"] == "envelope" and any(_is_tensor(x) and x.requires_grad for x in (M, a, b))
    if want:
        ops = _Ops(M)
        Mw = ops.work(M)
        aw = ops.uniform(Mw.shape[0]) if a is None else ops.work(a)
        bw = ops.uniform(Mw.shape[1]) if b is None else ops.work(b)
        f, g = ops.work(r.potentials[0]), ops.work(r.potentials[1])
        grad_a = _grad_weights(ops, Mw, aw, bw, r.reg, r.reg_type, f, g, "a", options["unbalanced"])
        grad_b = _grad_weights(ops, Mw, aw, bw, r.reg, r.reg_type, f, g, "b", options["unbalanced"])
        like = lambda x, gx: gx.to(x.dtype) if _is_tensor(x) and x.requires_grad else None  # noqa: E731
        value = _envelope(torch).apply(M, a if _is_tensor(a) else None, b if _is_tensor(b) else None, value,
                                       t(r.plan) if M.requires_grad else None, like(a, grad_a), like(b, grad_b))
    plan, marginals, error, status = t(r.plan), r.marginals, r.error, r.status
    if dtype != torch.float64:  # as solve describes a plan it rounds: by the rounded plan
        ops = _Ops(M)
        aw = ops.uniform(plan.shape[0]) if a is None else ops.work(a)
        bw = ops.uniform(plan.shape[1]) if b is None else ops.work(b)
        relaxed = options["unbalanced"]
        if relaxed is None:
            bw = _same_mass(aw, bw)
        else:
            aw = relaxed_target(ops, aw, ops.work(r.potentials[0]), r.reg, relaxed[0])
            bw = relaxed_target(ops, bw, ops.work(r.potentials[1]), r.reg, relaxed[1])
        marginals, rows, columns = marginal_error(plan, aw, bw)
        error = rows + columns
        if error > options["tol"] and status == "converged":
            status = "dtype_limit"
        elif error <= options["tol"]:
            status = "converged"
    return SolveResult(plan=plan, potentials=(t(r.potentials[0]), t(r.potentials[1])), value=value,
                       value_linear=torch.tensor(r.value_linear, dtype=dtype, device=M.device),
                       marginals=(t(marginals[0]), t(marginals[1])), niter=r.niter, method=r.method,
                       error=error, status=status, reg=r.reg, reg_type=r.reg_type)


def _stack(results):
    first = results[0]
    if _is_tensor(first.plan):
        torch = _torch()
        stack = torch.stack
        values = stack([r.value for r in results])
        linear = stack([r.value_linear for r in results])
    else:
        stack = np.stack
        values = np.array([r.value for r in results])
        linear = np.array([r.value_linear for r in results])
    return SolveResult(
        plan=stack([r.plan for r in results]),
        potentials=(stack([r.potentials[0] for r in results]), stack([r.potentials[1] for r in results])),
        value=values, value_linear=linear,
        marginals=(stack([r.marginals[0] for r in results]), stack([r.marginals[1] for r in results])),
        niter=np.array([r.niter for r in results]), method=[r.method for r in results],
        error=np.array([r.error for r in results]), status=[r.status for r in results],
        reg=first.reg, reg_type=first.reg_type)
