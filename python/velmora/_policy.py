"""What ``velmora.solve`` runs next: the automatic choice's constants, one
table per build target, and pure functions of what a run reports.

A run reports, after each Sinkhorn chunk, a :class:`Chunk` (iterations asked
and done, Sinkhorn iterations so far, the full marginal error, the sharpness
of the plan), and once, before any iteration, the sharpness of the kernel.
:meth:`Policy.next_step` turns that history into a :class:`Step`: which
solver, how many iterations (or ``None``: until tol or the budget), which
options and which native tol. The driver in ``_solve.py`` runs the step and
reports back; nothing here touches an array.

Sharpness is the fraction of a matrix's entries within a factor
``sharp_factor`` (e^-10) of their row's largest, over ``sharp_sample_rows``
rows spread evenly: for Sinkhorn's plan, and for the kernel exp(-M / reg)
(the entries of M within 10 reg of their row's smallest). It was the same at
500^2 and 2000^2 for a problem: 0.15 and 0.11 for 1-D histograms at reg 1e-3
and 5e-4, 0.05 at 1e-4; 0.06, 0.03 and 0.01 for point clouds at 1e-3, 5e-4
and 1e-4 (after 20 Sinkhorn iterations as after 180).

Another policy: ``dataclasses.replace(velmora.default_policy(), dense_density=0.2)``,
passed as ``solve(..., policy=...)``.
"""

import dataclasses
import math
from typing import NamedTuple

BCD = "sinkhorn_bcd"
SPLR = "sinkhorn_splr"


class Chunk(NamedTuple):
    """What a Sinkhorn chunk reports."""

    asked: int  # iterations asked for
    done: int  # iterations done (fewer: Sinkhorn's own test passed, or the budget ran out)
    iterations: int  # Sinkhorn iterations of the solve so far, this chunk's included
    error: float  # full marginal error of the plan after it
    sharpness: float | None  # of that plan (None: no plan yet)


class Step(NamedTuple):
    """What to run next."""

    solver: str
    iterations: int | None  # None: until the full error meets tol or the budget is spent
    native_tol: float  # the solver's own stopping test
    options: dict


@dataclasses.dataclass(frozen=True)
class Policy:
    """The constants of the automatic choice and of the tolerance handling.

    Sinkhorn converges linearly: after a short transient its marginal error
    shrinks by a near-constant factor per iteration, so a few iterations
    estimate how many more it needs (early estimates run low, by up to half).
    It runs in growing chunks from the start and hands its iterate to SPLR as
    soon as the estimated remaining Sinkhorn iterations exceed what SPLR is
    expected to cost, which depends on the plan's sharpness more than on reg.

    A frozen dataclass: make another with ``dataclasses.replace(
    velmora.default_policy(), field=value, ...)``. Each field's measurement
    is given beside it in ``python/velmora/_policy.py``.

    Parameters
    ----------
    measured_on : str, default "host"
        Which target the figures were measured on.
    probe_iters : int, default 20
        First Sinkhorn chunk.
    second_chunk : int, default 160
        Second chunk, the span of the first rate estimate.
    broad_fraction : float, default 0.3
        A kernel ``exp(-M / reg)`` at least this broad (sharpness) starts
        with one chunk of ``probe_iters + second_chunk``.
    very_sharp_fraction : float, default 0.04
        A plan sharper than this after the first chunk goes to SPLR's denser
        model at once.
    hand_over : float, default 1000.0
        Remaining Sinkhorn iterations up to which Sinkhorn always finishes;
        a sharp plan hands over beyond it.
    small_entries : int, default 500000
        Problems up to this many entries are "small".
    splr_budget_small : float, default 1500.0
        A small problem whose plan is not sharp hands over to SPLR (default
        density) beyond this many remaining Sinkhorn iterations.
    splr_budget_medium : float, default 2500.0
        The same for larger problems of sharpness between
        ``sharp_fraction_large`` and ``sharp_fraction``.
    sharp_fraction : float, default 0.08
        Sharper than this a plan suits SPLR's denser Hessian model ...
    sharp_fraction_large : float, default 0.05
        ... and beyond ``small_entries``, sharper than this.
    sharp_factor : float, default exp(-10)
        "Near the row's largest": within this factor.
    sharp_sample_rows : int, default 64
        Rows sampled for a sharpness.
    dense_density : float, default 0.3
        SPLR's denser Hessian model for sharp plans ...
    dense_max_entries : int, default 1200000
        ... of at most this many entries.
    splr_density : float or None, default None
        SPLR's density for every run, forced ones included (None: as
        above).
    splr_probe_iters : int, default 5
        Where SPLR takes over, and where Sinkhorn would go on with more
        than ``probe_above`` iterations still needed, SPLR first runs this
        many iterations at its default density (and, where the thresholds
        chose the denser model for it to take over, that one next); a
        model goes on only when its pace (decades of the full error per
        unit of work) is at least ``probe_keep`` times that of Sinkhorn's
        last chunk. 0: no probes, the thresholds alone.
    probe_above : float, default 150.0
        Remaining Sinkhorn iterations beyond which SPLR is probed although
        the thresholds keep Sinkhorn.
    probe_keep : float, default 1.0
        SPLR's pace over Sinkhorn's at which SPLR goes on after its probe.
    splr_iteration_cost : float, default 4.0
        The work of an SPLR iteration at its default density, in Sinkhorn
        iterations (the unit of the paces) ...
    splr_dense_iteration_cost : float, default 40.0
        ... and with the denser Hessian model.
    online_splr_iteration_cost : float, default 1.2
        The two costs above for online costs (``solve_sample(lazy=True)``),
        in online Sinkhorn iterations: every online pass pays an exp per
        entry, Sinkhorn's too, so SPLR's iteration costs about one of
        them ...
    online_splr_dense_iteration_cost : float, default 10.0
        ... and its factorisation a quarter of what it costs against dense
        Sinkhorn. :meth:`for_online_costs` scales the thresholds counted in
        Sinkhorn iterations (``hand_over``, ``splr_budget_*``,
        ``probe_above``, ``second_chunk``) by the same ratio.
    splr_stored_plan_trials : bool, default True
        SPLR's line-search trials take the plan's entries from the plan
        stored at the last exact evaluation, scaled by the change of the
        potentials, where that change is at most 50 reg: a pass of
        products instead of an exp per entry; the Sinkhorn candidate's
        sweeps and evaluation too (``Problem.run_splr``'s
        ``stored_plan_trials``).
    direct_chunk : int, default 250
        A chunk of at most this many iterations goes straight to the
        estimate.
    max_chunk : int, default 2000
        Largest Sinkhorn chunk.
    splr_tol_factor : float, default 0.25
        SPLR's own test runs at ``tol`` times this (it leaves out the last
        column), and the full error is checked on its plan.
    refine_factor : float, default 0.1
        A run whose own test passed before the full error did continues
        with its native tol times this ...
    max_refines : int, default 6
        ... at most this many times, then with tol 0.
    bcd_max_iter : int, default 100000
        Sinkhorn's iteration cap when ``max_iter`` is None.
    splr_max_iter : int, default 5000
        SPLR's iteration cap when ``max_iter`` is None.
    narrow_aim : float, default 0.005
        For a float32 (or half-precision) result the float64 solve aims no
        lower than this fraction of ``eps * (||a||_2 + ||b||_2)``.
    schedule_above : float, default 300.0
        The automatic choice solves through a schedule of decreasing reg
        when ``max|M| / reg`` (over the support) exceeds this ...
    schedule_min_entries : int, default 80000
        ... and the problem has at least this many entries ...
    schedule_relaxed : bool, default False
        ... and, for relaxed (unbalanced) marginals, only when this is
        True.
        ``schedule_above=inf``: never; both 0: whenever the start is above
        reg.
    schedule_start : float, default 0.01
        The schedule's first reg, as a fraction of ``max|M|``.
    schedule_factor : float, default sqrt(10)
        Largest ratio of one stage's reg to the next's.
    schedule_tol : float, default 1e-5
        The full marginal error each stage before the last is solved to
        (the last: ``tol``).

    See Also
    --------
    default_policy : the policy of a target.
    """

    #: Which target the figures were measured on.
    measured_on: str = "host"
    #: First Sinkhorn chunk.
    probe_iters: int = 20
    #: Second chunk, the span of the first rate estimate. Sinkhorn stops by
    #: itself when it converges within it (reg 1e-2: 140 to 180 iterations),
    #: which saves a call that scans M and forms the plan; where SPLR takes
    #: over these iterations are a small part of the solve and a warm start.
    second_chunk: int = 160
    #: A kernel this broad starts with one chunk of probe_iters + second_chunk:
    #: the kernel's fraction was 0.39 and 0.53 for point clouds and histograms
    #: at reg 1e-2 (plans: 0.40, 0.44), 0.05 and 0.19 at 1e-3 (0.06, 0.15);
    #: Sinkhorn usually converges within it, in one call instead of two (each
    #: call scans M and forms the plan: 25-50 ms at 2000^2).
    broad_fraction: float = 0.3
    #: A plan this sharp after the first chunk goes to SPLR's denser model at
    #: once: point clouds at reg 5e-4 and 1e-4 (0.03, 0.01), where Sinkhorn
    #: needs thousands of iterations and the dense model a few dozen, and a
    #: later start saved less than the 160 iterations it cost (2000^2, reg
    #: 5e-4: 0.67 s from the 20th iterate, 0.55 s from the 180th).
    very_sharp_fraction: float = 0.04
    #: Remaining Sinkhorn iterations up to which Sinkhorn always finishes; a
    #: sharp plan hands over beyond it (SPLR's dense model: 10 to 260
    #: iterations, each of about 25 to 35 Sinkhorn iterations at 500^2 and
    #: 2000^2, a factorisation of 30 ms at 2000^2).
    hand_over: float = 1000.0
    #: Problems up to this many entries are "small".
    small_entries: int = 500_000
    #: A plan that is not sharp, small problem: SPLR at its default density
    #: (an iteration of about 6 Sinkhorn iterations at 500^2) won at 2870
    #: remaining (histograms at 5e-4: 0.29 s against 0.52 s), lost at 1440.
    splr_budget_small: float = 1500.0
    #: Larger problems, sharpness between sharp_fraction_large and
    #: sharp_fraction: at 2000^2 SPLR lost at 1470 remaining on point clouds
    #: at 1e-3 (3.1 s against 2.1 s); beyond sharp_fraction it won from
    #: hand_over (histograms at 1e-3: 1.1 s against 1.8 s).
    splr_budget_medium: float = 2500.0
    #: Sharper than this a plan suits SPLR's denser Hessian model ...
    sharp_fraction: float = 0.08
    #: ... and beyond small_entries, sharper than this.
    sharp_fraction_large: float = 0.05
    #: "Near the row's largest": within this factor.
    sharp_factor: float = math.exp(-10.0)
    #: Rows sampled for a sharpness (a pass over the whole matrix costs as
    #: much as a Sinkhorn iteration).
    sharp_sample_rows: int = 64
    #: SPLR's denser Hessian model for sharp plans ...
    dense_density: float = 0.3
    #: ... of at most this many entries (0.3 of 2000 x 2000, the largest measured).
    dense_max_entries: int = 1_200_000
    #: SPLR's density for every run, forced ones included (None: as above).
    splr_density: float | None = None
    #: The probe of SPLR by measured progress: SPLR's iterations to try
    #: before it goes on, ...
    splr_probe_iters: int = 5
    #: ... also where Sinkhorn still needs more than this many iterations ...
    probe_above: float = 150.0
    #: ... and the pace over Sinkhorn's at which it goes on.
    probe_keep: float = 1.0
    #: Paces are decades per unit of work, not per second, so that a solve
    #: makes the same choices, and returns the same bits, on every run. An
    #: SPLR iteration with trials from the stored plan cost 4.1 Sinkhorn
    #: iterations at 1000^2 (0.87 ms against 0.214 ms, 2 host cores) at the
    #: default density ...
    splr_iteration_cost: float = 4.0
    #: ... and 31 to 63 with the denser model (density 0.3 at 1000^2 and
    #: 2000^2: the factorisation).
    splr_dense_iteration_cost: float = 40.0
    #: Trials from the stored plan: at 1000^2 and 2000^2, reg 1e-3 and 1e-4,
    #: 2-D point clouds and 1-D histograms, tol 2.5e-10, 2 host cores, SPLR
    #: after 20 Sinkhorn iterations took 0.40 to 0.65 of the time with exact
    #: trials at its default density and 0.36 to 0.93 at density 0.3, in as
    #: many iterations give or take 10%.
    splr_stored_plan_trials: bool = True
    #: Online costs, on 2 host cores at 5000^2 and 20000^2 in 2-D, reg 1e-3:
    #: an SPLR iteration took 0.9 to 1.5 online Sinkhorn iterations (37 to 47
    #: ms against 41 ms at 5000^2), where dense SPLR takes about 4 dense ones
    #: (the dense Sinkhorn iteration is 4x to 5x cheaper than the online one,
    #: an exp per entry, and dense SPLR's trials are products) ...
    online_splr_iteration_cost: float = 1.2
    #: ... and the factorisation of the denser model, whose time is the same,
    #: a quarter of its 40 dense units.
    online_splr_dense_iteration_cost: float = 10.0
    #: A chunk of at most this many iterations goes straight to the estimate:
    #: a wrong estimate then costs little, and a call saved is worth a few
    #: Sinkhorn iterations at 500^2.
    direct_chunk: int = 250
    max_chunk: int = 2000
    #: SPLR's stopping test is on the gradient without its last column entry,
    #: so it runs below tol and the full error is checked on its plan.
    splr_tol_factor: float = 0.25
    #: A run whose own test passed before the full error did continues with
    #: its native tol times this, at most max_refines times, then with tol 0.
    refine_factor: float = 0.1
    max_refines: int = 6
    #: Iteration caps when max_iter is None (a Sinkhorn iteration is two
    #: passes over M, an SPLR iteration a factorisation and a line search).
    bcd_max_iter: int = 100_000
    splr_max_iter: int = 5_000
    #: A float32 (or half-precision) result: the float64 solve aims no lower
    #: than this fraction of eps * (||a||_2 + ||b||_2), which bounds what
    #: rounding the plan to that dtype adds to the error (measured: 3% to 13%
    #: of it in float32, more in float16, whose subnormals lose small entries).
    narrow_aim: float = 0.005
    #: The schedule of reg: at small reg Sinkhorn's rate is poor from a cold
    #: start, while from the potentials of a reg a few times larger it is
    #: close to the answer. Each stage is the automatic choice at its reg,
    #: started from the last stage's f - reg log(a), g - reg log(b).
    #: Used when max|M| / reg exceeds this (bench/bench_schedule.py, 2
    #: host cores, tol 1e-8: at 1000 the schedule took 0.45 to 0.81 of the
    #: direct solve's time at 1000^2 and 2000^2; at 100 its start is reg) ...
    schedule_above: float = 300.0
    #: ... on problems of at least this many entries. With SPLR probed by
    #: its progress, on the four kinds of bench/bench_solve.py at reg 1e-3,
    #: 3e-4 and 1e-4 (tol 1e-9, 2 host cores) the schedule took 0.09 to
    #: 1.01 of the direct solve's time at 300^2 and 484^2 in 23 of 24
    #: cells (1.89 on point clouds at 300^2, 3e-4); below, at 100^2 and
    #: 200^2, it lost in 10 of 24 cells, by up to 2.8 (each stage makes a
    #: problem, a few ms).
    schedule_min_entries: int = 80_000
    #: ... and for relaxed marginals only when this is True: there the
    #: stages' Sinkhorn iterations cost more than they save (bench/
    #: bench_unbalanced.py's problems, 1000^2 and 2000^2, reg 1e-3 and 1e-4,
    #: lambda 1 and 0.1, tol 1e-8, 2 host cores: the schedule took 1.03 to
    #: 4.45 times as long in 13 of 16 cells; 0.36 to 0.89 in three
    #: histogram cells at reg 1e-4).
    schedule_relaxed: bool = False
    #: First reg, a fraction of max|M|: Sinkhorn converges there in tens of
    #: iterations to schedule_tol.
    schedule_start: float = 0.01
    #: Largest ratio of one stage's reg to the next's.
    schedule_factor: float = math.sqrt(10.0)
    #: Full marginal error each stage before the last is solved to: the
    #: next stage starts at another reg, so more precision here is lost.
    #: Time with the schedule over time without it at 1000^2, tol 1e-8
    #: (point clouds at reg 1e-3 and 1e-4, histograms at 1e-3 and 1e-4):
    #: 1e-3: 0.96, 0.41, 0.82, 1.11; 1e-4: 0.79, 0.38, 0.80, 0.93; 1e-5:
    #: 0.69, 0.46, 0.77, 0.63; 1e-6: 0.70, 0.55, 0.81, 0.53.
    schedule_tol: float = 1e-5

    # --- what to run ---------------------------------------------------------

    def caps(self):
        """Each solver's iteration cap when max_iter is None."""
        return {BCD: self.bcd_max_iter, SPLR: self.splr_max_iter}

    def native_tol(self, solver, tol):
        """The native tol that aims at a full marginal error of tol."""
        return tol * self.splr_tol_factor if solver == SPLR else tol

    def refined(self, native_tol):
        return native_tol * self.refine_factor

    def aim(self, tol, eps, weights_norm):
        """What the float64 solve aims at for a plan rounded to a dtype of
        epsilon eps (weights_norm: ||a||_2 + ||b||_2): tol may be out of that
        dtype's reach."""
        return max(tol, self.narrow_aim * eps * weights_norm)

    def dense_pays(self, n, m, sharp):
        """Whether a plan of sharpness `sharp` suits SPLR's denser model."""
        limit = self.sharp_fraction if n * m <= self.small_entries else self.sharp_fraction_large
        return sharp is not None and sharp < limit

    def splr_options(self, n, m, sharp=None):
        """SPLR's options for an n x m problem whose plan has sharpness
        `sharp` (None: not measured): its defaults, or a denser Hessian model
        for sharp plans."""
        if self.splr_density is not None:
            return {"density": self.splr_density}
        if not self.dense_pays(n, m, sharp):
            return {}
        density = min(self.dense_density, self.dense_max_entries / (n * m))
        default = min(10.0 / min(n, m), 1.0)
        return {"density": density} if density > default else {}

    def forced(self, solver, n, m, tol):
        """The step of a solve with its method given."""
        return Step(solver, None, self.native_tol(solver, tol), self.splr_options(n, m) if solver == SPLR else {})

    def schedule(self, n, m, scale, reg, forced=False, relaxed=False):
        """The regs of the stages solved before reg, largest first (empty:
        none), for an n x m problem whose costs on the support are at most
        `scale` in magnitude (`relaxed`: its marginals are); with `forced`,
        whatever its size and max|M| / reg. Evenly spaced in log(reg), at
        most schedule_factor apart, from schedule_start * scale."""
        if not (math.isfinite(scale) and scale > 0.0):
            return ()
        if not forced and not (scale / reg > self.schedule_above and n * m >= self.schedule_min_entries
                               and (self.schedule_relaxed or not relaxed)):
            return ()
        start = self.schedule_start * scale
        if not start > reg:
            return ()
        # The tolerance keeps an exact power of the factor from adding a stage.
        stages = max(1, math.ceil(math.log(start / reg) / math.log(self.schedule_factor) - 1e-9))
        return tuple(reg * (start / reg) ** ((stages - k) / stages) for k in range(stages))

    def after_stall(self, tol):
        """SPLR stopped above tol before its budget (rounding, a non-finite
        objective): Sinkhorn continues, whose iterations keep reducing the
        error."""
        return Step(BCD, None, tol, {})

    def splr_step(self, n, m, tol, sharp):
        return Step(SPLR, None, self.native_tol(SPLR, tol), self.splr_options(n, m, sharp))

    def splr_pays(self, n, m, remaining, sharp):
        """Whether SPLR is expected to beat `remaining` more Sinkhorn
        iterations on a plan of sharpness `sharp`."""
        if remaining <= self.hand_over:
            return False
        if self.dense_pays(n, m, sharp):
            return True
        if n * m <= self.small_entries:
            return remaining > self.splr_budget_small
        if sharp < self.sharp_fraction:
            return remaining > self.splr_budget_medium
        return True

    def probes(self, chunks, step, tol):
        """Whether to probe SPLR before `step`: SPLR taking over, or more
        Sinkhorn with more than probe_above iterations still needed, once
        two chunks have measured Sinkhorn's pace."""
        if self.splr_probe_iters <= 0 or len(chunks) < 2:
            return False
        return step.solver == SPLR or remaining_iterations(chunks, tol) > self.probe_above

    def for_online_costs(self):
        """This policy for costs computed online: SPLR's costs in online
        Sinkhorn iterations, and the thresholds counted in Sinkhorn
        iterations scaled by the ratio of SPLR's cost there to its cost
        here (SPLR needs as many iterations; what they cost in Sinkhorn's
        changes)."""
        ratio = self.online_splr_iteration_cost / self.splr_iteration_cost
        return dataclasses.replace(
            self, splr_iteration_cost=self.online_splr_iteration_cost,
            splr_dense_iteration_cost=self.online_splr_dense_iteration_cost, hand_over=self.hand_over * ratio,
            splr_budget_small=self.splr_budget_small * ratio, splr_budget_medium=self.splr_budget_medium * ratio,
            probe_above=self.probe_above * ratio, second_chunk=max(1, round(self.second_chunk * ratio)))

    def splr_cost(self, options):
        """The work of an SPLR iteration with `options`, in Sinkhorn
        iterations."""
        return self.splr_dense_iteration_cost if "density" in options else self.splr_iteration_cost

    def splr_goes_on(self, bcd_pace, splr_pace):
        """After a probe: whether SPLR, at `splr_pace` decades of the full
        error per unit of work, goes on rather than Sinkhorn at
        `bcd_pace`."""
        return splr_pace >= self.probe_keep * bcd_pace

    def next_step(self, n, m, tol, kernel_sharpness, chunks, bcd_left):
        """The next step of the automatic choice.

        Called while the full error is above tol.

        Parameters
        ----------
        n, m : int
            The problem's shape.
        tol : float
            The bound on the full marginal error.
        kernel_sharpness : float
            The sharpness of the kernel ``exp(-M / reg)``.
        chunks : tuple of Chunk
            The Sinkhorn chunks run so far, each full but maybe the last.
        bcd_left : int
            Sinkhorn iterations left in the budget.

        Returns
        -------
        Step
            Which solver, how many iterations (None: until tol or the
            budget), which options and which native tol.
        """
        broad = kernel_sharpness >= self.broad_fraction
        if not chunks:
            return Step(BCD, self.probe_iters + self.second_chunk if broad else self.probe_iters, tol, {})
        last = chunks[-1]
        if last.done < last.asked and bcd_left > 0:
            # Sinkhorn's own test passed short of the full error: it is at
            # its precision; a tighter test decides.
            return Step(BCD, None, self.refined(tol), {})
        if bcd_left <= 0:
            return self.splr_step(n, m, tol, last.sharpness)
        if len(chunks) == 1:
            if not broad and last.sharpness < self.very_sharp_fraction:
                return self.splr_step(n, m, tol, last.sharpness)
            return Step(BCD, self.second_chunk, tol, {})
        remaining = remaining_iterations(chunks, tol)
        if self.splr_pays(n, m, remaining, last.sharpness):
            return self.splr_step(n, m, tol, last.sharpness)
        # At most four times the last chunk (or direct_chunk): the rate is
        # estimated again soon, in case the transient made it look better
        # than it is, and few chunks are run (each call scans M and forms
        # the plan).
        return self.sinkhorn_chunk(chunks, tol)

    def sinkhorn_chunk(self, chunks, tol):
        """The next Sinkhorn chunk after two or more."""
        last, remaining = chunks[-1], remaining_iterations(chunks, tol)
        chunk = int(min(self.max_chunk, max(4 * last.asked, self.direct_chunk),
                        max(self.probe_iters, 1.2 * remaining + 1)))
        return Step(BCD, chunk, tol, {})


def bcd_rate(chunks):
    """Sinkhorn's per-iteration contraction factor over the last chunk."""
    k1, e1 = chunks[-2].iterations, chunks[-2].error
    k2, e2 = chunks[-1].iterations, chunks[-1].error
    if not (e1 > 0 and e2 > 0) or k2 <= k1:
        return 0.0
    return (e2 / e1) ** (1.0 / (k2 - k1))


def remaining_iterations(chunks, tol):
    """Sinkhorn iterations still needed to reach tol at the last chunk's rate."""
    rate = bcd_rate(chunks)
    if rate >= 1.0 or tol <= 0.0:  # tol 0 is never met: as many as the budget allows
        return math.inf
    if rate <= 0.0:
        return 0.0
    return math.log(chunks[-1].error / tol) / -math.log(rate)


HOST = Policy()
"""Measured on the host target (``bench/bench_solve.py``, 500^2 and 2000^2,
2-D point clouds and 1-D histograms, reg 1e-1 to 1e-4)."""

EMULATED = dataclasses.replace(HOST, measured_on="host")
"""The emulated target: nothing measured there (its kernels run on a CPU
emulator, a test instrument whose timings mean nothing): the host figures,
so that the same tests see the same choices on both."""

CUDA = dataclasses.replace(HOST, measured_on="host")
"""The cuda target: nothing measured on a GPU (none was available). The
host figures: SPLR's cost relative to Sinkhorn's differs on a GPU (a
Sinkhorn iteration is cheaper there, the sparse factorisation less so), so
the thresholds hand_over, splr_budget_* and very_sharp_fraction are the
first to measure."""

POLICIES = {"host": HOST, "emulated": EMULATED, "cuda": CUDA}


def default_policy(target=None):
    """The policy of a target.

    Parameters
    ----------
    target : {None, "host", "emulated", "cuda"}, optional
        The target; None: this build's, ``velmora.TARGET``.

    Returns
    -------
    Policy
        Its table. Only the host's was measured: the emulated and cuda
        tables reuse its figures (``measured_on == "host"``).

    Raises
    ------
    ValueError
        An unknown target.
    """
    if target is None:
        from velmora._target import TARGET as target
    try:
        return POLICIES[target]
    except KeyError:
        raise ValueError(f"default_policy: no policy for target {target!r}; targets: "
                         f"{', '.join(POLICIES)}") from None
